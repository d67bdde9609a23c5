// The trace funnels: a source's path is a chain of hops {funnel, port}
// from the source towards the sink (a property of numbers: funnel, port,
// funnel, port ...).
#include <cstring>

#include "zvdss_drv_internal.h"

namespace {

using namespace zvdss_drv;

// Opens and closes the funnel ports that carry a trace source towards the sink. A path name is
// looked up as a device property and turned into a short list of funnel and port pairs, which the
// control operation then enables, disables, prioritises or checks. init() has to store the handle,
// the funnel count and the mapped pages first, because each lookup relies on them. It also opens
// the STM's path if that is not open yet.
constexpr uint32_t kMaxFunnels = 8;
constexpr uint32_t kMaxHops = 4;

struct State {
    Driver d;
    dal_device_handle h;
    uint32_t count;
    uint32_t base[kMaxFunnels];
};
State g;

// Entries below hops are valid, with hop 0 nearest the source. Each has passed the range checks in
// find_path(), so it can index g.base directly.
struct Path {
    uint32_t hops;
    uint32_t funnel[kMaxHops];
    uint32_t port[kMaxHops];
};

// Reads pairs until the words or the kMaxHops slots run out: {1, 3, 0, 7} gives funnel 1 port 3,
// then funnel 0 port 7. An odd last word is ignored. On false, out may be partly filled and must
// not be used.
bool find_path(const char *name, Path *out) {
    if (name == nullptr) return false;
    uint32_t length = 0;
    const auto *words = static_cast<const uint32_t *>(prop_table(g.h, name, &length));
    if (words == nullptr || length < 2) return false;   // number arrays: length in words
    out->hops = 0;
    for (uint32_t i = 0; i + 1 < length && out->hops < kMaxHops; i += 2) {
        if (words[i] >= g.count || words[i + 1] >= ZVDSS_FUNNEL_PORTS) return false;
        out->funnel[out->hops] = words[i];
        out->port[out->hops] = words[i + 1];
        ++out->hops;
    }
    return out->hops != 0;
}

// Changes one port bit and keeps the rest of the control register. The claim surrounds the read
// and the write so that both belong to one owner, and it is released before u locks the block.
void set_port(uint32_t funnel, uint32_t port, bool on) {
    const uint32_t base = g.base[funnel];
    Unlocked u(base);
    claim(base, 1);
    const uint32_t v = in_dword(base + ZVDSS_FUNNEL_CTRL);
    out_dword(base + ZVDSS_FUNNEL_CTRL, on ? v | (1u << port) : v & ~(1u << port));
    release(base, 1);
}

// True only if each hop is open, since one closed port stops the trace.
bool path_on(const Path &p) {
    for (uint32_t i = 0; i < p.hops; ++i)
        if (!((in_dword(g.base[p.funnel[i]] + ZVDSS_FUNNEL_CTRL) >> p.port[i]) & 1u)) return false;
    return true;
}

dal_result op_control(dal_device_handle, uint32_t kind, zvdss_funnel_control *param) {
    if (param == nullptr) return DAL_ERROR;
    Path p{};
    // The path must resolve for all kinds, even when only its first hop is used.
    if (!find_path(param->path, &p)) return DAL_ERROR;
    switch (kind) {
    case ZVDSS_FUNNEL_CTL_ENABLE:
        if (param->value) {
            for (uint32_t i = 0; i < p.hops; ++i) set_port(p.funnel[i], p.port[i], true);
        } else {
            // Later hops may also carry other sources, so closing them here would cut those off.
            set_port(p.funnel[0], p.port[0], false);   // the source's own hop
        }
        return DAL_SUCCESS;
    case ZVDSS_FUNNEL_CTL_PRIORITY: {
        const uint32_t base = g.base[p.funnel[0]];
        Unlocked u(base);
        const uint32_t shift = 3 * p.port[0];
        const uint32_t v = in_dword(base + ZVDSS_FUNNEL_PRIORITY);
        // Three bits per port: port 2 has shift 6, so the mask is 0x1C0 and a priority of 5 is
        // written as 0x140. Higher bits of the value are dropped so they cannot spill into the
        // next port.
        out_dword(base + ZVDSS_FUNNEL_PRIORITY, (v & ~(7u << shift)) | (param->value & 7u) << shift);
        return DAL_SUCCESS;
    }
    case ZVDSS_FUNNEL_CTL_STATUS: param->value = path_on(p) ? 1u : 0u; return DAL_SUCCESS;
    default: return DAL_ERROR;
    }
}

dal_result op_disable_all(dal_device_handle) {
    for (uint32_t f = 0; f < g.count; ++f) {
        Unlocked u(g.base[f]);
        // The hold time stays.
        out_dword(g.base[f] + ZVDSS_FUNNEL_CTRL, in_dword(g.base[f] + ZVDSS_FUNNEL_CTRL) & ~0xFFu);
    }
    return DAL_SUCCESS;
}

dal_result init(dal_device_handle h) {
    g.h = h;
    dal_std_fetch_props(h);
    g.count = prop_number(h, "num_tfunnels", 0);
    uint32_t length = 0;
    const auto *addrs = static_cast<const uint32_t *>(prop_table(h, "tfunnel_phys_addrs", &length));
    // length is in words here, so there must be one address per funnel.
    if (g.count == 0 || g.count > kMaxFunnels || addrs == nullptr || length < g.count) return DAL_ERROR;
    for (uint32_t f = 0; f < g.count; ++f) {
        g.base[f] = map_page(addrs[f]);
        if (g.base[f] == 0) return DAL_ERROR;
    }
    Path stm{};
    // A device without this property is no error; the step is just skipped. A path that is already
    // open is left alone, claim tags included.
    if (find_path("port_stm", &stm) && !path_on(stm)) {
        for (uint32_t f = 0; f < g.count; ++f) {
            Unlocked u(g.base[f]);
            // Drops leftover tags first. With tag 2 still set, claim() would read back 3 instead
            // of 1 and run through all its tries.
            out_dword(g.base[f] + ZVDSS_CLAIMCLR, 0xFu);
        }
        for (uint32_t i = 0; i < stm.hops; ++i) set_port(stm.funnel[i], stm.port[i], true);
    }
    return DAL_SUCCESS;
}

dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_funnel_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init), op_control, op_disable_all};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

