// The modem delta bundle: accepted once for the next boot, split there into
// its nine parts (a missing one fails the attempt), components whose new
// size would reach the next component refused before any patching.
#include <gtest/gtest.h>

#include "blv_board.h"
#include "blv_delta.h"
#include "blv_fenwa.h"
#include "blv_fota_test_env.h"
#include "fw_env.h"

namespace {

using namespace blv_fota_test;

// The value is copied into a std::string before the local buffer goes away, so the checks below
// compare contents and not pointers.
std::string env_value(const char *name) {
    char v[64];
    return fw_getenv(name, v, sizeof v);
}

constexpr const char *kBundle = "/belvra_fw/modem_delta.bin";
constexpr const char *kPending = "/belvra_fw/delta_modem_multi.bin";
// Types 17 and 18 are the ones the fenwa tests give the old and the new meta file.
constexpr uint8_t kPartTypes[] = {9, 16, 17, 18, 19, 20, 21, 22, 23};

// A delta bundle of parts of the given types (small images standing for
// the parts).
Bytes modem_bundle(const std::vector<uint8_t> &types) {
    Header bh;
    // The bundle opens with a header page of its own, type 14 and no payload; the parts follow it
    // back to back, each with its own header.
    bh.type = 14;
    bh.version = "m-2";
    Bytes out = header_page({}, bh);
    // Each part gets its own seed, so a type that occurs twice in a bundle still gives two parts
    // made from different seeds.
    uint32_t seed = 1;
    for (uint8_t t : types) {
        Header h;
        h.type = t;
        h.version = "m-2";
        const Bytes part = image(2, seed++, h);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(BlvDeltaModem, ABundleIsAcceptedOnceForTheNextBoot) {
    with_chip([](auto &) {
        put_file(kBundle, modem_bundle({std::begin(kPartTypes), std::end(kPartTypes)}));
        ASSERT_EQ(blv_delta_multi_upgrade("modem", kBundle), 0) << printed();
        EXPECT_NE(printed().find("The modem will upgrade after rebooting!!!"), std::string::npos);
        // The cookie carries the task over the restart: the next test reads the same 3 back after
        // restart_env.
        EXPECT_EQ(env_value("fota_cookie"), "3");
        EXPECT_TRUE(file_exists(kPending));
        // Another one while the first is pending is refused, the first kept.
        blv_uart_pending_clear();
        // The bundle is put at its path again, so the refusal cannot come from a missing file,
        // whatever the first call did with its copy.
        put_file(kBundle, modem_bundle({std::begin(kPartTypes), std::end(kPartTypes)}));
        EXPECT_EQ(blv_delta_multi_upgrade("modem", kBundle), -1);
        EXPECT_NE(printed().find("fail: there is already a modem upgrade task, skipped this upgrade!!!"),
                  std::string::npos);
        EXPECT_EQ(env_value("fota_cookie"), "3");
        EXPECT_TRUE(file_exists(kPending));
    });
}

TEST(BlvDeltaModem, ABundleMissingAPartFailsAtTheNextBoot) {
    with_chip([](auto &) {
        // The first case lacks type 23. The second lacks it too but has nine parts, 22 standing
        // twice, so counting parts would not be enough to catch it.
        const struct {
            const char *name;
            std::vector<uint8_t> types;
        } cases[] = {
            {"eight parts", {9, 16, 17, 18, 19, 20, 21, 22}},
            {"nine with one twice", {9, 16, 17, 18, 19, 20, 21, 22, 22}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Both cases run on one chip, so the cookie is set back by hand and the second case
            // does not start from what the first one left.
            fw_setenv("fota_cookie", "0");
            put_file(kBundle, modem_bundle(c.types));
            // An incomplete bundle is still accepted here: the set of parts is judged only when
            // the bundle is split at the next boot.
            ASSERT_EQ(blv_delta_multi_upgrade("modem", kBundle), 0) << printed();
            restart_env();
            // If the cookie did not survive the restart, the -1 expected below would say nothing
            // about the split.
            ASSERT_EQ(blv_fota_cookie_get(), 3);
            // Drops what the acceptance printed, so the messages searched for below come from the
            // boot step.
            blv_uart_pending_clear();
            EXPECT_EQ(blv_upgrade_delta_modem(), -1);
            EXPECT_NE(printed().find("Error: the modem delta files missing\r\n"), std::string::npos) << printed();
            EXPECT_NE(printed().find("fail: split delta modem images failed"), std::string::npos);
            // A failed split must leave neither the pending bundle nor the split output behind,
            // and the selected slot must stay 0.
            EXPECT_FALSE(file_exists(kPending));
            EXPECT_FALSE(file_exists("/belvra_fw/delta_modem"));
            EXPECT_EQ(env_value("modem_select"), "0");
        }
    });
}

TEST(BlvDeltaModem, NineGoodPartsAgainstAnotherBaseChangeNothing) {
    with_chip([](auto &) {
        Header st;
        st.type = 2;
        // The running slot gets an image of its own, unrelated to the bundle's parts. All nine
        // types are there, so the split passes and the attempt gets as far as the check of the old
        // image.
        put_partition("zvdsp", image(4, 9, st));
        put_file(kBundle, modem_bundle({std::begin(kPartTypes), std::end(kPartTypes)}));
        ASSERT_EQ(blv_delta_multi_upgrade("modem", kBundle), 0) << printed();
        restart_env();
        blv_uart_pending_clear();
        EXPECT_EQ(blv_upgrade_delta_modem(), -1);
        // The stand-in parts' headers carry no base digest of the slot.
        EXPECT_NE(printed().find("fail: old image md5 checksum failed"), std::string::npos) << printed();
        EXPECT_NE(printed().find("old image checksum:"), std::string::npos);
        EXPECT_NE(printed().find("fail: verify modem image failed"), std::string::npos);
        EXPECT_EQ(env_value("modem_select"), "0");
    });
}

TEST(BlvDeltaModem, AComponentReachingTheNextOneIsRefusedBeforePatching) {
    with_chip([](auto &) {
        blv_fenwa_file_init();
        blv_fenwa_meta m{};
        m.high_size = 0x600000;    // high at 0 would reach the low stream at 0x600000
        EXPECT_EQ(blv_delta_modem_patch("modem1", "modem1", "/belvra_fw/delta_modem_high", &m), -1);
        EXPECT_NE(printed().find("fenwa size overhead\r\n"), std::string::npos) << printed();
        blv_uart_pending_clear();
        // One byte below the limit the high component fits, so the refusal that follows can only
        // be due to the low one: 0x600000 + 0x400000 is exactly 0xa00000, and touching the next
        // start already counts as reaching it.
        m.high_size = 0x5fffff;
        m.low_size = 0x400000;    // low at 0x600000 reaches the dictionaries at 0xa00000
        EXPECT_EQ(blv_delta_modem_patch("modem1", "modem1", "/belvra_fw/delta_modem_low", &m), -1);
        EXPECT_NE(printed().find("fenwa size overhead\r\n"), std::string::npos) << printed();
        // The upper bound in the message is exclusive: id 6 is the first one refused, and the
        // other tests use ids 0 to 5.
        EXPECT_EQ(blv_fenwa_file_set(6, "x", nullptr, nullptr, 0, 0), -1);
        EXPECT_NE(printed().find("fenwa file id(6) is out of range(0~6)"), std::string::npos);
        // The end must lie strictly below the limit: a size of 0x600000 from 0 is refused, one
        // byte less is accepted.
        EXPECT_EQ(blv_fenwa_size_fits(0, 0x600000, 0x600000), -1);
        EXPECT_EQ(blv_fenwa_size_fits(0, 0x5fffff, 0x600000), 0);
    });
}

}  // namespace
