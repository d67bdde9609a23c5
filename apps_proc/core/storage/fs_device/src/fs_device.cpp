// The device layer: the EFS flash device's operation table over the shim
// (fs_device_efs_flash), and the counted, timed and checked wrappers the
// file system calls.
#include "fs_device.h"

#include <string.h>

#include <vector>

#include "err.h"
#include "fs_counters.h"
#include "fs_flash_dal_shim.h"
#include "fs_malloc.h"
#include "fs_util.h"

namespace {

// Presents the EFS flash partition as one device reached through a table of function pointers. An
// open takes a driver handle from the shim, starts from the default table and overwrites the slots
// that flash can serve. Callers use the fs_device_ wrappers, which check, count or time where
// needed and then call through the table; the flash entries turn file-system pages into runs of
// flash pages and hand them to the shim. All of it shares one static state, so every successful
// open yields the same handle. fs_device_init comes before the first open, as it clears that state
// and readies the wait signal.
constexpr const char *kFile = "fs_device";
constexpr uint32_t kSpareMax = 64;   // the spare area of a flash page

struct DeviceLayer {
    fs_device_data device;
    fs_os_signal wait;      // slot 17's retry wait
    // Set by a successful open, cleared by close and by fs_device_init.
    bool open;
};
DeviceLayer g;

fs_flash_shim *shim(fs_device_t dev) { return dev->shim; }
// Flash pages per file-system page, 1 when the flash page is already at least FS_DEVICE_MIN_PAGE.
// Entries that take file-system page numbers multiply by it before calling the shim; block numbers
// go down unchanged.
uint32_t m(fs_device_t dev) { return dev->flash_pages_per_page; }

// ---- defaults of every slot ----------------------------------------------------
const char *no_name(fs_device_t) { return nullptr; }
int32_t minus_one(fs_device_t) { return -1; }
uint32_t zero_u(fs_device_t) { return 0; }
int32_t zero(fs_device_t) { return 0; }
int32_t minus_one_block(fs_device_t, uint32_t) { return -1; }
int32_t no_write(fs_device_t, uint32_t, const void *) { return -1; }
void *no_pointer(fs_device_t, uint32_t) { return nullptr; }
int32_t no_read(fs_device_t, uint32_t, void *) { return -1; }
int32_t no_partial(fs_device_t, uint32_t, uint32_t, const void *, uint32_t, uint32_t) { return -1; }
int32_t no_read_pages(fs_device_t, uint32_t, uint32_t, void *) { return -1; }
int32_t no_copy(fs_device_t, uint32_t, uint32_t) { return -1; }
int32_t no_write_spare(fs_device_t, uint32_t, const void *, const void *, uint32_t) { return -1; }
int32_t no_read_spare_len(fs_device_t, uint32_t, void *, uint32_t) { return -1; }
int32_t no_read_page_spare(fs_device_t, uint32_t, void *, void *, uint32_t) { return -1; }
void nothing(fs_device_t) {}
int32_t six(fs_device_t) { return 6; }
int32_t two(fs_device_t) { return 2; }

// Filled by position, so the order must follow the members of fs_device_ops: the last row starts
// at slot 32, which puts six at slot 35 and two at slot 36.
constexpr fs_device_ops kDefaults = {
    no_name, minus_one, minus_one, zero_u, zero_u, zero_u, zero_u, zero_u,
    minus_one_block, minus_one_block, no_write, minus_one_block, no_pointer, no_read, minus_one_block, no_partial,
    minus_one, minus_one, minus_one, minus_one, minus_one_block, no_read, no_read_pages, no_copy,
    minus_one, minus_one, no_write_spare, no_read_spare_len, no_read_page_spare, minus_one, nothing, zero,
    minus_one, minus_one, minus_one, six, two, six, six, minus_one,
};
// Holds only while the table is nothing but pointers and has the expected number of slots. It does
// not notice two entries swapped or one left out, which would silently become null.
static_assert(sizeof(fs_device_ops) == FS_DEVICE_OPS_SLOTS * sizeof(void *));

// ---- the EFS flash device -----------------------------------------------------------
const char *flash_name(fs_device_t dev) { return shim(dev)->info.device_name; }
int32_t flash_maker(fs_device_t dev) { return int32_t(shim(dev)->info.maker_id); }
int32_t flash_device_id(fs_device_t dev) { return int32_t(shim(dev)->info.device_id); }
uint32_t flash_blocks(fs_device_t dev) { return shim(dev)->info.block_count; }
// Blocks are the same size in both views, so larger pages mean fewer of them: 128 flash pages per
// block with two per file-system page give 64.
uint32_t flash_ppb(fs_device_t dev) { return shim(dev)->info.pages_per_block / m(dev); }
uint32_t flash_page_size(fs_device_t dev) { return dev->flash_page_size * m(dev); }
uint32_t flash_spare(fs_device_t dev) { return shim(dev)->info.max_spare_udata_bytes; }
uint32_t flash_type(fs_device_t dev) { return dev->type; }
int32_t flash_bad_check(fs_device_t dev, uint32_t block) { return fs_shim::block_state(shim(dev), block); }
int32_t flash_mark_bad(fs_device_t dev, uint32_t block) { return fs_shim::mark_bad(shim(dev), block); }

int32_t flash_write(fs_device_t dev, uint32_t page, const void *data) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < m(dev); ++i) {
        const int32_t rc = fs_shim::write(shim(dev), page * m(dev) + i, p + i * dev->flash_page_size, nullptr);
        // Stops at the first failure and returns the driver's code; flash pages written before it
        // stay programmed, so the file-system page may be half written.
        if (rc != FLASH_OK) return rc;
    }
    return FLASH_OK;
}

