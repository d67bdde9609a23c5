// The modem's location service from a client's side: answers and response
// indications, the registered mask, sessions playing a track, and its
// commands on the control socket.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

namespace {

using modem_svc::Tlvs;
using zvmi_test::Env;

// A client of the service that is not on the router: what it gets, as it
// comes (from the test's thread and the service's own).
struct Peer {
    modem_svc::Service &svc;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> got;
    uint16_t txn = 0;
    const modem_router::Address self{77, 9};

    struct Msg {
        modem_svc::Header h;
        std::vector<modem_svc::Tlv> tlvs;
        const modem_svc::Tlv *tlv(uint8_t t) const { return modem_svc::find(tlvs, t); }
        int error() const {
            const modem_svc::Tlv *r = tlv(modem_svc::kResultTlv);
            if (r == nullptr || r->value.size() != 4) return -1;
            uint16_t v[2];
            memcpy(v, r->value.data(), 4);
            return v[0] == 0 ? 0 : v[1];
        }
    };

    explicit Peer(modem_svc::Service &s) : svc(s) {
        svc.set_local(77, [this](const modem_router::Address &, const std::vector<uint8_t> &m) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back(m);
            cv.notify_all();
        });
    }
    ~Peer() { svc.set_local(0, nullptr); }

    static Msg parse(const std::vector<uint8_t> &m) {
        Msg out;
        EXPECT_TRUE(modem_svc::decode_header(m.data(), m.size(), &out.h));
        EXPECT_TRUE(modem_svc::parse(m.data() + modem_svc::kHeaderLen, m.size() - modem_svc::kHeaderLen, &out.tlvs));
        return out;
    }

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
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::milliseconds(bound_ms), [&] { return got.size() >= n; });
        std::vector<Msg> out;
        for (const auto &m : got) out.push_back(parse(m));
        got.clear();
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
};

Tlvs record(uint16_t n) { return Tlvs().add(ZVMI_LOC_TLV_RECORD, std::vector<uint8_t>(n, 0x11).data(), n); }

const char *kGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"10\" lon=\"20\"><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"10.001\" lon=\"20\"><time>2026-12-15T01:00:10Z</time></trkpt>"
    "<trkpt lat=\"10.002\" lon=\"20\"><time>2026-12-15T01:00:20Z</time></trkpt></trkseg></trk></gpx>\n";

double latitude_of(const Peer::Msg &m) {
    const modem_svc::Tlv *t = m.tlv(ZVMI_LOC_TLV_LATITUDE);
    double v = -1;
    if (t != nullptr && t->value.size() == 8) memcpy(&v, t->value.data(), 8);
    return v;
}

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
            const std::vector<Peer::Msg> got = peer.take(c.indication ? 2 : 1);
            ASSERT_EQ(got.size(), c.indication ? 2u : 1u) << c.id;
            EXPECT_EQ(got[0].h.control, modem_svc::kResponse);
            EXPECT_EQ(got[0].error(), c.error) << c.id;
            if (!c.indication) continue;
            EXPECT_EQ(got[1].h.control, modem_svc::kIndication);
            EXPECT_EQ(got[1].h.msg, c.id);
            uint32_t status = 1;
            EXPECT_TRUE(modem_svc::get_u32(got[1].tlv(ZVMI_LOC_TLV_STATUS), &status));
            EXPECT_EQ(status, 0u);
        }
        EXPECT_EQ(loc.mask(peer.self), 0x5u);
        // The knobs: an error answered, indications lost or late.
        loc.set_error(ZVMI_LOC_INJECT_TIME_REQ, 94);
        peer.send(ZVMI_LOC_INJECT_TIME_REQ, record(16));
        EXPECT_EQ(peer.take(1)[0].error(), 94);
        loc.set_error(ZVMI_LOC_INJECT_TIME_REQ, 0);
        loc.set_ind_drop(true);
        peer.send(ZVMI_LOC_INJECT_TIME_REQ, record(16));
        EXPECT_EQ(peer.take(1).size(), 1u);
        loc.set_ind_drop(false);
        loc.set_ind_delay(20);
        peer.send(ZVMI_LOC_INJECT_TIME_REQ, record(16));
        const std::vector<Peer::Msg> late = peer.take(2);
        ASSERT_EQ(late.size(), 2u);
        EXPECT_EQ(late[1].h.msg, ZVMI_LOC_INJECT_TIME_REQ);
    });
}

