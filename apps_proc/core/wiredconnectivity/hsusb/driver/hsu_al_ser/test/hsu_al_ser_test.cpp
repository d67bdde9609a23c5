// The USB serial adaptation layer on the chip's controller with the real
// CDC function drivers and the simulated host: opens and slots, the modem
// port's DTR gate, queued and retried transmits, the flush's abort, DUN
// throttling, small received packets, serial-state notifications, the
// escape detector, and the packet-buffer helpers beneath.
#include "hsu_al_ser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cdc_init.h"
#include "dsm.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "efs_pending_testing.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os_abstract.h"
#include "hsusb_start.h"
#include "jos.h"
#include "memory_map_testing.h"
#include "usb_stack_testing.h"
#include "zvrt_mem.h"

namespace {

using sim_usb_host::Status;

constexpr uint32_t kImageEnd = 0x81900000u;
constexpr uint64_t kMsCounts = 19200;

struct Received {
    std::vector<uint8_t> bytes;
    bool small_item = false;
};
std::vector<Received> g_rx;
int g_escapes = 0;
int g_flushed = 0;

void rx_cb(dsm_item **chain) {
    Received r;
    r.small_item = (*chain)->pool == &dsm_small_item_pool;
    for (dsm_item *it = *chain; it != nullptr; it = it->pkt_ptr) r.bytes.insert(r.bytes.end(), it->data_ptr, it->data_ptr + it->used);
    g_rx.push_back(r);
    DSM_FREE_PACKET(chain);
}
void escape_cb() { ++g_escapes; }
void flushed() { ++g_flushed; }

// The endpoints of one interface of the configuration.
struct Eps {
    uint8_t bulk_in = 0, bulk_out = 0, intr_in = 0;
};
Eps endpoints_of(const sim_usb_host::Enumeration &e, uint8_t iface) {
    Eps eps;
    int current = -1;
    const std::vector<uint8_t> &c = e.config;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == 4) current = c[at + 2];
        if (c[at + 1] != 5 || current != iface) continue;
        const uint8_t addr = c[at + 2], type = c[at + 3] & 3;
        if (type == 3) eps.intr_in = addr;
        else if (type == 2 && (addr & 0x80)) eps.bulk_in = addr;
        else if (type == 2) eps.bulk_out = addr;
    }
    return eps;
}

// Selection 10: DIAG, NMEA, SER3 (interfaces 0-2), MODEM (interface 3).
constexpr uint8_t kSelection = 10;
constexpr uint8_t kIfNmea = 1, kIfSer3 = 2, kIfModem = 3;

void choose(uint8_t selection) {
    efs_pending_reset();
    hsu_conf_sel_nv_init();
    hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, selection);
    hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
    hsu_conf_sel_choose_composition();
}

// The serial and modem functions of a selection on the stack; the body is
// the host.
void run(uint8_t selection, const std::function<void(usb_test::Stack &)> &body) {
    g_rx.clear();
    g_escapes = 0;
    g_flushed = 0;
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    const hsu_composition_row *row = hsu_conf_sel_comp_utils_row_by_sel(selection);
    ASSERT_NE(row, nullptr);
    usb_test::Params p(2);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_OBEX, row->counts[HSU_COUNT_SERIAL], nullptr};
    p.entries[1] = core_fd_entry{DEVICE_TYPE_ACM, row->counts[HSU_COUNT_MODEM], nullptr};
    usb_test::run(p, [&](usb_test::Stack &s) {
        kernel_boot_test::memory_map_up(kImageEnd);
        dsm_init();
        s.locked([&] {
            choose(selection);
            hsu_al_dsm_utils_init();
            hsu_log_create(HSU_LOG_DATA);
            hsu_os_test::log_lines(HSU_LOG_DATA);
            return 0;
        });
        body(s);
    });
}

sio_stream_id g_next_stream = 1;

int32_t open_port(uint16_t port, uint8_t mode = 0, dsm_watermark *tx = nullptr) {
    sio_open_record r{};
    r.stream_id = g_next_stream++;
    r.stream_mode = mode;
    r.port_id = port;
    r.rx_cb = rx_cb;
    r.tx_queue = tx;
    return hsu_al_ser_open(&r);
}

void send(uint16_t port, const std::string &text) {
    dsm_item *it = DSM_NEW_BUFFER(&dsm_large_item_pool);
    ASSERT_NE(it, nullptr);
    std::memcpy(it->data_ptr, text.data(), text.size());
    it->used = uint16_t(text.size());
    hsu_al_ser_transmit(0, port, it);
}

void ioctl(uint16_t port, sio_ioctl_cmd cmd, sio_ioctl_param *p = nullptr) {
    sio_ioctl_param none{};
    hsu_al_ser_ioctl(0, port, cmd, p != nullptr ? p : &none);
}

