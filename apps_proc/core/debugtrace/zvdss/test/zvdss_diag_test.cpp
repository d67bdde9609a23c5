// Subsystem 90 through the diagnostic task, as the host sends it.
#include "zvdss_test_util.h"

#include "hw_io.h"
#include "zvdss_hw.h"

using namespace zvdss_test;
using namespace diag_testing;

namespace {

Bytes req(uint16_t code, const Bytes &rest = {}) { return subsys(90, code, rest); }

Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Sink 0, the STM on, the self-test with mode 1: all answer 0.
void trace_self_test() {
    EXPECT_EQ(ask(req(257, {0})), req(257, {0}));
    EXPECT_EQ(ask(req(259, {1})), req(259, {0}));
    // 511, sub-command 3: kind 1, mode 1, 16-bit value, 32-bit value, padding to 21 bytes.
    Bytes test = {3, 1, 1, 0, 0, 0, 0, 0, 0};
    test.resize(17, 0);
    EXPECT_EQ(ask(req(511, test)), req(511, cat({le16(3), le16(0)})));
}

TEST(ZvdssDiag, SinkBlockAndSelfTestAnswer0AndTheCaptureReadsBack) {
    with_trace_diag([] {
        trace_self_test();
        // 304 sub-command 2 asking for 10,000 bytes: at most 4,000, the start of the capture.
        Bytes r = ask(req(304, cat({le16(2), Bytes(6, 0), {0x10, 0x27, 0, 0}})), 200);
        ASSERT_EQ(r.size(), 4020u);
        EXPECT_EQ(get16(r, 4), 2u);
        EXPECT_EQ(get16(r, 6), 0u);
        const uint32_t count = get32(r, 8);
        EXPECT_GT(count, 0u);
        EXPECT_LE(count, 4000u);
        const std::vector<uint32_t> capture = sim_trace::capture();
        ASSERT_GE(capture.size() * 4, count);
        EXPECT_EQ(0, memcmp(r.data() + 12, capture.data(), count));
        // 256: sink 0, STM on, hardware events off.
        EXPECT_EQ(ask(req(256)), req(256, {0, 1, 0}));
        // 261: the tracer on, hardware on, ready, initialised; 5 entities, 119 events.
        EXPECT_EQ(ask(req(261)), req(261, {0x0F, 5, 119, 0}));
    });
}

TEST(ZvdssDiag, TheDefaultEventsOfTheConfigurationWordShowIn261) {
    TraceSetup s;
    s.config_word = TRACER_CONFIG_MARKER << 16 | TRACER_CONFIG_DEFAULT_EVENTS;
    with_trace_diag([] { EXPECT_EQ(ask(req(261)), req(261, {0x0D, 0, 36, 0})); }, s);
}

TEST(ZvdssDiag, BadRequestsAndRefusedValues) {
    with_trace_diag([] {
        struct Case {
            Bytes request;
            Bytes response;
        } cases[] = {
            // USB block size 8: refused with status 4.
            {req(304, cat({le16(4), le16(0), {8, 0, 0, 0}})), req(304, cat({le16(4), le16(4)}))},
            // Bandwidth below 100: 4.
            {req(304, cat({le16(5), le16(0), {99, 0, 0, 0}})), req(304, cat({le16(5), le16(4)}))},
            // The funnel path of port 7 ("invalid") fails in the funnel driver.
            {req(511, {2, 7, 1}), req(511, cat({le16(2), le16(1)}))},
            // A short 511 sub-command: 7; an unknown one: 1.
            {req(511, {3, 1}), req(511, cat({le16(3), le16(7)}))},
            {req(511, {9}), req(511, cat({le16(9), le16(1)}))},
            // The tracer's 266 past the bitmap: zeros, not what lies beyond it.
            {req(266, le16(5)), req(266, cat({le16(5), Bytes(32, 0)}))},
            // 268 is not supported; 270 and 271 with another first field: 20.
            {req(268, Bytes(10, 0)), req(268, {129})},
            // The debug agent: source 0 is none (2); sub-command 2 runs nothing, every word -1.
            {req(510, {1, 0, 0, 0}), req(510, {2, 0, 0, 0, 0, 0})},
            {req(510, {2, 3, 0, 0}), req(510, Bytes(6, 0xFF))},
            // The tag's last 12 characters.
            {req(265), req(265, Bytes{'0', '0', '0', '0', '3', '2', '2', 'F', '1', '6', 'B', '4'})},
        };
        for (const Case &c : cases) EXPECT_EQ(ask(c.request), c.response);
        // Short requests: 21; codes no table row names: 19; unknown sub-command of 304: 1.
        EXPECT_EQ(ask(req(257))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(req(305, {1, 2, 3}))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(req(264, {1}))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(req(304, cat({le16(2), le16(0)})))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(req(314, {0}))[0], DIAG_BAD_CMD_F);
        EXPECT_EQ(ask(req(272))[0], DIAG_BAD_CMD_F);
        EXPECT_EQ(ask(req(304, cat({le16(6), Bytes(10, 0)})))[0], 1);
        EXPECT_EQ(ask(req(270, cat({le16(2), le16(0)})))[0], DIAG_BAD_PARM_F);
        // The event bitmap's first 16 bytes, then zeros.
        EXPECT_EQ(ask(req(267, {1, 105, 0, 0, 0})), req(267, {2}));
        Bytes bm = ask(req(266, le16(0)));
        ASSERT_EQ(bm.size(), 38u);
        EXPECT_EQ(bm[6 + 13], 0x02);   // bit 105
        EXPECT_EQ(Bytes(bm.begin() + 22, bm.end()), Bytes(16, 0));
        // The rate limit set and read back.
        EXPECT_EQ(ask(req(271, cat({le16(1), le16(0), {100, 0, 0, 0}}))), req(271, cat({le16(1), le16(0)})));
        EXPECT_EQ(ask(req(270, cat({le16(1), le16(0)}))), req(270, cat({le16(1), le16(0), {100, 0, 0, 0}})));
    });
}

TEST(ZvdssDiag, HardwareCommandsAnswerTheControlResults) {
    with_trace_diag([] {
        Bytes name(64, 0);
        memcpy(name.data(), "cti0", 4);
        // Map trigger 8 (there are 8): failure.
        EXPECT_EQ(ask(req(308, cat({name, {8, 0, 1}}))), req(308, {1}));
        EXPECT_EQ(ask(req(308, cat({name, {2, 3, 1}}))), req(308, {0}));
        Bytes q = ask(req(311, cat({name, {1}})));
        ASSERT_EQ(q.size(), 134u);
        EXPECT_EQ(q[4], 0);
        EXPECT_EQ(q[5], 8);
        EXPECT_EQ(q[6 + 8 + 3], 0x08);   // trigger 2, channel 3, byte-swapped
        EXPECT_EQ(ask(req(305, {0x30, 0x10, 0x00, 0x06, 1, 0, 0, 0})), req(305, {4}));
        EXPECT_EQ(ask(req(305, {0x20, 0x10, 0x00, 0x06, 1, 0, 0, 0})), req(305, {0}));
        // A name without its NUL stays within its 64 bytes.
        EXPECT_EQ(ask(req(310, Bytes(64, 'x'))), req(310, {1}));
    });
}

// The monitor (326) and the aggregator (327) by number.
TEST(ZvdssDiag, MonitorAndAggregatorCommandsReachTheirRegisters) {
    with_trace_diag([] {
        auto tpdm = [](uint16_t sub, Bytes rest) { return req(326, cat({le16(sub), rest})); };
        auto word = [](uint32_t n) { return in_dword(ZVDSS_TPDM_PHYS + 4 * n); };
        // Datasets 0x02 of monitor 0 on: its aggregator port 10 and funnel path too.
        EXPECT_EQ(ask(tpdm(2, {0, 0, 0, 0x02, 1})), req(326, cat({le16(2), le16(0)})));
        EXPECT_EQ(word(480), 0x1u);
        EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_PORT_CTRL(10)), 0x5u);
        EXPECT_EQ(in_dword(ZVDSS_FUNNEL3_PHYS + ZVDSS_FUNNEL_CTRL) & 0x1u, 0x1u);
        EXPECT_EQ(ask(tpdm(1, {0, 0, 0, 0})), req(326, cat({le16(1), le16(0)})));
        EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_PORT_CTRL(10)) & 0x1u, 0u);
        // Write then read group 2, index 5 (index at 6, group at 9, value at 12).
        EXPECT_EQ(ask(req(326, cat({le16(4), le16(5), {0, 2, 0, 0}, {0x78, 0x56, 0x34, 0x12}}))),
                  req(326, cat({le16(4), le16(0)})));
        EXPECT_EQ(word(677), 0x12345678u);
        EXPECT_EQ(ask(req(326, cat({le16(3), le16(5), {0, 2}}))),
                  req(326, cat({le16(3), le16(0), {0x78, 0x56, 0x34, 0x12}})));
        struct Case {
            Bytes request;
            Bytes response;
        } cases[] = {
            // An index past its group: -1; group 3: 3.
            {req(326, cat({le16(3), le16(200), {0, 0}})), req(326, cat({le16(3), le16(0xFFFF), Bytes(4, 0)}))},
            {req(326, cat({le16(3), le16(0), {0, 3}})), req(326, cat({le16(3), le16(3), Bytes(4, 0)}))},
            // Bit range 0..3 cleared; flag 2 set and read; a parameter of a dataset the monitor lacks: 2.
            {tpdm(5, {0, 0, 0, 0, 3, 0}), req(326, cat({le16(5), le16(0)}))},
            {tpdm(7, {0, 0, 0, 2, 0, 0, 1, 0, 0, 0}), req(326, cat({le16(7), le16(0)}))},
            {tpdm(6, {0, 0, 0, 2}), req(326, cat({le16(6), le16(0), {1, 0, 0, 0}}))},
            {tpdm(9, {0, 0, 0, 1, 0, 0, 1, 0, 0, 0}), req(326, cat({le16(9), le16(2)}))},
            // Monitor 1 has no name, 18 ("ddr") is not on this chip: -1 and 2.
            {tpdm(1, {0, 0, 1, 1}), req(326, cat({le16(1), le16(0xFFFF)}))},
            {tpdm(1, {0, 0, 18, 1}), req(326, cat({le16(1), le16(2)}))},
            // Aggregator 0's sync period; aggregator 4 ("nav") is not on this chip, 3 has no name.
            {req(327, cat({le16(1), le16(0), {0, 4, 0, 0}, {0x00, 0x10, 0, 0}})), req(327, cat({le16(1), le16(0)}))},
            {req(327, cat({le16(1), le16(0), {4, 0, 0, 0}, Bytes(4, 0)})), req(327, cat({le16(1), le16(2)}))},
            {req(327, cat({le16(1), le16(0), {3, 0, 0, 0}, Bytes(4, 0)})), req(327, cat({le16(1), le16(0xFFFF)}))},
        };
        for (const Case &c : cases) EXPECT_EQ(ask(c.request), c.response);
        EXPECT_EQ(word(490), 0xFFFFFFF0u);
        EXPECT_EQ(in_dword(ZVDSS_TPDA_PHYS + ZVDSS_TPDA_SYNC), 0x1000u | 12 * 128);
        // Unknown sub-commands: error 1; short requests: 21.
        EXPECT_EQ(ask(tpdm(10, Bytes(12, 0)))[0], 1);
        EXPECT_EQ(ask(req(327, cat({le16(2), Bytes(10, 0)})))[0], 1);
        EXPECT_EQ(ask(tpdm(4, {0, 0, 0, 0}))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(req(327, cat({le16(1), Bytes(4, 0)})))[0], DIAG_BAD_LEN_F);
    });
}

}  // namespace
