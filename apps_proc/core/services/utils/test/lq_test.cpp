/*
 * Exercises the plain and the ordered locked queues inside a kernel thread supplied by in_kernel.
 * Items live on the test's stack and carry their own link, so the queues chain them without
 * allocating. After a group of operations the helpers walk the queue and collect the values, which
 * are compared with the expected order. The ordered tests give keys separately from values, so the
 * values reveal how equal keys were placed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel_run.h"
#include "lq.h"

namespace {

// Items are handed to the queue by their own address, so the link has to stay the first member.
struct Plain {
    lq_link link;
    int value;
};

struct Ordered {
    oq_link link;
    int value;
};

std::vector<int> plain_values(lq_head *q) {
    std::vector<int> out;
    for (void *p = lq_peek_first(q); p; p = lq_next(q, p)) out.push_back(static_cast<Plain *>(p)->value);
    return out;
}

std::vector<int> ordered_values(lq_head *q) {
    std::vector<int> out;
    for (void *p = oq_peek_first(q); p; p = oq_next(q, p))
        out.push_back(static_cast<Ordered *>(p)->value);
    // The backward links agree with the forward ones.
    std::vector<int> back;
    // Walks from the last item and inserts at the front, which turns the backward walk into
    // forward order for the comparison.
    for (void *p = oq_peek_last(q); p; p = oq_prev(q, p))
        back.insert(back.begin(), static_cast<Ordered *>(p)->value);
    EXPECT_EQ(out, back);
    return out;
}

TEST(LockedQueue, PlainQueueOperations) {
    in_kernel([] {
        Plain it[6];
        for (int i = 0; i < 6; ++i) it[i].value = i;
        lq_head q, q2;
        lq_init(&q);
        lq_init(&q2);
        lq_put(&q, &it[1]);
        lq_put(&q, &it[2]);
        lq_push_front(&q, &it[0]);
        EXPECT_EQ(plain_values(&q), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(lq_prev(&q, &it[2]), &it[1]);
        EXPECT_EQ(lq_prev(&q, &it[0]), nullptr);
        // Inserting before the first item must also move the head, and inserting after the last
        // one must move the tail.
        EXPECT_EQ(lq_insert_before(&q, &it[3], &it[0]), 1);
        EXPECT_EQ(lq_insert_after(&q, &it[4], &it[2]), 1);
        EXPECT_EQ(lq_insert_after(&q, &it[5], &it[5]), 0);   // reference not queued
        EXPECT_EQ(plain_values(&q), (std::vector<int>{3, 0, 1, 2, 4}));
        EXPECT_EQ(lq_peek_last(&q), &it[4]);
        EXPECT_EQ(lq_delete(&q, &it[4]), 1);
        // A second delete finds the item gone and reports 0.
        EXPECT_EQ(lq_delete(&q, &it[4]), 0);
        EXPECT_EQ(lq_peek_last(&q), &it[2]);
        int want = 1;
        // The compare function reports a match with a nonzero result; the queue passes &want
        // through as its second argument.
        EXPECT_EQ(lq_search(&q, [](void *p, void *u) { return int(static_cast<Plain *>(p)->value == *static_cast<int *>(u)); }, &want),
                  &it[1]);
        EXPECT_EQ(lq_split(&q, &it[1], &q2), 1);   // 1 and 2 move
        EXPECT_EQ(plain_values(&q), (std::vector<int>{3, 0}));
        EXPECT_EQ(plain_values(&q2), (std::vector<int>{1, 2}));
        EXPECT_EQ(lq_count(&q2), 2u);
        // Moves the items to the end of q and leaves q2 empty but usable.
        lq_append(&q, &q2);
        EXPECT_EQ(plain_values(&q), (std::vector<int>{3, 0, 1, 2}));
        EXPECT_EQ(lq_count(&q2), 0u);
        EXPECT_EQ(lq_get_last(&q), &it[2]);
        EXPECT_EQ(lq_get(&q), &it[3]);
        EXPECT_EQ(lq_count(&q), 2u);
    });
}

TEST(LockedQueue, OrderedModes) {
    in_kernel([] {
        struct Case {
            uint32_t mode;
            std::vector<int> order;   // values by insertion: keys 5,3,5,9,3
        };
        const Case cases[] = {
            {OQ_ASCENDING | OQ_AFTER_EQUAL, {1, 4, 0, 2, 3}},
            {OQ_ASCENDING | OQ_BEFORE_EQUAL, {4, 1, 2, 0, 3}},
            {OQ_DESCENDING | OQ_AFTER_EQUAL, {3, 0, 2, 1, 4}},
            {OQ_DESCENDING | OQ_BEFORE_EQUAL, {3, 2, 0, 4, 1}},
            {0x3001, {}},   // unknown mode: inserts do nothing
        };
        const uint32_t keys[] = {5, 3, 5, 9, 3};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.mode);
            Ordered it[5];
            lq_head q;
            oq_init(&q, c.mode);
            for (int i = 0; i < 5; ++i) {
                // The value is the insertion number. Ascending with AFTER_EQUAL puts the two 3s
                // first as 1, 4, then the 5s as 0, 2, then the 9 as 3; BEFORE_EQUAL reverses each
                // tied pair.
                it[i].value = i;
                oq_insert(&q, &it[i], keys[i]);
            }
            EXPECT_EQ(ordered_values(&q), c.order);
        }
    });
}

TEST(LockedQueue, OrderedMergeKeepsOrder) {
    in_kernel([] {
        Ordered x[4], y[4];
        lq_head q, q2, q3;
        oq_init(&q, OQ_ASCENDING | OQ_AFTER_EQUAL);
        oq_init(&q2, OQ_ASCENDING | OQ_AFTER_EQUAL);
        oq_init(&q3, OQ_DESCENDING | OQ_AFTER_EQUAL);
        const uint32_t kx[] = {1, 4, 4, 8}, ky[] = {0, 4, 5, 9};
        for (int i = 0; i < 4; ++i) {
            x[i].value = 10 + i;
            y[i].value = 20 + i;
            oq_insert(&q, &x[i], kx[i]);
            oq_insert(&q2, &y[i], ky[i]);
        }
        oq_merge(&q, &q3);   // different mode: nothing moves
        EXPECT_EQ(oq_count(&q), 4u);
        oq_merge(&q, &q2);
        // The keys now read 0, 1, 4, 4, 4, 5, 8, 9. Among the three 4s the items already in q (11,
        // 12) come before the merged one (21).
        EXPECT_EQ(ordered_values(&q), (std::vector<int>{20, 10, 11, 12, 21, 22, 13, 23}));
        EXPECT_EQ(oq_count(&q2), 0u);
        EXPECT_EQ(oq_delete(&q, &x[1]), 1);
        EXPECT_EQ(oq_delete(&q, &x[1]), 0);
        EXPECT_EQ(oq_get(&q), &y[0]);
        EXPECT_EQ(oq_get_last(&q), &y[3]);
        // Before this call q holds 10, 12, 21, 22, 13; the split moves y[1], which is 21, and what
        // follows it into q2.
        EXPECT_EQ(oq_split(&q, &y[1], &q2), 1);
        EXPECT_EQ(ordered_values(&q), (std::vector<int>{10, 12}));
        EXPECT_EQ(ordered_values(&q2), (std::vector<int>{21, 22, 13}));
        oq_append(&q, &q2);
        EXPECT_EQ(ordered_values(&q), (std::vector<int>{10, 12, 21, 22, 13}));
    });
}

}  // namespace
