/*
 * The LwM2M application interface ("zvapi_lwm2m"): applications in the image
 * and in user modules register for a handle, own instances of their own
 * objects and of objects 5, 9, 10, 11 and 15, read and set standard
 * resources, observe standard objects, get the servers' requests on their
 * objects and the client's events, answer with messages they encode, and
 * read or change server lifetimes.
 *
 * Second-generation calls (names ending in _v2) use 16-bit instance and
 * resource ids; the first generation 8-bit ones. Every call answers a
 * zvapi_Status_t.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_data.h"
#include "lwm2m_link.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZVAPI_STATUS_DEFINED
#define ZVAPI_STATUS_DEFINED
typedef int32_t zvapi_Status_t;
#define ZVAPI_OK 0
#define ZVAPI_ERROR (-1)
#define ZVAPI_ERR_INVALID_PARAM (-2)
#define ZVAPI_ERR_NO_MEMORY (-3)
#define ZVAPI_ERR_NO_ENTRY (-7)
#define ZVAPI_ERR_NOT_SUPPORTED (-8)
#define ZVAPI_ERR_EXISTS (-12)
#define ZVAPI_ERR_NOT_INITIALIZED (-13)
#define ZVAPI_ERR_DEPRECATED (-14)
#define ZVAPI_ERR_NOT_AWAKE (-15)
#endif

typedef uint32_t zvapi_Net_LWM2M_App_Handle_t;

/* Id presence bits of records and references. */
#define ZVAPI_LWM2M_OBJECT_ID_E 0x01
#define ZVAPI_LWM2M_INSTANCE_ID_E 0x02
#define ZVAPI_LWM2M_RESOURCE_ID_E 0x04
#define ZVAPI_LWM2M_RESOURCE_INSTANCE_ID_E 0x08

/* Request types (msg_type of a server request record). */
typedef enum lwm2m_request_type {
    ZVAPI_LWM2M_READ_REQ = 1,
    ZVAPI_LWM2M_WRITE_REPLACE_REQ = 2,
    ZVAPI_LWM2M_WRITE_PARTIAL_UPDATE_REQ = 3,
    ZVAPI_LWM2M_WRITE_ATTR_REQ = 4,
    ZVAPI_LWM2M_DISCOVER_REQ = 5,
    ZVAPI_LWM2M_EXECUTE_REQ = 6,
    ZVAPI_LWM2M_DELETE_REQ = 7,
    ZVAPI_LWM2M_OBSERVE_REQ = 8,
    ZVAPI_LWM2M_CANCEL_OBSERVE_REQ = 9,
    ZVAPI_LWM2M_ACK_MSG = 10,
    ZVAPI_LWM2M_INTERNAL_CLIENT_IND = 11,
    ZVAPI_LWM2M_CREATE_REQ = 12,
    ZVAPI_LWM2M_DELETE_ALL_REQ = 13,
} lwm2m_request_type;

/* Client events (event of a type-11 record). */
typedef enum lwm2m_client_event {
    ZVAPI_LWM2M_STATE_INITIAL_E = 0,
    ZVAPI_LWM2M_BOOTSTRAP_REQUIRED_E = 1,
    ZVAPI_LWM2M_BOOTSTRAP_COMPLETED_E = 2,
    ZVAPI_LWM2M_REGISTRATION_COMPLETED_E = 4,
    ZVAPI_LWM2M_REGISTRATION_FAILED_E = 5,
    ZVAPI_LWM2M_REBOOT_E = 6,
    ZVAPI_LWM2M_FACTORY_RESET_E = 7,
    ZVAPI_LWM2M_REBOOTSTRAPPING_E = 8,
    ZVAPI_LWM2M_TX_MSG_FAILED_E = 9,
    ZVAPI_LWM2M_RX_MSG_FAILED_E = 10,
    ZVAPI_LWM2M_SLEEP_E = 11,
    ZVAPI_LWM2M_WAKEUP_E = 12,
    ZVAPI_LWM2M_CLIENT_RESET_E = 13,
    ZVAPI_LWM2M_LIFETIME_UPDATE_E = 14,
    ZVAPI_LWM2M_EVENT_MAX_E = 16,
} lwm2m_client_event;

/* Bytes of a token: the request's (at most 8) and the short server id. */
#define ZVAPI_LWM2M_TOKEN_MAX 10

/* What an application's request callback gets; also known as lwm2m_app_request_record. */
typedef struct zvapi_Net_LWM2M_Server_Request_t {
    uint8_t msg_type;            /* lwm2m_request_type */
    uint8_t obj_mask;            /* ZVAPI_LWM2M_*_ID_E */
    uint16_t object_ID;
    uint16_t instance_ID;
    uint16_t resource_ID;
    uint16_t resource_instance_ID;
    uint8_t token_len;
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX];
    uint32_t msg_id;
    uint16_t content_type;       /* the request's format (Accept for a GET with one) */
    uint32_t payload_len;
    uint8_t *payload;
    lwm2m_attributes_t *attributes;   /* Write-Attributes, else null */
    uint8_t event;               /* type 11: lwm2m_client_event */
} zvapi_Net_LWM2M_Server_Request_t;

