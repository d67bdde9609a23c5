// A test body on a fresh chip, in virtual time, with the secure-call client
// started against the chip's secure world in the given convention and the
// secure world's call log cleared.
#pragma once

#include <gtest/gtest.h>

#include "memory_map_testing.h"
#include "npa_testing.h"
#include "scm.h"
#include "scm_testing.h"
#include "sim_chip.h"
#include "sim_tz.h"
#include "ulog_testing.h"
#include "zv_kernel_test.h"
#include "zvrt_mem.h"

namespace scm_test {

constexpr uint32_t kImageEnd = 0x81900000;

template <typename F>
void on_chip(F body, sim_tz::Convention convention = sim_tz::Convention::register_based) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_tz::Settings s;
    s.convention = convention;
    sim_tz::set_settings(s);
    scm_testing_forget();
    zv_test::run_in_kernel([&] {
        kernel_boot_test::memory_map_up(kImageEnd);
        // The last chip's logs and power-resource graph went with its heap.
        ulog_testing_forget_all();
        npa_testing_forget_all();
        ASSERT_EQ(scm_init(), 0);
        sim_tz::clear_calls();
        body();
    });
}

}  // namespace scm_test
