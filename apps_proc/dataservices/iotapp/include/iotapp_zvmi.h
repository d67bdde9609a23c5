/*
 * Helper clients of the modem's services for applications: small
 * synchronous clients of device management, network access and the SIM.
 * Every request waits at most 10,000 ms; a helper that fails answers -1 or
 * null. Texts and records answered are new heap copies the caller frees
 * (free()).
 *
 * Each client is opened by its init (counted; the first opens the client on
 * any instance, waiting up to 10,000 ms for the service) and closed by the
 * release that balances the first init.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- opening and release: 0, or -1 when the client cannot be opened ---- */
int iotapp_zvmi_dms_init(void);
void iotapp_zvmi_dms_release(void);
int iotapp_zvmi_nas_init(void);
void iotapp_zvmi_nas_release(void);
int iotapp_zvmi_uim_init(void);
void iotapp_zvmi_uim_release(void);
int iotapp_zvmi_dsd_init(void);
void iotapp_zvmi_dsd_release(void);

/* ---- device management ---- */
char *get_device_serial_number(void);      /* the IMEI */
char *get_device_manufacturer(void);
char *get_device_model_number(void);
char *get_device_hw_version(void);
char *get_device_fw_version(void);
char *get_device_sw_version(void);         /* the extended version when given */
char *get_device_modem_build_id(void);     /* the image list's modem build (type 9) */
char *get_msisdn_frm_uim(void);
/* PSM parameters: enabled, the active and the periodic update timers
 * (seconds), each with its valid flag. */
typedef struct iotapp_psm_params {
    uint8_t psm_enabled_valid;
    uint8_t psm_enabled;
    uint8_t active_timer_valid;
    uint32_t active_timer;
    uint8_t periodic_timer_valid;
    uint32_t periodic_timer;
} iotapp_psm_params;
/* Sets what is valid in the record: 0 or -1. The modem takes an active
 * timer with every set, so one not given is the modem's own, read first. */
int set_psm_params(const iotapp_psm_params *params);
/* A new record with what the modem gives, null on failure. */
iotapp_psm_params *get_psm_params(void);
/* Asks for the modem's PSM configuration-change reports: 0 or -1. */
int register_psm_cfg_change(void);
/* power status x 256 + battery level; -1 on failure. */
int get_device_power_state(void);
/* 0 or 1; any other value, or a closed client: -1 without a request. */
int set_app_priority(int priority);
typedef struct iotapp_app_priority {
    uint32_t priority;
    uint32_t loaded_state;
    uint32_t reserved[4];
    uint32_t kind;                          /* 2 */
} iotapp_app_priority;
/* Null unless the modem gives both the priority and the loaded state. */
iotapp_app_priority *get_app_priority(void);

/* ---- SIM ---- */
/* ICCID: two characters per byte, low nibble first, at most 30. */
char *get_iccid_frm_physical_slot(void);
/* IMSI: at most 15 digits, up to a filler nibble. */
char *get_imsi_frm_physical_slot(void);
/* The state of the last SIM or USIM application the card lists; -1 when
 * there is none or on failure. */
int iotapp_zvmi_uim_get_sim_state(void);

/* ---- network access ----
 * Radios: 0 none, 1 LTE, 2 GSM, 3 WCDMA; the radio in service is LTE after
 * opening and follows iotapp_zvmi_get_service_status. */
/* "4G Signal Strength" (the LTE RSRP, or the RSSI of GSM or WCDMA) or
 * "RSRQ" (LTE) of the radio in service; -1 otherwise. */
int nas_get_signal_strength(const char *name);
/* "MCC" (3 characters) or "MNC" (2 or 3) of the radio in service. */
char *get_mcc_mnc_info(const char *name);
/* "Base Station ID", "MCC", "MNC", "RoamStatus", "TAC" (LTE), "LAC" (GSM). */
int nas_get_ue_info(const char *name);
/* 1 when LTE, GSM or WCDMA (in this order) has full service in the PS or
 * CS+PS domain, 0 without service, -1 on failure. */
