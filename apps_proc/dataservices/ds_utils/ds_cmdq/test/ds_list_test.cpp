// The data services' doubly linked list: links, the owner's tail pointer
// and the refusals that keep a stale tail from corrupting the list.
#include <gtest/gtest.h>

#include <vector>

#include "ds_list.h"
#include "memheap.h"

namespace {

// Checks the doubly linked list through a small owner, List, that keeps the head node and the tail
// pointer the way a user of the list must. Operations given the address of the tail are expected
// to move it themselves, while after an insert the owner does so. After changes, values() walks
// the links both ways and compares the last node with the kept tail, so a broken back link or a
// stale tail shows up as a failure. The comparison function here orders by difference and gives 0
// on a match, which is what search and delete look for.
long compare_int(const void *key, const void *data) {
    return *static_cast<const int *>(key) - *static_cast<const int *>(data);
}

// Allocated with sys_malloc, so a test that takes the data out of the list gives it back with
// sys_free.
int *heap_int(int v) {
    int *p = static_cast<int *>(sys_malloc(sizeof(int)));
    *p = v;
    return p;
}

// A list of the given values, its tail kept as an owner keeps it.
struct List {
    // The head is a node without an element, and elements start at head->next. It is declared
    // before the tail because the tail is initialised from it.
    ds_dll_node *head = ds_dll_init(nullptr);
    ds_dll_node *tail = head;

    explicit List(std::vector<int> values) {
        // A null node asks the list to allocate one. The result is the new last node, which
        // becomes the tail.
        for (int v : values) tail = ds_dll_enq(head, nullptr, heap_int(v));
    }
    ~List() { ds_dll_destroy(head); }

    // The values forwards, checked against the backward links.
    std::vector<int> values() const {
        std::vector<int> out;
        const ds_dll_node *prev = head;
        for (const ds_dll_node *n = head->next; n != nullptr; prev = n, n = n->next) {
            EXPECT_EQ(n->prev, prev);
            out.push_back(*static_cast<const int *>(n->data));
        }
        // In an empty list the loop never runs and prev is still the head, so the tail must equal
        // the head.
        EXPECT_EQ(prev, tail) << "the tail is the last node";
        return out;
    }
};

TEST(DsList, InitClearsTheGivenNodeOrMakesOne) {
    // Points at itself in all three fields, so any field that is not cleared is noticed.
    ds_dll_node n = {&n, &n, &n};
    EXPECT_EQ(ds_dll_init(&n), &n);
    EXPECT_EQ(n.next, nullptr);
    EXPECT_EQ(n.prev, nullptr);
    EXPECT_EQ(n.data, nullptr);
    ds_dll_node *fresh = ds_dll_init(nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->next, nullptr);
    ds_dll_free(fresh);
}

TEST(DsList, DequeuingTheOnlyElementLeavesTheTailAtTheHead) {
    List l({7});
    void *data = nullptr;
    // Any node of the list finds the head.
    ds_dll_node *n = ds_dll_deq(l.tail, &l.tail, &data);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*static_cast<int *>(data), 7);
    EXPECT_EQ(l.tail, l.head);
    EXPECT_EQ(l.head->next, nullptr);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->prev, nullptr);
    // Dequeuing hands the data out through the argument and empties the node, so node and data are
    // freed separately.
    EXPECT_EQ(n->data, nullptr);
    ds_dll_free(n);
    sys_free(data);
    EXPECT_EQ(ds_dll_deq(l.head, &l.tail, &data), nullptr) << "empty";
}

TEST(DsList, DequeueTakesTheFirstAndKeepsTheRestLinked) {
    List l({1, 2, 3});
    void *data = nullptr;
    ds_dll_node *n = ds_dll_deq(l.head, &l.tail, &data);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*static_cast<int *>(data), 1);
    EXPECT_EQ(l.values(), (std::vector<int>{2, 3}));
    ds_dll_free(n);
    sys_free(data);
}

