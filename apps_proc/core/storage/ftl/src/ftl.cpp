// Flash-partition interface: named partitions of the flash driver as dense
// runs of good blocks.
//
// Logical block k is the k-th block whose bitmap bit is clear. Retiring a
// block therefore moves every later logical block onto the next good block;
// their contents are carried along (last first, so that no block is erased
// before what it holds has moved on), and the retirement is refused before
// anything moves when no spare good block or no bounce buffer is left.
#include <cmath>
#include <cstring>

#include "flash.h"
#include "ftl_internal.h"
#include "hw_io.h"
#include "memheap.h"

namespace ftl {

State g;

namespace {

bool valid(const ftl_slot *s) {
    for (const ftl_slot &slot : g.slots)
        if (&slot == s && slot.used) return true;
    return false;
}

void mark_bad(ftl_slot *s, uint32_t b) { s->bitmap[b / 8] |= uint8_t(1u << (b % 8)); }

uint32_t good_blocks(const ftl_slot *s) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < s->phys_blocks; ++b) n += is_bad(s, b) ? 0 : 1;
    return n;
}

// The physical block of logical block k; false when too few good blocks.
bool logical_to_physical(const ftl_slot *s, uint32_t k, uint32_t *out) {
    for (uint32_t b = 0; b < s->phys_blocks; ++b) {
        if (is_bad(s, b)) continue;
        if (k-- == 0) {
            *out = b;
            return true;
        }
    }
    return false;
}

// ---- bounce buffers -------------------------------------------------------

int take_bounce(uint32_t size) {
    for (int i = 0; i < int(kBounceBuffers); ++i) {
        Bounce &b = g.bounces[i];
        if (b.region != nullptr) continue;
        zvrt_mem_pool pool = nullptr;
        if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) return -1;
        zvrt_mem_region_attr attr;
        zvrt_mem_region_attr_init(&attr);
        attr.size = size;
        zvrt_mem_region region = nullptr;
        if (zvrt_mem_region_create(&region, size, pool, &attr) != ZVRT_EOK) return -1;
        zvrt_mem_region_attr_get(region, &attr);
        const uint32_t phys = zvrt_lookup_physaddr(attr.virtaddr);
        void *host = phys != 0 ? sim_phys_to_virt(phys) : nullptr;
        if (host == nullptr) {
            zvrt_mem_region_delete(region);
            return -1;
        }
        b = Bounce{static_cast<uint8_t *>(host), region};
        return i;
    }
    return -1;
}

}  // namespace

void give_bounce(int i) {
    if (i < 0 || i >= int(kBounceBuffers) || g.bounces[i].region == nullptr) return;
    zvrt_mem_region_delete(g.bounces[i].region);
    g.bounces[i] = Bounce{};
}

