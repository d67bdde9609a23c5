// The UART serial port driver through the serial I/O layer, on the chip's
// main UART with the host at the line's end: streams, rate changes and
// flushes, the autodetect scan, inactivity power-down and the receive line's
// events.
#include "siors232.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"
#include "uart_test_chip.h"

namespace {

using uart_test::kMs;
using uart_test::wait_ms;
using uart_test::wait_until;

constexpr uint32_t kMainLine = 1;
constexpr uint16_t kCode115200 = 17;
constexpr uint16_t kCode921600 = 20;

// A client's two queues.
struct Stream {
    q_head rx_head{}, tx_head{};
    dsm_watermark rx{}, tx{};
    sio_stream_id id = SIO_NO_STREAM;

    explicit Stream(sio_port_id port, uint8_t mode = SIORS232_MODE_RAW, uint16_t rate = kCode115200) {
        dsm_queue_init(&rx, 200000, &rx_head);
        dsm_queue_init(&tx, 200000, &tx_head);
        sio_open_record r{};
        r.stream_mode = mode;
        r.rx_queue = &rx;
        r.tx_queue = &tx;
        r.rx_bitrate = r.tx_bitrate = rate;
        r.port_id = port;
        r.tx_flow = r.rx_flow = SIORS232_FLOW_HARDWARE_AUTO;
        id = sio_open(&r);
    }
    ~Stream() {
        if (id != SIO_NO_STREAM) sio_close(id, nullptr);
        dsm_queue_destroy(&rx, DSM_FILE, __LINE__);
        dsm_queue_destroy(&tx, DSM_FILE, __LINE__);
    }
    // Everything received so far, and the items it came in.
    std::string received(std::vector<size_t> *items = nullptr) {
        std::string out;
        while (dsm_item *p = dsm_dequeue(&rx, DSM_FILE, __LINE__)) {
            const uint32_t n = dsm_length_packet(p);
            if (items != nullptr) items->push_back(n);
            std::string chunk(n, '\0');
            dsm_pullup(&p, chunk.data(), n, DSM_FILE, __LINE__);
            out += chunk;
        }
        return out;
    }
    void send(const std::string &s) {
        sio_transmit(id, dsm_bytes_to_packet(s.data(), uint32_t(s.size()), DSM_FILE, __LINE__));
    }
    void ioctl(sio_ioctl_cmd cmd, sio_ioctl_param *param) { sio_ioctl(id, cmd, param); }
};

// Runs body with the serial I/O layer started, the UART driver registered
// and the host at the main line's end.
template <typename F>
void with_ports(F body) {
    uart_test::run([&] {
        dsm_init();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_UART, siors232_register_ports);
        sio_init();
        uart_test::Peer peer;
        sim_uart::attach(kMainLine, &peer);
        body(peer);
        sim_uart::attach(kMainLine, nullptr);
    });
}

sim_uart_line_state line() {
    sim_uart_line_state s{};
    EXPECT_EQ(sim_uart_get_state(kMainLine, &s), 0);
    return s;
}

TEST(Siors232, RegistersFourPortsAndOpensOnlyTheFirstTwo) {
    with_ports([](uart_test::Peer &) {
        EXPECT_EQ(sio_get_port_flag(0x101), 0);
        EXPECT_EQ(sio_get_port_flag(0x102), 0);
        EXPECT_EQ(sio_get_port_flag(0x103), 1);   // its feature property is 0
        EXPECT_EQ(sio_get_port_flag(0x104), 1);
        sio_open_record r{};
        r.port_id = 0x103;
        r.rx_bitrate = r.tx_bitrate = kCode115200;
        EXPECT_EQ(siors232_mdd_open(&r), SIORS232_OPEN_REFUSED);
        r.port_id = 0x104;
        EXPECT_EQ(siors232_mdd_open(&r), SIORS232_OPEN_REFUSED);
        EXPECT_EQ(siors232_mdd_open(nullptr), SIORS232_OPEN_REFUSED);
        Stream a(0x101), b(0x102);
        EXPECT_NE(a.id, SIO_NO_STREAM);
        EXPECT_NE(b.id, SIO_NO_STREAM);
        // A port is opened once at a time.
        r.port_id = 0x101;
        EXPECT_EQ(siors232_mdd_open(&r), SIORS232_OPEN_REFUSED);
        uint16_t code = 0;
        sio_ioctl_param p{};
        p.driver = &code;
        a.ioctl(SIO_IOCTL_GET_BITRATE, &p);
        EXPECT_EQ(code, kCode115200);
        EXPECT_EQ(line().rate, 115200u);
    });
}

