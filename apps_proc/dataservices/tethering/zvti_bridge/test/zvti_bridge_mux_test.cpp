// Bridge 0's UART multiplexed: a host that speaks 27.010 (framed here by the
// test itself, FCS and all) opens the control channel and DLCIs, and the
// modem's AT processors or a far port of the test answer on DATA1-DATA3.
// Everything runs in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modem_at.h"
#include "sim_cpu.h"
#include "zvti_bridge_test_chip.h"

namespace {

using namespace bridge_test;
using namespace zvti_bridge_internal;

constexpr sio_port_id kUart1 = 0x101, kDs = 0x401;
constexpr uint8_t kSabm = 0x2F, kUa = 0x63, kDm = 0x0F, kDisc = 0x43, kUih = 0xEF, kPf = 0x10;

// ---- the host's side of 27.010 ------------------------------------------------

uint8_t fcs_of(const std::string &b) {
    uint8_t crc = 0xFF;
    for (unsigned char c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0xE0) : uint8_t(crc >> 1);
    }
    return uint8_t(~crc);
}

// A frame of the initiator: commands carry C/R 1.
std::string frame(int dlci, uint8_t control, const std::string &info = "", bool command = true) {
    std::string h;
    h += char((dlci << 2) | (command ? 2 : 0) | 1);
    h += char(control);
    if (info.size() < 128) {
        h += char((info.size() << 1) | 1);
    } else {
        h += char((info.size() << 1) & 0xFE);
        h += char(info.size() >> 7);
    }
    return "\xF9" + h + info + char(fcs_of(h)) + "\xF9";
}

std::string msg(uint8_t type, const std::string &value, bool command = true) {
    return std::string(1, char(type | (command ? 2 : 0))) + char((value.size() << 1) | 1) + value;
}
std::string ctrl(const std::string &messages) { return frame(0, kUih, messages); }

struct Frame {
    int dlci;
    int cr;
    uint8_t control;
    std::string info;
};

// Takes the complete frames off the front of what the host read.
std::vector<Frame> parse(std::string &in) {
    std::vector<Frame> out;
    for (;;) {
        size_t at = in.find('\xF9');
        if (at == std::string::npos) {
            in.clear();
            return out;
        }
        while (at + 1 < in.size() && uint8_t(in[at + 1]) == 0xF9) ++at;
        if (at + 4 > in.size()) {
            in.erase(0, at);
            return out;
        }
        const uint8_t a = in[at + 1], c = in[at + 2], l1 = in[at + 3];
        size_t len = l1 >> 1, hl = 3;
        if (!(l1 & 1)) {
            if (at + 5 > in.size()) {
                in.erase(0, at);
                return out;
            }
            len |= size_t(uint8_t(in[at + 4])) << 7;
            hl = 4;
        }
        const size_t total = 1 + hl + len + 2;
        if (at + total > in.size()) {
            in.erase(0, at);
            return out;
        }
        EXPECT_EQ(uint8_t(in[at + total - 1]), 0xF9);
        EXPECT_EQ(uint8_t(in[at + 1 + hl + len]), fcs_of(in.substr(at + 1, hl))) << "FCS";
        out.push_back({a >> 2, (a >> 1) & 1, c, in.substr(at + 1 + hl, len)});
        in.erase(0, at + total - 1);   // the closing flag may open the next
    }
}

struct Host {
    std::string pending;
    std::vector<Frame> frames;
    // A host answers the module's MSC commands (and keeps them apart).
    bool answer_msc = true;
    std::vector<Frame> mscs;

    sio_port_id host_port;
    explicit Host(sio_port_id p = kUart1) : host_port(p) {}
    HostPort &port() { return g_host[host_port]; }
    void send(const std::string &bytes) { type(host_port, bytes); }
    // Everything the host read up to now, as frames.
    std::vector<Frame> &read() {
        pending += port().received;
        port().received.clear();
        for (Frame &f : parse(pending)) {
            if (answer_msc && f.dlci == 0 && f.info.size() >= 4 && uint8_t(f.info[0]) == 0xE3) {
                mscs.push_back(f);
                send(ctrl(msg(0xE1, f.info.substr(2, uint8_t(f.info[1]) >> 1), false)));
                continue;
            }
            frames.push_back(f);
        }
        return frames;
    }
    std::vector<Frame> take(uint32_t settle_ms = 50) {
        wait_ms(settle_ms);
        read();
        std::vector<Frame> out;
        out.swap(frames);
        return out;
    }
    // Waits for a frame that pred accepts; the frames before it are kept.
    bool wait_for(const std::function<bool(const Frame &)> &pred, uint32_t ms = 2000) {
        return wait_until([&] {
            for (const Frame &f : read())
                if (pred(f)) return true;
            return false;
        }, ms);
    }
    // The data of one DLCI, frames concatenated.
    std::string data(int dlci) {
        std::string s;
        for (const Frame &f : read())
            if (f.dlci == dlci && (f.control & ~kPf) == kUih) s += f.info;
        return s;
    }
};

