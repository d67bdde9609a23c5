// The factory-image loader, and the golden-copy marker.
//
// The loader first plans with reads only (the header, the bitmap pages,
// the bad blocks): an image that does not fit this partition leaves it
// untouched. Then it writes the page-table pages, each once to its final
// page in ascending order, and the first superblock.
#include "fs_factory.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "byteorder.h"
#include "efs.h"
#include "err.h"
#include "fs_pm_msg.h"
#include "fs_pm_ptable.h"

namespace {

constexpr const char *kFile = "fs_factory";
constexpr uint32_t kTagPtable = 7, kTagErase = 9;
constexpr int32_t kNone = -1;

struct PageBuffer {
    uint8_t *p;
    explicit PageBuffer(uint32_t size) : p(static_cast<uint8_t *>(::operator new(size, std::align_val_t(128)))) {}
    ~PageBuffer() { ::operator delete(p, std::align_val_t(128)); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
};

uint32_t log2_of(uint32_t v) {
    uint32_t n = 0;
    while ((1u << n) < v) ++n;
    return n;
}

struct Geometry {
    uint32_t page, ppb, blocks, shift;
    uint32_t data_end;       // pages
    uint32_t pt_start, pt_end;
    uint32_t log_first;      // block
};

bool bad(fs_device_t dev, uint32_t block) { return fs_device_bad_block_check(dev, block) == FS_DEVICE_BAD_BLOCK; }

// The page table's shape, as the page table computes it from the superblock.
struct Shape {
    uint32_t max_level, k;
    uint32_t shift[FS_PTABLE_LEVELS], mask[FS_PTABLE_LEVELS], upper[FS_PTABLE_LEVELS];
    uint32_t index(uint32_t key, uint32_t level) const { return (key & mask[level]) >> shift[level]; }
};

Shape shape_of(uint32_t levels, uint32_t entries) {
    Shape s{};
    s.k = log2_of(entries);
    s.max_level = levels - 1;
    for (uint32_t i = 0; i < FS_PTABLE_LEVELS; ++i) {
        s.shift[i] = i <= s.max_level ? (s.max_level - i) * s.k : 0;
        s.mask[i] = i <= s.max_level ? (entries - 1) << s.shift[i] : 0;
    }
    for (uint32_t i = 0; i < FS_PTABLE_LEVELS; ++i) {
        uint32_t below = 0;
        for (uint32_t l = i; l <= s.max_level; ++l) below |= s.mask[l];
        s.upper[i] = ~below;
    }
    return s;
}

// A tree page: table, level (1..max_level), page key.
using TreeKey = std::tuple<uint32_t, uint32_t, uint32_t>;

uint32_t tree_id(const TreeKey &t) {
    return FS_PTABLE_ID_BIT | std::get<0>(t) << 29 | std::get<1>(t) << 26 | std::get<2>(t) >> 6;
}

// The tree pages a table needs: those above a leaf entry that is not -1.
std::vector<TreeKey> needed(const std::vector<int32_t> &leaves, uint32_t table, const Shape &sh) {
    std::vector<TreeKey> out;
    for (uint32_t level = 1; level <= sh.max_level; ++level) {
        uint32_t last = 0;
        bool any = false;
        for (uint32_t key = 0; key < leaves.size(); ++key) {
            if (leaves[key] == kNone) continue;
            const uint32_t pk = key & sh.upper[level];
            if (any && pk == last) continue;
            out.emplace_back(table, level, pk);
            last = pk;
            any = true;
        }
    }
    return out;
}

// The next good page of the page-table region from page (itself when good).
bool next_pt_page(fs_device_t dev, const Geometry &g, uint32_t *page) {
    while (*page < g.pt_end) {
        if ((*page & ((1u << g.shift) - 1)) != 0 || !bad(dev, *page >> g.shift)) return true;
        *page += 1u << g.shift;
    }
    return false;
}

}  // namespace

extern "C" {

int32_t fs_factory_load(fs_super *s, fs_device_t dev) {
    Geometry g{};
    g.page = fs_device_page_size(dev);
    g.ppb = fs_device_pages_per_block(dev);
    g.blocks = fs_device_block_count(dev);
    g.shift = s->block_shift;
    const uint32_t total_pages = g.blocks << g.shift;

    // 1. The header, in page 0 of the first good block.
    uint32_t hb = 0;
    while (hb < g.blocks && bad(dev, hb)) ++hb;
    if (hb == g.blocks) return -1;
    uint8_t *h = s->page;
    if (fs_device_read_page(dev, hb << g.shift, h, 0, 0) != 0) return -1;
    if (le32_get(h + FS_FACTORY_OFF_MAGIC1) != FS_FACTORY_MAGIC1 || le32_get(h + FS_FACTORY_OFF_MAGIC2) != FS_FACTORY_MAGIC2)
        return -1;
    const uint32_t version = le16_get(h + FS_FACTORY_OFF_VERSION), super_version = le16_get(h + FS_FACTORY_OFF_SUPER_VERSION);
    if (version != FS_FACTORY_VERSION || super_version >= FS_FACTORY_SUPER_LIMIT) {
        MSG_LOG(MSG_LVL_ERROR, "factory image version %d, superblock version %d: not adopted", version, super_version);
        return -1;
    }
    const uint32_t ppb = le32_get(h + FS_FACTORY_OFF_PPB), page = le32_get(h + FS_FACTORY_OFF_PAGE_SIZE),
                   blocks = le32_get(h + FS_FACTORY_OFF_BLOCKS);
    if (ppb != g.ppb || page != g.page || blocks != g.blocks) {
        MSG_LOG(MSG_LVL_ERROR, "factory image geometry mismatch: image %d pages of %d bytes, %d blocks", ppb, page, blocks);
        MSG_LOG(MSG_LVL_ERROR, "factory image geometry mismatch: device %d pages of %d bytes, %d blocks", g.ppb, g.page,
                g.blocks);
        return -1;
    }
    const uint32_t total = le32_get(h + FS_FACTORY_OFF_TOTAL);
    uint32_t specials[FS_FACTORY_SPECIALS];
    for (uint32_t i = 0; i < FS_FACTORY_SPECIALS; ++i) specials[i] = le32_get(h + FS_FACTORY_OFF_SPECIALS + 4 * i);

    const fs_super_layout layout = fs_super_layout_of(g.page, g.ppb, g.blocks);
    g.data_end = layout.data_blocks << g.shift;
    g.pt_start = g.data_end;
    g.pt_end = layout.log_first << g.shift;
    g.log_first = layout.log_first;
    const uint32_t bits_per_page = 8 * g.page;
    const uint32_t bitmap_pages = (total + bits_per_page - 1) / bits_per_page;
    // The logical pages live in the data region: more cannot be this
    // file system's.
    if (layout.data_blocks == 0 || total < 2 || total > g.data_end || bitmap_pages + 1 >= total) {
        MSG_LOG(MSG_LVL_ERROR, "factory image of %d logical pages does not fit %d data pages", total, g.data_end);
        return -1;
    }

    // 2. The image pages after the header, bad blocks skipped.
    std::vector<int32_t> fwd(total_pages, kNone), rev(total_pages, kNone);
    for (uint32_t p = 0; p < (hb << g.shift); ++p) rev[p] = FS_PM_BAD;
    rev[hb << g.shift] = FS_PM_GARBAGE;
    uint32_t at = hb << g.shift;
    bool fits = true;
    const auto next_image_page = [&]() -> uint32_t {
        ++at;
        while ((at & (g.ppb - 1)) == 0 && at < g.data_end && bad(dev, at >> g.shift)) {
            for (uint32_t p = at; p < at + g.ppb; ++p) rev[p] = FS_PM_BAD;
            at += g.ppb;
        }
        if (at >= g.data_end) fits = false;
        return at;
    };
    // The bitmap: the first image pages, logical 1..n (in use themselves).
    std::vector<uint8_t> bitmap(size_t(bitmap_pages) * g.page);
    {
        PageBuffer buf(g.page);
        for (uint32_t i = 0; i < bitmap_pages; ++i) {
            const uint32_t f = next_image_page();
            if (!fits) break;
            fs_device_read_page(dev, f, buf.p, 1, 0);
            memcpy(bitmap.data() + size_t(i) * g.page, buf.p, g.page);
        }
    }
    const auto used = [&](uint32_t l) { return (le32_get(bitmap.data() + 4 * (l / 32)) >> (l % 32) & 1u) == 0; };
    for (uint32_t l = 1; fits && l <= bitmap_pages; ++l)
        if (!used(l)) fits = false;
    // 3, 4. Logical page L to the next image page F.
    at = hb << g.shift;
    uint32_t last = at;
    for (uint32_t l = 1; fits && l < total; ++l) {
        if (!used(l)) continue;
        const uint32_t f = next_image_page();
        if (!fits) break;
        fwd[l] = int32_t(f);
        rev[f] = int32_t(l);
        last = f;
    }
    if (!fits) {
        MSG_LOG(MSG_LVL_ERROR, "factory image of %d logical pages runs past the data region", total);
        return -1;
    }

    // The data blocks after the image: free (erased before anything is
    // written).
    std::vector<uint32_t> free_blocks;
    for (uint32_t b = (last >> g.shift) + 1; b < layout.data_blocks; ++b) {
        if (bad(dev, b)) {
            rev[b << g.shift] = FS_PM_BAD;
            continue;
        }
        rev[b << g.shift] = FS_PM_FREE;
        free_blocks.push_back(b);
    }

    // 5. The tree pages, each given a final page at the front of the
    // page-table region; their own reverse entries may need more reverse
    // pages, so until the set holds still.
    const Shape sh = shape_of(layout.levels, layout.entries);
    for (uint32_t b = g.pt_start >> g.shift; b < g.log_first; ++b)
        if (bad(dev, b))
            for (uint32_t p = b << g.shift; p < (b + 1) << g.shift; ++p) rev[p] = FS_PM_BAD;
    std::map<TreeKey, uint32_t> place;
    std::vector<int32_t> rev_with = rev;
    uint32_t front = g.pt_start;
    for (int round = 0;; ++round) {
        if (round == 8) ERR_FATAL_IN(kFile, round, 0, 0);
        std::vector<TreeKey> want = needed(fwd, 0, sh);
        const std::vector<TreeKey> rev_want = needed(rev_with, 1, sh);
        want.insert(want.end(), rev_want.begin(), rev_want.end());
        if (round > 0 && want.size() == place.size()) break;
        place.clear();
        rev_with = rev;
        front = g.pt_start;
        for (const TreeKey &t : want) {
            if (!next_pt_page(dev, g, &front)) {
                MSG_LOG(MSG_LVL_ERROR, "factory image: page-table region full");
                return -1;
            }
            place[t] = front;
            rev_with[front] = int32_t(tree_id(t));
            ++front;
        }
    }
    // The page the page-table collector allocates next: erased and good.
    if (!next_pt_page(dev, g, &front)) return -1;

    // Writing starts here: an image accepted. The free blocks are erased
    // whatever they hold: an erase costs the flash about what reading every
    // page of the block to learn whether it needs one does, and an image is
    // adopted once in a device's life.
    for (uint32_t b : free_blocks)
        if (fs_device_erase_block(dev, b, kTagErase) != 0) ERR_FATAL_IN(kFile, b, 0, 0);
    std::vector<std::pair<uint32_t, TreeKey>> order;
    for (const auto &[t, p] : place) order.emplace_back(p, t);
    std::sort(order.begin(), order.end());
    PageBuffer buf(g.page);
    const uint32_t entries = layout.entries;
    int32_t erased_block = -1;
    const auto erase_once = [&](uint32_t p) {
        const int32_t b = int32_t(p >> g.shift);
        if (b == erased_block) return;
        if (fs_device_erase_block(dev, uint32_t(b), kTagErase) != 0) ERR_FATAL_IN(kFile, b, 0, 0);
        erased_block = b;
    };
    for (const auto &[p, t] : order) {
        const auto &[table, level, key] = t;
        const std::vector<int32_t> &leaves = table == 0 ? fwd : rev_with;
        for (uint32_t j = 0; j < entries; ++j) {
            const uint32_t k = key | j << sh.shift[level];
            int32_t v = kNone;
            if (level == sh.max_level) {
                if (k < leaves.size()) v = leaves[k];
            } else {
                const auto child = place.find(TreeKey(table, level + 1, k));
                if (child != place.end()) v = int32_t(child->second);
            }
            le32_put(buf.p + 4 * j, uint32_t(v));
        }
        erase_once(p);
        if (fs_device_write_page(dev, p, buf.p, kTagPtable) != 0) ERR_FATAL_IN(kFile, p, 0, 0);
    }
    erase_once(front);

    // 7. The superblock, in the first good block of the log region.
    uint32_t sb = g.log_first;
    uint32_t log_bad = 0;
    while (sb < g.blocks && bad(dev, sb)) {
        log_bad |= 1u << (sb - g.log_first);
        ++sb;
    }
    if (sb == g.blocks) ERR_FATAL_IN(kFile, g.log_first, 0, 0);
    le16_put(s->page + FS_SUPER_OFF_VERSION, FS_SUPER_VERSION);
    fs_super_format(s);
    for (uint32_t table = 0; table < 2; ++table) {
        const std::vector<int32_t> &leaves = table == 0 ? fwd : rev_with;
        for (uint32_t r = 0; r < layout.top_count; ++r) {
            const uint32_t k = r << sh.shift[0];
            int32_t v = kNone;
            if (sh.max_level == 0) {
                if (k < leaves.size()) v = leaves[k];
            } else {
                const auto child = place.find(TreeKey(table, 1, k));
                if (child != place.end()) v = int32_t(child->second);
            }
            fs_super_root_set(s, table, r, uint32_t(v));
        }
    }
    const uint32_t next = last + 1;
    fs_super_set(s, FS_SUPER_OFF_STREAM_A, (next & (g.ppb - 1)) != 0 ? next : FS_SUPER_NONE);
    fs_super_set(s, FS_SUPER_OFF_STREAM_B, FS_SUPER_NONE);
    fs_super_set(s, FS_SUPER_OFF_GC, 0);
    fs_super_set(s, FS_SUPER_OFF_PT_ALLOC, front);
    fs_super_set(s, FS_SUPER_OFF_PT_GC, g.pt_start);
    for (uint32_t i = 0; i < FS_FACTORY_SPECIALS; ++i) fs_super_info_set(s, i, specials[i]);
    const uint32_t super_page = sb << g.shift;
    fs_super_set(s, FS_SUPER_OFF_LOG_HEAD, super_page + 1);
    fs_super_set(s, FS_SUPER_OFF_LOG_BAD, log_bad);
    MSG_LOG(MSG_LVL_HIGH, "factory image adopted: %d logical pages, %d page-table pages, superblock at %d", total,
            uint32_t(order.size()), super_page);
    if (fs_device_erase_block(dev, sb, kTagErase) != 0) ERR_FATAL_IN(kFile, sb, 0, 0);
    if (fs_super_write(s, super_page) != 0) ERR_FATAL_IN(kFile, super_page, 0, 0);
    return int32_t(super_page);
}

int efs_golden_copy_marker(void) {
    static const char kPath[] = "/.efs_private/made_golden_copy";
    uint8_t value[4];
    if (efs_get(kPath, value, sizeof value) >= 0 || efs_errno != EFS_ENOENT) return 0;
    const uint8_t one[4] = {1, 0, 0, 0};
    efs_put(kPath, one, sizeof one, EFS_O_AUTODIR | EFS_O_CREAT, 0444);
    return 1;
}

}  // extern "C"
