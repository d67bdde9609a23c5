/*
 * The application interface as the engine asks it: what an application
 * stored for URIs of the objects it owns, and the client events it hears.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_link.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Client events told to the applications. */
#define LWM2M_CLIENT_EVENT_BS_REQUIRED 1
#define LWM2M_CLIENT_EVENT_BS_COMPLETED 2
#define LWM2M_CLIENT_EVENT_REG_COMPLETED 4
#define LWM2M_CLIENT_EVENT_REG_FAILED 5
#define LWM2M_CLIENT_EVENT_REBOOTSTRAPPING 8

/* Tells every registered application the client event. */
void lwm2m_notify_client_state(uint8_t event);

/* Calls visit for every object of every registered application, with the
 * instance ids the application created. */
typedef void (*lwm2m_app_object_visit)(void *arg, uint16_t object_id, const uint16_t *instances, uint16_t count);
void lwm2m_app_visit_objects(lwm2m_app_object_visit visit, void *arg);

/* The attributes an application stored for the URI, or null. */
lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *uri);

/* Object-info records: what the applications and the objects exchange
 * through set value, get value and observe notifications. A resource
 * info is zeroed when made; its buffer, when it has one, is its own. */
typedef struct lwm2m_resource_info {
    struct lwm2m_resource_info *next;
    uint16_t resource_ID;
    uint8_t type;                    /* the lwm2m_data_t type codes */
    union {
        struct {
            uint32_t length;
            uint8_t *buffer;
        } asBuffer;                  /* string, opaque */
        int64_t asInteger;
        uint8_t asBoolean;
        uint32_t asObjLink;
        struct {
            uint32_t count;
            struct lwm2m_data_t *array;
        } asChildren;                /* multiple resource */
    } value;
    /* Block-wise write of a package: the request's Block1 fields. */
    struct {
        uint8_t more;
        uint32_t num;
        uint16_t size;
        uint32_t offset;
        uint32_t total;
    } block;
} lwm2m_resource_info;

typedef struct lwm2m_instance_info {
    struct lwm2m_instance_info *next;
    uint16_t instance_ID;
    uint16_t no_resources;
    lwm2m_resource_info *resource_info;
} lwm2m_instance_info;

typedef struct lwm2m_object_info {
    struct lwm2m_object_info *next;
    uint16_t object_ID;
    uint16_t no_instances;
    lwm2m_instance_info *id_info;
} lwm2m_object_info;

/* Observe-notification kinds told to the applications. */
#define LWM2M_NOTIFY_OBSERVE 7

/* Passes the record to every registered application observing (kind,
 * object, instance, resource); the caller keeps the record. */
void lwm2m_notify_app_observe(uint8_t kind, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
                              lwm2m_object_info *info);

#ifdef __cplusplus
}
#endif