zvti_bridge_mux_info mux_info() {
    zvti_bridge_mux_info i{};
    zvti_bridge_get_mux_info(&i);
    return i;
}

void enter_mux(const zvti_bridge_cmux_params &p = {}) {
    ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
    zvti_bridge_cmux_start(&p);
    ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 1; }));
}

// The host opens the control channel and DLCIs 1 to 3.
void open_all(Host &h) {
    h.send(frame(0, kSabm | kPf));
    for (int d = 1; d <= 3; ++d) h.send(frame(d, kSabm | kPf));
    ASSERT_TRUE(wait_until([&] {
        int ua = 0;
        for (const Frame &f : h.read()) ua += f.control == (kUa | kPf);
        return ua == 4;
    }));
    h.take();
}

void with_at(const std::function<void(Host &, modem_at::AtModem &)> &body) {
    run(Options(), [&](Env &env) {
        auto at = std::make_unique<modem_at::AtModem>(env.far);
        enter_mux();
        Host h;
        body(h, *at);
        at.reset();
    });
}

glink_sio_testing_view modem_view(sio_port_id port) {
    glink_sio_testing_view v = {};
    glink_sio_testing_stream(port, 0, &v);
    return v;
}

// ---- connections and the control channel ----------------------------------------

TEST(ZvtiBridgeMux, ConnectionsAnswerAsTheResponderMust) {
    with_at([](Host &h, modem_at::AtModem &) {
        // The logical ports as the port map shows them.
        for (int i = 0; i < 3; ++i) {
            rdm_device_info info{};
            ASSERT_EQ(rdm_get_device_info(RDM_MUX_DEV_1 + i, &info), 1u);
            EXPECT_EQ(std::string(info.display_name), "RDM_MUX_DEV_" + std::to_string(i));
            EXPECT_EQ(info.port_id, 0x901 + i);
            EXPECT_EQ(info.available, 1);
        }

        // DLCI 1 before DLCI 0: nothing.
        h.send(frame(1, kSabm | kPf));
        EXPECT_TRUE(h.take(100).empty());
        // A SABM without P: nothing.
        h.send(frame(0, kSabm));
        EXPECT_TRUE(h.take(100).empty());
        h.send(frame(0, kSabm | kPf));
        std::vector<Frame> f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].dlci, 0);
        EXPECT_EQ(f[0].control, kUa | kPf);
        EXPECT_EQ(f[0].cr, 1);   // a response of the responder
        // The exact octets of that UA.
        h.send(frame(0, kSabm | kPf));
        EXPECT_TRUE(h.take(100).empty()) << "a second SABM is not answered";
        h.send(frame(1, kSabm | kPf));
        f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].dlci, 1);
        EXPECT_EQ(f[0].control, kUa | kPf);
        // DISC on a DLCI never opened: DM with F as P.
        h.send(frame(2, kDisc | kPf));
        f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].dlci, 2);
        EXPECT_EQ(f[0].control, kDm | kPf);
        // DISC on DLCI 0: UA, and the port is plain again.
        h.send(frame(0, kDisc | kPf));
        f = h.take();
        ASSERT_GE(f.size(), 1u);
        EXPECT_EQ(f[0].control, kUa | kPf);
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 0; }));
        EXPECT_EQ(ds_mux_get_state(), DS_MUX_STATE_IDLE);
        HostPort &p = g_host[kUart1];
        p.received.clear();
        h.send("AT\r");
        ASSERT_TRUE(wait_until([&] { return p.received.find("OK\r\n") != std::string::npos; }));
        EXPECT_EQ(p.received, "AT\r\r\nOK\r\n");
        EXPECT_NE(modem_view(kDs).local_sigs & kDtr, 0u) << "DS is ready again";
    });
}