int32_t flash_erase(fs_device_t dev, uint32_t block) { return fs_shim::erase(shim(dev), block); }

int32_t flash_read(fs_device_t dev, uint32_t page, void *data) {
    // The flash pages of one file-system page are consecutive, so a single request covers them and
    // one result stands for the whole page.
    return fs_shim::read(shim(dev), page * m(dev), m(dev), data, nullptr);
}

int32_t flash_is_erased(fs_device_t dev, uint32_t page) {
    for (uint32_t i = 0; i < m(dev); ++i)
        if (!fs_shim::is_erased(shim(dev), page * m(dev) + i)) return 0;
    return 1;
}

// Spread over the flash pages the range touches; bytes outside it are
// left erased. A failure of the driver is fatal.
int32_t flash_partial(fs_device_t dev, uint32_t block, uint32_t page, const void *data, uint32_t offset,
                      uint32_t length) {
    const uint32_t size = dev->flash_page_size;
    if (offset + length > size * m(dev)) ERR_FATAL_IN(kFile, offset, length, 0);
    std::vector<uint8_t> buf(size);
    // page counts within the block, in file-system pages. With 64 flash pages per block and m = 4,
    // a block has 16 pages, so block 2, page 3 starts at flash page (2 * 16 + 3) * 4 = 140.
    const uint32_t first = (block * flash_ppb(dev) + page) * m(dev);
    const auto *src = static_cast<const uint8_t *>(data);
    // Starts at the flash page holding offset and ends with the one holding the last byte; a zero
    // length on a page boundary writes nothing.
    for (uint32_t i = offset / size; i < m(dev) && i * size < offset + length; ++i) {
        // Programming 0xFF leaves erased NAND cells as they are, so the padding does not touch the
        // bytes around the range. The buffer is refilled each round because the last one left data
        // in it.
        memset(buf.data(), 0xFF, size);
        // from and to are the part of the range inside flash page i. With 512-byte pages, offset
        // 500 and length 100, page 0 takes 12 bytes at 500 and page 1 takes the other 88 at 0,
        // read from src + 12.
        const uint32_t from = i * size > offset ? i * size : offset;
        const uint32_t to = (i + 1) * size < offset + length ? (i + 1) * size : offset + length;
        memcpy(buf.data() + (from - i * size), src + (from - offset), to - from);
        const int32_t rc = fs_shim::write(shim(dev), first + i, buf.data(), nullptr);
        if (rc != FLASH_OK) ERR_FATAL_IN(kFile, uint32_t(rc), first + i, 0);
    }
    return 0;
}

// The four driver entries map to interface slots 14 (a), 15 (b), 16 (c) and 12 (d). The shim
// answers -1 when the driver has no such interface or leaves the slot empty.
int32_t flash_driver_a(fs_device_t dev) { return fs_shim::driver_slot(shim(dev), 14); }
int32_t flash_driver_d(fs_device_t dev) { return fs_shim::driver_slot(shim(dev), 12); }

// Runs slot 15 and, if that answers -2, polls slot 12 until it stops answering -8. Whatever result
// is left must be 0, so a driver without slot 15 ends in the fatal error too, through its -1.
int32_t flash_driver_b(fs_device_t dev) {
    int32_t rc = fs_shim::driver_slot(shim(dev), 15);
    if (rc == -2) {
        do {
            // The wait comes before the first poll as well, so slot 12 is never asked straight
            // after slot 15.
            fs_util_wait(&g.wait, 20);
            rc = flash_driver_d(dev);
        } while (rc == -8);
    }
    if (rc != 0) ERR_FATAL_IN(kFile, uint32_t(rc), 0, 0);
    return rc;
}

