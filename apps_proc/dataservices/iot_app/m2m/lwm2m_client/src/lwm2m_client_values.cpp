// Value updates from outside the objects: a value text written into a
// resource with its observers told, the device-information indications
// that become such updates or client signal bits, and the log back end of
// the module-call dispatcher.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lwm2m_client_internal.h"
#include "lwm2m_data.h"
#include "lwm2m_location.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_observe.h"
#include "lwm2m_std_objects.h"
#include "msg.h"

namespace {

// Objects whose own update function takes a value their write refuses.
bool has_own_update(uint16_t id) { return id == 3 || id == 4 || id == 5 || id == 7 || id == 10; }

struct InfoWrite {
    int id;
    const char *uri;
    const char *second;   // the same value also here, or null
};
constexpr InfoWrite kInfoWrites[] = {
    {10, "/4/0/2", nullptr}, {12, "/4/0/10", nullptr}, {13, "/4/0/9", nullptr},
    {17, "/4/0/8", nullptr}, {35, "/4/0/0", nullptr},  {36, "/4/0/3", nullptr},
    {37, "/7/0/2", "/7/0/5"}, {38, "/7/0/3", "/7/0/5"}, {47, "/10/0/4", nullptr},
    {48, "/10/0/5", nullptr},
};

}  // namespace

extern "C" {

int handle_value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const char *value, size_t length) {
    if (ctx == nullptr || uri == nullptr || value == nullptr) {
        LWM2M_LOG_ERROR("Passed argument is NULL");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // The step and the request task change the same objects.
    lwm2m_client::ClientLock lock;
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, uri->objectId));
    if (o == nullptr) {
        LWM2M_LOG_ERROR("Object not found !");
        return LWM2M_OBJ_NOT_FOUND;
    }
    if (o->write_op == nullptr) {
        LWM2M_LOG_ERROR("handle_value_changed--NotExecute!");
        return LWM2M_OBJ_NOT_ALLOWED;
    }
    lwm2m_data_t *d = lwm2m_data_new(1);
    if (d == nullptr) {
        LWM2M_LOG_ERROR("Internal allocation failure !");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    d->id = uri->resourceId;
    const size_t n = strnlen(value, length);
    char *text = static_cast<char *>(lwm2m_malloc(n + 1));
    if (text == nullptr) {
        lwm2m_data_free(1, d);
        LWM2M_LOG_ERROR("Internal allocation failure !");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    std::memcpy(text, value, n);
    text[n] = '\0';
    lwm2m_data_encode_string(text, d);
    lwm2m_free(text);
    uint8_t r = o->write_op(uri->instanceId, 1, d, o);
    if (r == LWM2M_OBJ_NOT_ALLOWED && has_own_update(o->objID)) r = lwm2m_std_object_update(o, uri->instanceId, 1, d);
    if (r == LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_INFO("value changed!");
        lwm2m_uri_t u = *uri;
        lwm2m_resource_value_changed(ctx, &u);
    } else {
        LWM2M_LOG_ERROR("Failed to change value!");
    }
    lwm2m_data_free(1, d);
    return r;
}

int lwm2m_update_value_by_uri(const char *uri, const char *value) {
    // lwm2m_set_value_context / lwm2m_clear_value_context: the context used is the client's own, set and
    // cleared with the client's life.
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr || uri == nullptr || value == nullptr) return -1;
    lwm2m_uri_t u{};
    if (lwm2m_stringToUri(uri, std::strlen(uri), &u) == 0 || !(u.flag & LWM2M_URI_HAS_RESOURCE)) return -1;
    return handle_value_changed(ctx, &u, value, std::strlen(value));
}

void lwm2m_device_info_callback(const lwm2m_device_info_ind_t *indication) {
    if (indication == nullptr || indication->value == nullptr) return;
    const char *v = indication->value;
    if (indication->id == 29) {
        if (std::strcmp(v, "1") != 0) return;
        lwm2m_client_signal(LWM2M_CLIENT_SIG_SERVICE_UP);
        // Location may wait for the network to come up first.
        const lwm2m_client_cfg_t &c = lwm2m_client_app()->cfg_info;
        if (c.enable_location && c.enable_location_after_lte && !location_initialised()) location_init();
        return;
    }
    if (indication->id == 30) {
        lwm2m_client_signal(std::strcmp(v, "1") == 0 ? LWM2M_CLIENT_SIG_IN_ROAMING : LWM2M_CLIENT_SIG_OUT_OF_ROAMING);
        return;
    }
    if (lwm2m_client_app()->context == nullptr) return;
    for (const InfoWrite &w : kInfoWrites) {
        if (w.id != indication->id) continue;
        lwm2m_update_value_by_uri(w.uri, v);
        if (w.second != nullptr) lwm2m_update_value_by_uri(w.second, v);
    }
}

void lwm2m_resource_changed(const lwm2m_uri_t *uri) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr || uri == nullptr) return;
    lwm2m_client::ClientLock lock;
    lwm2m_uri_t u = *uri;
    lwm2m_resource_value_changed(ctx, &u);
}

void lwm2m_resource_changed_by_text(const char *uri) {
    lwm2m_uri_t u{};
    if (uri != nullptr && lwm2m_stringToUri(uri, std::strlen(uri), &u) != 0) lwm2m_resource_changed(&u);
}

void lwm2m_log_printf(const char *, int, int, int, const char *format, ...) {
    if (format == nullptr) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    MSG_SPRINTF(MSG_SSID_DS, MSG_LVL_HIGH, "LWM2M_LOG: %s", text);
}

}  // extern "C"
