/*
 * Vnodes: the in-memory nodes (files, directories, links, special nodes) of
 * the mounted file systems, with their reference counts, the 47-slot table
 * of node operations every file system fills, the file-system instances
 * with their 8-slot operation tables and the registration of their types,
 * and the lookup state the node operations take.
 *
 *   fs_vnode_reset();                          // 35 free vnodes, no instance
 *   fs_register_instance("EFS2", &instance);   // the file system's own registration
 *   fs_mount_root("EFS2", nullptr);
 *   fs_vnode *v = vnode_get(instance, dev, inode);   // a referenced vnode, or null
 *   ...
 *   vnode_release(v);
 *
 *   fs_lookup_state s;
 *   if (fs_lookup(&s, "/d/f", EFS_O_CREAT) == 0) {   // s.dir: "/d", s.found: "f" or null
 *       ...
 *       fs_lookup_release(&s);
 *   }
 *
 * Everything runs under the file system's global lock; nothing here takes
 * a lock of its own.
 */
#pragma once

#include <stdint.h>

#include "efs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_VNODE_POOL 35u
#define FS_VNODE_OPS 47u
#define FS_VNODE_NAME_MAX 108u      /* name bytes of a name-keyed node */
#define FS_VNODE_PRIVATE 136u       /* the file system's own per-node bytes */
#define FS_MOUNT_ENTRIES 36u
#define FS_LOOKUP_PATH_MAX 256u
#define FS_READDIR_END (-0x8000)
#define FS_NODEV_INSTANCES 19u
#define FS_LINKS_MAX 8u             /* symbolic links one lookup follows */
#define FS_LOOKUP_NOFOLLOW 0x20000u /* a final symbolic link is returned itself */

typedef struct fs_vnode fs_vnode;
typedef struct fs_mount fs_mount;
typedef struct fs_lookup_state fs_lookup_state;

/* The node operations: 0 or a positive value on success, a negative error
 * number on failure. Positions are 64-bit; sizes and counts 32-bit. */
