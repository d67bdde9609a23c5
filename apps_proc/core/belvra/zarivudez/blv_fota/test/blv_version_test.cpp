// The version numbers of the module's version record from the firmware
// environment's version texts, in a RAM environment.
#include <gtest/gtest.h>

#include <cstring>

#include "blv_fota.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "zv_kernel_test.h"

namespace {

// Each case writes six version texts into the firmware environment and reads the derived numbers
// back twice, as six raw bytes and as the start of the binary version record. Both outputs are
// pre-filled with marker bytes, so a case shows what was written and what was left alone. The
// environment has to be started before the texts are put, and it is shut down at the end of the
// case.
struct Texts {
    const char *apps, *modem, *llos, *rpm, *sbl, *tz;
};

// Returns void because ASSERT_EQ needs that. A failed ASSERT leaves put only, and the calling case
// goes on.
void put(const Texts &t) {
    const char *const names[] = {"apps_version", "modem_version", "llos_version", "rpm_version", "sbl_version", "tz_version"};
    const char *const values[] = {t.apps, t.modem, t.llos, t.rpm, t.sbl, t.tz};
    for (int i = 0; i < 6; ++i) ASSERT_EQ(fw_setenv(names[i], values[i]), 0) << names[i];
}

TEST(BlvVersion, TheNumbersComeFromTheVersionTextsAndADebugBuildIs255) {
    // With "none" as the llos text and parts 2, 9 and 4, the expected boot chain number is 9, the
    // largest of the three. The last two bytes, 100 and 0, are the 16-bit value 100.
    struct Case {
        const char *what;
        Texts texts;
        int rc;
        uint8_t numbers[6];   // modem, boot chain, application, 0, development kit (little-endian)
    } cases[] = {
        {"plain", {"3-1-abc", "5-abc", "7", "", "", ""}, 0, {5, 7, 3, 0, 100, 0}},
        {"modem build text", {"3", "MPSS.JO.3.2-00413-9x05.1.22", "7", "", "", ""}, 0, {22, 7, 3, 0, 100, 0}},
        {"modem debug", {"3", "5-debug", "7", "", "", ""}, 0, {255, 7, 3, 0, 100, 0}},
        {"apps debug", {"3-debug", "5", "7", "", "", ""}, 0, {5, 7, 255, 0, 100, 0}},
        {"boot chain from its parts", {"3", "5", "none", "2", "9", "4"}, 0, {5, 9, 3, 0, 100, 0}},
        {"a part in debug", {"3", "5", "", "2", "9", "4-debug"}, 0, {5, 255, 3, 0, 100, 0}},
        {"llos debug", {"3", "5", "x-debug", "2", "9", "4"}, 0, {5, 255, 3, 0, 100, 0}},
        {"no modem number", {"3", "MPSS.JO", "7", "", "", ""}, -1, {}},
        {"no boot chain number", {"3", "5", "", "", "x", ""}, -1, {}},
        {"no application number", {"", "5", "7", "", "", ""}, -1, {}},
    };
    for (const Case &c : cases) {
        zv_test::run_in_kernel([&] {
            ASSERT_EQ(fw_env_testing_ram_start(), 0);
            put(c.texts);
            uint8_t numbers[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_EQ(blv_version_numbers_get(numbers), c.rc) << c.what;
            blv_bin_version v;
            std::memset(&v, 0xAB, sizeof v);
            at_getBinVersionEx(&v);
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&v);
            if (c.rc == 0) {
                EXPECT_EQ(std::memcmp(numbers, c.numbers, 6), 0) << c.what;
                EXPECT_EQ(std::memcmp(bytes, c.numbers, 6), 0) << c.what;
            } else {
                EXPECT_EQ(numbers[0], 0xEE) << c.what;
                EXPECT_EQ(bytes[0], 0xAB) << c.what;   // untouched
            }
            // Checked for failing cases too: the call may write the first six bytes of the record
            // and nothing behind them.
            for (size_t i = 6; i < sizeof v; ++i) ASSERT_EQ(bytes[i], 0xAB) << c.what << " byte " << i;
            at_getBinVersionEx(nullptr);
            fw_env_core_deinit();
        });
    }
}

}  // namespace
