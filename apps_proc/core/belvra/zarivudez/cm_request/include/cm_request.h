/*
 * Requests to the modem's services over the command channel. Each request
 * waits for its answer and returns 2 on success, 0 on failure (the
 * framework's call or the modem's result).
 *
 *   if (zvy5m_setup_command_channel() == 0) {
 *       char v[128];
 *       if (zvz7k_request_get_sw_version(v, sizeof v) == 2) ...
 *       zvy5m_release_command_channel();
 *   }
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A client of any instance of the service: 0, or the framework's error
 * (-2 for a null service object). */
int zv_init_service(const zvmi_idl_service_object *svc, zvmi_client_type *client);
/* The same, its failure lines ended by eol (zv_init_service: "\n\r"). */
int zv_init_service_lines(const zvmi_idl_service_object *svc, zvmi_client_type *client, const char *eol);
/* Opens the device-management, network-access, SIM and wireless-data
 * clients in that order: 0; at the first failure the ones opened are
 * released and the release result returned (non-zero when the opening
 * failed). */
int zvy5m_setup_command_channel(void);
/* Closes the clients that are open: 0. */
int zvy5m_release_command_channel(void);

/* The modem's software version text, cut to size - 1 and terminated. */
int zvz7k_request_get_sw_version(char *buffer, size_t size);

#define ZVZ7K_IMEI_LEN 16
#define ZVZ7K_IMSI_LEN 16
#define ZVZ7K_ICCID_LEN 21

typedef struct zvz7k_imsi_info {
    uint8_t valid;                 /* 1 once read */
    char imsi[ZVZ7K_IMSI_LEN];     /* digits, at most 15 */
} zvz7k_imsi_info;

/* The IMEI text; "0" when the modem gives none. */
int zvz7k_request_get_imei_info(char imei[ZVZ7K_IMEI_LEN]);
/* The IMSI from the SIM's file 6F07; on failure the record is left as it
 * was (an IMSI longer than 15 digits is refused: "invalid imsi.."). */
int zvz7k_request_get_imsi_info(zvz7k_imsi_info *out);
/* The ICCID from the SIM's file 2FE2 as decimal digits (a nibble above 9
 * ends a byte: the padding of an odd count); "0" on failure. A content of
 * more than 16 bytes is refused. */
int zvz7k_request_get_iccid(char iccid[ZVZ7K_ICCID_LEN]);

typedef struct zvz7k_band_info {
    uint32_t band;      /* the band number (LTE 1..71, UMTS 1..) */
    uint32_t channel;   /* EARFCN or UARFCN */
} zvz7k_band_info;

/* The band and channel in use: 2 (the record is left as it was on a radio
 * other than LTE and UMTS); 0 without the band item. */
int zvz7k_request_get_current_band_info(zvz7k_band_info *out);

/* The neighbour lists of the cell location request. */
#define ZVZ7K_NEIGHBOURS_MAX 255
typedef struct zvz7k_lte_neighbour {
    uint32_t earfcn, pci;
    int32_t rsrp, rssi, rsrq;   /* dB and dBm */
} zvz7k_lte_neighbour;
typedef struct zvz7k_wcdma_neighbour {
    uint32_t cell_id;
    int32_t strength;
} zvz7k_wcdma_neighbour;
typedef struct zvz7k_cell_location {
    uint32_t timing_advance;
    uint32_t lte_count, wcdma_count;
    zvz7k_lte_neighbour lte[ZVZ7K_NEIGHBOURS_MAX];
    zvz7k_wcdma_neighbour wcdma[ZVZ7K_NEIGHBOURS_MAX];
} zvz7k_cell_location;

/* The customer application's priority query (priority and loaded state
 * out, 0 when read); while the state is 2 or 4 the GNSS engine holds the
 * radio and the cell requests ask the modem nothing. None: they always ask. */
typedef int (*zvz7k_priority_query)(uint8_t *priority, uint8_t *state);
void zvz7k_request_set_priority_query(zvz7k_priority_query query);
/* 1 while the query reports the state 2 or 4, else 0 (also without one). */
int zvz7k_request_gnss_holds_radio(void);
/* The serving cell's id (the record left as it was when the answer has
 * none): 2; 0 when the modem refuses. With the GNSS holding the radio: 2
 * at once, nothing changed. */
int zvz7k_request_get_cell_id_info(uint32_t *cell_id);
/* The timing advance and the neighbour lists (the record cleared first),
 * under the same rule. */
int zvz7k_request_get_cell_location_info(zvz7k_cell_location *out);

typedef struct zvz7k_serving_system {
    uint8_t status;   /* 2 full service; 0 when the modem tells none */
    uint8_t type;     /* 1 1x, 2 GPRS, 3 WCDMA, 4 LTE, 0 other */
} zvz7k_serving_system;
typedef struct zvz7k_roaming_status {
    uint8_t status;      /* 1 roaming, 0 home, 3 unknown (no service) */
    uint8_t indicator;
} zvz7k_roaming_status;

/* The serving system (the record cleared first, then filled from what the
 * answer carries); the service status and roaming flag are kept for the
 * roaming request. 2, or 0. */
int zvz7k_request_get_serving_system_info(zvz7k_serving_system *out);
/* The roaming state kept from the last serving-system answer, without a
 * message to the modem: 2. */
int zvz7k_request_get_roaming_status(zvz7k_roaming_status *out);

