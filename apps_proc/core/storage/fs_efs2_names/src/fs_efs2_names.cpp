// Directory keys, long names in continuation records, and the directory
// iterator over a database cursor.
#include "fs_efs2_names.h"

#include <string.h>

#include "byteorder.h"
#include "err.h"
#include "md5.h"

namespace {

// Maps a directory number and a name to a database key, and stores, finds, deletes and lists
// entries under such keys. fs_efs2_names_make_key builds the key in g_scratch for put, lookup and
// delete alike. A short name sits in the key itself; a long one is cut to 8 bytes and an MD5, with
// its full text in numbered records that put writes, delete removes and next joins again. Later
// calls overwrite g_scratch, so its contents must be used or copied first.
constexpr const char *kFile = "fs_efs2_names";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kDigestAt = FS_EFS2_DIR_PREFIX + 8;
// Last byte of a long key: with the 5-byte prefix, 8 name bytes and a 16-byte digest before it,
// this is index 29 of 30.
constexpr uint32_t kSeqAt = FS_EFS2_LONG_KEY - 1;

// The key last made and the value last looked up, read back through
// fs_efs2_names_key and fs_efs2_names_value.
struct NameScratch {
    uint8_t key[FS_EFS2_KEY_MAX];
    uint32_t key_len;
    uint8_t value[FS_EFS2_VALUE_MAX];
    uint32_t value_len;   // kNone after a failed lookup
};

NameScratch g_scratch = {.value_len = kNone};

const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

void put_prefix(uint8_t *key, uint32_t dir) {
    key[0] = 'd';
    le32_put(key + 1, dir);
}

bool same_dir(const uint8_t *key, uint32_t len, uint32_t dir) {
    return len >= FS_EFS2_DIR_PREFIX && key[0] == 'd' && le32_get(key + 1) == dir;
}

// The continuation records of the long name whose main key is in
// g_scratch.key: piece i (1-based) of the name into a value.
uint32_t piece(const char *name, uint32_t len, uint32_t i, uint8_t *value) {
    const uint32_t at = (i - 1) * FS_EFS2_PIECE;
    // The last piece takes what is left: for a 230-byte name and i = 3, at is 216 and n is 14.
    // With i beyond the name's piece count, len - at would wrap.
    const uint32_t n = len - at < FS_EFS2_PIECE ? len - at : FS_EFS2_PIECE;
    value[0] = 'L';
    memcpy(value + 1, name + at, n);
    return n + 1;
}

// Deletes continuation records of the key in key from sequence first on,
// until one is missing.
void delete_continuations(fs_db *db, uint8_t *key, uint32_t first) {
    for (uint32_t i = first; i < 256; ++i) {
        key[kSeqAt] = uint8_t(i);
        if (fs_db_delete(db, key, FS_EFS2_LONG_KEY) != 0) break;
    }
    // Back to 0, so the caller's buffer holds the main key again.
    key[kSeqAt] = 0;
}

int32_t store(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value, uint32_t value_len,
              uint32_t group, int replace_ok, int *created) {
    if (value_len > FS_DB_MAX_VALUE) ERR_FATAL_IN(kFile, value_len, 0, 0);
    if (created != nullptr) *created = 0;
    if (replace_ok) {
        const int32_t r = fs_db_replace(db, key, key_len, value, value_len, group);
        // Only a missing record goes on to the insert; success or another error returns here with
        // *created still 0.
        if (r != FS_DB_ABSENT) return r;
    }
    const int32_t r = fs_db_insert(db, key, key_len, value, value_len, group);
    if (r == FS_DB_EXISTS) return FS_EFS2_ENOSPC;
    if (r == 0 && created != nullptr) *created = 1;
    return r;
}

}  // namespace

