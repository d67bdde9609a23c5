// Event reports as the host receives them from the diagnostic task.
#include <gtest/gtest.h>

#include <vector>

#include "diag.h"
#include "diag_testing.h"
#include "event.h"
#include "event_testing.h"

using namespace diag_testing;

namespace {

struct Event {
    uint16_t id;
    bool truncated;
    uint8_t length_code;
    uint64_t ts;               // the 8 bytes, or bits 8..23 when truncated
    Bytes payload;
    bool length_byte;
};

// The events of a report packet {96, 16-bit length, events}.
std::vector<Event> events_of(const Bytes &p) {
    std::vector<Event> out;
    if (p.size() < 3 || p[0] != 96) return out;
    EXPECT_EQ(get16(p, 1), p.size() - 3);
    size_t at = 3;
    while (at + 2 <= p.size()) {
        Event e{};
        const uint16_t w = get16(p, at);
        at += 2;
        e.id = w & 0xFFF;
        e.truncated = w & 0x8000;
        e.length_code = uint8_t((w >> 13) & 3);
        if (e.truncated) {
            e.ts = get16(p, at);
            at += 2;
        } else {
            e.ts = uint64_t(get32(p, at)) | uint64_t(get32(p, at + 4)) << 32;
            at += 8;
        }
        size_t n = e.length_code;
        if (e.length_code == 3) {
            e.length_byte = true;
            n = p[at++];
        }
        e.payload.assign(p.begin() + long(at), p.begin() + long(at + n));
        at += n;
        out.push_back(e);
    }
    EXPECT_EQ(at, p.size());
    return out;
}

// Reports among packets, in order; prefixed reports keep their 8 bytes.
std::vector<Bytes> reports(const std::vector<Bytes> &packets) {
    std::vector<Bytes> out;
    for (const Bytes &p : packets)
        if (!p.empty() && (p[0] == 96 || (p[0] == 152 && p.size() > 8 && p[8] == 96))) out.push_back(p);
    return out;
}

std::vector<Event> all_events(const std::vector<Bytes> &packets) {
    std::vector<Event> out;
    for (const Bytes &r : reports(packets)) {
        const Bytes body = r[0] == 152 ? Bytes(r.begin() + 8, r.end()) : r;
        for (const Event &e : events_of(body)) out.push_back(e);
    }
    return out;
}

// Reports on; the start-up event the service queued (when it is still
// there) goes out first.
void reporting_on() {
    ASSERT_EQ(ask({96, 1}), (Bytes{96, 0, 0}));
    const std::vector<Event> startup = all_events(received(1500));
    ASSERT_LE(startup.size(), 1u);
    if (!startup.empty()) {
        EXPECT_EQ(startup[0].id, DIAG_EVENT_STARTED);
    }
}

}  // namespace

TEST(DiagEvent, TenLostToAFullHeapAreReportedByADropEventAheadOfTheNextSuccess) {
    with_diag([] {
        reporting_on();
        std::vector<void *> held;
        while (void *p = diag_event_alloc(64)) held.push_back(p);
        while (void *p = diag_event_alloc(16)) held.push_back(p);
        uint32_t allocated0 = 0, lost0 = 0;
        event_get_counts(&allocated0, &lost0);
        for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(event_report(100 + i), 0);
        uint32_t allocated = 0, lost = 0;
        event_get_counts(&allocated, &lost);
        EXPECT_EQ(lost - lost0, 10u);
        for (void *p : held) diag_event_free(p);
        EXPECT_EQ(event_report(200), 1);
        event_get_counts(&allocated, &lost);
        EXPECT_EQ(allocated - allocated0, 3u);   // the drop event counts 2
        const std::vector<Event> ev = all_events(received(1500));
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].id, EVENT_DROP_ID);
        EXPECT_EQ(ev[0].payload, (Bytes{10, 0, 0, 0}));
        EXPECT_EQ(ev[0].length_code, 3);   // four bytes: a length byte first
        EXPECT_EQ(ev[1].id, 200);
        // A second success carries no drop event.
        EXPECT_EQ(event_report(201), 1);
        const std::vector<Event> later = all_events(received(1500));
        ASSERT_EQ(later.size(), 1u);
        EXPECT_EQ(later[0].id, 201);
    });
}

