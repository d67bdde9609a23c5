// The vnode pool, the default node operations, the instances'
// registration and mounts, the "nodev" file system on unused mount points,
// and the path lookup.
#include "fs_vnode.h"

#include <string.h>

#include "err.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr const char *kVnodeFile = "fs_vnode";
constexpr const char *kMountFile = "fs_mount";

// One registered instance and where it is mounted. The registration fields `instance` and `type`
// stay set until the next reset, while a non-null `root` marks the entry as mounted and owns one
// reference to that vnode. The covered directory is kept as a device and inode pair, not as a
// vnode pointer, so its vnode may go back to the pool while the mount stands.
struct MountEntry {
    int32_t covered_dev;
    int32_t covered_inode;
    fs_vnode *root;
    fs_mount *instance;
    const char *type;
};

// All the state the functions share. Each vnode is either in use with `refs` above zero or chained
// through `free_link` from `free_list`. Entries below `entries` are registered and are never
// removed one by one, so an index into `entry` stays valid until fs_vnode_reset.
struct State {
    fs_vnode pool[FS_VNODE_POOL];
    fs_vnode *free_list;
    MountEntry entry[FS_MOUNT_ENTRIES];
    uint32_t entries;
    int32_t root_entry;   // -1: nothing mounted at the root
};
State g;

// ---- defaults -----------------------------------------------------------------------
constexpr int32_t kRefused = -EFS_EPERM;
// The default table answers with two errors: kRefused where the operation is denied, kInvalid
// where the node does not support it. That is why handlers such as d_state and d_state_inv share a
// signature yet exist twice.
constexpr int32_t kInvalid = -EFS_EINVAL;

int32_t d_state(fs_lookup_state *) { return kRefused; }
int32_t d_state_mode(fs_lookup_state *, uint32_t) { return kRefused; }
int32_t d_link(fs_lookup_state *, fs_vnode *) { return kRefused; }
int32_t d_write(fs_vnode *, uint64_t, const void *, uint32_t, uint32_t) { return kInvalid; }
int32_t d_read(fs_vnode *, uint64_t, void *, uint32_t) { return kInvalid; }
int32_t d_truncate(fs_vnode *, uint32_t) { return kInvalid; }
int32_t d_state_inv(fs_lookup_state *) { return kInvalid; }
int32_t d_state_mode_inv(fs_lookup_state *, uint32_t) { return kInvalid; }
void *d_opendir(fs_vnode *) { return nullptr; }
int32_t d_readdir(fs_vnode *, void *, efs_dir_entry *) { return kInvalid; }
int32_t d_closedir(fs_vnode *, void *) { return kInvalid; }
int32_t d_getstat(fs_vnode *, efs_stat_info *) { return kInvalid; }
int32_t d_getsize(fs_vnode *, uint32_t *) { return kInvalid; }
int32_t d_rename(fs_lookup_state *, fs_lookup_state *) { return kInvalid; }
int32_t d_symlink(fs_lookup_state *, const char *) { return kInvalid; }
int32_t d_readlink(fs_vnode *, char *, uint32_t) { return kInvalid; }
int32_t d_statvfs(fs_vnode *, efs_statvfs_info *) { return kInvalid; }
int32_t d_item_put(fs_lookup_state *, const void *, uint32_t, uint32_t) { return kInvalid; }
int32_t d_item_get(fs_vnode *, void *, uint32_t) { return kInvalid; }
int32_t d_mknod(fs_lookup_state *, uint32_t, uint32_t) { return kInvalid; }
int32_t d_chown(fs_vnode *, int32_t, int32_t) { return kInvalid; }
int32_t d_limit_set(fs_vnode *, uint32_t, uint32_t) { return kInvalid; }
int32_t d_limit_get(fs_vnode *, uint32_t, uint32_t *) { return kInvalid; }
int32_t d_control_refused(fs_vnode *) { return kRefused; }
int32_t d_set_times(fs_vnode *, const efs_times *) { return kInvalid; }
int32_t d_sync_start(fs_vnode *, uint32_t, uint32_t) { return kInvalid; }
int32_t d_vnode(fs_vnode *) { return kInvalid; }
int32_t d_out(fs_vnode *, uint32_t *) { return kInvalid; }
int32_t d_sync_status(fs_vnode *, uint32_t, uint32_t *) { return kInvalid; }
int32_t d_device_info(fs_vnode *, void *) { return kInvalid; }
int32_t d_raw_read(fs_vnode *, void *, void *) { return kInvalid; }
int32_t d_control_d(fs_vnode *, uint32_t, uint32_t) { return kInvalid; }
int32_t d_control_e(fs_vnode *, uint32_t) { return kInvalid; }
int32_t d_root_query(fs_vnode *, uint32_t *, uint32_t *) { return kInvalid; }
int32_t d_control_f(fs_vnode *, void *, uint32_t) { return kInvalid; }
int32_t d_image_region(fs_vnode *, void **, uint32_t *, uint32_t *) { return kInvalid; }
int32_t d_image_write(fs_vnode *, const void *, uint32_t, uint32_t) { return kInvalid; }