/* A card as the SIM status decides on it. */
typedef struct zvz7k_card_app {
    uint8_t app_state;     /* 0 unknown .. 7 ready; 4 personalisation */
    uint8_t perso_state;   /* 2 ready, 3 code required, 4 PUK required */
    uint8_t perso_feature; /* 0..4 */
    uint8_t pin1_state;    /* 0 unknown, 1 enabled not verified, 2 verified, 3 disabled, 4 blocked, 5 permanently blocked */
} zvz7k_card_app;
typedef struct zvz7k_card_info {
    uint8_t card_state;    /* 1 present */
    uint8_t error_code;
    uint8_t app_count;
    zvz7k_card_app apps[8];
} zvz7k_card_info;

/* The SIM state code of a card (18 absent, 2 ready, 3 PIN1 required ...;
 * 0 when nothing decides). */
uint8_t parse_dev_sim_status(const zvz7k_card_info *card);
/* The module's code of a SIM state code (1 ready, 0 absent, 2 PIN1 ...). */
int zvz7k_sim_module_code(uint8_t sim_state);
/* The SIM state code of the first card: 2, or 0 (also for a code of 0). */
int zvz7k_request_get_sim_status(uint8_t *sim_state);

typedef struct zvz7k_signal_info {
    int32_t valid;
    int32_t rsrp, rsrq, rssi, snr, rscp, ecio;   /* -999: not given by the radio in use */
} zvz7k_signal_info;

/* The signal of the first radio the modem reports, in the order LTE,
 * WCDMA, GSM: 2 (valid with no values for none of them), or 0. */
int zvz7k_request_get_signal_strength(zvz7k_signal_info *out);

typedef struct zvz7k_edrx_info {
    uint8_t enable;
    uint8_t ptw;            /* paging time window code */
    uint8_t cycle_length;   /* cycle length code */
} zvz7k_edrx_info;

/* eDRX of LTE-M (RAT 8, LTE mode 2): set the three values, or read them
 * (the record is left as it was on failure). 2, or 0. */
int zvz7k_request_set_ue_edrx_params(const zvz7k_edrx_info *edrx);
int zvz7k_request_get_ue_edrx_params(zvz7k_edrx_info *out);

#define ZVZ7K_PROFILE_TEXT 128
/* The attach profile: PDP type 0 IPv4, 1 IPv6, 2 IPv4v6; authentication
 * type 0 PAP, 1 CHAP, 2 none, other PAP or CHAP. */
typedef struct zvz7k_pdp_profile {
    uint8_t credentials;                    /* 1: user name and password are used */
    char apn[ZVZ7K_PROFILE_TEXT];
    char user[ZVZ7K_PROFILE_TEXT];
    char password[ZVZ7K_PROFILE_TEXT];
    uint8_t auth_type;
    uint8_t pdp_type;
} zvz7k_pdp_profile;

/* Changes the modem's attach PDN (the first of its APN table) to the
 * profile: 2, or 0 (no attach PDN, or the modem refused). */
int zvz7k_request_set_pdp_context(const zvz7k_pdp_profile *profile);

/* The radio online (mode 1) or in low power (mode 0): 2 with *out = mode,
 * or 0 (*out left as it was). */
int zvz7k_request_set_radio_mode(uint8_t mode, uint8_t *out);

typedef struct zvz7k_operator_info {
    uint32_t mcc, mnc;      /* decimal values of the digits */
    uint32_t lac, tac;      /* the area code, as LAC (GSM, WCDMA) or TAC (LTE) */
    uint32_t cell_id;
} zvz7k_operator_info;

/* The registered system's MCC, MNC, area code and cell id, from the system
 * information of the radio in service (LTE first): 2, or 0 with the record
 * left as it was. */
int zvz7k_request_get_current_operator(zvz7k_operator_info *out);

#define ZVZ7K_BANDS_MAX 20
typedef struct zvz7k_band_selection {
    uint32_t m1_count, m1_bands[ZVZ7K_BANDS_MAX];     /* LTE-M band numbers */
    uint32_t nb1_count, nb1_bands[ZVZ7K_BANDS_MAX];   /* NB-IoT band numbers */
} zvz7k_band_selection;

/* The band preferences of the lists that are not empty (bands 1..32): 2;
 * 0 when the modem refused, or nothing to send. */
int zvz7k_request_set_frequency_band(const zvz7k_band_selection *sel);

/* Transmit and receive power in dBm. */
typedef struct zvz7k_tx_rx_power {
    int32_t tx_valid;   /* 1: the transmit power is this answer's (in traffic) */
    int32_t tx;         /* otherwise the last one the modem gave (0 before any) */
    int32_t rx;         /* receive chain 0, else chain 1 */
} zvz7k_tx_rx_power;

/* The power of the radio of a service type (3 WCDMA, 4 LTE, as the serving
 * system gives it; any other asks for radio interface 0): 2, or 0 with the
 * record left as it was. The receive power is left as it was when the
 * answer carries neither chain. */
int zvz7k_request_get_tx_rx_power(uint8_t service_type, zvz7k_tx_rx_power *out);

/* The universal time the network last told. */
typedef struct zvz7k_network_time {
    uint16_t year;
    uint8_t month;    /* 1..12 */
    uint8_t day, hour, minute, second;
} zvz7k_network_time;

/* 2 with the record filled, or 0 (record left as it was) when the modem
 * refuses, the answer carries no universal time, or one out of range. */
int zvz7k_request_get_network_time(zvz7k_network_time *out);

/* Powers the SIM card of slot 1 up (on 1) or down (on 0): 2, or 0. */
int zvz7k_request_set_sim_power_on_off(uint8_t on);

#ifdef __cplusplus
}
#endif