TEST(Siors232, BytesBothWaysThroughTheQueues) {
    with_ports([](uart_test::Peer &peer) {
        Stream s(0x101);
        ASSERT_NE(s.id, SIO_NO_STREAM);
        s.send("ATI\r\n");
        ASSERT_TRUE(wait_until([&] { return peer.got == "ATI\r\n"; }, 100));
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "OK\r\n"), 4u);
        std::string got;
        ASSERT_TRUE(wait_until([&] { return (got += s.received()) == "OK\r\n"; }, 100));
    });
}

// A chain may end in items a packet did not fill, and a client may send an
// empty chain: nothing is written for them, and what follows still goes.
TEST(Siors232, EmptyItemsInAChainAndEmptyChainsWriteNothingAndStopNothing) {
    with_ports([](uart_test::Peer &peer) {
        Stream s(0x101);
        ASSERT_NE(s.id, SIO_NO_STREAM);
        dsm_item *chain = dsm_bytes_to_packet("+M2M", 4, DSM_FILE, __LINE__);
        dsm_item *empty = dsm_new_buffer_by_size(64, 1, DSM_FILE, __LINE__);
        ASSERT_NE(empty, nullptr);
        dsm_append(&chain, &empty, DSM_FILE, __LINE__);
        sio_transmit(s.id, chain);
        sio_transmit(s.id, dsm_new_buffer_by_size(64, 1, DSM_FILE, __LINE__));
        s.send("OK\r\n");
        ASSERT_TRUE(wait_until([&] { return peer.got == "+M2MOK\r\n"; }, 100)) << peer.got;
    });
}

TEST(Siors232, RateChangeAfterDrainLetsTheNextTransmitLeaveAtTheOldRate) {
    with_ports([](uart_test::Peer &peer) {
        Stream s(0x101);
        sio_ioctl_param p{};
        p.bitrate = kCode921600;
        s.ioctl(SIO_IOCTL_CHANGE_BAUD_RATE, &p);
        wait_ms(20);
        EXPECT_EQ(line().rate, 115200u);   // nothing sent yet: nothing changes
        // A flush now waits for nothing on its way: its callback runs, and the
        // rate change keeps waiting for a transmission.
        static int flushed;
        flushed = 0;
        sio_flush_tx(s.id, [] { ++flushed; });
        ASSERT_TRUE(wait_until([] { return flushed == 1; }, 100));
        EXPECT_EQ(line().rate, 115200u);
        const std::string data(100, 'r');
        const uint64_t t0 = sim_clock_now();
        s.send(data);
        ASSERT_TRUE(wait_until([&] { return line().rate == 921600; }, 200));
        const uint64_t took = sim_clock_now() - t0;
        EXPECT_EQ(peer.got, data);
        // 100 characters at 115,200 bit/s: 8.7 ms, then the drain's polls.
        EXPECT_GE(took, 8 * kMs);
        // Data after the change leaves at the new rate.
        peer.got.clear();
        s.send("fast");
        ASSERT_TRUE(wait_until([&] { return peer.got == "fast"; }, 100));
        EXPECT_EQ(line().rate, 921600u);
        // With nothing pending, a change now applies at once.
        p.bitrate = kCode115200;
        s.ioctl(SIO_IOCTL_CHANGE_BAUD_NOW, &p);
        EXPECT_EQ(line().rate, 115200u);
    });
}

TEST(Siors232, FlushesBehindAPendingFlushAndTheirDataAreKeptInOrder) {
    with_ports([](uart_test::Peer &peer) {
        Stream s(0x101);
        static std::vector<std::string> order;
        static uart_test::Peer *host;
        order.clear();
        host = &peer;
        s.send(std::string(200, 'a'));
        sio_flush_tx(s.id, [] { order.push_back("first at " + std::to_string(host->got.size())); });
        // While the first flush is pending: data, then another flush.
        s.send(std::string(100, 'b'));
        sio_flush_tx(s.id, [] { order.push_back("second at " + std::to_string(host->got.size())); });
        ASSERT_TRUE(wait_until([] { return order.size() == 2; }, 500));
        EXPECT_EQ(order[0], "first at 200");
        EXPECT_EQ(order[1], "second at 300");
        EXPECT_EQ(peer.got, std::string(200, 'a') + std::string(100, 'b'));
    });
}

