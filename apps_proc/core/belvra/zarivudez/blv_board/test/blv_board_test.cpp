// The board profile, the selections and the board version over a real
// firmware environment and flash-partition interface on the NAND model.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "blv_board.h"
#include "blv_board_testing.h"
#include "blv_reset.h"
#include "blv_uart_testing.h"
#include "flash_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "scm.h"
#include "scm_testing.h"
#include "sim_nand.h"

namespace {

// A chip whose "apps" partition has apps_blocks physical blocks (the
// project's layout when not given).
template <typename F>
void with_board(F body, std::optional<uint32_t> apps_blocks = std::nullopt) {
    flash_testing::Options o;
    if (apps_blocks) {
        std::vector<sim_nand::Partition> parts = sim_nand::project_partitions();
        for (sim_nand::Partition &p : parts)
            if (std::strcmp(p.name, "apps") == 0) p.length = *apps_blocks;
        // Only the length of "apps" differs from the project's table, and without apps_blocks the
        // options keep their default.
        o.item9 = sim_nand::table_bytes(parts);
    }
    flash_testing::run(o, [&](flash_testing::Fixture &) {
        // The caches live in the process, not on the simulated chip, so they are dropped before
        // the environment is opened and again after the body. Otherwise one case would answer with
        // the values of the chip before it.
        fw_env_testing_forget();
        blv_board_testing_reboot();
        blv_uart_pending_clear();
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        body();
        blv_board_testing_reboot();
        fw_env_testing_forget();
        ftl_testing::forget();
    });
}

// ASSERT_EQ returns from set() alone: a failed write marks the test as failed, but the calling
// body runs on.
void set(const char *name, const char *value) { ASSERT_EQ(fw_setenv(name, value), 0) << name; }

TEST(BlvBoard, ASelectionIsOneOnlyForTheExactTextOne) {
    with_board([] {
        const struct {
            const char *text;
            int selection;
        } cases[] = {{"1", 1}, {"01", 0}, {"1 ", 0}, {"0", 0}, {"", 0}, {"2", 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            set("boot_select", c.text);
            set("modem_select", c.text);
            // The _read forms go to the environment on each call, so all six texts can be checked
            // within one start.
            EXPECT_EQ(blv_boot_select_read(), c.selection);
            EXPECT_EQ(blv_modem_select_read(), c.selection);
        }
        // The cached form keeps what the start read.
        set("boot_select", "1");
        // The last text read above was "2", which gave 0. Getting 1 here therefore also shows that
        // the _read forms do not fill the cache; this first _get does.
        EXPECT_EQ(blv_boot_select_get(), 1);
        set("boot_select", "0");
        EXPECT_EQ(blv_boot_select_get(), 1);
    });
}

TEST(BlvBoard, TheProfileNamesTheBoardsFeatures) {
    // The board name must match as a whole: the known name with "_X" added has no feature at all.
    // With an empty name BLE and standalone are 1 and "profile_can" alone decides CAN.
    const struct {
        const char *bid, *profile_can;
        int can, ble, standalone;
    } cases[] = {
        {"KORVEX-512_SA_CAN_BLE", nullptr, 1, 1, 1},
        {"KORVEX-512_SA_noCAN_BLE", nullptr, 0, 1, 1},
        {"KORVEX-512_MB_BLE_DS", nullptr, 0, 1, 0},
        {"KORVEX-512_MB_BLE_DL", nullptr, 0, 1, 0},
        {"KORVEX-512_MB_Only", nullptr, 0, 0, 0},
        {"KORVEX-512_SA_CAN_BLE_X", nullptr, 0, 0, 0},
        {"", "0", 0, 1, 1},
        {"", "1", 1, 1, 1},
        {"", nullptr, 1, 1, 1},   // "profile_can" missing: -1, not 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bid) + " / " + (c.profile_can ? c.profile_can : "-"));
        // Each case gets a chip of its own, because the features are cached for the length of a
        // start.
        with_board([&] {
            set("bid", c.bid);
            // A null entry leaves the variable unset, which is a different case from "0": CAN is
            // then 1.
            if (c.profile_can) set("profile_can", c.profile_can);
            EXPECT_EQ(at_HwSupport(1), c.can);
            EXPECT_EQ(at_HwSupport(2), c.ble);
            EXPECT_EQ(at_HwSupport(1001), c.standalone);
            EXPECT_EQ(blv_board_profile_get(BLV_BOARD_STANDALONE), c.standalone);
            // Numbers that name no feature answer 0 whatever the board is.
            EXPECT_EQ(at_HwSupport(3), 0);
            EXPECT_EQ(blv_board_profile_get(4), 0);
        });
    }
}

TEST(BlvBoard, TheFeaturesAreReadOncePerStart) {
    with_board([] {
        set("bid", "KORVEX-512_MB_Only");
        EXPECT_EQ(blv_board_ble_get(), 0);
        set("bid", "KORVEX-512_MB_BLE_DS");
        EXPECT_EQ(blv_board_ble_get(), 0);
        // The profile call looks at "bid" anew and sees the BLE board, while the cached getter one
        // line up still answers 0 from the first name.
        EXPECT_EQ(blv_board_profile_get(BLV_BOARD_BLE), 1);
        blv_board_testing_reboot();
        EXPECT_EQ(blv_board_ble_get(), 1);
    });
}

// The partition interface keeps about 3 % of a partition's blocks in
// reserve: 33 physical blocks offer 31, 31 offer 29 and the project's 40
// offer 37.
TEST(BlvBoard, TheVersionFollowsTheEraseBlocksOfTheAppsPartition) {
    // The version hangs on exact block counts, not on a range: 32 physical blocks lie between the
    // two known sizes and still give -1.
    const struct {
        std::optional<uint32_t> physical;
        int version;
    } cases[] = {{std::nullopt, -1}, {33, 100}, {31, 200}, {32, -1}};
    for (const auto &c : cases) {
        // The 40 only labels the trace; with_board is given the empty optional itself and so keeps
        // the project's table.
        SCOPED_TRACE(c.physical.value_or(40));
        with_board([&] { EXPECT_EQ(blv_board_version_get(), c.version); }, c.physical);
    }
}

// No PMIC is started on this chip: the reset code cannot be programmed and
// the line names the type chosen; the crash download preference is set
// before the PMIC is asked.
TEST(BlvBoard, TheEnvironmentNamesTheResetType) {
    // The types are 0 for WARM, 1 for HARD and 2 for XVDD, as the expected text below spells them.
    // The download preference is 1 in just the WARM rows.
    const struct {
        const char *text;
        int type;
        uint32_t dload;
    } cases[] = {{nullptr, 1, 0}, {"dl", 0, 1}, {"warm", 0, 1}, {"hard", 1, 0},
                 {"xvdd", 2, 0}, {"WARM", 1, 0}, {"warm ", 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "missing");
        with_board([&] {
            scm_testing_forget();
            // Sends the preference to the scm model, where the last check of the case reads it
            // back.
            blv_reset_dload_pref_use(scm_dload_mode_set);
            if (c.text) set("reset_type", c.text);
            // The whole UART text is compared below, so whatever the set-up printed has to go
            // first.
            blv_uart_pending_clear();
            config_reset_type();
            EXPECT_EQ(std::string(blv_uart_pending_text()),
                      "blv_zv_reset_config_set " + std::string(c.type == 2 ? "XVDD" : c.type == 1 ? "HARD" : "WARM") +
                          "_RESET FAILED\n\rconfig_reset_type: config error with " + std::to_string(c.type) + "\n\r");
            EXPECT_EQ(scm_dload_mode_get(), c.dload);
        });
    }
}

// The first call answers a constant and the other two hand back their argument, so no board is set
// up.
TEST(BlvBoard, TheModuleCallsThatOnlyAnswer) {
    EXPECT_EQ(at_HFANeedStart(), 0);
    EXPECT_EQ(at_HFARTN(-7), -7);
    EXPECT_EQ(at_DisableInterrupts(12), 12);
}

}  // namespace
