/*
 * The LwM2M client application as the engine uses it: the client's global
 * record (settings, mutex, state copy and flags), the connection and
 * data-call calls, and the object calls the engine makes on the client's
 * standard objects. The engine and the client call each other; this header
 * names the engine's records only by declaration.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;
typedef struct lwm2m_object_t lwm2m_object_t;
typedef struct lwm2m_acl_instance_t lwm2m_acl_instance_t;

/* Signal bits of the client thread. */
#define LWM2M_CLIENT_SIG_FACTORY_RESET 0x400000u   /* factory reset and re-bootstrap */
#define LWM2M_CLIENT_SIG_WAKEUP 0x1000u
#define LWM2M_CLIENT_SIG_OBSERVE_CHANGE 0x4000000u

/* APN record per short server id: the context keeps the records in use and,
 * apart, the factory records they are derived from. */
typedef struct carrier_apn_cfg_t {
    struct carrier_apn_cfg_t *next;
    uint16_t short_server_id;     /* list key */
    uint8_t apn_class;
    uint8_t ip_family;            /* 2 IPv4, 3 IPv6, 4 dual, 11 non-IP */
    void *v4_handle;              /* data-call contexts (iot_dss_ctx): IPv4 or non-IP, */
    void *v6_handle;              /* and IPv6 */
    char apn_name[150];
    uint8_t registration_apn;     /* the record of a registration server (SHORT_SERVER_ID1) */
    uint8_t bs_if_reg_fails;      /* bootstrap when registration fails */
    uint8_t ip_binding;           /* served over IP */
    uint8_t nonip_binding;        /* served over non-IP */
    int32_t index;                /* the data-call table's entry, -1 none */
    uint32_t *retry_list;         /* the configuration's data-call retry waits (shared) */
    uint32_t retry_count;
    uint8_t profile_changed;      /* the call's profile changed: re-connect */
    uint8_t update_pending;       /* an Update is due after the re-connect */
    char last_address[48];        /* local address of the last connection */
    uint8_t bootstrap_apn;        /* the record of the bootstrap server */
    int32_t v4_state;             /* call states, IPv4 or non-IP and IPv6: 0 idle, */
    int32_t v6_state;             /* 1 retries spent, 3 connected, 5 disconnected, 7 failed */
    /* The profile the call was built with, for the profile-change check:
     * the server's APN link, the radio service type then, the transport
     * family (11 non-IP), and the values object 11 gave (each with its
     * "from object 11" bit of from_apn_object, LWM2M_APN_PARAM_*). */
    uint32_t apn_link;
    uint8_t service_type;
    uint8_t transport_family;
    uint8_t from_apn_object;
    uint8_t auth_type;
    uint8_t pdn_type;             /* 255 IP and non-IP, 11 non-IP, else the IP family */
    char user_name[128];
    char password[128];
} carrier_apn_cfg_t;

/* APN records of the client. */
/* A zeroed record of the configured APN, family and bindings (class 2,
 * index -1, the shared retry list), for the bootstrap server (1) or a
 * registration server (0); null without context or memory. */
carrier_apn_cfg_t *populate_default_apn_info(uint16_t short_server_id, uint8_t bootstrap);
/* Another record of the list with the record's APN name, or null. */
carrier_apn_cfg_t *lwm2m_find_duplicate_apn(carrier_apn_cfg_t *list, const carrier_apn_cfg_t *record);
/* The APN records the calls and connections use, of the current context. */
carrier_apn_cfg_t *lwm2m_get_apn_cfg_list(void);

