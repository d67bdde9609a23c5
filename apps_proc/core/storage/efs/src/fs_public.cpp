// The public file interface: descriptors, names, directories, item files,
// sync and mounts, each under the global lock, over the vnode layer.
#include <string.h>

#include "efs.h"
#include "efs_task.h"
#include "err.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "fs_profile.h"
#include "fs_public_internal.h"
#include "fs_vnode.h"

using fs_public::bad_path;
using fs_public::fail;
using fs_public::Global;
using fs_public::result;

// Turns the public file calls into operations on vnodes. A call usually checks its arguments,
// answers EFS_ENODEV while the locks do not exist, takes the global lock, finds the node through
// Lookup or a descriptor, calls the node's operation and turns a negative answer into the caller's
// error number. Open files and directories live in the fixed tables of g, and an open slot holds
// its own reference to the node, so the node outlasts the lookup that found it. A sync gives the
// global lock back while it waits, and efs_fs_lock keeps it taken after returning.
struct efs_dir {
    uint32_t in_use;
    void *handle;           // the file system's iterator
    efs_dir_entry entry;
    fs_vnode *vnode;        // referenced while open
};

namespace {

constexpr const char *kFile = "fs_public";
constexpr uint32_t kAccessMask = 3u;
// The flags fs_lookup is given; others, such as EFS_O_TRUNC and the access mode, are kept from it
// and handled by the calls themselves.
constexpr uint32_t kLookupFlags = EFS_O_CREAT | EFS_O_EXCL | EFS_O_NOFOLLOW;

// A zeroed slot is a free one, so clearing the table or one entry is enough to free it; the
// reference on vnode has to be given back apart from that.
struct Descriptor {
    uint32_t kind;          // 1 open file, 0 free
    uint32_t flags;
    uint32_t position;
    fs_vnode *vnode;        // referenced while open
};

struct Tables {
    Descriptor fds[EFS_MAX_FILE_DESCRIPTORS];
    efs_dir dirs[EFS_MAX_ITERATORS];
};
Tables g;

uint32_t type_of(const fs_vnode *v) { return v->mode & EFS_S_IFMT; }

// A path resolved for the scope of a call: ok() with s.dir and s.found
// referenced, else the lookup's error.
struct Lookup {
    fs_lookup_state s;
    int32_t r;
    Lookup(const char *path, uint32_t flags) { r = fs_lookup(&s, path, flags & kLookupFlags); }
    ~Lookup() {
        // Only a successful lookup is released; this happens at the end of the scope, so a node
        // that must outlive it needs its own vnode_ref.
        if (r == 0) fs_lookup_release(&s);
    }
    Lookup(const Lookup &) = delete;
    Lookup &operator=(const Lookup &) = delete;
    bool ok() const { return r == 0; }
    // Can be null after a successful lookup with EFS_O_CREAT: the parent exists and the last name
    // does not.
    fs_vnode *found() const { return s.found; }
};

// Null for a number out of range or a free slot. The pointer leads into the shared table, so use
// it only while the global lock is held.
Descriptor *descriptor(int fd) {
    if (fd < 0 || fd >= int(EFS_MAX_FILE_DESCRIPTORS) || g.fds[fd].kind != 1) return nullptr;
    return &g.fds[fd];
}

// A file's size: its size operation, else its stat.
int32_t size_of(fs_vnode *v, uint32_t *size) {
    if (v->ops->getsize(v, size) >= 0) return 0;
    efs_stat_info st = {};
    const int32_t r = v->ops->getstat(v, &st);
    if (r < 0) return r;
    *size = st.st_size;
    return 0;
}

bool readable(uint32_t flags) {
    const uint32_t a = flags & kAccessMask;
    return a == EFS_O_RDONLY || a == EFS_O_RDWR;
}
bool writable(uint32_t flags) {
    const uint32_t a = flags & kAccessMask;
    return a == EFS_O_WRONLY || a == EFS_O_RDWR;
}

// The new position of a seek, or a negative error number.
int64_t seek(int fd, int64_t offset, int whence, int64_t limit) {
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return -EFS_EBADF;
    int64_t from;
    switch (whence) {
    case EFS_SEEK_SET: from = 0; break;
    case EFS_SEEK_CUR: from = d->position; break;
    case EFS_SEEK_END: {
        uint32_t size = 0;
        if (const int32_t r = size_of(d->vnode, &size); r < 0) return r;
        from = size;
        break;
    }
    default: return -EFS_EINVAL;
    }
    // The sum is taken in 64 bits, and the position is stored after the check, so a refused seek
    // moves nothing. From position 100, offset -30 with EFS_SEEK_CUR gives 70 and -101 is refused.
    // A place past the end of the file is accepted.
    const int64_t to = from + offset;
    if (to < 0 || to > limit) return -EFS_EINVAL;
    d->position = uint32_t(to);
    return to;
}

int truncate_vnode(fs_vnode *v, int64_t length) {
    if (length < 0 || length > int64_t(UINT32_MAX)) return fail(EFS_EINVAL);
    return result(v->ops->truncate(v, uint32_t(length))) < 0 ? -1 : 0;
}

// The calls that need the file system up answer EFS_ENODEV before the
// task has made its locks.
#define FS_NEED_LOCKS()                                   \
    do {                                                  \
        if (!fs_public::locks_ready()) return fail(EFS_ENODEV); \
    } while (0)

}  // namespace

