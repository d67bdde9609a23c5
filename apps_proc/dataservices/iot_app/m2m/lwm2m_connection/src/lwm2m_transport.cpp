// The transport of a server, UDP over IP (1) or non-IP (8): under LTE-M
// always UDP; under NB-IoT from its bindings and preferred transport (or
// its registration trigger), then the PDN type of its APN.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "iotapp_zvmi.h"
#include "lwm2m_client_app.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_connection.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_utils.h"
#include "lwm2m_log.h"
#include "lwm2m_server_object.h"
#include "lwm2m_transport_internal.h"

namespace {

// Decides for a server whether its traffic goes over UDP (1) or non-IP (8), and keeps the APN
// records used for data calls in step with that choice. Constant tables map bindings, trigger,
// preferred transport and PDN type to a mode. update_apn_conn_cfg rebuilds records from the
// factory ones, lays object 11's values over them and stores the link, service type and transport
// family it worked from. data_call_conn_profile_change later compares those stored values with the
// current objects and radio, so both must derive their inputs alike.
// bootstrap_server_apn_info_match asks instead whether the bootstrap APN can serve a server.
struct Row {
    uint8_t a, b, mode;
};

// (bindings, preferred) -> mode.
constexpr Row kByPreferred[] = {{9, 0, 1}, {9, 1, 1}, {9, 8, 8}, {8, 0, 8}, {8, 8, 8},
                                {8, 1, 1}, {1, 0, 1}, {1, 1, 1}, {1, 8, 1}};
// (trigger, bindings) -> mode.
constexpr Row kByTrigger[] = {{1, 9, 1}, {1, 8, 1}, {1, 1, 1}, {8, 9, 8}, {8, 8, 8}};

struct PdnRow {
    uint8_t bindings, mode, pdn, result;
};
// (bindings, mode so far, PDN type) -> final mode. With bindings 8 or 9 the PDN type wins, so (9,
// 8, 1) gives 1 and (8, 1, 8) gives 8. With bindings 1 the result stays 1 even on a non-IP PDN.
constexpr PdnRow kByPdn[] = {{9, 1, 1, 1}, {9, 1, 8, 8}, {9, 8, 1, 1}, {9, 8, 8, 8}, {8, 8, 1, 1},
                             {8, 8, 8, 8}, {8, 1, 1, 1}, {8, 1, 8, 8}, {1, 1, 1, 1}, {1, 1, 8, 1}};

// Returns the mode of the first row whose a and b match. The meaning of a and b follows the table:
// bindings then preferred for kByPreferred, but trigger then bindings for kByTrigger, so the
// callers pass them in a different order.
template <typename T, size_t N>
uint8_t lookup(const T (&rows)[N], uint8_t a, uint8_t b) {
    for (const T &r : rows)
        if (r.a == a && r.b == b) return r.mode;
    // 0 is no mode in either table, so the caller can read it as undecided and try the next table.
    return 0;
}

constexpr int kNbIot = 2;

}  // namespace

extern "C" {

int lwm2m_radio_service_type(void) { return iotapp_zvmi_nas_op_mode(); }

// Reads the radio's service type at the moment of the call, so the same bindings can give another
// answer after the device moves between LTE-M and NB-IoT.
uint8_t lwm2m_transport_selection(uint8_t bindings, uint8_t preferred, uint8_t pdn_type, uint8_t trigger_present,
                                  uint8_t trigger) {
    return lwm2m_transport_select_for(lwm2m_radio_service_type(), bindings, preferred, pdn_type, trigger_present,
                                      trigger);
}

}  // extern "C"

