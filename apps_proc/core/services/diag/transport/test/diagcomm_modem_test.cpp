// The modem side of the transports against the modem's own diagnostic
// service (sim/modem/diag_far) behind the real routers: the greeting and
// the mode echo, masks reaching the modem, the modem's messages, logs and
// events reaching the host, requests of the modem's table answered by the
// modem, the control channel's buffer, the socket limit and the
// compressed forwarding.
#include <gtest/gtest.h>

#include <lz4.h>

#include <string>
#include <vector>

#include "diag.h"
#include "diag_decode.h"
#include "diag_far.h"
#include "diagcomm.h"
#include "diagcomm_internal.h"
#include "diagcomm_modem.h"
#include "dog.h"
#include "dog_testing.h"
#include "efs_pending_testing.h"
#include "event_testing.h"
#include "msg.h"
#include "ipc_router_test_chip.h"
#include "npa_testing.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ipc_router_test::wait_for;

std::vector<Bytes> g_host;   // frames the host got, decoded
diag_decode::Deframer *g_deframer;
ipc_router_test::Env *g_env;  // the routers of the test running

void capture(dsm_item *chain) {
    Bytes raw;
    for (dsm_item *i = chain; i; i = i->pkt_ptr) raw.insert(raw.end(), i->data_ptr, i->data_ptr + i->used);
    DSM_FREE_PACKET(&chain);
    std::vector<diag_decode::Frame> frames;
    g_deframer->feed(raw.data(), raw.size(), &frames);
    for (const auto &f : frames)
        if (f.status == diag_decode::Frame::kOk) g_host.push_back(f.payload);
}

void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void host_sends(const Bytes &req) {
    const Bytes f = diag_decode::hdlc_frame(req.data(), req.size());
    diagcomm_internal::host_input(f.data(), uint32_t(f.size()));
}

bool host_got(const std::function<bool(const Bytes &)> &pred) {
    for (const Bytes &p : g_host)
        if (pred(p)) return true;
    return false;
}

// The chip with the routers, the diagnostic task started through the
// transports' entry, the modem's diagnostic service beside it, and the
// host's output captured.
void with_modem(const std::function<void(modem_diag::DiagFar &)> &body) {
    ipc_router_test::run([&](ipc_router_test::Env &env) {
        g_env = &env;
        efs_pending_reset();
        npa_testing_forget_all();
        event_testing_reset();
        diag_reset_for_test();
        g_host.clear();
        diag_decode::Deframer deframer;
        g_deframer = &deframer;
        modem_diag::Options o;
        o.period_ms = 0;
        modem_diag::DiagFar far(env.far, o);
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        table.init("dog_init", 0, dog_init);
        table.task("dog", 0, 10, dog_task);
        table.task("diag", 1, 226, diagcomm_task);
        rcinit_test::start_in_kernel(table);
        ASSERT_TRUE(wait_for([] { return event_testing_count_of(DIAG_EVENT_STARTED) != 0; }, 10000));
        diagcomm_internal::set_sink(capture);
        diagcomm_modem::modem_open();
        // The modem greets once it sees the image's servers; the image
        // echoes its mode.
        ASSERT_TRUE(wait_for([&] {
            if (!far.greeted()) far.tick();
            return far.mode_echoed();
        }, 10000));
        ASSERT_TRUE(wait_for([] { return diagcomm_modem::peripheral_connected(); }, 10000));
        body(far);
        rcinit_test::finish_in_kernel();
        dog_test::release_devices();
        timer_test::release_devices();
        diagcomm_internal::release();
        g_deframer = nullptr;
        g_env = nullptr;
    });
}

}  // namespace