namespace fs_public {

// Forgets the open files and directories without releasing a node or closing an iterator, so it
// suits a moment when the old nodes no longer count. Called in normal running it would leave
// references behind.
void reset_tables() {
    g = Tables{};
    reset_tree_iter();
}

}  // namespace fs_public

extern "C" {

// ---- descriptors ------------------------------------------------------------------------------
int efs_open(const char *path, uint32_t flags, uint32_t mode) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    if ((flags & EFS_O_CREAT) == 0) mode = 0;
    Global held;
    efs_profile_record profile;
    efs_profile_begin(&profile, EFS_PROFILE_OPEN);
    efs_profile_start(&profile);
    int fd = -1;
    int32_t error = 0;
    // The lowest free number is chosen before the path is looked up, so a full table fails without
    // creating or truncating a file.
    for (int i = 0; i < int(EFS_MAX_FILE_DESCRIPTORS); ++i)
        if (g.fds[i].kind == 0) {
            fd = i;
            break;
        }
    if (fd < 0) error = EFS_EMFILE;
    if (error == 0) {
        Lookup l(path, flags);
        if (!l.ok()) error = -l.r;
        fs_vnode *v = l.found();
        if (error == 0 && v != nullptr) {
            const uint32_t t = type_of(v);
            // Device, pipe and socket nodes cannot be opened through this call, and a directory
            // opens for reading only.
            if (t == EFS_S_IFIFO || t == EFS_S_IFCHR || t == EFS_S_IFBLK || t == EFS_S_IFSOCK) error = EFS_EEXIST;
            else if (t == EFS_S_IFDIR && (flags & kAccessMask) != EFS_O_RDONLY) error = EFS_EISDIR;
        } else if (error == 0) {
            // The name is new: the parent's create puts the node into l.s.found, and success
            // without a node counts as EFS_EINVAL.
            const int32_t r = l.s.dir->ops->create(&l.s, mode);
            if (r < 0) error = -r;
            else if (l.s.found == nullptr) error = EFS_EINVAL;
            v = l.s.found;
        }
        if (error == 0 && (flags & EFS_O_TRUNC) && writable(flags)) {
            const int32_t r = v->ops->truncate(v, 0);
            if (r < 0) error = -r;
        }
        if (error == 0) {
            // The lookup's reference ends with this scope, so the descriptor needs one of its own;
            // efs_close gives it back. The slot is filled last, so an error on the way leaves it
            // free.
            vnode_ref(v);
            g.fds[fd] = Descriptor{1, flags, 0, v};
        }
    }
    efs_profile_stop(&profile);
    efs_profile_add_number(&profile, uint32_t(fd));
    efs_profile_add_number(&profile, flags);
    efs_profile_add_number(&profile, uint32_t(error));
    efs_profile_add_string(&profile, path);
    efs_profile_end(&profile);
    return error == 0 ? fd : fail(error);
}

