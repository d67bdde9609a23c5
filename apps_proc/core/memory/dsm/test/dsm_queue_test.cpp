// Watermark queues: counting, callbacks, drops and priority placement.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "dsm_test_util.h"

namespace {

using dsm_test::make_packet;
using dsm_test::names;
using dsm_test::with_pools;

// Shared by every test here; the Queue constructor clears it last, so a test starts with no events
// from its own set-up or from an earlier test.
std::vector<std::string> g_events;

// The data pointer is the event's name, so one function can serve all the callbacks that carry
// user data.
void note(dsm_watermark *, void *data) { g_events.emplace_back(static_cast<const char *>(data)); }
// The length is read inside the callback, while the dropped packet still exists; the test itself
// has no pointer to it afterwards.
void note_drop(dsm_watermark *, dsm_item *packet) {
    g_events.push_back("drop " + std::to_string(dsm_length_packet(packet)));
}

// A queue with every callback recording its name.
struct Queue {
    dsm_watermark wm{};
    q_head head{};

    // dsm_queue_init has to come first, because it resets the marks and callbacks to zero and
    // null. The callbacks are hooked up after the marks are set, so the set-up itself records
    // nothing.
    Queue(uint32_t low, uint32_t high, uint32_t dne) {
        dsm_queue_init(&wm, dne, &head);
        dsm_set_low_wm(&wm, low);
        dsm_set_hi_wm(&wm, high);
        wm.on_each_enqueue = note;
        wm.on_each_enqueue_data = const_cast<char *>("each");
        wm.on_low = note;
        wm.on_low_data = const_cast<char *>("low");
        wm.on_gone_empty = note;
        wm.on_gone_empty_data = const_cast<char *>("empty");
        wm.on_non_empty = note;
        wm.on_non_empty_data = const_cast<char *>("non-empty");
        wm.on_high = note;
        wm.on_high_data = const_cast<char *>("high");
        wm.on_drop = note_drop;
        g_events.clear();
    }
    // Destroying frees whatever a test left queued, which with_pools needs for its leak check.
    ~Queue() { DSM_QUEUE_DESTROY(&wm); }

