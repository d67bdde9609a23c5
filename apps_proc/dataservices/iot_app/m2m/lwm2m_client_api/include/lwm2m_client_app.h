/*
 * The LwM2M client application's own calls: its start-up record and thread,
 * its configuration files, provisioning from bootstrap.ini, the
 * registration-status file, the standard object set and what applications
 * and other threads ask of it (configuration, instances, value updates).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_data_t lwm2m_data_t;
typedef struct lwm2m_uri_t lwm2m_uri_t;

/* More signal bits of the client thread (the others are in lwm2m_client.h). */
#define LWM2M_CLIENT_SIG_RADIO_OFF 0x2u /* object 10's radio-off period written */
#define LWM2M_CLIENT_SIG_LOCATION_FETCH 0x4u
#define LWM2M_CLIENT_SIG_PAUSE 0x2000u
#define LWM2M_CLIENT_SIG_STEP_TIMER 0x4000u /* lwm2m_step_timer expired (wake-up only) */
#define LWM2M_CLIENT_SIG_SMS 0x8000u
#define LWM2M_CLIENT_SIG_IN_ROAMING 0x10000u
#define LWM2M_CLIENT_SIG_OUT_OF_ROAMING 0x20000u
#define LWM2M_CLIENT_SIG_BATTERY 0x100000u
#define LWM2M_CLIENT_SIG_REBOOT 0x200000u
#define LWM2M_CLIENT_SIG_SERVICE_UP 0x800000u
#define LWM2M_CLIENT_SIG_START 0x1000000u
#define LWM2M_CLIENT_SIG_LOCATION_READ 0x2000000u
#define LWM2M_CLIENT_SIG_RESTART 0x20000000u
#define LWM2M_CLIENT_SIG_REATTACH 0x40000000u
/* What process_signal waits for between steps. */
#define LWM2M_CLIENT_SIG_STEP_MASK 0x7E7DFFF6u

/* The standard objects of a life, in their array order. */
#define LWM2M_CLIENT_OBJECT_COUNT 13

/* ---- start-up and thread ------------------------------------------------ */
/* Start-up init (group 4): makes the "LWM2M" thread; 0 always. */
int lwm2m_client_start(void);
lwm2m_context_t *lwm2m_get_context(void);
/* The context's client state, 0 without a context. */
int lwm2m_get_client_state(void);
/* True while the application interface may register applications. */
int lwm2m_app_interface_ready(void);
zvrt_thread *lwm2m_get_thread_handle(void);
void lwm2m_print_status(lwm2m_context_t *ctx);
void process_signal(lwm2m_context_t *ctx, uint32_t timeout_s);
/* Ends the client life between two steps: a plain exit, a restart or a
 * factory reset (the data calls' verdicts). */
#define LWM2M_CLIENT_END_EXIT 0
#define LWM2M_CLIENT_END_RESTART 1
#define LWM2M_CLIENT_END_FACTORY_RESET 2
void lwm2m_client_end_life(int why);

/* Phases of the "LWM2M" thread. */
typedef enum lwm2m_client_phase {
    LWM2M_PHASE_GATED = 0,
    LWM2M_PHASE_INITIALISING,
    LWM2M_PHASE_WAITING_START,
    LWM2M_PHASE_WAITING_SERVICE,
    LWM2M_PHASE_STEPPING,
    LWM2M_PHASE_SHUTDOWN,
    LWM2M_PHASE_ENDED,
} lwm2m_client_phase;
lwm2m_client_phase lwm2m_client_phase_get(void);
/* 1 once the client's first initialisation has ended; never cleared. */
uint8_t lwm2m_client_initialised(void);
/* The phase's name as "apps.ctl lwm2m" prints it. */
const char *lwm2m_client_phase_name(lwm2m_client_phase phase);
/* The client's status lines ("client PHASE", "state NAME", one per
 * server) into out; the length written. */
size_t lwm2m_client_status_text(char *out, size_t size);
/* The name of client state 0..5 ("STATE_READY"), "Unknown..." else. */
const char *lwm2m_client_state_name(int state);

