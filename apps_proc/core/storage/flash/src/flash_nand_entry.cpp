// The NAND probe and the driver's operations: partitions, page reads and
// writes, erases, copies and block states, under the device lock with the
// votes on.
#include <string.h>

#include "byteorder.h"
#include "err.h"
#include "flash_internal.h"
#include "hw_io.h"
#include "memheap.h"
#include "smem.h"
#include "zvrt_mem.h"

namespace flash {

// One set of buffers serves every client, so its contents hold only while the device lock is held
// and may be overwritten once it is released.
Dma g_dma;

namespace {

constexpr uint32_t kFifoRegion = 368;
// A page of 2048 + 64 bytes ends at 2112, just below this area.
constexpr uint32_t kFillerAt = 2112;   // ones for bytes a write does not supply
// 912 bytes hold the 16-byte header and 32 entries of 28 bytes.
constexpr uint32_t kTableItem = 9, kTableItemSize = 912;
// The first three words of the table must equal these before it is accepted.
constexpr uint32_t kMagic1 = 0x55EE73AAu, kMagic2 = 0xE35EBDDBu, kVersion = 4;

// Keeps both addresses: raw is what sys_free must get back, va is the aligned one the driver uses.
struct Region {
    void *raw;
    uint8_t *va;
    uint32_t pa;
};
Region g_regions[3];


// A cleared region of the chip's memory, 32-byte aligned.
bool region(Region &r, uint32_t size) {
    // The 32 extra bytes leave room to round up: a block at 0x1008 is used from 0x1020.
    r.raw = sys_malloc(size + 32);
    if (r.raw == nullptr) return false;
    r.va = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(r.raw) + 31) & ~uintptr_t(31));
    memset(r.va, 0, size);
    r.pa = sim_virt_to_phys(r.va);
    // An address that cannot be translated is a failure, but raw stays recorded so that
    // dma_release can free it.
    return r.pa != 0;
}

// Also works on a half-made set, since missing regions are skipped. Clearing the records makes a
// second call do nothing.
void dma_release() {
    for (Region &r : g_regions) {
        if (r.raw) sys_free(r.raw);
        r = Region{};
    }
    g_dma = Dma{};
}

// The driver's DMA regions and the table that translates their addresses.
bool dma_setup() {
    // The first two sizes come from the flash configuration. A failure stops the chain, and
    // dma_release returns whatever was obtained before it.
    if (!region(g_regions[0], uint32_t(flash_config_get(1))) || !region(g_regions[1], uint32_t(flash_config_get(2))) ||
        !region(g_regions[2], kFifoRegion)) {
        dma_release();
        return false;
    }
    g_dma = Dma{g_regions[0].va, g_regions[0].pa, g_regions[1].va, g_regions[1].pa, g_regions[2].va, g_regions[2].pa};
    memset(g_dma.page_va + kFillerAt, 0xFF, kFillerAt);
    return true;
}

// The physical address of len bytes of a caller's buffer, 0 when they are
// not the chip's memory in one piece (then the page buffer carries them).
uint32_t phys_of(const void *va, uint32_t len) {
    if (va == nullptr) return 0;
    // The first byte is translated, then the physical address of the last byte is mapped back and
    // must land on the buffer's own last byte. A mismatch gives 0, which sends the transfer
    // through the page buffer.
    const uint32_t pa = sim_virt_to_phys(va);
    if (pa == 0 || len == 0) return pa;
    return static_cast<uint8_t *>(sim_phys_to_virt(pa + len - 1)) == static_cast<const uint8_t *>(va) + len - 1 ? pa
                                                                                                               : 0;
}

class DeviceLock {
public:
    explicit DeviceLock(DeviceCtx *d) : d_(d) { zvrt_mutex_lock(&d_->lock); }
    ~DeviceLock() { zvrt_mutex_unlock(&d_->lock); }
    // Other clients may run between pages and blocks.
    void yield() {
        zvrt_mutex_unlock(&d_->lock);
        zvrt_mutex_lock(&d_->lock);
    }

private:
    DeviceCtx *d_;
};

