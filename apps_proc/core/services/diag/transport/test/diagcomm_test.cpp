// The host port's transmit side: back-pressure from the host transmit pool
// and the re-framing of the output ring's frames for the host.
#include <gtest/gtest.h>

#include <vector>

#include "diag_decode.h"
#include "diag_testing.h"
#include "diagcomm.h"
#include "diagcomm_internal.h"
#include "event_testing.h"
#include "msg.h"

using namespace diag_testing;

namespace {

Bytes g_sent;

void capture(dsm_item *chain) {
    for (dsm_item *i = chain; i; i = i->pkt_ptr) g_sent.insert(g_sent.end(), i->data_ptr, i->data_ptr + i->used);
    DSM_FREE_PACKET(&chain);
}

// Bytes into the data chain as the ring's writer puts them, one item each.
void write_items(const std::vector<Bytes> &items) {
    const diag_host_port &port = diagcomm_internal::host_port();
    for (const Bytes &b : items) {
        diagbuf_tx_item *it = port.tx_alloc(0);
        ASSERT_NE(it, nullptr);
        std::memcpy(it->data + it->used, b.data(), b.size());
        it->used += uint32_t(b.size());
    }
}

std::vector<Bytes> frames_of(const Bytes &wire) {
    diag_decode::Deframer d;
    std::vector<diag_decode::Frame> frames;
    d.feed(wire.data(), wire.size(), &frames);
    std::vector<Bytes> out;
    for (const auto &f : frames) {
        EXPECT_EQ(f.status, diag_decode::Frame::kOk);
        out.push_back(f.payload);
    }
    return out;
}

}  // namespace

TEST(DiagcommHost, TwoFreeTransmitItemsTakeTheFlowDownAndFiveBringItBack) {
    with_diag([] {
        diagcomm_init();
        dsm_pool &pool = diagcomm_internal::host_pool();
        ASSERT_EQ(pool.free_count, DIAGCOMM_HOST_TX_ITEMS);
        const uint32_t events = event_testing_count_of(DIAGCOMM_EVENT_DROP);
        std::vector<dsm_item *> held;
        while (pool.free_count > 3) held.push_back(DSM_NEW_BUFFER(&pool));
        EXPECT_EQ(diagcomm_host_flow(), 1);
        held.push_back(DSM_NEW_BUFFER(&pool));   // 2 left
        EXPECT_EQ(diagcomm_host_flow(), 0);
        EXPECT_EQ(diagcomm_host_drops(), 1u);
        EXPECT_EQ(event_testing_count_of(DIAGCOMM_EVENT_DROP), events + 1);
        event_testing_record r{};
        ASSERT_EQ(event_testing_get(event_testing_count() - 1, &r), 0);
        EXPECT_EQ(r.length, 36u);
        held.push_back(DSM_NEW_BUFFER(&pool));   // 1 left: still down, nothing new reported
        EXPECT_EQ(event_testing_count_of(DIAGCOMM_EVENT_DROP), events + 1);
        for (int free_now = 2; free_now <= 4; ++free_now) {
            DSM_FREE_BUFFER(held.back());
            held.pop_back();
            EXPECT_EQ(diagcomm_host_flow(), 0) << free_now;
        }
        DSM_FREE_BUFFER(held.back());   // 5 free
        held.pop_back();
        EXPECT_EQ(diagcomm_host_flow(), 1);
        for (dsm_item *i : held) DSM_FREE_BUFFER(i);
        EXPECT_EQ(diagcomm_host_drops(), 1u);
        diagcomm_internal::release();
    });
}

TEST(DiagcommHost, AFrameWhoseLengthFieldIsSplitBetweenItemsLeavesAsOneHdlcFrame) {
    with_diag([] {
        diagcomm_init();
        diagcomm_internal::set_sink(capture);
        g_sent.clear();
        const Bytes payload = {0x79, 0x7E, 0x7D, 0x01, 0x02};
        // {0x7E, 1, length low | length high, payload, 0x7E}, then a second
        // frame whole in the next item.
        write_items({{0x7E, 0x01, 0x05}, {0x00, 0x79, 0x7E, 0x7D, 0x01, 0x02, 0x7E, 0x7E, 0x01, 0x01, 0x00, 0x42, 0x7E}});
        diagcomm_internal::host_port().tx_send(0);
        const std::vector<Bytes> f = frames_of(g_sent);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], payload);
        EXPECT_EQ(f[1], (Bytes{0x42}));
        // Every transmit item went back to the pool.
        EXPECT_EQ(diagcomm_internal::host_pool().free_count, DIAGCOMM_HOST_TX_ITEMS);
        // A header cut at the end of one send goes on in the next.
        g_sent.clear();
        write_items({{0x7E, 0x01}});
        diagcomm_internal::host_port().tx_send(0);
        write_items({{0x02, 0x00, 0x10, 0x11, 0x7E}});
        diagcomm_internal::host_port().tx_send(0);
        EXPECT_EQ(frames_of(g_sent), (std::vector<Bytes>{{0x10, 0x11}}));
        diagcomm_internal::release();
    });
}

