/*
 * Test access to the connection manager: one step as the thread takes it,
 * the thread's sleeps and the loop's posts handed to the test (virtual
 * time), and the machine's position.
 */
#pragma once

#include <stdint.h>

#include "cm_request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One turn of "lte_cm_thread": the factory check, then one step. */
void lte_cm_step(void);
/* Null restores the kernel's sleep and the message loop. */
void lte_cm_testing_hooks(void (*sleep)(uint32_t ticks), int (*post)(uint32_t id, const void *payload, uint32_t length));
int lte_cm_testing_state(void);
int lte_cm_testing_next_cmd(void);
uint32_t lte_cm_testing_retry_index(void);
/* What the shutdown coordinator's call does. */
void lte_cm_testing_shutdown(void);
/* The configuration readers: the band lists of an "rfid" text; the PDN
 * context's texts (fields of 100, 100, 256 and 256 bytes): 0, or -1 when a
 * value longer than its field was refused. */
void lte_cm_testing_parse_rfid(const char *text, zvz7k_band_selection *out);
int lte_cm_testing_read_pdn_context(char *attach_apn, char *apn, char *user, char *password);
/* Forgets what lives past cm_init (attach made, shutdown, last post). */
void lte_cm_testing_reset(void);
/* The modem information's RSSI text (at most 4 characters kept). */
void lte_cm_testing_set_rssi(const char *text);
/* The modem information's ICCID text; the work mode the module calls set. */
void lte_cm_testing_set_iccid(const char *text);
int lte_cm_testing_work_mode(void);

#ifdef __cplusplus
}
#endif
