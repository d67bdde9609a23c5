// A full apps upgrade on the running chip: an image made by the packing tool
// and seeded into the file system is installed with "apps.ctl fota install",
// lands in the inactive slot with the tool's digest (read back from the
// stopped run's flash by the tool and by md5sum), the selection flips, a
// second install before the restart is refused, and after PS_HOLD the chip
// runs the other slot. A modem image whose slot lacks its paging half leaves
// the modem selection. A boot-chain upgrade cut short (the environment
// still names it, the bundle kept) is finished at the next start, which then
// restarts the chip.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "chip_runner.h"
#include "diag_files.h"
#include "factory_image.h"
#include "fota_checks.h"
#include "shell_out.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

using system_test::sh;
using system_test::slurp;
using system_test::spit;
using system_test::value;

TEST(SystemFota, AnAppsImageInstalledFromTheFileSystemRunsAfterTheRestart) {
    TempDir tmp("zv_fota_install");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((tmp.path() + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, tmp.path(), run);
    {
        std::ofstream f(tmp.path() + "/apps.raw", std::ios::binary);
        for (int i = 0; i < 150000; ++i) f.put(char(i * 131 + i / 7));
    }
    const std::string made =
        sh(pack + " image --type 1 --version 2-7-sys " + tmp.path() + "/apps.raw " + seed + "/fota_seed/apps.img");
    const std::string image_md5 = value(made, "image md5");
    ASSERT_EQ(image_md5.size(), 32u) << made;
    sh(pack + " image --type 2 --version m-3 " + tmp.path() + "/apps.raw " + seed + "/fota_seed/modem.img");
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        std::string s = r.control("fota\n");
        EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
        EXPECT_NE(s.find("running: apps0"), std::string::npos) << s;
        EXPECT_NE(s.find("apps1 (apps_1): no image"), std::string::npos) << s;
        // Recorded at start-up: the running build's version (its slot holds
        // no image) and the modem's.
        EXPECT_EQ(value(s, "apps_version"), "\"1-0-host\"") << s;
        EXPECT_NE(value(s, "modem_version"), "unset") << s;
        s = r.control("fota install /fota_seed/apps.img\n");
        EXPECT_NE(s.find("apps version: 2-7-sys"), std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        s = r.control("fota\n");
        EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;
        EXPECT_NE(s.find("apps1 (apps_1): type 1 version \"2-7-sys\" data length 151552 digest valid"),
                  std::string::npos)
            << s;
        s = r.control("fota install /fota_seed/apps.img\n");
        EXPECT_NE(s.find("fail: switched, skip to upgrade"), std::string::npos) << s;
        EXPECT_NE(s.find("error: failed"), std::string::npos) << s;

        // A modem static image alone: its slot's paging half holds nothing,
        // so the selection stays.
        s = r.control("fota install /fota_seed/modem.img\n");
        EXPECT_NE(s.find("fail to upgrade MODEM: invalid partition: zvdsp_paging1"), std::string::npos) << s;
        s = r.control("fota\n");
        EXPECT_NE(s.find("modem_select: \"0\""), std::string::npos) << s;
        EXPECT_NE(s.find("modem1 (zvdsp_1): type 2 version \"m-3\""), std::string::npos) << s;

        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
        s = r.control("fota\n");
        EXPECT_NE(s.find("running: apps1"), std::string::npos) << s;
        EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;
        // The version recorded is the one that runs now.
        EXPECT_EQ(value(s, "apps_version"), "\"2-7-sys\"") << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }

    // Read back from the stopped run's flash: the tool's scan, and md5sum
    // over the pages the tool extracts.
    const std::string shown = sh(pack + " show --flash " + run + "/flash.bin --partition apps_1");
    EXPECT_EQ(value(shown, "image md5"), image_md5) << shown;
    sh(pack + " extract --flash " + run + "/flash.bin --partition apps_1 " + tmp.path() + "/back.img");
    EXPECT_EQ(sh("md5sum " + tmp.path() + "/back.img").substr(0, 32), image_md5);
    EXPECT_EQ(sh("md5sum " + seed + "/fota_seed/apps.img").substr(0, 32), image_md5);
}

// Images that must not install, each with the reason the install prints,
// then one that does: damaged ones (the header's checks), and intact ones
// without the trusted key's signature (a bundle with one such part too).
// Nothing of them reaches a partition.
// With the development setting (given at the start) an unsigned image
// installs, which the boot and the install say; a wrong signature still
// does not.
TEST(SystemFota, EveryRefusedImageSaysWhyAndLeavesTheSlotAlone) {
    TempDir tmp("zv_fota_refused");
    ASSERT_FALSE(tmp.path().empty());
    const std::string t = tmp.path(), seed = t + "/seed", run = t + "/run", fs = seed + "/fota_seed";
    for (const char *d : {"/seed", "/seed/fota_seed", "/run", "/other"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, t, run);
    const std::string unsigned_pack = FW_PACK;
    sh(unsigned_pack + " key " + t + "/other/key.pem " + t + "/other/key.pub");
    {
        std::ofstream f(t + "/apps.raw", std::ios::binary);
        for (int i = 0; i < 150000; ++i) f.put(char(i * 131 + i / 7));
    }
    const std::string made = sh(pack + " image --type 1 --version 2-7-sys " + t + "/apps.raw " + fs + "/good.img");
    ASSERT_NE(value(made, "image md5"), "") << made;
    sh(unsigned_pack + " image --type 1 --version 2-7-sys " + t + "/apps.raw " + fs + "/unsigned.img");
    sh(unsigned_pack + " image --key " + t + "/other/key.pem --type 1 --version 2-7-sys " + t + "/apps.raw " + fs +
       "/other.img");
    const std::string good = slurp(fs + "/good.img");
    ASSERT_EQ(good.size(), 153600u);
    const size_t header = good.size() - 2048;
    auto changed = [&](const std::string &name, size_t at, const std::string &bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        spit(fs + "/" + name, b);
    };
    spit(fs + "/cut.img", good.substr(0, good.size() / 2));
    changed("flipped.img", 5000, std::string(1, char(good[5000] ^ 0x10)));
    changed("check.img", header + 14, std::string(1, char(good[header + 14] ^ 0x01)));
    changed("size.img", header + 8, std::string("\x00\xf8\xff\xff", 4));
    spit(fs + "/resigned.img", good);
    system_test::change_after_signing(fs + "/resigned.img");
    // A signed boot-chain bundle whose last part is not signed.
    for (const char *part : {"sbl", "rpm", "tz"}) {
        const std::string type = part[0] == 's' ? "4" : part[0] == 'r' ? "5" : "6";
        sh((part[0] == 't' ? unsigned_pack : pack) + " image --type " + type + " --version " + part + "-1 " + t +
           "/apps.raw " + t + "/" + part + ".img");
    }
    sh(pack + " bundle --version 9-1-llos " + fs + "/chain.img " + t + "/sbl.img " + t + "/rpm.img " + t + "/tz.img");
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    const std::initializer_list<system_test::Refusal> refused = {
        {"cut.img", "no image header in its 76800 bytes (truncated, or not an image)"},
        {"flipped.img", "the data digest in the header at 151552 does not match the data"},
        {"check.img", "the header at 151552 has version check bytes that do not match its version"},
        {"size.img", "the header at 151552 gives data length 0xFFFFF800, not the 151552 bytes before it (size)"},
        {"unsigned.img", "/fota_seed/unsigned.img is not signed"},
        {"other.img", "/fota_seed/other.img signature does not verify with the trusted key"},
        {"resigned.img", "/fota_seed/resigned.img signature does not verify with the trusted key"},
        {"chain.img", "fail: /belvra_fw/tz is not signed"},
    };
    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        EXPECT_EQ(r.output().find("fota_allow_unsigned is set"), std::string::npos) << r.output();
        system_test::expect_refused(r, refused);
        std::string s = r.control("fota\n");
        EXPECT_NE(s.find("apps1 (apps_1): no image"), std::string::npos) << s;
        EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
        // No part of the bundle was written.
        EXPECT_NE(s.find("sbl (sbl): no image"), std::string::npos) << s;
        EXPECT_NE(s.find("rpm (rpm): no image"), std::string::npos) << s;
        s = r.control("fota install /fota_seed/good.img\n");
        EXPECT_NE(s.find("apps version: 2-7-sys"), std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }
    {
        // The development setting: the boot says so; the slot installed
        // above runs, so the next install goes to the other one.
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run, {"--env", "fota_allow_unsigned=1"}));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        EXPECT_NE(r.output().find("Warning: fota_allow_unsigned is set: firmware images without a signature install"),
                  std::string::npos)
            << r.output();
        std::string s = r.control("fota install /fota_seed/other.img\n");
        EXPECT_NE(s.find("signature does not verify with the trusted key"), std::string::npos) << s;
        s = r.control("fota install /fota_seed/unsigned.img\n");
        EXPECT_NE(s.find("warning: /fota_seed/unsigned.img is not signed; taken because fota_allow_unsigned is set"),
                  std::string::npos)
            << s;
        EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }
}

