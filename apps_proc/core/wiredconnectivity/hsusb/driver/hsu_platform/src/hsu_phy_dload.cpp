// The PHY's tuning registers from the "phy_config" setting, and the product
// id and serial number handed to the boot loader for download mode.
#include <cstring>
#include <initializer_list>

#include "err.h"
#include "hsu_conf_sel.h"
#include "hsu_hal.h"
#include "hsu_log.h"
#include "hsu_platform.h"
#include "hw_io.h"

namespace {

// A tuning register: the bits kept and the fields written, each {shift,
// width}, in the order of the values given.
struct Field {
    uint8_t shift, width;
};
struct Tuning {
    uint8_t reg;
    uint8_t keep;
    Field fields[4];
    uint8_t count;
};
constexpr Tuning k80 = {0x80, 0x88, {{4, 3}, {0, 3}}, 2};
constexpr Tuning k81 = {0x81, 0x80, {{4, 3}, {0, 4}}, 2};
constexpr Tuning k82 = {0x82, 0x80, {{6, 1}, {4, 2}, {2, 2}, {0, 2}}, 4};
constexpr Tuning k83 = {0x83, 0xC0, {{4, 2}, {0, 4}}, 2};

// A read-modify-write of one PHY register: what hsu_phy_utils_read,
// hsu_phy_utils_update and hsu_phy_utils_write do, folded into one.
void write_tuning(const Tuning &t, std::initializer_list<uint8_t> values) {
    uint8_t old = 0;
    if (hsu_hal_phy_read(0, 0, t.reg, &old) != HSU_HAL_ERR_NONE) ERR_FATAL(t.reg, 0, 0);
    uint8_t v = old & t.keep;
    uint32_t i = 0;
    for (uint8_t x : values) {
        const Field f = t.fields[i++];
        v |= uint8_t((x & ((1u << f.width) - 1u)) << f.shift);
    }
    if (hsu_hal_phy_write(0, 0, t.reg, v) != HSU_HAL_ERR_NONE) ERR_FATAL(t.reg, v, 0);
}

struct Dload {
    uint16_t pid;
    uint32_t pid_marker;
    char serial[HSU_BOOT_DLOAD_SERIAL_LEN];
    uint32_t serial_marker;
    bool skip_serial;
};
Dload g_dload = {0, 0, "1234567890ABCDEF", 0, true};

// The core control block's hold on the controller's BAM side: bit 0 keeps
// the data-buffer manager off the BAM while the BAM resets.
constexpr uint32_t kBamCtrl = 0x1F0u;
constexpr uint32_t kBamHold = 1u;

// The record the boot loader reads.
constexpr uint32_t kPidOffset = 0, kSerialOffset = 4, kPidMarkerOffset = 132, kSerialMarkerOffset = 136;

}  // namespace

extern "C" {

void hsu_phy_utils_config_phy(uint32_t core, int reload) {
    if (core != 0) return;   // only the current core
    if (reload) hsu_conf_sel_nv_read(HSU_NV_PHY_CONFIG);
    const uint32_t cfg = hsu_conf_sel_nv_value(HSU_NV_PHY_CONFIG);
    const uint8_t b0 = uint8_t(cfg), b1 = uint8_t(cfg >> 8), b2 = uint8_t(cfg >> 16), b3 = uint8_t(cfg >> 24);
    write_tuning(k80, {4, 4});
    write_tuning(k81, {6, 8});
    write_tuning(k83, {1, 3});
    if (cfg == 0) write_tuning(k82, {0, 2, 1, 0});
    else write_tuning(k82, {uint8_t(b0 != 0 ? b1 : 0), uint8_t(b2 != 0 ? b3 : 2), 1, 0});
    HSU_ULOG(HSU_LOG_BUS, "phy_config 0x%08X", cfg);
}

void hsu_boot_dload_set_pid(uint16_t product_id) {
    g_dload.pid = product_id;
    g_dload.pid_marker = HSU_BOOT_DLOAD_PID_MARKER;
}

void hsu_boot_dload_set_serial(const char *text) {
    std::memset(g_dload.serial, 0, sizeof g_dload.serial);
    if (text != nullptr) std::memcpy(g_dload.serial, text, strnlen(text, sizeof g_dload.serial));
    g_dload.serial_marker = HSU_BOOT_DLOAD_SERIAL_MARKER;
    g_dload.skip_serial = false;
}

void hsu_boot_dload_set_skip_serial(int skip) { g_dload.skip_serial = skip != 0; }

void hsu_boot_dload_copy_to_record(void) {
    const uint32_t r = HSU_BOOT_DLOAD_RECORD;
    out_dword(r + kPidOffset, g_dload.pid);
    out_dword(r + kPidMarkerOffset, g_dload.pid_marker);
    if (g_dload.skip_serial) return;
    for (uint32_t i = 0; i < HSU_BOOT_DLOAD_SERIAL_LEN; i += 4) {
        uint32_t w = 0;
        std::memcpy(&w, g_dload.serial + i, 4);
        out_dword(r + kSerialOffset + i, w);
    }
    out_dword(r + kSerialMarkerOffset, g_dload.serial_marker);
}

void hsu_phy_utils_disable_BAM(uint32_t core) {
    if (core == 0) hsu_hal_set_bits(0, kBamCtrl, kBamHold);
}

void hsu_phy_utils_enable_BAM(uint32_t core) {
    if (core == 0) hsu_hal_clear_bits(0, kBamCtrl, kBamHold);
}

uint32_t hsu_boot_dload_get_record(void) { return HSU_BOOT_DLOAD_RECORD; }

}  // extern "C"
