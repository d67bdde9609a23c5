/*
 * For tests that rebuild the chip (and with it the logs): the diagnostic
 * ids and plug-ins are forgotten.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void ulog_diag_forget_for_test(void);

#ifdef __cplusplus
}
#endif