TEST(ZvtiBridgeMux, ControlMessagesAreAnsweredAndActedOn) {
    with_at([](Host &h, modem_at::AtModem &) {
        open_all(h);
        // PN for DLCI 2 (not yet... DLCI 2 is connected: refused, no answer).
        const std::string pn2("\x02\x00\x00\x0A\x00\x01\x03\x02", 8);
        h.send(ctrl(msg(0x81, pn2)));
        EXPECT_TRUE(h.take(100).empty());
        // Test: the pattern comes back.
        h.send(ctrl(msg(0x21, "pattern!")));
        std::vector<Frame> f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].info, msg(0x21, "pattern!", false));
        EXPECT_EQ(f[0].cr, 1);
        // NSC, RPN: not served, no answer; unknown type: no answer.
        h.send(ctrl(msg(0x11, "") + msg(0x91, "\x01")));
        h.send(ctrl(std::string("\x07\x01", 2)));
        EXPECT_TRUE(h.take(100).empty());
        // A message whose length runs past its frame: nothing.
        h.send(ctrl(std::string("\xE3\x0B\x07\x8D", 4)));
        EXPECT_TRUE(h.take(100).empty());
        // MSC naming DLCI 5 and PN naming DLCI 9: dropped.
        h.send(ctrl(msg(0xE1, std::string("\x17\x8D", 2))));
        h.send(ctrl(msg(0x81, std::string("\x09\x00\x00\x0A\x1F\x00\x03\x02", 8))));
        EXPECT_TRUE(h.take(100).empty());
        // Two messages in one frame: both answered, in order.
        h.send(ctrl(msg(0xA1, "") + msg(0x21, "x")));
        f = h.take();
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].info, msg(0xA1, "", false));
        EXPECT_EQ(f[1].info, msg(0x21, "x", false));
        h.send(ctrl(msg(0x21, "x")));
        f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].info, msg(0x21, "x", false));
        // A valid SABM is still answered after all that.
        h.send(frame(3, kDisc | kPf));
        h.send(frame(3, kSabm | kPf));
        ASSERT_TRUE(h.wait_for([](const Frame &x) { return x.dlci == 3 && x.control == (kUa | kPf); }));
        EXPECT_EQ(mux_info().mux_mode, 1);
    });
}

// A host that gave up waiting for the switch's OK never opens the control
// channel; its close-down still takes the port back to AT commands, while
// other control messages wait for the channel.
TEST(ZvtiBridgeMux, ACloseDownBeforeTheControlChannelOpensEndsTheMultiplexer) {
    with_at([](Host &h, modem_at::AtModem &) {
        h.send(ctrl(msg(0x21, "pattern!")));
        EXPECT_TRUE(h.take(100).empty());
        EXPECT_EQ(mux_info().mux_mode, 1);
        h.send(ctrl(msg(0xC1, "")));
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 0; }));
    });
}

// PN on a DLCI not yet open sets its parameters and is echoed; N1 256.
TEST(ZvtiBridgeMux, ParameterNegotiationIsEchoedAndTakesEffect) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::echo);
        enter_mux();
        Host h;
        h.send(frame(0, kSabm | kPf));
        ASSERT_TRUE(h.wait_for([](const Frame &f) { return f.control == (kUa | kPf); }));
        h.take();
        const std::string pn("\x01\x00\x00\x0A\x00\x01\x03\x02", 8);
        h.send(ctrl(msg(0x81, pn)));
        std::vector<Frame> f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].info, msg(0x81, pn, false));
        h.send(frame(1, kSabm | kPf));
        ASSERT_TRUE(h.wait_for([](const Frame &x) { return x.dlci == 1 && x.control == (kUa | kPf); }));
        h.take();
        // 300 bytes sent as 256 and 44 come back from DATA1's echo as 256
        // and 44; a frame of 257 (above N1) is dropped and counted.
        std::string blob(300, '\0');
        for (size_t i = 0; i < blob.size(); ++i) blob[i] = char('a' + i % 26);
        h.send(frame(1, kUih, std::string(257, 'x')));
        h.send(frame(1, kUih, blob.substr(0, 256)));
        h.send(frame(1, kUih, blob.substr(256)));
        ASSERT_TRUE(pump_until(data1, [&] { return h.data(1).size() >= blob.size(); }));
        EXPECT_EQ(h.data(1), blob);
        ds_mux_stats st{};
        ds_mux_get_stats(&st);
        EXPECT_EQ(st.frames_oversize, 1u);
        std::vector<size_t> sizes;
        for (const Frame &x : h.take())
            if (x.dlci == 1 && x.control == kUih) sizes.push_back(x.info.size());
        EXPECT_EQ(sizes, (std::vector<size_t>{256, 44}));
    });
}

// ---- data, layers and lines -------------------------------------------------------

