// A test's client of the serial I/O layer: a stream on a port with
// watermark queues both ways, for the tests of the serial drivers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"

namespace sio_test {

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
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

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
    std::vector<std::string> take_packets() {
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
    // Everything on the receive queue, as one string.
    std::string take() {
        std::string out;
        for (const std::string &p : take_packets()) out += p;
        return out;
    }
};

}  // namespace sio_test
