/*
 * The CoAP application interface: sessions and their connections, and
 * the messages built, sent, parsed and freed through them. Results are
 * the COAP_STATUS_* values of coap_session.h.
 */
#pragma once

#include <stdint.h>

#include "coap_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Send parameters. */
typedef struct zvapi_Coap_Message_Params_t {
    uint16_t *msg_id_out;
    const uint8_t *token;
    uint8_t token_len;
    coap_transaction_cb callback;
    void *user_data;
} zvapi_Coap_Message_Params_t;

/* A block option's value. */
typedef struct zvapi_Coap_Block_t {
    uint32_t num;
    uint8_t more;
    uint16_t size;
    uint32_t offset;
} zvapi_Coap_Block_t;

/* Header selectors of Set_Header and Get_Header. */
typedef enum zvapi_Coap_Header_Type_t {
    ZVAPI_COAP_URI_PATH = 0,
    ZVAPI_COAP_URI_QUERY = 1,
    ZVAPI_COAP_CONTENT_FORMAT = 2,
    ZVAPI_COAP_TOKEN = 3,
    ZVAPI_COAP_OBSERVE = 4,
    ZVAPI_COAP_LOCATION_PATH = 5,
    ZVAPI_COAP_CODE = 6,
    ZVAPI_COAP_BLOCK1 = 8,
    ZVAPI_COAP_BLOCK2 = 9,
    ZVAPI_COAP_ETAG = 10,
    ZVAPI_COAP_LOCATION_QUERY = 11,
    ZVAPI_COAP_MAX_AGE = 12,
    ZVAPI_COAP_ACCEPT = 13,
    ZVAPI_COAP_URI_HOST = 14,
    ZVAPI_COAP_SIZE1 = 15,
    ZVAPI_COAP_SIZE2 = 16,
} zvapi_Coap_Header_Type_t;

/* Extended option 1: DTLS handles an alert of epoch 0 (value 0 or 1). */
#define ZVAPI_COAP_EXT_DTLS_EPOCH0_ALERT 1

int zvapi_Coap_Create_Session(zvapi_Coap_Session_Hdl_t *handle_out, const zvapi_Coap_Session_Info_t *info);
int zvapi_Coap_Destroy_Session(zvapi_Coap_Session_Hdl_t handle);
int zvapi_Coap_Create_Connection(zvapi_Coap_Session_Hdl_t handle, const coap_connection_config *config);
int zvapi_Coap_Reconnect(zvapi_Coap_Session_Hdl_t handle, const char *peer_host, const coap_connection_config *config);
int zvapi_Coap_Close_Connection(zvapi_Coap_Session_Hdl_t handle);
int zvapi_Coap_Init_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t **message_out, uint8_t type,
                            uint8_t code);
int zvapi_Coap_Send_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message,
                            const zvapi_Coap_Message_Params_t *params);
int zvapi_Coap_Free_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message);
int zvapi_Coap_Set_Payload(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message, const uint8_t *data,
                           uint32_t length);
int zvapi_Coap_Set_Header(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message, uint8_t type,
                          const void *value, uint32_t length);
/* *(void **)value_out gets a pointer or a new text for the pointer kinds;
 * the value kinds are written at value_out (uint16_t for Content-Format,
 * uint32_t for the 32-bit ones, a zvapi_Coap_Block_t for the blocks). */
int zvapi_Coap_Get_Header(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message, uint8_t type,
                          void *value_out, uint32_t *length_out);
int zvapi_Coap_Set_Header_Ext(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message, uint16_t number,
                              const uint8_t *value, uint16_t length);
int zvapi_Coap_Get_Header_Ext(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message,
                              coap_unknown_option **list_out, uint16_t number, uint8_t all);
int zvapi_Coap_Parse_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *message, const uint8_t *data,
                             uint32_t length);
int zvapi_Coap_Get_Exchange_Lifetime(zvapi_Coap_Session_Hdl_t handle, uint32_t *seconds_out);
int zvapi_Coap_Set_Extended_Config_Option(zvapi_Coap_Session_Hdl_t handle, uint8_t option, const void *value,
                                          uint32_t length);
int zvapi_Coap_Register_Event(zvapi_Coap_Session_Hdl_t handle, coap_event_cb callback);

/* The user modules' calls: bound by the "coap" task at its start (0; -1
 * when a range is bound already). */
int32_t zvapi_coap_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                            uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                            uint32_t a9);
int coap_module_bind(void);
/* On each pass of the "coap" task: server requests held for modules are
 * handed on as they make room, and the sessions of modules that stopped are
 * closed. */
void coap_module_tend(void);

/* Server requests for module sessions: handed over, held for a module whose
 * memory or callback queue is full (now), and dropped because a session
 * held its 64 already. */
typedef struct coap_module_stats {
    uint32_t requests_delivered;
    uint32_t requests_held;
    uint32_t requests_dropped;
} coap_module_stats;
void coap_module_stats_get(coap_module_stats *out);

#ifdef __cplusplus
}
#endif
