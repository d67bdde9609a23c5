// The data interfaces between the IP stack and the real multiplexer: the
// stack started on the multiplexer's test chip, channel 0 opened by the
// stack's start-up, the modem's side of the multiplexer (in this process)
// decoding what leaves and sending what arrives, and for the round trips
// the modem's packet network (libslirp) joined to the modem's side.
//
// The log service is this file's recorder (below): it keeps the packet-log
// records the interfaces commit.
#include "rmnet_bam.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bam_dmux.h"
#include "bam_dmux_test_chip.h"
#include "dmux_far.h"
#include "dsm.h"
#include "ip4.h"
#include "ipstack_pending_testing.h"
#include "ipstack_testing.h"
#include "log.h"
#include "net_port.h"
#include "netbuf.h"
#include "netif.h"
#include "packet_net.h"
#include "packet_net_echo.h"
#include "socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using modem_dmux::DmuxFar;
using modem_dmux::State;

// ---- the log recorder ------------------------------------------------------------
struct Logs {
    // Held wherever committed is appended to, swapped out or cleared.
    std::mutex mu;
    // While this is false log_status answers 0, so the interfaces make no log copy and their
    // sequence numbers stay put. Only the packet-log test turns it on; run() turns it off again.
    bool on = false;
    std::vector<Bytes> committed;
};
Logs g_logs;

}  // namespace

extern "C" uint8_t log_status(uint16_t code) { return code == DPL_LOG_CODE && g_logs.on ? 1 : 0; }
// Hands out a zeroed record that already carries its length in bytes 0 and 1 and its code in bytes
// 2 and 3, both little-endian. The caller fills in the rest and passes the record to exactly one
// of log_commit and log_free. Null when logging is off or the length cannot hold the log header.
extern "C" void *log_alloc(uint16_t code, uint32_t length) {
    if (log_status(code) == 0 || length < LOG_HDR_SIZE) return nullptr;
    auto *r = new uint8_t[length]();
    r[0] = uint8_t(length);
    r[1] = uint8_t(length >> 8);
    r[2] = uint8_t(code);
    r[3] = uint8_t(code >> 8);
    return r;
}
// Takes the record over: it is copied into the list and deleted, so the caller must not touch it
// afterwards. Only the pointer comes in, so the size is read back from the length that log_alloc
// stored.
extern "C" void log_commit(void *record) {
    auto *r = static_cast<uint8_t *>(record);
    std::lock_guard<std::mutex> g(g_logs.mu);
    g_logs.committed.emplace_back(r, r + (r[0] | r[1] << 8));
    delete[] r;
}
// The way out for a record whose packet bytes could not all be extracted; it never reaches the
// list.
extern "C" void log_free(void *record) { delete[] static_cast<uint8_t *>(record); }

namespace {

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

std::vector<Bytes> take_logs() {
    std::lock_guard<std::mutex> g(g_logs.mu);
    std::vector<Bytes> out;
    // The swap leaves the shared list empty, so each call returns just the records committed since
    // the one before, and the tests can count them per packet.
    out.swap(g_logs.committed);
    return out;
}

rmnet_bam_stats stats() {
    rmnet_bam_stats s;
    rmnet_bam_get_stats(&s);
    return s;
}

// An IPv4-looking packet of n bytes: version 4, total length n.
Bytes ip_packet(size_t n, uint8_t seed) {
    Bytes p(n);
    // A pattern that depends on the seed, so that shifted or mixed-up bytes show in a comparison.
    // The version and length bytes are written over it: 600 bytes give p[2] = 0x02 and p[3] =
    // 0x58.
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 7);
    p[0] = 0x45;
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
    return p;
}

