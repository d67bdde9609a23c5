// The cross-trigger interfaces: triggers mapped to channels, by name.
#include <cstring>

#include "zvdss_drv_internal.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

using namespace zvdss_drv;

// Maps hardware triggers to channels in cross-trigger blocks that callers pick by name. init()
// fills one shared state from the device properties: the channel and trigger limits, and a table
// pairing each name with its mapped register page. The operations check their arguments against
// those limits, look the name up and then touch the registers, holding the one mutex throughout.
// Register writes also need the block's lock open, which an Unlocked guard provides. The C
// functions at the end reach the operations through the handle's interface table.
constexpr uint32_t kMaxCtis = 16;

// names and base run in parallel: entry i of both describes one block, and only entries below
// count are filled. The mutex guards all of it once init() has run.
struct State {
    Driver d;
    zvrt_mutex mutex;
    uint32_t channels, triggers, count;
    char names[kMaxCtis][ZVDSS_CTI_NAME_LEN];
    uint32_t base[kMaxCtis];
};
State g;

// Returns the index, or -1 for a null or unknown name. If a name is listed twice, the first entry
// wins.
int find(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t i = 0; i < g.count; ++i)
        if (strncmp(g.names[i], name, ZVDSS_CTI_NAME_LEN) == 0) return int(i);
    return -1;
}

// The numbers are tested before the name, so a bad trigger is reported even when the name is
// unknown as well. *index is written only once the numbers pass, and it is a usable index only on
// DAL_SUCCESS.
dal_result check(const char *name, uint32_t kind, uint32_t trigger, uint32_t channel, int *index) {
    if (trigger >= g.triggers) return ZVDSS_CTI_ERROR_TRIGGER;
    if (channel >= g.channels) return ZVDSS_CTI_ERROR_CHANNEL;
    if (kind > ZVDSS_CTI_IN) return ZVDSS_CTI_ERROR_KIND;
    *index = find(name);
    return *index < 0 ? ZVDSS_CTI_ERROR_NAME : DAL_SUCCESS;
}

// Shared body of map and unmap. The guard u is declared after the mutex guard and so is destroyed
// first: the block is locked again before another thread can enter.
dal_result change(const char *name, uint32_t kind, uint32_t trigger, uint32_t channel, bool on) {
    zvrt::MutexGuard guard(&g.mutex);
    int i = -1;
    const dal_result r = check(name, kind, trigger, channel, &i);
    if (r != DAL_SUCCESS) return r;
    const uint32_t base = g.base[i];
    const uint32_t reg = base + (kind == ZVDSS_CTI_IN ? ZVDSS_CTI_INEN(trigger) : ZVDSS_CTI_OUTEN(trigger));
    Unlocked u(base);
    const uint32_t v = in_dword(reg);
    // One bit per channel, the others kept: with v = 0x1 and channel 2, mapping writes 0x5 and
    // unmapping that writes 0x1 again.
    out_dword(reg, on ? v | (1u << channel) : v & ~(1u << channel));
    // A mapping has no effect until the block itself is on. Unmapping leaves it on, since other
    // triggers may still be mapped; only a reset turns it off.
    if (on) out_dword(base + ZVDSS_CTI_CONTROL, 1);
    return DAL_SUCCESS;
}

dal_result op_map(dal_device_handle, const char *name, uint32_t kind, uint32_t trigger, uint32_t channel) {
    return change(name, kind, trigger, channel, true);
}
dal_result op_unmap(dal_device_handle, const char *name, uint32_t kind, uint32_t trigger, uint32_t channel) {
    return change(name, kind, trigger, channel, false);
}

// Expects the mutex to be held. Clears the enables of each trigger in both directions before
// switching the block off.
void reset_one(uint32_t i) {
    Unlocked u(g.base[i]);
    for (uint32_t t = 0; t < g.triggers; ++t) {
        out_dword(g.base[i] + ZVDSS_CTI_INEN(t), 0);
        out_dword(g.base[i] + ZVDSS_CTI_OUTEN(t), 0);
    }
    out_dword(g.base[i] + ZVDSS_CTI_CONTROL, 0);
}

dal_result op_reset(dal_device_handle, const char *name) {
    zvrt::MutexGuard guard(&g.mutex);
    // "all" is taken before the lookup, so a block of that name could not be reset alone. With an
    // empty table it still succeeds.
    if (name != nullptr && strcmp(name, "all") == 0) {
        for (uint32_t i = 0; i < g.count; ++i) reset_one(i);
        return DAL_SUCCESS;
    }
    const int i = find(name);
    if (i < 0) return ZVDSS_CTI_ERROR_NAME;
    reset_one(uint32_t(i));
    return DAL_SUCCESS;
}

