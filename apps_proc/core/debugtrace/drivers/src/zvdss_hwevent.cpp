// The hardware-event driver: writes registers of the blocks whose events
// the STM records, inside the configured allowed ranges only.
#include "zvdss_drv_internal.h"

namespace {

using namespace zvdss_drv;

// Writes hardware-event registers on request or from a configured list, but only at addresses that
// fall in a configured range. init() takes both tables from the device properties, keeps pointers
// to them rather than copies, and maps the pages they name. A single write passes the optional
// debug check, then the range and alignment check, then the mapping, and reports the outcome
// through a status word. Applying the list uses the same range lookup but skips entries instead of
// reporting them.
struct State {
    Driver d;
    dal_device_handle h;
    zvdss_debug_check_fn debug_check;
    const zvdss_hwevent_config_pair *config;
    uint32_t config_count;
    const zvdss_hwevent_range *ranges;
    uint32_t range_count;
};
State g;

// Both ends of a range are included, and the first match wins, so its lock flag is the one that
// counts. A range starting at 0 ends the table early.
const zvdss_hwevent_range *range_of(uint32_t addr) {
    for (uint32_t i = 0; i < g.range_count; ++i) {
        const zvdss_hwevent_range &r = g.ranges[i];
        if (r.first == 0) break;
        if (r.first <= addr && addr <= r.last) return &r;
    }
    return nullptr;
}

// A refused write still returns DAL_SUCCESS, so callers must look at *status. DAL_ERROR only means
// that status was null.
dal_result op_set_register(dal_device_handle, uint32_t addr, uint32_t value, uint32_t *status) {
    if (status == nullptr) return DAL_ERROR;
    // Without a registered check the write goes on to the range test.
    if (g.debug_check != nullptr && !g.debug_check()) {
        *status = ZVDSS_HWEVENT_NO_DEBUG;
        return DAL_SUCCESS;
    }
    const zvdss_hwevent_range *r = range_of(addr);
    // Registers are 32 bits wide, so an address such as 0x1002 is refused even inside a range.
    if (r == nullptr || (addr & 3u) != 0) {
        *status = ZVDSS_HWEVENT_NOT_ALLOWED;
        return DAL_SUCCESS;
    }
    const uint32_t page = map_page(addr);
    if (page == 0) {
        *status = ZVDSS_HWEVENT_FAILED;
        return DAL_SUCCESS;
    }
    // map_page() returned the start of the page, so the offset is added back: with 4 KB pages,
    // 0x00833104 becomes page + 0x104.
    const uint32_t at = page + (addr & (ZVDSS_PAGE_SIZE - 1));
    // The lock register sits in the same page as the target. It has to be opened before the value
    // is written and closed after.
    if (r->lock_flag == ZVDSS_HWEVENT_UNLOCK_FLAG) out_dword(page + ZVDSS_LOCK_ACCESS, ZVDSS_UNLOCK_KEY);
    out_dword(at, value);
    if (r->lock_flag == ZVDSS_HWEVENT_UNLOCK_FLAG) out_dword(page + ZVDSS_LOCK_ACCESS, 0);
    *status = ZVDSS_HWEVENT_OK;
    return DAL_SUCCESS;
}

dal_result op_apply_config(dal_device_handle) {
    for (uint32_t i = 0; i < g.config_count; ++i) {
        const zvdss_hwevent_config_pair &p = g.config[i];
        // An address in the first 4096 bytes marks the end of the list, while one outside the
        // ranges is only passed over.
        if (p.addr < 4096) break;
        if (range_of(p.addr) == nullptr) continue;
        const uint32_t page = map_page(p.addr);
        if (page != 0) out_dword(page + (p.addr & (ZVDSS_PAGE_SIZE - 1)), p.value);
    }
    return DAL_SUCCESS;
}

template <typename T>
const T *table(dal_device_handle h, const char *name, const char *size_name, uint32_t *count) {
    uint32_t length = 0;
    const auto *t = static_cast<const T *>(prop_table(h, name, &length));
    const uint32_t given = prop_number(h, size_name, 0);
    // The stated size is limited by the real length in bytes: 10 entries stated with room for 8
    // gives 8. A missing table gives null and a count of 0, so the loops over it do nothing.
    const uint32_t fits = length / sizeof(T);
    *count = t == nullptr ? 0 : given < fits ? given : fits;
    return t;
}

dal_result init(dal_device_handle h) {
    g.h = h;
    dal_std_fetch_props(h);
    g.config = table<zvdss_hwevent_config_pair>(h, "hwevent_config", "hwevent_config_size", &g.config_count);
    g.ranges = table<zvdss_hwevent_range>(h, "hwevent_addr_check", "hwevent_addr_check_size", &g.range_count);
    // Map what may be written: the configured addresses' pages and, so that
    // an allowed write finds its page, every allowed range's pages.
    for (uint32_t i = 0; i < g.config_count && g.config[i].addr >= 4096; ++i) map_page(g.config[i].addr);
    // Starts at the page holding the first address: a range from 0x1F00 to 0x2010 maps 0x1000 and
    // 0x2000. A failure here stops init(), unlike one for a configured address above.
    for (uint32_t i = 0; i < g.range_count && g.ranges[i].first != 0; ++i)
        for (uint32_t a = g.ranges[i].first & ~(ZVDSS_PAGE_SIZE - 1); a <= g.ranges[i].last; a += ZVDSS_PAGE_SIZE)
            if (map_page(a) == 0) return DAL_ERROR;
    return DAL_SUCCESS;
}

dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_hwevent_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init), op_set_register,
                                             op_apply_config};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

}  // namespace

extern "C" {
const dal_driver_info zvdss_hwevent_driver_info = {attach_fn, 0, nullptr};

dal_result zvdss_hwevent_set_register(dal_device_handle h, uint32_t addr, uint32_t value, uint32_t *status) {
    const auto *i = dal_local_iface<zvdss_hwevent_interface>(h);
    return i ? i->set_register(h, addr, value, status) : DAL_ERROR;
}
dal_result zvdss_hwevent_apply_config(dal_device_handle h) {
    const auto *i = dal_local_iface<zvdss_hwevent_interface>(h);
    return i ? i->apply_config(h) : DAL_ERROR;
}
// init() leaves this pointer alone, so a check set before the device starts stays in force. Null
// removes it.
void zvdss_hwevent_set_debug_check(zvdss_debug_check_fn fn) { g.debug_check = fn; }
}