// The packet in a stack buffer as IP output leaves it for rmnet_dataN: 12
// bytes of headroom, and bytes other than zero behind it in the buffer.
netbuf *stack_packet(const Bytes &p, const char *ifname) {
    // The 4 bytes behind the packet are more than the 3 that padding can need at most.
    netbuf *b = pk_alloc(uint32_t(12 + p.size() + 4), 1);
    if (b == nullptr) return nullptr;
    // The filler makes padding that was not cleared visible: a sent packet must end in zeros, not
    // in 0xEE.
    memset(b->buf_start, 0xEE, b->buf_size);
    b->data = b->buf_start + 12;
    memcpy(b->data, p.data(), p.size());
    b->len = b->total_len = uint32_t(p.size());
    // The interface decides the mux id on the way out: rmnet_bam_send looks up its position and
    // adds 1, so rmnet_data1 leaves with mux id 2.
    b->net = if_find(ifname);
    return b;
}

// The payload the modem sends on channel 0: mux header of mux id, packet.
Bytes muxed(uint8_t mux, const Bytes &packet) {
    // Pad count, mux id, then the length with its high byte first. The receive path reads only the
    // mux id here and takes the packet's size from the number of bytes that arrived.
    Bytes b = {0, mux, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

// The stack started on the multiplexer's chip; the body runs once channel 0
// is open on both sides.
void run(const std::function<void(DmuxFar &)> &body) {
    bam_dmux_test::run([&](DmuxFar &far, smem_test::Chip &) {
        ipstack_test::start_on_chip(ipstack_test::Options{});
        EXPECT_TRUE(bam_dmux_test::wait_until([&] { return far.apps_state(0) == State::kOpen; }, 2000))
            << far.describe_channels();
        // A failed ASSERT in the body returns from the body alone, so the stack is still stopped
        // and the recorder still cleared below.
        body(far);
        bam_dmux_test::wait_ms(10);
        ipstack_test::stop_on_chip();
        // The recorder is global and outlives the chip, so the next test would otherwise start
        // with logging on and old records in the list.
        std::lock_guard<std::mutex> g(g_logs.mu);
        g_logs.on = false;
        g_logs.committed.clear();
    });
}

TEST(RmnetBam, TheStacksStartUpOpensChannel0AndThePacketLeavesPaddedWithZeros) {
    run([](DmuxFar &far) {
        EXPECT_EQ(far.modem_state(0), State::kOpen);
        EXPECT_EQ(far.apps_size(0), 4096);
        far.record_frames(true);
        // The result is dropped on purpose: the checks below expect exactly one frame, the one
        // sent from here on.
        far.frames();
        const Bytes p = ip_packet(61, 1);
        ASSERT_EQ(rmnet_bam_send(stack_packet(p, "rmnet_data1")), 0);
        std::vector<modem_dmux::Frame> frames;
        ASSERT_TRUE(bam_dmux_test::wait_until([&] {
            for (auto &f : far.frames()) frames.push_back(f);
            return !frames.empty();
        }));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].ch, 0);
        EXPECT_EQ(frames[0].cmd, 0);
        // 61 bytes need (4 - 61 % 4) % 4 = 3 bytes of padding, which makes 64, and the mux header
        // adds 4.
        EXPECT_EQ(frames[0].len, 4 + 64);
        // The mux header: 3 bytes of padding, mux id 2 for position 1, and the length 0x0040,
        // which counts the padding too.
        Bytes want = {0x03, 0x02, 0x00, 0x40};
        want.insert(want.end(), p.begin(), p.end());
        want.insert(want.end(), 3, 0);
        EXPECT_EQ(frames[0].payload, want);
        // Contexts on the modem's side are one below the mux id, so mux id 2 counts for context 1.
        EXPECT_EQ(far.routed(1), 1u);
        EXPECT_EQ(stats().tx_packets, 1u);
        // the buffer came back from the pipe and was freed
        EXPECT_TRUE(bam_dmux_test::wait_until([] { return ipstack_test::buffers_out() == 0; }));

        // A chain without headroom leaves the same (a copy that has room).
        netbuf *a = pk_alloc(30, 1), *b = pk_alloc(31, 1);
        ASSERT_TRUE(a != nullptr && b != nullptr);
        // The same 61 bytes split into 30 and 31. A packet with a next buffer never counts as
        // fitting, so with_room gathers it into a single buffer, and the frame must equal the one
        // before.
        memcpy(a->data, p.data(), 30);
        memcpy(b->data, p.data() + 30, 31);
        a->len = 30;
        b->len = 31;
        a->next = b;
        b->prev = a;
        a->total_len = 61;
        // Only the head needs the interface, as rmnet_bam_send reads it there and with_room
        // carries it over to the copy.
        a->net = if_find("rmnet_data1");
        ASSERT_EQ(rmnet_bam_send(a), 0);
        frames.clear();
        ASSERT_TRUE(bam_dmux_test::wait_until([&] {
            for (auto &f : far.frames()) frames.push_back(f);
            return !frames.empty();
        }));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, want);
        EXPECT_TRUE(bam_dmux_test::wait_until([] { return ipstack_test::buffers_out() == 0; }));
    });
}

