// Directories, links and item files: the directory entries in the
// database ("i" hard link, "n" and "N" items, "s" symbolic link), lookup,
// link, unlink, mkdir, rmdir, symbolic links, special nodes, rename, the
// directory iterator, and the items that turn into inode files when they
// outgrow their entry.
#include "fs_efs2_internal.h"

#include <algorithm>

#include "fs_util.h"

namespace efs2 {

namespace {

// Stores directories as rows of a database keyed by parent inode number and name, the first byte
// of a row telling what the name leads to. The d_ functions work on names, the l_ functions on
// symbolic links, and the i_ functions on items, whose bytes sit inside the row itself. Links and
// items have no inode, so their vnodes carry the database key and each call reads the row again
// through it. Changes run between begin and finish, with new rows mostly built in the shared
// buffer g.value, and each entry added or removed also adjusts the directory's size, which counts
// entries. An item that outgrows its row, or needs attributes the row cannot hold, passes through
// convert and goes on as an inode file.
constexpr uint32_t kShortItem = 3;   // "n", mode bits 0-7, mode bits 8-11
constexpr uint32_t kFullItem = 9;    // "N", the mode bytes, group, time
// A symbolic link's row stores no mode, so every link reports all nine permission bits.
constexpr uint16_t kLinkMode = EFS_S_IFLNK | 0x1FF;

uint32_t dir_of(const fs_vnode *d) { return uint32_t(d->inode); }
// Only 12 bits are kept, low byte first: mode 0x1ED is stored as 0xED, 0x01 and read back as 0xED
// | 1 << 8. The caller checks that the row has at least three bytes.
uint32_t perms_of(const uint8_t *v) { return v[1] | uint32_t(v[2] & 0x0F) << 8; }
void put_perms(uint8_t *v, uint32_t mode) {
    v[1] = uint8_t(mode);
    v[2] = uint8_t((mode >> 8) & 0x0F);
}
// Goes by the tag alone and does not check that the row is as long as the header it returns;
// callers compare the two before reading header fields or subtracting. 0 means the row is no item.
uint32_t header_of(const uint8_t *v, uint32_t len) {
    if (len >= 1 && v[0] == 'n') return kShortItem;
    if (len >= 1 && v[0] == 'N') return kFullItem;
    return 0;
}

bool name_ok(const fs_lookup_state *s) {
    return s->dir != nullptr && s->name != nullptr && s->name_length <= FS_EFS2_NAME_MAX;
}

// The entry (dir, name) into value; its length, or -1002.
int32_t entry_of(uint32_t dir, const char *name, uint32_t len, uint8_t *value) {
    if (fs_efs2_names_lookup(g.db, name, len, dir) != 0) return err(EFS_ENOENT);
    uint32_t n;
    const uint8_t *v = fs_efs2_names_value(&n);
    memcpy(value, v, n);
    return int32_t(n);
}

// The entry of a named vnode, by its key; its length, or -1002.
int32_t entry_of_key(const fs_vnode *v, uint8_t *value) {
    if (fs_efs2_names_lookup_key(g.db, v->name, uint32_t(v->name_length)) != 0) return err(EFS_ENOENT);
    uint32_t n;
    const uint8_t *p = fs_efs2_names_value(&n);
    memcpy(value, p, n);
    return int32_t(n);
}

// Rewrites the row a named vnode stands for. Callers have read that row first, so no entry is
// added and created can be ignored: the directory's size stays as it was.
int32_t put_key(const fs_vnode *v, const uint8_t *value, uint32_t len, uint32_t group) {
    int created = 0;
    return fs_efs2_names_put_key(g.db, v->name, uint32_t(v->name_length), value, len, group, 1, &created);
}

// An item's entry; fatal when it is not an item.
int32_t item_entry(const fs_vnode *v, uint8_t *value, uint32_t *header) {
    const int32_t n = entry_of_key(v, value);
    if (n < 0) return n;
    *header = header_of(value, uint32_t(n));
    if (*header == 0) ERR_FATAL_IN(kFile, value[0], uint32_t(n), 0);
    if (uint32_t(n) < *header) return err(EFS_EINVAL);
    return n;
}

// The reference obtained here has to be given back: d_lookup hands it on in found, and
// remove_entry releases it.
fs_vnode *vnode_of(uint32_t inode) { return vnode_get(&efs2_instance, efs2_instance.dev, int32_t(inode)); }

// The inode the ".." entry of directory d names.
uint32_t parent_of(uint32_t d) {
    uint8_t v[FS_DB_MAX_VALUE];
    const int32_t n = entry_of(d, "..", 2, v);
    if (n != 5 || v[0] != 'i') ERR_FATAL_IN(kFile, d, uint32_t(n), 0);
    return le32_get(v + 1);
}

// ---- entries ----------------------------------------------------------------------------
// Removes the state's entry and releases its found vnode: a hard link's
// count drops, and the inode goes at 0 (a file's pages first).
int32_t remove_entry(fs_lookup_state *s) {
    fs_vnode *t = s->found;
    // Items and symbolic links have inode -1 and no link count; for them only the row goes and the
    // vnode is released.
    if (t != nullptr && t->inode != -1) {
        efs2_inode &n = ino(t);
        touch(t);
        if (n.nlink > 0) --n.nlink;
        if (n.nlink == 0) {
            // The pages must go while the inode still holds their pointers. Only regular files
            // qualify: a special node keeps its device number in ptr[0], and truncate_data is
            // fatal on it.
            if (type_of(n.mode) == EFS_S_IFREG) truncate_data(t, 0);
            free_inode(uint32_t(t->inode));
            t->pending = 0;
            t->mode = 0;   // gone: nobody finds it again
        }
    }
    if (t != nullptr) vnode_release(t);
    s->found = nullptr;
    if (fs_efs2_names_delete(g.db, s->name, s->name_length, dir_of(s->dir)) != 0)
        ERR_FATAL_IN(kFile, dir_of(s->dir), s->name_length, 0);
    touch(s->dir);
    --ino(s->dir).size;
    return 0;
}

// Removes an empty directory d (the found vnode of s): its ".." and ".",
// then its name.
int32_t remove_dir(fs_lookup_state *s) {
    fs_vnode *d = s->found;
    fs_lookup_state up = {};
    up.dir = d;
    up.name = "..";
    up.name_length = 2;
    up.found = vnode_of(parent_of(dir_of(d)));
    if (up.found == nullptr) return err(EFS_EINVAL);
    remove_entry(&up);
    fs_lookup_state self = {};
    self.dir = d;
    self.name = ".";
    self.name_length = 1;
    // remove_entry releases whatever is in found, and s->found still needs its reference for the
    // last call.
    vnode_ref(d);
    self.found = d;
    remove_entry(&self);
    return remove_entry(s);
}

// ---- directory operations --------------------------------------------------------------------
int32_t d_lookup(fs_lookup_state *s) {
    s->found = nullptr;
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    uint8_t v[FS_DB_MAX_VALUE];
    const int32_t n = entry_of(dir_of(s->dir), s->name, s->name_length, v);
    if (n < 1) return err(EFS_ENOENT);
    const uint32_t len = uint32_t(n);
    uint32_t mode;
    Owner owner;
    switch (v[0]) {
    case 'i': {
        if (len != 5) return err(EFS_ENOENT);
        fs_vnode *f = vnode_of(le32_get(v + 1));
        if (f == nullptr) return err(EFS_ENOMEM);
        s->found = f;
        return 0;
    }
    case 's':
        mode = kLinkMode;
        // Neither a link row nor a short item stores an owner or group, so both come from the
        // directory's inode.
        owner = {ino(s->dir).owner, ino(s->dir).group};
        break;
    case 'n':
        if (len < kShortItem) return err(EFS_ENOENT);
        mode = EFS_S_IFITM | perms_of(v);
        owner = {ino(s->dir).owner, ino(s->dir).group};
        break;
    case 'N':
        if (len < kFullItem) return err(EFS_ENOENT);
        mode = EFS_S_IFITM | perms_of(v);
        // A full item stores its group in bytes 3 and 4 but no owner, so the owner is 0.
        owner = {0, le16_get(v + 3)};
        break;
    default: return err(EFS_ENOENT);
    }
    // The key of the entry just looked up.
    fs_efs2_names_lookup(g.db, s->name, s->name_length, dir_of(s->dir));
    uint32_t key_len;
    const uint8_t *key = fs_efs2_names_key(&key_len);
    fs_vnode *f = vnode_get_named(&efs2_instance, efs2_instance.dev, mode, key, key_len);
    if (f == nullptr) return err(EFS_ENOMEM);
    // Set on whichever vnode came back, so that mode and owner follow the row just read.
    f->mode = uint16_t(mode);
    named(f) = owner;
    s->found = f;
    return 0;
}

// A link asked for through the table gets a transaction of its own; the
// operations that link as part of their work call link_entry in theirs.
int32_t d_link(fs_lookup_state *s, fs_vnode *target) {
    // A hard link row holds an inode number, so a target without one, such as an item or a
    // symbolic link, cannot be linked.
    if (!name_ok(s) || target == nullptr || target->inode == -1) return err(EFS_EINVAL);
    begin();
    return finish(link_entry(s, target));
}

int32_t d_unlink(fs_lookup_state *s) {
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    if (s->found == nullptr) return err(EFS_ENOENT);
    if (type_of(s->found->mode) == EFS_S_IFDIR) return err(EFS_EPERM);
    begin();
    return finish(remove_entry(s));
}

// Adds three links in one transaction: the name and "." both count on the new directory, ".." on
// the parent. The first failure skips the rest and goes to finish. A new directory ends with size
// 2, the value d_rmdir and d_rename take as empty.
int32_t d_mkdir(fs_lookup_state *s, uint32_t mode) {
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    begin();
    int32_t r = 0;
    fs_vnode *v = new_inode_vnode(EFS_S_IFDIR | (mode & EFS_S_PERMS), ino(s->dir).group, 0, &r);
    if (v == nullptr) return finish(r != 0 ? r : err(EFS_ENOSPC));
    r = link_entry(s, v);
    fs_lookup_state inner = {};
    inner.dir = v;
    if (r == 0) {
        inner.name = ".";
        inner.name_length = 1;
        r = link_entry(&inner, v);
    }
    if (r == 0) {
        inner.name = "..";
        inner.name_length = 2;
        r = link_entry(&inner, s->dir);
    }
    r = finish(r);
    vnode_release(v);
    return r;
}

int32_t d_rmdir(fs_lookup_state *s) {
    fs_vnode *t = s->found;
    if (t == nullptr) return err(EFS_ENOENT);
    if (type_of(t->mode) != EFS_S_IFDIR) return err(EFS_ENOTDIR);
    // The size counts "." and "..", so 2 means no other entries.
    if (ino(t).size != 2) return err(EFS_ENOTEMPTY);
    // The lookup's own reference in found is one; more than that means somebody else is using the
    // directory.
    if (t->refs > 1 || t == g.root) return err(EFS_EBUSY);
    begin();
    return finish(remove_dir(s));
}

void *d_opendir(fs_vnode *v) { return fs_efs2_names_open(g.db, dir_of(v)); }

int32_t d_readdir(fs_vnode *v, void *handle, efs_dir_entry *out) {
    char name[FS_EFS2_NAME_MAX + 1];
    const int32_t r = fs_efs2_names_next(static_cast<fs_db_cursor *>(handle), dir_of(v), name);
    // Two codes can mark the end of the listing, one from the names layer and one from the cursor;
    // both become the single end code of the vnode interface.
    if (r == FS_EFS2_END || r == FS_DB_CURSOR_END) return FS_READDIR_END;
    if (r != 0) return r;
    memcpy(out->d_name, name, strlen(name) + 1);
    out->d_stat_mask = 0;
    return 0;
}

int32_t d_closedir(fs_vnode *, void *handle) {
    return fs_efs2_names_close(static_cast<fs_db_cursor *>(handle));
}

int32_t d_symlink(fs_lookup_state *s, const char *target) {
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    // Scanning one byte past the limit is enough to tell a target that is too long from one that
    // just fits.
    const size_t len = strnlen(target, EFS2_SYMLINK_MAX + 1);
    if (len > EFS2_SYMLINK_MAX) return err(EFS_ENAMETOOLONG);
    g.value[0] = 's';
    memcpy(g.value + 1, target, len);
    begin();
    int created = 0;
    // The row is the tag and the target without its closing NUL, hence len + 1 bytes; l_readlink
    // and l_stat take the 1 off again.
    const int32_t r = fs_efs2_names_put(g.db, s->name, s->name_length, dir_of(s->dir), g.value, uint32_t(len + 1),
                                        ino(s->dir).group, 0, &created);
    if (r != 0) return finish(r);
    touch(s->dir);
    ++ino(s->dir).size;
    return finish(0);
}

int32_t d_mknod(fs_lookup_state *s, uint32_t mode, uint32_t device) {
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    if (!is_special(mode)) return err(EFS_EINVAL);
    begin();
    int32_t r = 0;
    fs_vnode *v = new_inode_vnode(mode & 0xFFFFu, ino(s->dir).group, 0, &r);
    if (v == nullptr) return finish(r != 0 ? r : err(EFS_ENOSPC));
    // A special node has no data pages, so the first page pointer holds the device number. Code
    // that walks page pointers must therefore test the type first.
    ino(v).ptr[0] = device;
    r = finish(link_entry(s, v));
    vnode_release(v);
    return r;
}

// Makes an empty full item: tag, two mode bytes, group in bytes 3 and 4, time in bytes 5 to 8. If
// the name already is an item, its row and data are left alone and only a vnode for it is returned
// in s->found, replacing and releasing the one that was there.
int32_t d_create(fs_lookup_state *s, uint32_t mode) {
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    const uint32_t perms = mode & EFS_S_PERMS;
    const uint16_t group = ino(s->dir).group;
    g.value[0] = 'N';
    put_perms(g.value, perms);
    le16_put(g.value + 3, group);
    le32_put(g.value + 5, fs_time());
    uint8_t old[FS_DB_MAX_VALUE];
    const int32_t n = entry_of(dir_of(s->dir), s->name, s->name_length, old);
    // A name that is no item (a file, directory or link) is not made one.
    if (n >= 0 && (header_of(old, uint32_t(n)) == 0 || uint32_t(n) < header_of(old, uint32_t(n))))
        return err(EFS_EEXIST);
    begin();
    int created = 0;
    if (n < 0) {
        const int32_t r = fs_efs2_names_put(g.db, s->name, s->name_length, dir_of(s->dir), g.value, kFullItem, group,
                                            0, &created);
        if (r != 0) return finish(r);
    }
    fs_efs2_names_lookup(g.db, s->name, s->name_length, dir_of(s->dir));
    uint32_t key_len;
    const uint8_t *key = fs_efs2_names_key(&key_len);
    fs_vnode *v = vnode_get_named(&efs2_instance, efs2_instance.dev, EFS_S_IFITM | perms, key, key_len);
    if (v == nullptr) return finish(err(EFS_ENOMEM));
    named(v) = {0, group};
    if (s->found != nullptr) vnode_release(s->found);
    s->found = v;
    // Only a new row adds an entry, so an existing item leaves the directory's size alone.
    if (created) {
        touch(s->dir);
        ++ino(s->dir).size;
    }
    return finish(0);
}

// Replaces the whole content of an item, or makes a short one if the name is free. An existing
// item keeps its kind, and a full one also its group and time. Writing the same mode and bytes
// again returns at once without a transaction: a short row of 7 bytes holds 7 - 3 = 4 data bytes,
// and these are compared.
int32_t d_item_put(fs_lookup_state *s, const void *data, uint32_t length, uint32_t mode) {
    if (!name_ok(s)) return err(EFS_ENAMETOOLONG);
    if (length > EFS2_ITEM_MAX) return err(EFS_ESIZE);
    const uint32_t perms = mode & EFS_S_PERMS;
    uint8_t old[FS_DB_MAX_VALUE];
    const int32_t n = entry_of(dir_of(s->dir), s->name, s->name_length, old);
    uint32_t header = kShortItem;
    if (n >= 0) {
        header = header_of(old, uint32_t(n));
        // A name that is no item (a file, directory or link) keeps its node.
        if (header == 0 || uint32_t(n) < header) return err(EFS_EEXIST);
        if (perms_of(old) == perms && uint32_t(n) - header == length &&
            (length == 0 || memcmp(old + header, data, length) == 0))
            return 0;
    }
    if (header == kFullItem) memcpy(g.value, old, kFullItem);
    else g.value[0] = 'n';
    put_perms(g.value, perms);
    if (length != 0) memcpy(g.value + header, data, length);
    begin();
    int created = 0;
    const int32_t r = fs_efs2_names_put(g.db, s->name, s->name_length, dir_of(s->dir), g.value, header + length,
                                        ino(s->dir).group, 1, &created);
    if (r != 0) return finish(r);
    if (created) {
        touch(s->dir);
        ++ino(s->dir).size;
    }
    return finish(0);
}

// Is directory x the node d or below it? Walks ".." up to the root.
bool inside(uint32_t x, uint32_t d) {
    for (uint32_t steps = 0; steps < 0x10000; ++steps) {
        if (x == d) return true;
        if (x == g.info.root) return false;
        x = parent_of(x);
    }
    ERR_FATAL_IN(kFile, x, d, 0);
}

// Checks everything it can before begin, then clears the target name, adds the new name and
// removes the old one, all in one transaction. On success from->found still holds the moved node.
int32_t d_rename(fs_lookup_state *from, fs_lookup_state *to) {
    fs_vnode *ov = from->found, *nv = to->found;
    // Two names of the same node: nothing to do, and both names stay.
    if (ov != nullptr && ov == nv) return 0;
    if (ov == nullptr) return err(EFS_EINVAL);
    if (!name_ok(from) || !name_ok(to)) return err(EFS_ENAMETOOLONG);
    const uint32_t ot = type_of(ov->mode);
    if (ot != EFS_S_IFREG && ot != EFS_S_IFDIR && ot != EFS_S_IFITM && ot != EFS_S_IFLNK) return err(EFS_EINVAL);
    const bool new_is_dir = nv != nullptr && type_of(nv->mode) == EFS_S_IFDIR;
    if (ot == EFS_S_IFDIR) {
        if (nv != nullptr && !new_is_dir) return err(EFS_ENOTDIR);
        // Moving a directory into itself or below itself would cut it off from the root.
        if (inside(dir_of(to->dir), dir_of(ov))) return err(EFS_EINVAL);
        if (nv != nullptr && ino(nv).size != 2) return err(EFS_ENOTEMPTY);
        if (nv != nullptr && (nv->refs > 1 || nv == g.root)) return err(EFS_EBUSY);
    } else if (new_is_dir) {
        return err(EFS_EISDIR);
    }
    begin();
    int32_t r = 0;
    // An empty directory in the way goes whole, its "." and ".." with it.
    if (nv != nullptr) r = new_is_dir ? remove_dir(to) : remove_entry(to);
    if (r != 0) return finish(r);
    if (ot == EFS_S_IFDIR || ot == EFS_S_IFREG) {
        // The new link comes before the old one goes, so the link count runs from 1 to 2 and back
        // to 1. The other way round, remove_entry would see 0 and free the inode.
        r = link_entry(to, ov);
        // A directory that changes parents needs a new "..": the old parent loses a link and the
        // new one gains it, while the moved directory's size drops by one and comes back. Within
        // one parent the row is already right.
        if (r == 0 && ot == EFS_S_IFDIR && dir_of(from->dir) != dir_of(to->dir)) {
            fs_lookup_state up = {};
            up.dir = ov;
            up.name = "..";
            up.name_length = 2;
            // This reference is for remove_entry to release; the caller keeps the one it has on
            // from->dir.
            vnode_ref(from->dir);
            up.found = from->dir;
            remove_entry(&up);
            up.found = nullptr;
            r = link_entry(&up, to->dir);
        }
    } else {
        // Items and symbolic links have no inode to link to, so the row is copied whole, data
        // included, under the new name.
        uint8_t v[FS_DB_MAX_VALUE];
        const int32_t n = entry_of(dir_of(from->dir), from->name, from->name_length, v);
        if (n < 0) return finish(n);
        int created = 0;
        r = fs_efs2_names_put(g.db, to->name, to->name_length, dir_of(to->dir), v, uint32_t(n),
                              ino(to->dir).group, 1, &created);
        if (r == 0) {
            if (created) {
                touch(to->dir);
                ++ino(to->dir).size;
            }
            // The node now answers to its new key.
            fs_efs2_names_lookup(g.db, to->name, to->name_length, dir_of(to->dir));
            uint32_t key_len;
            const uint8_t *key = fs_efs2_names_key(&key_len);
            touch(ov);
            memcpy(ov->name, key, key_len);
            ov->name_length = int32_t(key_len);
        }
    }
    if (r != 0) return finish(r);
    // The old name goes; the node stays, and so does the caller's vnode.
    vnode_ref(ov);
    r = remove_entry(from);
    from->found = ov;
    return finish(r);
}

// ---- symbolic links ---------------------------------------------------------------------
int32_t l_readlink(fs_vnode *v, char *buffer, uint32_t size) {
    uint8_t value[FS_DB_MAX_VALUE];
    const int32_t n = entry_of_key(v, value);
    if (n < 1 || value[0] != 's') return err(EFS_ENOENT);
    const uint32_t len = uint32_t(n) - 1;
    if (size < len) return err(EFS_ENAMETOOLONG);
    memcpy(buffer, value + 1, len);
    return int32_t(len);
}

int32_t l_stat(fs_vnode *v, efs_stat_info *out) {
    uint8_t value[FS_DB_MAX_VALUE];
    const int32_t n = entry_of_key(v, value);
    out->st_dev = v->dev;
    out->st_ino = kNone;
    out->st_mode = v->mode;
    out->st_nlink = 0;
    // A row that is gone or no longer a link shows as size 0, and the call still succeeds.
    out->st_size = n >= 1 && value[0] == 's' ? uint32_t(n) - 1 : 0;
    out->st_blksize = g.page_size;
    out->st_blocks = 0;
    out->st_atime = out->st_mtime = out->st_ctime = 0;
    out->st_rdev = 0;
    out->st_uid = named(v).owner;
    out->st_gid = named(v).group;
    return 0;
}

// ---- items ------------------------------------------------------------------------------
// Turns the item v into an inode file with the same bytes, in the running
// transaction; v continues as that file.
int32_t convert(fs_vnode *v) {
    if (type_of(v->mode) != EFS_S_IFITM || v->inode != -1) ERR_FATAL_IN(kFile, v->mode, uint32_t(v->inode), 0);
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    const uint32_t perms = perms_of(value);
    touch(v);
    int32_t r = 0;
    fs_vnode *f = new_inode_vnode(EFS_S_IFREG | perms, named(v).group, named(v).owner, &r);
    if (f == nullptr) return r != 0 ? r : err(EFS_ENOSPC);
    // Only a full item has a time to carry over; it becomes all three times of the file.
    if (header == kFullItem) {
        const uint32_t t = le32_get(value + 5);
        ino(f).atime = ino(f).mtime = ino(f).ctime = t;
    }
    const uint32_t length = uint32_t(n) - header;
    r = length == 0 ? 0 : write_data(f, 0, value + header, length);
    if (r >= 0 && uint32_t(r) != length) r = err(EFS_ENOSPC);
    if (r >= 0) {
        g.value[0] = 'i';
        le32_put(g.value + 1, uint32_t(f->inode));
        r = put_key(v, g.value, 5, named(v).group);
    }
    if (r < 0) {
        vnode_release(f);   // the transaction's list keeps it until the rollback
        return r;
    }
    // Counted here and not through link_entry, because the row was replaced in place: the file
    // gains a link but the directory gains no entry.
    ++ino(f).nlink;
    // The pending change passes from f to v: f leaves the transaction's list before it is merged
    // into v, and v is entered again once it is a file.
    untouch(f);
    vnode_replace(v, f);
    v->mode = uint16_t(EFS_S_IFREG | perms);
    touch(v);
    return 0;
}

// Rewrites the row as long as the result fits in EFS2_ITEM_MAX, and otherwise converts the item
// and writes to the file. The count returned can be smaller than asked for after a conversion.
int32_t i_write(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count, uint32_t flags) {
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    const uint32_t length = uint32_t(n) - header;
    if ((flags & EFS_O_APPEND) != 0) position = length;
    // Testing position first keeps position + count from wrapping round with a huge position.
    if (position < EFS2_ITEM_MAX && position + count <= EFS2_ITEM_MAX) {
        const uint32_t at = uint32_t(position);
        // Never shorter than the old row. A short item with 4 bytes has n = 7; writing 2 bytes at
        // position 6 gives max(7, 3 + 6 + 2) = 11. Bytes 7 and 8 of the row are the gap and are
        // zeroed below, and the data goes to bytes 9 and 10.
        const uint32_t new_len = std::max<uint32_t>(uint32_t(n), header + at + count);
        memcpy(g.value, value, uint32_t(n));
        if (header + at > uint32_t(n)) memset(g.value + n, 0, header + at - uint32_t(n));
        if (count != 0) memcpy(g.value + header + at, buffer, count);
        // Nothing changed, so no transaction is spent.
        if (new_len == uint32_t(n) && memcmp(g.value, value, new_len) == 0) return int32_t(count);
        begin();
        const int32_t r = put_key(v, g.value, new_len, named(v).group);
        return finish(r) < 0 ? r : int32_t(count);
    }
    // Too big for an item: the same call on the inode file it becomes, as
    // one change. The conversion dirties pages of its own (the new data
    // page, the inode and the entry's database pages), so this first write
    // stores at most half of what one write may.
    const uint32_t most = g.page_size * EFS2_WRITE_PAGES / 2;
    if (count > most) count = most;
    begin();
    int32_t r = convert(v);
    // v is an inode file by now, and file_write_in works out an append position from the inode's
    // size.
    if (r == 0) r = file_write_in(v, position, buffer, count, flags);
    return finish(r);
}

int32_t i_read(fs_vnode *v, uint64_t position, void *buffer, uint32_t count) {
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    const uint32_t length = uint32_t(n) - header;
    if (position >= length) return 0;
    // The test above keeps this subtraction from going below zero.
    const uint32_t take = std::min<uint32_t>(count, length - uint32_t(position));
    memcpy(buffer, value + header + position, take);
    return int32_t(take);
}

int32_t i_truncate(fs_vnode *v, uint32_t size) {
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    // The truncation after the conversion only raises the file's size; no pages are allocated for
    // the added part, which reads as zeros.
    if (size > EFS2_ITEM_MAX) {
        begin();
        int32_t r = convert(v);
        if (r == 0) r = truncate_data(v, size);
        return finish(r);
    }
    const uint32_t new_len = header + size;
    if (new_len == uint32_t(n)) return 0;
    // Keeps what both lengths share. Growing a short item from 4 to 10 bytes gives new_len 13: 7
    // bytes are copied and 6 zeroed.
    memcpy(g.value, value, std::min<uint32_t>(uint32_t(n), new_len));
    if (new_len > uint32_t(n)) memset(g.value + n, 0, new_len - uint32_t(n));
    begin();
    return finish(put_key(v, g.value, new_len, named(v).group));
}

int32_t i_stat(fs_vnode *v, efs_stat_info *out) {
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    const uint32_t length = uint32_t(n) - header;
    out->st_dev = v->dev;
    out->st_ino = kNone;
    // A full item is shown as a regular file with one link and its stored time in all three
    // fields. A short one keeps the item type and has no times, links or blocks.
    if (header == kFullItem) {
        out->st_mode = uint16_t(EFS_S_IFREG | perms_of(value));
        out->st_nlink = 1;
        out->st_atime = out->st_mtime = out->st_ctime = le32_get(value + 5);
        out->st_blocks = (length + g.page_size - 1) / g.page_size;
    } else {
        out->st_mode = uint16_t(EFS_S_IFITM | perms_of(value));
        out->st_nlink = 0;
        out->st_atime = out->st_mtime = out->st_ctime = 0;
        out->st_blocks = 0;
    }
    out->st_size = length;
    out->st_blksize = g.page_size;
    out->st_rdev = 0;
    out->st_uid = named(v).owner;
    out->st_gid = named(v).group;
    return 0;
}

int32_t i_get(fs_vnode *v, void *buffer, uint32_t length) {
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    // The length must match exactly; unlike i_read, this never returns part of an item.
    if (uint32_t(n) - header != length) return err(EFS_ESIZE);
    if (length != 0) memcpy(buffer, value + header, length);
    return int32_t(length);
}

int32_t i_chmod(fs_lookup_state *s, uint32_t mode) {
    fs_vnode *v = s->found;
    if (v == nullptr) return err(EFS_EINVAL);
    // Bits outside the permissions are refused, not masked off.
    if ((mode & ~EFS_S_PERMS) != 0) return err(EFS_EINVAL);
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    if (perms_of(value) == mode) return 0;
    put_perms(value, mode);
    begin();
    const int32_t r = put_key(v, value, uint32_t(n), named(v).group);
    // The vnode keeps its own copy of the mode, which has to follow the row.
    if (r == 0) v->mode = uint16_t(EFS_S_IFITM | mode);
    return finish(r);
}

// -1 leaves that id as it is, and a call that changes nothing leaves the item an item. Otherwise
// it is converted, since no item row has a place for an owner.
int32_t i_chown(fs_vnode *v, int32_t owner, int32_t group) {
    const uint32_t new_owner = owner == -1 ? named(v).owner : uint32_t(owner) & 0xFFFFu;
    const uint32_t new_group = group == -1 ? named(v).group : uint32_t(group) & 0xFFFFu;
    if (new_owner == named(v).owner && new_group == named(v).group) return 0;
    begin();
    int32_t r = convert(v);
    if (r == 0) r = inode_chown_in(v, owner, group);
    return finish(r);
}

// A row holds at most one time, so setting the times separately needs an inode, even for a full
// item.
int32_t i_set_times(fs_vnode *v, const efs_times *times) {
    begin();
    int32_t r = convert(v);
    if (r == 0) r = inode_set_times_in(v, times);
    return finish(r);
}

// Changes the single time of a full item in its row, without converting it. Only the modification
// time is used, or the current time when times is null; a short item has no such field and is
// refused.
int32_t i_set_time(fs_vnode *v, const efs_times *times) {
    uint8_t value[FS_DB_MAX_VALUE];
    uint32_t header;
    const int32_t n = item_entry(v, value, &header);
    if (n < 0) return n;
    if (header != kFullItem) return err(EFS_EPERM);
    const uint32_t t = times != nullptr ? times->modification : fs_time();
    if (le32_get(value + 5) == t) return 0;
    le32_put(value + 5, t);
    begin();
    return finish(put_key(v, value, uint32_t(n), named(v).group));
}

}  // namespace

// Needs a transaction already open and a target that has an inode. The link count and the
// directory's size change only after the row is stored, so a failed put leaves both alone. It
// overwrites g.value, so a caller cannot keep a row there across this call.
int32_t link_entry(fs_lookup_state *s, fs_vnode *target) {
    efs2_inode &n = ino(target);
    if (n.nlink >= EFS2_LINK_MAX) return err(EFS_ENOSPC);
    g.value[0] = 'i';
    le32_put(g.value + 1, uint32_t(target->inode));
    int created = 0;
    const int32_t r =
        fs_efs2_names_put(g.db, s->name, s->name_length, dir_of(s->dir), g.value, 5, n.group, 0, &created);
    if (r != 0) return r;
    touch(target);
    ++n.nlink;
    touch(s->dir);
    ++ino(s->dir).size;
    return 0;
}

void fill_dir_ops(fs_vnode_ops *dir, fs_vnode_ops *link, fs_vnode_ops *item, bool read_only) {
    dir->lookup = d_lookup;
    link->getstat = l_stat;
    item->getstat = i_stat;
    item->read = i_read;
    item->item_get = i_get;
    // A read-only table gets lookup, stat and item reading only. The remaining slots are not
    // touched, listing directories and reading links among them, so they keep what the caller put
    // there.
    if (read_only) return;
    dir->create = d_create;
    dir->link = d_link;
    dir->unlink = d_unlink;
    dir->mkdir = d_mkdir;
    dir->rmdir = d_rmdir;
    dir->opendir = d_opendir;
    dir->readdir = d_readdir;
    dir->closedir = d_closedir;
    dir->rename = d_rename;
    dir->symlink = d_symlink;
    dir->item_put = d_item_put;
    dir->mknod = d_mknod;
    link->readlink = l_readlink;
    item->write = i_write;
    item->truncate = i_truncate;
    item->chmod = i_chmod;
    item->chown = i_chown;
    item->set_times = i_set_times;
    // The two slots differ in effect: set_times turns an item into a file, set_times_b keeps it an
    // item.
    item->set_times_b = i_set_time;
}

}  // namespace efs2
