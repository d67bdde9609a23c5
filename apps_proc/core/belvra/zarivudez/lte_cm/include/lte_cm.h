/*
 * The connection manager of the device application: "lte_cm_thread" steps
 * a state machine once a second that brings the cellular data connection up
 * by itself (reset, attach, SIM, network search, roaming check, PDN set-up,
 * activation, update) and keeps the network's values as ready decimal text
 * for the module calls below. "cm_worker" carries out what other contexts
 * ask for.
 *
 *   lte_cm_init();                          // user mode, at start-up
 *   char imei[16]; at_readImei(imei);       // a module call
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cm_state {
    CM_INACTIVE_STATE = 0,
    CM_SEARCH_STATE = 1,
    CM_ACTIVATING_STATE = 2,
    CM_ACTIVE_STATE = 3,
} cm_state;

typedef enum cm_cmd {
    CM_CMD_RESET = 0,
    CM_CMD_INIT_RDX = 1,
    CM_CMD_GET_SIM_STATUS = 2,
    CM_CMD_CHECK_CONNECT = 3,
    CM_CMD_CHECK_ROAMING = 4,
    CM_CMD_NW_DETACH = 5,
    CM_CMD_NW_ATTACH = 6,
    CM_CMD_NW_SEARCH = 7,
    CM_CMD_STANDBY = 8,
    CM_CMD_PDN_SETUP = 9,
    CM_CMD_PDN_ACTIVATE = 10,
    CM_CMD_PDN_SUCCESS = 11,
    CM_CMD_PDN_UPDATE = 12,
    CM_CMD_PDN_DEACTIVATE = 13,
    CM_CMD_IDLE = 14,
    CM_CMD_OFF = 15,
    CM_CMD_EXIT = 16,
} cm_cmd;

/* Messages posted to the message loop for the customer module. */
#define OEM_PSW_IN_SERVICE_MSG 8u
#define OEM_RTC_MODEM_TIME 35u   /* six int32: year - 1900, month - 1, day, hour, minute, second */
#define OEM_PDN_STATUS_MSG 37u

#define CM_WORKER_EVENT_DSS_HANDLE_TX_BYTE_RELEASE 1u
#define CM_WORKER_EVENT_NETWORK_LOST 2u

/* Starts "lte_cm_thread": 0, or -1. */
int lte_cm_init(void);

/* One-time initialisation (the thread's first act) and one step. */
void cm_init(void);
void cm_fsm_dispatch(void);
/* 0, or -1 when refused by the command lock. */
int cm_set_next_cmd(cm_cmd cmd, const char *caller);
/* Blocks the caller for ms, then makes cmd the pending command behind
 * CM_CMD_IDLE. */
void cm_wait_then(cm_cmd cmd, uint32_t ms, const char *caller);
void cm_set_state(cm_state state);
void cm_reset_modem_info(void);
/* Posts the service information when it changed. */
void get_service_info_callback(int status);

int cm_worker_init(void);
int cm_worker_notify(uint32_t event, uintptr_t data);
void cm_shutdown_register_callback(void);
/* 0 running, 1 shutdown requested, 2 shutdown acknowledged. */
int cm_shutdown_state(void);

/* The names printed in traces ("???" for others). */
const char *cm_state_name(int state);
const char *cm_cmd_name(int cmd);

/* What "apps.ctl cm" prints: the state, the last command, the retry index,
 * the work mode and the network texts, one line each, into out ("state: not
 * started" before the manager's first step, as in factory mode). Length. */
uint32_t cm_describe(char *out, uint32_t size);

/* ---- module calls ---- */

/* The PDN settings record of the module interface. */
typedef struct ModemConnInfo {
    uint8_t auth_type;
    char reserved[33];
    char user_name[33];
    char password[33];
    char apn[109];
    uint8_t pdp_type;
    uint8_t roaming_enable;
    char attach_apn[101];
} ModemConnInfo;

/* The service information record of at_OemPswInfoGet. */
typedef struct OemPswInfo {
    uint16_t channel, sid, nid, base_id, mcc, mnc;
    int16_t rx_power, tx_power;
    uint8_t band, zero1, roaming, zero2;
} OemPswInfo;

/* The serving cell of at_readBsidWithNeighbor (Ex: a 16-bit MNC). */
typedef struct BsidInfo {
    uint16_t mcc;
    uint8_t mnc;
    uint8_t pad;
    uint16_t cell_id;
    int16_t sinr;
} BsidInfo;
typedef struct BsidInfoEx {
    uint16_t mcc, mnc, cell_id;
    int16_t sinr;
} BsidInfoEx;

/* The neighbour record of at_readLteNeighbors (the first 8 bytes are not
 * written). */
typedef struct LteNeighbour {
    uint32_t cell_id, strength;
} LteNeighbour;
typedef struct LteNeighbours {
    uint32_t reserved[2];
    uint32_t service_type, mnc, mcc, lac, tac;
    uint32_t lte_count;
    LteNeighbour lte[255];
    uint32_t wcdma_count;
    LteNeighbour wcdma[255];
} LteNeighbours;

void at_readImei(char *buffer);
void at_readImsi(char *buffer);
const char *at_readIccid(void);
int at_getSrvType(void);
int at_isSimValid(void);
void at_getNetworkInfo(uint8_t *out);
int at_GetECIO(void);
int at_ValNetGetIpAddress(uint32_t *out);
void at_readBsidWithNeighbor(BsidInfo *info, uint8_t *count);
void at_readBsidWithNeighborEx(BsidInfoEx *info, uint8_t *count);
/* Fills the neighbour record from the last cell location read. */
void at_readLteNeighbors(LteNeighbours *record);

/* A neighbour as terrestrial positioning takes it (20 bytes). */
typedef struct WpnNeighbour {
    uint16_t mcc, mnc, tac, timing_advance;
    uint16_t cell_id;   /* the physical cell id */
    uint16_t earfcn;
    int32_t rsrp, rsrq;
} WpnNeighbour;
#define WPN_NEIGHBOURS_MAX 255u
/* Writes the LTE neighbour count and one item per LTE neighbour of the last
 * cell location read; items has room for WPN_NEIGHBOURS_MAX. */
void at_readLteNeighborsWPN(WpnNeighbour *items, uint32_t *count);
void at_OemPswInfoGet(OemPswInfo *info);
int at_setWorkMode(int flag);
void at_mountSIM(int flag);
void at_configModemSlotTime(uint16_t value);
/* 0, or -1 when a text does not end within its field or holds a line end
 * (nothing stored). */
int at_setModemConnInfo(ModemConnInfo info);
/* 0, or -1 when a stored text is longer than its field (that field is left
 * empty). */
int at_readModemConnInfo(ModemConnInfo *info);
int at_setModemeDrx(uint8_t enable, uint8_t cycle_length, uint8_t ptw);
void at_getModemeDrx(uint8_t *enable, uint8_t *cycle_length, uint8_t *ptw);
int at_setPDN_RP(const uint16_t *values, int count);
/* The number of values stored into values (at most count). */
int at_getPDN_RP(uint16_t *values, int count);

#ifdef __cplusplus
}
#endif
