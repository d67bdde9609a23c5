// The applications' answers and notifications on the servers' CoAP
// sessions, and what the servers' acknowledgements, resets and silence on
// confirmable ones tell the applications.
#include <cstdio>
#include <cstring>

#include "coap_message.h"
#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_pktq.h"
#include "lwm2m_psm.h"
#include "zvapi_coap.h"

// The prefix joins fmt by literal concatenation, so fmt has to be a string literal; __VA_OPT__
// drops the comma when no arguments follow.
#define APP_LOG(fmt, ...) LWM2M_LOG_INFO("ZVAPI_LWM2M_LOG : " fmt __VA_OPT__(, ) __VA_ARGS__)

using namespace lwm2m_app;

namespace {

// A CoAP code keeps its class in the top three bits and its detail in the low five: 2 << 5 | 5 =
// 69.
constexpr uint8_t kContent = 69;   // 2.05
constexpr uint8_t kTypeAck = 2, kTypeRst = 3;

// What a confirmable message's transaction remembers for its answer.
struct SentMessage {
    // Kept because the token on the wire leaves the server's id out; the handler appends it again
    // when it reports an acknowledgement.
    uint16_t short_id;
    uint8_t obj_mask;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
};

// Null when the id is not listed. The sender also uses it after the send, to learn whether a
// server pointer it held is still in a list.
lwm2m_server_t *server_with(lwm2m_server_t *list, uint16_t short_id) {
    for (; list != nullptr; list = list->next)
        if (list->shortID == short_id) return list;
    return nullptr;
}

// The record told back to the applications, with the message's ids.
void deliver(zvapi_Net_LWM2M_Server_Request_t &r, const SentMessage *sent) {
    // With a null sent, the object ids and mask stay as the caller left them, which is zero for
    // the records built below.
    if (sent != nullptr) {
        r.obj_mask = sent->obj_mask;
        r.object_ID = sent->object_id;
        r.instance_ID = sent->instance_id;
        r.resource_ID = sent->resource_id;
        r.resource_instance_ID = sent->resource_instance_id;
    }
    lwm2m_client_application_notification(&r);
}

// A message of the session, also when the session is gone.
void free_message(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *m) {
    if (m != nullptr && zvapi_Coap_Free_Message(session, m) != COAP_STATUS_OK) coap_message_free(m, nullptr);
}

}  // namespace

