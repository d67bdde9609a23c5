/*
 * Intrusive doubly linked lists for C++ components: an element carries its
 * own links (one ilink per list it can be on), so putting it on a list never
 * allocates and taking it off is constant time. No lock: the owner of the
 * list guards it.
 *
 *   struct item { ilink<item> link; ... };
 *   ilist<item, &item::link> items;
 *   items.push_back(p);
 *   for (item *i = items.front(); i != nullptr; i = items.next(i)) ...
 */
#pragma once

#ifdef __cplusplus

#include <stdint.h>

template <typename T>
struct ilink {
    T *prev = nullptr;
    T *next = nullptr;
    bool linked = false;
};

template <typename T, ilink<T> T::*L>
class ilist {
public:
    bool empty() const { return head_ == nullptr; }
    uint32_t size() const { return count_; }
    T *front() const { return head_; }
    T *back() const { return tail_; }
    static T *next(const T *e) { return (e->*L).next; }
    static bool on_a_list(const T *e) { return (e->*L).linked; }

    void push_back(T *e) { insert_before(nullptr, e); }
    void push_front(T *e) { insert_before(head_, e); }

    // Before pos; at the end when pos is null.
    void insert_before(T *pos, T *e) {
        ilink<T> &l = e->*L;
        l.next = pos;
        l.prev = pos != nullptr ? (pos->*L).prev : tail_;
        if (l.prev != nullptr)
            (l.prev->*L).next = e;
        else
            head_ = e;
        if (pos != nullptr)
            (pos->*L).prev = e;
        else
            tail_ = e;
        l.linked = true;
        ++count_;
    }

    // The element must be on this list.
    void remove(T *e) {
        ilink<T> &l = e->*L;
        if (l.prev != nullptr)
            (l.prev->*L).next = l.next;
        else
            head_ = l.next;
        if (l.next != nullptr)
            (l.next->*L).prev = l.prev;
        else
            tail_ = l.prev;
        l = ilink<T>{};
        --count_;
    }

    T *pop_front() {
        T *e = head_;
        if (e != nullptr) remove(e);
        return e;
    }

    // Moves every element of other behind this list's; other is left empty.
    void splice_back(ilist &other) {
        while (T *e = other.pop_front()) push_back(e);
    }

private:
    T *head_ = nullptr;
    T *tail_ = nullptr;
    uint32_t count_ = 0;
};

#endif
