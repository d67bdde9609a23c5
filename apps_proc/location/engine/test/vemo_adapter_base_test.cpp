// Adapters on the shared context against the modem's location service in
// process, in virtual time: opening with the adapters' masks, reports fanned
// out, the modem's restart, session ids, held messages.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loc_client_testing.h"
#include "loc_eng_service_testing.h"
#include "loc_eng_reports.h"
#include "loc_pthread.h"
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

// Guards the shared logs and the locations and batches kept by the adapters. The adapters are
// called on the context's task while the tests read from their own thread. The mutex is not
// recursive, so nothing that holds it may call note, count, locations or batches.
std::mutex gLogLock;

// An adapter that writes what it is called with into a shared log.
class TestAdapter : public VemoAdapterBase {
public:
    // The log is not owned and must outlive the adapter, so the tests declare it first. claims is
    // what the callbacks with a bool result return: true means the adapter took the report, and
    // adapters after it are not asked.
    TestAdapter(const char *name, uint32_t mask, ContextBase *ctx, std::vector<std::string> *log,
                bool claims = false, uint32_t maxRetries = 0)
        : VemoAdapterBase(mask, ctx, 2, maxRetries), mName(name), mLog(log), mClaims(claims) {}

    // A location has no claim, so it is reported to all adapters. The entry holds the status and
    // the record's size, for example "location 0 72", which lets a test tell a fix from another
    // status by text alone.
    void reportLocation(const LocPositionRecord &l, const PositionExtraRecord &, int32_t status) override {
        {
            // This scope ends before note is called, because note takes the same lock and would
            // otherwise block on itself.
            std::lock_guard<std::mutex> g(gLogLock);
            mLocations.push_back(l);
        }
        note("location " + std::to_string(status) + " " + std::to_string(l.size));
    }
    bool reportBatch(const LocPositionRecord *l, uint32_t n) override {
        {
            std::lock_guard<std::mutex> g(gLogLock);
            // A null array gives the empty range from l to l, so n is not added to a null pointer.
            // The empty batch is still stored, and tests that index batches have to count it.
            mBatches.emplace_back(l, l == nullptr ? l : l + n);
        }
        note(std::string("batch ") + std::to_string(n) + (l == nullptr ? " null" : ""));
        return mClaims;
    }
    // The network's fix goes into the same list as ordinary locations, so locations().back() is
    // whichever of the two arrived last. Unlike reportLocation it can be claimed.
    bool reportWwanFix(const LocPositionRecord &l, int32_t status, int32_t) override {
        {
            std::lock_guard<std::mutex> g(gLogLock);
            mLocations.push_back(l);
        }
        note("wwan " + std::to_string(status));
        return mClaims;
    }
    bool onReceiveVornServers(const char *a, const char *b, const char *c) override {
        // A null name is written as "-", so a slot that was not filled can be told from one that
        // holds an empty name.
        note(std::string("servers ") + (a ? a : "-") + " " + (b ? b : "-") + " " + (c ? c : "-"));
        return mClaims;
    }
    bool requestVornDownload() override {
        note("download");
        return mClaims;
    }
    bool requestNetworkTime() override {
        note("time");
        return mClaims;
    }
    // What reportLocation and reportWwanFix were given, and the batches.
    std::vector<LocPositionRecord> locations() {
        // A copy is returned, taken under the lock, so the caller can look through it while the
        // task goes on adding records.
        std::lock_guard<std::mutex> l(gLogLock);
        return mLocations;
    }
    std::vector<std::vector<LocPositionRecord>> batches() {
        std::lock_guard<std::mutex> l(gLogLock);
        return mBatches;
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
    // Folds the whole report into one entry, so a single count checks every field at once. A null
    // name becomes "-" and an empty one adds only its leading space, which is why an expected text
    // can end in spaces.
    void reportVornInfo(const VornInfoReport &info) override {
        std::string servers;
        for (const char *n : info.vornServers) servers += std::string(" ") + (n != nullptr ? n : "-");
        servers += " /";
        for (const char *n : info.timeServers) servers += std::string(" ") + (n != nullptr ? n : "-");
        note("vorn-info " + std::to_string(info.status) + " source " + std::to_string(info.source) + " mask " +
             std::to_string(info.mask) + " " + std::to_string(info.absoluteAgeHours) + " " +
             std::to_string(info.relativeAge) + " " + std::to_string(info.indicator) + " " +
             std::to_string(info.preferredAgeHours) + servers);
    }
    void handleEngineUpEvent() override { note("up"); }
    void handleEngineLoss() override { note("loss"); }
    void reportMetaData(const void *) override { note("meta"); }

    // Compares whole entries, name included, and not parts of them. Thus count("wwan 1") on
    // adapter a matches "a wwan 1" but not "a wwan 11", and two adapters on one log are counted
    // apart.
    size_t count(const std::string &what) {
        std::lock_guard<std::mutex> l(gLogLock);
        size_t n = 0;
        for (const auto &e : *mLog) n += e == mName + " " + what;
        return n;
    }

private:
    // Takes the lock itself, so callers must have released it. The name in front of the text is
    // what count uses to separate the adapters.
    void note(const std::string &what) {
        std::lock_guard<std::mutex> l(gLogLock);
        mLog->push_back(mName + " " + what);
    }
    std::string mName;
    std::vector<std::string> *mLog;
    bool mClaims;
    std::vector<LocPositionRecord> mLocations;
    std::vector<std::vector<LocPositionRecord>> mBatches;
};

// Both references belong to the running environment and are valid only while the body given to run
// executes.
struct LocEnv {
    Env &env;
    modem_loc::LocService &loc;
};

// The service exists just for the length of the body. Adapters and logs are therefore locals of
// the body, and are gone before the environment is taken down.
void run(const std::function<void(LocEnv &)> &body) {
    loc_eng_testing::with_loc_service([&](Env &env, modem_loc::LocService &loc) {
        LocEnv le{env, loc};
        body(le);
    });
}

// Runs fn on the context's task and waits for it.
template <typename F>
void onTask(ContextBase *ctx, F fn) {
    // The message carries pointers to the caller's function and flag, not copies, so fn can write
    // straight into the test's local variables. It is made for a caller outside the task: called
    // from the task itself, the wait would hold up the very message it waits for.
    struct Call : LocMsg {
        F *fn;
        std::atomic<bool> *done;
        void proc() const override {
            (*fn)();
            *done = true;
        }
    };
    // Set as the last step of proc. Once the waiting thread reads true, everything fn wrote is
    // visible to it, so results such as rc need no lock of their own.
    std::atomic<bool> done{false};
    // Ownership goes along with sendMsg; this function does not delete the message.
    auto *m = new Call;
    m->fn = &fn;
    m->done = &done;
    ctx->sendMsg(m);
    // A failed ASSERT here leaves only onTask, and the calling test goes on. Callers start rc at
    // -1, a value that no test expects, so an operation that did not run also shows in the next
    // check.
    ASSERT_TRUE(wait_for([&] { return done.load(); }, 5000));
}

// The names of the threads made for the shared task.
std::vector<std::string> gThreadNames;

// The name is noted before the thread is started, so the list counts attempts, including one that
// fails. A failed start is passed on as a null thread.
zvrt_thread namedThread(const char *name, void *(*entry)(void *), void *arg) {
    gThreadNames.push_back(name);
    loc_pthread::pthread_t t = nullptr;
    return loc_pthread::pthread_create(&t, nullptr, entry, arg) == 0 ? t : nullptr;
}

// The second request for the background context gets the first one back, and its thread name goes
// unused, so the list holds "LocHalWorker" alone. The foreground context is a separate object on
// the same task, which is why it can be given a null thread function here.
TEST(VemoAdapterBase, TwoAdaptersShareOneTaskNamedByTheFirst) {
    run([](LocEnv &) {
        // The list is global and would otherwise keep names from an earlier run of a test.
        gThreadNames.clear();
        ContextBase *a = LocDualContext::backgroundContext(namedThread, nullptr, "LocHalWorker", false);
        ContextBase *b = LocDualContext::backgroundContext(namedThread, nullptr, "vorn-loc-api", true);
        EXPECT_EQ(gThreadNames, std::vector<std::string>{"LocHalWorker"});
        EXPECT_EQ(a, b);
        EXPECT_EQ(LocDualContext::injectionContext(), a);
        ContextBase *f = LocDualContext::foregroundContext(nullptr, nullptr, "other", true);
        EXPECT_NE(f, a);
        EXPECT_EQ(f->getMsgTask(), a->getMsgTask());
        // An empty function is enough to show that the shared task is running and handles
        // messages.
        onTask(a, [] {});
    });
}

// The value set is the last id given, and the next call counts on from it. After INT_MAX comes
// INT_MIN, and after -2 the ids -1, 0 and 1 are left out, so 2 follows.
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
    // The counter outlives the test, so it is put back to 2 and the next id is 3 again.
    loc_eng_testing_set_session_id(2);
}