uint32_t fs_efs2_names_make_key(uint32_t dir, const char *name, uint32_t len, int *is_long) {
    if (len > FS_EFS2_NAME_MAX) ERR_FATAL_IN(kFile, len, dir, 0);
    put_prefix(g_scratch.key, dir);
    *is_long = 0;
    if (len == 1 && name[0] == '.') {
        g_scratch.key_len = FS_EFS2_DIR_PREFIX;
    } else if (len == 2 && name[0] == '.' && name[1] == '.') {
        // The bare prefix is the smallest key of a directory and this zero byte sorts right after
        // it, so a listing starts with "." and then "..".
        g_scratch.key[FS_EFS2_DIR_PREFIX] = 0;
        g_scratch.key_len = FS_EFS2_DIR_PREFIX + 1;
    } else if (len <= FS_EFS2_SHORT_NAME_MAX) {
        if (len > 0) memcpy(g_scratch.key + FS_EFS2_DIR_PREFIX, name, len);
        g_scratch.key_len = FS_EFS2_DIR_PREFIX + len;
    } else {
        // Names in this branch have at least 104 bytes, so 8 can be copied. The digest over the
        // whole name keeps apart names that share them.
        memcpy(g_scratch.key + FS_EFS2_DIR_PREFIX, name, 8);
        md5_context ctx;
        md5_init(&ctx);
        md5_update(&ctx, bytes(name), len);
        md5_final(g_scratch.key + kDigestAt, &ctx);
        // Sequence 0 marks the main record and sorts it before its pieces, which
        // fs_efs2_names_next relies on.
        g_scratch.key[kSeqAt] = 0;
        g_scratch.key_len = FS_EFS2_LONG_KEY;
        *is_long = 1;
    }
    return g_scratch.key_len;
}

const uint8_t *fs_efs2_names_key(uint32_t *len) {
    *len = g_scratch.key_len;
    return g_scratch.key;
}

const uint8_t *fs_efs2_names_value(uint32_t *len) {
    if (g_scratch.value_len == kNone) ERR_FATAL_IN(kFile, 0, 0, 0);
    *len = g_scratch.value_len;
    return g_scratch.value;
}

int32_t fs_efs2_names_lookup_key(fs_db *db, const uint8_t *key, uint32_t len) {
    uint32_t size = sizeof g_scratch.value;
    if (fs_db_lookup(db, key, len, g_scratch.value, &size) != 0) {
        // Any failure is reported as a missing entry, and the old value can no longer be read.
        g_scratch.value_len = kNone;
        return FS_EFS2_ENOENT;
    }
    g_scratch.value_len = size;
    return 0;
}

int32_t fs_efs2_names_lookup(fs_db *db, const char *name, uint32_t len, uint32_t dir) {
    int is_long = 0;
    fs_efs2_names_make_key(dir, name, len, &is_long);
    return fs_efs2_names_lookup_key(db, g_scratch.key, g_scratch.key_len);
}

int32_t fs_efs2_names_put_key(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value,
                              uint32_t value_len, uint32_t group, int replace_ok, int *created) {
    return store(db, key, key_len, value, value_len, group, replace_ok, created);
}

int32_t fs_efs2_names_put(fs_db *db, const char *name, uint32_t len, uint32_t dir, const uint8_t *value,
                          uint32_t value_len, uint32_t group, int replace_ok, int *created) {
    int is_long = 0;
    fs_efs2_names_make_key(dir, name, len, &is_long);
    uint8_t key[FS_EFS2_KEY_MAX];
    const uint32_t key_len = g_scratch.key_len;
    // A private copy, because the sequence byte is changed below while g_scratch.key keeps the
    // main key.
    memcpy(key, g_scratch.key, key_len);
    if (const int32_t r = store(db, key, key_len, value, value_len, group, replace_ok, created); r != 0) return r;
    if (!is_long) return 0;
    // The name's pieces. An entry put over an existing one with the same
    // name already has them: they are rewritten, and any beyond the name's
    // own count removed, so that exactly one set remains.
    const uint32_t pieces = (len + FS_EFS2_PIECE - 1) / FS_EFS2_PIECE;
    uint8_t v[FS_EFS2_PIECE + 1];
    // Rounded up, 104 bytes make 1 piece, 216 make 2 and 217 make 3; numbering starts at 1 because
    // 0 is the main record.
    for (uint32_t i = 1; i <= pieces; ++i) {
        key[kSeqAt] = uint8_t(i);
        const uint32_t n = piece(name, len, i, v);
        int32_t r = fs_db_insert(db, key, key_len, v, n, group);
        if (r == FS_DB_EXISTS) r = fs_db_replace(db, key, key_len, v, n, group);
        if (r != 0) return r == FS_DB_ABSENT ? FS_EFS2_ENOSPC : r;
    }
    delete_continuations(db, key, pieces + 1);
    return 0;
}

