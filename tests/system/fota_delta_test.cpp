// Delta upgrades on the running chip, packages made by the packing tool
// (which runs the bsdiff command): the running apps slot is patched into the
// inactive one, the selection flips and the chip boots the result, which
// read back from the stopped run's flash is the new image byte for byte; a
// delta made from another base prints both checksums and leaves the
// inactive slot alone. A boot-chain delta bundle whose parts are already at
// their targets rewrites nothing and records the bundle's version.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "chip_runner.h"
#include "factory_image.h"
#include "shell_out.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

using system_test::sh;
using system_test::value;

// bytes of a generated firmware: a seed per image, a few changes between
// releases.
void write_raw(const std::string &path, int bytes, int seed, int changed_at) {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < bytes; ++i) {
        char c = char(i * 131 + i / 7 + (i / 4096) * seed);
        if (i >= changed_at && i < changed_at + 3000) c = char(c ^ 0x5A);
        f.put(c);
    }
}

TEST(SystemFotaDelta, AnAppsDeltaPatchesTheRunningSlotIntoTheOtherOne) {
    TempDir tmp("zv_fota_delta");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path(), pack = FW_PACK;
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    write_raw(t + "/a.raw", 400000, 3, 1 << 30);
    write_raw(t + "/b.raw", 420000, 3, 200000);
    write_raw(t + "/c.raw", 400000, 5, 1 << 30);
    // The running build's version is what "apps_version" holds after every
    // start, so the installed base image carries it.
    sh(pack + " image --type 1 --version 1-0-host " + t + "/a.raw " + seed + "/fota_seed/a.img");
    const std::string b_made = sh(pack + " image --type 1 --version 2-8-delta " + t + "/b.raw " + t + "/b.img");
    const std::string b_md5 = value(b_made, "image md5");
    ASSERT_EQ(b_md5.size(), 32u) << b_made;
    sh(pack + " image --type 1 --version 1-0-host " + t + "/c.raw " + t + "/c.img");
    const std::string made = sh(pack + " delta --type 8 --old " + seed + "/fota_seed/a.img --new " + t + "/b.img " +
                                seed + "/fota_seed/delta.img");
    EXPECT_EQ(value(made, "target md5"), b_md5) << made;
    const std::string other = sh(pack + " delta --type 8 --old " + t + "/c.img --new " + t + "/b.img " + seed +
                                 "/fota_seed/other_base.img");
    const std::string a_md5 = sh("md5sum " + seed + "/fota_seed/a.img").substr(0, 32);
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        // The base image into slot 1, which then runs.
        std::string s = r.control("fota install /fota_seed/a.img\n");
        ASSERT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
        s = r.control("fota\n");
        ASSERT_NE(s.find("running: apps1"), std::string::npos) << s;
        EXPECT_NE(s.find("apps0 (apps): no image"), std::string::npos) << s;

        // Made from another base: both checksums, slot 0 untouched.
        s = r.control("fota install /fota_seed/other_base.img\n");
        EXPECT_NE(s.find("fail: old apps image md5 checksum failed"), std::string::npos) << s;
        EXPECT_NE(s.find("old image checksum:" + a_md5), std::string::npos) << s;
        EXPECT_NE(s.find("old delta checksum:" + value(other, "base md5")), std::string::npos) << s;
        EXPECT_NE(s.find("error: failed"), std::string::npos) << s;
        s = r.control("fota\n");
        EXPECT_NE(s.find("apps0 (apps): no image"), std::string::npos) << s;
        EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;

        s = r.control("fota install /fota_seed/delta.img\n");
        EXPECT_NE(s.find("apps version: 2-8-delta"), std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        s = r.control("fota\n");
        EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
        EXPECT_NE(s.find("apps0 (apps): type 1 version \"2-8-delta\""), std::string::npos) << s;

        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 3)) << r.output();
        s = r.control("fota\n");
        EXPECT_NE(s.find("running: apps0"), std::string::npos) << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }

    sh(pack + " extract --flash " + run + "/flash.bin --partition apps " + t + "/back.img");
    EXPECT_EQ(sh("md5sum " + t + "/back.img").substr(0, 32), b_md5);
    EXPECT_EQ(sh("cmp " + t + "/back.img " + t + "/b.img"), "");
}

