/*
 * The connection manager's data call: started through the data-call
 * service with the PDN context's parameters, waited for (at most 5 x 2 s),
 * and its address read. Results as the modem requests': 2 on success, 0 on
 * failure; a failed activation releases its handle at once.
 *
 *   zvz7k_pdn_context ctx = {"internet", "", "", 0, 0};
 *   zvz7k_pdn_address a;
 *   if (zvz7k_request_activate_pdn_connection(&ctx, &a) == 2) ... a.address
 *   zvz7k_request_deactivate_pdn_connection();
 */
#pragma once

#include <stdint.h>

#include "zvapi_dss.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVZ7K_PDN_TEXT 128
#define ZVZ7K_ADDR_TEXT 16

/* PDP type 0 IPv4, 1 IPv6, 2 IPv4v6; authentication type 0 PAP, 1 CHAP, 2 none. */
typedef struct zvz7k_pdn_context {
    char apn[ZVZ7K_PDN_TEXT];
    char user[ZVZ7K_PDN_TEXT];
    char password[ZVZ7K_PDN_TEXT];
    uint8_t auth_type;
    uint8_t pdp_type;
} zvz7k_pdn_context;

/* The IPv4 address information of a connected call (empty texts for an
 * IPv6-only call). */
typedef struct zvz7k_pdn_address {
    char address[ZVZ7K_ADDR_TEXT];
    char mask[ZVZ7K_ADDR_TEXT];
    char gateway[ZVZ7K_ADDR_TEXT];
    char dns1[ZVZ7K_ADDR_TEXT];
    char dns2[ZVZ7K_ADDR_TEXT];
} zvz7k_pdn_address;

int zvz7k_request_activate_pdn_connection(const zvz7k_pdn_context *ctx, zvz7k_pdn_address *out);
int zvz7k_request_deactivate_pdn_connection(void);
/* What the data call's callback last said: 0 nothing, 1 connected, 2 no
 * network (the network dropped the call). */
uint8_t zvz7k_pdn_call_flag(void);
/* Who hears of the call's events beyond the flag: event 2 (no network,
 * buffer null) and event 6 (non-IP downlink data; the buffer is then the
 * hook's to give back with dss_netctrl_free). Without a hook such a buffer
 * is given back at once. Null removes the hook. */
typedef void (*zvz7k_pdn_event_hook)(int event, void *buffer);
void zvz7k_pdn_set_event_hook(zvz7k_pdn_event_hook hook);
/* The data call's events (the call record is the user data). */
void cm_dss_test_cb(zvapi_DSS_Hndl_t handle, void *user_data, int event, dss_evt_payload *payload);

#ifdef __cplusplus
}
#endif
