// hsu_conf_sel_nv, the USB settings: one item file per setting under /nv/item_files/hsusb/
// (the value's low bytes, little-endian), and the list file that names them.
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "efs.h"
#include "err.h"
#include "hsu_conf_sel_internal.h"
#include "msg.h"

namespace hsu_conf_sel {
namespace {

// Default for three rows. For device_composition, whose file is one byte, a stored value reaches
// at most 255, so this default cannot be mistaken for a value read from the file.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// Columns are index, path, default, value and file size in bytes. The index must equal the
// position, because the HSU_NV_* numbers are used directly as subscripts. The value column is only
// a start value that loading replaces.
constexpr NvRow kRows[HSU_NV_ROWS] = {
    {0, "/nv/item_files/hsusb/usb_core_select", 0, 0, 1},
    {1, "/nv/item_files/hsusb/hide_ftl", 0, 0, 1},
    {2, "/nv/item_files/hsusb/remote_wakeup_delay", 0, 0, 4},
    {3, "/nv/item_files/hsusb/disable_lpm", 0, 0, 1},
    {4, "/nv/item_files/hsusb/reconnect_on_reset_during_suspend", 0, 0, 1},
    {5, "/nv/item_files/hsusb/disable_sleep_voting", 1, 0, 1},
    {6, "/nv/item_files/hsusb/phy_config", kAll, 0, 4},
    {7, "/nv/item_files/hsusb/device_composition", kAll, 0, 1},
    {8, "/nv/item_files/hsusb/ldo_power_collapse", 1, 0, 1},
    {9, "/nv/item_files/hsusb/gpio_remote_wakeup_timeout", 0, 0, 4},
    {10, "/nv/item_files/hsusb/aggressive_ep0_error_capturing", 0, 0, 1},
    {11, "/nv/item_files/hsusb/disable_a2_pc_for_suspend", 0, 0, 1},
    {12, "/nv/item_files/hsusb/a2_pc_debounce_time_for_suspend", kAll, 0, 4},
    {13, "/nv/item_files/hsusb/ahb2ahb_bypass", 0, 0, 1},
    {14, "/nv/item_files/hsusb/ignore_dtr_drop", 0, 0, 1},
    {15, "/nv/item_files/hsusb/performance_settings", 1, 0, 1},
    {16, "/nv/item_files/hsusb/ul_bam_bypass", 1, 0, 1},
    {17, "/nv/item_files/hsusb/ecm_rx_dsm_item_size", 16384, 0, 4},
    {18, "/nv/item_files/hsusb/ecm_rx_dsm_item_cnt", 25, 0, 4},
    {19, "/nv/item_files/hsusb/ecm_rx_timeout_ms", 0, 0, 4},
    {20, "/nv/item_files/hsusb/dun_log_enabled", 0, 0, 4},
    {21, "/nv/item_files/hsusb/audio_self_loopback_enabled", 0, 0, 1},
    {22, "/nv/item_files/hsusb/compliance_test_mode_enabled", 0, 0, 1},
    {23, "/nv/item_files/hsusb/ss_phy_disabled", 0, 0, 1},
};

// Points into the live state, not into kRows, so callers see loaded values and defaults that were
// adjusted for the board.
NvRow *row_of(uint32_t r) { return r < HSU_NV_ROWS ? &state().nv[r] : nullptr; }

// The value of a row whose file cannot be read is its default.
void load(uint32_t r) {
    // A failed read has either left the value alone or already cleared it to 0, so the default has
    // to be put in afterwards.
    if (hsu_conf_sel_nv_read(r) == 0) state().nv[r].value = state().nv[r].default_value;
}

// The length must not exceed HSU_NV_LIST_FILE_MAX, the size of the buffer the old file is read
// back into.
void put_list_file(uint32_t number, const char *text, uint32_t length) {
    char name[64];
    snprintf(name, sizeof name, "%s%d.%s", HSU_NV_LIST_DIR, int(number), "conf");
    char back[HSU_NV_LIST_FILE_MAX];
    if (efs_get(name, back, length) == int(length)) return;   // already there, of that length
    if (efs_put(name, text, length, EFS_O_CREAT | EFS_O_AUTODIR, 0777) != 0) ERR_FATAL(number, length, 0);
}

// The list files: every path and a newline, at most 1,024 bytes a file.
void write_list_files() {
    char buf[HSU_NV_LIST_FILE_MAX];
    uint32_t used = 0, number = 0;
    for (const NvRow &r : kRows) {
        const uint32_t line = uint32_t(strlen(r.path)) + 1;
        // A path longer than the whole buffer would not fit even after a flush.
        if (line > sizeof buf) ERR_FATAL(r.index, line, 0);
        // Flushing before the line that would not fit keeps a path from being split over two
        // files. The present 24 lines take 995 bytes, so only number 0 is written.
        if (used + line > sizeof buf) {
            put_list_file(number++, buf, used);
            used = 0;
        }
        // Copies the path without its terminating zero; the newline takes that place.
        memcpy(buf + used, r.path, line - 1);
        buf[used + line - 1] = '\n';
        used += line;
    }
    if (used != 0) put_list_file(number, buf, used);
}

}  // namespace
}  // namespace hsu_conf_sel