int efs_creat(const char *path, uint32_t mode) { return efs_open(path, 577, mode); }

int32_t efs_read(int fd, void *buffer, uint32_t count) {
    if (buffer == nullptr && count != 0) return fail(EFS_EINVAL);
    // Answered before the descriptor is looked at, so a count of 0 succeeds even with a bad fd.
    if (count == 0) return 0;
    FS_NEED_LOCKS();
    Global held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr || !readable(d->flags)) return fail(EFS_EBADF);
    const int32_t r = d->vnode->ops->read(d->vnode, d->position, buffer, count);
    if (r < 0) return fail(-r);
    // Moves by what was read, which may be less than count; an error leaves the position alone.
    d->position += uint32_t(r);
    return r;
}

int32_t efs_write(int fd, const void *buffer, uint32_t count) {
    if (buffer == nullptr && count != 0) return fail(EFS_EINVAL);
    if (count == 0) return 0;
    FS_NEED_LOCKS();
    Global held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr || !writable(d->flags)) return fail(EFS_EBADF);
    const int32_t r = d->vnode->ops->write(d->vnode, d->position, buffer, count, d->flags);
    if (r < 0) return fail(-r);
    // A write of nothing is reported as a full file system, so a caller looping until all is
    // written does not spin.
    if (r == 0) return fail(EFS_ENOSPC);
    // With EFS_O_APPEND the position is taken from the file's new size, not from where it stood:
    // at position 10, 20 bytes added to a file of 100 put it at 120.
    if (d->flags & EFS_O_APPEND) {
        uint32_t size = 0;
        if (size_of(d->vnode, &size) == 0) d->position = size;
    } else {
        d->position += uint32_t(r);
    }
    return r;
}

int efs_close(int fd) {
    FS_NEED_LOCKS();
    Global held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    // Saved first, because clearing the slot wipes the pointer that vnode_release still needs.
    fs_vnode *v = d->vnode;
    *d = Descriptor{};
    vnode_release(v);
    return 0;
}

int32_t efs_lseek(int fd, int32_t offset, int whence) {
    FS_NEED_LOCKS();
    Global held;
    // The limit keeps the new position within the 32-bit signed result; efs_lseek64 reaches up to
    // 4294967295.
    const int64_t r = seek(fd, offset, whence, INT32_MAX);
    return r < 0 ? fail(int32_t(-r)) : int32_t(r);
}

int64_t efs_lseek64(int fd, int64_t offset, int whence) {
    FS_NEED_LOCKS();
    // The upper half must be 0 or -1, which allows offsets from -4294967296 to 4294967295: -5 has
    // -1 there and passes, 4294967296 has 1 and is refused. It also keeps the sum in seek from
    // overflowing.
    const int32_t high = int32_t(uint64_t(offset) >> 32);
    if (high != 0 && high != -1) return fail(EFS_EINVAL);
    Global held;
    const int64_t r = seek(fd, offset, whence, int64_t(UINT32_MAX));
    return r < 0 ? fail(int32_t(-r)) : r;
}

int efs_ftruncate(int fd, int32_t length) { return efs_ftruncate64(fd, length); }

int efs_ftruncate64(int fd, int64_t length) {
    FS_NEED_LOCKS();
    Global held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    if (!writable(d->flags)) return fail(EFS_EINVAL);
    return truncate_vnode(d->vnode, length);
}

int efs_truncate(const char *path, int32_t length) { return efs_truncate64(path, length); }

int efs_truncate64(const char *path, int64_t length) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    if (length < 0 || (uint64_t(length) >> 32) != 0) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return truncate_vnode(l.found(), length);
}

// ---- names ------------------------------------------------------------------------------------
static int stat_path(const char *path, efs_stat_info *out, uint32_t flags) {
    if (bad_path(path) || out == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    *out = efs_stat_info{};
    Lookup l(path, flags);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->getstat(l.found(), out)) < 0 ? -1 : 0;
}

