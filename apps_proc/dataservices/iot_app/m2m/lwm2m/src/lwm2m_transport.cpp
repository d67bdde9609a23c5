// The transport of a server, UDP over IP (1) or non-IP (8): under LTE-M
// always UDP; under NB-IoT from its bindings and preferred transport (or
// its registration trigger), then the PDN type of its APN.
#include <cstdint>
#include <cstring>

#include "iotapp_zvmi.h"
#include "lwm2m_connection.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_transport_internal.h"

namespace {

// Picks transport mode 1 or 8 for a server through three small tables, and tells whether the
// bootstrap APN can also serve a registration server. Selection settles on UDP at once unless the
// service type is NB-IoT; otherwise the registration trigger is tried, then the preferred
// transport, and the PDN type has the last word. The APN check walks the server list, compares
// each server's record with the bootstrap record and stops at the first match.
struct Row {
    uint8_t a, b, mode;
};

// (bindings, preferred) -> mode.
constexpr Row kByPreferred[] = {{9, 0, 1}, {9, 1, 1}, {9, 8, 8}, {8, 0, 8}, {8, 8, 8},
                                {8, 1, 1}, {1, 0, 1}, {1, 1, 1}, {1, 8, 1}};
// (trigger, bindings) -> mode.
constexpr Row kByTrigger[] = {{1, 9, 1}, {1, 8, 1}, {1, 1, 1}, {8, 9, 8}, {8, 8, 8}};

// Both bindings and mode must match, because the same PDN type can lead elsewhere: {1, 1, 8} stays
// on 1 for a server bound to UDP alone, while {9, 1, 8} moves to 8.
struct PdnRow {
    uint8_t bindings, mode, pdn, result;
};
constexpr PdnRow kByPdn[] = {{9, 1, 1, 1}, {9, 1, 8, 8}, {9, 8, 1, 1}, {9, 8, 8, 8}, {8, 8, 1, 1},
                             {8, 8, 8, 8}, {8, 1, 1, 1}, {8, 1, 8, 8}, {1, 1, 1, 1}, {1, 1, 8, 1}};

// The first row whose two keys match gives the mode. 0 means no row, which works because no table
// holds 0 as a mode. The key order differs by table: bindings come first in kByPreferred, the
// trigger comes first in kByTrigger.
template <typename T, size_t N>
uint8_t lookup(const T (&rows)[N], uint8_t a, uint8_t b) {
    for (const T &r : rows)
        if (r.a == a && r.b == b) return r.mode;
    return 0;
}

constexpr int kNbIot = 2;

}  // namespace

extern "C" {

int lwm2m_radio_service_type(void) { return iotapp_zvmi_nas_op_mode(); }

uint8_t lwm2m_transport_selection(uint8_t bindings, uint8_t preferred, uint8_t pdn_type, uint8_t trigger_present,
                                  uint8_t trigger) {
    return lwm2m_transport_select_for(lwm2m_radio_service_type(), bindings, preferred, pdn_type, trigger_present,
                                      trigger);
}

}  // extern "C"

uint8_t lwm2m_transport_select_for(int service_type, uint8_t bindings, uint8_t preferred, uint8_t pdn_type,
                                   uint8_t trigger_present, uint8_t trigger) {
    LWM2M_LOG_INFO("Transport selection algo - Bindings (0x%x), Pref transport (0x%x), PDN type (0x%x), Reg trigger "
                   "(0x%x), Reg param (0x%x)",
                   bindings, preferred, pdn_type, trigger_present, trigger);
    if (service_type != kNbIot) {
        LWM2M_LOG_INFO("Service type detected is M-1, so the selected transport mode is UDP");
        return LWM2M_TRANSPORT_UDP;
    }
    uint8_t mode = 0;
    // A trigger the bindings cannot honour has no row and falls through to the preference: trigger
    // 8 with bindings 1 gives 0 here, then (1, 0) gives mode 1.
    if (trigger_present && trigger != 0) mode = lookup(kByTrigger, trigger, bindings);
    if (mode == 0) mode = lookup(kByPreferred, bindings, preferred);
    if (pdn_type == LWM2M_TRANSPORT_BOTH) return mode;
    // The PDN type can overrule the preference: bindings 9 with preferred 1 give mode 1, and a PDN
    // type of 8 then turns it into 8 through row {9, 1, 8, 8}.
    for (const PdnRow &r : kByPdn)
        if (r.bindings == bindings && r.mode == mode && r.pdn == pdn_type) return r.result;
    // A combination without a row keeps its mode, which is 0 when neither earlier table knew the
    // bindings.
    return mode;
}

namespace {

// The factory record of a server against the bootstrap record: 1 when the
// bootstrap APN serves it (names compared when asked).
int compare_apn_cfg(const carrier_apn_cfg_t &factory, const carrier_apn_cfg_t &bs, bool names) {
    if (names && std::strncmp(factory.apn_name, bs.apn_name, sizeof bs.apn_name) != 0) {
        LWM2M_LOG_INFO("Factory provisioned APN [%s] for SSID [%d] differs from bootstrap APN name [%s]",
                       factory.apn_name, factory.short_server_id, bs.apn_name);
        return 0;
    }
    if (factory.nonip_binding != bs.nonip_binding || factory.ip_binding != bs.ip_binding) {
        LWM2M_LOG_INFO("Bootstrap APN [%s] PDN types doesn't match the factory config for SSID [%d] ", bs.apn_name,
                       factory.short_server_id);
        return 0;
    }
    if (factory.ip_family != bs.ip_family) {
        LWM2M_LOG_INFO("Bootstrap APN [%s] IP family doesn't match the factory config for SSID [%d]", bs.apn_name,
                       factory.short_server_id);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" int bootstrap_server_apn_info_match(lwm2m_context_t *ctx, carrier_apn_cfg_t *bs) {
    if (ctx == nullptr || bs == nullptr) return 0;
    if (ctx->server_list == nullptr) {
        LWM2M_LOG_ERROR("Server instance list not found resulting in failure to bring-up data calls");
        return 0;
    }
    for (lwm2m_server_t *s = ctx->server_list; s != nullptr; s = s->next) {
        const auto *own = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, s->shortID));
        // A server without a record of its own is compared through a temporary default record,
        // made as a registration record and owned by this pass of the loop.
        carrier_apn_cfg_t *made = own == nullptr ? populate_default_apn_info(s->shortID, 0) : nullptr;
        const carrier_apn_cfg_t *factory = own != nullptr ? own : made;
        const int match = factory != nullptr && compare_apn_cfg(*factory, *bs, true);
        // Freed before the result is looked at, so that the early return below does not leak it.
        lwm2m_free(made);
        if (match) {
            // A temporary record is already gone here, so its name is taken from the bootstrap
            // record, which the comparison has just found equal.
            LWM2M_LOG_INFO("Factory provisioned APN [%s] for SSID [%d] matches bootstrap APN name [%s]",
                           factory == own ? own->apn_name : bs->apn_name, s->shortID, bs->apn_name);
            return 1;
        }
    }
    return 0;
}