bool logged(const std::string &needle) {
    for (const std::string &l : hsu_os_test::log_lines(HSU_LOG_DATA))
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

std::string text_of(const sim_usb_host::Transfer &t) { return std::string(t.data.begin(), t.data.end()); }

sim_usb_host::Transfer set_lines(usb_test::Stack &s, uint16_t lines) {
    return s.host().control(sim_usb_host::Setup{0x21, 0x22, lines, kIfModem, 0});
}

// The port open and the device enumerated and settled: the endpoints of the
// port's interface.
void port_up(usb_test::Stack &s, uint16_t port, uint8_t iface, Eps *eps) {
    ASSERT_EQ(open_port(port), 0);
    const auto e = s.plug_and_enumerate();
    ASSERT_TRUE(e.ok);
    *eps = endpoints_of(e, iface);
    s.host().idle_us(30000);
}

TEST(HsuAlSerOpen, AModemPortOpensOnceAndAFunctionOutsideTheCompositionDoesNot) {
    run(kSelection, [](usb_test::Stack &) {
        EXPECT_EQ(open_port(0x201), HSU_AL_SER_OPEN_OK);
        EXPECT_EQ(open_port(0x201), HSU_AL_SER_OPEN_NO_SLOT);
        EXPECT_EQ(open_port(0x21C), HSU_AL_SER_OPEN_FAILED);   // SER5
        EXPECT_TRUE(logged("port_id_not_present_in_comp"));
        EXPECT_EQ(open_port(0x999), HSU_AL_SER_OPEN_FAILED);
        // The diagnostic port takes its receive pool from the record.
        EXPECT_EQ(open_port(0x202), HSU_AL_SER_OPEN_FAILED);
        EXPECT_TRUE(logged("DIAG_open_param_null"));
        EXPECT_EQ(open_port(0x203), HSU_AL_SER_OPEN_OK);
    });
}

TEST(HsuAlSerModem, OutputIsDroppedWhileTheHostHoldsNoDtrAndBytesPassBothWays) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x201), 0);
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps m = endpoints_of(e, kIfModem);
        send(0x201, "lost");
        EXPECT_TRUE(logged("hsu_drop_dun_packet"));
        EXPECT_EQ(s.host().bulk_in(m.bulk_in, 512, 30000).status, Status::Timeout);
        ASSERT_EQ(set_lines(s, 3).status, Status::Ok);
        send(0x201, "OK\r\n");
        const auto in = s.host().bulk_in(m.bulk_in, 512, 100000);
        ASSERT_EQ(in.status, Status::Ok);
        EXPECT_EQ(text_of(in), "OK\r\n");
        const std::string at = "AT\r";
        ASSERT_EQ(s.host().bulk_out(m.bulk_out, std::vector<uint8_t>(at.begin(), at.end())).status, Status::Ok);
        s.host().idle_us(20000);
        ASSERT_EQ(g_rx.size(), 1u);
        EXPECT_EQ(std::string(g_rx[0].bytes.begin(), g_rx[0].bytes.end()), at);
        // Under 10 bytes: moved into a small item on the way to the client.
        EXPECT_TRUE(g_rx[0].small_item);
    });
}

// The host taking the five in flight lets what waits behind them go at
// once, without the retry timer (20 ms, on the kernel's 10 ms tick).
TEST(HsuAlSerTransmit, QueuedBehindFiveInFlightLeavesOnceTheHostTookThem) {
    run(kSelection, [](usb_test::Stack &s) {
        Eps n;
        ASSERT_NO_FATAL_FAILURE(port_up(s, 0x203, kIfNmea, &n));
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 6; ++i) send(0x203, "chain " + std::to_string(round * 6 + i));
            const uint64_t t0 = s.host().now();
            for (int i = 0; i < 6; ++i) {
                const auto in = s.host().bulk_in(n.bulk_in, 512, 200000);
                ASSERT_EQ(in.status, Status::Ok) << round << " " << i;
                EXPECT_EQ(text_of(in), "chain " + std::to_string(round * 6 + i));
            }
            EXPECT_LE(s.host().now() - t0, 2 * kMsCounts) << round;
        }
    });
}

// A chain handed over while request slots are free and earlier chains
// still wait in the queue goes out behind them.
TEST(HsuAlSerTransmit, AChainSentWhileOthersWaitInTheQueueGoesOutBehindThem) {
    run(kSelection, [](usb_test::Stack &s) {
        Eps n;
        ASSERT_NO_FATAL_FAILURE(port_up(s, 0x203, kIfNmea, &n));
        for (int i = 0; i < 8; ++i) send(0x203, "chain " + std::to_string(i));
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            const auto in = s.host().bulk_in(n.bulk_in, 512, 1000);
            ASSERT_EQ(in.status, Status::Ok) << i;
            got.push_back(text_of(in));
        }
        // A flush takes their completions in: three in flight, three
        // queued, and the retry timer has not run yet.
        hsu_al_ser_flush_tx(0, 0x203, flushed);
        send(0x203, "chain 8");
        for (int i = 2; i < 9; ++i) {
            const auto in = s.host().bulk_in(n.bulk_in, 512, 200000);
            ASSERT_EQ(in.status, Status::Ok) << i;
            got.push_back(text_of(in));
        }
        for (int i = 0; i < 9; ++i) EXPECT_EQ(got[size_t(i)], "chain " + std::to_string(i));
    });
}