    // Builds a packet whose first byte is tag, so that tests can tell packets apart when they come
    // out. The queue takes the packet over and nulls the pointer even when it drops the packet,
    // hence the check after each enqueue.
    void put(uint32_t bytes, int8_t priority = 0, uint8_t tag = 0) {
        dsm_item *packet = make_packet(bytes, &dsm_small_item_pool, tag);
        packet->priority = priority;
        DSM_ENQUEUE(&wm, &packet);
        EXPECT_EQ(packet, nullptr);
    }
};

using Events = std::vector<std::string>;

TEST(DsmQueue, WatermarksCallBackAndDropWhatDoesNotFit) {
    with_pools([] {
        Queue q(10, 20, 30);
        // 25 bytes in one step leave the empty state and pass the high mark of 20, so both calls
        // come, followed by the per-enqueue one.
        q.put(25);
        EXPECT_EQ(g_events, (Events{"non-empty", "high", "each"}));
        EXPECT_EQ(dsm_wm_byte_count(&q.wm), 25u);

        g_events.clear();
        // 25 + 6 = 31 is over the limit of 30, so the whole packet is dropped. Neither the byte
        // count nor the each callback sees it.
        q.put(6);
        EXPECT_EQ(g_events, (Events{"drop 6"}));
        EXPECT_EQ(q.wm.dne_drop_packets, 1u);
        EXPECT_EQ(q.wm.dne_drop_bytes, 6u);
        EXPECT_EQ(dsm_wm_byte_count(&q.wm), 25u);

        g_events.clear();
        q.put(5);  // exactly the room left
        // The high mark was already passed at 25 bytes, so going on to 30 does not report it
        // again.
        EXPECT_EQ(g_events, (Events{"each"}));
        EXPECT_EQ(q.wm.highest_bytes, 30u);
        EXPECT_EQ(q.wm.total_bytes, 30u);

        g_events.clear();
        // Taking the 25 leaves 5 bytes, below the low mark of 10.
        dsm_item *packet = DSM_DEQUEUE(&q.wm);
        EXPECT_EQ(dsm_length_packet(packet), 25u);
        // A dequeued packet must come out unlinked, or its owner would still hold a pointer into
        // the queue.
        EXPECT_EQ(packet->link.next, nullptr);
        EXPECT_EQ(g_events, (Events{"low"}));
        DSM_FREE_PACKET(&packet);
        packet = DSM_DEQUEUE(&q.wm);
        // Going from 5 to 0 bytes adds only the empty event; low was reported on the way down and
        // is not repeated.
        EXPECT_EQ(g_events, (Events{"low", "empty"}));
        DSM_FREE_PACKET(&packet);
        EXPECT_EQ(DSM_DEQUEUE(&q.wm), nullptr);
        EXPECT_EQ(dsm_is_wm_empty(&q.wm), 1);
        // The highest count is a peak and stays at 30 after the queue has drained.
        EXPECT_EQ(q.wm.highest_bytes, 30u);
    });
}

// Small packets: the items trip the marks long before the bytes do; the
// low call waits until both the items and the bytes are below their marks.
TEST(DsmQueue, ItemMarksHoldOffAFloodOfSmallPacketsOnceAndReleaseOnce) {
    with_pools([] {
        Queue q(100, 1000, 100000);
        // Item marks of 2 and 4. The 24 bytes queued below stay under both byte marks, 100 and
        // 1000, so the item count alone drives the callbacks.
        dsm_set_item_wm(&q.wm, 2, 4);
        for (int i = 0; i < 8; ++i) q.put(3);
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "high"), 1);
        EXPECT_EQ(q.wm.current_items, 8u);
        EXPECT_EQ(dsm_wm_byte_count(&q.wm), 24u);
        g_events.clear();
        // 8 items: down to 2 says nothing yet, 1 is below the low mark.
        for (int i = 0; i < 6; ++i) {
            dsm_item *p = DSM_DEQUEUE(&q.wm);
            DSM_FREE_PACKET(&p);
        }
        EXPECT_EQ(g_events, Events{});
        // The seventh dequeue leaves one item, the first count below the low mark of 2.
        dsm_item *p = DSM_DEQUEUE(&q.wm);
        DSM_FREE_PACKET(&p);
        EXPECT_EQ(g_events, (Events{"low"}));
        // Bytes still decide on their own: one big packet trips the mark.
        g_events.clear();
        // Together with the 3 bytes still queued this makes 1004, over the byte mark of 1000. The
        // earlier low call has re-armed the high one.
        q.put(1001);
        EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "high"), 1);
    });
}

TEST(DsmQueue, PriorityPacketsGoAheadOfNormalOnes) {
    with_pools([] {
        // A low mark of 0 and limits of 1000 keep marks and drops out of the way, so only the
        // order matters.
        Queue q(0, 1000, 1000);
        q.put(1, 0, 'a');
        q.put(1, 0, 'b');
        q.put(1, 0, 'c');
        // P passes the three normal packets; Q also passes them but stays behind P, so priority
        // packets keep their own order.
        q.put(1, DSM_HIGHEST, 'P');
        q.put(1, DSM_HIGHEST, 'Q');
        std::string order;
        while (dsm_item *packet = DSM_DEQUEUE(&q.wm)) {
            // Pulling the single byte uses the packet up: it goes back to its pool and the pointer
            // becomes null, so nothing is left to free.
            order += char(DSM_PULL_U8(&packet));
            EXPECT_EQ(packet, nullptr);
        }
        EXPECT_EQ(order, "PQabc");

        // Into an empty queue, or one holding only priority packets: at the tail.
        q.put(1, DSM_HIGHEST, 'X');
        q.put(1, DSM_HIGHEST, 'Y');
        q.put(1, 0, 'z');
        // W goes behind X and Y and ahead of z.
        q.put(1, DSM_HIGHEST, 'W');
        order.clear();
        while (dsm_item *packet = DSM_DEQUEUE(&q.wm)) order += char(DSM_PULL_U8(&packet));
        EXPECT_EQ(order, "XYWz");
    });
}

