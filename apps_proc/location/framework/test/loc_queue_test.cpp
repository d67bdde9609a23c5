// The FIFO list and the blocking queue under it.
#include <gtest/gtest.h>

#include "loc_fw_test_util.h"
#include "memheap.h"
#include "msg_q.h"
#include "sim_kernel.h"

namespace {

// Checks the list and the queue by their numeric status codes, and loc_pthread's timed wait
// against the simulated clock. The list cases run directly in the kernel and count deallocator
// calls in this counter. The queue and wait cases need a second thread, one to block in a receive
// and one to try a mutex, and pass its results back through a small struct on the test's stack.
// Sleeps let that thread run before the struct is read.
int g_freed;
void count_free(void *) { ++g_freed; }
// Compares addresses, not values, so a search finds the very pointer that was added.
bool equals(void *user, void *data) { return user == data; }

TEST(LocList, AddAtHeadRemoveAtTailIsFirstInFirstOut) {
    zv_test::run_in_kernel([] {
        loc_list *list = nullptr;
        ASSERT_EQ(loc_list_init(&list), 0);
        int a, b, c;
        EXPECT_EQ(loc_list_add(list, nullptr, nullptr), -2);
        EXPECT_EQ(loc_list_add(nullptr, &a, nullptr), -3);
        for (int *p : {&a, &b, &c}) EXPECT_EQ(loc_list_add(list, p, count_free), 0);
        void *out = nullptr;
        for (int *p : {&a, &b, &c}) {
            ASSERT_EQ(loc_list_remove(list, &out), 0);
            EXPECT_EQ(out, p);
        }
        EXPECT_EQ(loc_list_remove(list, &out), -4);
        EXPECT_EQ(loc_list_empty(list), 1);
        // Reset here so that the counts below cover just the three entries added next.
        g_freed = 0;
        for (int *p : {&a, &b, &c}) loc_list_add(list, p, count_free);
        // Search with remove and an out pointer: the deallocator is the caller's.
        EXPECT_EQ(loc_list_search(list, &out, equals, &b, true), 0);
        EXPECT_EQ(out, &b);
        EXPECT_EQ(g_freed, 0);
        // Without one it runs; nothing matched leaves out null and returns 0.
        EXPECT_EQ(loc_list_search(list, nullptr, equals, &a, true), 0);
        EXPECT_EQ(g_freed, 1);
        int d;
        // The list still holds c, so this is a search without a match. out pointed to b before, so
        // the null shows that the search wrote it.
        EXPECT_EQ(loc_list_search(list, &out, equals, &d, false), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(loc_list_search(list, &out, nullptr, &d, false), -3);
        EXPECT_EQ(loc_list_destroy(&list), 0);
        // a was freed by the search and b was handed to the caller, which leaves c for the
        // destroy: the count goes from 1 to 2.
        EXPECT_EQ(g_freed, 2);
        EXPECT_EQ(list, nullptr);
        loc_list *empty = nullptr;
        loc_list_init(&empty);
        // An empty list gives -4, unlike the 0 for a filled list without a match.
        EXPECT_EQ(loc_list_search(empty, &out, equals, &d, false), -4);
        loc_list_destroy(&empty);
    });
}

TEST(MsgQ, UnblockWakesTheReceiverAndRefusesEverythingAfter) {
    loc_fw_test::with_framework([] {
        msg_q *q = msg_q_init2();
        ASSERT_NE(q, nullptr);
        int value;
        EXPECT_EQ(msg_q_snd(nullptr, &value, nullptr), -3);
        EXPECT_EQ(msg_q_snd(q, nullptr, nullptr), -2);
        EXPECT_EQ(msg_q_rcv(q, nullptr), -2);
        struct Rx {
            msg_q *q;
            // Starts at 1, which is none of the queue's status codes, so the -4 below must come
            // from msg_q_rcv.
            int rc = 1;
            bool done = false;
        } rx{q};
        zvrt_test::spawn("rx", 20, [](void *p) {
            auto *r = static_cast<Rx *>(p);
            void *data;
            r->rc = msg_q_rcv(r->q, &data);
            r->done = true;
        }, &rx);
        loc_fw_test::sleep_ms(100);
        EXPECT_FALSE(rx.done);   // blocks without limit
        EXPECT_EQ(msg_q_unblock(q), 0);
        loc_fw_test::sleep_ms(10);
        EXPECT_TRUE(rx.done);
        // The receiver wakes with the list still empty, and the list's empty status comes back as
        // -4.
        EXPECT_EQ(rx.rc, -4);
        // A second unblock is refused with the same code as a send or receive after the first.
        EXPECT_EQ(msg_q_unblock(q), -4);
        EXPECT_EQ(msg_q_snd(q, &value, nullptr), -4);
        void *data;
        EXPECT_EQ(msg_q_rcv(q, &data), -4);
        EXPECT_EQ(msg_q_destroy(&q), 0);
        EXPECT_EQ(q, nullptr);
        // The first destroy nulled q, so this one is turned away as an invalid handle.
        EXPECT_EQ(msg_q_destroy(&q), -3);
        // The queue and its list give back what they took.
        const uint32_t before = memheap_used_bytes(sys_memheap());
        q = msg_q_init2();
        // Left in the queue on purpose, so the destroy has an entry to release. The null
        // deallocator suits value, which lives on the stack.
        EXPECT_EQ(msg_q_snd(q, &value, nullptr), 0);
        msg_q_destroy(&q);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), before);
    });
}