// Parts of a boot chain made by the packing tool from generated bytes, and
// their bundle: the MD5 of each part image.
struct Chain {
    std::string sbl_md5, rpm_md5, tz_md5;
};

Chain make_chain(const std::string &pack, const std::string &dir, const std::string &tag,
                 const std::string &bundle_version, const std::string &bundle) {
    Chain c;
    std::string *md5[] = {&c.sbl_md5, &c.rpm_md5, &c.tz_md5};
    const char *names[] = {"sbl", "rpm", "tz"};
    const char *types[] = {"4", "5", "6"};
    std::string parts;
    for (int i = 0; i < 3; ++i) {
        const std::string raw = dir + "/" + names[i] + tag + ".raw", img = dir + "/" + names[i] + tag + ".img";
        {
            std::ofstream f(raw, std::ios::binary);
            for (int k = 0; k < 9000 * (i + 2); ++k) f.put(char(k * 7 + i + tag.size() * 13 + k / 251));
        }
        sh(pack + " image --type " + types[i] + " --version " + names[i] + tag + " " + raw + " " + img);
        *md5[i] = sh("md5sum " + img).substr(0, 32);
        parts += " " + img;
    }
    sh(pack + " bundle --version " + bundle_version + " " + bundle + parts);
    return c;
}

TEST(SystemFota, ABootChainUpgradeCutShortIsFinishedAtTheNextStart) {
    TempDir tmp("zv_fota_resume");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", seed = tmp.path() + "/seed";
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((tmp.path() + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, tmp.path(), run);
    make_chain(pack, tmp.path(), "-1", "9-10-llos", tmp.path() + "/old.bin");
    const std::string bundle = tmp.path() + "/full_multi";
    const Chain next = make_chain(pack, tmp.path(), "-22", "9-11-llos", bundle);
    ASSERT_EQ(next.tz_md5.size(), 32u);
    for (const char *p : {"sbl", "rpm", "tz"})
        ASSERT_EQ(rename((tmp.path() + "/" + p + "-1.img").c_str(), (seed + "/fota_seed/" + p + "-1.img").c_str()), 0);
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    // The boot chain in place before: each part installed on its own.
    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        for (const char *p : {"sbl", "rpm", "tz"}) {
            const std::string s = r.control(std::string("fota install /fota_seed/") + p + "-1.img\n");
            EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        }
        // The next bundle downloaded into the download area, which every
        // start empties unless an upgrade still needs what it holds.
        ASSERT_TRUE(system_test::files_answering(r)) << r.output();
        const system_test::Ran c = system_test::run(r, system_test::diag_client(r, "push " + bundle + " /belvra_fw/full_multi"));
        ASSERT_EQ(c.status, 0) << c.out;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }

    // The power went after the bundle was accepted and the environment
    // marked the upgrade, before its parts were written: the bundle kept as
    // "/belvra_fw/full_multi", "image_upgrading" set, so the next start keeps it.
    const std::string env = FW_ENV_TOOL_BIN;
    sh(env + " set " + run + "/flash.bin image_upgrading llos");
    ASSERT_NE(sh(env + " print " + run + "/flash.bin").find("image_upgrading=llos"), std::string::npos);

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        // The first start finishes the upgrade and restarts the chip.
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
        const std::string s = r.control("fota\n");
        EXPECT_EQ(value(s, "image_upgrading"), "unset") << s;
        EXPECT_EQ(value(s, "llos_version"), "\"9-11-llos\"") << s;
        EXPECT_EQ(value(s, "tz_version"), "\"tz-22\"") << s;
        EXPECT_EQ(value(s, "sbl_version"), "\"sbl-22\"") << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }

    // Each partition holds what an uninterrupted upgrade writes: the part
    // image, byte for byte.
    const struct {
        const char *partition;
        const std::string &md5;
    } parts[] = {{"sbl", next.sbl_md5}, {"rpm", next.rpm_md5}, {"tz", next.tz_md5}};
    for (const auto &p : parts) {
        const std::string back = tmp.path() + "/back_" + p.partition;
        sh(pack + " extract --flash " + run + "/flash.bin --partition " + p.partition + " " + back);
        EXPECT_EQ(sh("md5sum " + back).substr(0, 32), p.md5) << p.partition;
    }
    EXPECT_EQ(sh(env + " print " + run + "/flash.bin").find("image_upgrading="), std::string::npos);
}

}  // namespace
