// The multiplexer against the modem's side of it in this process, over the
// real BAM driver, the engine model and the link's rings, in virtual time.
#include "bam_dmux.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bam_dmux_test_chip.h"
#include "hw_io.h"
#include "memheap.h"
#include "sim_bam.h"
#include "sim_chip.h"
#include "smem.h"

namespace {

using bam_dmux_test::wait_ms;
using bam_dmux_test::wait_until;
using modem_dmux::DmuxFar;
using modem_dmux::State;
using smem_test::Chip;
using Bytes = std::vector<uint8_t>;
using testing::ExitedWithCode;

constexpr uint64_t kMs = 19200;

struct Client {
    bam_dmux_handle h = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> events;   // event, payload value
    std::vector<Bytes> received;
    std::deque<bam_dmux_bufdesc *> held;
    bool hold = false;
    uint32_t done = 0;
    uint64_t last_done_at = 0;
    std::vector<int32_t> statuses;

    static void event(bam_dmux_handle, void *priv, uint32_t e, void *payload) {
        auto *c = static_cast<Client *>(priv);
        uint32_t v = 0;
        if (e == BAM_DMUX_EVENT_OPENED) v = *static_cast<uint16_t *>(payload);
        if (e == BAM_DMUX_EVENT_POWER) v = *static_cast<uint8_t *>(payload);
        c->events.emplace_back(e, v);
    }
    static void tx_done(bam_dmux_handle, void *priv, void *, void *data, uint32_t, int32_t status) {
        auto *c = static_cast<Client *>(priv);
        ++c->done;
        c->statuses.push_back(status);
        c->last_done_at = sim_clock_now();
        sys_free(data);
    }
    static void rx(bam_dmux_handle h, void *priv, bam_dmux_bufdesc *b, void *payload, uint32_t len) {
        auto *c = static_cast<Client *>(priv);
        auto *p = static_cast<uint8_t *>(payload);
        c->received.emplace_back(p, p + len);
        if (c->hold) c->held.push_back(b);
        else EXPECT_EQ(bam_dmux_rx_done(h, b), 0);
    }
    int open(uint32_t ch) { return bam_dmux_open(ch, this, event, tx_done, rx, &h); }
    bool has(uint32_t e) const {
        for (auto &x : events)
            if (x.first == e) return true;
        return false;
    }
    uint32_t value(uint32_t e) const {
        for (auto &x : events)
            if (x.first == e) return x.second;
        return 0xFFFFFFFFu;
    }
    void give_back() {
        while (!held.empty()) {
            EXPECT_EQ(bam_dmux_rx_done(h, held.front()), 0);
            held.pop_front();
        }
    }
};

// A heap buffer with the headroom signature and the payload after it.
uint8_t *frame(const Bytes &payload) {
    auto *b = static_cast<uint8_t *>(sys_malloc(BAM_DMUX_HEADROOM + payload.size() + 1));
    const uint32_t sig = BAM_DMUX_RESV_SIG;
    memcpy(b, &sig, 4);
    memset(b + 4, 0, 4);
    if (!payload.empty()) memcpy(b + BAM_DMUX_HEADROOM, payload.data(), payload.size());
    return b;
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 31 + i * 7);
    return b;
}

// The modem's decoded uplink frames once at least n have arrived.
std::vector<modem_dmux::Frame> collect(DmuxFar &far, size_t n, uint32_t ms = 1000) {
    std::vector<modem_dmux::Frame> frames;
    wait_until(
        [&] {
            for (auto &f : far.frames()) frames.push_back(std::move(f));
            return frames.size() >= n;
        },
        ms);
    return frames;
}

bool voted() { return bam_dmux_test::power().local == 3 && bam_dmux_test::power().bam_enabled; }

// Opens ch and waits until it is open on both sides.
void open_both(Client &c, uint32_t ch) {
    ASSERT_EQ(c.open(ch), 0);
    ASSERT_TRUE(wait_until([&] { return c.has(BAM_DMUX_EVENT_OPENED); }, 2000));
}

