/*
 * A first-in first-out list of opaque pointers: added at the head, taken at
 * the tail. Nodes come from the system heap.
 */
#pragma once

typedef void (*loc_list_dealloc)(void *data);
typedef bool (*loc_list_predicate)(void *user_data, void *data);

enum loc_list_result {
    eLINKED_LIST_SUCCESS = 0,
    eLINKED_LIST_FAILURE_GENERAL = -1,   // no memory
    eLINKED_LIST_INVALID_PARAMETER = -2,
    eLINKED_LIST_INVALID_HANDLE = -3,
    eLINKED_LIST_EMPTY = -4,
};

struct loc_list;

// 0 with *list set; -1 no memory; -2 null out.
int loc_list_init(loc_list **list);
// -3 null list; -2 null data; -1 no memory.
int loc_list_add(loc_list *list, void *data, loc_list_dealloc dealloc);
// Takes the oldest entry (its deallocator is not called); -4 when empty.
int loc_list_remove(loc_list *list, void **data);
// 1 when empty (or null).
int loc_list_empty(loc_list *list);
// Frees every node, calling each deallocator with its data first.
int loc_list_flush(loc_list *list);
// Flush, then free the header; *list becomes null.
int loc_list_destroy(loc_list **list);
// The first entry from the newest on that the predicate accepts; written to
// *data when given (null when none matched); with remove the node is
// unlinked and freed, its deallocator called when no data pointer was given.
// -3 null list or predicate, -4 empty, else 0.
int loc_list_search(loc_list *list, void **data, loc_list_predicate predicate, void *user_data,
                    bool remove);