// An operation: the device lock and the votes for its duration; its result
// becomes the device's last result.
class Session : public DeviceLock {
public:
    // The base class takes the lock before this body runs, so the votes and the controller mode
    // change only under it.
    explicit Session(ClientCtx *c) : DeviceLock(c->dev), c_(c) {
        flash_votes_on();
        use_mode(c->ecc_mode);
    }
    // Runs before the base destructor, so the votes are given up while the lock is still held.
    ~Session() { flash_votes_off_later(); }
    // Called in the return statement, so last_result is stored before the lock is released.
    dal_result done(dal_result r) {
        c_->dev->last_result = r;
        return r;
    }
    // The controller in the client's mode (raw or ECC over main and spare).
    static void use_mode(uint32_t mode) {
        const uint32_t want = mode == FLASH_ECC_NONE ? FLASH_ECC_NONE : FLASH_ECC_MAIN_SPARE;
        // The controller is reconfigured only when the mode differs, which makes repeated calls
        // cheap. Modes other than raw all map to ECC over main and spare.
        if (g_hal.ecc_mode != want) {
            g_hal.ecc_mode = want;
            flash_hal_configure(&g_hal);
        }
    }

private:
    ClientCtx *c_;
};

// Turns a page of the partition into a page of the device: first_block 10 with 64 pages per block
// and page 5 gives 645.
uint32_t device_page(const ClientCtx *c, uint32_t page) { return (c->first_block << c->log2_ppb) + page; }

// Pages [s, s + n) of the partition, inside one block.
bool pages_in_range(const ClientCtx *c, uint32_t s, uint32_t n) {
    const uint64_t total = uint64_t(c->end_block - c->first_block) * c->pages_per_block;
    if (n == 1) return s < total;
    // The run may not cross a block: with 64 pages per block, page 60 allows 4 pages and refuses
    // 5. A count of 0 fails as well, which buffers_fit relies on. The sums are 64-bit so that
    // large numbers cannot wrap into range.
    return n != 0 && s < total && uint64_t(s) + n <= total && (s % c->pages_per_block) + uint64_t(n) <= c->pages_per_block;
}

// Bytes of main and spare per page for an access kind.
struct Sizes {
    uint32_t main, spare;
    bool raw;
};
bool sizes_for(const ClientCtx *c, uint32_t kind, Sizes *out) {
    // Without an opened partition there is no record, and 16 spare bytes are assumed.
    const uint32_t user_spare = c->record ? c->record->markers->user_spare : 16;
    switch (kind) {
    case FLASH_MAIN: *out = {c->page_size, 0, false}; return true;
    case FLASH_SPARE: *out = {0, user_spare, false}; return true;
    case FLASH_MAIN_SPARE: *out = {c->page_size, user_spare, false}; return true;
    // Raw access moves the whole spare area, with parity and markers. On a 2048 + 64 part that is
    // 64 bytes, against the 16 user bytes of the other spare kinds.
    case FLASH_RAW: *out = {c->page_size, c->total_page_size - c->page_size, true}; return true;
    default: return false;
    }
}

// Buffers big enough for the request; the strides are the request's bytes
// per page (at least what the kind moves).
bool buffers_fit(const flash_buffers *b, const flash_page_req *p, const Sizes &s) {
    if (b == nullptr) return false;
    // The last page needs only the bytes moved, not a full stride: three pages of 2048 at a stride
    // of 4096 need 2 * 4096 + 2048 = 10240 bytes. The page count must be at least 1, or the
    // subtraction wraps.
    if (s.main && (b->main == nullptr || p->main_size_bytes < s.main ||
                   uint64_t(p->main_size_bytes) * (p->page_count - 1) + s.main > b->main_len))
        return false;
    if (s.spare && (b->spare == nullptr || p->spare_size_bytes < s.spare ||
                    uint64_t(p->spare_size_bytes) * (p->page_count - 1) + s.spare > b->spare_len))
        return false;
    return true;
}

// A controller status the driver has no answer for.
[[noreturn]] void fatal_status(uint32_t status, uint32_t page) { ERR_FATAL_IN("flash_nand_core", status, page, 0); }

// ---- the operations ---------------------------------------------------------------

