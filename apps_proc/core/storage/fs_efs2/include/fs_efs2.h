/*
 * EFS2, the flash file system mounted at the root: its info record and
 * inodes above the buffer layer's pages, files whose bytes sit in pointer
 * trees of pages, directories, hard and symbolic links, special nodes and
 * small item files kept whole in the database, and every change made
 * all-or-nothing in a transaction, also across a reset.
 *
 *   fs_vnode_reset();
 *   efs2_register();                    // the type "EFS2" with the vnode layer
 *   fs_mount_root("EFS2", nullptr);     // formats an empty partition, else mounts it
 *   fs_vnode *root = fs_root_vnode();
 *   root->ops->mkdir(&state, 0755);     // state: directory root, name "d"
 *
 * Every operation runs under the file system's global lock, held by the
 * caller; nothing here takes a lock of its own.
 */
#pragma once

#include <stdint.h>

#include "efs.h"
#include "fs_device.h"
#include "fs_vnode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFS2_INFO_MAGIC 0xA7B93EA0u
#define EFS2_INFO_VERSION 6u
#define EFS2_INFO_VERSION_OLD 5u
#define EFS2_INFO_BYTES 40u
#define EFS2_INFO_BYTES_OLD 24u
#define EFS2_INODE_BYTES 128u
#define EFS2_DIRECT 13u
#define EFS2_POINTERS 16u
#define EFS2_ITEM_MAX 128u
#define EFS2_SYMLINK_MAX 107u
#define EFS2_LINK_MAX 65535u
#define EFS2_NONE 0xFFFFFFFFu
#define EFS2_WRITE_PAGES 16u        /* a read or write call moves at most 16 pages */

/* The inode, as kept in the vnode (on flash: 128 little-endian bytes, P/128
 * to an inode page). */
typedef struct efs2_inode {
    uint16_t mode;
    uint16_t nlink;
    uint32_t size;          /* a directory: its entries, "." and ".." included */
    uint16_t owner;
    uint16_t group;         /* also the quota group of the file's pages */
    uint32_t generation;
    uint32_t pages;         /* data and pointer pages */
    uint32_t mtime;
    uint32_t ctime;
    uint32_t atime;
    uint32_t ptr[EFS2_POINTERS];   /* 13 direct pages, roots of the 1-, 2-, 3-level trees */
} efs2_inode;

/* The info record (the first 40 bytes of the info page). */
typedef struct efs2_info {
    uint32_t magic;
    uint32_t version;
    uint32_t next_fresh;    /* EFS2_NONE: a new inode page is taken */
    uint32_t free_head;     /* free-inode list, EFS2_NONE when empty */
    uint32_t root;
    uint8_t release_step;   /* 0 none, 1..4 the tree level released next */
    uint8_t release_restart;
    uint16_t release_group;
    uint32_t release_root[3];
} efs2_info;

/* Device information (node operation 35). */
typedef struct efs2_device_info {
    uint32_t maker_id;
    uint32_t device_id;
    uint32_t block_count;
    uint32_t pages_per_block;
    uint32_t page_size;
    uint32_t spare_size;
    uint32_t kind;          /* low byte: the kind code of the device type */
    uint32_t word7;
    uint32_t word8;
    char name[257];
} efs2_device_info;

/* The one read/write instance and the one read-only instance. */
extern fs_mount efs2_instance;
extern fs_mount efs2_read_only_instance;

/* Registers "EFS2" / "EFS2_read_only" with the vnode layer: its result. */
int32_t efs2_register(void);
int32_t efs2_register_read_only(void);

/* The start over a device already open (the instance's start opens flash
 * device 0 and calls this): 0, or -1 for a device type other than 0, 1, 2
 * or 7. */
int32_t efs2_start_on(fs_mount *m, fs_device_t dev);

/* 1 when the last start formatted the partition, 0 when it mounted what
 * was there. */
int efs2_formatted(void);

/* The mounted file system's info record and page size (for checks). */
const efs2_info *efs2_info_record(void);
uint32_t efs2_page_size(void);
/* The inode of a node, as the vnode holds it; null for a named node. */
const efs2_inode *efs2_vnode_inode(const fs_vnode *v);

#ifdef __cplusplus
}
#endif