typedef int32_t (*zvapi_Net_LWM2M_App_CB_t)(zvapi_Net_LWM2M_App_Handle_t handle,
                                            zvapi_Net_LWM2M_Server_Request_t *request, void *user_value);

/* The object-info records (lwm2m_object_info, lwm2m_instance_info,
 * lwm2m_resource_info). Values of a standard resource (second generation; the first generation
 * has the same records with 8-bit ids and counts, _v1 below). */
typedef struct zvapi_Net_LWM2M_Resource_Info_t {
    struct zvapi_Net_LWM2M_Resource_Info_t *next;
    uint16_t resource_ID;
    uint8_t type;                /* lwm2m_data_t types 3..9 */
    lwm2m_data_t value;          /* the value as the engine keeps it */
    /* A block-wise write of a package: the request's Block1 fields, and
     * the bytes received up to the end of this block. */
    struct {
        uint8_t more;
        uint32_t num;
        uint16_t size;
        uint32_t offset;
        uint32_t total;
    } block;
} zvapi_Net_LWM2M_Resource_Info_t;

typedef struct zvapi_Net_LWM2M_Instance_Info_v2_t {
    struct zvapi_Net_LWM2M_Instance_Info_v2_t *next;
    uint16_t instance_ID;
    uint16_t no_resources;
    zvapi_Net_LWM2M_Resource_Info_t *resource_info;
} zvapi_Net_LWM2M_Instance_Info_v2_t;

typedef struct zvapi_Net_LWM2M_Object_Info_v2_t {
    struct zvapi_Net_LWM2M_Object_Info_v2_t *next;
    uint16_t object_ID;
    uint16_t no_instances;
    zvapi_Net_LWM2M_Instance_Info_v2_t *instance_info;
} zvapi_Net_LWM2M_Object_Info_v2_t;

typedef struct zvapi_Net_LWM2M_Instance_Info_t {
    struct zvapi_Net_LWM2M_Instance_Info_t *next;
    uint8_t instance_ID;
    uint8_t no_resources;
    zvapi_Net_LWM2M_Resource_Info_t *resource_info;
} zvapi_Net_LWM2M_Instance_Info_t;

typedef struct zvapi_Net_LWM2M_Object_Info_t {
    struct zvapi_Net_LWM2M_Object_Info_t *next;
    uint16_t object_ID;
    uint8_t no_instances;
    zvapi_Net_LWM2M_Instance_Info_t *instance_info;
} zvapi_Net_LWM2M_Object_Info_t;

/* Entries of observe, cancel, delete and get requests. */
typedef struct zvapi_Net_LWM2M_Id_Info_v2_t {
    struct zvapi_Net_LWM2M_Id_Info_v2_t *next;
    uint8_t id_set;              /* 1 object, 2 instance, 4 resource */
    uint16_t object_ID;
    uint16_t instance_ID;
    uint16_t resource_ID;
} zvapi_Net_LWM2M_Id_Info_v2_t;

typedef struct zvapi_Net_LWM2M_Obj_Info_v2_t {
    uint16_t no_object_info;
    zvapi_Net_LWM2M_Id_Info_v2_t *id_info;
} zvapi_Net_LWM2M_Obj_Info_v2_t;

typedef struct zvapi_Net_LWM2M_Id_Info_t {
    struct zvapi_Net_LWM2M_Id_Info_t *next;
    uint8_t id_set;
    uint16_t object_ID;
    uint8_t instance_ID;
    uint8_t resource_ID;
} zvapi_Net_LWM2M_Id_Info_t;

typedef struct zvapi_Net_LWM2M_Obj_Info_t {
    uint8_t no_object_info;
    zvapi_Net_LWM2M_Id_Info_t *id_info;
} zvapi_Net_LWM2M_Obj_Info_t;

/* Observation callbacks. The second generation gets a copy of the values
 * and a status word to set (0 success); the first generation answers. */
typedef int32_t (*zvapi_Net_LWM2M_Observe_CB_t)(zvapi_Net_LWM2M_App_Handle_t handle,
                                                zvapi_Net_LWM2M_Object_Info_t *info);
typedef void (*zvapi_Net_LWM2M_Observe_CB_v2_t)(zvapi_Net_LWM2M_App_Handle_t handle,
                                                zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status);