TEST(VemoApi, OpenWithTheAdaptersMasksAndFanOutByKind) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x180D, ctx, &log, true);
        auto b = std::make_unique<TestAdapter>("b", 0x42000, ctx, &log, true);
        // Opening happens on the task, so the test has to wait until the masks of both adapters
        // are joined: 0x180D | 0x42000 = 0x4380D.
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == (0x180Du | 0x42000u); }, 5000));
        EXPECT_EQ(a->count("up"), 1u);
        // Two adapters on one context share one client of the service, registered with the joined
        // mask and not with one mask each.
        ASSERT_EQ(e.loc.service().clients().size(), 1u);
        const auto client = e.loc.service().clients().at(0);
        EXPECT_EQ(api->eventMask(), 0x180Du | 0x42000u);
        // With no session running, the service holds the reduced idle mask, while eventMask still
        // gives the full one.
        EXPECT_EQ(e.loc.mask(client), idleEventMask(toServiceEventMask(0x180D | 0x42000)));

        // A mask inside the exclusion on an open client: nothing sent.
        int32_t rc = -1;
        onTask(ctx, [&] { rc = api->open(0x1); });
        EXPECT_EQ(rc, 0);

        // These calls run on the task and reach the adapters before onTask returns, so the counts
        // below need no wait. Location and metadata go to both adapters. The sentence goes to a
        // first, and since a claims it, b is not asked.
        onTask(ctx, [&] {
            LocPositionRecord loc{};
            loc.size = sizeof loc;
            api->reportLocation(loc, PositionExtraRecord{}, 1);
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
        // One point is enough: the service takes the position it reports from this track.
        e.loc.set_track({p});
        onTask(ctx, [&] { rc = api->startFix(7, 1000, false, 0); });
        EXPECT_EQ(rc, 0);
        // Starting the fix swaps the idle mask for the full one. Without this the position events
        // would not be registered and the step below would bring no report.
        EXPECT_EQ(e.loc.mask(client), toServiceEventMask(0x180D | 0x42000));
        const auto session = e.loc.session();
        EXPECT_TRUE(session.running);
        EXPECT_EQ(session.id, 1);
        EXPECT_FALSE(session.single);
        EXPECT_EQ(session.interval_ms, 1000u);
        ASSERT_TRUE(e.loc.step());
        // This report travels through the service and arrives later, so it is waited for. Its
        // status is 0, which keeps it apart from the "location 1 72" entries made by hand above.
        const bool reported =
            wait_for([&] { return a->count("location 0 72") == 1 && b->count("location 0 72") == 1; }, 5000);
        // On failure the whole log is printed, under the lock because the task may still be adding
        // to it.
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
        // The fields after the size 24 are the delete-all flag, the satellite data mask, the
        // constellations and the common data. The flag overrides the masks. Otherwise each mask is
        // cut to its known bits: 0x1080 becomes 0x80, 0xFFFFF becomes 0xFFF and 0x21 becomes 0x1.
        // Constellation bit 0x20 is not passed on as a constellation but selects the satellites
        // 0x3FF.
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
        // One request for each row, so neither the delete-all case nor the masks are split over
        // several requests.
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), std::size(rows));
        EXPECT_NE(e.loc.describe().find("aiding deleted gnss 0xFFF common 0x1F"), std::string::npos);

        // Five requests each: the guard bytes, then the switch.
        EXPECT_EQ(e.loc.wwan_positioning(), -1);
        // The switch is the last of the five requests and -1 means that none has arrived yet. The
        // count runs on over both calls, so it is 5 after switching on and 10 after switching off.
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
        // The refused sequence does not get as far as the switch, so the service keeps the 0 from
        // the call before.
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
        // The joined mask is 0x80000 | 0x1. The request below reaches b as well, although b's own
        // mask lacks 0x80000: the masks decide what the client registers for, not which adapter is
        // called.
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == 0x80001u; }, 5000));
        ASSERT_EQ(e.loc.wpn_service_request("GEO 2.5"), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("wpn GEO 2.5") == 1 && b->count("wpn GEO 2.5") == 1; }, 5000));

        std::vector<modem_loc::WpnCell> cells;
        // Fourteen cells are set, two more than an answer holds, with id4 running from 100 to 113.
        // The last one that fits is number 11, counted from 0, with id4 111.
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
        // The third call passes a length other than the list's own size and is refused. It uses
        // the same buffer as the second, and the checks below still find two records there, so a
        // refused call leaves the buffer as it was.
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
        // The summary is plain bytes, a count of four bytes followed by the cells, so values are
        // copied out instead of being read through a cast pointer. The twelfth cell starts after
        // eleven whole ones.
        memcpy(&last, summary.get() + 4 + 11 * sizeof last, sizeof last);
        EXPECT_EQ(last.id4, 111u);
        EXPECT_EQ(last.id3, 4001u);
        ASSERT_EQ(list->count, 2u);
        // Both observed records are the same, and checking the second one also shows that the
        // distance between records in the list is right.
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
        // Byte 728 is where the service reads the status, and the rest of the record stays zero.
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
        // Only the record of full length was sent. The one of 1079 bytes was refused before any
        // request was made.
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
        // eventMask shows the adapters' side. This second wait is for the registration to reach
        // the service, where the adapters' 0x20 appears as 0x38.
        ASSERT_TRUE(wait_for([&] { return e.loc.mask(e.loc.service().clients().at(0)) == 0x38u; }, 5000));

        // Five servers set on the modem: the first adapter takes the first
        // three and the request, so the second hears neither.
        e.loc.set_vorn_servers({"http://s1/vorn3gr.bin", "http://s2/v.bin", "http://s3/v.bin", "http://s4/v.bin",
                                "http://s5/v.bin"});
        ASSERT_EQ(e.loc.vorn_server_request(), 1u);
        // The servers are handed over before the download request, so once the download is logged
        // the server entry can be checked without another wait.
        ASSERT_TRUE(wait_for([&] { return a->count("download") == 1; }, 5000));
        EXPECT_EQ(a->count("servers http://s1/vorn3gr.bin http://s2/v.bin http://s3/v.bin"), 1u);
        EXPECT_EQ(b->count("download"), 0u);
        EXPECT_EQ(b->count("servers http://s1/vorn3gr.bin http://s2/v.bin http://s3/v.bin"), 0u);
        ASSERT_EQ(e.loc.time_request(), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("time") == 1; }, 5000));
        EXPECT_EQ(b->count("time"), 0u);

        // 1,025 bytes go as parts of 1,024 and 1.
        std::vector<uint8_t> data(1025);
        // Neighbouring bytes differ, so a part stored at the wrong place would show when the data
        // is compared as a whole.
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
        int32_t rc = -1, empty = -1, none = -1, pcid = -1, zero = -1, time = -1;
        // The calls with no length, no data or a device id of zero are refused before anything is
        // sent, so the request counts below cover only the valid ones: two parts and one id.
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
        // The first argument of injectPcid is the low word and the second the high one: 0x05060708
        // and 0x01020304 make 0x0102030405060708.
        EXPECT_EQ(st.pcid, 0x0102030405060708ull);
        // The time is advanced by the time since its reference stamp.
        EXPECT_EQ(time, 0);
        EXPECT_TRUE(st.time_valid);
        // Only a lower bound can be checked, because the time that passed since the stamp 0 is
        // added to the value given.
        EXPECT_GE(st.time_ms, 1765000000000ull);
        EXPECT_EQ(st.uncertainty_ms, 250u);
        // A refused part ends the injection.
        e.loc.set_error(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, 3);
        onTask(ctx, [&] { rc = api->injectVornData(data.data(), uint32_t(data.size())); });
        EXPECT_EQ(rc, LOC_API_FAILURE);
        // The count stays at the two parts of the first injection, since a request refused through
        // set_error is not counted.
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
        // How many times each adapter has already heard "up" depends on the opening, so the counts
        // after the restart are taken relative to these.
        const size_t upA = a->count("up"), upB = b->count("up");
        // The registration that the service held before the restart; the new client has to end up
        // with the same one.
        const uint64_t before = e.loc.mask(e.loc.service().clients().at(0));

        // publish must come after both adapters have heard the loss. Otherwise the service could
        // be back before the loss was seen, and the order checked below would mean nothing.
        e.loc.withdraw();
        ASSERT_TRUE(wait_for([&] { return a->count("loss") == 1 && b->count("loss") == 1; }, 5000));
        e.loc.publish();
        // Once right after the loss, once when the engine opened again.
        ASSERT_TRUE(wait_for([&] { return a->count("up") == upA + 2 && b->count("up") == upB + 2; }, 10000));
        ASSERT_TRUE(wait_for([&] { return e.loc.service().clients().size() == 1 && api->isOpen(); }, 10000));
        EXPECT_EQ(e.loc.mask(e.loc.service().clients().at(0)), before);
        EXPECT_EQ(api->eventMask(), 0x180Du | 0x20u);
        // Held to the end of the body while the log is read directly, so count, which takes the
        // same lock, must not be called from here on.
        std::lock_guard<std::mutex> l(gLogLock);
        // Each adapter: loss, then up.
        for (const char *n : {"a", "b"}) {
            // Entries of the two adapters are mixed in the log, so each adapter's own are picked
            // out first. Names are one letter long: s[0] is the name, and substr(2) drops it with
            // its space, turning "a loss" into "loss".
            std::vector<std::string> mine;
            for (const auto &s : log)
                if (s[0] == n[0] && (s.find("loss") != std::string::npos || s.find("up") != std::string::npos))
                    mine.push_back(s.substr(2));
            // Searching for "up" starts at the loss, so an entry from the first opening cannot
            // pass for the one after the restart.
            auto loss = std::find(mine.begin(), mine.end(), "loss");
            ASSERT_NE(loss, mine.end());
            EXPECT_NE(std::find(loss, mine.end(), "up"), mine.end());
        }
    });
}

