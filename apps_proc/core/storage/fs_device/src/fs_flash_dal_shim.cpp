// The EFS flash device's way to the flash driver (fs_flash_dal_shim.h).
#include "fs_flash_dal_shim.h"

#include <string.h>

#include "fs_device.h"
#include "memheap.h"

namespace fs_shim {

namespace {

fs_flash_shim g_pool[kHandles];

constexpr uint32_t kCodewordMain = 512;   // main bytes per ECC codeword
constexpr uint32_t kErasedZeroBits = 2;   // per raw codeword, of an erased page

// An erased page read: success only for device kind 3, and for plain main
// reads of kind 1.
int32_t read_result(const fs_flash_shim *s, int32_t rc, bool main_only) {
    if (rc != FLASH_PAGE_ERASED) return rc;
    if (s->info.type == 3 || (s->info.type == 1 && main_only)) return FLASH_OK;
    return rc;
}

void release(fs_flash_shim *s) {
    if (s->spare != nullptr) sys_free(s->spare);
    if (s->scratch != nullptr) sys_free(s->scratch);
    *s = fs_flash_shim{};
}

uint32_t spare_bytes(const fs_flash_shim *s) { return s->info.max_spare_udata_bytes; }

}  // namespace

void reset() {
    for (fs_flash_shim &s : g_pool) s = fs_flash_shim{};
}

fs_flash_shim *open(const char *partition) {
    fs_flash_shim *s = nullptr;
    for (fs_flash_shim &c : g_pool)
        if (!c.in_use) {
            s = &c;
            break;
        }
    if (s == nullptr) return nullptr;
    if (dal_device_attach(FLASH_DEVICE_ID_NAND, &s->h) != DAL_SUCCESS || s->h == nullptr) {
        *s = fs_flash_shim{};
        return nullptr;
    }
    dal_device_open(s->h, 0);
    if (flash_open_partition(s->h, partition) != FLASH_OK || flash_get_info(s->h, 0, &s->info) != FLASH_OK) {
        dal_device_close(s->h);
        dal_device_detach(s->h);
        *s = fs_flash_shim{};
        return nullptr;
    }
    const uint32_t spare_area = s->info.total_page_size_bytes - s->info.page_size_bytes;
    s->spare = static_cast<uint8_t *>(sys_malloc(spare_area));
    s->scratch = static_cast<uint8_t *>(sys_malloc(s->info.total_page_size_bytes));
    if (s->spare == nullptr || s->scratch == nullptr) {
        dal_device_close(s->h);
        dal_device_detach(s->h);
        release(s);
        return nullptr;
    }
    memset(s->spare, 0, spare_area);
    memset(s->spare, 0xFF, spare_area < 10 ? spare_area : 10);
    s->word = 1;
    s->in_use = 1;
    return s;
}

int32_t close(fs_flash_shim *s) {
    if (s == nullptr || !s->in_use) return -1;
    const dal_result rc = dal_device_close(s->h);
    dal_device_detach(s->h);
    release(s);
    return rc;
}

int32_t read(fs_flash_shim *s, uint32_t page, uint32_t count, void *main, void *spare) {
    const uint32_t kind = main && spare ? FLASH_MAIN_SPARE : main ? FLASH_MAIN : FLASH_SPARE;
    s->request = flash_buffers{main, 0, main ? count * s->info.page_size_bytes : 0, 0,
                               spare, 0, spare ? count * spare_bytes(s) : 0, 0};
    const flash_page_req req{page, count, s->info.page_size_bytes, spare_bytes(s)};
    return read_result(s, flash_read_pages(s->h, kind, &s->request, &req), kind == FLASH_MAIN);
}

int32_t write(fs_flash_shim *s, uint32_t page, const void *main, const void *spare) {
    const uint32_t kind = main && spare ? FLASH_MAIN_SPARE : main ? FLASH_MAIN : FLASH_SPARE;
    s->request = flash_buffers{const_cast<void *>(main), 0, main ? s->info.page_size_bytes : 0, 0,
                               const_cast<void *>(spare), 0, spare ? spare_bytes(s) : 0, 0};
    const flash_page_req req{page, 1, s->info.page_size_bytes, spare_bytes(s)};
    return flash_write_pages(s->h, kind, &s->request, &req);
}

int32_t erase(fs_flash_shim *s, uint32_t block) {
    int32_t result = 0;
    flash_erase_req req{block, 1, &result};
    return flash_erase_blocks(s->h, &req, 1);
}

int32_t block_state(fs_flash_shim *s, uint32_t block) {
    uint32_t state = 0;
    const dal_result rc = flash_block_get_state(s->h, block, &state);
    if (rc != FLASH_OK) return rc;
    return state == FLASH_BLOCK_BAD ? FS_DEVICE_BAD_BLOCK : 0;
}

int32_t mark_bad(fs_flash_shim *s, uint32_t block) { return flash_block_set_state(s->h, block, FLASH_BLOCK_BAD); }

// The driver calls a page erased by its parity bytes alone, so a page whose
// program a power cut stopped early can pass for one; written again it
// would come back damaged. Erased here means the raw page, every codeword,
// has at most the few zero bits that a later program's ECC still corrects.
int32_t is_erased(fs_flash_shim *s, uint32_t page) {
    const uint32_t main = s->info.page_size_bytes, total = s->info.total_page_size_bytes;
    s->request = flash_buffers{s->scratch, 0, main, 0, nullptr, 0, 0, 0};
    const flash_page_req req{page, 1, main, 0};
    if (flash_read_pages(s->h, FLASH_MAIN, &s->request, &req) != FLASH_PAGE_ERASED) return 0;
    s->request = flash_buffers{s->scratch, 0, main, 0, s->scratch + main, 0, total - main, 0};
    const flash_page_req raw{page, 1, main, total - main};
    if (flash_read_pages(s->h, FLASH_RAW, &s->request, &raw) != FLASH_OK) return 0;
    const uint32_t codewords = main / kCodewordMain, span = total / codewords;
    for (uint32_t cw = 0; cw < codewords; ++cw) {
        uint32_t zeros = 0;
        for (uint32_t i = cw * span; i < (cw + 1) * span; ++i) zeros += 8 - uint32_t(__builtin_popcount(s->scratch[i]));
        if (zeros > kErasedZeroBits) return 0;
    }
    return 1;
}

int32_t copy(fs_flash_shim *s, uint32_t src, uint32_t dst) {
    const uint32_t pages = s->info.block_count * s->info.pages_per_block;
    if (src >= pages || dst >= pages) return -1;
    if (src == dst) return 0;
    const flash_copy_req req{src, dst, 1};
    // The driver's answer, failures included: a copy that did not happen
    // must not pass for one that did.
    return flash_copy_pages(s->h, &req, 1);
}

int32_t partition_range(fs_flash_shim *s, uint32_t *first, uint32_t *end) {
    if (s == nullptr || !s->in_use) return -1;
    *first = s->info.physical_start_block;
    *end = s->info.physical_start_block + s->info.block_count;
    return 0;
}

int32_t driver_slot(fs_flash_shim *s, uint32_t slot) {
    const dal_flash_interface *f = dal_local_iface<dal_flash_interface>(s->h);
    if (f == nullptr) return -1;
    dal_result (*op)(dal_device_handle) = slot == 12 ? f->slot12 : slot == 14 ? f->slot14
                                        : slot == 15 ? f->slot15 : slot == 16 ? f->slot16 : nullptr;
    return op == nullptr ? -1 : op(s->h);
}

}  // namespace fs_shim