namespace {

// Holds a bounce buffer for a scope.
class BounceHold {
public:
    explicit BounceHold(uint32_t size) : i_(take_bounce(size)) {}
    ~BounceHold() { give_bounce(i_); }
    BounceHold(const BounceHold &) = delete;
    BounceHold &operator=(const BounceHold &) = delete;
    uint8_t *get() const { return i_ < 0 ? nullptr : g.bounces[i_].host; }

private:
    int i_;
};

// Memory of the system heap for a scope.
class HeapHold {
public:
    explicit HeapHold(size_t size) : p_(sys_malloc(size)) {}
    ~HeapHold() {
        if (p_) sys_free(p_);
    }
    HeapHold(const HeapHold &) = delete;
    HeapHold &operator=(const HeapHold &) = delete;
    void *get() const { return p_; }

private:
    void *p_;
};

// ---- pages and blocks through the driver -------------------------------------

dal_result pages_io(ftl_slot *s, bool write, uint32_t block, uint32_t offset, uint32_t count,
                    void *buffer) {
    flash_buffers b{buffer, 0, count * s->page_size, 0, nullptr, 0, 0, 0};
    const flash_page_req p{block * s->pages_per_block + offset, count, s->page_size, 0};
    return write ? flash_write_pages(s->dev, FLASH_MAIN, &b, &p)
                 : flash_read_pages(s->dev, FLASH_MAIN, &b, &p);
}

dal_result erase_physical(ftl_slot *s, uint32_t block) {
    int32_t result = 0;
    flash_erase_req r{block, 1, &result};
    return flash_erase_blocks(s->dev, &r, 1);
}

void retire_physical(ftl_slot *s, uint32_t block) {
    mark_bad(s, block);
    flash_block_set_state(s->dev, block, FLASH_BLOCK_BAD);
}

enum class Copy { done, dest_failed, error };

// Pages [0, pages) of physical block from onto the erased block to, through
// the bounce buffer; erased pages are left erased.
Copy copy_pages(ftl_slot *s, uint32_t from, uint32_t to, uint32_t pages, uint8_t *bounce) {
    for (uint32_t i = 0; i < pages; ++i) {
        const dal_result r = pages_io(s, false, from, i, 1, bounce);
        if (r == FLASH_PAGE_ERASED) continue;
        if (r != FLASH_OK) return Copy::error;
        const dal_result w = pages_io(s, true, to, i, 1, bounce);
        if (w == FLASH_FAIL) return Copy::dest_failed;
        if (w != FLASH_OK) return Copy::error;
    }
    return Copy::done;
}

// Retires physical block failed, which holds logical block lb, keeping its
// pages [0, keep): afterwards lb maps to a freshly erased block holding
// those pages, and every later logical block still reads what it held.
int32_t retire(ftl_slot *s, uint32_t lb, uint32_t failed, uint32_t keep) {
    const uint32_t usable = s->info.erase_block_count;
    // A spare must be left once the block is gone.
    if (good_blocks(s) < usable + 1) return FTL_NO_GOOD_BLOCKS;
    BounceHold bounce(s->page_size);
    if (bounce.get() == nullptr) return FTL_NO_MEMORY;
    const uint32_t n = usable - lb;
    HeapHold words(sizeof(uint32_t) * 2 * n);
    if (words.get() == nullptr) return FTL_NO_MEMORY;
    auto *loc = static_cast<uint32_t *>(words.get());   // where logical lb + i lies now
    uint32_t *fin = loc + n;                            // where it belongs
    for (uint32_t i = 0; i < n; ++i) {
        if (i == 0) loc[i] = failed;
        else if (!logical_to_physical(s, lb + i, &loc[i])) return FTL_NO_GOOD_BLOCKS;
    }
    // Out of the map now; its marker (which overwrites its first pages)
    // goes on once they have been read, whatever the outcome.
    mark_bad(s, failed);
    struct Marker {
        ftl_slot *s;
        uint32_t block;
        ~Marker() { flash_block_set_state(s->dev, block, FLASH_BLOCK_BAD); }
    } marker{s, failed};
    for (;;) {
        for (uint32_t i = 0; i < n; ++i)
            if (!logical_to_physical(s, lb + i, &fin[i])) return FTL_NO_GOOD_BLOCKS;
        bool again = false;
        // Last first: a block's new home is free once the later ones moved.
        for (uint32_t i = n; i-- > 0 && !again;) {
            if (loc[i] == fin[i]) continue;
            const dal_result e = erase_physical(s, fin[i]);
            Copy c = Copy::done;
            if (e == FLASH_FAIL) c = Copy::dest_failed;
            else if (e != FLASH_OK) return FTL_FAILED;
            else c = copy_pages(s, loc[i], fin[i], i == 0 ? keep : s->pages_per_block, bounce.get());
            if (c == Copy::error) return FTL_FAILED;
            if (c == Copy::dest_failed) {
                // The new home went bad as well: every home from it on moves.
                retire_physical(s, fin[i]);
                again = true;
                continue;
            }
            loc[i] = fin[i];
        }
        if (!again) return FTL_OK;
    }
}

// ---- the operations, under the lock -----------------------------------------

bool range_ok(uint32_t first, uint32_t count, uint32_t limit) {
    return count != 0 && first < limit && uint64_t{first} + count <= limit;
}

int32_t read_locked(ftl_slot *s, uint32_t page, uint32_t count, uint8_t *buffer) {
    while (count != 0) {
        const uint32_t lb = page / s->pages_per_block, off = page % s->pages_per_block;
        uint32_t n = s->pages_per_block - off;
        if (n > count) n = count;
        if (n > kMaxRun) n = kMaxRun;
        uint32_t pb = 0;
        if (!logical_to_physical(s, lb, &pb)) return FTL_NO_GOOD_BLOCKS;
        const dal_result r = pages_io(s, false, pb, off, n, buffer);
        if (r != FLASH_OK && r != FLASH_PAGE_ERASED) return FTL_FAILED;
        page += n;
        count -= n;
        buffer += n * s->page_size;
    }
    return FTL_OK;
}

int32_t write_locked(ftl_slot *s, uint32_t page, uint32_t count, const uint8_t *buffer) {
    while (count != 0) {
        const uint32_t lb = page / s->pages_per_block, off = page % s->pages_per_block;
        uint32_t n = s->pages_per_block - off;
        if (n > count) n = count;
        if (n > kMaxRun) n = kMaxRun;
        uint32_t pb = 0;
        if (!logical_to_physical(s, lb, &pb)) return FTL_NO_GOOD_BLOCKS;
        const dal_result r = pages_io(s, true, pb, off, n, const_cast<uint8_t *>(buffer));
        if (r == FLASH_FAIL) {
            // The block went bad: its first pages move to the replacement
            // and the run is written there again.
            const int32_t rr = retire(s, lb, pb, off);
            if (rr != FTL_OK) return rr;
            continue;
        }
        if (r != FLASH_OK) return FTL_FAILED;
        page += n;
        count -= n;
        buffer += n * s->page_size;
    }
    return FTL_OK;
}

int32_t erase_locked(ftl_slot *s, uint32_t block, uint32_t count) {
    for (uint32_t k = block; k < block + count; ++k) {
        uint32_t pb = 0;
        if (!logical_to_physical(s, k, &pb)) return FTL_NO_GOOD_BLOCKS;
        const dal_result r = erase_physical(s, pb);
        if (r == FLASH_FAIL) {
            // Retiring leaves the replacement erased.
            const int32_t rr = retire(s, k, pb, 0);
            if (rr != FTL_OK) return rr;
            continue;
        }
        if (r != FLASH_OK) return FTL_FAILED;
    }
    return FTL_OK;
}

// ---- opening and closing -------------------------------------------------------

}  // namespace

