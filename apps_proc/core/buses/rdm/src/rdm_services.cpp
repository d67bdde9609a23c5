// The device mapper's services: registration of their operations, the
// devices each is compatible with, and the queries of the map.
#include <cstring>

#include "err.h"
#include "rdm_internal.h"
#include "zvrt_guard.h"

using namespace rdm_internal;

namespace {

// An unknown id here is only logged and the call dropped, before the mutex is taken; the
// compatibility setters below treat one as fatal instead.
bool registrable(rdm_service_id service) {
    if (service_ok(service)) return true;
    MSG_LOG(MSG_LVL_ERROR, "rdm: registration of unknown service %d ignored", service);
    return false;
}

// Open and close of a single-device service arrive in separate calls. Each call writes only its
// own pointer, so they may come in either order, but both write the group, and the later call's
// value holds.
void register_single(rdm_service_id service, rdm_open_fn open, rdm_close_fn close, bool set_open,
                     uint8_t group) {
    if (!registrable(service)) return;
    zvrt::MutexGuard held(&g.mutex);
    rdm_service_record &s = g.services[service];
    s.kind = kKindSingle;
    s.group = group;
    // The flag, not a null test, tells which pointer is meant, so a null function is stored like
    // any other.
    if (set_open)
        s.open = open;
    else
        s.close = close;
}

// Unlike the single form, this one takes both functions at once and changes nothing when either is
// null. Only the pointer in data is kept, so what it points to must live as long as the functions
// use it.
void register_multi(rdm_service_id service, rdm_open_data_fn open, rdm_close_data_fn close,
                    void *data, uint8_t group) {
    if (!registrable(service)) return;
    if (open == nullptr || close == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: service %d registers without its open or close", service);
        return;
    }
    zvrt::MutexGuard held(&g.mutex);
    rdm_service_record &s = g.services[service];
    s.kind = kKindMulti;
    s.group = group;
    s.open_data = open;
    s.close_data = close;
    s.data = data;
}

// Replaces whatever was registered: the old functions are cleared first, so a null ops leaves the
// service with kKindNone and no operations, though with the new group.
void register_ops(rdm_service_id service, const rdm_service_ops *ops, uint8_t group) {
    if (!registrable(service)) return;
    zvrt::MutexGuard held(&g.mutex);
    rdm_service_record &s = g.services[service];
    s.group = group;
    s.open = nullptr;
    s.close = nullptr;
    s.open_data = nullptr;
    s.close_data = nullptr;
    s.kind = kKindNone;
    if (ops == nullptr) return;
    // One function of a pair is enough to choose the kind. The single-device pair wins: with open
    // and close_data both given, close_data is ignored.
    if (ops->open != nullptr || ops->close != nullptr) {
        s.kind = kKindSingle;
        s.open = ops->open;
        s.close = ops->close;
    } else if (ops->open_data != nullptr || ops->close_data != nullptr) {
        s.kind = kKindMulti;
        s.open_data = ops->open_data;
        s.close_data = ops->close_data;
    }
}

// The device id becomes an index into compat and a shift count, so both ids must be in range
// before the bit operations run.
void check_compat_args(rdm_service_id service, rdm_device_id device) {
    if (!service_ok(service) || !device_ok(device)) ERR_FATAL(service, device, 0);
}

}  // namespace

extern "C" {

void rdm_register_open_func(rdm_service_id service, rdm_open_fn open) {
    register_single(service, open, nullptr, true, 0);
}
void rdm_register_close_func(rdm_service_id service, rdm_close_fn close) {
    register_single(service, nullptr, close, false, 0);
}
void rdm_register_func_multi_dev(rdm_service_id service, rdm_open_data_fn open,
                                 rdm_close_data_fn close, void *data) {
    register_multi(service, open, close, data, 0);
}
void rdm_register_ops(rdm_service_id service, const rdm_service_ops *ops) {
    register_ops(service, ops, 0);
}
// The late forms differ only in storing group 1. rdm_opens passes over services outside group 0,
// so their devices stay mapped but get no start-up open from it.
void rdm_register_open_func_late(rdm_service_id service, rdm_open_fn open) {
    register_single(service, open, nullptr, true, 1);
}
void rdm_register_close_func_late(rdm_service_id service, rdm_close_fn close) {
    register_single(service, nullptr, close, false, 1);
}
void rdm_register_func_multi_dev_late(rdm_service_id service, rdm_open_data_fn open,
                                      rdm_close_data_fn close, void *data) {
    register_multi(service, open, close, data, 1);
}
void rdm_register_ops_late(rdm_service_id service, const rdm_service_ops *ops) {
    register_ops(service, ops, 1);
}

void rdm_set_srv_compat(rdm_service_id service, rdm_device_id device) {
    check_compat_args(service, device);
    zvrt::MutexGuard held(&g.mutex);
    // Word device / 32, bit device % 32: device 37 is bit 5 of word 1.
    g.services[service].compat[device / 32] |= 1u << (device % 32);
}

// Only the permission goes; a device already mapped to the service stays mapped in g.map.
void rdm_clear_srv_compat(rdm_service_id service, rdm_device_id device) {
    check_compat_args(service, device);
    zvrt::MutexGuard held(&g.mutex);
    g.services[service].compat[device / 32] &= ~(1u << (device % 32));
}

// The first word is replaced whole, not merged. Bit 0, which init_tables sets for the null device,
// survives only if the caller's word has it; devices from 32 up are untouched.
void rdm_set_compat_word(rdm_service_id service, uint32_t devices_0_to_31) {
    if (service < RDM_KIVA_SRVC || service >= kServices) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: compatibility word of service %d ignored", service);
        return;
    }
    zvrt::MutexGuard held(&g.mutex);
    g.services[service].compat[0] = devices_0_to_31;
}