int32_t fs_efs2_names_delete(fs_db *db, const char *name, uint32_t len, uint32_t dir) {
    int is_long = 0;
    fs_efs2_names_make_key(dir, name, len, &is_long);
    uint8_t key[FS_EFS2_KEY_MAX];
    const uint32_t key_len = g_scratch.key_len;
    memcpy(key, g_scratch.key, key_len);
    // The main record goes first: if this delete fails, no piece is touched.
    if (fs_db_delete(db, key, key_len) != 0) return FS_EFS2_ENOENT;
    if (is_long) delete_continuations(db, key, 1);
    return 0;
}

fs_db_cursor *fs_efs2_names_open(fs_db *db, uint32_t dir) {
    uint8_t key[FS_EFS2_DIR_PREFIX];
    put_prefix(key, dir);
    return fs_db_cursor_open(db, key, sizeof key);
}

int32_t fs_efs2_names_next(fs_db_cursor *c, uint32_t dir, char name[FS_EFS2_NAME_MAX + 1]) {
    uint8_t key[FS_EFS2_KEY_MAX];
    uint32_t key_len = sizeof key;
    if (const int32_t r = fs_db_cursor_key(c, key, &key_len); r != 0) return r;
    if (!same_dir(key, key_len, dir)) return FS_EFS2_END;
    // The ".." key also ends in 0 but is only 6 bytes long, so the length test keeps it out of
    // this branch.
    if (key_len >= 8 && key[key_len - 1] == 0) {
        // A long name's main record: the name is in the records after it.
        uint32_t n = 0;
        for (uint32_t i = 1;; ++i) {
            if (fs_db_cursor_next(c) != 0) break;
            uint8_t k[FS_EFS2_KEY_MAX];
            uint32_t kl = sizeof k;
            if (fs_db_cursor_key(c, k, &kl) != 0) break;
            // Pieces match the main key in all but the last byte, which counts up from 1. The
            // first record that does not fit ends the name and leaves the cursor on the next
            // entry, so this branch needs no further step.
            if (kl != key_len || memcmp(k, key, key_len - 1) != 0 || k[kl - 1] != uint8_t(i)) break;
            uint8_t v[FS_EFS2_VALUE_MAX];
            uint32_t vl = sizeof v;
            if (const int32_t r = fs_db_cursor_value(c, v, &vl); r != 0) return r;
            // Checked before the copy, so the joined name and its NUL fit the caller's buffer.
            if (vl == 0 || v[0] != 'L' || n + vl - 1 > FS_EFS2_NAME_MAX) ERR_FATAL_IN(kFile, dir, vl, n);
            memcpy(name + n, v + 1, vl - 1);
            n += vl - 1;
        }
        name[n] = '\0';
        return 0;
    }
    const uint32_t n = key_len - FS_EFS2_DIR_PREFIX;
    if (n == 0) {
        strcpy(name, ".");
    } else if (n == 1 && key[FS_EFS2_DIR_PREFIX] == 0) {
        strcpy(name, "..");
    } else {
        if (n > FS_EFS2_NAME_MAX) ERR_FATAL_IN(kFile, dir, n, 0);
        memcpy(name, key + FS_EFS2_DIR_PREFIX, n);
        name[n] = '\0';
    }
    fs_db_cursor_next(c);
    return 0;
}

int32_t fs_efs2_names_close(fs_db_cursor *c) {
    fs_db_cursor_close(c);
    return 0;
}