namespace {

// A host that has stopped reading: what the port is given stays held.
std::vector<dsm_item *> g_held;
void hold(dsm_item *chain) { g_held.push_back(chain); }

void log_one(int i) { MSG(0, MSG_LVL_HIGH, "output nobody reads %d", i); }

}  // namespace

// The task's output fills every transmit item while the host reads
// nothing, for longer than the task's watchdog time-out: the watchdog
// hears from the task all along (a bite ends the test), and once the host
// reads again the items come back and requests are answered.
TEST(DiagcommHost, AHostThatStopsReadingNeverStarvesTheTasksWatchdog) {
    with_diag([] {
        diagcomm_init();
        g_held.clear();
        diagcomm_internal::set_sink(hold);
        const Bytes masks = diag_host_mask_request(MSG_LVL_ALL);
        diagcomm_internal::host_input(masks.data(), uint32_t(masks.size()));
        sleep_ms(100);
        // 70 s of output, far more than the items hold.
        for (int i = 0; i < 7000; ++i) {
            log_one(i);
            sleep_ms(10);
        }
        // Held by the host, down to where the flow stops.
        EXPECT_LE(diagcomm_internal::host_pool().free_count, 3u);
        // The host reads again.
        g_sent.clear();
        diagcomm_internal::set_sink(capture);
        for (dsm_item *c : g_held) capture(c);
        g_held.clear();
        g_sent.clear();
        const Bytes version = hdlc({0});
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            diagcomm_internal::host_input(version.data(), uint32_t(version.size()));
            sleep_ms(200);
            diag_decode::Deframer d;
            std::vector<diag_decode::Frame> frames;
            d.feed(g_sent.data(), g_sent.size(), &frames);
            for (const auto &f : frames) answered |= f.status == diag_decode::Frame::kOk && !f.payload.empty() && f.payload[0] == 0;
        }
        EXPECT_TRUE(answered);
        sleep_ms(1000);
        EXPECT_EQ(diagcomm_internal::host_pool().free_count, DIAGCOMM_HOST_TX_ITEMS);
        EXPECT_EQ(diagcomm_internal::cmd_pool().free_count, DIAGCOMM_CMD_TX_ITEMS);
        diagcomm_internal::release();
    });
}

// Requests keep coming while the host reads nothing: their answers take
// every response item and the rest wait. Once the host reads again, every
// answer goes out, whole and in order, with no further request to push
// them (they waited for the next request before, so a host's version
// request after a flood found hundreds of stale answers ahead of its own).
TEST(DiagcommHost, AnswersHeldBackForWantOfItemsGoOutOnceTheHostReadsAgain) {
    with_diag([] {
        diagcomm_init();
        g_held.clear();
        diagcomm_internal::set_sink(hold);
        constexpr int kRequests = 3 * DIAGCOMM_CMD_TX_ITEMS;
        for (int i = 0; i < kRequests; ++i) {
            // No handler takes command 0xF0: the answer echoes the request.
            const Bytes request = hdlc({0xF0, uint8_t(i)});
            diagcomm_internal::host_input(request.data(), uint32_t(request.size()));
            sleep_ms(20);
        }
        EXPECT_EQ(diagcomm_internal::cmd_pool().free_count, 0u);
        g_sent.clear();
        diagcomm_internal::set_sink(capture);
        std::vector<dsm_item *> held;
        held.swap(g_held);
        for (dsm_item *c : held) capture(c);
        sleep_ms(1000);
        const std::vector<Bytes> answers = frames_of(g_sent);
        ASSERT_EQ(answers.size(), size_t(kRequests));
        for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answers[size_t(i)], (Bytes{19, 0xF0, uint8_t(i)})) << i;
        EXPECT_EQ(diagcomm_internal::cmd_pool().free_count, DIAGCOMM_CMD_TX_ITEMS);
        diagcomm_internal::release();
    });
}
