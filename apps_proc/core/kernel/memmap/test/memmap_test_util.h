// Helpers shared by the memory-layer tests: a fresh chip, table read-back
// and the processor's maintenance log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hw_io.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "zv_kernel_test.h"
#include "zvrt_mem.h"

namespace memmap_test {

inline uint32_t l1_entry(uint32_t asid, uint32_t va) {
    return *static_cast<uint32_t *>(
        sim_phys_to_virt(zvrt_pgtable_table_addr(asid) + (va >> 20) * 4u));
}

inline uint32_t l2_entry(uint32_t asid, uint32_t va) {
    const uint32_t table = l1_entry(asid, va) & ~0x3FFu;
    return *static_cast<uint32_t *>(sim_phys_to_virt(table + ((va >> 12) & 0xFFu) * 4u));
}

inline std::vector<sim_cpu_record> cpu_records() {
    std::vector<sim_cpu_record> out(sim_cpu_record_count());
    for (uint32_t i = 0; i < out.size(); ++i) sim_cpu_record_get(i, &out[i]);
    return out;
}

inline bool has_record(uint32_t kind, uint32_t id, uint32_t value) {
    for (const sim_cpu_record &r : cpu_records())
        if (r.kind == kind && r.id == id && r.value == value) return true;
    return false;
}

// Runs f on a kernel thread (region calls take the region mutex there).
template <typename F>
void in_kernel(F f) {
    zv_test::run_in_kernel(f);
}

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        sim_cpu_reset();
    }
};

}  // namespace memmap_test
