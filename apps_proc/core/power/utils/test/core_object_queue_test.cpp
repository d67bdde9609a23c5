// CoreObjectQueue: items reach the handler on work-loop workers; the worker
// set grows when all are busy and is trimmed back afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core_heap.h"
#include "core_object_queue.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"
#include "zvrt.h"

namespace {

// The deferred-service workers' start-up records, for every test of this
// program.
const dsr_test::Records g_dsr_records;


void run_queue_body(std::function<void()> body) {
    zv_test::run_in_kernel(body, 100);  // above the work-loop workers: they run when we wait
}

std::vector<int> g_handled;

int32_t record_item(void *item) {
    g_handled.push_back(*static_cast<int *>(item));
    return 0;
}

int *item_of(int v) {
    auto *p = static_cast<int *>(core_malloc(sizeof(int)));
    *p = v;
    return p;
}

TEST(CoreObjectQueue, AllBusyAddsTenWorkersAndIdleOnesAreTrimmed) {
    run_queue_body([] {
        dsr_init();
        g_handled.clear();
        CoreObjectQueue *q = nullptr;
        core_object_queue_create(&q, record_item);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->created, 10u);
        EXPECT_EQ(q->idle, 10u);

        for (int i = 0; i < 11; ++i) ASSERT_EQ(core_object_queue_post(q, item_of(i)), 0);
        // The eleventh post found every worker busy.
        EXPECT_EQ(q->created, 20u);
        EXPECT_EQ(q->current, 20u);
        EXPECT_EQ(q->idle, 9u);
        EXPECT_TRUE(g_handled.empty());  // workers run only when we wait

        for (int i = 0; i < 50 && g_handled.size() < 11; ++i) zvrt_thread_sleep_ticks(1);
        ASSERT_EQ(g_handled.size(), 11u);
        std::vector<int> sorted = g_handled;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < 11; ++i) EXPECT_EQ(sorted[i], i);
        // About ten idle workers are kept; the rest were retired.
        EXPECT_EQ(q->idle, 10u);
        EXPECT_EQ(q->current, 10u);
        EXPECT_EQ(q->retired, 10u);

        // Workers are reused: no new ones for the next item.
        ASSERT_EQ(core_object_queue_post(q, item_of(99)), 0);
        for (int i = 0; i < 50 && g_handled.size() < 12; ++i) zvrt_thread_sleep_ticks(1);
        EXPECT_EQ(g_handled.back(), 99);
        EXPECT_EQ(q->created, 20u);
    });
}

TEST(CoreObjectQueueDeathTest, MissingQueueOrHandlerIsFatal) {
    CoreObjectQueue *q = nullptr;
    EXPECT_DEATH(core_object_queue_create(&q, nullptr), "Error Fatal");
    EXPECT_DEATH(core_object_queue_create(nullptr, record_item), "Error Fatal");
    EXPECT_DEATH(core_object_queue_post(nullptr, nullptr), "Error Fatal");
}

}  // namespace
