// Core table, plain and read-modify-write register access, the PHY viewport
// and the slot dispatcher.
#include "hsu_hal.h"

#include <string.h>

#include "busywait.h"
#include "err.h"
#include "hsu_hal_internal.h"
#include "hw_io.h"
#include "zvrt_guard.h"

namespace hsu_hal {

// Register access runs on one global state with a record per core: base address, error, PHY count
// and operation table. The plain accessors add an offset to the core's base and touch the hardware
// directly, while `hsu_hal_op` looks up a numbered slot in the core's table and calls it. PHY
// reads and writes go through that dispatcher to two slots that drive the viewport register. A
// failure is stored in the core's error field and stays there until another error or a fresh init
// overwrites it. `hsu_hal_init` has to run first, because it fills in the bases and the table.
State g;

namespace {

// Core 0 is the USB controller's core control block; the other two places
// are empty on this chip.
constexpr uint32_t kCoreBases[HSU_HAL_MAX_CORES] = {0x07840000u, 0, 0};

constexpr uint32_t kViewport = 0x170;
constexpr uint32_t kViewportBusy = 1u << 30;
// Bit 30 here is the same bit `kViewportBusy` tests, so the command itself raises busy and the
// poll waits for it to drop. The write command adds bit 29.
constexpr uint32_t kViewportRead = 0x40000000u;
constexpr uint32_t kViewportWrite = 0x60000000u;
constexpr uint32_t kViewportPolls = 10000;

hsu_hal_core &core_at(uint8_t core) {
    // An index past the table is fatal rather than an error code, as there is no record to store
    // an error in.
    if (core >= HSU_HAL_MAX_CORES) ERR_FATAL(core, HSU_HAL_MAX_CORES, 0);
    return g.core[core];
}

uint32_t address(uint8_t core, uint32_t offset) { return core_at(core).base + offset; }

// The checks both PHY accesses make; the error, or 0.
uint8_t phy_check(uint8_t core, uint32_t phy) {
    hsu_hal_core &c = core_at(core);
    // The index is checked before the state array is read; a core with no PHY has count 0 and is
    // refused here.
    if (phy >= c.phy_count) return HSU_HAL_ERR_PHY_INDEX;
    if (c.phy_states[phy] != 0 && c.phy_states[phy] != 3) return HSU_HAL_ERR_PHY_STATE;
    return HSU_HAL_ERR_NONE;
}

// Starts a viewport access and waits for the block to finish it: the
// register's final value, or nothing after 10,000 polls a microsecond apart.
bool viewport_access(uint8_t core, uint32_t command, uint32_t *result) {
    hsu_hal_write32(core, kViewport, command);
    for (uint32_t poll = 0; poll < kViewportPolls; ++poll) {
        // The register is read before the first wait, so an access that finishes at once costs no
        // delay.
        uint32_t v = hsu_hal_read32(core, kViewport);
        if (!(v & kViewportBusy)) {
            *result = v;
            return true;
        }
        busywait_us(1);
    }
    // On a timeout `*result` is left as the caller set it.
    return false;
}

}  // namespace

void set_error(uint8_t core, uint8_t error) { core_at(core).error = error; }

// The error sits in bits 8..15 and the byte in bits 0..7, so one word carries both. Reading
// register 0x81 of PHY 0 sends 0x40810000, and the data comes back in bits 8..15 of the viewport.
uint32_t phy_read_slot(uint8_t core, uint32_t phy, uint32_t reg, uint32_t) {
    uint8_t e = phy_check(core, phy);
    uint32_t v = 0;
    if (e == HSU_HAL_ERR_NONE &&
        !viewport_access(core, phy << 24 | (reg & 0xFFu) << 16 | kViewportRead, &v))
        e = HSU_HAL_ERR_PHY_TIMEOUT;
    if (e != HSU_HAL_ERR_NONE) {
        set_error(core, e);
        return uint32_t(e) << 8;
    }
    return (v >> 8) & 0xFFu;
}

uint32_t phy_write_slot(uint8_t core, uint32_t phy, uint32_t reg, uint32_t value) {
    uint8_t e = phy_check(core, phy);
    uint32_t v = 0;
    // Writing 0x6C to register 0x81 of PHY 0 sends 0x6081006C. The viewport is not touched when
    // the check has already failed.
    if (e == HSU_HAL_ERR_NONE &&
        !viewport_access(core, phy << 24 | (reg & 0xFFu) << 16 | (value & 0xFFu) | kViewportWrite, &v))
        e = HSU_HAL_ERR_PHY_TIMEOUT;
    if (e != HSU_HAL_ERR_NONE) set_error(core, e);
    return e;
}

void reset() { memset(&g, 0, sizeof g); }

void install_version(uint32_t version) {
    // The shared table is overwritten in place; base, error and PHY state keep what init gave
    // them.
    build_ops(version, &g.ops);
    g.core[0].ops = &g.ops;
}

}  // namespace hsu_hal

using hsu_hal::g;

