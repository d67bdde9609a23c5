/*
 * What the LwM2M stub applications share: releasing the value records and
 * id lists they build for the application interface, printing a value
 * record on the console, instance-id lists kept in ascending order and a
 * decimal parser for 64-bit values (std_obj_id_list.h).
 */
#pragma once

#include <stdint.h>

#include "std_obj_id_list.h"
#include "zvapi_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