TEST(Siors232, AutodetectPassesAtCommandsEmptiesPacketsAndEverythingAfterOtherData) {
    with_ports([](uart_test::Peer &) {
        static int packets;
        packets = 0;
        {
            Stream s(0x101, SIORS232_MODE_AUTODETECT);
            sio_ioctl_param p{};
            p.packet_cb = [](uint32_t a, uint32_t b) { packets += a == 0 && b == 0 ? 1 : 100; };
            s.ioctl(SIORS232_IOCTL_PACKET_DETECT_CB, &p);
            ASSERT_EQ(uart_test::host_send_all(kMainLine, "at+cgmi\r"), 8u);
            wait_ms(20);
            EXPECT_EQ(s.received(), "at+cgmi\r");
            ASSERT_EQ(uart_test::host_send_all(kMainLine, "more\r"), 5u);
            wait_ms(20);
            EXPECT_EQ(s.received(), "more\r");   // the command goes on
        }
        {
            Stream s(0x101, SIORS232_MODE_AUTODETECT);
            sio_ioctl_param p{};
            p.packet_cb = [](uint32_t a, uint32_t b) { packets += a == 0 && b == 0 ? 1 : 100; };
            s.ioctl(SIORS232_IOCTL_PACKET_DETECT_CB, &p);
            ASSERT_EQ(uart_test::host_send_all(kMainLine, std::string("~\x45\x00~", 4)), 4u);
            wait_ms(20);
            EXPECT_EQ(s.received(), "");
            EXPECT_EQ(packets, 1);
        }
        {
            Stream s(0x101, SIORS232_MODE_AUTODETECT);
            ASSERT_EQ(uart_test::host_send_all(kMainLine, "x"), 1u);
            wait_ms(20);
            ASSERT_EQ(uart_test::host_send_all(kMainLine, "at\r"), 3u);
            wait_ms(20);
            EXPECT_EQ(s.received(), "");
        }
    });
}

TEST(Siors232, TailCharacterEndsItemsAndALongBurstSplitsAtTheItemSize) {
    with_ports([](uart_test::Peer &) {
        q_head head{};
        dsm_watermark rx{};
        dsm_queue_init(&rx, 200000, &head);
        sio_open_record r{};
        r.stream_mode = SIORS232_MODE_RAW;
        r.rx_queue = &rx;
        r.rx_bitrate = r.tx_bitrate = kCode921600;
        r.port_id = 0x101;
        r.tail_char_used = 1;
        r.tail_char = 0x7E;
        const sio_stream_id id = sio_open(&r);
        ASSERT_NE(id, SIO_NO_STREAM);
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "\x7E" "abc\x7E" "de\x7E"), 8u);
        wait_ms(20);
        std::vector<std::string> items;
        while (dsm_item *p = dsm_dequeue(&rx, DSM_FILE, __LINE__)) {
            std::string chunk(dsm_length_packet(p), '\0');
            dsm_pullup(&p, chunk.data(), uint32_t(chunk.size()), DSM_FILE, __LINE__);
            items.push_back(chunk);
        }
        EXPECT_EQ(items, (std::vector<std::string>{"\x7E", "abc\x7E", "de\x7E"}));
        // 1,025 bytes without the tail: items of the small pool's 128 bytes.
        ASSERT_EQ(uart_test::host_send_all(kMainLine, std::string(1025, 'z')), 1025u);
        wait_ms(50);
        size_t total = 0, full = 0;
        while (dsm_item *p = dsm_dequeue(&rx, DSM_FILE, __LINE__)) {
            const uint32_t n = dsm_length_packet(p);
            total += n;
            full += n == DSM_SMALL_ITEM_SIZE;
            dsm_free_packet(&p, DSM_FILE, __LINE__);
        }
        EXPECT_EQ(total, 1024u);   // the last byte waits in the ring for its frame
        EXPECT_EQ(full, 8u);
        sio_close(id, nullptr);
        dsm_queue_destroy(&rx, DSM_FILE, __LINE__);
    });
}

