// The client's APN records: one per server, from the carrier file or made
// here from the configured APN, family and bindings. The bootstrap
// server's record is always there; the registration servers get records
// of their own only when the carrier file named none. A copy of each
// record as configured is kept in the factory list, so that a record in
// use that took a server's APN profile can be set back to it.
#include <cstdio>
#include <cstring>

#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"

namespace {

// Makes the APN records and keeps them in two lists of the context, both searched by short server
// id: the carrier list in use and the factory list of copies. populate_apn_info_lwm2m_cfg fills
// the first at set-up, with id 100 standing in when no bootstrap server is listed. A factory copy
// is made on the first request, so it has to be requested before the record in use takes over
// another profile. lwm2m_apn_record_from_factory moves the settings in either direction.
constexpr uint16_t kDefaultShortServerId = 100;
constexpr uint8_t kPrimaryClass = 2;

// Returns a zeroed record filled from the client configuration, or null when memory runs out. It
// is in no list yet, so the caller owns it.
carrier_apn_cfg_t *make_record(uint16_t short_server_id, uint8_t bootstrap) {
    auto *r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
    if (r == nullptr) {
        LWM2M_LOG_ERROR("Allocating memory for carrier APN config failed");
        return nullptr;
    }
    const lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    r->short_server_id = short_server_id;
    r->index = -1;
    r->apn_class = kPrimaryClass;
    r->retry_list = cfg.retry_list;
    r->retry_count = cfg.retry_count;
    std::snprintf(r->apn_name, sizeof r->apn_name, "%s", cfg.apn);
    // Exactly one of the two roles is set, depending on the bootstrap argument.
    r->bootstrap_apn = bootstrap != 0;
    r->registration_apn = bootstrap == 0;
    // An unset family (0) becomes 2; any other configured value is kept.
    r->ip_family = cfg.ip_family != 0 ? cfg.ip_family : 2;
    r->ip_binding = cfg.ip_binding;
    r->nonip_binding = cfg.nonip_binding;
    return r;
}

}  // namespace

extern "C" {

// The record is not added to a list: the caller has to free it, as bootstrap_server_apn_info_match
// does.
carrier_apn_cfg_t *populate_default_apn_info(uint16_t short_server_id, uint8_t bootstrap) {
    if (lwm2m_get_context() == nullptr) {
        LWM2M_LOG_ERROR("Invalid LwM2M context information - context[0x%x]", 0u);
        return nullptr;
    }
    return make_record(short_server_id, bootstrap);
}

int populate_apn_info_lwm2m_cfg(lwm2m_context_t *ctx) {
    if (ctx == nullptr) return -1;
    // Read before anything is added, because the bootstrap record below makes the list non-empty
    // and would look like a carrier file.
    const bool from_file = ctx->carrier_apn_cfg_list != nullptr;
    const uint16_t bs_id =
        ctx->bootstrap_server_list != nullptr ? ctx->bootstrap_server_list->shortID : kDefaultShortServerId;
    const auto add = [&](uint16_t id, uint8_t bootstrap) {
        // A server the carrier file named keeps its record.
        if (LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, id) != nullptr) return true;
        carrier_apn_cfg_t *r = make_record(id, bootstrap);
        if (r == nullptr) return false;
        ctx->carrier_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(ctx->carrier_apn_cfg_list, r));
        return true;
    };
    // The bootstrap record goes in first, so a registration server with the same id finds it and
    // gets no second record.
    bool ok = add(bs_id, 1);
    if (ok && !from_file)
        for (lwm2m_server_t *s = ctx->server_list; ok && s != nullptr; s = s->next) ok = add(s->shortID, 0);
    if (!ok) {
        // A partial list is not kept: one failed allocation gives up all the records, those from
        // the carrier file included.
        lwm2m_carrier_apn_free(&ctx->carrier_apn_cfg_list);
        return -1;
    }
    return 0;
}

// Returns null when the server has no record in use or memory runs out. The copy belongs to the
// context's factory list, not to the caller.
carrier_apn_cfg_t *lwm2m_factory_apn_record(lwm2m_context_t *ctx, uint16_t short_server_id) {
    if (ctx == nullptr) return nullptr;
    auto *f = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(ctx->factory_apn_cfg_list, short_server_id));
    // The first copy is final; later changes to the record in use do not reach it.
    if (f != nullptr) return f;
    const auto *in_use = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, short_server_id));
    if (in_use == nullptr) return nullptr;
    f = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
    if (f == nullptr) {
        LWM2M_LOG_ERROR("Allocating memory for carrier APN config failed");
        return nullptr;
    }
    lwm2m_apn_record_from_factory(f, in_use);
    // The copy function leaves the id alone, so it is set here, before the list that is searched
    // by it takes the record.
    f->short_server_id = short_server_id;
    ctx->factory_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(ctx->factory_apn_cfg_list, f));
    return f;
}

// Copies field by field and not as a whole, so that r keeps its list link and its server id. index
// and from_apn_object are reset instead of copied. Passing the same record twice does nothing,
// which also avoids a memcpy onto itself.
void lwm2m_apn_record_from_factory(carrier_apn_cfg_t *r, const carrier_apn_cfg_t *f) {
    if (r == nullptr || f == nullptr || r == f) return;
    r->apn_class = f->apn_class;
    r->ip_family = f->ip_family;
    std::memcpy(r->apn_name, f->apn_name, sizeof r->apn_name);
    r->registration_apn = f->registration_apn;
    r->bs_if_reg_fails = f->bs_if_reg_fails;
    r->ip_binding = f->ip_binding;
    r->nonip_binding = f->nonip_binding;
    r->index = -1;
    r->retry_list = f->retry_list;
    r->retry_count = f->retry_count;
    r->bootstrap_apn = f->bootstrap_apn;
    r->apn_link = f->apn_link;
    r->service_type = f->service_type;
    r->transport_family = f->transport_family;
    r->from_apn_object = 0;
    r->auth_type = f->auth_type;
    r->pdn_type = f->pdn_type;
    std::memcpy(r->user_name, f->user_name, sizeof r->user_name);
    std::memcpy(r->password, f->password, sizeof r->password);
}

// The record itself is skipped by address, so it may be part of the list. Two empty names count as
// equal.
carrier_apn_cfg_t *lwm2m_find_duplicate_apn(carrier_apn_cfg_t *list, const carrier_apn_cfg_t *record) {
    if (record == nullptr) return nullptr;
    for (carrier_apn_cfg_t *r = list; r != nullptr; r = r->next)
        if (r != record && std::strncmp(r->apn_name, record->apn_name, sizeof r->apn_name) == 0) return r;
    return nullptr;
}

// Null means either no context or an empty list; the list stays the context's.
carrier_apn_cfg_t *lwm2m_get_apn_cfg_list(void) {
    lwm2m_context_t *ctx = lwm2m_get_context();
    return ctx != nullptr ? ctx->carrier_apn_cfg_list : nullptr;
}

}  // extern "C"