TEST(DsmQueue, PacketLimitDropsOnceMoreThanTheLimitIsQueued) {
    with_pools([] {
        Queue q(0, 1000, 1000);
        // The limit is compared with what is queued before the new packet: the first put finds 0,
        // the second finds 1, which is not more than 1, and the third finds 2 and is dropped.
        dsm_set_pkt_limit(&q.wm, 1);
        q.put(3);
        q.put(4);
        g_events.clear();
        q.put(5);
        EXPECT_EQ(g_events, (Events{"drop 5"}));
        EXPECT_EQ(q.wm.limit_drop_packets, 1u);
        EXPECT_EQ(q.wm.limit_drop_bytes, 5u);
        EXPECT_EQ(dsm_wm_byte_count(&q.wm), 7u);
        dsm_set_pkt_limit(&q.wm, DSM_WM_NO_PACKET_LIMIT);
        // Setting the packet limit also clears its drop counters; the checks below show the same
        // for the don't-exceed limit.
        EXPECT_EQ(q.wm.limit_drop_packets, 0u);
        dsm_set_dne(&q.wm, 8);
        // 7 bytes are queued, and 7 + 2 = 9 is over the new limit of 8.
        q.put(2);
        EXPECT_EQ(q.wm.dne_drop_packets, 1u);
        dsm_set_dne(&q.wm, 1000);
        EXPECT_EQ(q.wm.dne_drop_packets, 0u);
        EXPECT_EQ(q.wm.dne_drop_bytes, 0u);
    });
}

TEST(DsmQueue, MovingTheWatermarksCallsBackWhenCrossed) {
    with_pools([] {
        Queue q(10, 20, 100);
        q.put(15);
        g_events.clear();
        dsm_set_low_wm(&q.wm, 16);  // 15 was above the old mark, is below the new
        EXPECT_EQ(g_events, (Events{"low"}));
        dsm_set_low_wm(&q.wm, 17);  // already below
        dsm_set_hi_wm(&q.wm, 14);   // 15 was under the old mark, is above the new
        EXPECT_EQ(g_events, (Events{"low", "high"}));
        // 15 was already above 14, so lowering the mark to 12 crosses nothing and stays silent.
        dsm_set_hi_wm(&q.wm, 12);
        EXPECT_EQ(g_events, (Events{"low", "high"}));
        // A mark is stored even when moving it makes no call.
        EXPECT_EQ(q.wm.low_mark, 17u);
        EXPECT_EQ(q.wm.high_mark, 12u);
    });
}

TEST(DsmQueue, SingleItemsCountTheirUsedBytes) {
    with_pools([] {
        Queue q(0, 100, 50);
        dsm_item *item = make_packet(40);
        DSM_ENQUEUE_ITEM(&q.wm, &item);
        EXPECT_EQ(item, nullptr);
        // 40 + 20 = 60 is over 50, so the item is dropped and the count stays at 40.
        item = make_packet(20);
        DSM_ENQUEUE_ITEM(&q.wm, &item);
        EXPECT_EQ(q.wm.dne_drop_packets, 1u);
        EXPECT_EQ(dsm_wm_byte_count(&q.wm), 40u);
    });
}

TEST(DsmQueue, EmptyingRunsCallbacksDestroyingDoesNot) {
    with_pools([] {
        {
            Queue q(0, 100, 100);
            q.put(10);
            q.put(20);
            g_events.clear();
            DSM_EMPTY_QUEUE(&q.wm);
            // Two packets go but empty is reported once. With a low mark of 0 the count can't fall
            // below it, so no low event comes.
            EXPECT_EQ(g_events, (Events{"empty"}));
            EXPECT_EQ(dsm_is_wm_empty(&q.wm), 1);
            // The pool is full again, which shows that both packets were freed and not just
            // unlinked.
            EXPECT_EQ(dsm_small_item_pool.free_count, 100);
        }
        Queue q(0, 100, 100);
        q.put(10);
        g_events.clear();
        DSM_QUEUE_DESTROY(&q.wm);
        EXPECT_TRUE(g_events.empty());
        // The cleared cookie marks the queue as no longer initialised.
        EXPECT_EQ(q.wm.cookie, 0u);
        EXPECT_EQ(dsm_small_item_pool.free_count, 100);
        dsm_queue_init(&q.wm, 100, &q.head);  // for the destructor
    });
}

