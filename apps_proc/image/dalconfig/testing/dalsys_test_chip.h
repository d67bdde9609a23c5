// Test support for drivers of this layer: a fresh chip with the registers
// the chip model does not carry yet (SoC version and hardware revision),
// the processor's interrupt entry, the driver framework started, and a body
// run on a kernel thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "dalsys.h"
#include "kernel_boot.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"

namespace dalsys_test {

// Chip 0x2013 version 1.0; part number 0x230 in the revision register.
constexpr uint32_t k_soc_version = 0x20130100u;
constexpr uint32_t k_hw_revision = 0x102300E1u;

class fixed_reg : public SimDevice {
public:
    explicit fixed_reg(uint32_t value) : value_(value) {}
    uint32_t read32(uint32_t) override { return value_; }
    void write32(uint32_t, uint32_t) override {}
    uint32_t value_;
};

inline fixed_reg g_soc_version{k_soc_version};
inline fixed_reg g_hw_revision{k_hw_revision};

// Runs body at priority 10 on a fresh chip (built with config, which may be
// null) with dalsys done; undone after.
inline void run(const std::function<void()> &body, const sim_chip_config *config = nullptr) {
    zv_test::run_in_kernel([&] {
        ASSERT_EQ(sim_chip_init(config), 0);
        // The test's registers stand in for the chip's, so that a test
        // can vary them.
        sim_hw_unmap_at(0x0194D000u);
        sim_hw_unmap_at(0x01110010u);
        sim_hw_map_device(0x0194D000u, 4, &g_soc_version);
        sim_hw_map_device(0x01110010u, 4, &g_hw_revision);
        kernel_boot_irq_entry_install();
        dalsys();
        body();
        dal_sys_deinit();
        sim_hw_unmap_device(&g_soc_version);
        sim_hw_unmap_device(&g_hw_revision);
    });
}

}  // namespace dalsys_test