/* The client's settings from "/datatx/lwm2m_cfg", one field per key. */
typedef struct lwm2m_client_cfg_t {
    uint8_t reg_ep_name;                       /* REG_EP_NAME, 4..10 */
    uint8_t bootstrap_ep_name;                 /* BOOTSTRAP_EP_NAME, 4..10 */
    uint8_t use_10_digit_msisdn;               /* USE_10_DIGIT_MSISDN */
    uint8_t reg_update_on_reconnect;           /* REG_UPDATE_ON_RECONNECT */
    uint8_t enable_psm;                        /* ENABLE_PSM */
    uint8_t enable_location;                   /* ENABLE_LOCATION */
    uint8_t per_regstatus_feat;                /* PER_REGSTATUS_FEAT */
    uint8_t startup_mode;                      /* STARTUP_MODE */
    uint8_t carrier_type;                      /* CARRIER_TYPE */
    uint8_t max_bootstrap_wait_time;           /* MAX_BOOTSTRAP_WAIT_TIME */
    uint32_t reg_retry_timeout;                /* REG_RETRY_TIMEOUT, seconds */
    uint32_t reg_retry_exponent;               /* REG_RETRY_EXPONENT */
    uint32_t reg_retry_maxtimeout;             /* REG_RETRY_MAXTIMEOUT, seconds */
    uint32_t wait_time_to_trigger_next_reg_cycle;   /* seconds */
    char version[16];                          /* VERSION, "1.0" */
    uint8_t notifications_store;               /* NOTIFICATIONS_STORE, queued notifications per watcher */
    uint8_t per_bootstrap_feat;                /* PER_BOOTSTRAP_FEAT */
    uint8_t rootca_support_mode;               /* ROOTCA_SUPPORT_MODE, 0..3 */
    /* The other keys, each in its width. */
    char apn[150];                             /* APN */
    char ip_family_text[16];                   /* IP_FAMILY */
    char bindings[16];                         /* BINDINGS */
    char skip_datacall_retry_ce_reason[64];    /* SKIP_DATACALL_RETRY_CE_REASON */
    char apn_profile_user_name[128];           /* APN_PROFILE_USER_NAME: a new APN profile's, "admin" */
    char apn_profile_secret[128];              /* APN_PROFILE_SECRET: a new APN profile's */
    uint8_t roaming_feat;
    uint8_t enable_location_after_lte;
    uint8_t enable_dtls_close_notify;
    uint8_t enable_dtls_epoch_0;
    uint8_t awake_after_pmin;
    uint8_t startup_wait_time_for_byapp;       /* seconds, 0 for ever */
    uint8_t lifetime_delta;
    uint8_t pmin_delta;
    uint8_t pmax_delta;
    uint8_t battery_level_threshold;
    uint8_t connection_count;
    uint32_t retry_timeout;                    /* RETRY_TIMEOUT: the data-call retry list */
    uint32_t retry_exponent_val;
    uint32_t max_retry_timeout;
    uint32_t max_no_retries;
    uint32_t ack_timeout;                      /* seconds of inactivity before sleeping */
    uint32_t boot_up_sleep_time;               /* seconds */
    uint32_t reg_retry_wait_on_error;
    uint32_t session_timeout;                  /* seconds */
    uint32_t gps_min_interval;
    uint32_t gps_min_distance;
    uint32_t transport_guard;
    uint32_t default_psm_delta;
    uint16_t max_factory_resets_per_hour_by_sms;
    uint16_t max_reg_updates_per_hour_by_sms;
    uint32_t rebootstrap_reg_fails_max_attempts;
    /* Derived from the keys. */
    float version_value;                       /* 1.0 or 1.1 */
    uint8_t ip_family;                         /* 2 IPv4, 3 IPv6, 4 both */
    uint8_t skip_retry;                        /* skip the data-call retries on the listed end reason */
    uint8_t ip_binding;
    uint8_t nonip_binding;
    uint32_t *retry_list;                      /* data-call retry waits, seconds (owned) */
    uint32_t retry_count;
} lwm2m_client_cfg_t;

/* The client's global record. */
typedef struct lwm2m_client_app_t {
    lwm2m_context_t *context;
    lwm2m_object_t *security_object;
    zvrt_mutex *mutex;               /* recursive; null until the client made it */
    zvrt_signal *signals;            /* the client thread's; null until made */
    uint8_t state;                   /* copy of the client state, under the mutex */
    uint8_t carrier_kind;            /* 1, 0 or 0xFF */
    uint32_t carrier_a_reg_retry;    /* registration retries of a carrier-A life */
    uint8_t first_bootstrap;
    uint8_t in_roaming;
    uint8_t sleeping;
    uint8_t bootstrap_started;
    uint8_t app_persistence;
    /* The engine's two flags. */
    uint8_t bootstrap_done;
    uint8_t endpoint_names_ready;
    lwm2m_client_cfg_t cfg_info;
} lwm2m_client_app_t;

