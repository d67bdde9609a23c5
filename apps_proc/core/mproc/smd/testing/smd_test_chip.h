// Test support for SMD and the ports on it: a fresh chip with shared memory,
// SMSM and SMD started from their start-up records, and the modem's SMD
// side (the real far side) in this process. The body runs in virtual time
// below every SMD task.
//
// The modem takes the image's rings the instant they are raised (the IPC
// register calls the far sides on the writing thread); the modem raises the
// image's line 57 on the interrupt controller.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "modem_smem.h"
#include "rcinit_testing.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "smd.h"
#include "smd_far.h"
#include "smd_testing.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smsm.h"
#include "smsm_testing.h"
#include "zv_rtos.h"

namespace smd_test {

constexpr uint64_t kMs = 19200;   // counts
constexpr uint32_t kTestPriority = 200;

using smem_test::wait_ms;
using smem_test::wait_until;
using EagerModem = smem_test::EagerModem<modem_smd::SmdFar>;

struct Options {
    // Run on the modem before SMD starts (a record left by an earlier boot,
    // the loopback request).
    std::function<void(modem_smd::SmdFar &, modem_mproc::ModemMproc &)> before;
    bool start_smd = true;
    // More start-up records (the timer services of the serial ports).
    std::function<void(rcinit_test::TestTable &)> records;
    // Run once start-up is done, before the body; and after the body.
    std::function<void()> started;
    std::function<void()> finished;
};

struct Env {
    smem_test::Chip &chip;
    modem_smd::SmdFar &far;
};

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    smem_test::Options so;
    so.teardown = [] {
        smd_test::reset();
        smsm_test::reset();
    };
    smem_test::run(so, [&](smem_test::Chip &chip) {
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), kTestPriority, &old);
        smd_test::reset();
        smsm_test::reset();
        smem_init();
        modem_smd::SmdFar far(*chip.modem, smem_test::raise_to_image, nullptr);
        EagerModem lines(chip.modem, &far);
        far.boot();
        if (opts.before) opts.before(far, *chip.modem);
        rcinit_test::TestTable table;
        table.init("smsm", 0, smsm_init);
        table.task("smdtask", 0, 47, nullptr, 8192);
        table.task("diag", 0, 226, nullptr, 16384);
        if (opts.records) opts.records(table);
        if (opts.start_smd) table.init("smd", 0, smd_init);
        rcinit_test::start_in_kernel(table);
        if (opts.started) opts.started();
        Env env{chip, far};
        body(env);
        if (opts.finished) opts.finished();
        rcinit_test::finish_in_kernel();
        tx_thread_priority_change(tx_thread_identify(), old, &old);
    });
}

inline void run(const std::function<void(Env &)> &body) { run(Options(), body); }

}  // namespace smd_test
