/*
 * What the LwM2M stub applications share: releasing the value records and
 * id lists they build for the application interface, printing a value
 * record on the console, instance-id lists kept in ascending order and a
 * decimal parser for 64-bit values.
 */
#pragma once

#include <stdint.h>

#include "zvapi_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Node of a sorted instance-id list; the caller allocates and releases. */
typedef struct std_obj_id_node {
    struct std_obj_id_node *next;
    uint16_t id;
} std_obj_id_node;

/* Records are allocated with lwm2m_malloc; these release them with
 * lwm2m_free (value buffers and multiple resources with them). */
void std_obj_utils_free_id_list(zvapi_Net_LWM2M_Id_Info_v2_t *entry);
void std_obj_utils_free_resources(zvapi_Net_LWM2M_Resource_Info_t *resource);
/* 0, or -1 for a null record. */
int std_obj_utils_free_instance(zvapi_Net_LWM2M_Instance_Info_v2_t *instance);
/* Every instance record of the record and the record: 0, or -1 for null. */
int std_obj_utils_free_data(zvapi_Net_LWM2M_Object_Info_v2_t *data);
/* The record on the console; nothing for null. */
void std_obj_utils_print_data(const zvapi_Net_LWM2M_Object_Info_v2_t *data);

/* Inserts behind equal ids; the new head. */
std_obj_id_node *std_obj_utils_list_add(std_obj_id_node *head, std_obj_id_node *node);
std_obj_id_node *std_obj_utils_list_find(std_obj_id_node *head, uint16_t id);
/* Unlinks the first node with the id into *out (null when none); the new
 * head. */
std_obj_id_node *std_obj_utils_list_remove(std_obj_id_node *head, uint16_t id, std_obj_id_node **out);

/* Exactly length characters of decimal text ("-" first for a negative
 * value) into *value: 1, or 0 (and *value untouched). */
int std_obj_utils_text_to_int(const char *text, uint32_t length, int64_t *value);

#ifdef __cplusplus
}
#endif
