// Composition lookups, the platform record and the choice of the
// composition with its instance map.
#include "chipinfo.h"
#include "dal.h"
#include "err.h"
#include "hsu_conf_sel_internal.h"
#include "hw_io.h"
#include "msg.h"
#include "platforminfo.h"

namespace hsu_conf_sel {
namespace {

// Finds composition rows by selection, index or product id, holds the board's platform record, and
// turns the stored setting into the current row plus a map from function code to instance number.
// Platform detection has to come first, since it sets the default selection that the choice may
// fall back to; the settings must be loaded before the choice reads them. The later questions are
// answered from the current row and the instance map, which both stay fixed once the choice is
// made. This value is the default selection until detection replaces it.
constexpr uint32_t kBuiltInDefaultSelection = 35;
constexpr uint32_t kMaxDefaultSelection = 254;
// Turned down by the start-up choice even if the table has valid rows for them; the plain lookups
// do not consult this list.
constexpr uint32_t kRefusedSelections[] = {79, 84};
// Platform types of the two emulation boards.
constexpr uint32_t kEmulationType4 = 15, kEmulationType5 = 16;

// Record 0 is the production chip; 4 and 5 the emulation boards; 1..3 are
// never chosen (record 1 describes a board with a remote-wake-up GPIO, 36).
constexpr hsu_platform_record kPlatforms[HSU_PLATFORM_RECORDS] = {
    {0, 0, {0, 0, 0, 0}, 69, 1, {0, 0, 0}, 5, 0},
    {1, 0, {0, 36, 0, 0}, 69, 1, {0, 0, 0}, 5, 0},
    {2, 0, {0, 0, 0, 0}, 69, 1, {0, 0, 0}, 5, 0},
    {3, 0, {0, 0, 0, 0}, 69, 1, {0, 0, 0}, 5, 0},
    {4, 0, {0, 0, 0, 0}, 0, 1, {0, 0, 1}, 5, 0},
    {5, 0, {0, 0, 0, 0}, 1, 1, {0, 0, 0}, 5, 0},
};

// Starts with record 0 and the built-in default, so platform and default questions have an answer
// before detection runs.
State g{kPlatforms[0], kBuiltInDefaultSelection, {}, true, nullptr, {}};

// The classes cover codes 2 to 9, 11 to 13 and 15 to 27. Other codes, such as 0, 1, 10 and 14,
// give 0, which the map builder skips.
uint8_t class_first(uint32_t code) {
    if (code >= HSU_FUNC_DIAG && code <= HSU_FUNC_TRACE) return HSU_FUNC_FIRST_SERIAL;
    if (code >= HSU_FUNC_MODEM && code <= HSU_FUNC_F13) return HSU_FUNC_FIRST_MODEM;
    if (code >= HSU_FUNC_NET1 && code <= HSU_FUNC_DPL) return HSU_FUNC_FIRST_NETWORK;
    return 0;
}

// Takes a first code as class_first returns it; another value gives 0, which callers treat as no
// such class.
uint8_t class_last(uint8_t first) {
    switch (first) {
    case HSU_FUNC_FIRST_SERIAL: return HSU_FUNC_TRACE;
    case HSU_FUNC_FIRST_MODEM: return HSU_FUNC_F13;
    case HSU_FUNC_FIRST_NETWORK: return HSU_FUNC_DPL;
    default: return 0;
    }
}

bool refused(uint32_t v) {
    for (uint32_t r : kRefusedSelections)
        if (v == r) return true;
    return false;
}

// Drops bit 0 and keeps the next five bits: a fuse word of 0x3 gives option 1, and so does 0x2.
uint32_t boot_option() { return (in_dword(HSU_BOOT_CONFIG_FUSE_ADDR) >> 1) & 0x1Fu; }

// Instance numbers in the row's order, per class; the totals must match the
// row's counts.
void build_instance_map(const hsu_composition_row &row) {
    // Clearing first makes codes missing from the row read as 255, so nothing from an earlier map
    // remains.
    for (uint8_t &i : g.instances) i = HSU_INSTANCE_NONE;
    uint8_t serial = 0, modem = 0, network = 0;
    // Numbers follow the row's order, not the code's value: codes 4, 2, 11, 15 give 4 instance 0,
    // 2 instance 1, and 11 and 15 instance 0 of their own classes. The counts must then be 2
    // serial, 1 modem and 1 network.
    for (uint8_t code : row.codes) {
        switch (class_first(code)) {
        case HSU_FUNC_FIRST_SERIAL: g.instances[code] = serial++; break;
        case HSU_FUNC_FIRST_MODEM: g.instances[code] = modem++; break;
        case HSU_FUNC_FIRST_NETWORK: g.instances[code] = network++; break;
        default: break;
        }
    }
    if (serial != row.counts[HSU_COUNT_SERIAL] || modem != row.counts[HSU_COUNT_MODEM] ||
        network != row.counts[HSU_COUNT_NETWORK])
        ERR_FATAL(serial, modem, network);
}

}  // namespace

// Hands out the live object, so a change made through the reference shows in every answer here.
State &state() { return g; }

}  // namespace hsu_conf_sel

