// The modem's location service from a client's side: answers and response
// indications, the registered mask, sessions playing a track, and its
// commands on the control socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem_loc.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"
#include "zv_temp_dir.h"

namespace {

using modem_svc::Tlvs;
using zvmi_test::Env;

// A client of the service that is not on the router: what it gets, as it
// comes (from the test's thread and the service's own).
struct Peer {
    // Held by reference, so the service must outlive the peer. The tests declare loc before peer,
    // and locals are destroyed in reverse order.
    modem_svc::Service &svc;
    // Guards got, which the service's callback fills and take() and count() read.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> got;
    uint16_t txn = 0;
    // The first number is the one passed to set_local, which is how answers sent to this address
    // reach the handler below.
    const modem_router::Address self{77, 9};

    struct Msg {
        modem_svc::Header h;
        std::vector<modem_svc::Tlv> tlvs;
        const modem_svc::Tlv *tlv(uint8_t t) const { return modem_svc::find(tlvs, t); }
        // Reads the result TLV as two 16-bit words: 0 when the first is 0, otherwise the second,
        // so {1, 94} gives 94. A TLV that is missing or not 4 bytes long gives -1, which matches
        // no expected error.
        int error() const {
            const modem_svc::Tlv *r = tlv(modem_svc::kResultTlv);
            if (r == nullptr || r->value.size() != 4) return -1;
            uint16_t v[2];
            memcpy(v, r->value.data(), 4);
            return v[0] == 0 ? 0 : v[1];
        }
    };

    // The handler captures this and may run on the service's own thread, so it does no more than
    // store the message under the lock and wake take().
    explicit Peer(modem_svc::Service &s) : svc(s) {
        svc.set_local(77, [this](const modem_router::Address &, const std::vector<uint8_t> &m) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back(m);
            cv.notify_all();
        });
    }
    // Removes the handler before the members it uses go away.
    ~Peer() { svc.set_local(0, nullptr); }

    // Failures are recorded with EXPECT and do not end the test, so a malformed message still
    // comes back, with whatever could be read of it.
    static Msg parse(const std::vector<uint8_t> &m) {
        Msg out;
        EXPECT_TRUE(modem_svc::decode_header(m.data(), m.size(), &out.h));
        EXPECT_TRUE(modem_svc::parse(m.data() + modem_svc::kHeaderLen, m.size() - modem_svc::kHeaderLen, &out.tlvs));
        return out;
    }

    // Hands the request straight to the service, with no router between. Each request gets a new
    // transaction number, the first being 1.
    void send(uint16_t msg, const Tlvs &tlvs = Tlvs()) {
        modem_svc::Header h;
        h.txn = ++txn;
        h.msg = msg;
        const std::vector<uint8_t> req = modem_svc::message(h, tlvs);
        svc.receive(self, req.data(), req.size());
    }

    // Waits (host time, a generous bound) until n messages came; all of
    // them, taken.
    std::vector<Msg> take(size_t n, int bound_ms = 5000) {
        // On a time-out it returns what there is, so the result may hold fewer than n messages, or
        // more when several came together. Callers therefore check the size. take(0, 0) empties
        // the queue without waiting.
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::milliseconds(bound_ms), [&] { return got.size() >= n; });
        std::vector<Msg> out;
        for (const auto &m : got) out.push_back(parse(m));
        got.clear();
        return out;
    }
    // Looks without taking, for checks that nothing has come.
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
};

// A record of n equal bytes, for requests where the tests care about the length and not the
// content: INJECT_TIME is answered without error at 16 bytes and as malformed at 15.
Tlvs record(uint16_t n) { return Tlvs().add(ZVMI_LOC_TLV_RECORD, std::vector<uint8_t>(n, 0x11).data(), n); }

// Three points 10 s and 0.001 degrees of latitude apart, so a latitude tells which point a report
// was made from.
const char *kGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"10\" lon=\"20\"><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"10.001\" lon=\"20\"><time>2026-12-15T01:00:10Z</time></trkpt>"
    "<trkpt lat=\"10.002\" lon=\"20\"><time>2026-12-15T01:00:20Z</time></trkpt></trkseg></trk></gpx>\n";

// Gives -1 when the field is missing or not 8 bytes long, a latitude that none of the test tracks
// has.
double latitude_of(const Peer::Msg &m) {
    const modem_svc::Tlv *t = m.tlv(ZVMI_LOC_TLV_LATITUDE);
    double v = -1;
    if (t != nullptr && t->value.size() == 8) memcpy(&v, t->value.data(), 8);
    return v;
}

// Runs a table of requests through one client, then turns the knobs that change how INJECT_TIME is
// answered.
TEST(ModemLocService, RequestsAreAnsweredAndSynchronousOnesFollowedByTheirIndication) {
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        struct Case {
            uint16_t id;
            Tlvs tlvs;
            int error;
            bool indication;
        };
        // The order matters for the mask: the first REG_EVENTS sets 0x5, and the later one without
        // a mask is refused. The check after the loop shows that the refused request left 0x5 in
        // place.
        const Case cases[] = {
            {ZVMI_LOC_REQ_32, record(4), 0, false},
            {ZVMI_LOC_REG_EVENTS_REQ, Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, 0x5), 0, false},
            {ZVMI_LOC_QUERY_SERVERS_REQ, Tlvs(), 0, true},
            {ZVMI_LOC_INJECT_TIME_REQ, record(16), 0, true},
            {ZVMI_LOC_INJECT_TIME_REQ, record(15), ZVMI_LOC_ERR_MALFORMED, false},   // not its record
            {ZVMI_LOC_REG_EVENTS_REQ, Tlvs(), ZVMI_LOC_ERR_MALFORMED, false},
            {ZVMI_LOC_ENERGY_CONSUMED_REQ, Tlvs(), 0, true},
            {0x7F, Tlvs(), modem_svc::kErrUnknownMessage, false},
        };
        for (const Case &c : cases) {
            peer.send(c.id, c.tlvs);
            // Waits only for the messages expected. An indication that should not have come is
            // either counted here or left in the queue, where it upsets the count of the next
            // case.
            const std::vector<Peer::Msg> got = peer.take(c.indication ? 2 : 1);
            ASSERT_EQ(got.size(), c.indication ? 2u : 1u) << c.id;
            EXPECT_EQ(got[0].h.control, modem_svc::kResponse);
            EXPECT_EQ(got[0].error(), c.error) << c.id;
            if (!c.indication) continue;
            EXPECT_EQ(got[1].h.control, modem_svc::kIndication);
            EXPECT_EQ(got[1].h.msg, c.id);
            // Starts at 1 so that a status that was not read cannot pass for the expected 0.
            uint32_t status = 1;
            EXPECT_TRUE(modem_svc::get_u32(got[1].tlv(ZVMI_LOC_TLV_STATUS), &status));
            EXPECT_EQ(status, 0u);
        }
        EXPECT_EQ(loc.mask(peer.self), 0x5u);
        // The knobs: an error answered, indications lost or late.
        loc.set_error(ZVMI_LOC_INJECT_TIME_REQ, 94);
        // The same 16-byte record was accepted in the table, so the 94 comes from the knob and not
        // from the request.
        peer.send(ZVMI_LOC_INJECT_TIME_REQ, record(16));
        EXPECT_EQ(peer.take(1)[0].error(), 94);
        // Error 0 removes the setting; the two steps that follow need the request to succeed
        // again.
        loc.set_error(ZVMI_LOC_INJECT_TIME_REQ, 0);
        loc.set_ind_drop(true);
        peer.send(ZVMI_LOC_INJECT_TIME_REQ, record(16));
        // Returns as soon as the response is there, so this shows that no indication came along
        // with it.
        EXPECT_EQ(peer.take(1).size(), 1u);
        loc.set_ind_drop(false);
        loc.set_ind_delay(20);
        peer.send(ZVMI_LOC_INJECT_TIME_REQ, record(16));
        // With the delay both messages still come, the response first and the indication second.
        const std::vector<Peer::Msg> late = peer.take(2);
        ASSERT_EQ(late.size(), 2u);
        EXPECT_EQ(late[1].h.msg, ZVMI_LOC_INJECT_TIME_REQ);
    });
}