int efs_stat(const char *path, efs_stat_info *out) { return stat_path(path, out, 0); }
int efs_lstat(const char *path, efs_stat_info *out) { return stat_path(path, out, EFS_O_NOFOLLOW); }

int efs_fstat(int fd, efs_stat_info *out) {
    if (out == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    *out = efs_stat_info{};
    return result(d->vnode->ops->getstat(d->vnode, out)) < 0 ? -1 : 0;
}

int efs_statvfs(const char *path, efs_statvfs_info *out) {
    if (bad_path(path) || out == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->statvfs(l.found(), out)) < 0 ? -1 : 0;
}

int efs_fstatvfs(int fd, efs_statvfs_info *out) {
    if (out == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    return result(d->vnode->ops->statvfs(d->vnode, out)) < 0 ? -1 : 0;
}

int efs_mkdir(const char *path, uint32_t mode) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    efs_profile_record profile;
    efs_profile_begin(&profile, EFS_PROFILE_MKDIR);
    efs_profile_start(&profile);
    int32_t r;
    {
        // Looked up as a name to be made, so a last name that does not exist is fine. The braces
        // give the references back before the profile is stopped.
        Lookup l(path, EFS_O_CREAT | EFS_O_EXCL);
        r = l.ok() ? l.s.dir->ops->mkdir(&l.s, mode) : l.r;
    }
    efs_profile_stop(&profile);
    efs_profile_add_number(&profile, mode);
    efs_profile_add_number(&profile, uint32_t(r < 0 ? -r : 0));
    efs_profile_add_string(&profile, path);
    efs_profile_end(&profile);
    return result(r) < 0 ? -1 : 0;
}

int efs_rmdir(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    // The root, or a last name "..", is no directory to remove here.
    if (l.s.name_length == 0 || (l.s.name_length == 2 && memcmp(l.s.name, "..", 2) == 0)) return fail(EFS_EINVAL);
    return result(l.s.dir->ops->rmdir(&l.s)) < 0 ? -1 : 0;
}

int efs_unlink(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, EFS_O_NOFOLLOW);
    if (!l.ok()) return fail(-l.r);
    fs_vnode *v = l.found();
    // Links, pipes, devices and sockets go without a look at the references; directories and
    // unknown types end in EFS_EPERM, so efs_rmdir is the call for a directory.
    switch (type_of(v)) {
    case EFS_S_IFIFO:
    case EFS_S_IFCHR:
    case EFS_S_IFBLK:
    case EFS_S_IFLNK:
    case EFS_S_IFSOCK: break;
    case EFS_S_IFREG:
    case EFS_S_IFITM:
        // An open file keeps its node: the descriptors hold the other
        // references.
        if (v->refs >= 2) return fail(EFS_EBUSY);
        break;
    default: return fail(EFS_EPERM);
    }
    return result(l.s.dir->ops->unlink(&l.s)) < 0 ? -1 : 0;
}

