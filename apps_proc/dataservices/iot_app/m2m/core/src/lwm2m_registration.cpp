// Registration with the LwM2M servers: Register, Update and De-register as
// confirmable requests on each server's CoAP session, the fall-back from
// version 1.1 to 1.0, and the upkeep of each registration's lifetime.
//
// The replies arrive on the CoAP task with the session locked, while the
// client thread holds the client mutex and then takes session locks; so a
// reply handler only files the outcome in the context's reply box and
// wakes the client thread, and the outcome is applied to the server record
// by the client's own step under the client mutex.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_app.h"
#include "lwm2m_client_lock.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_replies.h"

// Time of the last exchange, in lwm2m_gettime seconds. Requests sent and replies applied here move
// it forward, and the power-saving code gives registered servers and observations no window until
// LWM2M_PSM_ACK_TIMEOUT has passed since then.
extern "C" uint32_t lwm2m_last_activity_time;

namespace {

// A CoAP code is class * 32 + detail: 65 is 2.01, 68 is 2.04, 140 is 4 * 32 + 12 or 4.12, and 163
// is 5.03.
constexpr uint8_t kCreated = 65, kChanged = 68, kPreconditionFailed = 140, kUnavailable = 163;
constexpr uint8_t kPost = 2, kDelete = 4;
// Results of the sending functions. kNotSent means that the time or the address was not there yet,
// which is no failure. The two error values are the CoAP codes 5.00 and 5.03.
constexpr int kSent = 0, kNotSent = 1, kFailed = 0xA0, kNoSession = 0xA3;
// One bit of updateFlags. The others appear as plain numbers below: 1 lifetime changed, 2 binding
// changed, 4 server disabled for a while, 8 Update due, 0x10 Update carries the object list.
constexpr uint8_t kApnProfileChanged = 0x20;
constexpr size_t kPayloadMax = 1024, kQueryMax = 200, kUpdateQueryMax = 30;
constexpr float kVersion10 = 1.0f, kVersion11 = 1.1f;
// Newest first: after a 4.12 answer the entry behind the refused version is tried next.
constexpr float kSupportedVersions[] = {kVersion11, kVersion10};

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

void lower_timeout(uint32_t *timeout, uint32_t wait) {
    if (timeout != nullptr && wait < *timeout) *timeout = wait;
}

void refresh_votes(lwm2m_context_t *c, uint16_t short_id) {
    if (!cfg().enable_psm) return;
    const int rc = lwm2m_psm_operation(c, short_id, nullptr, 0, 0, 1, 1);
    LWM2M_LOG_INFO("PSM result  %d", rc);
}

// Has to follow the status change, since it is the record's current state that is handed over.
void persist_status(lwm2m_server_t *s) {
    if (cfg().per_regstatus_feat) lwm2m_carrier_update_regstatus(s);
}

// Without carrier APN records the server's connection goes over the
// client's own data call, whose address the connection finds.
bool address_known(lwm2m_context_t *c, lwm2m_server_t *s) {
    if (c->carrier_apn_cfg_list == nullptr) return true;
    char address[LWM2M_ADDRESS_TEXT_MAX] = {};
    return get_ip_for_carrier_apn_cfg(c->carrier_apn_cfg_list, s, address) == LWM2M_RESULT_OK;
}

// The letters come in the order U, Q, S although the bits are 1, 4 and 2: a value of 7 gives "UQS"
// and 6 gives "QS".
std::string binding_letters(uint8_t bits) {
    std::string b;
    if (bits & 1) b += 'U';
    if (bits & 4) b += 'Q';
    if (bits & 2) b += 'S';
    return b;
}

// Compares bit patterns, so a version matches only if it is exactly the float of the constant.
bool is_version(float v, float want) { return std::memcmp(&v, &want, sizeof v) == 0; }

// The first message of a request on the server's session.
zvapi_Coap_Packet_t *new_request(lwm2m_server_t *s, uint8_t code) {
    zvapi_Coap_Packet_t *m = nullptr;
    if (zvapi_Coap_Init_Message(s->sessionH, &m, COAP_TYPE_CON, code) != COAP_STATUS_OK || m == nullptr) {
        LWM2M_LOG_ERROR("CoAP message initialization failed");
        return nullptr;
    }
    return m;
}

// Uri-Path options of a location ("/rd/5" or "rd/5"), one per segment.
bool set_location_path(lwm2m_server_t *s, zvapi_Coap_Packet_t *m) {
    const char *loc = s->location;
    if (loc == nullptr) return false;
    while (*loc == '/') loc++;
    // A location made up of slashes alone counts as none, so no request goes out with an empty
    // path.
    return *loc != '\0' &&
           zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_PATH, loc, uint32_t(std::strlen(loc))) ==
               COAP_STATUS_OK;
}

void reply_cb(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *result, zvapi_Coap_Packet_t *response);

int send(lwm2m_context_t *c, lwm2m_server_t *s, zvapi_Coap_Packet_t *m) { return lwm2m_send_request(c, s->sessionH, m); }

// A request handed to CoAP no longer is the sender's; one that was not is
// freed and the connection closed.
void drop_after_failed_send(lwm2m_server_t *s, zvapi_Coap_Packet_t *m) {
    // Saved first, because the message is freed after the server's session has been released and
    // the record may no longer hold the handle.
    const zvapi_Coap_Session_Hdl_t session = s->sessionH;
    lwm2m_release_server_session(s);
    if (zvapi_Coap_Free_Message(session, m) != COAP_STATUS_OK) coap_message_free(m, nullptr);
}