TEST(ZvtiBridgeMux, AtOnADlciIsAnsweredOnThatDlciOnlyFromItsDataChannel) {
    with_at([](Host &h, modem_at::AtModem &) {
        open_all(h);
        h.send(frame(2, kUih, "ATE0\r"));
        ASSERT_TRUE(h.wait_for([&](const Frame &) { return h.data(2).find("OK\r\n") != std::string::npos; }));
        h.take();
        h.send(frame(2, kUih, "AT\r"));
        ASSERT_TRUE(h.wait_for([&](const Frame &) { return h.data(2).find("OK\r\n") != std::string::npos; }));
        for (const Frame &f : h.take()) {
            if ((f.control & ~kPf) != kUih || f.dlci == 0) continue;
            EXPECT_EQ(f.dlci, 2);
        }
        EXPECT_EQ(mux_info().ds_dropped_packets, 0u);
    });
}

TEST(ZvtiBridgeMux, PacketsAreCutByN1AsTheirLayerSays) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::echo);
        enter_mux();
        Host h;
        h.send(frame(0, kSabm | kPf));
        // DLCI 1 on layer 4 (code 3), N1 31.
        h.send(ctrl(msg(0x81, std::string("\x01\x30\x00\x0A\x1F\x00\x03\x02", 8))));
        h.send(frame(1, kSabm | kPf));
        ASSERT_TRUE(h.wait_for([](const Frame &x) { return x.dlci == 1 && x.control == (kUa | kPf); }));
        h.take();
        // 60 octets sent in two fragments of N1 come back the same way:
        // 0x41 + 30, 0x81 + 30.
        const std::string sixty(60, 'q');
        h.send(frame(1, kUih, "\x41" + sixty.substr(0, 30)));
        h.send(frame(1, kUih, "\x81" + sixty.substr(30)));
        ASSERT_TRUE(pump_until(data1, [&] { return h.data(1).size() >= 62; }));
        std::vector<std::string> got;
        for (const Frame &x : h.take())
            if (x.dlci == 1 && x.control == kUih) got.push_back(x.info);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "\x41" + std::string(30, 'q'));
        EXPECT_EQ(got[1], "\x81" + std::string(30, 'q'));
        // Fragments from the host are gathered: the modem hears the whole.
        EXPECT_EQ(data1.got(), sixty);
        h.send(frame(1, kUih, "\x41" "abc"));
        h.send(frame(1, kUih, "\x01" "def"));
        h.send(frame(1, kUih, "\x81" "ghi"));
        h.send(frame(1, kUih, "\x81" "orphan"));   // no packet started: dropped
        ASSERT_TRUE(pump_until(data1, [&] { return data1.got().size() >= 69; }));
        pump_until(data1, [] { return false; }, 100);
        EXPECT_EQ(data1.got(), sixty + "abcdefghi");
    });
}

TEST(ZvtiBridgeMux, LayerOneCutsAHundredBytesIntoN1Frames) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::echo);
        enter_mux();
        Host h;
        open_all(h);
        std::string hundred(100, '\0');
        for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = char(i);
        // the host sends in frames of N1 as well
        for (size_t at = 0; at < hundred.size(); at += 31) h.send(frame(1, kUih, hundred.substr(at, 31)));
        ASSERT_TRUE(pump_until(data1, [&] { return h.data(1).size() >= 100; }));
        std::vector<size_t> sizes;
        std::string back;
        for (const Frame &x : h.take())
            if (x.dlci == 1 && x.control == kUih) {
                sizes.push_back(x.info.size());
                back += x.info;
            }
        EXPECT_EQ(sizes, (std::vector<size_t>{31, 31, 31, 7}));
        EXPECT_EQ(back, hundred);
    });
}

// Subset 2 has no data frame of its own: its DLCIs send UIH, nothing is lost.
TEST(ZvtiBridgeMux, SubsetTwoSendsItsDataAsUih) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::echo);
        zvti_bridge_cmux_params p{};
        p.mask = DS_MUX_PARAM_SUBSET;
        p.subset = 2;
        enter_mux(p);
        Host h;
        open_all(h);
        h.send(frame(1, kUih, "echo me"));
        ASSERT_TRUE(pump_until(data1, [&] { return h.data(1) == "echo me"; }));
        ds_mux_stats st{};
        ds_mux_get_stats(&st);
        EXPECT_EQ(st.tx_failed, 0u);
    });
}

