// Test support for module services: a user module of 64 KB at 0x70000000
// (16 KB code, then data) in its own address space, backed by the start of
// the module pool, whose thread is the calling kernel thread for the life of
// the object. The memory map must be up (zvrt_mem_init).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hw_io.h"
#include "sim_kernel.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace zvrt_module_test {

inline constexpr uint32_t kVa = 0x70000000, kPa = 0x81B42000, kSize = 0x10000;
inline constexpr uint32_t kCode = kVa, kData = kVa + 0x4000, kDataEnd = kVa + kSize - 1;
// Memory only the kernel maps.
inline constexpr uint32_t kKernelData = 0x8160B000;

inline TX_THREAD *g_thread;

inline int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_thread) return 0;
    *out = {kCode, kData - 1, kData, kDataEnd, 0, 0, 1};
    return 1;
}

class Module {
public:
    Module() {
        EXPECT_EQ(zvrt_asid_alloc(), 1);
        EXPECT_EQ(zvrt_pgtable_copy_kernel(1), 0);
        EXPECT_EQ(zvrt_mapping_create_with_asid(kVa, kPa, kSize, 14, 7, 1), 0);
        g_thread = tx_thread_identify();
        zvrt_user_space_resolver_set(resolve);
    }
    ~Module() {
        zvrt_user_space_resolver_set(nullptr);
        g_thread = nullptr;
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // Module memory as the module sees it at va.
    static uint8_t *at(uint32_t va) {
        return static_cast<uint8_t *>(sim_phys_to_virt(kPa + (va - kVa)));
    }
    template <typename T>
    static void put(uint32_t va, const T &v) {
        std::memcpy(at(va), &v, sizeof v);
    }
    template <typename T>
    static T get(uint32_t va) {
        T v;
        std::memcpy(&v, at(va), sizeof v);
        return v;
    }
};

}  // namespace zvrt_module_test
