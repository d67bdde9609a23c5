/*
 * Low-power mode of the USB controller core (platform): the votes the
 * interrupt path touches, the PHY mode and the L2 handling the controller
 * driver asks for, and the remote-wake-up GPIO the device core drives.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Drops the software low-power vote of a core (any interrupt of the core
 * means it is busy). Callable from interrupt context. */
void hsu_lpm_clear_sw_vote(uint32_t core);

/* The PHY mode: super speed (1) or not (0), and its query. */
void hsu_lpm_udc_set_ss_phy_mode(uint32_t core, int super_speed);
int hsu_lpm_udc_is_ss_phy_mode(uint32_t core);
/* The link went to L2 on the IN (0) or OUT (1) path of the power events. */
#define HSU_LPM_L2_IN_PATH 0u
#define HSU_LPM_L2_OUT_PATH 1u
void hsu_lpm_udc_handle_l2(uint32_t core, uint32_t path);

/* Low-power entry and exit of the core with the request kind (0 software,
 * 1 PHY L2 event, 2 PHY P3 event), under the bus lock; the XO vote. */
void hsu_lpm_udc_init(void);
void hsu_lpm_udc_enter(uint32_t core, uint32_t kind);
void hsu_lpm_udc_exit(uint32_t core, uint32_t kind);

/* The remote-wake-up GPIO of boards that have one (the platform record's
 * second board value; none on the production board, where all of these do
 * nothing). Init configures it as an output (once; with the setting
 * "gpio_remote_wakeup_timeout" non-zero, a time-out after which a pin the
 * host never answered goes low again); high drives it at a remote wake-up;
 * low again when the host resumes, the wake-up still counting as pending
 * until the host's CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP), which is counted.
 * Every pin-driver failure is fatal. */
void hsu_lpm_gpio_remote_wakeup_gpio_init(void);
void hsu_lpm_gpio_remote_wakeup_gpio_high(void);
void hsu_lpm_gpio_remote_wakeup_gpio_low(void);
void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void);
/* 1 while a wake-up is pending; the counters. */
int hsu_lpm_gpio_remote_wakeup_state(uint32_t *wakeups, uint32_t *clear_features, uint32_t *timeouts);

#ifdef __cplusplus
}
#endif