dal_result op_query(dal_device_handle, const char *name, uint32_t kind, uint32_t size, uint32_t *count,
                    uint32_t *words) {
    zvrt::MutexGuard guard(&g.mutex);
    if (count == nullptr || words == nullptr) return DAL_ERROR;
    if (kind > ZVDSS_CTI_IN) return ZVDSS_CTI_ERROR_KIND;
    const int i = find(name);
    if (i < 0) return ZVDSS_CTI_ERROR_NAME;
    // size counts words, one per trigger: with 8 triggers, a size of 7 fails and nothing is
    // written, while a size of 20 gets 8 words and *count = 8.
    if (size < g.triggers) return DAL_ERROR;
    for (uint32_t t = 0; t < g.triggers; ++t)
        words[t] = in_dword(g.base[i] + (kind == ZVDSS_CTI_IN ? ZVDSS_CTI_INEN(t) : ZVDSS_CTI_OUTEN(t)));
    *count = g.triggers;
    return DAL_SUCCESS;
}

dal_result op_trigger(dal_device_handle, const char *name, uint32_t channel, uint32_t kind) {
    zvrt::MutexGuard guard(&g.mutex);
    if (channel >= g.channels) return ZVDSS_CTI_ERROR_CHANNEL;
    const uint32_t reg = kind == ZVDSS_CTI_SET     ? ZVDSS_CTI_APPSET
                         : kind == ZVDSS_CTI_CLEAR ? ZVDSS_CTI_APPCLEAR
                         : kind == ZVDSS_CTI_PULSE ? ZVDSS_CTI_APPPULSE
                                                   : 0;
    // Zero stands for an unknown kind here, which works only while none of the three registers
    // lies at offset 0.
    if (reg == 0) return ZVDSS_CTI_ERROR_KIND;
    const int i = find(name);
    if (i < 0) return ZVDSS_CTI_ERROR_NAME;
    Unlocked u(g.base[i]);
    out_dword(g.base[i] + reg, 1u << channel);
    return DAL_SUCCESS;
}

dal_result init(dal_device_handle h) {
    zvrt_mutex_init(&g.mutex);
    dal_std_fetch_props(h);
    g.channels = prop_number(h, "num_channels", 0);
    g.triggers = prop_number(h, "num_triggers", 0);
    uint32_t length = 0;
    const auto *rows = static_cast<const zvdss_cti_addr_row *>(prop_table(h, "cti_phys_addrs", &length));
    uint32_t n = prop_number(h, "cti_phys_addrs_len", 0);
    if (rows == nullptr) n = 0;
    // length is in bytes for a structure table, so the stated row count is cut to what the table
    // holds: 5 stated with room for 3 gives 3.
    if (n > length / sizeof(zvdss_cti_addr_row)) n = length / sizeof(zvdss_cti_addr_row);
    if (n > kMaxCtis) n = kMaxCtis;
    // The cap bounds the register offsets that the loops over triggers can reach.
    if (g.triggers > 32) g.triggers = 32;
    g.count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t base = map_page(rows[i].phys);
        if (base == 0) return DAL_ERROR;
        memcpy(g.names[g.count], rows[i].name, ZVDSS_CTI_NAME_LEN);
        // Forces an end on names that fill the whole field, so later string comparisons stay
        // inside it.
        g.names[g.count][ZVDSS_CTI_NAME_LEN - 1] = '\0';
        // count grows only after name and base are stored, so a failed mapping leaves just
        // complete entries behind.
        g.base[g.count++] = base;
    }
    return DAL_SUCCESS;
}

// Declared ahead because the table holds attach_fn, while its body needs the table's address.
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_cti_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init), op_map, op_unmap, op_reset,
                                         op_query, op_trigger};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

}  // namespace

extern "C" {
const dal_driver_info zvdss_cti_driver_info = {attach_fn, 0, nullptr};

// Declares a local and returns, so it has to be the whole body of a function whose handle is
// called h.
#define CTI_CALL(op, ...)                                           \
    const auto *i = dal_local_iface<zvdss_cti_interface>(h);        \
    return i ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result zvdss_cti_map_op(dal_device_handle h, const char *name, uint32_t kind, uint32_t trigger,
                            uint32_t channel) {
    CTI_CALL(map, name, kind, trigger, channel);
}
dal_result zvdss_cti_unmap_op(dal_device_handle h, const char *name, uint32_t kind, uint32_t trigger,
                              uint32_t channel) {
    CTI_CALL(unmap, name, kind, trigger, channel);
}
dal_result zvdss_cti_reset_op(dal_device_handle h, const char *name) { CTI_CALL(reset, name); }
dal_result zvdss_cti_query_op(dal_device_handle h, const char *name, uint32_t kind, uint32_t size,
                              uint32_t *count, uint32_t *words) {
    CTI_CALL(query, name, kind, size, count, words);
}
dal_result zvdss_cti_trigger_op(dal_device_handle h, const char *name, uint32_t channel, uint32_t kind) {
    CTI_CALL(trigger, name, channel, kind);
}
}
