// What the parts of EFS2 share: the mount's state, transactions, inodes,
// the file-data operations and the directory operations.
#pragma once

#include <string.h>

#include "byteorder.h"
#include "err.h"
#include "fs_buffer.h"
#include "fs_db.h"
#include "fs_efs2.h"
#include "fs_efs2_names.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace efs2 {

constexpr const char *kFile = "fs_efs2";
constexpr uint32_t kNone = EFS2_NONE;
constexpr uint32_t kTouchMax = 8;

// A vnode changed by the running transaction, with its record from before.
struct Touched {
    fs_vnode *v;
    bool fresh;          // made by this transaction: nothing to go back to
    fs_vnode before;
};

struct Mount {
    fs_buffer *b = nullptr;
    fs_db *db = nullptr;
    fs_device_t dev = nullptr;
    bool read_only = false;
    // Geometry.
    uint32_t page_size = 0;
    uint32_t page_shift = 0;
    uint32_t ptrs = 0;             // Q = P / 4
    uint32_t ptr_shift = 0;
    uint32_t inode_shift = 0;      // log2(P / 128)
    uint32_t inode_mask = 0;
    uint64_t capacity[4] = {};     // 13, Q, Q^2, Q^3
    // The info record.
    uint32_t info_page = kNone;
    efs2_info info = {};
    bool info_changed = false;
    bool formatted = false;          // the last start formatted the partition
    // Transactions.
    int32_t nesting = 0;
    Touched touched[kTouchMax];
    uint32_t touched_count = 0;
    fs_vnode *root = nullptr;
    uint8_t value[FS_DB_MAX_VALUE];   // where entry values are built
};
extern Mount g;

extern fs_vnode_ops dir_ops, file_ops, link_ops, item_ops, special_ops;

inline const fs_buffer_ops &bops() { return *g.b->ops; }
inline efs2_inode &ino(fs_vnode *v) { return *reinterpret_cast<efs2_inode *>(v->data); }
struct Owner {
    uint16_t owner;
    uint16_t group;
};
inline Owner &named(fs_vnode *v) { return *reinterpret_cast<Owner *>(v->data); }
static_assert(sizeof(efs2_inode) <= FS_VNODE_PRIVATE);

inline uint32_t type_of(uint32_t mode) { return mode & EFS_S_IFMT; }
inline bool is_special(uint32_t mode) {
    const uint32_t t = type_of(mode);
    return t == EFS_S_IFIFO || t == EFS_S_IFCHR || t == EFS_S_IFBLK || t == EFS_S_IFSOCK;
}
inline int32_t err(int32_t e) { return -e; }

// ---- transactions (fs_efs2.cpp) -------------------------------------------------------
void begin();
// Writes back the changed vnodes; the outermost end commits.
void end();
// Throws the whole transaction away, the changed vnodes included.
void rollback();
// v is changed by the running transaction (inode-backed: written back at
// the end); fresh: made by it.
void touch(fs_vnode *v, bool fresh = false);
// v leaves the running transaction's list, written back.
void untouch(fs_vnode *v);
// The end of an operation: 0 or the error, with end or rollback.
int32_t finish(int32_t r);

// ---- inodes (fs_efs2.cpp) -------------------------------------------------------------
void read_inode(uint32_t n, efs2_inode *out);
void write_inode(uint32_t n, const efs2_inode &in);
int32_t take_inode(uint32_t group, uint32_t *out);
void free_inode(uint32_t n);
fs_vnode *new_inode_vnode(uint32_t mode, uint32_t group, uint32_t owner, int32_t *error);
void write_info();

// Attribute changes of an inode-backed node inside the running transaction.
int32_t inode_chown_in(fs_vnode *v, int32_t owner, int32_t group);
int32_t inode_set_times_in(fs_vnode *v, const efs_times *times);

// ---- file data (fs_efs2_data.cpp) -----------------------------------------------------
// A file write inside the running transaction.
int32_t file_write_in(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count, uint32_t flags);
int32_t file_write(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count, uint32_t flags);
int32_t file_read(fs_vnode *v, uint64_t position, void *buffer, uint32_t count);
int32_t file_truncate(fs_vnode *v, uint32_t size);
// The walk with allocation, in the caller's transaction: bytes written, or
// an allocation's error.
int32_t write_data(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count);
// Inside the caller's transaction.
int32_t truncate_data(fs_vnode *v, uint32_t size);
// Runs the release of detached trees while one is pending.
void run_pending_release();

// ---- directories (fs_efs2_dir.cpp) ----------------------------------------------------
int32_t link_entry(fs_lookup_state *s, fs_vnode *target);
void fill_dir_ops(fs_vnode_ops *dir, fs_vnode_ops *link, fs_vnode_ops *item, bool read_only);

}  // namespace efs2