TEST(DiagcommModem, TheHostSeesTheModemsMessagesLogsAndEventsAndItsCommandsAnswered) {
    with_modem([](modem_diag::DiagFar &far) {
        // Nothing is enabled yet: the modem keeps quiet.
        far.tick();
        EXPECT_EQ(far.messages_sent(), 0u);
        // Every message level, event reports, equipment 1's item 192.
        host_sends({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
        host_sends({0x60, 1});
        Bytes log_mask = {0x73, 0, 0, 0};
        put32(log_mask, 3);
        put32(log_mask, 1);
        put32(log_mask, 193);
        Bytes bits(25, 0);
        bits[192 / 8] = 1u << (192 % 8);
        log_mask.insert(log_mask.end(), bits.begin(), bits.end());
        host_sends(log_mask);
        ASSERT_TRUE(wait_for([&] { return far.msg_enabled() && far.event_enabled() && far.log_enabled(); }, 10000))
            << far.describe();
        far.tick();
        EXPECT_EQ(far.messages_sent(), 1u);
        EXPECT_EQ(far.logs_sent(), 1u);
        EXPECT_EQ(far.events_sent(), 1u);
        ASSERT_TRUE(wait_for([] {
            return host_got([](const Bytes &p) { return p.size() > 4 && p[0] == 96; });
        }, 10000));
        EXPECT_TRUE(host_got([](const Bytes &p) {
            diag_decode::Message m;
            std::string why;
            return diag_decode::parse_packet(p.data(), p.size(), nullptr, &m, &why) == diag_decode::Parse::kMessage &&
                   m.ss_id == modem_diag::kMsgSsid && m.text == "modem diag tick 1";
        }));
        EXPECT_TRUE(host_got([](const Bytes &p) {
            return p.size() >= 8 && p[0] == 16 && (p[6] | p[7] << 8) == modem_diag::kLogCode;
        }));
        // A request in the modem's table: the modem answers it.
        g_host.clear();
        host_sends({75, modem_diag::kCmdSubsys, 1, 0, 0xAB, 0xCD});
        ASSERT_TRUE(wait_for([] { return host_got([](const Bytes &p) { return p == Bytes{75, 33, 1, 0, 0xAB, 0xCD}; }); },
                             10000));
        EXPECT_EQ(far.commands_answered(), 1u);
    });
}

// The receive thread sleeps until a datagram comes: an idle chip's thread
// takes no rounds of its own. The command port, opened by the first request
// while the thread waits, is watched from then on: the answer comes.
TEST(DiagcommModem, TheIdleReceiveThreadWaitsForDatagramsAndWatchesAPortOpenedMeanwhile) {
    with_modem([](modem_diag::DiagFar &far) {
        EXPECT_EQ(diagcomm_modem::sockets_open(), 2u);
        const uint32_t before = diagcomm_modem::rx_rounds();
        glink_test::sleep_ms(2000);
        EXPECT_LE(diagcomm_modem::rx_rounds() - before, 1u);
        g_host.clear();
        host_sends({75, modem_diag::kCmdSubsys, 1, 0, 0xAB, 0xCD});
        ASSERT_TRUE(wait_for([] { return host_got([](const Bytes &p) { return p == Bytes{75, 33, 1, 0, 0xAB, 0xCD}; }); },
                             10000));
        EXPECT_EQ(far.commands_answered(), 1u);
        EXPECT_EQ(diagcomm_modem::sockets_open(), 3u);
    });
}

TEST(DiagcommModem, ControlMessagesGatherUpToTheBufferAndOneAboveItIsFatal) {
    with_modem([](modem_diag::DiagFar &far) {
        const size_t before = far.control_received().size();
        Bytes a(3000, 0);
        a[0] = 200;   // an id the modem does not know
        a[4] = uint8_t((3000 - 8) & 0xFF);
        a[5] = uint8_t((3000 - 8) >> 8);
        bool sent = true;
        EXPECT_EQ(diagcomm_modem::diag_ctrl_send(a.data(), uint32_t(a.size()), false, &sent), 3000u);
        EXPECT_FALSE(sent);
        // The second does not fit behind the first: the first goes before
        // the second is buffered.
        EXPECT_EQ(diagcomm_modem::diag_ctrl_send(a.data(), uint32_t(a.size()), false, &sent), 3000u);
        EXPECT_TRUE(sent);
        ASSERT_TRUE(wait_for([&] { return far.control_received().size() == before + 1; }, 10000));
        EXPECT_EQ(diagcomm_modem::diag_ctrl_send(nullptr, 0, true, &sent), 0u);
        EXPECT_TRUE(sent);
        ASSERT_TRUE(wait_for([&] { return far.control_received().size() == before + 2; }, 10000));
        Bytes big(4097, 0);
        EXPECT_DEATH(diagcomm_modem::diag_ctrl_send(big.data(), uint32_t(big.size()), false, nullptr), "");
    });
}

TEST(DiagcommModem, ASeventhSocketIsRefused) {
    with_modem([](modem_diag::DiagFar &) {
        // Control and data are open: four more fit.
        EXPECT_EQ(diagcomm_modem::sockets_open(), 2u);
        diagcomm_modem::SockPort extra[5];
        for (int i = 0; i < 5; ++i) {
            extra[i].server = true;
            extra[i].channel = diagcomm_modem::kData;
            extra[i].instance = 100 + uint32_t(i);
            extra[i].rx_buf = nullptr;
            extra[i].rx_size = 0;
            const int32_t rc = diagcomm_modem::io_udp_open(extra[i]);
            EXPECT_EQ(rc, i < 4 ? 0 : -10) << i;
        }
        EXPECT_EQ(diagcomm_modem::sockets_open(), 6u);
        for (int i = 0; i < 4; ++i) diagcomm_modem::io_udp_close(extra[i]);
        EXPECT_EQ(diagcomm_modem::sockets_open(), 2u);
    });
}

TEST(DiagcommModem, ModeOneTellsTheModemAndTheHostGetsBlocksThatInflateToTheMessages) {
    with_modem([](modem_diag::DiagFar &far) {
        host_sends({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
        ASSERT_TRUE(wait_for([&] { return far.msg_enabled(); }, 10000));
        const size_t before = far.control_received().size();
        g_host.clear();
        host_sends({75, 18, 0x05, 0x02, 0, 1});
        ASSERT_TRUE(wait_for([] { return host_got([](const Bytes &p) { return p == Bytes{75, 18, 5, 2, 0, 1}; }); },
                             10000));
        ASSERT_TRUE(wait_for([&] { return far.control_received().size() > before; }, 10000));
        Bytes expect = {3, 0, 0, 0, 36, 0, 0, 0, 1, 0, 0, 0};
        expect.resize(44, 0);
        bool seen = false;
        for (const Bytes &m : far.control_received())
            if (m == expect) seen = true;
        EXPECT_TRUE(seen);
        // Three messages, then a flush: one block.
        for (int i = 0; i < 3; ++i) {
            const uint32_t staged = diagcomm_modem::cbuf_pending();
            far.tick();
            ASSERT_TRUE(wait_for([&] { return diagcomm_modem::cbuf_pending() > staged; }, 10000)) << i;
        }
        EXPECT_EQ(diagcomm_modem::cbuf_used(), 0u);   // staged, no block yet
        g_host.clear();
        host_sends({75, 18, 0x05, 0x02, 6});
        ASSERT_TRUE(wait_for([] { return host_got([](const Bytes &p) { return !p.empty() && p[0] == 0x9B; }); },
                             10000));
        std::vector<std::string> texts;
        for (const Bytes &p : g_host) {
            if (p.empty() || p[0] != 0x9B) continue;
            const uint32_t clen = p[1] | p[2] << 8;
            ASSERT_EQ(p.size(), 7u + clen);
            std::vector<char> out(8192);
            const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(p.data() + 7), out.data(), int(clen),
                                              int(out.size()));
            ASSERT_GT(n, 0);
            diag_decode::Deframer d(true);
            std::vector<diag_decode::Frame> frames;
            d.feed(reinterpret_cast<const uint8_t *>(out.data()), size_t(n), &frames);
            for (const auto &f : frames) {
                diag_decode::Message m;
                std::string why;
                if (diag_decode::parse_packet(f.payload.data(), f.payload.size(), nullptr, &m, &why) ==
                    diag_decode::Parse::kMessage)
                    texts.push_back(m.text);
            }
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"modem diag tick 1", "modem diag tick 2", "modem diag tick 3"}));
    });
}

namespace {

// Bytes that do not compress, different for each block.
Bytes noise(uint32_t seed, size_t n) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x);
    }
    return b;
}