TEST(BamDmuxStartUp, VotesReceivesOpensAndAnswers) {
    bam_dmux_test::run([](DmuxFar &far, Chip &chip) {
        far.record_frames(true);
        ASSERT_TRUE(wait_until(voted, 2000));
        EXPECT_EQ(chip.modem->smsm_entry(0) & 0x2u, 0x2u);
        EXPECT_EQ(bam_dmux_test::power().remote, 1u);
        // 16 receive buffers went in, 8 bytes of 0x4F at their start (the
        // first two took the modem's OPENs since).
        SimBam *bam = sim_chip_bam(SIM_BAM_MUX_BASE);
        ASSERT_TRUE(wait_until([&] { return far.modem_state(0) == State::kOpen && far.modem_state(8) == State::kOpen; }));
        // The receive pipe's ring: the second half of the rings' shared item.
        EXPECT_GE(bam->doorbells(5), 16u);   // 16 at the enable, then those given back
        uint32_t item_size = 0;
        const auto *ring = static_cast<const uint32_t *>(smem_get_addr(472, &item_size));
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(item_size, 4096u);
        for (size_t i = 2; i < 16; ++i) {
            const uint32_t addr = ring[512 + 2 * i], word1 = ring[512 + 2 * i + 1];
            EXPECT_EQ(word1 & 0xFFFFu, 4096u) << i;
            const auto *p = static_cast<const uint8_t *>(sim_phys_to_virt(addr));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Bytes(p, p + 8), Bytes(8, 0x4F)) << i;
        }
        EXPECT_EQ(bam_dmux_test::power().rx_submitted, 16u);
        // The client's open is answered with 0x42; the opened event carries
        // the modem's 4,096.
        Client c;
        open_both(c, 8);
        EXPECT_EQ(c.value(BAM_DMUX_EVENT_OPENED), 4096u);
        EXPECT_EQ(c.value(BAM_DMUX_EVENT_POWER), 1u);
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        const auto frames = far.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].cmd, 1);
        EXPECT_EQ(frames[0].cmd_opts, 0x42);
        EXPECT_EQ(frames[0].ch, 8);
        EXPECT_EQ(far.apps_state(8), State::kOpen);
        EXPECT_EQ(far.apps_size(8), 4096);
        // A second open of the same channel is refused.
        bam_dmux_handle h2;
        EXPECT_EQ(bam_dmux_open(8, &c, Client::event, Client::tx_done, Client::rx, &h2), BAM_DMUX_EALREADY);
        EXPECT_EQ(bam_dmux_open(9, &c, Client::event, Client::tx_done, Client::rx, &h2), BAM_DMUX_EINVAL);
    });
}

TEST(BamDmuxPower, UnvotesHalfASecondAfterTheLastTransmitNotEarlier) {
    bam_dmux_test::run([](DmuxFar &, Chip &chip) {
        Client c;
        open_both(c, 8);
        ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(pattern(64, 1)), 64), 0);
        ASSERT_TRUE(wait_until([&] { return c.done == 1; }));
        const uint64_t done_at = c.last_done_at;
        while (sim_clock_now() < done_at + 450 * kMs) wait_ms(10);
        EXPECT_EQ(bam_dmux_test::power().local, 3u);
        EXPECT_EQ(chip.modem->smsm_entry(0) & 0x2u, 0x2u);
        ASSERT_TRUE(wait_until([&] { return (chip.modem->smsm_entry(0) & 0x2u) == 0; }, 200, 5));
        EXPECT_GE(sim_clock_now(), done_at + 500 * kMs);
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 0; }));
    });
}

