// The trace data monitors: datasets switched on and off, and the host's
// access to a monitor's registers, flags and parameters (zvdss_hw.h has
// the words). Every access unlocks the monitor's page and locks it again.
#include <cstring>

#include "zvdss_drv_internal.h"

namespace {

using namespace zvdss_drv;

// The size of the fixed monitor array; init drops table rows beyond the eighth.
constexpr uint32_t kMaxTpdms = 8;

// Dataset bits and what needs them.
constexpr uint32_t kSetA = 0x04u | 0x40u;   // control word 640
// find() takes these sets as its `needs` and is content with one matching bit, so a monitor having
// just 0x40 passes for kSetA.
constexpr uint32_t kSetB = 0x02u;           // control word 480, flags, group 1, the bit range

// `row` points into the property table and is not a copy, so that table must outlive the driver.
// a_used and b_used record that a set's first-use setup has been written since init; switching the
// set off leaves them true.
struct Monitor {
    const zvdss_tpdm_row *row;
    uint32_t base;
    bool a_used, b_used;
};

// Only the first `count` entries of `m` are filled, and find() looks no further.
struct State {
    Driver d;
    uint32_t count;
    Monitor m[kMaxTpdms];
};
State g;

// Indexed by monitor number, with null for numbers that have no name; "center" is number 38 and
// the last. Lookups by name go through the property rows instead, so a name listed here need not
// be present on the chip.
const char *const kNames[] = {"zvdss", nullptr, "modem_mcmb", "nav", nullptr, nullptr, "swao_mcmb",
                              nullptr, nullptr, "modem_dsb", "vsense", nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, "ddr", nullptr, nullptr, "swao_dsb",
                              "dcc", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              "center"};

struct Field {
    uint32_t word, shift, width;
};
// Flags of kinds 1..3 and parameters of kinds 1..12.
constexpr Field kFlags[] = {{0, 0, 0}, {ZVDSS_TPDM_CTRL_B, 1, 1}, {ZVDSS_TPDM_CTRL_B, 2, 1}, {ZVDSS_TPDM_CTRL_B2, 1, 1}};
// The index is the kind, and entry 0 only fills the place of kind 0, which get_field and set_field
// refuse. Kind 6, for example, is bits 2 to 7 of word 641.
constexpr Field kParams[] = {{0, 0, 0},    {640, 2, 1},  {640, 3, 1},   {640, 4, 4}, {640, 8, 8},
                             {641, 0, 1},  {641, 2, 6},  {641, 8, 8},   {642, 0, 32}, {643, 0, 32},
                             {644, 0, 32}, {645, 0, 16}, {645, 16, 16}};

// Shifting a 32-bit value by 32 is undefined, so full-width fields take their own branch, which
// ignores the shift; those in the tables have shift 0. For {640, 4, 4} the result is 0xF << 4 =
// 0xF0.
uint32_t field_mask(const Field &f) { return f.width == 32 ? 0xFFFFFFFFu : ((1u << f.width) - 1) << f.shift; }

// The named monitor; with `needs`, one that supports one of those datasets.
Monitor *find(const char *name, uint32_t needs, dal_result *r) {
    *r = ZVDSS_TPD_ERROR_NAME;
    if (name == nullptr) return nullptr;
    for (uint32_t i = 0; i < g.count; ++i) {
        Monitor &m = g.m[i];
        if (m.row->name == nullptr || strcmp(m.row->name, name) != 0) continue;
        // *r still holds the name error here, so callers get the same result for a missing dataset
        // as for an unknown name.
        if (needs != 0 && (m.row->datasets & needs) == 0) return nullptr;
        *r = DAL_SUCCESS;
        return &m;
    }
    return nullptr;
}

uint32_t rd(const Monitor &m, uint32_t word) { return in_dword(m.base + ZVDSS_TPDM_WORD(word)); }
void wr(const Monitor &m, uint32_t word, uint32_t v) { out_dword(m.base + ZVDSS_TPDM_WORD(word), v); }
// Reads, changes and writes back, so the word's other bits survive. The caller must hold an
// Unlocked for the monitor's page.
void set_bits_of(const Monitor &m, uint32_t word, uint32_t bits, bool on) {
    const uint32_t v = rd(m, word);
    wr(m, word, on ? v | bits : v & ~bits);
}

dal_result op_enable_datasets(dal_device_handle, const char *name, uint32_t bits, uint32_t on) {
    dal_result r;
    Monitor *m = find(name, 0, &r);
    if (m == nullptr) return r;
    // One unsupported bit refuses the whole request before the hardware is touched: with datasets
    // 0x02, a request for 0x06 leaves 0x04 over and changes nothing. Zero bits pass and write
    // nothing.
    if ((bits & ~m->row->datasets) != 0) return ZVDSS_TPD_ERROR_ARG;
    Unlocked u(m->base);
    // 0x04 and 0x40 share one enabling bit, so switching either off stops both.
    if (bits & kSetA) {
        // The setup is written before the enabling bit and only once, so parameters the host
        // changes later are kept when the set is switched off and on again.
        if (on && !m->a_used) {
            set_bits_of(*m, ZVDSS_TPDM_CTRL_A, 0x2u, true);
            set_bits_of(*m, ZVDSS_TPDM_CTRL_A2, 0x2u, true);
            m->a_used = true;
        }
        set_bits_of(*m, ZVDSS_TPDM_CTRL_A, 0x1u, on != 0);
    }
    if (bits & kSetB) {
        if (on && !m->b_used) {
            set_bits_of(*m, ZVDSS_TPDM_CTRL_B2, 0x5u, true);
            // All mask bits start as ones. Because this runs on the first enabling only, ranges
            // cleared later through op_set_bits stay cleared over an off and on.
            for (uint32_t w = 0; w < ZVDSS_TPDM_MASK_B_WORDS; ++w) wr(*m, ZVDSS_TPDM_MASK_B + w, 0xFFFFFFFFu);
            m->b_used = true;
        }
        // Only bit 0 changes; flags of kinds 1 and 2 live in bits 1 and 2 of the same word.
        set_bits_of(*m, ZVDSS_TPDM_CTRL_B, 0x1u, on != 0);
    }
    if (bits & 0x10u) set_bits_of(*m, ZVDSS_TPDM_CTRL_C, 0x1u, on != 0);
    if (bits & 0x08u) set_bits_of(*m, ZVDSS_TPDM_CTRL_D, 0x1u, on != 0);
    return DAL_SUCCESS;
}

// Fills the interface slot between enable_datasets and supported, and fails whatever the handle.
dal_result op_stub(dal_device_handle) { return DAL_ERROR; }

dal_result op_supported(dal_device_handle, const char *name, uint32_t *bits) {
    dal_result r;
    const Monitor *m = find(name, 0, &r);
    if (m == nullptr) return r;
    if (bits == nullptr) return DAL_ERROR;
    *bits = m->row->datasets;
    return DAL_SUCCESS;
}

dal_result op_attribute(dal_device_handle, const char *name, zvdss_tpdm_attribute *out) {
    dal_result r;
    const Monitor *m = find(name, 0, &r);
    if (m == nullptr) return r;
    if (out == nullptr) return DAL_ERROR;
    *out = zvdss_tpdm_attribute{m->row->tpda, m->row->datasets};
    return DAL_SUCCESS;
}

// The word of a group's index: 0 with *word, -1 beyond the group, 3 for
// another group.
dal_result group_word(uint32_t group, uint32_t index, uint32_t *word) {
    static constexpr uint32_t kFirst[] = {ZVDSS_TPDM_GROUP0, ZVDSS_TPDM_GROUP1, ZVDSS_TPDM_GROUP2};
    static constexpr uint32_t kWords[] = {ZVDSS_TPDM_GROUP0_WORDS, ZVDSS_TPDM_GROUP1_WORDS, ZVDSS_TPDM_GROUP2_WORDS};
    // Checked first because the group then indexes both arrays.
    if (group > 2) return ZVDSS_TPD_ERROR_ARG;
    if (index >= kWords[group]) return DAL_ERROR;
    *word = kFirst[group] + index;
    return DAL_SUCCESS;
}

dal_result op_read_reg(dal_device_handle, const char *name, uint32_t group, uint32_t index, uint32_t *value) {
    dal_result r;
    // Only group 1 depends on a dataset; the other groups are open on every monitor. The name is
    // looked up before the group is checked, so an unknown name wins over a bad group.
    const Monitor *m = find(name, group == 1 ? kSetB : 0, &r);
    if (m == nullptr) return r;
    uint32_t word = 0;
    if ((r = group_word(group, index, &word)) != DAL_SUCCESS) return r;
    if (value == nullptr) return DAL_ERROR;
    Unlocked u(m->base);
    *value = rd(*m, word);
    return DAL_SUCCESS;
}

dal_result op_write_reg(dal_device_handle, const char *name, uint32_t group, uint32_t index, uint32_t value) {
    dal_result r;
    const Monitor *m = find(name, group == 1 ? kSetB : 0, &r);
    if (m == nullptr) return r;
    uint32_t word = 0;
    if ((r = group_word(group, index, &word)) != DAL_SUCCESS) return r;
    Unlocked u(m->base);
    if (group == 1) {
        // The dataset stops while its registers change.
        const uint32_t ctrl = rd(*m, ZVDSS_TPDM_CTRL_B);
        wr(*m, ZVDSS_TPDM_CTRL_B, ctrl & ~0x1u);
        wr(*m, word, value);
        // Writing back the saved word, not a set enabling bit, leaves a dataset that was off still
        // off.
        wr(*m, ZVDSS_TPDM_CTRL_B, ctrl);
    } else {
        wr(*m, word, value);
    }
    return DAL_SUCCESS;
}

// Sets or clears the mask bits first to last, both included, counted through consecutive 32-bit
// words. Any nonzero value sets.
dal_result op_set_bits(dal_device_handle, const char *name, uint32_t first, uint32_t last, uint32_t value) {
    dal_result r;
    const Monitor *m = find(name, kSetB, &r);
    if (m == nullptr) return r;
    if (first > last || last >= 32 * ZVDSS_TPDM_MASK_B_WORDS) return DAL_ERROR;
    Unlocked u(m->base);
    // Each word touched gets its own part of the range. For 30 to 33, word 0 has lo 30 and hi 31,
    // giving 0xC0000000, and word 1 has lo 0 and hi 1, giving 0x3.
    for (uint32_t w = first / 32; w <= last / 32; ++w) {
        const uint32_t lo = w * 32 < first ? first - w * 32 : 0;
        const uint32_t hi = w * 32 + 31 > last ? last - w * 32 : 31;
        // With hi at 31 the shift would be by 32, which is undefined, hence the separate case.
        const uint32_t bits = (hi == 31 ? 0xFFFFFFFFu : (1u << (hi + 1)) - 1) & ~((1u << lo) - 1);
        set_bits_of(*m, ZVDSS_TPDM_MASK_B + w, bits, value != 0);
    }
    return DAL_SUCCESS;
}

// N comes from the table passed in, so the bound on `kind` follows the table when entries are
// added. A missing dataset is reported before a bad kind or a null `value`.
template <size_t N>
dal_result get_field(const char *name, uint32_t needs, const Field (&table)[N], uint32_t kind, uint32_t *value) {
    dal_result r;
    const Monitor *m = find(name, needs, &r);
    if (m == nullptr) return r;
    if (kind == 0 || kind >= N) return ZVDSS_TPD_ERROR_ARG;
    if (value == nullptr) return DAL_ERROR;
    const Field &f = table[kind];
    Unlocked u(m->base);
    *value = (rd(*m, f.word) & field_mask(f)) >> f.shift;
    return DAL_SUCCESS;
}

template <size_t N>
dal_result set_field(const char *name, uint32_t needs, const Field (&table)[N], uint32_t kind, uint32_t value) {
    dal_result r;
    const Monitor *m = find(name, needs, &r);
    if (m == nullptr) return r;
    if (kind == 0 || kind >= N) return ZVDSS_TPD_ERROR_ARG;
    const Field &f = table[kind];
    const uint32_t mask = field_mask(f);
    Unlocked u(m->base);
    // Value bits beyond the field are dropped, not refused. For parameter 6, value 0x41 shifts to
    // 0x104, the mask 0xFC leaves 0x04, and the field then reads 1. A one-bit flag likewise
    // follows only bit 0 of the value.
    wr(*m, f.word, (rd(*m, f.word) & ~mask) | ((value << f.shift) & mask));
    return DAL_SUCCESS;
}

dal_result op_get_flag(dal_device_handle, const char *name, uint32_t kind, uint32_t *value) {
    return get_field(name, kSetB, kFlags, kind, value);
}
dal_result op_set_flag(dal_device_handle, const char *name, uint32_t kind, uint32_t value) {
    return set_field(name, kSetB, kFlags, kind, value);
}
dal_result op_get_param(dal_device_handle, const char *name, uint32_t kind, uint32_t *value) {
    return get_field(name, kSetA, kParams, kind, value);
}
dal_result op_set_param(dal_device_handle, const char *name, uint32_t kind, uint32_t value) {
    return set_field(name, kSetA, kParams, kind, value);
}

// Builds the monitor list from the device's properties. Without a table the count is 0 and init
// succeeds with no monitors, so later lookups fail by name.
dal_result init(dal_device_handle h) {
    dal_std_fetch_props(h);
    uint32_t length = 0;
    const auto *rows = static_cast<const zvdss_tpdm_row *>(prop_table(h, "tpdm_device_attributes", &length));
    uint32_t n = rows == nullptr ? 0 : prop_number(h, "tpdm_device_attributes_len", 0);
    // The stated count is cut to the whole rows that fit in the table's byte length, so the loop
    // can't read past its end.
    if (n > length / sizeof(zvdss_tpdm_row)) n = length / sizeof(zvdss_tpdm_row);
    if (n > kMaxTpdms) n = kMaxTpdms;
    g.count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t base = map_page(rows[i].phys);
        if (base == 0) return DAL_ERROR;
        g.m[i] = Monitor{&rows[i], base, false, false};
        // Raised only after the entry is filled, so if a later page fails to map, the list still
        // ends at the last complete monitor.
        g.count = i + 1;
    }
    return DAL_SUCCESS;
}

