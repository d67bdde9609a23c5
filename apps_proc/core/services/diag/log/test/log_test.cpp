// Log records, masks and the host's log commands, as the host sees them
// through the diagnostic task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "diag_testing.h"
#include "diagbuf.h"
#include "diagpkt.h"
#include "log.h"
#include "diag_module.h"
#include "memory_map_testing.h"
#include "sim_chip.h"
#include "zvrt_mem.h"
#include "msg.h"

using namespace diag_testing;

namespace {

// Item 0x123 is 291, so its bit is bit 3 of byte 36 in the equipment's bitmap (291 = 36 * 8 + 3).
constexpr uint16_t kCode = 0x1123;   // equipment 1, item 0x123

// Matches a part of a text, so a test pins the numbers or the phrase it cares about and not the
// whole wording.
bool contains(const std::vector<std::string> &texts, const std::string &part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

// {115, 0, 0, 0, operation, ...}
Bytes config(uint32_t op, const Bytes &rest = {}) {
    // The operation is appended as a 32-bit word, low byte first, so rest starts at byte 8 of the
    // request.
    Bytes b = {115, 0, 0, 0};
    put32(b, op);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Operation 3: equipment e takes count items of bits.
Bytes set_equipment(uint32_t e, uint32_t count, const Bytes &bits) {
    // Nothing here compares count with the size of bits: a test can pass too short a bitmap on
    // purpose to see it refused. Equipment 13 with 10 items and two bitmap bytes gives a request
    // of 8 + 8 + 2 = 18 bytes.
    Bytes rest;
    put32(rest, e);
    put32(rest, count);
    rest.insert(rest.end(), bits.begin(), bits.end());
    return config(3, rest);
}

void enable(uint16_t code) {
    // (item + 8) / 8 equals item / 8 + 1, just enough bytes to hold the item's bit. For 0x1123
    // that is 299 / 8 = 37 bytes, the bit being in the last one, byte 36.
    Bytes bits(((code & 0xFFF) + 8) / 8, 0);
    // The low three bits of the code are those of the item, so code & 7 is the bit number, counted
    // from the least significant: 0x1123 gives 1 << 3 = 0x08.
    bits[(code & 0xFFF) / 8] = uint8_t(1u << (code & 7));
    // Items count from 0, so reaching item n takes a count of n + 1.
    const Bytes r = ask(set_equipment(code >> 12, (code & 0xFFF) + 1, bits));
    // A failed ASSERT returns from this helper and not from the calling test, which runs on with
    // the code possibly still disabled. The first failure reported is then the one to look at.
    ASSERT_GE(r.size(), 12u);
    ASSERT_EQ(r[0], 115);
    ASSERT_EQ(log_status(code), 1);
}

// Keeps plain log packets, which start with 16, and those behind the 8-byte id prefix, which start
// with 152 and have the 16 at byte 8. The prefix stays in the returned packet, so every offset in
// such a packet is 8 higher.
std::vector<Bytes> logs(const std::vector<Bytes> &packets) {
    std::vector<Bytes> out;
    for (const Bytes &p : packets)
        if (!p.empty() && (p[0] == 16 || (p[0] == 152 && p.size() > 8 && p[8] == 16))) out.push_back(p);
    return out;
}

// Leaves the header as log_alloc filled it and writes the payload alone. A length below the header
// size would wrap the subtraction, but log_alloc answers null for it and the fill is skipped. The
// caller still has to commit the record.
void *alloc_filled(uint16_t code, uint32_t length, uint8_t fill) {
    auto *r = static_cast<uint8_t *>(log_alloc(code, length));
    if (r) std::memset(r + LOG_HDR_SIZE, fill, length - LOG_HDR_SIZE);
    return r;
}

}  // namespace

TEST(DiagLog, AllocationLengthsAtTheLimits) {
    with_diag([] {
        EXPECT_EQ(ask({125, 5, 0, 0, 0x1F, 0, 0, 0})[0], 125);
        enable(kCode);
        // Takes the packets sent so far, so that the counts below cover just what follows.
        received();
        // 12 is the bare header: a record without payload is refused, and without a message, as
        // the search for " 12 " below confirms.
        EXPECT_EQ(log_alloc(kCode, LOG_HDR_SIZE), nullptr);
        EXPECT_EQ(log_alloc(kCode, 6173), nullptr);
        void *big = alloc_filled(kCode, 6172, 0x5A);
        ASSERT_NE(big, nullptr);
        log_commit(big);
        const std::vector<Bytes> packets = received(500);
        const std::vector<std::string> texts = message_texts(packets);
        // Only the oversized one is reported, with both numbers.
        EXPECT_TRUE(contains(texts, "6177")) << ::testing::PrintToString(texts);
        // The numbers in the text include the 4 bytes in front of the record: 6173 + 4 = 6177 was
        // asked for, 6172 + 4 = 6176 is the limit.
        EXPECT_TRUE(contains(texts, "6176"));
        EXPECT_FALSE(contains(texts, " 12 "));
        const std::vector<Bytes> l = logs(packets);
        ASSERT_EQ(l.size(), 1u);
        // The record starts at byte 4 of the packet, so its length is at 4, its code at 6 and its
        // time stamp at 8 and 12.
        ASSERT_EQ(l[0].size(), 6176u);
        EXPECT_EQ(l[0][1], 0);                 // no more to follow
        EXPECT_EQ(get16(l[0], 2), 6172);       // the record's length
        EXPECT_EQ(get16(l[0], 4), 6172);       // its header's length
        EXPECT_EQ(get16(l[0], 6), kCode);
        EXPECT_NE(get32(l[0], 8) | get32(l[0], 12), 0u);   // the time stamp
        EXPECT_EQ(l[0].back(), 0x5A);
    });
}

TEST(DiagLog, ALogDisabledBetweenCommitAndDrainIsDropped) {
    with_diag([] {
        ask(config(1));   // a host is there
        // Sets the bits directly instead of asking the host's way, and for two codes, so that one
        // can be switched off later while the other shows that draining still works.
        log_set_mask_bit(kCode, 1, 0, MSG_STREAM_ID);
        log_set_mask_bit(0x1124, 1, 0, MSG_STREAM_ID);
        // This thread runs ahead of the diagnostic task: nothing is drained
        // until it waits.
        void *a = alloc_filled(kCode, 20, 1);
        void *b = alloc_filled(0x1124, 20, 2);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        log_commit(a);
        log_commit(b);
        // Both records are already committed here. The code is checked again when they are
        // drained, which is what must drop the first one.
        log_set_mask_bit(kCode, 0, 0, MSG_STREAM_ID);
        EXPECT_EQ(log_status(kCode), 0);
        EXPECT_EQ(log_alloc(kCode, 20), nullptr);
        // Waiting in received lets the diagnostic task run, so the drain happens here, after the
        // mask change.
        const std::vector<Bytes> l = logs(received(500));
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(get16(l[0], 6), 0x1124);
        // Disabled: nothing is allocated or submitted.
        uint8_t rec[20] = {};
        // log_submit takes the length and the code from the record itself, so both must be set
        // before the call.
        log_set_length(rec, sizeof rec);
        log_set_code(rec, kCode);
        EXPECT_EQ(log_submit(rec), 0);
        log_set_code(rec, 0x1124);
        EXPECT_EQ(log_submit(rec), 1);
        EXPECT_EQ(logs(received(500)).size(), 1u);
    });
}

TEST(DiagLog, ALogWithAnIdLeavesBehindItsPrefixInOneFrame) {
    with_diag([] {
        enable(kCode);
        received();
        const uint32_t id = 0xCAFE0001;
        void *r = log_alloc_ext(kCode, 16, 1, &id);
        ASSERT_NE(r, nullptr);
        log_commit(r);
        // Version 1 needs an id, and version 2 does not exist: both allocations answer null
        // although the code is enabled.
        EXPECT_EQ(log_alloc_ext(kCode, 16, 1, nullptr), nullptr);
        EXPECT_EQ(log_alloc_ext(kCode, 16, 2, &id), nullptr);
        // One byte of payload is the least that a record with an id may have.
        uint8_t rec[LOG_HDR_SIZE + 1] = {};
        log_set_length(rec, sizeof rec);
        log_set_code(rec, kCode);
        EXPECT_EQ(log_submit_ext(rec, 1, &id), 1);
        log_set_length(rec, LOG_HDR_SIZE);
        EXPECT_EQ(log_submit_ext(rec, 1, &id), 0);   // an id needs a payload
        EXPECT_EQ(log_submit(rec), 1);
        // Three records are expected: the one allocated with an id, the one submitted with an id
        // and the plain one. The refused submission must leave nothing behind.
        const std::vector<Bytes> l = logs(received(500));
        ASSERT_EQ(l.size(), 3u);
        for (int i = 0; i < 2; ++i) {
            // The id follows the four bytes 152, 1, 1, 0 with its low byte first: 0xCAFE0001 is
            // sent as 01 00 FE CA.
            EXPECT_EQ(Bytes(l[i].begin(), l[i].begin() + 8), (Bytes{152, 1, 1, 0, 0x01, 0x00, 0xFE, 0xCA}));
            // The code is at byte 6 of a plain log packet, here moved by the 8 bytes of the
            // prefix.
            EXPECT_EQ(get16(l[i], 8 + 6), kCode);
        }
        EXPECT_EQ(l[2][0], 16);
        // A bare header is accepted by log_submit, while log_alloc refuses that length.
        EXPECT_EQ(l[2].size(), 4u + LOG_HDR_SIZE);
    });
}

TEST(DiagLog, Request93WithCount0AnswersTheValidItemsOfEquipment1) {
    with_diag([] {
        const Bytes r = ask({93, 0, 0});
        // The highest item is 3210, so the count is 3211 and the bitmap takes 3210 / 8 + 1 = 402
        // bytes, after 3 bytes of request code and count.
        ASSERT_EQ(r.size(), 405u);
        EXPECT_EQ(r[0], 93);
        EXPECT_EQ(get16(r, 1), 3211);
        // The build's items, most significant bit first: 0x15F and 0x5A8.
        EXPECT_EQ(r[3 + 0x15F / 8], 0x80 >> (0x15F % 8));
        // 0x5A8 is 1448 = 181 * 8 + 0, so byte 181 of the bitmap must be exactly 0x80. Likewise
        // 0x15F is 351 = 43 * 8 + 7, giving 0x01 in byte 43.
        EXPECT_EQ(r[3 + 0x5A8 / 8], 0x80 >> (0x5A8 % 8));
        // A count not backed by its bytes is refused.
        EXPECT_EQ(ask({93, 16, 0, 0xFF})[0], DIAG_BAD_PARM_F);
        // Items 0..15, most significant bit first: 0x80 0x01 sets 0 and 15.
        EXPECT_EQ(ask({93, 16, 0, 0x80, 0x01}), (Bytes{93}));
        // The run-time mask counts bits from the least significant, so the request's bits must be
        // reversed within each byte. Copied as they are, 0x80 0x01 would enable items 7 and 8
        // instead of 0 and 15.
        EXPECT_EQ(log_status(0x1000), 1);
        EXPECT_EQ(log_status(0x1001), 0);
        EXPECT_EQ(log_status(0x100F), 1);
        EXPECT_EQ(log_status(0x1010), 0);
    });
}

TEST(DiagLog, Request15With0x1EnablesOnlyItem0OfEquipment1) {
    with_diag([] {
        // Enabled first, so that the test can see the request clear a bit far beyond the 32 it
        // carries.
        enable(0x1400);
        EXPECT_EQ(ask({15, 0x01, 0, 0, 0}), (Bytes{15}));
        EXPECT_EQ(log_status(0x1000), 1);
        // 0x101F and 0x1020 are the last item the 32 bits cover and the first one past them;
        // 0x1C8A is the equipment's highest item, 3210.
        for (uint16_t c : {0x1001, 0x101F, 0x1020, 0x1400, 0x1C8A}) EXPECT_EQ(log_status(c), 0) << c;
        EXPECT_EQ(ask({15, 0x01, 0, 0})[0], DIAG_BAD_PARM_F);
    });
}

TEST(DiagLog, TheConfigurationOperations) {
    with_diag([] {
        const Bytes items = ask(config(1));
        // One 32-bit highest item for each of the 16 equipments follows the 12-byte head, at 12 +
        // 4 * equipment.
        ASSERT_EQ(items.size(), 12u + 64);
        EXPECT_EQ(get32(items, 12 + 4 * 1), 3210u);
        EXPECT_EQ(get32(items, 12 + 4 * 10), 906u);
        EXPECT_EQ(get32(items, 12 + 4 * 11), 769u);
        EXPECT_EQ(get32(items, 12 + 4 * 13), 511u);
        EXPECT_EQ(get32(items, 12 + 4 * 14), 0u);
        Bytes e13;
        put32(e13, 13);
        const Bytes valid = ask(config(2, e13));
        // The equipment and a count precede the bitmap, which has 511 / 8 + 1 = 64 bytes for
        // equipment 13.
        ASSERT_EQ(valid.size(), 12u + 8 + 64);
        Bytes e14;
        put32(e14, 14);
        EXPECT_EQ(ask(config(2, e14))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(config(7))[0], DIAG_BAD_PARM_F);
        // Equipment 13: items 0..9 from the bitmap (bits past the count 0).
        const Bytes set = ask(set_equipment(13, 10, {0xFF, 0xFF}));
        ASSERT_EQ(set.size(), 12u + 8 + 2);
        EXPECT_EQ(get32(set, 16), 10u);
        EXPECT_EQ(log_status(0xD009), 1);
        EXPECT_EQ(log_status(0xD00A), 0);
        const Bytes got = ask(config(4, e13));
        ASSERT_EQ(got.size(), 12u + 8 + 64);
        // The answer covers the whole equipment, 511 + 1 items, and not the 10 set before.
        EXPECT_EQ(get32(got, 16), 512u);
        EXPECT_EQ(got[20], 0xFF);
        // The second byte was sent as 0xFF, but a count of 10 leaves just items 8 and 9 of it:
        // 0x03.
        EXPECT_EQ(got[21], 0x03);
        // A count not backed by its bitmap changes nothing.
        EXPECT_EQ(ask(set_equipment(13, 64, {0}))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(log_status(0xD009), 1);
        // Operation 0 clears every mask.
        EXPECT_EQ(ask(config(0)).size(), 12u);
        EXPECT_EQ(log_status(0xD000), 0);
        // The per-processor queries.
        EXPECT_EQ(ask(subsys(18, 523)).size(), 69u);
        Bytes q = subsys(18, 521);
        put32(q, 1);
        q.push_back(1);
        // 402 is again the bitmap size of equipment 1, as in the answer to request 93.
        EXPECT_EQ(ask(q).size(), 10u + 402);
        q[8] = 2;
        EXPECT_EQ(ask(q)[0], DIAG_BAD_PARM_F);
    });
}

TEST(DiagLog, APeripheralsMaskMessageOfTheWrongLengthIsReportedAndChangesNothing) {
    with_diag([] {
        EXPECT_EQ(ask({125, 5, 0, 0, 0x1F, 0, 0, 0})[0], 125);
        enable(kCode);
        received();
        // {9, length, stream 1, status 3, equipment 1, 32-bit highest item,
        // 32-bit byte count 4, bitmap} with one byte of the bitmap missing.
        Bytes msg;
        // The length counts what follows the first two words: 3 + 4 + 4 + 3 = 14. It agrees with
        // the bytes given, so the refusal comes from the bitmap being shorter than the byte count
        // of 4 inside.
        put32(msg, 9);
        put32(msg, 14);
        msg.insert(msg.end(), {1, 3, 1});
        put32(msg, 3210);
        put32(msg, 4);
        msg.insert(msg.end(), {0xFF, 0xFF, 0xFF});
        diagpkt_ctrl_msg(msg.data(), uint32_t(msg.size()), 0);
        EXPECT_EQ(log_status(kCode), 1);
        // The bytes that did arrive would have set item 0: the message must be refused before any
        // of them is applied.
        EXPECT_EQ(log_status(0x1000), 0);
        EXPECT_TRUE(contains(message_texts(received(500)), "log mask message 9 of 14 bytes refused"));
        // Whole, it sets items 0..31 of equipment 1 and clears the rest.
        msg[4] = 15;
        // Byte 4 is the low byte of the length word, so the message now says 15 and carries the
        // fourth bitmap byte.
        msg.push_back(0xFF);
        diagpkt_ctrl_msg(msg.data(), uint32_t(msg.size()), 0);
        EXPECT_EQ(log_status(0x1000), 1);
        EXPECT_EQ(log_status(0x101F), 1);
        EXPECT_EQ(log_status(kCode), 0);
    });
}

TEST(DiagLog, LogsOnDemand) {
    with_diag([] {
        // Static, so that the lambda can write it without a capture and still convert to a plain
        // function pointer.
        static uint16_t asked;
        auto cb = [](uint16_t code) -> uint8_t {
            asked = code;
            return 7;
        };
        EXPECT_EQ(log_on_demand_register(0x1500, cb), 1);
        EXPECT_EQ(log_on_demand_register(0x1500, cb), 1);   // there already
        // Fills the table with 0x1500 to 0x153F, 64 codes. Had the repeated registration above
        // taken a second slot, the last one here would fail.
        for (uint16_t i = 1; i < LOG_ON_DEMAND_SLOTS; ++i) EXPECT_EQ(log_on_demand_register(0x1500 + i, cb), 1);
        EXPECT_EQ(log_on_demand_register(0x1600, cb), 0);   // the 65th
        EXPECT_EQ(ask({120, 0x05, 0x15}), (Bytes{120, 0x05, 0x15, 7}));
        EXPECT_EQ(asked, 0x1505);
        EXPECT_EQ(ask({120, 0x00, 0x16}), (Bytes{120, 0x00, 0x16, 1}));   // none registered
        EXPECT_EQ(log_on_demand_unregister(0x1505), 1);
        EXPECT_EQ(log_on_demand_unregister(0x1505), 0);
        // The removed row's slot can be taken again, by the code that was refused while the table
        // was full.
        EXPECT_EQ(log_on_demand_register(0x1600, cb), 1);
    });
}

TEST(DiagLog, AddAndRemoveKeepTheOneTableAndItsFirstHandlers) {
    EXPECT_EQ(log_on_demand_add(0x1700, [](uint16_t) -> uint8_t { return 3; }), 0) << "before the service is up";
    EXPECT_EQ(log_on_demand_remove(0x1700), 0);
    with_diag([] {
        EXPECT_EQ(log_on_demand_add(0x1501, [](uint16_t) -> uint8_t { return 3; }), 1);
        // Answers 1 because the code is in the table, not because the new handler was taken: the
        // host still gets 3 and not 9.
        EXPECT_EQ(log_on_demand_add(0x1501, [](uint16_t) -> uint8_t { return 9; }), 1);
        EXPECT_EQ(ask({120, 0x01, 0x15}), (Bytes{120, 0x01, 0x15, 3})) << "the first handler answers";
        EXPECT_EQ(log_on_demand_unregister(0x1501), 1) << "one table under both names";
        EXPECT_EQ(log_on_demand_remove(0x1501), 0);
        EXPECT_EQ(ask({120, 0x01, 0x15}), (Bytes{120, 0x01, 0x15, 1}));
    });
}

TEST(DiagLog, AFlushClearsTheMasksOnceTheLastCommittedLogIsDrained) {
    with_diag([] {
        enable(kCode);
        received();
        void *r = alloc_filled(kCode, 20, 3);
        log_commit(r);
        // This thread has not waited since the commit, so the record is still undrained and the
        // flush must stay pending.
        log_flush_begin();
        EXPECT_EQ(log_state(), 2);
        EXPECT_EQ(log_alloc(kCode, 20), nullptr);   // only ready allocates
        // The record still goes out: the masks are cleared after it is drained, since clearing
        // them earlier would have it dropped as disabled.
        EXPECT_EQ(logs(received(500)).size(), 1u);
        EXPECT_EQ(log_state(), 1);
        EXPECT_EQ(log_status(kCode), 0);
        // Nothing pending: a flush has nothing to wait for.
        log_flush_begin();
        EXPECT_EQ(log_state(), 1);
    });
}

// Subsystem 18 command 98 runs the configuration operations for a stream
// or preset id: only id 1 exists.
TEST(DiagLog, TheConfigurationOperationsWithAStreamOrPresetId) {
    with_diag([] {
        auto with_id = [](uint8_t id_type, uint8_t op, uint8_t id, const Bytes &rest) {
            Bytes b = subsys(18, 98, {id_type, op, id, 0});
            b.insert(b.end(), rest.begin(), rest.end());
            return b;
        };
        // Equipment 13, 3 items, bitmap 0x05: items 0 and 2 on, item 1 off.
        Bytes set;
        put32(set, 13);
        put32(set, 3);
        set.push_back(0x05);
        for (uint8_t id_type : {1, 2}) {
            const Bytes r = ask(with_id(id_type, 3, 1, set));
            ASSERT_EQ(r.size(), 12u + 8 + 1) << int(id_type);
            // The answer repeats the first 8 bytes of the request, followed by four zero bytes;
            // the equipment, the count and the bitmap come after that.
            EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{75, 18, 98, 0, id_type, 3, 1, 0, 0, 0, 0, 0}));
            EXPECT_EQ(get32(r, 12), 13u);
            EXPECT_EQ(r[20], 0x05);
        }
        EXPECT_EQ(log_status(0xD000), 1);
        EXPECT_EQ(log_status(0xD001), 0);
        EXPECT_EQ(log_status(0xD002), 1);
        Bytes e13;
        put32(e13, 13);
        const Bytes got = ask(with_id(1, 4, 1, e13));
        ASSERT_EQ(got.size(), 12u + 8 + 64);
        EXPECT_EQ(got[20], 0x05);
        // Another id, another id type, a short request: error 20, nothing changes.
        for (const Bytes &bad : {with_id(1, 0, 2, {}), with_id(3, 0, 1, {}), subsys(18, 98, {1, 0, 1})})
            EXPECT_EQ(ask(bad)[0], DIAG_BAD_PARM_F);
        // Each refused request carried operation 0, which clears the masks when taken, so a bit
        // still set shows that none of them ran.
        EXPECT_EQ(log_status(0xD000), 1);
        EXPECT_EQ(ask(with_id(2, 0, 1, {})).size(), 12u);
        EXPECT_EQ(log_status(0xD000), 0);
    });
}

namespace {

// A module of 64 KB at 0x70000000 backed by the start of the module pool.
constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
// Data starts 16 KB into the module, at 0x70004000. kModEnd is the last address inside,
// 0x7000FFFF, not the one after it.
constexpr uint32_t kModData = kModVa + 0x4000, kModEnd = kModVa + kModSize - 1;
TX_THREAD *g_module_thread;

// Answers 0 for other threads, so that just the test's own thread counts as running in the module.
int resolve_module(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_module_thread) return 0;
    *out = {kModVa, kModData - 1, kModData, kModEnd, 0, 0, 1};
    return 1;
}

// Gives the test its own view of module memory through the physical address: 0x70004100 is at
// 0x81B46100. It checks no range, so va must lie inside the module.
uint8_t *mod(uint32_t va) { return static_cast<uint8_t *>(sim_phys_to_virt(kModPa + (va - kModVa))); }

int32_t module_call(uint32_t id, uint32_t w0, uint32_t w1 = 0, uint32_t a0 = 0) {
    return diag_module_dispatch(id, w0, w1, a0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace

// The module entries of logs and events: a record a module built, its
// header fields set in its memory, the code's status, events with and
// without payload; a pointer outside the module is refused.
TEST(DiagLog, ModuleEntriesForLogsAndEvents) {
    with_diag([] {
        kernel_boot_test::memory_map_up(0x81900000);
        ASSERT_EQ(zvrt_asid_alloc(), 1);
        ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
        ASSERT_EQ(zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, 14, 7, 1), 0);
        // The test's thread plays the module's. It must be known before the resolver is set, which
        // compares against it.
        g_module_thread = tx_thread_identify();
        zvrt_user_space_resolver_set(resolve_module);
        constexpr uint16_t kCode = 0x10C0;
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_STATUS, kCode), -1);
        enable(kCode);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_STATUS, kCode), 0);
        const uint32_t rec = kModData + 0x100;
        std::memset(mod(rec), 0, 20);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SET_LENGTH, rec, 20), 0);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SET_CODE, rec, kCode), 0);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SET_TIME, rec), 0);
        // Read back from the module's memory, where the length is at byte 0 and the code at bytes
        // 2 and 3, low byte first.
        EXPECT_EQ(mod(rec)[0], 20);
        EXPECT_EQ(mod(rec)[2] | mod(rec)[3] << 8, kCode);
        std::memcpy(mod(rec + 12), "modlog!!", 8);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SUBMIT, rec), 0);
        const std::vector<Bytes> l = logs(received(500));
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(Bytes(l[0].end() - 8, l[0].end()), (Bytes{'m', 'o', 'd', 'l', 'o', 'g', '!', '!'}));
        // Kernel memory, a null record, a record too long: refused.
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SUBMIT, 0x8160B000), -1);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SUBMIT, 0), -1);
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SET_LENGTH, 0x8160B000, 20), -1);
        // Makes the length 65535. The entry checks the header it copied against LOG_MAX_RECORD
        // before it allocates or copies the record.
        mod(rec)[0] = 0xFF;
        mod(rec)[1] = 0xFF;
        EXPECT_EQ(module_call(DIAG_MODULE_LOG_SUBMIT, rec), -1);
        // Events.
        const uint32_t before = event_testing_count_of(1500);
        EXPECT_EQ(module_call(DIAG_MODULE_EVENT, 1500), 0);
        std::memcpy(mod(kModData), "\x01\x02\x03", 3);
        EXPECT_EQ(module_call(DIAG_MODULE_EVENT_PAYLOAD, 1500, 3, kModData), 0);
        EXPECT_EQ(event_testing_count_of(1500), before + 2);
        event_testing_record r{};
        ASSERT_EQ(event_testing_get(event_testing_count() - 1, &r), 0);
        EXPECT_EQ(r.length, 3u);
        EXPECT_EQ(r.payload[2], 3u);
        EXPECT_EQ(module_call(DIAG_MODULE_EVENT_PAYLOAD, 1500, 3, 0x8160B000), -1);
        EXPECT_EQ(module_call(DIAG_MODULE_EVENT_PAYLOAD, 1500, 3, 0), -1);
        // The two refused payloads, one in kernel memory and one null, must not have counted as
        // events.
        EXPECT_EQ(event_testing_count_of(1500), before + 2);
        // The resolver is set outside this test's scope and would otherwise go on comparing with
        // this test's thread.
        zvrt_user_space_resolver_set(nullptr);
    });
}