int32_t flash_driver_c(fs_device_t dev) {
    const int32_t rc = fs_shim::driver_slot(shim(dev), 16);
    // Only -2 is fatal here, unlike in flash_driver_b; other results, the -1 of an empty slot
    // included, go back to the caller.
    if (rc == -2) ERR_FATAL_IN(kFile, uint32_t(rc), 0, 0);
    return rc;
}

// Stops at the first page that is not erased. A fully erased block is the slow case, since every
// flash page of it is read.
int32_t flash_block_erased(fs_device_t dev, uint32_t block) {
    for (uint32_t p = 0; p < flash_ppb(dev); ++p)
        if (!flash_is_erased(dev, block * flash_ppb(dev) + p)) return 0;
    return 1;
}

int32_t flash_read_spare(fs_device_t dev, uint32_t page, void *spare) {
    // Reads the spare of the page's first flash page only. The buffer must hold the full
    // max_spare_udata_bytes, because the shim always requests that many.
    return fs_shim::read(shim(dev), page * m(dev), 1, nullptr, spare);
}

int32_t flash_read_pages(fs_device_t dev, uint32_t page, uint32_t count, void *data) {
    return fs_shim::read(shim(dev), page * m(dev), count * m(dev), data, nullptr);
}

// Takes flash page numbers, not file-system ones, unlike the other page entries;
// fs_device_copy_page_raw does the conversion before it calls this.
int32_t flash_copy(fs_device_t dev, uint32_t src, uint32_t dst) { return fs_shim::copy(shim(dev), src, dst); }
int32_t flash_partition_word(fs_device_t dev) { return int32_t(shim(dev)->info.attributes); }

int32_t flash_write_spare(fs_device_t dev, uint32_t page, const void *data, const void *spare, uint32_t spare_len) {
    if (spare_len > flash_spare(dev)) return -1;
    uint8_t bytes[kSpareMax] = {};
    // The shim writes max_spare_udata_bytes whatever spare_len is, so the bytes after the caller's
    // must be 0xFF to stay unprogrammed.
    memset(bytes, 0xFF, sizeof bytes);
    memcpy(bytes, spare, spare_len);
    return fs_shim::write(shim(dev), page * m(dev), data, bytes);
}

int32_t flash_read_spare_len(fs_device_t dev, uint32_t page, void *spare, uint32_t len) {
    if (len > flash_spare(dev)) return -1;
    // The read goes through this buffer because the shim fills the whole user spare, while the
    // caller's may hold only len bytes. kSpareMax has to be at least max_spare_udata_bytes.
    uint8_t bytes[kSpareMax];
    const int32_t rc = fs_shim::read(shim(dev), page * m(dev), 1, nullptr, bytes);
    memcpy(spare, bytes, len);
    return rc;
}

int32_t flash_read_page_spare(fs_device_t dev, uint32_t page, void *data, void *spare, uint32_t spare_len) {
    if (spare_len > flash_spare(dev)) return -1;
    uint8_t bytes[kSpareMax];
    const int32_t rc = fs_shim::read(shim(dev), page * m(dev), 1, data, bytes);
    memcpy(spare, bytes, spare_len);
    return rc;
}

int32_t flash_ecc_state(fs_device_t dev) {
    const uint32_t mode = shim(dev)->info.ecc_mode;
    // Turns the driver's mode into an index from 0, where FLASH_ECC_NONE is 0. An unknown mode
    // also gives 0 and so reads as no ECC.
    return mode >= FLASH_ECC_NONE && mode <= FLASH_ECC_MAIN_SPARE ? int32_t(mode - FLASH_ECC_NONE) : 0;
}