// Three points 0.3 s apart, from the time of kGpx's first.
const char *kQuickGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"10\" lon=\"20\"><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"10.001\" lon=\"20\"><time>2026-12-15T01:00:00.300Z</time></trkpt>"
    "<trkpt lat=\"10.002\" lon=\"20\"><time>2026-12-15T01:00:00.600Z</time></trkpt></trkseg></trk></gpx>\n";

// The session plays the track at the pace of its times, not a point a
// report: reports every 50 ms give each point of a track 0.3 s apart
// several times, in order, from the first, and keep the last.
TEST(ModemLocService, ASessionPlaysTheTrackAtItsOwnPaceFromItsFirstPointAndKeepsTheLast) {
    // Plays the 0.6 s track in real time and collects the latitudes, then checks a second session
    // that has nothing to send.
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kQuickGpx, &track, &why)) << why;
        loc.set_track(track);
        // Registered before the session starts, since position reports go out only to a client
        // whose mask asks for them.
        peer.send(ZVMI_LOC_REG_EVENTS_REQ, Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, ZVMI_LOC_MASK_POSITION_REPORT));
        peer.take(1);
        // At 50 ms a report, a point held for 0.3 s is given about six times.
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 3)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_PERIODIC)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 50));
        std::vector<Peer::Msg> got = peer.take(1);   // the answer
        // Exactly one message: a report arriving together with the answer would fail here and not
        // be lost unseen.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].error(), 0);
        std::vector<double> lats;
        uint64_t first_when = 0;
        // Twenty reports at 50 ms take about a second, well past the track's last point at 0.6 s.
        // The loop gives up after 100 waits of at most 200 ms, so 20 s at the longest.
        for (int i = 0; i < 100 && lats.size() < 20; ++i) {
            for (const Peer::Msg &m : peer.take(1, 200)) {
                EXPECT_EQ(m.h.msg, ZVMI_LOC_POSITION_REPORT_IND);
                uint8_t id = 0;
                EXPECT_TRUE(modem_svc::get_u8(m.tlv(ZVMI_LOC_TLV_POS_SESSION_ID), &id));
                EXPECT_EQ(id, 3);
                // Only the first report's time is kept, to be compared with the time of the
                // track's first point.
                if (lats.empty()) {
                    EXPECT_TRUE(modem_svc::get_u64(m.tlv(ZVMI_LOC_TLV_TIMESTAMP_UTC), &first_when));
                }
                lats.push_back(latitude_of(m));
            }
        }
        // One take may bring several reports, so there can be more than 20.
        ASSERT_GE(lats.size(), 20u);
        EXPECT_EQ(lats.front(), 10);
        EXPECT_EQ(lats.back(), 10.002);
        // A track that started over after its end would put a 10 after a 10.002 and fail this.
        EXPECT_TRUE(std::is_sorted(lats.begin(), lats.end()));
        // Two reports a point are enough, far below the six or so expected, which leaves room for
        // a slow host. The last point is covered by the check of lats.back().
        for (double lat : {10.0, 10.001})
            EXPECT_GE(std::count(lats.begin(), lats.end(), lat), 2) << lat << ": a point held for its 0.3 s";
        // In milliseconds, and from the track's own times, not from the host's clock.
        EXPECT_EQ(first_when, 1797296400000ull);   // date -d 2026-12-15T01:00:00Z +%s
        peer.send(ZVMI_LOC_STOP_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 3));
        // Checked before the answer is taken: the session must have ended by the time send()
        // returns.
        EXPECT_FALSE(loc.session().running);
        // Takes the answer together with any reports still queued, which would otherwise be
        // counted in the checks that follow.
        peer.take(1);
        // Without position reports in the mask a session sends nothing; a
        // single fix ends the session.
        peer.send(ZVMI_LOC_REG_EVENTS_REQ, Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, 0));
        peer.send(ZVMI_LOC_START_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 4).u32(ZVMI_LOC_TLV_RECURRENCE,
                                                                                 ZVMI_LOC_RECURRENCE_SINGLE));
        // The answers to both requests, the mask and the start.
        EXPECT_EQ(peer.take(2).size(), 2u);
        // The session ends by itself from the service's side, so its state is polled, for at most
        // 100 * 50 ms = 5 s.
        for (int i = 0; i < 100 && loc.session().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(loc.session().running);
        // The fix is counted although no client was sent it, as the empty queue on the next line
        // shows.
        EXPECT_EQ(loc.session().reports, 1u);
        EXPECT_EQ(peer.count(), 0u);
    });
}

// All bits set when the report has no status, a value that none of the checks expects.
uint32_t status_of(const Peer::Msg &m) {
    uint32_t v = ~0u;
    modem_svc::get_u32(m.tlv(ZVMI_LOC_TLV_SESSION_STATUS), &v);
    return v;
}