/* ---- configuration files ------------------------------------------------ */
/* Defaults, then "/datatx/lwm2m_cfg", then the derived values: 0 or -1. */
int process_lwm2m_cfg(void);
void process_cfg_utility_load_default(lwm2m_client_cfg_t *cfg);
/* Applies one key; unknown keys are ignored. */
void process_cfg_utility_set_value(lwm2m_client_cfg_t *cfg, const char *key, const char *value);
/* A whole file into a new heap buffer (sys_free) one byte longer than the
 * file and zero-terminated; *length the bytes read, *fd the open
 * descriptor; null on failure. */
char *process_cfg_utility_open_file(const char *path, size_t *length, int *fd);
/* The settings text of "/datatx/lwm2m_cfg" applied over the defaults (text
 * need not be terminated); then the derived values: 0 or -1. */
int lwm2m_cfg_apply_text(lwm2m_client_cfg_t *cfg, const char *text, size_t length);
/* Frees the derived retry list. */
void lwm2m_cfg_release(lwm2m_client_cfg_t *cfg);
uint8_t get_battery_level_threshold(void);
/* "/datatx/carrier_apn_cfg" into the context's carrier list, completed with
 * the default records: the completion's result (0 or -1). */
int process_carrier_apn_cfg(lwm2m_context_t *ctx);
/* The carrier records of a text into *list: 0, or -1 (and no records). */
int lwm2m_carrier_apn_parse(const char *text, size_t length, const lwm2m_client_cfg_t *cfg,
                            carrier_apn_cfg_t **list);
void lwm2m_carrier_apn_free(carrier_apn_cfg_t **list);
/* Adds the default bootstrap record and, to an empty list, one record per
 * registration server: 0 or -1. */
int populate_apn_info_lwm2m_cfg(lwm2m_context_t *ctx);
/* The factory record of a server: its record in the context's factory list
 * or, the first time a server's record in use is asked for, a copy of that
 * record (as the configuration or the default gave it) kept there; null
 * when the server has neither or without memory. */
carrier_apn_cfg_t *lwm2m_factory_apn_record(lwm2m_context_t *ctx, uint16_t short_server_id);
/* Sets the configured values of a record in use back to the factory
 * record's (APN, class, flags, family, credentials, retry list; no APN
 * link, index -1), keeping its calls, their states and its two flags. */
void lwm2m_apn_record_from_factory(carrier_apn_cfg_t *record, const carrier_apn_cfg_t *factory);

/* ---- provisioning and status files -------------------------------------- */
/* "/datatx/bootstrap.ini" into the four objects: 1 applied, 0 failed (and
 * the four objects emptied). */
int get_bootstrap_info(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                       lwm2m_object_t *apn);
/* The statuses of "/datatx/lwm2m/m2m_regstatus" into the context's
 * servers: 0 or -1. */
int lwm2m_carrier_init_regstatus(lwm2m_context_t *ctx);

/* ---- object set ---------------------------------------------------------- */
int prv_initialise_objects(lwm2m_object_t **holder, lwm2m_object_t *objects[LWM2M_CLIENT_OBJECT_COUNT]);
void prv_destroy_objects(lwm2m_object_t *objects[LWM2M_CLIENT_OBJECT_COUNT]);
void lwm2m_delete_server_security_credentials(lwm2m_context_t *ctx);
void set_bootstrap_context(int rebootstrap_requested);
int lwm2m_create_object_instance(lwm2m_data_t *values, int count, uint16_t object_id, uint16_t instance_id);
int lwm2m_delete_object_instance(uint16_t object_id, uint16_t instance_id);
int lwm2m_start_byApp(void);
/* Client configuration by an application: the type and, for type 3, the
 * objects' records. */