extern "C" {

int hsu_hal_init(void) {
    // A repeated call keeps the PHY states and errors gathered since the first one.
    if (g.initialised) return 1;
    for (uint8_t i = 0; i < HSU_HAL_MAX_CORES; ++i) {
        hsu_hal_core &c = g.core[i];
        c.ops = nullptr;
        c.phy_states = &g.phy_state[i];
        c.phy_count = 0;
        c.base = hsu_hal::kCoreBases[i];
        c.error = c.base == 0 ? HSU_HAL_ERR_NOT_SUPPORTED : HSU_HAL_ERR_NONE;
    }
    // One core in use, with one PHY in state 0.
    hsu_hal::build_ops(HSU_HAL_VERSION, &g.ops);
    // Cores 1 and 2 keep a null table, which is what makes the dispatcher refuse them.
    g.core[0].ops = &g.ops;
    g.core[0].phy_count = 1;
    g.phy_state[0] = 0;
    g.initialised = true;
    return 1;
}

// Runs the start slot on each core that has a table, then drops the flag so that the next init
// rebuilds the records.
void hsu_hal_stop_all(void) {
    for (uint8_t i = 0; i < HSU_HAL_MAX_CORES; ++i)
        if (g.core[i].ops != nullptr) hsu_hal_op(HSU_HAL_START, i, 0, 0, 0);
    g.initialised = false;
}

uint32_t hsu_hal_version(uint8_t core) {
    const hsu_hal_core &c = hsu_hal::core_at(core);
    return c.ops ? c.ops->version : 0;
}

uint8_t hsu_hal_phy_count(uint8_t core) { return hsu_hal::core_at(core).phy_count; }

// The pointer is into the live state: what a caller stores through it decides whether `phy_check`
// lets later accesses through.
uint16_t *hsu_hal_phy_state(uint8_t core, uint8_t n) {
    hsu_hal_core &c = hsu_hal::core_at(core);
    if (n >= c.phy_count) {
        c.error = HSU_HAL_ERR_PHY_INDEX;
        return nullptr;
    }
    return &c.phy_states[n];
}

uint8_t hsu_hal_error(uint8_t core) { return hsu_hal::core_at(core).error; }

uint8_t hsu_hal_read8(uint8_t core, uint32_t offset) { return in_byte(hsu_hal::address(core, offset)); }
uint16_t hsu_hal_read16(uint8_t core, uint32_t offset) { return in_word(hsu_hal::address(core, offset)); }
uint32_t hsu_hal_read32(uint8_t core, uint32_t offset) { return in_dword(hsu_hal::address(core, offset)); }

void hsu_hal_write8(uint8_t core, uint32_t offset, uint8_t value) {
    out_byte(hsu_hal::address(core, offset), value);
}
void hsu_hal_write16(uint8_t core, uint32_t offset, uint16_t value) {
    out_word(hsu_hal::address(core, offset), value);
}
void hsu_hal_write32(uint8_t core, uint32_t offset, uint32_t value) {
    out_dword(hsu_hal::address(core, offset), value);
}

uint32_t hsu_hal_read_masked(uint8_t core, uint32_t offset, uint32_t mask) {
    return hsu_hal_read32(core, offset) & mask;
}

// An interrupt handler writing the same register between the read and the
// write would be undone: the update runs with interrupts off.
void hsu_hal_write_field(uint8_t core, uint32_t offset, uint32_t mask, uint32_t value) {
    const uint32_t addr = hsu_hal::address(core, offset);
    zvrt::IntLock lock;
    // The value is ORed in unmasked, so callers must shift and mask it themselves; bits outside
    // the mask would be set in the register too.
    out_dword(addr, (in_dword(addr) & ~mask) | value);
}

void hsu_hal_set_bits(uint8_t core, uint32_t offset, uint32_t mask) {
    hsu_hal_write_field(core, offset, mask, mask);
}

void hsu_hal_clear_bits(uint8_t core, uint32_t offset, uint32_t mask) {
    hsu_hal_write_field(core, offset, mask, 0);
}

uint32_t hsu_hal_op(uint32_t slot, uint8_t core, uint32_t a1, uint32_t a2, uint32_t a3) {
    const hsu_hal_core &c = hsu_hal::core_at(core);
    if (c.ops == nullptr || slot == 0 || slot > HSU_HAL_OPS_SLOTS) {
        hsu_hal::set_error(core, HSU_HAL_ERR_NOT_SUPPORTED);
        return 0;
    }
    // Slots are numbered from 1, the array from 0.
    return c.ops->slot[slot - 1](core, a1, a2, a3);
}

uint8_t hsu_hal_phy_read(uint8_t core, uint8_t phy, uint8_t reg, uint8_t *out) {
    // Tested here because the dispatcher answers 0 for a missing table, which would decode as
    // success with byte 0.
    if (hsu_hal::core_at(core).ops == nullptr) {
        hsu_hal::set_error(core, HSU_HAL_ERR_NOT_SUPPORTED);
        return HSU_HAL_ERR_NOT_SUPPORTED;
    }
    uint32_t r = hsu_hal_op(HSU_HAL_PHY_READ, core, phy, reg, 0);
    const uint8_t e = uint8_t(r >> 8);
    // `*out` is written only on success, and a null `out` just drops the byte.
    if (e == HSU_HAL_ERR_NONE && out != nullptr) *out = uint8_t(r);
    return e;
}

uint8_t hsu_hal_phy_write(uint8_t core, uint8_t phy, uint8_t reg, uint8_t value) {
    if (hsu_hal::core_at(core).ops == nullptr) {
        hsu_hal::set_error(core, HSU_HAL_ERR_NOT_SUPPORTED);
        return HSU_HAL_ERR_NOT_SUPPORTED;
    }
    return uint8_t(hsu_hal_op(HSU_HAL_PHY_WRITE, core, phy, reg, value));
}

}  // extern "C"