TEST(BamDmuxPower, KeepPowerOpenHoldsTheVote) {
    bam_dmux_test::Options o;
    o.before = [](DmuxFar &far) { far.set_open_cmd(4); };
    bam_dmux_test::run(o, [](DmuxFar &far, Chip &chip) {
        far.record_frames(true);
        Client c;
        open_both(c, 8);
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        const auto frames = far.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].cmd, 4);
        EXPECT_EQ(frames[0].cmd_opts, 0x42);
        ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(pattern(64, 2)), 64), 0);
        ASSERT_TRUE(wait_until([&] { return c.done == 1; }));
        wait_ms(2000);
        EXPECT_EQ(chip.modem->smsm_entry(0) & 0x2u, 0x2u);
        EXPECT_FALSE(bam_dmux_test::power().pc_allowed);
    });
}

TEST(BamDmuxPower, AWriteWhileUnvotedLeavesAfterTheAcknowledgement) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        far.record_frames(true);
        Client c;
        open_both(c, 8);
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 0; }, 2000));
        far.frames();
        far.hold_ack(true);
        const Bytes p = pattern(100, 3);
        ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(p), 100), 0);
        wait_ms(300);
        EXPECT_TRUE(far.frames().empty());
        EXPECT_EQ(c.done, 0u);
        far.release_ack();
        ASSERT_TRUE(wait_until([&] { return c.done == 1; }));
        const auto frames = collect(far, 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, p);
    });
}

// A write while the unvote waits for its acknowledgement leaves once the
// vote is cast again, without another write to ask for it.
TEST(BamDmuxPower, AWriteDuringTheUnvoteLeavesAfterItWithoutHelp) {
    bam_dmux_test::run([](DmuxFar &far, Chip &chip) {
        far.record_frames(true);
        Client c;
        open_both(c, 8);
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        far.frames();
        far.hold_ack(true);
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 1; }, 2000));   // unvoting
        EXPECT_EQ(chip.modem->smsm_entry(0) & 0x2u, 0u);
        const Bytes p = pattern(77, 12);
        ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(p), 77), 0);
        far.release_ack();
        ASSERT_TRUE(wait_until([&] { return c.done == 1; }));
        const auto frames = collect(far, 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, p);
    });
}

// With the modem's block down, a write casts the vote and leaves only once
// the block is powered again.
TEST(BamDmuxPower, AWriteWhileUnpoweredLeavesAfterPowerOn) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        far.record_frames(true);
        Client c;
        open_both(c, 8);
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 0; }, 2000));
        far.set_power(false);
        ASSERT_TRUE(wait_until([] { return !bam_dmux_test::power().bam_enabled; }));
        EXPECT_EQ(c.value(BAM_DMUX_EVENT_POWER), 1u);   // the first, at the open
        EXPECT_EQ(c.events.back(), std::make_pair(BAM_DMUX_EVENT_POWER, 0u));
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        far.frames();
        const Bytes p = pattern(300, 11);
        ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(p), 300), 0);
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 3; }));
        wait_ms(2000);
        EXPECT_TRUE(far.frames().empty());
        EXPECT_EQ(c.done, 0u);
        far.set_power(true);
        ASSERT_TRUE(wait_until([&] { return c.done == 1; }));
        EXPECT_EQ(c.events.back(), std::make_pair(BAM_DMUX_EVENT_POWER, 1u));
        const auto frames = collect(far, 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, p);
    });
}

