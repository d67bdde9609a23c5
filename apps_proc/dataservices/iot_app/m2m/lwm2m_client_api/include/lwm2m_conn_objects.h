/*
 * The connectivity objects: cell id (3353), connectivity statistics (7),
 * cell network connectivity (10), and what the rest of the client asks of
 * them besides their constructors (lwm2m_std_objects.h).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The LTE band of a downlink EARFCN, or -1 when no band has it. */
int lwm2m_earfcn_to_band(int64_t earfcn);
/* Frees the cell id object with its instance. */
void free_object_scellID(lwm2m_object_t *object);

/* Connectivity statistics: the collection period's file, 0 or -1. */
int store_conn_stats_persistent_info(uint32_t period);
int load_conn_stats_persistent_info(uint32_t *period);

/* Cell network connectivity: its record {SMSC address (22), 0 (2),
 * radio-off minutes, vendor link, PSM timer, active timer (4 each, LE),
 * eDRX NB-S1, eDRX WB-S1, 1 present / 0 deleted, 0}. */
#define LWM2M_CELL_NW_RECORD 44
typedef struct lwm2m_cell_nw_values_t {
    char smsc[22];
    uint32_t radio_off_minutes, vendor_link, psm_timer, active_timer;
    uint8_t edrx_nb, edrx_wb, present;
} lwm2m_cell_nw_values_t;
/* 0 with the record's values, -1 for a record of another length. */
int lwm2m_cell_nw_conn_record_decode(const uint8_t *record, size_t length, lwm2m_cell_nw_values_t *out);
/* The instance (present 1) or its deletion (0) into the file: 0 or -1. */
int store_cell_nw_conn_info_persistent_info(void *instance, int present);
/* Instance 0 from the file: 0, or -1 when there is none or it is deleted. */
int load_cell_nw_conn_persistent_info(lwm2m_object_t *object);
/* The modem's new PSM settings (resource 4 or 5): 2.04, 4.00 for a value
 * out of range or unchanged, 4.05 for other resources. */
uint8_t cell_nw_change(lwm2m_data_t *value, lwm2m_object_t *object);
/* The written radio-off period in minutes (0 without an instance). */
uint32_t lwm2m_cell_nw_conn_radio_off_minutes(lwm2m_object_t *object);
/* Arms the radio-off timer for the written period (the client detached). */
void lwm2m_cell_nw_conn_arm_radio_off(lwm2m_object_t *object);
void free_object_cell_nw_conn(lwm2m_object_t *object);

/* Connectivity monitoring (4). The APN-change record: new names of APN
 * classes 3, 6 and 7, then their old names (read by the client after the
 * class's signal). */
#define LWM2M_CONN_MON_TEXT 150
#define LWM2M_CONN_MON_RECORD (4 * LWM2M_CONN_MON_TEXT)
extern char apn_change_names[6][LWM2M_CONN_MON_TEXT];
/* The record's four texts (entries 0..3: classes 2, 3, 6, 7), each cut to
 * 149 characters: 0, or -1 for a record of another length. */
int lwm2m_conn_mon_record_decode(const uint8_t *record, size_t length, char out[4][LWM2M_CONN_MON_TEXT]);
/* The carrier entries of the state record into the file: 0 or -1. */
int store_conn_mon_persistent_info(void *state);
/* The file into the carrier entries, the class-2 and class-3 names into
 * the context's carrier APN records: 0 or -1. */
int load_conn_mon_persistent_info(lwm2m_context_t *context);
int lwm2m_conn_mon_obj_load(lwm2m_object_t *object);
/* An APN in use: carrier mode sets its class's entry, else the name joins
 * the APN list once. 0, or -1 without the object. */
int lwm2m_conn_mon_add_apn(lwm2m_object_t *object, uint8_t apn_class, const char *name);
/* Every carrier APN record of the context added as above: 0, or -1
 * without the object. */
int populate_carrier_apn_info_to_conn_m_obj(lwm2m_context_t *context);
/* At a data call's start: the APN list made again from the configured
 * bootstrap APN and the APNs of the records in use, added as above. 0, or
 * -1 without the object or without records in use. */
int update_carrier_apn_info_to_conn_m_obj(lwm2m_context_t *context);
/* The bearer asked of the modem again: 0, or -1 without the object. */
int conn_mon_refresh_network_bearer(lwm2m_context_t *context);

/* APN connection profiles (11): the record of an instance in
 * "/datatx/lwm2m/apn_conn_obj_pr" (722 bytes, texts NUL-padded). */
