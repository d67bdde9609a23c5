// The transport of a server, UDP over IP (1) or non-IP (8): under LTE-M
// always UDP; under NB-IoT from its bindings and preferred transport (or
// its registration trigger), then the PDN type of its APN.
#include <cstdint>

#include "iotapp_zvmi.h"
#include "lwm2m_connection.h"
#include "lwm2m_log.h"
#include "lwm2m_transport_internal.h"

namespace {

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
constexpr PdnRow kByPdn[] = {{9, 1, 1, 1}, {9, 1, 8, 8}, {9, 8, 1, 1}, {9, 8, 8, 8}, {8, 8, 1, 1},
                             {8, 8, 8, 8}, {8, 1, 1, 1}, {8, 1, 8, 8}, {1, 1, 1, 1}, {1, 1, 8, 1}};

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
    if (trigger_present && trigger != 0) mode = lookup(kByTrigger, trigger, bindings);
    if (mode == 0) mode = lookup(kByPreferred, bindings, preferred);
    if (pdn_type == LWM2M_TRANSPORT_BOTH) return mode;
    for (const PdnRow &r : kByPdn)
        if (r.bindings == bindings && r.mode == mode && r.pdn == pdn_type) return r.result;
    return mode;
}
