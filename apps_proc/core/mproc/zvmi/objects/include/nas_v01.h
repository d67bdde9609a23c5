/*
 * Network access (service 0x03, IDL 1.317): the C structures of the system
 * and signal information queries. Numbers shared with the modem are in
 * zvmi_nas_ids.h.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_idl.h"
#include "zvmi_service_ids.h"
#include "zvmi_service_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lays out the network-access messages as C structures: registration and cell identity, signal
   levels, network time, radio chains, selection preferences and paging cycles. The macro here
   obtains the matching service object for the versions compiled in. Queries return structures that
   begin with the common result, and the system and signal indications carry the same groups of
   fields without it. Groups that may be missing have a valid byte in front, normally one per radio
   technology, so a reader tests that byte before using the group. */
#define NAS_V01_SERVICE_OBJECT() \
    zvmi_nas_get_service_object(ZVMI_NAS_IDL_MAJOR, ZVMI_NAS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

typedef struct nas_empty_msg_v01 {
    char unused;
} nas_empty_msg_v01;

typedef struct nas_srv_status_v01 {
    uint8_t status;
    uint8_t domain;
} nas_srv_status_v01;

/* MCC and MNC as the modem gives them: digit characters, the MNC's third
 * 0xFF when it has two digits. */
typedef struct nas_sys_v01 {
    uint8_t roaming;
    uint32_t cell_id;
    /* Neither array is terminated, so copy by length rather than as a string. An MNC of 01 arrives
       as '0', '1', 0xFF, and the 0xFF has to be dropped before the digits are printed or
       converted. */
    uint8_t mcc[3];
    uint8_t mnc[3];
    uint16_t area_code;   /* LAC, or the TAC for LTE */
} nas_sys_v01;

/* Response 0x4D. */
typedef struct nas_get_sys_info_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t gsm_srv_valid;
    nas_srv_status_v01 gsm_srv;
    uint8_t wcdma_srv_valid;
    nas_srv_status_v01 wcdma_srv;
    uint8_t lte_srv_valid;
    nas_srv_status_v01 lte_srv;
    uint8_t gsm_sys_valid;
    nas_sys_v01 gsm_sys;
    uint8_t wcdma_sys_valid;
    nas_sys_v01 wcdma_sys;
    uint8_t lte_sys_valid;
    nas_sys_v01 lte_sys;
    uint8_t lte_ciot_mode_valid;
    uint32_t lte_ciot_mode;
} nas_get_sys_info_resp_msg_v01;

typedef struct nas_wcdma_sig_v01 {
    int8_t rssi;
    /* 16 bits wide after an 8-bit rssi, which puts one byte of padding between the two and makes
       the structure 4 bytes long. */
    int16_t ecio;
} nas_wcdma_sig_v01;

typedef struct nas_lte_sig_v01 {
    int8_t rssi;
    int8_t rsrq;
    int16_t rsrp;
    int16_t snr;
} nas_lte_sig_v01;

/* Response 0x4F. */
typedef struct nas_get_sig_info_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t gsm_rssi_valid;
    int8_t gsm_rssi;
    uint8_t wcdma_valid;
    nas_wcdma_sig_v01 wcdma;
    uint8_t lte_valid;
    nas_lte_sig_v01 lte;
} nas_get_sig_info_resp_msg_v01;

/* Request 0x03. */
typedef struct nas_indication_register_req_msg_v01 {
    uint8_t sys_info_valid;
    /* The value to send for system-information indications; it counts only with sys_info_valid
       set. The signal pair below is independent, so one kind can be addressed without mentioning
       the other. */
    uint8_t sys_info;
    uint8_t sig_info_valid;
    uint8_t sig_info;
} nas_indication_register_req_msg_v01;

/* Request 0x6C. */
typedef struct nas_config_sig_info2_req_msg_v01 {
    uint8_t report_rate_valid;
    uint8_t report_rate;
} nas_config_sig_info2_req_msg_v01;

/* Responses 0x03 and 0x6C: the result only. */
typedef struct nas_result_resp_msg_v01 {
    zvmi_response_type resp;
} nas_result_resp_msg_v01;

