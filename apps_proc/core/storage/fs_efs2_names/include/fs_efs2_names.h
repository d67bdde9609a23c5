/*
 * Directory keys of the flash file system: the database key of a
 * (directory inode, entry name) pair, long names kept in continuation
 * records, and a directory read back in key order.
 *
 * A key is "d", the directory's inode number (u32 little-endian) and the
 * name (0 to 103 bytes; "." is stored as the empty name, ".." as one NUL
 * byte). A name of 104 to 256 bytes gets a 30-byte key: "d", the directory,
 * the name's first 8 bytes, the MD5 digest of the whole name and a
 * sequence byte 0; the name itself follows in records with sequence bytes
 * 1, 2, ... whose values are "L" and the next (at most) 108 bytes of it.
 *
 *   if (fs_efs2_names_lookup(db, "a.txt", 5, dir) == 0)
 *       value = fs_efs2_names_value(&len);      // valid until the next lookup
 *
 * The key and value buffers are single statics: every call runs under the
 * file system's global lock.
 */
#pragma once

#include <stdint.h>

#include "fs_db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_EFS2_KEY_MAX 262u
#define FS_EFS2_VALUE_MAX 138u
#define FS_EFS2_SHORT_NAME_MAX 103u
#define FS_EFS2_NAME_MAX 256u
#define FS_EFS2_LONG_KEY 30u
#define FS_EFS2_PIECE 108u          /* name bytes per continuation record */
#define FS_EFS2_DIR_PREFIX 5u

#define FS_EFS2_ENOENT (-1002)
#define FS_EFS2_ENOSPC (-1028)
#define FS_EFS2_END (-32768)

/* Builds the key of name in directory dir in the key buffer: its length;
 * *is_long = 1 for a long name. A name over 256 bytes is fatal. */
uint32_t fs_efs2_names_make_key(uint32_t dir, const char *name, uint32_t len, int *is_long);
/* The key buffer and the key last built. */
const uint8_t *fs_efs2_names_key(uint32_t *len);
/* The value of the last successful lookup (fatal after a failed one). */
const uint8_t *fs_efs2_names_value(uint32_t *len);

/* 0 with the value kept, or -1002. */
int32_t fs_efs2_names_lookup(fs_db *db, const char *name, uint32_t len, uint32_t dir);
int32_t fs_efs2_names_lookup_key(fs_db *db, const uint8_t *key, uint32_t len);

/* Stores the entry's record (insert, or replace when replace_ok and it is
 * there; *created = 1 when inserted), and a long name's continuation
 * records, rewriting any the entry had. 0, -1028 when the entry exists and
 * may not be replaced, or an allocation's error (-1028, -1122). */
int32_t fs_efs2_names_put(fs_db *db, const char *name, uint32_t len, uint32_t dir, const uint8_t *value,
                          uint32_t value_len, uint32_t group, int replace_ok, int *created);
int32_t fs_efs2_names_put_key(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value,
                              uint32_t value_len, uint32_t group, int replace_ok, int *created);

/* 0 or -1002; a long name's continuation records go with it. */
int32_t fs_efs2_names_delete(fs_db *db, const char *name, uint32_t len, uint32_t dir);

/* A cursor at the directory's first entry; null when five are open. */
fs_db_cursor *fs_efs2_names_open(fs_db *db, uint32_t dir);
/* 0 with the next entry's name (NUL-terminated, at most 256 bytes) in
 * name; -32768 at the end of the directory; or a cursor error. */
int32_t fs_efs2_names_next(fs_db_cursor *c, uint32_t dir, char name[FS_EFS2_NAME_MAX + 1]);
int32_t fs_efs2_names_close(fs_db_cursor *c);

#ifdef __cplusplus
}
#endif
