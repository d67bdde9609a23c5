// Composition selection and the USB settings: the choice of the composition
// from the setting, the boot option and the board's default; the instance
// numbers; the settings files and their list file.
#include "hsu_conf_sel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "smem_test_chip.h"

namespace {

// The file behind HSU_NV_DEVICE_COMPOSITION; it holds the selection in one byte.
constexpr char kComposition[] = "/nv/item_files/hsusb/device_composition";

// The start-up's steps up to the composition, on a chip with its fuses.
void boot_selection(uint32_t boot_option, const std::function<void()> &before,
                    const std::function<void()> &after) {
    smem_test::Options o;
    o.boot_option = boot_option;
    smem_test::run(o, [&](smem_test::Chip &) {
        // Comes ahead of before(), so that the files a test puts there are still present when the
        // settings are loaded.
        efs_pending_reset();
        before();
        // The order matters: the settings depend on the detected platform, and the choice of
        // composition depends on the loaded setting.
        hsu_conf_sel_detect_platform();
        hsu_conf_sel_nv_init();
        hsu_conf_sel_choose_composition();
        // The checks run inside the chip's run, straight after the start-up steps, so they see the
        // state and files those steps left.
        after();
    });
}

// A missing file and one that does not give exactly size bytes both come back as an empty vector,
// so a comparison with the expected bytes fails cleanly.
std::vector<uint8_t> file(const char *path, uint32_t size) {
    std::vector<uint8_t> b(size);
    if (efs_get(path, b.data(), size) != int(size)) return {};
    return b;
}

// ASSERT_EQ returns from this helper only; the calling test goes on and is marked as failed.
void put_byte(const char *path, uint8_t v) { ASSERT_EQ(efs_put(path, &v, 1, EFS_O_CREAT, 0777), 0); }

// Drops the zero slots, leaving the functions in row order.
std::vector<uint8_t> codes(const hsu_composition_row *r) {
    std::vector<uint8_t> c;
    for (uint8_t x : r->codes)
        if (x != 0) c.push_back(x);
    return c;
}

TEST(HsuConfSel, TheCompositionComesFromTheSettingTheBootOptionOrTheBoardsDefault) {
    // Selections 79 and 84 belong to valid rows (6 and 60) and are still replaced, whereas 3
    // belongs to no row. The last case shows that an acceptable stored selection wins over boot
    // option 1, which alone would give 66.
    struct Case {
        const char *what;
        int file;              // -1: no file
        uint32_t boot_option;
        uint32_t row;          // position in the table
        uint8_t file_after;
    } const cases[] = {
        {"no file: the production board's default", -1, 0, 54, 69},
        {"no file, boot option 1", -1, 1, 52, 66},
        {"a boot option other than 1 keeps the default", -1, 2, 54, 69},
        {"79 is always replaced", 79, 0, 54, 69},
        {"84 is always replaced", 84, 0, 54, 69},
        {"a value no row has is replaced", 3, 0, 54, 69},
        {"5 is DIAG, MODEM", 5, 0, 4, 5},
        {"69 from a one-byte file", 69, 1, 54, 69},
    };
    for (const Case &c : cases) {
        boot_selection(
            c.boot_option, [&] { if (c.file >= 0) put_byte(kComposition, uint8_t(c.file)); },
            [&] {
                const hsu_composition_row *r = hsu_conf_sel_current();
                ASSERT_NE(r, nullptr) << c.what;
                // Compares addresses: the current composition must be the table's own entry, not
                // an equal copy.
                EXPECT_EQ(r, &hsu_composition_table[c.row]) << c.what;
                // The choice is also written back, so a start without a file leaves one behind,
                // holding 69 on the production board.
                EXPECT_EQ(file(kComposition, 1), std::vector<uint8_t>{c.file_after}) << c.what;
                // The value in memory has to follow the correction too, or it would disagree with
                // the file until the next start.
                EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_DEVICE_COMPOSITION), c.file_after) << c.what;
            });
    }
    boot_selection(0, [] {}, [] {
        // The functions of row 54, the default that a start with no file and boot option 0 arrives
        // at.
        const std::vector<uint8_t> want = {HSU_FUNC_DIAG, HSU_FUNC_TRACE, HSU_FUNC_MODEM, HSU_FUNC_NET1};
        EXPECT_EQ(codes(hsu_conf_sel_current()), want);
        EXPECT_EQ(hsu_conf_sel_current()->selection, 69);
        EXPECT_EQ(hsu_conf_sel_trace_present(), 1);
        EXPECT_EQ(hsu_conf_sel_is_std_ecm_comp(), 0);
    });
    boot_selection(0, [] { put_byte(kComposition, 5); }, [] {
        EXPECT_EQ(codes(hsu_conf_sel_current()), (std::vector<uint8_t>{HSU_FUNC_DIAG, HSU_FUNC_MODEM}));
    });
}

