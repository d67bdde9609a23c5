// A server's own address over the data call of its carrier APN: the
// address the client's connection to that server is bound to.
#include <cstdlib>
#include <cstring>

#include "iotapp_dss_util.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "net_text.h"

namespace {

// Finds the local address for a server by its short id in the carrier list, reads the address
// records of the matching data call and writes the first one as text. The server record takes over
// the APN class and the address family only on success. A non-IP call has no address, so there
// only its link is checked.
constexpr uint8_t kIpv4 = 2;
constexpr uint8_t kIpv6 = 3;
constexpr uint8_t kDual = 4;
constexpr uint8_t kNonIp = 11;

iot_dss_ctx *call_of(void *handle) { return static_cast<iot_dss_ctx *>(handle); }

// The address records of one family's call: freed by the caller.
zvapi_DSS_Addr_Info_t *records_of(const carrier_apn_cfg_t &cfg, uint8_t family) {
    uint32_t count = 0;
    zvapi_DSS_Addr_Info_t *r =
        iot_dss_get_ip_addr_info(call_of(family == kIpv4 ? cfg.v4_handle : cfg.v6_handle), &count);
    // An array without entries is freed and reported as null, so callers need to test only the
    // pointer before they read records[0].
    if (r != nullptr && count == 0) {
        std::free(r);
        return nullptr;
    }
    return r;
}

// ip_family is what the APN is configured for and ip_family_used what was chosen: a dual APN
// running over IPv6 stores 4 and 3.
void take_config(lwm2m_server_t *server, const carrier_apn_cfg_t &cfg, uint8_t used) {
    server->apn_class = cfg.apn_class;
    server->ip_family = cfg.ip_family;
    server->ip_family_used = used;
}

}  // namespace

// The address buffer must hold LWM2M_ADDRESS_TEXT_MAX bytes, as that many are copied whatever the
// length of the text.
extern "C" int get_ip_for_carrier_apn_cfg(carrier_apn_cfg_t *carrier_list, lwm2m_server_t *server, char *address) {
    if (carrier_list == nullptr || server == nullptr || address == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_RESULT_BAD_REQUEST;
    }
    // The carrier list is keyed by short server id, so the server's own id finds its APN entry.
    const auto *cfg = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(carrier_list, server->shortID));
    if (cfg == nullptr) {
        LWM2M_LOG_ERROR("Unable to find the information associated with server[%d]", server->shortID);
        return LWM2M_RESULT_BAD_REQUEST;
    }
    const int ssid = server->shortID;
    zvapi_DSS_Addr_Info_t *records = nullptr;
    uint8_t family = kIpv4;
    switch (cfg->ip_family) {
    case kNonIp: {
        uint32_t mtu = 0;
        const zvapi_DSS_Hndl_t h = iot_dss_get_dss_handle(call_of(cfg->v4_handle));
        // A link MTU other than 0 is taken as the sign that the call is up. The address buffer is
        // left untouched in this case.
        if (h == 0 || zvapi_DSS_Get_Link_Mtu(h, &mtu) != 0 || mtu == 0) {
            LWM2M_LOG_ERROR("No link MTU of the non-IP call for SSID[%d]", ssid);
            return LWM2M_RESULT_BAD_REQUEST;
        }
        take_config(server, *cfg, kNonIp);
        return LWM2M_RESULT_OK;
    }
    case kIpv4:
        records = records_of(*cfg, kIpv4);
        if (records == nullptr) LWM2M_LOG_ERROR("Retrieving IPv4 information for SSID[%d] failed", ssid);
        break;
    case kIpv6:
        family = kIpv6;
        records = records_of(*cfg, kIpv6);
        if (records == nullptr) LWM2M_LOG_ERROR("Retrieving IPv6 information for SSID[%d] failed", ssid);
        break;
    case kDual:
        // IPv6 is preferred on a dual APN. Once it has failed to connect, records stays null here
        // and the block below goes to IPv4.
        if (server->ipv6_failed) {
            LWM2M_LOG_INFO("Dual-IP scenario IPv6 failed to connect to the server...re-try with IPv4 before giving-up");
        } else {
            family = kIpv6;
            records = records_of(*cfg, kIpv6);
            if (records == nullptr)
                LWM2M_LOG_INFO("Retrieving IPv6 information for SSID[%d] failed... trying IPv4 (Dual-IP)", ssid);
        }
        if (records == nullptr) {
            // Family has to change together with the records, since it selects how the address
            // bytes are turned into text and what is stored as used.
            family = kIpv4;
            records = records_of(*cfg, kIpv4);
            if (records == nullptr) LWM2M_LOG_ERROR("Retrieving IPv4 information for SSID[%d] failed (Dual-IP)", ssid);
        }
        break;
    default:
        LWM2M_LOG_ERROR("Transport binding for SSID[%d] is not valid", ssid);
        return LWM2M_RESULT_BAD_REQUEST;
    }
    if (records == nullptr) return LWM2M_RESULT_BAD_REQUEST;

    int result = LWM2M_RESULT_BAD_REQUEST;
    char text[LWM2M_ADDRESS_TEXT_MAX] = {};
    if (!records[0].addr_valid) {
        LWM2M_LOG_ERROR("Valid address not found for SSID[%d]", ssid);
    } else if (ipstack::inet_ntop(family, records[0].addr, text, sizeof text) == nullptr) {
        if (family == kIpv4)
            LWM2M_LOG_ERROR("Fetching IPv4 failed for SSID[%d]", ssid);
        else
            LWM2M_LOG_ERROR("Fetching IPv6 failed for SSID[%d]", ssid);
    } else {
        // Copied only after the conversion succeeded, so on an error the caller's buffer keeps its
        // old content.
        std::memcpy(address, text, sizeof text);
        take_config(server, *cfg, family);
        LWM2M_LOG_INFO("Found IP[%s] associated with APN[%s] for SSID[%d]", address, cfg->apn_name, ssid);
        result = LWM2M_RESULT_OK;
    }
    std::free(records);
    return result;
}