using hsu_conf_sel::g;

namespace hsu_conf_sel {
// Copies the record as the table has it. Unlike detection, it leaves the default selection alone
// and does not fill in the chip version.
void use_platform_record(uint32_t record) {
    if (record >= HSU_PLATFORM_RECORDS) ERR_FATAL(record, 0, 0);
    g.platform = kPlatforms[record];
}
}  // namespace hsu_conf_sel

extern "C" {

// ---- lookups ---------------------------------------------------------------------------

int hsu_conf_sel_comp_utils_sel_value_valid(uint32_t selection) {
    return hsu_conf_sel_comp_utils_row_by_sel(selection) != nullptr ? 1 : 0;
}

const hsu_composition_row *hsu_conf_sel_comp_utils_row_by_sel(uint32_t selection) {
    // The first valid row wins. The comparison is made in 32 bits, so a selection above 255
    // matches no row rather than being cut down to a byte.
    for (const hsu_composition_row &r : hsu_composition_table)
        if (r.valid != 0 && r.selection == selection) return &r;
    return nullptr;
}

const hsu_composition_row *hsu_conf_sel_comp_utils_row_by_index(uint32_t index) {
    if (index >= HSU_COMP_ROWS) return nullptr;
    const hsu_composition_row &r = hsu_composition_table[index];
    // A row must also carry its own position as its index; otherwise the lookup gives null.
    return r.index == index && r.valid != 0 ? &r : nullptr;
}

const hsu_composition_row *hsu_conf_sel_comp_utils_row_by_pid(uint16_t product_id) {
    // Table order decides when several rows share a product id.
    for (const hsu_composition_row &r : hsu_composition_table)
        if (r.product_id == product_id) return &r;
    return nullptr;
}

const hsu_composition_row *hsu_conf_sel_comp_utils_default_row(void) {
    // Null when the default has no valid row; the start-up choice treats that as fatal.
    return hsu_conf_sel_comp_utils_row_by_sel(g.default_selection);
}

// Changes the default in memory only, not the setting's file. Just the upper limit is checked, so
// a value without a row is accepted here and shows up when the fallback is needed.
int hsu_conf_sel_comp_utils_update_default_comp_nv_value(uint32_t selection) {
    if (selection > hsu_conf_sel::kMaxDefaultSelection) {
        MSG_LOG(MSG_LVL_ERROR, "%s, nv_value_greater_than_limit, nv_value %u",
              "hsu_conf_sel_comp_utils_update_default_comp_nv_value", selection);
        return 0;
    }
    g.default_selection = selection;
    return 1;
}

uint32_t hsu_conf_sel_comp_utils_default_sel(void) { return g.default_selection; }

// ---- platform -----------------------------------------------------------------------------

const hsu_platform_record *hsu_conf_sel_platform(void) { return &g.platform; }

void hsu_conf_sel_detect_platform(void) {
    dal_device_handle pi = nullptr, ci = nullptr;
    uint32_t type = 0, family = 0, version = 0;
    if (dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &pi) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    if (platforminfo_get_platform(pi, &type) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    dal_device_detach(pi);
    // Type 15 picks record 4 with default selection 0, type 16 picks record 5 with default 1, and
    // other types pick record 0 with default 69.
    const uint32_t record = type == hsu_conf_sel::kEmulationType4 ? 4u
                            : type == hsu_conf_sel::kEmulationType5 ? 5u
                                                                    : 0u;
    g.platform = hsu_conf_sel::kPlatforms[record];
    g.platform.cleared_at_start = 0;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &ci) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    if (chipinfo_get_chip_family(ci, &family) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    if (chipinfo_get_chip_version(ci, &version) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    dal_device_detach(ci);
    // Has to follow the copy of the record, which would overwrite the version with the table's 0.
    g.platform.chip_version = version;
    // Set first so that the built-in value stands if the update below refuses the record's
    // selection.
    g.default_selection = hsu_conf_sel::kBuiltInDefaultSelection;
    hsu_conf_sel_comp_utils_update_default_comp_nv_value(g.platform.default_selection);
}

// ---- the chosen composition -------------------------------------------------------------

void hsu_conf_sel_choose_composition(void) {
    uint32_t v = hsu_conf_sel_nv_value(HSU_NV_DEVICE_COMPOSITION);
    // A stored 79, for example, is refused; with a boot option other than 1 and a default of 69,
    // the file is rewritten with 69 and that row is used.
    if (hsu_conf_sel::refused(v) || hsu_conf_sel_comp_utils_sel_value_valid(v) == 0) {
        const hsu_composition_row *fallback = hsu_conf_sel::boot_option() == 1
                                                  ? hsu_conf_sel_comp_utils_row_by_sel(HSU_BOOT_OPTION_SELECTION)
                                                  : hsu_conf_sel_comp_utils_default_row();
        if (fallback == nullptr) ERR_FATAL(v, g.default_selection, 0);
        MSG_LOG(MSG_LVL_HIGH, "USB composition setting %u not usable: selection %u", v,
              fallback->selection);
        if (hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, fallback->selection) == 0) ERR_FATAL(v, 0, 0);
        // The write leaves the value in memory unchanged, so this read is what brings the
        // corrected selection in.
        hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
        v = hsu_conf_sel_nv_value(HSU_NV_DEVICE_COMPOSITION);
    }
    // Looked up afresh because v may now come from the read-back; a value without a row stops the
    // start here.
    const hsu_composition_row *row = hsu_conf_sel_comp_utils_row_by_sel(v);
    if (row == nullptr) ERR_FATAL(v, 0, 0);
    hsu_conf_sel::build_instance_map(*row);
    // Set after the map has passed its count check, so a current row implies a matching map.
    g.current = row;
}

const hsu_composition_row *hsu_conf_sel_current(void) { return g.current; }

uint8_t hsu_conf_sel_get_instance(uint32_t code) {
    if (code == 0 || code >= HSU_FUNC_CODES) ERR_FATAL(code, 0, 0);
    const uint8_t i = g.instances[code];
    // A stored number is either below 30 or the 255 of an absent code; anything between means a
    // damaged map. Callers must be ready for 255.
    if (i >= HSU_FUNC_CODES && i != HSU_INSTANCE_NONE) ERR_FATAL(code, i, 0);
    return i;
}

uint8_t hsu_conf_sel_func_code_of_instance(uint8_t instance, uint8_t first_code) {
    const uint8_t last = hsu_conf_sel::class_last(first_code);
    if (last == 0) return 0;
    // Numbers are unique within a class, so the first match is the one. A result of 0 cannot be
    // mistaken for a function, since no function has that code.
    for (uint8_t c = first_code; c <= last; ++c)
        if (g.instances[c] == instance) return c;
    return 0;
}

uint8_t hsu_conf_sel_port_to_func_code(uint32_t port_id) {
    static constexpr struct {
        uint16_t port;
        uint8_t code;
    } kPorts[] = {
        {0x202, HSU_FUNC_DIAG},  {0x203, HSU_FUNC_NMEA},  {0x204, HSU_FUNC_SER3},   {0x20F, HSU_FUNC_SER4},
        {0x21C, HSU_FUNC_SER5},  {0x21D, HSU_FUNC_SER6},  {0x217, HSU_FUNC_DCI},    {0x214, HSU_FUNC_TRACE},
        {0x201, HSU_FUNC_MODEM}, {0x21B, HSU_FUNC_MODEM2},
    };
    // Compared at full width, so 0x10202 does not pass for port 0x202.
    for (const auto &p : kPorts)
        if (p.port == port_id) return p.code;
    return 0;
}

uint32_t hsu_conf_sel_num_data_net_instances(void) {
    if (g.current == nullptr) return 0;
    uint32_t n = g.current->counts[HSU_COUNT_NETWORK];
    // These two functions hold network instances but are not counted as data networks: three
    // instances, one of them HSU_FUNC_LWIP, give 2. The subtraction cannot go below 0, because the
    // map builder has checked that the count includes them.
    if (g.instances[HSU_FUNC_LWIP] != HSU_INSTANCE_NONE) --n;
    if (g.instances[HSU_FUNC_IPCR] != HSU_INSTANCE_NONE) --n;
    return n;
}

// Compares the row's index in the table, not its selection value.
int hsu_conf_sel_is_std_ecm_comp(void) { return g.current != nullptr && g.current->index == 6 ? 1 : 0; }

int hsu_conf_sel_use_shared_notification(void) { return g.current != nullptr && g.current->index == 24 ? 1 : 0; }

int hsu_conf_sel_is_netb_or_ipcr(uint8_t network_instance) {
    // Absent codes are stored as 255, so without this test an argument of 255 would match a
    // function the composition lacks.
    return network_instance != HSU_INSTANCE_NONE &&
           (g.instances[HSU_FUNC_NETB] == network_instance || g.instances[HSU_FUNC_IPCR] == network_instance);
}

int hsu_conf_sel_is_dpl(uint8_t network_instance) {
    return network_instance != HSU_INSTANCE_NONE && g.instances[HSU_FUNC_DPL] == network_instance;
}

int hsu_conf_sel_trace_present(void) { return g.instances[HSU_FUNC_TRACE] != HSU_INSTANCE_NONE ? 1 : 0; }

uint8_t hsu_conf_sel_modem_count(void) { return g.current != nullptr ? g.current->counts[HSU_COUNT_MODEM] : 0; }

// Only the file changes; the current row, the map and the setting in memory stay as they are until
// the next start.
void hsu_conf_sel_select_by_pid(uint16_t product_id) {
    const hsu_composition_row *row = hsu_conf_sel_comp_utils_row_by_pid(product_id);
    if (row == nullptr) ERR_FATAL(product_id, 0, 0);
    if (hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, row->selection) == 0) ERR_FATAL(product_id, 1, 0);
}

int hsu_conf_sel_ep0_debug_bit(uint32_t bit) {
    // The range test comes first and stops the shift from being done with a count of 32 or more. A
    // setting of 2 gives 0 for bit 0 and 1 for bit 1.
    return bit <= 1 && (hsu_conf_sel_nv_value(HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING) >> bit & 1u) ? 1 : 0;
}

int hsu_conf_sel_usb_log_enabled(void) {
    // The bit works in reverse: settings 0 and 3 leave the log on, 4 turns it off.
    return (hsu_conf_sel_nv_value(HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING) & 4u) == 0 ? 1 : 0;
}

}  // extern "C"