TEST(DiagEvent, StampsAlikeAboveBit16AreTruncatedAndPayloadsCarryTheirLengthCode) {
    with_diag([] {
        reporting_on();
        const uint8_t one = 0xA1, two[2] = {0xB1, 0xB2}, three[3] = {0xC1, 0xC2, 0xC3};
        // Virtual time stands still while this thread runs: the stamps of
        // one burst are equal, so all but the first are truncated.
        EXPECT_EQ(event_report(300), 1);
        EXPECT_EQ(event_report_payload(301, 1, &one), 1);
        EXPECT_EQ(event_report_payload(302, 2, two), 1);
        EXPECT_EQ(event_report_payload(303, 3, three), 1);
        EXPECT_EQ(event_report_payload(304, 0, three), 0);   // no payload: reported without
        const std::vector<Bytes> r = reports(received(1500));
        ASSERT_EQ(r.size(), 1u);   // stale time: one report
        const std::vector<Event> ev = events_of(r[0]);
        ASSERT_EQ(ev.size(), 5u);
        EXPECT_FALSE(ev[0].truncated);
        for (size_t i = 1; i < ev.size(); ++i) EXPECT_TRUE(ev[i].truncated) << i;
        EXPECT_EQ(ev[1].ts, (ev[0].ts >> 8) & 0xFFFF);
        EXPECT_EQ(ev[1].length_code, 1);
        EXPECT_EQ(ev[1].payload, (Bytes{0xA1}));
        EXPECT_EQ(ev[2].length_code, 2);
        EXPECT_EQ(ev[2].payload, (Bytes{0xB1, 0xB2}));
        EXPECT_EQ(ev[3].length_code, 3);
        EXPECT_TRUE(ev[3].length_byte);
        EXPECT_EQ(ev[3].payload, (Bytes{0xC1, 0xC2, 0xC3}));
        EXPECT_EQ(ev[4].id, 304);
        EXPECT_EQ(ev[4].length_code, 0);
        // 3 + (2 + 8) + (2 + 2 + 1) + (2 + 2 + 2) + (2 + 2 + 1 + 3) + (2 + 2)
        EXPECT_EQ(r[0].size(), 3u + 10 + 5 + 6 + 8 + 4);
    });
}

TEST(DiagEvent, StampsThatDifferAboveBit16AreSentWhole) {
    with_diag([] {
        reporting_on();
        EXPECT_EQ(event_report(310), 1);
        sleep_ms(100);   // 80 units of 1.25 ms: bits 16 and up change
        EXPECT_EQ(event_report(311), 1);
        const std::vector<Event> ev = all_events(received(1500));
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_FALSE(ev[0].truncated);
        EXPECT_FALSE(ev[1].truncated);
        EXPECT_GT(ev[1].ts >> 16, ev[0].ts >> 16);
    });
}

TEST(DiagEvent, AnIdWhoseBitIsClearCostsNoRecordAndReturns0) {
    with_diag([] {
        reporting_on();
        // Command 130 with 8 bits: ids 0..7 off, the rest as they were.
        const Bytes rsp = ask({130, 0, 0, 0, 8, 0, 0x00});
        ASSERT_GE(rsp.size(), 6u + EVENT_MASK_BYTES);
        EXPECT_EQ(rsp[0], 130);
        EXPECT_EQ(get16(rsp, 4), EVENT_ID_MAX + 1);
        EXPECT_EQ(rsp[6], 0x00);
        EXPECT_EQ(rsp[7], 0xFF);
        uint32_t a0 = 0, l0 = 0, a1 = 0, l1 = 0;
        event_get_counts(&a0, &l0);
        EXPECT_EQ(event_report(5), 0);
        EXPECT_EQ(event_report_payload(7, 1, "x"), 0);
        event_get_counts(&a1, &l1);
        EXPECT_EQ(a1, a0);
        EXPECT_EQ(l1, l0);
        EXPECT_EQ(event_queued_bytes(), 0u);
        EXPECT_EQ(event_report(8), 1);
        EXPECT_EQ(event_report(EVENT_ID_MAX + 1), 0);
        const std::vector<Event> ev = all_events(received(1500));
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].id, 8);
        // The mask as the host reads it back.
        const Bytes m = ask({129});
        ASSERT_EQ(m.size(), 6u + EVENT_MASK_BYTES);
        EXPECT_EQ(m[6], 0x00);
        EXPECT_EQ(m[7], 0xFF);
    });
}

TEST(DiagEvent, WithReportingOffEventsAreDroppedAtTheReport) {
    with_diag([] {
        EXPECT_EQ(event_report(320), 1);   // taken, but nobody listens
        sleep_ms(1500);
        EXPECT_EQ(event_queued_bytes(), 0u);
        reporting_on();
        EXPECT_EQ(event_report(321), 1);
        const std::vector<Event> ev = all_events(received(1500));
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].id, 321);
        // Off again: nothing more.
        EXPECT_EQ(ask({96, 0}), (Bytes{96, 0, 0}));
        EXPECT_EQ(event_report(322), 0);   // every mask bit is off as well
        EXPECT_TRUE(all_events(received(1500)).empty());
    });
}