TEST(HsuConfSel, InstancesAreNumberedInRowOrderWithinEachClass) {
    // Row 28 (selection 42): DIAG, SER5, SER4, MODEM, F13, NET1..NET4.
    boot_selection(0, [] { put_byte(kComposition, 42); }, [] {
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_DIAG), 0);
        // Numbering follows the place in the row, so SER5 comes before SER4. DIAG is a serial
        // function as well and takes instance 0.
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_SER5), 1);
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_SER4), 2);
        // A valid code that the current row lacks gives HSU_INSTANCE_NONE; it is not an error.
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_SER3), HSU_INSTANCE_NONE);
        // NET1 + 3 is NET4, the fourth network function. Network instances start again from 0,
        // whatever the serial and modem counts are.
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_NET1 + 3), 3);
        // The reverse lookup. The second argument picks the class by its first function code.
        EXPECT_EQ(hsu_conf_sel_func_code_of_instance(1, HSU_FUNC_FIRST_SERIAL), HSU_FUNC_SER5);
        EXPECT_EQ(hsu_conf_sel_func_code_of_instance(1, HSU_FUNC_FIRST_MODEM), HSU_FUNC_F13);
        // The row has three serial functions, so instance 9 finds nothing and gives 0.
        EXPECT_EQ(hsu_conf_sel_func_code_of_instance(9, HSU_FUNC_FIRST_SERIAL), 0);
        // 3 is not the first code of a class, so no class is picked and the answer is 0.
        EXPECT_EQ(hsu_conf_sel_func_code_of_instance(0, 3), 0);
        EXPECT_EQ(hsu_conf_sel_num_data_net_instances(), 4u);
    });
    // Row 15 (selection 29) passes the count check: F13 is modem instance 1.
    boot_selection(0, [] { put_byte(kComposition, 29); }, [] {
        EXPECT_EQ(hsu_conf_sel_current(), &hsu_composition_table[15]);
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_MODEM), 0);
        EXPECT_EQ(hsu_conf_sel_get_instance(HSU_FUNC_F13), 1);
        EXPECT_EQ(hsu_conf_sel_modem_count(), 2);
    });
    // Row 40 (selection 54): IPCR carries no data calls.
    boot_selection(0, [] { put_byte(kComposition, 54); }, [] {
        // The row's network count is 3, from NET1, NET2 and IPCR, but only the first two are
        // counted here.
        EXPECT_EQ(hsu_conf_sel_num_data_net_instances(), 2u);
        // Takes a network instance, not a function code: instance 2 is IPCR and instance 1 is
        // NET2.
        EXPECT_TRUE(hsu_conf_sel_is_netb_or_ipcr(2));
        EXPECT_FALSE(hsu_conf_sel_is_netb_or_ipcr(1));
    });
    // Selection 15 is the standard-ECM composition; 40 shares notifications.
    boot_selection(0, [] { put_byte(kComposition, 15); }, [] { EXPECT_EQ(hsu_conf_sel_is_std_ecm_comp(), 1); });
    boot_selection(0, [] { put_byte(kComposition, 40); },
                   [] { EXPECT_EQ(hsu_conf_sel_use_shared_notification(), 1); });
}