int iotapp_zvmi_get_service_status(void);
/* The LTE CIoT mode when LTE is in service, else 0; -1 on failure. */
int zvmi_nas_get_lte_op_mode(void);
/* The radio in service and the LTE operating mode (1 M1, 2 NB1, 0 none)
 * last learnt; the network bearer (7 for NB1, else 0). */
int iotapp_zvmi_nas_radio(void);
/* The time zone in minutes (the modem's quarter hours x 15), the
 * daylight-saving adjustment in *daylight_saving (may be null); -1 when the
 * modem gives no time zone. */
int zvmi_nas_get_network_time(uint8_t *daylight_saving);
/* "RCCS" (RRC state), "EMMS" (EMM state), "TADV" (timing advance): LTE;
 * "SERVING_PCI", "SERVING_EARFCN": of the radio in service; -1 otherwise. */
int iotapp_zvmi_get_cell_loc_info(const char *name);
/* The mode preference, 0 when the modem gives none; -1 on failure. */
int iotapp_zvmi_get_mode_pref(void);
/* System-selection preferences by device-information id: 40 CIoT LTE mode,
 * 41 LTE M1 bands, 42 LTE NB1 bands, 43 mode preference (one value each),
 * 44 RAT acquisition order (five values). */
#define IOTAPP_SYS_SEL_VALUES_MAX 5
typedef struct iotapp_sys_sel_pref {
    uint32_t value[IOTAPP_SYS_SEL_VALUES_MAX];
    uint32_t count;
} iotapp_sys_sel_pref;
/* A new record, null when the modem gives no such preference. */
iotapp_sys_sel_pref *zvmi_nas_get_sys_sel_pref(int id);
/* Sets the preference of id 40..44 to count values (44: one to five);
 * 45 and 46 set the CIoT LTE mode preference to 4 and 3. 0; -2 for another
 * id; -8 when the modem refuses it for now (its error 25); -1 otherwise. */
int zvmi_nas_set_sys_sel_pref(int id, const uint32_t *value, uint32_t count);
/* eDRX of LTE M1 (radio 1) or NB1 (radio 2): value = cycle (low nibble) +
 * paging window (high nibble) x 16. */
int nas_set_edrx_params(uint8_t value, int radio);   /* iotapp_zvmi_nas_set_edrx */
int nas_get_edrx_params(int radio, uint8_t *value);   /* iotapp_zvmi_nas_get_edrx */
int iotapp_zvmi_nas_op_mode(void);
int iotapp_zvmi_nas_bearer(void);

/* ---- data-system determination ----
 * The data system in use: its radio (1 WCDMA, 2 GSM, 3 LTE), LTE sub-mode
 * and the network bearer they make (LTE 6, or 5 for sub-mode 0x2000; GSM
 * 0; WCDMA 2). */
typedef struct iotapp_dsd_system_status {
    uint32_t radio;
    uint32_t sub_mode;
    uint32_t bearer;
} iotapp_dsd_system_status;
/* 0 with the system (the bearer also kept as the last one sent), 1 when
 * the modem has no system, -1 on failure. */
int iotapp_zvmi_dsd_get_system_status(iotapp_dsd_system_status *out);
/* The bearer of the system in use; 0 without a system, -1 on failure. */
int iotapp_zvmi_dsd_get_bearer(void);

/* ---- wireless data: the modem's APN table ----
 * The client is bound to "rmnet_data0". Names are cut to 150 characters,
 * user names and passwords to 127. 0 or -1 unless said otherwise. */
int iotapp_zvmi_wds_init(void);
void iotapp_zvmi_wds_release(void);
#define IOTAPP_APN_NAME_MAX 150
#define IOTAPP_APN_USER_MAX 127
typedef struct iotapp_apn_entry {
    uint8_t type;
    char name[IOTAPP_APN_NAME_MAX + 1];
} iotapp_apn_entry;
/* user and password may be null (not sent). */
int iotapp_zvmi_wds_add_apn(const char *name, uint8_t type, const char *user, const char *password);
/* The entry of this type and name gets the new type, and the user name and
 * password when given. */
