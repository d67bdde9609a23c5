// The location services' list: a doubly linked list of heap nodes, each
// owning its data through the caller's release function.
#include "loc_list.h"

#include "memheap.h"

// Keeps entries in a doubly linked list with the newest at the head and the oldest at the tail.
// Adding links at the head, removing takes from the tail, and searching walks from the head. An
// entry's deallocator runs only when the list itself discards the data; data handed out through a
// pointer is not released here. Nothing here locks, so callers sharing a list must serialise their
// calls.
struct loc_list_node {
    loc_list_node *next;   // towards the tail
    loc_list_node *prev;   // towards the head
    void *data;
    loc_list_dealloc dealloc;
};

struct loc_list {
    loc_list_node *head;
    loc_list_node *tail;
};

namespace {

// A node without a neighbour on one side sits at that end, so the list's own pointer moves
// instead. For a sole node both head and tail become null. The node itself is neither freed nor
// changed.
void unlink(loc_list *list, loc_list_node *node) {
    if (node->prev) node->prev->next = node->next;
    else list->head = node->next;
    if (node->next) node->next->prev = node->prev;
    else list->tail = node->prev;
}

}  // namespace

int loc_list_init(loc_list **list) {
    if (list == nullptr) return eLINKED_LIST_INVALID_PARAMETER;
    *list = static_cast<loc_list *>(sys_calloc(1, sizeof(loc_list)));
    return *list ? eLINKED_LIST_SUCCESS : eLINKED_LIST_FAILURE_GENERAL;
}

int loc_list_add(loc_list *list, void *data, loc_list_dealloc dealloc) {
    if (list == nullptr) return eLINKED_LIST_INVALID_HANDLE;
    if (data == nullptr) return eLINKED_LIST_INVALID_PARAMETER;
    auto *node = static_cast<loc_list_node *>(sys_malloc(sizeof(loc_list_node)));
    if (node == nullptr) return eLINKED_LIST_FAILURE_GENERAL;
    *node = {list->head, nullptr, data, dealloc};
    // Adding A, B, then C gives C, B, A from head to tail, so the next removal returns A.
    if (list->head) list->head->prev = node;
    else list->tail = node;
    list->head = node;
    return eLINKED_LIST_SUCCESS;
}

int loc_list_remove(loc_list *list, void **data) {
    if (list == nullptr) return eLINKED_LIST_INVALID_HANDLE;
    if (data == nullptr) return eLINKED_LIST_INVALID_PARAMETER;
    loc_list_node *node = list->tail;
    if (node == nullptr) return eLINKED_LIST_EMPTY;
    unlink(list, node);
    *data = node->data;
    sys_free(node);
    return eLINKED_LIST_SUCCESS;
}

int loc_list_empty(loc_list *list) { return list == nullptr || list->head == nullptr ? 1 : 0; }

int loc_list_flush(loc_list *list) {
    if (list == nullptr) return eLINKED_LIST_INVALID_HANDLE;
    while (loc_list_node *node = list->head) {
        // The head moves on before the node is freed, but the tail stays stale until the loop
        // ends, so a deallocator must not use this list.
        list->head = node->next;
        if (node->dealloc) node->dealloc(node->data);
        sys_free(node);
    }
    list->tail = nullptr;
    return eLINKED_LIST_SUCCESS;
}

int loc_list_destroy(loc_list **list) {
    if (list == nullptr || *list == nullptr) return eLINKED_LIST_INVALID_HANDLE;
    loc_list_flush(*list);
    sys_free(*list);
    *list = nullptr;
    return eLINKED_LIST_SUCCESS;
}

int loc_list_search(loc_list *list, void **data, loc_list_predicate predicate, void *user_data,
                    bool remove) {
    if (list == nullptr || predicate == nullptr) return eLINKED_LIST_INVALID_HANDLE;
    // Cleared before the empty check, so a null result marks both an empty list and no match; the
    // return code is 0 even when nothing matched.
    if (data) *data = nullptr;
    if (list->head == nullptr) return eLINKED_LIST_EMPTY;
    for (loc_list_node *node = list->head; node; node = node->next) {
        if (!predicate(user_data, node->data)) continue;
        if (data) *data = node->data;
        if (remove) {
            unlink(list, node);
            if (data == nullptr && node->dealloc) node->dealloc(node->data);
            sys_free(node);
        }
        // Also required after a removal, because the loop step would read the freed node.
        break;
    }
    return eLINKED_LIST_SUCCESS;
}