// Works in three steps: the trigger table, the preferred table if the first gave nothing, then the
// PDN table as a correction. Under NB-IoT, bindings 9, preferred 8, PDN 1 and no trigger give 8
// from kByPreferred, which the row (9, 8, 1) turns into 1.
uint8_t lwm2m_transport_select_for(int service_type, uint8_t bindings, uint8_t preferred, uint8_t pdn_type,
                                   uint8_t trigger_present, uint8_t trigger) {
    LWM2M_LOG_INFO("Transport selection algo - Bindings (0x%x), Pref transport (0x%x), PDN type (0x%x), Reg trigger "
                   "(0x%x), Reg param (0x%x)",
                   bindings, preferred, pdn_type, trigger_present, trigger);
    // Every service type other than 2 ends here, 0 included, before any table is read.
    if (service_type != kNbIot) {
        LWM2M_LOG_INFO("Service type detected is M-1, so the selected transport mode is UDP");
        return LWM2M_TRANSPORT_UDP;
    }
    uint8_t mode = 0;
    // A trigger flagged as present but with value 0 counts as no trigger. Trigger 8 with bindings
    // 1 has no row either, so mode stays 0 and the preferred transport decides.
    if (trigger_present && trigger != 0) mode = lookup(kByTrigger, trigger, bindings);
    if (mode == 0) mode = lookup(kByPreferred, bindings, preferred);
    // A PDN that carries both kinds puts no limit on the mode, and kByPdn has no rows for it.
    if (pdn_type == LWM2M_TRANSPORT_BOTH) return mode;
    for (const PdnRow &r : kByPdn)
        if (r.bindings == bindings && r.mode == mode && r.pdn == pdn_type) return r.result;
    // Without a PDN row the earlier mode stands, which is 0 when no table knew the bindings, as
    // with bindings 2.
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
    // Both flags must be equal. A bootstrap APN that offers more than the factory record, such as
    // IP and non-IP against IP alone, is no match.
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

namespace {

// The family code for non-IP in pdn_type, ip_family and transport_family. It is not the transport
// code 8, so values must be converted before they go into the selection.
constexpr uint8_t kNonIpFamily = 11;

// A 1.1 server linked to a profile of object 11 against the bootstrap
// record: 1 when the bootstrap APN serves it. A password is never logged.
int compare_apn_object(const lwm2m_apn_conn_params_t &p, const carrier_apn_cfg_t &factory,
                       const carrier_apn_cfg_t &bs, uint16_t ssid) {
    // Credentials in the profile rule out a match at once, before the name or PDN type is looked
    // at.
    if (p.changed & (LWM2M_APN_PARAM_USER | LWM2M_APN_PARAM_PASSWORD)) {
        LWM2M_LOG_INFO("Skipping object-11 APN [%s] for SSID [%d] - Credentials are configured", p.apn, ssid);
        return 0;
    }
    if (std::strncmp(p.apn, bs.apn_name, sizeof bs.apn_name) != 0) {
        LWM2M_LOG_INFO("Object-11 APN [%s] for SSID [%d] differs from bootstrap APN name [%s]", p.apn, ssid,
                       bs.apn_name);
        return 0;
    }
    // Without a PDN type in the profile, the factory record's flags and family are compared. Names
    // are left out because the profile's own name, which replaces the factory one, has just been
    // matched.
    if (!(p.changed & LWM2M_APN_PARAM_PDN)) return compare_apn_cfg(factory, bs, false);
    if (bs.ip_binding && bs.nonip_binding) {
        LWM2M_LOG_INFO("Bootstrap APN [%s] supports IP & NON_IP which is not possible using Object-11 for SSID [%d]",
                       bs.apn_name, ssid);
        return 0;
    }
    // An APN with both flags was refused above, so a bootstrap APN that passes here serves non-IP
    // alone.
    if (p.ip_family == kNonIpFamily) {
        if (!bs.nonip_binding) {
            LWM2M_LOG_INFO("Bootstrap APN [%s] doesn't support NON_IP which is supported by Object-11 for SSID [%d]",
                           bs.apn_name, ssid);
            return 0;
        }
        return 1;
    }
    // The families must be equal, not merely overlap: a dual family (4) in the bootstrap record
    // does not match IPv4 (2) in the profile.
    if (p.ip_family != bs.ip_family) {
        LWM2M_LOG_INFO("Bootstrap APN [%s] IP family doesn't match the one in Object-11 for SSID [%d]", bs.apn_name,
                       ssid);
        return 0;
    }
    return 1;
}

}  // namespace

// Walks the Server instances and stops at the first server the bootstrap APN can serve. Its short
// ID is left in bootstrap_apn_server_id and 1 is returned; otherwise the field is 0 and so is the
// result.
extern "C" int bootstrap_server_apn_info_match(lwm2m_context_t *ctx, carrier_apn_cfg_t *bs) {
    if (ctx == nullptr || bs == nullptr) return 0;
    // Cleared before the search so that an earlier match cannot outlive a failed one.
    ctx->bootstrap_apn_server_id = 0;
    const auto *objects = reinterpret_cast<const lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, LWM2M_SERVER_OBJECT_ID));
    if (objects == nullptr || objects->instanceList == nullptr) {
        LWM2M_LOG_ERROR("Server instance list not found resulting in failure to bring-up data calls");
        return 0;
    }
    for (auto *inst = reinterpret_cast<const server_instance_t *>(objects->instanceList); inst != nullptr;
         inst = inst->next) {
        const auto *s = reinterpret_cast<const lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, inst->shortServerId));
        if (s == nullptr) continue;
        const carrier_apn_cfg_t *own = lwm2m_factory_apn_record(ctx, s->shortID);
        // A server without a factory record is compared through a default record made for the
        // purpose. made belongs to this loop pass and must be released, while own still belongs to
        // the context.
        carrier_apn_cfg_t *made = own == nullptr ? populate_default_apn_info(s->shortID, 0) : nullptr;
        const carrier_apn_cfg_t *factory = own != nullptr ? own : made;
        if (factory == nullptr) continue;
        // Zeroed because schedule is released and password wiped below even when no profile was
        // read.
        lwm2m_apn_conn_params_t p{};
        // The profile is read only for a server with a link and a version other than 1.0. If
        // reading fails, linked is false and the factory record is compared by name instead.
        const bool linked = inst->apnLink != LWM2M_APN_LINK_NONE && s->version != 1.0f &&
                            get_apn_conn_params(inst->apnLink, &p) == 0;
        lwm2m_free(p.schedule);
        const int match = linked ? compare_apn_object(p, *factory, *bs, s->shortID) : compare_apn_cfg(*factory, *bs, true);
        // The password copy is wiped as soon as the comparison is done; the APN name stays for the
        // log line.
        std::memset(p.password, 0, sizeof p.password);
        if (match) {
            LWM2M_LOG_INFO("Factory provisioned APN [%s] for SSID [%d] matches bootstrap APN name [%s]",
                           linked ? p.apn : factory->apn_name, s->shortID, bs->apn_name);
            ctx->bootstrap_apn_server_id = s->shortID;
        }
        // Released after the log line, since factory may point to it, and before the return, so
        // that a match frees it too.
        lwm2m_free(made);
        if (match) return 1;
    }
    return 0;
}

