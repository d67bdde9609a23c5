// DMA buffers of the USB stack: blocks carved from the stack's memory pool,
// reused through one free list, each with its physical address for the
// controller.
#include <string.h>

#include <initializer_list>

#include "err.h"
#include "hsu_log.h"
#include "jos.h"
#include "jos_internal.h"

namespace jos {

namespace {

constexpr uint32_t kMinSize = 32;
constexpr uint16_t kMinAlignment = 4;
constexpr uint32_t kSmallestClass = 16;
constexpr uint32_t kPieceMin = 32;   // smaller leftovers are not worth a record

bool in_one_page(uint32_t phys, uint32_t size) {
    return size == 0 || phys / kPage == (phys + size - 1) / kPage;
}

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

bool has_marker(const jdma_block *b) {
    uint32_t w = 0;
    if (b->virt != nullptr && b->size >= 4) memcpy(&w, b->virt, 4);
    return w == kDmaFreeMarker;
}

void put_free(jdma_block *b) {
    memcpy(b->virt, &kDmaFreeMarker, 4);
    b->next = g.dma_free;
    g.dma_free = b;
    ++g.stats.dma_free_list;
}

void take_free(jdma_block *b) {
    for (jdma_block **at = &g.dma_free; *at != nullptr; at = &(*at)->next) {
        if (*at == b) {
            *at = b->next;
            b->next = nullptr;
            --g.stats.dma_free_list;
            return;
        }
    }
}

jdma_block *new_record(uint8_t *virt, uint32_t size, uint16_t alignment) {
    auto *b = static_cast<jdma_block *>(JOS_MALLOC(sizeof(jdma_block)));
    if (b == nullptr) return nullptr;
    b->virt = virt;
    b->phys = phys_of(virt);
    b->size = size;
    b->alignment = alignment;
    // The pools here are not cached: every block is of the other kind.
    b->flags = in_one_page(b->phys, size) ? kDmaOnePage : 0;
    return b;
}

// The first free block that fits; with `thrifty` also one that wastes no
// more than the request is worth. A block without its marker means the list
// is corrupt: the search stops there.
jdma_block *search(uint32_t size, uint16_t alignment, bool cached, bool one_page, bool thrifty,
                   bool *corrupt) {
    for (jdma_block *b = g.dma_free; b != nullptr; b = b->next) {
        if (!has_marker(b)) {
            HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, DMA_block 0x%08X or freelist_corrupted", b->phys);
            *corrupt = true;
            return nullptr;
        }
        if (((b->flags & kDmaCached) != 0) != cached) continue;
        if (b->size < size || b->phys % alignment != 0) continue;
        if (one_page && !in_one_page(b->phys, size)) continue;
        if (thrifty && !(b->size <= kSmallestClass || b->size < 2 * (size + 2u * alignment))) continue;
        return b;
    }
    return nullptr;
}

jdma_block *search_both_kinds(uint32_t size, uint16_t alignment, bool cached, bool one_page, bool thrifty,
                              bool *corrupt) {
    jdma_block *b = search(size, alignment, cached, one_page, thrifty, corrupt);
    if (b == nullptr && cached && !*corrupt) b = search(size, alignment, false, one_page, thrifty, corrupt);
    return b;
}

// A new block from the pool, with room to place the buffer aligned (and in
// one page when asked); what lies before and after it becomes free blocks
// of their own when worth a record.
int carve(uint32_t size, uint16_t alignment, bool one_page) {
    uint32_t need = size + alignment - 1u;
    if (one_page) need *= 2;
    for (uint32_t k = 0; k < JOS_MEM_CLASSES; ++k) {
        if (need <= class_size(k)) {
            need = class_size(k);
            break;
        }
    }
    auto *raw = static_cast<uint8_t *>(pool_alloc(need));
    if (raw == nullptr) return HSU_OS_ENOMEM;
    const uint32_t raw_phys = phys_of(raw);
    uint32_t start = align_up(raw_phys, alignment);
    if (one_page && !in_one_page(start, size)) start = align_up(align_up(start, kPage), alignment);
    const uint32_t before = start - raw_phys;
    const uint32_t after = raw_phys + need - (start + size);
    const uint32_t usable = after < kPieceMin ? size + after : size;
    jdma_block *block = new_record(raw + before, usable, alignment);
    if (block == nullptr) return HSU_OS_ENOMEM;
    // A leftover whose record cannot be had is left unused.
    jdma_block *head = before >= kPieceMin ? new_record(raw, before, kMinAlignment) : nullptr;
    jdma_block *tail = after >= kPieceMin ? new_record(raw + before + size, after, kMinAlignment) : nullptr;
    for (jdma_block *b : {tail, head, block})
        if (b != nullptr) put_free(b);
    return 0;
}

bool on_trace(const jdma_block *h) {
    for (const jdma_block *b = g.dma_live; b != nullptr; b = b->trace_next)
        if (b == h) return true;
    return false;
}

void trace_add(jdma_block *b) {
    b->trace_next = g.dma_live;
    g.dma_live = b;
}

void trace_remove(jdma_block *h) {
    for (jdma_block **at = &g.dma_live; *at != nullptr; at = &(*at)->trace_next) {
        if (*at == h) {
            *at = h->trace_next;
            h->trace_next = nullptr;
            return;
        }
    }
    ERR_FATAL(h->phys, 0, 0);
}

}  // namespace

}  // namespace jos

