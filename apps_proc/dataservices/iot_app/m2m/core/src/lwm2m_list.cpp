// Id-sorted lists and the small lists of other node shapes.
#include <cstring>
#include <strings.h>

#include "lwm2m_data.h"
#include "lwm2m_list.h"

namespace {

// The casts need every Node type to begin with the same next and id layout as lwm2m_list_t. A new
// node is zeroed, gets its id before the sorted insert, and may become the new head, hence the
// write to *list. Returns null with the list unchanged when allocation fails.
template <typename Node>
Node *find_or_add(Node **list, uint16_t id) {
    auto *n = reinterpret_cast<Node *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(*list), id));
    if (n != nullptr) return n;
    n = static_cast<Node *>(lwm2m_calloc(1, sizeof(Node)));
    if (n == nullptr) return nullptr;
    n->id = id;
    *list = reinterpret_cast<Node *>(lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(*list),
                                                    reinterpret_cast<lwm2m_list_t *>(n)));
    return n;
}

// Overwrites the value of an existing key or adds a node. Returns 1 either way, and 0 on a null
// list or failed allocation.
template <typename Node, typename Value>
int set_pair(Node **list, uint16_t key, Value value) {
    if (list == nullptr) return 0;
    Node *n = find_or_add(list, key);
    if (n == nullptr) return 0;
    n->value = value;
    return 1;
}

void set_text(lwm2m_str_list_t *n, const char *text) {
    // Clearing the whole array and copying at most one byte less than its size keeps the text
    // terminated. Longer text is cut, and null gives an empty text.
    std::memset(n->text, 0, sizeof n->text);
    if (text != nullptr) std::strncpy(n->text, text, sizeof n->text - 1);
}

// Ignores case and compares only as many characters as set_text can store, so an overlong text
// still matches its own shortened copy.
lwm2m_str_list_t *find_text(lwm2m_str_list_t *list, const char *text) {
    for (; list != nullptr; list = list->next)
        if (strncasecmp(list->text, text, sizeof list->text - 1) == 0) return list;
    return nullptr;
}

}  // namespace

extern "C" {

// A node goes after those with an equal id: only a greater head id puts it in front. The caller
// must store the returned head, which may be the new node.
lwm2m_list_t *lwm2m_list_add(lwm2m_list_t *head, lwm2m_list_t *node) {
    if (node == nullptr) return head;
    if (head == nullptr || head->id > node->id) {
        node->next = head;
        return node;
    }
    lwm2m_list_t *p = head;
    while (p->next != nullptr && p->next->id <= node->id) p = p->next;
    node->next = p->next;
    p->next = node;
    return head;
}

// Also known as lwm2m_list_find_sorted: every list is id-sorted.
lwm2m_list_t *lwm2m_list_find(lwm2m_list_t *head, uint16_t id) {
    while (head != nullptr && head->id < id) head = head->next;
    // The walk stops at the first id not below the wanted one, so a missing id ends the search
    // early.
    return head != nullptr && head->id == id ? head : nullptr;
}

lwm2m_list_t *lwm2m_list_remove(lwm2m_list_t *head, uint16_t id, lwm2m_list_t **removed) {
    if (removed != nullptr) *removed = nullptr;
    // link points at the pointer leading to the current node, so removing the head needs no
    // special case. Only the first node with the id is unlinked, and it is not freed here.
    lwm2m_list_t **link = &head;
    while (*link != nullptr && (*link)->id < id) link = &(*link)->next;
    if (*link != nullptr && (*link)->id == id) {
        lwm2m_list_t *n = *link;
        *link = n->next;
        n->next = nullptr;
        if (removed != nullptr) *removed = n;
    }
    return head;
}

uint16_t lwm2m_list_lowest_free_id(lwm2m_list_t *head) {
    uint16_t id = 0;
    // Relies on the sort order: ids 0, 1, 3 raise id to 2, and the walk stops at 3. Repeated ids
    // are passed over.
    for (; head != nullptr && head->id <= id; head = head->next)
        if (head->id == id) id++;
    return id;
}

void lwm2m_list_free(lwm2m_list_t *head) {
    while (head != nullptr) {
        // Read before the node is freed, since its next field is gone afterwards.
        lwm2m_list_t *next = head->next;
        lwm2m_free(head);
        head = next;
    }
}

uint16_t lwm2m_list_count(lwm2m_list_t *head) {
    uint16_t n = 0;
    for (; head != nullptr; head = head->next) n++;
    return n;
}

int lwm2m_u16_pair_list_set(lwm2m_u16_pair_list_t **list, uint16_t key, uint16_t value) {
    return set_pair(list, key, value);
}

int lwm2m_u32_pair_list_set(lwm2m_u32_pair_list_t **list, uint16_t key, uint32_t value) {
    return set_pair(list, key, value);
}

int lwm2m_str_list_set(lwm2m_str_list_t **list, uint16_t id, const char *text) {
    if (list == nullptr) return 0;
    lwm2m_str_list_t *n = find_or_add(list, id);
    if (n == nullptr) return 0;
    set_text(n, text);
    return 1;
}

int lwm2m_str_list_add_unique(lwm2m_str_list_t **list, const char *text) {
    if (list == nullptr || text == nullptr) return 0;
    // A text already present counts as success, and its stored spelling and id stay.
    if (find_text(*list, text) != nullptr) return 1;
    return lwm2m_str_list_set(list, lwm2m_list_lowest_free_id(reinterpret_cast<lwm2m_list_t *>(*list)), text);
}

int lwm2m_str_list_remove(lwm2m_str_list_t **list, const char *text) {
    if (list == nullptr || text == nullptr) return 0;
    lwm2m_str_list_t *n = find_text(*list, text);
    if (n == nullptr) return 0;
    // Unlinks by node address. find_text took n from this list, so the walk is sure to reach it.
    lwm2m_str_list_t **link = list;
    while (*link != n) link = &(*link)->next;
    *link = n->next;
    lwm2m_free(n);
    return 1;
}

// Unlinks and frees the first node with this id. Returns 1 if there was one, otherwise 0.
int lwm2m_list_delete_id(lwm2m_list_t **list, uint16_t id) {
    if (list == nullptr || *list == nullptr) return 0;
    lwm2m_list_t *n = nullptr;
    *list = lwm2m_list_remove(*list, id, &n);
    if (n == nullptr) return 0;
    lwm2m_free(n);
    return 1;
}

}  // extern "C"