TEST(RmnetBam, ReceivedFramesByMuxIdAndFirstByte) {
    run([](DmuxFar &far) {
        netif *ifp = if_find("rmnet_data1");
        ASSERT_NE(ifp, nullptr);
        struct Case {
            uint8_t mux;
            uint8_t first;
            bool delivered;
            bool typed;
        };
        // 0, 5 and 6 are no data interface's: 5 would reach lo0 as local.
        const Case cases[] = {{0, 0x45, false, false}, {5, 0x45, false, false}, {6, 0x45, false, false},
                              {2, 0x45, true, true},   {2, 0x60, true, true},   {2, 0x12, true, false}};
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "mux " << int(c.mux) << " first " << int(c.first));
            const rmnet_bam_stats before = stats();
            // Counters are compared as differences because they add up over the cases, which share
            // one running stack.
            const uint32_t unknown = ifp->mib.ifInUnknownProtos, in = ifp->mib.ifInUcastPkts;
            Bytes p = ip_packet(40, c.mux);
            // Only the high four bits choose the type: 0x45 is IPv4, 0x60 is IPv6, and 0x12 gives
            // version 1, which leaves the type 0.
            p[0] = c.first;
            ASSERT_TRUE(far.send_data(0, muxed(c.mux, p)));
            // Waits on the sum, since a frame ends in one counter or the other; a frame that went
            // the wrong way then fails the checks below instead of running into the time limit.
            ASSERT_TRUE(bam_dmux_test::wait_until([&] {
                const rmnet_bam_stats s = stats();
                return s.rx_packets + s.rx_bad_mux > before.rx_packets + before.rx_bad_mux;
            }));
            // The receive path counts a packet before it queues it for the stack, so the counter
            // moving does not mean that the stack has seen it. The interface's own counters are
            // only good after this.
            ipstack_test::settle();
            EXPECT_EQ(stats().rx_packets - before.rx_packets, c.delivered ? 1u : 0u);
            EXPECT_EQ(stats().rx_bad_mux - before.rx_bad_mux, c.delivered ? 0u : 1u);
            EXPECT_EQ(ifp->mib.ifInUcastPkts - in, c.delivered ? 1u : 0u);
            // an untyped packet reaches the stack, which knows no protocol for it
            EXPECT_EQ(ifp->mib.ifInUnknownProtos - unknown, c.delivered && !c.typed ? 1u : 0u);
        }
        // every buffer went back to the receive pipe
        EXPECT_TRUE(bam_dmux_test::wait_until([] { return bam_dmux_test::power().rx_submitted == 16; }));
        EXPECT_EQ(if_find("lo0")->mib.ifInUcastPkts, 0u);
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
    });
}

TEST(RmnetBam, WithoutAStackBufferTheFrameIsDroppedAndItsBufferReturned) {
    run([](DmuxFar &far) {
        std::vector<netbuf *> held;
        // Takes buffers until none is left, so the receive path's own pk_alloc must fail for the
        // next frame.
        for (netbuf *b; (b = pk_alloc(64, 1)) != nullptr;) held.push_back(b);
        ASSERT_FALSE(held.empty());
        const Bytes p = ip_packet(100, 3);
        ASSERT_TRUE(far.send_packet(1, p.data(), uint32_t(p.size())));
        ASSERT_TRUE(bam_dmux_test::wait_until([] { return stats().rx_no_buffer == 1; }));
        EXPECT_EQ(stats().rx_packets, 0u);
        // The frame was dropped, yet its receive buffer has to go back to the multiplexer; all 16
        // being submitted again shows that it did.
        EXPECT_TRUE(bam_dmux_test::wait_until([] { return bam_dmux_test::power().rx_submitted == 16; }));
        // Must come before the second send, which needs a free buffer to be delivered.
        for (netbuf *b : held) pk_free(b);
        // the next one is taken again
        ASSERT_TRUE(far.send_packet(1, p.data(), uint32_t(p.size())));
        EXPECT_TRUE(bam_dmux_test::wait_until([] { return stats().rx_packets == 1; }));
    });
}