TEST(DsList, InsertWalksAtMostCountLinks) {
    // The count is the number of links walked from the head: 0 puts 9 before 1, 1 puts it between
    // 1 and 2, and both 2 and 50 put it at the end.
    struct Case {
        uint32_t count;
        std::vector<int> want;
    };
    for (const Case &c : {Case{0, {9, 1, 2}}, Case{1, {1, 9, 2}}, Case{2, {1, 2, 9}},
                          Case{50, {1, 2, 9}}}) {
        SCOPED_TRACE(c.count);
        List l({1, 2});
        ds_dll_node *n = ds_dll_insert(l.head, nullptr, heap_int(9), c.count);
        ASSERT_NE(n, nullptr);
        // The insert has no tail argument, so a new last node has to be noticed by its missing
        // successor.
        if (n->next == nullptr) l.tail = n;   // the owner's to move
        EXPECT_EQ(l.values(), c.want);
    }
    EXPECT_EQ(ds_dll_insert(nullptr, nullptr, nullptr, 0), nullptr);
}

TEST(DsList, DeleteFindsByKeyAndMovesTheTail) {
    struct Case {
        int key;
        bool found;
        std::vector<int> left;
    };
    // Key 3 removes the last node, which must bring the tail back to 2; key 4 matches nothing and
    // must leave the list as it was.
    for (const Case &c : {Case{1, true, {2, 3}}, Case{2, true, {1, 3}}, Case{3, true, {1, 2}},
                          Case{4, false, {1, 2, 3}}}) {
        SCOPED_TRACE(c.key);
        List l({1, 2, 3});
        ds_dll_node *n = ds_dll_delete(l.head, &l.tail, &c.key, compare_int);
        EXPECT_EQ(n != nullptr, c.found);
        EXPECT_EQ(l.values(), c.left);
        if (n != nullptr) {
            EXPECT_EQ(n->next, nullptr);
            EXPECT_EQ(n->prev, nullptr);
            // Unlike a dequeued node, a deleted one still carries its data.
            sys_free(n->data);
            ds_dll_free(n);
        }
    }
}

TEST(DsList, DeleteRefusesAStaleOrMissingTail) {
    List l({1, 2, 3});
    const int key = 2;
    // A true tail has no successor, which is how an outdated one can be told apart.
    ds_dll_node *stale = l.head->next;   // has a successor
    EXPECT_EQ(ds_dll_delete(l.head, &stale, &key, compare_int), nullptr);
    ds_dll_node *none = nullptr;
    EXPECT_EQ(ds_dll_delete(l.head, &none, &key, compare_int), nullptr);
    EXPECT_EQ(ds_dll_delete(l.head, nullptr, &key, compare_int), nullptr);
    // Has no result to check, so the refusal is seen only in the unchanged values below.
    ds_dll_delete_node(l.head, &stale, l.head->next->next);
    EXPECT_EQ(l.values(), (std::vector<int>{1, 2, 3})) << "nothing changed";

    // Kept because l.tail moves to the previous node in the next call, which unlinks this one but
    // leaves its memory to the caller.
    ds_dll_node *last = l.tail;
    ds_dll_delete_node(l.head, &l.tail, last);
    EXPECT_EQ(l.values(), (std::vector<int>{1, 2}));
    sys_free(last->data);
    ds_dll_free(last);
    ds_dll_delete_node(l.head, &l.tail, nullptr);
    ds_dll_delete_node(l.head, &l.tail, l.head);   // the head is no element
    EXPECT_EQ(l.values(), (std::vector<int>{1, 2}));
}

TEST(DsList, SearchNextAndDataWalkTheElements) {
    List l({4, 5});
    const int key = 5;
    ds_dll_node *n = ds_dll_search(l.head, &key, compare_int);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ds_dll_data(n), n->data);
    EXPECT_EQ(ds_dll_search(nullptr, &key, compare_int), nullptr);
    EXPECT_EQ(ds_dll_data(nullptr), nullptr);

    std::vector<int> seen;
    void *data = nullptr;
    // Starting from the head gives the first element; each step also delivers that element's data,
    // and null ends the walk.
    for (ds_dll_node *it = ds_dll_next(l.head, &data); it != nullptr; it = ds_dll_next(it, &data))
        seen.push_back(*static_cast<int *>(data));
    EXPECT_EQ(seen, (std::vector<int>{4, 5}));
    EXPECT_EQ(ds_dll_next(nullptr, &data), nullptr);
}

}  // namespace