typedef struct fs_vnode_ops {
    int32_t (*lookup)(fs_lookup_state *s);                                                  /* 0 */
    int32_t (*create)(fs_lookup_state *s, uint32_t mode);                                   /* 1 */
    int32_t (*link)(fs_lookup_state *s, fs_vnode *target);                                  /* 2 */
    int32_t (*unlink)(fs_lookup_state *s);                                                  /* 3 */
    int32_t (*write)(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count, uint32_t flags); /* 4 */
    int32_t (*read)(fs_vnode *v, uint64_t position, void *buffer, uint32_t count);          /* 5 */
    int32_t (*truncate)(fs_vnode *v, uint32_t length);                                      /* 6 */
    int32_t (*mkdir)(fs_lookup_state *s, uint32_t mode);                                    /* 7 */
    int32_t (*rmdir)(fs_lookup_state *s);                                                   /* 8 */
    void *(*opendir)(fs_vnode *v);                                                          /* 9: null: not a directory */
    int32_t (*readdir)(fs_vnode *v, void *handle, efs_dir_entry *entry);                    /* 10 */
    int32_t (*closedir)(fs_vnode *v, void *handle);                                         /* 11 */
    int32_t (*getstat)(fs_vnode *v, efs_stat_info *out);                                    /* 12 */
    int32_t (*getsize)(fs_vnode *v, uint32_t *size);                                        /* 13 */
    int32_t (*rename)(fs_lookup_state *from, fs_lookup_state *to);                          /* 14 */
    int32_t (*symlink)(fs_lookup_state *s, const char *target);                             /* 15 */
    int32_t (*readlink)(fs_vnode *v, char *buffer, uint32_t size);                          /* 16 */
    int32_t (*statvfs)(fs_vnode *v, efs_statvfs_info *out);                                 /* 17 */
    int32_t (*item_put)(fs_lookup_state *s, const void *data, uint32_t length, uint32_t mode); /* 18 */
    int32_t (*item_get)(fs_vnode *v, void *buffer, uint32_t length);                        /* 19 */
    int32_t (*mknod)(fs_lookup_state *s, uint32_t mode, uint32_t device);                   /* 20 */
    int32_t (*chmod)(fs_lookup_state *s, uint32_t mode);                                    /* 21 */
    int32_t (*chown)(fs_vnode *v, int32_t owner, int32_t group);                            /* 22 */
    int32_t (*limit_set_a)(fs_vnode *v, uint32_t id, uint32_t value);                       /* 23 */
    int32_t (*limit_set_b)(fs_vnode *v, uint32_t id, uint32_t value);                       /* 24 */
    int32_t (*limit_get)(fs_vnode *v, uint32_t id, uint32_t out[3]);                        /* 25 */
    int32_t (*control_a)(fs_vnode *v);                                                      /* 26 */
    int32_t (*control_b)(fs_vnode *v);                                                      /* 27 */
    int32_t (*set_times)(fs_vnode *v, const efs_times *times);                              /* 28 */
    int32_t (*set_times_b)(fs_vnode *v, const efs_times *times);                            /* 29 */
    int32_t (*sync_start)(fs_vnode *v, uint32_t force, uint32_t shutdown);                  /* 30 */
    int32_t (*sync_wait)(fs_vnode *v);                                                      /* 31 */
    int32_t (*sync_end)(fs_vnode *v);                                                       /* 32 */
    int32_t (*sync_no_wait)(fs_vnode *v, uint32_t *token);                                  /* 33 */
    int32_t (*sync_status)(fs_vnode *v, uint32_t token, uint32_t *status);                  /* 34 */
    int32_t (*device_info)(fs_vnode *v, void *out);                                         /* 35 */
    int32_t (*raw_read)(fs_vnode *v, void *request, void *buffer);                          /* 36 */
    int32_t (*background_step)(fs_vnode *v);                                                /* 37 */
    int32_t (*control_d)(fs_vnode *v, uint32_t value, uint32_t count);                      /* 38 */
    int32_t (*control_e)(fs_vnode *v, uint32_t value);                                      /* 39 */
    int32_t (*golden_copy)(fs_vnode *v);                                                    /* 40 */
    int32_t (*activate)(fs_vnode *v);                                                       /* 41 */
    int32_t (*freeze)(fs_vnode *v);                                                         /* 42 */
    int32_t (*root_query)(fs_vnode *v, uint32_t *out1, uint32_t *out2);                     /* 43 */
    int32_t (*control_f)(fs_vnode *v, void *out, uint32_t size);                            /* 44 */
    int32_t (*image_region)(fs_vnode *v, void **buffer, uint32_t *size, uint32_t *offset);  /* 45 */
    int32_t (*image_write)(fs_vnode *v, const void *buffer, uint32_t length, uint32_t kind); /* 46 */
} fs_vnode_ops;

/* An instance's operations (8 slots; stop and forget may be null). */
typedef struct fs_mount_ops {
    int32_t (*start)(fs_mount *m, const void *argument);                                   /* 0 */
    int32_t (*stop)(fs_mount *m);                                                          /* 1 */
    int32_t (*get_root)(fs_mount *m, fs_vnode **out);                                      /* 2 */
    fs_vnode *(*new_inode)(fs_mount *m, uint32_t mode, uint32_t group, uint32_t owner);    /* 3 */
    int32_t (*write_back)(fs_mount *m, fs_vnode *v);                                       /* 4 */
    int32_t (*read_inode)(fs_mount *m, fs_vnode *v, int32_t inode);                        /* 5 */
    int32_t (*read_name)(fs_mount *m, fs_vnode *v, uint32_t mode, const uint8_t *name, uint32_t length); /* 6 */
    void (*forget)(fs_mount *m, fs_vnode *v);                                              /* 7 */
} fs_mount_ops;

/* A file-system instance, owned by its file system. */
struct fs_mount {
    const fs_mount_ops *ops;
    uint16_t dev;          /* its mount-table index once mounted */
    int32_t use_count;     /* 1 when registered, + 1 per mount */
    fs_vnode *root;
    void *data;            /* the file system's own */
};

struct fs_vnode {
    fs_mount *mount;
    uint16_t dev;
    int32_t inode;         /* -1: known only by name */
    uint16_t mode;         /* 0: free or invalidated */
    int32_t pending;       /* in-memory changes not written back */
    const fs_vnode_ops *ops;
    fs_vnode *free_link;
    int32_t refs;
    int32_t name_length;
    uint8_t name[FS_VNODE_NAME_MAX];
    alignas(8) uint8_t data[FS_VNODE_PRIVATE];   /* the file system's own */
};

