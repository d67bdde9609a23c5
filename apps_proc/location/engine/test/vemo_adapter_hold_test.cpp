// Held messages of an adapter, on the framework's tasks and timers in
// virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "loc_msg_task.h"
#include "loc_timer.h"
#include "timer_test_util.h"
#include "zv_kernel_test.h"
#include "zvrt_test_util.h"
#include "vemo_adapter_base.h"

namespace {

void sleep_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

// The body runs on a thread of the OS layer with the timer services up.
template <typename F>
void with_framework(F body) {
    timer_test::with_timers([&] {
        struct Run {
            F *body;
            zvrt_signal done;
        } run{&body, {}};
        zvrt_signal_init_default(&run.done);
        zvrt_test::spawn("test-body", zv_test::kBodyPriority, [](void *p) {
            auto *r = static_cast<Run *>(p);
            (*r->body)();
            loc_timer_testing_end();
            zvrt_signal_set(&r->done, 1);
        }, &run);
        zvrt_signal_wait(&run.done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        zvrt_signal_destroy(&run.done);
    });
}

std::mutex gLock;

// A context whose engine interface sends nothing (the base operations).
struct QuietContext : ContextBase {
    explicit QuietContext(const MsgTask *task) : ContextBase(task, 0, "quiet") {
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
    std::vector<int> *out;
};

size_t ranCount(const std::vector<int> &ran) {
    std::lock_guard<std::mutex> l(gLock);
    return ran.size();
}

TEST(VemoAdapterBase, HeldMessagesArePostedInOrderAtTheTimersExpiry) {
    with_framework([] {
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
            for (int i = 1; i <= 3; i++) ad.holdUntilTimer(new Numbered(i, &ran), 2);
            EXPECT_EQ(ad.heldCount(), 3u);
            sleep_ms(1500);
            EXPECT_EQ(ranCount(ran), 0u);
            for (int i = 0; i < 100 && ranCount(ran) < 3; i++) sleep_ms(100);
            std::lock_guard<std::mutex> l(gLock);
            EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
            EXPECT_EQ(ad.retryCount(), 1u);
            EXPECT_EQ(ad.heldCount(), 0u);
        }
        task->destroy(true);
    });
}

}  // namespace
