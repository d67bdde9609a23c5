/*
 * Secure calls: the buffer-based call into the secure world and the
 * download-mode request.
 *
 * Only what the fatal path, the diagnostic service and chip power use is
 * declared so far; the secure-call client is not built yet
 * (scm_pending.cpp stands in for it).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer-based call: 0, -2 when the register-based convention is in use,
 * -15 without the command buffer or when the lengths reach 200. */
int scm_call(uint32_t service, uint32_t command, const void *request, uint32_t request_len,
             void *response, uint32_t response_len);

/* Argument record of a register-based call: the parameter-info word (low 4
 * bits: the number of arguments), the arguments and the results. */
typedef struct scm_call_args {
    uint32_t param_info;
    uint64_t args[10];
    uint64_t results[3];
} scm_call_args;
/* Register-based yielding call: 0, or a negative result. */
int scm_call2(uint32_t call_id, scm_call_args *args);

/* The download-mode preference (0, 1 or 2) and the request register. */
void scm_dload_mode_set(uint32_t mode);
uint32_t scm_dload_mode_get(void);
void dload_clear_magic(void);
void dload_write_magic_atomic(void);
/* Writes the download-mode magic, disarms the PMIC watchdog and selects a
 * warm PMIC reset, turns interrupts off and resets the chip through the
 * watchdog: the next boot stops in the boot loader's download mode. */
[[noreturn]] void dload_enter_and_reset(void);

#ifdef __cplusplus
}
#endif
