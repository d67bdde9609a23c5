// The database over the buffer layer and the real page manager on the
// NAND model, and what its tests share: operations in one transaction,
// a full scan through a cursor, and the pages the tree holds.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "byteorder.h"
#include "fs_buffer_testing.h"
#include "fs_db.h"

namespace fs_db_testing {

using Bytes = std::string;

struct DbStack : fs_buffer_testing::Stack {
    fs_db *db = nullptr;
    explicit DbStack(bool read_only = false) : Stack(read_only) {
        if (b != nullptr && fs_db_open(&fs_db_object, b) == 0) db = &fs_db_object;
    }
    static const uint8_t *u(const Bytes &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
    int32_t insert(const Bytes &k, const Bytes &v, uint32_t group = 0) {
        return fs_db_insert(db, u(k), uint32_t(k.size()), u(v), uint32_t(v.size()), group);
    }
    int32_t replace(const Bytes &k, const Bytes &v, uint32_t group = 0) {
        return fs_db_replace(db, u(k), uint32_t(k.size()), u(v), uint32_t(v.size()), group);
    }
    int32_t remove(const Bytes &k) { return fs_db_delete(db, u(k), uint32_t(k.size())); }
    // The value, or "<absent>".
    Bytes lookup(const Bytes &k) {
        uint8_t v[FS_DB_MAX_VALUE];
        uint32_t size = sizeof v;
        if (fs_db_lookup(db, u(k), uint32_t(k.size()), v, &size) != 0) return "<absent>";
        return Bytes(reinterpret_cast<char *>(v), size);
    }
    // Every record in cursor order.
    std::vector<std::pair<Bytes, Bytes>> scan(const Bytes &from = "") {
        std::vector<std::pair<Bytes, Bytes>> out;
        fs_db_cursor *c = fs_db_cursor_open(db, u(from), uint32_t(from.size()));
        if (c == nullptr) return out;
        for (;;) {
            uint8_t k[256], v[256];
            uint32_t ks = sizeof k, vs = sizeof v;
            if (fs_db_cursor_key(c, k, &ks) != 0 || fs_db_cursor_value(c, v, &vs) != 0) break;
            out.emplace_back(Bytes(reinterpret_cast<char *>(k), ks), Bytes(reinterpret_cast<char *>(v), vs));
            if (fs_db_cursor_next(c) != 0) break;
        }
        fs_db_cursor_close(c);
        return out;
    }
    // The pages of the tree, from the root down every level's chain.
    std::set<uint32_t> tree_pages() {
        std::set<uint32_t> pages;
        uint32_t first = special(FS_SPECIAL_DB_ROOT);
        for (;;) {
            uint32_t down = FS_BUFFER_NONE;
            for (uint32_t p = first; p != FS_BUFFER_NONE;) {
                pages.insert(p);
                const uint8_t *n = ops()->take_read(b, p);
                const uint32_t next = le32_get(n + FS_DB_OFF_NEXT);
                if (p == first && n[FS_DB_OFF_LEVEL] > 0) down = le32_get(n + FS_DB_HEADER);
                ops()->release(b, p);
                p = next;
            }
            if (down == FS_BUFFER_NONE) return pages;
            first = down;
        }
    }
};

}  // namespace fs_db_testing
