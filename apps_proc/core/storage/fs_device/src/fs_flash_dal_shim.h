// The EFS flash device's way to the flash driver: up to three open
// partition handles, each turning one page operation into one page-data
// request of the driver. Results are the driver's (flash.h).
#pragma once

#include <stdint.h>

#include "dal.h"
#include "flash.h"

struct fs_flash_shim {
    uint8_t in_use;
    dal_device_handle h;
    flash_info info;            // the partition and the part
    flash_buffers request;      // the page-data request of the last call
    uint8_t *spare;             // spare-area buffer; its first 10 bytes 0xFF
    uint8_t *scratch;           // one raw flash page (main and spare), for checks that read
    uint32_t word;              // starts at 1
};

namespace fs_shim {

constexpr uint32_t kHandles = 3;

void reset();
// A handle on the named partition, or null (no free handle, no driver, no
// such partition).
fs_flash_shim *open(const char *partition);
int32_t close(fs_flash_shim *s);

// main and/or spare may be null; spare bytes are the user's (ECC mode).
int32_t read(fs_flash_shim *s, uint32_t page, uint32_t count, void *main, void *spare);
int32_t write(fs_flash_shim *s, uint32_t page, const void *main, const void *spare);
int32_t erase(fs_flash_shim *s, uint32_t block);
int32_t block_state(fs_flash_shim *s, uint32_t block);   // -12 bad, else 0
int32_t mark_bad(fs_flash_shim *s, uint32_t block);
int32_t is_erased(fs_flash_shim *s, uint32_t page);       // 1 or 0
int32_t copy(fs_flash_shim *s, uint32_t src, uint32_t dst);
// [first, end) device blocks of the partition; -1 when not open.
int32_t partition_range(fs_flash_shim *s, uint32_t *first, uint32_t *end);
// Interface slots 12, 14, 15 and 16 of the driver, passed through.
int32_t driver_slot(fs_flash_shim *s, uint32_t slot);

}  // namespace fs_shim