template <typename T>
T valueAt(const std::vector<uint8_t> &r, size_t at) {
    // A value that would run past the end of the record is not read and gives zero. A record that
    // is too short therefore fails the checks, which all look for non-zero values. The copy also
    // makes any offset usable, aligned or not.
    T v{};
    if (at + sizeof v <= r.size()) memcpy(&v, r.data() + at, sizeof v);
    return v;
}

// An accuracy of 0 or a time of 0 stands for "not given" and clears the matching flag, so
// fixAnswer(-33.5, 151.25, 0, t) is a position with a time but without accuracy.
modem_loc::FixAnswer fixAnswer(double lat, double lon, float accuracy, uint64_t timeMs) {
    modem_loc::FixAnswer f;
    f.has_latitude = f.has_longitude = true;
    f.latitude = lat;
    f.longitude = lon;
    f.has_accuracy = accuracy > 0;
    f.accuracy = accuracy;
    f.has_time = timeMs != 0;
    f.time_ms = timeMs;
    return f;
}

// Each operation as the modem's service decodes its request, in one table.
TEST(VemoApi, OperationsAsTheServiceDecodesThem) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        // A second client on the same task. Operations of both can be run through onTask with
        // either context.
        ContextBase *fg = LocDualContext::foregroundContext(nullptr, nullptr, "fg", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto *fgApi = static_cast<VemoApiV02 *>(fg->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x180D, ctx, &log);
        auto f = std::make_unique<TestAdapter>("f", 0x20, fg, &log);
        ASSERT_TRUE(wait_for([&] { return api->isOpen() && fgApi->isOpen(); }, 5000));
        gpx_track::Point p;
        p.lat = 1;
        p.lon = 2;
        e.loc.set_track({p});
        e.loc.set_ttff(3600);   // no report during the table

        std::vector<uint8_t> blob(1025);
        for (size_t i = 0; i < blob.size(); i++) blob[i] = uint8_t(i * 7 + 1);
        const uint64_t t = 1765760400123ull;
        // These variables are shared by the rows: an operation fills them on the task and its
        // check reads them afterwards. A row that depends on a clean record resets it in its own
        // operation.
        uint32_t before = 0;
        uint32_t geofenceId = 0;
        LocPositionRecord best{};
        EngineMetaRecord meta{};
        // Both helpers ask the service at the time of the call, so each check sees the state its
        // own row has left.
        const auto session = [&] { return e.loc.session(); };
        const auto registered = [&] { return e.loc.mask(e.loc.session().client); };

        // op runs on the context's task and check on the test's thread once op has finished. rc is
        // the result expected from op.
        struct Row {
            const char *what;
            std::function<int32_t()> op;
            int32_t rc;
            std::function<void()> check;
        };
        // The rows run in order and build on each other: stopping needs the session started before
        // it, and the list of assistance parts grows over several rows. Moving or removing a row
        // changes what later ones find.
        const Row rows[] = {
            {"open with a mask inside the exclusion mask",
             [&] {
                 // Counts the registrations before the call. The same number afterwards shows that
                 // the call gave 0 without sending anything, and the client's mask stays 0x20.
                 before = e.loc.requests(ZVMI_LOC_REG_EVENTS_REQ);
                 return fgApi->open(0x1 | 0x2 | 0x10000);
             },
             0,
             [&] {
                 EXPECT_EQ(e.loc.requests(ZVMI_LOC_REG_EVENTS_REQ), before);
                 EXPECT_EQ(fgApi->eventMask(), 0x20u);
             }},
            {"periodic fix", [&] { return api->startFix(7, 2000, false, 0); }, 0,
             [&] {
                 // The accuracy argument 7 reaches the service as 3, and the interval of 2000 is
                 // used both as the shortest and as the reporting interval. A timeout argument of
                 // 0 stays 0.
                 const modem_loc::Session s = session();
                 EXPECT_TRUE(s.running);
                 EXPECT_EQ(s.id, 1);
                 EXPECT_FALSE(s.single);
                 EXPECT_EQ(s.accuracy, 3u);
                 EXPECT_EQ(s.min_interval_ms, 2000u);
                 EXPECT_EQ(s.report_interval_ms, 2000u);
                 EXPECT_EQ(s.timeout_ms, 0u);
                 EXPECT_EQ(registered(), toServiceEventMask(0x180D));
             }},
            {"stop", [&] { return api->stopFix(); }, 0,
             [&] {
                 EXPECT_FALSE(session().running);
                 EXPECT_EQ(registered(), idleEventMask(toServiceEventMask(0x180D)));
                 // The bits in 0x4047 belong to a running session, and none of them may stay
                 // registered after the stop.
                 EXPECT_EQ(registered() & 0x4047u, 0u);
             }},
            {"single fix", [&] { return api->startFix(2, 1000, true, 5000); }, 0,
             [&] {
                 // A single fix sends its timeout of 5000, but both intervals go out as 0 although
                 // 1000 was given.
                 const modem_loc::Session s = session();
                 EXPECT_TRUE(s.single);
                 EXPECT_EQ(s.id, 1);
                 EXPECT_EQ(s.accuracy, 2u);
                 EXPECT_EQ(s.timeout_ms, 5000u);
                 EXPECT_EQ(s.min_interval_ms, 0u);
                 EXPECT_EQ(s.report_interval_ms, 0u);
             }},
            {"accuracy 1", [&] { return api->startFix(1, 1000, false, 0); }, 0,
             [&] { EXPECT_EQ(session().accuracy, 1u); }},
            {"accuracy 0", [&] { return api->startFix(0, 1000, false, 0); }, 0,
             [&] { EXPECT_EQ(session().accuracy, 3u); }},
            {"stop again", [&] { return api->stopFix(); }, 0, [&] { EXPECT_FALSE(session().running); }},
            {"geofence of 500 ms",
             [&] {
                 // The service takes whole seconds, and 500 ms is sent as 1 and not as 0. The 9
                 // goes along as the transaction number, while geofenceId is filled from the
                 // service's answer.
                 const GeofenceOption o{16, 0x3, 500, 0};
                 const GeofenceInfo i{32, 10.0, 20.0, 100.0};
                 return api->addGeofence(9, o, i, 1, &geofenceId);
             },
             0,
             [&] {
                 const std::vector<uint8_t> r = e.loc.last_record(ZVMI_LOC_ADD_GEOFENCE_REQ);
                 EXPECT_EQ(valueAt<uint32_t>(r, ZVMI_LOC_GEOFENCE_SECONDS_AT), 1u);
                 EXPECT_EQ(valueAt<uint32_t>(r, ZVMI_LOC_GEOFENCE_TXN_AT), 9u);
                 EXPECT_NE(geofenceId, 0u);
             }},
            {"assistance data of 1,025 bytes", [&] { return api->injectVornData(blob.data(), 1025); }, 0,
             [&] {
                 // 1,025 bytes are one part of 1,024 and one of 1. The last record seen is that of
                 // part 2, so its length field is 1.
                 EXPECT_EQ(e.loc.assist_parts(), (std::vector<uint16_t>{1, 2}));
                 EXPECT_EQ(e.loc.assist_total(), 1025u);
                 EXPECT_EQ(e.loc.assist_bytes(), blob);
                 const std::vector<uint8_t> r = e.loc.last_record(ZVMI_LOC_INJECT_ASSIST_DATA_REQ);
                 EXPECT_EQ(valueAt<uint32_t>(r, 4), 2u);    // parts
                 EXPECT_EQ(valueAt<uint32_t>(r, 8), 2u);    // this part
                 EXPECT_EQ(valueAt<uint32_t>(r, 12), 1u);   // its length
             }},
            {"a part not echoed stops the injection",
             [&] {
                 // The answer to part 1 comes without its number, so the injection ends there with
                 // 1. Only another 1 is added to the parts already listed, and part 2 does not
                 // follow.
                 e.loc.set_assist_no_echo(1);
                 return api->injectVornData(blob.data(), 1025);
             },
             1,
             [&] {
                 // Switched back here, because the setting stays in the service and would affect
                 // any later injection.
                 e.loc.set_assist_no_echo(0);
                 EXPECT_EQ(e.loc.assist_parts(), (std::vector<uint16_t>{1, 2, 1}));
             }},
            {"no data", [&] { return api->injectVornData(nullptr, 5); }, 2, [] {}},
            {"no length", [&] { return api->injectVornData(blob.data(), 0); }, 2,
             [&] { EXPECT_EQ(e.loc.assist_parts().size(), 3u); }},
            {"best position without accuracy",
             [&] {
                 // Without an accuracy the position is not used: the result is 12, flags are 0 and
                 // the latitude stays 0 although the service gave -33.5. The time is still taken
                 // over.
                 e.loc.set_best_position(fixAnswer(-33.5, 151.25, 0, t));
                 return api->getBestAvailablePosition(&best);
             },
             12,
             [&] {
                 EXPECT_EQ(best.size, 72u);
                 EXPECT_EQ(best.flags, 0u);
                 EXPECT_EQ(best.timestamp, t);
                 EXPECT_EQ(best.latitude, 0.0);
                 EXPECT_EQ(e.loc.last_record(ZVMI_LOC_BEST_AVAILABLE_POS_REQ), std::vector<uint8_t>(4, 0));
             }},
            {"best position",
             [&] {
                 // The same position with an accuracy of 25 is now accepted, and both flags are
                 // set.
                 e.loc.set_best_position(fixAnswer(-33.5, 151.25, 25, t));
                 return api->getBestAvailablePosition(&best);
             },
             0,
             [&] {
                 EXPECT_EQ(best.flags, LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ACCURACY);
                 EXPECT_DOUBLE_EQ(best.latitude, -33.5);
                 EXPECT_DOUBLE_EQ(best.longitude, 151.25);
                 EXPECT_FLOAT_EQ(best.accuracy, 25.0f);
             }},
            {"best position refused",
             [&] {
                 e.loc.set_error(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, ZVMI_LOC_ERR_INVALID_ARG);
                 return api->getBestAvailablePosition(&best);
             },
             1, [&] { e.loc.set_error(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, 0); }},
            {"terrestrial positioning on",
             [&] {
                 // Earlier requests are taken off by this count, so the check finds the five that
                 // belong to this call: the guard bytes and the switch, whose record is the single
                 // byte 1.
                 before = e.loc.requests(ZVMI_LOC_SET_WWAN_POSITIONING_REQ);
                 return api->enableWpnWwan();
             },
             0,
             [&] {
                 EXPECT_EQ(e.loc.requests(ZVMI_LOC_SET_WWAN_POSITIONING_REQ), before + 5);
                 EXPECT_EQ(e.loc.last_record(ZVMI_LOC_SET_WWAN_POSITIONING_REQ), std::vector<uint8_t>{1});
                 EXPECT_EQ(e.loc.wwan_positioning(), 1);
             }},
            {"distance tracking", [&] { return api->startDistanceTracking(77, {20, 2500, 30, 0, 0}); }, 0,
             [&] {
                 // The record has the id at byte 0, the distance at 4 and the time in seconds at
                 // 12. 2500 ms is cut down to 2 seconds.
                 const std::vector<uint8_t> r = e.loc.last_record(ZVMI_LOC_START_DISTANCE_REQ);
                 EXPECT_EQ(valueAt<uint32_t>(r, 0), 77u);
                 EXPECT_EQ(valueAt<uint32_t>(r, 4), 30u);
                 EXPECT_EQ(r.at(8), 1);
                 EXPECT_EQ(valueAt<uint32_t>(r, 12), 2u);   // seconds
             }},
            {"distance tracking of 500 ms", [&] { return api->startDistanceTracking(78, {20, 500, 30, 0, 0}); }, 0,
             [&] { EXPECT_EQ(valueAt<uint32_t>(e.loc.last_record(ZVMI_LOC_START_DISTANCE_REQ), 12), 1u); }},
            {"its end", [&] { return api->stopDistanceTracking(78); }, 0,
             [&] { EXPECT_EQ(e.loc.last_record(ZVMI_LOC_STOP_DISTANCE_REQ), std::vector<uint8_t>{78}); }},
            {"back-off time",
             [&] {
                 // The record goes in with its size and no flags, so the flag found afterwards was
                 // set by the call. Of the two values, the 120 comes back as the back-off time.
                 e.loc.set_backoff(120, -1);
                 meta = EngineMetaRecord{40, 0, 0, 0, 0, 0, 0, 0};
                 return api->getBackoffTime(&meta);
             },
             0,
             [&] {
                 EXPECT_EQ(meta.flags, GNSS_META_DATA_BACKOFF_TIME);
                 EXPECT_EQ(meta.backoffTime, 120u);
             }},
            {"device id", [&] { return api->injectPcid(0x11223344, 0x55); }, 0,
             [&] {
                 // The words are sent in the order of the arguments, the low one first.
                 const std::vector<uint8_t> r = e.loc.last_record(ZVMI_LOC_INJECT_PCID_REQ);
                 EXPECT_EQ(valueAt<uint32_t>(r, 0), 0x11223344u);
                 EXPECT_EQ(valueAt<uint32_t>(r, 4), 0x55u);
             }},
            {"device id 0", [&] { return api->injectPcid(0, 0); }, 2, [] {}},
            {"an injected position", [&] { return api->injectLocation(47.25, 8.5, 30.0f); }, 0,
             [&] {
                 // Latitude and longitude lie at bytes 0 and 8 as doubles and the accuracy at 16
                 // as a float; the byte at 20 is sent as 63 without the caller giving it.
                 const std::vector<uint8_t> r = e.loc.last_record(ZVMI_LOC_INJECT_POSITION_REQ);
                 EXPECT_EQ(valueAt<double>(r, 0), 47.25);
                 EXPECT_EQ(valueAt<double>(r, 8), 8.5);
                 EXPECT_EQ(valueAt<float>(r, 16), 30.0f);
                 EXPECT_EQ(r.at(20), 63);
             }},
            {"aiding data of every satellite", [&] { return api->gnssDeleteAidingData({24, 0, 0, 0x20, 0}); }, 0,
             [&] { EXPECT_EQ(e.loc.aiding_deleted(), "gnss 0x0 common 0x0 constellations 0x0 satellites 0x3FF"); }},
        };
        // rc starts at -1 for every row, so a result left from the row before cannot pass for this
        // one's. The trace names the row in any failure, including those inside its check.
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            int32_t rc = -1;
            onTask(ctx, [&] { rc = r.op(); });
            EXPECT_EQ(rc, r.rc);
            r.check();
        }
    });
}

