// PENDING: the client's data calls and APN records are not built yet; this
// completes the carrier list with one record per bootstrap server and, for
// an empty list, one per registration server, all on the configured APN.
// The data-call code replaces this file.
#include <cstdio>

#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"

namespace {

bool add_default(lwm2m_context_t *ctx, uint16_t short_id, bool registration) {
    if (LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, short_id) != nullptr) return true;
    auto *r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
    if (r == nullptr) return false;
    const lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    r->short_server_id = short_id;
    r->registration_apn = registration;
    r->apn_class = 3;
    r->ip_family = cfg.ip_family != 0 ? cfg.ip_family : 2;
    r->ip_binding = cfg.ip_binding;
    r->nonip_binding = cfg.nonip_binding;
    r->index = -1;
    r->retry_list = cfg.retry_list;
    r->retry_count = cfg.retry_count;
    std::snprintf(r->apn_name, sizeof r->apn_name, "%s", cfg.apn);
    ctx->carrier_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(ctx->carrier_apn_cfg_list, r));
    return true;
}

}  // namespace

extern "C" int populate_apn_info_lwm2m_cfg(lwm2m_context_t *ctx) {
    if (ctx == nullptr) return -1;
    const bool empty = ctx->carrier_apn_cfg_list == nullptr;
    for (lwm2m_server_t *s = ctx->bootstrap_server_list; s != nullptr; s = s->next)
        if (!add_default(ctx, s->shortID, false)) return -1;
    if (empty)
        for (lwm2m_server_t *s = ctx->server_list; s != nullptr; s = s->next)
            if (!add_default(ctx, s->shortID, true)) return -1;
    return 0;
}