// Segment sizes, segment numbers and the identifier of a record list.
struct Record {
    uint32_t bytes;
    uint16_t seq, segment;
    Bytes id;
};
// Takes the fields from where log_segment puts them: identifier in bytes 12 to 15, sequence in 16
// and 17, segment in 18 and 19. What follows the record header is packet data, so its size is the
// record's size less DPL_HDR_LEN.
std::vector<Record> records(const std::vector<Bytes> &logs) {
    std::vector<Record> out;
    for (const Bytes &r : logs) {
        EXPECT_GE(r.size(), DPL_HDR_LEN);
        EXPECT_EQ(r[2] | r[3] << 8, DPL_LOG_CODE);
        out.push_back(Record{uint32_t(r.size() - DPL_HDR_LEN), uint16_t(r[16] | r[17] << 8),
                             uint16_t(r[18] | r[19] << 8), Bytes(r.begin() + 12, r.begin() + 16)});
    }
    return out;
}

TEST(RmnetBam, PacketLogRecordsOfBothDirections) {
    run([](DmuxFar &far) {
        {
            std::lock_guard<std::mutex> g(g_logs.mu);
            g_logs.on = true;
        }
        // Sent: 600 bytes in three records.
        const Bytes p = ip_packet(600, 9);
        ASSERT_EQ(rmnet_bam_send(stack_packet(p, "rmnet_data1")), 0);
        // No wait is needed: rmnet_bam_send writes the records itself, before it hands the packet
        // to the multiplexer.
        std::vector<Record> r = records(take_logs());
        ASSERT_EQ(r.size(), 3u);
        const Bytes id1 = {0x00, 0x01, 0x70, 0x01};
        // 600 is a multiple of 4, so no padding is logged with it: 256 + 256 leaves 88.
        const uint32_t sizes[] = {256, 256, 88};
        // The third record is segment 2 with the last-segment flag 0x8000 added.
        const uint16_t segments[] = {0, 1, 0x8002};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r[i].bytes, sizes[i]);
            EXPECT_EQ(r[i].segment, segments[i]);
            EXPECT_EQ(r[i].seq, 0);
            EXPECT_EQ(r[i].id, id1);
        }
        ASSERT_EQ(rmnet_bam_send(stack_packet(ip_packet(20, 1), "rmnet_data1")), 0);
        r = records(take_logs());
        ASSERT_EQ(r.size(), 1u);
        // The sequence number moves once for each packet, not for each record: the three records
        // above share 0.
        EXPECT_EQ(r[0].seq, 1);
        // A packet that fits one record is both first and last: segment 0 with the flag set.
        EXPECT_EQ(r[0].segment, 0x8000);

        // Received: the record holds the smaller of the IP length and what
        // arrived.
        struct Case {
            size_t arrived;
            uint16_t ip_len;
            uint32_t logged;
        };
        // The first packet claims 40 of the 64 bytes that arrived, so 40 are logged; the second
        // claims 1000 but only 60 came, so 60 are logged.
        for (const Case c : {Case{64, 40, 40}, Case{60, 1000, 60}}) {
            Bytes q = ip_packet(c.arrived, 4);
            // Replaces the total length that ip_packet wrote, which would match the size that
            // arrived.
            q[2] = uint8_t(c.ip_len >> 8);
            q[3] = uint8_t(c.ip_len);
            const uint32_t before = stats().rx_packets;
            ASSERT_TRUE(far.send_data(0, muxed(3, q)));
            ASSERT_TRUE(bam_dmux_test::wait_until([&] { return stats().rx_packets == before + 1; }));
            // The receive path logs before it raises rx_packets, so the records are in the list
            // once the wait above ends.
            r = records(take_logs());
            ASSERT_EQ(r.size(), 1u) << c.arrived;
            EXPECT_EQ(r[0].bytes, c.logged);
            // Mux id 3 is position 2, hence a different identifier from the one for rmnet_data1.
            EXPECT_EQ(r[0].id, (Bytes{0x00, 0x01, 0x71, 0x01}));
            EXPECT_EQ(r[0].segment, 0x8000);
        }
        EXPECT_EQ(stats().logged_rx, 2u);
        // Counts packets whose records were all committed, so the 600 bytes in three records count
        // once.
        EXPECT_EQ(stats().logged_tx, 2u);
        ipstack_test::settle();
    });
}

