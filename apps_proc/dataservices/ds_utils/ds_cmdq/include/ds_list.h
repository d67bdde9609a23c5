/*
 * ds_dll: the data services' doubly linked list.
 *
 * A list is a head node that carries no data (its previous link is never
 * set) followed by the element nodes; the owner keeps a tail pointer of its
 * own: the last node, or the head when the list is empty. Nodes and their
 * data are system-heap blocks. Nothing here locks: the owner serialises.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ds_dll_node {
    struct ds_dll_node *next;
    struct ds_dll_node *prev;
    void *data;
} ds_dll_node;

/* 0 when the key matches the data. */
typedef long (*ds_dll_comp_f)(const void *key, const void *data);

/* Clears the given node, or allocates a cleared one when head is null;
 * null when the allocation fails. */
ds_dll_node *ds_dll_init(ds_dll_node *head);

/* Appends node (allocated when null) holding data after the last node
 * reached from head; null for a missing head or without memory. */
ds_dll_node *ds_dll_enq(ds_dll_node *head, ds_dll_node *node, void *data);

/* Inserts node (allocated when null) after the node reached by walking at
 * most count links from head (stopping at the last node); null for a
 * missing head or without memory. A caller's tail pointer is the caller's
 * to move. */
ds_dll_node *ds_dll_insert(ds_dll_node *head, ds_dll_node *node, void *data, uint32_t count);

/* Unlinks the first element of the list that node (any node of it) belongs
 * to and hands it back with its links and data cleared, the data in *data.
 * When it was the last element *tail becomes the head. Null when the list
 * is empty or an argument is missing. */
ds_dll_node *ds_dll_deq(ds_dll_node *node, ds_dll_node **tail, void **data);

/* Unlinks the first element whose compare(key, data) is 0 and hands it
 * back with cleared links (the caller frees node and data); the tail
 * pointer moves to its predecessor when it was the tail. Refused (null)
 * when *tail is null or has a successor (the pointer is stale). */
ds_dll_node *ds_dll_delete(ds_dll_node *head, ds_dll_node **tail, const void *key,
                           ds_dll_comp_f compare);
/* The same for a node the caller holds; nothing happens on a missing
 * argument or a stale tail. */
void ds_dll_delete_node(ds_dll_node *head, ds_dll_node **tail, ds_dll_node *node);

/* First element whose compare(key, data) is 0, or null. */
ds_dll_node *ds_dll_search(ds_dll_node *head, const void *key, ds_dll_comp_f compare);

/* The node after node (null at the end), its data in *data. */
ds_dll_node *ds_dll_next(ds_dll_node *node, void **data);
/* The node's data; null for a missing node. */
void *ds_dll_data(ds_dll_node *node);

/* Frees one node, not its data. */
void ds_dll_free(ds_dll_node *node);
/* Frees every node from head on, and each node's data that is set. */
void ds_dll_destroy(ds_dll_node *head);

#ifdef __cplusplus
}
#endif
