// The superblock: scan, choice, format and write.
#include "fs_pm_super.h"

#include <string.h>

#include "crc.h"
#include "err.h"
#include "byteorder.h"
#include "fs_factory.h"
#include "fs_pm_msg.h"
#include "fs_malloc.h"

namespace {

constexpr const char *kFile = "fs_pm_super";
// The log region takes the last 32 blocks of a device with 512-byte pages and the last 8 of one
// with another page size. The superblock copies are looked for in the same blocks.
constexpr uint32_t kLogBlocksSmallPage = 32, kLogBlocks = 8;
constexpr uint32_t kHeaderBytes = 240;   // up to the roots, and the tail after them
constexpr uint32_t kPtableSpare = 6;     // spare blocks of the page-table region

// v & (v - 1) clears the lowest set bit, so only a power of two becomes 0; 0 itself has to be
// excluded by hand.
bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up for a v that is not a power of two, and gives 0 for both 0 and 1. For 64 the loop ends
// at n = 6. v must not exceed 2^31, or the shift would leave the 32-bit range.
uint32_t log2_of(uint32_t v) {
    uint32_t n = 0;
    while ((1u << n) < v) ++n;
    return n;
}

// The geometry checks of both opens.
bool geometry_fits(fs_device_t dev) {
    const uint32_t page = fs_device_page_size(dev), ppb = fs_device_pages_per_block(dev);
    if (page < FS_SUPER_MIN_PAGE) return false;
    if (fs_device_is_nand(dev) && page != 512 && ppb > 64) return false;
    // Both must be powers of two because setup() turns pages per block into a shift and a mask,
    // and the layout divides by the entries of a page with a shift.
    return power_of_two(page) && power_of_two(ppb);
}

// The caller has to provide s->page before either open. With 64 pages per block the shift is 6 and
// the mask 0xFFFFFFC0, so page & mask is the first page of its block. current stays -1 until a
// copy has been chosen.
void setup(fs_super *s, fs_device_t dev) {
    if (!fs_page_buffer_ok(s->page))
        ERR_FATAL_IN(kFile, 0, 0, 0);
    s->dev = dev;
    const uint32_t ppb = fs_device_pages_per_block(dev);
    s->block_shift = log2_of(ppb);
    s->block_mask = ~0u << s->block_shift;
    s->super_blocks = fs_device_page_size(dev) == 512 ? kLogBlocksSmallPage : kLogBlocks;
    s->total_pages = fs_device_block_count(dev) * ppb;
    s->expected_version = FS_SUPER_VERSION;
    s->current = -1;
}

// Accepted versions: 36..45 of the device's layout. A version of the
// other layout is fatal (a copy is only judged once its CRC holds).
bool version_accepted(uint32_t version, bool nand, bool *other_layout) {
    *other_layout = false;
    if (version < FS_SUPER_VERSION_MIN) return false;
    if (version > FS_SUPER_VERSION) {
        MSG_LOG(MSG_LVL_ERROR, "superblock version %d not known", version);
        return false;
    }
    // Odd versions belong to NAND and even ones to other devices. Version 40 on NAND is still
    // accepted here with the flag set, so that the caller can check the CRC before it treats the
    // mismatch as fatal.
    if (((version & 1u) != 0) != nand) *other_layout = true;
    return true;
}

// Reads the page into s->page, so whatever the buffer held is lost even when the copy is refused.
// The plain field comparisons come first and the CRC last.
bool copy_valid(fs_super *s, uint32_t page) {
    fs_device_t dev = s->dev;
    const uint8_t *p = s->page;
    if (fs_device_read_page(dev, page, s->page, 0, 0) != 0) return false;
    if (le32_get(p + FS_SUPER_OFF_MAGIC) != FS_SUPER_MAGIC1 || le32_get(p + FS_SUPER_OFF_MAGIC + 4) != FS_SUPER_MAGIC2)
        return false;
    bool other_layout;
    const uint32_t version = le16_get(p + FS_SUPER_OFF_VERSION);
    if (!version_accepted(version, fs_device_is_nand(dev), &other_layout)) return false;
    if (le32_get(p + FS_SUPER_OFF_PPB) != fs_device_pages_per_block(dev) ||
        le32_get(p + FS_SUPER_OFF_BLOCKS) != fs_device_block_count(dev))
        return false;
    // The CRC runs over the page size the copy names; a copy that names
    // another than the device's cannot be this file system's.
    const uint32_t size = le32_get(p + FS_SUPER_OFF_PAGE_SIZE);
    // This has to precede the CRC, because size sets both the length of the CRC and the place
    // where it is read; a damaged size could otherwise lead outside the buffer.
    if (size != fs_device_page_size(dev)) return false;
    // The length is in bits and leaves out the stored CRC: 2048 * 8 - 32 = 16352 bits, which are
    // the first 2044 bytes.
    if (crc30_calc(p, uint16_t(size * 8 - 32)) != le32_get(p + size - 4)) return false;
    if (other_layout) ERR_FATAL_IN(kFile, version, page, 0);
    return true;
}

// The newest valid copy in the first pages of the log region's blocks:
// its page, read into the buffer, or -1.
int32_t scan(fs_super *s) {
    fs_device_t dev = s->dev;
    const uint32_t blocks = fs_device_block_count(dev);
    const uint32_t first = blocks > s->super_blocks ? blocks - s->super_blocks : 0;
    int32_t best = -1;
    uint16_t best_age = 0;
    for (uint32_t b = first; b < blocks; ++b) {
        if (fs_device_bad_block_check(dev, b) == FS_DEVICE_BAD_BLOCK) continue;
        const uint32_t page = b << s->block_shift;
        if (!copy_valid(s, page)) continue;
        const uint16_t age = le16_get(s->page + FS_SUPER_OFF_AGE);
        // An equal age is not newer, so of two copies with the same age the one in the lower block
        // stays.
        if (best < 0 || fs_super_age_newer(age, best_age)) {
            best = int32_t(page);
            best_age = age;
        }
    }
    if (best < 0) {
        // The last page examined may have left anything in the buffer. fs_super_format() takes the
        // version from there, so a valid one is put in.
        le16_put(s->page + FS_SUPER_OFF_VERSION, FS_SUPER_VERSION);
        return -1;
    }
    // Later candidates have overwritten the buffer, so the chosen copy is read again. It was
    // readable a moment ago, and without it there is nothing to go on with, hence the fatal error.
    if (fs_device_read_page(dev, uint32_t(best), s->page, 0, 0) != 0) ERR_FATAL_IN(kFile, best, 0, 0);
    return best;
}

// The upgrade steps a copy's version leaves pending.
void mark_upgrades(uint32_t version) {
    // The steps add up: version 38 leaves all three pending, 40 leaves steps 2 and 3, 42 leaves
    // step 3, and 44 or later none.
    if (version <= 39) fs_upgrade_set(FS_UPGRADE_STEP_1);
    if (version <= 41) fs_upgrade_set(FS_UPGRADE_STEP_2);
    if (version <= 43) fs_upgrade_set(FS_UPGRADE_STEP_3);
}

bool upgrade_pending() {
    return fs_upgrade_test(FS_UPGRADE_STEP_1) || fs_upgrade_test(FS_UPGRADE_STEP_2) || fs_upgrade_test(FS_UPGRADE_STEP_3);
}

// Rounds up: (16, 64) gives 1. b must not be 0, and a + b - 1 must fit in 32 bits.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

extern "C" {

// Splits the device into data blocks, then the page table's region, then the log region at the
// end. For 2048-byte pages, 64 pages a block and 64 blocks: 512 entries, 226 roots and 4096 pages
// give 2 levels, a top count of 8 and 8 pages per table. The log starts at block 56, the page
// table takes 2 * 1 + 6 = 8 blocks, and 48 are left for data. data_blocks is 0 when the regions do
// not fit.
fs_super_layout fs_super_layout_of(uint32_t page, uint32_t ppb, uint32_t blocks) {
    fs_super_layout l{};
    // E entries a page, R in each root array; as many levels as make the
    // roots cover every page.
    l.entries = page / 4;
    l.roots = fs_super_roots(page);
    const uint32_t k = log2_of(l.entries), total = blocks * ppb;
    // t is the highest page number, reduced to its index one level up at each turn: 4095 >> 9 = 7,
    // so 8 roots are enough at the second level.
    uint32_t t = total - 1;
    for (;;) {
        ++l.levels;
        if (l.roots >= t + 1) break;
        t >>= k;
    }
    l.top_count = t + 1;
    // Adds up the table pages of each level until the roots can hold the rest: 4096 pages need 8
    // table pages, and 8 is below 226.
    for (uint32_t v = total; v >= l.roots;) {
        v = ceil_div(v, l.entries);
        l.pages_per_table += v;
    }
    // The page table's region: twice the blocks both tables need, and six.
    const uint32_t log_blocks = page == 512 ? kLogBlocksSmallPage : kLogBlocks;
    l.log_first = blocks > log_blocks ? blocks - log_blocks : 0;
    const uint32_t ptable_blocks = 2 * ceil_div(2 * l.pages_per_table, ppb) + kPtableSpare;
    l.data_blocks = l.log_first > ptable_blocks ? l.log_first - ptable_blocks : 0;
    return l;
}

// Tells whether age c is newer than age a when the 16-bit counter may have wrapped. If one age is
// in the lowest quarter and the other in the highest, the low one is the newer: c = 1 beats a =
// 0xFFFF, and c = 0xFFFE loses to a = 2. Otherwise the larger wins, and equal ages give 0.
int fs_super_age_newer(uint16_t c, uint16_t a) {
    const bool older = (a < 0x4000 && c > 0xBFFF) || ((c > 0x3FFF || a < 0xC000) && a >= c);
    return !older;
}

// Two arrays of 4-byte roots share what the fixed 240 bytes leave: (2048 - 240) / 8 = 226 in each.
// page_size must be at least 240, or the subtraction wraps.
uint32_t fs_super_roots(uint32_t page_size) { return (page_size - kHeaderBytes) / 8; }

// Tries the copies on the device first, then the factory image, and formats only when both give
// nothing. A format fills just the buffer: current stays -1, and no copy is on the device until
// fs_super_write() is called. fresh must not be null.
void fs_super_open(fs_super *s, fs_device_t dev, int *fresh) {
    if (!geometry_fits(dev))
        ERR_FATAL_IN(kFile, FS_SUPER_MIN_PAGE, fs_device_page_size(dev), fs_device_pages_per_block(dev));
    setup(s, dev);
    int32_t found = scan(s);
    if (found < 0) found = fs_factory_load(s, dev);
    if (found < 0) {
        // fs_super_format() keeps the version it finds in the buffer, so it has to be set before
        // that call.
        le16_put(s->page + FS_SUPER_OFF_VERSION, s->expected_version);
        fs_super_erase_area(s);
        fs_super_format(s);
        *fresh = 1;
    } else {
        s->current = found;
        mark_upgrades(le16_get(s->page + FS_SUPER_OFF_VERSION));
        *fresh = 0;
    }
    s->total_pages = fs_device_block_count(dev) << s->block_shift;
}

// Never loads a factory image, erases or formats: a device without a valid copy is an error here.
// Bad geometry returns -1 instead of being fatal, and error may be null.
int fs_super_open_read_only(fs_super *s, fs_device_t dev, int *error) {
    if (!geometry_fits(dev)) {
        if (error) *error = -1;
        return -1;
    }
    setup(s, dev);
    const int32_t found = scan(s);
    if (error) *error = found < 0 ? -1 : 0;
    if (found < 0) return -1;
    s->current = found;
    mark_upgrades(le16_get(s->page + FS_SUPER_OFF_VERSION));
    return 0;
}

// Builds an empty superblock in the buffer and writes nothing to the device.
void fs_super_format(fs_super *s) {
    fs_device_t dev = s->dev;
    const uint32_t page = fs_device_page_size(dev), ppb = fs_device_pages_per_block(dev);
    const uint32_t blocks = fs_device_block_count(dev);
    // Saved first, because the memset below clears it.
    const uint16_t version = le16_get(s->page + FS_SUPER_OFF_VERSION);
    memset(s->page, 0, page);
    le32_put(s->page + FS_SUPER_OFF_TAG, FS_SUPER_TAG);
    le16_put(s->page + FS_SUPER_OFF_VERSION, version);
    le16_put(s->page + FS_SUPER_OFF_AGE, 0);
    le32_put(s->page + FS_SUPER_OFF_MAGIC, FS_SUPER_MAGIC1);
    le32_put(s->page + FS_SUPER_OFF_MAGIC + 4, FS_SUPER_MAGIC2);
    le32_put(s->page + FS_SUPER_OFF_PPB, ppb);
    le32_put(s->page + FS_SUPER_OFF_PAGE_SIZE, page);
    le32_put(s->page + FS_SUPER_OFF_BLOCKS, blocks);
    // Unused references get an explicit FS_SUPER_NONE, since the zero left by the memset could be
    // taken for page 0.
    le32_put(s->page + FS_SUPER_OFF_LOG_HEAD, FS_SUPER_NONE);
    for (uint32_t i = 0; i < FS_SUPER_INFO_WORDS; ++i) fs_super_info_set(s, i, FS_SUPER_NONE);
    const fs_super_layout l = fs_super_layout_of(page, ppb, blocks);
    if (l.data_blocks == 0) ERR_FATAL_IN(kFile, l.log_first, 0, 0);
    le16_put(s->page + FS_SUPER_OFF_ENTRIES, l.entries);
    le16_put(s->page + FS_SUPER_OFF_LEVELS, l.levels);
    le16_put(s->page + FS_SUPER_OFF_TOP_COUNT, l.top_count);
    le16_put(s->page + FS_SUPER_OFF_LOG_CHECK, FS_SUPER_LOG_FIELD);
    le32_put(s->page + FS_SUPER_OFF_LOG_END, blocks);
    le32_put(s->page + FS_SUPER_OFF_LOG_FIRST, l.log_first);
    // The page table's region ends where the log begins, so both fields get the same block.
    le32_put(s->page + FS_SUPER_OFF_PT_END, l.log_first);
    le32_put(s->page + FS_SUPER_OFF_DATA_BLOCKS, l.data_blocks);
    const uint32_t roots = l.roots;
    for (uint32_t i = 0; i < roots; ++i) {
        fs_super_root_set(s, 0, i, FS_SUPER_NONE);
        fs_super_root_set(s, 1, i, FS_SUPER_NONE);
    }
}

// Changes made through the setters reach the device only here. The age and the version have to be
// final before the CRC is computed, because it covers them. The age goes up even if the write then
// fails, and wraps from 0xFFFF to 0.
int32_t fs_super_write(fs_super *s, uint32_t page) {
    le16_put(s->page + FS_SUPER_OFF_AGE, uint16_t(le16_get(s->page + FS_SUPER_OFF_AGE) + 1));
    // While an upgrade step is pending the old version stays in the copy, so that the next open
    // marks the steps again.
    if (le16_get(s->page + FS_SUPER_OFF_VERSION) != s->expected_version && !upgrade_pending())
        le16_put(s->page + FS_SUPER_OFF_VERSION, s->expected_version);
    const uint32_t size = fs_device_page_size(s->dev);
    le32_put(s->page + size - 4, crc30_calc(s->page, uint16_t(size * 8 - 32)));
    return fs_device_write_page(s->dev, page, s->page, 0);
}

// Readies the log region for a new file system. A block that cannot be erased is marked bad, which
// makes scan() pass over it; only a failure to mark it is fatal.
void fs_super_erase_area(fs_super *s) {
    if (s == nullptr || s->dev == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    const uint32_t blocks = fs_device_block_count(s->dev);
    for (uint32_t b = blocks - s->super_blocks; b < blocks; ++b) {
        if (fs_device_bad_block_check(s->dev, b) == FS_DEVICE_BAD_BLOCK) continue;
        if (fs_device_erase_block(s->dev, b, 9) == 0) continue;
        if (fs_device_mark_block_bad(s->dev, b) != 0) ERR_FATAL_IN(kFile, b, 0, 0);
    }
}

uint32_t fs_super_get(const fs_super *s, uint32_t offset) { return le32_get(s->page + offset); }
// The offset is not checked, and the CRC in the buffer is out of date until fs_super_write()
// renews it.
void fs_super_set(fs_super *s, uint32_t offset, uint32_t value) { le32_put(s->page + offset, value); }
uint16_t fs_super_get16(const fs_super *s, uint32_t offset) { return le16_get(s->page + offset); }
void fs_super_set16(fs_super *s, uint32_t offset, uint16_t value) { le16_put(s->page + offset, value); }

uint32_t fs_super_info_get(const fs_super *s, uint32_t index) {
    if (index >= FS_SUPER_INFO_WORDS) ERR_FATAL_IN(kFile, index, 0, 0);
    return le32_get(s->page + FS_SUPER_OFF_INFO + 4 * index);
}

void fs_super_info_set(fs_super *s, uint32_t index, uint32_t value) {
    if (index >= FS_SUPER_INFO_WORDS) ERR_FATAL_IN(kFile, index, 0, 0);
    le32_put(s->page + FS_SUPER_OFF_INFO + 4 * index, value);
}

uint32_t fs_super_root_get(const fs_super *s, uint32_t table, uint32_t index) {
    const uint32_t roots = fs_super_roots(fs_device_page_size(s->dev));
    if (table > 1 || index >= roots) ERR_FATAL_IN(kFile, table, index, 0);
    // The second array follows the first directly: with 226 roots, table 1 index 3 lies 4 * 229 =
    // 916 bytes after the start of the roots.
    return le32_get(s->page + FS_SUPER_OFF_ROOTS + 4 * (table * roots + index));
}

void fs_super_root_set(fs_super *s, uint32_t table, uint32_t index, uint32_t value) {
    const uint32_t roots = fs_super_roots(fs_device_page_size(s->dev));
    if (table > 1 || index >= roots) ERR_FATAL_IN(kFile, table, index, 0);
    le32_put(s->page + FS_SUPER_OFF_ROOTS + 4 * (table * roots + index), value);
}

}  // extern "C"