TEST(RmnetBam, AFloodWithTheModemsReaderPausedArrivesWholeAndInOrder) {
    run([](DmuxFar &far) {
        std::mutex mu;
        std::vector<std::pair<uint32_t, Bytes>> got;
        far.set_sink([&](uint32_t context, const uint8_t *p, uint32_t n) {
            std::lock_guard<std::mutex> g(mu);
            got.emplace_back(context, Bytes(p, p + n));
        });
        constexpr size_t kPackets = 300;
        auto packet = [](size_t i) {
            // Lengths run from 1200 to 1296, so each amount of padding from 0 to 3 occurs. The
            // index goes into bytes 4 and 5 because the seed has only 8 bits and repeats after 256
            // packets.
            Bytes p = ip_packet(1200 + i % 97, uint8_t(i));
            p[4] = uint8_t(i >> 8);
            p[5] = uint8_t(i);
            return p;
        };
        far.pause_reading(true);
        size_t sent = 0;
        // Paused: the stack's buffers run out before anything is lost.
        while (sent < kPackets) {
            netbuf *b = stack_packet(packet(sent), "rmnet_data2");
            // No free buffer: the packets sent so far sit in the pipe or in the backlog, which
            // keep their buffers until the modem reads again.
            if (b == nullptr) break;
            // Still 0 when the multiplexer is full, as the packet is then queued in the backlog,
            // and it belongs to rmnet_bam_send either way.
            ASSERT_EQ(rmnet_bam_send(b), 0) << sent;
            ++sent;
            if (sent % 8 == 0) bam_dmux_test::wait_ms(1);
        }
        EXPECT_GT(stats().tx_backlogged, 0u);
        // Shows that the loop ended for want of a buffer and not because everything had been sent.
        EXPECT_LT(sent, kPackets);
        far.pause_reading(false);
        while (sent < kPackets) {
            netbuf *b = stack_packet(packet(sent), "rmnet_data2");
            if (b == nullptr) {
                // Buffers come back as the multiplexer completes writes and on_tx_done frees them,
                // so the same packet is tried again after a short wait.
                bam_dmux_test::wait_ms(1);
                continue;
            }
            ASSERT_EQ(rmnet_bam_send(b), 0) << sent;
            ++sent;
        }
        ASSERT_TRUE(bam_dmux_test::wait_until(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                // At least, not exactly: a duplicate would end the wait as well and then fail the
                // size check below.
                return got.size() >= kPackets;
            },
            10000));
        // The sink refers to got and mu, which are local to this body, so it is taken off before
        // they go; got is then read without the lock.
        far.set_sink(nullptr);
        ASSERT_EQ(got.size(), kPackets);
        for (size_t i = 0; i < kPackets; ++i) {
            EXPECT_EQ(got[i].first, 2u);
            // What arrives has no padding left: packet 1 has 1201 bytes and was sent with 3 more,
            // which must be gone here.
            ASSERT_EQ(got[i].second, packet(i)) << i;
        }
        EXPECT_EQ(stats().tx_dropped, 0u);
        // Covers both ways out, packets written at once and packets written later from the
        // backlog.
        EXPECT_EQ(stats().tx_packets, kPackets);
        EXPECT_EQ(far.dropped(), 0u);
        EXPECT_EQ(far.bad_frames(), 0u);
        EXPECT_TRUE(bam_dmux_test::wait_until([] { return ipstack_test::buffers_out() == 0; }));
    });
}