TEST(HsuConfSelDeathTest, ACodeOutsideTheMapIsFatal) {
    // The death test runs its statement in a child process, so the fatal error ends only the
    // child. The start-up is part of the statement, so the lookup meets a chosen composition. The
    // pattern must appear in the child's error output.
    EXPECT_DEATH(boot_selection(0, [] {}, [] { hsu_conf_sel_get_instance(30); }), "hsu_conf_sel");
    // 0 marks an empty code slot and is refused like a code above the range.
    EXPECT_DEATH(boot_selection(0, [] {}, [] { hsu_conf_sel_get_instance(0); }), "hsu_conf_sel");
}

TEST(HsuConfSel, EveryValidRowsCountsMatchItsCodesAndProductIdsAreDistinctButForTheSecondProductLine) {
    for (uint32_t i = 0; i < HSU_COMP_ROWS; ++i) {
        const hsu_composition_row &r = hsu_composition_table[i];
        // Row 3 has a type 11 count but no codes, and the last two rows are blank.
        if (!r.valid) continue;
        uint32_t n[3] = {};
        // Sorts a code into serial (2 to 9), modem (11 to 13) or network (the rest). An empty slot
        // lands in the last group but adds 0. Row 41 gives 5, 2 and 3.
        for (uint8_t c : r.codes) n[c >= 2 && c <= 9 ? 0 : c >= 11 && c <= 13 ? 1 : 2] += c != 0;
        EXPECT_EQ(n[0], r.counts[HSU_COUNT_SERIAL]) << i;
        EXPECT_EQ(n[1], r.counts[HSU_COUNT_MODEM]) << i;
        EXPECT_EQ(n[2], r.counts[HSU_COUNT_NETWORK]) << i;
        // Looking only at earlier rows compares each pair once and never a row with itself.
        for (uint32_t j = 0; j < i; ++j) {
            if (!hsu_composition_table[j].valid) continue;
            // Rows 21 and 39 are the two of kind 6, and the only pair expected to share a product
            // id.
            const bool shared = (i == 39 && j == 21);
            EXPECT_EQ(r.product_id == hsu_composition_table[j].product_id, shared) << i << " " << j;
        }
    }
    uint32_t valid = 0;
    for (const hsu_composition_row &r : hsu_composition_table) valid += r.valid;
    // 64 entries less row 3 and the two blank ones.
    EXPECT_EQ(valid, 61u);
}

TEST(HsuConfSel, LookupsFindRowsTheStartUpWouldRefuse) {
    boot_selection(0, [] {}, [] {
        // The lookup still finds selection 79, although the start-up replaces it when it is
        // stored.
        EXPECT_EQ(hsu_conf_sel_comp_utils_row_by_sel(79), &hsu_composition_table[6]);
        EXPECT_EQ(hsu_conf_sel_comp_utils_row_by_sel(255), nullptr);   // row 3 is not valid
        // The lookup by product id, unlike the other two, also returns a row that is not valid.
        EXPECT_EQ(hsu_conf_sel_comp_utils_row_by_pid(hsu_composition_table[3].product_id), &hsu_composition_table[3]);
        EXPECT_EQ(hsu_conf_sel_comp_utils_row_by_index(5), &hsu_composition_table[5]);
        EXPECT_EQ(hsu_conf_sel_comp_utils_row_by_index(3), nullptr);
        // The highest index in the table is 63.
        EXPECT_EQ(hsu_conf_sel_comp_utils_row_by_index(64), nullptr);
        EXPECT_EQ(hsu_conf_sel_port_to_func_code(0x20F), HSU_FUNC_SER4);
        EXPECT_EQ(hsu_conf_sel_port_to_func_code(0x307), 0);
        // The default selection value 300 is refused; 254 is taken.
        EXPECT_EQ(hsu_conf_sel_comp_utils_update_default_comp_nv_value(300), 0);
        // The refused value leaves the earlier default, 69, in place.
        EXPECT_EQ(hsu_conf_sel_comp_utils_default_sel(), 69u);
        EXPECT_EQ(hsu_conf_sel_comp_utils_update_default_comp_nv_value(254), 1);
        // 254 is accepted although no row has that selection, so this call does not look the value
        // up in the table.
        EXPECT_EQ(hsu_conf_sel_comp_utils_default_sel(), 254u);
        // Choosing by product id stores the row's selection for the next start.
        hsu_conf_sel_select_by_pid(hsu_composition_table[26].product_id);
        // Row 26 has selection 40.
        EXPECT_EQ(file(kComposition, 1), std::vector<uint8_t>{40});
    });
}