/* Indication 0x4E. */
typedef struct nas_sys_info_ind_msg_v01 {
    /* From here on the members repeat those of nas_get_sys_info_resp_msg_v01 after its result, in
       the same order. The types are still distinct and the offsets differ by the 8 bytes of the
       result, so code serving both should copy field by field, and a new field belongs in both. */
    uint8_t gsm_srv_valid;
    nas_srv_status_v01 gsm_srv;
    uint8_t wcdma_srv_valid;
    nas_srv_status_v01 wcdma_srv;
    uint8_t lte_srv_valid;
    nas_srv_status_v01 lte_srv;
    uint8_t gsm_sys_valid;
    nas_sys_v01 gsm_sys;
    uint8_t wcdma_sys_valid;
    nas_sys_v01 wcdma_sys;
    uint8_t lte_sys_valid;
    nas_sys_v01 lte_sys;
    uint8_t lte_ciot_mode_valid;
    uint32_t lte_ciot_mode;
} nas_sys_info_ind_msg_v01;

/* Indication 0x51. */
typedef struct nas_sig_info_ind_msg_v01 {
    uint8_t gsm_rssi_valid;
    int8_t gsm_rssi;
    uint8_t wcdma_valid;
    nas_wcdma_sig_v01 wcdma;
    uint8_t lte_valid;
    nas_lte_sig_v01 lte;
} nas_sig_info_ind_msg_v01;

/* Response 0x7D. */
typedef struct nas_time_v01 {
    uint16_t year;
    uint8_t month, day, hour, minute, second, day_of_week;
} nas_time_v01;
typedef struct nas_get_network_time_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t universal_time_valid;
    nas_time_v01 universal_time;
    uint8_t time_zone_valid;
    /* Signed: 4 stands for one hour ahead of universal time and -20 for five hours behind.
       Multiply by 15 for minutes, in a type wider than 8 bits. */
    int8_t time_zone;             /* quarter hours */
    uint8_t daylight_saving_valid;
    uint8_t daylight_saving;      /* hours */
} nas_get_network_time_resp_msg_v01;

/* Request and response 0x5A. */
typedef struct nas_get_tx_rx_info_req_msg_v01 {
    uint32_t radio_if;
} nas_get_tx_rx_info_req_msg_v01;
typedef struct nas_rx_chain_v01 {
    uint8_t tuned;
    /* A reading of -953 means -95.3 dBm. Dividing by 10 in integers drops the fraction, so keep
       the remainder if it matters. */
    int32_t power;   /* tenths of dBm */
} nas_rx_chain_v01;
typedef struct nas_tx_v01 {
    uint8_t in_traffic;
    int32_t power;   /* tenths of dBm */
} nas_tx_v01;
typedef struct nas_get_tx_rx_info_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t rx_chain_0_valid;
    nas_rx_chain_v01 rx_chain_0;
    uint8_t rx_chain_1_valid;
    nas_rx_chain_v01 rx_chain_1;
    uint8_t tx_valid;
    nas_tx_v01 tx;
} nas_get_tx_rx_info_resp_msg_v01;

/* Response 0x43. */
typedef struct nas_lte_serving_v01 {
    uint16_t earfcn;
    uint16_t pci;
} nas_lte_serving_v01;
typedef struct nas_lte_intra_cell_v01 {
    uint16_t pci;
    /* Sixteen bits are needed for tenths: -100.5 is held as -1005, beyond the range of the int8_t
       used for rssi and rsrq in nas_lte_sig_v01. Do not mix the two structures' values without
       scaling. */
    int16_t rsrq, rsrp, rssi;   /* tenths */
} nas_lte_intra_cell_v01;
typedef struct nas_get_cell_loc_info_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t lte_serving_valid;
    nas_lte_serving_v01 lte_serving;
    uint8_t rrc_state_valid;
    uint8_t rrc_state;
    uint8_t emm_state_valid;
    uint8_t emm_state;
    uint8_t timing_advance_valid;
    uint32_t timing_advance;
    uint8_t lte_cell_id_valid;
    uint32_t lte_cell_id;
    uint8_t lte_intra_valid;
    /* Counts the cells filled in lte_intra, at most ZVMI_NAS_INTRA_CELLS_MAX; entries from this
       index on hold no reported cell. */
    uint32_t lte_intra_len;
    nas_lte_intra_cell_v01 lte_intra[ZVMI_NAS_INTRA_CELLS_MAX];
} nas_get_cell_loc_info_resp_msg_v01;

