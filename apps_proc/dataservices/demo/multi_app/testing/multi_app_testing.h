// What tests see of the multi-application harness.
#pragma once

#include <stdint.h>

#include "multi_app.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The work of a command id, in place of its owner's (null: none). */
void multi_app_testing_work_set(uint8_t cmd_id, multi_app_work_fn fn);
/* 1 while the application's task runs a command. */
uint32_t multi_app_testing_busy(uint32_t app_id);
/* Records waiting in the application's queue. */
uint32_t multi_app_testing_queued(uint32_t app_id);
/* Forgets the tasks and their queues (a fresh kernel follows). */
void multi_app_testing_forget(void);

#ifdef __cplusplus
}
#endif
