// What tests need of the AT-forwarding daemon: a fresh state for the next
// chip, and what it keeps to itself.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the daemon's state and the handler's tables (a fresh chip). */
void atfwd_testing_reset(void);
/* The error logged for the last indication not served (0: none). */
int atfwd_testing_last_ind_error(void);
/* 1 when the modem agreed to send extended parameters. */
int atfwd_testing_extended(void);
/* The response time-out in seconds as read at start-up. */
unsigned atfwd_testing_timeout_s(void);
/* Names in the registered list. */
unsigned atfwd_testing_names(void);

#ifdef __cplusplus
}
#endif
