/*
 * Exercises an intrusive queue whose links live inside the caller's items, so queueing an item
 * needs no memory of its own. Items are filled in by the fixture, linked into queue heads on the
 * test's stack, and read back in order with a helper that walks the queue without removing
 * anything. The queue calls run inside the kernel helper. After each change the tests look at the
 * order, the count and the last item, because a wrong tail shows only at the next put.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel_run.h"
#include "queue.h"

namespace {

struct Item {
    q_link link;   // first, so a link pointer is the item pointer
    int value;
};

// Starts at the first item and follows the links until q_next gives null after the last, so the
// queue is unchanged and the result can be compared with the expected order.
std::vector<int> values(q_head *q) {
    std::vector<int> out;
    for (void *p = q_check(q); p; p = q_next(q, static_cast<q_link *>(p)))
        out.push_back(static_cast<Item *>(p)->value);
    return out;
}

// gtest builds a new fixture for each test, so the links start out freshly initialised and on no
// queue.
class Queue : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            items[i].value = 'A' + i;
            // The link is given its item here, before the first put.
            q_link_init(&items[i], &items[i].link);
        }
    }
    Item items[5];
    Item &a = items[0], &b = items[1], &c = items[2], &d = items[3], &e = items[4];
};

TEST_F(Queue, FifoOrderAndEmptyHead) {
    in_kernel([&] {
        q_head q;
        q_init(&q);
        EXPECT_EQ(q_cnt(&q), 0);
        EXPECT_EQ(q_check(&q), nullptr);
        EXPECT_EQ(q_get(&q), nullptr);
        EXPECT_EQ(q_get_last(&q), nullptr);
        q_put(&q, &a.link);
        q_put(&q, &b.link);
        q_put(&q, &c.link);
        EXPECT_EQ(q_next(&q, &c.link), nullptr);   // the last item
        EXPECT_EQ(q_last_check(&q), &c);
        EXPECT_EQ(values(&q), (std::vector<int>{'A', 'B', 'C'}));
        for (Item *want : {&a, &b, &c}) {
            EXPECT_EQ(q_get(&q), want);
            // Taking an item clears its link, so it no longer points into the queue.
            EXPECT_EQ(want->link.next, nullptr);
        }
        // An empty queue is circular: both ends point back at the head itself, not at null.
        EXPECT_EQ(q.first, reinterpret_cast<q_link *>(&q));
        EXPECT_EQ(q.last, reinterpret_cast<q_link *>(&q));
        q_destroy(&q);
    });
}

TEST_F(Queue, DeleteInsertAndGetLast) {
    in_kernel([&] {
        q_head q;
        q_init(&q);
        for (Item *i : {&a, &b, &c}) q_put(&q, &i->link);
        q_delete(&q, &c.link);   // the last: B becomes last
        EXPECT_EQ(q_last_check(&q), &b);
        // The put after the delete shows that the tail really moved back to B; with a stale tail,
        // D would be hung behind C and be missing from the walk.
        q_put(&q, &d.link);
        EXPECT_EQ(values(&q), (std::vector<int>{'A', 'B', 'D'}));

        q_delete(&q, &e.link);   // not on the queue: nothing changes
        EXPECT_EQ(q_remove_item(&q, &e.link), 0);
        EXPECT_EQ(q_cnt(&q), 3);

        // Inserting before the first item has to move the head's first pointer and leave the last
        // one at D.
        q_insert_before(&q, &e.link, &a.link);   // before the first
        EXPECT_EQ(q_check(&q), &e);
        EXPECT_EQ(q_last_check(&q), &d);
        q_insert_before(&q, &c.link, &d.link);
        EXPECT_EQ(values(&q), (std::vector<int>{'E', 'A', 'B', 'C', 'D'}));
        EXPECT_EQ(q_cnt(&q), 5);

        EXPECT_EQ(q_get_last(&q), &d);
        EXPECT_EQ(q_last_check(&q), &c);
        EXPECT_EQ(q_remove_item(&q, &a.link), 1);
        EXPECT_EQ(values(&q), (std::vector<int>{'E', 'B', 'C'}));
        q_destroy(&q);
    });
}

// A nonzero result means a match; the parameter points to the value looked for.
int value_is(void *item, void *param) {
    return static_cast<Item *>(item)->value == *static_cast<int *>(param);
}
// Record how often the action ran and which parameter it got last; a test sets the count to 0
// before it relies on it.
int g_actions;
void *g_action_param;
void count_action(void *, void *param) {
    ++g_actions;
    g_action_param = param;
}
// For q_remove_match_with_action the compare gets a null parameter.
int is_first_of_null(void *item, void *param) {
    // Matches only when the parameter is null, so the removal of C also proves what the compare
    // was given.
    return param == nullptr && static_cast<Item *>(item)->value == 'C';
}

TEST_F(Queue, FindRemoveAndAppend) {
    in_kernel([&] {
        q_head q, other;
        q_init(&q);
        q_init(&other);
        for (Item *i : {&a, &b, &c}) q_put(&q, &i->link);
        int want = 'B';
        EXPECT_EQ(q_find_first(&q, value_is, &want), &b);
        g_actions = 0;
        int tag = 0;
        EXPECT_EQ(q_remove_first_match(&q, value_is, &want, count_action, &tag), &b);
        EXPECT_EQ(g_actions, 1);
        EXPECT_EQ(g_action_param, &tag);
        want = 'A';   // the first item goes through q_get under the held mutex
        EXPECT_EQ(q_remove_first_match(&q, value_is, &want, nullptr, nullptr), &a);
        want = 'Z';
        EXPECT_EQ(q_remove_first_match(&q, value_is, &want, count_action, nullptr), nullptr);
        EXPECT_EQ(q_remove_first_match(nullptr, value_is, &want, nullptr, nullptr), nullptr);

        // Only C is left here. The action still gets the tag, while the compare gets null.
        q_remove_match_with_action(&q, is_first_of_null, &tag, count_action);
        EXPECT_EQ(q_cnt(&q), 0);
        EXPECT_EQ(g_action_param, &tag);

        q_append_queue(&q, &other);   // empty source: nothing changes
        EXPECT_EQ(q_cnt(&q), 0);
        q_put(&q, &a.link);
        q_put(&other, &b.link);
        q_put(&other, &c.link);
        q_append_queue(&q, &other);
        EXPECT_EQ(values(&q), (std::vector<int>{'A', 'B', 'C'}));
        EXPECT_EQ(q_cnt(&other), 0);
        EXPECT_EQ(q_check(&other), nullptr);
        q_put(&q, &d.link);   // the tail moved with the items
        EXPECT_EQ(values(&q), (std::vector<int>{'A', 'B', 'C', 'D'}));
        q_destroy(&q);
        q_destroy(&other);
    });
}

TEST_F(Queue, InsertBeforeALinkNotOnTheQueueIsFatal) {
    EXPECT_DEATH(in_kernel([&] {
                     q_head q;
                     q_init(&q);
                     q_put(&q, &a.link);
                     q_put(&q, &b.link);
                     // C was never put on this queue, so the search for the place to insert finds
                     // nothing.
                     q_insert_before(&q, &d.link, &c.link);
                 }),
                 "queue:");
    EXPECT_DEATH(in_kernel([&] { q_put(nullptr, &a.link); }), "queue:");
}

}  // namespace
