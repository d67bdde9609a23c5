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
struct Client {
    q_head rx_head{}, tx_head{};
    dsm_watermark rx{}, tx{};
    sio_open_record rec{};
    sio_stream_id id = SIO_NO_STREAM;

    Client() {
        dsm_queue_init(&rx, 1u << 20, &rx_head);
        dsm_queue_init(&tx, 1u << 20, &tx_head);
    }
    ~Client() {
        DSM_QUEUE_DESTROY(&rx);
        DSM_QUEUE_DESTROY(&tx);
    }
    sio_stream_id open(sio_port_id port, uint8_t mode = 0, bool control = false) {
        rec = {};
        rec.port_id = port;
        rec.stream_mode = mode;
        rec.rx_queue = &rx;
        rec.tx_queue = &tx;
        rec.rx_bitrate = rec.tx_bitrate = SIO_RATE_FROM_PORT;
        id = control ? sio_control_open(&rec) : sio_open(&rec);
        return id;
    }
    void send(const std::string &bytes) {
        dsm_item *c = DSM_BYTES_TO_PACKET(bytes.data(), uint32_t(bytes.size()));
        ASSERT_NE(c, nullptr);
        sio_transmit(id, c);
    }
    // Each packet on the receive queue.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        while (dsm_item *p = DSM_DEQUEUE(&rx)) {
            const uint32_t n = dsm_length_packet(p);
            std::string part(n, '\0');
            DSM_PULLUP(&p, part.data(), n);
            DSM_FREE_PACKET(&p);
            out.push_back(part);
        }
        return out;
    }
};

}  // namespace smd_sio_test