dal_result op_open_partition(ClientCtx *c, const char *name) {
    // Resolves a name to a block range and sets the client up for it. It takes the plain lock
    // instead of a Session, because it neither needs the client's mode yet nor moves any page.
    DeviceCtx *d = c->dev;
    DeviceLock lock(d);
    if (name == nullptr) return d->last_result = FLASH_FAIL;
    uint32_t first = 0, end = d->block_count, attributes = 0, ecc = FLASH_ECC_MAIN_SPARE;
    // "all" covers the whole device and needs no table.
    if (strcmp(name, "all") != 0) {
        uint8_t *buf = static_cast<uint8_t *>(smem_alloc(kTableItem, kTableItemSize));
        if (buf != nullptr) {
            // The item is copied first and checked in the copy, so the words checked are the ones
            // kept. If it is absent or does not match, the table of an earlier open stays in use.
            memcpy(g_dma.page_va, buf, kTableItemSize);
            if (le32_get(g_dma.page_va) == kMagic1 && le32_get(g_dma.page_va + 4) == kMagic2 &&
                le32_get(g_dma.page_va + 8) == kVersion) {
                // The kept copy is longer than the item, so its tail is cleared.
                memset(d->table, 0, kTablePage);
                memcpy(d->table, g_dma.page_va, kTableItemSize);
                d->table_valid = true;
            }
        }
        uint8_t *e = d->table_valid ? const_cast<uint8_t *>(flash_partition_find(d->table, name)) : nullptr;
        if (e == nullptr) return d->last_result = FLASH_FAIL;
        first = le32_get(e + 16);
        uint32_t length = le32_get(e + 20);
        // A length of all ones means up to the end of the device: a start at block 100 of 512
        // gives 412. A start beyond the device is left alone and fails the range check below.
        if (length == 0xFFFFFFFFu && first <= d->block_count) {
            length = d->block_count - first;
            le32_put(e + 20, length);  // the kept copy holds the real length
        }
        if (uint64_t(first) + length > d->block_count) return d->last_result = FLASH_FAIL;
        end = first + length;
        const uint8_t a0 = e[24], a1 = e[25], a2 = e[26];
        // Attribute byte a1 chooses the mode, 0 for main and 1 for main and spare. Any other
        // value, or both first bytes 0xFF, keeps the default.
        if ((a0 != 0xFF || a1 != 0xFF) && (a1 == 0 || a1 == 1)) ecc = a1 == 0 ? FLASH_ECC_MAIN : FLASH_ECC_MAIN_SPARE;
        // Packed with the first byte lowest: 0xFF, 1, 0 becomes 0x0001FF.
        attributes = a0 | a1 << 8 | a2 << 16;
    }
    // Client fields change only from here on, so an open that failed above leaves the client's
    // former partition intact.
    c->first_block = first;
    c->end_block = end;
    c->block_count = end - first;
    c->attributes = attributes;
    c->ecc_mode = ecc;
    strncpy(c->partition, name, sizeof c->partition - 1);
    c->partition[sizeof c->partition - 1] = '\0';
    c->record = &d->record;
    // Needs the ecc_mode set just above, since it configures the controller from it.
    flash_client_setup(c);
    // Allocated at the first open and kept for later ones. The page operations write to it without
    // a check, so an open that cannot get it must fail.
    if (c->work == nullptr) c->work = static_cast<WorkRecord *>(sys_calloc(1, sizeof(WorkRecord)));
    return d->last_result = c->work != nullptr ? FLASH_OK : FLASH_FAIL;
}

dal_result op_get_info(ClientCtx *c, uint32_t flag, flash_info *info) {
    const DeviceCtx *d = c->dev;
    // Only flag 0 is accepted, and only after a successful probe has filled the device fields.
    if (flag != 0 || !d->probed || info == nullptr) return FLASH_FAIL;
    *info = flash_info{};
    info->type = d->type;
    info->tech = d->tech;
    info->width = d->width;
    info->reserved = d->one;
    strncpy(info->device_name, d->name ? d->name : "", FLASH_NAME_LEN - 1);
    info->maker_id = d->maker_id;
    info->device_id = d->device_id;
    info->version_id = d->version_id;
    info->device_block_count = d->block_count;
    info->ecc_mode = c->ecc_mode;
    info->block_count = c->block_count;
    info->pages_per_block = d->pages_per_block;
    info->page_size_bytes = d->page_size;
    info->total_page_size_bytes = d->total_page_size;
    info->max_spare_udata_bytes = d->record.markers ? d->record.markers->user_spare : 0;
    info->physical_start_block = c->first_block;
    info->attributes = c->attributes;
    info->ecc_attributes = d->ecc_attr;
    info->device_attributes = d->attr2;
    // Passes on the -1 of an unknown block as 0xFFFFFFFF.
    info->mibib_block = uint32_t(d->mibib[0]);
    info->mibib_other_block = uint32_t(d->mibib[1]);
    return FLASH_OK;
}

