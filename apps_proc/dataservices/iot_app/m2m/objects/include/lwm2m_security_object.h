/*
 * The Security object (0): one instance per server account, kept in
 * "/datatx/lwm2m/security_obj_pr" (386-byte records at instance id x 386).
 * Keys and certificates never reach that file: they stay in the instance
 * until the secure store has taken them, and the record keeps the names
 * they were stored under.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_object_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SECURITY_OBJ_FILE "/datatx/lwm2m/security_obj_pr"
#define LWM2M_SECURITY_OBJ_RECORD 386
#define LWM2M_SECURITY_OBJ_TAG "M2M_Pr_SObj_V12"

/* Security modes (resource 2). */
#define LWM2M_SECURITY_MODE_PSK 0
#define LWM2M_SECURITY_MODE_RPK 1
#define LWM2M_SECURITY_MODE_CERT 2
#define LWM2M_SECURITY_MODE_NONE 3

typedef struct security_instance_t {
    struct security_instance_t *next;
    uint16_t instanceId;
    char *uri;                          /* resource 0, or null */
    uint8_t isBootstrap;                /* resource 1 */
    uint8_t securityMode;               /* resource 2 */
    char credentialName[64];            /* stored client credential */
    uint8_t *publicIdentity;            /* resource 3 */
    uint16_t publicIdLen;
    char serverCertName[64];            /* stored server certificate */
    uint8_t *serverPublicKey;           /* resource 4 */
    uint16_t serverPublicKeyLen;
    uint8_t *secretKey;                 /* resource 5 */
    uint16_t secretKeyLen;
    uint16_t shortID;                   /* resource 10 */
    uint32_t clientHoldOffTime;         /* resource 11 */
    char *smsNumber;                    /* resource 9 */
    uint16_t smsNumberLen;
    lwm2m_obj_custom_t custom;          /* 0: 10 for a bootstrap account, 1: is-bootstrapped */
    uint8_t storageState;               /* 0 not stored, 1 preloaded, 2 from the network */
} security_instance_t;

lwm2m_object_t *get_object_security(void);
void clean_security_object(lwm2m_object_t *object);
int load_security_persistent_info(lwm2m_object_t *object);
int store_security_persistent_info(security_instance_t *instance, int in_use);
int dump_security_persistent_info(lwm2m_object_t *object);

/* Hands the instance's credentials to the secure store when the client
 * has a context, and frees the keys once the store took them: 0 when
 * nothing is left to hand over, -1 when they are still held. */
int lwm2m_security_hand_over(security_instance_t *instance);

uint8_t prv_security_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object,
                          const lwm2m_obj_call_t *call);
uint8_t prv_security_write(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object,
                           const lwm2m_obj_call_t *call);
uint8_t prv_security_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object);
uint8_t prv_security_delete(uint16_t instance_id, lwm2m_object_t *object);

/* A new heap copy of the instance's URI (lwm2m_free), or null. */
char *get_server_uri(lwm2m_object_t *object, uint16_t instance_id);
int get_serverobj_isbootstrapped(lwm2m_object_t *object, uint16_t instance_id);
void update_security_isbootstrap_flag(lwm2m_object_t *object);
void update_isbootstrap_feild_for_security_instance(lwm2m_object_t *object, uint16_t instance_id);

#ifdef __cplusplus
}
#endif
