// What tests see of terrestrial positioning: a fresh service for a fresh
// kernel, and whether its location client is open.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the service (its thread and event group went with the kernel). */
void blv_wpn_testing_forget(void);
/* 1 while the location client is open. */
int blv_wpn_testing_client_open(void);

#ifdef __cplusplus
}
#endif