// A batching session: the size negotiated once, the buffer read five at a
// time and reported newest first, a full buffer read on the engine's event.
TEST(VemoApi, BatchesAreReadInFivesAndReportedInReverseEngineOrder) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x1800, ctx, &log, true);
        auto b = std::make_unique<TestAdapter>("b", 0x1, ctx, &log, true);
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == 0x1801u; }, 5000));
        // Point i has latitude i and longitude 100 + i, so a reported position tells which point
        // of the track it came from.
        std::vector<gpx_track::Point> track(60);
        for (size_t i = 0; i < track.size(); i++) {
            track[i].lat = double(i);
            track[i].lon = 100.0 + double(i);
        }
        e.loc.set_track(track);

        int32_t rc = -1;
        // Releasing needs a size agreed with the service. Before batching has started there is
        // none, and the call fails without one.
        onTask(ctx, [&] { rc = api->releaseBatchBuffer(); });
        EXPECT_EQ(rc, 1);   // no size negotiated
        // The interval is one hour. The distance 0xFFFFFFFF counts as not given, so its flag at
        // byte 8 of the request is 0.
        LocationOptions options{sizeof(LocationOptions), 3600000, 0xFFFFFFFFu, 0, 0};
        // The size has to be set before batching starts, because it is startBatching that
        // negotiates it with the service.
        onTask(ctx, [&] {
            api->setBatchSize(40);
            rc = api->startBatching(5, options, 2, 0, 1);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(api->negotiatedBatchSize(), 40u);
        EXPECT_EQ(e.loc.batch_size_granted(), 40u);
        EXPECT_TRUE(e.loc.batching());
        const std::vector<uint8_t> start = e.loc.last_record(ZVMI_LOC_START_BATCHING_REQ);
        ASSERT_EQ(start.size(), 40u);
        EXPECT_EQ(start[0], 1);                          // interval given
        EXPECT_EQ(valueAt<uint32_t>(start, 4), 3600000u);
        EXPECT_EQ(start[8], 0);                          // no distance
        EXPECT_EQ(valueAt<uint32_t>(start, 20), 2u);     // accuracy
        EXPECT_EQ(start[24], 0);                         // no flags
        EXPECT_EQ(valueAt<uint32_t>(start, 32), 5u);     // request id
        EXPECT_EQ(valueAt<uint32_t>(start, 36), 1u);

        ASSERT_EQ(e.loc.fill_batch(12), 12u);
        onTask(ctx, [&] { rc = api->getBatchedLocations(12); });
        EXPECT_EQ(rc, 0);
        // Twelve positions are read as 5, 5 and 2, so the last read asks only for what is left.
        EXPECT_EQ(e.loc.batch_reads(), (std::vector<uint32_t>{5, 5, 2}));
        std::vector<std::vector<LocPositionRecord>> batches = a->batches();
        ASSERT_EQ(batches.size(), 1u);
        ASSERT_EQ(batches[0].size(), 12u);
        for (size_t i = 0; i < 12; i++) {
            SCOPED_TRACE(i);
            const LocPositionRecord &l = batches[0][i];
            EXPECT_EQ(l.size, 72u);
            // The service gives points 0 to 11 oldest first and the report turns them round over
            // all three reads: entry 0 holds latitude 11 and entry 11 latitude 0.
            EXPECT_DOUBLE_EQ(l.latitude, double(11 - i));   // the engine's first is last
            EXPECT_DOUBLE_EQ(l.longitude, 100.0 + double(11 - i));
            EXPECT_EQ(l.flags, LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_SPEED |
                                   LOC_POSITION_HAS_BEARING | LOC_POSITION_HAS_ACCURACY);
            EXPECT_NE(l.timestamp, 0u);
        }
        EXPECT_TRUE(b->batches().empty());   // a took it

        // A count of 0: a null array, nothing read.
        onTask(ctx, [&] { rc = api->getBatchedLocations(0); });
        EXPECT_EQ(rc, 0);
        // The adapters are still called, so this empty batch becomes the second one that a has
        // stored.
        EXPECT_EQ(a->count("batch 0 null"), 1u);
        EXPECT_EQ(e.loc.batch_reads().size(), 3u);

        // The buffer filled to the size: the engine's event reads it all.
        ASSERT_EQ(e.loc.fill_batch(45), 40u);
        ASSERT_TRUE(wait_for([&] { return a->batches().size() == 3; }, 5000));
        batches = a->batches();
        ASSERT_EQ(batches[2].size(), 40u);
        // Newest first again: 51 is at the front and 12 at the end. The 40 positions take eight
        // reads of five, which with the three before makes eleven.
        EXPECT_DOUBLE_EQ(batches[2][0].latitude, 51.0);
        EXPECT_DOUBLE_EQ(batches[2][39].latitude, 12.0);
        EXPECT_EQ(e.loc.batch_reads().size(), 11u);
        EXPECT_EQ(e.loc.batch_buffered(), 0u);

        onTask(ctx, [&] { rc = api->stopBatching(5); });
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(e.loc.batching());
        EXPECT_EQ(valueAt<uint32_t>(e.loc.last_record(ZVMI_LOC_STOP_BATCHING_REQ), 0), 5u);
        onTask(ctx, [&] { rc = api->releaseBatchBuffer(); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(valueAt<uint32_t>(e.loc.last_record(ZVMI_LOC_RELEASE_BATCH_REQ), 0), 1u);
        // Releasing forgets the negotiated size, so a second release fails just as the one before
        // batching did.
        EXPECT_EQ(api->negotiatedBatchSize(), 0u);
        onTask(ctx, [&] { rc = api->releaseBatchBuffer(); });
        EXPECT_EQ(rc, 1);
    });
}

// The engine's requests for servers and time, the network's fix and
// position reports as the adapters receive them.
TEST(VemoApi, ServersTimeNetworkFixAndPositionsReachTheAdapters) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x20, ctx, &log, true);
        auto b = std::make_unique<TestAdapter>("b", 0x1, ctx, &log, true);
        ASSERT_TRUE(wait_for([&] { return api->eventMask() == 0x21u; }, 5000));

        // Five servers named: the first three arrive, then the download wish;
        // a claims both, so b hears neither.
        ASSERT_EQ(e.loc.server_request({"s1.example", "s2.example", "s3.example", "s4.example", "s5.example"}), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("download") == 1; }, 5000));
        EXPECT_EQ(a->count("servers s1.example s2.example s3.example"), 1u);
        EXPECT_EQ(b->count("download"), 0u);
        // The same from a record whose names fill their fields to the end.
        auto ind = std::make_unique<loc_server_request_ind_msg>();
        // Every byte becomes 'x', so no name has an end mark of its own. The adapter must get 255
        // characters with an end added, and nothing from the neighbouring field. The count is
        // overwritten as well and has to be set after this.
        memset(ind.get(), 'x', sizeof *ind);
        ind->count = 5;
        // Called from the test's thread and not from the task, so the adapters hear it later and
        // each step waits for one more download.
        api->onEventIndication(ZVMI_LOC_SERVER_REQUEST_IND, ind.get());
        ASSERT_TRUE(wait_for([&] { return a->count("download") == 2; }, 5000));
        const std::string name(255, 'x');
        EXPECT_EQ(a->count("servers " + name + " " + name + " " + name), 1u);
        // The other name fields are still full of 'x', but only the one counted is used; the
        // remaining two arrive as null and are logged as "-".
        ind->count = 1;
        api->onEventIndication(ZVMI_LOC_SERVER_REQUEST_IND, ind.get());
        ASSERT_TRUE(wait_for([&] { return a->count("download") == 3; }, 5000));
        EXPECT_EQ(a->count("servers " + name + " - -"), 1u);

        ASSERT_EQ(e.loc.time_request(), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("time") == 1; }, 5000));

        // The network's fix comes later, as its own answer.
        int32_t rc = -1;
        modem_loc::FixAnswer fail;
        fail.status = 2;
        e.loc.set_wwan_fix(fail, 0);
        // The 0 only says that the request was accepted. How the fix went comes afterwards as a
        // report: status 2 of the service reaches the adapter as 11, and status 5 as 1.
        onTask(ctx, [&] { rc = api->requestWwanFix(); });
        EXPECT_EQ(rc, 0);
        ASSERT_TRUE(wait_for([&] { return a->count("wwan 11") == 1; }, 5000));
        EXPECT_EQ(valueAt<uint32_t>(e.loc.last_record(ZVMI_LOC_WWAN_FIX_REQ), 0), 1u);
        fail.status = 5;
        e.loc.set_wwan_fix(fail, 0);
        onTask(ctx, [&] { rc = api->requestWwanFix(); });
        ASSERT_TRUE(wait_for([&] { return a->count("wwan 1") == 1; }, 5000));
        // The number in the request goes up by one each time, so this second request carries 2.
        EXPECT_EQ(valueAt<uint32_t>(e.loc.last_record(ZVMI_LOC_WWAN_FIX_REQ), 0), 2u);
        e.loc.set_wwan_fix(fixAnswer(-33.5, 151.25, 40, 1765760400000ull), 0);
        onTask(ctx, [&] { rc = api->requestWwanFix(); });
        ASSERT_TRUE(wait_for([&] { return a->count("wwan 0") == 1; }, 5000));
        // a's list also holds ordinary locations, but none has been reported so far, so the last
        // entry is the network's fix.
        const LocPositionRecord w = a->locations().back();
        EXPECT_EQ(w.flags, LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ACCURACY);
        EXPECT_DOUBLE_EQ(w.latitude, -33.5);
        EXPECT_FLOAT_EQ(w.accuracy, 40.0f);
        EXPECT_EQ(w.timestamp, 1765760400000ull);
        EXPECT_EQ(b->count("wwan 0"), 0u);

        // Position reports reach every adapter.
        struct Row {
            uint32_t session;
            int32_t status;
            uint16_t flags;
        };
        // Session status 0, 1, 2 and 3 come through as the same number and 8 as 4. Flags 0x11 are
        // expected where the record carries a position with its uncertainty.
        const Row rows[] = {{0, 0, 0x11}, {1, 1, 0x11}, {2, 2, 0}, {3, 3, 0}, {8, 4, 0}};
        for (const Row &r : rows) {
            SCOPED_TRACE(r.session);
            auto pos = std::make_unique<loc_position_report_ind_msg>();
            memset(pos.get(), 0, sizeof *pos);
            pos->sessionStatus = r.session;
            // Only the first two rows mark a position as valid. The others stay all zero, so their
            // reports must arrive without flags.
            if (r.session <= 1) {
                pos->latitude_valid = pos->longitude_valid = 1;
                pos->latitude = -33.5;
                pos->longitude = 151.25;
                pos->horUncCircular_valid = pos->horConfidence_valid = 1;
                pos->horUncCircular = 10.0f;
                pos->horConfidence = 50;
            }
            const std::string what = "location " + std::to_string(r.status) + " 72";
            // The count before the call, so that the wait is for this report and not for an
            // earlier one with the same text.
            const size_t had = b->count(what);
            api->onEventIndication(ZVMI_LOC_POSITION_REPORT_IND, pos.get());
            ASSERT_TRUE(wait_for([&] { return a->count(what) == had + 1 && b->count(what) == had + 1; }, 5000));
            const LocPositionRecord l = b->locations().back();
            EXPECT_EQ(l.flags, r.flags);
            if (r.flags != 0) {
                EXPECT_DOUBLE_EQ(l.latitude, -33.5);
                // An uncertainty given at confidence 50 is scaled up before it is reported: 10 *
                // 1.072 = 10.72.
                EXPECT_FLOAT_EQ(l.accuracy, 10.0f * 1.072f);
            }
        }

        // The engine's position estimate: a fix with the accuracy of its two
        // uncertainty components.
        gpx_track::Point p;
        p.lat = 47.5;
        p.lon = 8.25;
        e.loc.set_track({p});
        // The first row above has already logged the same text, so the estimate is recognised by
        // one more entry.
        const size_t had = b->count("location 0 72");
        ASSERT_EQ(e.loc.position_estimate(), 1u);
        ASSERT_TRUE(wait_for([&] { return a->count("location 0 72") == had + 1 && b->count("location 0 72") == had + 1; },
                             5000));
        const LocPositionRecord est = b->locations().back();
        EXPECT_EQ(est.flags, LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_SPEED | LOC_POSITION_HAS_BEARING |
                                 LOC_POSITION_HAS_ACCURACY);
        EXPECT_DOUBLE_EQ(est.latitude, 47.5);
        EXPECT_FLOAT_EQ(est.accuracy, 50.0f);
        EXPECT_NE(est.timestamp, 0u);
    });
}

}  // namespace

