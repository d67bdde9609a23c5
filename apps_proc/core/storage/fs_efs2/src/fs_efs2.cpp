// EFS2's spine: the info record, inodes, transactions, the instance
// operations (start and format, root, new inode, write back, reads), the
// attribute operations of inode-backed nodes and the file-system queries.
#include "fs_efs2_internal.h"

#include <initializer_list>

#include "efs.h"
#include "fs_factory_reader.h"
#include "fs_malloc.h"
#include "fs_pm.h"
#include "fs_util.h"

// Both instances carry the one Mount g as their data, so starting either of them replaces the
// state the other was using.
fs_mount efs2_instance;
fs_mount efs2_read_only_instance;

namespace efs2 {

// The state of the mounted file system: buffer layer, geometry, info record, root and the list of
// touched nodes. reset_state() sets most of it back at each start, and set_geometry() fills in the
// page sizes.
Mount g;
fs_vnode_ops dir_ops, file_ops, link_ops, item_ops, special_ops;

namespace {

fs_mount_ops g_mount_ops;
fs_mount_ops g_read_only_mount_ops;
// One page buffer for each slot of the buffer layer, allocated by open_layers() and handed over in
// fs_buffer_init().
uint8_t *g_buffers[FS_BUFFER_SLOTS];

// Counts the trailing zero bits, which is the logarithm only for a power of two: 2048 gives 11.
// Zero must not be passed, as __builtin_ctz is undefined for it.
uint32_t log2_of(uint32_t v) { return uint32_t(__builtin_ctz(v)); }

// ---- the info record ------------------------------------------------------------------
void decode_info(const uint8_t *p, efs2_info *out) {
    // The word at bytes 8 to 11 is passed over, as efs2_info has no field for it.
    out->magic = le32_get(p + 0);
    out->version = le32_get(p + 4);
    out->next_fresh = le32_get(p + 12);
    out->free_head = le32_get(p + 16);
    out->root = le32_get(p + 20);
    out->release_step = p[24];
    out->release_restart = p[25];
    out->release_group = le16_get(p + 26);
    for (uint32_t i = 0; i < 3; ++i) out->release_root[i] = le32_get(p + 28 + 4 * i);
}

void encode_info(uint8_t *p, const efs2_info &in) {
    le32_put(p + 0, in.magic);
    le32_put(p + 4, in.version);
    // This word is written as kNone each time, the same value format() puts there.
    le32_put(p + 8, kNone);
    le32_put(p + 12, in.next_fresh);
    le32_put(p + 16, in.free_head);
    le32_put(p + 20, in.root);
    p[24] = in.release_step;
    p[25] = in.release_restart;
    le16_put(p + 26, in.release_group);
    // The three roots take bytes 28 to 39 and so end the record at EFS2_INFO_BYTES.
    for (uint32_t i = 0; i < 3; ++i) le32_put(p + 28 + 4 * i, in.release_root[i]);
}

// Replaces g.info with what the page holds and drops changes not yet written. rollback() relies on
// this to undo inode allocations, so it must run after the buffer layer has rolled back. With no
// info page yet there is nothing to read.
void reread_info() {
    if (g.info_page == kNone) return;
    const uint8_t *p = bops().take_read(g.b, g.info_page);
    decode_info(p, &g.info);
    bops().release(g.b, g.info_page);
    g.info_changed = false;
}

// ---- inodes ---------------------------------------------------------------------------
void decode_inode(const uint8_t *p, efs2_inode *out) {
    out->mode = le16_get(p + 0);
    out->nlink = le16_get(p + 2);
    out->size = le32_get(p + 8);
    out->owner = le16_get(p + 12);
    out->group = le16_get(p + 14);
    out->generation = le32_get(p + 16);
    out->pages = le32_get(p + 20);
    out->mtime = le32_get(p + 24);
    out->ctime = le32_get(p + 28);
    out->atime = le32_get(p + 32);
    // The pointers start at byte 64, and 16 of them fill the 128-byte inode to its end. Bytes 4 to
    // 7 and 36 to 63 are not read.
    for (uint32_t i = 0; i < EFS2_POINTERS; ++i) out->ptr[i] = le32_get(p + 64 + 4 * i);
}

void encode_inode(uint8_t *p, const efs2_inode &in) {
    // Clearing first gives the gaps between the fields a fixed value, so write_inode() can compare
    // whole records byte by byte.
    memset(p, 0, EFS2_INODE_BYTES);
    le16_put(p + 0, in.mode);
    le16_put(p + 2, in.nlink);
    le32_put(p + 8, in.size);
    le16_put(p + 12, in.owner);
    le16_put(p + 14, in.group);
    le32_put(p + 16, in.generation);
    le32_put(p + 20, in.pages);
    le32_put(p + 24, in.mtime);
    le32_put(p + 28, in.ctime);
    le32_put(p + 32, in.atime);
    for (uint32_t i = 0; i < EFS2_POINTERS; ++i) le32_put(p + 64 + 4 * i, in.ptr[i]);
}

// Picks the operations from the mode alone. Symbolic links and item files do not come through
// here: they have no inode and get their tables in m_read_name().
const fs_vnode_ops *table_of(uint32_t mode) {
    if (type_of(mode) == EFS_S_IFDIR) return &dir_ops;
    if (is_special(mode)) return &special_ops;
    return &file_ops;
}

// ---- instance operations ------------------------------------------------------------------
int32_t m_start(fs_mount *m, const void *);
int32_t m_start_read_only(fs_mount *m, const void *);
int32_t m_stop(fs_mount *) { return 0; }

int32_t m_get_root(fs_mount *, fs_vnode **out) {
    // The caller gets a reference of its own, so releasing it leaves the one held by g.root in
    // place.
    vnode_ref(g.root);
    *out = g.root;
    return 0;
}

// Wraps new_inode_vnode() in a transaction. The reference taken by touch() goes when the outermost
// transaction ends, and the one from vnode_alloc() passes to the caller. On failure the error code
// is lost and only null is returned.
fs_vnode *m_new_inode(fs_mount *, uint32_t mode, uint32_t group, uint32_t owner) {
    int32_t e = 0;
    begin();
    fs_vnode *v = new_inode_vnode(mode, group, owner, &e);
    if (finish(v == nullptr ? e : 0) != 0) return nullptr;
    return v;
}

fs_vnode *m_new_inode_none(fs_mount *, uint32_t, uint32_t, uint32_t) { return nullptr; }

int32_t m_write_back(fs_mount *, fs_vnode *v) {
    // A named node has inode -1 and so no inode record to write.
    if (v->inode == -1) return 0;
    write_inode(uint32_t(v->inode), ino(v));
    return 0;
}

int32_t m_write_back_refused(fs_mount *, fs_vnode *) { return err(EFS_EPERM); }

int32_t m_read_inode(fs_mount *, fs_vnode *v, int32_t inode) {
    // The inode must be read first, because both the operations table and the vnode's copy of the
    // mode come from it.
    read_inode(uint32_t(inode), &ino(v));
    v->ops = table_of(ino(v).mode);
    v->mode = ino(v).mode;
    return 0;
}

// Sets up a node that is known only by its name in the database, an item file or a symbolic link.
// Inode -1 marks it as such for the rest of the code, for example in touch() and end(). Names
// longer than FS_VNODE_NAME_MAX are cut to that length.
int32_t m_read_name(fs_mount *, fs_vnode *v, uint32_t mode, const uint8_t *name, uint32_t length) {
    if (length > FS_VNODE_NAME_MAX) length = FS_VNODE_NAME_MAX;
    memcpy(v->name, name, length);
    v->name_length = int32_t(length);
    v->mode = uint16_t(mode);
    v->inode = -1;
    switch (type_of(mode)) {
    case EFS_S_IFITM: v->ops = &item_ops; return 0;
    case EFS_S_IFLNK: v->ops = &link_ops; return 0;
    default:
        // Special nodes are backed by an inode and belong in m_read_inode(), so one arriving here
        // by name is fatal, while other modes are just refused.
        if (is_special(mode)) ERR_FATAL_IN(kFile, mode, 0, 0);
        return err(EFS_EINVAL);
    }
}

// ---- node operations of inode-backed nodes ------------------------------------------------
int32_t inode_stat(fs_vnode *v, efs_stat_info *out) {
    const efs2_inode &n = ino(v);
    out->st_dev = v->dev;
    out->st_ino = uint32_t(v->inode);
    out->st_mode = n.mode;
    out->st_nlink = uint8_t(n.nlink);
    out->st_size = n.size;
    out->st_blksize = g.page_size;
    out->st_blocks = n.pages;
    out->st_atime = n.atime;
    out->st_mtime = n.mtime;
    out->st_ctime = n.ctime;
    out->st_rdev = 0;
    out->st_uid = n.owner;
    out->st_gid = n.group;
    return 0;
}

int32_t special_stat(fs_vnode *v, efs_stat_info *out) {
    // Takes the common fields first, then overrides those that differ. A special node keeps its
    // device value in ptr[0], where a file would keep a page number.
    inode_stat(v, out);
    out->st_size = 0;
    out->st_blocks = 0;
    out->st_rdev = ino(v).ptr[0];
    out->st_uid = 0;
    out->st_gid = 0;
    return 0;
}

int32_t file_getsize(fs_vnode *v, uint32_t *size) {
    *size = ino(v).size;
    return 0;
}

int32_t inode_chmod(fs_lookup_state *s, uint32_t mode) {
    fs_vnode *v = s->found;
    if (v == nullptr) return err(EFS_EINVAL);
    if ((mode & ~EFS_S_PERMS) != 0) return err(EFS_EINVAL);
    // An unchanged mode returns before any transaction is opened, so nothing is written.
    if ((ino(v).mode & EFS_S_PERMS) == mode) return 0;
    begin();
    // touch() takes the copy that rollback() restores, so it must come before the change.
    touch(v);
    // Only the permission bits are replaced; the type bits stay, so the node's operations table
    // remains the right one.
    ino(v).mode = uint16_t((ino(v).mode & ~EFS_S_PERMS) | mode);
    v->mode = ino(v).mode;
    return finish(0);
}

// An owner or group of -1 keeps the present value; others are cut to 16 bits, so 0x10005 becomes
// 5. The test for no change is repeated in inode_chown_in(), but doing it here avoids opening a
// transaction for nothing.
int32_t inode_chown(fs_vnode *v, int32_t owner, int32_t group) {
    const efs2_inode &n = ino(v);
    const uint32_t new_owner = owner == -1 ? n.owner : uint32_t(owner) & 0xFFFFu;
    const uint32_t new_group = group == -1 ? n.group : uint32_t(group) & 0xFFFFu;
    if (new_owner == n.owner && new_group == n.group) return 0;
    begin();
    return finish(inode_chown_in(v, owner, group));
}

int32_t inode_set_times(fs_vnode *v, const efs_times *times) {
    begin();
    return finish(inode_set_times_in(v, times));
}

int32_t q_statvfs(fs_vnode *, efs_statvfs_info *out) {
    const uint32_t total = bops().total(g.b);
    out->f_bsize = g.page_size;
    out->f_blocks = total;
    out->f_bfree = total - bops().committed(g.b);
    out->f_bavail = out->f_bfree;
    out->f_files = 0;
    out->f_ffree = 0x1000000;
    out->f_favail = 0x1000000;
    out->f_fsid = 0;
    out->f_flag = 0;
    out->f_namemax = FS_EFS2_NAME_MAX;
    // With 2048-byte pages this is 16 * 2048 = 32768 bytes.
    out->f_maxwrite = g.page_size * EFS2_WRITE_PAGES;
    const uint32_t extra[8] = {bops().get_special(g.b, FS_SPECIAL_IN_USE), kNone, 256, 1, 1, kNone, 1, 10};
    memcpy(out->f_extra, extra, sizeof extra);
    out->f_extra_flags[0] = 1;
    out->f_extra_flags[1] = 1;
    return 0;
}

int32_t q_set_reservation(fs_vnode *, uint32_t group, uint32_t bytes) {
    // Group 0 cannot be given a reservation, though q_set_quota() passes it on.
    if (group == 0) return err(EFS_EPERM);
    return bops().set_reservation(g.b, group, bytes);
}
int32_t q_set_quota(fs_vnode *, uint32_t group, uint32_t bytes) { return bops().set_quota(g.b, group, bytes); }
int32_t q_group_info(fs_vnode *, uint32_t group, uint32_t out[3]) { return bops().group_info(g.b, group, out); }
// Slots 26 and 27 reach the page manager's fs_pm_sweep and fs_pm_refresh
// through the buffer layer.
int32_t q_sweep(fs_vnode *) { return bops().sweep(g.b); }
int32_t q_refresh(fs_vnode *) { return bops().refresh(g.b); }
// From here to q_image_write() the slots only hand the call to the page manager through the buffer
// layer. Arguments the numbered calls do not take are dropped, while result pointers such as token
// and status are passed on.
int32_t q_sync_start(fs_vnode *, uint32_t, uint32_t) { return bops().pm13(g.b); }
int32_t q_sync_wait(fs_vnode *) { return bops().pm14(g.b); }
int32_t q_sync_end(fs_vnode *) { return bops().pm15(g.b); }
int32_t q_sync_no_wait(fs_vnode *, uint32_t *token) { return bops().pm16(g.b, token); }
int32_t q_sync_status(fs_vnode *, uint32_t, uint32_t *status) { return bops().pm17(g.b, status); }
int32_t q_golden(fs_vnode *) { return bops().pm18(g.b); }
int32_t q_activate(fs_vnode *) { return bops().pm19(g.b); }
int32_t q_freeze(fs_vnode *) { return bops().pm20(g.b); }
int32_t q_root_query(fs_vnode *, uint32_t *a, uint32_t *b) { return bops().pm21(g.b, a, b); }
int32_t q_control_f(fs_vnode *, void *, uint32_t) { return bops().pm22(g.b); }
int32_t q_image_region(fs_vnode *, void **, uint32_t *, uint32_t *) { return bops().pm23(g.b); }
int32_t q_image_write(fs_vnode *, const void *, uint32_t, uint32_t) { return bops().pm24(g.b); }

int32_t q_device_info(fs_vnode *, void *out) {
    // The device is known only once start() has accepted its type; before that the query fails.
    if (g.dev == nullptr) return -1;
    efs2_device_info *d = static_cast<efs2_device_info *>(out);
    const fs_device_ops &o = g.dev->ops;
    d->maker_id = uint32_t(o.maker_id(g.dev));
    d->device_id = uint32_t(o.device_id(g.dev));
    d->block_count = o.block_count(g.dev);
    d->pages_per_block = o.pages_per_block(g.dev);
    d->page_size = o.page_size(g.dev);
    d->spare_size = o.spare_size(g.dev);
    uint8_t kind;
    // Turns the device type into the kind code reported to callers. start() accepts only types 0,
    // 1, 2 and 7, so a device mounted through it is reported as 2, 1 or 6.
    switch (g.dev->type) {
    case 0:
    case 1: kind = 2; break;
    case 2: kind = 1; break;
    case 4: kind = 3; break;
    case 5: kind = 5; break;
    case 6: kind = 4; break;
    case 7: kind = 6; break;
    case 9: kind = 0; break;
    default: ERR_FATAL_IN(kFile, g.dev->type, 0, 0);
    }
    d->kind = kind;
    d->word7 = kNone;
    d->word8 = kNone;
    memset(d->name, 0, sizeof d->name);
    if (o.device_name != nullptr) {
        const char *name = o.device_name(g.dev);
        // At most 256 characters are copied into the cleared 257-byte array, so the name ends in a
        // zero even when it is cut.
        if (name != nullptr) strncpy(d->name, name, sizeof d->name - 1);
    }
    return 0;
}

int32_t q_raw_read(fs_vnode *, void *request, void *buffer) {
    return fs_factory_read_step(static_cast<fs_factory_request *>(request), static_cast<uint8_t *>(buffer), g.b);
}

// Runs an empty transaction when the free queue holds something and returns 1; returns 0 when it
// is empty. A background caller can tell from this whether there was work.
int32_t q_release_queued(fs_vnode *) {
    if (bops().get_special(g.b, FS_SPECIAL_FREE_QUEUE) == kNone) return 0;
    begin();
    end();
    return 1;
}

// The slots every node kind shares; the read-only type only the R ones.
void fill_common(fs_vnode_ops *t, bool read_only, bool limits, bool settable) {
    t->statvfs = q_statvfs;
    // In a read-only table the slots below keep the defaults from vnode_ops_init_defaults().
    if (read_only) return;
    if (limits) {
        t->limit_set_a = q_set_reservation;
        t->limit_set_b = q_set_quota;
    }
    t->limit_get = q_group_info;
    t->control_a = q_sweep;
    t->control_b = q_refresh;
    if (settable) {
        t->set_times = inode_set_times;
        t->set_times_b = inode_set_times;
    }
    t->sync_start = q_sync_start;
    t->sync_wait = q_sync_wait;
    t->sync_end = q_sync_end;
    t->sync_no_wait = q_sync_no_wait;
    t->sync_status = q_sync_status;
    t->device_info = q_device_info;
    t->raw_read = q_raw_read;
    t->background_step = q_release_queued;
    t->golden_copy = q_golden;
    t->root_query = q_root_query;
    t->control_f = q_control_f;
    t->image_region = q_image_region;
    t->image_write = q_image_write;
}

// Fills the five tables anew at each start. They are shared by both instances, so the read_only of
// the latest start holds for them all.
void build_tables(bool read_only) {
    // The defaults must go in before anything else, as they would overwrite the slots set below.
    for (fs_vnode_ops *t : {&dir_ops, &file_ops, &link_ops, &item_ops, &special_ops}) vnode_ops_init_defaults(t);
    fill_common(&dir_ops, read_only, true, true);
    fill_common(&file_ops, read_only, true, true);
    fill_common(&link_ops, read_only, false, false);
    fill_common(&item_ops, read_only, true, false);
    fill_common(&special_ops, read_only, false, true);
    if (!read_only) special_ops.limit_get = q_group_info;
    for (fs_vnode_ops *t : {&dir_ops, &file_ops}) t->getstat = inode_stat;
    special_ops.getstat = special_stat;
    file_ops.read = file_read;
    file_ops.getsize = file_getsize;
    if (!read_only) {
        dir_ops.activate = q_activate;
        dir_ops.freeze = q_freeze;
        for (fs_vnode_ops *t : {&dir_ops, &file_ops, &special_ops}) {
            t->chmod = inode_chmod;
            t->chown = inode_chown;
        }
        file_ops.write = file_write;
        file_ops.truncate = file_truncate;
    }
    fill_dir_ops(&dir_ops, &link_ops, &item_ops, read_only);
}

// ---- start ----------------------------------------------------------------------------
void set_geometry(uint32_t p) {
    // All shifts and masks assume a power of two. For 2048-byte pages: page_shift 11, 512 pointers
    // to a page, ptr_shift 9, 16 inodes to a page, inode_shift 4 and inode_mask 15.
    g.page_size = p;
    g.page_shift = log2_of(p);
    g.ptrs = p / 4;
    g.ptr_shift = log2_of(g.ptrs);
    g.inode_shift = log2_of(p / EFS2_INODE_BYTES);
    g.inode_mask = p / EFS2_INODE_BYTES - 1;
    const uint64_t q = g.ptrs;
    // The pages reached by the direct pointers and by each tree: 13, 512, 262144 and 134217728 for
    // 2048-byte pages.
    g.capacity[0] = EFS2_DIRECT;
    g.capacity[1] = q;
    g.capacity[2] = q * q;
    // With 8192-byte pages there are 2048 pointers to a page, and 2048 cubed is 2^33, which no
    // longer fits 32 bits, so the value is capped.
    g.capacity[3] = p >= 8192 ? 0xFFFFFFFFu : q * q * q;
}

// Forgets the earlier mount by dropping its pointers; the root and the touched nodes are not
// released here.
void reset_state(bool read_only) {
    g.b = nullptr;
    g.db = nullptr;
    g.dev = nullptr;
    g.read_only = read_only;
    g.info_page = kNone;
    g.info = {};
    g.info_changed = false;
    g.formatted = false;
    g.nesting = 0;
    g.touched_count = 0;
    g.root = nullptr;
}

// Builds the buffer layer, the geometry and the database over dev.
bool open_layers(fs_device_t dev, bool read_only) {
    const uint32_t p = fs_device_page_size(dev);
    // A larger page size is fatal for the read-only start too, unlike most of its other failures.
    if (p > 2048) ERR_FATAL_IN(kFile, p, 0, 0);
    for (uint8_t *&buffer : g_buffers) {
        buffer = static_cast<uint8_t *>(fs_align_malloc(p));
        if (!fs_page_buffer_ok(buffer)) ERR_FATAL_IN(kFile, p, 0, 0);
    }
    // The page manager's object is static and may hold the state of an earlier start, so it is
    // cleared before being set up again.
    memset(static_cast<void *>(&fs_pm_object), 0, sizeof fs_pm_object);
    fs_pm *pm = read_only ? fs_pm_init_read_only(&fs_pm_object, dev) : fs_pm_init(&fs_pm_object, dev);
    // On false the caller decides: a read-only start returns -1, a read/write start halts.
    if (pm == nullptr) return false;
    g.b = read_only ? fs_buffer_init_read_only(&fs_buffer_object, pm, p, g_buffers)
                    : fs_buffer_init(&fs_buffer_object, pm, p, g_buffers);
    if (g.b == nullptr) return false;
    set_geometry(p);
    fs_factory_reader_setup(p);
    if (!read_only) {
        fs_db_open(&fs_db_object, g.b);
    } else {
        // The read-only database only reads: the root must exist.
        if (bops().get_special(g.b, FS_SPECIAL_DB_ROOT) == kNone) return false;
        fs_db_open(&fs_db_object, g.b);
    }
    g.db = &fs_db_object;
    return true;
}

// Builds an empty file system in one transaction: the info page, a first inode page and the root
// directory with its two entries. A failure at any step is fatal.
void format(fs_mount *m) {
    MSG_LOG(MSG_LVL_HIGH, "efs2: formatting");
    g.formatted = true;
    begin();
    uint32_t info_page;
    if (bops().allocate(g.b, 0, &info_page) != 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    // The special entry is how the next start finds the info page; while it is kNone the partition
    // counts as empty.
    bops().set_special(g.b, FS_SPECIAL_INFO_PAGE, info_page);
    g.info_page = info_page;
    uint8_t *p = bops().take_write(g.b, info_page, 1, FS_BUFFER_WG_INFO);
    memset(p, 0xFF, g.page_size);
    // The record's 40 bytes become zero and the rest of the page stays 0xFF. A zero release_step
    // means that no release is pending.
    memset(p, 0, EFS2_INFO_BYTES);
    le32_put(p + 0, EFS2_INFO_MAGIC);
    le32_put(p + 4, EFS2_INFO_VERSION);
    le32_put(p + 8, kNone);
    bops().release(g.b, info_page);
    // This loads zeros for root, next_fresh and free_head, so the real values must be set after
    // it.
    reread_info();
    uint32_t inode_page;
    if (bops().allocate(g.b, 0, &inode_page) != 0) ERR_FATAL_IN(kFile, 1, 0, 0);
    memset(bops().take_write(g.b, inode_page, 1, FS_BUFFER_WG_INODE), 0xFF, g.page_size);
    bops().release(g.b, inode_page);
    // An inode number is the page number followed by the slot: page 5 with 16 inodes to a page
    // gives root inode 80.
    const uint32_t root = inode_page << g.inode_shift;
    g.info.root = root;
    g.info.next_fresh = root + 1;
    g.info.free_head = kNone;
    g.info_changed = true;
    int32_t e = 0;
    fs_vnode *v = new_inode_vnode(EFS_S_IFDIR | 0x1FF, 0, 0, &e);
    if (v == nullptr) ERR_FATAL_IN(kFile, 2, e, 0);
    // new_inode_vnode() has taken root + 1 from next_fresh, so the node is moved to the first slot
    // before end() writes it back. With root 80, the next new inode is 82.
    v->inode = int32_t(root);
    g.root = v;
    // The root is its own parent, so both "." and ".." link to the same node.
    fs_lookup_state s = {};
    s.dir = v;
    s.name = ".";
    s.name_length = 1;
    if (link_entry(&s, v) != 0) ERR_FATAL_IN(kFile, 3, 0, 0);
    s.name = "..";
    s.name_length = 2;
    if (link_entry(&s, v) != 0) ERR_FATAL_IN(kFile, 4, 0, 0);
    (void)m;
    // Writes back the touched root inode and the info record, then closes the transaction.
    end();
}

// Brings up the layers, then formats or mounts. A null device or an unsuitable type returns -1 in
// both modes. After that a read/write start treats failures as fatal, while a read-only start
// mostly returns -1 and never formats or upgrades.
int32_t start(fs_mount *m, fs_device_t dev, bool read_only) {
    build_tables(read_only);
    reset_state(read_only);
    if (dev == nullptr) return -1;
    const uint32_t type = dev->type;
    if (type != 0 && type != 1 && type != 2 && type != 7) return -1;
    g.dev = dev;
    if (!open_layers(dev, read_only)) {
        if (read_only) return -1;
        ERR_FATAL_IN(kFile, 5, 0, 0);
    }
    g.info_page = bops().get_special(g.b, FS_SPECIAL_INFO_PAGE);
    if (g.info_page == kNone) {
        if (read_only) return -1;
        format(m);
    } else {
        const uint8_t *p = bops().take_read(g.b, g.info_page);
        const uint32_t magic = le32_get(p), version = le32_get(p + 4);
        bops().release(g.b, g.info_page);
        // The number of bytes of the info page that can be kept: the whole page for the present
        // version, 24 for the old one, and 0 when the page is not usable. A read-only start cannot
        // upgrade, so the old version leaves it at 0 too.
        uint32_t length = 0;
        if (magic == EFS2_INFO_MAGIC && version == EFS2_INFO_VERSION) length = g.page_size;
        else if (magic == EFS2_INFO_MAGIC && version == EFS2_INFO_VERSION_OLD && !read_only) length = EFS2_INFO_BYTES_OLD;
        if (length == 0) {
            if (read_only) return -1;
            MSG_LOG(MSG_LVL_ERROR, "efs2: info page magic %x version %d not known", magic, version);
            efs_erase_and_halt();
        }
        if (length < g.page_size) {
            begin();
            uint8_t *w = bops().take_write(g.b, g.info_page, 0, FS_BUFFER_WG_INFO);
            // Bytes 24 onwards are not part of an old record. Zeroing them sets release_step to 0,
            // so end() and the check below see no pending release.
            memset(w + length, 0, g.page_size - length);
            le32_put(w + 4, EFS2_INFO_VERSION);
            bops().release(g.b, g.info_page);
            end();
        }
        // Must follow the upgrade, so that g.info holds the new version and the zeroed release
        // fields.
        reread_info();
        g.root = vnode_get(m, m->dev, int32_t(g.info.root));
        if (g.root == nullptr) {
            if (read_only) return -1;
            ERR_FATAL_IN(kFile, g.info.root, 0, 0);
        }
        // A reset came before a release was finished. The empty transaction is enough, because the
        // outermost end() calls run_pending_release().
        if (g.info.release_step != 0 && !read_only) {
            MSG_LOG(MSG_LVL_HIGH, "efs2: finishing the release of a truncated file (step %d)", g.info.release_step);
            begin();
            end();
        }
    }
    return 0;
}

int32_t m_start(fs_mount *m, const void *) {
    return efs2_start_on(m, fs_device_open(FS_DEVICE_KIND_NAND, 0));
}

int32_t m_start_read_only(fs_mount *m, const void *) {
    return start(m, fs_device_open(FS_DEVICE_KIND_NAND, 0), true);
}

}  // namespace

// ---- transactions -----------------------------------------------------------------------
void begin() {
    // Transactions nest; the count tells end() which call is the outermost, and the buffer layer
    // is told of each level.
    ++g.nesting;
    bops().begin(g.b);
}

// Each level writes back the touched inodes, but only the outermost writes the info record and
// continues a pending release. Both happen before the buffer layer's end(), so they belong to the
// same transaction.
void end() {
    if (g.nesting <= 0) ERR_FATAL_IN(kFile, g.nesting, 0, 0);
    // Named nodes have no inode to write, and a mode of 0 marks a node that was given up.
    for (uint32_t i = 0; i < g.touched_count; ++i)
        if (g.touched[i].v->inode != -1 && g.touched[i].v->mode != 0) vnode_write_back(g.touched[i].v);
    if (g.nesting == 1) {
        if (g.info_changed) write_info();
        run_pending_release();
    }
    bops().end(g.b);
    if (--g.nesting == 0) {
        // The references are held until the outermost level ends, since a later failure in an
        // outer level still needs the nodes to restore them.
        for (uint32_t i = 0; i < g.touched_count; ++i) vnode_release(g.touched[i].v);
        g.touched_count = 0;
    }
}

// Undoes the whole nest at once, not just the inner level. The count goes to 0, which tells the
// finish() calls of the outer levels that there is nothing left to end.
void rollback() {
    g.nesting = 0;
    g.info_changed = false;
    bops().rollback(g.b);
    // Reads the info record as it was before the transaction, so inodes taken or freed since then
    // are returned to their former state.
    reread_info();
    for (uint32_t i = g.touched_count; i-- > 0;) {
        Touched &t = g.touched[i];
        fs_vnode *v = t.v;
        if (t.fresh) {
            // A fresh node has no earlier state to restore. Mode 0 marks it as no longer in use.
            v->pending = 0;
            v->mode = 0;
        } else {
            // The count and the link belong to the vnode layer and are kept as they are now. The
            // copy was made before touch() took its own reference: with 1 in the copy and 2 now,
            // restoring 1 and then releasing would take away the caller's reference.
            const int32_t refs = v->refs;
            fs_vnode *const link = v->free_link;
            memcpy(static_cast<void *>(v), &t.before, sizeof *v);
            v->refs = refs;
            v->free_link = link;
            v->pending = 0;
        }
        vnode_release(v);
    }
    g.touched_count = 0;
}

// Notes a node in the transaction and must be called before the node is changed. Only the first
// call takes a copy, so the copy shows the state before the transaction however often the node is
// touched. More than kTouchMax nodes is fatal.
void touch(fs_vnode *v, bool fresh) {
    if (v->inode != -1) v->pending = 1;
    for (uint32_t i = 0; i < g.touched_count; ++i)
        if (g.touched[i].v == v) return;
    if (g.touched_count == kTouchMax) ERR_FATAL_IN(kFile, g.touched_count, 0, 0);
    Touched &t = g.touched[g.touched_count++];
    t.v = v;
    t.fresh = fresh;
    memcpy(static_cast<void *>(&t.before), v, sizeof *v);
    // pending was set above, before the copy was made, so it is cleared in the copy.
    t.before.pending = 0;
    vnode_ref(v);
}

// Takes a node off the list early, writing its inode at once because end() will no longer see it.
// A later rollback() does not restore the vnode itself.
void untouch(fs_vnode *v) {
    for (uint32_t i = 0; i < g.touched_count; ++i) {
        if (g.touched[i].v != v) continue;
        if (v->inode != -1 && v->mode != 0) vnode_write_back(v);
        // The last entry fills the gap, so the order of the list is not kept.
        g.touched[i] = g.touched[--g.touched_count];
        // This may be the last reference, so the node must not be used afterwards unless the
        // caller holds one.
        vnode_release(v);
        return;
    }
}

// Closes what begin() opened: a negative result rolls back, zero or a positive one commits, and
// the result is passed through. After an inner rollback the outer caller must pass the inner error
// on itself, as a 0 given here would be returned as success.
int32_t finish(int32_t r) {
    if (g.nesting == 0) return r;   // an inner failure rolled everything back
    if (r < 0) rollback();
    else end();
    return r;
}

// ---- attributes -------------------------------------------------------------------------
int32_t inode_chown_in(fs_vnode *v, int32_t owner, int32_t group) {
    efs2_inode &n = ino(v);
    const uint32_t new_owner = owner == -1 ? n.owner : uint32_t(owner) & 0xFFFFu;
    const uint32_t new_group = group == -1 ? n.group : uint32_t(group) & 0xFFFFu;
    if (new_owner == n.owner && new_group == n.group) return 0;
    // The quota counts pages by group, so only a regular file that has pages and changes its group
    // needs them moved.
    if (type_of(n.mode) == EFS_S_IFREG && new_group != n.group && n.pages != 0) {
        // Done before touch(), so a refusal leaves the owner and group of the node unchanged.
        const int32_t r = bops().move_pages(g.b, n.owner, new_owner, n.group, new_group, n.pages);
        if (r != 0) return r;
    }
    touch(v);
    n.owner = uint16_t(new_owner);
    n.group = uint16_t(new_group);
    return 0;
}

int32_t inode_set_times_in(fs_vnode *v, const efs_times *times) {
    // With no times given, both are set to now. ctime is the moment of the call in either case.
    const uint32_t now = fs_time();
    touch(v);
    ino(v).atime = times != nullptr ? times->access : now;
    ino(v).mtime = times != nullptr ? times->modification : now;
    ino(v).ctime = now;
    return 0;
}

// ---- inodes ---------------------------------------------------------------------------
void read_inode(uint32_t n, efs2_inode *out) {
    // The upper bits give the page and the lower ones the slot. With 16 inodes to a page, inode 83
    // is page 5, slot 3, at byte 384.
    const uint32_t page = n >> g.inode_shift;
    // Page 0 is refused, so with 16 inodes to a page the numbers below 16 are not valid. A number
    // out of range is fatal rather than an error.
    if (page == 0 || page >= bops().total(g.b)) ERR_FATAL_IN(kFile, n, 0, 0);
    const uint8_t *p = bops().take_read(g.b, page);
    decode_inode(p + (n & g.inode_mask) * EFS2_INODE_BYTES, out);
    bops().release(g.b, page);
}

void write_inode(uint32_t n, const efs2_inode &in) {
    const uint32_t page = n >> g.inode_shift;
    if (page == 0 || page >= bops().total(g.b)) ERR_FATAL_IN(kFile, n, 0, 0);
    const uint32_t at = (n & g.inode_mask) * EFS2_INODE_BYTES;
    uint8_t record[EFS2_INODE_BYTES];
    encode_inode(record, in);
    // An inode that reads back the same (a rewrite inside a file within the
    // same second) leaves its page clean: nothing of it would change on flash.
    const bool same = memcmp(bops().take_read(g.b, page) + at, record, sizeof record) == 0;
    // The read hold is given back before the same page is taken for writing.
    bops().release(g.b, page);
    if (same) return;
    uint8_t *p = bops().take_write(g.b, page, 0, FS_BUFFER_WG_INODE);
    // Only this slot is replaced; the other inodes in the page stay as they are.
    memcpy(p + at, record, sizeof record);
    bops().release(g.b, page);
}

// Looks for an inode in three places in turn: the free list, the unused slots of the newest inode
// page, then a new page. It changes g.info only in memory, so it must run inside a transaction,
// whose end() writes the record.
int32_t take_inode(uint32_t group, uint32_t *out) {
    uint32_t n;
    if (g.info.free_head != kNone) {
        n = g.info.free_head;
        efs2_inode i;
        read_inode(n, &i);
        // A free inode keeps the number of the next free one in ptr[0].
        g.info.free_head = i.ptr[0];
    } else if (g.info.next_fresh != kNone) {
        n = g.info.next_fresh;
        // After the last slot the next number would lie in a page that is not an inode page, so
        // kNone is stored. With 16 to a page, 94 is followed by 95, and 95 by kNone.
        g.info.next_fresh = ((n + 1) & g.inode_mask) != 0 ? n + 1 : kNone;
    } else {
        uint32_t page;
        // Group 0 is tried first, and the caller's group only when that fails. If both fail,
        // g.info has not been changed.
        if (bops().allocate(g.b, 0, &page) != 0 && bops().allocate(g.b, group, &page) != 0)
            return err(EFS_ENOSPC);
        memset(bops().take_write(g.b, page, 1, FS_BUFFER_WG_INODE), 0xFF, g.page_size);
        bops().release(g.b, page);
        n = page << g.inode_shift;
        g.info.next_fresh = n + 1;
    }
    g.info_changed = true;
    *out = n;
    return 0;
}

// Puts the inode at the head of the free list, so the last one freed is the first reused: after
// freeing 83 and then 90, take_inode() gives 90, then 83. The other fields keep their old
// contents.
void free_inode(uint32_t n) {
    efs2_inode i;
    read_inode(n, &i);
    i.ptr[0] = g.info.free_head;
    write_inode(n, i);
    g.info.free_head = n;
    g.info_changed = true;
}

// Makes a node with a new inode and must be called inside a transaction. The error is set only
// when null is returned. The link count starts at 0.
fs_vnode *new_inode_vnode(uint32_t mode, uint32_t group, uint32_t owner, int32_t *error) {
    const uint32_t t = type_of(mode);
    // Links and item files have no inode, so asking for one is fatal.
    if (t != EFS_S_IFDIR && t != EFS_S_IFREG && !is_special(mode)) ERR_FATAL_IN(kFile, mode, 0, 0);
    fs_vnode *v = vnode_alloc();
    if (v == nullptr) {
        *error = err(EFS_ENOSPC);
        return nullptr;
    }
    uint32_t n;
    if (const int32_t r = take_inode(group, &n); r != 0) {
        vnode_release(v);
        *error = r;
        return nullptr;
    }
    // New nodes belong to the read/write instance; the read-only one refuses to create them in
    // m_new_inode_none().
    v->mount = &efs2_instance;
    v->dev = efs2_instance.dev;
    v->inode = int32_t(n);
    v->ops = table_of(mode);
    efs2_inode &i = ino(v);
    i = {};
    i.mode = uint16_t(mode);
    i.owner = uint16_t(owner);
    i.group = uint16_t(group);
    i.generation = 1;
    const uint32_t now = fs_time();
    i.mtime = i.ctime = i.atime = now;
    // An absent page is kNone and not 0, so the zeroing above is not enough.
    for (uint32_t &p : i.ptr) p = kNone;
    v->mode = uint16_t(mode);
    // Marked as fresh, so rollback() gives the node up instead of restoring it.
    touch(v, true);
    return v;
}

// Called by end() before the buffer layer closes the transaction, so the record takes effect
// together with the inodes it counts.
void write_info() {
    uint8_t *p = bops().take_write(g.b, g.info_page, 0, FS_BUFFER_WG_INFO);
    encode_info(p, g.info);
    bops().release(g.b, g.info_page);
    g.info_changed = false;
}

}  // namespace efs2

using namespace efs2;

extern "C" {

int32_t efs2_register(void) {
    g_mount_ops = {m_start, m_stop, m_get_root, m_new_inode, m_write_back, m_read_inode, m_read_name, nullptr};
    efs2_instance = {};
    efs2_instance.ops = &g_mount_ops;
    efs2_instance.data = &g;
    return fs_register_instance("EFS2", &efs2_instance);
}

// Shares the reading operations with the read/write instance, but creates no inodes and answers a
// write back with EFS_EPERM.
int32_t efs2_register_read_only(void) {
    g_read_only_mount_ops = {m_start_read_only, m_stop, m_get_root, m_new_inode_none, m_write_back_refused,
                             m_read_inode, m_read_name, nullptr};
    efs2_read_only_instance = {};
    efs2_read_only_instance.ops = &g_read_only_mount_ops;
    efs2_read_only_instance.data = &g;
    return fs_register_instance("EFS2_read_only", &efs2_read_only_instance);
}

// Lets the caller choose the device, where m_start() opens flash device 0 itself.
int32_t efs2_start_on(fs_mount *m, fs_device_t dev) { return start(m, dev, false); }

int efs2_formatted(void) { return g.formatted ? 1 : 0; }
// Points into the live state, so the contents change with later operations and starts.
const efs2_info *efs2_info_record(void) { return &g.info; }
uint32_t efs2_page_size(void) { return g.page_size; }
// The inode lies in the vnode's own data area, so the pointer is good only while the vnode is
// held.
const efs2_inode *efs2_vnode_inode(const fs_vnode *v) {
    return v->inode == -1 ? nullptr : reinterpret_cast<const efs2_inode *>(v->data);
}

}  // extern "C"