dal_result op_erase_blocks(ClientCtx *c, flash_erase_req *reqs, uint32_t count) {
    Session s(c);
    if (reqs == nullptr || count == 0) return s.done(FLASH_OUT_OF_RANGE);
    // Every request is checked before the first erase, so a bad range in a later one leaves the
    // flash unchanged. The 64-bit sum keeps a huge start block from wrapping.
    for (uint32_t i = 0; i < count; ++i) {
        if (reqs[i].block_count == 0 || uint64_t(reqs[i].start_block) + reqs[i].block_count > c->block_count)
            return s.done(FLASH_OUT_OF_RANGE);
    }
    dal_result rc = FLASH_OK;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < reqs[i].block_count; ++k) {
            const uint32_t page = (c->first_block + reqs[i].start_block + k) << c->log2_ppb;
            const uint32_t st = hal_erase(page);
            // A plain failure belongs to the block and is reported; any other status stops the
            // system.
            if (st != kHalDone && st != kHalFailed) fatal_status(st, page);
            const int32_t r = st == kHalDone ? FLASH_OK : FLASH_FAIL;
            if (reqs[i].results) reqs[i].results[k] = r;
            // A failed block does not end the work: the rest are still erased, results tells which
            // failed, and the call as a whole returns FLASH_FAIL.
            if (r != FLASH_OK) rc = FLASH_FAIL;
            s.yield();
        }
    }
    return s.done(rc);
}

dal_result op_block_set_state(ClientCtx *c, uint32_t block, uint32_t state) {
    Session s(c);
    if (block >= c->block_count) return s.done(FLASH_OUT_OF_RANGE);
    if (state == FLASH_BLOCK_GOOD) {
        const uint32_t page = (c->first_block + block) << c->log2_ppb;
        // Good is restored by erasing, which sets the marker bytes back to ones. The block's data
        // goes with them.
        const uint32_t st = hal_erase(page);
        if (st != kHalDone && st != kHalFailed) fatal_status(st, page);
        return s.done(st == kHalDone ? FLASH_OK : FLASH_FAIL);
    }
    if (state == FLASH_BLOCK_BAD) return s.done(flash_block_marker_set(c, block));
    return s.done(FLASH_FAIL);
}

dal_result op_block_get_state(ClientCtx *c, uint32_t block, uint32_t *state) {
    Session s(c);
    if (state == nullptr) return s.done(FLASH_FAIL);
    if (block >= c->block_count) return s.done(FLASH_OUT_OF_RANGE);
    *state = flash_block_marker_get(c, block);
    // The block's condition is told through state alone: a bad block, or one whose marker cannot
    // be read, still returns FLASH_OK.
    return s.done(FLASH_OK);
}

// Page i of a request as the controller moves it: the caller's buffers in
// place, or the page buffer for what is not the chip's memory.
struct PageIo {
    HalPage hp;
    uint8_t *main, *spare;
    bool bounce_main, bounce_spare;
};

PageIo page_io(ClientCtx *c, const Sizes &sz, const flash_buffers *b, const flash_page_req *p, uint32_t i) {
    PageIo io{};
    io.main = sz.main ? static_cast<uint8_t *>(b->main) + i * p->main_size_bytes : nullptr;
    io.spare = sz.spare ? static_cast<uint8_t *>(b->spare) + i * p->spare_size_bytes : nullptr;
    // An area the kind does not move has a null pointer, address 0 and length 0.
    io.hp = HalPage{device_page(c, p->start_page + i), 0, phys_of(io.main, sz.main), sz.main,
                    phys_of(io.spare, sz.spare), sz.spare};
    // The pointer is tested too, because an unused area also has address 0 but needs no copying.
    io.bounce_main = io.main && io.hp.main_pa == 0;
    io.bounce_spare = io.spare && io.hp.spare_pa == 0;
    if (io.bounce_main) io.hp.main_pa = g_dma.page_pa;
    // The spare goes behind a full page of main bytes, so both areas can be bounced in one
    // transfer. The copies in op_write_pages and op_read_pages use the same offset.
    if (io.bounce_spare) io.hp.spare_pa = g_dma.page_pa + c->page_size;
    c->work->buffers.main_pa = io.hp.main_pa;
    c->work->buffers.spare_pa = io.hp.spare_pa;
    return io;
}