// The modem's RI on DATA1 reaches the host as an MSC with IC; unanswered,
// it goes N2 + 1 times, T2 apart. The host's MSC clearing RTC on DLCI 3
// drops DATA3's ready line.
TEST(ZvtiBridgeMux, LinesTravelAsMscBothWaysAndAnUnansweredMscIsResent) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::sink);
        enter_mux();
        Host h;
        open_all(h);
        // The host answers the MSCs of the DLCIs' opening; then it stays silent.
        ASSERT_TRUE(wait_until([&] { return (data1.image_sigs() & kDtr) != 0; }));
        h.take(400);
        h.answer_msc = false;
        data1.lines(kDtr | kRts | kRi);
        std::vector<uint64_t> at;
        const uint64_t start = sim_cpu_counter_read();
        std::string want;
        want += char(0xE3);
        want += char(0x05);
        want += char((1 << 2) | 3);
        for (int t = 0; t < 2000; ++t) {
            for (const Frame &f : h.take(1))
                if (f.dlci == 0 && f.info.size() == 4 && f.info.substr(0, 3) == want && (uint8_t(f.info[3]) & 0x40))
                    at.push_back(sim_cpu_counter_read() - start);
        }
        ASSERT_EQ(at.size(), 4u) << "N2 + 1 sends";
        for (size_t i = 1; i < at.size(); ++i) {
            const double ms = double(at[i] - at[i - 1]) / double(kMs);
            EXPECT_NEAR(ms, 300.0, 15.0) << i;
        }
        // The host raises, then clears RTC on DLCI 3.
        h.send(ctrl(msg(0xE1, std::string("\x0F\x05", 2))));
        wait_ms(50);
        EXPECT_NE(modem_view(0x40D).local_sigs & kDtr, 0u);
        h.take();
        h.send(ctrl(msg(0xE1, std::string("\x0F\x01", 2))));
        std::vector<Frame> f;
        ASSERT_TRUE(wait_until([&] { return (modem_view(0x40D).local_sigs & kDtr) == 0; }));
        f = h.take();
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[0].info, msg(0xE1, std::string("\x0F\x01", 2), false));
    });
}

// FCoff holds DLCIs 1-3 but not the control channel; FCon lets the queued
// data out at once. The host's DTR low holds every DLCI.
TEST(ZvtiBridgeMux, AggregateFlowAndTheHostsDtrHoldTheDlcis) {
    run(Options(), [&](Env &env) {
        FarPort data2(env.far, "DATA2", FarPort::Mode::sink, "");
        enter_mux();
        Host h;
        open_all(h);
        h.send(ctrl(msg(0x61, "")));
        std::vector<Frame> f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].info, msg(0x61, "", false));
        // DATA2 speaks: held.
        FarPort talk(env.far, "DATA2", FarPort::Mode::sink, "held back");
        env.far.send(env.far.find("DATA2"), "held back", 9);
        pump_until(data2, [] { return false; }, 200);
        EXPECT_EQ(h.data(2), "");
        // The control channel still answers.
        h.send(ctrl(msg(0x21, "t")));
        EXPECT_TRUE(h.wait_for([](const Frame &x) { return x.dlci == 0 && x.info == msg(0x21, "t", false); }));
        h.send(ctrl(msg(0xA1, "")));
        ASSERT_TRUE(wait_until([&] { return h.data(2) == "held back"; }, 200));
        h.take();
        // DTR low: held again, the control channel too.
        HostPort &p = g_host[kUart1];
        p.dtr = false;
        p.line_cb(0);
        wait_ms(20);
        env.far.send(env.far.find("DATA2"), "after dtr", 9);
        wait_ms(200);
        EXPECT_EQ(h.data(2), "");
        p.dtr = true;
        p.line_cb(1);
        ASSERT_TRUE(wait_until([&] { return h.data(2) == "after dtr"; }, 500));
    });
}

// After PSC nothing goes out until the host's flags (echoed) and a valid frame.
TEST(ZvtiBridgeMux, PowerSavingWaitsForFlagsAndAValidFrame) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::sink);
        enter_mux();
        Host h;
        open_all(h);
        h.send(ctrl(msg(0x41, "")));
        std::vector<Frame> f = h.take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].info, msg(0x41, "", false));
        env.far.send(env.far.find("DATA1"), "sleepy", 6);
        wait_ms(200);
        EXPECT_EQ(g_host[kUart1].received, "");
        h.send("no flags here");
        wait_ms(50);
        EXPECT_EQ(g_host[kUart1].received, "");
        h.send("\xF9\xF9\xF9");
        ASSERT_TRUE(wait_until([] { return g_host[kUart1].received == "\xF9\xF9\xF9"; }, 200));
        g_host[kUart1].received.clear();
        h.send("\xF9\xF9");
        ASSERT_TRUE(wait_until([] { return g_host[kUart1].received == "\xF9\xF9"; }, 200));
        g_host[kUart1].received.clear();
        h.send(ctrl(msg(0x21, "w")));
        ASSERT_TRUE(wait_until([&] { return h.data(1) == "sleepy"; }, 500));
        EXPECT_EQ(ds_mux_get_state(), DS_MUX_STATE_ACTIVE);
    });
}