// Sends a full Register and opens the connection if there is none. Payload and query are built
// first, so a failure there leaves connection and status untouched. A missing session goes to
// trigger_retry and gives kNoSession. After kSent the outcome arrives later, through
// on_register_reply.
int prv_register(lwm2m_context_t *c, lwm2m_server_t *s) {
    std::vector<char> payload(kPayloadMax);
    char query[kQueryMax];
    const int payload_len = object_getRegisterPayload(c, s, payload.data(), payload.size());
    int query_len = prv_getRegistrationQuery(c, s, query, sizeof query);
    if (payload_len <= 0 || query_len <= 0) return kFailed;
    if (s->lifetime != 0) {
        // snprintf returns the length it wanted to write, so a sum that reaches the buffer size
        // means the text was cut. With 190 characters present, "&lt=86400" makes 199 and fits,
        // while one more digit makes 200 and fails.
        const int n = std::snprintf(query + query_len, sizeof query - size_t(query_len), "&lt=%u", unsigned(s->lifetime));
        if (n < 0 || size_t(query_len + n) >= sizeof query) return kFailed;
        query_len += n;
    }
    if (s->connection == nullptr) {
        s->connection = lwm2m_connect_server(s, c);
        LWM2M_LOG_INFO("PRV REGISTER server session[0x%x]", unsigned(s->sessionH));
    }
    if (s->connection == nullptr || s->sessionH == 0) {
        trigger_retry(s);
        return kNoSession;
    }
    zvapi_Coap_Packet_t *m = new_request(s, kPost);
    if (m == nullptr) return kFailed;
    const uint16_t format = LWM2M_CONTENT_LINK;
    const char *fail = nullptr;
    // The chain stops at the first step that fails and leaves its text in fail, so a single place
    // below logs it and frees the message. The query is passed from its second character on, as
    // the option must not contain the leading '?'.
    if (zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_PATH, "rd", 2) != COAP_STATUS_OK)
        fail = "Setting the URI path in the CoAP header failed";
    else if (zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_QUERY, query + 1, uint32_t(query_len - 1)) !=
             COAP_STATUS_OK)
        fail = "Setting the URI query in the CoAP header failed";
    else if (zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format) != COAP_STATUS_OK)
        fail = "Setting the content type in the CoAP header failed";
    else if (zvapi_Coap_Set_Payload(s->sessionH, m, reinterpret_cast<const uint8_t *>(payload.data()),
                                    uint32_t(payload_len)) != COAP_STATUS_OK)
        fail = "Setting the registration request payload in the CoAP message failed";
    if (fail != nullptr) {
        LWM2M_LOG_ERROR("%s", fail);
        zvapi_Coap_Free_Message(s->sessionH, m);
        return kFailed;
    }
    lwm2m_last_activity_time = lwm2m_gettime();
    lwm2m_client_app()->sleeping = 0;
    const uint8_t before = s->status;
    // on_register_reply ignores a reply unless the status is pending, so it is set before the
    // message leaves. A failed send puts the old status back.
    s->status = STATE_REG_PENDING;
    if (send(c, s, m) != COAP_STATUS_OK) {
        s->status = before;
        LWM2M_LOG_ERROR("Sending the \"register request\" failed for SSID[%d]", s->shortID);
        drop_after_failed_send(s, m);
        return kFailed;
    }
    LWM2M_LOG_INFO("Sent the \"registration request\" for SSID[%d]", s->shortID);
    if (cfg().enable_psm) lwm2m_psm_operation(c, s->shortID, nullptr, 0, 0, 1, 1);
    return kSent;
}

// Update on the server's location, with the object list and/or a query.
int send_update(lwm2m_context_t *c, lwm2m_server_t *s, bool with_objects, const char *query) {
    // Sends an Update to the location the server assigned. Without objects and query it is a bare
    // Update, which just renews the lifetime. Like prv_register, it sets the pending status before
    // sending and restores it on failure, but it never opens a connection itself.
    std::vector<char> payload;
    int payload_len = 0;
    if (with_objects) {
        payload.resize(kPayloadMax);
        payload_len = object_getRegisterPayload(c, s, payload.data(), payload.size());
        if (payload_len <= 0) return kFailed;
    }
    if (s->sessionH == 0) return kFailed;
    zvapi_Coap_Packet_t *m = new_request(s, kPost);
    if (m == nullptr) return kFailed;
    bool ok = set_location_path(s, m);
    if (ok && query != nullptr && query[0] == '?' && query[1] != '\0') {
        // prv_getRegistrationUpdateQuery puts '&' before its first parameter too, so "?&lt=300"
        // becomes "lt=300". A lone "?" adds no query option.
        const char *q = query[1] == '&' ? query + 2 : query + 1;
        ok = zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_QUERY, q, uint32_t(std::strlen(q))) ==
             COAP_STATUS_OK;
    }
    if (ok && payload_len > 0)
        ok = zvapi_Coap_Set_Payload(s->sessionH, m, reinterpret_cast<const uint8_t *>(payload.data()),
                                    uint32_t(payload_len)) == COAP_STATUS_OK;
    if (!ok) {
        zvapi_Coap_Free_Message(s->sessionH, m);
        return kFailed;
    }
    lwm2m_last_activity_time = lwm2m_gettime();
    const uint8_t before = s->status;
    s->status = STATE_REG_UPDATE_PENDING;
    if (send(c, s, m) != COAP_STATUS_OK) {
        LWM2M_LOG_ERROR("Sending \"registration update\" for SSID[%d] failed", s->shortID);
        s->status = before;
        drop_after_failed_send(s, m);
        return kFailed;
    }
    LWM2M_LOG_INFO("Sent \"registration update\" for SSID[%d]", s->shortID);
    if (cfg().enable_psm) lwm2m_psm_operation(c, s->shortID, nullptr, 0, 0, 1, 1);
    return kSent;
}