void fill_flash_ops(fs_device_ops *ops) {
    ops->device_name = flash_name;
    ops->maker_id = flash_maker;
    ops->device_id = flash_device_id;
    ops->block_count = flash_blocks;
    ops->pages_per_block = flash_ppb;
    ops->page_size = flash_page_size;
    ops->spare_size = flash_spare;
    ops->device_type = flash_type;
    ops->bad_block_check = flash_bad_check;
    ops->mark_block_bad = flash_mark_bad;
    ops->write_page = flash_write;
    ops->erase_block = flash_erase;
    // Flash cannot be addressed as memory through this layer, so the slot answers null and
    // fs_device_page_pointer ends in its fatal error.
    ops->page_pointer = no_pointer;
    ops->read_page = flash_read;
    ops->is_erased = flash_is_erased;
    ops->partial_write = flash_partial;
    ops->driver_a = flash_driver_a;
    ops->driver_b = flash_driver_b;
    ops->driver_c = flash_driver_c;
    ops->driver_d = flash_driver_d;
    ops->is_block_erased = flash_block_erased;
    ops->read_spare = flash_read_spare;
    ops->read_pages = flash_read_pages;
    ops->copy_page = flash_copy;
    ops->slot24 = zero;
    ops->partition_word = flash_partition_word;
    ops->write_page_spare = flash_write_spare;
    ops->read_spare_len = flash_read_spare_len;
    ops->read_page_spare = flash_read_page_spare;
    ops->slot29 = nullptr;   // empty in the shim: never called
    ops->slot30 = nullptr;
    ops->ecc_state = flash_ecc_state;
}

// The device type for the driver's device kind.
uint8_t type_of(uint32_t kind) {
    switch (kind) {
    case 0: return FS_DEVICE_KIND_FLASH;
    case 1: return FS_DEVICE_KIND_FLASH_OTHER;
    case 2:
    case 3: return FS_DEVICE_KIND_NAND;
    // Relies on ERR_FATAL_IN not returning, as no value follows it.
    default: ERR_FATAL_IN(kFile, kind, 0, 0);
    }
}

fs_device_t open_flash() {
    fs_flash_shim *s = fs_shim::open(FS_DEVICE_PARTITION);
    if (s == nullptr) return nullptr;
    fs_device_data &d = g.device;
    // The defaults go in first so that slots fill_flash_ops does not set, such as 32 to 39, still
    // have a function behind them.
    d.ops = kDefaults;
    fill_flash_ops(&d.ops);
    d.shim = s;
    d.type = type_of(s->info.type);
    d.flash_page_size = s->info.page_size_bytes;
    if (d.flash_page_size >= FS_DEVICE_MIN_PAGE) {
        d.flash_pages_per_page = 1;
    } else {
        // Small flash pages are grouped up to FS_DEVICE_MIN_PAGE. Were that 2048, pages of 512
        // would give 4, while pages of 768 would give 2, and 2 * 768 = 1536 fails the check below.
        // A size of 0 skips the division and fails the same check.
        d.flash_pages_per_page = d.flash_page_size == 0 ? 0 : FS_DEVICE_MIN_PAGE / d.flash_page_size;
        if (d.flash_pages_per_page * d.flash_page_size != FS_DEVICE_MIN_PAGE)
            ERR_FATAL_IN(kFile, d.flash_page_size, 0, 0);
    }
    g.open = true;
    return &d;
}

bool is_flash(uint32_t type) { return type <= FS_DEVICE_KIND_FLASH || type == FS_DEVICE_KIND_FLASH_OTHER; }

// Callers' page buffers must satisfy fs_page_buffer_ok. The wrappers test this before the
// operation, so a bad buffer is neither counted nor reaches the driver.
void check_aligned(const void *p) {
    if (!fs_page_buffer_ok(p))
        ERR_FATAL_IN(kFile, err_ptr_word(p), 0, 0);
}

// Runs op, then counts it with its duration.
template <typename Op>
int32_t counted(uint32_t kind, uint32_t tag, Op op) {
    const uint64_t start = fs_time_now();
    const int32_t rc = op();
    fs_counters_add(kind, tag, 1, fs_time_to_us(fs_time_now() - start));
    return rc;
}

}  // namespace