/* A path walk's state: the path, the component at hand, its directory
 * (referenced) and the node found under it (referenced, or null). */
struct fs_lookup_state {
    char path[FS_LOOKUP_PATH_MAX + 1];
    uint32_t position;
    const char *name;
    uint32_t name_length;
    fs_vnode *dir;
    fs_vnode *found;
};

/* ---- vnodes ---------------------------------------------------------------- */
/* All 35 vnodes free; the mount table empty. */
void fs_vnode_reset(void);
/* A zeroed vnode with one reference, or null when all 35 are in use. */
fs_vnode *vnode_alloc(void);
void vnode_ref(fs_vnode *v);
/* At 0 references the vnode is forgotten and freed; a count below 0 or a
 * vnode still pending is fatal. */
void vnode_release(fs_vnode *v);
/* The referenced vnode of (dev, inode), read through the instance when it
 * is not in the pool; null when none is free or the read fails. */
fs_vnode *vnode_get(fs_mount *m, uint16_t dev, int32_t inode);
/* The same for a name-keyed node; mode's type bits, when given, must match. */
fs_vnode *vnode_get_named(fs_mount *m, uint16_t dev, uint32_t mode, const uint8_t *name, uint32_t length);
/* Writes a pending vnode back through its instance. */
void vnode_write_back(fs_vnode *v);
/* Drops the in-memory changes of v (the node is read again, or forgotten
 * when the caller holds the only reference) and releases it. */
void vnode_revert_release(fs_vnode *v);
/* The source's node moves into the target (which keeps its references);
 * the source, holding exactly one reference, is reverted and released. */
void vnode_replace(fs_vnode *target, fs_vnode *source);
/* Fills all 47 slots with the defaults: -1001 for 0..3, 26 and 27, 0 for 9
 * (null), -5 for the others. */
void vnode_ops_init_defaults(fs_vnode_ops *ops);
/* References held on the pool's vnodes (for checks). */
uint32_t fs_vnode_in_use(void);

/* ---- instances --------------------------------------------------------------- */
/* Appends the instance under the type name: its index + 1; a 37th is fatal. */
int32_t fs_register_instance(const char *type, fs_mount *m);
/* Mounts the first free instance of the type as the root: 0, -1019 for an
 * unknown type, -1024 when all are mounted, or the start's error. */
int32_t fs_mount_root(const char *type, const void *argument);
/* The root's vnode (referenced), or null before a root mount. */
fs_vnode *fs_root_vnode(void);
/* Registers the 19 "nodev" instances (after the root's type). */
void fs_register_nodev(void);
/* Mounts the first free instance of the type on the directory covered:
 * 0, -1020 when covered is not a directory, else as fs_mount_root. */
int32_t fs_mount_on(fs_vnode *covered, const char *type, const void *argument);
/* Unmounts the instance whose root is root: 0, -5 for the root file
 * system or a vnode that is no mounted root, or the stop's error. The
 * caller detaches the instance's vnodes it still holds. */
int32_t fs_unmount(fs_vnode *root);
/* Moves the mount whose root is root onto the directory covered: 0, or -5
 * as fs_unmount. */
int32_t fs_remount(fs_vnode *root, fs_vnode *covered);
/* The instance's mount-table index of a mounted root vnode, or -1. */
int32_t fs_mount_index(const fs_vnode *root);
/* Points v at the dead instance: every operation on it answers -1019 until
 * it is released. */
void vnode_detach(fs_vnode *v);
/* Calls the root instance's stop: its result (0 without a stop). */
int32_t fs_root_stop(void);

/* ---- lookup ------------------------------------------------------------------ */
/* Walks path from the root, following up to 8 symbolic links and crossing
 * mounts: 0 with s->dir (the final name's directory) and s->found (the
 * node, or null for a missing final name with EFS_O_CREAT in flags)
 * referenced and s->name the final name; or a negative error number with
 * nothing held: -1036 past 256 characters, -1040 for a ninth link, -1006
 * for an existing name with EFS_O_EXCL, -1002 for a missing name. A null
 * or empty path is fatal (callers check first). */
int32_t fs_lookup(fs_lookup_state *s, const char *path, uint32_t flags);
/* Releases what a successful lookup holds. */
void fs_lookup_release(fs_lookup_state *s);

#ifdef __cplusplus
}
#endif
