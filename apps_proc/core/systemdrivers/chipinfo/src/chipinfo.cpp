// Chip information device: identity read once from the revision registers.
#include "chipinfo.h"

#include <algorithm>
#include <cstring>

#include "dal_attach.h"
#include "hw_io.h"
#include "hwio.h"

namespace {

// The three row types form a chain: the part number read from the register gives a chip id, the
// chip id gives an index, and the index selects a row of names.
struct part_row {
    uint32_t part_number;
    uint32_t chip_id;
};
struct chip_row {
    uint32_t chip_id;
    uint32_t index;
};
struct name_row {
    const char *name;
    uint32_t family;
    uint32_t modem;
};
constexpr part_row k_parts[] = {{CHIPINFO_PART_NUMBER, CHIPINFO_CHIP_ID}};
constexpr chip_row k_chips[] = {{CHIPINFO_CHIP_ID, 1}};
// Row 0 is the fallback for a chip id without a row in k_chips, so it has to stay first. Each
// index in k_chips must be a valid position in this table.
constexpr name_row k_names[] = {{"UNKNOWN", 0, 0}, {CHIPINFO_NAME, CHIPINFO_FAMILY, 0xFF}};

// Shared-IMEM block of each family of the maker; only the running one is
// used on this board.
struct imem_row {
    uint32_t family;
    uint32_t base;
};
constexpr imem_row k_imem[] = {
    {CHIPINFO_FAMILY, SHARED_IMEM_BASE_RUNNING},
    {CHIPINFO_FAMILY_OLD_A, 0x08600000u},
    {CHIPINFO_FAMILY_OLD_B, 0x08600000u},
};

struct chipinfo_dev {
    dal_device_ctx base;
};

// One static instance holds both the driver framework's objects and the cached identity.
// chipinfo_init fills the identity, and the op_ functions only read it.
struct chipinfo_state {
    dal_driver_ctx drv;
    chipinfo_dev dev;
    dal_client_ctx client;
    uint32_t chip_version;
    uint32_t raw_version;
    uint32_t chip_id;
    uint32_t raw_part_number;
    uint32_t mfg_id;
    uint32_t family;
    uint32_t modem;
    // The extra byte leaves room for the terminator after a name of the full CHIPINFO_NAME_LEN
    // characters.
    char name[CHIPINFO_NAME_LEN + 1];
    // Tells a block that was looked up and not found, which is a null imem_block, from one not
    // looked up yet.
    bool imem_done;
    uint8_t *imem_block;
};

chipinfo_state g_chip;

uint32_t field(uint32_t word, uint32_t mask, uint32_t shift) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift yields 0. The
    // mask applies before the shift: word 0x00020001 with mask 0xFFFF0000 and shift 16 gives 2.
    return shift >= 32 ? 0 : (word & mask) >> shift;
}

struct props_reader {
    const dal_prop_handle *h;
    bool get(const char *name, uint32_t *out) const {
        dal_prop_value v{};
        // On failure *out keeps its old value, which get_or_0 relies on for its default of 0.
        if (dal_sys_get_property_value(h, name, 0, &v) != 0) return false;
        *out = v.val.number;
        return true;
    }
    uint32_t get_or_0(const char *name) const {
        uint32_t v = 0;
        get(name, &v);
        return v;
    }
};

// Address of a register given a region base and an offset, through the
// register mapping when it is there; 0 when the properties are missing.
uint32_t reg_address(const props_reader &p, dal_device_handle hwio, const char *base_name,
                     const char *offset_name) {
    uint32_t base = 0, offset = 0;
    if (!p.get(base_name, &base) || !p.get(offset_name, &offset)) return 0;
    uint32_t mapped = 0;
    // If mapping is unavailable or fails, the base from the property is used unchanged.
    if (hwio != nullptr && hwio_map_region_by_address(hwio, base, &mapped) == DAL_SUCCESS) {
        base = mapped;
    }
    return base + offset;
}