// Drives one session that gets no fix and times out, then one whose reports are made by hand with
// step(), and looks at the status each report carries.
TEST(ModemLocService, NoFixIntermediateReportsAndTheSatellitesReported) {
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        loc.set_track(track);
        peer.send(ZVMI_LOC_REG_EVENTS_REQ,
                  Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, ZVMI_LOC_MASK_POSITION_REPORT | ZVMI_LOC_MASK_SV_INFO));
        peer.take(1);
        // No position: status 2 until a single fix's time-out, then 8 and
        // the session ends.
        loc.set_no_fix(true);
        // Reports every 20 ms against a time-out of 100 ms leave room for a few of status 2 before
        // the final 8.
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 5)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_SINGLE)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 20)
                                          .u32(ZVMI_LOC_TLV_TIMEOUT, 100));
        // Waits at most 200 * 10 ms = 2 s for the session to end.
        for (int i = 0; i < 200 && loc.session().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(loc.session().running);
        // The session's last report may reach the peer just after the
        // session reads as ended: the reports are taken until the final one
        // (a bounded wait).
        std::vector<uint32_t> statuses;
        // Ends at the first batch whose last report has status 8, or after about 5 s. The first
        // round does not sleep, as the report is often there already.
        for (int i = 0; i < 500 && (statuses.empty() || statuses.back() != 8u); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Empties the queue without waiting. The answer to the start request was not taken
            // before and comes through here too, which is why messages are picked by their id.
            for (const Peer::Msg &m : peer.take(0, 0))
                if (m.h.msg == ZVMI_LOC_POSITION_REPORT_IND) {
                    statuses.push_back(status_of(m));
                    EXPECT_EQ(m.tlv(ZVMI_LOC_TLV_LATITUDE), nullptr);
                }
        }
        // At least one report of status 2 and the final one; how many come before the time-out
        // depends on the host's timing, so no exact number is asked for.
        ASSERT_GE(statuses.size(), 2u);
        for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 2u);
        EXPECT_EQ(statuses.back(), 8u);

        // A fix preceded by an in-progress report, over a synthetic sky of
        // 9 GPS and 3 GLONASS satellites, 5 of them used; status 3 on demand.
        loc.set_no_fix(false);
        loc.set_intermediate(true);
        loc.set_sky(modem_loc::synthetic_sky(9, 3, 5));
        // With 60 s between reports the session's own timer stays out of the way, and the reports
        // checked are those that step() makes.
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 6)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_PERIODIC)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 60000));
        // Takes the answer away, so that the next three messages are the step's own.
        peer.take(1);
        ASSERT_TRUE(loc.step());
        // One step sends three messages in a fixed order: the in-progress report, the fix and the
        // satellite list.
        const std::vector<Peer::Msg> got = peer.take(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(status_of(got[0]), 1u);
        EXPECT_EQ(status_of(got[1]), 0u);
        // The new session starts at the track's first point; the session without a fix before it
        // has not moved the track on.
        EXPECT_EQ(latitude_of(got[1]), 10);
        const modem_svc::Tlv *used = got[1].tlv(ZVMI_LOC_TLV_SV_USED);
        ASSERT_NE(used, nullptr);
        // The field's first byte is the number of satellites used, the 5 given to synthetic_sky.
        EXPECT_EQ(used->value[0], 5);
        const modem_svc::Tlv *list = got[2].tlv(ZVMI_LOC_TLV_SV_LIST);
        ASSERT_NE(list, nullptr);
        // The first byte is the number of satellites listed, used or not: 9 + 3 = 12.
        EXPECT_EQ(list->value[0], 12);
        // Sends a report of the given status outside the session's rhythm and returns true while a
        // session runs. After the stop below the same call returns false.
        EXPECT_TRUE(loc.report_status(3));
        const std::vector<Peer::Msg> redo = peer.take(1);
        ASSERT_EQ(redo.size(), 1u);
        EXPECT_EQ(status_of(redo[0]), 3u);
        peer.send(ZVMI_LOC_STOP_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 6));
        peer.take(1);
        EXPECT_FALSE(loc.report_status(3));
    });
}

// The sentences of the NMEA indications among ms (the expanded field when
// there is one), checked against their checksums.
std::vector<std::string> nmea_of(const std::vector<Peer::Msg> &ms) {
    std::vector<std::string> out;
    for (const Peer::Msg &m : ms) {
        if (m.h.msg != ZVMI_LOC_NMEA_IND) continue;
        const modem_svc::Tlv *t = m.tlv(ZVMI_LOC_TLV_NMEA_EXPANDED);
        if (t == nullptr) t = m.tlv(ZVMI_LOC_TLV_NMEA);
        if (t == nullptr) continue;
        std::string s(t->value.begin(), t->value.end());
        // Cuts the text at its first zero byte; without one, find gives npos and the whole string
        // stays.
        s = s.substr(0, s.find('\0'));
        const size_t star = s.rfind('*');
        EXPECT_TRUE(s.size() > 1 && s[0] == '$' && star != std::string::npos) << s;
        // The check above has recorded the failure already. Going on with npos would run the sum
        // past the end of the string.
        if (star == std::string::npos) continue;
        // The checksum is the XOR of the characters between '$' and '*', both left out, so "$A*"
        // would be followed by 41, the code of 'A'.
        uint8_t sum = 0;
        for (size_t i = 1; i < star; ++i) sum ^= uint8_t(s[i]);
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", sum);
        // Compares all that follows the '*', so nothing may come after the two upper-case digits,
        // not even a line end.
        EXPECT_EQ(s.substr(star + 1), hex) << s;
        out.push_back(s);
    }
    return out;
}

// Splits at the commas and keeps empty fields, so the indexes stay those of the sentence: "a,,b"
// gives three fields and an empty string gives one. The last field still carries the '*' and the
// checksum.
std::vector<std::string> fields(const std::string &s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == ',') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// A tracking session without a fix goes on reporting: in progress, with no
// position, and the engine's sentences, GGA of quality 0 and RMC with status
// "V"; with a fix the RMC's status is "A".
TEST(ModemLocService, WithoutAFixTheSentencesSayVoid) {
    // Makes one report without a fix and one with, in the same session, and compares what the
    // sentences say.
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        loc.set_track(track);
        peer.send(ZVMI_LOC_REG_EVENTS_REQ,
                  Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, ZVMI_LOC_MASK_POSITION_REPORT | ZVMI_LOC_MASK_NMEA));
        peer.take(1);
        // Set before the session starts, so that no report with a position can slip in.
        loc.set_no_fix(true);
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 7)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_PERIODIC)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 60000));
        peer.take(1);
        // The interval is 60 s, so this call makes the report and the two sentences that are taken
        // next.
        ASSERT_TRUE(loc.step());
        const std::vector<Peer::Msg> got = peer.take(3);
        ASSERT_EQ(got.size(), 3u);
        // A periodic session without a fix reports 1, where the single fix of the test above
        // reported 2.
        EXPECT_EQ(status_of(got[0]), 1u);   // still searching
        EXPECT_EQ(got[0].tlv(ZVMI_LOC_TLV_LATITUDE), nullptr);
        const std::vector<std::string> sentences = nmea_of(got);
        ASSERT_EQ(sentences.size(), 2u);
        const std::vector<std::string> gga = fields(sentences[0]), rmc = fields(sentences[1]);
        // The name and 14 fields, counting the empty ones. The ASSERT also guards the indexes used
        // below.
        ASSERT_EQ(gga.size(), 15u) << sentences[0];
        EXPECT_EQ(gga[0], "$GPGGA");
        // Latitude and longitude, joined so that one check shows both to be empty.
        EXPECT_EQ(gga[2] + gga[4], "");
        EXPECT_EQ(gga[6], "0");
        ASSERT_EQ(rmc.size(), 13u) << sentences[1];
        EXPECT_EQ(rmc[0], "$GPRMC");
        EXPECT_EQ(rmc[2], "V");
        // The RMC has its position one field later than the GGA, because the status comes before
        // it.
        EXPECT_EQ(rmc[3] + rmc[5], "");
        // Six digits, ddmmyy: the date is given even when there is no position.
        EXPECT_EQ(rmc[9].size(), 6u);   // the date

        loc.set_no_fix(false);
        ASSERT_TRUE(loc.step());
        // Stays false when no RMC sentence comes at all, so a missing sentence fails the test as
        // well.
        bool fixed = false;
        for (const std::string &s : nmea_of(peer.take(4)))
            if (s.compare(0, 7, "$GPRMC,") == 0) fixed = fields(s)[2] == "A";
        EXPECT_TRUE(fixed);
        peer.send(ZVMI_LOC_STOP_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 7));
        peer.take(1);
    });
}

