/*
 * Start-up and keeping of the time bases (time_genoff.h): base 0 from the
 * PMIC's battery-backed clock, bases 1 to 12 from their files
 * "/nvm/alpha/item_file/time/ats_%d" (8 bytes, a little-endian signed
 * millisecond offset), written back by the task "time_ipc" when they
 * change, and synchronised with the modem's time service (0x16): changes
 * are told to it, its offset indications move the bases.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_SYNC_FILE_DIR "/nvm/alpha/item_file/time/"
#define TIME_SYNC_FILE_FLAGS 0x80040u   /* create, creating missing directories */
#define TIME_SYNC_FILE_MODE 511u

/* Signals of "time_ipc". */
#define TIME_IPC_DOG_SIG 0x0004u
#define TIME_IPC_WRITE_SIG 0x0020u       /* persistence slots queued */
#define TIME_IPC_LEAP_SIG 0x1000u        /* ask the modem for the leap seconds */
#define TIME_IPC_CONNECT_SIG 0x2000u     /* the time service arrived */
#define TIME_IPC_REPORT_SIG 0x10000u     /* offsets to tell the modem */

/* Operations of ftl_time_offset_store. */
#define TIME_OFFSET_READ 0u
#define TIME_OFFSET_WRITE 1u

/* Start-up hook "time_init_conf": the platform operations, base 0 from the
 * clock, bases 1 to 12 from their files, the hooks, the shutdown write. */
void time_init_conf(void);
/* Entry of the start-up task "time_ipc". */
void time_ipc_task(uint32_t arg);
/* Start-up hook "zvmi_time_client_init": connects to the modem's time
 * service once it is there. */
void zvmi_time_client_init(void);

/* Operation 0 reads the base's offset from the file of that name (1 when
 * the read failed, else 0); operation 1 queues the base's offset for
 * "time_ipc" to write (slot: the base's) and wakes it (0). Others: 3. */
uint32_t ftl_time_offset_store(const char *name, uint32_t base, uint32_t operation, uint32_t slot);

/* Bases 1 to 12 found with a clock not set at start-up (bit n: base n). */
uint32_t time_sync_reset_mask(void);
/* 0 once connected; else the last connection result (-1 no instance, -2
 * client not initialised, -3 send failed), 1 before any attempt. */
int32_t time_sync_client_state(void);

/* Test support: forgets the task's signal, the slots and the client (a
 * fresh kernel). */
void time_sync_reset(void);

/* The start-up clock wait: at most this many steps of 1 ms. */
#define TIME_SYNC_RTC_WAIT_STEPS 1100u

#ifdef __cplusplus
}
#endif
