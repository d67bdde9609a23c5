// Test support for the serial ports over G-Link: a fresh chip with G-Link
// up to the modem's G-Link side (in this process), the timer services,
// packet buffers and the serial I/O layer started, and the driver started
// from its start-up records; the body runs in virtual time below every
// thread of the stack.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dsm.h"
#include "dsm_queue.h"
#include "glink_far.h"
#include "glink_sio.h"
#include "glink_test_chip.h"
#include "rcinit_testing.h"
#include "sim_kernel.h"
#include "sio.h"
#include "sio_testing.h"
#include "timer.h"
#include "timer_test_util.h"

extern "C" {
// What a test may see of a stream record.
typedef struct glink_sio_testing_view {
    uint8_t open;
    uint32_t local_sigs;
    uint32_t remote_sigs;
    uint8_t escape_state;
    uint32_t deferred_intent;
    uint32_t pending;
    uint8_t held;
} glink_sio_testing_view;

// Forgets the driver's streams and work (the next test starts anew).
void glink_sio_testing_reset(void);
// The driver's operation table, for calls that bypass the serial layer.
const sio_driver_ops *glink_sio_testing_ops(void);
// 1 and the view when the port has a stream record on that side.
int glink_sio_testing_stream(sio_port_id port, int control, glink_sio_testing_view *out);
}

namespace glink_sio_test {

constexpr uint64_t kMs = 19200;   // counts
constexpr uint32_t kTestPriority = 200;

struct Options {
    modem_glink::Options far;
    // Called once the link is up, before the driver starts: a modem that
    // listens for the image's opens goes here.
    std::function<void(modem_glink::GlinkFar &)> modem;
};

struct Env {
    smem_test::Chip &chip;
    modem_glink::GlinkFar &far;
};

inline glink_sio_testing_view view(sio_port_id port, bool control = false) {
    glink_sio_testing_view v = {};
    EXPECT_EQ(glink_sio_testing_stream(port, control ? 1 : 0, &v), 1);
    return v;
}

using smem_test::wait_ms;
using smem_test::wait_until;

// The start-up records of the timer services and this driver (group 0).
inline void add_start_records(rcinit_test::TestTable &table) {
    table.task("timer", 0, 11, nullptr);
    table.task("tmr_slave1", 0, 15, nullptr);
    table.init("timer_init", 0, timer_init);
    table.init("timer_slave1", 0, timer_slave1);
    table.init("timer_task", 0, timer_task);
    table.task("glink_sio_task", 0, 47, nullptr, 8192);
    table.init("glink_sio", 0, glink_sio_init);
}

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    smem_test::Options so;
    so.teardown = glink_testing_reset;
    smem_test::run(so, [&](smem_test::Chip &chip) {
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), kTestPriority, &old);
        smem_init();
        ulog_testing_forget_all();
        glink_init();
        modem_glink::GlinkFar far(*chip.modem, smem_test::raise_to_image, nullptr, opts.far);
        glink_test::EagerModem lines(chip.modem, &far);
        xport_smem_init();
        for (int i = 0; i < 10 && !(far.link_up() && glink_test::image_link_up()); ++i) wait_ms(10);
        ASSERT_TRUE(far.link_up());
        if (opts.modem) opts.modem(far);
        dsm_init();
        sio_init();
        rcinit_test::TestTable table;
        add_start_records(table);
        rcinit_test::start_in_kernel(table);
        Env env{chip, far};
        body(env);
        glink_sio_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        tx_thread_priority_change(tx_thread_identify(), old, &old);
    });
}

inline void run(const std::function<void(Env &)> &body) { run(Options(), body); }

// A client stream on a port: watermark queues both ways.
using Client = sio_test::Client;

}  // namespace glink_sio_test