// Forty short answers on the modem port: those queued behind the five in
// flight leave together once the host took the five, byte-exact and in
// order, not one transfer each.
TEST(HsuAlSerTransmit, ShortAnswersQueuedOnTheModemPortLeaveTogether) {
    run(kSelection, [](usb_test::Stack &s) {
        Eps m;
        ASSERT_NO_FATAL_FAILURE(port_up(s, 0x201, kIfModem, &m));
        ASSERT_EQ(set_lines(s, 3).status, Status::Ok);
        std::string want;
        for (int i = 0; i < 40; ++i) {
            const std::string answer = "\r\nOK " + std::to_string(i) + "\r\n";
            send(0x201, answer);
            want += answer;
        }
        const uint64_t t0 = s.host().now();
        std::string got;
        int transfers = 0;
        while (got.size() < want.size() && transfers < 40) {
            const auto in = s.host().bulk_in(m.bulk_in, 512, 200000);
            ASSERT_EQ(in.status, Status::Ok) << transfers;
            got += text_of(in);
            ++transfers;
        }
        EXPECT_EQ(got, want);
        EXPECT_LE(transfers, 6);
        EXPECT_LE(s.host().now() - t0, 40 * kMsCounts);
    });
}

TEST(HsuAlSerTransmit, BeforeConfigurationNmeaKeepsItsDataAndSer3DropsIt) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x203), 0);
        ASSERT_EQ(open_port(0x204), 0);
        send(0x203, "kept");
        send(0x204, "dropped");
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const auto kept = s.host().bulk_in(endpoints_of(e, kIfNmea).bulk_in, 512, 200000);
        ASSERT_EQ(kept.status, Status::Ok);
        EXPECT_EQ(text_of(kept), "kept");
        EXPECT_EQ(s.host().bulk_in(endpoints_of(e, kIfSer3).bulk_in, 512, 100000).status, Status::Timeout);
    });
}

// Whole-packet writes (each with its zero-length packet) fill the endpoint's
// ring while the host reads nothing; the cable goes and comes back: what was
// in flight goes out again, in order, and nothing overruns the ring.
TEST(HsuAlSerTransmit, WritesInFlightWhenTheCableGoesLeaveAgainOnceItIsBack) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x203), 0);
        ASSERT_TRUE(s.plug_and_enumerate().ok);
        s.host().idle_us(30000);
        for (int i = 0; i < 8; ++i) send(0x203, std::string(1024, char('a' + i)));
        s.host().idle_us(50000);
        s.host().unplug();
        s.host().idle_us(50000);
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps n = endpoints_of(e, kIfNmea);
        for (int i = 0; i < 8; ++i) send(0x203, std::string(1024, char('A' + i)));
        std::string got;
        for (int i = 0; i < 40 && got.size() < 16u * 1024u; ++i) {
            const auto in = s.host().bulk_in(n.bulk_in, 16384, 50000);
            if (in.status == Status::Ok) got += text_of(in);
        }
        std::string want;
        for (int i = 0; i < 8; ++i) want += std::string(1024, char('a' + i));
        for (int i = 0; i < 8; ++i) want += std::string(1024, char('A' + i));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    });
}

// A host that stops reading a serial function for seconds (its program does
// not read the pty) while the port's client goes on sending and the host
// goes on writing: once the host reads again, keeping one IN request of a
// packet queued as a PC's driver does, every byte comes, in order, and every
// chain the client handed over comes back to its pool.
struct HoldOff {
    uint16_t port;
    uint8_t iface;
    bool modem;
};

void reads_again_after_a_long_hold_off(const HoldOff &h) {
    run(kSelection, [&](usb_test::Stack &s) {
        dsm_watermark tx{};
        q_head tx_head{};
        dsm_queue_init(&tx, 64u * DSM_LARGE_ITEM_SIZE, &tx_head);
        sio_open_record r{};
        hsu_al_ser_open_ext ext{&dsm_large_item_pool, 0};
        r.stream_id = g_next_stream++;
        r.port_id = h.port;
        r.rx_cb = rx_cb;
        r.tx_queue = &tx;
        r.open_param = &ext;
        ASSERT_EQ(hsu_al_ser_open(&r), 0);
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps eps = endpoints_of(e, h.iface);
        if (h.modem) {
            ASSERT_EQ(set_lines(s, 3).status, Status::Ok);
        }
        s.host().idle_us(30000);
        const int free_at_rest = dsm_large_item_pool.free_count;
        // The client: chains of 1..4096 bytes of a counting pattern while
        // its pool has items to spare.
        uint32_t seed = 7, next_byte = 0;
        std::vector<uint8_t> sent;
        auto produce = [&] {
            for (int k = 0; k < 4 && dsm_large_item_pool.free_count > 24; ++k) {
                seed = seed * 1103515245u + 12345u;
                const uint32_t size = 1 + (seed >> 8) % 4096;
                std::vector<uint8_t> bytes(size);
                for (uint8_t &b : bytes) b = uint8_t(next_byte++ % 251);
                dsm_item *chain = hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, size);
                if (chain == nullptr) return;
                hsu_al_dsm_utils_fill_chain(bytes.data(), size, chain);
                sent.insert(sent.end(), bytes.begin(), bytes.end());
                hsu_al_ser_transmit(0, h.port, chain);
            }
        };
        std::vector<uint8_t> got;
        sim_usb_host::Host::PendingIn in;
        auto read_some = [&] {
            for (int round = 0; round < 64; ++round) {
                if (!in.active) s.host().submit_in(in, eps.bulk_in, sim_usb_host::USBMON_BULK, 512);
                if (!s.host().poll_in(in, 2)) return;
                if (in.t.status != Status::Ok || in.t.data.empty()) return;
                got.insert(got.end(), in.t.data.begin(), in.t.data.end());
            }
        };
        // Both ways for a while.
        for (int i = 0; i < 50; ++i) {
            produce();
            read_some();
            s.host().idle_us(2000);
        }
        ASSERT_GT(got.size(), 0u);
        // Five seconds without a token on the bulk IN endpoint (its request
        // stays queued), the host writing all along.
        for (int i = 0; i < 500; ++i) {
            produce();
            seed = seed * 1103515245u + 12345u;
            s.host().bulk_out(eps.bulk_out, std::vector<uint8_t>(1 + (seed >> 8) % 2048, 0x55), false, 2000);
            s.host().idle_us(8000);
        }
        // Reading again.
        for (int i = 0; i < 3000 && got.size() < sent.size(); ++i) {
            read_some();
            s.host().idle_us(1000);
        }
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        s.host().idle_us(100000);
        EXPECT_GE(dsm_large_item_pool.free_count, free_at_rest);
        EXPECT_TRUE(dsm_is_wm_empty(&tx));
    });
}

