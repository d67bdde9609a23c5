// The position adapter on the framework's task and timers in virtual time,
// over an engine interface that records what it is asked (the modem's
// service has no wire yet for the distance, batching and query sessions).
// The clients are the test's own records in place of the location API.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flp_location_adapter.h"
#include "loc_cfg.h"
#include "loc_fw_testing.h"
#include "loc_msg_task.h"
#include "loc_nmea_fixes.h"
#include "loc_os_iface.h"

using loc_fw_testing::sleep_ms;

namespace {

// Guards the call log and the copy of `best` handed out, as requests are logged on the task's
// thread while the test's thread takes the log.
std::mutex gLock;
using loc_nmea_testing::Fix;
using loc_nmea_testing::fixAt;
using loc_nmea_testing::lowBits;
using Calls = std::vector<std::string>;

// The engine: every request is logged as text; the best available
// position and the answers are set by the test.
class RecordingEngine : public VemoApiBase {
public:
    explicit RecordingEngine(const MsgTask *task, ContextBase *ctx) : VemoApiBase(task, 0, ctx) {}

    // The interval comes in milliseconds and is logged in whole seconds, so 10000 reads "track 10"
    // and anything under 1000 would read 0. The accuracy level is part of the text because a
    // change of level alone must show up as a new request.
    int32_t startTracking(const LocationOptions &o, uint32_t) override {
        return log("track " + std::to_string(o.minInterval / 1000) + " acc " + std::to_string(o.accuracyLevel));
    }
    int32_t stopFix() override { return log("stop"); }
    // Only the distance is logged; the interval passed along with it does not appear in the text.
    int32_t startDistanceTracking(uint32_t, const LocationOptions &o) override {
        return log("distance " + std::to_string(o.minDistance));
    }
    int32_t startBatching(uint32_t, const LocationOptions &o, uint32_t, uint32_t, uint8_t) override {
        return log("batch " + std::to_string(o.minInterval / 1000));
    }
    int32_t stopBatching(uint32_t) override { return log("stop batch"); }
    int32_t getBatchedLocations(uint32_t count) override { return log("get batch " + std::to_string(count)); }
    int32_t releaseBatchBuffer() override { return log("release"); }
    int32_t enableWpnWwan() override { return log("wwan on"); }
    int32_t gnssDeleteAidingData(const GnssAidingData &) override { return log("delete aiding"); }
    // Logs the time-out as the adapter passes it on, which is not the client's figure: 12000 from
    // the client arrives here as 12500.
    int32_t getSingleShot(uint8_t, uint32_t timeoutMs, uint8_t power, uint8_t) override {
        return log("single " + std::to_string(timeoutMs) + " power " + std::to_string(power));
    }
    int32_t requestWwanFix() override { return log("wwan"); }
    // Leaves no entry in the log, unlike the requests around it. A test that expects an empty log
    // can therefore still have had the best position read.
    int32_t getBestAvailablePosition(LocPositionRecord *out) override {
        std::lock_guard<std::mutex> l(gLock);
        *out = best;
        return bestResult;
    }
    int32_t getBackoffTime(EngineMetaRecord *out) override {
        out->flags = GNSS_META_DATA_BACKOFF_TIME;
        out->backoffTime = 42;
        return log("backoff");
    }
    int32_t getGnssEnergyConsumed(EngineMetaRecord *out) override {
        out->flags = GNSS_META_DATA_ENERGY_LAST_BOOT;
        // Needs more than 32 bits: cut down to 32 it would read 2, so the comparison in the test
        // shows that the full width survives the way to the client.
        out->energySinceLastBoot = 0x100000002ull;
        return log("energy");
    }

    // Hands over the log and leaves it empty under one lock, so each expectation covers just the
    // requests made since the previous take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(gLock);
        return std::exchange(calls, {});
    }
    LocPositionRecord best{};
    // A failure until a test says otherwise, so the zeroed `best` is not offered as a valid
    // position by default.
    int32_t bestResult = LOC_API_FAILURE;

private:
    // Each request logged here succeeds, so an error seen by a client comes from the adapter's own
    // checks and not from the engine.
    int32_t log(std::string s) {
        std::lock_guard<std::mutex> l(gLock);
        calls.push_back(std::move(s));
        return LOC_API_SUCCESS;
    }
    std::vector<std::string> calls;
};

