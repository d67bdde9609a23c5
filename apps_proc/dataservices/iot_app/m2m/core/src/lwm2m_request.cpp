// Serving the packet queue: server requests decoded, handed to the
// device-management, extensible-object or bootstrap handlers and answered;
// session events, power-saving events and profile actions handed on.
#include <cstddef>
#include <cstring>

#include "coap_utils.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_pktq.h"
#include "lwm2m_psm.h"
#include "lwm2m_server_object.h"
#include "lwm2m_utils.h"

extern "C" {
// Copy of the newest request that reached an object path, owned here: keep_dm_request frees the
// old copy before making the next. It is null before the first such request and after a failed
// allocation, so readers must check it.
zvapi_Coap_Packet_t *lwm2m_last_dm_request = nullptr;
// Changes only when a request comes from a registered server. Bootstrap traffic leaves the earlier
// value in place.
uint16_t lwm2m_current_server_id = 0;
uint32_t lwm2m_last_activity_time = 0;
}

namespace {

// Shares one number space with the response codes a handler returns. It cannot collide with them,
// as response codes start at 64, while 0 means the answer follows later.
constexpr uint8_t kNothingSent = 1;   // outcome: no response
constexpr uint16_t kBlockMax = 512;
constexpr uint16_t kBlock1Option = 27;
constexpr uint16_t kBlock2Option = 23;
// CoAP codes pack class and detail as class * 32 + detail, so 2.31 is 2 * 32 + 31 = 95.
constexpr uint8_t kContinue = 95;      // 2.31
constexpr uint8_t kContent = 69;       // 2.05

bool is_request(uint8_t code) { return code >= 1 && code <= 4; }

// The accepted codes are empty (0), the four request methods, 2.01 to 2.05, 2.31, 4.00 to 4.06,
// 4.08, 4.12, 4.13, 4.15 and 5.00 to 5.05. For example 143 is 4 * 32 + 15, or 4.15.
bool known_code(uint8_t code) {
    return code <= 4 || (code >= 65 && code <= 69) || code == 95 || (code >= 128 && code <= 134) || code == 136 ||
           code == 140 || code == 141 || code == 143 || (code >= 160 && code <= 165);
}

// Checks that code and type fit together: a request cannot be an acknowledgement or a reset, a
// response cannot be a reset, and an empty message cannot be non-confirmable. An empty reset
// passes and is dealt with in serve.
bool acceptable(const zvapi_Coap_Packet_t &m) {
    if (!known_code(m.code)) return false;
    if (is_request(m.code) && (m.type == COAP_TYPE_ACK || m.type == COAP_TYPE_RST)) return false;
    if (m.code >= 65 && m.type == COAP_TYPE_RST) return false;
    return !(m.code == 0 && m.type == COAP_TYPE_NON);
}

bool standard_object(uint16_t id) {
    return id <= 7 || id == 9 || id == 10 || id == 11 || id == 15 || id == 3353;
}

// Keeps the request's fixed part; the lists and buffers it points to are
// freed with the request after serving, so the copy keeps none of them.
void keep_dm_request(const zvapi_Coap_Packet_t &m) {
    // The old copy goes first and the pointer is overwritten even when the allocation fails, so
    // the global never points at freed memory.
    lwm2m_free(lwm2m_last_dm_request);
    auto *copy = static_cast<zvapi_Coap_Packet_t *>(lwm2m_calloc(1, sizeof(zvapi_Coap_Packet_t)));
    lwm2m_last_dm_request = copy;
    if (copy == nullptr) return;
    // Copies everything from the start of the struct through option_order_count. Members declared
    // after that stay zero from the calloc.
    std::memcpy(copy, &m, offsetof(zvapi_Coap_Packet_t, option_order_count) + sizeof m.option_order_count);
    // The block copy also brought over pointers into the request. They are cleared, with their
    // lengths, because serve_message frees that request.
    copy->raw = nullptr;
    copy->raw_len = 0;
    copy->proxy_uri = nullptr;
    copy->proxy_uri_len = 0;
    copy->uri_host = nullptr;
    copy->uri_host_len = 0;
    copy->location_path = nullptr;
    copy->location_query = nullptr;
    copy->location_query_len = 0;
    copy->uri_path = nullptr;
    copy->uri_query = nullptr;
    copy->payload = nullptr;
    copy->payload_len = 0;
}

bool path_starts_with_security(const zvapi_Coap_Packet_t &m) {
    // Looks only at the first character of the first path segment, which need not be terminated
    // for this test.
    return m.uri_path != nullptr && m.uri_path->len > 0 && m.uri_path->value != nullptr && m.uri_path->value[0] == '0';
}

void set_code(zvapi_Coap_Session_Hdl_t s, zvapi_Coap_Packet_t *response, uint8_t code) {
    zvapi_Coap_Set_Header(s, response, ZVAPI_COAP_CODE, &code, 1);
}

class Request {
public:
    // Borrows the message and context; only uri_ and response_ belong to this object. The message
    // must outlive it.
    Request(lwm2m_pkt_t &p, lwm2m_context_t *c) : s_(p.session), m_(p.message), c_(c) {}
    ~Request() {
        lwm2m_free(uri_);
        if (response_ != nullptr) zvapi_Coap_Free_Message(s_, response_);
    }

