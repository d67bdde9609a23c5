// Power lost while an apps image is written into the inactive slot and the
// selection flipped: a seeded campaign of cuts at programs and erases of the
// NAND. After each cut the next start must find an image in the slot the
// environment selects: the old one, or the new one whole.
#include <gtest/gtest.h>

#include <random>

#include "blv_fota.h"
#include "blv_fota_test_env.h"
#include "blv_board.h"
#include "fw_env.h"
#include "zv_power_cut.h"

namespace {

using namespace blv_fota_test;

// Each run is two chips and a child process; under the sanitizers fewer.
#ifdef ZV_SANITIZE
constexpr uint32_t kRuns = 6;
#else
constexpr uint32_t kRuns = 12;
#endif
constexpr uint32_t kSeed = 20261214;

Header apps(const char *version) {
    Header h;
    h.version = version;
    return h;
}

// The device as it left the factory: slot 0 holds the running image, the new
// one waits in the file system.
void base() {
    put_partition("apps", image(24, 1, apps("1-0-old")));
    put_file("/belvra_fw/apps.img", image(70, 2, apps("1-1-new")));
}

void work() {
    blv_flash_image("/belvra_fw/apps.img", blv_fota_target_partition(0));
    blv_upgrade_apps(nullptr);
}

TEST(BlvFlipPowerCut, EveryCutLeavesTheSelectedSlotBootable) {
    std::mt19937 rng(kSeed);
    uint32_t cuts = 0, old_slot = 0, new_slot = 0;
    for (uint32_t run = 0; run < kRuns; ++run) {
        const bool erase = rng() % 4 == 0;
        const zv_test::PowerCut cut{erase ? SimNandController::Cut::Erase : SimNandController::Cut::Program,
                                    uint32_t(erase ? 1 + rng() % 4 : 1 + rng() % 80), uint32_t(rng())};
        zv_test::FlashImage image;
        const zv_test::Outcome outcome = zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
            with_chip(
                [&](auto &) {
                    base();
                    cut.arm();
                    work();
                },
                path.c_str());
        });
        zv_test::in_parent([&] {
            with_chip(
                [&](auto &) {
                    const int slot = blv_boot_select_get();
                    blv_image_header h;
                    ASSERT_EQ(blv_image_header_find(slot == 1 ? "apps1" : "apps0", &h), 0)
                        << "run " << run << ": slot " << slot << " has no image";
                    EXPECT_STREQ(h.version, slot == 1 ? "1-1-new" : "1-0-old") << run;
                    if (outcome == zv_test::Outcome::Finished) {
                        EXPECT_EQ(slot, 1) << run;
                    }
                    (slot == 1 ? new_slot : old_slot) += 1;
                },
                image.path().c_str());
            cuts += outcome == zv_test::Outcome::Cut;
        });
        if (::testing::Test::HasFatalFailure()) break;
    }
    zv_test::in_parent([&] {
        EXPECT_GE(cuts, kRuns / 2);
        EXPECT_GT(old_slot, 0u);
    });
}

}  // namespace
