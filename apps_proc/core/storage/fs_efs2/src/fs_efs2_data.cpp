// File data: the pointer tree of a regular file (13 direct pages, then
// trees of 1, 2 and 3 levels of pointer pages), reads, writes with page
// allocation, truncation, and the release of detached trees across
// transactions.
#include "fs_efs2_internal.h"

#include <algorithm>

#include "fs_util.h"

namespace efs2 {

namespace {

constexpr uint32_t kSizeLimit = 0xFFFFFFFFu;

// Where a page index lies in the tree: depth 0 (direct) to 3, the inode
// pointer and the index in each pointer page below it.
struct Path {
    uint32_t depth;
    uint32_t slot;
    uint32_t index[3];
};

bool locate(uint64_t idx, Path *out) {
    if (idx < EFS2_DIRECT) {
        *out = {0, uint32_t(idx), {}};
        return true;
    }
    idx -= EFS2_DIRECT;
    for (uint32_t d = 1; d <= 3; ++d) {
        if (idx < g.capacity[d]) {
            out->depth = d;
            out->slot = EFS2_DIRECT + d - 1;
            const uint32_t mask = g.ptrs - 1;
            for (uint32_t l = 0; l < d; ++l) out->index[l] = uint32_t(idx >> (g.ptr_shift * (d - 1 - l))) & mask;
            return true;
        }
        idx -= g.capacity[d];
    }
    return false;
}

// The number of data pages the tree can reach.
uint64_t reach() { return g.capacity[0] + g.capacity[1] + g.capacity[2] + g.capacity[3]; }

uint32_t entry(uint32_t page, uint32_t i) {
    const uint32_t v = le32_get(bops().take_read(g.b, page) + 4 * i);
    bops().release(g.b, page);
    return v;
}

void set_entry(uint32_t page, uint32_t i, uint32_t value, uint32_t write_group) {
    le32_put(bops().take_write(g.b, page, 0, write_group) + 4 * i, value);
    bops().release(g.b, page);
}

// A new page for the tree: a pointer page reads all "none".
int32_t new_page(efs2_inode &n, bool pointer, uint32_t *out) {
    if (const int32_t r = bops().allocate(g.b, n.group, out); r != 0) return r;
    if (pointer) {
        // A page the cache still holds comes back with its old bytes.
        memset(bops().take_write(g.b, *out, 1, FS_BUFFER_WG_INODE), 0xFF, g.page_size);
        bops().release(g.b, *out);
    }
    ++n.pages;
    return 0;
}

// The data page of idx, allocating the path to it; *fresh when new.
int32_t page_for_write(efs2_inode &n, uint64_t idx, uint32_t *page, bool *fresh) {
    Path path;
    if (!locate(idx, &path)) ERR_FATAL_IN(kFile, uint32_t(idx), 0, 0);
    *fresh = false;
    uint32_t cur = n.ptr[path.slot];
    if (cur == kNone) {
        if (const int32_t r = new_page(n, path.depth > 0, &cur); r != 0) return r;
        n.ptr[path.slot] = cur;
        *fresh = path.depth == 0;
    }
    for (uint32_t l = 0; l < path.depth; ++l) {
        uint32_t child = entry(cur, path.index[l]);
        if (child == kNone) {
            const bool pointer = l + 1 < path.depth;
            if (const int32_t r = new_page(n, pointer, &child); r != 0) return r;
            set_entry(cur, path.index[l], child, FS_BUFFER_WG_INODE);
            *fresh = !pointer;
        }
        cur = child;
    }
    *page = cur;
    return 0;
}

// The data page of idx, or none for a hole.
uint32_t page_for_read(const efs2_inode &n, uint64_t idx) {
    Path path;
    if (!locate(idx, &path)) return kNone;
    uint32_t cur = n.ptr[path.slot];
    for (uint32_t l = 0; l < path.depth && cur != kNone; ++l) cur = entry(cur, path.index[l]);
    return cur;
}

// ---- truncation -----------------------------------------------------------------------
uint64_t span_below(uint32_t level) {   // data pages under one entry of a level page
    uint64_t s = 1;
    for (uint32_t l = 1; l < level; ++l) s *= g.ptrs;
    return s;
}

uint32_t count_tree(uint32_t page, uint32_t level) {
    if (level == 0) return 1;
    uint32_t count = 1;
    for (uint32_t j = 0; j < g.ptrs; ++j)
        if (const uint32_t c = entry(page, j); c != kNone) count += count_tree(c, level - 1);
    return count;
}

uint32_t free_whole(uint32_t page, uint32_t level, uint32_t group) {
    if (level == 0) {
        bops().free_page(g.b, page, group);
        return 1;
    }
    const uint32_t count = count_tree(page, level);
    bops().free_tree(g.b, page, level, count, group);
    return count;
}

// A shrinking truncation is one transaction, so that a cut leaves the
// file whole or cut, never its old size over a tail partly gone. Its size
// stays bounded however much goes: each pointer page on the path of the new
// end is written once, the data pages past the end go back to the bitmap,
// and each subtree wholly past the end goes whole to the buffer layer's
// queue of trees to free (one entry, whatever its size).
struct Shrink {
    efs2_inode &n;
    uint64_t keep;   // data pages kept