/* The single client record. */
lwm2m_client_app_t *lwm2m_client_app(void);
/* Raises bits of the client thread's signal set. */
void lwm2m_client_signal(uint32_t bits);
/* Lets the client thread, which waits from its start, begin its first
 * life (called once by the device application in user mode). */
void lwm2m_client_release_start(void);
/* Registers the client's console group "LWM2M" at the top of the live
 * console (once, by the demo start-up); prints "CLI registered". */
void lwm2m_cli_register(void);
/* Once the client is enabled: at most 255 characters and "\r\n" to the
 * group's console. */
void lwm2m_console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A typed path ("/3/0/4", leading spaces allowed, up to four segments)
 * into *uri: 0, or -1 when anything is left over or out of range. */
typedef struct lwm2m_uri_t lwm2m_uri_t;
int string_uri(const char *text, lwm2m_uri_t *uri);
/* The VERSION setting as a float (1.0 when it does not read). */
float lwm2m_client_default_version(void);

/* Connections and data calls. Kinds of the calls' APNs, as started and as
 * stopped; a short server id or LWM2M_ANY_SERVER. */
#define LWM2M_DATACALL_START_BOOTSTRAP 0
#define LWM2M_DATACALL_START_REGISTRATION 1
#define LWM2M_DATACALL_STOP_BOOTSTRAP 2
#define LWM2M_DATACALL_STOP_REGISTRATION 3
#define LWM2M_ANY_SERVER (-1)
void *lwm2m_connect_server(lwm2m_server_t *server, lwm2m_context_t *context);
int lwm2m_datacall_start(lwm2m_context_t *context, int kind, int short_server_id, int flag);
int lwm2m_datacall_stop(lwm2m_context_t *context, int kind, int short_server_id, int flag);
/* A registered server whose APN profile changed: its connection closed,
 * its registration call stopped and started again with the profile as it
 * is now, and the connection made again over it. 0, or -1 when the call
 * could not be started. */
int lwm2m_renew_server_datacall(lwm2m_context_t *context, lwm2m_server_t *server);
void lwm2m_carrier_update_regstatus(lwm2m_server_t *server);
void lwm2m_update_security_credentials(lwm2m_context_t *context);
uint32_t get_serverobj_hold_off_time(lwm2m_object_t *server_object, uint16_t short_server_id);
/* The SMS client's event reporting; -1 on failure. */
int lwm2m_sms_event_report_enable(void);
/* The modem's SMS centre address: a new text (free()) or null. */
char *iotapp_zvmi_wms_get_smsc_address(void);
/* Sets it: 0 or -1. */
int iotapp_zvmi_wms_set_smsc_address(const char *address);
/* Forgets the context that the server object keeps. */
void lwm2m_server_object_forget_context(void);
/* Runs an APN profile action handed over by the packet task (and frees it). */
int lwm2m_profile_action(void *action);

/* Moves a security instance's credentials into the secure store: 0 or -1. */
struct security_instance_t;
int lwm2m_ssl_security_store(struct security_instance_t *instance, uint16_t short_server_id);
/* Deletes the client's persistence files (factory reset). */
void lwm2m_purge_persistence(void);

/* Objects. */
int lwm2m_remove_object_instance(uint16_t object_id, uint16_t instance_id);
void prv_remove_ac_val(lwm2m_acl_instance_t *instance, uint16_t short_server_id);
void acl_refresh_context_cache(lwm2m_context_t *context, lwm2m_object_t *acl_object);
/* A new access-control instance {object, instance, owner}, with an entry
 * of the owner's rights when with_entry is set, listed and stored live;
 * null without object or memory. */
lwm2m_acl_instance_t *acl_create_obj_inst_with_access_right(lwm2m_object_t *acl_object, uint16_t instance_id,
                                                            uint16_t object_id, uint16_t object_instance_id,
                                                            uint16_t owner, uint8_t with_entry, uint16_t rights);
/* Set bits among read, write, execute and delete. */
int acl_count_access_bits(uint16_t rights);

#ifdef __cplusplus
}
#endif
