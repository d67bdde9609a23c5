// Adapters on the shared context against the modem's location service in
// process, in virtual time: opening with the adapters' masks, reports fanned
// out, the modem's restart, session ids, held messages.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loc_client_testing.h"
#include "loc_eng_service_testing.h"
#include "loc_eng_reports.h"
#include "gpx_track.h"
#include "modem_loc.h"
#include "vemo_adapter_base.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::sleep_ms;
using zvmi_test::wait_for;

std::mutex gLogLock;

// An adapter that writes what it is called with into a shared log.
class TestAdapter : public VemoAdapterBase {
public:
    TestAdapter(const char *name, uint32_t mask, ContextBase *ctx, std::vector<std::string> *log,
                bool claims = false, uint32_t maxRetries = 0)
        : VemoAdapterBase(mask, ctx, 2, maxRetries), mName(name), mLog(log), mClaims(claims) {}

    void reportLocation(const LocGpsLocation &l, const GpsLocationExtended &, int32_t status) override {
        note("location " + std::to_string(status) + " " + std::to_string(l.size));
    }
    bool reportNmeaSentence(const char *, size_t, int32_t kind) override {
        note(std::string("nmea ") + std::to_string(kind));
        return mClaims;
    }
    bool reportSv(const LocGnssSvStatus &) override {
        note("sv");
        return mClaims;
    }
    void onRequestBsObservedData(const void *info) override {
        // The software version of the client information, at byte 4.
        note(std::string("wpn ") + (info != nullptr ? static_cast<const char *>(info) + 4 : "none"));
    }
    void onReceiveVornServers(const char *const *servers) override {
        std::string all = "servers";
        for (int i = 0; i < 3; i++) all += std::string(" ") + (servers[i][0] ? servers[i] : "-");
        note(all);
    }
    bool requestVornDownload() override {
        note("vorn request");
        return mClaims;
    }
    bool requestNetworkTime() override {
        note("time request");
        return mClaims;
    }
    void handleEngineUpEvent() override { note("up"); }
    void handleEngineLoss() override { note("loss"); }
    void reportMetaData(const void *) override { note("meta"); }

    size_t count(const std::string &what) {
        std::lock_guard<std::mutex> l(gLogLock);
        size_t n = 0;
        for (const auto &e : *mLog) n += e == mName + " " + what;
        return n;
    }

private:
    void note(const std::string &what) {
        std::lock_guard<std::mutex> l(gLogLock);
        mLog->push_back(mName + " " + what);
    }
    std::string mName;
    std::vector<std::string> *mLog;
    bool mClaims;
};

struct LocEnv {
    Env &env;
    modem_loc::LocService &loc;
};

void run(const std::function<void(LocEnv &)> &body) {
    loc_eng_testing::with_loc_service([&](Env &env, modem_loc::LocService &loc) {
        LocEnv le{env, loc};
        body(le);
    });
}

// Runs fn on the context's task and waits for it.
template <typename F>
void onTask(ContextBase *ctx, F fn) {
    struct Call : LocMsg {
        F *fn;
        std::atomic<bool> *done;
        void proc() const override {
            (*fn)();
            *done = true;
        }
    };
    std::atomic<bool> done{false};
    auto *m = new Call;
    m->fn = &fn;
    m->done = &done;
    ctx->sendMsg(m);
    ASSERT_TRUE(wait_for([&] { return done.load(); }, 5000));
}

TEST(VemoAdapterBase, TwoAdaptersShareOneTaskNamedByTheFirst) {
    run([](LocEnv &) {
        ContextBase *a = LocDualContext::backgroundContext(nullptr, nullptr, "LocHalWorker", false);
        ContextBase *b = LocDualContext::backgroundContext(nullptr, nullptr, "vorn-loc-api", true);
        EXPECT_EQ(a, b);
        EXPECT_EQ(LocDualContext::injectionContext(), a);
        ContextBase *f = LocDualContext::foregroundContext(nullptr, nullptr, "other", true);
        EXPECT_NE(f, a);
        EXPECT_EQ(f->getMsgTask(), a->getMsgTask());
        onTask(a, [] {});
    });
}

TEST(VemoAdapterBase, SessionIdsStartAt3AndSkipMinus1Through1) {
    loc_eng_testing_set_session_id(2);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), 3);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), 4);
    loc_eng_testing_set_session_id(INT_MAX - 1);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), INT_MAX);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), INT_MIN);
    loc_eng_testing_set_session_id(-3);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), -2);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), 2);
    EXPECT_EQ(VemoAdapterBase::nextSessionId(), 3);
    loc_eng_testing_set_session_id(2);
}