TEST(ModemLocService, ASessionPlaysTheTrackFromItsFirstPointAndKeepsTheLast) {
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        Peer peer(loc.service());
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        loc.set_track(track);
        peer.send(ZVMI_LOC_REG_EVENTS_REQ, Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, ZVMI_LOC_MASK_POSITION_REPORT));
        peer.take(1);
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 3)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_PERIODIC)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 10));
        const std::vector<Peer::Msg> got = peer.take(5);   // the answer and four reports
        ASSERT_GE(got.size(), 5u);
        EXPECT_EQ(got[0].error(), 0);
        const double expect[] = {10, 10.001, 10.002, 10.002};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[1 + i].h.msg, ZVMI_LOC_POSITION_REPORT_IND);
            EXPECT_EQ(latitude_of(got[1 + i]), expect[i]);
            uint8_t id = 0;
            EXPECT_TRUE(modem_svc::get_u8(got[1 + i].tlv(ZVMI_LOC_TLV_POS_SESSION_ID), &id));
            EXPECT_EQ(id, 3);
        }
        uint64_t when = 0;
        EXPECT_TRUE(modem_svc::get_u64(got[1].tlv(ZVMI_LOC_TLV_TIMESTAMP_UTC), &when));
        EXPECT_EQ(when, 1797296400000ull);   // date -d 2026-12-15T01:00:00Z +%s
        peer.send(ZVMI_LOC_STOP_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 3));
        EXPECT_FALSE(loc.session().running);
        peer.take(1);
        // Without position reports in the mask a session sends nothing; a
        // single fix ends the session.
        peer.send(ZVMI_LOC_REG_EVENTS_REQ, Tlvs().u64(ZVMI_LOC_TLV_EVENT_MASK, 0));
        peer.send(ZVMI_LOC_START_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 4).u32(ZVMI_LOC_TLV_RECURRENCE,
                                                                                 ZVMI_LOC_RECURRENCE_SINGLE));
        EXPECT_EQ(peer.take(2).size(), 2u);
        for (int i = 0; i < 100 && loc.session().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(loc.session().running);
        EXPECT_EQ(loc.session().reports, 1u);
        EXPECT_EQ(peer.count(), 0u);
    });
}

uint32_t status_of(const Peer::Msg &m) {
    uint32_t v = ~0u;
    modem_svc::get_u32(m.tlv(ZVMI_LOC_TLV_SESSION_STATUS), &v);
    return v;
}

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
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 5)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_SINGLE)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 20)
                                          .u32(ZVMI_LOC_TLV_TIMEOUT, 100));
        for (int i = 0; i < 200 && loc.session().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(loc.session().running);
        std::vector<uint32_t> statuses;
        for (const Peer::Msg &m : peer.take(0))
            if (m.h.msg == ZVMI_LOC_POSITION_REPORT_IND) {
                statuses.push_back(status_of(m));
                EXPECT_EQ(m.tlv(ZVMI_LOC_TLV_LATITUDE), nullptr);
            }
        ASSERT_GE(statuses.size(), 2u);
        for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 2u);
        EXPECT_EQ(statuses.back(), 8u);

        // A fix preceded by an in-progress report, over a synthetic sky of
        // 9 GPS and 3 GLONASS satellites, 5 of them used; status 3 on demand.
        loc.set_no_fix(false);
        loc.set_intermediate(true);
        loc.set_sky(modem_loc::synthetic_sky(9, 3, 5));
        peer.send(ZVMI_LOC_START_REQ, Tlvs()
                                          .u8(ZVMI_LOC_TLV_SESSION_ID, 6)
                                          .u32(ZVMI_LOC_TLV_RECURRENCE, ZVMI_LOC_RECURRENCE_PERIODIC)
                                          .u32(ZVMI_LOC_TLV_MIN_INTERVAL, 60000));
        peer.take(1);
        ASSERT_TRUE(loc.step());
        const std::vector<Peer::Msg> got = peer.take(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(status_of(got[0]), 1u);
        EXPECT_EQ(status_of(got[1]), 0u);
        EXPECT_EQ(latitude_of(got[1]), 10);
        const modem_svc::Tlv *used = got[1].tlv(ZVMI_LOC_TLV_SV_USED);
        ASSERT_NE(used, nullptr);
        EXPECT_EQ(used->value[0], 5);
        const modem_svc::Tlv *list = got[2].tlv(ZVMI_LOC_TLV_SV_LIST);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->value[0], 12);
        EXPECT_TRUE(loc.report_status(3));
        const std::vector<Peer::Msg> redo = peer.take(1);
        ASSERT_EQ(redo.size(), 1u);
        EXPECT_EQ(status_of(redo[0]), 3u);
        peer.send(ZVMI_LOC_STOP_REQ, Tlvs().u8(ZVMI_LOC_TLV_SESSION_ID, 6));
        peer.take(1);
        EXPECT_FALSE(loc.report_status(3));
    });
}