// After a timed wait the caller holds the mutex again, time-out or not: it
// unlocks it next, as after any wait.
TEST(LocPthread, ATimedWaitReturnsZeroWithTheMutexHeldAfterItsSeconds) {
    loc_fw_test::with_framework([] {
        namespace lp = loc_pthread;
        // Static, so the probe's lambda can reach the mutex without a capture and still be passed
        // as a plain function.
        static lp::pthread_mutex_t m;
        static lp::pthread_cond_t c;
        lp::pthread_mutex_init(&m, nullptr);
        lp::pthread_cond_init(&c, nullptr);
        lp::pthread_mutex_lock(&m);
        const uint64_t t0 = sim_clock_now();
        // The time-out itself is reported as 0, so the caller learns of it from the clock: about
        // 2000 ms must have passed, give or take 20.
        EXPECT_EQ(lp::pthread_cond_timedwait(&c, &m, 2), 0);
        EXPECT_NEAR(double(sim_clock_now() - t0), 2000.0 * timer_test::kMs, 20.0 * timer_test::kMs);
        struct Probe {
            int rc = 99;
            bool done = false;
        } probe;
        zvrt_test::spawn("probe", 20, [](void *p) {
            auto *pr = static_cast<Probe *>(p);
            // Tried from another thread, because the question is whether the test's thread holds
            // the mutex. Should the try succeed, the probe unlocks again so as not to keep it.
            pr->rc = zvrt_mutex_try_lock(&m);
            if (pr->rc == 0) zvrt_mutex_unlock(&m);
            pr->done = true;
        }, &probe);
        loc_fw_test::sleep_ms(10);
        ASSERT_TRUE(probe.done);
        EXPECT_EQ(probe.rc, ZVRT_EKERNEL);   // still ours
        lp::pthread_mutex_unlock(&m);
        // Zero seconds: no wait at all.
        lp::pthread_mutex_lock(&m);
        const uint64_t t1 = sim_clock_now();
        EXPECT_EQ(lp::pthread_cond_timedwait(&c, &m, 0), 0);
        EXPECT_LT(sim_clock_now() - t1, 20 * timer_test::kMs);
        lp::pthread_mutex_unlock(&m);
        lp::pthread_cond_destroy(&c);
        lp::pthread_mutex_destroy(&m);
    });
}

TEST(MsgQ, StatusNames) {
    // Covers the six named codes and a value on either side of them, -6 and 1, which both fall to
    // the default name.
    const struct {
        int code;
        const char *name;
    } rows[] = {{0, "eMSG_Q_SUCCESS"}, {-1, "eMSG_Q_FAILURE_GENERAL"}, {-2, "eMSG_Q_INVALID_PARAMETER"},
                {-3, "eMSG_Q_INVALID_HANDLE"}, {-4, "eMSG_Q_UNAVAILABLE_RESOURCE"},
                {-5, "eMSG_Q_INSUFFICIENT_BUFFER"}, {-6, "UNKNOWN"}, {1, "UNKNOWN"}};
    for (const auto &r : rows) EXPECT_STREQ(loc_get_msg_q_status(r.code), r.name) << r.code;
}

}  // namespace
