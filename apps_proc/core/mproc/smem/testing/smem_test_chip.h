// Test support for the shared-memory components: a fresh chip whose modem
// (the real far side, in this process) has laid shared memory out, with the
// memory map, the driver framework and the deferred-service workers up, and
// a body run on a kernel thread in virtual time.
//
// The image rings the modem through the chip's interrupt bus; the modem's
// handler runs on the bus reader thread and holds the clock while it works.
// The modem raises the image's lines directly on the interrupt controller.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "dalsys.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "memory_map_testing.h"
#include "modem_smem.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_cpu.h"
#include "sim_irq_bus.h"
#include "sim_kernel.h"
#include "sim_shm.h"
#include "smem_testing.h"
#include "zv_kernel_test.h"
#include "zv_rtos.h"
#include "zvrt_mem.h"
#include "zvrt_timer.h"

namespace smem_test {

constexpr uint32_t kImageEnd = 0x81900000;   // the image's, as start-up has it

struct Options {
    modem_mproc::Layout layout;
    bool boot_modem = true;
    uint32_t modem_state = 0x08000009u;
    // Run after the body, before shared memory lets its devices go: the
    // components under test let theirs go.
    void (*teardown)() = nullptr;
    // The NAND image the chip keeps (sim_chip_config); null: in memory.
    const char *flash_path = nullptr;
    // Real time for a test with a peer outside the process.
    sim_clock_mode clock = SIM_CLOCK_VIRTUAL;
    // Fuses of the chip (sim_chip_config).
    uint32_t boot_option = 0;
    uint32_t chip_serial = 0;
};

class Chip {
public:
    modem_mproc::ModemMproc *modem = nullptr;

    // Lines the image signalled to the modem so far.
    std::vector<uint32_t> lines_to_modem() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    // Blocks until the modem has taken n lines (the image signals before it
    // waits, so they are on their way).
    std::vector<uint32_t> wait_lines_to_modem(size_t n) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return lines_.size() >= n; });
        return lines_;
    }
    // Signals a line nothing listens to; once the modem has taken it, every
    // line the image signalled before has been handled (the bus keeps
    // order). Returns those lines and forgets them.
    std::vector<uint32_t> sync_with_modem() {
        out_dword(SIM_IPC_OUT_ADDR, 1u << kMarkerLine);
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return std::find(lines_.begin(), lines_.end(), kMarkerLine) != lines_.end(); });
        auto marker = std::find(lines_.begin(), lines_.end(), kMarkerLine);
        std::vector<uint32_t> before(lines_.begin(), marker);
        lines_.erase(lines_.begin(), marker + 1);
        return before;
    }

    void attach(int fd) { bus_.attach(fd, &Chip::on_line, this); }
    void detach() { bus_.close(); }

private:
    static constexpr uint32_t kMarkerLine = 31;
    static void on_line(void *ctx, uint32_t line) {
        auto *self = static_cast<Chip *>(ctx);
        sim_clock_hold();
        if (line != kMarkerLine) self->modem->on_line(line);
        {
            std::lock_guard<std::mutex> g(self->mu_);
            self->lines_.push_back(line);
        }
        self->cv_.notify_all();
        sim_clock_release();
    }
    SimIrqBus bus_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint32_t> lines_;
};

inline void raise_to_image(void *, uint32_t line) { sim_irq_pulse(line); }

constexpr uint64_t kCountsPerMs = 19200;

// Time passes while the test's thread waits: whole kernel ticks while 10 ms
// or more are left, the rest consumed at once.
inline void wait_ms(uint32_t ms) {
    const uint64_t until = sim_clock_now() + ms * kCountsPerMs;
    while (sim_clock_now() < until) {
        const uint64_t left = until - sim_clock_now();
        if (left >= 10 * kCountsPerMs)
            tx_thread_sleep(1);
        else
            sim_clock_consume(left);
    }
}

// Waits up to ms (virtual) for done() to hold, looking every step ms.
template <typename F>
bool wait_until(F done, uint32_t ms = 1000, uint32_t step = 10) {
    for (uint32_t t = 0; t < ms; t += step) {
        if (done()) return true;
        wait_ms(step);
    }
    return done();
}

// Where the image's rings go once a test's modem is gone: threads of the
// finished test may still ring while the test tears down.
class NoModem : public SimDevice {
public:
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t) override {}
};

// Lines the image signals go at once to the modem's shared-memory side and
// to one of its protocols (Far::on_line).
template <typename Far>
class EagerModem : public SimDevice {
public:
    EagerModem(modem_mproc::ModemMproc *mproc, Far *far) : mproc_(mproc), far_(far) {
        sim_hw_unmap_at(SIM_IPC_OUT_ADDR);
        EXPECT_EQ(sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, this), 0);
    }
    ~EagerModem() override {
        static NoModem none;
        sim_hw_unmap_device(this);
        sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, &none);
    }
    uint32_t read32(uint32_t) override { return 0; }
    // Interrupts the image has raised to the modem so far.
    uint32_t raised() const { return raised_.load(); }
    void write32(uint32_t, uint32_t value) override {
        for (uint32_t w = value; w != 0; w &= w - 1) {
            const uint32_t line = uint32_t(__builtin_ctz(w));
            raised_++;
            mproc_->on_line(line);
            far_->on_line(line);
        }
    }

private:
    modem_mproc::ModemMproc *mproc_;
    Far *far_;
    std::atomic<uint32_t> raised_{0};
};

inline void run(const Options &opts, const std::function<void(Chip &)> &body) {
    auto in_kernel = [&](const std::function<void()> &f) {
        if (opts.clock == SIM_CLOCK_VIRTUAL) {
            zv_test::run_in_kernel(f);
            return;
        }
        sim_kernel_run(
            opts.clock, [](void *ctx) { (*static_cast<const std::function<void()> *>(ctx))(); },
            const_cast<void *>(static_cast<const void *>(&f)), zv_test::kBodyPriority);
    };
    in_kernel([&] {
        int fds[2];
        ASSERT_EQ(SimIrqBus::make_pair(fds), 0);
        sim_chip_config cfg = {nullptr, nullptr, fds[0]};
        cfg.flash_path = opts.flash_path;
        cfg.boot_option = opts.boot_option;
        cfg.chip_serial = opts.chip_serial;
        ASSERT_EQ(sim_chip_init(&cfg), 0);
        sim_cpu_reset();
        kernel_boot_irq_entry_install();
        zvrt_thread_lists_init();   // forget the threads of an earlier test's kernel
        zvrt_timer_testing_forget_all();   // and its timers
        zvrt_tls_init();
        kernel_boot_test::memory_map_up(kImageEnd);
        dalsys();
        const dsr_test::Records dsr_records;
        dsr_init();
        smem_test::reset_state();
        Chip chip;
        modem_mproc::Shared shared;
        shared.smem = static_cast<uint8_t *>(sim_phys_to_virt(SIM_SMEM_BASE));
        shared.size = SIM_SMEM_SIZE;
        shared.mutex = sim_chip_tcsr_mutex_words();
        modem_mproc::ModemMproc modem(shared, raise_to_image, nullptr);
        chip.modem = &modem;
        modem.lay_out(opts.layout);
        if (opts.boot_modem) modem.boot(opts.modem_state);
        chip.attach(fds[1]);
        body(chip);
        chip.detach();
        if (opts.teardown) opts.teardown();
        smem_test::reset_state();
        dal_sys_deinit();
    });
}

inline void run(const std::function<void(Chip &)> &body) { run(Options(), body); }

}  // namespace smem_test
