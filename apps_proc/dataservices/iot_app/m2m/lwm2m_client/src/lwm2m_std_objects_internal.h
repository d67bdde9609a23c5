/*
 * Each standard object's own value update and restore, which the set's
 * lwm2m_std_object_update and lwm2m_std_object_load call by object id.
 */
#pragma once

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An update from outside the object: the result code (objects 4, 5, 7, 10;
 * the Device object's is device_change). */
uint8_t connectivity_moni_change(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data);
uint8_t lwm2m_firmware_obj_update(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data);
uint8_t connectivity_stat_change(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data);
uint8_t lwm2m_cell_nw_conn_obj_update(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data);

/* Restores the persisted instances: 0 or -1 (objects 9, 10, 15). */
int lwm2m_software_mgnt_obj_load(lwm2m_object_t *object);
int lwm2m_cell_nw_conn_obj_load(lwm2m_object_t *object);
int lwm2m_device_cap_obj_load(lwm2m_object_t *object);

#ifdef __cplusplus
}
#endif