    // The entries of page (at level) past the end: freed, then cleared in
    // one write of the page; the one across the end is descended.
    void descend(uint32_t page, uint32_t level, uint64_t start) {
        const uint64_t child_span = span_below(level);
        uint32_t first_gone = g.ptrs;
        for (uint32_t j = 0; j < g.ptrs; ++j) {
            const uint64_t cs = start + j * child_span;
            if (cs + child_span <= keep) continue;
            const uint32_t child = entry(page, j);
            if (child == kNone) continue;
            if (keep <= cs) {
                n.pages -= free_whole(child, level - 1, n.group);
                if (first_gone == g.ptrs) first_gone = j;
            } else {
                descend(child, level - 1, cs);
            }
        }
        if (first_gone == g.ptrs) return;
        uint8_t *p = bops().take_write(g.b, page, 0, FS_BUFFER_WG_DB);
        for (uint32_t j = first_gone; j < g.ptrs; ++j) le32_put(p + 4 * j, kNone);
        bops().release(g.b, page);
    }

    void run() {
        for (uint32_t i = 0; i < EFS2_DIRECT; ++i) {
            if (i < keep || n.ptr[i] == kNone) continue;
            bops().free_page(g.b, n.ptr[i], n.group);
            n.ptr[i] = kNone;
            --n.pages;
        }
        uint64_t start = EFS2_DIRECT;
        for (uint32_t level = 1; level <= 3; ++level) {
            uint32_t &root = n.ptr[EFS2_DIRECT + level - 1];
            const uint64_t span = g.capacity[level];
            if (root != kNone) {
                if (keep <= start) {
                    n.pages -= free_whole(root, level, n.group);
                    root = kNone;
                } else if (keep < start + span) {
                    descend(root, level, start);
                }
            }
            start += span;
        }
    }
};

// ---- release of detached trees ------------------------------------------------------------
struct Release {
    uint32_t step;
    uint32_t released = 0;

    void page(uint32_t p) {
        if (g.info.release_restart != 0) bops().mark_free(g.b, p);
        else bops().free_page(g.b, p, g.info.release_group);
        ++released;
        if (bops().too_large(g.b) != 0) {
            g.info.release_restart = 1;
            write_info();
            bops().partial_flush(g.b);
        }
    }

    // Every page at level step - 1 below p, which sits at level.
    void level(uint32_t p, uint32_t at) {
        for (uint32_t j = 0; j < g.ptrs; ++j) {
            const uint32_t c = entry(p, j);
            if (c == kNone) continue;
            if (at == step) page(c);
            else level(c, at - 1);
        }
    }
};

}  // namespace

void run_pending_release() {
    while (g.info.release_step != 0) {
        Release r{g.info.release_step};
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t root = g.info.release_root[k], height = k + 1;
            if (root == kNone || r.step - 1 > height) continue;
            if (r.step - 1 == height) r.page(root);
            else r.level(root, height);
        }
        const uint32_t next = r.step >= 4 ? 0 : r.step + 1;
        g.info.release_step = uint8_t(next);
        g.info.release_restart = 0;
        if (next == 0) {
            for (uint32_t &root : g.info.release_root) root = kNone;
            g.info.release_group = 0;
        }
        write_info();
        if (r.released != 0 && next != 0) {
            bops().end(g.b);
            bops().begin(g.b);
        }
    }
}

int32_t write_data(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count) {
    efs2_inode &n = ino(v);
    touch(v);
    const uint8_t *from = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const uint64_t idx = position >> g.page_shift;
        const uint32_t offset = uint32_t(position & (g.page_size - 1));
        const uint32_t step = g.page_size - offset < count - done ? g.page_size - offset : count - done;
        uint32_t page;
        bool fresh;
        if (const int32_t r = page_for_write(n, idx, &page, &fresh); r != 0) return r;
        // A whole page written needs nothing of its old bytes (so that a
        // page the flash cannot read can be written over).
        const bool whole = step == g.page_size;
        if (!fresh && !whole && fs_buffer_load_data(g.b, page) != 0) return err(EFS_EIO);
        uint8_t *p = bops().take_write(g.b, page, fresh || whole ? 1 : 0, FS_BUFFER_WG_DATA);
        if (fresh && !whole) memset(p, 0, g.page_size);
        memcpy(p + offset, from + done, step);
        bops().release(g.b, page);
        position += step;
        done += step;
        if (position > n.size) n.size = uint32_t(position);
    }
    return int32_t(done);
}