// The request's checks: FLASH_OK, or the result it gets.
dal_result check_pages(ClientCtx *c, uint32_t kind, const flash_buffers *b, const flash_page_req *p, Sizes *sz) {
    // The range comes first because buffers_fit depends on a page count above 0.
    if (p == nullptr || !pages_in_range(c, p->start_page, p->page_count)) return FLASH_OUT_OF_RANGE;
    if (!sizes_for(c, kind, sz) || !buffers_fit(b, p, *sz)) return FLASH_FAIL;
    c->work->buffers = *b;
    // Done only once the checks have passed, so a refused request leaves the mode alone. The
    // caller switches back after its last page.
    if (sz->raw) Session::use_mode(FLASH_ECC_NONE);
    return FLASH_OK;
}

dal_result op_write_pages(ClientCtx *c, uint32_t kind, flash_buffers *b, const flash_page_req *p) {
    Session s(c);
    Sizes sz{};
    dal_result rc = check_pages(c, kind, b, p, &sz);
    // Stops at the first page that fails; pages written before it stay written, and the result
    // does not say how many.
    for (uint32_t i = 0; rc == FLASH_OK && i < p->page_count; ++i) {
        const PageIo io = page_io(c, sz, b, p, i);
        // The page buffer is filled anew for each page, under the same hold of the lock as the
        // write that uses it.
        if (io.bounce_main) memcpy(g_dma.page_va, io.main, sz.main);
        if (io.bounce_spare) memcpy(g_dma.page_va + c->page_size, io.spare, sz.spare);
        const uint32_t st = hal_write_page(io.hp);
        if (st != kHalDone && st != kHalFailed) fatal_status(st, io.hp.page);
        if (st != kHalDone) rc = FLASH_FAIL;
        s.yield();
    }
    Session::use_mode(c->ecc_mode);
    return s.done(rc);
}

dal_result op_read_pages(ClientCtx *c, uint32_t kind, flash_buffers *b, const flash_page_req *p) {
    Session s(c);
    Sizes sz{};
    const dal_result checked = check_pages(c, kind, b, p, &sz);
    // The mode has not been changed at this point, so nothing needs switching back.
    if (checked != FLASH_OK) return s.done(checked);
    dal_result rc = FLASH_OK;
    for (uint32_t i = 0; i < p->page_count; ++i) {
        const PageIo io = page_io(c, sz, b, p, i);
        const uint32_t st = hal_read_page(io.hp);
        if (st == kHalControllerError || st == kHalWrongCodeword) fatal_status(st, io.hp.page);
        // Must come before flash_read_result, which may read the page again, raw, into the same
        // buffer.
        if (io.bounce_main) memcpy(io.main, g_dma.page_va, sz.main);
        if (io.bounce_spare) memcpy(io.spare, g_dma.page_va + c->page_size, sz.spare);
        // Raw reads skip the check for erased pages: anything but kHalDone is a failure.
        const int32_t r = sz.raw ? (st == kHalDone ? FLASH_OK : FLASH_FAIL) : flash_read_result(c, st, io.hp.page);
        if (r == FLASH_PAGE_ERASED) {
            // An erased page reads as ones in main, hiding any disturbed bits; the spare bytes
            // stay as they were read. Reading goes on, and one erased page makes the whole call
            // return FLASH_PAGE_ERASED unless a later page fails.
            if (io.main) memset(io.main, 0xFF, sz.main);
            rc = FLASH_PAGE_ERASED;
        } else if (r != FLASH_OK) {
            rc = FLASH_FAIL;
            break;
        }
        s.yield();
    }
    Session::use_mode(c->ecc_mode);
    return s.done(rc);
}

