// What tests see of the flash-log service: its thread stopped and its port
// closed, and every state forgotten (log applications, module slots).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void zvflog_testing_stop(void);
void zvflog_testing_forget(void);
/* 1 when the service's thread runs on an open port. */
int zvflog_testing_running(void);
/* The result byte of the service's latest answer (0 before any). */
int zvflog_testing_last_answer(void);
/* Units the serial driver handed on, those that found the ring full, and
 * those the service's thread has dispatched. */
uint32_t zvflog_testing_units(void);
uint32_t zvflog_testing_units_lost(void);
uint32_t zvflog_testing_units_handled(void);

#ifdef __cplusplus
}
#endif