int efs_rename(const char *old_path, const char *new_path) {
    if (bad_path(old_path) || bad_path(new_path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup from(old_path, EFS_O_NOFOLLOW);
    if (!from.ok()) return fail(-from.r);
    // The new name may be missing, in which case nv stays null and there is nothing to replace.
    Lookup to(new_path, EFS_O_CREAT);
    if (!to.ok()) return fail(-to.r);
    fs_vnode *nv = to.found();
    // from and to hold a reference each, so renaming a file onto itself would count 2 without
    // being open; the comparison with from.found() keeps that from being refused as busy.
    if (nv != nullptr && nv != from.found() && (type_of(nv) == EFS_S_IFREG || type_of(nv) == EFS_S_IFITM) &&
        nv->refs > 1)
        return fail(EFS_EBUSY);
    // Renaming works on directory entries within one file system and moves no data between two, so
    // different mounts are refused.
    if (from.s.dir->mount != to.s.dir->mount) return fail(EFS_EXDEV);
    return result(from.s.dir->ops->rename(&from.s, &to.s)) < 0 ? -1 : 0;
}

int efs_symlink(const char *target, const char *link_path) {
    if (bad_path(target) || bad_path(link_path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    // Only link_path is looked up. The target is handed on as text and may name nothing that
    // exists.
    Lookup l(link_path, EFS_O_NOFOLLOW | EFS_O_CREAT | EFS_O_EXCL);
    if (!l.ok()) return fail(-l.r);
    return result(l.s.dir->ops->symlink(&l.s, target)) < 0 ? -1 : 0;
}

int efs_readlink(const char *path, char *buffer, uint32_t size) {
    if (bad_path(path) || buffer == nullptr || size == 0) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, EFS_O_NOFOLLOW);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->readlink(l.found(), buffer, size));
}

int efs_mknod(const char *path, uint32_t mode, uint32_t device) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, EFS_O_CREAT | EFS_O_EXCL);
    if (!l.ok()) return fail(-l.r);
    return result(l.s.dir->ops->mknod(&l.s, mode & 0xFFFFu, device)) < 0 ? -1 : 0;
}

int efs_mkfifo(const char *path, uint32_t mode) { return efs_mknod(path, (mode & EFS_S_PERMS) | EFS_S_IFIFO, 0); }

int efs_chmod(const char *path, uint32_t mode) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->chmod(&l.s, mode)) < 0 ? -1 : 0;
}

int efs_chown(const char *path, int32_t owner, int32_t group) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->chown(l.found(), owner, group)) < 0 ? -1 : 0;
}

int efs_utime(const char *path, const efs_times *times) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->set_times(l.found(), times)) < 0 ? -1 : 0;
}

// ---- directories ------------------------------------------------------------------------------
EFSDIR *efs_opendir(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL), nullptr;
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV), nullptr;
    Global held;
    efs_dir *it = nullptr;
    // The slot is picked here but marked in use at the very end, so a failed lookup or opendir
    // leaves it free.
    for (efs_dir &d : g.dirs)
        if (!d.in_use) {
            it = &d;
            break;
        }
    if (it == nullptr) return fail(EFS_EMFILE), nullptr;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r), nullptr;
    void *handle = l.found()->ops->opendir(l.found());
    if (handle == nullptr) return fail(EFS_ENOTDIR), nullptr;
    vnode_ref(l.found());
    *it = efs_dir{1, handle, {}, l.found()};
    return it;
}

efs_dir_entry *efs_readdir(EFSDIR *dir) {
    // Refuses a pointer outside the table or to a free slot. The entry returned lives in the slot:
    // the next call overwrites it and efs_closedir clears it.
    if (dir == nullptr || dir < g.dirs || dir >= g.dirs + EFS_MAX_ITERATORS || !dir->in_use)
        return fail(EFS_EINVAL), nullptr;
    Global held;
    const int32_t r = dir->vnode->ops->readdir(dir->vnode, dir->handle, &dir->entry);
    // The end gives null without setting an error number, while a failure sets one; a caller
    // telling them apart must clear efs_errno before the call.
    if (r == FS_READDIR_END) {
        memset(&dir->entry, 0, sizeof(uint32_t));
        return nullptr;
    }
    if (r < 0) return fail(-r), nullptr;
    return &dir->entry;
}

int efs_closedir(EFSDIR *dir) {
    if (dir == nullptr || dir < g.dirs || dir >= g.dirs + EFS_MAX_ITERATORS || !dir->in_use)
        return fail(EFS_EINVAL);
    Global held;
    fs_vnode *v = dir->vnode;
    // The iterator is closed while its node is still referenced. The slot is freed whatever the
    // answer, so after a failure there is no second close.
    const int32_t r = v->ops->closedir(v, dir->handle);
    *dir = efs_dir{};
    vnode_release(v);
    return result(r) < 0 ? -1 : 0;
}