// ---- replies ------------------------------------------------------------

bool known_reply_code(uint8_t code) {
    // As class.detail these are the request codes and empty (0 to 4), 2.01 to 2.05, 2.31, 4.00 to
    // 4.06, 4.08, 4.12, 4.13, 4.15 and 5.00 to 5.05. Any other code, such as 137 (4.09), makes the
    // reply invalid.
    return code <= 4 || (code >= 65 && code <= 69) || code == 95 || (code >= 128 && code <= 134) || code == 136 ||
           code == 140 || code == 141 || code == 143 || (code >= 160 && code <= 165);
}

bool valid_reply(const lwm2m_reply_t &r) { return lwm2m_reply_is_valid(&r); }

}  // namespace

// Checks that code and message type go together: a request code may not come in an acknowledgement
// or reset, a response code may not come in a reset, and an empty message may not be
// non-confirmable. An empty acknowledgement passes. The pointer must not be null.
bool lwm2m_reply_is_valid(const lwm2m_reply_t *reply) {
    const lwm2m_reply_t &r = *reply;
    if (!known_reply_code(r.code)) return false;
    const bool request = r.code >= 1 && r.code <= 4;
    if (request && (r.type == COAP_TYPE_ACK || r.type == COAP_TYPE_RST)) return false;
    if (r.code >= 65 && r.type == COAP_TYPE_RST) return false;
    return !(r.code == 0 && r.type == COAP_TYPE_NON);
}

