/*
 * The LwM2M engine's client context: end-point names, the bootstrap and
 * registration server records, the objects the client exposes, the
 * observed entries and the access-control cache; and the calls that
 * create, configure, step and close it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_client.h"
#include "lwm2m_data.h"
#include "lwm2m_link.h"
#include "lwm2m_list.h"
#include "lwm2m_uri.h"
#include "timer.h"
#include "zvapi_coap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results (`lwm2m_result`), in CoAP code form. */
#define LWM2M_RESULT_OK 0
#define LWM2M_RESULT_BAD_REQUEST 128        /* 4.00 */
#define LWM2M_RESULT_NOT_FOUND 132          /* 4.04 */
#define LWM2M_RESULT_NOT_ACCEPTABLE 134     /* 4.06 */
#define LWM2M_RESULT_INTERNAL_ERROR 160     /* 5.00 */
#define LWM2M_RESULT_UNAVAILABLE 163        /* 5.03 */

typedef enum lwm2m_client_state {
    STATE_INITIAL = 0,
    STATE_BOOTSTRAP_REQUIRED = 1,
    STATE_BOOTSTRAPPING = 2,
    STATE_REGISTER_REQUIRED = 3,
    STATE_REGISTERING = 4,
    STATE_READY = 5,
} lwm2m_client_state;

typedef enum lwm2m_server_status {
    STATE_DEREGISTERED = 0,
    STATE_REG_PENDING = 1,
    STATE_REGISTERED = 2,
    STATE_REG_FAILED = 3,
    STATE_REG_UPDATE_PENDING = 4,
    STATE_DEREG_PENDING = 5,
    STATE_BS_HOLD_OFF = 6,
    STATE_BS_INITIATED = 7,
    STATE_BS_PENDING = 8,
    STATE_BS_FINISHED = 9,
    STATE_BS_FAILED = 10,
    STATE_REG_CONN_RETRYING = 11,
    STATE_REG_RETRYING = 12,
    STATE_BS_CONN_RETRYING = 13,
    STATE_BS_RETRYING = 14,         /* waiting to resend the Bootstrap-Request */
} lwm2m_server_status;

/* Well-known object ids. */
#define LWM2M_SECURITY_OBJECT_ID 0
#define LWM2M_SERVER_OBJECT_ID 1
#define LWM2M_ACL_OBJECT_ID 2
#define LWM2M_DEVICE_OBJECT_ID 3
#define LWM2M_LOCATION_OBJECT_ID 6

/* One bootstrap or registration server (zero-filled at creation). */
typedef struct lwm2m_server_t {
    struct lwm2m_server_t *next;
    uint16_t shortID;               /* list key */
    uint16_t secObjInstID;          /* security_instance_id: the Security instance describing it */
    float version;                  /* 1.0 or 1.1; 0 until known */
    uint32_t lifetime;              /* seconds; a bootstrap server's hold-off */
    uint32_t registration;          /* registration_time: the last registration attempt, seconds */
    uint8_t binding;                /* U 1, S 2, Q 4, N 8, T 16 */
    uint8_t preferredTransport;
    int32_t apnLink;                /* object link, -1 none */
    void *connection;               /* the client's connection; non-null while connected */
    uint8_t ip_family_used;         /* 2, 3 or 11 */
    uint8_t status;                 /* lwm2m_server_status */
    char *location;                 /* registration location, owned */
    uint8_t disabled;
    uint8_t updateFlags;
    uint32_t disableTimeout;
    uint32_t disabledAt;
    uint8_t notificationStoring;
    uint8_t delete_pending;         /* dropped at the next list refresh */
    uint32_t retryStart;            /* seconds */
    uint32_t retryTimeout;          /* seconds */
    timer_client timer;             /* registration retry, one-shot */
    zvapi_Coap_Session_Hdl_t sessionH;
    uint32_t defaultPmin;
    uint32_t defaultPmax;
    uint8_t isBootstrapped;
    uint16_t registeredMirror;
    uint8_t fallback10;
    uint8_t lastResponse;
    uint32_t nextCycle;             /* next_cycle_time: no registration cycle before it, seconds */
    uint8_t apn_class;
    uint8_t ip_family;              /* 2, 3, 4 dual or 11 */
    uint8_t ipv6_failed;            /* the connection code gave up on IPv6 */
    uint32_t hold_off_end;          /* seconds */
    uint32_t bs_activity;           /* seconds: the bootstrap server's last command */
    lwm2m_list_t *registered_ext_objects;
    lwm2m_list_t *registering_ext_objects;
    uint8_t update_for_notifications;   /* an Update was asked for queued notifications */
} lwm2m_server_t;