// Swaps the engine interface made by the base for the recording one. This has to happen before the
// adapter is built on the context, as it must find the recorder there.
struct RecordingContext : ContextBase {
    explicit RecordingContext(const MsgTask *task) : ContextBase(task, 0, "recording") {
        // The pointer is overwritten on the next line, so the base's object has to be freed first
        // or it would leak.
        delete mVemoApi;
        mVemoApi = engine = new RecordingEngine(task, this);
    }
    // The same object as `mVemoApi`, kept under its own type so that tests reach `take()`, `best`
    // and `bestResult` without a cast.
    RecordingEngine *engine;
};

// A client of the test in place of the location API object.
struct TestClient {
    struct Answer {
        int32_t error;
        uint32_t id;
    };
    std::vector<Answer> responses;
    std::vector<std::pair<Location, int32_t>> singleShots;
    std::vector<Location> fixes;
    std::vector<EngineMetaRecord> metaData;
    std::vector<std::pair<uint32_t, std::string>> nmea;

    // The address of the test's record serves as the client handle, and `of()` turns it back
    // inside the callbacks. This holds only while the adapter treats the pointer as an opaque key
    // and never calls into it. The record must also stay at its address once it is registered.
    LocationAPI *api() { return reinterpret_cast<LocationAPI *>(this); }
    static TestClient &of(LocationAPI *a) { return *reinterpret_cast<TestClient *>(a); }

    // The lambdas capture nothing and find their record through the handle they are called with,
    // so several clients can share the same code. The NMEA callback stays empty unless asked for,
    // which keeps sentences out of tests that do not look at them.
    LocationCallbacks callbacks(bool nmeaCb = false) {
        LocationCallbacks cb{};
        cb.size = sizeof cb;
        cb.responseCb = [](LocationAPI *a, int32_t e, uint32_t id) { of(a).responses.push_back({e, id}); };
        cb.trackingCb = [](LocationAPI *a, const Location &l) { of(a).fixes.push_back(l); };
        cb.singleShotCb = [](LocationAPI *a, const Location &l, int32_t e) { of(a).singleShots.push_back({l, e}); };
        cb.gnssMetaDataCb = [](LocationAPI *a, const EngineMetaRecord &m) { of(a).metaData.push_back(m); };
        if (nmeaCb)
            cb.gnssNmeaCb = [](LocationAPI *a, const GnssNmeaNotification &n) {
                // Copies exactly the reported length, so the record neither depends on a
                // terminator nor on the buffer outliving the callback.
                of(a).nmea.push_back({n.source, std::string(n.nmea, n.length)});
            };
        return cb;
    }
};

// One adapter with its task and recording context. The member order matters: the context is built
// from the task and the adapter from the context, so `task` has to come first and `adapter` last.
class Flp {
public:
    Flp() : task(new MsgTask("LocHalWorker")), ctx(task), adapter(std::make_unique<FlpLocationAdapter>(&ctx)) {}
    // Takes things down in reverse. Messages already queued run first, while the adapter they
    // refer to still exists; then the adapter goes while its context and task are alive, and the
    // task ends last.
    ~Flp() {
        drain();
        adapter.reset();
        task->destroy(true);
    }
    // Runs `f` on the adapter's task behind the messages already queued, so the default empty `f`
    // simply waits for them. A failed assertion here leaves only this function: the test is marked
    // as failed but carries on.
    void drain(std::function<void()> f = [] {}) { ASSERT_TRUE(loc_fw_testing::run_on(task, std::move(f))); }
    // Drains before taking the log, since commands are carried out on the task and their requests
    // may not have reached the engine when the command returns.
    std::vector<std::string> calls() {
        drain();
        return ctx.engine->take();
    }
    // Starts a time-based session: the distance of 0 is what keeps it apart from a distance
    // session. Seconds become the milliseconds of the options, so 10 is passed as 10000.
    uint32_t track(TestClient &c, uint32_t seconds, uint8_t accuracy = 1) {
        return adapter->startTrackingCommand(c.api(), LocationOptions{sizeof(LocationOptions), seconds * 1000, 0, 0, accuracy},
                                             false);
    }
    // Delivers the report on the task, as the adapter would get it from the engine. Capturing `f`
    // by reference relies on `drain` waiting until the lambda has run.
    void report(const Fix &f, int32_t status) {
        drain([&] { adapter->reportLocation(f.location, f.extended, status); });
    }
    // Power 0 leads to a satellite request at the engine, power 1 to the best available position
    // and then a terrestrial request. The call does not wait; results are read after a drain.
    uint32_t singleShot(TestClient &c, uint8_t power, uint32_t timeoutMs) {
        return adapter->getSingleShotCommand(c.api(), SingleShotOptions{16, 0, timeoutMs, power, 0});
    }