namespace {

// The kind of request a reply answers, from the request itself.
uint8_t kind_of(const zvapi_Coap_Packet_t *request) {
    if (request == nullptr) return LWM2M_REPLY_NONE;
    if (request->code == kDelete) return LWM2M_REPLY_DEREGISTER;
    if (request->code != kPost) return LWM2M_REPLY_NONE;
    // A POST whose path is the single segment "rd" is a Register and one to "bs" is a bootstrap
    // request. Any other POST counts as an Update, since it goes to the location the server gave,
    // such as rd/5.
    const coap_multi_option *first = request->uri_path;
    if (first != nullptr && first->next == nullptr && first->len == 2 && first->value != nullptr) {
        if (std::memcmp(first->value, "rd", 2) == 0) return LWM2M_REPLY_REGISTER;
        if (std::memcmp(first->value, "bs", 2) == 0) return LWM2M_REPLY_BOOTSTRAP;
    }
    return LWM2M_REPLY_UPDATE;
}

// Joins the Location-Path options into one text: "rd" and "5" become "/rd/5". Without options the
// result is empty, and the reply is filed with a null location.
std::string location_of(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *response) {
    std::string loc;
    for (const coap_multi_option *o = response->location_path; o != nullptr; o = o->next) {
        loc += '/';
        if (o->value != nullptr) loc.append(reinterpret_cast<const char *>(o->value), o->len);
    }
    (void)session;
    return loc;
}

// Everything the reply needs is copied into r, because both messages are freed before it is filed.
// A null response is filed as well, with answered 0, so that the server's record learns of the
// missing answer.
void reply_cb(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *result, zvapi_Coap_Packet_t *response) {
    if (result == nullptr) {
        if (response != nullptr && zvapi_Coap_Free_Message(session, response) != COAP_STATUS_OK)
            coap_message_free(response, nullptr);
        return;
    }
    auto *c = static_cast<lwm2m_context_t *>(result->user_data);
    // r.location is a separate allocation. Once filed it goes with the reply and
    // lwm2m_replies_apply frees it. If the reply cannot be filed, it is freed here.
    lwm2m_reply_t r{};
    r.session = session;
    r.kind = kind_of(result->message);
    if (response != nullptr) {
        r.answered = 1;
        r.code = response->code;
        r.type = response->type;
        const std::string loc = location_of(session, response);
        r.location = loc.empty() ? nullptr : lwm2m_strdup(loc.c_str());
    }
    if (result->message != nullptr) zvapi_Coap_Free_Message(session, result->message);
    if (response != nullptr && zvapi_Coap_Free_Message(session, response) != COAP_STATUS_OK)
        coap_message_free(response, nullptr);
    if (c == nullptr || !lwm2m_replies_file(c, &r)) {
        lwm2m_free(r.location);
        return;
    }
    lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
}

// Last step of the Register and Update handlers. It has to run once the new status is set, because
// the stored status, the object cleanup and the power-saving window all go by it.
void after_reply(lwm2m_context_t *c, lwm2m_server_t *s) {
    persist_status(s);
    if (s->status != STATE_REGISTERED) cleanExtObjInfoList(s);
    lwm2m_last_activity_time = lwm2m_gettime();
    if (cfg().enable_psm) {
        const int rc = lwm2m_psm_operation(c, s->shortID, nullptr, 0, 0, 1, 1);
        LWM2M_LOG_INFO("PSM result  %d", rc);
    }
}

// Ends the attempts for now. With now at 1000 and a configured wait of 3600, nextCycle is 4600,
// and step_unregistered registers again from that moment.
void fail_cycle(lwm2m_server_t *s, uint32_t now) {
    s->status = STATE_REG_FAILED;
    s->retryTimeout = 0;
    s->retryStart = 0;
    s->nextCycle = now + cfg().wait_time_to_trigger_next_reg_cycle;
    LWM2M_LOG_INFO("Next registration cycle will start after %d sec", int(cfg().wait_time_to_trigger_next_reg_cycle));
}

void on_register_reply(lwm2m_context_t *c, lwm2m_server_t *s, const lwm2m_reply_t &r, uint32_t now) {
    // A reply that arrives after the status has moved on belongs to an attempt no longer waited
    // for and is dropped.
    if (s->status != STATE_REG_PENDING) return;
    if (!r.answered) {
        LWM2M_LOG_INFO("Received NULL response for \"registration request\" for SSID[%d]", s->shortID);
        // Stored in place of a response code when no usable answer came. The invalid reply below
        // is recorded in the same way.
        s->lastResponse = 1;
        trigger_retry(s);
    } else if (!valid_reply(r)) {
        LWM2M_LOG_ERROR(" Registration Reply:  recevied invalid packet");
        fail_cycle(s, now);
        s->lastResponse = 1;
    } else {
        s->lastResponse = r.code;
        switch (r.code) {
        case kCreated:
            // The lifetime counts from here, and step_registered times the next Update by it.
            s->registration = now;
            LWM2M_LOG_INFO("Registration successful for SSID[%d] with version[%f]", s->shortID, double(s->version));
            persist_lwm2m_server_version(s->shortID, s->version);
            if (is_version(s->version, kVersion10) && s->apnLink != -1) s->apnLink = -1;
            lwm2m_free(s->location);
            // Copied, because lwm2m_replies_apply frees the reply's own text after this call.
            // Update and De-register requests take their path from this copy.
            s->location = r.location != nullptr ? lwm2m_strdup(r.location) : nullptr;
            s->status = STATE_REGISTERED;
            s->retryTimeout = 0;
            s->update_for_notifications = 0;
            lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
            break;
        case kPreconditionFailed: {
            LWM2M_LOG_INFO("Received error 4.12 (pre-condition failure) for SSID[%d] with version[%f]", s->shortID,
                           double(s->version));
            const float *next = nullptr;
            // Finds the version after the refused one, so 1.1 leads to 1.0. The bound leaves out
            // the last entry: a server that refuses 1.0 has nothing left to try, and the cycle
            // fails.
            for (size_t i = 0; i + 1 < std::size(kSupportedVersions); i++)
                if (is_version(s->version, kSupportedVersions[i])) next = &kSupportedVersions[i + 1];
            if (next == nullptr) {
                fail_cycle(s, now);
                break;
            }
            s->version = *next;
            // Makes the next Register query announce "UQS" instead of the configured binding.
            // step_retrying clears it after that attempt.
            if (is_version(*next, kVersion10)) s->fallback10 = 1;
            s->status = STATE_REG_RETRYING;
            // step_retrying sends the new Register once retryStart + retryTimeout is reached.
            s->retryStart = s->registration = now;
            lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
            break;
        }
        case kUnavailable:
            fail_cycle(s, now);
            break;
        default:
            LWM2M_LOG_ERROR("Received error response [0x%x] for \"registration request\" for SSID[%d]", r.code,
                            s->shortID);
            fail_cycle(s, now);
            break;
        }
    }
    // What the server accepted is what it has now; anything else forgets
    // the objects the attempt carried.
    storeRegisteredExtObj(s, s->status == STATE_REGISTERED ? 1 : 0);
    after_reply(c, s);
}

void on_update_reply(lwm2m_context_t *c, lwm2m_server_t *s, const lwm2m_reply_t &r, uint32_t now) {
    // Drops a reply whose Update is no longer awaited, as on_register_reply does for its own.
    if (s->status != STATE_REG_UPDATE_PENDING) return;
    if (r.answered && valid_reply(r) && r.code == kChanged) {
        s->status = STATE_REGISTERED;
        // An accepted Update starts the lifetime afresh.
        s->registration = now;
        s->update_for_notifications = 0;
        LWM2M_LOG_INFO("Registration update successful for SSID[%d]", s->shortID);
        lwm2m_client_app()->sleeping = 0;
        lwm2m_notify_client_state(12);
        lwm2m_notify_client_state(15);
        storeRegisteredExtObj(s, 1);
    } else {
        storeRegisteredExtObj(s, 0);
        // A failed Update does not by itself end the registration. The old registration time
        // stays, so the lifetime runs on and step_registered sends another Update while time is
        // left.
        s->status = STATE_REGISTERED;
        if (!r.answered) {
            // Codes from 128 (4.00) to 163 (5.03) mean that the server refused the Update, so the
            // registration is given up. With disabledAt at 0, later steps then close the
            // connection and send a full Register.
            LWM2M_LOG_ERROR("Received Null response for registration update");
        } else if (r.code >= 128 && r.code <= kUnavailable) {
            s->status = STATE_DEREGISTERED;
            LWM2M_LOG_ERROR("Received the 4.xx or 5.xx response code for registration update");
        }
        LWM2M_LOG_ERROR("Registration update failed for SSID[%d]", s->shortID);
    }
    after_reply(c, s);
}

// The reply itself is not looked at: even without an answer the server counts as deregistered.
// step_unregistered closes the connection on a later step.
void on_deregister_reply(lwm2m_context_t *c, lwm2m_server_t *s) {
    if (s->status == STATE_DEREG_PENDING) {
        s->status = STATE_DEREGISTERED;
        LWM2M_LOG_INFO("Deregistration successful for server id: %d", s->shortID);
    }
    lwm2m_last_activity_time = lwm2m_gettime();
    if (cfg().enable_psm) lwm2m_psm_operation(c, s->shortID, nullptr, 0, 0, 1, 1);
}

// Servers without a session have the handle 0, so 0 is excluded from matching. A reply whose
// session has since been released finds no server and is dropped.
lwm2m_server_t *server_of_session(lwm2m_server_t *list, zvapi_Coap_Session_Hdl_t session) {
    for (; list != nullptr; list = list->next)
        if (list->sessionH != 0 && list->sessionH == session) return list;
    return nullptr;
}

// With hold_off_end at 130 and now at 100, nothing is sent and the timeout is lowered to 30. A
// missing address leaves the timeout alone, so the next try depends on some other wake-up.
int start_one(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now, uint32_t *timeout) {
    if (now < s->hold_off_end) {
        lower_timeout(timeout, s->hold_off_end - now);
        LWM2M_LOG_INFO("Initial hold off time didn't expire for short server id %d Waiting ", s->shortID);
        return kNotSent;
    }
    if (!address_known(c, s)) {
        LWM2M_LOG_INFO("No IP found yet for short id %d", s->shortID);
        return kNotSent;
    }
    LWM2M_LOG_INFO("Triggering the connection establishment request for SSID[%d] and server[%p]", s->shortID,
                   static_cast<void *>(s));
    const int rc = prv_register(c, s);
    if (rc == kSent) {
        s->retryTimeout = 0;
        LWM2M_LOG_INFO("Established connection successfully for SSID[%d]", s->shortID);
        persist_status(s);
    }
    return rc;
}

bool due(const lwm2m_server_t *s, uint32_t now) {
    // A nonzero disabledAt marks a server within its disabled period, which step_unregistered
    // ends.
    if (s->status == STATE_DEREGISTERED) return s->disabledAt == 0;
    return s->status == STATE_REG_CONN_RETRYING && now >= s->retryStart + s->retryTimeout;
}

// Serves a server that is deregistered or whose cycle failed. The disabled period comes first,
// since it must run out whatever the client's state is. After it a deregistered server is started
// at once, and a failed one waits for nextCycle.
void step_unregistered(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now, uint32_t *timeout) {
    cleanExtObjInfoList(s);
    if (IsInExtObjCreateWindow()) {
        LWM2M_LOG_INFO("Timer is running to wait ExtObj create, no register action now");
        return;
    }
    // prv_register connects only when connection is null, so the old one has to go for the next
    // attempt to get a fresh session.
    if (s->connection != nullptr) {
        lwm2m_release_server_session(s);
        persist_status(s);
    }
    if (s->updateFlags & 4) {
        refresh_votes(c, s->shortID);
        const uint32_t period = s->disableTimeout != 0 ? s->disableTimeout : 86400;
        // With disabledAt 1000 and a timeout of 600, a step at 1200 lowers the wait to 400. The
        // step at 1600 or later clears the marks and registers.
        if (now >= s->disabledAt + period) {
            s->disabledAt = 0;
            s->disabled = 0;
            s->updateFlags &= uint8_t(~4u);
            lwm2m_client_app()->sleeping = 0;
            start_one(c, s, now, timeout);
        } else {
            lower_timeout(timeout, s->disabledAt + period - now);
        }
        return;
    }
    // No Register goes out before the client has reached this state, except at the end of a
    // disabled period above.
    if (c->state < STATE_REGISTER_REQUIRED) return;
    if (s->status == STATE_DEREGISTERED) {
        if (due(s, now)) start_one(c, s, now, timeout);
        return;
    }
    refresh_votes(c, s->shortID);
    if (s->nextCycle != 0 && now >= s->nextCycle) {
        // Set before the attempt, so that if hold-off or a missing address prevents sending, due()
        // selects the server again on a later step, although nextCycle is cleared below.
        s->status = STATE_DEREGISTERED;
        LWM2M_LOG_INFO("Registration_start Retry=%d===================================", 0);
        start_one(c, s, now, timeout);
        s->nextCycle = 0;
        persist_status(s);
    } else if (s->nextCycle != 0) {
        lower_timeout(timeout, s->nextCycle - now);
    }
}

// A changed APN profile (bit 0x20): the server's call and connection made
// again with it. False when the call could not be started (its retries
// spent, or a restart asked for): the step answers 5.03 and the client's
// life ends, as for any call whose retries run out.
bool renew_profile(lwm2m_context_t *c, lwm2m_server_t *s) {
    if (!(s->updateFlags & kApnProfileChanged)) return true;
    if (lwm2m_renew_server_datacall(c, s) != 0) return false;
    s->updateFlags &= uint8_t(~kApnProfileChanged);
    return true;
}

// Handles one matter per step, in this order: an Update that was asked for, a disable request,
// then the lifetime. The first two return early, so the lifetime is looked at on a later step.
void step_registered(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now, uint32_t *timeout) {
    LWM2M_LOG_INFO("registration_step() STATE_REGISTERED ShortID %d", s->shortID);
    if (s->updateFlags & 8) {
        // The flags stay set when there is no address, so the Update is tried again on a later
        // step.
        if (!address_known(c, s)) return;
        // A failed send releases the session, so a repeated attempt may need a new connection.
        // send_update relies on this, as it does not connect.
        if (s->connection == nullptr) s->connection = lwm2m_connect_server(s, c);
        LWM2M_LOG_INFO("Sending a registration update for SSID %d", s->shortID);
        int rc;
        if (s->updateFlags & 3) {
            rc = lwm2m_update_registration_for_write_on_server(c, s->shortID, s->updateFlags & 3);
            if (rc != kFailed) s->updateFlags &= uint8_t(~3u);
        } else if (s->updateFlags & 0x10) {
            rc = send_update(c, s, true, nullptr);
            if (rc == kSent) s->updateFlags &= uint8_t(~0x10u);
        } else {
            rc = send_update(c, s, false, nullptr);
        }
        // Kept after a failure, so the next step tries the Update again.
        if (rc != kFailed) s->updateFlags &= uint8_t(~8u);
        return;
    }
    if (s->updateFlags & 4) {
        registration_deregister(c, s);
        s->disabled = 1;
        // Start of the disabled period. It is also what keeps due() from starting the server too
        // early once the De-register reply has come.
        s->disabledAt = now;
        // Bit 4 stays: the step registers again once the period is over.
        refresh_votes(c, s->shortID);
        return;
    }
    refresh_votes(c, s->shortID);
    if (s->lifetime == 0) return;
    const uint32_t end = s->registration + s->lifetime;
    // For a registration at 1000 with lifetime 300, end is 1300 and the threshold 30. A step at
    // 1100 has 200 left and lowers the wait to 170, and the step at 1270 sends the Update.
    if (now < end) {
        const uint32_t interval = end - now;
        // The Update goes when a tenth of the lifetime (at least 5 s) is
        // left; the client wakes for that moment.
        uint32_t threshold = uint32_t(0.1f * float(s->lifetime));
        // Applies to lifetimes below 50 seconds: for 40 a tenth would be 4.
        if (threshold < 5) threshold = 5;
        LWM2M_LOG_INFO("In reg step interval : %d : last registration %d timeout %d", int(interval),
                       int(s->registration), int(timeout != nullptr ? *timeout : 0));
        if (interval <= threshold) {
            if (!address_known(c, s)) {
                LWM2M_LOG_INFO("Not able to fetch IP for SSID : %d", s->shortID);
                // Wakes again at the end of the lifetime, when the last branch sends a full
                // Register.
                lower_timeout(timeout, interval);
                return;
            }
            LWM2M_LOG_INFO("Updating registration");
            // A successful send moves the status to update pending, so later steps do not send a
            // second Update while the answer is awaited.
            send_update(c, s, false, nullptr);
            lower_timeout(timeout, interval);
        } else {
            lower_timeout(timeout, interval - threshold);
        }
    } else if (address_known(c, s)) {
        LWM2M_LOG_INFO("Re-registration flag is true so registration triggered");
        // The lifetime is over, so an Update would no longer find a registration to renew.
        prv_register(c, s);
    }
}

void step_retrying(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now, uint32_t *timeout) {
    LWM2M_LOG_INFO("LWM2M_LOG; registration_step() STATE_REG_RETRYING ShortID %d", s->shortID);
    refresh_votes(c, s->shortID);
    const uint32_t at = s->retryStart + s->retryTimeout;
    if (now >= at && address_known(c, s)) {
        prv_register(c, s);
        // Cleared only after prv_register has built its query, so the fall-back binding applies to
        // this one attempt.
        s->fallback10 = 0;
    } else if (now < at) {
        lower_timeout(timeout, at - now);
    }
}

// The table is indexed by the status value, so its order has to follow the status constants. A
// value past its end is logged as Unknown.
const char *status_name(uint8_t status) {
    static const char *const names[] = {"STATE_DEREGISTERED", "STATE_REG_PENDING", "STATE_REGISTERED",
                                        "STATE_REG_FAILED", "STATE_REG_UPDATE_PENDING", "STATE_DEREG_PENDING",
                                        "STATE_BS_HOLD_OFF", "STATE_BS_INITIATED", "STATE_BS_PENDING",
                                        "STATE_BS_FINISHED", "STATE_BS_FAILED", "STATE_REG_CONN_RETRYING"};
    return status < std::size(names) ? names[status] : "Unknown";
}

}  // namespace