typedef lwm2m_server_t lwm2m_server_info_t;

/* An object of the client (the engine uses the link and the id). */
typedef uint8_t (*lwm2m_read_op)(uint16_t instance_id, int *count, lwm2m_data_t **data,
                                 struct lwm2m_object_t *object);
typedef uint8_t (*lwm2m_write_op)(uint16_t instance_id, int count, lwm2m_data_t *data,
                                  struct lwm2m_object_t *object);
typedef uint8_t (*lwm2m_execute_op)(uint16_t instance_id, uint16_t resource_id, uint8_t *buffer,
                                    int length, struct lwm2m_object_t *object);
typedef uint8_t (*lwm2m_create_op)(uint16_t instance_id, int count, lwm2m_data_t *data,
                                   struct lwm2m_object_t *object);
typedef uint8_t (*lwm2m_delete_op)(uint16_t instance_id, struct lwm2m_object_t *object);
typedef uint8_t (*lwm2m_discover_op)(uint16_t instance_id, int *count, lwm2m_data_t **data,
                                     struct lwm2m_object_t *object);
typedef uint8_t (*lwm2m_value_op)(uint16_t instance_id, lwm2m_data_t *data, struct lwm2m_object_t *object);

typedef struct lwm2m_object_t {
    struct lwm2m_object_t *next;
    uint16_t objID;
    lwm2m_list_t *instanceList;
    lwm2m_read_op read_op;
    lwm2m_write_op write_op;
    lwm2m_execute_op execute_op;
    lwm2m_create_op create_op;
    lwm2m_delete_op delete_op;
    lwm2m_discover_op discover_op;
    void *userData;
    lwm2m_value_op set_value_op;
    lwm2m_value_op get_value_op;
    void *objData;
} lwm2m_object_t;

/* A server watching an observed URI. */
typedef struct lwm2m_watcher_t {
    struct lwm2m_watcher_t *next;
    uint16_t id;
    lwm2m_server_t *server;
    lwm2m_attributes_t *parameters;   /* owned, may be null */
    uint8_t token[8];
    uint8_t tokenLen;
    uint8_t active;
    uint32_t lastTime;
    uint32_t counter;
    uint8_t update;                   /* the value may have changed since the last notification */
    uint16_t format;                  /* content format of the notifications */
    uint16_t lastMid;                 /* message id of the last notification sent */
    union {
        int64_t asInteger;
        double asFloat;
    } lastValue;                      /* last notified value of an integer or float resource */
    uint8_t pmin_wait_count;          /* whole minimum periods passed without a notification */
    uint8_t pending_count;            /* notifications of this watcher waiting to be sent */
} lwm2m_watcher_t;

typedef struct lwm2m_observed_t {
    struct lwm2m_observed_t *next;
    uint16_t id;
    lwm2m_uri_t uri;
    lwm2m_watcher_t *watcherList;
} lwm2m_observed_t;

/* Access-control rights bits of an entry. */
#define LWM2M_ACL_READ 1u
#define LWM2M_ACL_WRITE 2u
#define LWM2M_ACL_EXECUTE 4u
#define LWM2M_ACL_DELETE 8u

/* An access-control entry: a server's rights. */
typedef struct lwm2m_acl_entry_t {
    struct lwm2m_acl_entry_t *next;
    uint16_t short_server_id;
    uint16_t rights;
} lwm2m_acl_entry_t;

/* An instance of the access-control object. */
typedef struct lwm2m_acl_instance_t {
    struct lwm2m_acl_instance_t *next;
    uint16_t id;
    uint16_t object_id;           /* the governed object instance */
    uint16_t instance_id;         /* 0xFFFF: the object itself */
    uint16_t owner;               /* short server id */
    lwm2m_acl_entry_t *entries;
} lwm2m_acl_instance_t;