extern "C" {

// Ends a confirmable message: a null response means the retries ran out, otherwise the response's
// type picks the record to deliver. The handler owns the user data, the transaction's message and
// the response, and frees them on the way out.
void lwm2m_application_response_handler(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *transaction,
                                        zvapi_Coap_Packet_t *response) {
    // Without a transaction neither the user data nor the sent message can be reached, so the
    // response is all there is to free.
    if (transaction == nullptr) {
        APP_LOG("Invalid input parameters - transaction[0x%x]", 0u);
        free_message(session, response);
        return;
    }
    auto *sent = static_cast<SentMessage *>(transaction->user_data);
    // No early return here: a closed interface skips the delivery but still has to reach the frees
    // at the end.
    if (!state().initialised) {
        APP_LOG("LWM2M application interface module is not initialized yet");
    } else if (response == nullptr) {
        zvapi_Net_LWM2M_Server_Request_t r{};
        r.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
        r.event = ZVAPI_LWM2M_TX_MSG_FAILED_E;
        // No response exists to read an id from, so the transaction supplies it.
        r.msg_id = transaction->msg_id;
        if (sent != nullptr)
            APP_LOG(" Maximum retry failure for application response/notification meesage to the server[%d]",
                    int(sent->short_id));
        deliver(r, sent);
    } else if (response->type == kTypeRst) {
        APP_LOG(" Reset message received from the server - handled in lwm2m_client_application_notification");
        zvapi_Net_LWM2M_Server_Request_t r{};
        r.msg_type = ZVAPI_LWM2M_CANCEL_OBSERVE_REQ;
        r.msg_id = response->msg_id;
        // A reset repeats the id of the message it rejects, so msg_id alone ties it to a
        // notification; the object ids are left at zero.
        deliver(r, nullptr);
    } else if (response->type == kTypeAck && sent != nullptr) {
        APP_LOG(" ACK message received from the server for coap_msg[0x%x], transaction[0x%x]",
                unsigned(response->msg_id), unsigned(transaction->msg_id));
        zvapi_Net_LWM2M_Server_Request_t r{};
        r.msg_type = ZVAPI_LWM2M_ACK_MSG;
        r.msg_id = response->msg_id;
        // Restores the token form applications use: a 4-byte token and short id 0x0102 give 02 01
        // in bytes 4 and 5 and a length of 6.
        set_token(r, response->token, response->token_len, sent->short_id);
        deliver(r, sent);
    } else if (response->type == kTypeAck) {
        APP_LOG("Server information invalid in the coap_msg[0x%x], transaction[0x%x]", unsigned(response->msg_id),
                unsigned(transaction->msg_id));
    } else {
        APP_LOG(" Scenario not supported - coap_msg[0x%x/0x%x], transaction[0x%x]", unsigned(response->msg_id),
                unsigned(response->type), unsigned(transaction->msg_id));
    }
    // Has to follow the delivery, which still reads the ids from sent.
    lwm2m_free(sent);
    free_message(session, transaction->message);
    free_message(session, response);
}

// Builds a CoAP message from the application's data and sends it to the server named by the
// token's last two bytes. After a successful confirmable send, the message and its SentMessage
// belong to the transaction until the response handler frees them; in the other cases they are
// freed here.
zvapi_Status_t zvapi_Net_LWM2M_Send_Message(zvapi_Net_LWM2M_App_Handle_t handle,
                                            zvapi_Net_LWM2M_App_Message_t *message) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || message == nullptr || message->obj_mask == 0) {
        APP_LOG("Invalid input parameters - handle [0x%x], lwm2m_app_data[0x%x]", unsigned(handle),
                unsigned(uintptr_t(message)));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    // Of the three types accepted, 2 adds an Observe option and 3 a Location-Path; 1 gets neither.
    if (standard_object(message->object_ID) || message->msg_type < 1 || message->msg_type > 3) {
        APP_LOG("Sending message[%d] for standard object ID[%d] not supported for handle [0x%x]",
                int(message->msg_type), int(message->object_ID), unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    // The last two bytes are the server's short id, so a shorter token would make the subtraction
    // below wrap. A length of exactly 2 is valid and means an empty CoAP token.
    if (message->token_len < 2 || message->token_len > ZVAPI_LWM2M_TOKEN_MAX) return ZVAPI_ERR_INVALID_PARAM;
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_cancel_vote_for_psm(lwm2m_client_app()->context);
    AppLock lock;
    if (find_app(handle) == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    lwm2m_context_t *c = lwm2m_client_app()->context;
    if (c == nullptr || lwm2m_client_app()->sleeping != 0) {
        APP_LOG("Device state needs to be active prior to sending the message to server");
        return ZVAPI_ERR_NOT_AWAKE;
    }
    // Undoes set_token: with token_len 6, tl is 4, and bytes 4 and 5 holding 65 00 (hex) give
    // short id 101.
    const uint8_t tl = uint8_t(message->token_len - 2);
    const uint16_t short_id = uint16_t(message->token[tl] | message->token[tl + 1] << 8);
    lwm2m_server_t *s = server_with(c->server_list, short_id);
    // Bootstrap servers are searched second, so a regular server wins if both lists hold the id.
    if (s == nullptr) s = server_with(c->bootstrap_server_list, short_id);
    if (s == nullptr || s->sessionH == 0) {
        APP_LOG("Server[0x%x] invalid - failed to send LWM2M message status[0x%x] for handle [0x%x]",
                unsigned(short_id), unsigned(ZVAPI_ERR_NO_ENTRY), unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    const bool con = message->confirmable != 0;
    SentMessage *sent = nullptr;
    if (con) {
        // On the heap because the answer arrives after this call has returned.
        sent = static_cast<SentMessage *>(lwm2m_calloc(1, sizeof(SentMessage)));
        if (sent == nullptr) {
            APP_LOG("Failed to allocate memory for the user data for handle[0x%x]", unsigned(handle));
            return ZVAPI_ERR_NO_MEMORY;
        }
        *sent = {short_id, message->obj_mask, message->object_ID, message->instance_ID, message->resource_ID,
                 message->resource_instance_ID};
    }
    // Copied while the lock is held, so the code after the send needs no access to s to free the
    // message.
    const zvapi_Coap_Session_Hdl_t session = s->sessionH;
    zvapi_Coap_Packet_t *m = nullptr;
    // CoAP type 0 is confirmable, 1 non-confirmable.
    if (zvapi_Coap_Init_Message(session, &m, con ? 0 : 1, message->status_code) != COAP_STATUS_OK || m == nullptr) {
        APP_LOG("Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed for handle [0x%x]",
                unsigned(message->msg_type), unsigned(message->status_code), unsigned(short_id), unsigned(handle));
        lwm2m_free(sent);
        return ZVAPI_ERR_NO_MEMORY;
    }
    message->msg_id = 0;
    uint16_t sent_id = 0;
    // The first failing step clears ok, which skips the remaining steps and the send, and leads to
    // the shared cleanup below.
    bool ok = true;
    if (message->msg_type == 2) {
        const uint32_t observe = message->observe_seq;
        ok = zvapi_Coap_Set_Header(session, m, ZVAPI_COAP_OBSERVE, &observe, sizeof observe) == COAP_STATUS_OK;
    }
    // Only a 2.05 answer carries content; with another code the caller's payload is not sent. An
    // empty payload still gets its format.
    if (ok && message->status_code == kContent) {
        const uint16_t format = message->content_format;
        ok = zvapi_Coap_Set_Header(session, m, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format) == COAP_STATUS_OK &&
             (message->payload_len == 0 ||
              zvapi_Coap_Set_Payload(session, m, message->payload, message->payload_len) == COAP_STATUS_OK);
    }
    if (ok && message->msg_type == 3) {
        // The longest path, "/65535/65535", takes 12 characters and the terminator.
        char path[16];
        std::snprintf(path, sizeof path, "/%d/%d", int(message->object_ID), int(message->instance_ID));
        ok = zvapi_Coap_Set_Header(session, m, ZVAPI_COAP_LOCATION_PATH, path, uint32_t(std::strlen(path))) ==
             COAP_STATUS_OK;
    }
    zvapi_Coap_Message_Params_t p{};
    p.msg_id_out = &sent_id;
    if (ok && tl > 0) {
        // A confirmable message passes its token through the send parameters, a non-confirmable
        // one as a header.
        if (con) {
            p.token = message->token;
            p.token_len = tl;
        } else {
            ok = zvapi_Coap_Set_Header(session, m, ZVAPI_COAP_TOKEN, message->token, tl) == COAP_STATUS_OK;
        }
    }
    if (con) {
        p.callback = lwm2m_application_response_handler;
        p.user_data = sent;
    }
    int rc = COAP_STATUS_FAILURE;
    if (ok) {
        // The server lists can change while the lock is let go, so s must not be dereferenced
        // afterwards until it is found in a list again.
        lock.release();
        rc = zvapi_Coap_Send_Message(session, m, &p);
        lock.retake();
    }
    // Reached by a failed build as well as a failed send, since rc starts as a failure.
    if (rc != COAP_STATUS_OK) {
        APP_LOG("Failed to send the LWM2M message for handle [0x%x]", unsigned(handle));
        lwm2m_free(sent);
        free_message(session, m);
        // Comparing the pointer as well as the id makes sure this is still the listed server
        // before its session is released.
        if (server_with(c->server_list, short_id) == s || server_with(c->bootstrap_server_list, short_id) == s)
            lwm2m_release_server_session(s);
        return ZVAPI_ERROR;
    }
    // Lets the application match a later reset or acknowledgement, which reports the same id, to
    // this notification.
    if (message->msg_type == 2) message->msg_id = sent_id;
    if (!con) free_message(session, m);   // a confirmable one is the transaction's until its end
    // Set only after a successful send; the error returns leave the activity time as it was.
    lwm2m_last_activity_time = lwm2m_gettime();
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_psm_operation(c, 0, nullptr, 0, 0, 0, 4);
    APP_LOG("Last active time - %u", unsigned(lwm2m_last_activity_time));
    return ZVAPI_OK;
}

}  // extern "C"