    MsgTask *task;
    RecordingContext ctx;
    std::unique_ptr<FlpLocationAdapter> adapter;
};

// The configuration is global and outlives a test, so the settings these tests depend on are put
// to known values each time, after a read from a path that is not meant to exist.
void defaults() {
    loc_core_conf_read("/nonexistent/location.conf");
    gLocCoreConf.accuracy = 1;
    gLocCoreConf.wwan_accuracy_threshold = 1000;
    gLocCoreConf.nmea_provider = 0;
    gLocCoreConf.nmea_for_intermediate_pos = 0;
    gLocCoreConf.intermediate_pos = 0;
    gLocCoreConf.no_zpp_before_wwan = 0;
}

// Sets the configuration before the adapter is built, then runs the body with the timers in place.
// The `Flp` lives inside the lambda so that it is also torn down while the timers still work.
template <typename F>
void withFlp(F body) {
    defaults();
    loc_fw_testing::with_timers_on_thread([&] {
        Flp flp;
        body(flp);
    });
}

TEST(FlpLocationAdapter, TimeBasedSessionsShareOneEngineSession) {
    withFlp([](Flp &flp) {
        TestClient a, b;
        flp.adapter->addClientCommand(a.api(), a.callbacks());
        flp.adapter->addClientCommand(b.api(), b.callbacks());
        const uint32_t ten = flp.track(a, 10);
        const uint32_t sixty = flp.track(b, 60);
        // Two sessions, one request: the engine runs at the shorter of 10 and 60 seconds, and the
        // slower session adds nothing.
        EXPECT_EQ(flp.calls(), Calls{"track 10 acc 1"});
        flp.adapter->stopTrackingCommand(a.api(), ten, false);
        // With the faster session gone, the engine is asked again at 60 seconds directly, without
        // a stop in between.
        EXPECT_EQ(flp.calls(), Calls{"track 60 acc 1"});
        flp.adapter->stopTrackingCommand(b.api(), sixty, false);
        EXPECT_EQ(flp.calls(), Calls{"stop"});
        // Stopping the same id twice is answered with an unknown id and must not send the engine a
        // second stop.
        flp.adapter->stopTrackingCommand(b.api(), sixty, false);
        EXPECT_EQ(flp.calls(), Calls{});
        EXPECT_EQ(b.responses.back().error, LOCATION_ERROR_ID_UNKNOWN);

        // Stopping the slower session sends nothing.
        const uint32_t t1 = flp.track(a, 10), t2 = flp.track(b, 60);
        flp.adapter->stopTrackingCommand(b.api(), t2, false);
        // Covers both starts and the stop: only the first start reached the engine.
        EXPECT_EQ(flp.calls(), Calls{"track 10 acc 1"});
        // A slower session beside it sends nothing; one with a higher
        // accuracy level restarts at the faster interval with that level.
        flp.track(b, 30);
        EXPECT_EQ(flp.calls(), Calls{});
        flp.track(b, 30, 2);
        // The request combines the shortest interval with the highest level, 10 seconds from one
        // session and level 2 from another, though no single session asked for that pair.
        EXPECT_EQ(flp.calls(), Calls{"track 10 acc 2"});
        (void)t1;
    });
}

TEST(FlpLocationAdapter, UpdatingTheOnlySessionRestartsAtItsInterval) {
    withFlp([](Flp &flp) {
        TestClient a;
        flp.adapter->addClientCommand(a.api(), a.callbacks());
        const uint32_t id = flp.track(a, 10);
        EXPECT_EQ(flp.calls(), Calls{"track 10 acc 1"});
        flp.adapter->updateTrackingOptionsCommand(a.api(), id, LocationOptions{sizeof(LocationOptions), 60000, 0, 0, 1});
        // The old 10 seconds no longer count once the options are replaced, so the engine may be
        // slowed down to 60.
        EXPECT_EQ(flp.calls(), Calls{"track 60 acc 1"});
        // An id that was never handed out. The interval of 1 second is shorter than the current
        // one, so applying it by mistake would show up as a new request.
        flp.adapter->updateTrackingOptionsCommand(a.api(), id + 100, LocationOptions{sizeof(LocationOptions), 1000, 0, 0, 1});
        EXPECT_EQ(flp.calls(), Calls{});
        EXPECT_EQ(a.responses.back().error, LOCATION_ERROR_ID_UNKNOWN);
    });
}

