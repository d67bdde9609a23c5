/*
 * System monitor (sys_m): orderly restarts, power-offs and hibernation,
 * the modem's SMP2P state bits, and the failure-reason text shared with the
 * fatal-error service.
 *
 * A restart or power-off request tells the modem first (subsystem control),
 * waits until it has stopped or 9,500 ms passed, runs the shutdown events
 * ("ssr:shutdown": the start-up framework's termination groups) and then
 * restarts the chip through chip power or lets the device application power
 * it off. A modem that fails, or whose watchdog bites, becomes a fatal error
 * of this processor carrying the modem's reason. When the chip serves an
 * external host, the monitor also answers its text commands on a serial
 * port and drives status lines.
 *
 * Requests may come from any thread; only the task "sys_m" acts on them.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the fatal-error service's share ------------------------------------ */

/* The 90-byte failure-reason buffer ("ssr:return:..." texts), of which the
 * fatal-error service writes the first 80 bytes. */
#define SYS_M_FAILURE_REASON_LEN 90u
char *sys_m_failure_reason_buffer(void);
/* Non-zero once the monitor wrote a peer's failure reason into the buffer,
 * which the fatal-error service then keeps. */
int sys_m_peer_reason_written(void);

/* The platform flag that says the chip serves an external host. */
int sys_m_is_external(void);
/* Raises the error status line towards the external host. */
void sys_m_raise_error_line(void);

/* Writes the value into the outbound SMP2P entry ("master-kernel" towards
 * the modem) of the entry index (1: the modem): 0, or -3 when the entry
 * does not exist. Takes no lock (the fatal-error path uses it). */
int sys_m_smp2p_set(uint32_t value, uint32_t entry);
/* The modem's error state for the fatal path: 8 once the modem
 * acknowledged this processor's failure. */
uint32_t sys_m_smp2p_modem_state(void);

/* ---- requests ------------------------------------------------------------ */

void sys_m_request_restart(void);
void sys_m_request_poweroff(void);
/* 1 at once for a time of at most SYS_M_HIBERNATION_MIN_MS; otherwise the
 * request runs like a power-off whose last step asks the power processor to
 * hibernate for that time, and the caller stays blocked (0 when released). */
#define SYS_M_HIBERNATION_MIN_MS 9500u
int sys_m_hibernation(uint32_t time_ms);
/* Asks the modem to shut down (subsystem control 0x21) and absorbs the
 * shutdown it then reports. */
void sys_m_request_modem_shutdown(void);
/* The modem has answered the hibernation announcement. */
void sys_m_hibernation_resume(void);
/* The shutdown may go on (as when the modem has stopped). */
void sys_m_shutdown_proceed(void);

/* ---- subsystem events ------------------------------------------------------- */

/* A subsystem event as subsystem control carries it. */
#define SYS_M_SUBSYS_NAME_LEN 15u
typedef struct sys_m_ssr_event {
    uint32_t name_len;
    char name[SYS_M_SUBSYS_NAME_LEN];
    uint32_t event;   /* 0 before power-up, 1 after power-up, 2 before shutdown, 3 after shutdown */
} sys_m_ssr_event;

/* Logs the text and remembers its place among the monitor's notification
 * names ("ssr:<subsystem>:before_shutdown", ":after_powerup"; -1 when none
 * matches its first 50 characters). */
void sys_m_update_notification_id(const char *text);
/* Tells the modem (subsystem control 0x23) of the record, or of the
 * remembered notification when null, then signals the event of that
 * name. */
void sys_m_notify_ssr_event(const sys_m_ssr_event *record);

/* ---- start-up ------------------------------------------------------------------ */

void sys_m_task(uint32_t arg);          /* "sys_m" (group 0) */
void sys_m_smp2p_task(uint32_t arg);    /* "sys_m_smp2p" (group 0) */
void sys_m_zvmi_task(uint32_t arg);     /* "sys_m_zvmi" (group 0) */
void sys_m_gpio_init(void);             /* group 0: the external host's status lines */
void tms_utils_msg_init(void);          /* group 0: the monitor's F3 messages on */
void sys_m_init(void);                  /* group 1 */

#ifdef __cplusplus
}
#endif
