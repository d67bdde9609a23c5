// Requests from the host through the task: framing, dispatch to the tables,
// error responses, response packets and delayed-response ids, requests
// queued by other tasks and the peripheral's tables.
#include <gtest/gtest.h>

#include <cstring>

#include "diag_testing.h"

using namespace diag_testing;

namespace {

constexpr uint8_t kCmdSized = 200;    // answers with as many bytes as asked
constexpr uint8_t kCmdTwice = 201;    // commits its response twice
constexpr uint8_t kCmdUnknown = 202;  // in no table

void *sized(void *req, uint16_t len) {
    if (len != 5) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len);
    uint32_t n;
    std::memcpy(&n, static_cast<uint8_t *>(req) + 1, 4);
    auto *p = static_cast<uint8_t *>(diagpkt_alloc(kCmdSized, n));
    if (p != nullptr) std::memset(p + 1, 0x7E, n - 1);   // every byte escaped on the wire
    return p;
}

void *twice(void *, uint16_t) {
    void *p = diagpkt_alloc(kCmdTwice, 4);
    diagpkt_commit(p);
    diagpkt_commit(p);
    return nullptr;
}

const diagpkt_user_table_entry_type kEntries[] = {{kCmdSized, kCmdSized, sized, 0},
                                                  {kCmdTwice, kCmdTwice, twice, 0}};
diagpkt_user_table_type g_table = {0, 255, DIAGPKT_NO_SUBSYS, 2, DIAGPKT_PROC_LOCAL, 0,
                                   DIAGPKT_NOT_MODULE, kEntries};

Bytes sized_request(uint32_t n) {
    Bytes r = {kCmdSized};
    put32(r, n);
    return r;
}

TEST(DiagDispatch, AnUnregisteredCommandAnswers19WithItsFirst16Bytes) {
    with_diag([] {
        Bytes req;
        for (int i = 0; i < 40; ++i) req.push_back(uint8_t(kCmdUnknown + i));
        Bytes want = {DIAG_BAD_CMD_F};
        want.insert(want.end(), req.begin(), req.begin() + 16);
        EXPECT_EQ(ask(req), want);
        EXPECT_EQ(ask({kCmdUnknown}), (Bytes{DIAG_BAD_CMD_F, kCmdUnknown}));
        // A subsystem no table has, and a command of a known subsystem that
        // its tables do not cover.
        EXPECT_EQ(ask(subsys(99, 1))[0], DIAG_BAD_CMD_F);
        EXPECT_EQ(ask(subsys(18, 9999))[0], DIAG_BAD_CMD_F);
    });
}

TEST(DiagDispatch, ASubsystemRequestUnder4BytesAnswers21EchoingIt) {
    with_diag([] {
        EXPECT_EQ(ask({75, 18, 0}), (Bytes{DIAG_BAD_LEN_F, 75, 18, 0}));
        EXPECT_EQ(ask({128, 18}), (Bytes{DIAG_BAD_LEN_F, 128, 18}));
    });
}

TEST(DiagDispatch, AFrameWithABadCrcIsDroppedAndTheNextAnswered) {
    with_diag([] {
        Bytes wire = hdlc({kCmdUnknown, 1});
        wire[wire.size() - 2] ^= 0x01;   // the CRC's high byte
        const Bytes next = hdlc({kCmdUnknown, 2});
        wire.insert(wire.end(), next.begin(), next.end());
        std::vector<Bytes> got;
        for (Bytes &p : exchange_raw(wire))
            if (!is_message(p)) got.push_back(p);
        EXPECT_EQ(got, (std::vector<Bytes>{{DIAG_BAD_CMD_F, kCmdUnknown, 2}}));
    });
}

// A frame longer than any request is dropped up to its flag: a request
// inside it (no flag between) is never answered, however the filler's
// length falls on the receive buffer's, and the next frame is.
TEST(DiagDispatch, AnOverlongFrameIsDroppedWholeUpToItsFlag) {
    with_diag([] {
        for (const size_t filler : {size_t(8192), size_t(8193), size_t(9000), size_t(2 * 8192), size_t(40000)}) {
            SCOPED_TRACE(filler);
            Bytes wire(filler, 0x41);
            const Bytes hidden = hdlc({kCmdUnknown, 1});
            wire.insert(wire.end(), hidden.begin(), hidden.end());
            std::vector<Bytes> got;
            for (Bytes &p : exchange_raw(wire, 100))
                if (!is_message(p)) got.push_back(p);
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(ask({kCmdUnknown, 2}), (Bytes{DIAG_BAD_CMD_F, kCmdUnknown, 2}));
        }
    });
}

