/*
 * The flash file system's database: an ordered key-value store kept as a
 * B+-tree of pages of the buffer layer. Leaves hold the records in key
 * order and are chained both ways; internal nodes hold shortened
 * separators. Up to five ordered cursors stay valid while the tree changes.
 *
 *   fs_db_open(&db, buffer);               // creates the root on a new file system
 *   buffer->ops->begin(buffer);
 *   int32_t r = fs_db_insert(&db, key, klen, value, vlen, group);
 *   r == 0 ? buffer->ops->end(buffer) : buffer->ops->rollback(buffer);
 *
 * A failed page allocation (FS_BUFFER_NO_SPACE, FS_BUFFER_QUOTA) comes back
 * as the operation's result with every page released; the tree is then
 * half changed in the cache, and the caller rolls the transaction back.
 * Runs under the file system's global lock; no lock of its own.
 */
#pragma once

#include <stdint.h>

#include "fs_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DB_CURSORS 5u
#define FS_DB_MAX_VALUE 137u
#define FS_DB_MAX_HEIGHT 7u
#define FS_DB_LEVELS (FS_DB_MAX_HEIGHT + 1u)
#define FS_DB_HEADER 18u
#define FS_DB_SEPARATOR_MAX 246u

/* Results. */
#define FS_DB_EXISTS (-1)         /* insert: the key is there */
#define FS_DB_ABSENT (-1)         /* replace, delete: the key is not there */
#define FS_DB_NOT_FOUND (-1002)
#define FS_DB_TOO_SMALL (-1036)   /* lookup: the value did not fit */
#define FS_DB_CURSOR_SMALL (-2)   /* cursor: the buffer is too small */
#define FS_DB_CURSOR_END (-32768)

/* Node page offsets (little-endian). */
#define FS_DB_OFF_PREV 0u
#define FS_DB_OFF_NEXT 4u
#define FS_DB_OFF_USED 8u
#define FS_DB_OFF_GROUP 12u
#define FS_DB_OFF_LEVEL 17u

typedef struct fs_db fs_db;

typedef struct fs_db_cursor {
    fs_db *db;
    uint32_t slot;
    uint32_t page;       /* FS_BUFFER_NONE: closed */
    uint32_t offset;     /* of the current record in the data area */
} fs_db_cursor;

typedef struct fs_db_step {
    uint32_t page;
    uint32_t pos;        /* leaf: the record found or where it would go;
                            internal: where the scan stopped */
} fs_db_step;

struct fs_db {
    fs_buffer *buf;
    uint32_t root;
    uint32_t height;
    uint32_t data_size;    /* D = P - 18 */
    uint32_t split_limit;  /* 2D/3 */
    uint32_t merge_limit;  /* D/3 */
    fs_db_step path[FS_DB_LEVELS];
    uint8_t found;
    fs_db_cursor cursor[FS_DB_CURSORS];
};

/* The database of the mounted file system. */
extern fs_db fs_db_object;

/* Opens the database of the buffer layer (special value 2), creating an
 * empty root leaf on a file system that has none; runs the group upgrade
 * when upgrade step 2 is pending. 0. */
int32_t fs_db_open(fs_db *db, fs_buffer *buf);

/* 0 with the value copied and *size its length; -1002 absent; -1036 when
 * the value is longer than *size (what fits is copied, *size = its length). */
int32_t fs_db_lookup(fs_db *db, const uint8_t *key, uint32_t key_len, uint8_t *value, uint32_t *size);
/* 0, -1 when the key exists, or an allocation's error. */
int32_t fs_db_insert(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value, uint32_t value_len,
                     uint32_t group);
/* 0, -1 when the key is absent, or an allocation's error. */
int32_t fs_db_replace(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value, uint32_t value_len,
                      uint32_t group);
/* 0, -1 when the key is absent. */
int32_t fs_db_delete(fs_db *db, const uint8_t *key, uint32_t key_len);

/* A cursor at the first record >= key; null when five are open. */
fs_db_cursor *fs_db_cursor_open(fs_db *db, const uint8_t *key, uint32_t key_len);
/* 0 with the bytes and *size set; -2 when *size is too small (nothing
 * copied); -32768 at the end. */
int32_t fs_db_cursor_key(fs_db_cursor *c, uint8_t *buffer, uint32_t *size);
int32_t fs_db_cursor_value(fs_db_cursor *c, uint8_t *buffer, uint32_t *size);
/* 0 on the next record; -1 when there is none. */
int32_t fs_db_cursor_next(fs_db_cursor *c);
void fs_db_cursor_close(fs_db_cursor *c);

/* The height of the tree (level of the root). */
uint32_t fs_db_height(fs_db *db);

#ifdef __cplusplus
}
#endif