TEST(FlpLocationAdapter, GnssSingleShotHoldsTheEngineUntilItsFix) {
    withFlp([](Flp &flp) {
        TestClient a;
        flp.adapter->addClientCommand(a.api(), a.callbacks());
        flp.singleShot(a, 0, 12000);
        // The engine gets 500 ms more than the 12000 the client asked for.
        EXPECT_EQ(flp.calls(), Calls{"single 12500 power 0"});
        flp.track(a, 10);
        // The tracking session is accepted but its request is held back while the single shot is
        // outstanding.
        EXPECT_EQ(flp.calls(), Calls{});
        flp.report(fixAt(48.1, 11.5, lowBits(5)), LOC_REPORT_STATUS_SUCCESS);
        ASSERT_EQ(a.singleShots.size(), 1u);
        EXPECT_EQ(a.singleShots[0].second, LOCATION_ERROR_SUCCESS);
        // The one fix serves both: it answers the single shot and also goes to the tracking
        // session, whose own engine request follows only now.
        EXPECT_EQ(a.fixes.size(), 1u);
        EXPECT_EQ(flp.calls(), Calls{"track 10 acc 1"});
    });
}

TEST(FlpLocationAdapter, SingleShotWithoutAFixIsAnsweredByTheTimerTickAfterItsTimeOut) {
    withFlp([](Flp &flp) {
        TestClient a;
        flp.adapter->addClientCommand(a.api(), a.callbacks());
        flp.singleShot(a, 0, 12000);
        // Makes sure the request has been handled before virtual time moves, so that its time-out
        // counts from the start.
        flp.drain();
        // Past the 12 seconds of the time-out, yet still without an answer, because expiry is only
        // noticed at a timer tick.
        sleep_ms(14000);
        flp.drain();
        EXPECT_TRUE(a.singleShots.empty());
        sleep_ms(2000);   // the tick at 15 s
        flp.drain();
        ASSERT_EQ(a.singleShots.size(), 1u);
        EXPECT_EQ(a.singleShots[0].second, LOCATION_ERROR_TIMEOUT);
        // The stop belongs to the time-out: the engine is released when the client is told that no
        // fix came.
        EXPECT_EQ(flp.calls(), (Calls{"single 12500 power 0", "stop"}));
    });
}

TEST(FlpLocationAdapter, TerrestrialSingleShotAgainstTheAccuracyThreshold) {
    withFlp([](Flp &flp) {
        TestClient a;
        flp.adapter->addClientCommand(a.api(), a.callbacks());
        // The engine's answers are changed on the task, where the adapter reads them, so the
        // change cannot overlap with a read.
        flp.drain([&] {
            flp.ctx.engine->best.accuracy = 800;
            flp.ctx.engine->bestResult = LOC_API_SUCCESS;
        });
        // 800 m below 1,000 m: answered at once, no terrestrial request.
        flp.singleShot(a, 1, 12000);
        EXPECT_EQ(flp.calls(), Calls{});
        ASSERT_EQ(a.singleShots.size(), 1u);
        EXPECT_EQ(a.singleShots[0].second, LOCATION_ERROR_SUCCESS);
        EXPECT_EQ(a.singleShots[0].first.accuracy, 800.0f);

        // Exactly 1,000 m: refused now and at the time-out ...
        flp.drain([&] { flp.ctx.engine->best.accuracy = 1000; });
        flp.singleShot(a, 1, 12000);
        // The comparison is strict: 1000 is not below 1000, so the position is refused and the
        // terrestrial request goes out.
        EXPECT_EQ(flp.calls(), Calls{"wwan"});
        // Long enough to pass the tick after the 12-second time-out. The best position still has
        // 1000 m then, so the client gets the time-out and not a coarse position.
        sleep_ms(16000);
        flp.drain();
        ASSERT_EQ(a.singleShots.size(), 2u);
        EXPECT_EQ(a.singleShots[1].second, LOCATION_ERROR_TIMEOUT);
        // ... and taken from a terrestrial report.
        flp.singleShot(a, 1, 12000);
        LocPositionRecord wwan{};
        wwan.size = sizeof wwan;
        wwan.flags = LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ACCURACY;
        wwan.accuracy = 1000;
        // The threshold applies to the best available position, not to a terrestrial report: the
        // same 1000 m refused above is delivered here as a success.
        flp.drain([&] { flp.adapter->reportWwanFix(wwan, LOC_API_SUCCESS, 0); });
        ASSERT_EQ(a.singleShots.size(), 3u);
        EXPECT_EQ(a.singleShots[2].second, LOCATION_ERROR_SUCCESS);
        EXPECT_EQ(a.singleShots[2].first.accuracy, 1000.0f);
    });
}

