/*
 * The Server object (1): one instance per LwM2M server account, kept in
 * "/datatx/lwm2m/server_obj_pr" (100-byte records at instance id x 100).
 * Writes go through to the engine's record of the server and hand work to
 * registration through the pending server changes.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_object_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SERVER_OBJ_FILE "/datatx/lwm2m/server_obj_pr"
#define LWM2M_SERVER_OBJ_RECORD 100
#define LWM2M_APN_LINK_NONE 0xFFFFFFFFu

/* Client event told to the applications when a server changed the lifetime. */
#define LWM2M_CLIENT_EVENT_LIFETIME_UPDATED 14

/* Pending server-change bits (the server record's updateFlags). */
#define LWM2M_SERVER_PENDING_LIFETIME 0x01u
#define LWM2M_SERVER_PENDING_BINDING 0x02u
#define LWM2M_SERVER_PENDING_DISABLE 0x04u
#define LWM2M_SERVER_PENDING_UPDATE 0x08u
#define LWM2M_SERVER_PENDING_APN 0x20u

typedef struct lwm2m_server_pending_t {
    uint8_t bits;
    uint16_t short_server_id;
} lwm2m_server_pending_t;
/* The client's pending server changes. */
lwm2m_server_pending_t *lwm2m_server_pending(void);

typedef struct server_instance_t {
    struct server_instance_t *next;
    uint16_t instanceId;
    uint16_t shortServerId;
    uint32_t lifetime;
    uint32_t defaultMinPeriod;
    uint32_t defaultMaxPeriod;
    uint32_t disableTimeout;
    uint8_t storing;
    char binding[5];
    uint32_t apnLink;
    uint8_t trigger;
    char preferredTransport[2];
    uint8_t updateWithTransport;
    char transport;
    lwm2m_obj_custom_t custom;        /* 0 is-registered, 1 hold-off */
} server_instance_t;

lwm2m_object_t *get_object_server(void);
void clean_server_object(lwm2m_object_t *object);
int load_server_persistent_info(lwm2m_object_t *object);
int store_server_persistent_info(const server_instance_t *instance, int in_use);

/* The handlers with their call arguments (the object's plain operations
 * call them with lwm2m_obj_server_call()). */
uint8_t prv_server_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object,
                        const lwm2m_obj_call_t *call);
uint8_t prv_server_write(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object,
                         const lwm2m_obj_call_t *call);
uint8_t prv_server_execute(uint16_t instance_id, uint16_t resource_id, const uint8_t *argument, int length,
                           lwm2m_object_t *object);
uint8_t prv_server_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object,
                          const lwm2m_obj_call_t *call);
uint8_t prv_server_delete(uint16_t instance_id, lwm2m_object_t *object);

void update_isRegistered_for_server(lwm2m_object_t *object, uint16_t short_server_id, uint16_t value);
void update_hold_off_time_for_server(lwm2m_object_t *object, uint16_t short_server_id, uint16_t value);

#ifdef __cplusplus
}
#endif
