// The location client against the modem's location service over the real
// router, in virtual time: opening while the service is away, payloads,
// refusals, synchronous waits, indications, closing and the service's loss.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gpx_track.h"
#include "loc_client.h"
#include "loc_client_testing.h"
#include "loc_service_msgs.h"
#include "modem_loc.h"
#include "sim_kernel.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"
#include "zvrt_test_util.h"

namespace {

using zvmi_test::Env;
using zvmi_test::sleep_ms;
using zvmi_test::wait_for;

// What the callbacks saw.
struct Seen {
    locClientHandleType handle = nullptr;
    std::vector<uint32_t> events;
    std::vector<uint32_t> responses;
    std::vector<int32_t> errors;
    // A copy of the last report, so that a test can read it after the callback has returned.
    loc_position_report_ind_msg position{};
    loc_nmea_ind_msg lastNmea{};
    std::vector<std::string> nmea;
    loc_sv_info_ind_msg sv{};

    // The user data given to the open is the Seen to fill. Ids are kept in order of arrival, which
    // lets tests check the sequence as well as the count.
    static void event(locClientHandleType, uint32_t id, const void *payload, void *data) {
        auto *s = static_cast<Seen *>(data);
        s->events.push_back(id);
        if (id == ZVMI_LOC_POSITION_REPORT_IND) memcpy(&s->position, payload, sizeof s->position);
        if (id == ZVMI_LOC_SV_INFO_IND) memcpy(&s->sv, payload, sizeof s->sv);
        if (id == ZVMI_LOC_NMEA_IND) {
            const auto *n = static_cast<const loc_nmea_ind_msg *>(payload);
            // A sentence too long for the plain field travels in the expanded one, so the expanded
            // text wins whenever it is marked valid.
            s->nmea.push_back(n->expandedNmea_valid ? n->expandedNmea : n->nmea);
        }
    }
    // As the engine interface does: answers go to the synchronous waits.
    static void response(locClientHandleType h, uint32_t id, const void *payload, void *data) {
        // Recorded whether or not a slot is waiting for the id, so a test can tell that an
        // indication arrived even when no wait took it.
        static_cast<Seen *>(data)->responses.push_back(id);
        loc_sync_process_ind(h, id, payload);
    }
    static void error(locClientHandleType, int32_t error, void *data) {
        static_cast<Seen *>(data)->errors.push_back(error);
    }
};

const locClientCallbacksType kCallbacks = {LOC_CLIENT_CALLBACKS_SIZE, Seen::event, Seen::response, Seen::error};

struct LocEnv {
    Env &env;
    modem_loc::LocService &loc;
};

// Runs a test body with a modem location service that the client's side already knows, and with
// fresh synchronous slots. The slot state is global and outlives a test, hence the reset on both
// sides of the body; without the first one, an init on state left behind would only log and
// return.
void run(const std::function<void(LocEnv &)> &body) {
    zvmi_test::run([&](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        // An open made before the router has learnt of the service would spend time waiting for it
        // and upset the timing checks.
        ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(loc.service().router_name()); }, 500));
        loc_client_testing_reset();
        loc_sync_req_init();
        LocEnv le{env, loc};
        body(le);
        loc_client_testing_reset();
    });
}

// The Seen is handed over as user data, so it must outlive the handle; the tests close the handle
// before their Seen goes out of scope.
locClientHandleType open(Seen &seen, uint64_t mask = 0) {
    locClientHandleType h = nullptr;
    EXPECT_EQ(locClientOpen(mask, LOC_CLIENT_ANY_INSTANCE, &kCallbacks, &h, &seen), LOC_CLIENT_SUCCESS);
    seen.handle = h;
    return h;
}

// Ticks of 10 ms turned into milliseconds, so differences between two readings are multiples of
// 10.
uint32_t now_ms() { return uint32_t(tx_time_get() * 10); }