typedef struct lwm2m_context_t {
    uint8_t state;                          /* lwm2m_client_state */
    char *endpoint_name;
    char *bootstrap_endpoint_name;
    char *msisdn;
    char *alt_path;
    lwm2m_server_t *bootstrap_server_list;
    lwm2m_server_t *server_list;
    lwm2m_object_t *object_list;
    lwm2m_observed_t *observed_list;
    void *transaction_list;
    uint16_t next_mid;
    lwm2m_acl_instance_t *acl_instance_list;
    lwm2m_acl_instance_t *acl_first_instance;
    lwm2m_server_t *active_bootstrap_server;
    uint16_t active_server_id;
    uint32_t bootstrap_discover_time;
    carrier_apn_cfg_t *carrier_apn_cfg_list;    /* the APN records the calls use */
    carrier_apn_cfg_t *factory_apn_cfg_list;    /* as the configuration gave them; the records in
                                                   use are derived from these at every refresh */
    uint16_t bootstrap_apn_server_id;       /* the registration server that can use the bootstrap
                                               APN's call, 0 none (bootstrap_server_apn_info_match) */
    void *ext_objects;
    void *user_data;
    uint32_t rebootstrap_time;              /* no new bootstrap before this */
    void *psm_context;
    void *reply_box;                        /* replies waiting for the client thread */
} lwm2m_context_t;

/* ---- context, objects and server lists -------------------------------- */
lwm2m_context_t *lwm2m_init(void *user_data);
/* 0; 128 for a bad argument, a missing object 0, 1 or 3, a set object list
 * or a bad alternate path; 160 when the path cannot be copied. */
int lwm2m_configure(lwm2m_context_t *context, const char *alt_path, uint16_t count, lwm2m_object_t *objects[]);
/* 0; 128 null; 134 id already listed; else the update request's result. */
int lwm2m_add_object(lwm2m_context_t *context, lwm2m_object_t *object);
/* 0; 128 null context; 132 absent. The caller keeps the object. */
int lwm2m_remove_object(lwm2m_context_t *context, uint16_t object_id);
int lwm2m_server_count(lwm2m_context_t *context);
void lwm2m_deregister(lwm2m_context_t *context);
void lwm2m_close_servers_context(lwm2m_context_t *context);
void lwm2m_release_server_session(lwm2m_server_t *server);
void lwm2m_close(lwm2m_context_t *context);
int prv_refreshServerList(lwm2m_context_t *context);
void prv_deleteServer(lwm2m_server_t *server, lwm2m_context_t *context);
void prv_deleteServerList(lwm2m_context_t *context);
void prv_deleteBootstrapServerList(lwm2m_context_t *context);
void prv_deleteObservedList(lwm2m_context_t *context);
void remove_observed_for_server(lwm2m_server_t *server, lwm2m_context_t *context);
void update_acl_for_removed_server(lwm2m_server_t *server, lwm2m_context_t *context);
/* Sets both engine flags of the client record. */
void reset_global_flags(uint8_t value);

/* ---- the client state machine ----------------------------------------- */
/* One pass of the client through bootstrap and registration; lowers
 * *timeout (seconds) to when it next needs to run. 0; 128 a null argument
 * or no bootstrap server where one is needed; 160 a server could not be
 * connected; 163 the lists, names or data calls failed; else the
 * registration step's failure. */
int lwm2m_step(lwm2m_context_t *context, uint32_t *timeout);
#define LWM2M_ADDRESS_TEXT_MAX 48
/* The address of the server over its carrier APN's data call as text into
 * address (LWM2M_ADDRESS_TEXT_MAX bytes), and the server's APN class and families set: 0, or
 * 128 when the server has no APN record or its call has no address. */
int get_ip_for_carrier_apn_cfg(carrier_apn_cfg_t *carrier_list, lwm2m_server_t *server, char *address);

/* ---- registration retries and end-point names -------------------------- */
/* End-point name kinds. */
#define LWM2M_EP_NAME_IMEI_MSISDN 7
#define LWM2M_EP_NAME_IMEI_IMSI 8
#define LWM2M_EP_NAME_IMEI_IMSI_PLAIN 9
#define LWM2M_EP_NAME_MAX 48

/* Schedules the server's next registration attempt, each wait the previous
 * one times REG_RETRY_EXPONENT, until the previous wait reached
 * REG_RETRY_MAXTIMEOUT; then STATE_REG_FAILED with the next cycle
 * WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE on. */
void trigger_retry(lwm2m_server_t *server);
/* The end-point name of a kind in a new 48-byte buffer (lwm2m_free), from
 * the modem's IMEI and the context's MSISDN or the SIM's IMSI; null when an
 * identity is missing. */
char *prv_get_end_point_name(lwm2m_context_t *context, uint8_t kind);
/* Builds the context's MSISDN and both end-point names once: nothing while
 * the names-ready flag is set; else the flag is set and the names built.
 * 0, or 163 when a name could not be built (not tried again until the flag
 * is cleared). */
int lwm2m_populate_endpoint_names(lwm2m_context_t *context);

#ifdef __cplusplus
}
#endif