TEST(FlpLocationAdapter, BestAvailablePositionBackoffAndEnergy) {
    withFlp([](Flp &flp) {
        TestClient a;
        flp.adapter->addClientCommand(a.api(), a.callbacks());
        flp.drain([&] {
            flp.ctx.engine->best.accuracy = 300;
            flp.ctx.engine->bestResult = LOC_API_SUCCESS;
        });
        // The engine's record carries a time of 0, so a timestamp between these two readings can
        // only have been filled in on the way to the client.
        const uint64_t before = LocOSIface_getUtcTimeMs();
        flp.adapter->getBestAvailablePositionCommand(a.api());
        flp.drain();
        const uint64_t after = LocOSIface_getUtcTimeMs();
        ASSERT_EQ(a.singleShots.size(), 1u);
        // The engine's record has no flags set, so this mark is also added on the way.
        EXPECT_TRUE(a.singleShots[0].first.flags & ZVAPI_LOCATION_BEST_AVAIL_POS_BIT);
        EXPECT_GE(a.singleShots[0].first.timestamp, before);
        EXPECT_LE(a.singleShots[0].first.timestamp, after);

        flp.adapter->getBackoffTimeCommand(a.api());
        flp.adapter->getGnssEnergyConsumedCommand(a.api());
        flp.drain();
        // Both answers arrive through the same metadata callback, in the order of the commands.
        ASSERT_EQ(a.metaData.size(), 2u);
        EXPECT_EQ(a.metaData[0].backoffTime, 42u);
        EXPECT_EQ(a.metaData[1].energySinceLastBoot, 0x100000002ull);
    });
}

TEST(FlpLocationAdapter, EveryOtherSessionIsSentAgainAfterAnEngineRestart) {
    withFlp([](Flp &flp) {
        TestClient a;
        LocationCallbacks cb = a.callbacks();
        // `callbacks()` leaves this one empty, so a client that batches sets its own. It does
        // nothing because no batch is delivered in the test.
        cb.batchingCb = [](LocationAPI *, size_t, const Location *) {};
        flp.adapter->addClientCommand(a.api(), cb);
        flp.track(a, 10);
        // The distance of 50 makes this a distance session with a request of its own. Its interval
        // of 1 second does not speed up the time-based session, which stays at 10.
        flp.adapter->startTrackingCommand(a.api(), LocationOptions{sizeof(LocationOptions), 1000, 50, 0, 1}, false);
        flp.adapter->startBatchingCommand(a.api(), LocationOptions{sizeof(LocationOptions), 30000, 0, 0, 1});
        EXPECT_EQ(flp.calls(), (Calls{"track 10 acc 1", "distance 50", "batch 30"}));
        flp.adapter->handleEngineUpEvent();   // the first one: nothing to restart
        EXPECT_EQ(flp.calls(), Calls{});
        flp.adapter->handleEngineUpEvent();
        // Each kind of session is requested again with its own options, although no client issued
        // a command.
        EXPECT_EQ(flp.calls(), (Calls{"track 10 acc 1", "distance 50", "batch 30"}));
    });
}

// Global because the control callback receives no client handle and its lambda captures nothing,
// so it has no other place to put the results.
std::vector<int32_t> gControl;