namespace {

// The engine's answers to the features, assistance-status, energy and
// terrestrial-positioning requests, with the statuses the service is set to
// give.
TEST(VemoApi, TheEnginesOwnAnswersAndTheirStatuses) {
    run([](LocEnv &e) {
        std::vector<std::string> log;
        // Set before the first adapter exists, because the features are asked for while the client
        // opens.
        e.loc.set_features({0, 9, 799});
        ContextBase *ctx = LocDualContext::backgroundContext("LocHalWorker", false);
        auto *api = static_cast<VemoApiV02 *>(ctx->getVemoApi());
        auto a = std::make_unique<TestAdapter>("a", 0x20, ctx, &log);
        auto b = std::make_unique<TestAdapter>("b", 0x1, ctx, &log);
        // The features are requested before "up" is sent, so after this wait both the request and
        // the bitmap can be checked.
        ASSERT_TRUE(wait_for([&] { return a->count("up") >= 1; }, 5000));
        // The features are asked for before the adapters hear the engine is up.
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_SUPPORTED_FEATURES_REQ), 1u);
        EXPECT_EQ(e.loc.last_record(ZVMI_LOC_SUPPORTED_FEATURES_REQ), std::vector<uint8_t>{0});
        for (uint32_t n : {0u, 9u, 799u}) EXPECT_TRUE(featureBit(n)) << n;
        // Besides neighbours of the bits set, this asks for 800 and 0xFFFFFFFF, which lie beyond
        // the highest one set here and must give false.
        for (uint32_t n : {1u, 8u, 798u, 800u, 0xFFFFFFFFu}) EXPECT_FALSE(featureBit(n)) << n;
        // Another client opens: asked again, the first bitmap kept.
        e.loc.set_features({5});
        ContextBase *fg = LocDualContext::foregroundContext(nullptr, nullptr, "fg", false);
        auto f = std::make_unique<TestAdapter>("f", 0x20, fg, &log);
        ASSERT_TRUE(wait_for([&] { return f->count("up") >= 1; }, 5000));
        // The second client does ask, which makes two requests, but its answer with feature 5 does
        // not replace the bitmap already held.
        EXPECT_EQ(e.loc.requests(ZVMI_LOC_SUPPORTED_FEATURES_REQ), 2u);
        EXPECT_TRUE(featureBit(9));
        EXPECT_FALSE(featureBit(5));

        modem_loc::LocService::VornInfo info;
        // All six valid bits are set; the log shows the mask in decimal, as 63.
        info.valid = 0x3F;
        info.absolute_h = 5;
        info.relative_s = 7200;
        info.indicator = 1;
        info.preferred_h = 24;
        // The report has room for three server names, so the fourth is left out of the expected
        // text.
        info.servers = {"https://one.test/a.bin", "https://two.test/a.bin", "https://three.test/a.bin", "four"};
        info.time_servers = {"time.test"};
        e.loc.set_vorn_info(info);
        e.loc.set_energy(123456789012345);
        e.loc.set_vorn_servers({"https://one.test", "https://two.test", "https://three.test", "https://four.test"});
        EngineMetaRecord meta{};
        auto summary = std::make_unique<uint8_t[]>(248);
        auto list = std::make_unique<loc_wpn_observation_list>();
        // The two spaces at the end come from the two unused time servers, which arrive as empty
        // names and not as null.
        const std::string servers =
            " https://one.test/a.bin https://two.test/a.bin https://three.test/a.bin / time.test  ";
        // id and status make the service answer that one request with a given status. Results as
        // seen by the caller are in rc, and check runs after op has finished.
        struct Row {
            const char *what;
            uint16_t id;          // its request
            uint32_t status;      // the service answers with
            std::function<int32_t()> op;
            int32_t rc;
            std::function<void()> check;
        };
        // An answer with a bad status still counts as a request, so the refused level 0 is the
        // second one. Level 4 gives 2 and adds no third, because it is turned down before anything
        // is sent.
        const Row rows[] = {
            {"assistance status", ZVMI_LOC_QUERY_ASSIST_INFO_REQ, 0, [&] { return api->queryVornInfo(0x3, 7); }, 0,
             [&] {
                 // Only bit 0x1 of the first argument reaches the request: 0x3 sends a 1, and 0x2
                 // in the next row sends a 0. The second argument is not sent and comes back as
                 // the source in the report.
                 EXPECT_EQ(e.loc.last_record(ZVMI_LOC_QUERY_ASSIST_INFO_REQ), (std::vector<uint8_t>{1, 0, 0, 0}));
                 // Every adapter hears it.
                 for (TestAdapter *x : {a.get(), b.get()})
                     EXPECT_EQ(x->count("vorn-info 0 source 7 mask 63 5 7200 1 24" + servers), 1u);
             }},
            {"assistance status 11", ZVMI_LOC_QUERY_ASSIST_INFO_REQ, 11, [&] { return api->queryVornInfo(0x2, 2); },
             3,
             [&] {
                 // Status 11 becomes 3, both as the result and in the report, and the data that
                 // came with the answer is reported all the same.
                 EXPECT_EQ(e.loc.last_record(ZVMI_LOC_QUERY_ASSIST_INFO_REQ), (std::vector<uint8_t>{0, 0, 0, 0}));
                 EXPECT_EQ(a->count("vorn-info 3 source 2 mask 63 5 7200 1 24" + servers), 1u);
             }},
            {"assistance status failed", ZVMI_LOC_QUERY_ASSIST_INFO_REQ, 4, [&] { return api->queryVornInfo(1, 2); },
             1, [&] { EXPECT_EQ(b->count("vorn-info 1 source 2 mask 63 5 7200 1 24" + servers), 1u); }},
            {"energy", ZVMI_LOC_ENERGY_CONSUMED_REQ, 0,
             [&] {
                 // Reset in both energy rows, so the flag set by the successful call is gone
                 // before the failing one, which must leave the flags at 0.
                 meta = EngineMetaRecord{40, 0, 0, 0, 0, 0, 0, 0};
                 return api->getGnssEnergyConsumed(&meta);
             },
             0,
             [&] {
                 EXPECT_EQ(meta.flags, GNSS_META_DATA_ENERGY_LAST_BOOT);
                 EXPECT_EQ(meta.energySinceLastBoot, 123456789012345u);
             }},
            {"energy failed", ZVMI_LOC_ENERGY_CONSUMED_REQ, 1,
             [&] {
                 meta = EngineMetaRecord{40, 0, 0, 0, 0, 0, 0, 0};
                 return api->getGnssEnergyConsumed(&meta);
             },
             1, [&] { EXPECT_EQ(meta.flags, 0u); }},
            {"serving cells failed", ZVMI_LOC_WPN_SUMMARY_REQ, 2,
             [&] { return api->getWpnEntrySummary(summary.get(), 248); }, 1, [] {}},
            {"observed base stations failed", ZVMI_LOC_WPN_LIST_REQ, 5,
             [&] { return api->getWpnEntryList(list.get(), sizeof *list); }, 1, [] {}},
            {"serving cells", ZVMI_LOC_WPN_SUMMARY_REQ, 0, [&] { return api->getWpnEntrySummary(summary.get(), 248); },
             0, [] {}},
            {"assistance servers", ZVMI_LOC_QUERY_SERVERS_REQ, 0, [&] { return api->queryVornServers(); }, 0,
             [&] {
                 // Neither adapter takes them: both hear the first three.
                 for (TestAdapter *x : {a.get(), b.get()})
                     EXPECT_EQ(x->count("servers https://one.test https://two.test https://three.test"), 1u);
             }},
            {"assistance servers failed", ZVMI_LOC_QUERY_SERVERS_REQ, 1, [&] { return api->queryVornServers(); }, 1,
             [&] { EXPECT_EQ(a->count("servers https://one.test https://two.test https://three.test"), 1u); }},
            {"version-check level", ZVMI_LOC_SET_ASSIST_CONFIG_REQ, 0, [&] { return api->setVornConfig(3); }, 0,
             [&] {
                 // The level goes out as four bytes with the lowest first.
                 EXPECT_EQ(e.loc.last_record(ZVMI_LOC_SET_ASSIST_CONFIG_REQ), (std::vector<uint8_t>{3, 0, 0, 0}));
             }},
            {"version-check level refused", ZVMI_LOC_SET_ASSIST_CONFIG_REQ, 1, [&] { return api->setVornConfig(0); },
             1, [] {}},
            {"version-check level 4", ZVMI_LOC_SET_ASSIST_CONFIG_REQ, 0, [&] { return api->setVornConfig(4); }, 2,
             [&] { EXPECT_EQ(e.loc.requests(ZVMI_LOC_SET_ASSIST_CONFIG_REQ), 2u); }},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            // Set for this row's request only and put back to 0 once the operation is done, before
            // the checks, so no row starts with the status of another.
            e.loc.set_answer_status(r.id, r.status);
            int32_t rc = -1;
            onTask(ctx, [&] { rc = r.op(); });
            e.loc.set_answer_status(r.id, 0);
            EXPECT_EQ(rc, r.rc);
            r.check();
        }
    });
}

}  // namespace