dal_result chipinfo_init(dal_device_handle h) {
    dal_std_fetch_props(h);
    const props_reader p{&dal_handle_device(h)->props};
    dal_device_handle hwio = nullptr;
    dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio);
    const uint32_t rev_addr = reg_address(p, hwio, "HWREVNUM_PHYS_ADDR", "HWREVNUM_OFFSET");
    const uint32_t soc_addr = reg_address(p, hwio, "SOC_HW_VERSION_PHYS_ADDR", "SOC_HW_VERSION_OFFSET");
    if (hwio != nullptr) dal_device_detach(hwio);

    // Address 0 means the properties were missing. The register is then not read, and every field
    // taken from it becomes 0.
    const uint32_t rev = rev_addr != 0 ? in_dword(rev_addr) : 0;
    const uint32_t soc = soc_addr != 0 ? in_dword(soc_addr) : 0;
    const uint32_t major = field(soc, p.get_or_0("MAJOR_VERSION_BMSK"), p.get_or_0("MAJOR_VERSION_SHFT"));
    const uint32_t minor = field(soc, p.get_or_0("MINOR_VERSION_BMSK"), p.get_or_0("MINOR_VERSION_SHFT"));
    // Major goes in the upper 16 bits and minor in the lower, with a major of 0 counted as 1.
    // Major 2 and minor 1 give 0x00020001; a soc word of 0 gives 0x00010000.
    g_chip.chip_version = ((major != 0 ? major : 1u) << 16) | minor;
    g_chip.raw_version = field(rev, p.get_or_0("VERSION_ID_BMSK"), p.get_or_0("VERSION_ID_SHFT"));
    g_chip.raw_part_number = field(rev, p.get_or_0("PARTNUM_BMSK"), p.get_or_0("PARTNUM_SHFT"));
    g_chip.mfg_id = field(rev, p.get_or_0("TORVANE_MFG_ID_BMSK"), p.get_or_0("TORVANE_MFG_ID_SHFT"));
    g_chip.chip_id = 0;
    for (const part_row &r : k_parts) {
        if (r.part_number == g_chip.raw_part_number) g_chip.chip_id = r.chip_id;
    }
    uint32_t override_id = 0;
    // The override applies only when the part number matched no row, and it replaces the chip
    // version computed above as well as the id.
    if (g_chip.chip_id == 0 && p.get("ChipIdOverride", &override_id)) {
        g_chip.chip_id = override_id;
        g_chip.chip_version = DAL_INTERFACE_VERSION_1_0;
    }
    // An overridden id takes the same lookup. If k_chips does not list it, chip_id keeps the value
    // while name, family and modem come from row 0.
    uint32_t index = 0;
    for (const chip_row &r : k_chips) {
        if (r.chip_id == g_chip.chip_id) index = r.index;
    }
    g_chip.family = k_names[index].family;
    g_chip.modem = k_names[index].modem;
    // strncpy adds no terminator when the source fills the count, so the cleared last byte
    // supplies it.
    std::memset(g_chip.name, 0, sizeof g_chip.name);
    std::strncpy(g_chip.name, k_names[index].name, CHIPINFO_NAME_LEN);
    return DAL_SUCCESS;
}

dal_result out_word(uint32_t *out, uint32_t v) {
    if (out == nullptr) return DAL_ERROR;
    *out = v;
    return DAL_SUCCESS;
}

dal_result op_version(dal_device_handle, uint32_t *o) { return out_word(o, g_chip.chip_version); }
dal_result op_raw_version(dal_device_handle, uint32_t *o) { return out_word(o, g_chip.raw_version); }
dal_result op_chip_id(dal_device_handle, uint32_t *o) { return out_word(o, g_chip.chip_id); }
dal_result op_part(dal_device_handle, uint32_t *o) { return out_word(o, g_chip.raw_part_number); }
dal_result op_family(dal_device_handle, uint32_t *o) { return out_word(o, g_chip.family); }
dal_result op_modem(dal_device_handle, uint32_t *o) { return out_word(o, g_chip.modem); }
dal_result op_name(dal_device_handle, char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return DAL_ERROR;
    // One byte is kept for the terminator: for "RDXz7k" and size 4, n is 3 and the caller gets
    // "RDX".
    const size_t n = std::min<size_t>(size - 1, std::strlen(g_chip.name));
    std::memcpy(buffer, g_chip.name, n);
    buffer[n] = '\0';
    return DAL_SUCCESS;
}