// Every free item of a pool, held until released.
struct PoolHog {
    std::vector<dsm_item *> items;
    explicit PoolHog(dsm_pool *pool) {
        while (dsm_item *i = dsm_new_buffer(pool, DSM_FILE, __LINE__)) items.push_back(i);
    }
    void release() {
        for (dsm_item *&i : items) dsm_free_buffer(i, DSM_FILE, __LINE__);
        items.clear();
    }
    ~PoolHog() { release(); }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// With flow control, a receive side that finds no item keeps what the device
// holds: the device fills, the ready line drops and the host waits; once items
// come back every byte arrives, in order.
TEST(Siors232, ExhaustedPoolHoldsTheReadyLineAndLosesNothingWithFlowControl) {
    with_ports([](uart_test::Peer &) {
        Stream s(0x101, SIORS232_MODE_RAW, kCode921600);
        ASSERT_NE(s.id, SIO_NO_STREAM);
        PoolHog hog(&dsm_small_item_pool);
        ASSERT_FALSE(hog.items.empty());
        // More than the device buffers (16 slots of 2 KB and its FIFO).
        const std::string data = pattern(48 * 1024);
        size_t sent = 0;
        uint32_t idle = 0;
        for (uint32_t t = 0; t < 5000 && idle < 50; ++t) {
            const size_t n = sim_uart_host_send(
                kMainLine, reinterpret_cast<const uint8_t *>(data.data()) + sent, data.size() - sent);
            sent += n;
            idle = n == 0 ? idle + 1 : 0;
            wait_ms(1);
        }
        EXPECT_LT(sent, data.size());          // the host had to wait
        EXPECT_EQ(line().ready, 0);            // on the ready line
        EXPECT_EQ(s.received(), "");           // nothing could be delivered
        hog.release();
        std::string got;
        for (uint32_t t = 0; t < 20000 && got.size() < data.size(); ++t) {
            if (sent < data.size())
                sent += sim_uart_host_send(kMainLine,
                                           reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                           data.size() - sent);
            got += s.received();
            wait_ms(1);
        }
        EXPECT_EQ(sent, data.size());
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "bytes out of order or changed";
        EXPECT_EQ(line().overruns, 0u);
        EXPECT_EQ(line().ready, 1);
    });
}

// The same in tail-character mode: the bytes gathered for an item wait in
// the receive side's ring.
TEST(Siors232, ExhaustedPoolKeepsTailModeBytesWithFlowControl) {
    with_ports([](uart_test::Peer &) {
        q_head head{};
        dsm_watermark rx{};
        dsm_queue_init(&rx, 200000, &head);
        sio_open_record r{};
        r.stream_mode = SIORS232_MODE_RAW;
        r.rx_queue = &rx;
        r.rx_bitrate = r.tx_bitrate = kCode921600;
        r.port_id = 0x101;
        r.rx_flow = SIORS232_FLOW_HARDWARE_AUTO;
        r.tail_char_used = 1;
        r.tail_char = 0x7E;
        const sio_stream_id id = sio_open(&r);
        ASSERT_NE(id, SIO_NO_STREAM);
        std::string data;
        for (int i = 0; i < 300; ++i) data += "frame " + std::to_string(i) + "\x7E";
        {
            PoolHog hog(&dsm_small_item_pool);
            ASSERT_EQ(uart_test::host_send_all(kMainLine, data), data.size());
            wait_ms(50);
            EXPECT_TRUE(dsm_is_wm_empty(&rx));
        }
        std::string got;
        for (uint32_t t = 0; t < 5000 && got.size() < data.size(); ++t) {
            while (dsm_item *p = dsm_dequeue(&rx, DSM_FILE, __LINE__)) {
                std::string chunk(dsm_length_packet(p), '\0');
                dsm_pullup(&p, chunk.data(), uint32_t(chunk.size()), DSM_FILE, __LINE__);
                got += chunk;
            }
            wait_ms(1);
        }
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
        EXPECT_EQ(line().overruns, 0u);
        sio_close(id, nullptr);
        dsm_queue_destroy(&rx, DSM_FILE, __LINE__);
    });
}

// Without flow control the line goes on: what arrives while no item can be
// had is dropped, and what comes after the items are back is delivered.
TEST(Siors232, ExhaustedPoolDropsOnALineWithoutFlowControl) {
    with_ports([](uart_test::Peer &) {
        constexpr uint32_t kConsoleLine = 2;
        q_head rx_head{}, tx_head{};
        dsm_watermark rx{}, tx{};
        dsm_queue_init(&rx, 200000, &rx_head);
        dsm_queue_init(&tx, 200000, &tx_head);
        sio_open_record r{};
        r.stream_mode = SIORS232_MODE_RAW;
        r.rx_queue = &rx;
        r.tx_queue = &tx;
        r.rx_bitrate = r.tx_bitrate = kCode115200;
        r.port_id = 0x102;
        r.tx_flow = r.rx_flow = SIORS232_FLOW_NONE;
        const sio_stream_id id = sio_open(&r);
        ASSERT_NE(id, SIO_NO_STREAM);
        {
            PoolHog hog(&dsm_small_item_pool);
            ASSERT_EQ(uart_test::host_send_all(kConsoleLine, std::string(300, 'x')), 300u);
            wait_ms(50);
        }
        ASSERT_EQ(uart_test::host_send_all(kConsoleLine, "AT\r"), 3u);
        std::string got;
        ASSERT_TRUE(wait_until(
            [&] {
                while (dsm_item *p = dsm_dequeue(&rx, DSM_FILE, __LINE__)) {
                    std::string chunk(dsm_length_packet(p), '\0');
                    dsm_pullup(&p, chunk.data(), uint32_t(chunk.size()), DSM_FILE, __LINE__);
                    got += chunk;
                }
                return got == "AT\r";
            },
            200))
            << got;
        sio_close(id, nullptr);
        dsm_queue_destroy(&rx, DSM_FILE, __LINE__);
        dsm_queue_destroy(&tx, DSM_FILE, __LINE__);
    });
}

TEST(Siors232, IdlePortSleepsAfterItsTimeOutAndATransmitWakesIt) {
    with_ports([](uart_test::Peer &peer) {
        Stream s(0x101);
        sio_ioctl_param p{};
        p.value = 1000;
        s.ioctl(SIORS232_IOCTL_INACTIVITY_MS, &p);
        wait_ms(900);
        EXPECT_EQ(line().rate, 115200u);
        wait_ms(200);
        // Asleep: the clock is off, the ready line up for a host to wake it.
        EXPECT_EQ(line().rate, 0u);
        EXPECT_EQ(line().ready, 1);
        clock_testing_state core{};
        ASSERT_EQ(clock_testing_get("gcc_blsp1_uart1_apps_clk", &core), 0);
        EXPECT_EQ(core.refs, 0u);
        s.send("wake");
        ASSERT_TRUE(wait_until([&] { return peer.got == "wake"; }, 100));
        EXPECT_EQ(line().rate, 115200u);
        // A host's byte wakes a sleeping port too, and arrives.
        wait_ms(1100);
        EXPECT_EQ(line().rate, 0u);
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "AT\r"), 3u);
        std::string got;
        ASSERT_TRUE(wait_until([&] { return (got += s.received()) == "AT\r"; }, 100));
    });
}

