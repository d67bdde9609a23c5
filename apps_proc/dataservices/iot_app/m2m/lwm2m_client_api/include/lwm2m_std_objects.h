/*
 * Constructors and clean-ups of the client's standard objects that the
 * object set creates besides Security and Server (their own headers).
 */
#pragma once

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each: the object with its id, or null without memory. */
lwm2m_object_t *get_object_acl(void);
lwm2m_object_t *get_object_apn_conn(void);
lwm2m_object_t *get_object_device(void);
lwm2m_object_t *get_object_conn_m(void);
lwm2m_object_t *get_object_firmware(void);
lwm2m_object_t *get_object_location(void);
lwm2m_object_t *get_object_conn_s(void);
lwm2m_object_t *get_object_software_mgnt(void);
lwm2m_object_t *get_object_cell_nw_conn(void);
lwm2m_object_t *get_object_device_cap(void);
lwm2m_object_t *get_object_cell_id(void);

/* Each frees the object's instances; the caller frees the object. */
void clean_acl_ctrl_object(lwm2m_object_t *object);
void clean_apn_conn_object(lwm2m_object_t *object);
/* The clean-up of any standard object of the set by its id. */
void lwm2m_std_object_clean(lwm2m_object_t *object);

/* A value update from outside the object (an internal update the object's
 * write refuses with 4.05): objects 3, 4, 5, 7 and 10. The result code. */
uint8_t lwm2m_std_object_update(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data);

/* Restores persisted instances of software management, cell network
 * connectivity and device capability management: 0 or -1. */
int lwm2m_std_object_load(lwm2m_object_t *object);

#ifdef __cplusplus
}
#endif