// The blocks the host got, inflated.
std::vector<Bytes> host_blocks() {
    std::vector<Bytes> out;
    for (const Bytes &p : g_host) {
        if (p.empty() || p[0] != 0x9B) continue;
        std::vector<char> o(8192);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(p.data() + 7), o.data(), int(p.size() - 7),
                                          int(o.size()));
        EXPECT_GT(n, 0);
        out.emplace_back(o.begin(), o.begin() + (n > 0 ? n : 0));
    }
    return out;
}

// Switches the forwarding mode; the host's output then goes nowhere until
// the test takes it again.
void switch_mode(uint8_t mode) {
    g_host.clear();
    host_sends({75, 18, 0x05, 0x02, 0, mode});
    const bool answered =
        wait_for([&] { return host_got([&](const Bytes &p) { return p == Bytes{75, 18, 5, 2, 0, mode}; }); }, 10000);
    for (const Bytes &p : g_host) {
        std::string s;
        for (uint8_t b : p) s += std::to_string(b) + " ";
        if (!answered) ADD_FAILURE() << s;
    }
    ASSERT_TRUE(answered);
    diagcomm_internal::set_sink(nullptr);
}

constexpr size_t kChunk = 8000;     // a block of about 8,040 bytes: 8 fit the ring
constexpr int kFits = 8;

}  // namespace