TEST(HsuAlSerTransmit, TheDiagnosticPortSendsAgainOnceTheHostReadsAfterALongHoldOff) {
    reads_again_after_a_long_hold_off({0x202, 0, false});
}

TEST(HsuAlSerTransmit, TheModemPortSendsAgainOnceTheHostReadsAfterALongHoldOff) {
    reads_again_after_a_long_hold_off({0x201, kIfModem, true});
}

// The stack's transfer memory carved up into 2 KB blocks (as a while of
// mixed transfers leaves it: blocks are never joined again) holds no block
// for an 8 KB write: the write goes in pieces instead of being refused for
// ever with everything queued behind it.
TEST(HsuAlSerTransmit, AWriteLargerThanEveryFreeTransferBufferGoesInPieces) {
    run(kSelection, [](usb_test::Stack &s) {
        Eps n;
        ASSERT_NO_FATAL_FAILURE(port_up(s, 0x203, kIfNmea, &n));
        alignas(32) static uint8_t block[DSM_POOL_MEM_SIZE(2, 8192)];
        static dsm_pool big;
        big = dsm_pool{};
        DSM_INIT_POOL(&big, block, sizeof block, 8192, 0, 40);
        s.locked([] {
            // Small records keep room of their own (freed ones serve their
            // size again); the transfer buffers take the rest.
            std::vector<void *> records;
            for (uint32_t size : {32u, 64u, 128u, 256u, 512u})
                for (int i = 0; i < 8; ++i) records.push_back(JOS_MALLOC(size));
            std::vector<jdma_handle> held;
            void *v = nullptr;
            uint32_t pa = 0;
            for (jdma_handle b = nullptr; jdma_alloc(2048, 4, &v, &pa, 0, &b) == 0; b = nullptr) held.push_back(b);
            for (jdma_handle b : held) jdma_free(b);
            for (void *r : records) JOS_FREE(r);
            jdma_handle none = nullptr;
            EXPECT_EQ(jdma_alloc(7927, 4, &v, &pa, 0, &none), HSU_OS_ENOMEM);
            return 0;
        });
        std::vector<uint8_t> sent(7927);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
        dsm_item *it = DSM_NEW_BUFFER(&big);
        ASSERT_NE(it, nullptr);
        std::memcpy(it->data_ptr, sent.data(), sent.size());
        it->used = uint16_t(sent.size());
        hsu_al_ser_transmit(0, 0x203, it);
        send(0x203, "after");
        const std::vector<uint8_t> got = s.host().bulk_in_until(n.bulk_in, sent.size() + 5, 16384, 50000, 20, {});
        ASSERT_EQ(got.size(), sent.size() + 5);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
        EXPECT_EQ(std::string(got.end() - 5, got.end()), "after");
        s.host().idle_us(50000);
        EXPECT_EQ(big.free_count, 2);
        dsm_retire_pool(&big);
    });
}

TEST(HsuAlSerFlush, AStuckTransferIsAbortedAfter200MsThenTheCallbackRuns) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x203), 0);
        ASSERT_TRUE(s.plug_and_enumerate().ok);
        s.host().idle_us(30000);
        send(0x203, "nobody reads this");
        hsu_al_ser_flush_tx(0, 0x203, flushed);
        s.host().idle_us(150000);
        EXPECT_EQ(g_flushed, 0);
        s.host().idle_us(150000);
        EXPECT_EQ(g_flushed, 1);
        EXPECT_TRUE(logged("al_ser_base_flush_tx_timer_cb, aborting"));
    });
}