namespace {

bool differs(const char *a, const char *b, size_t n) { return std::strncmp(a, b, n) != 0; }

// Bits 1 (UDP) and 8 (non-IP) of a binding text.
uint8_t binding_bits(const char *text, size_t n) {
    // Bounded by n because the text may fill its field without a terminator, as the single
    // transport character does.
    const size_t length = strnlen(text, n);
    // 0 tells the caller that nothing was given: for bindings it is replaced by UDP, for the
    // preferred transport it selects the table rows with 0.
    if (length == 0) return 0;
    // The mask drops every other binding, so the result is 0, 1, 8 or 9.
    return utils_stringToBinding(reinterpret_cast<const uint8_t *>(text), length) & LWM2M_TRANSPORT_BOTH;
}

// What object 11 holds against the record's profile: 1 when it changed
// the profile. A password is never logged.
int apn_object_changed(const carrier_apn_cfg_t &r, const lwm2m_apn_conn_params_t &p, uint8_t factory_family) {
    // Marks of the values that came from object 11 when the record was built. They separate a
    // value configured since then from one that was merely edited.
    const uint8_t from = r.from_apn_object;
    if (p.changed & LWM2M_APN_PARAM_APN) {
        if (!(from & LWM2M_APN_PARAM_APN) && differs(p.apn, r.apn_name, sizeof r.apn_name)) {
            LWM2M_LOG_INFO("APN name (%s) in Object-11 differs from factory config (%s) - profile changed", p.apn,
                           r.apn_name);
            return 1;
        }
        if ((from & LWM2M_APN_PARAM_APN) && differs(p.apn, r.apn_name, sizeof r.apn_name)) {
            LWM2M_LOG_INFO("APN names (%s) -> (%s) differ - profile changed", r.apn_name, p.apn);
            return 1;
        }
    }
    if (p.changed & LWM2M_APN_PARAM_AUTH) {
        // A newly configured auth type counts as a change even if it equals the record's value.
        // User name and password follow the same rule, while the APN name and PDN type must really
        // differ.
        if (!(from & LWM2M_APN_PARAM_AUTH)) {
            LWM2M_LOG_INFO("Auth type (0x%x) is configured in Object-11 - profile changed", p.auth_type);
            return 1;
        }
        if (p.auth_type != r.auth_type) {
            LWM2M_LOG_INFO("Auth types (0x%x) -> (0x%x) differ - profile changed", r.auth_type, p.auth_type);
            return 1;
        }
    }
    if (p.changed & LWM2M_APN_PARAM_USER) {
        if (!(from & LWM2M_APN_PARAM_USER)) {
            LWM2M_LOG_INFO("Username (%s) is configured in Object-11 - profile changed", p.user_name);
            return 1;
        }
        if (differs(p.user_name, r.user_name, sizeof r.user_name)) {
            LWM2M_LOG_INFO("Usernames (%s) -> (%s) differ - profile changed", r.user_name, p.user_name);
            return 1;
        }
    }
    if (p.changed & LWM2M_APN_PARAM_PASSWORD) {
        if (!(from & LWM2M_APN_PARAM_PASSWORD)) {
            LWM2M_LOG_INFO("Password is configured in Object-11 - profile changed");
            return 1;
        }
        // Compared over the record's field size, and the log line names neither value.
        if (differs(p.password, r.password, sizeof r.password)) {
            LWM2M_LOG_INFO("Passwords differ - profile changed");
            return 1;
        }
    }
    if (p.changed & LWM2M_APN_PARAM_PDN) {
        const uint8_t factory = factory_family;
        // Before object 11 gave a PDN type, the record's pdn_type was derived from its bindings
        // and may be 255. The new value is therefore held against the factory family instead.
        if (!(from & LWM2M_APN_PARAM_PDN) && p.ip_family != factory) {
            LWM2M_LOG_INFO("PDN type (0x%x) in Object-11 differs from factory config (0x%x) - profile changed",
                           p.ip_family, factory);
            return 1;
        }
        if ((from & LWM2M_APN_PARAM_PDN) && p.ip_family != r.pdn_type) {
            LWM2M_LOG_INFO("PDN types (%d) -> (%d) differ - profile changed", int(r.pdn_type), int(p.ip_family));
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Tells whether the call's profile must be set up anew. The answer is also 1 when the context,
// server, Server instance or APN record is missing, so absence counts as change. The checks run
// from cheap identity tests to the full transport selection, and the first difference ends them.
extern "C" int data_call_conn_profile_change(uint16_t ssid) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    if (ctx == nullptr) return 1;
    // Asked before the ordinary server list, where a missing server would be reported as changed.
    if (LWM2M_LIST_FIND(ctx->bootstrap_server_list, ssid) != nullptr) {
        LWM2M_LOG_INFO("Bootstrap server doesn't have any APN profile associated - no profile change");
        return 0;
    }
    const auto *server = reinterpret_cast<const lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, ssid));
    if (server == nullptr) return 1;
    if (server->version == 1.0f) {
        LWM2M_LOG_INFO("LwM2Mv1.0 client doesn't have any APN profile associated - no profile change");
        return 0;
    }
    const auto *objects = reinterpret_cast<const lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, LWM2M_SERVER_OBJECT_ID));
    const server_instance_t *inst = nullptr;
    // The loop ends at the first instance with this short ID. A missing Server object gives a null
    // start and so the same answer as a missing instance.
    for (auto *i = objects == nullptr ? nullptr : reinterpret_cast<const server_instance_t *>(objects->instanceList);
         i != nullptr && inst == nullptr; i = i->next)
        if (i->shortServerId == ssid) inst = i;
    if (inst == nullptr) return 1;
    const auto *r = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, ssid));
    if (r == nullptr) {
        LWM2M_LOG_INFO("APN information that existed in the APN config is no longer present - profile changed");
        return 1;
    }
    // The record holds the link it was built from. Another link counts as a change even if both
    // profiles have the same content.
    if (inst->apnLink != r->apn_link) {
        LWM2M_LOG_INFO("APN links (0x%x) -> (0x%x) differ - profile changed", unsigned(r->apn_link),
                       unsigned(inst->apnLink));
        return 1;
    }
    const int service = lwm2m_radio_service_type();
    // Moving between LTE-M and NB-IoT can alter the transport although no object changed, so the
    // service type is stored and compared too.
    if (service != r->service_type) {
        LWM2M_LOG_INFO("Service types (0x%x) -> (0x%x) differ - profile changed", unsigned(r->service_type),
                       unsigned(service));
        return 1;
    }
    lwm2m_apn_conn_params_t p{};
    const bool linked = get_apn_conn_params(inst->apnLink, &p) == 0;
    lwm2m_free(p.schedule);
    const auto *factory = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(ctx->factory_apn_cfg_list, ssid));
    // Without a readable profile there is nothing of object 11 to compare, and the transport test
    // below decides.
    const int changed = linked ? apn_object_changed(*r, p, factory != nullptr ? factory->ip_family : r->ip_family) : 0;
    std::memset(p.password, 0, sizeof p.password);
    if (changed) return 1;
    // The transport chosen now against the record's.
    uint8_t bindings = binding_bits(inst->binding, sizeof inst->binding);
    // The same default as in fill_record. If the two differed, a server with an empty binding
    // could be reported as changed after every rebuild.
    if (bindings == 0) bindings = LWM2M_TRANSPORT_UDP;
    const uint8_t preferred = binding_bits(inst->preferredTransport, sizeof inst->preferredTransport);
    // The profile's PDN type as it is now, or else the one the record was built with.
    const uint8_t family = linked && (p.changed & LWM2M_APN_PARAM_PDN) ? p.ip_family : r->pdn_type;
    const uint8_t pdn = family == 255               ? LWM2M_TRANSPORT_BOTH
                        : family == kNonIpFamily    ? LWM2M_TRANSPORT_NONIP
                                                    : LWM2M_TRANSPORT_UDP;
    // transport is a single character, hence the length 1. Without updateWithTransport the
    // character is ignored.
    const uint8_t trigger = inst->updateWithTransport ? binding_bits(&inst->transport, 1) : 0;
    const uint8_t now = lwm2m_transport_selection(bindings, preferred, pdn, inst->updateWithTransport, trigger);
    // The record keeps a family, not a mode, so it is mapped back: 11 becomes 8, and any IP family
    // such as 2 becomes 1.
    const uint8_t was = r->transport_family == kNonIpFamily ? LWM2M_TRANSPORT_NONIP : LWM2M_TRANSPORT_UDP;
    if (now == was) {
        LWM2M_LOG_INFO("No change in transport bindings (0x%x) -> (0x%x)", was, now);
        return 0;
    }
    LWM2M_LOG_INFO("Transport binding (0x%x) -> (0x%x) - profile changed", was, now);
    return 1;
}

