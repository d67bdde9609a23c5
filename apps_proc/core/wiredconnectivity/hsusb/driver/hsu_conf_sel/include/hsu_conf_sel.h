/*
 * USB composition selection: the table of compositions (sets of serial,
 * modem and network functions, each with its own product id), the one the
 * module presents (chosen at start-up from the "device_composition" setting),
 * the platform record of the board, and the 24 USB settings kept as item
 * files under /nv/item_files/hsusb/.
 *
 * One USB core exists (index 0); every question is about its composition.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- function codes of a composition --------------------------------------- */
enum {
    HSU_FUNC_NONE = 0,
    HSU_FUNC_DIAG = 2,
    HSU_FUNC_NMEA = 3,
    HSU_FUNC_SER3 = 4,
    HSU_FUNC_SER4 = 5,
    HSU_FUNC_SER5 = 6,
    HSU_FUNC_SER6 = 7,
    HSU_FUNC_DCI = 8,
    HSU_FUNC_TRACE = 9,
    HSU_FUNC_MODEM = 11,
    HSU_FUNC_MODEM2 = 12,
    HSU_FUNC_F13 = 13,
    HSU_FUNC_NET1 = 15, /* NET1..NET8: 15..22 */
    HSU_FUNC_NETA = 23,
    HSU_FUNC_NETB = 24,
    HSU_FUNC_IPCR = 25,
    HSU_FUNC_LWIP = 26,
    HSU_FUNC_DPL = 27,
};
#define HSU_FUNC_CODES 30u
/* First codes of the three classes. */
#define HSU_FUNC_FIRST_SERIAL HSU_FUNC_DIAG
#define HSU_FUNC_FIRST_MODEM HSU_FUNC_MODEM
#define HSU_FUNC_FIRST_NETWORK HSU_FUNC_NET1
#define HSU_INSTANCE_NONE 255u

/* ---- the composition table ---------------------------------------------------- */
#define HSU_COMP_ROWS 64u
#define HSU_COMP_COUNTS 9u
#define HSU_COMP_PORT_MAP 5u
/* Counts: [0] must be 0, [1] serial, [2] modem, [3] network, [4] type-11. */
enum { HSU_COUNT_SERIAL = 1, HSU_COUNT_MODEM = 2, HSU_COUNT_NETWORK = 3, HSU_COUNT_TYPE11 = 4 };
/* Kinds with an effect: 1 device class 0x02; 6 the second product line. */
#define HSU_COMP_KIND_CDC_CLASS 1u
#define HSU_COMP_KIND_SECOND_PRODUCT 6u

typedef struct hsu_composition_row {
    uint8_t index;
    uint8_t selection;
    uint16_t product_id;
    uint8_t kind;
    uint8_t counts[HSU_COMP_COUNTS];
    uint8_t codes[HSU_FUNC_CODES];
    uint16_t port_map_count;
    uint16_t port_map[HSU_COMP_PORT_MAP];
    uint8_t valid;
} hsu_composition_row;

extern const hsu_composition_row hsu_composition_table[HSU_COMP_ROWS];

/* Lookups. */
int hsu_conf_sel_comp_utils_sel_value_valid(uint32_t selection);
const hsu_composition_row *hsu_conf_sel_comp_utils_row_by_sel(uint32_t selection);
const hsu_composition_row *hsu_conf_sel_comp_utils_row_by_index(uint32_t index);
const hsu_composition_row *hsu_conf_sel_comp_utils_row_by_pid(uint16_t product_id);
const hsu_composition_row *hsu_conf_sel_comp_utils_default_row(void);
/* 1 when the value (at most 254) became the default, 0 when refused. */
int hsu_conf_sel_comp_utils_update_default_comp_nv_value(uint32_t selection);
uint32_t hsu_conf_sel_comp_utils_default_sel(void);

/* ---- the platform record -------------------------------------------------------- */
typedef struct hsu_platform_record {
    uint8_t kind;
    uint32_t chip_version;
    uint32_t board[4];         /* [1]: the remote-wake-up GPIO, 0 none */
    uint8_t default_selection;
    uint8_t cleared_at_start;
    uint8_t flags[3];          /* flags[2]: ss_phy_disabled defaults to 1 */
    uint8_t five;
    uint8_t no_settings_files;
} hsu_platform_record;
#define HSU_PLATFORM_RECORDS 6u
/* The record chosen at start-up (record 0 before). */
const hsu_platform_record *hsu_conf_sel_platform(void);
/* Platform detection (the platform and chip information devices); every
 * failure is fatal. Run by the start-up; tests may run it alone. */
void hsu_conf_sel_detect_platform(void);