// ---- item files ---------------------------------------------------------------------------------
int efs_raw_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t mode) {
    if (bad_path(path) || (data == nullptr && length != 0)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, flags);
    if (!l.ok()) return fail(-l.r);
    // A null node means the name is new and goes straight to item_put; an existing file of another
    // type is not overwritten.
    if (l.found() != nullptr && type_of(l.found()) != EFS_S_IFITM) return fail(EFS_EEXIST);
    return result(l.s.dir->ops->item_put(&l.s, data, length, mode)) < 0 ? -1 : 0;
}

int efs_raw_get(const char *path, void *buffer, uint32_t length) {
    if (bad_path(path) || (buffer == nullptr && length != 0)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->item_get(l.found(), buffer, length));
}

// ---- sync -------------------------------------------------------------------------------------
int efs_sync(const char *path) { return efs_sync_ex(path, 0, EFS_SYNC_KIND_NORMAL); }

int efs_sync_ex(const char *path, uint32_t force, uint32_t kind) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    if (fs_public::shutting_down()) {
        MSG_LOG(MSG_LVL_HIGH, "efs: sync refused during shutdown");
        return fail(EFS_EPERM);
    }
    // Takes the sync lock as well as the global and operation locks. The time is measured from
    // after this point, so waiting for them does not count.
    fs_public::AllLocks held;
    const uint64_t start = fs_time_now();
    efs_profile_record profile;
    efs_profile_begin(&profile, EFS_PROFILE_SYNC);
    efs_profile_start(&profile);
    int32_t r;
    {
        Lookup l(path, 0);
        if (!l.ok()) {
            r = l.r;
        } else {
            fs_vnode *v = l.found();
            r = v->ops->sync_start(v, force, kind == EFS_SYNC_KIND_RCINIT || kind == EFS_SYNC_KIND_CM);
            if (r >= 0) {
                // The flash work runs without the global and operation locks:
                // other file calls go on meanwhile; the sync lock keeps a
                // second sync out.
                fs_global_unlock();
                fs_op_unlock();
                r = v->ops->sync_wait(v);
                // Taken again in the reverse order of the release: operation lock, then global
                // lock. Mixed orders risk a deadlock with a task that takes both.
                fs_op_lock();
                fs_global_lock();
                // Runs even after a failed wait, so what sync_start began gets its end. The first
                // error wins: -5 from the wait and -3 from here give -5.
                const int32_t e = v->ops->sync_end(v);
                if (r >= 0) r = e;
            }
        }
    }
    const uint32_t us = fs_time_to_us(fs_time_now() - start);
    MSG_LOG(MSG_LVL_LOW, "efs: sync of %d us, result %d", us, r);
    const fs_sync_stats stats = fs_sync_stats_get();
    efs_profile_stop(&profile);
    efs_profile_add_number(&profile, us);
    // On failure zeros are written for the statistics, so the record keeps the same number of
    // fields.
    for (uint32_t w : stats.words) efs_profile_add_number(&profile, r >= 0 ? w : 0);
    efs_profile_add_number(&profile, uint32_t(r < 0 ? -r : 0));
    efs_profile_add_string(&profile, path);
    efs_profile_end(&profile);
    return result(r) < 0 ? -1 : 0;
}

int efs_sync_no_wait(const char *path, uint32_t *token) {
    if (bad_path(path) || token == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    // The name serves the log line alone. Success does not mean the sync has finished: token is
    // what efs_sync_get_status asks about.
    char name[32] = "";
    fs_osal_thread_name(name, sizeof name);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "EFS: EFS-Sync caller task: %s", name);
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->sync_no_wait(l.found(), token)) < 0 ? -1 : 0;
}