TEST(FlpLocationAdapter, BatchingControlAndCleanUp) {
    withFlp([](Flp &flp) {
        TestClient a;
        LocationCallbacks cb = a.callbacks();
        cb.batchingCb = [](LocationAPI *, size_t, const Location *) {};
        flp.adapter->addClientCommand(a.api(), cb);
        const uint32_t batch =
            flp.adapter->startBatchingCommand(a.api(), LocationOptions{sizeof(LocationOptions), 30000, 0, 0, 1});
        // A change of options reaches the engine as a stop followed by a new start, "stop batch"
        // and "batch 60", while the client keeps its id.
        flp.adapter->updateBatchingOptionsCommand(a.api(), batch, LocationOptions{sizeof(LocationOptions), 60000, 0, 0, 1});
        // A size of 0 marks the options as invalid: the client gets an error and the running batch
        // session is left alone.
        flp.adapter->updateBatchingOptionsCommand(a.api(), batch, LocationOptions{0, 60000, 0, 0, 1});
        flp.adapter->getBatchedLocationsCommand(a.api(), batch, 5);
        flp.adapter->getBatchedLocationsCommand(a.api(), batch + 1, 5);
        EXPECT_EQ(flp.calls(), (Calls{"batch 30", "stop batch", "batch 60", "get batch 5"}));
        std::vector<int32_t> errors;
        for (const auto &r : a.responses) errors.push_back(r.error);
        // One answer per command, in order: start, update, update with a bad size, fetch, and
        // fetch with an unknown id.
        EXPECT_EQ(errors, (std::vector<int32_t>{0, 0, LOCATION_ERROR_INVALID_PARAMETER, 0, LOCATION_ERROR_ID_UNKNOWN}));

        gControl.clear();
        flp.adapter->setControlCallbacksCommand(
            LocationControlCallbacks{sizeof(LocationControlCallbacks), [](int32_t e, uint32_t) { gControl.push_back(e); }});
        flp.adapter->enableCommand(LOCATION_TECHNOLOGY_TYPE_GNSS);
        flp.adapter->enableCommand(LOCATION_TECHNOLOGY_TYPE_WWAN);
        flp.adapter->enableCommand(7);
        flp.adapter->disableCommand(LOCATION_TECHNOLOGY_TYPE_WWAN);
        flp.adapter->gnssDeleteAidingDataCommand(GnssAidingData{24, 1, 0, 0, 0});
        flp.drain();
        // In command order: both known technologies are enabled, type 7 is rejected as a
        // parameter, disabling is not supported, and deleting the aiding data succeeds.
        EXPECT_EQ(gControl, (std::vector<int32_t>{0, 0, LOCATION_ERROR_INVALID_PARAMETER, LOCATION_ERROR_NOT_SUPPORTED, 0}));

        flp.track(a, 10);
        // Throws away the requests logged so far, so that the next expectation holds only what the
        // clean-up sends.
        flp.calls();
        // Atomic since the callback may set it on another thread than the one that checks it.
        std::atomic<bool> cleaned{false};
        flp.adapter->cleanUpCommand([](void *d) { *static_cast<std::atomic<bool> *>(d) = true; }, &cleaned);
        // The batch session was never stopped by the client, so the clean-up ends it as well as
        // tracking, and releases the buffer after both.
        EXPECT_EQ(flp.calls(), (Calls{"stop", "stop batch", "release"}));
        EXPECT_TRUE(cleaned);
    });
}