// Holds the frames in the order they were given back; ecm_inf_rx calls the release function before
// it returns, so the checks need no wait.
std::vector<void *> g_released;
void record_release(void *frame) { g_released.push_back(frame); }

TEST(RmnetBam, TheUsbEthernetFramesAndLoopbackSends) {
    run([](DmuxFar &) {
        netif *ecm = if_find("ecm5");
        ASSERT_NE(ecm, nullptr);
        g_released.clear();
        ecm_inf_bind(record_release, ecm);
        // Nothing for the stack: given back at once, no buffer taken.
        Bytes runt(14, 0);
        // Three ways to have nothing behind the Ethernet header: no frame, no bytes, and exactly
        // the header's 14 bytes. The release function is called even for the null frame.
        ecm_inf_rx(nullptr, 60);
        ecm_inf_rx(runt.data(), 0);
        ecm_inf_rx(runt.data(), uint32_t(runt.size()));
        EXPECT_EQ(g_released, (std::vector<void *>{nullptr, runt.data(), runt.data()}));
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
        // An IPv4 frame: copied, the USB buffer given back, counted on ecm5.
        Bytes frame = {0x02, 0, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0, 0x20, 0x08, 0x00};
        const Bytes p = ip_packet(28, 5);
        frame.insert(frame.end(), p.begin(), p.end());
        const uint32_t in = ecm->mib.ifInUcastPkts;
        ecm_inf_rx(frame.data(), uint32_t(frame.size()));
        // The bytes have been copied by now, so the USB buffer is given back whether or not the
        // stack has handled the packet.
        EXPECT_EQ(g_released.back(), frame.data());
        ipstack_test::settle();
        EXPECT_EQ(ecm->mib.ifInUcastPkts - in, 1u);
        ecm_inf_tx_done(nullptr);
        // The packet is freed here; the check for buffers still out further down would catch it
        // otherwise.
        ecm_inf_tx_done(pk_alloc(64, 1));
        // The binding is global in ecm_inf.cpp and would go on pointing at this run's interface.
        ecm_inf_bind(nullptr, nullptr);

        // lo0: a packet without data is refused and freed.
        EXPECT_EQ(loopback_send(nullptr), -1);
        netbuf *empty = pk_alloc(64, 1);
        ASSERT_NE(empty, nullptr);
        // Length 0 is refused before the first byte is looked at, and the packet is freed all the
        // same.
        empty->len = empty->total_len = 0;
        EXPECT_EQ(loopback_send(empty), -1);
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
        // A data interface's send of no interface of its own is refused.
        netbuf *stray = stack_packet(ip_packet(20, 1), "lo0");
        ASSERT_NE(stray, nullptr);
        // lo0 lies behind the four data interfaces, at position 4, so the send is refused and the
        // packet freed.
        EXPECT_EQ(rmnet_bam_send(stray), -1);
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
        EXPECT_EQ(rmnet_bam_iface_index(if_find("rmnet_data3")), 3);
        EXPECT_EQ(rmnet_bam_iface_index(nullptr), -1);
    });
}

// ---- round trips through the modem's packet network --------------------------------