dal_result op_copy_pages(ClientCtx *c, const flash_copy_req *reqs, uint32_t count) {
    Session s(c);
    if (reqs == nullptr || count == 0) return s.done(FLASH_OUT_OF_RANGE);
    const uint64_t total = uint64_t(c->block_count) * c->pages_per_block;
    // All requests are checked before any page moves. Unlike reads and writes, a run may cross
    // blocks here, since the page-to-device conversion is made for each page.
    for (uint32_t i = 0; i < count; ++i) {
        if (reqs[i].page_count == 0 || reqs[i].src_page + uint64_t(reqs[i].page_count) > total ||
            reqs[i].dest_page + uint64_t(reqs[i].page_count) > total)
            return s.done(FLASH_OUT_OF_RANGE);
    }
    // Main, spare and parity travel exactly as stored, so the copy keeps the source's ECC bytes;
    // bit errors are copied too, not corrected.
    Session::use_mode(FLASH_ECC_NONE);
    dal_result rc = FLASH_OK;
    const uint32_t spare = c->total_page_size - c->page_size;
    for (uint32_t i = 0; i < count && rc == FLASH_OK; ++i) {
        for (uint32_t k = 0; k < reqs[i].page_count && rc == FLASH_OK; ++k) {
            HalPage src{device_page(c, reqs[i].src_page + k), 0, g_dma.page_pa, c->page_size,
                        g_dma.page_pa + c->page_size, spare};
            HalPage dst = src;
            dst.page = device_page(c, reqs[i].dest_page + k);
            // The page buffer carries the data from the read to the write, so both happen before
            // the lock is yielded. Separate results tell which side failed, and either one ends
            // the copy.
            if (hal_read_page(src) != kHalDone) rc = FLASH_COPY_READ_FAIL;
            else if (hal_write_page(dst) != kHalDone) rc = FLASH_COPY_WRITE_FAIL;
            s.yield();
        }
    }
    Session::use_mode(c->ecc_mode);
    return s.done(rc);
}

dal_result op_read_unique_id(ClientCtx *c, void *buffer, uint32_t length, uint32_t *out_length) {
    Session s(c);
    return s.done(flash_unique_id_read(c, buffer, length, out_length));
}

}  // namespace

// Filled by position, so the order must follow the members of DriverOps.
const DriverOps k_nand_ops = {
    op_open_partition, op_get_info,   op_erase_blocks, op_block_set_state, op_block_get_state,
    op_write_pages,    op_read_pages, op_copy_pages,   op_read_unique_id,
};

dal_result flash_nand_probe(DeviceCtx *dev) {
    // Start afresh: a driver forgotten with its system left nothing that
    // lives on.
    g_dma = Dma{};
    // Dropped without freeing, because the pointers belong to a heap that is gone.
    for (Region &r : g_regions) r = Region{};
    bam_forget();
    // Without DMA memory nothing can be read from the part, and this is treated as fatal instead
    // of as a missing device.
    if (!dma_setup()) ERR_FATAL_IN("flash_nand_entry", 0, 0, 0);
    zvrt_mutex_lock(&dev->lock);
    flash_votes_init();
    // The votes go on before identification, which is the first step to use the controller.
    flash_votes_on();
    dev->ops = &k_nand_ops;
    int32_t rc = flash_nand_identify(dev);
    // Configured from dev->record itself, because the device keeps pointers into the record it is
    // given.
    if (rc == FLASH_OK) rc = flash_nand_configure(dev, &dev->record);
    flash_votes_off_later();
    if (rc == FLASH_OK) dev->probed = true;
    zvrt_mutex_unlock(&dev->lock);
    if (rc != FLASH_OK) {
        // The controller is shut down before its buffers are freed. flash_nand_identify may
        // already have done so, so flash_hal_shutdown has to bear a second call.
        flash_hal_shutdown();
        flash_votes_release();
        dma_release();
        dev->ops = nullptr;
    }
    return rc;
}

void flash_nand_release(DeviceCtx *dev) {
    // A device that was never probed, or has been released, is left alone. Partitions must be
    // looked up and used before this point, since the buffers go away here.
    if (!dev->probed) return;
    flash_hal_shutdown();
    flash_votes_release();
    dma_release();
    dev->probed = false;
    dev->ops = nullptr;
}

}  // namespace flash