TEST(VemoApi, OpenWithTheAdaptersMasksAndFanOutByKind) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x180D, ctx, &log, true);
        auto b = std::make_unique<TestAdapter>("b", 0x42000, ctx, &log, true);
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == (0x180Du | 0x42000u); }, 5000));
        EXPECT_EQ(a->count("up"), 1u);
        ASSERT_EQ(e.loc.service().clients().size(), 1u);
        const auto client = e.loc.service().clients().at(0);
        EXPECT_EQ(api->eventMask(), 0x180Du | 0x42000u);
        EXPECT_EQ(e.loc.mask(client), idleEventMask(toServiceEventMask(0x180D | 0x42000)));

        // A mask inside the exclusion on an open client: nothing sent.
        int32_t rc = -1;
        onTask(ctx, [&] { rc = api->open(0x1); });
        EXPECT_EQ(rc, 0);

        onTask(ctx, [&] {
            LocGpsLocation loc{};
            loc.size = sizeof loc;
            api->reportLocation(loc, GpsLocationExtended{}, 1);
            api->reportNmea("$GPGGA", 6);
            api->reportMetaData(nullptr);
        });
        EXPECT_EQ(a->count("location 1 72"), 1u);
        EXPECT_EQ(b->count("location 1 72"), 1u);
        EXPECT_EQ(a->count("nmea 4"), 1u);
        EXPECT_EQ(b->count("nmea 4"), 0u);   // a took it
        EXPECT_EQ(b->count("meta"), 1u);

        // A session registers the full mask and its reports arrive.
        gpx_track::Point p;
        p.lat = -33.5;
        p.lon = 151.25;
        e.loc.set_track({p});
        onTask(ctx, [&] { rc = api->startFix(7, 1000, false, 0); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(e.loc.mask(client), toServiceEventMask(0x180D | 0x42000));
        const auto session = e.loc.session();
        EXPECT_TRUE(session.running);
        EXPECT_EQ(session.id, 1);
        EXPECT_FALSE(session.single);
        EXPECT_EQ(session.interval_ms, 1000u);
        ASSERT_TRUE(e.loc.step());
        const bool reported =
            wait_for([&] { return a->count("location 0 72") == 1 && b->count("location 0 72") == 1; }, 5000);
        if (!reported) {
            std::lock_guard<std::mutex> l(gLogLock);
            for (const auto &s : log) ADD_FAILURE() << s;
        }
        onTask(ctx, [&] { rc = api->stopFix(); });
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(e.loc.session().running);
        EXPECT_EQ(e.loc.mask(client), idleEventMask(toServiceEventMask(0x180D | 0x42000)));
    });
}

// Aiding-data deletion and the terrestrial-positioning switch, each as the
// modem's service decodes the requests.
TEST(VemoApi, AidingDataDeletionAndTheTerrestrialSwitchAsTheServiceReadsThem) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x1, ctx, &log);
        ASSERT_TRUE(wait_for([&] { return api->isOpen(); }, 5000));

        struct Row {
            GnssAidingData data;
            const char *deleted;
        };
        const Row rows[] = {
            {{24, 1, 0xFFF, 0x1F, 0x1F}, "all"},
            {{24, 0, 0x1, 0xFFFFFFFFu, 0}, "gnss 0x1 common 0x0 constellations 0x1F satellites 0x3FF"},
            {{24, 0, 0, 0, 0x21}, "gnss 0x0 common 0x1 constellations 0x0 satellites 0x0"},
            {{24, 0, 0x1080, 0x20, 0}, "gnss 0x80 common 0x0 constellations 0x0 satellites 0x3FF"},
            {{24, 0, 0xFFFFF, 0x3, 0xFFFF}, "gnss 0xFFF common 0x1F constellations 0x3 satellites 0x0"},
        };
        int32_t rc = -1;
        for (const Row &r : rows) {
            onTask(ctx, [&] { rc = api->gnssDeleteAidingData(r.data); });
            EXPECT_EQ(rc, 0) << r.deleted;
            EXPECT_EQ(e.loc.aiding_deleted(), r.deleted);
        }
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), std::size(rows));
        EXPECT_NE(e.loc.describe().find("aiding deleted gnss 0xFFF common 0x1F"), std::string::npos);

        // Five requests each: the guard bytes, then the switch.
        EXPECT_EQ(e.loc.wwan_positioning(), -1);
        onTask(ctx, [&] { rc = api->enableWpnWwan(); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_SET_WWAN_POSITIONING_REQ), 5u);
        EXPECT_EQ(e.loc.wwan_positioning(), 1);
        onTask(ctx, [&] { rc = api->disableWpnWwan(); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_SET_WWAN_POSITIONING_REQ), 10u);
        EXPECT_EQ(e.loc.wwan_positioning(), 0);
        EXPECT_NE(e.loc.describe().find("wwan positioning off\n"), std::string::npos);

        // A refused request ends the sequence and the operation gives 1.
        e.loc.set_error(ZVMI_LOC_SET_WWAN_POSITIONING_REQ, ZVMI_LOC_ERR_INVALID_ARG);
        onTask(ctx, [&] { rc = api->enableWpnWwan(); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(e.loc.wwan_positioning(), 0);
        e.loc.set_error(ZVMI_LOC_DELETE_AIDING_REQ, ZVMI_LOC_ERR_INVALID_ARG);
        onTask(ctx, [&] { rc = api->gnssDeleteAidingData(rows[0].data); });
        EXPECT_EQ(rc, 1);
        // An answer that never comes: 1 after the wait.
        e.loc.set_error(ZVMI_LOC_DELETE_AIDING_REQ, 0);
        e.loc.set_ind_drop(true);
        onTask(ctx, [&] { rc = api->gnssDeleteAidingData(rows[0].data); });
        EXPECT_EQ(rc, 1);
        e.loc.set_ind_drop(false);
    });
}