namespace {

// Used in pdn_type for an APN that serves IP and non-IP alike; it then leaves the choice to
// bindings, trigger and preferred transport.
constexpr uint8_t kBothFamilies = 255;
constexpr uint8_t kIpv4Family = 2;
constexpr uint8_t kIpv6Family = 3;
// IPv4 and IPv6 together; take_apn_object moves an IPv6 record to it when IPv4 is added.
constexpr uint8_t kDualFamily = 4;

// The record's IP family for a call over IP (the non-IP family when the
// record serves non-IP only).
uint8_t ip_family_of(const carrier_apn_cfg_t &r) { return r.ip_family; }

// The PDN type given to the selection for the record's PDN type field.
uint8_t pdn_code(uint8_t pdn_type) {
    // 255 becomes 9, 11 becomes 8, and the IP families 2, 3 and 4 become 1.
    return pdn_type == kBothFamilies ? LWM2M_TRANSPORT_BOTH
           : pdn_type == kNonIpFamily ? LWM2M_TRANSPORT_NONIP
                                      : LWM2M_TRANSPORT_UDP;
}

// Object 11's values over the record's (the factory values), each marked
// as object 11's.
void take_apn_object(carrier_apn_cfg_t &r, const lwm2m_apn_conn_params_t &p) {
    const size_t apn_length = strnlen(p.apn, sizeof p.apn);
    bool other_apn = false;
    // A name that does not fit is not cut short, since that would name another APN. The record
    // keeps its factory name and gets no mark for it.
    if ((p.changed & LWM2M_APN_PARAM_APN) && apn_length >= sizeof r.apn_name) {
        // The call's APN field holds 149 characters and its end.
        LWM2M_LOG_ERROR("APN name of Object-11 is too long for the data call (%u characters)", unsigned(apn_length));
    } else if ((p.changed & LWM2M_APN_PARAM_APN) && apn_length > 0) {
        // Must be worked out before the copy below overwrites the factory name. A profile that
        // repeats the factory name keeps the factory class and bindings.
        other_apn = differs(p.apn, r.apn_name, sizeof r.apn_name);
        if (other_apn) r.apn_class = 3;
        std::memcpy(r.apn_name, p.apn, apn_length + 1);
        // Marked even when the name equals the factory one; apn_object_changed reads these marks
        // later.
        r.from_apn_object |= LWM2M_APN_PARAM_APN;
    }
    if (p.changed & LWM2M_APN_PARAM_AUTH) {
        r.auth_type = p.auth_type;
        r.from_apn_object |= LWM2M_APN_PARAM_AUTH;
    }
    if (p.changed & LWM2M_APN_PARAM_USER) {
        // Cuts a longer name to the field and still terminates it.
        std::snprintf(r.user_name, sizeof r.user_name, "%s", p.user_name);
        r.from_apn_object |= LWM2M_APN_PARAM_USER;
    }
    if (p.changed & LWM2M_APN_PARAM_PASSWORD) {
        std::snprintf(r.password, sizeof r.password, "%s", p.password);
        r.from_apn_object |= LWM2M_APN_PARAM_PASSWORD;
    }
    if (p.changed & LWM2M_APN_PARAM_PDN) {
        // With an explicit PDN type, the binding flags and ip_family keep their factory values.
        r.pdn_type = p.ip_family == kNonIpFamily ? kNonIpFamily : p.ip_family;
        r.from_apn_object |= LWM2M_APN_PARAM_PDN;
    } else {
        // Non-IP capable, and over IP as the carrier record says; an APN
        // other than the factory one is also reachable over IPv4.
        r.nonip_binding = 1;
        if (other_apn) {
            r.ip_binding = 1;
            // IPv6 (3) becomes dual (4), IPv4 (2) and dual stay as they are, and any other family,
            // such as non-IP (11), becomes IPv4.
            if (r.ip_family == kIpv6Family) r.ip_family = kDualFamily;
            else if (r.ip_family != kIpv4Family && r.ip_family != kDualFamily) r.ip_family = kIpv4Family;
        }
        // nonip_binding was set above, so an APN with IP serves both kinds; without IP just non-IP
        // is left.
        r.pdn_type = r.ip_binding ? kBothFamilies : kNonIpFamily;
    }
}

// A server's record as its factory record, Server instance, engine record
// and object 11 give it: false when the record cannot be used.
bool fill_record(lwm2m_context_t *ctx, carrier_apn_cfg_t &r, const carrier_apn_cfg_t &factory,
                 const server_instance_t &inst, const lwm2m_server_t &s, int service) {
    // Comes first because it lays the factory values over the record; the link, service type and
    // profile values must follow it.
    lwm2m_apn_record_from_factory(&r, &factory);
    r.apn_link = inst.apnLink;
    r.service_type = uint8_t(service);
    uint8_t bindings = binding_bits(inst.binding, sizeof inst.binding);
    if (bindings == 0) bindings = LWM2M_TRANSPORT_UDP;
    const uint8_t preferred = binding_bits(inst.preferredTransport, sizeof inst.preferredTransport);
    const uint8_t trigger = inst.updateWithTransport ? binding_bits(&inst.transport, 1) : 0;
    // A 1.0 server is treated as having no link, whatever its instance says.
    const bool linked = inst.apnLink != LWM2M_APN_LINK_NONE && s.version != 1.0f;
    // The family over IP is the default. A 1.0 server keeps it without any selection, even under
    // NB-IoT.
    uint8_t transport = r.ip_family;
    if (!linked) {
        if (s.version != 1.0f) {
            r.pdn_type = r.ip_binding && r.nonip_binding ? kBothFamilies : r.ip_binding ? ip_family_of(r) : kNonIpFamily;
            // Under any other service type the selection would return UDP, which is the default
            // already set.
            if (service == kNbIot)
                transport = lwm2m_transport_selection(bindings, preferred, pdn_code(r.pdn_type), inst.updateWithTransport,
                                                      trigger) == LWM2M_TRANSPORT_UDP
                                ? r.ip_family
                                : kNonIpFamily;
        }
    } else {
        // The low 16 bits of an object link are the instance, so 0x000B0002 gives 2.
        r.index = int32_t(inst.apnLink & 0xFFFF);
        lwm2m_apn_conn_params_t p{};
        // If the profile cannot be read, the factory values stay in force and the selection below
        // uses the factory PDN type.
        if (get_apn_conn_params(inst.apnLink, &p) == 0) take_apn_object(r, p);
        lwm2m_free(p.schedule);
        std::memset(p.password, 0, sizeof p.password);
        // Must follow take_apn_object, which may have changed both pdn_type and ip_family.
        transport = lwm2m_transport_selection(bindings, preferred, pdn_code(r.pdn_type), inst.updateWithTransport,
                                              trigger) == LWM2M_TRANSPORT_UDP
                        ? r.ip_family
                        : kNonIpFamily;
    }
    if (transport == kNonIpFamily) {
        // Two active records may not share one non-IP APN name. r is in this list itself, so it is
        // left out. The check runs before r takes its transport, and a refused record never gets
        // the non-IP family from here.
        for (const carrier_apn_cfg_t *o = ctx->carrier_apn_cfg_list; o != nullptr; o = o->next)
            if (o != &r && (o->registration_apn || o->bootstrap_apn) && o->transport_family == kNonIpFamily &&
                !differs(o->apn_name, r.apn_name, sizeof r.apn_name)) {
                LWM2M_LOG_ERROR("LWM2M_ERROR : Invalid configuration - duplicates for Non-IP APN found (skipping)");
                return false;
            }
    }
    r.transport_family = transport;
    // 0 in either family means not configured, and a record without a retry list is refused as
    // well.
    if (r.retry_list == nullptr || r.ip_family == 0 || r.transport_family == 0) {
        LWM2M_LOG_ERROR("LWM2M_ERROR : Invalid configuration - Mandatory config items missing (skipping)");
        return false;
    }
    return true;
}

}  // namespace