/* ---- settings ---------------------------------------------------------------------- */
enum {
    HSU_NV_CORE_SELECT = 0,
    HSU_NV_HIDE_FTL,
    HSU_NV_REMOTE_WAKEUP_DELAY,
    HSU_NV_DISABLE_LPM,
    HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND,
    HSU_NV_DISABLE_SLEEP_VOTING,
    HSU_NV_PHY_CONFIG,
    HSU_NV_DEVICE_COMPOSITION,
    HSU_NV_LDO_POWER_COLLAPSE,
    HSU_NV_GPIO_REMOTE_WAKEUP_TIMEOUT,
    HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING,
    HSU_NV_DISABLE_A2_PC_FOR_SUSPEND,
    HSU_NV_A2_PC_DEBOUNCE_TIME_FOR_SUSPEND,
    HSU_NV_AHB2AHB_BYPASS,
    HSU_NV_IGNORE_DTR_DROP,
    HSU_NV_PERFORMANCE_SETTINGS,
    HSU_NV_UL_BAM_BYPASS,
    HSU_NV_ECM_RX_DSM_ITEM_SIZE,
    HSU_NV_ECM_RX_DSM_ITEM_CNT,
    HSU_NV_ECM_RX_TIMEOUT_MS,
    HSU_NV_DUN_LOG_ENABLED,
    HSU_NV_AUDIO_SELF_LOOPBACK_ENABLED,
    HSU_NV_COMPLIANCE_TEST_MODE_ENABLED,
    HSU_NV_SS_PHY_DISABLED,
    HSU_NV_ROWS
};
/* The settings list file's name pattern: "%s%d.%s" of these. */
#define HSU_NV_LIST_DIR "/nv/item_files/conf/hsusb"
#define HSU_NV_LIST_FILE_MAX 1024u

/* Writes the list file(s) when missing or of another length, then reads
 * every setting (defaults for the missing ones). Fatal on a write failure. */
void hsu_conf_sel_nv_init(void);
/* The path and default of a row (null / 0 for a row out of range). */
const char *hsu_conf_sel_nv_path(uint32_t row);
uint32_t hsu_conf_sel_nv_default(uint32_t row);
/* The row's value (0 for a row out of range). */
uint32_t hsu_conf_sel_nv_value(uint32_t row);
/* Writes the row's file with its size in bytes of value: 1, or 0 when the
 * write fails. The value in memory is not changed. */
int hsu_conf_sel_nv_write(uint32_t row, uint32_t value);
/* Reads the row's file into its value: 1 on success; 0 (value untouched)
 * when the platform forbids settings files; 0 (value cleared) when absent. */
int hsu_conf_sel_nv_read(uint32_t row);
/* Low-power mode was enabled by the settings (disable_lpm 0). */
int hsu_conf_sel_lpm_enabled(void);

/* ---- the chosen composition ------------------------------------------------------ */
/* Chooses the composition from the setting (falling back to the default, or
 * to selection 66 on boot option 1, and correcting the file) and builds the
 * instance map. Fatal on a missing row, a failed write or a count mismatch. */
void hsu_conf_sel_choose_composition(void);
const hsu_composition_row *hsu_conf_sel_current(void);
/* Instance of a code within its class, 255 when absent; fatal for code 0 or
 * above 29. */
uint8_t hsu_conf_sel_get_instance(uint32_t code);
/* The first code of the class beginning at first_code (2, 11, 15) with that
 * instance number; 0 when none. */
uint8_t hsu_conf_sel_func_code_of_instance(uint8_t instance, uint8_t first_code);
/* The function code of a serial port id; 0 for other ports. */
uint8_t hsu_conf_sel_port_to_func_code(uint32_t port_id);
uint32_t hsu_conf_sel_num_data_net_instances(void);
int hsu_conf_sel_is_std_ecm_comp(void);
/* 1 for the composition of eight network instances: they share the first
 * instance's notification pipe. */
int hsu_conf_sel_use_shared_notification(void);
int hsu_conf_sel_is_netb_or_ipcr(uint8_t network_instance);
int hsu_conf_sel_is_dpl(uint8_t network_instance);
int hsu_conf_sel_trace_present(void);
uint8_t hsu_conf_sel_modem_count(void);
/* Stores the selection value of the row with that product id in the setting
 * (for the next start); fatal when no row has it. */
void hsu_conf_sel_select_by_pid(uint16_t product_id);
/* Debug bits of "aggressive_ep0_error_capturing": bits 0, 1; the log is on
 * unless bit 2 is set. */
int hsu_conf_sel_ep0_debug_bit(uint32_t bit);
int hsu_conf_sel_usb_log_enabled(void);

/* The fuse word whose bits 1..5 hold the boot option. */
#define HSU_BOOT_CONFIG_FUSE_ADDR 0x000A6070u
#define HSU_BOOT_OPTION_SELECTION 66u

#ifdef __cplusplus
}
#endif