// The terrestrial-positioning exchange: the service's request reaches every
// adapter with its client information, the two lists come back into the
// client's records, and the result record reaches the service whole.
TEST(VemoApi, TerrestrialPositioningListsAndResultThroughTheService) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x80000, ctx, &log);
        auto b = std::make_unique<TestAdapter>("b", 0x1, ctx, &log);
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == 0x80001u; }, 5000));
        ASSERT_EQ(e.loc.wpn_service_request("GEO 2.5"), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("wpn GEO 2.5") == 1 && b->count("wpn GEO 2.5") == 1; }, 5000));

        std::vector<modem_loc::WpnCell> cells;
        for (uint32_t i = 0; i < 14; i++) cells.push_back({7, 262, 1, 4001, 100 + i});
        e.loc.set_wpn_cells(cells);
        modem_loc::WpnObserved o;
        o.cell = {7, 262, 1, 4002, 55};
        o.flags = 0x1F;
        o.week = 2400;
        o.ms = 123456;
        o.latitude = -33.5;
        o.longitude = 151.25;
        o.hor_unc = 40;
        e.loc.set_wpn_observed({o, o});

        auto summary = std::make_unique<uint8_t[]>(248);
        auto list = std::make_unique<loc_wpn_observation_list>();
        int32_t rc = -1, rc2 = -1, bad = -1;
        onTask(ctx, [&] {
            rc = api->getWpnEntrySummary(summary.get(), 248);
            rc2 = api->getWpnEntryList(list.get(), sizeof *list);
            bad = api->getWpnEntryList(list.get(), 896);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rc2, 0);
        EXPECT_EQ(bad, LOC_API_INVALID_PARAMETER);
        uint32_t count = 0;
        memcpy(&count, summary.get(), 4);
        EXPECT_EQ(count, 12u);   // the answer holds at most twelve
        loc_wpn_cell last{};
        memcpy(&last, summary.get() + 4 + 11 * sizeof last, sizeof last);
        EXPECT_EQ(last.id4, 111u);
        EXPECT_EQ(last.id3, 4001u);
        ASSERT_EQ(list->count, 2u);
        EXPECT_EQ(list->records[1].cell.id4, 55u);
        EXPECT_EQ(list->records[1].flags, 0x1Fu);
        EXPECT_EQ(list->records[1].timeWeek, 2400);
        EXPECT_EQ(list->records[1].timeMs, 123456u);
        EXPECT_DOUBLE_EQ(list->records[1].latitude, -33.5);
        EXPECT_DOUBLE_EQ(list->records[1].longitude, 151.25);
        EXPECT_FLOAT_EQ(list->records[1].horUnc, 40.0f);

        // The result record: a count of 1 and status 6 as the service reads
        // them.
        std::vector<uint8_t> record(ZVMI_LOC_WPN_RESULT_LEN, 0);
        const uint32_t six = 6;
        memcpy(record.data() + 728, &six, 4);
        onTask(ctx, [&] {
            rc = api->injectVornTData(record.data(), uint32_t(record.size()));
            bad = api->injectVornTData(record.data(), 1079);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(bad, LOC_API_INVALID_PARAMETER);
        modem_loc::WpnResult r;
        ASSERT_TRUE(e.loc.wpn_result(&r));
        EXPECT_EQ(r.status, 6u);
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_INJECT_ASSIST_TDATA_REQ), 1u);
    });
}