#define LWM2M_APN_CONN_RECORD 722
typedef struct lwm2m_apn_conn_record_t {
    uint16_t instance_id;
    uint8_t changed;             /* changed-parameter bits */
    char profile_name[51];
    uint8_t apn_set;
    char apn[151];
    uint8_t auth_type;           /* 0 PAP, 1 CHAP, 2 PAP or CHAP, 3 none */
    char user_name[128];
    char secret[128];
    char schedule[256];          /* reconnect waits, comma-separated */
    uint8_t pdn_type;            /* 0 non-IP, 1 IPv4, 2 IPv6, 3 IPv4v6 */
    uint8_t enabled;
    uint8_t in_use;              /* 0: the instance was deleted */
} lwm2m_apn_conn_record_t;
void lwm2m_apn_conn_record_encode(const lwm2m_apn_conn_record_t *record, uint8_t out[LWM2M_APN_CONN_RECORD]);
/* 0 with every text cut to its field, -1 for another length or an
 * authentication or PDN type other than 0..3 (48..51 taken as 0..3). */
int lwm2m_apn_conn_record_decode(const uint8_t *in, size_t length, lwm2m_apn_conn_record_t *out);
/* Rewrites the instance's record (deleted or not) or appends one: 0 or -1. */
int lwm2m_apn_conn_record_store(const lwm2m_apn_conn_record_t *record);
/* Called per record in use; non-zero ends the load with -1. */
typedef int (*lwm2m_apn_conn_take)(void *arg, const lwm2m_apn_conn_record_t *record);
/* 0 when every record was read and taken; -1 without the file, for a
 * short or broken record, or when take refused one. */
int lwm2m_apn_conn_records_load(lwm2m_apn_conn_take take, void *arg);

/* APN connection profiles (11) as the rest of the client sees them. */
int load_apn_info_persistent_info(lwm2m_object_t *object);
int store_apn_info_persistent_info(void *instance, int in_use);
/* The connection parameters of the instance an APN link names, each only
 * when a server or application changed it. */
#define LWM2M_APN_PARAM_APN 0x02u
#define LWM2M_APN_PARAM_AUTH 0x08u
#define LWM2M_APN_PARAM_USER 0x10u
#define LWM2M_APN_PARAM_PASSWORD 0x20u
#define LWM2M_APN_PARAM_PDN 0x80u
typedef struct lwm2m_apn_conn_params_t {
    uint8_t changed;            /* changed-parameter bits (LWM2M_APN_PARAM_*) */
    char apn[151];
    uint8_t auth_type;          /* 1 PAP, 2 CHAP, 3 both, 0 none */
    char user_name[128];
    char password[128];
    uint32_t schedule_count;
    uint32_t *schedule;         /* lwm2m_malloc'd, the caller frees it */
    uint8_t ip_family;          /* 2, 3, 4 or 11 */
} lwm2m_apn_conn_params_t;
/* 0; -2 for bad arguments or no context; -7 without object, instance or
 * APN; -1 without memory for the schedule. */
int get_apn_conn_params(uint32_t apn_link, lwm2m_apn_conn_params_t *out);
/* A data call's event for the instance tracking it (0 register, 1
 * de-register, 2 attempted, 3/6 up, 4 stopped, 7 failed); handle: the
 * call's iot_dss_ctx, family 2, 3 or 11. */
void apn_info_event_notify(void *handle, uint16_t instance_id, int event, uint8_t family);
typedef struct lwm2m_call_end_reason_t {
    uint16_t reason_type;
    uint32_t reason_code;
} lwm2m_call_end_reason_t;
struct netmgr_pkt_stats;
struct netmgr_addr_info;
int get_packet_info_by_apn_info(void *handle, struct netmgr_pkt_stats *stats);
int get_apn_rate_control(void *handle, uint32_t out[2]);
/* The serving network's (PLMN) rate control of a data call (iot_dss_ctx):
 * 0 with *out; -1 when the call does not give it; LWM2M_OBJ_INTERNAL_ERROR
 * for a null argument. */
int get_splmn_rate_control_by_apn_info(void *handle, uint32_t *out);
int get_apn_conn_failure_reason(void *handle, lwm2m_call_end_reason_t *out, uint8_t family);
int get_ip_info_by_apn_info(void *handle, struct netmgr_addr_info *out, uint8_t family);

/* Frees what a connectivity object holds (instances, state, timers); the
 * caller frees the object. Objects 4, 7, 10 and 3353; others untouched. */
void lwm2m_conn_object_clean(lwm2m_object_t *object);

#ifdef __cplusplus
}
#endif