TEST(DiagcommModem, ModeOneRefusesABlockThatDoesNotFitAndLosesNothingQueued) {
    with_modem([](modem_diag::DiagFar &) {
        switch_mode(1);
        for (int i = 0; i < kFits; ++i) {
            const Bytes b = noise(uint32_t(i), kChunk);
            EXPECT_EQ(diagcomm_modem::cbuf_stage(b.data(), uint32_t(b.size()), true), kChunk) << i;
        }
        const uint32_t used = diagcomm_modem::cbuf_used();
        const Bytes last = noise(99, kChunk);
        EXPECT_EQ(diagcomm_modem::cbuf_stage(last.data(), uint32_t(last.size()), true), 0u);
        EXPECT_EQ(diagcomm_modem::cbuf_refusals(), 1u);
        EXPECT_EQ(diagcomm_modem::cbuf_used(), used);
        EXPECT_EQ(diagcomm_modem::cbuf_pending(), kChunk);   // still staged
        // The host comes back and asks for a flush: every block arrives;
        // the next flush makes the staged bytes a block too.
        diagcomm_internal::set_sink(capture);
        host_sends({75, 18, 0x05, 0x02, 6});
        ASSERT_TRUE(wait_for([] { return host_blocks().size() >= size_t(kFits); }, 10000)) << host_blocks().size();
        host_sends({75, 18, 0x05, 0x02, 6});
        ASSERT_TRUE(wait_for([] { return host_blocks().size() >= size_t(kFits + 1); }, 10000))
            << host_blocks().size();
        const std::vector<Bytes> got = host_blocks();
        ASSERT_EQ(got.size(), size_t(kFits + 1));
        for (int i = 0; i < kFits; ++i) EXPECT_EQ(got[size_t(i)], noise(uint32_t(i), kChunk)) << i;
        EXPECT_EQ(got[size_t(kFits)], last);
    });
}

TEST(DiagcommModem, ModeTwoOverwritesTheOldestBlock) {
    with_modem([](modem_diag::DiagFar &) {
        switch_mode(2);
        for (int i = 0; i <= kFits; ++i) {
            const Bytes b = noise(uint32_t(i), kChunk);
            EXPECT_EQ(diagcomm_modem::cbuf_stage(b.data(), uint32_t(b.size()), true), kChunk) << i;
        }
        EXPECT_EQ(diagcomm_modem::cbuf_refusals(), 0u);
        diagcomm_internal::set_sink(capture);
        host_sends({75, 18, 0x05, 0x02, 6});
        // The new block needed room for its worst case: the oldest ones
        // made way; the newest arrive in order, the last one last.
        ASSERT_TRUE(wait_for([] {
            const std::vector<Bytes> got = host_blocks();
            return !got.empty() && got.back() == noise(uint32_t(kFits), kChunk);
        }, 10000)) << host_blocks().size();
        const std::vector<Bytes> got = host_blocks();
        ASSERT_GE(got.size(), 2u);
        ASSERT_LT(got.size(), size_t(kFits + 1));
        const size_t first = size_t(kFits) + 1 - got.size();
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], noise(uint32_t(first + i), kChunk)) << i;
    });
}

