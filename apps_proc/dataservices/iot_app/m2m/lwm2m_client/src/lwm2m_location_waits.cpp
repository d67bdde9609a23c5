// Reads and Observe registrations of the location object wait here for a
// fix: the request task keeps them (the server got an empty
// acknowledgement) and asks for a fix; when the location handler signals
// that a fix came (or that none is to be had), the client thread answers
// each one on its server's session as a separate confirmable response.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_device_object.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_psm.h"
#include "zvapi_coap.h"
#include "zvrt_guard.h"

namespace {

constexpr uint8_t kContent = 0x45, kNotAcceptable = 0x86, kInternal = 0xA0;
constexpr uint16_t kDeviceObject = 3;
constexpr int kPsmObservation = 2, kPsmRevote = 2;

struct PendingRead {
    bool observe;
    lwm2m_uri_t uri;
    uint8_t token[8];
    uint8_t token_len;
    uint16_t format;
    bool plain_only;
    uint16_t short_server_id;
};

// A fixed ring: a server cannot make the client hold more than this many
// requests while no fix comes.
struct Queue {
    zvrt::LazyMutex mu{};
    std::array<PendingRead, LWM2M_LOCATION_PENDING_MAX> records{};
    size_t count = 0;
};
Queue g;

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

bool has(const lwm2m_uri_t &u, uint32_t bit) { return (u.flag & bit) != 0; }

// "/6", "/6/0" or "/6/0/1".
void uri_text(const lwm2m_uri_t &u, char (&out)[24]) {
    if (has(u, LWM2M_URI_HAS_RESOURCE))
        std::snprintf(out, sizeof out, "/%d/%d/%d", int(u.objectId), int(u.instanceId), int(u.resourceId));
    else if (has(u, LWM2M_URI_HAS_INSTANCE))
        std::snprintf(out, sizeof out, "/%d/%d", int(u.objectId), int(u.instanceId));
    else
        std::snprintf(out, sizeof out, "/%d", int(u.objectId));
}

bool single_plain_value(int count, const lwm2m_data_t *values, const lwm2m_uri_t &uri) {
    return count == 1 && values != nullptr && has(uri, LWM2M_URI_HAS_RESOURCE) &&
           values[0].type != LWM2M_TYPE_MULTIPLE_RESOURCE && values[0].type != LWM2M_TYPE_OBJECT &&
           values[0].type != LWM2M_TYPE_OBJECT_INSTANCE;
}

lwm2m_server_t *registered_server(lwm2m_context_t *ctx, uint16_t id) {
    lwm2m_server_t *s = ctx->server_list;
    while (s != nullptr && s->shortID != id) s = s->next;
    if (s == nullptr || (s->status != STATE_REGISTERED && s->status != STATE_REG_UPDATE_PENDING)) return nullptr;
    return s;
}

// The answer to an observe registration also starts its notifications:
// the Observe option with the watcher's counter, the period counted from
// now, the value kept for the step and threshold comparisons.
uint8_t start_notifications(lwm2m_context_t *ctx, lwm2m_server_t *s, PendingRead &r, zvapi_Coap_Packet_t *m,
                            int count, const lwm2m_data_t *values, zvapi_Coap_Message_Params_t *params) {
    lwm2m_watcher_t *w = nullptr;
    if (observe_watcher_periods(ctx, s->shortID, &r.uri, &w, nullptr, nullptr) != 0 || w == nullptr) return kInternal;
    if (!w->active) return kContent;
    const uint32_t counter = w->counter++;
    zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_OBSERVE, &counter, sizeof counter);
    w->lastTime = lwm2m_gettime();
    w->update = 0;
    w->pmin_wait_count = 0;
    // A reset of this answer ends the observation as one of a notification
    // does.
    params->msg_id_out = &w->lastMid;
    if (cfg().enable_psm) {
        const int rc = lwm2m_psm_operation(ctx, s->shortID, &r.uri, 0, 0, kPsmObservation, kPsmRevote);
        LWM2M_LOG_INFO("PSM result  %d", rc);
    }
    if (has(r.uri, LWM2M_URI_HAS_RESOURCE) && count > 0 && values != nullptr) {
        int64_t i = 0;
        double f = 0;
        if (values[0].type == LWM2M_TYPE_INTEGER && lwm2m_data_decode_int(&values[0], &i) == 1)
            w->lastValue.asInteger = i;
        else if (values[0].type == LWM2M_TYPE_FLOAT && lwm2m_data_decode_float(&values[0], &f) == 1)
            w->lastValue.asFloat = f;
    }
    return kContent;
}

void free_message(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *m) {
    if (m != nullptr && zvapi_Coap_Free_Message(session, m) != COAP_STATUS_OK) coap_message_free(m, nullptr);
}

// The end of an answer's exchange (acknowledged, reset or given up): the
// answer and the reply go.
void answer_done(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *result, zvapi_Coap_Packet_t *reply) {
    if (result != nullptr) free_message(session, result->message);
    free_message(session, reply);
}