// Declared ahead because k_iface points to this function and its body in turn needs k_iface.
dal_result chipinfo_attach(const char *name, dal_device_id id, dal_device_handle *out);

// The initialisers are positional and must follow the member order of dal_chipinfo_interface.
// Several entries share a signature, so swapping them would still compile.
constexpr dal_chipinfo_interface k_iface = {
    {chipinfo_attach, dal_std_detach, chipinfo_init, dal_std_deinit, dal_std_open, dal_std_close,
     dal_std_info, dal_std_power_event, dal_std_sys_request},
    op_version, op_raw_version, op_chip_id, op_part, op_name, op_family, op_modem,
};

dal_result chipinfo_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    return dal_fw_attach_single(name, id, &g_chip.drv, nullptr, &g_chip.dev, sizeof(chipinfo_dev),
                                &g_chip.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_CHIP_INFO};

const dal_chipinfo_interface *iface(dal_device_handle h) {
    return dal_local_iface<dal_chipinfo_interface>(h);
}

}  // namespace

extern "C" {

const dal_driver_info dal_chipinfo_driver_info = {chipinfo_attach, 1, k_ids};

// Expands to a declaration and a return, so it must be the whole body of a function whose handle
// parameter is called h.
#define CHIPINFO_CALL(op, ...)                                     \
    const dal_chipinfo_interface *i = iface(h);                    \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result chipinfo_get_chip_version(dal_device_handle h, uint32_t *out) { CHIPINFO_CALL(get_chip_version, out); }
dal_result chipinfo_get_raw_version(dal_device_handle h, uint32_t *out) { CHIPINFO_CALL(get_raw_version, out); }
dal_result chipinfo_get_chip_id(dal_device_handle h, uint32_t *out) { CHIPINFO_CALL(get_chip_id, out); }
dal_result chipinfo_get_raw_part_number(dal_device_handle h, uint32_t *out) { CHIPINFO_CALL(get_raw_part_number, out); }
dal_result chipinfo_get_chip_name(dal_device_handle h, char *buffer, uint32_t size) { CHIPINFO_CALL(get_chip_name, buffer, size); }
dal_result chipinfo_get_chip_family(dal_device_handle h, uint32_t *out) { CHIPINFO_CALL(get_chip_family, out); }
dal_result chipinfo_get_modem_support(dal_device_handle h, uint32_t *out) { CHIPINFO_CALL(get_modem_support, out); }

uint8_t *shared_imem_block(void) {
    if (g_chip.imem_done) return g_chip.imem_block;
    dal_device_handle h = nullptr;
    // A failed attach returns before imem_done is set, so a later call tries again.
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS) return nullptr;
    dal_device_open(h, 0);
    // Stays 0 if the query fails; no row of k_imem has family 0, so the result is then null.
    uint32_t family = 0;
    chipinfo_get_chip_family(h, &family);
    dal_device_close(h);
    dal_device_detach(h);
    uint32_t base = 0;
    for (const imem_row &r : k_imem) {
        if (r.family == family) base = r.base;
    }
    uint32_t mapped = 0;
    if (base != 0 && hwio_map_region(base, SHARED_IMEM_SIZE, 0, &mapped) == 0) {
        g_chip.imem_block = static_cast<uint8_t *>(sim_phys_to_virt(mapped));
    }
    // Set even when no row matched or the mapping failed, so that null result is kept for later
    // calls.
    g_chip.imem_done = true;
    return g_chip.imem_block;
}

uint8_t *shared_imem_get_base(void) {
    uint8_t *block = shared_imem_block();
    // The check comes before the addition because a null block plus 0x728 would look like a valid
    // pointer to callers.
    return block != nullptr ? block + SHARED_IMEM_COOKIE_OFFSET : nullptr;
}

}  // extern "C"