int iotapp_zvmi_wds_modify_apn(const char *name, uint8_t type, uint8_t new_type, const char *user,
                               const char *password);
int iotapp_zvmi_wds_delete_apn(const char *name, uint8_t type);
/* The modem's flag: 1 when its table has the name, 0 when not; -1 on failure. */
int iotapp_zvmi_wds_query_apn(const char *name);
/* At most max entries into out: how many, -1 on failure. */
int iotapp_zvmi_wds_list_apns(iotapp_apn_entry *out, uint32_t max);
/* The type of the entry with this name (0, 2, 3 or 4), -1 when none. */
int iotapp_zvmi_wds_get_apn_type(const char *name);
/* The entry with this name, whatever its type, gets this one. */
int iotapp_zvmi_wds_set_apn_type(const char *name, uint8_t type);
/* A data profile as the LwM2M APN profiles keep it in the modem's table:
 * types as above (0 IPv4, 2 IPv6, 3 IPv4v6, 4 non-IP); the user name,
 * password and authentication (0 none, 1 PAP, 2 CHAP, 3 PAP or CHAP) are
 * sent only when their flag is set. */
typedef struct iotapp_wds_profile {
    char apn[IOTAPP_APN_NAME_MAX + 1];
    uint8_t pdp_type;
    uint8_t disabled;
    uint8_t user_valid;
    char user[IOTAPP_APN_USER_MAX + 1];
    uint8_t password_valid;
    char password[IOTAPP_APN_USER_MAX + 1];
    uint8_t auth_valid;
    uint8_t auth;
    uint8_t found_type;   /* modify: the type of the profile found */
} iotapp_wds_profile;
/* 0 when a profile has the APN and type, 1 when an IPv4v6 one is asked and
 * a single-family one has the APN, 2 when none fits, -1 on failure; 0 and 1
 * give the found profile's type. */
int iotapp_zvmi_wds_search_profile(const char *apn, uint8_t pdp_type, uint8_t *found_type);
int iotapp_zvmi_wds_create_profile(const iotapp_wds_profile *profile);
/* The profile of the APN and found_type takes the request's type and what
 * is flagged. */
int iotapp_zvmi_wds_modify_profile(const iotapp_wds_profile *profile);
/* 1 disabled, 0 enabled, -1 when the modem has no such profile. */
int iotapp_zvmi_wds_profile_disabled(const char *apn, uint8_t pdp_type);
/* The profile of old_apn and type is renamed to new_apn. */
int iotapp_zvmi_wds_update_profile_apn(const char *old_apn, const char *new_apn, uint8_t pdp_type);

/* ---- notifications ----
 * The network-access client turns the modem's indications into
 * device-information notifications (an id and its value as text) and tells
 * the data-call contexts when network service is lost (0). The owners of
 * those set where they go; unset, nothing is posted. */
typedef void (*iotapp_info_post_fn)(uint8_t id, const char *text);
typedef void (*iotapp_service_notice_fn)(int available);
void iotapp_zvmi_set_info_post(iotapp_info_post_fn fn);
void iotapp_zvmi_set_service_notice(iotapp_service_notice_fn fn);
/* Roaming changes are posted (id 30) only while reports are on (default off). */
void iotapp_zvmi_set_roaming_reports(int on);

/* ---- decoders of the modem's records (bounded; -1 on a bad record) ---- */
/* ICCID content -> text in out (at most 30 characters and a NUL; out_size
 * > 0): the characters written. */
int iotapp_iccid_decode(const uint8_t *content, uint32_t len, char *out, uint32_t out_size);
/* IMSI file -> digits in out (at most 15 and a NUL; out_size > 0): the
 * digits written, -1 when a nibble other than a digit or the filler comes
 * first or the file holds no digit. */
int iotapp_imsi_decode(const uint8_t *content, uint32_t len, char *out, uint32_t out_size);
/* MCC or MNC digit characters -> text in out[4]: 3 characters, 2 for an
 * MNC whose third is 0xFF; -1 for anything else. */
int iotapp_plmn_decode(const uint8_t digits[3], int is_mnc, char out[4]);

#ifdef __cplusplus
}
#endif
