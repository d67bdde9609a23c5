// The trace aggregators: each merges its monitors' ports onto one trace id
// and reaches the sink through a funnel path of its own.
#include <cstring>

#include "zvdss_drv_internal.h"

namespace {

using namespace zvdss_drv;

// Sets up the trace aggregators and switches their monitor ports. init() takes the rows from a
// device property, maps each aggregator, and gives it its trace id, sync period and time base
// rate. Enabling a port looks for the monitor's name in the rows, opens the aggregator's funnel
// path through the funnel driver and then turns the port on. Other parameters go straight to the
// registers of the aggregator found by name.
constexpr uint32_t kMaxTpdas = 8;
// The aggregator whose time base runs at the full counter rate.
constexpr uint32_t kFullRatePhys = 0x00833000u;
constexpr uint32_t kFullRate = 19200000u;
constexpr uint32_t kHalfRate = 9600000u;
constexpr uint32_t kSyncBytesMax = 4095u;

// rows points into the property table and is not copied. Row i and base[i] belong to the same
// aggregator, and only indexes below count are ready for use.
struct State {
    Driver d;
    dal_device_handle funnel;
    uint32_t count;
    const zvdss_tpda_row *rows;
    uint32_t base[kMaxTpdas];
};
State g;

// Indexed by number; the null entries keep the later names at positions 4 and 5.
const char *const kNames[] = {"zvdss", "modem", nullptr, nullptr, "nav", "swao"};

int find(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t i = 0; i < g.count; ++i)
        if (g.rows[i].name != nullptr && strcmp(g.rows[i].name, name) == 0) return int(i);
    return -1;
}

// Clears before it sets, so a bit in both masks ends up set. It opens the lock itself, so callers
// need no guard of their own.
void modify(uint32_t base, uint32_t offset, uint32_t clear, uint32_t set) {
    Unlocked u(base);
    out_dword(base + offset, (in_dword(base + offset) & ~clear) | set);
}

// The sync register for a period in bytes: up to 4,095 as bytes; above, the
// power of two reached by doubling 4,095 (exponent 11 + doublings, 12..27).
uint32_t sync_word(uint32_t value) {
    if (value <= kSyncBytesMax) return value;
    uint32_t k = 0;
    uint64_t reach = kSyncBytesMax;
    // For 10000 the reach goes 4095, 8190, 16380: two doublings, so exponent 13, stored as 13 *
    // 128 = 0x680 plus the mode bit. Very large periods stop at exponent 27.
    while (reach < value && 11 + k < 27) {
        reach *= 2;
        ++k;
    }
    uint32_t exponent = 11 + k;
    if (exponent < 12) exponent = 12;
    return ZVDSS_TPDA_SYNC_POWER_OF_TWO | exponent * 128u;
}

dal_result op_enable_port(dal_device_handle, const char *tpda, const char *tpdm, uint32_t on) {
    if (tpdm == nullptr) return ZVDSS_TPD_ERROR_NAME;
    for (uint32_t i = 0; i < g.count; ++i) {
        const zvdss_tpda_row &row = g.rows[i];
        // A null tpda searches all aggregators, and the first usable match wins. A given name
        // narrows the search to rows that carry it.
        if (tpda != nullptr && (row.name == nullptr || strcmp(row.name, tpda) != 0)) continue;
        for (uint32_t m = 0; m < row.monitor_count; ++m) {
            const zvdss_tpda_monitor &mon = row.monitors[m];
            // A monitor whose port number is out of range is treated as not found, so it never
            // forms a register offset.
            if (mon.name == nullptr || strcmp(mon.name, tpdm) != 0 || mon.port >= ZVDSS_TPDA_PORTS) continue;
            if (on) {
                // Attached on the first enabling and kept for later ones, so the funnel device is
                // not needed for init() or for switching ports off.
                if (g.funnel == nullptr &&
                    dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_FUNNEL, ZVDSS_INTERFACE_VERSION, &g.funnel) !=
                        DAL_SUCCESS)
                    return DAL_ERROR;
                zvdss_funnel_control c{row.path, 1};
                // The path is opened before the port, so the data has a way to the sink from the
                // start. If that fails, the port is left as it was.
                if (zvdss_funnel_control_op(g.funnel, ZVDSS_FUNNEL_CTL_ENABLE, &c) != DAL_SUCCESS) return DAL_ERROR;
                modify(g.base[i], ZVDSS_TPDA_PORT_CTRL(mon.port), ZVDSS_TPDA_PORT_ELEMENT_MASK,
                       ZVDSS_TPDA_PORT_ENABLE | ZVDSS_TPDA_PORT_ELEMENT_2);
            } else {
                // Only the port goes off. The funnel path stays open because the aggregator's
                // other ports share it.
                modify(g.base[i], ZVDSS_TPDA_PORT_CTRL(mon.port), ZVDSS_TPDA_PORT_ENABLE, 0);
            }
            return DAL_SUCCESS;
        }
    }
    return ZVDSS_TPD_ERROR_NAME;
}

