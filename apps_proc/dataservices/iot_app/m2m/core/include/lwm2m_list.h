/*
 * The id-sorted lists every engine list is built from: nodes begin with
 * {next, 16-bit id} and the rest belongs to the list's owner; lists are
 * kept in ascending id, equal ids in insertion order.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_list_t {
    struct lwm2m_list_t *next;
    uint16_t id;
} lwm2m_list_t;

/* The new head; node goes after every node of an id not greater. */
lwm2m_list_t *lwm2m_list_add(lwm2m_list_t *head, lwm2m_list_t *node);
/* The node of id, or null; stops at the first id not smaller. */
lwm2m_list_t *lwm2m_list_find(lwm2m_list_t *head, uint16_t id);
/* The new head; the node of id unlinked into *removed (null when absent). */
lwm2m_list_t *lwm2m_list_remove(lwm2m_list_t *head, uint16_t id, lwm2m_list_t **removed);
/* The lowest id from 0 up that no node holds. */
uint16_t lwm2m_list_lowest_free_id(lwm2m_list_t *head);
/* Frees the nodes, not what they point to. */
void lwm2m_list_free(lwm2m_list_t *head);
uint16_t lwm2m_list_count(lwm2m_list_t *head);

#define LWM2M_LIST_ADD(H, N) lwm2m_list_add((lwm2m_list_t *)(H), (lwm2m_list_t *)(N))
#define LWM2M_LIST_FIND(H, I) lwm2m_list_find((lwm2m_list_t *)(H), (I))
#define LWM2M_LIST_REMOVE(H, I, N) lwm2m_list_remove((lwm2m_list_t *)(H), (I), (lwm2m_list_t **)(N))
#define LWM2M_LIST_FREE(H) lwm2m_list_free((lwm2m_list_t *)(H))
#define LWM2M_LIST_COUNT(H) lwm2m_list_count((lwm2m_list_t *)(H))

/* Lists of other node shapes; each call answers 1, or 0 when memory ran out
 * (the list then unchanged). */
typedef struct lwm2m_u16_pair_list_t {
    struct lwm2m_u16_pair_list_t *next;
    uint16_t id;       /* key */
    uint16_t value;
} lwm2m_u16_pair_list_t;

typedef struct lwm2m_u32_pair_list_t {
    struct lwm2m_u32_pair_list_t *next;
    uint16_t id;
    uint32_t value;
} lwm2m_u32_pair_list_t;

#define LWM2M_STR_LIST_TEXT 64
typedef struct lwm2m_str_list_t {
    struct lwm2m_str_list_t *next;
    uint16_t id;
    char text[LWM2M_STR_LIST_TEXT];   /* terminated, at most 63 characters */
} lwm2m_str_list_t;

/* Sets the key's value, or adds a node for it. */
int lwm2m_u16_pair_list_set(lwm2m_u16_pair_list_t **list, uint16_t key, uint16_t value);
int lwm2m_u32_pair_list_set(lwm2m_u32_pair_list_t **list, uint16_t key, uint32_t value);
/* Sets the id's text (cut to 63 characters), or adds a node for it. */
int lwm2m_str_list_set(lwm2m_str_list_t **list, uint16_t id, const char *text);
/* Adds the text under the lowest free id unless an equal text (any case)
 * is listed. */
int lwm2m_str_list_add_unique(lwm2m_str_list_t **list, const char *text);
/* Removes and frees the node of an equal text (any case); 0 when none. */
int lwm2m_str_list_remove(lwm2m_str_list_t **list, const char *text);
/* Removes and frees the node of id; 0 for an empty list or an absent id. */
int lwm2m_list_delete_id(lwm2m_list_t **list, uint16_t id);

#ifdef __cplusplus
}
#endif
