// Test support for the SMD serial ports: the chip of smd_test_chip.h with
// the timer services, packet buffers and a serial I/O layer whose major 4
// and 0x702 are this driver's (no G-Link ports).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"
#include "sio_testing.h"
#include "smd_sio.h"
#include "smd_test_chip.h"
#include "timer.h"
#include "timer_test_util.h"

extern "C" {
// The driver's operation table, for calls that bypass the serial layer.
const sio_driver_ops *smd_sio_testing_ops(void);
// The channel of an open port (0xFFFF when none) and its escape state.
uint32_t smd_sio_testing_channel(sio_port_id port, int control);
int smd_sio_testing_escape_state(sio_port_id port);
}

namespace smd_sio_test {

using smd_test::Env;

inline smd_test::Options options() {
    smd_test::Options o;
    o.records = [](rcinit_test::TestTable &table) {
        dsm_init();
        sio_init();
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
    };
    o.started = [] { smd_sio_register(); };
    o.finished = [] { timer_test::release_devices(); };
    return o;
}

inline void run(const std::function<void(Env &)> &body) { smd_test::run(options(), body); }

// A client stream on a port: watermark queues both ways.
using Client = sio_test::Client;

}  // namespace smd_sio_test
