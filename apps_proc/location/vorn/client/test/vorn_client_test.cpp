// The assistance-data client on the framework's tasks in virtual time,
// with an engine that records what it is given and downloads that answer
// as the test says (the downloads themselves go through the stack in the
// assistance downloads' own tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "loc_fw_testing.h"
#include "loc_net_iface_testing.h"
#include "loc_os_iface.h"
#include "sim_kernel.h"
#include "time_bases_testing.h"
#include "time_genoff.h"
#include "timer_test_util.h"
#include "vemo_pcid.h"
#include "vorn_client_impl.h"

namespace {

using namespace vemo_vorn;
using loc_fw_testing::run_on;
using loc_fw_testing::sleep_ms;

// Guards the records of Engine. The overrides may run on the framework's tasks while a test body
// reads from its own thread. It is not recursive, so code holding it must not call an Engine
// method that takes it again.
std::mutex gLock;

struct Engine : VemoApiBase {
    Engine(const MsgTask *task, ContextBase *ctx) : VemoApiBase(task, 0, ctx) {}
    int32_t injectVornData(const uint8_t *data, uint32_t length) override {
        std::lock_guard<std::mutex> l(gLock);
        // Built from pointer and length, so zero bytes are kept and the record stays valid after
        // the caller's buffer is gone.
        injected.emplace_back(reinterpret_cast<const char *>(data), length);
        return 0;
    }
    int32_t injectTime(uint64_t timeMs, uint64_t referenceMs, uint32_t uncertaintyMs) override {
        std::lock_guard<std::mutex> l(gLock);
        times.push_back({timeMs, referenceMs, uncertaintyMs});
        return 0;
    }
    int32_t queryVornInfo(uint32_t flags, uint16_t source) override {
        std::lock_guard<std::mutex> l(gLock);
        queries.push_back({flags, source});
        return 0;
    }
    int32_t getBackoffTime(EngineMetaRecord *out) override {
        out->backoffTime = 1000;
        return 0;
    }
    void reportMetaData(const void *data) override {
        std::lock_guard<std::mutex> l(gLock);
        statuses.push_back(static_cast<const EngineMetaRecord *>(data)->engineStatus);
        // The status is recorded before the base class acts on it, and gLock stays held through
        // this call, so the base must not reach another locking override on the same thread.
        VemoApiBase::reportMetaData(data);
    }
    // Returns a copy, so that a test can compare the whole sequence while further reports may
    // still be arriving.
    std::vector<uint32_t> statusList() {
        std::lock_guard<std::mutex> l(gLock);
        return statuses;
    }
    bool reported(uint32_t status) {
        std::lock_guard<std::mutex> l(gLock);
        return std::count(statuses.begin(), statuses.end(), status) > 0;
    }
    size_t injectedCount() {
        std::lock_guard<std::mutex> l(gLock);
        return injected.size();
    }
    struct Time {
        uint64_t timeMs, referenceMs;
        uint32_t uncertaintyMs;
    };
    std::vector<std::string> injected;
    std::vector<Time> times;
    std::vector<std::pair<uint32_t, uint16_t>> queries;
    std::vector<uint32_t> statuses;
};

struct EngineContext : ContextBase {
    explicit EngineContext(const MsgTask *task) : ContextBase(task, 0, "vorn-test") {
        // The base constructor has already set an engine interface. It is replaced here, before a
        // client is made on this context, so that the client's calls land in the recorder. The
        // engine member is the same object as mVemoApi with its full type, not a second one to
        // delete.
        delete mVemoApi;
        mVemoApi = engine = new Engine(task, this);
    }
    Engine *engine;
};

// What the downloads answered, and when they were asked.
struct Net {
    // Held by the transport functions and by the counters below. A test that changes the answers
    // or copies the records once requests can run takes it too.
    std::mutex mu;
    uint8_t status = VORN_DL_SUCCESS;
    // Long enough not to be confused with the one-byte failure indication that is injected when a
    // download is refused.
    std::string file = std::string(3000, 'v');
    // Time requests fail unless a test sets this, which the retry test relies on.
    bool sntpOk = false;
    VornSntpResult sntpResult;
    std::vector<std::string> urls;
    std::vector<uint64_t> sntpAt;   // virtual ms
    size_t fetches() {
        std::lock_guard<std::mutex> l(mu);
        return urls.size();
    }
    size_t sntps() {
        std::lock_guard<std::mutex> l(mu);
        return sntpAt.size();
    }
};

uint64_t nowMs() { return sim_clock_now() / timer_test::kMs; }

// The functions keep a reference to net, so it must outlive the client that is given them.
VornClientImpl::Transport transportOf(Net &net) {
    VornClientImpl::Transport t;
    t.fetch = [&net](const std::string &url, int, uint8_t, std::string *data) {
        std::lock_guard<std::mutex> l(net.mu);
        // Recorded before the status is looked at, so fetches() counts failed attempts as well. On
        // a failure the caller's data is left untouched.
        net.urls.push_back(url);
        if (net.status == VORN_DL_SUCCESS) *data = net.file;
        return net.status;
    };
    t.sntp = [&net](VornSntpResult *r, uint64_t *refMs) {
        std::lock_guard<std::mutex> l(net.mu);
        net.sntpAt.push_back(nowMs());
        *r = net.sntpResult;
        *refMs = LocOSIface_getUptimeMs();
        // The result and the reference are filled in even when this is false, so a client that
        // ignored the return value would show up as an unexpected injected time.
        return net.sntpOk;
    };
    return t;
}

constexpr uint64_t kNow = 1765000000000ull;   // a valid time, Unix ms

// prepare runs on the fresh file system, before the client is made.
template <typename F>
void with_client(const std::string &conf, F body, const std::function<void()> &prepare = nullptr) {
    loc_fw_testing::with_timers_on_thread([&] {
        diag_test::capture_f3();
        // The pending writes, clock offsets, id and status cache live outside the client. They are
        // reset so that one test, or one case of a loop, does not see what the previous one left.
        efs_pending_reset();
        time_genoff_reset();
        LocOSIface_testing_forget();
        efs_mkdir("/location", 0755);
        // A fatal failure here returns from this lambda only. The body is then skipped, as neither
        // the task nor the client exists yet.
        ASSERT_EQ(efs_put("/location/location.conf", conf.data(), uint32_t(conf.size()), EFS_O_CREAT | EFS_O_TRUNC,
                          0644),
                  0);
        const uint8_t pcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // A stored id is found instead of a new random one being made. Read little-endian with the
        // low word first, these bytes give 0x0807060504030201, which is not 0, the value for no
        // id.
        ASSERT_EQ(efs_put(vemo_pcid::kPcidPath, pcid, 8, EFS_O_CREAT | EFS_O_TRUNC, 0660), 0);
        // Forgets the cached id, so that the next getPcid reads the file just written. Null
        // selects the secure world's random source.
        vemo_pcid::testingReset(nullptr);
        time_genoff_base_init(TIME_GENOFF_BASE_TOD, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
        // The product is 43,200,000,000 ms, or 500 days, which does not fit 32 bits, hence the
        // ull.
        time_testing::set_ms(TIME_GENOFF_BASE_TOD, 500ull * 86400000);   // a valid time
        ConcurrentVornInfoCache::instance().testingReset();
        ConcurrentVornInfoCache::instance().setEnabled(true);
        // The replacement data calls must be in place before any LocNetIface instance exists, so
        // this comes before the client is made.
        loc_net_iface_testing::useAnsweringCalls();
        if (prepare) prepare();
        auto *task = new MsgTask("LocHalWorker");
        {
            // Declared before the context and the client, and so destroyed after both, because the
            // client's transport refers to it.
            Net net;
            EngineContext ctx(task);
            {
                VornClientImpl client(&ctx, nullptr, transportOf(net));
                body(client, *ctx.engine, net, task);
                // Work on the worker task can hand work to the download task, whose results can
                // come back to the worker. The queues are therefore run in that order, worker,
                // download, worker, while the client still exists.
                run_on(task);
                run_on(VornClientImpl::downloadTask());
                run_on(task);
            }
            // Whatever ending the client left on the worker runs here, while the context and net
            // are still alive.
            run_on(task);
        }
        VornClientImpl::testingEndDownloadTask();
        task->destroy(true);
        loc_net_iface_testing::useSystemCalls();
        ConcurrentVornInfoCache::instance().testingReset();
        efs_pending_reset();
    });
}

bool logged(const std::vector<std::string> &texts, const std::string &part) {
    for (const auto &t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// Polls in virtual time, by default for up to 600 steps of 100 ms, which is 60 s. The predicate is
// evaluated once more for the result, so it must be free of side effects.
template <typename P>
bool eventually(P pred, int steps = 600, uint32_t stepMs = 100) {
    for (int i = 0; i < steps && !pred(); ++i) sleep_ms(stepMs);
    return pred();
}

void giveServers(VornClientImpl &c, const char *url = "http://assist.test/vorn3gr.bin") {
    EXPECT_TRUE(c.adapter().onReceiveVornServers(url, nullptr, nullptr));
}

// The timer is read on the client's own task, so the period and the running flag belong to one
// moment and do not race with a restart. run_on has to wait for the lambda, since it writes to
// locals of this function.
uint64_t periodOf(VornClientImpl &c, const MsgTask *task, const char *name, bool *running) {
    uint64_t ms = 0;
    run_on(task, [&] {
        ms = c.timer(name).periodMs();
        *running = c.timer(name).isRunning();
    });
    return ms;
}

TEST(VornClient, TheModemBootTimeIsTheStoredOneUnlessMissingOrPastTheUptime) {
    // The client is made at least 20 s after the start, half-way through a
    // second of uptime.
    constexpr int64_t kUptime = -1;
    struct Case {
        const char *stored;   // nullptr: none
        int64_t expected;     // kUptime: the uptime in seconds then
    };
    // A stored 0 counts as a real value and is kept, unlike a missing or unreadable one. 999999 s
    // lies beyond any uptime reached here.
    const Case cases[] = {{nullptr, kUptime}, {"7", 7}, {"0", 0}, {"999999", kUptime}, {"junk", kUptime}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.stored ? k.stored : "none");
        int64_t uptimeS = 0;
        with_client(
            "",
            [&](VornClientImpl &c, Engine &, Net &, const MsgTask *) {
                // uptimeS is captured by reference. The prepare function below sets it before the
                // client is made, so it is final by the time it is read here.
                const int64_t expected = k.expected == kUptime ? uptimeS : k.expected;
                EXPECT_EQ(c.config().modemBootTime(), uint64_t(expected));
                // The value is checked in the store as well as in the configuration, so a fallback
                // to the uptime must also have been written back.
                EXPECT_EQ(c.nv().readTime(kModemBootTimeKey), expected);
            },
            [&] {
                const uint64_t up = LocOSIface_getUptimeMs();
                // With an uptime of 5300 ms this sleeps 15200 ms and ends at 20500; with 25300 ms
                // it sleeps 1200 and ends at 26500. Stopping at the half second leaves room for
                // the client to be made before the whole-second uptime changes.
                sleep_ms(uint32_t((up < 20000 ? 20000 - up : 1000 - up % 1000) + 500));
                uptimeS = int64_t(LocOSIface_getUptimeMs() / 1000);
                ASSERT_GE(uptimeS, 20);
                if (k.stored != nullptr) {
                    const std::string line = std::string(kModemBootTimeKey) + "=" + k.stored + "\n";
                    efs_mkdir("/location/readonly", 0755);
                    ASSERT_EQ(efs_put(kVornNvPath, line.data(), uint32_t(line.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644),
                              0);
                }
            });
    }
}

TEST(VornClient, WithTheDefaultsThePeriodicTimerNeverDownloadsAndTheEnginesRequestDoes) {
    with_client("", [](VornClientImpl &c, Engine &e, Net &net, const MsgTask *task) {
        giveServers(c);
        sleep_ms(4000);   // past the boot-up delay: the schedule starts
        bool running = false;
        EXPECT_EQ(periodOf(c, task, "vorn timer", &running), 604800000u);
        EXPECT_TRUE(running);
        // Eight days take the clock past the seven-day period (604800000 ms), so the timer has
        // expired at least once.
        for (int day = 0; day < 8; ++day) sleep_ms(86400000u);
        EXPECT_EQ(net.fetches(), 0u);
        // No fetches alone could also mean that the timer never fired. This text shows that it did
        // and that its request was turned away.
        EXPECT_TRUE(logged(diag_test::drain_texts(), "VORN request blocked, only MP requests allowed."));
        ASSERT_TRUE(c.adapter().requestVornDownload());
        ASSERT_TRUE(eventually([&] { return e.reported(VORN_ENGINE_DL_SUCCESS); }));
        EXPECT_EQ(net.fetches(), 1u);
        ASSERT_EQ(e.injectedCount(), 1u);
        EXPECT_EQ(e.injected[0], net.file);
        // The data call came up for it (1), the download succeeded (3).
        EXPECT_EQ(e.statusList(), (std::vector<uint32_t>{VORN_ENGINE_DATA_CALL_SUCCESS, VORN_ENGINE_DL_SUCCESS}));
        EXPECT_EQ(c.nv().dailyCount("vorn_request_rate"), 1u);
    });
}

TEST(VornClient, WithThrottlingASecondGoodDownloadTheSameDayIsRefusedAndWaitsTheLongInterval) {
    with_client("", [](VornClientImpl &c, Engine &e, Net &net, const MsgTask *task) {
        giveServers(c);
        ASSERT_TRUE(c.adapter().requestVornDownload());
        ASSERT_TRUE(eventually([&] { return e.reported(VORN_ENGINE_DL_SUCCESS); }));
        // Refused in the call itself, because the first success has used up the day's allowance.
        // The engine is still told, through the injection and the statuses checked below.
        EXPECT_FALSE(c.adapter().requestVornDownload());
        ASSERT_TRUE(eventually([&] { return e.injectedCount() == 2; }));
        EXPECT_EQ(net.fetches(), 1u);
        EXPECT_EQ(e.injected[1], std::string(1, '\1')) << "the failure indication";
        // Lets the reports that follow the injection finish before the statuses are copied.
        run_on(task);
        const auto st = e.statusList();
        // Two come from the good download (data call up, success) and two from the refused one
        // (throttled, failed).
        ASSERT_GE(st.size(), 4u);
        EXPECT_EQ(std::vector<uint32_t>(st.end() - 2, st.end()),
                  (std::vector<uint32_t>{VORN_ENGINE_DL_THROTTLED, VORN_ENGINE_DL_FAILED}));
        bool running = false;
        EXPECT_EQ(periodOf(c, task, "vorn retry timer", &running), 86400000u);
        EXPECT_TRUE(running);
    });
}

TEST(VornClient, TheEnginesDataAgeSetsTheRefreshOrStartsADownload) {
    with_client("", [](VornClientImpl &c, Engine &e, Net &net, const MsgTask *task) {
        giveServers(c);
        VornInfoReport info{};
        info.status = 0;
        info.source = VORN_SRC_ENGINE;
        info.mask = 0x1 | 0x20;
        info.absoluteAgeHours = 100;
        info.preferredAgeHours = 120;
        c.adapter().reportVornInfo(info);
        run_on(task);
        bool running = false;
        // An age of 100 hours is below the preferred 120, so only the timer is set, to what
        // remains of the week: 168 - 100 = 68 hours, or 244,800,000 ms.
        EXPECT_EQ(periodOf(c, task, "vorn timer", &running), (604800u / 3600 - 100) * 3600 * 1000ull);
        EXPECT_TRUE(running);
        EXPECT_EQ(net.fetches(), 0u);
        // One hour past the preferred age. The report alone now starts the download, with no
        // request from the engine.
        info.absoluteAgeHours = 121;
        c.adapter().reportVornInfo(info);
        ASSERT_TRUE(eventually([&] { return e.injectedCount() == 1; }));
        EXPECT_EQ(net.fetches(), 1u);
    });
}

TEST(VornClient, FailedTimeDownloadsRetryAfterGrowingPeriodsThenWaitTheInterval) {
    with_client("NTP_RETRY_TIMES_CAP = 3\n", [](VornClientImpl &c, Engine &e, Net &net, const MsgTask *) {
        ASSERT_TRUE(c.adapter().requestNetworkTime());
        ASSERT_TRUE(eventually([&] { return net.sntps() == 1; }));
        // The waits cover 20000 steps of 5 s, about 27.8 hours, because the last gap is a full
        // day; the default 60 s would end before even the first retry. The coarse step does not
        // blur the gaps, as the transport stamps each attempt itself.
        for (size_t n = 2; n <= 5; ++n) ASSERT_TRUE(eventually([&] { return net.sntps() == n; }, 20000, 5000)) << n;
        std::vector<uint64_t> at;
        {
            std::lock_guard<std::mutex> l(net.mu);
            at = net.sntpAt;
        }
        // Five attempts leave four gaps. The first three, as many as the cap, grow with k: the
        // second, for example, must lie between 480 and 604 s, the last 6 s being tolerance. The
        // fourth is the normal interval of one day.
        for (int k = 1; k <= 3; ++k) {
            const double gap = double(at[size_t(k)] - at[size_t(k) - 1]) / 1000.0;
            EXPECT_GE(gap, 240.0 * k) << k;
            EXPECT_LE(gap, 299.0 * k + 6) << k;
        }
        const double last = double(at[4] - at[3]) / 1000.0;
        EXPECT_NEAR(last, 86400.0, 6.0);
        EXPECT_TRUE(e.times.empty());
        const auto st = e.statusList();
        // Each of the five failures is reported, the retries included.
        EXPECT_EQ(std::count(st.begin(), st.end(), VORN_ENGINE_NTP_FAILED), 5);
    });
}

TEST(VornClient, AGoodTimeIsInjectedWithItsReferenceAndReported) {
    with_client("", [](VornClientImpl &c, Engine &e, Net &net, const MsgTask *task) {
        {
            std::lock_guard<std::mutex> l(net.mu);
            net.sntpOk = true;
            net.sntpResult.timeMs = kNow + 5000;
            net.sntpResult.uncertaintyMs = 20;
        }
        ASSERT_TRUE(c.adapter().requestNetworkTime());
        ASSERT_TRUE(eventually([&] { return e.reported(VORN_ENGINE_NTP_SUCCESS); }));
        run_on(task);
        // Taken directly because the records are read in place. reported() and statusList() lock
        // the same mutex and must not be called from here on.
        std::lock_guard<std::mutex> l(gLock);
        ASSERT_EQ(e.times.size(), 1u);
        EXPECT_EQ(e.times[0].timeMs, kNow + 5000);
        EXPECT_EQ(e.times[0].uncertaintyMs, 20u);
        EXPECT_EQ(e.statuses.back(), VORN_ENGINE_NTP_SUCCESS);
    });
}

TEST(VornClient, AFileOfFortyEightHoursAllowsNoIntegrityDownload) {
    with_client("VORN_INTEGRITY_DOWNLOAD_ENABLED = 1\nVORN_FILE_DURATION_HOURS = 48\n",
                [](VornClientImpl &c, Engine &e, Net &, const MsgTask *task) {
                    giveServers(c);
                    ASSERT_TRUE(c.adapter().requestVornDownload());
                    // The short file duration does not stop an ordinary download; only the
                    // integrity download is ruled out, which the -1 below stands for.
                    ASSERT_TRUE(eventually([&] { return e.reported(VORN_ENGINE_DL_SUCCESS); }));
                    int64_t t = 0;
                    run_on(task, [&] { t = c.getMinTimeToNextVornIntDload(); });
                    EXPECT_EQ(t, -1);
                    EXPECT_TRUE(logged(diag_test::drain_texts(), "Invalid vorn file duration"));
                });
}

// A location request held for an integrity download that never ends runs
// after the adapter's hold limit.
struct Ran : LocMsg {
    explicit Ran(std::atomic<int> *n) : n(n) {}
    void proc() const override { ++*n; }
    std::atomic<int> *n;
};

// The client maker is a plain function pointer, so its lambda cannot capture the client and finds
// it through this variable.
VornClientImpl *gMade = nullptr;

TEST(VornClient, ARequestHeldForAnIntegrityDownloadThatNeverEndsRunsAfterTheHoldLimit) {
    with_client("VORN_TEST_ENABLED = 1\nVORN_INTEGRITY_DOWNLOAD_ENABLED = 1\nVORN_THROTTLE_ENABLED = 0\n",
                [](VornClientImpl &c, Engine &, Net &, const MsgTask *task) {
                    gMade = &c;
                    vornSetClientMaker([]() -> VornClient * { return gMade; });
                    initVorn();
                    ASSERT_EQ(vornClient(), &c);
                    // No server known: the integrity download is asked for and never runs.
                    EXPECT_EQ(c.config().integrityEnabled(), 1u);
                    EXPECT_EQ(c.config().throttleEnabled(), 0u);
                    // 0 means that an integrity download is due now, the condition under which a
                    // location request is held. Without it the request would run at once and the
                    // test would show nothing.
                    EXPECT_EQ(c.getMinTimeToNextVornIntDload(), 0);
                    const uint32_t limit = 3;
                    VemoAdapterBase flp(0, c.adapter().getContext(), 5, limit);
                    std::atomic<int> ran{0};
                    // Taken before the message is sent, so that the measured time includes the
                    // first hold.
                    const uint64_t t0 = nowMs();
                    std::atomic<uint32_t> holds{0};
                    auto *first = new AdapterWorkMsg(&flp, [&] { ++ran; }, "held for the integrity download");
                    task->sendMsg(first);
                    ASSERT_TRUE(eventually([&] { return ran.load() == 1; }, 1000));
                    holds = flp.retryCount();
                    EXPECT_EQ(holds.load(), limit);
                    // Three holds of at least 5 s each make 15000 ms, well inside the 100 s that
                    // the wait above allows.
                    EXPECT_GE(nowMs() - t0, uint64_t(limit) * 5000);
                    // The client belongs to with_client and ends soon after this body, so the
                    // global pointer must be dropped first or later code would reach a destroyed
                    // object.
                    vornTestingForgetClient();
                    vornSetClientMaker(nullptr);
                    // Runs what is still queued before flp and ran, to which the message refers,
                    // go out of scope.
                    run_on(task);
                });
}

}  // namespace