// Starts from a service that is gone, so the open has to wait. The publisher thread brings it back
// after 7 s, and the open must then return promptly and still pass on its mask.
TEST(LocClient, OpenKeepsWaitingForAServicePublishedLateThenRegistersTheMask) {
    run([](LocEnv &e) {
        e.loc.withdraw();
        // The withdrawal takes a while to reach this side; opening sooner could still find the old
        // entry and return at once.
        ASSERT_TRUE(wait_for([&] { return !ipc_router_test::image_knows(e.loc.service().router_name()); }));
        // The service travels through the thread argument because the entry captures nothing.
        zvrt_test::spawn("publisher", 20, [](void *arg) {
            sleep_ms(7000);
            static_cast<modem_loc::LocService *>(arg)->publish();
        }, &e.loc);
        Seen seen;
        const uint32_t t0 = now_ms();
        locClientHandleType h = open(seen, 0x7);
        const uint32_t waited = now_ms() - t0;
        ASSERT_NE(h, nullptr);
        // Two lookups 5 s apart would end at 10 s: the service's arrival
        // ended the second wait.
        EXPECT_GE(waited, 7000u);
        EXPECT_LT(waited, 10000u);
        EXPECT_NE(e.loc.describe().find("mask 0x7\n"), std::string::npos) << e.loc.describe();
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// The service may send an event the moment it holds the mask, before its
// answer to the registration reaches the opening thread: a peer on the
// host that sends event 37 as soon as anyone is registered for it. The
// event reaches the callback with its user data, however early it came.
TEST(LocClient, AnEventSentAsSoonAsTheMaskIsHeldReachesTheCallback) {
    // Whether the event overtakes the registration's answer depends on host scheduling, so the
    // race is run twenty times.
    run([](LocEnv &e) {
        for (int round = 0; round < 20; ++round) {
            Seen seen;
            std::atomic<bool> stop{false};
            std::atomic<size_t> sent{0};
            // The peer runs in host time (bounded), the opener in the
            // kernel's; once the open returned the mask is held.
            std::thread peer([&] {
                // Until the open returns the peer tries without limit, since a slow open is no
                // failure. After that, the deadline of 20 s from the peer's start applies, so a
                // service that never accepts the event ends the loop with sent still 0.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (sent == 0 && (!stop || std::chrono::steady_clock::now() < end)) sent = e.loc.time_request();
            });
            locClientHandleType h = open(seen, 0x8);
            ASSERT_NE(h, nullptr);
            // Must come before the join: a peer that has not got an event out yet would otherwise
            // have no limit to its loop.
            stop = true;
            peer.join();
            ASSERT_NE(sent, 0u) << "round " << round;
            ASSERT_TRUE(wait_for([&] { return !seen.events.empty(); }, 500)) << "round " << round;
            EXPECT_EQ(seen.events.front(), uint32_t(ZVMI_LOC_TIME_REQUEST_IND)) << "round " << round;
            EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
            // The next round's event goes to its own client only.
            ASSERT_TRUE(wait_for([&] { return e.loc.service().clients().empty(); }, 500)) << "round " << round;
        }
    });
}

TEST(LocClient, OpenRefusesBadCallbackSets) {
    run([](LocEnv &) {
        Seen seen;
        // Starts out non-null, so the null check after the first refusal proves that the open
        // cleared it.
        locClientHandleType h = reinterpret_cast<locClientHandleType>(&seen);
        locClientCallbacksType cbs = kCallbacks;
        EXPECT_EQ(locClientOpen(0, -1, nullptr, &h, &seen), LOC_CLIENT_ERR_INVALID_PARAMETER);
        EXPECT_EQ(h, nullptr);
        cbs.size = 12;
        EXPECT_EQ(locClientOpen(0, -1, &cbs, &h, &seen), LOC_CLIENT_ERR_INVALID_PARAMETER);
        // Back to a good set first, so that the missing response callback is the only reason left
        // for the refusal.
        cbs = kCallbacks;
        cbs.respIndCb = nullptr;
        EXPECT_EQ(locClientOpen(0, -1, &cbs, &h, &seen), LOC_CLIENT_ERR_INVALID_PARAMETER);
        // The same handle variable opens normally once the set is good, so the refusals left
        // nothing behind that blocks an open.
        EXPECT_EQ(loc_client_open_retry(0, &kCallbacks, &h, &seen), LOC_CLIENT_SUCCESS);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// Passes a record with ids that take none and checks at the service that the messages arrive
// empty.
TEST(LocClient, RequestsWithoutPayloadCarryNoneEvenWhenOneIsPassed) {
    run([](LocEnv &e) {
        Seen seen;
        locClientHandleType h = open(seen);
        // As large as the biggest request record in the service's table, so reading a record for
        // one of the listed ids would stay in bounds.
        uint8_t record[1080];
        memset(record, 0x5A, sizeof record);
        // Counting starts here, so whatever the open itself sent does not matter.
        const size_t before = e.loc.service().requests().size();
        for (uint32_t id : {41u, 42u, 43u, 44u, 48u, 49u, 98u}) {
            EXPECT_EQ(locClientSendReq(h, id, record), LOC_CLIENT_SUCCESS) << id;
        }
        // One with a record for contrast: its 4 bytes in one TLV.
        EXPECT_EQ(locClientSendReq(h, 32, record), LOC_CLIENT_SUCCESS);
        // Id 133 is refused by the client itself: the count below is before + 8, seven empty
        // requests and the one with a record, with nothing for this one.
        EXPECT_EQ(locClientSendReq(h, 33 + 100, record), LOC_CLIENT_ERR_INVALID_PARAMETER);
        const std::vector<modem_svc::Header> reqs = e.loc.service().requests();
        ASSERT_EQ(reqs.size(), before + 8);
        for (size_t i = before; i < before + 7; ++i) EXPECT_EQ(reqs[i].length, 0u) << reqs[i].msg;
        EXPECT_EQ(reqs.back().msg, 32u);
        // One byte of type and two of length come before the 4 bytes of value, 7 in all.
        EXPECT_EQ(reqs.back().length, 3u + 4u);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

TEST(LocClient, ServiceErrorsBecomeClientResults) {
    run([](LocEnv &e) {
        Seen seen;
        locClientHandleType h = open(seen);
        const uint8_t record[4] = {};
        // The service's error on the left, the client's result on the right. Errors 1 and 48 share
        // result 3, the invalid-parameter code, while error 2 becomes 11, the general one.
        const struct {
            uint16_t error;
            locClientStatusEnumType result;
        } cases[] = {{1, 3}, {48, 3}, {23, 4}, {94, 2}, {2, 11}};
        for (const auto &c : cases) {
            e.loc.set_error(ZVMI_LOC_REQ_32, c.error);
            EXPECT_EQ(locClientSendReq(h, ZVMI_LOC_REQ_32, record), c.result) << c.error;
        }
        // With the error lifted the same handle works again, so a refusal by the service does not
        // spoil the client.
        e.loc.set_error(ZVMI_LOC_REQ_32, 0);
        EXPECT_EQ(locClientSendReq(h, ZVMI_LOC_REQ_32, record), LOC_CLIENT_SUCCESS);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// One synchronous request on a thread of its own.
struct SyncCall {
    locClientHandleType h = nullptr;
    uint32_t timeoutMs = 1000;
    // A filling that differs from the statuses used in these tests (0, 7 and 9), so 0xEEEEEEEE
    // means nothing was written. Four bytes is the size the indication table gives for this
    // answer.
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int32_t result = -1;
    bool done = false;

    // Serves as a thread entry and is also called directly where the test itself should block. The
    // SyncCall must stay alive until done is set.
    static void entry(void *arg) {
        auto *c = static_cast<SyncCall *>(arg);
        // Sixteen bytes, the record size the request table gives for this id.
        const uint8_t record[16] = {};
        c->result = loc_sync_send_req(c->h, ZVMI_LOC_INJECT_TIME_REQ, record, c->timeoutMs, ZVMI_LOC_INJECT_TIME_REQ,
                                      c->buffer);
        // Set last, so whoever sees it can read the result.
        c->done = true;
    }
    uint32_t status() const {
        uint32_t s;
        memcpy(&s, buffer, 4);
        return s;
    }
};

// Two callers wait for the same indication on the same handle and only one is sent. It must go to
// the caller in the lower slot, leaving the other to run into its time-out.
TEST(LocClient, OneIndicationWakesOnlyTheFirstOfTwoWaitersTheSecondTimesOut) {
    run([](LocEnv &e) {
        Seen seen;
        locClientHandleType h = open(seen);
        // The service's own answers are held back, so the only indication is the one sent by hand
        // below.
        e.loc.set_ind_drop(true);
        const size_t before = e.loc.service().requests().size();
        SyncCall first, second;
        first.h = second.h = h;
        zvrt_test::spawn("first", 30, SyncCall::entry, &first);
        // A slot is claimed before its request is sent, so once the request is seen the first
        // caller surely holds the lower slot. Spawning both at once would leave the order open.
        ASSERT_TRUE(wait_for([&] { return e.loc.service().requests().size() == before + 1; }, 500));
        zvrt_test::spawn("second", 30, SyncCall::entry, &second);
        ASSERT_TRUE(wait_for([&] { return e.loc.service().requests().size() == before + 2; }, 500));
        e.loc.indicate_status(e.loc.service().clients().at(0), ZVMI_LOC_INJECT_TIME_REQ, 7);
        ASSERT_TRUE(wait_for([&] { return first.done; }, 500));
        EXPECT_EQ(first.result, LOC_CLIENT_SUCCESS);
        EXPECT_EQ(first.status(), 7u);
        // Checked straight after the first is done, well inside the second's own 1 s wait.
        EXPECT_FALSE(second.done);
        ASSERT_TRUE(wait_for([&] { return second.done; }, 2000));
        EXPECT_EQ(second.result, LOC_CLIENT_ERR_TIMEOUT);
        EXPECT_EQ(second.status(), 0xEEEEEEEEu);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// A time-out frees the slot and forgets the buffer, so the answer with status 9 finds nobody. The
// test then checks that it neither reaches the old buffer nor satisfies the next wait.
TEST(LocClient, AnIndicationAfterItsWaitTimedOutIsDropped) {
    run([](LocEnv &e) {
        Seen seen;
        locClientHandleType h = open(seen);
        e.loc.set_ind_drop(true);
        SyncCall late;
        late.h = h;
        SyncCall::entry(&late);
        EXPECT_EQ(late.result, LOC_CLIENT_ERR_TIMEOUT);
        e.loc.indicate_status(e.loc.service().clients().at(0), ZVMI_LOC_INJECT_TIME_REQ, 9);
        ASSERT_TRUE(wait_for([&] { return seen.responses.size() == 1; }, 500));
        EXPECT_EQ(late.status(), 0xEEEEEEEEu);
        // The next wait gets its own answer, not the late one.
        e.loc.set_ind_drop(false);
        SyncCall next;
        next.h = h;
        SyncCall::entry(&next);
        EXPECT_EQ(next.result, LOC_CLIENT_SUCCESS);
        // Status 0 is the service's own answer; a stale one would show as 9.
        EXPECT_EQ(next.status(), 0u);
        // A wait shorter than a second waits no time at all.
        e.loc.set_ind_delay(50);
        SyncCall brief;
        brief.h = h;
        // 500 / 1000 is 0 in whole seconds, so the wait ends before an answer delayed by 50 can
        // come.
        brief.timeoutMs = 500;
        SyncCall::entry(&brief);
        EXPECT_EQ(brief.result, LOC_CLIENT_ERR_TIMEOUT);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// Fills every slot with callers that get no answer, then makes one more call. It must fail at once
// with the general error, 11, and leave both the wire and its buffer untouched.
TEST(LocClient, ANinthSynchronousRequestIsNotSentAndGives11) {
    run([](LocEnv &e) {
        Seen seen;
        locClientHandleType h = open(seen);
        e.loc.set_ind_drop(true);
        const size_t before = e.loc.service().requests().size();
        SyncCall calls[LOC_CLIENT_SYNC_SLOTS];
        for (SyncCall &c : calls) {
            c.h = h;
            // Long enough that all the callers still hold their slots when the extra call is made.
            c.timeoutMs = 5000;
            zvrt_test::spawn("waiter", 30, SyncCall::entry, &c);
        }
        ASSERT_TRUE(wait_for([&] { return e.loc.service().requests().size() == before + LOC_CLIENT_SYNC_SLOTS; },
                             1000));
        SyncCall ninth;
        ninth.h = h;
        SyncCall::entry(&ninth);
        EXPECT_EQ(ninth.result, LOC_CLIENT_ERR_GENERAL);
        EXPECT_EQ(ninth.status(), 0xEEEEEEEEu);
        // An unchanged count shows that the refusal came before the send.
        EXPECT_EQ(e.loc.service().requests().size(), before + LOC_CLIENT_SYNC_SLOTS);
        // The waits last 5 s each and run side by side, so 7000 covers them all. The calls live on
        // this stack, so their threads have to finish before the test leaves.
        ASSERT_TRUE(wait_for([&] {
            for (const SyncCall &c : calls)
                if (!c.done) return false;
            return true;
        }, 7000));
        for (const SyncCall &c : calls) EXPECT_EQ(c.result, LOC_CLIENT_ERR_TIMEOUT);
        // The slots are free again.
        e.loc.set_ind_drop(false);
        SyncCall again;
        again.h = h;
        SyncCall::entry(&again);
        EXPECT_EQ(again.result, LOC_CLIENT_SUCCESS);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// A null pointer to a handle and a pointer to a null handle are different errors: the first is a
// bad parameter, 3, the second a bad handle, 10. A successful close nulls the handle, so closing
// twice gives the latter.
TEST(LocClient, CloseGives3ForNoPointerAnd10ForAClosedHandle) {
    run([](LocEnv &) {
        Seen seen;
        locClientHandleType h = open(seen);
        EXPECT_EQ(locClientClose(nullptr), LOC_CLIENT_ERR_INVALID_PARAMETER);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_ERR_INVALID_HANDLE);
        EXPECT_EQ(locClientSendReq(h, ZVMI_LOC_REQ_41, nullptr), LOC_CLIENT_ERR_INVALID_HANDLE);
    });
}

// Losing the service reports one error and makes sends fail, but the handle stays the owner's and
// still has to be closed.
TEST(LocClient, TheServiceWithdrawnCallsTheErrorCallbackWith1) {
    run([](LocEnv &e) {
        Seen seen;
        locClientHandleType h = open(seen);
        e.loc.withdraw();
        ASSERT_TRUE(wait_for([&] { return !seen.errors.empty(); }, 500));
        EXPECT_EQ(seen.errors, std::vector<int32_t>{LOC_CLIENT_ERROR_SERVICE_GONE});
        EXPECT_EQ(locClientSendReq(h, ZVMI_LOC_REQ_41, nullptr), LOC_CLIENT_ERR_SEND);
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

// A track of three points 10 s apart, each a little further north. The points carry their own
// times, so the expected timestamps and sentences are fixed.
std::vector<gpx_track::Point> three_points() {
    std::vector<gpx_track::Point> track;
    std::string why;
    EXPECT_TRUE(gpx_track::parse(
        "<gpx version=\"1.1\" creator=\"t\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>"
        "<trkpt lat=\"47.5\" lon=\"8.25\"><ele>410.5</ele><time>2026-12-15T03:00:00Z</time></trkpt>"
        "<trkpt lat=\"47.501\" lon=\"8.25\"><ele>411</ele><time>2026-12-15T03:00:10Z</time></trkpt>"
        "<trkpt lat=\"47.502\" lon=\"8.25\"><ele>412</ele><time>2026-12-15T03:00:20Z</time></trkpt>"
        "</trkseg></trk></gpx>",
        &track, &why))
        << why;
    return track;
}

// Starts periodic session 1. Each optional field needs its valid flag set, or it would not be
// sent; tests then move the session on by hand with step().
void start_session(locClientHandleType h) {
    loc_start_req_msg start = {};
    start.sessionId = 1;
    start.fixRecurrence_valid = 1;
    start.fixRecurrence = ZVMI_LOC_RECURRENCE_PERIODIC;
    start.minInterval_valid = 1;
    start.minInterval = 600000;   // the service's own clock never ticks in the test
    EXPECT_EQ(locClientSendReq(h, ZVMI_LOC_START_REQ, &start), LOC_CLIENT_SUCCESS);
}

// Follows one track point from the modem through decoding to the callbacks, then narrows the
// registration, and at last stops the session.
TEST(LocClient, ASessionReportsTheTrackDecodedAndOnlyTheRegisteredEvents) {
    run([](LocEnv &e) {
        e.loc.set_track(three_points());
        Seen seen;
        locClientHandleType h = open(seen, ZVMI_LOC_MASK_POSITION_REPORT | ZVMI_LOC_MASK_SV_INFO | ZVMI_LOC_MASK_NMEA);
        start_session(h);
        ASSERT_TRUE(e.loc.step());
        // One step yields five events here: a position, a satellite list and three sentences.
        ASSERT_TRUE(wait_for([&] { return seen.events.size() == 5; }, 500));
        EXPECT_EQ(seen.events, (std::vector<uint32_t>{36, 99, 96, 96, 96}));
        const loc_position_report_ind_msg &p = seen.position;
        EXPECT_EQ(p.sessionStatus, 0u);
        EXPECT_EQ(p.sessionId, 1);
        ASSERT_TRUE(p.latitude_valid && p.longitude_valid);
        // 47.5, 8.25 and 410.5 have exact binary forms, so plain equality is fine.
        EXPECT_EQ(p.latitude, 47.5);
        EXPECT_EQ(p.longitude, 8.25);
        EXPECT_TRUE(p.altitudeWrtEllipsoid_valid);
        EXPECT_EQ(p.altitudeWrtEllipsoid, 410.5f);
        EXPECT_TRUE(p.timestampUtc_valid);
        EXPECT_EQ(p.timestampUtc, 1797303600000ull);   // date -d 2026-12-15T03:00:00Z +%s
        EXPECT_TRUE(p.gnssSvUsedList_valid);
        // Agrees with the 09 in the first sentence below, the satellites used in the fix.
        EXPECT_EQ(p.gnssSvUsedList_len, 9u);
        EXPECT_TRUE(p.DOP_valid);
        // An optional field the service leaves out must come out of decoding marked not valid.
        EXPECT_FALSE(p.magneticDeviation_valid);
        ASSERT_TRUE(seen.sv.svList_valid);
        EXPECT_EQ(seen.sv.svList_len, 14u);
        EXPECT_EQ(seen.sv.svList[8].system, ZVMI_LOC_SYSTEM_GLONASS);
        // The frequency number matters for GLONASS, whose satellites are told apart by frequency,
        // so this entry checks that field too.
        EXPECT_EQ(seen.sv.svList[8].gloFrequency, 2);
        EXPECT_EQ(seen.sv.svList[8].gnssSignalType, ZVMI_LOC_SIGNAL_GLONASS_G1);
        ASSERT_EQ(seen.nmea.size(), 3u);
        // Degrees and minutes run together: 47.5 is 47 degrees 30 minutes, written 4730.00000, and
        // 8.25 is 8 degrees 15 minutes, written 00815.00000.
        EXPECT_EQ(seen.nmea[0].rfind("$GPGGA,030000.00,4730.00000,N,00815.00000,E,1,09,", 0), 0u) << seen.nmea[0];
        EXPECT_EQ(seen.nmea[2].rfind("$PTRV1,", 0), 0u);
        // Longer than the plain field allows, so this text can only have come through the expanded
        // one.
        EXPECT_GT(seen.nmea[2].size(), size_t(ZVMI_LOC_NMEA_MAX));
        EXPECT_GT(std::count(seen.nmea[2].begin(), seen.nmea[2].end(), ','), 30);

        // Positions only: the satellites and sentences stay at the modem.
        loc_reg_events_req_msg reg = {};
        // The new mask replaces the one given at the open rather than adding to it.
        reg.eventRegMask = ZVMI_LOC_MASK_POSITION_REPORT;
        ASSERT_EQ(locClientSendReq(h, ZVMI_LOC_REG_EVENTS_REQ, &reg), LOC_CLIENT_SUCCESS);
        seen.events.clear();
        ASSERT_TRUE(e.loc.step());
        ASSERT_TRUE(wait_for([&] { return seen.events.size() == 1; }, 500));
        // Gives an unwanted satellite or sentence event time to turn up before the list is
        // compared.
        sleep_ms(20);
        EXPECT_EQ(seen.events, std::vector<uint32_t>{36});
        EXPECT_EQ(seen.position.latitude, 47.501);
        loc_stop_req_msg stop = {1};
        EXPECT_EQ(locClientSendReq(h, ZVMI_LOC_STOP_REQ, &stop), LOC_CLIENT_SUCCESS);
        // With its only session stopped, the service has nothing left to step.
        EXPECT_FALSE(e.loc.step());
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
    });
}

}  // namespace

namespace {

// The owner's indication thread held while the modem sends: every sentence
// arrives once, in order and byte for byte, when it goes on.
struct Paused {
    zvrt_signal gate;
    bool held = false;
    std::vector<std::string> got;
    static void event(locClientHandleType, uint32_t id, const void *payload, void *data) {
        auto *p = static_cast<Paused *>(data);
        // Only the first event parks the thread; the later ones pass straight through once the
        // gate has opened.
        if (!p->held) {
            p->held = true;
            zvrt_signal_wait(&p->gate, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        }
        // Tested after the hold, so that whichever event comes first stops the thread.
        if (id != ZVMI_LOC_NMEA_IND) return;
        const auto *n = static_cast<const loc_nmea_ind_msg *>(payload);
        p->got.push_back(n->expandedNmea_valid ? n->expandedNmea : n->nmea);
    }
};

// Sends 40 steps of sentences while the client's callback is blocked, then lets it go and compares
// the whole list, which shows loss, repetition and reordering alike.
TEST(LocClient, AFloodOfSentencesToAPausedOwnerArrivesWholeAndInOrder) {
    run([](LocEnv &e) {
        const std::vector<gpx_track::Point> track = three_points();
        e.loc.set_track(track);
        Paused paused;
        zvrt_signal_init_default(&paused.gate);
        // The error callback may be left null, unlike the response callback, whose absence the
        // open refuses.
        const locClientCallbacksType cbs = {LOC_CLIENT_CALLBACKS_SIZE, Paused::event, Seen::response, nullptr};
        locClientHandleType h = nullptr;
        ASSERT_EQ(locClientOpen(ZVMI_LOC_MASK_NMEA, LOC_CLIENT_ANY_INSTANCE, &cbs, &h, &paused), LOC_CLIENT_SUCCESS);
        start_session(h);
        constexpr size_t kSteps = 40;
        std::vector<std::string> expected;
        // The track has three points, so from the third step on the index stays at 2 and the last
        // point's sentences are expected again and again.
        for (size_t i = 0; i < kSteps; ++i) {
            ASSERT_TRUE(e.loc.step());
            // Points with times: the sentences do not depend on the clock.
            for (const std::string &s : modem_loc::nmea_sentences(track[std::min<size_t>(i, 2)], 0))
                expected.push_back(s);
        }
        ASSERT_TRUE(wait_for([&] { return paused.held; }, 500));
        sleep_ms(100);
        // The first sentence is parked before it is stored, so nothing may be recorded while the
        // gate is shut.
        EXPECT_TRUE(paused.got.empty());
        zvrt_signal_set(&paused.gate, 1);
        // At least, not exactly: the short sleep that follows lets surplus sentences arrive, and
        // the comparison then catches them.
        ASSERT_TRUE(wait_for([&] { return paused.got.size() >= expected.size(); }, 5000));
        sleep_ms(50);
        EXPECT_EQ(paused.got, expected);
        // The client goes before the gate its callback uses.
        EXPECT_EQ(locClientClose(&h), LOC_CLIENT_SUCCESS);
        zvrt_signal_destroy(&paused.gate);
    });
}

}  // namespace
