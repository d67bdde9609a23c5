/*
 * The USB logging service around the log writers (hsu_log.h): its start-up
 * with the default logs, the data log of the modem (DUN) port, the two
 * watchdog timers, and the dump of summaries as F3 messages.
 *
 * These sit on the core OS layer (the DUN copies are tracked blocks) and on
 * the stack's timers, so their callers hold the giant lock.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the USB start-up knows from its settings and composition. */
typedef struct hsu_log_start_config {
    uint32_t dun_log_enabled;                 /* setting "dun_log_enabled" */
    uint8_t aggressive_ep0_error_capturing;   /* setting; bit 2 keeps no register-access record */
    uint8_t audio_present;                    /* the active composition has its audio interface */
} hsu_log_start_config;

/* Creates the default logs ("usb_bam" .. "usb_reg", "usb_dbg_e",
 * "usb_eng", then "usb_audio" when present), the DUN log and its switches,
 * the records, the watchdog timers and the counters. */
void hsu_log_start(const hsu_log_start_config *config);

/* ---- DUN data log -------------------------------------------------------- */
#define HSU_LOG_DUN_ENTRIES 64u
#define HSU_LOG_DUN_COPY 128u
enum {
    HSU_LOG_DUN_FROM_HOST = 1,   /* logged while switch B is on */
    HSU_LOG_DUN_TO_HOST = 2,     /* logged while switch A is on */
};
/* Switches A..D (bits 0..3) from the setting's value. */
uint8_t hsu_log_dun_switches(void);

typedef struct hsu_log_dun_entry {
    uint64_t time;           /* 19.2 MHz counter */
    uint8_t direction;
    uint32_t length;         /* as given */
    const uint8_t *copy;     /* at most the first 128 bytes */
} hsu_log_dun_entry;

/* Ignored for a null buffer, a zero length or a direction switched off. */
void hsu_log_dun(uint8_t direction, const void *buffer, uint32_t length);
/* Entries written so far, and entry n (oldest of those kept first). */
uint32_t hsu_log_dun_count(void);
hsu_log_dun_entry hsu_log_dun_entry_get(uint32_t n);

/* ---- watchdog timers ------------------------------------------------------- */
/* which 0 or 1. Arming an armed one is fatal, and so is its expiry. */
void hsu_log_watchdog_arm(uint32_t which, uint32_t timeout_ms);
void hsu_log_watchdog_disarm(uint32_t which);

/* ---- dump (the health command's sub-command) ----------------------------- */
typedef struct hsu_log_dump_info {
    uint8_t record_type;     /* first byte of the current core's configuration record */
    uint32_t record_value;
    uint8_t record_mode;     /* its second byte */
    uint8_t core0_in_use;
    uint8_t core0_state;     /* the device core's state of core 0 */
} hsu_log_dump_info;
void hsu_log_dump(const hsu_log_dump_info *info);

#ifdef __cplusplus
}
#endif
