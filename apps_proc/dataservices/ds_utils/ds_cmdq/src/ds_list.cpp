// ds_dll: the data services' doubly linked list.
#include "ds_list.h"

#include "memheap.h"
#include "msg.h"

// Builds a doubly linked list on a head node that holds no data, so an empty list needs no special
// case when linking. Adding goes through one helper that prepares the node, and the two removals
// by key or by node share another that relinks the neighbours and corrects the owner's tail.
// Dequeue does its own unlinking at the front. The tail lives with the caller: removals update it,
// while after an enqueue or insert the caller must move it.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

ds_dll_node *new_node() {
    auto *n = static_cast<ds_dll_node *>(sys_malloc(sizeof(ds_dll_node)));
    if (n != nullptr) *n = ds_dll_node{};
    return n;
}

// A node given by the caller or a fresh one; null without memory.
ds_dll_node *node_for(ds_dll_node *node, void *data) {
    if (node == nullptr) node = new_node();
    if (node == nullptr) return nullptr;
    node->next = nullptr;
    node->prev = nullptr;
    node->data = data;
    return node;
}

ds_dll_node *last_of(ds_dll_node *head) {
    ds_dll_node *n = head;
    while (n->next != nullptr) n = n->next;
    return n;
}

// Takes an element out, moving the owner's tail when it was the last.
void unlink(ds_dll_node *node, ds_dll_node **tail) {
    ds_dll_node *prev = node->prev;
    prev->next = node->next;
    if (node->next != nullptr) node->next->prev = prev;
    if (*tail == node) *tail = prev;
    node->next = nullptr;
    node->prev = nullptr;
}

// The tail pointer must be the last node: one with a successor means the
// owner's pointer went stale, and unlinking by it would corrupt the list.
bool tail_is_sound(ds_dll_node **tail, const char *who) {
    if (tail == nullptr || *tail == nullptr) return false;
    if ((*tail)->next != nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s: already tail! node->next:[0x%x]", who,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>((*tail)->next)));
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

ds_dll_node *ds_dll_init(ds_dll_node *head) {
    if (head == nullptr) return new_node();
    *head = ds_dll_node{};
    return head;
}

ds_dll_node *ds_dll_enq(ds_dll_node *head, ds_dll_node *node, void *data) {
    if (head == nullptr) return nullptr;
    node = node_for(node, data);
    if (node == nullptr) return nullptr;
    // The walk starts at the given node, so a caller that passes its current tail, as ds_cmdq_enq
    // does, appends without crossing the whole list.
    ds_dll_node *last = last_of(head);
    last->next = node;
    node->prev = last;
    return node;
}

ds_dll_node *ds_dll_insert(ds_dll_node *head, ds_dll_node *node, void *data, uint32_t count) {
    if (head == nullptr) return nullptr;
    node = node_for(node, data);
    if (node == nullptr) return nullptr;
    ds_dll_node *at = head;
    // With elements A and B, count 0 inserts before A, 1 between A and B, and 2 or more after B.
    for (uint32_t i = 0; i < count && at->next != nullptr; ++i) at = at->next;
    node->next = at->next;
    node->prev = at;
    if (at->next != nullptr) at->next->prev = node;
    at->next = node;
    return node;
}

ds_dll_node *ds_dll_deq(ds_dll_node *node, ds_dll_node **tail, void **data) {
    if (node == nullptr || tail == nullptr || data == nullptr) return nullptr;
    // Only a head has no predecessor, so following prev finds it from any linked node.
    ds_dll_node *head = node;
    while (head->prev != nullptr) head = head->prev;
    ds_dll_node *first = head->next;
    if (first == nullptr) return nullptr;
    head->next = first->next;
    if (first->next != nullptr) first->next->prev = head;
    // The second test also resets the tail whenever the list has just become empty, whatever it
    // pointed to. With A and B queued, the first call leaves the tail at B and the second moves it
    // to the head.
    if (*tail == first || head->next == nullptr) *tail = head;
    *data = first->data;
    *first = ds_dll_node{};
    return first;
}

ds_dll_node *ds_dll_delete(ds_dll_node *head, ds_dll_node **tail, const void *key,
                           ds_dll_comp_f compare) {
    if (head == nullptr || compare == nullptr || !tail_is_sound(tail, "ds_dll_delete"))
        return nullptr;
    ds_dll_node *n = ds_dll_search(head, key, compare);
    if (n != nullptr) unlink(n, tail);
    return n;
}

void ds_dll_delete_node(ds_dll_node *head, ds_dll_node **tail, ds_dll_node *node) {
    if (head == nullptr || node == nullptr || node == head || node->prev == nullptr ||
        !tail_is_sound(tail, "ds_dll_delete_node"))
        return;
    unlink(node, tail);
}

ds_dll_node *ds_dll_search(ds_dll_node *head, const void *key, ds_dll_comp_f compare) {
    if (head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_dll_search: Bad Param head NULL");
        return nullptr;
    }
    if (compare == nullptr) return nullptr;
    // Starts past the head, so compare never sees the head's empty data and a match always has a
    // predecessor to unlink from.
    for (ds_dll_node *n = head->next; n != nullptr; n = n->next)
        if (compare(key, n->data) == 0) return n;
    return nullptr;
}

ds_dll_node *ds_dll_next(ds_dll_node *node, void **data) {
    if (node == nullptr || data == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_dll_next: Bad Param node NULL");
        return nullptr;
    }
    // Passing the head yields the first element. An element may hold null data, so the end is told
    // by the returned node, not by *data.
    ds_dll_node *n = node->next;
    *data = n != nullptr ? n->data : nullptr;
    return n;
}

void *ds_dll_data(ds_dll_node *node) {
    if (node == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_dll_data: Bad Param node NULL");
        return nullptr;
    }
    return node->data;
}

void ds_dll_free(ds_dll_node *node) { sys_free(node); }

void ds_dll_destroy(ds_dll_node *head) {
    ds_dll_node *n = head;
    while (n != nullptr) {
        // The successor is read before the node holding the link is freed. Data goes to sys_free,
        // so whatever is still attached must come from that heap; ds_cmdq_deinit empties its queue
        // first.
        ds_dll_node *next = n->next;
        if (n->data != nullptr) sys_free(n->data);
        sys_free(n);
        n = next;
    }
}

}  // extern "C"
