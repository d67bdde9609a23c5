// The database: descent, leaf and internal-node changes with splits,
// merges and root changes, cursors kept on their records, and the group
// upgrade.
#include "fs_db.h"

#include <string.h>

#include "byteorder.h"
#include "err.h"
#include "fs_malloc.h"
#include "msg.h"

// Keeps records in a B+-tree of buffer-layer pages. A change descends from the root, noting page
// and position for each level in db->path, builds the new leaf content in g_scratch, and apply()
// writes it back, climbing to the parent while a split or merge changes that too. Lookups and
// cursor opens share the same descent and so overwrite the same path. g_scratch, g_separator and
// the path are single shared buffers, so one operation must finish before the next starts. Pages
// are taken one at a time and released before another is taken. The caller of a change supplies
// the transaction around it.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

fs_db fs_db_object;

namespace {

constexpr const char *kFile = "fs_db";
constexpr uint32_t kNone = FS_BUFFER_NONE;
constexpr uint32_t kHeader = FS_DB_HEADER;
// Bounds the page size fs_db_open() accepts, because g_scratch is sized from it. With 2048-byte
// pages the data area is 2030 bytes and the largest record 2 + 255 + 137 = 394, so content being
// changed reaches at most 2424 of the 4096 bytes.
constexpr uint32_t kMaxPage = 2048;
constexpr uint32_t kUpgradeStep = 2;
// Number of changed nodes after which upgrade() ends its transaction and begins another.
constexpr uint32_t kUpgradeBatch = 17;

// The content a change builds: up to a full data area plus one more record
// or separator unit.
uint8_t g_scratch[2 * kMaxPage];
// Carries one separator from split() to the parent or new root, or from the parent into a merged
// internal node. A length is one byte, so 255 is the longest and the 256 bytes hold it. The next
// split or merge overwrites it, so it must be copied into g_scratch first.
uint8_t g_separator[FS_DB_SEPARATOR_MAX + 10];

// Tells apply() whether a node may have shrunk: after Insert it doesn't look for a merge, after
// Replace or Remove it does.
enum class Change { Insert, Replace, Remove };

const fs_buffer_ops &ops(const fs_db *db) { return *db->buf->ops; }

// Orders by bytes, then by length, so "ab" sorts before "abc" and an empty key before every other.
// Leaf order, separators and descent all depend on this one ordering.
int compare(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen) {
    const uint32_t n = alen < blen ? alen : blen;
    const int c = n == 0 ? 0 : memcmp(a, b, n);
    if (c != 0) return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// ---- nodes ----------------------------------------------------------------------------
uint32_t used_of(const uint8_t *p) { return le16_get(p + FS_DB_OFF_USED); }
uint32_t next_of(const uint8_t *p) { return le32_get(p + FS_DB_OFF_NEXT); }
uint32_t prev_of(const uint8_t *p) { return le32_get(p + FS_DB_OFF_PREV); }
uint32_t group_of(const uint8_t *p) { return le32_get(p + FS_DB_OFF_GROUP); }
const uint8_t *data_of(const uint8_t *p) { return p + kHeader; }

// A leaf record's size; an internal unit's (separator and child).
uint32_t leaf_unit(const uint8_t *d) { return 2u + d[0] + d[1]; }
// Internal data starts with a bare 4-byte child pointer, so its units begin at offset 4. A unit
// with a 3-byte separator takes 1 + 3 + 4 = 8 bytes.
uint32_t inner_unit(const uint8_t *d) { return 1u + d[0] + 4u; }
uint32_t unit_at(const uint8_t *d, bool leaf) { return leaf ? leaf_unit(d) : inner_unit(d); }

// Returns the page still taken, so each call needs a release() once the pointer is no longer used.
// The level and used length are checked first because the scans that follow trust them to stay
// inside the page.
const uint8_t *take_node(fs_db *db, uint32_t page, uint32_t level) {
    const uint8_t *p = ops(db).take_read(db->buf, page);
    if (p[FS_DB_OFF_LEVEL] != level) ERR_FATAL_IN(kFile, page, p[FS_DB_OFF_LEVEL], level);
    if (used_of(p) > db->data_size) ERR_FATAL_IN(kFile, page, used_of(p), db->data_size);
    return p;
}

void release(fs_db *db, uint32_t page) { ops(db).release(db->buf, page); }

// Writes a whole node: its links, content, group and level.
void write_node(fs_db *db, uint32_t page, uint32_t prev, uint32_t next, uint32_t group, uint32_t level,
                const uint8_t *content, uint32_t len, bool fresh) {
    // Content must already have been split to fit. Stopping here keeps the copy below from running
    // past the page.
    if (len > db->data_size) ERR_FATAL_IN(kFile, page, len, 0);
    uint8_t *p = ops(db).take_write(db->buf, page, fresh ? 1 : 0, FS_BUFFER_WG_DB);
    le32_put(p + FS_DB_OFF_PREV, prev);
    le32_put(p + FS_DB_OFF_NEXT, next);
    le16_put(p + FS_DB_OFF_USED, uint16_t(len));
    p[10] = 0;
    p[11] = 0;
    le32_put(p + FS_DB_OFF_GROUP, group);
    p[16] = 0;
    p[FS_DB_OFF_LEVEL] = uint8_t(level);
    // An empty leaf comes with a null content pointer, as when the first root is created, so the
    // copy is skipped for length 0.
    if (len > 0) memmove(p + kHeader, content, len);
    release(db, page);
}

// Changes one link of a node.
void set_link(fs_db *db, uint32_t page, uint32_t offset, uint32_t value) {
    // The offset can name any 32-bit header field: upgrade() uses this for the group as well as
    // the links. The rest of the node stays as it was.
    uint8_t *p = ops(db).take_write(db->buf, page, 0, FS_BUFFER_WG_DB);
    le32_put(p + offset, value);
    release(db, page);
}

// The root and height as the buffer layer has them now (a rollback may
// have put back an older root).
void sync_root(fs_db *db) {
    const uint32_t root = ops(db).get_special(db->buf, FS_SPECIAL_DB_ROOT);
    if (root == db->root) return;
    db->root = root;
    const uint8_t *p = ops(db).take_read(db->buf, root);
    // Leaves are level 0, so the root's own level byte is the height. No separate height is stored
    // that could disagree after a rollback.
    db->height = p[FS_DB_OFF_LEVEL];
    release(db, root);
    if (db->height > FS_DB_MAX_HEIGHT) ERR_FATAL_IN(kFile, root, db->height, 0);
}

// ---- descent --------------------------------------------------------------------------
void descend(fs_db *db, const uint8_t *key, uint32_t klen) {
    sync_root(db);
    uint32_t page = db->root;
    // Counts from the height down to 0 inclusive; testing before the decrement keeps the unsigned
    // counter from wrapping inside the loop.
    for (uint32_t level = db->height + 1; level-- > 0;) {
        const uint8_t *p = take_node(db, page, level);
        const uint8_t *d = data_of(p);
        const uint32_t used = used_of(p);
        if (level == 0) {
            uint32_t off = 0;
            db->found = 0;
            while (off < used) {
                // The scan stops at the first record not below the key. That offset is the match
                // when found is set, and otherwise the place where an insert keeps the order,
                // which may be the end of the data.
                const int c = compare(d + off + 2, d[off], key, klen);
                if (c == 0) db->found = 1;
                if (c >= 0) break;
                off += leaf_unit(d + off);
            }
            db->path[0] = {page, off};
            release(db, page);
            return;
        }
        uint32_t off = 4, child = le32_get(d);
        while (off < used) {
            // A key equal to a separator goes to the right of it, since a separator may equal the
            // first key of its right child. With separators "c" and "m", key "c" takes the child
            // stored after "c" and the scan stops at "m".
            if (compare(d + off + 1, d[off], key, klen) > 0) break;
            child = le32_get(d + off + 1 + d[off]);
            off += inner_unit(d + off);
        }
        // The position is that of the unit after the child taken. A split of the child inserts its
        // new sibling there, and a merge removes the unit there, so both rely on this exact
        // offset.
        db->path[level] = {page, off};
        release(db, page);
        page = child;
    }
}

// ---- cursors --------------------------------------------------------------------------
template <typename F>
void each_cursor(fs_db *db, uint32_t page, F &&f) {
    for (fs_db_cursor &c : db->cursor)
        if (c.page == page && page != kNone) f(c);
}

// A cursor at the end of a node goes to the start of the next one that
// has records; at the very end it stays where it is.
void normalize(fs_db *db, fs_db_cursor &c) {
    // An emptied leaf that is its parent's last child is not merged away and stays in the chain,
    // so one step to the right may not be enough.
    for (;;) {
        const uint8_t *p = take_node(db, c.page, 0);
        const uint32_t used = used_of(p), next = next_of(p);
        release(db, c.page);
        if (c.offset < used || next == kNone) return;
        c.page = next;
        c.offset = 0;
    }
}

// Run after each successful change, so that a cursor left at a leaf's end moves onto the next
// leaf's first record at once. If it waited, a record inserted in front of that one would be taken
// for the cursor's own.
void normalize_all(fs_db *db) {
    for (fs_db_cursor &c : db->cursor)
        if (c.page != kNone) normalize(db, c);
}

// ---- changes --------------------------------------------------------------------------
uint32_t common_prefix(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen) {
    uint32_t n = 0;
    while (n < alen && n < blen && a[n] == b[n]) ++n;
    return n;
}

// The group is given to pages allocated during the change, for split halves and new roots. Nodes
// that already exist keep the group in their header.
struct Ctx {
    fs_db *db;
    uint32_t group;
};

// Splits the content in g_scratch (len > D) of the node at level between
// it and a new node to its right; the separator for the new node goes to
// g_separator. 0, or the allocation's error.
int32_t split(Ctx &x, uint32_t level, uint32_t len, uint32_t *new_page, uint32_t *sep_len) {
    fs_db *db = x.db;
    const bool leaf = level == 0;
    const uint32_t page = db->path[level].page;
    uint32_t fresh = kNone;
    // Allocation comes before any write of this split, so on failure this node and its neighbours
    // are untouched. Lower levels may already have been split, which is why the caller has to roll
    // back.
    if (const int32_t r = ops(db).allocate(db->buf, x.group, &fresh); r != 0) return r;
    const uint8_t *p = take_node(db, page, level);
    const uint32_t prev = prev_of(p), next = next_of(p), group = group_of(p);
    release(db, page);
    const uint8_t *s = g_scratch;
    const uint32_t half = len / 2;
    uint32_t left = leaf ? 0 : 4, last = 0;
    // Takes whole units until the left part reaches half. With 100-byte records and len 2100, half
    // is 1050, so left ends at 1100 and the right node gets 1000; last is then 1000, the start of
    // the left node's final record.
    while (left < half && left + unit_at(s + left, leaf) <= db->data_size) {
        last = left;
        left += unit_at(s + left, leaf);
    }
    if (left >= len) ERR_FATAL_IN(kFile, page, left, len);
    uint32_t right_at = left;
    if (leaf) {
        // The shortest prefix of the right node's first key that sorts
        // above the left node's last key.
        const uint32_t c = common_prefix(s + last + 2, s[last], s + left + 2, s[left]);
        *sep_len = c + 1;
        if (*sep_len > s[left]) ERR_FATAL_IN(kFile, page, c, s[left]);
        memcpy(g_separator, s + left + 2, *sep_len);
    } else {
        // The middle separator goes up; its child leads the new node.
        *sep_len = s[left];
        memcpy(g_separator, s + left + 1, *sep_len);
        right_at = left + 1 + s[left];   // its child pointer starts the right content
    }
    // Both halves are copied from g_scratch, so it must stay unchanged until the second write. The
    // left half keeps the old page, so the parent's pointer to it and the left neighbour's link
    // remain right.
    write_node(db, fresh, page, next, x.group, level, s + right_at, len - right_at, true);
    write_node(db, page, prev, fresh, group, level, s, left, false);
    if (next != kNone) set_link(db, next, FS_DB_OFF_PREV, fresh);
    if (leaf)
        each_cursor(db, page, [&](fs_db_cursor &c) {
            // Offsets already refer to the new content. With left at 1100, a cursor at 1150 goes
            // to offset 50 of the new node, and one at exactly 1100 to its first record.
            if (c.offset >= left) {
                c.page = fresh;
                c.offset -= left;
            }
        });
    *new_page = fresh;
    return 0;
}

// Builds in g_scratch the content of the node at level with the unit
// [separator, child] inserted at pos (extra = 0) or the unit at pos removed.
uint32_t parent_content(fs_db *db, uint32_t level, bool insert, uint32_t sep_len, uint32_t child) {
    const uint32_t page = db->path[level].page, pos = db->path[level].pos;
    const uint8_t *p = take_node(db, page, level);
    const uint8_t *d = data_of(p);
    const uint32_t used = used_of(p);
    uint32_t len = 0;
    // Everything before pos is kept, including the pointer to the child that was split or merged.
    // Only the unit for its right sibling is added or dropped.
    memcpy(g_scratch, d, pos);
    len = pos;
    if (insert) {
        g_scratch[len++] = uint8_t(sep_len);
        memcpy(g_scratch + len, g_separator, sep_len);
        len += sep_len;
        le32_put(g_scratch + len, child);
        len += 4;
        memcpy(g_scratch + len, d + pos, used - pos);
        len += used - pos;
    } else {
        const uint32_t skip = inner_unit(d + pos);
        memcpy(g_scratch + len, d + pos + skip, used - pos - skip);
        len += used - pos - skip;
    }
    release(db, page);
    return len;
}

// Puts the content of g_scratch (len) into the node at level after a
// change of kind, splitting, merging and changing the root as needed, up
// the path.
int32_t apply(Ctx &x, uint32_t level, uint32_t len, Change kind) {
    fs_db *db = x.db;
    // Each pass settles one level. A split or merge puts the parent's new content in g_scratch and
    // repeats one level up; otherwise the node is written and the loop ends.
    for (;;) {
        const bool leaf = level == 0;
        const uint32_t page = db->path[level].page;
        if (len > db->data_size) {
            uint32_t fresh = kNone, sep_len = 0;
            if (const int32_t r = split(x, level, len, &fresh, &sep_len); r != 0) return r;
            if (level == db->height) {
                if (db->height + 1 > FS_DB_MAX_HEIGHT) ERR_FATAL_IN(kFile, db->height, 0, 0);
                uint32_t root = kNone;
                if (const int32_t r = ops(db).allocate(db->buf, x.group, &root); r != 0) return r;
                uint32_t n = 0;
                // Both halves are on their pages by now, so g_scratch can be reused for the new
                // root: left child, separator, right child.
                le32_put(g_scratch, page);
                n = 4;
                g_scratch[n++] = uint8_t(sep_len);
                memcpy(g_scratch + n, g_separator, sep_len);
                n += sep_len;
                le32_put(g_scratch + n, fresh);
                n += 4;
                write_node(db, root, kNone, kNone, x.group, level + 1, g_scratch, n, true);
                ops(db).set_special(db->buf, FS_SPECIAL_DB_ROOT, root);
                db->root = root;
                db->height = level + 1;
                return 0;
            }
            len = parent_content(db, level + 1, true, sep_len, fresh);
            level += 1;
            kind = Change::Insert;
            continue;
        }
        const uint8_t *p = take_node(db, page, level);
        const uint32_t prev = prev_of(p), next = next_of(p), group = group_of(p);
        release(db, page);
        bool merged = false;
        // Only a node below a third of the data area (676 of 2030 bytes) looks for a merge, and
        // only with its right neighbour. The root has no parent entry to remove, so it is
        // excluded.
        if (kind != Change::Insert && len < db->merge_limit && next != kNone && level < db->height) {
            const fs_db_step &up = db->path[level + 1];
            const uint8_t *pp = take_node(db, up.page, level + 1);
            const uint32_t pused = used_of(pp);
            uint32_t sep_len = 0;
            // When the position is at the parent's end, this node is the last child and its right
            // neighbour hangs under another parent. Merging them would need changes on a second
            // path, so the node is left small.
            if (up.pos < pused) {
                const uint8_t *u = data_of(pp) + up.pos;
                sep_len = u[0];
                memcpy(g_separator, u + 1, sep_len);
                if (le32_get(u + 1 + sep_len) != next) ERR_FATAL_IN(kFile, page, next, up.page);
            }
            release(db, up.page);
            if (up.pos < pused) {
                const uint8_t *r = take_node(db, next, level);
                const uint32_t rused = used_of(r), rnext = next_of(r), rgroup = group_of(r);
                const uint32_t pulled = leaf ? 0 : 1 + sep_len;   // the parent's separator comes down
                // The joined size must stay under two thirds (1353 of 2030 bytes), which leaves
                // room before the next split. An empty leaf merges whatever the neighbour's size,
                // since the result is just the neighbour's content.
                if (len == 0 || len + pulled + rused < db->split_limit) {
                    uint32_t n = len;
                    if (!leaf) {
                        // The right node begins with a bare child pointer. Putting the parent's
                        // separator in front of it makes a normal unit, so the joined content
                        // keeps its format.
                        g_scratch[n++] = uint8_t(sep_len);
                        memcpy(g_scratch + n, g_separator, sep_len);
                        n += sep_len;
                    }
                    memcpy(g_scratch + n, data_of(r), rused);
                    release(db, next);
                    if (leaf)
                        each_cursor(db, next, [&](fs_db_cursor &c) {
                            // Here n is still the length in front of the pulled records, so a
                            // cursor at offset 40 of the right leaf moves to n + 40. This has to
                            // happen before n grows by rused.
                            c.page = page;
                            c.offset += n;
                        });
                    n += rused;
                    write_node(db, page, prev, rnext, group, level, g_scratch, n, false);
                    if (rnext != kNone) set_link(db, rnext, FS_DB_OFF_PREV, page);
                    ops(db).free_page(db->buf, next, rgroup);
                    merged = true;
                } else {
                    release(db, next);
                }
            }
        }
        if (merged) {
            // The left page survives and the right one was freed, so the parent loses the
            // separator and the pointer to the right page. The parent may now be small itself and
            // is treated as a removal.
            len = parent_content(db, level + 1, false, 0, 0);
            level += 1;
            kind = Change::Remove;
            continue;
        }
        write_node(db, page, prev, next, group, level, g_scratch, len, false);
        // Four bytes are a lone child pointer with no separator. The child becomes the root and
        // the tree loses one level, which undoes the growth made when a root split.
        if (level == db->height && level > 0 && len == 4) {
            // An internal root with one child left: the child is the root.
            const uint32_t child = le32_get(g_scratch);
            ops(db).set_special(db->buf, FS_SPECIAL_DB_ROOT, child);
            ops(db).free_page(db->buf, page, group);
            db->root = child;
            db->height = level - 1;
        }
        return 0;
    }
}

void check_record(const fs_db *db, uint32_t klen, uint32_t vlen) {
    // Both lengths are stored in one byte each. The half-page limit lets two records fit in a node
    // so that a split can divide them; with 2048-byte pages it is 1015, above the largest record
    // of 394, so it matters only for smaller pages. A breach is fatal, not an error result.
    if (vlen > FS_DB_MAX_VALUE || klen > 255 || klen + vlen + 2 > db->data_size / 2) ERR_FATAL_IN(kFile, klen, vlen, 0);
}

int32_t change_leaf(fs_db *db, const uint8_t *key, uint32_t klen, const uint8_t *value, uint32_t vlen,
                    uint32_t group, Change kind) {
    if (kind != Change::Remove) check_record(db, klen, vlen);
    descend(db, key, klen);
    const bool found = db->found != 0;
    // Insert needs the key to be absent, replace and delete need it present. The return comes
    // before anything is changed.
    if (kind == Change::Insert ? found : !found) return -1;
    const uint32_t page = db->path[0].page, pos = db->path[0].pos;
    const uint8_t *p = take_node(db, page, 0);
    const uint8_t *d = data_of(p);
    const uint32_t used = used_of(p);
    const uint32_t old_len = kind == Change::Insert ? 0 : leaf_unit(d + pos);
    uint32_t len = pos;
    memcpy(g_scratch, d, pos);
    uint32_t new_len = 0;
    if (kind != Change::Remove) {
        g_scratch[len] = uint8_t(klen);
        g_scratch[len + 1] = uint8_t(vlen);
        if (klen > 0) memcpy(g_scratch + len + 2, key, klen);
        if (vlen > 0) memcpy(g_scratch + len + 2 + klen, value, vlen);
        new_len = 2 + klen + vlen;
        len += new_len;
    }
    // Appends the records after the change. For an insert old_len is 0, so none is skipped;
    // otherwise the old record is left out.
    memcpy(g_scratch + len, d + pos + old_len, used - pos - old_len);
    len += used - pos - old_len;
    release(db, page);
    // Cursors keep their records: those after the change move with them.
    each_cursor(db, page, [&](fs_db_cursor &c) {
        // Replacing a 20-byte record with a 30-byte one moves a later cursor from 100 to 110. A
        // cursor on a deleted record keeps its offset and so shows the following record, without a
        // call to next. This must precede apply(), whose splits and merges read offsets in the new
        // content.
        if (c.offset > pos || (c.offset == pos && kind == Change::Insert)) c.offset = c.offset + new_len - old_len;
    });
    Ctx x{db, group};
    const int32_t r = apply(x, 0, len, kind);
    if (r == 0) normalize_all(db);
    return r;
}

// ---- the group upgrade ----------------------------------------------------------------
void upgrade(fs_db *db) {
    MSG_LOG(MSG_LVL_HIGH, "fs_db: moving every node to group 0");
    const fs_buffer_ops &o = ops(db);
    o.begin(db->buf);
    uint32_t changed = 0, first = db->root;
    // Walks every level from the root down along the next links, starting from the leftmost node.
    // Page numbers and links don't change, so ending a transaction midway leaves a whole tree; 40
    // changed nodes are spread over transactions of 17, 17 and 6.
    for (uint32_t level = db->height + 1; level-- > 0;) {
        uint32_t next_first = kNone;
        for (uint32_t page = first; page != kNone;) {
            const uint8_t *p = take_node(db, page, level);
            const uint32_t next = next_of(p), group = group_of(p);
            // Remembers the leftmost child while its parent is at hand, as the start of the walk
            // one level down.
            if (level > 0 && page == first) next_first = le32_get(data_of(p));
            release(db, page);
            // Nodes already in group 0 are passed over, so a repeated run only writes those that
            // remain.
            if (group != 0) {
                set_link(db, page, FS_DB_OFF_GROUP, 0);
                if (++changed % kUpgradeBatch == 0) {
                    o.end(db->buf);
                    o.begin(db->buf);
                }
            }
            page = next;
        }
        first = next_first;
    }
    o.end(db->buf);
    MSG_LOG(MSG_LVL_HIGH, "fs_db: %u nodes moved to group 0", changed);
}

fs_db_cursor &live_cursor(fs_db_cursor *c) {
    // Using a null or closed cursor is fatal, and so is closing one twice.
    if (c == nullptr || c->page == kNone) ERR_FATAL_IN(kFile, err_ptr_word(c), 0, 0);
    return *c;
}

// The cursor's record in its node (normalized); false at the end.
template <typename F>
bool with_record(fs_db_cursor &c, F &&f) {
    fs_db *db = c.db;
    // The cursor may stand at a leaf's end, as after a step past the last record, so it is moved
    // on first. The pointer handed to f is valid only during the call, because the page is
    // released right after.
    normalize(db, c);
    const uint8_t *p = take_node(db, c.page, 0);
    const bool at = c.offset < used_of(p);
    if (at) f(data_of(p) + c.offset);
    release(db, c.page);
    return at;
}

int32_t copy_out(const uint8_t *src, uint32_t len, uint8_t *buffer, uint32_t *size) {
    // On a short buffer *size is left as it was, so the caller isn't told the length needed.
    // fs_db_lookup() differs: it copies what fits and reports the full length.
    if (*size < len) return FS_DB_CURSOR_SMALL;
    if (len > 0) memcpy(buffer, src, len);
    *size = len;
    return 0;
}

}  // namespace

// Clears the whole object, open cursors included, so it comes before any other call on db.
// Creating the root and running the upgrade use transactions of their own.
int32_t fs_db_open(fs_db *db, fs_buffer *buf) {
    memset(static_cast<void *>(db), 0, sizeof *db);
    db->buf = buf;
    const uint32_t p = buf->ops->page_size(buf);
    if (p > kMaxPage || p <= kHeader) ERR_FATAL_IN(kFile, p, 0, 0);
    db->data_size = p - kHeader;
    db->split_limit = 2 * db->data_size / 3;
    db->merge_limit = db->data_size / 3;
    for (uint32_t i = 0; i < FS_DB_CURSORS; ++i) db->cursor[i] = {db, i, kNone, 0};
    // No real root equals this value, so sync_root() below is sure to load the root and its
    // height. The zero left by memset could match a root on page 0 and skip that.
    db->root = kNone;
    if (buf->ops->get_special(buf, FS_SPECIAL_DB_ROOT) == kNone) {
        buf->ops->begin(buf);
        uint32_t root = kNone;
        if (buf->ops->allocate(buf, 0, &root) != 0) ERR_FATAL_IN(kFile, 0, 0, 0);
        write_node(db, root, kNone, kNone, 0, 0, nullptr, 0, true);
        buf->ops->set_special(buf, FS_SPECIAL_DB_ROOT, root);
        buf->ops->end(buf);
    }
    sync_root(db);
    if (fs_upgrade_test(kUpgradeStep)) {
        upgrade(db);
        // Cleared only after upgrade() has returned, so a run cut short is still pending at the
        // next open.
        fs_upgrade_clear(kUpgradeStep);
    }
    return 0;
}

int32_t fs_db_lookup(fs_db *db, const uint8_t *key, uint32_t key_len, uint8_t *value, uint32_t *size) {
    descend(db, key, key_len);
    if (!db->found) return FS_DB_NOT_FOUND;
    const uint32_t page = db->path[0].page;
    const uint8_t *d = data_of(take_node(db, page, 0)) + db->path[0].pos;
    const uint32_t vlen = d[1];
    const uint32_t n = vlen < *size ? vlen : *size;
    if (n > 0) memcpy(value, d + 2 + d[0], n);
    release(db, page);
    // Decided before *size is overwritten with the value's length. A 10-byte value with *size 4
    // copies 4 bytes, sets *size to 10 and returns -1036.
    const bool fits = *size >= vlen;
    *size = vlen;
    return fits ? 0 : FS_DB_TOO_SMALL;
}

int32_t fs_db_insert(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value, uint32_t value_len,
                     uint32_t group) {
    return change_leaf(db, key, key_len, value, value_len, group, Change::Insert);
}

int32_t fs_db_replace(fs_db *db, const uint8_t *key, uint32_t key_len, const uint8_t *value, uint32_t value_len,
                      uint32_t group) {
    return change_leaf(db, key, key_len, value, value_len, group, Change::Replace);
}

int32_t fs_db_delete(fs_db *db, const uint8_t *key, uint32_t key_len) {
    // Removing only shrinks nodes, so no page is allocated and the group passed here is not used.
    return change_leaf(db, key, key_len, nullptr, 0, 0, Change::Remove);
}

fs_db_cursor *fs_db_cursor_open(fs_db *db, const uint8_t *key, uint32_t key_len) {
    fs_db_cursor *c = nullptr;
    for (fs_db_cursor &k : db->cursor)
        if (k.page == kNone) {
            c = &k;
            break;
        }
    if (c == nullptr) return nullptr;
    descend(db, key, key_len);
    // Setting the page is what marks the slot as open. A key above all records still gives a
    // cursor; it stands at the end, and reading it returns -32768.
    c->page = db->path[0].page;
    c->offset = db->path[0].pos;
    normalize(db, *c);
    return c;
}

int32_t fs_db_cursor_key(fs_db_cursor *c, uint8_t *buffer, uint32_t *size) {
    int32_t r = FS_DB_CURSOR_END;
    with_record(live_cursor(c), [&](const uint8_t *d) { r = copy_out(d + 2, d[0], buffer, size); });
    return r;
}

int32_t fs_db_cursor_value(fs_db_cursor *c, uint8_t *buffer, uint32_t *size) {
    int32_t r = FS_DB_CURSOR_END;
    with_record(live_cursor(c), [&](const uint8_t *d) { r = copy_out(d + 2 + d[0], d[1], buffer, size); });
    return r;
}

int32_t fs_db_cursor_next(fs_db_cursor *c) {
    fs_db_cursor &k = live_cursor(c);
    uint32_t step = 0;
    if (!with_record(k, [&](const uint8_t *d) { step = leaf_unit(d); })) return -1;
    k.offset += step;
    // The empty call only moves the cursor to the next leaf when needed and reports whether a
    // record is there. At the end the cursor stays open, and further calls return -1 again.
    return with_record(k, [](const uint8_t *) {}) ? 0 : -1;
}

void fs_db_cursor_close(fs_db_cursor *c) {
    live_cursor(c).page = kNone;
}

uint32_t fs_db_height(fs_db *db) {
    // A rollback may have restored an older root since the last descent, so the height is
    // refreshed before it is returned.
    sync_root(db);
    return db->height;
}
