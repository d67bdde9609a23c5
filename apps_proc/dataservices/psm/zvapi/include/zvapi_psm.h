/*
 * The power-saving-mode interface over the PSM client: kernel-side calls
 * that answer interface results, and the module calls 66586 to 66605
 * (20 ids), bound at start by the module-call registry.
 */
#pragma once

#include <stdint.h>

#include "psm_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_PSM_FIRST_ID 66586u
#define ZVAPI_PSM_ID_COUNT 20u
/* The module-callback kind of a module's status callback. */
#define ZVAPI_PSM_CALLBACK_KIND 118u

/* psm_err 1..7 become -180001..-180007; anything else 0. */
int32_t psm_err_to_zvapi(psm_err err);

int32_t zvapi_PSM_Client_Register(int32_t *client_id, psm_client_cb_type cb, psm_status_msg *msg);
int32_t zvapi_PSM_Client_Unregister(int32_t client_id);
int32_t zvapi_PSM_Client_Enter_Power_Save(int32_t client_id, const psm_info *info);
int32_t zvapi_PSM_Client_Enter_Backoff(int32_t client_id);
int32_t zvapi_PSM_Client_Cancel_Power_Save(int32_t client_id);
int32_t zvapi_PSM_Client_Load_Modem(int32_t client_id);
int32_t zvapi_PSM_Client_Hc_Ack(int32_t client_id);
int32_t zvapi_PSM_Client_Get_Optimal_Interval(int32_t client_id, psm_interval_group *group, psm_interval *out);
int32_t zvapi_PSM_Client_Enter_Psm_With_Range(int32_t client_id, const psm_range_info *range);

/* The module calls. 66587 (client-id address, callback, message buffer,
 * callback's user data): the module's statuses reach its callback in its
 * own thread, with the buffer's address as first word (the buffer then
 * holds the status) and the client id, status and reason as the next
 * three. 66588..66595 (client id, then the record's address where the call
 * takes one) only for the module that registered the id. 66594 takes a
 * module interval group {count, address of count intervals}, at most 32.
 * Every address must lie, with its record, in the calling module's memory
 * (else -180001, nothing read or written). 66586 and 66596.. answer 0. */
int32_t zvapi_PSM_Handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                          uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