// The context travels as user_data and reply_cb casts it back, so it must stay alive until the
// request has been answered or given up.
int lwm2m_send_request(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message) {
    zvapi_Coap_Message_Params_t p{};
    p.callback = reply_cb;
    p.user_data = context;
    return zvapi_Coap_Send_Message(session, message, &p);
}

extern "C" {

// Returns the length, or 0 if an argument is missing or the text does not fit. For the endpoint
// "dev1", version 1.1 without an msisdn gives "?ep=dev1&lwm2m=1.1&b=UN&Q", and version 1.0 with
// binding bit 1 gives "?ep=dev1&lwm2m=1.0&b=U". prv_register appends the lifetime and drops the
// '?'.
int prv_getRegistrationQuery(lwm2m_context_t *c, lwm2m_server_t *s, char *buffer, size_t length) {
    if (c == nullptr || s == nullptr || buffer == nullptr || c->endpoint_name == nullptr) return 0;
    const bool v11 = is_version(s->version, kVersion11);
    std::string q = std::string("?ep=") + c->endpoint_name + "&lwm2m=" + (v11 ? "1.1" : "1.0");
    if (c->msisdn != nullptr && c->msisdn[0] != '\0') q += std::string("&sms=") + c->msisdn;
    q += "&b=";
    if (!is_version(s->version, kVersion10)) q += "UN";
    else if (s->fallback10) q += "UQS";
    else q += binding_letters(s->binding);
    uint32_t bits;
    std::memcpy(&bits, &s->version, sizeof bits);
    // 0x3F8CCCCD is the bit pattern of 1.1f. Positive floats sort like their bit patterns, so the
    // test means version 1.1 or higher.
    if (bits >= 0x3F8CCCCDu) q += "&Q";
    // Counts the terminating zero. A query that is too long is given up, not cut.
    if (q.size() + 1 > length) return 0;
    std::memcpy(buffer, q.c_str(), q.size() + 1);
    return int(q.size());
}

// Flags 3 with lifetime 300, binding bit 1 and version 1.0 give "?&lt=300&b=U". If nothing is to
// be included the result is "?" with length 1, which the caller takes as success and sends as an
// Update without query.
int prv_getRegistrationUpdateQuery(lwm2m_context_t *c, lwm2m_server_t *s, char *buffer, size_t length, int flags) {
    if (c == nullptr || s == nullptr || buffer == nullptr) return 0;
    LWM2M_LOG_INFO("Set Flag %d", flags);
    std::string q = "?";
    if (flags & 1) {
        LWM2M_LOG_INFO("Include Life Time");
        q += "&lt=" + std::to_string(s->lifetime);
    }
    if ((flags & 2) && is_version(s->version, kVersion10)) {
        LWM2M_LOG_INFO("Include Binding mode");
        q += "&b=" + binding_letters(s->binding);
    }
    if (q.size() + 1 > length) return 0;
    std::memcpy(buffer, q.c_str(), q.size() + 1);
    return int(q.size());
}

int lwm2m_update_registration_for_write_on_server(lwm2m_context_t *c, uint16_t short_server_id, int flags) {
    if (c == nullptr) return 0x84;
    lwm2m_server_t *s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c->server_list, short_server_id));
    if (s == nullptr) return 0x84;
    // Returns 0 although nothing was sent, so the caller cannot tell this from an Update under
    // way.
    if (s->status != STATE_REGISTERED) return 0;
    // The longest text, "?&lt=4294967295&b=UQS", takes 22 bytes with its terminating zero.
    char query[kUpdateQueryMax];
    if (prv_getRegistrationUpdateQuery(c, s, query, sizeof query, flags) <= 0) return kFailed;
    LWM2M_LOG_INFO("Registration Updating for server id: %d", short_server_id);
    return send_update(c, s, false, query);
}