// The initialisers are positional, so a handler has to sit at the index of its slot in
// fs_vnode_ops. Neighbouring slots often share a signature, in which case the compiler accepts two
// swapped entries without a word.
constexpr fs_vnode_ops kDefaults = {
    d_state, d_state_mode, d_link, d_state,                       // 0..3
    d_write, d_read, d_truncate, d_state_mode_inv, d_state_inv,   // 4..8
    d_opendir, d_readdir, d_closedir, d_getstat, d_getsize,       // 9..13
    d_rename, d_symlink, d_readlink, d_statvfs, d_item_put,       // 14..18
    d_item_get, d_mknod, d_state_mode_inv, d_chown,               // 19..22
    d_limit_set, d_limit_set, d_limit_get,                        // 23..25
    d_control_refused, d_control_refused,                         // 26, 27
    d_set_times, d_set_times,                                     // 28, 29
    d_sync_start, d_vnode, d_vnode, d_out, d_sync_status,         // 30..34
    d_device_info, d_raw_read, d_vnode, d_control_d, d_control_e, // 35..39
    d_vnode, d_vnode, d_vnode, d_root_query, d_control_f,         // 40..44
    d_image_region, d_image_write,                                // 45, 46
};
// Catches a slot added to or dropped from the struct, but not a change of order.
static_assert(sizeof(fs_vnode_ops) == FS_VNODE_OPS * sizeof(void *), "47 slots");

// ---- "nodev" ----------------------------------------------------------------------------
constexpr int32_t kNoDev = -EFS_ENODEV;