using hsu_conf_sel::state;

extern "C" {

// Platform detection must come first, since no_settings_files and flags[2] are read here. A
// repeated call starts again from kRows and drops values held in memory.
void hsu_conf_sel_nv_init(void) {
    hsu_conf_sel::State &s = state();
    for (uint32_t r = 0; r < HSU_NV_ROWS; ++r) {
        s.nv[r] = hsu_conf_sel::kRows[r];
        // Reading and writing go through four-byte buffers, so a larger size would run past them.
        if (s.nv[r].index != r || s.nv[r].size > 4) ERR_FATAL(r, s.nv[r].size, 0);
    }
    if (s.platform.no_settings_files == 0) hsu_conf_sel::write_list_files();
    for (uint32_t r = 0; r < HSU_NV_ROWS; ++r) {
        switch (r) {
        // This row takes its default without looking at the file.
        case HSU_NV_CORE_SELECT: s.nv[r].value = s.nv[r].default_value; break;
        case HSU_NV_DISABLE_LPM:
            hsu_conf_sel::load(r);
            // The setting is a disable flag, so the sense is inverted: 0 gives true, any other
            // value false.
            s.lpm_enabled = s.nv[r].value == 0;
            break;
        case HSU_NV_IGNORE_DTR_DROP:
            // Kept for the primary core, which is always the current one here.
            hsu_conf_sel::load(r);
            break;
        case HSU_NV_SS_PHY_DISABLED:
            // Raised before the load, so the board's 1 applies only when no file can be read; a
            // stored 0 still wins.
            if (s.platform.flags[2] != 0) s.nv[r].default_value = 1;
            hsu_conf_sel::load(r);
            break;
        default: hsu_conf_sel::load(r); break;
        }
    }
}

// Served from the constant table, so it works before hsu_conf_sel_nv_init has run.
const char *hsu_conf_sel_nv_path(uint32_t row) { return row < HSU_NV_ROWS ? hsu_conf_sel::kRows[row].path : nullptr; }

uint32_t hsu_conf_sel_nv_default(uint32_t row) {
    const hsu_conf_sel::NvRow *r = hsu_conf_sel::row_of(row);
    return r != nullptr ? r->default_value : 0;
}

uint32_t hsu_conf_sel_nv_value(uint32_t row) {
    const hsu_conf_sel::NvRow *r = hsu_conf_sel::row_of(row);
    return r != nullptr ? r->value : 0;
}

int hsu_conf_sel_nv_write(uint32_t row, uint32_t value) {
    const hsu_conf_sel::NvRow *r = hsu_conf_sel::row_of(row);
    if (r == nullptr) return 0;
    uint8_t bytes[4];
    le32_put(bytes, value);
    // Little-endian order puts the low bytes first, so cutting at the row's size keeps them:
    // 0x01020304 in a one-byte row stores 04.
    return efs_put(r->path, bytes, r->size, EFS_O_CREAT | EFS_O_AUTODIR, 0777) == 0 ? 1 : 0;
}

int hsu_conf_sel_nv_read(uint32_t row) {
    hsu_conf_sel::NvRow *r = hsu_conf_sel::row_of(row);
    if (r == nullptr || state().platform.no_settings_files != 0) return 0;
    // From here a failure leaves 0 in memory, not the earlier value. Callers that want the default
    // must restore it, as load does.
    r->value = 0;
    uint8_t bytes[4] = {};
    if (efs_get(r->path, bytes, r->size) != int(r->size)) return 0;
    r->value = le32_get(bytes);   // the bytes past the file's size stay 0
    return 1;
}

int hsu_conf_sel_lpm_enabled(void) { return state().lpm_enabled ? 1 : 0; }

}  // extern "C"