TEST(DiagDispatch, AnEscapeEndingOneReceiveBufferAppliesToTheFirstByteOfTheNext) {
    with_diag([] {
        const Bytes wire = hdlc({kCmdUnknown, 0x7E, 0x7D});
        // The frame is {202, 7D 5E, 7D 5D, CRC..., 7E}: cut after the first 7D.
        ASSERT_EQ(wire[1], 0x7D);
        ASSERT_EQ(wire[2], 0x5E);
        diag_host_send(wire.data(), 2);
        sleep_ms(20);
        diag_host_send(wire.data() + 2, wire.size() - 2);
        std::vector<Bytes> got;
        for (Bytes &p : received())
            if (!is_message(p)) got.push_back(p);
        EXPECT_EQ(got, (std::vector<Bytes>{{DIAG_BAD_CMD_F, kCmdUnknown, 0x7E, 0x7D}}));
    });
}

TEST(DiagDispatch, ResponsesOfUpTo8162BytesAreSentLongerOnesRefused) {
    with_diag([] {
        diagpkt_tbl_reg(&g_table);
        const Bytes big = ask(sized_request(DIAGPKT_MAX_RSP));
        ASSERT_EQ(big.size(), 8162u);
        EXPECT_EQ(big[0], kCmdSized);
        EXPECT_EQ(big[8161], 0x7E);
        diagpkt_stats_type before, after;
        diagpkt_get_stats(&before);
        EXPECT_TRUE(request(sized_request(DIAGPKT_MAX_RSP + 1)).empty());
        diagpkt_get_stats(&after);
        EXPECT_EQ(after.rsp_refused, before.rsp_refused + 1);
        // The service goes on answering.
        EXPECT_EQ(ask(sized_request(2)), (Bytes{kCmdSized, 0x7E}));
    });
}

TEST(DiagDispatch, ADoubleCommitSendsTheResponseOnce) {
    with_diag([] {
        diagpkt_tbl_reg(&g_table);
        EXPECT_EQ(request({kCmdTwice}, 100).size(), 1u);
    });
}

