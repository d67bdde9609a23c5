// Test support for the UART stack: a fresh chip with shared memory (the pin
// multiplexer keeps its state there), the memory map, the driver framework,
// the deferred-service workers, the timer services and the GPIO interrupts
// up, the recording stand-ins forgotten, and a body run on a kernel thread
// in virtual time. The host's end of each line is the test's (sim_uart.h).
// Transfer-engine mode is the test's choice (with_transfer_engine).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bam.h"
#include "busywait.h"
#include "clock_testing.h"
#include "dalconfig_uart_dma.h"
#include "devcfg.h"
#include "gpioint.h"
#include "icbarb_testing.h"
#include "intc.h"
#include "mpmint.h"
#include "npa_testing.h"
#include "rcinit_testing.h"
#include "sim_uart.h"
#include "smem_test_chip.h"
#include "timer.h"
#include "timer_test_util.h"
#include "uart_log_testing.h"
#include "ulog_text.h"

namespace uart_test {

constexpr uint64_t kMs = 19200;   // counts
constexpr uint32_t kTestPriority = 200;

inline void run(const std::function<void()> &body,
                void (*more)(rcinit_test::TestTable &) = nullptr,
                sim_clock_mode clock = SIM_CLOCK_VIRTUAL) {
    smem_test::Options opts;
    opts.clock = clock;
    smem_test::run(opts, [&](smem_test::Chip &) {
        // Below every thread of the stack, so that its deferred work runs
        // whenever the test waits, however it waits.
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), kTestPriority, &old);
        ulog_text::forget_all();
        uart_log_forget();
        clock_testing_reset();
        npa_testing_forget_all();
        icbarb_testing_start();   // "/icb/arbiter", on which the bus votes go
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        if (more) more(table);
        rcinit_test::start_in_kernel(table);
        busywait();
        gpioint();
        body();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        uart_log_forget();
        tx_thread_priority_change(tx_thread_identify(), old, &old);
    });
}

using smem_test::wait_ms;

// Runs body with the UARTs in transfer-engine mode: the BAM driver up and
// the device configuration whose UART clients ask for it, the shipped one
// back after (call it inside run, before the stack attaches its devices).
template <typename F>
void with_transfer_engine(F body) {
    ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
    const dal_db_select *shipped = dal_sys_config_get();
    dal_sys_config_set(dalconfig_uart_dma_select());
    body();
    dal_sys_config_set(shipped);
    bam_drv_deinit();
}

// Waits up to ms for done() to hold, looking every millisecond.
template <typename F>
bool wait_until(F done, uint32_t ms) {
    return smem_test::wait_until(done, ms, 1);
}

// The host's end of a line: keeps what it is sent.
struct Peer : sim_uart::Host {
    std::string got;
    size_t limit = SIZE_MAX;
    size_t take(const uint8_t *data, size_t length) override {
        const size_t n = std::min(length, limit - std::min(limit, got.size()));
        got.append(reinterpret_cast<const char *>(data), n);
        return n;
    }
};

// Sends all of data from the host, as the line lets it, waiting up to ms.
inline size_t host_send_all(uint32_t line, const std::string &data, uint32_t ms = 10000) {
    size_t sent = 0;
    for (uint32_t t = 0; t < ms && sent < data.size(); ++t) {
        sent += sim_uart_host_send(line, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                   data.size() - sent);
        if (sent < data.size()) wait_ms(1);
    }
    return sent;
}

// n bytes of a seeded pseudo-random pattern: every value 0..255 turns up,
// and a byte lost, doubled or moved shows.
inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

}  // namespace uart_test