dal_result op_set_param(dal_device_handle, const char *tpda, uint32_t kind, uint32_t value) {
    const int i = find(tpda);
    if (i < 0) return ZVDSS_TPD_ERROR_NAME;
    const uint32_t base = g.base[i];
    // Parameters 1..7 but 4 are single control bits.
    static constexpr int kCtrlBit[8] = {-1, 1, 0, 2, -1, 4, 3, 5};
    // Frequency and sync take a full value and are tested before the bit table, where -1 marks
    // kinds that have no bit.
    if (kind == ZVDSS_TPDA_PARAM_FREQ) {
        Unlocked u(base);
        out_dword(base + ZVDSS_TPDA_FREQ, value);
    } else if (kind == ZVDSS_TPDA_PARAM_SYNC) {
        Unlocked u(base);
        out_dword(base + ZVDSS_TPDA_SYNC, sync_word(value));
    } else if (kind < 8 && kCtrlBit[kind] >= 0) {
        // Kind 5 maps to bit 4, so the mask is 0x10; any non-zero value sets it and 0 clears it.
        const uint32_t bit = 1u << kCtrlBit[kind];
        modify(base, ZVDSS_TPDA_CTRL, bit, value ? bit : 0);
    } else {
        return ZVDSS_TPD_ERROR_ARG;
    }
    return DAL_SUCCESS;
}

dal_result init(dal_device_handle h) {
    dal_std_fetch_props(h);
    uint32_t length = 0;
    g.rows = static_cast<const zvdss_tpda_row *>(prop_table(h, "tpda_device_list", &length));
    uint32_t n = g.rows == nullptr ? 0 : prop_number(h, "tpda_device_list_len", 0);
    // length is in bytes, so the stated count is cut to the whole rows that fit, and then to the
    // size of g.base.
    if (n > length / sizeof(zvdss_tpda_row)) n = length / sizeof(zvdss_tpda_row);
    if (n > kMaxTpdas) n = kMaxTpdas;
    g.count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const zvdss_tpda_row &row = g.rows[i];
        const uint32_t base = map_page(row.phys);
        if (base == 0) return DAL_ERROR;
        g.base[i] = base;
        Unlocked u(base);
        // The shift binds tighter than the mask, so id bits beyond the field are dropped. The
        // register is written whole, which clears the other control bits.
        out_dword(base + ZVDSS_TPDA_CTRL,
                  (row.atb_id << ZVDSS_TPDA_CTRL_ATBID_SHIFT & ZVDSS_TPDA_CTRL_ATBID_MASK) | ZVDSS_TPDA_CTRL_ENABLE);
        out_dword(base + ZVDSS_TPDA_SYNC, kSyncBytesMax);
        out_dword(base + ZVDSS_TPDA_FREQ, row.phys == kFullRatePhys ? kFullRate : kHalfRate);
        // Raised row by row: if a later page cannot be mapped, the rows set up so far still count
        // and no unmapped base can be reached.
        g.count = i + 1;
    }
    return DAL_SUCCESS;
}

dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_tpda_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init), op_enable_port, op_set_param};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

}  // namespace

extern "C" {
const dal_driver_info zvdss_tpda_driver_info = {attach_fn, 0, nullptr};

dal_result zvdss_tpda_enable_port(dal_device_handle h, const char *tpda, const char *tpdm, uint32_t on) {
    const auto *i = dal_local_iface<zvdss_tpda_interface>(h);
    return i ? i->enable_port(h, tpda, tpdm, on) : DAL_ERROR;
}
dal_result zvdss_tpda_set_param(dal_device_handle h, const char *tpda, uint32_t kind, uint32_t value) {
    const auto *i = dal_local_iface<zvdss_tpda_interface>(h);
    return i ? i->set_param(h, tpda, kind, value) : DAL_ERROR;
}

// Null can mean either a number past the table or a gap inside it, so callers have to check before
// using the name.
const char *zvdss_tpda_name(uint32_t number) {
    return number < sizeof kNames / sizeof kNames[0] ? kNames[number] : nullptr;
}
}