int32_t file_write_in(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count, uint32_t flags) {
    efs2_inode &n = ino(v);
    if ((flags & EFS_O_APPEND) != 0) position = n.size;
    // One call moves at most 16 pages. The size is a 32-bit word, and
    // the tree reaches only so far: keep the bytes that stay inside both.
    const uint32_t most = g.page_size * EFS2_WRITE_PAGES;
    if (count > most) count = most;
    const uint64_t limit = std::min<uint64_t>(kSizeLimit, reach() << g.page_shift);
    if (position >= limit) return 0;
    if (count > limit - position) count = uint32_t(limit - position);
    if (count == 0) return 0;
    return write_data(v, position, buffer, count);
}

int32_t file_write(fs_vnode *v, uint64_t position, const void *buffer, uint32_t count, uint32_t flags) {
    begin();
    return finish(file_write_in(v, position, buffer, count, flags));
}

int32_t file_read(fs_vnode *v, uint64_t position, void *buffer, uint32_t count) {
    const efs2_inode &n = ino(v);
    if (position >= n.size) return 0;
    const uint32_t most = g.page_size * EFS2_WRITE_PAGES;
    if (count > most) count = most;
    if (count > n.size - position) count = uint32_t(n.size - position);
    uint8_t *to = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const uint64_t idx = position >> g.page_shift;
        const uint32_t offset = uint32_t(position & (g.page_size - 1));
        const uint32_t step = g.page_size - offset < count - done ? g.page_size - offset : count - done;
        const uint32_t page = page_for_read(n, idx);
        if (page == kNone) {
            memset(to + done, 0, step);
        } else {
            // What was read before the page the flash cannot read is
            // returned; the next call reports the error.
            if (fs_buffer_load_data(g.b, page) != 0) return done != 0 ? int32_t(done) : err(EFS_EIO);
            memcpy(to + done, bops().take_read(g.b, page) + offset, step);
            bops().release(g.b, page);
        }
        position += step;
        done += step;
    }
    return int32_t(done);
}

int32_t truncate_data(fs_vnode *v, uint32_t size) {
    efs2_inode &n = ino(v);
    if (is_special(n.mode)) ERR_FATAL_IN(kFile, n.mode, 0, 0);
    touch(v);
    if (size == 0) {
        for (uint32_t i = 0; i < EFS2_DIRECT; ++i) {
            if (n.ptr[i] == kNone) continue;
            bops().free_page(g.b, n.ptr[i], n.group);
            n.ptr[i] = kNone;
        }
        if (g.info.release_step == 0) {
            g.info.release_step = 1;
            g.info.release_restart = 0;
            g.info.release_group = n.group;
            for (uint32_t k = 0; k < 3; ++k) {
                g.info.release_root[k] = n.ptr[EFS2_DIRECT + k];
                n.ptr[EFS2_DIRECT + k] = kNone;
            }
            g.info_changed = true;
        } else {
            // A release is already waiting in this transaction: these trees
            // go to the buffer layer's queue instead.
            for (uint32_t k = 0; k < 3; ++k) {
                uint32_t &root = n.ptr[EFS2_DIRECT + k];
                if (root != kNone) free_whole(root, k + 1, n.group);
                root = kNone;
            }
        }
        n.pages = 0;
        n.size = 0;
    } else if (size < n.size) {
        Shrink{n, (uint64_t(size) + g.page_size - 1) >> g.page_shift}.run();
        // The cut page keeps zeros past the end, so that a later growth
        // reads zeros there and not the bytes cut off.
        const uint32_t offset = size & (g.page_size - 1);
        if (const uint32_t page = offset != 0 ? page_for_read(n, size >> g.page_shift) : kNone; page != kNone) {
            if (fs_buffer_load_data(g.b, page) != 0) return err(EFS_EIO);
            memset(bops().take_write(g.b, page, 0, FS_BUFFER_WG_DATA) + offset, 0, g.page_size - offset);
            bops().release(g.b, page);
        }
        n.size = size;
    } else {
        n.size = size;
    }
    return 0;
}

int32_t file_truncate(fs_vnode *v, uint32_t size) {
    if (is_special(ino(v).mode)) ERR_FATAL_IN(kFile, ino(v).mode, 0, 0);
    begin();
    return finish(truncate_data(v, size));
}

}  // namespace efs2