TEST(BamDmuxWrite, ResultsOfRefusedWritesAndFlowControl) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        Client c;
        open_both(c, 8);
        // No signature.
        uint8_t *bad = frame(pattern(10, 4));
        memset(bad, 0, 4);
        EXPECT_EQ(bam_dmux_write(c.h, nullptr, bad, 10), BAM_DMUX_ENOHEADROOM);
        EXPECT_EQ(bam_dmux_write(nullptr, nullptr, bad, 10), BAM_DMUX_EINVAL);
        EXPECT_EQ(bam_dmux_write(c.h, nullptr, bad, 0), BAM_DMUX_EINVAL);
        sys_free(bad);
        // Longer than the modem's 4,096.
        uint8_t *big = frame(Bytes(4097, 1));
        EXPECT_EQ(bam_dmux_write(c.h, nullptr, big, 4097), BAM_DMUX_EINVAL);
        sys_free(big);
        // Not open on the modem's side.
        Client other;
        ASSERT_EQ(other.open(3), 0);
        uint8_t *f = frame(pattern(10, 5));
        EXPECT_EQ(bam_dmux_write(other.h, nullptr, f, 10), BAM_DMUX_EALREADY);
        EXPECT_EQ(bam_dmux_close(other.h), 0);   // at once: its OPEN never went out
        EXPECT_TRUE(other.has(BAM_DMUX_EVENT_CLOSED));
        // 16 outstanding (the vote's acknowledgement held), then -3, then
        // the resume event after a completion.
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 0; }, 2000));
        far.hold_ack(true);
        far.record_frames(true);
        std::vector<Bytes> sent;
        for (int i = 0; i < 16; ++i) {
            sent.push_back(pattern(200 + i, 10 + i));
            ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(sent.back()), uint32_t(sent.back().size())), 0) << i;
        }
        EXPECT_EQ(bam_dmux_write(c.h, nullptr, f, 10), BAM_DMUX_EFLOW);
        // The refused buffer keeps its signature.
        uint32_t sig = 0;
        memcpy(&sig, f, 4);
        EXPECT_EQ(sig, BAM_DMUX_RESV_SIG);
        far.release_ack();
        ASSERT_TRUE(wait_until([&] { return c.has(BAM_DMUX_EVENT_TX_RESUME) && c.done == 16; }));
        const auto frames = collect(far, 16);
        ASSERT_EQ(frames.size(), 16u);
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(frames[i].payload, sent[i]) << i;
        sys_free(f);
    });
}

TEST(BamDmuxWrite, APeerWithoutItsSizeTakesNothing) {
    bam_dmux_test::Options o;
    o.before = [](DmuxFar &far) { far.set_open_size(false); };
    bam_dmux_test::run(o, [](DmuxFar &far, Chip &) {
        far.record_frames(true);
        Client c;
        open_both(c, 8);
        EXPECT_EQ(c.value(BAM_DMUX_EVENT_OPENED), 0u);
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        const auto frames = far.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].cmd_opts, 0);
        uint8_t *f = frame(pattern(1, 6));
        EXPECT_EQ(bam_dmux_write(c.h, nullptr, f, 1), BAM_DMUX_EINVAL);
        sys_free(f);
    });
}

TEST(BamDmuxReceive, FramesAsTheModemSendsThem) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        Client c;
        open_both(c, 8);
        const Bytes p = pattern(100, 7);
        // Length 0xFFFF: the rest of what was received.
        ASSERT_TRUE(far.send_data(8, p, 0xFFFF));
        ASSERT_TRUE(wait_until([&] { return c.received.size() == 1; }));
        EXPECT_EQ(c.received[0], p);
        // Bad magic, channel 9, a bad command, a length past the frame and a
        // channel nobody opened: logged, each buffer reused.
        Bytes bad_magic = {0x34, 0x12, 0, 0, 0, 8, 4, 0, 1, 2, 3, 4};
        Bytes ch9 = {0xFC, 0x33, 0, 0, 0, 9, 4, 0, 1, 2, 3, 4};
        Bytes bad_cmd = {0xFC, 0x33, 0, 7, 0, 8, 0, 0};
        ASSERT_TRUE(far.send_raw(bad_magic));
        ASSERT_TRUE(far.send_raw(ch9));
        ASSERT_TRUE(far.send_raw(bad_cmd));
        ASSERT_TRUE(far.send_data(8, p, 200));
        ASSERT_TRUE(far.send_data(5, p));
        const Bytes last = pattern(33, 8);
        ASSERT_TRUE(far.send_data(8, last));
        ASSERT_TRUE(wait_until([&] { return c.received.size() == 2; }));
        EXPECT_EQ(c.received[1], last);
        ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().rx_submitted == 16; }));
        // A buffer given back twice, or by another channel, is refused.
        EXPECT_EQ(bam_dmux_rx_done(c.h, nullptr), BAM_DMUX_EINVAL);
    });
}