int efs_sync_get_status(const char *path, uint32_t token, uint32_t *status) {
    if (bad_path(path) || status == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(l.found()->ops->sync_status(l.found(), token, status)) < 0 ? -1 : 0;
}

// ---- mounts -----------------------------------------------------------------------------------
int efs_mount(const char *, const char *dir, const char *type, int, const void *data) {
    if (bad_path(dir) || type == nullptr) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(dir, 0);
    if (!l.ok()) return fail(-l.r);
    // With a read-only root the mount point need not be a directory.
    if (type_of(l.found()) != EFS_S_IFDIR && !fs_public::read_only_root()) return fail(EFS_ENOTDIR);
    return result(fs_mount_on(l.found(), type, data)) < 0 ? -1 : 0;
}

int efs_umount(const char *dir) {
    if (bad_path(dir)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(dir, 0);
    if (!l.ok()) return fail(-l.r);
    // Kept before the mount point is taken apart, as the loops below compare with it and still
    // call through it after fs_unmount.
    fs_mount *gone = l.found()->mount;
    if (const int32_t r = fs_unmount(l.found()); r < 0) return fail(-r);
    // What is still open there stays open and answers EFS_ENODEV.
    for (Descriptor &d : g.fds)
        if (d.kind == 1 && d.vnode->mount == gone) {
            if (gone->ops->forget != nullptr) gone->ops->forget(gone, d.vnode);
            vnode_detach(d.vnode);
        }
    for (efs_dir &it : g.dirs)
        if (it.in_use && it.vnode->mount == gone) {
            // Closes the iterator here, before the node is cut off; the slot stays in use until
            // the caller's efs_closedir.
            it.vnode->ops->closedir(it.vnode, it.handle);
            vnode_detach(it.vnode);
        }
    return 0;
}

int efs_remount(const char *old_dir, const char *new_dir) {
    if (bad_path(old_dir) || bad_path(new_dir)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup from(old_dir, 0);
    if (!from.ok()) return fail(-from.r);
    if (type_of(from.found()) != EFS_S_IFDIR) return fail(EFS_EINVAL);
    Lookup to(new_dir, 0);
    if (!to.ok()) return fail(-to.r);
    if (type_of(to.found()) != EFS_S_IFDIR) return fail(EFS_ENOTDIR);
    return result(fs_remount(from.found(), to.found())) < 0 ? -1 : 0;
}

// ---- forwarded to one node operation ------------------------------------------------------------
// The node at path (links followed), handed to op under the global lock.
extern "C++" {
// The C++ linkage is needed because a template cannot have C linkage. The operation's non-negative
// answer comes back as it is, and callers wanting plain success reduce it to 0.
template <typename Op>
static int forward(const char *path, Op op) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    Global held;
    Lookup l(path, 0);
    if (!l.ok()) return fail(-l.r);
    return result(op(l.found()));
}
}

int efs_limit_set_a(const char *path, uint32_t id, uint32_t value) {
    return forward(path, [&](fs_vnode *v) { return v->ops->limit_set_a(v, id, value); }) < 0 ? -1 : 0;
}
int efs_limit_set_b(const char *path, uint32_t id, uint32_t value) {
    return forward(path, [&](fs_vnode *v) { return v->ops->limit_set_b(v, id, value); }) < 0 ? -1 : 0;
}
int efs_limit_get(const char *path, uint32_t id, uint32_t out[3]) {
    if (out == nullptr) return fail(EFS_EINVAL);
    return forward(path, [&](fs_vnode *v) { return v->ops->limit_get(v, id, out); }) < 0 ? -1 : 0;
}
int efs_control_a(const char *path) {
    const int r = forward(path, [](fs_vnode *v) { return v->ops->control_a(v); });
    // Cut to 16 bits, so a success is never negative: 0x12345 comes back as 0x2345.
    return r < 0 ? -1 : (r & 0xFFFF);
}
int efs_control_b(const char *path) {
    return forward(path, [](fs_vnode *v) { return v->ops->control_b(v); });
}
int efs_control_b_all(const char *path) {
    int r;
    // An answer of 1 asks for another step. Each step takes and drops the global lock, so other
    // calls can get in between; the first answer other than 1, an error included, ends the loop
    // and is returned.
    while ((r = efs_control_b(path)) == 1) {
    }
    return r;
}
int efs_utime_alt(const char *path, const efs_times *times) {
    return forward(path, [&](fs_vnode *v) { return v->ops->set_times_b(v, times); }) < 0 ? -1 : 0;
}
int efs_get_device_info(const char *path, void *out) {
    if (out == nullptr) return fail(EFS_EINVAL);
    return forward(path, [&](fs_vnode *v) { return v->ops->device_info(v, out); }) < 0 ? -1 : 0;
}
int efs_read_raw(const char *path, void *request, void *buffer) {
    // The record's kind byte: the file system's reader knows kinds below
    // 128 only.
    if (request == nullptr || buffer == nullptr || *static_cast<const uint8_t *>(request) >= 128)
        return fail(EFS_EINVAL);
    return forward(path, [&](fs_vnode *v) { return v->ops->raw_read(v, request, buffer); }) < 0 ? -1 : 0;
}
int efs_background_step(const char *path) {
    return forward(path, [](fs_vnode *v) { return v->ops->background_step(v); });
}
int efs_control_d(const char *path, const uint32_t *value, uint32_t count) {
    if (value == nullptr || count < 1) return fail(EFS_EINVAL);
    return forward(path, [&](fs_vnode *v) { return v->ops->control_d(v, *value, count); }) < 0 ? -1 : 0;
}
int efs_control_e(const char *path, uint32_t value) {
    if (value == 0) return fail(EFS_EINVAL);
    return forward(path, [&](fs_vnode *v) { return v->ops->control_e(v, value); }) < 0 ? -1 : 0;
}
int efs_control_f(const char *path, void *out, uint32_t size) {
    if (out == nullptr) return fail(EFS_EINVAL);
    return forward(path, [&](fs_vnode *v) { return v->ops->control_f(v, out, size); }) < 0 ? -1 : 0;
}

int efs_unsupported(const char *, uint32_t) { return fail(EFS_EINVAL); }

int efs_make_golden_copy(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    FS_NEED_LOCKS();
    fs_public::AllLocks held;
    // A failed sync is fatal, one refused during shutdown included. The sync takes the locks again
    // inside these, so no other task can change files between it and the copy.
    if (efs_sync(path) != 0) ERR_FATAL_IN(kFile, uint32_t(efs_errno), 0, 0);
    return forward(path, [](fs_vnode *v) { return v->ops->golden_copy(v); }) < 0 ? -1 : 0;
}

int efs_fs_lock(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    if (strcmp(path, "/") != 0) return fail(EFS_EPERM);
    FS_NEED_LOCKS();
    // Taken by hand, not by a Global, because it must outlast this call. A failed lookup or freeze
    // gives it back, so the caller owes efs_fs_unlock after success alone.
    fs_global_lock();
    Lookup l(path, 0);
    const int32_t r = l.ok() ? l.found()->ops->freeze(l.found()) : l.r;
    if (r < 0) {
        fs_global_unlock();
        return fail(-r);
    }
    return 0;   // the global lock stays taken
}

int efs_fs_unlock(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    if (strcmp(path, "/") != 0) return fail(EFS_EPERM);
    FS_NEED_LOCKS();
    // Releases what a successful efs_fs_lock left taken, so it must come from the same task and
    // once for each success.
    fs_global_unlock();
    return 0;
}

int efs_root_query(uint32_t *out1, uint32_t *out2) {
    FS_NEED_LOCKS();
    Global held;
    Lookup l("/", 0);
    // The root is expected to resolve at any time, so a failure here is fatal rather than an error
    // for the caller.
    if (!l.ok()) ERR_FATAL_IN(kFile, uint32_t(-l.r), 0, 0);
    return result(l.found()->ops->root_query(l.found(), out1, out2)) < 0 ? -1 : 0;
}

// ---- administration ---------------------------------------------------------------------------
int efs_erase_log_region(void) {
    fs_public::AllLocks held;
    fs_super_erase_area(&fs_pm_object.ptable.super);
    return 0;
}

void efs_erase_and_halt(void) {
    {
        // The inner scope gives the locks back before the fatal error is raised.
        fs_public::AllLocks held;
        fs_super_erase_area(&fs_pm_object.ptable.super);
    }
    ERR_FATAL_IN(kFile, 0, 0, 0);
}

}  // extern "C"