void release(ftl_slot *s) {
    if (s->dev != nullptr) {
        dal_device_close(s->dev);
        dal_device_detach(s->dev);
    }
    give_bounce(s->bounce);
    if (s->bitmap != nullptr) sys_free(s->bitmap);
    *s = ftl_slot{};
    s->bounce = -1;
}

namespace {

int32_t attach(ftl_slot *s, const char *name) {
    *s = ftl_slot{};
    s->bounce = -1;
    if (dal_device_attach(FLASH_DEVICE_ID_NAND, &s->dev) != DAL_SUCCESS) {
        s->dev = nullptr;
        return FTL_FAILED;
    }
    dal_device_open(s->dev, 0);
    flash_info fi{};
    if (flash_open_partition(s->dev, name) != FLASH_OK || flash_get_info(s->dev, 0, &fi) != FLASH_OK ||
        fi.block_count == 0 || fi.pages_per_block == 0 || fi.page_size_bytes < 1024) {
        release(s);
        return FTL_FAILED;
    }
    static_assert(sizeof s->info.device_name == FLASH_NAME_LEN);
    std::memcpy(s->info.device_name, fi.device_name, FLASH_NAME_LEN);
    s->info.maker_id = fi.maker_id;
    s->info.device_id = fi.device_id;
    s->phys_blocks = fi.block_count;
    s->pages_per_block = fi.pages_per_block;
    s->page_size = fi.page_size_bytes;
    s->bitmap = static_cast<uint8_t *>(sys_malloc(fi.block_count / 8 + 1));
    if (s->bitmap == nullptr) {
        release(s);
        return FTL_NO_MEMORY;
    }
    std::memset(s->bitmap, 0, fi.block_count / 8 + 1);
    uint32_t bad = 0;
    for (uint32_t b = 0; b < fi.block_count; ++b) {
        uint32_t state = 0;
        if (flash_block_get_state(s->dev, b, &state) != FLASH_OK || state != FLASH_BLOCK_GOOD) {
            mark_bad(s, b);
            ++bad;
        }
    }
    const uint32_t usable = usable_blocks(fi.block_count);
    if (bad == fi.block_count || usable == 0 || bad > fi.block_count - usable) {
        release(s);
        return FTL_NO_GOOD_BLOCKS;
    }
    s->info.erase_block_count = usable;
    s->info.lpa_count = usable * fi.pages_per_block;
    s->info.lpa_size_in_kbytes = fi.page_size_bytes / 1024;
    s->info.erase_block_size_in_kbytes = s->info.lpa_size_in_kbytes * fi.pages_per_block;
    s->bounce = take_bounce(fi.page_size_bytes);
    if (s->bounce < 0) {
        release(s);
        return FTL_NO_MEMORY;
    }
    s->used = true;
    return FTL_OK;
}

bool any_open() {
    for (const ftl_slot &s : g.slots)
        if (s.used) return true;
    return false;
}

}  // namespace