namespace {

// The texts of the messages inside the compressed blocks the host got.
std::vector<std::string> texts_in_blocks() {
    std::vector<std::string> texts;
    for (const Bytes &block : host_blocks()) {
        diag_decode::Deframer d(true);
        std::vector<diag_decode::Frame> frames;
        d.feed(block.data(), block.size(), &frames);
        for (const auto &f : frames) {
            EXPECT_EQ(f.status, diag_decode::Frame::kOk);
            diag_decode::Message m;
            std::string why;
            if (diag_decode::parse_packet(f.payload.data(), f.payload.size(), nullptr, &m, &why) ==
                diag_decode::Parse::kMessage)
                texts.push_back(m.text);
        }
    }
    return texts;
}

// Drains the output ring (subsystem 18 command 93) until the staging room
// holds more than before: in modes 1 and 2 the drained chain leaves with
// the next response (no drain timer sends a partial one).
bool drain_into_stage(uint32_t before) {
    for (int i = 0; i < 100; ++i) {
        host_sends({75, 18, 93, 0});
        if (wait_for([&] { return diagcomm_modem::cbuf_pending() > before || diagcomm_modem::cbuf_used() != 0; },
                     300))
            return true;
    }
    return false;
}

bool has(const std::vector<std::string> &v, const std::string &s) {
    for (const std::string &x : v)
        if (x == s) return true;
    return false;
}

// Plain messages of this processor's that the host got (outside blocks).
bool host_got_plain_text(const std::string &text) {
    return host_got([&](const Bytes &p) {
        diag_decode::Message m;
        std::string why;
        return diag_decode::parse_packet(p.data(), p.size(), nullptr, &m, &why) == diag_decode::Parse::kMessage &&
               m.text == text;
    });
}

}  // namespace

TEST(DiagcommModem, InModeOneThisProcessorsMessagesTravelInsideTheBlocksWithTheModems) {
    with_modem([](modem_diag::DiagFar &far) {
        host_sends({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
        ASSERT_TRUE(wait_for([&] { return far.msg_enabled(); }, 10000));
        switch_mode(1);
        diagcomm_internal::set_sink(capture);
        g_host.clear();
        // One message of each processor, then the output ring drained
        // (subsystem 18 command 93): both wait in the staging room.
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LVL_HIGH, "local output %d", 1);
        far.tick();
        ASSERT_TRUE(wait_for([] { return diagcomm_modem::cbuf_pending() != 0; }, 10000));
        const uint32_t modem_only = diagcomm_modem::cbuf_pending();
        ASSERT_TRUE(drain_into_stage(modem_only));
        EXPECT_FALSE(host_got_plain_text("local output 1")) << "no longer uncompressed";
        host_sends({75, 18, 0x05, 0x02, 6});
        ASSERT_TRUE(wait_for([] { return has(texts_in_blocks(), "local output 1"); }, 10000));
        const std::vector<std::string> texts = texts_in_blocks();
        EXPECT_TRUE(has(texts, "modem diag tick 1"));
        EXPECT_FALSE(host_got_plain_text("local output 1"));

        // Back in mode 0 this processor's output goes out plain again.
        switch_mode(0);
        diagcomm_internal::set_sink(capture);
        g_host.clear();
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LVL_HIGH, "local output %d", 2);
        host_sends({75, 18, 93, 0});
        ASSERT_TRUE(wait_for([] { return host_got_plain_text("local output 2"); }, 10000));
    });
}

