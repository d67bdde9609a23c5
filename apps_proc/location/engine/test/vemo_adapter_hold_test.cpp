// Held messages of an adapter, on the framework's tasks and timers in
// virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "loc_fw_testing.h"
#include "loc_msg_task.h"
#include "vemo_adapter_base.h"

namespace {

using loc_fw_testing::sleep_ms;
// Guards the result vector, which messages append to while the test body polls its size.
std::mutex gLock;

// A context whose engine interface sends nothing (the base operations).
struct QuietContext : ContextBase {
    explicit QuietContext(const MsgTask *task) : ContextBase(task, 0, "quiet") {
        // The pointer is overwritten next, so the object already installed must be freed first.
        delete mVemoApi;
        mVemoApi = new VemoApiBase(task, 0, this);
    }
};

struct Numbered : LocMsg {
    Numbered(int n, std::vector<int> *out) : n(n), out(out) {}
    void proc() const override {
        std::lock_guard<std::mutex> l(gLock);
        out->push_back(n);
    }
    int n;
    // Borrowed, so the vector must outlive any message that can still run.
    std::vector<int> *out;
};

size_t ranCount(const std::vector<int> &ran) {
    std::lock_guard<std::mutex> l(gLock);
    return ran.size();
}

TEST(VemoAdapterBase, HeldMessagesArePostedInOrderAtTheTimersExpiry) {
    loc_fw_testing::with_timers_on_thread([] {
        auto *task = new MsgTask("LocHalWorker");
        {
            QuietContext ctx(task);
            VemoAdapterBase zero(0, &ctx, 2, 0);
            EXPECT_EQ(zero.getPendingDelay(), 0u);
            VemoAdapterBase ad(0, &ctx, 2, 3);
            // No assistance-data client: nothing waits for a download.
            EXPECT_EQ(ad.getPendingDelay(), 0u);
            EXPECT_FALSE(ad.holdForIntegrityDownload(nullptr));

            std::vector<int> ran;
            // The values 1, 2, 3 record posting order, and all three holds are expected to share
            // one expiry, hence a retry count of 1 below.
            for (int i = 1; i <= 3; i++) ad.holdUntilTimer(new Numbered(i, &ran), 2);
            EXPECT_EQ(ad.heldCount(), 3u);
            sleep_ms(1500);
            EXPECT_EQ(ranCount(ran), 0u);
            // Polls for up to 100 steps of 100 ms, so a missing message fails the checks below
            // instead of hanging.
            for (int i = 0; i < 100 && ranCount(ran) < 3; i++) sleep_ms(100);
            // Held to the end of the scope; calling ranCount() from here on would deadlock, since
            // the mutex is not recursive.
            std::lock_guard<std::mutex> l(gLock);
            EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
            EXPECT_EQ(ad.retryCount(), 1u);
            EXPECT_EQ(ad.heldCount(), 0u);
        }
        // Comes after the inner scope, so the adapters and context built on the task are destroyed
        // first.
        task->destroy(true);
    });
}

}  // namespace