// The downlink flooded while the client keeps every buffer: the rest waits
// in the ring and arrives whole and in order once buffers come back.
TEST(BamDmuxFlood, DownlinkWithTheReaderPausedArrivesByteExact) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        Client c;
        open_both(c, 8);
        c.hold = true;
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < 300; ++i) {
            sent.push_back(pattern(1 + (i * 37) % 4000, i));
            ASSERT_TRUE(far.send_data(8, sent.back())) << i;
        }
        ASSERT_TRUE(wait_until([&] { return c.received.size() == 16; }));
        wait_ms(100);
        EXPECT_EQ(c.received.size(), 16u);
        while (c.received.size() < sent.size()) {
            const size_t before = c.received.size();
            c.give_back();
            ASSERT_TRUE(wait_until([&] { return c.received.size() > before; })) << before;
        }
        c.give_back();
        ASSERT_EQ(c.received.size(), sent.size());
        size_t differ = 0;
        for (size_t i = 0; i < sent.size(); ++i) differ += c.received[i] != sent[i];
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(far.dropped(), 0u);
        EXPECT_EQ(far.bad_frames(), 0u);
        const auto *ctrl = reinterpret_cast<const uint32_t *>(sim_chip_dmux_link()->window());
        EXPECT_EQ(ctrl[sim_dmux::kCtrlDownCut], 0u);
    });
}

// The uplink flooded while the modem's side does not read: the ring fills,
// the pipe waits for room, writes see flow control; once the modem reads
// again everything arrives whole and in order.
TEST(BamDmuxFlood, UplinkWithTheReaderPausedArrivesByteExact) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        far.record_frames(true);
        Client c;
        open_both(c, 8);
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        far.frames();
        far.pause_reading(true);
        std::vector<Bytes> sent;
        uint32_t refused = 0;
        for (uint32_t i = 0; i < 600; ++i) {
            Bytes p = pattern(1 + (i * 53) % 4096, i);
            uint8_t *f = frame(p);
            while (bam_dmux_write(c.h, nullptr, f, uint32_t(p.size())) == BAM_DMUX_EFLOW) {
                if (++refused == 50) far.pause_reading(false);
                wait_ms(1);
            }
            sent.push_back(std::move(p));
        }
        EXPECT_GE(refused, 50u);
        std::vector<Bytes> got;
        ASSERT_TRUE(wait_until(
            [&] {
                for (auto &f : far.frames()) got.push_back(std::move(f.payload));
                return got.size() >= sent.size();
            },
            10000));
        ASSERT_TRUE(wait_until([&] { return c.done == sent.size(); }, 10000));
        ASSERT_EQ(got.size(), sent.size());
        size_t differ = 0;
        for (size_t i = 0; i < sent.size(); ++i) differ += got[i] != sent[i];
        EXPECT_EQ(differ, 0u);
        for (int32_t s : c.statuses) EXPECT_EQ(s, 0);
        const auto *ctrl = reinterpret_cast<const uint32_t *>(sim_chip_dmux_link()->window());
        EXPECT_EQ(ctrl[sim_dmux::kCtrlUpDropped], 0u);
        EXPECT_EQ(far.bad_frames(), 0u);
    });
}

