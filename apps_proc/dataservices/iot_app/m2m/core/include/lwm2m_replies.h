// Replies to the client's own requests, filed by the CoAP task and applied
// to the server records by the client thread under the client mutex.
#pragma once

#include <vector>

#include "lwm2m_core.h"

#define LWM2M_REPLY_NONE 0
#define LWM2M_REPLY_REGISTER 1
#define LWM2M_REPLY_UPDATE 2
#define LWM2M_REPLY_DEREGISTER 3
#define LWM2M_REPLY_BOOTSTRAP 4

struct lwm2m_reply_t {
    zvapi_Coap_Session_Hdl_t session;
    uint8_t kind;       // LWM2M_REPLY_*
    uint8_t answered;   // 0: no reply came (time-out or flush)
    uint8_t code;
    uint8_t type;
    char *location;     // Location-Path as "/a/b", owned; null without one
};

// The context's box, made by lwm2m_init and freed (with what it holds) by
// lwm2m_close. Null on failure.
void *lwm2m_replies_new(void);
void lwm2m_replies_free(void *box);
// Files a reply (the box takes its location); false when it cannot.
bool lwm2m_replies_file(lwm2m_context_t *context, lwm2m_reply_t *reply);
// Moves every filed reply out, oldest first.
void lwm2m_replies_take(lwm2m_context_t *context, std::vector<lwm2m_reply_t> *out);
// Sends a confirmable request whose reply is filed here; the
// zvapi_Coap_Send_Message result.
int lwm2m_send_request(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message);
// A reply of a known code in a message type that may carry it.
bool lwm2m_reply_is_valid(const lwm2m_reply_t *reply);
// Applies a reply to the Bootstrap-Request of that bootstrap server.
extern "C" void bootstrap_apply_reply(lwm2m_context_t *context, lwm2m_server_t *server, const lwm2m_reply_t *reply,
                                      uint32_t now);
// Applies one reply to the record of its session (the caller holds the
// client mutex); the reply keeps its location.
void lwm2m_reply_apply_one(lwm2m_context_t *context, const lwm2m_reply_t *reply, uint32_t now);
// Applies the filed replies to the server records under the client mutex.
extern "C" void lwm2m_replies_apply(lwm2m_context_t *context);
