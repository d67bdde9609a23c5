/*
 * The data-call demo commands: the console group "dss_netapp".
 *
 * Per demo application (0, 1) a table of up to 20 data calls, numbered
 * 1..20 in the commands: a handle, its technology, family, profile and
 * APN as last set, and the call's status as the commands and the call's
 * events leave it. The rows queue their command to the demo application
 * tasks ("-app"); the work functions below run there with (word count,
 * words, application id), release the words' texts on every path and
 * answer 0 done, 1 failed, 2 print the row's usage.
 */
#pragma once

#include <stdint.h>

#include "dss_netctrl.h"
#include "zvcli.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSS_NETAPP_ROWS 23u
#define DSS_NETAPP_CALLS 20u

/* Registers "dss_netapp" at the top of the live console (once, by the demo
 * start-up) and gives the demo tasks the rows' work: its handle, or null. */
zvcli_group_handle dss_netapp_register(void);

/* The event callback given with every handle; user data: the call's entry. */
void dss_test_cb(uint32_t handle, void *user_data, int event, dss_evt_payload *payload);

/* The handle held in the application's entry index (0..19); 0 when free. */
uint32_t dss_netapp_get_handle(uint32_t app_id, uint32_t index);

/* Creates one call entry's lock (the lock guards the entry's status): 0. */
int dss_netapp_lock_init(zvrt_mutex *lock);

/* The entry's status name ("idle", "connecting", "connected",
 * "disconnecting"); null for an index out of range. */
const char *dss_netapp_call_status(uint32_t app_id, uint32_t index);

int32_t dss_init_test(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_get_handle(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_release_handle(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_set_params(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_start_call(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_stop_call(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_list_handles(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_get_pkt_stats(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_reset_pkt_stats(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_call_end_reason(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_call_tech(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_bearer_tech(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_device_name(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_port_name(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_ip_address_count(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_get_ip_address(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_mtu_size(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_set_transfer_status(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* Non-IP data and exception filters. */
int32_t dss_send_nip_data(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_add_ex_ip_filters(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_del_ex_ip_filters(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_nipd_tx(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t dss_nipd_rx(uint32_t count, zvcli_parameter *params, uint32_t app_id);

#ifdef __cplusplus
}
#endif
