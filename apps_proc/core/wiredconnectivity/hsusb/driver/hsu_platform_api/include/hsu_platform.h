/*
 * The USB platform: the board's answers, the platform initialisation of the
 * core's bus record, the clock manager, the PHY tuning and the data handed
 * to the boot loader for download mode.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform kinds of the platform records: 0 the production chip; 4 and 5
 * emulation boards. */
#define HSU_PLATFORM_PRODUCTION 0u
#define HSU_PLATFORM_EMULATION_4 4u
#define HSU_PLATFORM_EMULATION_5 5u
uint8_t hsu_platform_kind(void);
/* 1: the controller runs at high speed at most (always here). */
int hsu_platform_is_hs_only(void);

/* Hands the platform's operations (low-power entry and exit, cable state,
 * platform initialisation) and the low-power settings to the OS bus layer. */
void hsu_platform_attach_bus(uint32_t core);
/* The platform initialisation: regulators, clocks, the XO vote, the
 * remote-wake-up GPIO. */
void hsu_platform_init(uint32_t core);

/* ---- clock manager ------------------------------------------------------ */
void hsu_clkmgr_init(void);
void hsu_clkmgr_clk_on(uint32_t core);
void hsu_clkmgr_clk_off(uint32_t core);
void hsu_clkmgr_npa_on(uint32_t core);
void hsu_clkmgr_npa_off(uint32_t core);
int hsu_clkmgr_is_clk_on(uint32_t core);
/* Bit 0 of the clock controller's USB reset register (index 0 the core, 1
 * the PHY); another index is fatal. */
void hsu_clkmgr_config_reset(uint32_t value, uint32_t index);

/* ---- PHY ------------------------------------------------------------------ */
/* Writes the tuning registers 0x80..0x83 from the "phy_config" setting
 * (read again when reload is set). */
void hsu_phy_utils_config_phy(uint32_t core, int reload);
/* Holds the controller's side of the USB BAM (its data-buffer manager) off
 * while the BAM is reset, and lets it run again (core 0 only). */
void hsu_phy_utils_disable_BAM(uint32_t core);
void hsu_phy_utils_enable_BAM(uint32_t core);

/* ---- download mode -------------------------------------------------------- */
#define HSU_BOOT_DLOAD_RECORD 0x086280C8u
#define HSU_BOOT_DLOAD_PID_MARKER 0x71432909u
#define HSU_BOOT_DLOAD_SERIAL_MARKER 0x61945374u
#define HSU_BOOT_DLOAD_SERIAL_LEN 128u
void hsu_boot_dload_set_pid(uint16_t product_id);
void hsu_boot_dload_set_serial(const char *text);
void hsu_boot_dload_set_skip_serial(int skip);
/* Copies the staged product id (and the serial unless skipped) with their
 * markers into the record the boot loader reads. */
void hsu_boot_dload_copy_to_record(void);
uint32_t hsu_boot_dload_get_record(void);

/* ---- counters of the health diagnostics ----------------------------------- */
/* XO shutdowns of low-power mode without and with VDD minimisation. */
void hsu_lpm_xo_shutdowns(uint32_t *without_vdd_min, uint32_t *with_vdd_min);

#ifdef __cplusplus
}
#endif