TEST(FlpLocationAdapter, FixesAndSatellitesGoOutAsNmea) {
    withFlp([](Flp &flp) {
        TestClient a;
        flp.adapter->addClientCommand(a.api(), a.callbacks(true));
        flp.track(a, 1);
        auto svs = std::make_unique<LocGnssSvStatus>();
        // Five GPS and two GLONASS satellites. A GSV sentence holds up to four, so GPS needs two
        // sentences ("2,1,05") and GLONASS one ("1,1,02").
        loc_nmea_testing::skyOf({{LOC_GNSS_CONSTELLATION_GPS, 5, 0}, {LOC_GNSS_CONSTELLATION_GLONASS, 2, 0}},
                                svs.get());
        const Fix fix = fixAt(48.1, 11.5, lowBits(5));
        flp.report(fix, LOC_REPORT_STATUS_INTERMEDIATE);   // engine active, no NMEA for intermediates
        EXPECT_TRUE(a.nmea.empty());
        flp.report(fix, LOC_REPORT_STATUS_SUCCESS);
        ASSERT_EQ(a.nmea.size(), 1u);
        EXPECT_EQ(a.nmea[0].first, GNSS_NMEA_SOURCE_POSITION);
        // `rfind` from position 0 tests for a prefix. The 3 stands for a three-dimensional fix,
        // and 01 to 05 are the satellites used, matching `lowBits(5)`.
        EXPECT_EQ(a.nmea[0].second.rfind("$GPGSA,A,3,01,02,03,04,05,", 0), 0u) << a.nmea[0].second;
        // The sentences of one report arrive as a single text, which is why one entry holds both
        // GSA and GGA.
        EXPECT_NE(a.nmea[0].second.find("$GPGGA,"), std::string::npos);

        flp.drain([&] { flp.adapter->reportSv(*svs); });
        ASSERT_EQ(a.nmea.size(), 2u);
        EXPECT_EQ(a.nmea[1].first, GNSS_NMEA_SOURCE_SATELLITES);
        EXPECT_NE(a.nmea[1].second.find("$GPGSV,2,1,05,"), std::string::npos);
        EXPECT_NE(a.nmea[1].second.find("$GLGSV,1,1,02,"), std::string::npos);
        // Before any assistance status is known, a constellation without satellites still gets a
        // sentence, here Galileo with a count of 0.
        EXPECT_NE(a.nmea[1].second.find("$GAGSV,1,1,0,"), std::string::npos);

        // Assistance from GPS and GLONASS only: those constellations alone.
        const char *servers[] = {"http://a.example/vorn3gr.bin", "http://b.example/vorn3gr.bin", "bad"};
        // The last entry names no usable file and adds no constellation to the mask.
        flp.drain([&] { flp.adapter->reportVornStatus(servers); });
        EXPECT_EQ(flp.adapter->activeConstellations(), LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS);
        // The same satellites as before, so a difference in the text can only come from the new
        // mask.
        flp.drain([&] { flp.adapter->reportSv(*svs); });
        ASSERT_EQ(a.nmea.size(), 3u);
        EXPECT_EQ(a.nmea[2].second.find("$GAGSV"), std::string::npos);
        EXPECT_NE(a.nmea[2].second.find("$GLGSV"), std::string::npos);
    });
}

TEST(FlpLocationAdapter, IntermediateNmeaAndTheProviderSetting) {
    // The second case also asks for intermediate sentences, to show that the provider setting wins
    // and silences both reports.
    struct Case {
        const char *name;
        uint8_t provider;
        uint32_t forIntermediate;
        std::vector<uint32_t> sources;   // of the NMEA texts after an intermediate report and a fix
    } cases[] = {
        {"intermediate sentences asked for", 0, 1,
         {GNSS_NMEA_SOURCE_INTERMEDIATE_POSITION, GNSS_NMEA_SOURCE_POSITION}},
        {"the engine provides the sentences", 1, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // `withFlp` is not used here because it would reset the two settings below before building
        // the adapter.
        defaults();
        gLocCoreConf.nmea_provider = c.provider;
        gLocCoreConf.nmea_for_intermediate_pos = c.forIntermediate;
        loc_fw_testing::with_timers_on_thread([&] {
            Flp flp;
            TestClient a;
            flp.adapter->addClientCommand(a.api(), a.callbacks(true));
            flp.track(a, 1);
            flp.report(fixAt(48.1, 11.5, lowBits(5)), LOC_REPORT_STATUS_INTERMEDIATE);
            EXPECT_TRUE(a.fixes.empty());   // without INTERMEDIATE_POS
            flp.report(fixAt(48.1, 11.5, lowBits(5)), LOC_REPORT_STATUS_SUCCESS);
            // Only the final report counts as a fix for the client, even in the case where the
            // intermediate one produced sentences.
            EXPECT_EQ(a.fixes.size(), 1u);
            std::vector<uint32_t> sources;
            for (const auto &n : a.nmea) sources.push_back(n.first);
            EXPECT_EQ(sources, c.sources);
            // Without INTERMEDIATE_POS the intermediate set is the fixed one.
            if (!a.nmea.empty()) {
                // Mode 1 means no fix. The intermediate report carries the same position as the
                // final one, yet its text must not present it as a fix.
                EXPECT_EQ(a.nmea[0].second.find("$GPGSA,A,1,"), 0u) << a.nmea[0].second;
            }
        });
    }
    // Puts the global settings back so the last case does not carry over into later tests.
    defaults();
}

}  // namespace