using jos::g;

extern "C" {

int jdma_alloc(uint32_t size, uint16_t alignment, void **virt, uint32_t *phys, uint16_t flags,
               jdma_handle *out) {
    if (virt == nullptr || phys == nullptr || out == nullptr) return HSU_OS_EINVAL;
    if (size == 0) {
        auto *b = static_cast<jdma_block *>(JOS_MALLOC(sizeof(jdma_block)));
        if (b == nullptr) return HSU_OS_ENOMEM;
        b->flags = jos::kDmaPlaceholder;
        jos::trace_add(b);
        *virt = nullptr;
        *phys = 0;
        *out = b;
        return 0;
    }
    if (size < jos::kMinSize) size = jos::kMinSize;
    if (alignment < jos::kMinAlignment) alignment = jos::kMinAlignment;
    const bool cached = flags & JDMA_CACHED;
    const bool one_page = flags & JDMA_ONE_PAGE;
    if (one_page && size > jos::kPage) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, requested_buffer_not_to_fall_on_page_boundry, buffer_larger_than_a_page");
        return HSU_OS_EINVAL;
    }
    bool corrupt = false;
    jdma_block *b = jos::search_both_kinds(size, alignment, cached, one_page, true, &corrupt);
    if (b == nullptr) {
        // With the pool used up, a larger free block serves rather than
        // nothing: blocks are never given back to the pool, and a stack
        // whose pool is carved into blocks of other sizes would otherwise
        // refuse every transfer of a new size.
        const int rc = jos::carve(size, alignment, one_page);
        corrupt = false;
        b = jos::search_both_kinds(size, alignment, cached, one_page, false, &corrupt);
        if (b == nullptr) {
            if (rc != 0) return rc;
            HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, cannot_find_suitable_buffer_in_freelist");
            return HSU_OS_ENOMEM;
        }
    }
    if (!jos::has_marker(b)) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, new_item_on_freelist_is_corrupted");
        return HSU_OS_EFAIL;
    }
    if (b->phys % alignment != 0) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, allocated_buffer_not_fit_requirement");
        return HSU_OS_EINVAL;
    }
    if (one_page && !jos::in_one_page(b->phys, size)) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, allocated_buffer_not_fit_requirement, buff 0x%08X, size &u", b->phys,
                 size);
        return HSU_OS_EINVAL;
    }
    jos::take_free(b);
    if (flags & JDMA_ZERO) memset(b->virt, 0, b->size);
    else memset(b->virt, 0, 4);   // no marker left behind in a live buffer
    jos_mem_stats &s = g.stats;
    if (++s.dma_in_use > s.dma_max) s.dma_max = s.dma_in_use;
    s.dma_bytes += b->size;
    if (s.dma_bytes > s.dma_max_bytes) s.dma_max_bytes = s.dma_bytes;
    jos::trace_add(b);
    *virt = b->virt;
    *phys = b->phys;
    *out = b;
    return 0;
}

void jdma_free(jdma_handle h) {
    if (h == nullptr) ERR_FATAL(0, 0, 0);
    if (!jos::on_trace(h)) ERR_FATAL(h->phys, h->size, 0);
    jos::trace_remove(h);
    if (h->flags & jos::kDmaPlaceholder) {
        if (h->size != 0) HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, dummy_not_reset_before_freed");
        JOS_FREE(h);
        return;
    }
    jos_mem_stats &s = g.stats;
    --s.dma_in_use;
    s.dma_bytes -= h->size;
    jos::put_free(h);
}

void *jdma_virt(jdma_handle h) {
    if (h == nullptr) ERR_FATAL(0, 0, 0);
    return h->virt;
}

uint32_t jdma_phys(jdma_handle h) {
    if (h == nullptr) ERR_FATAL(0, 0, 0);
    return h->phys;
}

uint32_t jdma_size(jdma_handle h) {
    if (h == nullptr) ERR_FATAL(0, 0, 0);
    return h->size;
}

void jdma_dummy_set(jdma_handle h, void *buffer, uint32_t phys, uint32_t size) {
    if (h == nullptr) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, setting_dummy_for_invalid_buffer");
        return;
    }
    if (!(h->flags & jos::kDmaPlaceholder)) {
        HSU_ULOG(HSU_LOG_ENG, "DJOS_MEM, trying_to_set_non_dummy_block_with_value");
        return;
    }
    h->virt = static_cast<uint8_t *>(buffer);
    h->phys = phys;
    h->size = size;
}

// At the stack's stop: every live block is freed and every record given
// back, so that nothing of the DMA allocator shows as a leak.
void jdma_free_all(void) {
    while (g.dma_live != nullptr) {
        jdma_block *b = g.dma_live;
        if (b->flags & jos::kDmaPlaceholder) b->size = 0;
        jdma_free(b);
    }
    while (g.dma_free != nullptr) {
        jdma_block *b = g.dma_free;
        g.dma_free = b->next;
        JOS_FREE(b);
    }
    g.stats.dma_free_list = 0;
}

}  // extern "C"