TEST(HsuAlSerReceive, FiveSmallModemPacketsHoldTheNextReadFor5Ms) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x201), 0);
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps m = endpoints_of(e, kIfModem);
        s.host().idle_us(20000);
        for (int i = 0; i < 5; ++i) {
            const uint64_t t = s.host().now();
            ASSERT_EQ(s.host().bulk_out(m.bulk_out, std::vector<uint8_t>{uint8_t('a' + i)}).status, Status::Ok);
            EXPECT_LT(s.host().now() - t, 5 * kMsCounts) << i;
        }
        const uint64_t t = s.host().now();
        ASSERT_EQ(s.host().bulk_out(m.bulk_out, std::vector<uint8_t>(100, 'x')).status, Status::Ok);
        EXPECT_GE(s.host().now() - t, 5 * kMsCounts);
        EXPECT_TRUE(logged("DUN throttle, cnt 5"));
        s.host().idle_us(20000);
        ASSERT_EQ(g_rx.size(), 6u);
        EXPECT_EQ(g_rx[5].bytes.size(), 100u);
        EXPECT_FALSE(g_rx[5].small_item);
    });
}

TEST(HsuAlSerSerialState, ABitmapSetBeforeConfigurationIsSentAtEnableAndTwoChangesSendTwo) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x201), 0);
        ioctl(0x201, SIO_IOCTL_CD_ASSERT);
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps m = endpoints_of(e, kIfModem);
        auto first = s.host().interrupt_in(m.intr_in, 16, 100000);
        ASSERT_EQ(first.status, Status::Ok);
        ASSERT_EQ(first.data.size(), 10u);
        EXPECT_EQ(first.data[1], 0x20);
        EXPECT_EQ(first.data[8], 0x01);
        ioctl(0x201, SIO_IOCTL_DSR_ASSERT);
        ioctl(0x201, SIO_IOCTL_RI_ASSERT);
        const auto a = s.host().interrupt_in(m.intr_in, 16, 100000);
        const auto b = s.host().interrupt_in(m.intr_in, 16, 100000);
        ASSERT_EQ(a.status, Status::Ok);
        ASSERT_EQ(b.status, Status::Ok);
        EXPECT_EQ(a.data.at(8), 0x03);
        EXPECT_EQ(b.data.at(8), 0x0B);
        EXPECT_EQ(s.host().interrupt_in(m.intr_in, 16, 50000).status, Status::Timeout);
    });
}

TEST(HsuAlSerEscape, ThreePlusSignsBetweenSilencesEscapeOnceOthersDoNot) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x201, HSU_AL_SER_MODE_RAW), 0);
        sio_ioctl_param p{};
        p.event_cb = escape_cb;
        ioctl(0x201, HSU_AL_SER_IOCTL_ESCAPE_CB, &p);
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps m = endpoints_of(e, kIfModem);
        auto say = [&](const std::string &t) {
            ASSERT_EQ(s.host().bulk_out(m.bulk_out, std::vector<uint8_t>(t.begin(), t.end())).status, Status::Ok);
        };
        for (const char *bad : {"++++", "+x+"}) {
            s.host().idle_us(2000000);
            say(bad);
            s.host().idle_us(2000000);
            EXPECT_EQ(g_escapes, 0) << bad;
        }
        s.host().idle_us(2000000);
        say("+++");
        s.host().idle_us(2000000);
        EXPECT_EQ(g_escapes, 1);
        s.host().idle_us(3000000);
        EXPECT_EQ(g_escapes, 1);
    });
}

TEST(HsuAlSerIoctl, ASecondOpenAfterCloseWorksAndTheFlowBytesComeBack) {
    run(kSelection, [](usb_test::Stack &s) {
        ASSERT_EQ(open_port(0x203), 0);
        sio_ioctl_param p{};
        p.flow_ctl = {7, 9};
        ioctl(0x203, SIO_IOCTL_SET_FLOW_CTL, &p);
        uint8_t flow[2] = {};
        p.driver = flow;
        ioctl(0x203, HSU_AL_SER_IOCTL_GET_FLOW, &p);
        EXPECT_EQ(flow[0], 7);
        EXPECT_EQ(flow[1], 9);
        ASSERT_TRUE(s.plug_and_enumerate().ok);
        hsu_al_ser_close(g_next_stream - 1, 0x203, nullptr);
        EXPECT_EQ(open_port(0x203), 0);
    });
}

TEST(HsuAlSerIoctlDeathTest, AReceiveSizeOfTwoItemsIsFatal) {
    EXPECT_DEATH(run(kSelection, [](usb_test::Stack &) {
        ASSERT_EQ(open_port(0x201), 0);
        sio_ioctl_param p{};
        p.value = 2 * DSM_LARGE_ITEM_SIZE;
        ioctl(0x201, HSU_AL_SER_IOCTL_SET_RX_SIZE, &p);
    }), "");
}

// ---- the packet-buffer helpers ----