TEST(ModemLocService, ControlSocketCommands) {
    zvmi_test::run([](Env &env) {
        modem_loc::LocService loc(env.chip.far);
        SimControlSocket ctl;
        modem_loc::add_commands(ctl, loc);
        char path[] = "/tmp/loc_track_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kGpx, strlen(kGpx)), ssize_t(strlen(kGpx)));
        close(fd);
        EXPECT_EQ(ctl.execute(std::string("loc track ") + path), "track 3 points\nok\n");
        unlink(path);
        const std::string state = ctl.execute("loc");
        EXPECT_NE(state.find("service published\n"), std::string::npos) << state;
        EXPECT_NE(state.find("track 3 points\n"), std::string::npos) << state;
        EXPECT_NE(state.find("session none\n"), std::string::npos) << state;
        EXPECT_EQ(ctl.execute("loc track /nonexistent.gpx").rfind("error: /nonexistent.gpx: ", 0), 0u);
        EXPECT_EQ(ctl.execute("loc ttff 30"), "ttff 30 s\nok\n");
        EXPECT_EQ(ctl.execute("loc error 45 94"), "error 45 94\nok\n");
        EXPECT_EQ(ctl.execute("loc ind-delay 200"), "ind-delay 200 ms\nok\n");
        EXPECT_EQ(ctl.execute("loc ind-drop on"), "ind-drop on\nok\n");
        EXPECT_NE(ctl.execute("loc").find("ttff 30 s, ind-delay 200 ms, ind-drop on\nerror 45 94\n"),
                  std::string::npos);
        EXPECT_EQ(ctl.execute("loc withdraw"), "service withdrawn\nok\n");
        EXPECT_FALSE(loc.service().published());
        EXPECT_NE(ctl.execute("loc").find("service withdrawn\n"), std::string::npos);
        EXPECT_EQ(ctl.execute("loc publish"), "service published\nok\n");
        EXPECT_TRUE(loc.service().published());
        EXPECT_EQ(ctl.execute("loc nofix on"), "nofix on\nok\n");
        EXPECT_EQ(ctl.execute("loc intermediate on"), "intermediate on\nok\n");
        EXPECT_EQ(ctl.execute("loc sats 9 3 used 5"), "sats 9 GPS 3 GLONASS, 5 used\nok\n");
        EXPECT_NE(ctl.execute("loc").find("nofix on, intermediate on, sats 12 (5 used)\n"), std::string::npos);
        EXPECT_EQ(ctl.execute("loc sats 4 0"), "sats 4 GPS 0 GLONASS, 4 used\nok\n");
        EXPECT_EQ(ctl.execute("loc status 3"), "error: loc status: no session\n");
        EXPECT_EQ(ctl.execute("loc sats 4 0 used 5"), "error: loc sats: used is 0..4\n");
        for (const char *bad : {"loc ttff x", "loc error 45", "loc ind-drop maybe", "loc frob", "loc sats 33 0",
                                "loc sats 1 1 unused 1", "loc nofix", "loc status 9"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: loc", 0), 0u) << bad;
    });
}

}  // namespace