// Brings the records in use up to date, for one server or for LWM2M_ANY_SERVER, and returns the
// head of the context's list, which the context still owns. Null means no context or no Server
// object.
extern "C" carrier_apn_cfg_t *update_apn_conn_cfg(lwm2m_context_t *ctx, int ssid) {
    if (ctx == nullptr) return nullptr;
    const int service = lwm2m_radio_service_type();
    // While bootstrapping, just the bootstrap record is refreshed; the records of the other
    // servers stay as they are.
    if (ctx->state == STATE_BOOTSTRAP_REQUIRED || ctx->state == STATE_BOOTSTRAPPING) {
        carrier_apn_cfg_t *bs = ctx->carrier_apn_cfg_list;
        while (bs != nullptr && !bs->bootstrap_apn) bs = bs->next;
        if (bs == nullptr) return ctx->carrier_apn_cfg_list;
        lwm2m_apn_record_from_factory(bs, lwm2m_factory_apn_record(ctx, bs->short_server_id));
        bs->service_type = uint8_t(service);
        // Non-IP is taken only under NB-IoT and for an APN without IP. A bootstrap APN that serves
        // both goes over IP.
        bs->transport_family = service == kNbIot && !bs->ip_binding && bs->nonip_binding ? kNonIpFamily : bs->ip_family;
        LWM2M_LOG_INFO("Selected transport mode for bootstrapping[0x%x] with current service type[0x%x]",
                       unsigned(bs->transport_family), unsigned(service));
        return ctx->carrier_apn_cfg_list;
    }
    const auto *objects = reinterpret_cast<const lwm2m_object_t *>(LWM2M_LIST_FIND(ctx->object_list, LWM2M_SERVER_OBJECT_ID));
    if (objects == nullptr) {
        LWM2M_LOG_ERROR("Server instance list not found resulting in failure to bring-up data calls");
        return nullptr;
    }
    for (auto *i = reinterpret_cast<const server_instance_t *>(objects->instanceList); i != nullptr; i = i->next) {
        if (ssid != LWM2M_ANY_SERVER && i->shortServerId != ssid) continue;
        const auto *s = reinterpret_cast<const lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, i->shortServerId));
        // An instance whose server the engine does not hold gets no record.
        if (s == nullptr) continue;
        // The record in use starts again from the server's factory record,
        // so that a removed APN link or a server that became 1.0 finds its
        // factory APN, family and credentials again.
        auto *r = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(ctx->carrier_apn_cfg_list, i->shortServerId));
        if (r == nullptr) {
            r = populate_default_apn_info(i->shortServerId, 0);
            if (r == nullptr) continue;
            // The list takes ownership of the new record, and adding may change the head, so the
            // result is stored back.
            ctx->carrier_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(ctx->carrier_apn_cfg_list, r));
        }
        const carrier_apn_cfg_t *factory = lwm2m_factory_apn_record(ctx, i->shortServerId);
        // Without a factory record there is nothing to rebuild from, and the record stays as found
        // or as just made.
        if (factory == nullptr) continue;
        // A record that cannot be used serves no call.
        if (!fill_record(ctx, *r, *factory, *i, *s, service)) r->registration_apn = 0;
    }
    return ctx->carrier_apn_cfg_list;
}