    void serve();

private:
    // Returns a response code, 0 when the answer comes later, or kNothingSent for silence.
    uint8_t dispatch();
    uint8_t on_root();
    // The answer comes later: an empty acknowledgement now (no token, no
    // options). false when none could be made.
    bool empty_ack();
    // false: the request is dropped without an answer; *answer the code
    // the request is answered with at once (0: served).
    bool block1(uint8_t *answer);

    zvapi_Coap_Session_Hdl_t s_;
    zvapi_Coap_Packet_t *m_;
    lwm2m_context_t *c_;
    zvapi_Coap_Packet_t *response_ = nullptr;
    lwm2m_uri_t *uri_ = nullptr;
    bool has_block1_ = false;
};

bool Request::block1(uint8_t *answer) {
    *answer = 0;
    uint32_t num = 0, offset = 0, size1 = 0;
    uint8_t more = 0;
    uint16_t size = 0;
    coap_get_block1(m_, &num, &more, &size, &offset);
    LWM2M_LOG_INFO("COAP:LWM2M:BLOCKWISE block1 %u (%u/%u) @ %u bytes", unsigned(num), unsigned(more),
                   unsigned(size), unsigned(offset));
    if (coap_get_size1(m_, &size1) >= 0) LWM2M_LOG_INFO("COAP:LWM2M:BLOCKWISE Size1 %u", unsigned(size1));
    // Larger blocks are cut down in the echoed option: a request with 1024-byte blocks is answered
    // with 512.
    if (size > kBlockMax) size = kBlockMax;
    coap_session *session = coap_session_lookup(s_);
    coap_set_block1(response_, num, more, size);
    if (coap_message_add_option_order(response_, kBlock1Option, session != nullptr ? session->pool : nullptr) != 0)
        return false;
    // Blocks for other objects are passed to their handler one at a time; only Security writes are
    // gathered here first.
    if (!path_starts_with_security(*m_)) return true;
    if (session == nullptr) {
        LWM2M_LOG_ERROR("COAP:client context is null Block1");
        return false;
    }
    uint8_t *whole = nullptr;
    int32_t whole_len = 0;
    // The gathered bytes live in the session between requests. The result is 0 once the last block
    // is in, kContinue while more are expected, and otherwise the error code to answer with.
    const uint8_t rc = coap_block1_handler(&session->block1, m_->msg_id, m_->payload, m_->payload_len, size, num,
                                           more, size1, &whole, &whole_len);
    if (rc == 0) {
        LWM2M_LOG_INFO("COAP: Block1 : Complete Buffer Recieved");
        // The message now carries the whole payload, so dispatch sees a single write. The gathered
        // state is released only after this has succeeded.
        if (whole_len < 0 || zvapi_Coap_Set_Payload(s_, m_, whole, uint32_t(whole_len)) != COAP_STATUS_OK) {
            LWM2M_LOG_ERROR("COAP:LWM2M Malloc failed Block1");
            return false;
        }
        coap_block1_free(&session->block1);
        return true;
    }
    if (rc == kContinue) {
        coap_set_block1(response_, num, more, size);
        // A nonzero answer makes serve skip dispatch, so no handler sees a partly received
        // Security write.
        set_code(s_, response_, kContinue);
        LWM2M_LOG_INFO("COAP:LWM2M  COAP_231_CONTINUE %d", int(num));
        *answer = kContinue;
        return true;
    }
    // Out of order, too long or no memory: a security write is whole or
    // nothing, so the request is refused with the reassembly's code and
    // what was gathered goes.
    LWM2M_LOG_ERROR("COAP: Block1 of the Security object refused (%u.%02u)", unsigned(rc) >> 5, unsigned(rc) & 31u);
    coap_block1_free(&session->block1);
    // The reassembly's code goes out as it is: 136, for instance, is logged and sent as 4.08,
    // since 136 >> 5 is 4 and 136 & 31 is 8.
    set_code(s_, response_, rc);
    *answer = rc;
    return true;
}

bool Request::empty_ack() {
    // The new message is made before the old response is freed, so on failure response_ is still
    // valid for the destructor to release.
    zvapi_Coap_Packet_t *ack = nullptr;
    if (zvapi_Coap_Init_Message(s_, &ack, COAP_TYPE_ACK, 0) != COAP_STATUS_OK || ack == nullptr) return false;
    // The peer matches an acknowledgement to its request by message ID.
    ack->msg_id = m_->msg_id;
    zvapi_Coap_Free_Message(s_, response_);
    response_ = ack;
    return true;
}

uint8_t Request::on_root() {
    switch (m_->code) {
    case 4:   // DELETE
        return uint8_t(bootstrap_handleDeleteAll(c_, s_));
    case 1: {   // GET
        // Discovery on the root is for the bootstrap server only; a session that belongs to a
        // registered server is refused.
        if (utils_findServer(c_, s_) != nullptr) return LWM2M_RESULT_BAD_REQUEST;
        lwm2m_server_t *bs = utils_findBootstrapServer(c_, s_);
        if (bs == nullptr) return LWM2M_RESULT_BAD_REQUEST;
        // Link format must be the one and only accepted format, otherwise the request gets no
        // answer.
        if (m_->accept_count != 1 || m_->accept[0] != LWM2M_CONTENT_LINK) return kNothingSent;
        uint8_t *buffer = nullptr;
        size_t length = 0;
        const int rc = object_bs_discover(c_, 0xFFFF, &buffer, &length);
        // Stamped whatever the discovery returned, failures included.
        c_->bootstrap_discover_time = lwm2m_gettime();
        if (lwm2m_client_app()->cfg_info.per_regstatus_feat) lwm2m_carrier_update_regstatus(bs);
        LWM2M_LOG_INFO("Response %u.%02u recieved for discover", unsigned(rc) >> 5, unsigned(rc) & 31u);
        // The buffer is attached only to a 2.05 answer but released below in either case.
        if (rc == kContent) {
            const uint16_t format = LWM2M_CONTENT_LINK;
            zvapi_Coap_Set_Header(s_, response_, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format);
            zvapi_Coap_Set_Payload(s_, response_, buffer, uint32_t(length));
        }
        lwm2m_free(buffer);
        return uint8_t(rc);
    }
    default:
        return LWM2M_RESULT_BAD_REQUEST;
    }
}

uint8_t Request::dispatch() {
    switch (uri_->flag & LWM2M_URI_KIND_MASK) {
    case 0: {
        // Done before the sender is looked up, so bootstrap commands and requests from unknown
        // sessions replace the kept copy too.
        keep_dm_request(*m_);
        lwm2m_server_t *server = utils_findServer(c_, s_);
        if (server != nullptr) {
            lwm2m_current_server_id = server->shortID;
            // What the request changes on the Server object is this
            // server's unless it names another.
            lwm2m_server_pending()->short_server_id = server->shortID;
            if (standard_object(uri_->objectId)) {
                LWM2M_LOG_INFO("COAP:LWM2M URI Received for Standard Objects");
                return uint8_t(dm_handleRequest(c_, uri_, server, m_, response_));
            }
            LWM2M_LOG_INFO("COAP:LWM2M URI Received for Extensible Objects");
            return uint8_t(dm_handleRequest_ExObj(c_, uri_, server, m_, response_));
        }
        // Reached only when the session has no registered server; registered servers take
        // precedence over the bootstrap server.
        lwm2m_server_t *bs = utils_findBootstrapServer(c_, s_);
        if (bs == nullptr) {
            LWM2M_LOG_ERROR("COAP:LWM2M Could not find BOOTSTRAP SERVER");
            return LWM2M_RESULT_BAD_REQUEST;
        }
        LWM2M_LOG_INFO("COAP:LWM2M Bootstrap Handle Command");
        return uint8_t(bootstrap_handleCommand(c_, uri_, bs, m_, response_));
    }
    case LWM2M_URI_KIND_ROOT:
        LWM2M_LOG_INFO("COAP:LWM2M_URI_FLAG_ALL_OBJECTS");
        return on_root();
    case LWM2M_URI_KIND_BOOTSTRAP:
        // Code 2 is POST; other methods on this path are met with silence.
        if (m_->code != 2) return kNothingSent;
        LWM2M_LOG_INFO("COAP:LWM2M Bootstrap Handle Finish");
        return uint8_t(bootstrap_handleFinish(c_, s_));
    default:
        LWM2M_LOG_INFO("COAP:LWM2M Default");
        return kNothingSent;
    }
}

void Request::serve() {
    LWM2M_LOG_INFO("COAP:LWM2M Message Type %d Message Code %d and Message ID %d", m_->type, m_->code, m_->msg_id);
    uint8_t outcome = kNothingSent;
    const bool con = m_->type == COAP_TYPE_CON;
    // A confirmable request is answered inside its acknowledgement, a non-confirmable one by a
    // non-confirmable message. The code starts as 2.05 and is overwritten below.
    if (zvapi_Coap_Init_Message(s_, &response_, con ? COAP_TYPE_ACK : COAP_TYPE_NON, kContent) != COAP_STATUS_OK)
        return;
    if (con) response_->msg_id = m_->msg_id;
    // The token ties the response to the request on the peer's side, so it is echoed unchanged.
    if (m_->token_len > 0) zvapi_Coap_Set_Header(s_, response_, ZVAPI_COAP_TOKEN, m_->token, m_->token_len);
    if (coap_option_present(m_, kBlock2Option)) {
        const uint16_t size = m_->block2_size > kBlockMax ? kBlockMax : m_->block2_size;
        LWM2M_LOG_INFO("COAP:LWM2M:BLOCKWISE block request %u (%u/%u) @ %u bytes", unsigned(m_->block2_num),
                       unsigned(m_->block2_more), unsigned(size), unsigned(m_->block2_offset));
    }
    has_block1_ = coap_option_present(m_, kBlock1Option) != 0;
    // Runs ahead of the roaming and sleep checks, so a Continue or a refusal of a Security block
    // is sent even in those states.
    if (has_block1_) {
        uint8_t answer = 0;
        if (!block1(&answer)) return;
        if (answer != 0) {
            outcome = answer;
            goto send;
        }
    }
    LWM2M_LOG_INFO("COAP:LWM2M Begin Processing of COAP Packet");
    {
        // The extra braces end this variable's scope before the send label: C++ forbids a goto
        // that jumps past an initialised variable still in scope.
        const lwm2m_client_app_t *app = lwm2m_client_app();
        if (app->in_roaming) return;
        if (app->sleeping) {
            LWM2M_LOG_INFO("Client in\tSLEEP STATE ignoring the request in call back");
            return;
        }
    }
    // A reset is never answered; the destructor releases the prepared response.
    if (m_->type == COAP_TYPE_RST) {
        LWM2M_LOG_INFO("COAP: Received the ZVAPI COAP RST message");
        handle_reset(c_, s_, m_);
        return;
    }
    uri_ = uri_decode(c_->alt_path, m_->uri_path);
    if (uri_ == nullptr) {
        LWM2M_LOG_ERROR("COAP:LWM2M NULL URI Received");
        outcome = LWM2M_RESULT_BAD_REQUEST;
        set_code(s_, response_, outcome);
        goto send;
    }
    outcome = dispatch();
    LWM2M_LOG_INFO("COAP:LWM2M Setting the status of Response Message as %d", outcome);
    set_code(s_, response_, outcome);
    // A handler result of 0 with more blocks to come turns into 2.31. This must precede the next
    // test, which would otherwise swap the response for an empty acknowledgement.
    if (has_block1_ && !path_starts_with_security(*m_) && m_->block1_more && outcome == 0) {
        outcome = kContinue;
        set_code(s_, response_, outcome);
    }
    if (outcome == 0 && con && !empty_ack()) return;
    // Also reached when dispatch chose silence, but not by the two jumps to send above.
    lwm2m_last_activity_time = lwm2m_gettime();
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_psm_operation(c_, 0, nullptr, 0, 0, 0, 4);
    LWM2M_LOG_INFO("Sending response to Server %u.%2u", unsigned(outcome) >> 5, unsigned(outcome) & 31u);
send:
    if (outcome == kNothingSent) return;
    zvapi_Coap_Message_Params_t params{};
    LWM2M_LOG_INFO("COAP:LWM2M Application Sending CoAP Response %d", outcome);
    if (zvapi_Coap_Send_Message(s_, response_, &params) != COAP_STATUS_OK)
        LWM2M_LOG_ERROR("COAP:LWM2M_RX zvapi_Coap_Send_Message returned error");
}

void serve_message(lwm2m_pkt_t &p) {
    auto *context = static_cast<lwm2m_context_t *>(p.arg);
    if (p.session == 0 || p.message == nullptr || context == nullptr) {
        LWM2M_LOG_ERROR("COAP:LWM2M: LWM2M Process Packet Received Corrupt Packet");
    } else if (!acceptable(*p.message)) {
        LWM2M_LOG_ERROR("LWM2M: LWM2M Process Packet Received Corrupt Packet");
    } else {
        // The temporary is destroyed at the end of this statement, so its response and path are
        // gone before the message is freed below.
        Request(p, context).serve();
    }
    // The request goes back to its session's memory; without a session it
    // was the heap's.
    if (p.message != nullptr && zvapi_Coap_Free_Message(p.session, p.message) != COAP_STATUS_OK)
        coap_message_free(p.message, nullptr);
}

void serve_event(lwm2m_pkt_t &p) {
    auto *e = static_cast<lwm2m_coap_event_t *>(p.arg);
    if (e == nullptr) {
        LWM2M_LOG_ERROR("LWM2M: LWM2M Process Packet Received Corrupt event_msg");
        return;
    }
    if (e->event == LWM2M_COAP_EVENT_SOCKET_FAILED) {
        // A failed socket marks a registered server as deregistered; with no such server on the
        // session, the bootstrap side is told instead.
        lwm2m_server_t *server = utils_findServer(e->context, p.session);
        if (server != nullptr) server->status = STATE_DEREGISTERED;
        else bootstrap_socket_failed(e->context, utils_findBootstrapServer(e->context, p.session), lwm2m_gettime());
    } else {
        LWM2M_LOG_INFO("Got undefined coap event %d", e->event);
    }
    lwm2m_free(e);
}

}  // namespace

// Drains the queue until it returns null and frees each packet itself. What p->arg points to is
// settled per kind: events are freed in serve_event, while a message's context is only borrowed.
extern "C" void lwm2m_process_pkt(void) {
    while (lwm2m_pkt_t *p = lwm2m_pktq_get()) {
        switch (p->kind) {
        case LWM2M_PKT_PSM_EVENT:
            // With power saving off no handler receives the argument, so it is freed here.
            if (lwm2m_client_app()->cfg_info.enable_psm)
                lwm2m_psm_event_handle(p->arg);
            else
                lwm2m_free(p->arg);
            break;
        case LWM2M_PKT_PROFILE_ACTION:
            lwm2m_profile_action(p->arg);
            break;
        case LWM2M_PKT_COAP_EVENT:
            serve_event(*p);
            break;
        default:
            // Any other kind is taken to be a CoAP message, with the context in arg.
            serve_message(*p);
            break;
        }
        lwm2m_free(p);
    }
}