TEST(SystemFotaDelta, ABootChainDeltaAtItsTargetsRewritesNothing) {
    TempDir tmp("zv_fota_delta_llos");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path(), pack = FW_PACK;
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    const char *names[] = {"sbl", "rpm", "tz"};
    std::string parts;
    for (int i = 0; i < 3; ++i) {
        const std::string n = names[i];
        write_raw(t + "/" + n + "1.raw", 20000 * (i + 1), i + 1, 1 << 30);
        write_raw(t + "/" + n + "2.raw", 20000 * (i + 1), i + 1, 5000);
        sh(pack + " image --type " + std::to_string(4 + i) + " --version " + n + "-1 " + t + "/" + n + "1.raw " + seed +
           "/fota_seed/" + n + "1.img");
        sh(pack + " image --type " + std::to_string(4 + i) + " --version " + n + "-2 " + t + "/" + n + "2.raw " + t +
           "/" + n + "2.img");
        sh(pack + " delta --type " + std::to_string(11 + i) + " --old " + seed + "/fota_seed/" + n + "1.img --new " +
           t + "/" + n + "2.img " + seed + "/fota_seed/delta_" + n + ".img");
        parts += " " + t + "/" + n + "_part.img";
        sh("cp " + seed + "/fota_seed/delta_" + n + ".img " + t + "/" + n + "_part.img");
    }
    sh(pack + " bundle --type 14 --version 7-2-llos --base-version 7-1-llos --target-version 7-2-llos " + seed +
       "/fota_seed/llos_delta.bin" + parts);
    sh(pack + " bundle --type 14 --version 7-3-llos --base-version 7-2-llos --target-version 7-3-llos " + seed +
       "/fota_seed/llos_delta_again.bin" + parts);
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    for (const char *n : names) {
        const std::string s = r.control(std::string("fota install /fota_seed/") + n + "1.img\n");
        EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
    }
    // The version records come from the partitions at the next start.
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
    // Each part patched and written.
    std::string s = r.control("fota install /fota_seed/llos_delta.bin\n");
    EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
    for (const char *n : names) EXPECT_NE(s.find(std::string("success to upgrade ") + n), std::string::npos) << s;
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 3)) << r.output();
    s = r.control("fota\n");
    EXPECT_EQ(value(s, "tz_version"), "\"tz-2\"") << s;
    EXPECT_NE(s.find("sbl (sbl): type 4 version \"sbl-2\""), std::string::npos) << s;
    EXPECT_EQ(value(s, "llos_version"), "\"7-2-llos\"") << s;
    // The next bundle with the same parts: every part is at its target,
    // nothing written, the bundle's version recorded.
    s = r.control("fota install /fota_seed/llos_delta_again.bin\n");
    EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
    EXPECT_EQ(s.find("flashing:"), std::string::npos) << s;
    for (const char *n : names)
        EXPECT_NE(s.find(std::string("same version, skipped upgrade ") + n), std::string::npos) << s;
    s = r.control("fota\n");
    EXPECT_EQ(value(s, "llos_version"), "\"7-3-llos\"") << s;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemFotaDelta, AModemBundleMissingAPartIsTriedAtTheNextBootAndDropped) {
    TempDir tmp("zv_fota_delta_modem");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path(), pack = FW_PACK;
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    // Eight of the nine parts (the offsets file missing).
    std::string parts;
    for (int type : {9, 16, 17, 18, 19, 20, 21, 22}) {
        const std::string raw = t + "/p" + std::to_string(type) + ".raw", img = raw + ".img";
        write_raw(raw, 3000, type, 1 << 30);
        sh(pack + " image --type " + std::to_string(type) + " --version m-2 " + raw + " " + img);
        parts += " " + img;
    }
    // Made for the modem the chip runs.
    sh(pack + " bundle --type 14 --version m-2 --base-version ZV.MPSS.2.1 --target-version m-2 " + seed +
       "/fota_seed/modem_delta.bin" + parts);
    sh("cp " + seed + "/fota_seed/modem_delta.bin " + seed + "/fota_seed/modem_delta2.bin");
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    std::string s = r.control("fota install /fota_seed/modem_delta.bin\n");
    EXPECT_NE(s.find("The modem will upgrade after rebooting!!!"), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
    s = r.control("fota\n");
    EXPECT_EQ(value(s, "fota_cookie"), "\"3\"") << s;
    s = r.control("fota install /fota_seed/modem_delta2.bin\n");
    EXPECT_NE(s.find("fail: there is already a modem upgrade task"), std::string::npos) << s;
    // The next boot belongs to "Delta MODEM Thread", which finds the part
    // missing, clears the cookie and restarts the chip.
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for("Error: the modem delta files missing", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("Reboot the deviece...", kBootBoundMs)) << r.output();
    // The restart may come before or after that boot's start-up ends: wait
    // for one more end than there is now.
    size_t ends = 0;
    const std::string so_far = r.output();
    for (size_t at = so_far.find(system_test::kStartUpEnd); at != std::string::npos;
         at = so_far.find(system_test::kStartUpEnd, at + 1))
        ++ends;
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, ends + 1)) << r.output();
    s = r.control("fota\n");
    EXPECT_EQ(value(s, "fota_cookie"), "\"0\"") << s;
    EXPECT_NE(s.find("modem_select: \"0\""), std::string::npos) << s;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