// One waiting request answered on its server's session.
void answer(lwm2m_context_t *ctx, PendingRead &r) {
    char path[24];
    uri_text(r.uri, path);
    lwm2m_server_t *s = registered_server(ctx, r.short_server_id);
    if (s == nullptr || s->sessionH == 0) {
        LWM2M_LOG_ERROR("Server[0x%x] invalid/Not Registered - Failed to send LWM2M Location Pending read for %s",
                        unsigned(r.short_server_id), path);
        return;
    }
    zvapi_Coap_Packet_t *m = nullptr;
    const int status = zvapi_Coap_Init_Message(s->sessionH, &m, COAP_TYPE_CON, kContent);
    if (status != COAP_STATUS_OK || m == nullptr) {
        LWM2M_LOG_ERROR("Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed",
                        unsigned(reinterpret_cast<uintptr_t>(m)), unsigned(status), unsigned(s->shortID));
        return;
    }
    uint16_t format = r.format;
    uint8_t *buffer = nullptr;
    size_t length = 0;
    lwm2m_data_t *values = nullptr;
    int count = 0;
    const uint16_t active = ctx->active_server_id;
    ctx->active_server_id = s->shortID;
    uint8_t rc = uint8_t(object_read(ctx, &r.uri, &format, &buffer, &length, &values, &count, s));
    ctx->active_server_id = active;
    if (rc == kContent && r.plain_only && !single_plain_value(count, values, r.uri)) rc = kNotAcceptable;
    if (rc != kContent) LWM2M_LOG_ERROR("Object read failed for uri %s", path);
    zvapi_Coap_Message_Params_t params{};
    params.callback = answer_done;
    if (rc == kContent && r.observe) rc = start_notifications(ctx, s, r, m, count, values, &params);
    if (r.token_len > 0) {
        zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_TOKEN, r.token, r.token_len);
        params.token = r.token;
        params.token_len = r.token_len;
    }
    zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_CODE, &rc, 1);
    if (rc == kContent) {
        zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format);
        if (length > 0) zvapi_Coap_Set_Payload(s->sessionH, m, buffer, uint32_t(length));
    }
    // Once sent, the answer is its exchange's until that ends.
    if (zvapi_Coap_Send_Message(s->sessionH, m, &params) != COAP_STATUS_OK) {
        LWM2M_LOG_ERROR("Failed to send the LWM2M location read pending message %s", path);
        free_message(s->sessionH, m);
        // The engine connects the server again.
        lwm2m_release_server_session(s);
    }
    lwm2m_free(buffer);
    lwm2m_data_free(count, values);
}

}  // namespace

extern "C" {

int lwm2m_location_pending_add(const lwm2m_uri_t *uri, int observe, const uint8_t *token, uint8_t token_len,
                               uint16_t format, int plain_only, uint16_t short_server_id) {
    if (uri == nullptr || (token_len > 0 && token == nullptr)) return -1;
    PendingRead r{};
    r.observe = observe != 0;
    r.uri = *uri;
    r.token_len = std::min<uint8_t>(token_len, sizeof r.token);
    if (r.token_len > 0) std::memcpy(r.token, token, r.token_len);
    r.format = format;
    r.plain_only = plain_only != 0;
    r.short_server_id = short_server_id;
    {
        zvrt::MutexGuard lock(g.mu.get());
        if (g.count == g.records.size()) return -1;
        g.records[g.count++] = r;
    }
    // Nothing else may ask for a fix (no observation of the object): the
    // answer would never come.
    lwm2m_client_signal(LWM2M_CLIENT_SIG_LOCATION_FETCH);
    return 0;
}

size_t lwm2m_location_pending_count(void) {
    zvrt::MutexGuard lock(g.mu.get());
    return g.count;
}

void lwm2m_location_pending_clear(void) {
    zvrt::MutexGuard lock(g.mu.get());
    g.count = 0;
}

void lwm2m_process_pending_location_read_observe(void) {
    std::array<PendingRead, LWM2M_LOCATION_PENDING_MAX> taken;
    size_t n = 0;
    {
        zvrt::MutexGuard lock(g.mu.get());
        n = g.count;
        std::copy_n(g.records.begin(), n, taken.begin());
        g.count = 0;
    }
    if (n == 0) return;
    lwm2m_client::ClientLock lock;
    lwm2m_context_t *ctx = lwm2m_get_context();
    if (ctx == nullptr) return;
    for (size_t i = 0; i < n; i++) answer(ctx, taken[i]);
}

void lwm2m_observe_stop_resource_timer(const lwm2m_uri_t *uri) {
    if (uri != nullptr && uri->objectId == kDeviceObject && has(*uri, LWM2M_URI_HAS_RESOURCE))
        device_obj_observe_cancel(uri->resourceId);
}

}  // extern "C"