TEST(VemoApi, AssistanceRequestsTheDataInPartsTheTimeAndTheDeviceId) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x20, ctx, &log, true);
        auto b = std::make_unique<TestAdapter>("b", 0x20, ctx, &log, true);
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == 0x20u; }, 5000));
        ASSERT_TRUE(wait_for([&] { return e.loc.mask(e.loc.service().clients().at(0)) == 0x38u; }, 5000));

        // Five servers: every adapter hears the first three, the first
        // adapter takes the request.
        e.loc.set_vorn_servers({"http://s1/vorn3gr.bin", "http://s2/v.bin", "http://s3/v.bin", "http://s4/v.bin",
                                "http://s5/v.bin"});
        ASSERT_EQ(e.loc.vorn_server_request(), 1u);
        const std::string three = "servers http://s1/vorn3gr.bin http://s2/v.bin http://s3/v.bin";
        ASSERT_TRUE(wait_for([&] { return a->count(three) == 1 && b->count(three) == 1; }, 5000));
        ASSERT_TRUE(wait_for([&] { return a->count("vorn request") == 1; }, 5000));
        EXPECT_EQ(b->count("vorn request"), 0u);
        ASSERT_EQ(e.loc.time_request(), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("time request") == 1; }, 5000));
        EXPECT_EQ(b->count("time request"), 0u);

        // 1,025 bytes go as parts of 1,024 and 1.
        std::vector<uint8_t> data(1025);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
        int32_t rc = -1, empty = -1, none = -1, pcid = -1, zero = -1, time = -1;
        onTask(ctx, [&] {
            rc = api->injectVornData(data.data(), uint32_t(data.size()));
            empty = api->injectVornData(data.data(), 0);
            none = api->injectVornData(nullptr, 5);
            pcid = api->injectPcid(0x05060708u, 0x01020304u);
            zero = api->injectPcid(0, 0);
            time = api->injectTime(1765000000000ull, 0, 250);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(empty, LOC_API_INVALID_PARAMETER);
        EXPECT_EQ(none, LOC_API_INVALID_PARAMETER);
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_INJECT_ASSIST_DATA_REQ), 2u);
        const modem_loc::LocService::AssistState st = e.loc.assist();
        EXPECT_EQ(st.parts, 2u);
        EXPECT_EQ(st.total_parts, 2u);
        EXPECT_EQ(st.total_length, 1025u);
        EXPECT_EQ(st.data, data);
        EXPECT_EQ(st.md5.size(), 32u);
        EXPECT_EQ(pcid, 0);
        EXPECT_EQ(zero, LOC_API_INVALID_PARAMETER);
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_INJECT_PCID_REQ), 1u);
        EXPECT_EQ(st.pcid, 0x0102030405060708ull);
        // The time is advanced by the time since its reference stamp.
        EXPECT_EQ(time, 0);
        EXPECT_TRUE(st.time_valid);
        EXPECT_GE(st.time_ms, 1765000000000ull);
        EXPECT_EQ(st.uncertainty_ms, 250u);
        // A refused part ends the injection.
        e.loc.set_error(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, 3);
        onTask(ctx, [&] { rc = api->injectVornData(data.data(), uint32_t(data.size())); });
        EXPECT_EQ(rc, LOC_API_FAILURE);
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_INJECT_ASSIST_DATA_REQ), 2u);
    });
}

TEST(VemoApi, AModemRestartReachesEveryAdapterAndReopensWithTheMaskHeld) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x180D, ctx, &log);
        auto b = std::make_unique<TestAdapter>("b", 0x20, ctx, &log);
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == (0x180Du | 0x20u); }, 5000));
        const size_t upA = a->count("up"), upB = b->count("up");
        const uint64_t before = e.loc.mask(e.loc.service().clients().at(0));

        e.loc.withdraw();
        ASSERT_TRUE(wait_for([&] { return a->count("loss") == 1 && b->count("loss") == 1; }, 5000));
        e.loc.publish();
        // Once right after the loss, once when the engine opened again.
        ASSERT_TRUE(wait_for([&] { return a->count("up") == upA + 2 && b->count("up") == upB + 2; }, 10000));
        ASSERT_TRUE(wait_for([&] { return e.loc.service().clients().size() == 1 && api->isOpen(); }, 10000));
        EXPECT_EQ(e.loc.mask(e.loc.service().clients().at(0)), before);
        EXPECT_EQ(api->eventMask(), 0x180Du | 0x20u);
        std::lock_guard<std::mutex> l(gLogLock);
        // Each adapter: loss, then up.
        for (const char *n : {"a", "b"}) {
            std::vector<std::string> mine;
            for (const auto &s : log)
                if (s[0] == n[0] && (s.find("loss") != std::string::npos || s.find("up") != std::string::npos))
                    mine.push_back(s.substr(2));
            auto loss = std::find(mine.begin(), mine.end(), "loss");
            ASSERT_NE(loss, mine.end());
            EXPECT_NE(std::find(loss, mine.end(), "up"), mine.end());
        }
    });
}

}  // namespace