typedef struct lwm2m_config_instance_t {
    uint16_t instance_id;
    uint16_t resource_count;
    lwm2m_data_t *resources;
} lwm2m_config_instance_t;
typedef struct lwm2m_config_object_t {
    uint16_t object_id;
    uint16_t instance_count;
    lwm2m_config_instance_t *instances;
} lwm2m_config_object_t;
typedef struct lwm2m_client_config_req_t {
    int type;                              /* 3 bootstrap info, 4 start, 5 restart, 6 deregister+restart, 7 factory reset */
    uint16_t object_count;
    lwm2m_config_object_t *objects;
} lwm2m_client_config_req_t;
int lwm2m_config_client(const lwm2m_client_config_req_t *request);
int lwm2m_config_BootstrapInfo(lwm2m_context_t *ctx, const lwm2m_client_config_req_t *request);
int lwm2m_config_client_refresh_server_list(lwm2m_object_t *security, lwm2m_object_t *server,
                                            lwm2m_object_t *acl, lwm2m_object_t *apn);
/* What applications read and set of the standard objects: the values of
 * the entry's object, instance or resource as a new tree
 * (zvapi_Net_LWM2M_Free_Object_Info_v2), and one resource written; 0 or a
 * negative zvapi status. */
struct zvapi_Net_LWM2M_Id_Info_v2_t;
struct zvapi_Net_LWM2M_Object_Info_v2_t;
int lwm2m_get_object_info(const struct zvapi_Net_LWM2M_Id_Info_v2_t *entry,
                          struct zvapi_Net_LWM2M_Object_Info_v2_t **info);
int lwm2m_set_object_info(const struct zvapi_Net_LWM2M_Object_Info_v2_t *info, uint16_t object_id);
/* Drops the device object's link to an application's instance. */
void device_obj_release_object_link(uint16_t object_id, uint16_t instance_id);
/* The object of the current life with this id, or null. */
lwm2m_object_t *lwm2m_client_object(uint16_t object_id);

/* ---- SMS wake-up -------------------------------------------------------- */
/* Handles the SMS that raised the SMS bit (on the client thread): 1 when
 * the thread goes on with its other signal bits, 0 when it ends there. */
int lwm2m_sms_handle(void);

/* ---- reads of the location object waiting for a fix -------------------- */
/* At most this many wait at a time. */
#define LWM2M_LOCATION_PENDING_MAX 16
/* Keeps a read (observe 0) or an Observe registration (observe 1, its
 * watcher already made) of the location object, answered in format with
 * the request's token once a fix comes; plain_only: the request asked for
 * text or opaque, so only a single plain value can be answered. Asks the
 * client for a fix. 0, or -1 when LWM2M_LOCATION_PENDING_MAX wait already
 * (or bad arguments). */
int lwm2m_location_pending_add(const lwm2m_uri_t *uri, int observe, const uint8_t *token, uint8_t token_len,
                               uint16_t format, int plain_only, uint16_t short_server_id);
/* On the client thread once a fix came or none is to be had: each waiting
 * request is answered on its server's session (a confirmable 2.05, or the
 * read's error), or dropped when its server is no longer registered. */
void lwm2m_process_pending_location_read_observe(void);
size_t lwm2m_location_pending_count(void);
/* Forgets the waiting requests (a life ends). */
void lwm2m_location_pending_clear(void);
/* An observation ended: a resource of the device object stops its report
 * timer. */
void lwm2m_observe_stop_resource_timer(const lwm2m_uri_t *uri);

/* ---- value updates ------------------------------------------------------- */
/* Writes a value text into a resource and notifies its observers: the
 * write's result (68 changed). */
int handle_value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const char *value, size_t length);
/* The same for a URI text ("/3/0/9"): the result, or -1 for a bad URI or
 * no context. */
int lwm2m_update_value_by_uri(const char *uri, const char *value);
/* A device-information indication: its identifier and value text. */
typedef struct lwm2m_device_info_ind_t {
    int id;
    const char *value;
} lwm2m_device_info_ind_t;
void lwm2m_device_info_callback(const lwm2m_device_info_ind_t *indication);
void lwm2m_resource_changed(const lwm2m_uri_t *uri);
void lwm2m_resource_changed_by_text(const char *uri);
/* The log back end of the module-call dispatcher. */
void lwm2m_log_printf(const char *file, int line, int level, int count, const char *format, ...);

#ifdef __cplusplus
}
#endif