// Declared ahead because the interface table holds attach_fn while attach_fn passes that table on.
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_tpdm_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init),
                                          op_enable_datasets, op_stub, op_supported, op_attribute,
                                          op_read_reg, op_write_reg, op_set_bits, op_get_flag, op_set_flag,
                                          op_get_param, op_set_param};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

}  // namespace

extern "C" {
const dal_driver_info zvdss_tpdm_driver_info = {attach_fn, 0, nullptr};

// Makes up a whole function body: it expects a parameter called `h`, declares `i` and returns. A
// handle that yields no interface gives DAL_ERROR.
#define TPDM_CALL(op, ...)                                      \
    const auto *i = dal_local_iface<zvdss_tpdm_interface>(h);   \
    return i ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result zvdss_tpdm_enable_datasets(dal_device_handle h, const char *name, uint32_t bits, uint32_t on) {
    TPDM_CALL(enable_datasets, name, bits, on);
}
dal_result zvdss_tpdm_supported(dal_device_handle h, const char *name, uint32_t *bits) {
    TPDM_CALL(supported, name, bits);
}
dal_result zvdss_tpdm_attribute_get(dal_device_handle h, const char *name, zvdss_tpdm_attribute *out) {
    TPDM_CALL(attribute, name, out);
}
dal_result zvdss_tpdm_read_reg(dal_device_handle h, const char *name, uint32_t group, uint32_t index,
                               uint32_t *value) {
    TPDM_CALL(read_reg, name, group, index, value);
}
dal_result zvdss_tpdm_write_reg(dal_device_handle h, const char *name, uint32_t group, uint32_t index,
                                uint32_t value) {
    TPDM_CALL(write_reg, name, group, index, value);
}
dal_result zvdss_tpdm_set_bits(dal_device_handle h, const char *name, uint32_t first, uint32_t last,
                               uint32_t value) {
    TPDM_CALL(set_bits, name, first, last, value);
}
dal_result zvdss_tpdm_get_flag(dal_device_handle h, const char *name, uint32_t kind, uint32_t *value) {
    TPDM_CALL(get_flag, name, kind, value);
}
dal_result zvdss_tpdm_set_flag(dal_device_handle h, const char *name, uint32_t kind, uint32_t value) {
    TPDM_CALL(set_flag, name, kind, value);
}
dal_result zvdss_tpdm_get_param(dal_device_handle h, const char *name, uint32_t kind, uint32_t *value) {
    TPDM_CALL(get_param, name, kind, value);
}
dal_result zvdss_tpdm_set_param(dal_device_handle h, const char *name, uint32_t kind, uint32_t value) {
    TPDM_CALL(set_param, name, kind, value);
}

// Null stands both for a number without a name and for one past the table.
const char *zvdss_tpdm_name(uint32_t number) {
    return number < sizeof kNames / sizeof kNames[0] ? kNames[number] : nullptr;
}
}