TEST(HsuAlSerReceive, AReadRefusedForWantOfTransferMemoryIsSetUpAgainOnceThereIsSome) {
    run(kSelection, [](usb_test::Stack &s) {
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        const Eps n = endpoints_of(e, kIfNmea);
        // A read set up and given back on SER3: its request records wait
        // in the stack's free lists, as in a stack that has run a while.
        ASSERT_EQ(open_port(0x204), 0);
        s.host().idle_us(5000);
        hsu_al_ser_close(g_next_stream - 1, 0x204, nullptr);
        // Every transfer buffer of a read's size taken: the open's read is
        // refused by the function driver.
        std::vector<jdma_handle> held = s.locked([] {
            std::vector<jdma_handle> h;
            void *v = nullptr;
            uint32_t pa = 0;
            for (jdma_handle b = nullptr; jdma_alloc(DSM_LARGE_ITEM_SIZE, 4, &v, &pa, 0, &b) == 0; b = nullptr)
                h.push_back(b);
            return h;
        });
        ASSERT_FALSE(held.empty());
        s.locked([] {
            EXPECT_EQ(open_port(0x203), 0);
            return 0;
        });
        EXPECT_TRUE(logged("read refused"));
        s.host().idle_us(50000);
        s.locked([&] {
            for (jdma_handle b : held) jdma_free(b);
            return 0;
        });
        // The retry timer sets the read up: the host's bytes arrive.
        s.host().idle_us(30000);
        const std::string text = "$GPGGA";
        ASSERT_EQ(s.host().bulk_out(n.bulk_out, std::vector<uint8_t>(text.begin(), text.end()), false, 100000).status,
                  Status::Ok);
        s.host().idle_us(20000);
        ASSERT_EQ(g_rx.size(), 1u);
        EXPECT_EQ(std::string(g_rx[0].bytes.begin(), g_rx[0].bytes.end()), text);
    });
}

TEST(HsuAlSerStack, ASecondStartOfTheStackMakesItsSerialInstancesAfresh) {
    // Each run starts the stack and stops it at its end, in one process.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        run(kSelection, [](usb_test::Stack &s) {
            EXPECT_TRUE(s.plug_and_enumerate().ok);
        });
    }
}

TEST(HsuAlSerStack, APortWithItsOwnTransmitQueueOpensAgainInTheNextStartOfTheStack) {
    // Each start has a fresh heap: nothing of the first start's open (its
    // transmit queue and the queue's lock) may be touched by the second's.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        run(kSelection, [](usb_test::Stack &s) {
            ASSERT_TRUE(s.plug_and_enumerate().ok);
            ASSERT_EQ(open_port(0x203), HSU_AL_SER_OPEN_OK);
            send(0x203, "$GPGSV");
            s.host().idle_us(5000);
            hsu_al_ser_close(g_next_stream - 1, 0x203, nullptr);
            s.host().idle_us(5000);
        });
    }
}

// A DTR callback that asks for DTR back through the serial layer, as the
// tethering bridge and the application channel do.
struct DtrSeen {
    int calls = 0;
    int under_lock = 0;
    bool last = false;
    uint16_t port = 0;
};
DtrSeen g_dtr;
void dtr_cb() {
    ++g_dtr.calls;
    if (hsu_os_giant_is_held_by_me()) ++g_dtr.under_lock;
    bool on = false;
    sio_ioctl_param p{};
    p.on_flag = &on;
    hsu_al_ser_ioctl(0, g_dtr.port, SIO_IOCTL_DTE_READY_ASSERTED, &p);
    g_dtr.last = on;
}