/* What an application sends; also known as lwm2m_app_send_record. */
typedef struct zvapi_Net_LWM2M_App_Message_t {
    uint8_t msg_type;            /* 1 response, 2 notification, 3 response to a Create */
    uint8_t obj_mask;            /* ZVAPI_LWM2M_*_ID_E, not 0 */
    uint16_t object_ID;
    uint16_t instance_ID;
    uint16_t resource_ID;
    uint16_t resource_instance_ID;
    uint8_t status_code;         /* class << 5 | detail, 69 for 2.05 */
    uint8_t confirmable;         /* 1 CON, 0 NON */
    uint8_t token_len;           /* the request's token length + 2 */
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX];   /* token, then the short server id */
    uint32_t observe_seq;
    uint16_t msg_id;             /* written back: a sent notification's message id */
    uint16_t content_format;
    uint32_t payload_len;
    uint8_t *payload;
} zvapi_Net_LWM2M_App_Message_t;

/* An object reference of the encoder and decoder. */
typedef struct zvapi_Net_LWM2M_Uri_t {
    uint8_t flag;                /* ZVAPI_LWM2M_*_ID_E */
    uint16_t object_ID;
    uint16_t instance_ID;
    uint16_t resource_ID;
    uint16_t resource_instance_ID;
} zvapi_Net_LWM2M_Uri_t;

/* Write attributes of an application's object for link-format answers. */
typedef struct zvapi_Net_LWM2M_Attributes_t {
    uint8_t flag;                /* ZVAPI_LWM2M_*_ID_E of the URI */
    uint16_t object_ID;
    uint16_t instance_ID;
    uint16_t resource_ID;
    uint8_t set_attr_mask;       /* 1 pmin, 2 pmax, 4 gt, 8 lt, 16 st */
    uint8_t clr_attr_mask;
    uint32_t minPeriod;
    uint32_t maxPeriod;
    double greaterThan;
    double lessThan;
    double step;
    struct zvapi_Net_LWM2M_Attributes_t *next;
} zvapi_Net_LWM2M_Attributes_t;

/* Content formats of the encoder and decoder. */
#define ZVAPI_LWM2M_FORMAT_TEXT 0
#define ZVAPI_LWM2M_FORMAT_LINK 40
#define ZVAPI_LWM2M_FORMAT_OPAQUE 42
#define ZVAPI_LWM2M_FORMAT_TLV 11542
#define ZVAPI_LWM2M_FORMAT_JSON 11543

/* Configuration of the client by an application. */
typedef struct zvapi_Net_LWM2M_Config_Data_t {
    int type;                    /* 3 bootstrap information, 4 start, 5 restart, 6 deregister and restart, 7 factory reset */
    void *data;                  /* type 3: lwm2m_client_config_req_t */
} zvapi_Net_LWM2M_Config_Data_t;

/* ---- registry ------------------------------------------------------------ */
zvapi_Status_t zvapi_Net_LWM2M_Register_App(zvapi_Net_LWM2M_App_Handle_t *handle);
zvapi_Status_t zvapi_Net_LWM2M_Register_App_Cb(zvapi_Net_LWM2M_App_Handle_t *handle, void *user_value,
                                               zvapi_Net_LWM2M_App_CB_t request_cb);
zvapi_Status_t zvapi_Net_LWM2M_DeRegister_App(zvapi_Net_LWM2M_App_Handle_t handle);

/* ---- observations of standard objects ------------------------------------ */
zvapi_Status_t zvapi_Net_LWM2M_Observe(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Observe_CB_t cb,
                                       zvapi_Net_LWM2M_Obj_Info_t *observe_info);
zvapi_Status_t zvapi_Net_LWM2M_Observe_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Observe_CB_v2_t cb,
                                          zvapi_Net_LWM2M_Obj_Info_v2_t *observe_info);
zvapi_Status_t zvapi_Net_LWM2M_Cancel_Observe(zvapi_Net_LWM2M_App_Handle_t handle,
                                              zvapi_Net_LWM2M_Obj_Info_t *observe_info);
zvapi_Status_t zvapi_Net_LWM2M_Cancel_Observe_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                                 zvapi_Net_LWM2M_Obj_Info_v2_t *observe_info);

/* ---- object instances and values ----------------------------------------- */
zvapi_Status_t zvapi_Net_LWM2M_Create_Object_Instance(zvapi_Net_LWM2M_App_Handle_t handle,
                                                      zvapi_Net_LWM2M_Object_Info_t *info);
zvapi_Status_t zvapi_Net_LWM2M_Create_Object_Instance_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                                         zvapi_Net_LWM2M_Object_Info_v2_t *info);
zvapi_Status_t zvapi_Net_LWM2M_Delete_Object_Instance(zvapi_Net_LWM2M_App_Handle_t handle,
                                                      zvapi_Net_LWM2M_Obj_Info_t *request);