TEST(HsuConfSelNv, WithNoFilesEveryValueIsItsDefaultAndTheListFileIsWrittenOnce) {
    // The list files are numbered from 0, and all the paths fit in the first.
    const char *list = "/nv/item_files/conf/hsusb0.conf";
    boot_selection(0, [] {}, [&] {
        for (uint32_t r = 0; r < HSU_NV_ROWS; ++r) {
            if (r == HSU_NV_DEVICE_COMPOSITION) continue;   // the selection corrected it
            EXPECT_EQ(hsu_conf_sel_nv_value(r), hsu_conf_sel_nv_default(r)) << r;
        }
        EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_SIZE), 16384u);
        EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_PHY_CONFIG), 0xFFFFFFFFu);
        // disable_lpm defaults to 0, which means enabled.
        EXPECT_EQ(hsu_conf_sel_lpm_enabled(), 1);
        std::vector<uint8_t> text = file(list, 995);
        // Has to stop here on a mismatch, since size() - 37 below would wrap around on an empty
        // string.
        ASSERT_EQ(text.size(), 995u);
        std::string s(text.begin(), text.end());
        // The first and last rows of the settings table both make lines of 37 characters, newline
        // included, which pins the order and the final newline.
        EXPECT_EQ(s.substr(0, 37), "/nv/item_files/hsusb/usb_core_select\n");
        EXPECT_EQ(s.substr(s.size() - 37), "/nv/item_files/hsusb/ss_phy_disabled\n");
        // The next start finds a file of that length and leaves it alone.
        std::vector<uint8_t> marked(995, 'x');
        ASSERT_EQ(efs_put(list, marked.data(), 995, 0, 0), 0);
        hsu_conf_sel_nv_init();
        // The same length with other contents shows that only the length decides whether the file
        // is rewritten.
        EXPECT_EQ(file(list, 995), marked);
        // One of another length is written again.
        ASSERT_EQ(efs_put(list, "short", 5, 0, 0), 0);
        hsu_conf_sel_nv_init();
        EXPECT_EQ(file(list, 995), text);
    });
}

TEST(HsuConfSelNv, AFileReplacesOnlyItsOwnBytesOfTheValue) {
    boot_selection(0, [] {
        // Little-endian 0x00000500. The default is all ones, so the exact value expected below
        // shows that no default bits remain.
        const uint8_t phy[4] = {0, 5, 0, 0};
        ASSERT_EQ(efs_put("/nv/item_files/hsusb/phy_config", phy, 4, EFS_O_CREAT, 0777), 0);
        put_byte("/nv/item_files/hsusb/disable_lpm", 1);
        // A file of the wrong size is not read: the default holds.
        ASSERT_EQ(efs_put("/nv/item_files/hsusb/performance_settings", "\0\0", 2, EFS_O_CREAT, 0777), 0);
    }, [] {
        EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_PHY_CONFIG), 0x00000500u);
        EXPECT_EQ(hsu_conf_sel_lpm_enabled(), 0);
        // Both stored bytes are 0, so reading 1 proves that the default was used and not the start
        // of the file.
        EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_PERFORMANCE_SETTINGS), 1u);
        // A write stores the row's size in bytes and leaves the value in memory.
        EXPECT_EQ(hsu_conf_sel_nv_write(HSU_NV_ECM_RX_TIMEOUT_MS, 0x01020304u), 1);
        EXPECT_EQ(file("/nv/item_files/hsusb/ecm_rx_timeout_ms", 4), (std::vector<uint8_t>{4, 3, 2, 1}));
        // Still the default; only the read below brings the stored value into memory.
        EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_ECM_RX_TIMEOUT_MS), 0u);
        EXPECT_EQ(hsu_conf_sel_nv_read(HSU_NV_ECM_RX_TIMEOUT_MS), 1);
        EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_ECM_RX_TIMEOUT_MS), 0x01020304u);
    });
}

}  // namespace