TEST(DiagEvent, AnExtraValueBecomesThePrefixOfItsReport) {
    with_diag([] {
        reporting_on();
        const uint32_t v = 0x11223344, w = 0x55667788;
        EXPECT_EQ(event_report_ext(330, EVENT_EXTRA_U32, &v), 1);
        EXPECT_EQ(event_report_ext(331, EVENT_EXTRA_U32, &v), 1);
        EXPECT_EQ(event_report_ext(332, EVENT_EXTRA_U32, &w), 1);
        EXPECT_EQ(event_report(333), 1);
        EXPECT_EQ(event_report_ext(334, 2, &v), 0);
        EXPECT_EQ(event_report_ext(334, EVENT_EXTRA_U32, nullptr), 0);
        // One report per extra value, each in one frame behind its prefix;
        // each further report waits for the stale time.
        const std::vector<Bytes> r = reports(received(3500));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(Bytes(r[0].begin(), r[0].begin() + 8), (Bytes{152, 1, 1, 0, 0x44, 0x33, 0x22, 0x11}));
        EXPECT_EQ(events_of(Bytes(r[0].begin() + 8, r[0].end())).size(), 2u);
        EXPECT_EQ(Bytes(r[1].begin(), r[1].begin() + 8), (Bytes{152, 1, 1, 0, 0x88, 0x77, 0x66, 0x55}));
        EXPECT_EQ(r[2][0], 96);
        EXPECT_EQ(events_of(r[2])[0].id, 333);
    });
}

TEST(DiagEvent, EnoughQueuedBytesTriggerAReportBeforeTheStaleTime) {
    with_diag([] {
        reporting_on();
        event_set_stale_time(0);   // only the trigger sends
        uint8_t payload[40] = {};
        // Each counts its payload and 5 bytes: 90 wait, below the 128 of
        // the trigger.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(event_report_payload(340, sizeof payload, payload), 1);
        EXPECT_TRUE(all_events(received(1500)).empty());
        EXPECT_EQ(event_queued_bytes(), 90u);
        EXPECT_EQ(event_report_payload(341, sizeof payload, payload), 1);
        // Reported at once, drained within the drain timer's 200 ms.
        const std::vector<Event> ev = all_events(received(300));
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[2].id, 341);
        EXPECT_EQ(event_queued_bytes(), 0u);
    });
}

TEST(DiagEvent, APeripheralsMaskMessageOfTheWrongLengthChangesNothing) {
    with_diag([] {
        reporting_on();
        // {10, length, stream 1, status 1 (all off), a byte, 32-bit count 2, 2 bytes}
        Bytes msg;
        put32(msg, 10);
        put32(msg, 9);
        msg.insert(msg.end(), {1, 1, 0});
        put32(msg, 3);   // says 3 bytes follow, 2 do
        msg.insert(msg.end(), {0, 0});
        ASSERT_EQ(ask({96, 1}), (Bytes{96, 0, 0}));
        diagpkt_ctrl_msg(msg.data(), uint32_t(msg.size()), 0);
        EXPECT_TRUE(event_mask_enabled(350));
        EXPECT_EQ(event_reporting() & 1, 1);
        // The same message made whole turns every event off.
        msg[4] = 10;
        msg.push_back(0);
        diagpkt_ctrl_msg(msg.data(), uint32_t(msg.size()), 0);
        EXPECT_FALSE(event_mask_enabled(350));
        EXPECT_EQ(event_reporting() & 1, 0);
    });
}

TEST(DiagEvent, SettingTheStreamTurnsReportingOnOrOffByTheStreamsStatus) {
    with_diag([] {
        // At start every mask bit is on (status "all on") and reporting off.
        ASSERT_EQ(event_reporting() & 1, 0);
        EXPECT_EQ(ask(subsys(18, 524, {2})), subsys(18, 524, {2, 1}));   // no stream 2: nothing changes
        EXPECT_EQ(event_reporting() & 1, 0);
        EXPECT_EQ(ask(subsys(18, 524, {1})), subsys(18, 524, {1, 0}));
        EXPECT_EQ(event_reporting() & 1, 1);
        received(1500);   // the start-up event, when it was still queued
        EXPECT_EQ(event_report(360), 1);
        std::vector<Event> ev = all_events(received(1500));
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].id, 360);

        // A list of ids (status 3) reports too.
        ASSERT_EQ(ask({130, 0, 0, 0, 8, 0, 0x00})[0], 130);   // ids 0..7 off, the rest on
        event_set_reporting(0, 1);
        EXPECT_EQ(ask(subsys(18, 524, {1})), subsys(18, 524, {1, 0}));
        EXPECT_EQ(event_reporting() & 1, 1);

        // All off (status 1): the switch goes off even when something had
        // turned it on.
        ASSERT_EQ(ask({96, 0}), (Bytes{96, 0, 0}));
        event_set_reporting(1, 1);
        EXPECT_EQ(ask(subsys(18, 524, {1})), subsys(18, 524, {1, 0}));
        EXPECT_EQ(event_reporting() & 1, 0);
    });
}