zvapi_Status_t zvapi_Net_LWM2M_Delete_Object_Instance_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                                         zvapi_Net_LWM2M_Obj_Info_v2_t *request);
/* The values go to *info (free with zvapi_Net_LWM2M_Free_Object_Info[_v2]
 * for applications in the image; a module frees them from its pool). */
zvapi_Status_t zvapi_Net_LWM2M_Get(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Obj_Info_t *request,
                                   zvapi_Net_LWM2M_Object_Info_t **info);
zvapi_Status_t zvapi_Net_LWM2M_Get_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Obj_Info_v2_t *request,
                                      zvapi_Net_LWM2M_Object_Info_v2_t **info);
zvapi_Status_t zvapi_Net_LWM2M_Set(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_t *info);
zvapi_Status_t zvapi_Net_LWM2M_Set_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_v2_t *info);
void zvapi_Net_LWM2M_Free_Object_Info(zvapi_Net_LWM2M_Object_Info_t *info);
void zvapi_Net_LWM2M_Free_Object_Info_v2(zvapi_Net_LWM2M_Object_Info_v2_t *info);

/* ---- messages and payloads ----------------------------------------------- */
zvapi_Status_t zvapi_Net_LWM2M_Send_Message(zvapi_Net_LWM2M_App_Handle_t handle,
                                            zvapi_Net_LWM2M_App_Message_t *message);
zvapi_Status_t zvapi_Net_LWM2M_Encode_App_Payload(zvapi_Net_LWM2M_Uri_t *obj_info, lwm2m_data_t *in_dec_data,
                                                  uint16_t in_dec_data_size,
                                                  zvapi_Net_LWM2M_Attributes_t *attributes, uint16_t format,
                                                  uint8_t **out_enc_data, uint32_t *out_enc_len);
zvapi_Status_t zvapi_Net_LWM2M_Encode_Data(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Uri_t *obj_info,
                                           lwm2m_data_t *in_dec_data, uint16_t in_dec_data_size,
                                           zvapi_Net_LWM2M_Attributes_t *attributes, uint16_t format,
                                           uint8_t **out_enc_data, uint32_t *out_enc_len);
zvapi_Status_t zvapi_Net_LWM2M_Decode_App_Payload(zvapi_Net_LWM2M_Uri_t *obj_info, uint8_t *in_enc_data,
                                                  uint32_t in_enc_data_len, uint16_t format,
                                                  lwm2m_data_t **out_dec_data, uint16_t *out_dec_data_size);
zvapi_Status_t zvapi_Net_LWM2M_Decode_Data(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Uri_t *obj_info,
                                           uint8_t *in_enc_data, uint32_t in_enc_data_len, uint16_t format,
                                           lwm2m_data_t **out_dec_data, uint16_t *out_dec_data_size);

/* ---- client and server settings ------------------------------------------ */
zvapi_Status_t zvapi_Net_LWM2M_Wakeup(zvapi_Net_LWM2M_App_Handle_t handle, uint8_t *msg_id, uint8_t msg_id_len);
zvapi_Status_t zvapi_Net_LWM2M_Default_Attribute_Info(zvapi_Net_LWM2M_App_Handle_t handle, uint16_t short_server_id,
                                                      uint32_t *min_period, uint32_t *max_period);
zvapi_Status_t zvapi_Net_LWM2M_Config_Client(zvapi_Net_LWM2M_App_Handle_t handle,
                                             zvapi_Net_LWM2M_Config_Data_t *config);
zvapi_Status_t zvapi_Net_LWM2M_Set_ServerLifeTime(zvapi_Net_LWM2M_App_Handle_t handle, const char *url,
                                                  uint32_t lifetime);
zvapi_Status_t zvapi_Net_LWM2M_Get_ServerLifeTime(zvapi_Net_LWM2M_App_Handle_t handle, const char *url,
                                                  uint32_t *lifetime);

/* ---- what the engine and the client's objects call ------------------------ */
/* Delivers a request, acknowledgement or client event to its applications. */
zvapi_Status_t lwm2m_client_application_notification(zvapi_Net_LWM2M_Server_Request_t *request);
/* Hands an observed standard resource's values to the applications that
 * observe it, its instance or its object: 1 when a callback reported
 * success, else 0. */
int lwm2m_notify_app_observe(uint8_t flags, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
                             zvapi_Net_LWM2M_Object_Info_v2_t *info);

/* The module-call handler of both LwM2M ranges (66307.. and 66338..). */
int32_t zvapi_lwm2m_txm(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                        uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);
/* Binds the handler to both ranges (the client application at its start):
 * 0, or -1 when a number was bound already. */
int lwm2m_app_module_bind(void);

#ifdef __cplusplus
}
#endif