int registration_start(lwm2m_context_t *context, int, uint32_t *timeout) {
    if (context == nullptr) return kFailed;
    const uint32_t now = lwm2m_gettime();
    // Replies filed since the last call are applied first, so a server whose answer is already
    // there is not judged by its old status.
    lwm2m_replies_apply(context);
    int result = 0;
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next)
        if (due(s, now)) result = start_one(context, s, now, timeout);
    return result;
}

// One pass of the client over its servers, which can lower *timeout to the next moment something
// is due. Filed replies are applied first, and then each server is handled by its status. States
// without a case, such as a pending Register, just wait for their reply.
int registration_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout) {
    if (context == nullptr) return 0;
    lwm2m_replies_apply(context);
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next) {
        switch (s->status) {
        case STATE_DEREGISTERED:
        case STATE_REG_FAILED:
            LWM2M_LOG_INFO("STATE_REG_FAILED/STATE_DEREGISTERED ShortID %d", s->shortID);
            step_unregistered(context, s, now, timeout);
            break;
        case STATE_REGISTERED:
            // Ends the whole pass, so servers further down the list are not served this time.
            if (!renew_profile(context, s)) return kNoSession;
            step_registered(context, s, now, timeout);
            break;
        case STATE_REG_UPDATE_PENDING:
            if (!renew_profile(context, s)) return kNoSession;
            break;
        case STATE_REG_RETRYING:
            step_retrying(context, s, now, timeout);
            break;
        default:
            break;
        }
    }
    return 0;
}