TEST(DsmQueue, ReinitialisingKeepsTheLockAndFreesWhatWasQueued) {
    with_pools([] {
        Queue q(5, 10, 100);
        // The constructor's init ran on a zeroed structure and so had to create the lock.
        EXPECT_EQ(q.wm.lock_created, 1u);
        zvrt_mutex *lock = q.wm.lock;
        q.put(30);
        // A planted value, to show that initialising again clears the counter.
        q.wm.dne_drop_packets = 3;
        dsm_queue_init(&q.wm, 50, &q.head);
        EXPECT_EQ(q.wm.lock, lock);
        // The second init found a lock and kept it, so it reports that it created none.
        EXPECT_EQ(q.wm.lock_created, 0u);
        EXPECT_EQ(q.wm.dne_drop_packets, 0u);
        EXPECT_EQ(q.wm.current_bytes, 0u);
        EXPECT_EQ(q.wm.low_mark, 0u);
        EXPECT_EQ(q.wm.on_low, nullptr);
        EXPECT_EQ(q.wm.dont_exceed, 50u);
        EXPECT_EQ(q.wm.packet_limit, DSM_WM_NO_PACKET_LIMIT);
        EXPECT_EQ(dsm_is_wm_empty(&q.wm), 1);
        // The 30 bytes queued before were freed by the init itself; losing them would also fail
        // the leak check.
        EXPECT_EQ(dsm_small_item_pool.free_count, 100);
    });
}

TEST(DsmQueueDeathTest, MisuseIsFatal) {
    using Misuse = std::pair<const char *, void (*)()>;
    // The cases capture nothing, so they convert to plain function pointers. Each runs in the
    // child process of EXPECT_DEATH, which keeps its damage away from the other tests.
    const Misuse cases[] = {
        {"enqueue a queued packet",
         [] {
             Queue q(0, 100, 100);
             dsm_item *packet = make_packet(4);
             // A second pointer is needed because the first enqueue nulls packet.
             dsm_item *again = packet;
             dsm_enqueue(&q.wm, &packet, "producer.c", 12);
             dsm_enqueue(&q.wm, &again, "producer.c", 12);
         }},
        {"enqueue no packet",
         [] {
             Queue q(0, 100, 100);
             dsm_item *packet = nullptr;
             dsm_enqueue(&q.wm, &packet, "producer.c", 12);
         }},
        {"don't-exceed of 0",
         [] {
             // A limit of 0 is treated as a queue that was never set up, not as one that drops
             // everything.
             Queue q(0, 100, 0);
             dsm_item *packet = make_packet(4);
             dsm_enqueue(&q.wm, &packet, "producer.c", 12);
         }},
        {"enqueue a chain as an item",
         [] {
             Queue q(0, 1000, 1000);
             // 300 bytes need more than one small item, while the limit of 1000 leaves room, so
             // the chain is what makes this fatal.
             dsm_item *packet = make_packet(300);
             dsm_enqueue_item(&q.wm, &packet, "producer.c", 12);
         }},
    };
    for (const auto &[name, misuse] : cases) {
        SCOPED_TRACE(name);
        // The message must carry the file and line handed to the call, so that the fault is traced
        // to the caller and not to the service.
        EXPECT_DEATH(with_pools(misuse), names("producer.c", 12));
    }
    // The macro passes this test's own position, so only the general text is matched here.
    EXPECT_DEATH(with_pools([] { DSM_DEQUEUE(nullptr); }), "Error Fatal");
    EXPECT_DEATH(with_pools([] {
                     q_head head{};
                     dsm_queue_init(nullptr, 10, &head);
                 }),
                 "Error Fatal");
}

}  // namespace