// The delayed-response test command 533 shows the id it was given.
uint16_t delayed_id_of_533() {
    Bytes req = {128, 18, 0x15, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(req, 1);
    const std::vector<Bytes> r = request(req);
    EXPECT_EQ(r.size(), 2u);   // the immediate one and the last
    return r.empty() ? 0 : get16(r[0], 8);
}

TEST(DiagDispatch, AfterFFFFTheDelayedIdStaysFFFFOrWrapsTo1AfterSubsystem50Command2) {
    with_diag([] {
        while (diagpkt_next_delayed_id() != 0xFFFE) {
        }
        EXPECT_EQ(delayed_id_of_533(), 0xFFFF);
        EXPECT_EQ(delayed_id_of_533(), 0xFFFF);   // wrap mode 0: stays
        const Bytes wrap = ask(subsys(50, 2));
        ASSERT_EQ(wrap.size(), 8u);
        EXPECT_EQ(get32(wrap, 4), 0u);
        EXPECT_EQ(ask(subsys(50, 1)), (Bytes{75, 50, 1, 0, 1, 0, 0, 0}));   // wrap mode 1
        EXPECT_EQ(delayed_id_of_533(), 0xFFFF);
        EXPECT_EQ(delayed_id_of_533(), 1);
        EXPECT_EQ(get32(ask(subsys(50, 2)), 4), 1u);   // one wrap
    });
}

struct Caught {
    int calls = 0;
    Bytes rsp;
};

void catch_response(const void *rsp, uint32_t length, void *param) {
    auto *c = static_cast<Caught *>(param);
    ++c->calls;
    if (rsp) c->rsp.assign(static_cast<const uint8_t *>(rsp), static_cast<const uint8_t *>(rsp) + length);
}

TEST(DiagDispatch, AQueuedRequestsResponseGoesToItsCallbackNotToTheHost) {
    with_diag([] {
        Caught c, none;
        const uint8_t req[] = {75, 50, 3, 0};
        EXPECT_EQ(diag_queue_request(req, sizeof req, catch_response, &c), 1);
        EXPECT_TRUE(request({kCmdUnknown}, 50).size() == 1);   // only its own answer
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.rsp, (Bytes{75, 50, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // An error response goes to the callback too.
        const uint8_t bad[] = {kCmdUnknown};
        EXPECT_EQ(diag_queue_request(bad, 1, catch_response, &none), 1);
        sleep_ms(50);
        EXPECT_EQ(none.rsp, (Bytes{DIAG_BAD_CMD_F, kCmdUnknown}));
        EXPECT_EQ(diag_queue_request(nullptr, 4, catch_response, &c), 0);
        EXPECT_EQ(diag_queue_request(req, 0, catch_response, &c), 0);
    });
}

std::vector<Bytes> g_forwarded;
void forward(const void *req, uint16_t len) {
    g_forwarded.emplace_back(static_cast<const uint8_t *>(req), static_cast<const uint8_t *>(req) + len);
}

Bytes ctrl(uint32_t id, const Bytes &data) {
    Bytes b;
    put32(b, id);
    put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A table of the peripheral: version, command, subsystem, count, processor,
// then {first, last, 0} per entry.
Bytes peripheral_table(uint16_t cmd, uint16_t subsys, uint16_t first, uint16_t last) {
    Bytes d;
    put32(d, 1);
    put16(d, cmd);
    put16(d, subsys);
    put16(d, 1);
    put16(d, 1);
    put16(d, first);
    put16(d, last);
    put32(d, 0);
    return ctrl(1, d);
}

TEST(DiagDispatch, RequestsOnlyThePeripheralsTablesCoverGoToThePeripheral) {
    with_diag([] {
        g_forwarded.clear();
        diagpkt_set_forward(forward);
        diagpkt_peripheral_info info = {{0x77, 0x28}, 0, 1, 0};
        diagpkt_set_peripheral_info(&info);
        const Bytes t = peripheral_table(255, 44, 0, 9);
        diagpkt_ctrl_msg(t.data(), uint32_t(t.size()), 0);
        EXPECT_EQ(diagpkt_peripheral_tbl_count(), 1u);
        EXPECT_TRUE(request(subsys(44, 3)).empty());   // the peripheral answers it
        EXPECT_EQ(g_forwarded, (std::vector<Bytes>{subsys(44, 3)}));
        EXPECT_EQ(ask(subsys(44, 10))[0], DIAG_BAD_CMD_F);
        // A peripheral that goes takes its tables with it.
        info.connected = 0;
        diagpkt_set_peripheral_info(&info);
        EXPECT_EQ(diagpkt_peripheral_tbl_count(), 0u);
        EXPECT_EQ(ask(subsys(44, 3))[0], DIAG_BAD_CMD_F);
        diagpkt_set_forward(nullptr);
    });
}

TEST(DiagDispatch, VersionCommandsAreAnsweredHereUnlessThePeripheralsTablesCoverThem) {
    with_diag([] {
        g_forwarded.clear();
        diagpkt_set_forward(forward);
        // Forwarding does not compress (mode 0): the version commands would
        // go to the peripheral, whose tables do not have them.
        diagpkt_peripheral_info info = {{0x77, 0x28}, 0, 1, 0};
        diagpkt_set_peripheral_info(&info);
        EXPECT_EQ(ask({0}).size(), 55u);
        EXPECT_EQ(ask({124})[0], 124);
        EXPECT_TRUE(g_forwarded.empty());
        const Bytes t = peripheral_table(255, DIAGPKT_NO_SUBSYS, 0, 0);
        diagpkt_ctrl_msg(t.data(), uint32_t(t.size()), 0);
        EXPECT_TRUE(request({0}).empty());
        EXPECT_EQ(g_forwarded, (std::vector<Bytes>{{0}}));
        info.connected = 0;
        diagpkt_set_peripheral_info(&info);
        diagpkt_set_forward(nullptr);
    });
}

TEST(DiagDispatch, ControlMessagesThatDoNotHoldTogetherAreRefusedNotFatal) {
    with_diag([] {
        // A length past the end, a table whose size disagrees with its count,
        // a record too short for its header: each is refused and the next
        // buffer is still read.
        Bytes past = ctrl(8, {1, 2});
        past[4] = 200;
        diagpkt_ctrl_msg(past.data(), uint32_t(past.size()), 0);
        Bytes t = peripheral_table(255, 44, 0, 9);
        t.push_back(0);
        t[4] += 1;
        diagpkt_ctrl_msg(t.data(), uint32_t(t.size()), 0);
        const uint8_t stub[] = {1, 0, 0};
        diagpkt_ctrl_msg(stub, sizeof stub, 0);
        EXPECT_EQ(diagpkt_peripheral_tbl_count(), 0u);
        const Bytes good = peripheral_table(255, 44, 0, 9);
        diagpkt_ctrl_msg(good.data(), uint32_t(good.size()), 0);
        EXPECT_EQ(diagpkt_peripheral_tbl_count(), 1u);
        EXPECT_EQ(ask({kCmdUnknown})[0], DIAG_BAD_CMD_F);
    });
}

}  // namespace
