/*
 * Secure calls: the only way into the secure world. The convention probe,
 * register-based calls (yielding with busy retry, or fast), the older
 * buffer-based call, secure register read and write, the boot calls and the
 * download-mode request that makes the next reset stop in the boot loader's
 * download mode.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Argument record of a register-based call: the parameter-info word (low 4
 * bits: the number of arguments, the rest their kinds), up to ten
 * arguments, the three results; and, while a call runs, the region holding
 * the extra arguments (more than four) and the value of the fourth argument
 * register. */
typedef struct scm_call_args {
    uint32_t param_info;
    uint64_t args[10];
    uint64_t results[3];
    void *extra_region;
    uint32_t x5;
} scm_call_args;

/* Results of register-based calls. */
#define SCM_EOK 0
#define SCM_EFAILURE (-1)
#define SCM_EUNAVAILABLE (-4)
#define SCM_ENOMEM (-15)
#define SCM_EBADARG (-16)
#define SCM_EINVALID (-18)
#define SCM_EBUSY (-55)

/* Convention states. */
#define SCM_CONVENTION_UNKNOWN 0
#define SCM_CONVENTION_BUFFER 1
#define SCM_CONVENTION_ARMV8_32 2
#define SCM_CONVENTION_ARMV8_64 3

/* Start-up init ("scm"): the secure-call mutex; with only the buffer-based
 * convention also its 200-byte command buffer and the 40-byte region of
 * command 0x409. 0 or -15. */
int scm_init(void);

/* 1 when the secure world takes register-based calls (the first call
 * probes, later ones use the stored answer). Safe with interrupts off. */
int scm_armv8_is_available(void);
/* The stored convention state (SCM_CONVENTION_*). */
uint8_t scm_convention_get(void);

/* Register-based call, yielding (retried every 30 ms while the secure world
 * is busy, at most 68 attempts; under the secure-call mutex) or fast (once,
 * no lock, interrupts may be off). 0 or a negative SCM_E* result. */
int scm_call2(uint32_t call_id, scm_call_args *args);
int scm_call2_atomic(uint32_t call_id, scm_call_args *args);

/* Buffer-based call: 0, -2 when the register-based convention is in use,
 * -15 without the command buffer or when the lengths reach 200; the secure
 * world's -2..-5 and -15..-18 as they come, any other failure -1. */
int scm_call(uint32_t service, uint32_t command, const void *request, uint32_t request_len,
             void *response, uint32_t response_len);

/* Secure register access. */
int scm_io_write(uint32_t address, uint32_t value);
int scm_io_write_atomic(uint32_t address, uint32_t value);
uint32_t scm_io_read(uint32_t address);
uint32_t scm_io_read_atomic(uint32_t address);

/* Boot calls: 0x02000109 (1, 0) fast, or the eight bytes with command 0x409
 * in the buffer convention (the _locked form under the mutex); 0x02000111
 * with the argument, four words of all ones and the value. */
int scm_boot_call_9(const uint8_t bytes[8]);
int scm_boot_call_9_locked(const uint8_t bytes[8]);
int scm_boot_call_11(uint32_t argument, uint32_t value);

/* Download mode. The magic goes to the download-mode request register; a
 * failed write is fatal. */
void dloadwritemagic(void);            /* start-up init: yielding write */
void dload_write_magic_atomic(void);
void dload_clear_magic_yielding(void);
void dload_clear_magic(void);          /* fast write of 0 */
/* Writes the download-mode magic, disarms the PMIC watchdog and selects a
 * warm PMIC reset, turns interrupts off and resets the chip through the
 * watchdog: the next boot stops in the boot loader's download mode. */
[[noreturn]] void dload_enter_and_reset(void);
/* Fast write of the magic, interrupts off, watchdog reset. */
[[noreturn]] void dload_enter_and_reset_atomic(void);
/* The download-mode preference (0, 1 or 2): set tells the secure world
 * (service 254 command 3: value 0, and for mode 2 value 1 as well). */
void scm_dload_mode_set(uint32_t mode);
uint32_t scm_dload_mode_get(void);
void scm_dload_mode_clear(void);

/* Gives start-up the convention probe and the newer set-boot-address and
 * idle calls (before the reset). */
void scm_startup_calls_give(void);

#ifdef __cplusplus
}
#endif
