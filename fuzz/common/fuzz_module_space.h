// A user module's address space for fuzz targets of module requests: 16 KB
// of code and 48 KB of data mapped in address space 1 for the kernel thread
// that stands for the module, and a kernel-only page (shared memory) filled
// with a pattern that no request may write or copy to the module.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_input.h"
#include "hw_io.h"
#include "zv_rtos.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace fuzz_module_space {

constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
constexpr uint32_t kCodeSize = 0x4000, kData = kModVa + kCodeSize, kDataSize = kModSize - kCodeSize;
constexpr uint32_t kKernelVa = 0x87C00000;   // shared memory, kernel-only
constexpr uint32_t kCacheWriteBack = 14;

inline TX_THREAD *&module_thread() {
    static TX_THREAD *t;
    return t;
}

inline int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != module_thread()) return 0;
    *out = {kModVa, kData - 1, kData, kModVa + kModSize - 1, 0, 0, 1};
    return 1;
}

inline uint8_t *host(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }
inline uint8_t *module_bytes() { return host(kModPa); }
inline uint8_t kernel_byte(uint32_t i) { return uint8_t(0xC3 ^ (i * 0x9D) ^ (i >> 8)); }

// After the memory map is up: the kernel page, the module's mapping, and the
// calling thread made the module's.
inline bool map_module() {
    if (host(kModPa) == nullptr || host(kKernelVa) == nullptr) return false;
    if (!zvrt_addr_is_mapped(kKernelVa) &&
        zvrt_pgtable_map(kKernelVa, kKernelVa, ZVRT_PAGE_4K, kCacheWriteBack, ZVRT_PERM_READ | ZVRT_PERM_WRITE,
                         ZVRT_ASID_KERNEL) != 0)
        return false;
    if (zvrt_asid_alloc() != 1 || zvrt_pgtable_copy_kernel(1) != 0) return false;
    if (zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, kCacheWriteBack, 7, 1) != 0) return false;
    module_thread() = tx_thread_identify();
    zvrt_user_space_resolver_set(resolve);
    return true;
}

// Each input starts with the module's memory zeroed and the kernel page's pattern.
inline void fresh() {
    memset(module_bytes(), 0, kModSize);
    uint8_t *k = host(kKernelVa);
    for (uint32_t i = 0; i < ZVRT_PAGE_4K; ++i) k[i] = kernel_byte(i);
}

// A request or argument word: where it points, chosen by its kind.
inline uint32_t word(fuzz_input::Input &in) {
    switch (in.u8() % 8) {
        case 0: return kData + in.u16() % kDataSize;                 // the module's data
        case 1: return kModVa + in.u16() % kCodeSize;                // its code
        case 2: return kKernelVa + in.u16() % ZVRT_PAGE_4K;          // kernel-only
        case 3: return kModVa + kModSize - 1 - in.u8();              // at its end
        case 4: return kModVa + kModSize + in.u8();                  // just past it
        case 5: return in.u8();                                      // a small number
        case 6: return 0xFFFFFFFFu - in.u8();                        // about to wrap
        default: return in.u32();
    }
}

inline bool kernel_page_intact() {
    const uint8_t *k = host(kKernelVa);
    for (uint32_t i = 0; i < ZVRT_PAGE_4K; ++i)
        if (k[i] != kernel_byte(i)) return false;
    return true;
}

// Eight bytes of the kernel page's pattern anywhere in the bytes: a copy
// of kernel memory (the input itself cannot hold the pattern's 8-byte runs
// for more than a few of its offsets, which are looked for only where the
// input did not put them).
inline bool holds_kernel_bytes(const uint8_t *p, size_t n, const uint8_t *input, size_t input_size) {
    const uint8_t *k = host(kKernelVa);
    for (uint32_t at = 0; at + 8 <= ZVRT_PAGE_4K; at += 64) {
        if (input_size != 0 && memmem(input, input_size, k + at, 8) != nullptr) continue;
        if (n != 0 && memmem(p, n, k + at, 8) != nullptr) return true;
    }
    return false;
}

}  // namespace fuzz_module_space