// Calls the commands' handler directly through execute(), with no client on the service, and
// compares the replies. A command that succeeds echoes what it set and ends with "ok".
TEST(ModemLocService, ControlSocketCommands) {
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        SimControlSocket ctl;
        modem_loc::add_commands(ctl, loc);
        const ZvTempDir dir("loc_track");
        const std::string path = dir.path() + "/track.gpx";
        // O_EXCL makes the open fail if the file exists, so the track read is surely the one
        // written here.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kGpx, strlen(kGpx)), ssize_t(strlen(kGpx)));
        close(fd);
        EXPECT_EQ(ctl.execute("loc track " + path), "track 3 points\nok\n");
        // The file is removed before the state is asked for: the three points shown below come
        // from memory, not from reading the file again.
        unlink(path.c_str());
        const std::string state = ctl.execute("loc");
        EXPECT_NE(state.find("service published\n"), std::string::npos) << state;
        EXPECT_NE(state.find("track 3 points\n"), std::string::npos) << state;
        EXPECT_NE(state.find("session none\n"), std::string::npos) << state;
        // rfind with position 0 tests for a beginning. The reason that follows the path is left
        // open, as its text is not this test's concern.
        EXPECT_EQ(ctl.execute("loc track /nonexistent.gpx").rfind("error: /nonexistent.gpx: ", 0), 0u);
        EXPECT_EQ(ctl.execute("loc ttff 30"), "ttff 30 s\nok\n");
        EXPECT_EQ(ctl.execute("loc error 45 94"), "error 45 94\nok\n");
        EXPECT_EQ(ctl.execute("loc ind-delay 200"), "ind-delay 200 ms\nok\n");
        EXPECT_EQ(ctl.execute("loc ind-drop on"), "ind-drop on\nok\n");
        // One search across two lines, so it checks their order too: the knobs, then the error set
        // for request 45.
        EXPECT_NE(ctl.execute("loc").find("ttff 30 s, ind-delay 200 ms, ind-drop on\nerror 45 94\n"),
                  std::string::npos);
        EXPECT_EQ(ctl.execute("loc withdraw"), "service withdrawn\nok\n");
        // Asks the service itself, so the command must have done what its reply says.
        EXPECT_FALSE(loc.service().published());
        EXPECT_NE(ctl.execute("loc").find("service withdrawn\n"), std::string::npos);
        EXPECT_EQ(ctl.execute("loc publish"), "service published\nok\n");
        EXPECT_TRUE(loc.service().published());
        EXPECT_EQ(ctl.execute("loc nofix on"), "nofix on\nok\n");
        EXPECT_EQ(ctl.execute("loc intermediate on"), "intermediate on\nok\n");
        EXPECT_EQ(ctl.execute("loc sats 9 3 used 5"), "sats 9 GPS 3 GLONASS, 5 used\nok\n");
        // The 12 is the sum of the two systems, 9 + 3.
        EXPECT_NE(ctl.execute("loc").find("nofix on, intermediate on, sats 12 (5 used)\n"), std::string::npos);
        // Without "used" all the satellites given count as used.
        EXPECT_EQ(ctl.execute("loc sats 4 0"), "sats 4 GPS 0 GLONASS, 4 used\nok\n");
        // The command is well formed and 3 a valid status, so the error names the missing session
        // and does not show the usage.
        EXPECT_EQ(ctl.execute("loc status 3"), "error: loc status: no session\n");
        // At most as many can be used as there are satellites, here 4 + 0. This has its own
        // message, unlike the malformed commands below.
        EXPECT_EQ(ctl.execute("loc sats 4 0 used 5"), "error: loc sats: used is 0..4\n");
        // Missing, non-numeric, unknown and out-of-range arguments; each must be answered with the
        // usage.
        for (const char *bad : {"loc ttff x", "loc error 45", "loc ind-drop maybe", "loc frob", "loc sats 33 0",
                                "loc sats 1 1 unused 1", "loc nofix", "loc status 9"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: loc", 0), 0u) << bad;
    });
}

// The result record of request 86 as the engine builds it, from the
// record's layout: 10 cells of 72 bytes from byte 8, the status at 728,
// the source kinds at 736, the minimum request interval at 784, the regions
// at 808.
std::vector<uint8_t> result_record(uint32_t status, uint32_t cells) {
    // The offsets are written out here and not shared with the decoder, so a decoder that moves a
    // field by mistake fails the test. Bytes not set stay zero, among them the regions, hence the
    // "0 regions" expected later.
    std::vector<uint8_t> r(1080, 0);
    const auto put = [&](size_t at, const void *v, size_t n) { memcpy(r.data() + at, v, n); };
    put(0, &cells, 4);
    // The count goes into the record as given, but no more than ten cells are written: an eleventh
    // would begin at 8 + 720 = 728 and overwrite the status.
    for (uint32_t i = 0; i < std::min<uint32_t>(cells, 10); ++i) {
        // The last identifier and the latitude change with i, so the cells can be told apart: cell
        // 1 has 100 and -32.5.
        const uint32_t id[5] = {7, 262, 1, 4001, 99 + i};
        const double lat = -33.5 + i, lon = 151.25;
        const float unc = 1500;
        const uint32_t source = 4;
        put(8 + 72 * i + 4, id, 20);
        put(8 + 72 * i + 24, &lat, 8);
        put(8 + 72 * i + 32, &lon, 8);
        put(8 + 72 * i + 40, &unc, 4);
        put(736 + 4 * i, &source, 4);
    }
    put(728, &status, 4);
    // The valid byte; byte 785 is skipped and the seconds are at 786.
    r[784] = 1;
    const uint16_t min_time = 180;
    put(786, &min_time, 2);
    return r;
}

// The list TLV of the indication that answers request id (empty when none
// came).
std::vector<uint8_t> listed(Peer &peer, uint16_t id, uint8_t tlv) {
    peer.send(id, record(4));
    const std::vector<Peer::Msg> got = peer.take(2);
    const modem_svc::Tlv *t = got.size() == 2 ? got[1].tlv(tlv) : nullptr;
    return t ? t->value : std::vector<uint8_t>();
}

