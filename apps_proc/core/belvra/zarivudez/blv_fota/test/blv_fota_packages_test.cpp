// The session's package list: the version order, records from list text
// (values cut to their fields, keys on lines without CR), what the stored
// versions make of them, and the joint header of a MODEM package.
#include <gtest/gtest.h>

#include "blv_fota_packages.h"
#include "blv_fota_test_env.h"

namespace blv_fota_packages_test {

using blv_fota_test::Bytes;

// Digit runs compare as numbers, so 10 is above 9 and 01 equals 1. A tilde sorts before even the
// end of the text (1.0~rc1 is below 1.0), and letters sort before other signs, so 1.0+ is above
// 1.0a.
TEST(BlvFotaPackages, VersionsCompareInDebiansOrder) {
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"1.0.10", "1.0.9", 1}, {"1.0~rc1", "1.0", -1}, {"01", "1", 0},   {"", "0.1", -1},
        {nullptr, "a", -1},     {"1.0a", "1.0", 1},     {"1.0+", "1.0a", 1}, {"2", "10", -1},
        {"1.2.3", "1.2.3", 0},  {"~~", "~", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(none)") + " vs " + c.b);
        const int r = verrevcmp(c.a, c.b);
        // Just the sign is compared: the size of the result is not part of what the test fixes.
        // The swapped call below must give the opposite sign, so a null is tried on both sides.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        const int back = verrevcmp(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

TEST(BlvFotaPackages, RecordsComeFromTheirLines) {
    const std::string url(300, 'u');
    const std::string text = "Version: 9-9-ignored\r\n"          // before any package
                             "Package: APPS\r\n"
                             "Version: 2-1-x\r\n"
                             "PKG_URL: http://127.0.0.1/" + url + "\r\n"
                             "PKG_LEN:123456\r\n"
                             "MD5_SUM: 0123456789abcdef0123456789abcdef00\r\n"
                             "isForce: 1\n"                      // no CR
                             "Package: DELTA_MODEM\r\n"
                             "OLD_VER: m-1\tjunk\r\n"
                             "NEW_VER: m-2\r\n"
                             "PKG_LEN: 99999999999\r\n"          // past 32 bits
                             "Package:\r\n";
    // Left uninitialised, so the empty name and the zero size expected below must be written by
    // the parser.
    blv_fota_package p[3];
    // Three Package lines make three records; the last counts though its name is empty, and the
    // Version line ahead of the first opens none.
    ASSERT_EQ(blv_fota_packages_from_text(text.data(), uint32_t(text.size()), p, 3), 3u);
    EXPECT_STREQ(p[0].name, "APPS");
    EXPECT_STREQ(p[0].version, "2-1-x");
    EXPECT_EQ(strlen(p[0].url), BLV_FOTA_URL_MAX - 1);
    EXPECT_EQ(p[0].size, 123456u);
    // The list gives 34 digits; the field keeps the first 32.
    EXPECT_EQ(strlen(p[0].md5), 32u);
    EXPECT_EQ(p[0].force, 1);
    // The value ends at the tab, so the text after it is dropped.
    EXPECT_STREQ(p[1].base_version, "m-1");
    EXPECT_STREQ(p[1].target_version, "m-2");
    // A length past 32 bits reads as 0 and not as its low bits, which would be 1215752191, a
    // plausible but false size.
    EXPECT_EQ(p[1].size, 0u);
    EXPECT_STREQ(p[2].name, "");
    // Records past the room are counted, not written.
    EXPECT_EQ(blv_fota_packages_from_text(text.data(), uint32_t(text.size()), p, 1), 3u);
}

TEST(BlvFotaPackages, StoredVersionsDecideWhatIsInstalled) {
    blv_fota_test::with_chip([](auto &) {
        // The cases turn on the text before the first dash: 2-1-y counts as equal to the stored
        // 2-0-host, while 3-0-x is newer.
        fw_setenv("apps_version", "2-0-host");
        fw_setenv("modem_version", "m1-0");
        fw_setenv("llos_version", "");
        // A DELTA_ name puts the version in target_version, other names in version. The copies are
        // unbounded, so the literals must fit their fields.
        auto pkg = [](const char *name, const char *version, const char *base = "", int force = 0) {
            blv_fota_package p{};
            strcpy(p.name, name);
            strcpy(strstr(name, "DELTA_") ? p.target_version : p.version, version);
            strcpy(p.base_version, base);
            p.force = force;
            return p;
        };
        // State 2 marks a package to install, 3 one with nothing to do, 0 one left undecided. The
        // result is 2 if something is to be installed and 3 if not. A delta whose base doesn't
        // match what is stored gives 0 and ends the walk: the LLOS entry after it keeps state 0.
        // Force reinstalls an older full package, but not a delta already at its target.
        const struct {
            const char *name;
            std::vector<blv_fota_package> list;
            int result;
            std::vector<int> states;
        } cases[] = {
            {"all equal", {pkg("APPS", "2-1-y"), pkg("MODEM", "m1-7")}, 3, {3, 3}},
            {"newer apps", {pkg("APPS", "3-0-x"), pkg("MODEM", "m1-7")}, 2, {2, 3}},
            {"forced", {pkg("APPS", "1-0-x", "", 1)}, 2, {2}},
            {"unknown", {pkg("FIRMWARE", "9-9")}, 3, {3}},
            {"no dash: nothing decided", {pkg("APPS", "9")}, 3, {0}},
            {"boot chain never recorded", {pkg("LLOS", "7-1-llos")}, 2, {2}},
            {"delta base differs", {pkg("APPS", "3-0-x"), pkg("DELTA_MODEM", "m2-0", "m0-1"), pkg("LLOS", "7-1")},
             0, {2, 3, 0}},
            {"delta from what runs", {pkg("DELTA_APPS", "3-0", "2-9")}, 2, {2}},
            {"delta at its target", {pkg("DELTA_APPS", "2-0", "1-0", 1)}, 3, {3}},
        };
        // Taken by copy because the check writes each state into the list, and the table is const.
        for (auto c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(blv_fota_check_packages(c.list.data(), uint32_t(c.list.size())), c.result);
            for (size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(c.list[i].state, c.states[i]) << i;
        }
        EXPECT_NE(blv_fota_test::printed().find("[DELTA_MODEM] old version [m0-1] is not match [m1-0]"),
                  std::string::npos);
    });
}

TEST(BlvFotaPackages, AListPast2048BytesIsRefused) {
    blv_fota_test::with_chip([](auto &) {
        std::string text = "Package: APPS\r\nVersion: 3-0-x\r\n";
        // Padded to exactly 2048 bytes, the largest size accepted; the one space added later makes
        // 2049.
        text.resize(2048, ' ');
        blv_fota_test::put_file("/Packages", Bytes(text.begin(), text.end()));
        blv_fota_package *p = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(blv_fota_parse_packages("/Packages", &p, &n), 0) << blv_fota_test::printed();
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(p[0].version, "3-0-x");
        blv_fota_packages_free(p);
        text += " ";
        blv_fota_test::put_file("/Packages", Bytes(text.begin(), text.end()));
        EXPECT_EQ(blv_fota_parse_packages("/Packages", &p, &n), -1);
        // A refused list must leave the pointer null, so the caller has nothing to read or free.
        EXPECT_EQ(p, nullptr);
        EXPECT_NE(blv_fota_test::printed().find("Maximum 2048 bytes supported as Packages file size"),
                  std::string::npos);
    });
}

// Builds a joint header: 92 fixed bytes, then 8 per entry. Numbers are little-endian with just the
// low byte set, so count must stay below 256. The text must fit the 48 bytes from 36 to 83, as the
// check, the first four bytes of its MD5, follows at 84.
Bytes joint(uint32_t version, uint32_t count, const char *text = "m-3") {
    Bytes h(92 + 8 * count, 0);
    memcpy(h.data(), "#BELVRA JOINT#", 14);
    h[16] = uint8_t(version);
    memcpy(&h[36], text, strlen(text));
    const Bytes d = blv_fota_test::md5_of(std::string(text));
    memcpy(&h[84], d.data(), 4);
    h[88] = uint8_t(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Types alternate 2 and 15, and lengths run from 1. joint(1, 2) is 108 bytes, with type 2,
        // length 1 at 92 and type 15, length 2 at 100.
        h[92 + 8 * i] = i % 2 ? 15 : 2;
        h[96 + 8 * i] = uint8_t(i + 1);
    }
    return h;
}

TEST(BlvFotaPackages, TheJointHeaderIsCheckedBeforeItsEntriesAreUsed) {
    blv_joint_header h;
    Bytes good = joint(1, 2);
    ASSERT_EQ(blv_fota_joint_header_parse(good.data(), uint32_t(good.size()), &h), 0);
    EXPECT_EQ(h.count, 2u);
    EXPECT_EQ(h.entries[0].image_type, 2u);
    EXPECT_EQ(h.entries[1].image_type, 15u);
    EXPECT_EQ(h.entries[1].length, 2u);
    // One byte short, 107 of 108, so the count promises a second entry that isn't whole.
    Bytes bad_magic = good, bad_check = good, short_entries(good.begin(), good.end() - 1);
    bad_magic[0] = 'x';
    bad_check[84] ^= 1;
    // Both are complete and carry a matching check, so the count of 17 or the version 2 is the
    // sole ground for refusal.
    const Bytes seventeen = joint(1, 17), version2 = joint(2, 1);
    const Bytes *refused[] = {&bad_magic, &bad_check, &short_entries, &seventeen, &version2};
    for (const Bytes *b : refused)
        EXPECT_EQ(blv_fota_joint_header_parse(b->data(), uint32_t(b->size()), &h), -1);
    // The buffer is whole; the stated length is one below the fixed 92 bytes.
    EXPECT_EQ(blv_fota_joint_header_parse(good.data(), 91, &h), -1);
    blv_fota_test::with_chip([&](auto &) {
        blv_fota_test::put_file("/modem_pkg_joint_header", good);
        EXPECT_EQ(blv_fota_joint_header_read("/modem_pkg_joint_header", &h), 0);
        blv_fota_test::put_file("/modem_pkg_joint_header", Bytes(2049, 0));
        EXPECT_EQ(blv_fota_joint_header_read("/modem_pkg_joint_header", &h), -1);
    });
}

}  // namespace blv_fota_packages_test