// ---- bad input and the mend -----------------------------------------------------------

TEST(ZvtiBridgeMux, RandomBytesAndTheModemsDsChannelChangeNothing) {
    run(Options(), [&](Env &env) {
        FarPort ds(env.far, "DS", FarPort::Mode::sink);
        enter_mux();
        Host h;
        open_all(h);
        std::mt19937 gen(82);
        std::string noise(4096, '\0');
        for (char &c : noise) c = char(gen());
        for (size_t at = 0; at < noise.size(); at += 512) h.send(noise.substr(at, 512));
        wait_ms(100);
        EXPECT_EQ(mux_info().mux_mode, 1);
        EXPECT_EQ(ds_mux_get_state(), DS_MUX_STATE_ACTIVE);
        ds_mux_stats st{};
        ds_mux_get_stats(&st);
        EXPECT_GT(st.frame_errors, 0u);
        h.take();
        // The modem's DS channel: a SABM of its own reaches no decoder.
        const std::string sabm2 = frame(2, kDisc | kPf);
        env.far.send(env.far.find("DS"), sabm2.data(), sabm2.size());
        wait_ms(100);
        EXPECT_TRUE(h.take().empty());
        EXPECT_EQ(mux_info().ds_dropped_bytes, sabm2.size());
        EXPECT_EQ(mux_info().ds_dropped_packets, 1u);
        // A valid frame is still answered.
        h.send(frame(3, kDisc | kPf));
        EXPECT_TRUE(h.wait_for([](const Frame &x) { return x.dlci == 3 && x.control == (kUa | kPf); }));
    });
}

// "+CMUX" is refused while DATA1 carries bridge 1, and a second switch after
// a close-down reuses the open DATA1-DATA3 streams.
TEST(ZvtiBridgeMux, TheSwitchIsRefusedWhileDataOneIsBridgedAndReusesItsStreams) {
    Options o;
    o.usb = true;
    run(o, [&](Env &env) {
        auto at = std::make_unique<modem_at::AtModem>(env.far);
        // Bridge 0 on "USB CDC", bridge 1 on "USB CDC2" (DATA1).
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_USB_RDX_DEV), RDM_ASSIGN_DONE);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_USB_RDX2_DEV), RDM_ASSIGN_DONE);
        ASSERT_EQ(g.bridges[0].host_port, 0x201);
        const zvti_bridge_cmux_params p{};
        zvti_bridge_cmux_start(&p);
        ASSERT_TRUE(wait_until([] { return mux_info().last_cmux_result == -1; }));
        EXPECT_EQ(mux_info().mux_mode, 0);
        // Bad parameters are refused too: mode 1, port speed 7.
        g_assigned = {};
        ASSERT_EQ(rdm_close_device(RDM_DUN_SRVC, RDM_USB_RDX2_DEV, on_assigned), 1u);
        ASSERT_TRUE(wait_until([] { return g.bridges[1].modem_stream == SIO_NO_STREAM; }));
        zvti_bridge_cmux_params bad{};
        bad.mask = DS_MUX_PARAM_MODE;
        bad.operating_mode = 1;
        zvti_bridge_cmux_start(&bad);
        ASSERT_TRUE(wait_until([] { return mux_info().last_cmux_result == -1; }));
        bad = {};
        bad.mask = DS_MUX_PARAM_PORT_SPEED | DS_MUX_PARAM_N1;
        bad.port_speed = 5;
        bad.frame_size_N1 = 0;   // 0 counts as absent: N1 stays 31
        zvti_bridge_cmux_start(&bad);
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 1; }));
        EXPECT_EQ(ds_mux_get_cmux_params()->frame_size_N1, 31u);
        EXPECT_EQ(ds_mux_get_cmux_params()->port_speed, 5u);
        sio_stream_id streams[kMuxChannels];
        for (int i = 0; i < kMuxChannels; ++i) streams[i] = g.mux[i].modem_stream;
        Host h(0x201);
        h.send(frame(0, kSabm | kPf));
        h.send(frame(0, kDisc | kPf));
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 0; }));
        for (int i = 0; i < kMuxChannels; ++i)
            EXPECT_EQ(modem_view(sio_port_id(0x40B + i)).local_sigs & kDtr, 0u) << "DATA ready lines down";
        zvti_bridge_cmux_start(&p);
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 1; }));
        for (int i = 0; i < kMuxChannels; ++i) {
            EXPECT_EQ(g.mux[i].modem_stream, streams[i]);
            EXPECT_NE(modem_view(sio_port_id(0x40B + i)).local_sigs & kDtr, 0u);
        }
        g_host[0x201].received.clear();
        Host h2(0x201);
        open_all(h2);
        h2.send(frame(1, kUih, "AT\r"));
        EXPECT_TRUE(h2.wait_for([&](const Frame &) { return h2.data(1).find("OK\r\n") != std::string::npos; }));
        at.reset();
    });
}