// Indexed by port number, so the "invalid" entries at 7 and 14 hold the later names in place.
constexpr const char *kPortNames[] = {
    "port_rpm",  "port_mpss", "port_adsp",     "port_system_noc", "port_apps_etm", "port_mm_noc",
    "port_peripheral_noc", "invalid", "port_rpm_itm", "port_mm", "port_wlan", "port_ddrbus",
    "port_modem", "port_ocm_noc", "invalid", "port_stm", "port_debug_ui"};

}  // namespace

extern "C" {
constexpr dal_device_id k_funnel_ids[] = {ZVDSS_DEVICE_ID_FUNNEL};
const dal_driver_info zvdss_funnel_driver_info = {attach_fn, 1, k_funnel_ids};

dal_result zvdss_funnel_control_op(dal_device_handle h, uint32_t kind, zvdss_funnel_control *param) {
    const auto *i = dal_local_iface<zvdss_funnel_interface>(h);
    return i ? i->control(h, kind, param) : DAL_ERROR;
}
dal_result zvdss_funnel_disable_all_op(dal_device_handle h) {
    const auto *i = dal_local_iface<zvdss_funnel_interface>(h);
    return i ? i->disable_all(h) : DAL_ERROR;
}
const char *zvdss_funnel_port_name(uint32_t number) {
    return number < sizeof kPortNames / sizeof kPortNames[0] ? kPortNames[number] : "invalid";
}
}