uint32_t usable_blocks(uint32_t n) {
    const float u = std::floor(float(n) / 1.03125f + 1.0f - 2.0f);
    return u > 0.0f ? uint32_t(u) : 0;
}

bool is_bad(const ftl_slot *s, uint32_t b) { return (s->bitmap[b / 8] >> (b % 8)) & 1u; }

}  // namespace ftl

using namespace ftl;

extern "C" {

int32_t ftl_open(zvapi_FTL_handle *handle, const char *name) {
    if (handle == nullptr || name == nullptr || name[0] == '\0' ||
        strnlen(name, ZVAPI_FTL_NAME_MAX + 1) > ZVAPI_FTL_NAME_MAX)
        return FTL_BAD_PARAMETER;
    zvrt::MutexGuard held(g.lock.get());
    g.initialised = 1;
    *handle = nullptr;
    ftl_slot *free_slot = nullptr;
    for (ftl_slot &s : g.slots) {
        if (s.used && std::strcmp(s.name, name) == 0) {
            ++s.share;
            *handle = &s;
            return FTL_OK;
        }
        if (!s.used && free_slot == nullptr) free_slot = &s;
    }
    int32_t r = FTL_FAILED;
    if (free_slot != nullptr) r = attach(free_slot, name);
    if (r != FTL_OK) {
        if (!any_open()) g.initialised = 0;
        return r;
    }
    free_slot->share = 1;
    std::memcpy(free_slot->name, name, std::strlen(name) + 1);
    *handle = free_slot;
    return FTL_OK;
}

int32_t ftl_close(zvapi_FTL_handle *handle) {
    if (handle == nullptr || *handle == nullptr) return FTL_BAD_PARAMETER;
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    ftl_slot *s = *handle;
    if (!valid(s)) return FTL_BAD_PARAMETER;
    if (--s->share == 0) release(s);
    if (!any_open()) g.initialised = 0;
    *handle = nullptr;
    return FTL_OK;
}

int32_t ftl_get_info(zvapi_FTL_handle handle, zvapi_FTL_info *info) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    if (handle == nullptr || info == nullptr) return FTL_BAD_PARAMETER;
    zvrt::MutexGuard held(g.lock.get());
    if (!valid(handle)) return FTL_BAD_PARAMETER;
    // The caller's zeroed record keeps its NUL.
    std::memcpy(info->device_name, handle->info.device_name,
                strnlen(handle->info.device_name, sizeof info->device_name));
    info->maker_id = handle->info.maker_id;
    info->device_id = handle->info.device_id;
    info->lpa_count = handle->info.lpa_count;
    info->lpa_size_in_kbytes = handle->info.lpa_size_in_kbytes;
    info->erase_block_count = handle->info.erase_block_count;
    info->erase_block_size_in_kbytes = handle->info.erase_block_size_in_kbytes;
    return FTL_OK;
}

int32_t ftl_read_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, void *buffer) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    if (handle == nullptr || buffer == nullptr || !valid(handle) ||
        !range_ok(lpa, count, handle->info.lpa_count))
        return FTL_BAD_PARAMETER;
    return read_locked(handle, lpa, count, static_cast<uint8_t *>(buffer));
}