// The mapper takes the multiplexed port away: the multiplexer closes down
// and the bridge is plain (and closed) again.
TEST(ZvtiBridgeMux, ClosingTheMultiplexedPortClosesTheMultiplexerDown) {
    Options o;
    o.usb = true;
    run(o, [&](Env &env) {
        auto at = std::make_unique<modem_at::AtModem>(env.far);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_USB_RDX_DEV), RDM_ASSIGN_DONE);
        // "USB CDC2" would hold DATA1.
        g_assigned = {};
        rdm_close_device(RDM_DUN_SRVC, RDM_USB_RDX2_DEV, on_assigned);
        ASSERT_TRUE(wait_until([] { return g_assigned.calls > 0 && g.bridges[1].modem_stream == SIO_NO_STREAM; }));
        const zvti_bridge_cmux_params p{};
        zvti_bridge_cmux_start(&p);
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 1; })) << mux_info().last_cmux_result;
        g_assigned = {};
        ASSERT_EQ(rdm_close_device(RDM_DUN_SRVC, RDM_USB_RDX_DEV, on_assigned), 1u);
        ASSERT_TRUE(wait_until([] { return g_assigned.calls > 0; }));
        EXPECT_EQ(mux_info().mux_mode, 0);
        EXPECT_EQ(ds_mux_get_state(), DS_MUX_STATE_IDLE);
        EXPECT_EQ(g.bridges[0].host_stream, SIO_NO_STREAM);
        // The port comes back plain.
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_USB_RDX_DEV), RDM_ASSIGN_DONE);
        HostPort &h = g_host[0x201];
        h.received.clear();
        type(0x201, "AT\r");
        ASSERT_TRUE(wait_until([&] { return h.received.find("OK\r\n") != std::string::npos; }));
        at.reset();
    });
}

// ---- flood -------------------------------------------------------------------------

// The modem floods DATA1 with 64 KB while the host does not read: the host
// port's queue and then the logical channel's fill, DATA1 is held off, and
// when the host reads again every byte arrives in order, none dropped.
TEST(ZvtiBridgeMux, AFloodOnADlciWithTheHostNotReadingLosesNothing) {
    std::string blob(64 * 1024, '\0');
    std::mt19937 gen(7);
    for (char &c : blob) c = char(gen());
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::sink, blob);
        enter_mux();
        Host h;
        open_all(h);
        HostPort &p = g_host[kUart1];
        p.reading = false;
        ASSERT_TRUE(pump_until(data1, [&] { return (modem_view(0x40B).local_sigs & kRts) == 0; }))
            << "DATA1 held off";
        pump_until(data1, [] { return false; }, 200);
        EXPECT_GT(data1.left(), 0u);
        // The host reads again, by itself (the port's writer no longer
        // drains: one reader keeps the order).
        ASSERT_TRUE(pump_until(data1, [&] {
            drain(p);
            return h.data(1).size() >= blob.size();
        }, 20000)) << h.data(1).size() << " left " << data1.left() << " ltx " << g.mux[0].ltx_wm.current_bytes
                   << " host " << g.bridges[0].host_wm.current_bytes << " drops " << g.mux[0].ltx_wm.dne_drop_packets << " "
                   << g.bridges[0].host_wm.dne_drop_packets << " sigs " << std::hex << modem_view(0x40B).local_sigs;
        const std::string got = h.data(1);
        size_t diff = 0;
        while (diff < got.size() && diff < blob.size() && got[diff] == blob[diff]) ++diff;
        EXPECT_EQ(diff, blob.size()) << "first difference; got " << got.size() << " bytes";
        EXPECT_EQ(got.size(), blob.size());
        EXPECT_EQ(g.bridges[0].host_wm.dne_drop_packets, 0u);
        EXPECT_EQ(g.mux[0].ltx_wm.dne_drop_packets, 0u);
        EXPECT_EQ(g.mux[0].lrx_wm.dne_drop_packets, 0u);
        ds_mux_stats st{};
        ds_mux_get_stats(&st);
        EXPECT_EQ(st.frames_dropped, 0u);
        EXPECT_EQ(st.tx_failed, 0u);
    });
}