// Waits (in real time) for done(), giving the image's threads the processor.
template <typename Done>
bool wait_real(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        bam_dmux_test::wait_ms(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // One more try after the time limit, for a condition that came true during the last sleep.
    return done();
}

// The packet network's context 1 (mux id 2, "rmnet_data1") behind the
// modem's side of the multiplexer, as the modem joins them.
struct Joined {
    packet_net::PacketNet net;
    explicit Joined(DmuxFar &far) {
        // Both callbacks refer to objects they do not own, this and far. The tests therefore take
        // them off before the Joined goes out of scope.
        far.set_sink([this](uint32_t context, const uint8_t *p, uint32_t n) { net.input(context, p, n); });
        net.set_output([&far](uint32_t context, const uint8_t *p, uint32_t n) {
            far.send_packet(context, p, n, far.channel_of(context));
        });
        EXPECT_TRUE(net.up(1));
        netif_addr_info info{};
        info.family = NET_AF_INET;
        // The guest and gateway addresses are those libslirp uses by default, in network order.
        info.addr.v4 = n32(ip4(10, 0, 2, 15));
        info.gateway.v4 = n32(ip4(10, 0, 2, 2));
        info.subnet_mask = n32(0xFFFFFF00u);
        EXPECT_EQ(netif_config_addrs("rmnet_data1", &info, 1500), 0);
    }
};

TEST(RmnetBamPacketNet, AnEchoToTheGatewayIsAnswered) {
    run([](DmuxFar &far) {
        Joined j(far);
        for (uint16_t seq = 1; seq <= 2; ++seq) {
            ipstack_pending_counts before;
            // The reply counter is compared with its value before the send, so the second round
            // cannot be satisfied by the first one's reply.
            ipstack_pending_get(&before);
            icmp_echo_req req{};
            req.len = 56;
            req.id = 0x7177;
            req.seq = seq;
            req.dst = n32(ip4(10, 0, 2, 2));
            req.ttl = 64;
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            const int rc = icmp_echo_send(&req);
            net_resource_unlock(NET_LOCK_STACK);
            ASSERT_GE(rc, 0);
            ipstack_pending_counts now{};
            EXPECT_TRUE(wait_real([&] {
                ipstack_pending_get(&now);
                return now.ping_replies > before.ping_replies;
            })) << "seq " << seq;
            EXPECT_EQ(now.ping_reply_id, 0x7177);
            EXPECT_EQ(now.ping_reply_seq, seq);
            // 56 bytes of data and the 8 bytes of the ICMP header.
            EXPECT_EQ(now.ping_reply_bytes, 64u);
        }
        EXPECT_EQ(j.net.stats(1).fenced, 0u);
        EXPECT_EQ(stats().tx_dropped, 0u);
        EXPECT_EQ(stats().rx_bad_mux + stats().rx_no_buffer, 0u);
        far.set_sink(nullptr);
        j.net.set_output(nullptr);
    });
}

using packet_net_test::Echo;

TEST(RmnetBamPacketNet, AUdpDatagramReachesAnEchoOnTheHostsLoopbackAndComesBack) {
    // Derived from the process id, so that test processes running side by side tend to get
    // different ports; the result lies between 20000 and 39999.
    const uint16_t port = uint16_t(20000 + (getpid() + 7) % 20000);
    Echo echo(port);
    ASSERT_TRUE(echo.running()) << "socat on port " << port;
    run([&](DmuxFar &far) {
        Joined j(far);
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
        ASSERT_GT(fd, 0);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(port);
        // The packet network's gateway address stands for the host itself, so a datagram sent
        // there reaches the echo on the host's loopback.
        to.addr = n32(ip4(10, 0, 2, 2));
        // With 28 bytes of IP and UDP headers these make packets of 89 and 1428 bytes: one needs 3
        // bytes of padding, the other none, and both fit the MTU of 1500.
        for (const size_t size : {size_t(61), size_t(1400)}) {
            Bytes out(size);
            for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 13 + size);
            ASSERT_EQ(zvapi_sendto(fd, out.data(), int32_t(size), 0, &to, sizeof to), int32_t(size));
            // Larger than either datagram, so an answer with extra bytes would show in the length
            // check.
            Bytes in(2000);
            uint8_t from[16];
            int32_t from_len = sizeof from, got = -1;
            EXPECT_TRUE(wait_real([&] {
                // Must not block: wait_real has to get control back between tries to let the
                // image's threads run, and they are what brings the answer in.
                got = zvapi_recv_from(fd, in.data(), int32_t(in.size()), SO_MSG_DONTWAIT, from, &from_len);
                return got > 0;
            })) << size << " bytes";
            ASSERT_EQ(got, int32_t(size));
            EXPECT_EQ(Bytes(in.begin(), in.begin() + got), out);
        }
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(j.net.stats(1).fenced, 0u);
        EXPECT_EQ(stats().tx_dropped, 0u);
        far.set_sink(nullptr);
        j.net.set_output(nullptr);
    });
}

}  // namespace
