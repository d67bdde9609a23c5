// Sessions of the terrestrial-positioning client on the framework's tasks
// in virtual time, with an engine that records what it is given: every
// ending injects a result carrying its status.
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "loc_fw_testing.h"
#include "loc_net_iface_testing.h"
#include "loc_os_iface.h"
#include "time_genoff.h"
#include "vemo_pcid.h"
#include "diag_test_util.h"
#include "wpn_client.h"
#include "wpn_test_engine.h"

namespace {

using namespace vemo_wpnwwan;
using loc_fw_testing::run_on;
using loc_fw_testing::sleep_ms;
using wpn_test::EngineContext;
using wpn_test::FakeEngine;

// Runs one test body against a fresh adapter, engine and file state. The body runs inside the
// lambda, so a failing ASSERT leaves only the lambda it stands in.
template <typename F>
void with_client(F body) {
    loc_fw_testing::with_timers_on_thread([&] {
        diag_test::capture_f3();
        efs_pending_reset();
        time_genoff_reset();
        LocOSIface_testing_forget();
        efs_mkdir("/location", 0755);
        // The device id as an earlier boot left it.
        const uint8_t pcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(efs_put(vemo_pcid::kPcidPath, pcid, 8, EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        loc_net_iface_testing::useAnsweringCalls();
        auto *task = new MsgTask("LocHalWorker");
        {
            EngineContext ctx(task);
            WpnWwanVemoAdapter adapter(&ctx);
            body(adapter, *ctx.engine, task);
            adapter.cleanUpCommand();
            // The first wait lets the adapter task finish the clean-up, the second drains the
            // download task, and the third handles what that task may have posted back. Only then
            // do adapter and context leave their scope, before their tasks are ended.
            run_on(task);
            run_on(WpnWwanClient::downloadTask());
            run_on(task);
        }
        WpnWwanClient::testingEndDownloadTask();
        task->destroy(true);
        loc_net_iface_testing::useSystemCalls();
        efs_pending_reset();
    });
}

WpnClientInfo clientInfo() {
    WpnClientInfo ci{};
    strcpy(ci.swVersion, "GEO 1.0");
    return ci;
}

// Waits (in virtual time) until the engine got n results.
bool injected(FakeEngine &e, size_t n) {
    // Gives up after 200 waits of 100 ms, 20 seconds of virtual time. That leaves room for the
    // half-second hold at the end of a session.
    for (int i = 0; i < 200 && e.injectedCount() < n; ++i) sleep_ms(100);
    return e.injectedCount() >= n;
}

bool logged(const std::vector<std::string> &texts, const std::string &part) {
    for (const auto &t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

TEST(WpnClient, NoServingCellsEndsWithTwoAndTheEngineStillGetsAResult) {
    // The engine's serving list is left as it is set up, with no cell added, so the session stops
    // after the data call and before encoding.
    with_client([](WpnWwanVemoAdapter &adapter, FakeEngine &engine, const MsgTask *) {
        const WpnClientInfo ci = clientInfo();
        adapter.onRequestBsObservedData(&ci);
        ASSERT_TRUE(injected(engine, 1));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_NO_SERVING_CELLS);
        EXPECT_EQ(engine.injected[0].numCells, 0u);
    });
}

TEST(WpnClient, AnUnresolvableServerEndsWithSixAfterTheRequestWasEncoded) {
    with_client([](WpnWwanVemoAdapter &adapter, FakeEngine &engine, const MsgTask *) {
        // One serving cell is enough to get past the check for an empty list and on to the
        // encoder.
        engine.serving.count = 1;
        engine.serving.cells[0] = {7, 262, 1, 4001, 99};
        const WpnClientInfo ci = clientInfo();
        adapter.onRequestBsObservedData(&ci);
        ASSERT_TRUE(injected(engine, 1));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_CONNECT_FAILED);
        // Status 6 has several causes, such as a client that does not start or a refused
        // connection. The log text pins this one to the name lookup, which comes after encoding.
        EXPECT_TRUE(logged(diag_test::drain_texts(), "ERROR: DNS resolution failed"));
    });
}

TEST(WpnClient, ARequestThatCannotBeEncodedEndsWithThree) {
    with_client([](WpnWwanVemoAdapter &adapter, FakeEngine &engine, const MsgTask *) {
        engine.serving.count = 1;
        WpnClientInfo ci = clientInfo();
        // The version text is made 300 characters long, which the encoder refuses; the log line
        // shows that this field was the cause.
        memset(ci.swVersion, 'v', 300);
        adapter.onRequestBsObservedData(&ci);
        ASSERT_TRUE(injected(engine, 1));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_ENCODE_FAILED);
        EXPECT_TRUE(logged(diag_test::drain_texts(), "Encoding SW_VERSION"));
    });
}

TEST(WpnClient, ABlacklistedDeviceEndsAtOnceWithOneWithoutAskingTheEngine) {
    with_client([](WpnWwanVemoAdapter &adapter, FakeEngine &engine, const MsgTask *) {
        engine.serving.count = 1;
        {
            // The store object is closed by its own scope before the client opens one. 7776000
            // seconds are 90 days, so the end time is far ahead of the clock when the request is
            // checked.
            WpnWwanNvItems nv;
            ASSERT_EQ(nv.write("blacklisttime", std::to_string(LocOSIface_getTimeSec() + 7776000)), 0);
        }
        const WpnClientInfo ci = clientInfo();
        adapter.onRequestBsObservedData(&ci);
        ASSERT_TRUE(injected(engine, 1));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_SESSION_NOT_STARTED);
        // The serving cells are asked for only after the data call is up, so a count of 0 shows
        // the session ended before that step.
        EXPECT_EQ(engine.summaryCalls, 0) << "no data call, no request";
        EXPECT_TRUE(logged(diag_test::drain_texts(), "Device is blaclisted till"));
    });
}

TEST(WpnClient, AfterCleanUpRequestsAreIgnoredUntilInit) {
    with_client([](WpnWwanVemoAdapter &adapter, FakeEngine &engine, const MsgTask *task) {
        adapter.cleanUpCommand();
        const WpnClientInfo ci = clientInfo();
        diag_test::drain_texts();
        adapter.onRequestBsObservedData(&ci);
        // Waits until the adapter task has handled both the clean-up and the request. The further
        // two seconds would let a wrongly started session deliver its result.
        ASSERT_TRUE(run_on(task));
        sleep_ms(2000);
        EXPECT_EQ(engine.injectedCount(), 0u);
        EXPECT_TRUE(logged(diag_test::drain_texts(), "WPN is cleaned up"));
        // Init and request are queued in this order, so the flag is already cleared when the
        // request is handled, and a new client is created for it.
        adapter.InitCommand();
        adapter.onRequestBsObservedData(&ci);
        ASSERT_TRUE(injected(engine, 1));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_NO_SERVING_CELLS);
    });
}

TEST(WpnClient, ASecondRequestWhileOneRunsIsIgnored) {
    with_client([](WpnWwanVemoAdapter &adapter, FakeEngine &engine, const MsgTask *task) {
        const WpnClientInfo ci = clientInfo();
        diag_test::drain_texts();
        // Both land on the task before the first session's steps run.
        adapter.onRequestBsObservedData(&ci);
        adapter.onRequestBsObservedData(&ci);
        ASSERT_TRUE(injected(engine, 1));
        ASSERT_TRUE(run_on(task));
        // The extra time after the first result would let a second session finish, so a count
        // still at 1 shows that none was started.
        sleep_ms(2000);
        EXPECT_EQ(engine.injectedCount(), 1u);
        EXPECT_TRUE(logged(diag_test::drain_texts(), "Vorn-t session running so ignoring current request"));
    });
}

}  // namespace