TEST(ModemLocService, TerrestrialPositioningListsTheServiceRequestAndTheResultRecord) {
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        SimControlSocket ctl;
        modem_loc::add_commands(ctl, loc);
        // With no client registered the command reports an error, though nothing is wrong with its
        // form.
        EXPECT_EQ(ctl.execute("loc ind 84"), "error: ind 84 to 0 clients\n") << "nobody registered for it";
        peer.send(ZVMI_LOC_REG_EVENTS_REQ, Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, ZVMI_LOC_MASK_WPN_SERVICE_REQUEST));
        ASSERT_EQ(peer.take(1).size(), 1u);

        // Event 84 with the client-information record.
        EXPECT_EQ(ctl.execute("loc ind 84 GEO-2.1"), "ind 84 to 1 clients\nok\n");
        std::vector<Peer::Msg> got = peer.take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h.control, modem_svc::kIndication);
        EXPECT_EQ(got[0].h.msg, ZVMI_LOC_WPN_SERVICE_REQUEST_IND);
        const modem_svc::Tlv *info = got[0].tlv(ZVMI_LOC_TLV_WPN_CLIENT_INFO);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->value.size(), 624u);
        // The string is built up to the first zero byte, so this also checks that the text is
        // terminated right after its last character.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info->value.data() + 4)), "GEO-2.1");

        // Answer 85: the serving cells set on the control socket.
        EXPECT_EQ(ctl.execute("loc cells 7,262,1,4001,99 7,262,1,4001,100"), "cells 2\nok\n");
        const std::vector<uint8_t> serving = listed(peer, ZVMI_LOC_WPN_SUMMARY_REQ, ZVMI_LOC_TLV_WPN_SERVING);
        // One byte of count and 20 bytes for each cell.
        ASSERT_EQ(serving.size(), 1u + 2 * ZVMI_LOC_WPN_CELL_WIRE_LEN);
        EXPECT_EQ(serving[0], 2);
        uint32_t second[5];
        // The second cell begins after the count and the first cell, at 1 + 20 = 21. Reading it
        // shows that the entries follow each other without a gap.
        memcpy(second, serving.data() + 21, 20);
        EXPECT_EQ(second[0], 7u);
        EXPECT_EQ(second[1], 262u);
        EXPECT_EQ(second[3], 4001u);
        EXPECT_EQ(second[4], 100u);

        // Answer 94: the observed base stations with where they were seen.
        EXPECT_EQ(ctl.execute("loc observed 7,262,1,4002,5,-33.5,151.25,300"), "observed 1\nok\n");
        const std::vector<uint8_t> observed = listed(peer, ZVMI_LOC_WPN_LIST_REQ, ZVMI_LOC_TLV_WPN_OBSERVED);
        ASSERT_EQ(observed.size(), 1u + ZVMI_LOC_WPN_OBS_WIRE_LEN);
        double lat = 0;
        float unc = 0;
        // 1 byte of count, 4 of flags, 20 of cell, 2 of week and 4 of ms put the latitude at 31.
        // The uncertainty follows latitude and longitude, 16 bytes on, at 47.
        memcpy(&lat, observed.data() + 1 + 4 + 20 + 2 + 4, 8);
        memcpy(&unc, observed.data() + 1 + 4 + 20 + 2 + 4 + 16, 4);
        EXPECT_EQ(lat, -33.5);
        EXPECT_EQ(unc, 300.0f);

        // Request 86: the result record decoded and shown.
        EXPECT_NE(ctl.execute("loc").find("wpn result none\n"), std::string::npos);
        const std::vector<uint8_t> rec = result_record(0, 2);
        peer.send(ZVMI_LOC_INJECT_ASSIST_TDATA_REQ, Tlvs().add(ZVMI_LOC_TLV_RECORD, rec.data(), rec.size()));
        // The response and the indication. Once they are here the record has been decoded, and the
        // result can be read without further waiting.
        ASSERT_EQ(peer.take(2).size(), 2u);
        modem_loc::WpnResult r;
        ASSERT_TRUE(loc.wpn_result(&r));
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.cells.size(), 2u);
        EXPECT_EQ(r.cells[1].cell.id4, 100u);
        EXPECT_EQ(r.cells[1].latitude, -32.5);
        EXPECT_EQ(r.cells[0].source, 4u);
        const std::string state = ctl.execute("loc");
        EXPECT_NE(state.find("wpn result status 0, 2 cells, min time 180 s, 0 regions\n"), std::string::npos) << state;
        EXPECT_NE(state.find("wpn cell 0: 7,262,1,4001,99 lat -33.500000 lon 151.250000 unc 1500 m source 4\n"),
                  std::string::npos)
            << state;

        // A count beyond the record's room reads only the ten cells it holds.
        const std::vector<uint8_t> big = result_record(6, 4000);
        peer.send(ZVMI_LOC_INJECT_ASSIST_TDATA_REQ, Tlvs().add(ZVMI_LOC_TLV_RECORD, big.data(), big.size()));
        ASSERT_EQ(peer.take(2).size(), 2u);
        ASSERT_TRUE(loc.wpn_result(&r));
        EXPECT_EQ(r.status, 6u);
        EXPECT_EQ(r.cells_in_record, 4000u);
        EXPECT_EQ(r.cells.size(), 10u);

        // Four identifiers where five are needed, a letter for a number, a latitude above 90, an
        // event the command does not send, and 13 cells. The command refuses a list that is too
        // long, where set_wpn_cells would cut it. Only "error: " is compared, as the texts differ.
        for (const char *bad : {"loc cells 7,262,1,4001", "loc cells 7,262,1,4001,x",
                                "loc observed 7,262,1,4002,5,91,0,1", "loc ind 85",
                                "loc cells 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 "
                                "1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1 1,1,1,1,1"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: ", 0), 0u) << bad;
    });
}

// A value that would reach past the end reads as zero. A check that expects zero therefore proves
// something only once the record's size has been checked.
template <typename T>
T value_at(const std::vector<uint8_t> &r, size_t at) {
    T v{};
    if (at + sizeof v <= r.size()) memcpy(&v, r.data() + at, sizeof v);
    return v;
}

// The record of an answer: the status, then TLV 0x02 from byte 4.
std::vector<uint8_t> answer_record(const Peer::Msg &m) {
    std::vector<uint8_t> r(4, 0);
    if (const modem_svc::Tlv *s = m.tlv(ZVMI_LOC_TLV_STATUS); s != nullptr && s->value.size() == 4)
        memcpy(r.data(), s->value.data(), 4);
    if (const modem_svc::Tlv *a = m.tlv(ZVMI_LOC_TLV_ANSWER)) r.insert(r.end(), a->value.begin(), a->value.end());
    return r;
}

// For requests whose content matters, where record() only gives a length.
Tlvs record_of(const std::vector<uint8_t> &r) { return Tlvs().add(ZVMI_LOC_TLV_RECORD, r.data(), r.size()); }