TEST(Siors232, BreakReachesTheLineStateCallbackAtItsStartAndEnd) {
    with_ports([](uart_test::Peer &) {
        Stream s(0x101);
        static std::vector<uint32_t> seen;
        seen.clear();
        sio_ioctl_param p{};
        p.line_cb = [](uint32_t state) { seen.push_back(state); };
        s.ioctl(SIO_IOCTL_UART_DTR_EVENT, &p);
        EXPECT_EQ(seen, std::vector<uint32_t>{1});
        sim_uart_host_break(kMainLine, 1);
        ASSERT_TRUE(wait_until([] { return seen.size() == 2; }, 100));
        EXPECT_EQ(seen[1], 0x1u);
        bool idle = true;
        p.on_flag = &idle;
        s.ioctl(SIO_IOCTL_UART_GET_DTR, &p);
        EXPECT_FALSE(idle);
        wait_ms(100);
        sim_uart_host_break(kMainLine, 0);
        ASSERT_TRUE(wait_until([] { return seen.size() == 3; }, 100));
        EXPECT_EQ(seen[2], 0x1000u);
        s.ioctl(SIO_IOCTL_UART_GET_DTR, &p);
        EXPECT_TRUE(idle);
        EXPECT_EQ(line().rate, 115200u);   // up again
    });
}

TEST(Siors232, IoctlWithoutItsParameterIsLoggedAndIgnored) {
    diag_test::capture_f3();
    with_ports([](uart_test::Peer &) {
        Stream s(0x101);
        diag_test::drain_messages();
        s.ioctl(SIO_IOCTL_CHANGE_BAUD_NOW, nullptr);
        s.ioctl(SIORS232_IOCTL_INACTIVITY_MS, nullptr);
        s.ioctl(SIO_IOCTL_UART_DTR_EVENT, nullptr);
        EXPECT_EQ(line().rate, 115200u);
        size_t logged = 0;
        for (const auto &m : diag_test::drain_messages())
            logged += m.text.find("without its parameter") != std::string::npos;
        EXPECT_EQ(logged, 3u);
        // Commands without a parameter need none.
        s.ioctl(SIORS232_IOCTL_POWER_DOWN, nullptr);
        EXPECT_EQ(line().rate, 0u);
        s.ioctl(SIORS232_IOCTL_POWER_UP, nullptr);
        EXPECT_EQ(line().rate, 115200u);
    });
}

}  // namespace
