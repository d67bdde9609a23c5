// The vnode pool, the default node operations, and the instances'
// registration and the root mount.
#include "fs_vnode.h"

#include <string.h>

#include "err.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

constexpr const char *kVnodeFile = "fs_vnode";
constexpr const char *kMountFile = "fs_mount";

struct MountEntry {
    int32_t covered_dev;
    int32_t covered_inode;
    fs_vnode *root;
    fs_mount *instance;
    const char *type;
};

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
static_assert(sizeof(fs_vnode_ops) == FS_VNODE_OPS * sizeof(void *), "47 slots");

bool in_pool(const fs_vnode *v) { return v >= g.pool && v < g.pool + FS_VNODE_POOL; }

void check(const fs_vnode *v) {
    if (!in_pool(v)) ERR_FATAL_IN(kVnodeFile, 0, 0, 0);
}

}  // namespace

extern "C" {

void fs_vnode_reset(void) {
    memset(static_cast<void *>(&g), 0, sizeof g);
    for (uint32_t i = 0; i < FS_VNODE_POOL; ++i) g.pool[i].free_link = i + 1 < FS_VNODE_POOL ? &g.pool[i + 1] : nullptr;
    g.free_list = &g.pool[0];
    for (MountEntry &e : g.entry) e = {-1, -1, nullptr, nullptr, nullptr};
    g.root_entry = -1;
}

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
    if (--v->refs < 0) ERR_FATAL_IN(kVnodeFile, v->refs, v->inode, 0);
    if (v->refs > 0) return;
    if (v->pending != 0) ERR_FATAL_IN(kVnodeFile, v->inode, v->mode, 0);
    if (v->mount != nullptr && v->mount->ops != nullptr && v->mount->ops->forget != nullptr)
        v->mount->ops->forget(v->mount, v);
    v->mode = 0;
    v->free_link = g.free_list;
    g.free_list = v;
}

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
        v->mode = 0;
        vnode_release(v);
        return nullptr;
    }
    return v;
}

fs_vnode *vnode_get_named(fs_mount *m, uint16_t dev, uint32_t mode, const uint8_t *name, uint32_t length) {
    if (length > FS_VNODE_NAME_MAX) return nullptr;
    for (fs_vnode &v : g.pool) {
        if (v.refs <= 0 || v.mode == 0 || v.dev != dev || v.inode != -1 || v.mount != m) continue;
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

void vnode_write_back(fs_vnode *v) {
    check(v);
    if (v->pending == 0) return;
    v->mount->ops->write_back(v->mount, v);
    v->pending = 0;
}

void vnode_revert_release(fs_vnode *v) {
    check(v);
    if (v->refs == 1) {
        if (v->mount != nullptr && v->mount->ops->forget != nullptr) ERR_FATAL_IN(kVnodeFile, v->inode, 0, 0);
        v->pending = 0;
        v->dev = 0xFFFF;
        v->inode = -1;
        v->mode = 0;
    } else {
        int32_t r;
        if (v->inode != -1) r = v->mount->ops->read_inode(v->mount, v, v->inode);
        else r = v->mount->ops->read_name(v->mount, v, v->mode, v->name, uint32_t(v->name_length));
        if (r != 0) ERR_FATAL_IN(kVnodeFile, v->inode, r, 0);
        v->pending = 0;
    }
    vnode_release(v);
}

void vnode_replace(fs_vnode *target, fs_vnode *source) {
    check(target);
    check(source);
    if (source->refs != 1) ERR_FATAL_IN(kVnodeFile, source->refs, source->inode, 0);
    const int32_t refs = target->refs;
    fs_vnode *const link = target->free_link;
    memcpy(static_cast<void *>(target), source, sizeof *target);
    target->refs = refs;
    target->free_link = link;
    source->pending = 0;
    vnode_revert_release(source);
}

void vnode_ops_init_defaults(fs_vnode_ops *ops) { *ops = kDefaults; }

uint32_t fs_vnode_in_use(void) {
    uint32_t n = 0;
    for (const fs_vnode &v : g.pool)
        if (v.refs > 0) ++n;
    return n;
}

int32_t fs_register_instance(const char *type, fs_mount *m) {
    if (g.entries >= FS_MOUNT_ENTRIES) ERR_FATAL_IN(kMountFile, g.entries, 0, 0);
    MountEntry &e = g.entry[g.entries];
    e = {-1, -1, nullptr, m, type};
    m->use_count = 1;
    return int32_t(++g.entries);
}

int32_t fs_mount_root(const char *type, const void *argument) {
    bool known = false;
    for (uint32_t i = 0; i < g.entries; ++i) {
        MountEntry &e = g.entry[i];
        if (e.type == nullptr || strcmp(e.type, type) != 0) continue;
        known = true;
        if (e.root != nullptr) continue;
        fs_mount *m = e.instance;
        m->dev = uint16_t(i);
        if (const int32_t r = m->ops->start(m, argument); r != 0) return r;
        if (m->ops->get_root(m, &e.root) != 0 || e.root == nullptr) ERR_FATAL_IN(kMountFile, i, 0, 0);
        ++m->use_count;
        g.root_entry = int32_t(i);
        return 0;
    }
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "mount: type %s not available", type);
    return known ? -EFS_EMFILE : -EFS_ENODEV;
}

fs_vnode *fs_root_vnode(void) {
    if (g.root_entry < 0) return nullptr;
    fs_vnode *v = g.entry[g.root_entry].root;
    vnode_ref(v);
    return v;
}

}  // extern "C"