void rdm_clear_wwan_compat(void) {
    zvrt::MutexGuard held(&g.mutex);
    // The device's bit is cleared in word 0 directly, which holds only while its id is below 32;
    // in the device table it is 11.
    for (int s = 0; s <= RDM_RMTS_SRVC; ++s)
        g.services[s].compat[0] &= ~(1u << RDM_USB_NET_WWAN_DEV);
}

rdm_service_id rdm_get_service(rdm_device_id device) {
    if (device < 1 || device >= kDevices) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: service of unknown device %d asked", device);
        return RDM_SRVC_NONE;
    }
    zvrt::MutexGuard held(&g.mutex);
    return g.map[device].current;
}

// device_of reads the map and needs the mutex held. Its 0 for "none" is unambiguous because the
// search starts at device 1.
rdm_device_id rdm_get_device(rdm_service_id service) {
    zvrt::MutexGuard held(&g.mutex);
    return device_of(service);
}

// One word covers devices 1 to 31 only: a service on devices 4 and 5 gives 0x30, and one on device
// 40 alone gives 0.
uint32_t rdm_get_multi_dev(rdm_service_id service) {
    uint32_t bits = 0;
    zvrt::MutexGuard held(&g.mutex);
    for (int d = 1; d < 32; ++d)
        if (g.map[d].current == service) bits |= 1u << d;
    return bits;
}

// The list needs room for RDM_DEV_MAX entries, indexed by device id. An unknown service still
// fills it, with device -1 and valid false throughout.
void rdm_get_valid_ports(rdm_service_id service, rdm_port_entry list[RDM_DEV_MAX]) {
    if (list == nullptr) return;
    zvrt::MutexGuard held(&g.mutex);
    for (int d = 0; d < kDevices; ++d) {
        const bool compat = service_ok(service) && compatible(service, d);
        list[d].device = compat ? d : -1;
        list[d].valid = compat && g.devices[d].available != 0;
        // In use means held by any service, not just the one asked about.
        list[d].in_use = g.map[d].current != RDM_SRVC_NONE;
    }
}

void rdm_get_device_name(rdm_device_id device, char out[RDM_DEVICE_NAME_SIZE]) {
    if (out == nullptr) return;
    // Terminated first, so that an unknown device yields an empty string.
    out[0] = '\0';
    if (!device_ok(device)) return;
    zvrt::MutexGuard held(&g.mutex);
    std::strncpy(out, g.devices[device].display_name, RDM_DEVICE_NAME_SIZE - 1);
    out[RDM_DEVICE_NAME_SIZE - 1] = '\0';
}

uint32_t rdm_is_busy(void) {
    zvrt::MutexGuard held(&g.mutex);
    // The startup state counts as busy too, so this is 1 from rdm_init until the start-up opens
    // are settled.
    return g.req.st != state::idle;
}

// The names go out as pointers into the table, not as copies; rdm_get_device_name gives a copy
// made under the mutex.
uint32_t rdm_get_device_info(rdm_device_id device, rdm_device_info *out) {
    if (out == nullptr || !device_ok(device)) return 0;
    zvrt::MutexGuard held(&g.mutex);
    const rdm_device_record &d = g.devices[device];
    *out = {d.enum_name, d.display_name, d.port_id, d.available, g.map[device].current,
            g.map[device].default_service};
    return 1;
}

const char *rdm_get_service_name(rdm_service_id service) { return service_name(service); }

// Fills a slot of g.devices, leaving the constant table, the map and the compatibility bits alone.
// Device 7 has port 0x202: adding it again with 0x202 renews its name, with 0x203 it returns 0.
uint32_t rdm_add_device(rdm_device_id device, const char *name, uint16_t port_id) {
    if (!device_ok(device) || device == RDM_NULL_DEV || name == nullptr || port_id == 0 ||
        std::strlen(name) >= RDM_DEVICE_NAME_SIZE) {
        MSG_LOG(MSG_LVL_ERROR, "rdm_add_device: device %d refused", device);
        return 0;
    }
    zvrt::MutexGuard held(&g.mutex);
    rdm_device_record &d = g.devices[device];
    // A fitted device keeps its port: only a free slot or the same port is taken.
    if (d.available != 0 && d.port_id != port_id) return 0;
    // The name is copied into g because the table keeps a pointer, which must outlast the caller's
    // buffer.
    std::strncpy(g.added_names[device], name, RDM_DEVICE_NAME_SIZE - 1);
    g.added_names[device][RDM_DEVICE_NAME_SIZE - 1] = '\0';
    d.display_name = g.added_names[device];
    d.available = 1;
    d.port_id = port_id;
    return 1;
}

}  // extern "C"