TEST(ModemLocService, PositionAnswersBatchesAssistancePartsAndEngineRequests) {
    // One client goes through the position answers, batching, assistance data and the engine's own
    // requests. The steps build on each other: the mask set first serves the events further down,
    // and the track feeds the batch.
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        SimControlSocket ctl;
        modem_loc::add_commands(ctl, loc);
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        loc.set_track(track);
        EXPECT_EQ(ctl.execute("loc ind 37"), "error: ind 37 to 0 clients\n") << "nobody registered for it";
        peer.send(ZVMI_LOC_REG_EVENTS_REQ,
                  Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, ZVMI_LOC_MASK_TIME_REQUEST | ZVMI_LOC_MASK_SERVER_REQUEST |
                                                          ZVMI_LOC_MASK_BATCH_FULL));
        ASSERT_EQ(peer.take(1).size(), 1u);

        // The best available position, with and without its accuracy.
        EXPECT_EQ(ctl.execute("loc zpp -33.5 151.25 30"), "zpp set\nok\n");
        peer.send(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, record(4));
        std::vector<Peer::Msg> got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        std::vector<uint8_t> r = answer_record(got[1]);
        ASSERT_EQ(r.size(), size_t(ZVMI_LOC_BEST_POSITION_IND_LEN));
        EXPECT_EQ(value_at<uint32_t>(r, 0), 0u);
        EXPECT_EQ(r[ZVMI_LOC_FIX_AT], 1);
        EXPECT_EQ(value_at<double>(r, ZVMI_LOC_FIX_LAT_AT), -33.5);
        EXPECT_EQ(value_at<double>(r, ZVMI_LOC_FIX_LON_AT), 151.25);
        // The byte 4 before the uncertainty says whether it is given: 1 here, 0 after the position
        // is set without one.
        EXPECT_EQ(r[ZVMI_LOC_FIX_UNC_AT - 4], 1);
        EXPECT_EQ(value_at<float>(r, ZVMI_LOC_FIX_UNC_AT), 30.0f);
        EXPECT_NE(value_at<uint64_t>(r, ZVMI_LOC_FIX_TIME_AT), 0u);
        EXPECT_EQ(ctl.execute("loc zpp -33.5 151.25"), "zpp set\nok\n");
        peer.send(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, record(4));
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        r = answer_record(got[1]);
        EXPECT_EQ(r[ZVMI_LOC_FIX_AT], 1);
        EXPECT_EQ(r[ZVMI_LOC_FIX_UNC_AT - 4], 0);

        // The network's fix: after the response, by its own indication.
        peer.send(ZVMI_LOC_WWAN_FIX_REQ, record(4));
        // Only the response comes. The next line waits 300 ms more to see that no indication
        // follows; a longer wait would only slow the test.
        EXPECT_EQ(peer.take(1).size(), 1u);
        EXPECT_EQ(peer.take(1, 300).size(), 0u) << "unanswered by default";
        EXPECT_EQ(ctl.execute("loc wwan fail 2"), "wwan set\nok\n");
        peer.send(ZVMI_LOC_WWAN_FIX_REQ, record(4));
        // The request itself succeeds; the failure set, 2, comes as the status of the indication.
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].h.control, modem_svc::kIndication);
        EXPECT_EQ(got[1].h.msg, ZVMI_LOC_WWAN_FIX_REQ);
        r = answer_record(got[1]);
        ASSERT_EQ(r.size(), size_t(ZVMI_LOC_WWAN_FIX_IND_LEN));
        EXPECT_EQ(value_at<uint32_t>(r, 0), 2u);
        EXPECT_EQ(ctl.execute("loc wwan 47.1 8.5 120"), "wwan set\nok\n");
        peer.send(ZVMI_LOC_WWAN_FIX_REQ, record(4));
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        r = answer_record(got[1]);
        EXPECT_EQ(value_at<uint32_t>(r, 0), 0u);
        EXPECT_EQ(value_at<double>(r, ZVMI_LOC_FIX_LAT_AT), 47.1);
        EXPECT_EQ(value_at<float>(r, ZVMI_LOC_FIX_UNC_AT), 120.0f);
        // Back to unanswered, which the state line checked after the batches shows.
        EXPECT_EQ(ctl.execute("loc wwan off"), "wwan unanswered\nok\n");

        // Batching: the size granted, points buffered up to it, the event
        // when full, reads of at most five, oldest first.
        EXPECT_EQ(ctl.execute("loc batch 3"), "batch +0, 0 buffered\nok\n") << "no size granted yet";
        std::vector<uint8_t> size_req(16, 0);
        // Asks for room for four points, the size found granted below.
        size_req[4] = 4;
        peer.send(ZVMI_LOC_GET_BATCH_SIZE_REQ, record_of(size_req));
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        r = answer_record(got[1]);
        EXPECT_EQ(r[4], 1);
        EXPECT_EQ(value_at<uint32_t>(r, ZVMI_LOC_BATCH_SIZE_AT), 4u);
        // Three of four places are taken, so no event comes yet, as the empty queue shows.
        EXPECT_EQ(ctl.execute("loc batch 3"), "batch +3, 3 buffered\nok\n");
        EXPECT_EQ(peer.count(), 0u);
        // Three more are asked for, but only one place is left: +1, and the buffer is full at 4.
        EXPECT_EQ(ctl.execute("loc batch 3"), "batch +1, 4 buffered\nok\n");
        got = peer.take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h.msg, ZVMI_LOC_BATCH_FULL_IND);
        uint32_t full = 0;
        ASSERT_TRUE(modem_svc::get_u32(got[0].tlv(ZVMI_LOC_TLV_EVENT_WORD), &full));
        // The event carries the number of points buffered.
        EXPECT_EQ(full, 4u);
        std::vector<uint8_t> read_req(16, 0);
        read_req[0] = 9;   // more than five asked for
        peer.send(ZVMI_LOC_READ_BATCH_REQ, record_of(read_req));
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        r = answer_record(got[1]);
        ASSERT_EQ(r.size(), size_t(ZVMI_LOC_BATCH_READ_IND_LEN));
        // Nine were asked for and four were there, so four are returned.
        ASSERT_EQ(value_at<uint32_t>(r, ZVMI_LOC_BATCH_COUNT_AT), 4u);
        for (size_t i = 0; i < 4; i++) {
            const size_t at = ZVMI_LOC_BATCH_ENTRIES_AT + i * ZVMI_LOC_BATCH_ENTRY_LEN;
            // The track has three points and the batch four, so the last point is given twice: 10,
            // 10.001, 10.002, 10.002. The latitude is 8 bytes into an entry, after the word of
            // flags checked next.
            EXPECT_DOUBLE_EQ(value_at<double>(r, at + 8), i == 0 ? 10.0 : i == 1 ? 10.001 : 10.002) << i;
            EXPECT_EQ(value_at<uint32_t>(r, at) & ZVMI_LOC_BATCH_HAS_TIME, ZVMI_LOC_BATCH_HAS_TIME);
        }
        // Reading takes the points out of the buffer. The size granted stays at 4 until the
        // release below.
        EXPECT_EQ(loc.batch_buffered(), 0u);
        EXPECT_NE(ctl.execute("loc").find("batch off, size 4, buffered 0; assist parts 0 of 0 bytes; wwan unanswered\n"),
                  std::string::npos);
        peer.send(ZVMI_LOC_RELEASE_BATCH_REQ, record(12));
        EXPECT_EQ(peer.take(2).size(), 2u);
        EXPECT_EQ(loc.batch_size_granted(), 0u);

        // Assistance data: each part's number echoed; one left unechoed.
        std::vector<uint8_t> part(1044, 0);
        // The total goes to byte 0, the part's number to byte 8 and its length to byte 12, with
        // the data after them. The record has its full 1044 bytes whatever the length.
        const uint32_t total = 1500, len = 476;
        memcpy(part.data(), &total, 4);
        part[4] = 2;
        part[8] = 2;
        memcpy(part.data() + 12, &len, 4);
        part[ZVMI_LOC_ASSIST_DATA_AT] = 0xAB;
        // Part 3 is to be answered without its number; part 2, sent first, shows the normal
        // answer.
        loc.set_assist_no_echo(3);
        peer.send(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, record_of(part));
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        r = answer_record(got[1]);
        EXPECT_EQ(r[4], 1);
        EXPECT_EQ(value_at<uint16_t>(r, ZVMI_LOC_ASSIST_PART_ANSWER_AT), 2u);
        // Only the 476 bytes the part declares are kept, not the rest of the record.
        EXPECT_EQ(loc.assist_bytes().size(), 476u);
        EXPECT_EQ(loc.assist_total(), 1500u);
        part[8] = 3;
        peer.send(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, record_of(part));
        got = peer.take(2);
        ASSERT_EQ(got.size(), 2u);
        // The byte that says a number is echoed is 0, yet the part was received, as the list of
        // parts on the next line shows.
        EXPECT_EQ(answer_record(got[1])[4], 0);
        EXPECT_EQ(loc.assist_parts(), (std::vector<uint16_t>{2, 3}));

        // The engine's requests: the network time, and five servers of which
        // the record holds the first three.
        EXPECT_EQ(ctl.execute("loc ind 37"), "ind 37 to 1 clients\nok\n");
        got = peer.take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h.msg, ZVMI_LOC_TIME_REQUEST_IND);
        EXPECT_EQ(ctl.execute("loc ind 38 a.example b.example c.example d.example e.example"),
                  "ind 38 (5 servers) to 1 clients\nok\n");
        got = peer.take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h.msg, ZVMI_LOC_SERVER_REQUEST_IND);
        const modem_svc::Tlv *servers = got[0].tlv(ZVMI_LOC_TLV_RECORD);
        ASSERT_NE(servers, nullptr);
        ASSERT_EQ(servers->value.size(), size_t(ZVMI_LOC_SERVER_REQUEST_LEN));
        // The count is the full five, although only three names fit.
        EXPECT_EQ(value_at<uint32_t>(servers->value, 0), 5u);
        // The names have 256 bytes each after the 4-byte count, so the third is at 4 + 512 = 516.
        EXPECT_STREQ(reinterpret_cast<const char *>(servers->value.data() + 4 + 2 * 256), "c.example");

        for (const char *bad : {"loc zpp 91 0 1", "loc zpp 1", "loc wwan 1 2", "loc wwan fail 0", "loc wwan fail x",
                                "loc batch 101", "loc batch x", "loc ind 38", "loc ind 37 x", "loc zpp none 1"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: loc", 0), 0u) << bad;
    });
}

}  // namespace