int32_t ftl_write_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, const void *buffer) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    if (handle == nullptr || buffer == nullptr || !valid(handle) ||
        !range_ok(lpa, count, handle->info.lpa_count))
        return FTL_BAD_PARAMETER;
    return write_locked(handle, lpa, count, static_cast<const uint8_t *>(buffer));
}

int32_t ftl_erase_block(zvapi_FTL_handle handle, uint32_t block, uint32_t count) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    zvrt::MutexGuard held(g.lock.get());
    if (handle == nullptr || !valid(handle) ||
        !range_ok(block, count, handle->info.erase_block_count))
        return FTL_BAD_PARAMETER;
    return erase_locked(handle, block, count);
}

int32_t ftl_read_bytes(zvapi_FTL_handle handle, uint32_t offset, uint32_t length, void *buffer) {
    if (!g.initialised) return FTL_NOT_INITIALISED;
    if (handle == nullptr || buffer == nullptr || length == 0) return FTL_BAD_PARAMETER;
    zvrt::MutexGuard held(g.lock.get());
    if (!valid(handle)) return FTL_BAD_PARAMETER;
    ftl_slot *s = handle;
    const uint32_t p = s->info.lpa_size_in_kbytes * 1024;
    const uint64_t total = uint64_t{s->info.lpa_count} * p;
    if (length > total) return FTL_FAILED;
    if (offset >= total || uint64_t{offset} + length > total) return FTL_BAD_PARAMETER;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint8_t *bounce = g.bounces[s->bounce].host;
    uint32_t page = offset / p;
    const uint32_t in = offset % p;
    if (in != 0) {
        std::memset(bounce, 0xAA, p);
        if (const int32_t r = read_locked(s, page, 1, bounce); r != FTL_OK) return r;
        const uint32_t n = length < p - in ? length : p - in;
        std::memcpy(out, bounce + in, n);
        out += n;
        length -= n;
        ++page;
    }
    if (length >= p) {
        const uint32_t pages = length / p;
        if (const int32_t r = read_locked(s, page, pages, out); r != FTL_OK) return r;
        out += pages * p;
        length -= pages * p;
        page += pages;
    }
    if (length != 0) {
        std::memset(bounce, 0xBB, p);
        if (const int32_t r = read_locked(s, page, 1, bounce); r != FTL_OK) return r;
        std::memcpy(out, bounce, length);
    }
    return FTL_OK;
}

int32_t ftl_to_api_status(int32_t result) {
    switch (result) {
    case FTL_OK: return ZVAPI_FTL_OK;
    case FTL_FAILED: return ZVAPI_FTL_FAILED;
    case FTL_NOT_INITIALISED: return ZVAPI_FTL_NOT_OPEN;
    case FTL_BAD_PARAMETER: return ZVAPI_FTL_BAD_PARAMETER;
    case FTL_NO_MEMORY: return ZVAPI_FTL_NO_MEMORY;
    case FTL_NO_GOOD_BLOCKS: return ZVAPI_FTL_NO_GOOD_BLOCKS;
    default: return ZVAPI_FTL_OTHER;
    }
}

int32_t zvapi_FTL_Open(zvapi_FTL_handle *handle, const char *name) {
    return ftl_to_api_status(ftl_open(handle, name));
}
int32_t zvapi_FTL_Close(zvapi_FTL_handle *handle) { return ftl_to_api_status(ftl_close(handle)); }
int32_t zvapi_FTL_Get_info(zvapi_FTL_handle handle, zvapi_FTL_info *info) {
    return ftl_to_api_status(ftl_get_info(handle, info));
}
int32_t zvapi_FTL_Read_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, void *buffer) {
    return ftl_to_api_status(ftl_read_lpa(handle, lpa, count, buffer));
}
int32_t zvapi_FTL_Write_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, const void *buffer) {
    return ftl_to_api_status(ftl_write_lpa(handle, lpa, count, buffer));
}
int32_t zvapi_FTL_Erase_block(zvapi_FTL_handle handle, uint32_t block, uint32_t count) {
    return ftl_to_api_status(ftl_erase_block(handle, block, count));
}

int32_t zvapi_FTL_dispatch(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return ZVAPI_FTL_NOT_SUPPORTED;
}

}  // extern "C"