// A call that goes down lets out first what the image already wrote: the
// far side's drain takes the uplink ring on the caller's thread once the
// pass under way is over, so the packets reach the network whole and in
// order, although the far side's thread is still busy with the first.
TEST(BamDmuxDrain, TakesWhatTheRingHoldsAfterThePassUnderWayInOrder) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        std::mutex mu;
        std::vector<Bytes> got;
        std::atomic<bool> in_first{false}, go{false};
        // The first packet keeps the far side's thread in the network for
        // up to 2 s (real time: the thread holds the virtual clock).
        far.set_sink([&](uint32_t context, const uint8_t *p, uint32_t n) {
            EXPECT_EQ(context, 0u);
            if (!in_first.exchange(true))
                for (int i = 0; i < 400 && !go; ++i) usleep(5000);
            std::lock_guard<std::mutex> g(mu);
            got.emplace_back(p, p + n);
        });
        Client c;
        open_both(c, 8);
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kOpen; }));
        // Packets of context 0 behind their mux header (no padding).
        std::vector<Bytes> sent;
        auto write = [&](uint32_t i) {
            const Bytes packet = pattern(40 + 4 * i, i);
            Bytes payload = {0, 1, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
            payload.insert(payload.end(), packet.begin(), packet.end());
            ASSERT_EQ(bam_dmux_write(c.h, nullptr, frame(payload), uint32_t(payload.size())), BAM_DMUX_OK);
            sent.push_back(packet);
        };
        write(0);
        for (int i = 0; i < 400 && !in_first; ++i) usleep(5000);
        ASSERT_TRUE(in_first.load());
        write(1);
        write(2);
        std::vector<Bytes> at_return;
        std::thread caller([&] {
            far.drain();
            std::lock_guard<std::mutex> g(mu);
            at_return = got;
        });
        usleep(100 * 1000);
        {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_TRUE(got.empty()) << "a packet passed the one under way";
        }
        go = true;
        caller.join();
        EXPECT_EQ(at_return, sent);
        ASSERT_TRUE(wait_until([&] { return c.done == sent.size(); }, 2000));
        far.set_sink(nullptr);
    });
}

TEST(BamDmuxClose, ClosesAndOpensAgain) {
    bam_dmux_test::run([](DmuxFar &far, Chip &) {
        Client c;
        open_both(c, 8);
        ASSERT_EQ(bam_dmux_close(c.h), 0);
        ASSERT_TRUE(wait_until([&] { return c.has(BAM_DMUX_EVENT_CLOSED); }));
        ASSERT_TRUE(wait_until([&] { return far.apps_state(8) == State::kClosed; }));
        // The modem offers the channel again.
        Client again;
        open_both(again, 8);
        // The modem closes it: the client hears and closes.
        ASSERT_TRUE(far.close_channel(8));
        ASSERT_TRUE(wait_until([&] { return again.has(BAM_DMUX_EVENT_REMOTE_CLOSED); }));
        ASSERT_EQ(bam_dmux_close(again.h), 0);
        ASSERT_TRUE(wait_until([&] { return again.has(BAM_DMUX_EVENT_CLOSED); }));
    });
}

TEST(BamDmuxFatal, NoAcknowledgementOrNoPowerOn) {
    bam_dmux_test::Options held;
    held.before = [](DmuxFar &far) { far.hold_ack(true); };
    EXPECT_EXIT(bam_dmux_test::run(held, [](DmuxFar &, Chip &) { wait_ms(1500); }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: bam_dmux_core.cpp:");
    EXPECT_EXIT(bam_dmux_test::run([](DmuxFar &far, Chip &) {
                    Client c;
                    open_both(c, 8);
                    ASSERT_TRUE(wait_until([] { return bam_dmux_test::power().local == 0; }, 2000));
                    far.set_power(false);
                    wait_ms(100);
                    uint8_t *f = frame(pattern(10, 9));
                    ASSERT_EQ(bam_dmux_write(c.h, nullptr, f, 10), 0);
                    wait_ms(4500);
                    fprintf(stderr, "still up after 4.5 s\n");
                    wait_ms(1000);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "still up after 4.5 s(.|\n)*fatal error: bam_dmux_core.cpp:");
}

}  // namespace