TEST(DiagcommModem, InModeTwoThisProcessorsOutputIsCompressedToo) {
    with_modem([](modem_diag::DiagFar &) {
        host_sends({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
        switch_mode(2);
        diagcomm_internal::set_sink(capture);
        g_host.clear();
        for (int i = 0; i < 50; ++i) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LVL_HIGH, "local burst %d", i);
        ASSERT_TRUE(drain_into_stage(0));
        host_sends({75, 18, 0x05, 0x02, 6});
        ASSERT_TRUE(wait_for([] { return has(texts_in_blocks(), "local burst 49"); }, 10000));
        const std::vector<std::string> texts = texts_in_blocks();
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(has(texts, "local burst " + std::to_string(i))) << i;
        for (int i = 0; i < 50; ++i) EXPECT_FALSE(host_got_plain_text("local burst " + std::to_string(i))) << i;
    });
}

TEST(DiagcommModem, ABlockedSocketSendCountsADropAndReportsEvent2618) {
    with_modem([](modem_diag::DiagFar &) {
        // A server of the modem's that never lets the image send more than
        // the router's window.
        modem_router::PortHandlers h;
        std::atomic<uint32_t> got{0};
        h.on_rx = [&](const modem_router::Address &, const uint8_t *, size_t) { ++got; };
        modem_router::PortOptions o;
        o.auto_resume = false;
        const uint32_t id = g_env->far.open_port(h, o);
        ASSERT_EQ(g_env->far.register_server(id, {modem_diag::kService, 77}), 0);
        ASSERT_TRUE(wait_for([] { return ipc_router_test::image_knows({modem_diag::kService, 77}); }, 10000));
        diagcomm_modem::SockPort p;
        p.server = false;
        p.channel = diagcomm_modem::kCommand;
        p.instance = 77;
        p.rx_buf = nullptr;
        p.rx_size = 0;
        ASSERT_EQ(diagcomm_modem::io_udp_open(p), 0);
        const uint32_t events = event_testing_count_of(DIAGCOMM_EVENT_DROP);
        const uint32_t drops = diagcomm_modem::fwd_drops();
        int sent = 0, rc = 0;
        for (; sent < 100; ++sent)
            if ((rc = diagcomm_modem::io_udp_send(p, "x", 1)) != 0) break;
        EXPECT_EQ(rc, -5);
        EXPECT_GT(sent, 0);
        EXPECT_TRUE(p.send_blocked.load());
        EXPECT_FALSE(p.send_permitted.load());
        EXPECT_EQ(diagcomm_modem::fwd_drops(), drops + 1);
        ASSERT_TRUE(wait_for([&] { return event_testing_count_of(DIAGCOMM_EVENT_DROP) == events + 1; }, 10000));
        // Until the modem takes more, nothing is tried: no second drop.
        EXPECT_EQ(diagcomm_modem::io_udp_send(p, "x", 1), -9);
        EXPECT_EQ(diagcomm_modem::fwd_drops(), drops + 1);
        ASSERT_TRUE(wait_for([&] { return got.load() == uint32_t(sent); }, 10000));
        diagcomm_modem::io_udp_close(p);
    });
}

namespace {

// The log, event and message mask records the modem got after index from.
struct MaskIds {
    int logs = 0, events = 0, msgs = 0, other = 0;
};
MaskIds masks_since(modem_diag::DiagFar &far, size_t from) {
    MaskIds m;
    const auto all = far.control_received();
    for (size_t i = from; i < all.size(); ++i) {
        const uint32_t id = all[i][0] | all[i][1] << 8;
        if (id == 9 || id == 14) ++m.logs;
        else if (id == 10 || id == 15) ++m.events;
        else if (id == 11 || id == 16) ++m.msgs;
        else ++m.other;
    }
    return m;
}

}  // namespace

TEST(DiagcommModem, AMaskUpdateSendsItsKindAtOnceOrLeavesItToTheTask) {
    with_modem([](modem_diag::DiagFar &far) {
        // Values outside the kinds, streams and presets change nothing.
        const size_t before = far.control_received().size();
        struct Bad {
            uint32_t kind, stream, preset;
        };
        for (const Bad &b : {Bad{3, 1, 0}, Bad{0, 1, 0}, Bad{32, 1, 0}, Bad{2, 2, 0}, Bad{2, 1, 2}})
            EXPECT_EQ(diag_fwd_mask_update(b.kind, b.stream, b.preset, 1), 0) << b.kind << b.stream << b.preset;
        // Sent at once: the event mask alone (then the sent ones behind it
        // would show up as well, had the refused calls sent anything).
        EXPECT_EQ(diag_fwd_mask_update(DIAG_FWD_MASK_EVENT, 1, 0, 1), 1);
        ASSERT_TRUE(wait_for([&] { return masks_since(far, before).events == 1; }, 10000));
        const MaskIds m = masks_since(far, before);
        EXPECT_EQ(m.logs, 0);
        EXPECT_EQ(m.msgs, 0);
        EXPECT_EQ(m.events, 1);
        // Left to the task: its next round sends the masks.
        const size_t later = far.control_received().size();
        EXPECT_EQ(diag_fwd_mask_update(DIAG_FWD_MASK_MSG, 1, 1, 0), 1);
        ASSERT_TRUE(wait_for([&] { return masks_since(far, later).events >= 1; }, 10000));
    });
}