namespace {

// The status and answer record (from its byte 4) of the indication that
// answers a request of id.
struct Answer {
    // Stays at this value when no indication came, so that a missing answer is not taken for
    // status 0.
    uint32_t status = 0xFFFFFFFFu;
    std::vector<uint8_t> rest;
};

// Sends the request and waits for the response and the indication. If not exactly two messages
// came, the Answer returned has its defaults.
Answer answer_of(Peer &peer, uint16_t id, const Tlvs &req) {
    peer.send(id, req);
    const std::vector<Peer::Msg> got = peer.take(2);
    Answer a;
    if (got.size() != 2) return a;
    const modem_svc::Tlv *s = got[1].tlv(ZVMI_LOC_TLV_STATUS);
    if (s != nullptr && s->value.size() == 4) memcpy(&a.status, s->value.data(), 4);
    if (const modem_svc::Tlv *r = got[1].tlv(ZVMI_LOC_TLV_ANSWER)) a.rest = r->value;
    return a;
}

// Takes offsets counted from the start of the record, while rest begins at byte 4: offset 8 reads
// rest[4]. An offset inside the status, or a value past the end, gives zero.
template <typename T>
T at(const Answer &a, size_t offset) {
    T v{};
    if (offset >= 4 && offset - 4 + sizeof v <= a.rest.size()) memcpy(&v, a.rest.data() + offset - 4, sizeof v);
    return v;
}

TEST(ModemLocService, TheEnginesFeaturesAssistanceStatusAndEnergyAndTheStatusesSet) {
    // Sets each value on the control socket and reads it back as a client. The requests are
    // counted by the service, and the state line near the end depends on how many were sent, so a
    // request added here changes the numbers expected there.
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        SimControlSocket ctl;
        modem_loc::add_commands(ctl, loc);
        Peer peer(loc.service());
        const Tlvs none;

        // Nothing set: no feature, no status values, no energy.
        Answer a = answer_of(peer, ZVMI_LOC_SUPPORTED_FEATURES_REQ, record(1));
        EXPECT_EQ(a.status, 0u);
        // The length constants include the 4 bytes of status, which rest leaves out.
        ASSERT_EQ(a.rest.size(), ZVMI_LOC_FEATURES_IND_LEN - 4);
        EXPECT_EQ(a.rest[0], 1);
        // All bytes but the first are zero, so no feature is set anywhere in the field.
        EXPECT_EQ(std::count(a.rest.begin(), a.rest.end(), 0), long(a.rest.size() - 1));
        a = answer_of(peer, ZVMI_LOC_ENERGY_CONSUMED_REQ, none);
        ASSERT_EQ(a.rest.size(), ZVMI_LOC_ENERGY_IND_LEN - 4);
        EXPECT_EQ(a.rest[0], 0);

        EXPECT_EQ(ctl.execute("loc features 0 9 799"), "features 3\nok\n");
        // Feature n is bit n % 8 of byte n / 8: 0 gives 0x01 in byte 0, 9 gives 0x02 in byte 1,
        // and 799 = 99 * 8 + 7 gives 0x80 in byte 99.
        a = answer_of(peer, ZVMI_LOC_SUPPORTED_FEATURES_REQ, record(1));
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_FEATURES_AT), 0x01);
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_FEATURES_AT + 1), 0x02);
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_FEATURES_AT + 99), 0x80);
        EXPECT_EQ(ctl.execute("loc features none"), "features 0\nok\n");
        EXPECT_EQ(at<uint8_t>(answer_of(peer, ZVMI_LOC_SUPPORTED_FEATURES_REQ, record(1)), ZVMI_LOC_FEATURES_AT),
                  0);

        EXPECT_EQ(ctl.execute("loc energy 123456789012"), "energy 123456789012\nok\n");
        a = answer_of(peer, ZVMI_LOC_ENERGY_CONSUMED_REQ, none);
        EXPECT_EQ(a.rest[0], 1);
        // The number needs more than 32 bits, so a value cut on its way would show.
        EXPECT_EQ(at<uint64_t>(a, ZVMI_LOC_ENERGY_AT), 123456789012u);

        EXPECT_EQ(ctl.execute("loc vorn-info 5 7200 1 24"), "vorn-info set\nok\n");
        a = answer_of(peer, ZVMI_LOC_QUERY_ASSIST_INFO_REQ, record(4));
        ASSERT_EQ(a.rest.size(), ZVMI_LOC_VORN_INFO_IND_LEN - 4);
        // Each value given has its bit: four arguments set bits 0, 1, 4 and 5, which is 0x33. The
        // shorter command below sets only the first two, 0x3, so the bits of the earlier one do
        // not linger.
        EXPECT_EQ(at<uint32_t>(a, ZVMI_LOC_VORN_INFO_VALID_AT), 0x33u);
        EXPECT_EQ(at<uint16_t>(a, ZVMI_LOC_VORN_INFO_ABSOLUTE_AT), 5);
        EXPECT_EQ(at<uint64_t>(a, ZVMI_LOC_VORN_INFO_RELATIVE_AT), 7200u);
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_VORN_INFO_INDICATOR_AT), 1);
        EXPECT_EQ(at<uint16_t>(a, ZVMI_LOC_VORN_INFO_PREFERRED_AT), 24);
        EXPECT_EQ(ctl.execute("loc vorn-info 6 60"), "vorn-info set\nok\n");
        EXPECT_EQ(at<uint32_t>(answer_of(peer, ZVMI_LOC_QUERY_ASSIST_INFO_REQ, record(4)), ZVMI_LOC_VORN_INFO_VALID_AT),
                  0x3u);
        modem_loc::LocService::VornInfo names;
        // Bits 2 and 3, for the two lists of names. They are set through the method, as the
        // command used above gives only the numbers.
        names.valid = 0xC;
        // The fourth name is longer than a place of 256 bytes; the third must still read "c"
        // beside it.
        names.servers = {"a", "b", "c", std::string(300, 'd')};
        names.time_servers = {std::string(300, 't')};
        loc.set_vorn_info(names);
        a = answer_of(peer, ZVMI_LOC_QUERY_ASSIST_INFO_REQ, record(4));
        EXPECT_STREQ(reinterpret_cast<const char *>(a.rest.data() + ZVMI_LOC_VORN_INFO_SERVERS_AT - 4 + 512), "c");
        // A name is cut to leave its terminating zero.
        EXPECT_EQ(strlen(reinterpret_cast<const char *>(a.rest.data() + ZVMI_LOC_VORN_INFO_TIME_SERVERS_AT - 4)),
                  255u);

        // The assistance servers: the count, the first three names.
        EXPECT_EQ(ctl.execute("loc servers https://a.test https://b.test https://c.test https://d.test"),
                  "servers 4\nok\n");
        a = answer_of(peer, ZVMI_LOC_QUERY_SERVERS_REQ, none);
        ASSERT_EQ(a.rest.size(), ZVMI_LOC_SERVER_QUERY_IND_LEN - 4);
        // All four are counted, though the names are read only up to the third.
        EXPECT_EQ(at<uint32_t>(a, ZVMI_LOC_SERVER_QUERY_COUNT_AT), 4u);
        EXPECT_STREQ(reinterpret_cast<const char *>(a.rest.data() + 4 + 2 * ZVMI_LOC_SERVER_NAME_LEN),
                     "https://c.test");

        // The back-off time and the nearest geofence, each or both left out.
        EXPECT_EQ(ctl.execute("loc backoff 120 none"), "backoff 120 none\nok\n");
        a = answer_of(peer, ZVMI_LOC_BACKOFF_TIME_REQ, record(4));
        // As with the position, the byte 4 before a value says whether it is given. The two times
        // are set independently, so each is left out once.
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_BACKOFF_AT - 4), 1);
        EXPECT_EQ(at<uint32_t>(a, ZVMI_LOC_BACKOFF_AT), 120u);
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_NEAREST_GEOFENCE_AT - 4), 0);
        EXPECT_EQ(ctl.execute("loc backoff none 300"), "backoff none 300\nok\n");
        a = answer_of(peer, ZVMI_LOC_BACKOFF_TIME_REQ, record(4));
        EXPECT_EQ(at<uint8_t>(a, ZVMI_LOC_BACKOFF_AT - 4), 0);
        EXPECT_EQ(at<uint32_t>(a, ZVMI_LOC_NEAREST_GEOFENCE_AT), 300u);

        // A status set for a request: the answer keeps its record.
        struct StatusRow {
            uint16_t id;
            Tlvs req;
        };
        const StatusRow statuses[] = {{ZVMI_LOC_QUERY_ASSIST_INFO_REQ, record(4)},
                                      {ZVMI_LOC_WPN_SUMMARY_REQ, record(4)},
                                      {ZVMI_LOC_WPN_LIST_REQ, record(4)},
                                      {ZVMI_LOC_ENERGY_CONSUMED_REQ, none},
                                      {ZVMI_LOC_BACKOFF_TIME_REQ, record(4)}};
        // For each request, asks once with status 11 and once with 0, and compares the two
        // answers. The status goes back to 0 before the next row, so that only request 98 is left
        // in the state shown below.
        for (const StatusRow &r : statuses) {
            SCOPED_TRACE(r.id);
            const std::string id = std::to_string(r.id);
            EXPECT_EQ(ctl.execute("loc answer " + id + " 11"), "answer " + id + " status 11\nok\n");
            const Answer failed = answer_of(peer, r.id, r.req);
            EXPECT_EQ(failed.status, 11u);
            EXPECT_EQ(ctl.execute("loc answer " + id + " 0"), "answer " + id + " status 0\nok\n");
            const Answer fine = answer_of(peer, r.id, r.req);
            EXPECT_EQ(fine.status, 0u);
            // Only the status differs; the values set earlier are sent with a failing status too.
            EXPECT_EQ(failed.rest, fine.rest);
        }
        EXPECT_EQ(ctl.execute("loc answer 98 4"), "answer 98 status 4\nok\n");
        const std::string state = ctl.execute("loc");
        // Features were asked for three times. Assistance status was asked for three times above
        // and twice in the loop, 5 in all; energy twice above and twice in the loop, 4.
        EXPECT_NE(state.find("asked features 3, assistance status 5, energy 4\nanswer 98 status 4\n"),
                  std::string::npos)
            << state;
        // Among these, 800 is one past the last feature, 70000 does not fit the 16-bit field, and
        // three numbers for vorn-info are refused where two and four are accepted.
        for (const char *bad : {"loc answer 81", "loc answer x 1", "loc features 800", "loc features",
                                "loc energy -1", "loc energy 1e3", "loc vorn-info 5", "loc vorn-info 5 60 1",
                                "loc vorn-info 70000 1", "loc backoff 1", "loc backoff -1 none"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: ", 0), 0u) << bad;
    });
}

}  // namespace