// The port's DTR callback across a configuration (and, on the modem port,
// the host raising DTR) and a cable pull.
void check_dtr_callbacks(uint16_t port, bool modem) {
    run(kSelection, [&](usb_test::Stack &s) {
        g_dtr = DtrSeen{};
        g_dtr.port = port;
        s.locked([&] {
            EXPECT_EQ(open_port(port), 0);
            sio_ioctl_param p{};
            p.event_cb = dtr_cb;
            ioctl(port, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
            return 0;
        });
        ASSERT_TRUE(s.plug_and_enumerate().ok);
        if (modem) {
            ASSERT_EQ(set_lines(s, 3).status, Status::Ok);
        }
        s.host().idle_us(20000);
        EXPECT_GE(g_dtr.calls, 1);
        EXPECT_EQ(g_dtr.under_lock, 0);
        EXPECT_TRUE(g_dtr.last);
        const int before = g_dtr.calls;
        s.host().unplug();
        s.host().idle_us(50000);
        EXPECT_GT(g_dtr.calls, before);
        EXPECT_EQ(g_dtr.under_lock, 0);
        EXPECT_FALSE(g_dtr.last);
    });
}

TEST(HsuAlSerDtr, TheModemPortsCallbackRunsOnTheAdaptationTaskWithoutTheStacksLock) { check_dtr_callbacks(0x201, true); }

// SER3 keeps no data while the host is away: its emulated DTR follows the
// configuration.
TEST(HsuAlSerDtr, Ser3sCallbackRunsOnTheAdaptationTaskWithoutTheStacksLock) { check_dtr_callbacks(0x204, false); }

// Serial traffic in a composition: every serial and modem port open and
// moving chains of every size both ways, five in flight on each port while
// the host does not read. The stack's pool is a bump allocator whose DMA
// blocks are reused, never given back: with room to spare, what it takes is
// what the composition's traffic asks of it.
struct PortUse {
    uint16_t port;
    uint8_t code;
};
constexpr PortUse kSerialPorts[] = {{0x202, HSU_FUNC_DIAG}, {0x203, HSU_FUNC_NMEA}, {0x204, HSU_FUNC_SER3},
                                    {0x20F, HSU_FUNC_SER4}, {0x214, HSU_FUNC_TRACE}, {0x217, HSU_FUNC_DCI},
                                    {0x21C, HSU_FUNC_SER5}, {0x21D, HSU_FUNC_SER6}};

struct Traffic {
    uint32_t pool_taken = 0;
    uint64_t sent = 0, received = 0;   // to the host
};

Traffic serial_traffic(const hsu_composition_row &row, uint32_t pool_size) {
    Traffic t;
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    usb_test::Params p(2);
    p.pool_size = pool_size;
    size_t n = 0;
    if (row.counts[HSU_COUNT_SERIAL] != 0) p.entries[n++] = core_fd_entry{DEVICE_TYPE_OBEX, row.counts[HSU_COUNT_SERIAL], nullptr};
    if (row.counts[HSU_COUNT_MODEM] != 0) p.entries[n++] = core_fd_entry{DEVICE_TYPE_ACM, row.counts[HSU_COUNT_MODEM], nullptr};
    p.configs[0] = core_config_param{uint32_t(n), p.entries, nullptr, 0x02, 250};
    usb_test::run(p, [&](usb_test::Stack &s) {
        kernel_boot_test::memory_map_up(kImageEnd);
        dsm_init();
        std::vector<uint16_t> ports;
        s.locked([&] {
            choose(row.selection);
            hsu_al_dsm_utils_init();
            for (const PortUse &u : kSerialPorts)
                if (hsu_conf_sel_get_instance(u.code) != HSU_INSTANCE_NONE) ports.push_back(u.port);
            for (uint32_t m = 0; m < row.counts[HSU_COUNT_MODEM] && m < 2; ++m) ports.push_back(m == 0 ? 0x201 : 0x21B);
            for (uint16_t port : ports) {
                sio_open_record r{};
                hsu_al_ser_open_ext ext{&dsm_large_item_pool, 0};
                r.stream_id = g_next_stream++;
                r.port_id = port;
                r.rx_cb = rx_cb;
                r.open_param = &ext;
                EXPECT_EQ(hsu_al_ser_open(&r), 0) << std::hex << port;
            }
            return 0;
        });
        const auto e = s.plug_and_enumerate();
        ASSERT_TRUE(e.ok) << unsigned(row.selection);
        std::vector<Eps> eps;
        for (uint8_t i = 0; i < 16; ++i) {
            const Eps ep = endpoints_of(e, i);
            if (ep.bulk_in == 0 && ep.bulk_out == 0) continue;
            eps.push_back(ep);
            // A modem function: the host holds DTR.
            if (ep.intr_in != 0) s.host().control(sim_usb_host::Setup{0x21, 0x22, 3, i, 0});
        }
        uint32_t seed = 1;
        auto drain = [&](uint64_t quiet_us) {
            for (const Eps &ep : eps) {
                if (ep.bulk_in == 0) continue;
                for (;;) {
                    const auto in = s.host().bulk_in(ep.bulk_in, 16384, quiet_us);
                    if (in.status != Status::Ok) break;
                    t.received += in.data.size();
                }
            }
        };
        for (int round = 0; round < 4; ++round) {
            s.locked([&] {
                for (uint16_t port : ports) {
                    if (port == 0x20F || port == 0x214) continue;   // their chains carry buffers of their own
                    for (int k = 0; k < 7; ++k) {
                        seed = seed * 1103515245u + 12345u;
                        const uint32_t size = 1 + (seed >> 8) % 4096;
                        const std::vector<uint8_t> bytes(size, uint8_t(k));
                        dsm_item *chain = hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, size);
                        if (chain == nullptr) continue;
                        hsu_al_dsm_utils_fill_chain(bytes.data(), size, chain);
                        t.sent += size;
                        hsu_al_ser_transmit(0, port, chain);
                    }
                }
                return 0;
            });
            s.host().idle_us(5000);
            for (const Eps &ep : eps) {
                if (ep.bulk_out == 0) continue;
                seed = seed * 1103515245u + 12345u;
                s.host().bulk_out(ep.bulk_out, std::vector<uint8_t>(1 + (seed >> 8) % 2048, 0x55), false, 20000);
            }
            drain(60000);
            t.pool_taken = std::max(t.pool_taken, jos_mem_get_stats().pool_used);
        }
        // What waited for memory goes with the retry timer.
        for (int i = 0; i < 20 && t.received < t.sent; ++i) drain(100000);
        g_rx.clear();
    });
    return t;
}

// Every row of the composition table, one test each (a process each: the
// stack starts once per process); rows without serial or modem functions
// are skipped, and so are those with five serial functions, which this
// rig cannot present (it chooses the composition after the stack started,
// so the trace function is not known to be IN-only).
class HsuAlSerMemory : public ::testing::TestWithParam<uint32_t> {
protected:
    const hsu_composition_row *row() {
        const hsu_composition_row *r = &hsu_composition_table[GetParam()];
        if (!r->valid || (r->counts[HSU_COUNT_SERIAL] == 0 && r->counts[HSU_COUNT_MODEM] == 0) ||
            r->counts[HSU_COUNT_SERIAL] >= 5)
            return nullptr;
        return r;
    }
};