/* Request 0x33 and response 0x34: the system-selection preferences. */
#define NAS_SYS_SEL_PREF_FIELDS_V01 \
    uint8_t mode_valid;              \
    uint16_t mode;                   \
    uint8_t ciot_lte_valid;          \
    uint32_t ciot_lte;               \
    uint8_t m1_bands_valid;          \
    uint32_t m1_bands;               \
    uint8_t nb1_bands_valid;         \
    uint32_t nb1_bands;              \
    uint8_t rat_order_valid;         \
    uint32_t rat_order_len;          \
    uint32_t rat_order[ZVMI_NAS_RAT_ORDER_MAX];
typedef struct nas_set_sys_sel_pref_req_msg_v01 {
    /* The macro supplies its own last semicolon, so none follows it. Sharing it keeps the request
       and the response field for field alike, and an edit to the list changes both messages. For
       the radio order, the flag, the element count and that many entries have to be set together. */
    NAS_SYS_SEL_PREF_FIELDS_V01
} nas_set_sys_sel_pref_req_msg_v01;
typedef struct nas_get_sys_sel_pref_resp_msg_v01 {
    zvmi_response_type resp;
    NAS_SYS_SEL_PREF_FIELDS_V01
} nas_get_sys_sel_pref_resp_msg_v01;

/* Requests 0xC0 (all five) and 0xC1 (radio and CIoT mode); response 0xC1
 * (on, cycle, paging window). */
typedef struct nas_edrx_msg_v01 {
    /* One layout serves two requests, so the flags decide what a message contains: for 0xC1 only
       radio_valid and ciot_valid are set, and the first three flags must be zero. */
    uint8_t on_valid;
    uint8_t on;
    uint8_t cycle_valid;
    uint8_t cycle;
    uint8_t ptw_valid;
    uint8_t ptw;
    uint8_t radio_valid;
    uint32_t radio;
    uint8_t ciot_valid;
    uint32_t ciot;
} nas_edrx_msg_v01;
typedef struct nas_get_edrx_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t on_valid;
    uint8_t on;
    uint8_t cycle_valid;
    uint8_t cycle;
    uint8_t ptw_valid;
    uint8_t ptw;
} nas_get_edrx_resp_msg_v01;

/* Response 0x31. */
typedef struct nas_rf_band_v01 {
    uint8_t radio_if;
    uint16_t active_band;
    uint16_t active_channel;
} nas_rf_band_v01;
typedef struct nas_get_rf_band_info_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t rf_band_info_valid;
    /* Counts whole nas_rf_band_v01 entries, not bytes, and is bounded by ZVMI_NAS_RF_BANDS_MAX. */
    uint32_t rf_band_info_len;
    nas_rf_band_v01 rf_band_info[ZVMI_NAS_RF_BANDS_MAX];
} nas_get_rf_band_info_resp_msg_v01;

/* Response 0x24. */
typedef struct nas_get_serving_system_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t srv_status_valid;
    uint8_t srv_status;
    uint8_t data_caps_valid;
    /* Number of bytes used in data_caps, one capability in each; a loop over the array stops here
       and not at ZVMI_NAS_DATA_CAPS_MAX. */
    uint32_t data_caps_len;
    uint8_t data_caps[ZVMI_NAS_DATA_CAPS_MAX];
    uint8_t roaming_ind_valid;
    uint8_t roaming_ind;
} nas_get_serving_system_resp_msg_v01;

#ifdef __cplusplus
/* Roaming takes one byte and three of padding, cell_id starts at 4, the MCC at 8 and the MNC at
   11, which puts area_code at 14 and the end at 16. Only a C++ build checks this, so a change to
   these structures should be compiled as C++ too. */
static_assert(sizeof(nas_sys_v01) == 16);
static_assert(offsetof(nas_sys_v01, area_code) == 14);
static_assert(sizeof(nas_lte_sig_v01) == 6);
static_assert(sizeof(nas_rf_band_v01) == 6 && offsetof(nas_rf_band_v01, active_channel) == 4);
}
#endif