// Reduces the servers to one status. A failed server with an address decides at once. Otherwise
// the last one that counts wins, so a registered server followed by a pending one gives pending.
// Servers without an address are passed over unless they are registered.
int registration_getStatus(lwm2m_context_t *context) {
    if (context == nullptr) return STATE_DEREGISTERED;
    lwm2m_replies_apply(context);
    int aggregate = STATE_DEREGISTERED;
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next) {
        LWM2M_LOG_INFO("targetP->status: %s", status_name(s->status));
        switch (s->status) {
        case STATE_REGISTERED:
        case STATE_REG_UPDATE_PENDING:
            aggregate = STATE_REGISTERED;
            break;
        case STATE_REG_PENDING:
        case STATE_REG_CONN_RETRYING:
        case STATE_REG_RETRYING:
            if (address_known(context, s)) aggregate = STATE_REG_PENDING;
            break;
        case STATE_DEREGISTERED:
        case STATE_DEREG_PENDING:
            if (address_known(context, s)) aggregate = STATE_DEREGISTERED;
            break;
        case STATE_REG_FAILED:
            if (address_known(context, s)) {
                LWM2M_LOG_INFO("Registration failed for server id %d", s->shortID);
                return STATE_REG_FAILED;
            }
            break;
        default:
            break;
        }
    }
    LWM2M_LOG_INFO("Into registration_getStatus reg_status=%s", status_name(uint8_t(aggregate)));
    return aggregate;
}

// Reports the first server that is registered or updating. Unlike registration_getStatus it does
// not apply filed replies, so it shows the state as of the last step.
int get_current_regstatus(lwm2m_context_t *context) {
    if (context != nullptr)
        for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next)
            if (s->status == STATE_REGISTERED || s->status == STATE_REG_UPDATE_PENDING) return s->status;
    return STATE_REG_FAILED;
}

