/*
 * The CoAP demo commands of the "Net" console group ("coap"): one CoAP
 * session per demo application (0, 1), its connection over UDP, DTLS
 * (credentials prepared from flash files) or a non-IP data call, messages
 * built header by header, block-wise uploads (Block1) and downloads
 * (Block2), the server's block-wise PUT on "/test", and observations
 * counted and cancelled after a set number of notifications.
 *
 * The callbacks run on the "coap" task and share each application's block
 * state with the commands on the demo tasks: one lock per application
 * guards it.
 */
#pragma once

#include <stdint.h>

#include "zvapi_coap.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COAP_DEMO_APPS 2u
#define COAP_DEMO_BUFFER 2048u
#define COAP_DEMO_URI_PATH 63u

/* The work of the "coap" row: 0 done, 1 failed, 2 argument error. */
int32_t coap_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* The session callback (what the server sends outside a transaction) and
 * the transaction callback (the reply to a confirmable message). */
int32_t coap_handle_session_cb(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message, void *user_data);
void coap_handle_transaction_cb(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *transaction,
                                zvapi_Coap_Packet_t *reply);
void Coap_Event_Callback(zvapi_Coap_Session_Hdl_t session, uint32_t zero, int32_t event, void *user_data);

/* The application whose session this is, or -1. */
int32_t get_appid(zvapi_Coap_Session_Hdl_t session);

/* What tests read of an application's state. */
typedef struct coap_demo_view {
    zvapi_Coap_Session_Hdl_t session;
    uint8_t connection_created;
    zvapi_Coap_Packet_t *message;
    uint16_t block1_total, block1_put, block1_size, block1_num;
    uint16_t block2_received, block2_size, block2_next;
    uint16_t downlink_received, downlink_next;
    uint16_t observe_limit, observe_count, observe_first_id;
    uint32_t observe_cancelled;
    char uri_path[COAP_DEMO_URI_PATH + 1];
    char block2_text[COAP_DEMO_BUFFER];
    char downlink_text[COAP_DEMO_BUFFER];
} coap_demo_view;
void coap_demo_view_of(uint32_t app_id, coap_demo_view *out);
/* Forgets every application's state without freeing anything: for tests,
 * each on a fresh chip. */
void coap_demo_forget(void);

#ifdef __cplusplus
}
#endif