// The host floods DLCI 1 while DATA1 takes nothing: the queue toward the
// modem fills, the host gets an MSC with FC set for DLCI 1 and stops; when
// the modem takes again every byte arrives in order, none dropped.
TEST(ZvtiBridgeMux, AFloodFromTheHostIsHeldByFcAndLosesNothing) {
    run(Options(), [&](Env &env) {
        FarPort data1(env.far, "DATA1", FarPort::Mode::sink);
        zvti_bridge_cmux_params prm{};
        prm.mask = DS_MUX_PARAM_N1;
        prm.frame_size_N1 = 512;
        enter_mux(prm);
        Host h;
        open_all(h);
        ASSERT_TRUE(wait_until([&] { return (data1.image_sigs() & kRts) != 0; }));
        data1.ready(false);
        ASSERT_TRUE(wait_until([] { return (modem_view(0x40B).remote_sigs & kRts) == 0; }));
        // The host's view of FC on DLCI 1: the last MSC the module sent for it.
        auto held = [&] {
            h.read();
            for (size_t i = h.mscs.size(); i-- > 0;)
                if (uint8_t(h.mscs[i].info[2]) >> 2 == 1) return (uint8_t(h.mscs[i].info[3]) & 0x02) != 0;
            return false;
        };
        std::string typed;
        for (int i = 0; !held() && i < 400; ++i) {
            std::string piece(512, '\0');
            for (size_t k = 0; k < piece.size(); ++k) piece[k] = char((i * 7 + k * 13) & 0xFF);
            h.send(frame(1, kUih, piece));
            typed += piece;
            wait_ms(1);
        }
        ASSERT_TRUE(held()) << typed.size();
        EXPECT_GT(typed.size(), size_t(ZVTI_BRIDGE_HIGH_WM / 2));
        data1.ready(true);
        ASSERT_TRUE(wait_until([&] { return data1.got().size() >= typed.size() && !held(); }, 10000))
            << data1.got().size() << " of " << typed.size();
        EXPECT_TRUE(data1.got() == typed);
        EXPECT_EQ(g.mux[0].modem_wm.dne_drop_packets, 0u);
        EXPECT_EQ(g.mux[0].lrx_wm.dne_drop_packets, 0u);
        ds_mux_stats st{};
        ds_mux_get_stats(&st);
        EXPECT_EQ(st.logical_rx_dropped, 0u);
        EXPECT_EQ(st.frames_dropped, 0u);
    });
}

// The mapper kept busy: each logical port's assignment is tried 10 times,
// 100 ms apart.
TEST(ZvtiBridgeMux, ABusyMapperIsTriedTenTimesAHundredMillisecondsApart) {
    run(Options(), [&](Env &) {
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        // A service that never answers its open keeps the mapper busy.
        rdm_register_func_multi_dev(RDM_NMEA_SRVC, [](uint16_t, void *) {}, [](uint16_t, void *) {}, nullptr);
        rdm_set_srv_compat(RDM_NMEA_SRVC, RDM_UART2_DEV);
        g_assigned = {};
        rdm_assign_port_tmp(RDM_NMEA_SRVC, RDM_UART2_DEV, on_assigned);
        ASSERT_EQ(rdm_is_busy(), 1u);
        ds_mux_stats before{};
        ds_mux_get_stats(&before);
        const zvti_bridge_cmux_params p{};
        zvti_bridge_cmux_start(&p);
        ASSERT_TRUE(wait_until([] { return mux_info().mux_mode == 1; }));
        wait_ms(850);
        ds_mux_stats mid{};
        ds_mux_get_stats(&mid);
        EXPECT_LT(mid.rdm_assign_tries - before.rdm_assign_tries, 30u);
        wait_ms(600);
        ds_mux_stats after{};
        ds_mux_get_stats(&after);
        EXPECT_EQ(after.rdm_assign_tries - before.rdm_assign_tries, 30u) << "10 tries for each of 3 ports";
        rdm_notify(RDM_NMEA_SRVC, RDM_ASSIGN_DONE);
        ASSERT_TRUE(wait_until([] { return rdm_is_busy() == 0; }));
    });
}

}  // namespace