void registration_deregister(lwm2m_context_t *context, lwm2m_server_t *s) {
    if (context == nullptr || s == nullptr) return;
    const bool registered = s->status == STATE_REGISTERED || s->status == STATE_REG_UPDATE_PENDING ||
                            s->status >= STATE_BS_HOLD_OFF;
    // A De-register goes to the location the server assigned, so without location or session there
    // is nothing to send, and the status stays as it is.
    if (!registered || s->location == nullptr || s->sessionH == 0) return;
    zvapi_Coap_Packet_t *m = nullptr;
    if (zvapi_Coap_Init_Message(s->sessionH, &m, COAP_TYPE_CON, kDelete) != COAP_STATUS_OK || m == nullptr) {
        LWM2M_LOG_ERROR("zvapi_Coap_Init_Message failed ");
        return;
    }
    if (!set_location_path(s, m)) {
        zvapi_Coap_Free_Message(s->sessionH, m);
        return;
    }
    LWM2M_LOG_INFO("Deregistration for server id: %d", s->shortID);
    const uint8_t before = s->status;
    s->status = STATE_DEREG_PENDING;
    if (send(context, s, m) != COAP_STATUS_OK) {
        // The old status returns, so the server is not left waiting for a reply that cannot come.
        // The connection stays open here, unlike after a failed Register or Update.
        s->status = before;
        zvapi_Coap_Free_Message(s->sessionH, m);
        return;
    }
    if (cfg().enable_psm) lwm2m_psm_operation(context, s->shortID, nullptr, 0, 0, 1, 1);
}

void prv_deregister(lwm2m_context_t *context) {
    if (context == nullptr) return;
    StopExtObjCreateWindow();
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next) registration_deregister(context, s);
}

// Sends nothing itself: it marks the servers in updateFlags and wakes the client thread, whose
// next step sends the Update. Id 0 stands for every registered server. An unknown id gives 0x84
// (4.04) and an unregistered one 0x80 (4.00).
int lwm2m_update_registration(lwm2m_context_t *context, uint16_t short_server_id, int with_objects) {
    if (context == nullptr) return 0x84;
    // The request is dropped with result 0 and leaves no mark.
    if (IsInExtObjCreateWindow()) {
        LWM2M_LOG_INFO("Timer is running to wait ExtObj create");
        return 0;
    }
    if (context->server_list == nullptr) {
        object_getServers(context);
        if (context->server_list == nullptr) {
            LWM2M_LOG_ERROR("Retrieving the updated server information failed from the server object");
            return 0x84;
        }
    }
    int result = 0;
    // A server whose Update is in flight is registered too: its flags wait
    // for the reply and the next step sends the Update marked here. Left
    // unmarked, an object list that changed while an Update without it was
    // under way never reached the server.
    const auto registered = [](const lwm2m_server_t *s) {
        return s->status == STATE_REGISTERED || s->status == STATE_REG_UPDATE_PENDING;
    };
    // The client's step changes updateFlags as well, so the bits are set under the mutex it runs
    // with, or one of the two changes could be lost.
    lwm2m_under_client_mutex([&] {
        const uint8_t bits = uint8_t(8 | (with_objects ? 0x10 : 0));
        if (short_server_id == 0) {
            for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next)
                if (registered(s)) s->updateFlags |= bits;
            // Leaves the lambda only, so the wake-up signal below is still sent.
            return;
        }
        // lwm2m_update_registration_for_server: one server, by its short id.
        lwm2m_server_t *s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(context->server_list, short_server_id));
        if (s == nullptr) {
            LWM2M_LOG_ERROR("Server instance associated with the SSID[%d] not found in the server list",
                            short_server_id);
            result = 0x84;
        } else if (!registered(s)) {
            LWM2M_LOG_ERROR("Register update request failed due to invalid server id[%d] -> state[%s]",
                            short_server_id, status_name(s->status));
            result = 0x80;
        } else {
            s->updateFlags |= bits;
        }
    });
    if (result == 0) lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
    return result;
}

// ---- the reply box --------------------------------------------------------

}  // extern "C"

// Routes a reply by the kind of its request and then by its session. It is meant to run under the
// client mutex, as it changes server records. reply->location stays with the caller, and the
// handlers copy what they keep.
void lwm2m_reply_apply_one(lwm2m_context_t *context, const lwm2m_reply_t *reply, uint32_t now) {
    if (context == nullptr || reply == nullptr) return;
    const lwm2m_reply_t &r = *reply;
    if (r.kind == LWM2M_REPLY_BOOTSTRAP) {
        lwm2m_server_t *bs = server_of_session(context->bootstrap_server_list, r.session);
        if (bs != nullptr) bootstrap_apply_reply(context, bs, &r, now);
    } else if (lwm2m_server_t *s = server_of_session(context->server_list, r.session)) {
        if (r.kind == LWM2M_REPLY_REGISTER) on_register_reply(context, s, r, now);
        else if (r.kind == LWM2M_REPLY_UPDATE) on_update_reply(context, s, r, now);
        else if (r.kind == LWM2M_REPLY_DEREGISTER) on_deregister_reply(context, s);
    }
}

extern "C" {

void lwm2m_replies_apply(lwm2m_context_t *context) {
    if (context == nullptr) return;
    std::vector<lwm2m_reply_t> replies;
    // Empties the box before the client mutex is taken, so the box and the mutex are not held
    // together here and an empty box costs no locking of the client.
    lwm2m_replies_take(context, &replies);
    if (replies.empty()) return;
    lwm2m_under_client_mutex([&] {
        const uint32_t now = lwm2m_gettime();
        for (lwm2m_reply_t &r : replies) {
            lwm2m_reply_apply_one(context, &r, now);
            // The reply's text ends here, after its handler has had the chance to copy it.
            lwm2m_free(r.location);
        }
    });
}

}  // extern "C"