int32_t n_state(fs_lookup_state *) { return kNoDev; }
int32_t n_state_mode(fs_lookup_state *, uint32_t) { return kNoDev; }
int32_t n_link(fs_lookup_state *, fs_vnode *) { return kNoDev; }
int32_t n_write(fs_vnode *, uint64_t, const void *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_read(fs_vnode *, uint64_t, void *, uint32_t) { return kNoDev; }
int32_t n_truncate(fs_vnode *, uint32_t) { return kNoDev; }
void *n_opendir(fs_vnode *) { return nullptr; }
int32_t n_readdir(fs_vnode *, void *, efs_dir_entry *) { return kNoDev; }
int32_t n_closedir(fs_vnode *, void *) { return 0; }
int32_t n_getstat(fs_vnode *, efs_stat_info *) { return kNoDev; }
int32_t n_getsize(fs_vnode *, uint32_t *) { return kNoDev; }
int32_t n_rename(fs_lookup_state *, fs_lookup_state *) { return kNoDev; }
int32_t n_symlink(fs_lookup_state *, const char *) { return kNoDev; }
int32_t n_readlink(fs_vnode *, char *, uint32_t) { return kNoDev; }
int32_t n_statvfs(fs_vnode *, efs_statvfs_info *) { return kNoDev; }
int32_t n_item_put(fs_lookup_state *, const void *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_item_get(fs_vnode *, void *, uint32_t) { return kNoDev; }
int32_t n_mknod(fs_lookup_state *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_chown(fs_vnode *, int32_t, int32_t) { return kNoDev; }
int32_t n_limit_set(fs_vnode *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_limit_get(fs_vnode *, uint32_t, uint32_t *) { return kNoDev; }
// The one "nodev" handler that does not answer -EFS_ENODEV or the plain results of opendir and
// closedir: slot 26 stays refused with -EFS_EPERM, as in the defaults.
int32_t n_control_refused(fs_vnode *) { return kRefused; }
int32_t n_vnode(fs_vnode *) { return kNoDev; }
int32_t n_set_times(fs_vnode *, const efs_times *) { return kNoDev; }
int32_t n_sync_start(fs_vnode *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_out(fs_vnode *, uint32_t *) { return kNoDev; }
int32_t n_sync_status(fs_vnode *, uint32_t, uint32_t *) { return kNoDev; }
int32_t n_device_info(fs_vnode *, void *) { return kNoDev; }
int32_t n_raw_read(fs_vnode *, void *, void *) { return kNoDev; }
int32_t n_control_d(fs_vnode *, uint32_t, uint32_t) { return kNoDev; }
int32_t n_control_e(fs_vnode *, uint32_t) { return kNoDev; }
int32_t n_root_query(fs_vnode *, uint32_t *, uint32_t *) { return kNoDev; }
int32_t n_control_f(fs_vnode *, void *, uint32_t) { return kNoDev; }
int32_t n_image_region(fs_vnode *, void **, uint32_t *, uint32_t *) { return kNoDev; }
int32_t n_image_write(fs_vnode *, const void *, uint32_t, uint32_t) { return kNoDev; }

constexpr fs_vnode_ops kNoDevOps = {
    n_state, n_state_mode, n_link, n_state,                       // 0..3
    n_write, n_read, n_truncate, n_state_mode, n_state,           // 4..8
    n_opendir, n_readdir, n_closedir, n_getstat, n_getsize,       // 9..13
    n_rename, n_symlink, n_readlink, n_statvfs, n_item_put,       // 14..18
    n_item_get, n_mknod, n_state_mode, n_chown,                   // 19..22
    n_limit_set, n_limit_set, n_limit_get,                        // 23..25
    n_control_refused, n_vnode,                                   // 26, 27
    n_set_times, n_set_times,                                     // 28, 29
    n_sync_start, n_vnode, n_vnode, n_out, n_sync_status,         // 30..34
    n_device_info, n_raw_read, n_vnode, n_control_d, n_control_e, // 35..39
    n_vnode, n_vnode, n_vnode, n_root_query, n_control_f,         // 40..44
    n_image_region, n_image_write,                                // 45, 46
};

// Builds the instance's only node, an empty directory with inode 0. It copies `m->dev`, so
// mount_instance has to set the device number before it calls start. The reference from
// vnode_alloc passes through get_root to the mount entry, and fs_unmount drops it.
int32_t nodev_start(fs_mount *m, const void *) {
    fs_vnode *v = vnode_alloc();
    if (v == nullptr) return -EFS_ENOSPC;
    v->mount = m;
    v->dev = m->dev;
    v->inode = 0;
    v->mode = uint16_t(EFS_S_IFDIR | 0755u);
    v->ops = &kNoDevOps;
    m->root = v;
    return 0;
}
// Only forgets the pointer. The reference belongs to the mount entry, so releasing the vnode here
// as well would drop it twice.
int32_t nodev_stop(fs_mount *m) {
    m->root = nullptr;
    return 0;
}
int32_t nodev_get_root(fs_mount *m, fs_vnode **out) {
    *out = m->root;
    return 0;
}
fs_vnode *nodev_new_inode(fs_mount *, uint32_t, uint32_t, uint32_t) { return nullptr; }
int32_t nodev_write_back(fs_mount *, fs_vnode *) { return kInvalid; }
int32_t nodev_read_inode(fs_mount *, fs_vnode *, int32_t) { return kInvalid; }

constexpr fs_mount_ops kNoDevMountOps = {
    nodev_start, nodev_stop, nodev_get_root, nodev_new_inode,
    nodev_write_back, nodev_read_inode, nullptr, nullptr,
};

// The instance detached vnodes belong to.
fs_mount g_dead = {&kNoDevMountOps, 0xFFFF, 1, nullptr, nullptr};
fs_mount g_nodev[FS_NODEV_INSTANCES];

bool in_pool(const fs_vnode *v) { return v >= g.pool && v < g.pool + FS_VNODE_POOL; }

// Stops on a pointer that does not lie inside the pool, null included, before a caller changes
// reference counts or links through it.
void check(const fs_vnode *v) {
    if (!in_pool(v)) ERR_FATAL_IN(kVnodeFile, 0, 0, 0);
}

// Mounts the first free instance of the type: its entry, or an error.
int32_t mount_instance(const char *type, const void *argument) {
    // Separates the two failures: with `known` set, every instance of the type is mounted
    // (-EFS_EMFILE); otherwise the type was never registered (-EFS_ENODEV).
    bool known = false;
    for (uint32_t i = 0; i < g.entries; ++i) {
        MountEntry &e = g.entry[i];
        if (e.type == nullptr || strcmp(e.type, type) != 0) continue;
        known = true;
        if (e.root != nullptr) continue;
        fs_mount *m = e.instance;
        // The table index serves as the device number, so vnodes of two mounted instances differ
        // in `dev` even when their inode numbers are equal. It must be set before start, which may
        // already create the root vnode with it.
        m->dev = uint16_t(i);
        // A failed start leaves `e.root` null, so the entry stays free for a later attempt. The
        // error is returned at once, without trying another instance of the type.
        if (const int32_t r = m->ops->start(m, argument); r != 0) return r;
        // get_root writes straight into the entry, and the non-null result is what marks it as
        // mounted. An instance that started but has no root cannot be represented, hence the fatal
        // error.
        if (m->ops->get_root(m, &e.root) != 0 || e.root == nullptr) ERR_FATAL_IN(kMountFile, i, 0, 0);
        ++m->use_count;
        // Nothing is covered yet. fs_mount_on fills the pair in afterwards, and the root file
        // system keeps -1, which makes cross_mount skip it.
        e.covered_dev = -1;
        e.covered_inode = -1;
        return int32_t(i);
    }
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "mount: type %s not available", type);
    return known ? -EFS_EMFILE : -EFS_ENODEV;
}

// The entry of a mounted root other than the root file system's, or -5.
int32_t mount_entry_of(const fs_vnode *root) {
    for (uint32_t i = 0; i < g.entries; ++i) {
        if (root == nullptr || g.entry[i].root != root) continue;
        // The root file system's entry counts as not found, so neither fs_unmount nor fs_remount
        // can take it away from under the lookup.
        if (int32_t(i) == g.root_entry) break;
        return int32_t(i);
    }
    MSG_LOG(MSG_LVL_HIGH, "mount: not a mounted file system");
    return -EFS_EINVAL;
}

// A found directory another instance is mounted on gives way to that
// instance's root.
void cross_mount(fs_lookup_state *s) {
    fs_vnode *f = s->found;
    for (uint32_t i = 0; i < g.entries; ++i) {
        const MountEntry &e = g.entry[i];
        if (e.root == nullptr || e.covered_dev < 0) continue;
        if (e.covered_dev != f->dev || e.covered_inode != f->inode) continue;
        // The new root gets its reference before the covered directory loses its own, and
        // `s->found` then owns exactly one reference again.
        vnode_ref(e.root);
        vnode_release(f);
        s->found = e.root;
        return;
    }
}

// Gives back whatever the lookup still holds and clears both pointers, so after an error the state
// owns nothing and a later fs_lookup_release does no harm. It returns the error, which lets
// callers write `return fail(...)`.
int32_t fail(fs_lookup_state *s, int32_t error) {
    if (s->found != nullptr) vnode_release(s->found);
    if (s->dir != nullptr) vnode_release(s->dir);
    s->found = nullptr;
    s->dir = nullptr;
    return error;
}

// The final name: an existing one, or a missing one to be created.
int32_t finish(fs_lookup_state *s, uint32_t flags) {
    // Success leaves `s->dir` referenced, and `s->found` too if the name exists; the caller must
    // hand them back with fs_lookup_release. EFS_O_EXCL rejects an existing name even without
    // EFS_O_CREAT. With EFS_O_CREAT a missing name is a success with a null `found`.
    if (s->found != nullptr && (flags & EFS_O_EXCL) != 0) return fail(s, -EFS_EEXIST);
    if (s->found != nullptr || (flags & EFS_O_CREAT) != 0) return 0;
    return fail(s, -EFS_ENOENT);
}

}  // namespace

extern "C" {

// Has to run before anything else here: in the zeroed static state the free list is empty and
// `root_entry` is 0, which would name entry 0 as the root. It also drops all registrations and
// mounts, so vnode pointers from before the call must not be used again.
void fs_vnode_reset(void) {
    memset(static_cast<void *>(&g), 0, sizeof g);
    // Chains the pool in index order and ends it with null, so the first allocations after a reset
    // return pool[0], pool[1] and so on.
    for (uint32_t i = 0; i < FS_VNODE_POOL; ++i) g.pool[i].free_link = i + 1 < FS_VNODE_POOL ? &g.pool[i + 1] : nullptr;
    g.free_list = &g.pool[0];
    for (MountEntry &e : g.entry) e = {-1, -1, nullptr, nullptr, nullptr};
    g.root_entry = -1;
}

// Takes the head of the free list and returns it zeroed with one reference owned by the caller, or
// null when the pool is used up. `mode` is still 0, which hides the vnode from the searches in
// vnode_get and vnode_get_named until it is filled in.
fs_vnode *vnode_alloc(void) {
    fs_vnode *v = g.free_list;
    if (v == nullptr) return nullptr;
    g.free_list = v->free_link;
    memset(static_cast<void *>(v), 0, sizeof *v);
    v->refs = 1;
    return v;
}

void vnode_ref(fs_vnode *v) {
    check(v);
    ++v->refs;
}

void vnode_release(fs_vnode *v) {
    check(v);
    // The count is lowered first, so releasing a free vnode (0 becomes -1) stops here instead of
    // linking it into the free list twice.
    if (--v->refs < 0) ERR_FATAL_IN(kVnodeFile, v->refs, v->inode, 0);
    if (v->refs > 0) return;
    // Unwritten changes must not vanish with the last reference. The holder has to call
    // vnode_write_back, vnode_revert_release or vnode_detach first.
    if (v->pending != 0) ERR_FATAL_IN(kVnodeFile, v->inode, v->mode, 0);
    if (v->mount != nullptr && v->mount->ops != nullptr && v->mount->ops->forget != nullptr)
        v->mount->ops->forget(v->mount, v);
    // The instance's forget hook has run by now and could still see the identity of the vnode.
    // Freed vnodes go to the head of the list, so the one released last is handed out next.
    v->mode = 0;
    v->free_link = g.free_list;
    g.free_list = v;
}

// Returns the vnode already in use for this inode if there is one, so all holders share one copy
// and pointers can be compared for identity. Otherwise it loads a new one. Either way the caller
// owns a reference; null means a full pool, no read_inode hook or a failed read.
fs_vnode *vnode_get(fs_mount *m, uint16_t dev, int32_t inode) {
    for (fs_vnode &v : g.pool)
        if (v.refs > 0 && v.mode != 0 && v.dev == dev && v.inode == inode && v.mount == m) {
            ++v.refs;
            return &v;
        }
    if (m->ops->read_inode == nullptr) return nullptr;
    fs_vnode *v = vnode_alloc();
    if (v == nullptr) return nullptr;
    v->mount = m;
    v->dev = dev;
    v->inode = inode;
    v->pending = 0;
    if (m->ops->read_inode(m, v, inode) != 0) {
        // A failed read may have set part of the node, and clearing `mode` marks it as unusable
        // before it goes back to the pool.
        v->mode = 0;
        vnode_release(v);
        return nullptr;
    }
    return v;
}

// The counterpart of vnode_get for nodes without an inode number, which carry inode -1 and are
// told apart by name. The name itself is not stored here: read_name has to fill in `name` and
// `name_length`, or the next call will not find the vnode.
fs_vnode *vnode_get_named(fs_mount *m, uint16_t dev, uint32_t mode, const uint8_t *name, uint32_t length) {
    if (length > FS_VNODE_NAME_MAX) return nullptr;
    for (fs_vnode &v : g.pool) {
        if (v.refs <= 0 || v.mode == 0 || v.dev != dev || v.inode != -1 || v.mount != m) continue;
        // A `mode` without type bits matches a node of any type; otherwise the types must be
        // equal.
        if ((mode & EFS_S_IFMT) != 0 && (v.mode & EFS_S_IFMT) != (mode & EFS_S_IFMT)) continue;
        if (uint32_t(v.name_length) != length || (length != 0 && memcmp(v.name, name, length) != 0)) continue;
        ++v.refs;
        return &v;
    }
    if (m->ops->read_name == nullptr) return nullptr;
    fs_vnode *v = vnode_alloc();
    if (v == nullptr) return nullptr;
    v->mount = m;
    v->dev = dev;
    v->inode = -1;
    v->pending = 0;
    if (m->ops->read_name(m, v, mode, name, length) != 0) {
        v->mode = 0;
        vnode_release(v);
        return nullptr;
    }
    return v;
}

// `pending` is cleared only after the instance's hook has run, so the hook still sees the node
// marked as changed. This is what allows the final vnode_release to pass its check.
void vnode_write_back(fs_vnode *v) {
    check(v);
    if (v->pending == 0) return;
    v->mount->ops->write_back(v->mount, v);
    v->pending = 0;
}

// Drops unwritten changes together with the caller's reference. How that is done depends on
// whether anybody else still holds the vnode.
void vnode_revert_release(fs_vnode *v) {
    check(v);
    if (v->refs == 1) {
        // For a sole holder the identity is wiped below, so an instance that wants to be told of
        // forgotten vnodes could no longer recognise this one.
        if (v->mount != nullptr && v->mount->ops->forget != nullptr) ERR_FATAL_IN(kVnodeFile, v->inode, 0, 0);
        v->pending = 0;
        v->dev = 0xFFFF;
        v->inode = -1;
        v->mode = 0;
    } else {
        // Other holders keep using this vnode, so the stored state is read back over the changed
        // one. A failed read would leave them with changes that were meant to be dropped, so it is
        // fatal.
        int32_t r;
        if (v->inode != -1) r = v->mount->ops->read_inode(v->mount, v, v->inode);
        else r = v->mount->ops->read_name(v->mount, v, v->mode, v->name, uint32_t(v->name_length));
        if (r != 0) ERR_FATAL_IN(kVnodeFile, v->inode, r, 0);
        v->pending = 0;
    }
    vnode_release(v);
}

// Puts the contents of `source` into `target` while those who hold `target` keep their pointers.
// It consumes the caller's reference to `source`, which must be the only one, since the vnode is
// wiped and freed.
void vnode_replace(fs_vnode *target, fs_vnode *source) {
    check(target);
    check(source);
    if (source->refs != 1) ERR_FATAL_IN(kVnodeFile, source->refs, source->inode, 0);
    // The count and the free link describe the pool slot and not the node, so they have to survive
    // the copy.
    const int32_t refs = target->refs;
    fs_vnode *const link = target->free_link;
    memcpy(static_cast<void *>(target), source, sizeof *target);
    target->refs = refs;
    target->free_link = link;
    // An unwritten change has moved to `target` with the copy and is now pending there; the final
    // call only has to wipe and free `source`.
    source->pending = 0;
    vnode_revert_release(source);
}

// An instance starts from this full table and overwrites the slots it supports, so no slot is left
// null for a caller to jump through.
void vnode_ops_init_defaults(fs_vnode_ops *ops) { *ops = kDefaults; }

uint32_t fs_vnode_in_use(void) {
    uint32_t n = 0;
    for (const fs_vnode &v : g.pool)
        if (v.refs > 0) ++n;
    return n;
}

// Stores both pointers as they are, so the type string and the instance must outlive the table. It
// returns the new number of entries, which is the index of this one plus 1.
int32_t fs_register_instance(const char *type, fs_mount *m) {
    if (g.entries >= FS_MOUNT_ENTRIES) ERR_FATAL_IN(kMountFile, g.entries, 0, 0);
    MountEntry &e = g.entry[g.entries];
    e = {-1, -1, nullptr, m, type};
    // Registration counts as one use, and each mount adds another that fs_unmount takes away.
    m->use_count = 1;
    return int32_t(++g.entries);
}

int32_t fs_mount_root(const char *type, const void *argument) {
    const int32_t i = mount_instance(type, argument);
    if (i < 0) return i;
    g.root_entry = i;
    return 0;
}

void fs_register_nodev(void) {
    for (fs_mount &m : g_nodev) {
        m = {&kNoDevMountOps, 0, 0, nullptr, nullptr};
        fs_register_instance("nodev", &m);
    }
}

// The directory check comes before mount_instance, so a refused call uses up no instance. No
// reference to `covered` is kept; only its device and inode are noted for cross_mount to compare.
int32_t fs_mount_on(fs_vnode *covered, const char *type, const void *argument) {
    check(covered);
    if ((covered->mode & EFS_S_IFMT) != EFS_S_IFDIR) return -EFS_ENOTDIR;
    const int32_t i = mount_instance(type, argument);
    if (i < 0) return i;
    g.entry[i].covered_dev = covered->dev;
    g.entry[i].covered_inode = covered->inode;
    return 0;
}

// Unlike mount_entry_of, it also finds the root file system and logs nothing when there is no
// match.
int32_t fs_mount_index(const fs_vnode *root) {
    for (uint32_t i = 0; i < g.entries; ++i)
        if (root != nullptr && g.entry[i].root == root) return int32_t(i);
    return -1;
}

int32_t fs_unmount(fs_vnode *root) {
    const int32_t i = mount_entry_of(root);
    if (i < 0) return i;
    MountEntry &e = g.entry[i];
    fs_mount *m = e.instance;
    // Stop comes first because it may refuse, and then the mount is left as it was.
    if (m->ops->stop != nullptr)
        if (const int32_t r = m->ops->stop(m); r != 0) return r;
    fs_vnode *v = e.root;
    // The entry is cleared before the release, so it is free for a new mount and lookups no longer
    // cross to it. Others may still hold the old root; vnode_detach is there to cut such a vnode
    // off from its instance.
    e.root = nullptr;
    e.covered_dev = -1;
    e.covered_inode = -1;
    --m->use_count;
    vnode_release(v);
    return 0;
}

// Only the covered pair changes. The instance is not stopped and its root vnode stays the same, so
// open references into it remain valid.
int32_t fs_remount(fs_vnode *root, fs_vnode *covered) {
    const int32_t i = mount_entry_of(root);
    if (i < 0) return i;
    check(covered);
    if ((covered->mode & EFS_S_IFMT) != EFS_S_IFDIR) return -EFS_ENOTDIR;
    g.entry[i].covered_dev = covered->dev;
    g.entry[i].covered_inode = covered->inode;
    return 0;
}

// Leaves `refs` and `mode` alone, so holders release the vnode as usual, but its operations now
// answer as "nodev" does. With g_dead as its mount, vnode_get no longer finds it for its former
// instance, and clearing `pending` lets the last release pass.
void vnode_detach(fs_vnode *v) {
    check(v);
    v->mount = &g_dead;
    v->dev = 0xFFFF;
    v->inode = -1;
    v->pending = 0;
    v->ops = &kNoDevOps;
}

// Stops the instance only: the entry, `root_entry` and the root's reference stay in place, unlike
// after fs_unmount.
int32_t fs_root_stop(void) {
    if (g.root_entry < 0) return -EFS_EINVAL;
    fs_mount *m = g.entry[g.root_entry].instance;
    return m->ops->stop != nullptr ? m->ops->stop(m) : 0;
}

// ---- lookup ---------------------------------------------------------------------------
int32_t fs_lookup(fs_lookup_state *s, const char *path, uint32_t flags) {
    if (path == nullptr || path[0] == '\0') ERR_FATAL_IN(kVnodeFile, 0, 0, 0);
    s->dir = nullptr;
    s->found = nullptr;
    s->name = nullptr;
    s->name_length = 0;
    // Looking one character past the limit is enough to tell a path of exactly FS_LOOKUP_PATH_MAX
    // characters from a longer one.
    size_t len = strnlen(path, FS_LOOKUP_PATH_MAX + 1);
    if (len > FS_LOOKUP_PATH_MAX) return -EFS_ENAMETOOLONG;
    memcpy(s->path, path, len);
    while (len > 1 && s->path[len - 1] == '/') --len;
    s->path[len] = '\0';
    if (g.root_entry < 0) return -EFS_ENODEV;
    s->dir = fs_root_vnode();
    uint32_t pos = 0;
    uint32_t links = 0;
    while (s->path[pos] == '/') ++pos;
    if (s->path[pos] == '\0') {
        // The root itself: its own directory and the node found.
        s->name = s->path + pos;
        s->found = s->dir;
        // `dir` and `found` are the same vnode here, and fs_lookup_release will release both, so
        // it needs a second reference.
        vnode_ref(s->found);
        return finish(s, flags);
    }
    for (;;) {
        const uint32_t start = pos;
        while (s->path[pos] != '\0' && s->path[pos] != '/') ++pos;
        const uint32_t end = pos;
        // Trailing "/" characters were cut off before, so the end of the string right after a name
        // means it is the final one.
        const bool last = s->path[end] == '\0';
        if (end - start > FS_LOOKUP_PATH_MAX) return fail(s, -EFS_ENAMETOOLONG);
        s->position = start;
        // Points into the state's own buffer, with `name_length` as its end because a "/" may
        // follow. A copy of the state would still refer to the original's buffer.
        s->name = s->path + start;
        s->name_length = end - start;
        s->found = nullptr;
        const int32_t r = s->dir->ops->lookup(s);
        if (r < 0) {
            if (s->found != nullptr) {
                vnode_release(s->found);
                s->found = nullptr;
            }
            // For the final name, any lookup error counts as a missing name: -EFS_ENOENT, or
            // success with EFS_O_CREAT, where the create operation then reports its own error. For
            // an earlier name the error is passed on.
            if (last) return finish(s, flags);
            return fail(s, r);
        }
        if (s->found == nullptr) {
            if (last) return finish(s, flags);
            return fail(s, -EFS_ENOENT);
        }
        const bool link = (s->found->mode & EFS_S_IFMT) == EFS_S_IFLNK;
        // The flag spares only a final link. With "/d/abs/b", a link `abs` is followed regardless,
        // since the walk needs a directory there.
        if (!link || (last && (flags & FS_LOOKUP_NOFOLLOW) != 0)) {
            cross_mount(s);
            if (last) return finish(s, flags);
            vnode_release(s->dir);
            // The reference moves from `found` to `dir`, so neither a vnode_ref nor a release of
            // the found node is needed.
            s->dir = s->found;
            s->found = nullptr;
            while (s->path[pos] == '/') ++pos;
            continue;
        }
        // A symbolic link: its target takes the place of the link's name
        // (of everything resolved so far when it is absolute).
        if (++links > FS_LINKS_MAX) return fail(s, -EFS_ELOOP);
        char target[FS_LOOKUP_PATH_MAX];
        // Only the returned length is used, so the target needs no terminating zero.
        const int32_t n = s->found->ops->readlink(s->found, target, sizeof target);
        if (n < 0) return fail(s, n);
        if (n == 0) return fail(s, -EFS_ENOENT);
        vnode_release(s->found);
        s->found = nullptr;
        const uint32_t tlen = uint32_t(n);
        const uint32_t rest = uint32_t(strlen(s->path + end));
        // A relative target starts where the link's name stood and is searched in the current
        // `s->dir`, the directory that holds the link. With "/d/x/w" and x -> "y/z", `start` is 3,
        // `end` is 4 and `rest` is 2, giving "/d/y/z/w" with the walk resuming at 3.
        uint32_t at = start;
        if (target[0] == '/') {
            // An absolute target discards the resolved prefix, so the directory must go back to
            // the root with it: "/d/abs/b" with abs -> "/a" becomes "/a/b".
            at = 0;
            vnode_release(s->dir);
            s->dir = fs_root_vnode();
        }
        // Checked before the buffer is touched. In the relative example the new length is 3 + 3 +
        // 2 = 8.
        if (at + tlen + rest > FS_LOOKUP_PATH_MAX) return fail(s, -EFS_ENAMETOOLONG);
        // The tail moves first, since a target longer than the name would overwrite it. The ranges
        // can overlap, hence memmove, and the extra byte carries the terminating zero.
        memmove(s->path + at + tlen, s->path + end, rest + 1);
        memcpy(s->path + at, target, tlen);
        pos = at;
        while (s->path[pos] == '/') ++pos;
        if (s->path[pos] == '\0') {
            // The link led to the root.
            s->name = s->path + pos;
            s->name_length = 0;
            s->found = s->dir;
            vnode_ref(s->found);
            return finish(s, flags);
        }
        // Trailing "/" characters of the target name the same node.
        uint32_t total = uint32_t(strlen(s->path));
        while (total > pos && s->path[total - 1] == '/') s->path[--total] = '\0';
    }
}

// Clears the pointers after releasing, so a second call does nothing, and a caller may keep a node
// by taking `found` out of the state first.
void fs_lookup_release(fs_lookup_state *s) {
    if (s->found != nullptr) vnode_release(s->found);
    if (s->dir != nullptr) vnode_release(s->dir);
    s->found = nullptr;
    s->dir = nullptr;
}

// The caller owns the returned reference and must release it; null means that no root is mounted.
fs_vnode *fs_root_vnode(void) {
    if (g.root_entry < 0) return nullptr;
    fs_vnode *v = g.entry[g.root_entry].root;
    vnode_ref(v);
    return v;
}

}  // extern "C"
