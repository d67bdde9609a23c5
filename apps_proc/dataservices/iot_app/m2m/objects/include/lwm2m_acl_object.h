/*
 * The Access Control object (2): one instance per protected object instance
 * (or object, instance id 65535) with its owner and the servers' rights,
 * kept in "/datatx/lwm2m/acl_obj_pr" as 34-byte records at instance id x
 * 34. The engine's access checks read the instances through the context's
 * cache that this object keeps current.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_object_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_ACL_OBJ_FILE "/datatx/lwm2m/acl_obj_pr"
#define LWM2M_ACL_OBJ_RECORD 34
/* ACL entries one record holds. */
#define LWM2M_ACL_OBJ_ENTRIES 4

/* The object with an empty instance list, or null without memory. */
lwm2m_object_t *get_object_acl(void);
/* Frees every instance and its entries; the caller frees the object. */
void clean_acl_ctrl_object(lwm2m_object_t *object);
/* Fills the instance list from the file: 0, or -1 (no file, a short
 * record, no memory: the object stays empty). */
int load_ac_persistent_info(lwm2m_object_t *object);
/* Writes the instance's record with the live flag: 0 or -1. */
int store_ac_persistent_info(const lwm2m_acl_instance_t *instance, uint8_t live);

#ifdef __cplusplus
}
#endif