extern "C" {

// Zeroes the shim's handle pool without closing anything, so it belongs before the first open or
// after the last close.
void fs_device_init(void) {
    fs_shim::reset();
    g.device = fs_device_data{};
    g.device.ops = kDefaults;
    g.open = false;
    fs_osal_signal_init(&g.wait);
}

fs_device_t fs_device_open(uint32_t kind, uint32_t index) {
    if (kind > FS_DEVICE_KIND_LAST) ERR_FATAL_IN(kFile, kind, 0, 0);
    // Known kinds that are not flash give null, which callers must handle; a kind past
    // FS_DEVICE_KIND_LAST or an index other than 0 is a caller's error and fatal.
    if (!is_flash(kind)) return nullptr;
    if (index != 0) ERR_FATAL_IN(kFile, kind, index, 0);
    return open_flash();
}

void fs_device_close(fs_device_t dev) {
    if (dev->type > FS_DEVICE_KIND_LAST) ERR_FATAL_IN(kFile, dev->type, 0, 0);
    if (!is_flash(dev->type)) return;
    // The shim answers -1 for a null or unused handle. As the pointer is cleared below, closing a
    // flash device twice is fatal.
    if (fs_shim::close(dev->shim) != 0) ERR_FATAL_IN(kFile, 0, 0, 0);
    dev->shim = nullptr;
    g.open = false;
}

int fs_device_is_nand(fs_device_t dev) {
    if (dev->type > FS_DEVICE_KIND_LAST) ERR_FATAL_IN(kFile, dev->type, 0, 0);
    return dev->type == FS_DEVICE_KIND_NAND || dev->type == FS_DEVICE_KIND_NAND_OTHER;
}

int32_t fs_device_read_page(fs_device_t dev, uint32_t page, void *data, int must_succeed, uint32_t tag) {
    check_aligned(data);
    const int32_t rc = counted(FS_COUNT_READ, tag, [&] { return dev->ops.read_page(dev, page, data); });
    // Any nonzero result counts as failure, and that includes the code for an erased page. Callers
    // that may meet erased pages pass 0 for must_succeed and look at the result.
    if (rc != 0 && must_succeed) ERR_FATAL_IN(kFile, page, uint32_t(rc), 0);
    return rc;
}

int32_t fs_device_write_page(fs_device_t dev, uint32_t page, const void *data, uint32_t tag) {
    check_aligned(data);
    return counted(FS_COUNT_WRITE, tag, [&] { return dev->ops.write_page(dev, page, data); });
}

// Copies flash page by flash page but counts as one write. With m = 4, page 10 to page 20 copies
// flash pages 40 to 43 onto 80 to 83. Any failure becomes -1, the driver's own code is dropped,
// and the pages copied before it remain.
int32_t fs_device_copy_page_raw(fs_device_t dev, uint32_t src, uint32_t dst, uint32_t tag) {
    return counted(FS_COUNT_WRITE, tag, [&] {
        for (uint32_t i = 0; i < m(dev); ++i)
            if (dev->ops.copy_page(dev, src * m(dev) + i, dst * m(dev) + i) != 0) return int32_t(-1);
        return int32_t(0);
    });
}

int32_t fs_device_erase_block(fs_device_t dev, uint32_t block, uint32_t tag) {
    return counted(FS_COUNT_ERASE, tag, [&] { return dev->ops.erase_block(dev, block); });
}

uint32_t fs_device_block_count(fs_device_t dev) { return dev->ops.block_count(dev); }
uint32_t fs_device_pages_per_block(fs_device_t dev) { return dev->ops.pages_per_block(dev); }
uint32_t fs_device_page_size(fs_device_t dev) { return dev->ops.page_size(dev); }
int32_t fs_device_bad_block_check(fs_device_t dev, uint32_t block) { return dev->ops.bad_block_check(dev, block); }
int32_t fs_device_mark_block_bad(fs_device_t dev, uint32_t block) { return dev->ops.mark_block_bad(dev, block); }
int32_t fs_device_is_erased(fs_device_t dev, uint32_t page) { return dev->ops.is_erased(dev, page); }

int32_t fs_device_partial_write(fs_device_t dev, uint32_t block, uint32_t page, const void *data, uint32_t offset,
                                uint32_t length) {
    int32_t rc = 0;
    // Counted before the call, with tag 0 and no duration, so an attempt that ends in the fatal
    // error has already been added.
    fs_counters_add(FS_COUNT_PARTIAL_WRITE, 0, 1, 0);
    rc = dev->ops.partial_write(dev, block, page, data, offset, length);
    return rc;
}

int32_t fs_device_driver_a(fs_device_t dev) {
    fs_counters_add(FS_COUNT_DRIVER_A, 0, 1, 0);
    return dev->ops.driver_a(dev);
}

int32_t fs_device_driver_b(fs_device_t dev) {
    return counted(FS_COUNT_DRIVER_B, 0, [&] { return dev->ops.driver_b(dev); });
}

int32_t fs_device_driver_c(fs_device_t dev) { return dev->ops.driver_c(dev); }
int32_t fs_device_driver_d(fs_device_t dev) { return dev->ops.driver_d(dev); }

void *fs_device_page_pointer(fs_device_t dev, uint32_t page) {
    void *p = dev->ops.page_pointer(dev, page);
    if (p == nullptr) ERR_FATAL_IN(kFile, page, 0, 0);
    return p;
}

// Hooks the global lock calls: the lock hook just after its mutex is taken, the unlock hook just
// before it is released. This device needs no work there.
void fs_device_lock_init(void) {}
void fs_device_lock(void) {}
void fs_device_unlock(void) {}

}  // extern "C"
