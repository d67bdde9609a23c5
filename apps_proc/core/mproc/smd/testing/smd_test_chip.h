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

class NoModem : public SimDevice {
public:
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t) override {}
};

// Lines the image signals go to the modem's protocols at once.
class EagerModem : public SimDevice {
public:
    EagerModem(modem_mproc::ModemMproc *mproc, modem_smd::SmdFar *smd) : mproc_(mproc), smd_(smd) {
        sim_hw_unmap_at(SIM_IPC_OUT_ADDR);
        EXPECT_EQ(sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, this), 0);
    }
    ~EagerModem() override {
        static NoModem none;
        sim_hw_unmap_device(this);
        sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, &none);
    }
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t value) override {
        for (uint32_t w = value; w != 0; w &= w - 1) {
            const uint32_t line = uint32_t(__builtin_ctz(w));
            mproc_->on_line(line);
            smd_->on_line(line);
        }
    }

private:
    modem_mproc::ModemMproc *mproc_;
    modem_smd::SmdFar *smd_;
};

// Time passes while the test's thread waits.
inline void wait_ms(uint32_t ms) {
    const uint64_t until = sim_clock_now() + ms * kMs;
    while (sim_clock_now() < until) {
        const uint64_t left = until - sim_clock_now();
        if (left >= 10 * kMs) tx_thread_sleep(1);
        else sim_clock_consume(left);
    }
}

// Waits up to ms (virtual) for done() to hold.
template <typename F>
bool wait_until(F done, uint32_t ms = 1000) {
    for (uint32_t t = 0; t < ms; t += 10) {
        if (done()) return true;
        wait_ms(10);
    }
    return done();
}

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