// What a composition's serial traffic takes of a pool with room to spare
// (printed): the stack's memory is sized to hold it.
TEST_P(HsuAlSerMemory, WhatTheSerialTrafficTakesOfTheStacksMemory) {
    const hsu_composition_row *r = row();
    if (r == nullptr) GTEST_SKIP() << "not measured here";
    const Traffic t = serial_traffic(*r, 0x100000);
    RecordProperty("stack_memory_bytes", int(t.pool_taken));
    printf("composition %3u: %6u bytes of the stack's memory\n", unsigned(r->selection), unsigned(t.pool_taken));
    EXPECT_EQ(t.received, t.sent);
    EXPECT_LE(t.pool_taken, HSU_STACK_MEMORY);
}

// With the memory the start-up reserves, the same traffic moves every byte:
// transfers that find no memory wait for a block the next transfers give
// back, and go.
TEST_P(HsuAlSerMemory, WithTheStacksMemoryEveryByteOfTheSerialTrafficReachesTheHost) {
    const hsu_composition_row *r = row();
    if (r == nullptr) GTEST_SKIP() << "not measured here";
    const Traffic t = serial_traffic(*r, HSU_STACK_MEMORY);
    EXPECT_GT(t.sent, 0u);
    EXPECT_EQ(t.received, t.sent);
    EXPECT_LE(t.pool_taken, HSU_STACK_MEMORY);
}

INSTANTIATE_TEST_SUITE_P(CompositionRows, HsuAlSerMemory, ::testing::Range(0u, HSU_COMP_ROWS),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "row" + std::to_string(i.param); });

TEST(HsuAlDsmUtils, ANewChainTakesWholeItemsOrNothing) {
    run(kSelection, [](usb_test::Stack &) {
        dsm_item *c = hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, 2049);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(hsu_al_dsm_utils_chain_capacity(c), 3u * 1024u);
        DSM_FREE_PACKET(&c);
        // Leave two items free.
        std::vector<dsm_item *> held;
        while (dsm_large_item_pool.free_count > 2) held.push_back(DSM_NEW_BUFFER(&dsm_large_item_pool));
        EXPECT_EQ(hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, 2049), nullptr);
        EXPECT_EQ(dsm_large_item_pool.free_count, 2);
        for (dsm_item *it : held) DSM_FREE_BUFFER(it);
        EXPECT_EQ(hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, 0), nullptr);
    });
}

TEST(HsuAlDsmUtils, SplitCompactFillGatherAndTheBounceBuffer) {
    run(kSelection, [](usb_test::Stack &) {
        dsm_item *c = hsu_al_dsm_utils_new_chain(&dsm_large_item_pool, 3 * 1024);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> bytes(3 * 1024);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
        ASSERT_EQ(hsu_al_dsm_utils_fill_chain(bytes.data(), uint32_t(bytes.size()), c), 1);
        dsm_item *tail = nullptr;
        hsu_al_dsm_utils_split_chain(&dsm_large_item_pool, &c, 3 * 1024, &tail, 2048);
        EXPECT_EQ(hsu_al_dsm_utils_chain_length(c), 2048u);
        ASSERT_NE(tail, nullptr);
        EXPECT_EQ(tail->pkt_ptr, nullptr);
        std::vector<uint8_t> out(2048);
        EXPECT_EQ(hsu_al_dsm_utils_gather_chain(c, 2048, out.data(), 2048), 2048u);
        EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), 2048));
        EXPECT_EQ(hsu_al_dsm_utils_gather_chain(c, 2048, out.data(), 2047), 0u);
        dsm_item *whole = nullptr;
        hsu_al_dsm_utils_split_chain(&dsm_large_item_pool, &c, 2048, &whole, 1500);
        EXPECT_EQ(hsu_al_dsm_utils_chain_length(c), 1024u);
        DSM_FREE_PACKET(&c);
        DSM_FREE_PACKET(&whole);
        DSM_FREE_PACKET(&tail);
        // Items of 0, 5 and 700 bytes: a small item of 5, then the 700.
        dsm_item *a = DSM_NEW_BUFFER(&dsm_large_item_pool), *b = DSM_NEW_BUFFER(&dsm_large_item_pool),
                 *d = DSM_NEW_BUFFER(&dsm_large_item_pool);
        b->used = 5;
        d->used = 700;
        a->pkt_ptr = b;
        b->pkt_ptr = d;
        hsu_al_dsm_utils_compact_chain(&a, HSU_AL_DSM_COMPACT_THRESHOLD);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->pool, &dsm_small_item_pool);
        EXPECT_EQ(a->used, 5);
        ASSERT_NE(a->pkt_ptr, nullptr);
        EXPECT_EQ(a->pkt_ptr->used, 700);
        EXPECT_EQ(a->pkt_ptr->pkt_ptr, nullptr);
        DSM_FREE_PACKET(&a);
        void *bounce = hsu_al_dsm_utils_take_bounce();
        ASSERT_NE(bounce, nullptr);
        EXPECT_EQ(hsu_al_dsm_utils_take_bounce(), nullptr);
        EXPECT_EQ(hsu_al_dsm_utils_bounce_free(), 0u);
        hsu_al_dsm_utils_give_bounce(bounce);
        EXPECT_EQ(hsu_al_dsm_utils_bounce_free(), 1u);
    });
}

}  // namespace
