// Delta upgrades on the running chip, packages made by the packing tool
// (which runs the bsdiff command): the running apps slot is patched into the
// inactive one, the selection flips and the chip boots the result, which
// read back from the stopped run's flash is the new image byte for byte; a
// delta made from another base prints both checksums and leaves the
// inactive slot alone. A boot-chain delta bundle whose parts are already at
// their targets rewrites nothing and records the bundle's version. A modem
// delta bundle patches both halves of the other modem slot at the next boot,
// through both compression layers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "chip_runner.h"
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
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path();
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, t, run);
    write_raw(t + "/a.raw", 400000, 3, 1 << 30);
    write_raw(t + "/b.raw", 420000, 3, 200000);
    write_raw(t + "/c.raw", 400000, 5, 1 << 30);
    // "apps_version" follows the image that runs: the installed base image's
    // version once it runs, which the delta's base names.
    sh(pack + " image --type 1 --version 2-1-base " + t + "/a.raw " + seed + "/fota_seed/a.img");
    const std::string b_made = sh(pack + " image --type 1 --version 2-8-delta " + t + "/b.raw " + t + "/b.img");
    const std::string b_md5 = value(b_made, "image md5");
    ASSERT_EQ(b_md5.size(), 32u) << b_made;
    sh(pack + " image --type 1 --version 2-1-base " + t + "/c.raw " + t + "/c.img");
    const std::string made = sh(pack + " delta --type 8 --old " + seed + "/fota_seed/a.img --new " + t + "/b.img " +
                                seed + "/fota_seed/delta.img");
    EXPECT_EQ(value(made, "target md5"), b_md5) << made;
    const std::string other = sh(pack + " delta --type 8 --old " + t + "/c.img --new " + t + "/b.img " + seed +
                                 "/fota_seed/other_base.img");
    // Deltas without the trusted key's signature, and a signed one whose
    // result is not signed.
    const std::string unsigned_pack = FW_PACK;
    ASSERT_EQ(mkdir((t + "/other").c_str(), 0700), 0);
    sh(unsigned_pack + " key " + t + "/other/key.pem " + t + "/other/key.pub");
    const std::string delta_args = " delta --type 8 --old " + seed + "/fota_seed/a.img --new " + t + "/b.img " + seed;
    sh(unsigned_pack + delta_args + "/fota_seed/delta_unsigned.img");
    sh(unsigned_pack + " --key " + t + "/other/key.pem" + delta_args + "/fota_seed/delta_other.img");
    sh(pack + delta_args + "/fota_seed/delta_resigned.img");
    system_test::change_after_signing(seed + "/fota_seed/delta_resigned.img");
    sh(unsigned_pack + " image --type 1 --version 2-8-delta " + t + "/b.raw " + t + "/b_unsigned.img");
    sh(pack + " delta --type 8 --old " + seed + "/fota_seed/a.img --new " + t + "/b_unsigned.img " + seed +
       "/fota_seed/delta_to_unsigned.img");
    const std::string a_md5 = sh("md5sum " + seed + "/fota_seed/a.img").substr(0, 32);
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        // The base image into slot 1, which then runs.
        std::string s = system_test::install_and_run_in_apps1(r, "/fota_seed/a.img");
        EXPECT_NE(s.find("apps0 (apps): no image"), std::string::npos) << s;
        EXPECT_EQ(value(s, "apps_version"), "\"2-1-base\"") << s;

        // Not signed by the trusted key: refused before anything is patched.
        system_test::expect_refused(
            r, {{"delta_unsigned.img", "/fota_seed/delta_unsigned.img is not signed"},
                {"delta_other.img", "/fota_seed/delta_other.img signature does not verify with the trusted key"},
                {"delta_resigned.img", "/fota_seed/delta_resigned.img signature does not verify with the trusted key"}});
        s = r.control("fota\n");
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

        // A signed delta whose result carries no signature: patched, but the
        // selection stays.
        s = r.control("fota install /fota_seed/delta_to_unsigned.img\n");
        EXPECT_NE(s.find("fail: apps0 is not signed"), std::string::npos) << s;
        EXPECT_NE(s.find("error: failed"), std::string::npos) << s;
        s = r.control("fota\n");
        EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;

        s = r.control("fota install /fota_seed/delta.img\n");
        EXPECT_NE(s.find("apps version: 2-8-delta"), std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        system_test::expect_delta_in_apps0_runs(r, "2-8-delta");
    }

    EXPECT_EQ(system_test::apps_partition_md5(pack, run, t + "/back.img"), b_md5);
    EXPECT_EQ(sh("cmp " + t + "/back.img " + t + "/b.img"), "");
}

TEST(SystemFotaDelta, ABootChainDeltaAtItsTargetsRewritesNothing) {
    TempDir tmp("zv_fota_delta_llos");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path();
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, t, run);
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

std::string words(std::initializer_list<uint32_t> ws) {
    std::string out;
    for (uint32_t w : ws)
        for (int k = 0; k < 4; ++k) out.push_back(char(w >> (8 * k)));
    return out;
}

// A modem delta from the old modem (static image with both compressed
// regions, paging image) to the new one, made by the packing tool: the
// bundle is accepted for the next boot, where "Delta MODEM Thread"
// decompresses the running slot's regions into the other slot, patches and
// recompresses them, patches both images, flips the modem selection and
// restarts; read back from the stopped run's flash both partitions of the
// other slot are the new images byte for byte.
TEST(SystemFotaDelta, AModemDeltaPatchesBothModemPartitionsAtTheNextBoot) {
    TempDir tmp("zv_fota_delta_modem_all");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path();
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, t, run);
    // The components of each release: the first layer's high and low
    // streams and dictionaries, the second layer's region.
    const struct {
        const char *name;
        int bytes, seed, changed_at, new_bytes;
    } comps[] = {{"high", 65536, 3, 20000, 69632}, {"low", 32768, 4, 9000, 32768},
                 {"dict", 24576, 6, 100, 24576},   {"f2", 32768, 7, 5000, 32768}};
    for (const auto &c : comps) {
        write_raw(t + "/old_" + c.name, c.bytes, c.seed, 1 << 30);
        write_raw(t + "/new_" + c.name, c.new_bytes, c.seed, c.changed_at);
    }
    constexpr uint32_t kF1At = 0x10000, kF2At = 0x60000, kStatic = 0x80000;
    const std::string f2_args = " --seeds 0x11111111,0x22222222,0x33333333,0x44444444 --slots 512,512,512,512"
                                " --caps 512,512,512,512 --at " + std::to_string(kF2At);
    for (const char *rel : {"old", "new"}) {
        const std::string r = t + "/" + rel;
        sh(pack + " fenwa1 --dict " + r + "_dict --at " + std::to_string(kF1At) + " --meta " + r + "_meta " + r +
           "_high " + r + "_low " + r + "_f1");
        sh(pack + " fenwa2" + f2_args + " --meta " + r + "_meta " + r + "_f2 " + r + "_f2c");
        // The static image: its own bytes with both regions in place.
        write_raw(r + "_static.raw", kStatic, rel[0] == 'o' ? 8 : 9, 1 << 30);
        std::string raw = slurp(r + "_static.raw"), f1 = slurp(r + "_f1"), f2 = slurp(r + "_f2c");
        ASSERT_LE(kF1At + f1.size(), kF2At) << rel;
        ASSERT_LE(kF2At + f2.size(), kStatic) << rel;
        raw.replace(kF1At, f1.size(), f1);
        raw.replace(kF2At, f2.size(), f2);
        spit(r + "_static.raw", raw);
        sh(pack + " image --type 17 --version m-meta " + r + "_meta " + r + "_meta.img");
    }
    // The new paging image holds 256 bytes of the new static image from
    // 0x100 past its first layer's region.
    write_raw(t + "/old_paging.raw", 200000, 10, 1 << 30);
    write_raw(t + "/new_paging.raw", 200000, 10, 150000);
    {
        std::string pg = slurp(t + "/new_paging.raw");
        pg.replace(0x1000, 256, slurp(t + "/new_static.raw").substr(kF1At + 0x100, 256));
        spit(t + "/new_paging.raw", pg);
    }
    spit(t + "/offsets", words({kF1At, kF2At, 0, 0x1000, 0x100, 256}));
    sh(pack + " image --type 2 --version ZV.MPSS.2.1 " + t + "/old_static.raw " + seed + "/fota_seed/static.img");
    sh(pack + " image --type 15 --version pg-1 " + t + "/old_paging.raw " + seed + "/fota_seed/paging.img");
    const std::string static_made = sh(pack + " image --type 2 --version ZV.MPSS.2.2 " + t + "/new_static.raw " + t +
                                       "/new_static.img");
    const std::string paging_made =
        sh(pack + " image --type 15 --version pg-2 " + t + "/new_paging.raw " + t + "/new_paging.img");
    std::string parts;
    auto part = [&](int type, const std::string &old_file, const std::string &new_file) {
        const std::string out = t + "/part" + std::to_string(type);
        sh(pack + " delta --type " + std::to_string(type) + " --old " + old_file + " --new " + new_file + " " + out);
        parts += " " + out;
    };
    part(9, seed + "/fota_seed/static.img", t + "/new_static.img");
    part(16, seed + "/fota_seed/paging.img", t + "/new_paging.img");
    sh(pack + " image --type 17 --version m-meta " + t + "/old_meta " + t + "/part17");
    sh(pack + " image --type 18 --version m-meta " + t + "/new_meta " + t + "/part18");
    parts += " " + t + "/part17 " + t + "/part18";
    part(19, t + "/old_high", t + "/new_high");
    part(20, t + "/old_low", t + "/new_low");
    part(21, t + "/old_dict", t + "/new_dict");
    part(22, t + "/old_f2", t + "/new_f2");
    sh(pack + " image --type 23 --version m-offsets " + t + "/offsets " + t + "/part23");
    parts += " " + t + "/part23";
    sh(pack + " bundle --type 14 --version m-2 --base-version ZV.MPSS.2.1 --target-version ZV.MPSS.2.2 " + seed +
       "/fota_seed/modem_delta.bin" + parts);
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        // The old modem into slot 1, which then runs: the first half written
        // is refused for the selection until the other half is valid too.
        std::string s = r.control("fota install /fota_seed/paging.img\n");
        ASSERT_NE(s.find("invalid partition: modem1"), std::string::npos) << s;
        s = r.control("fota install /fota_seed/static.img\n");
        ASSERT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
        s = r.control("fota\n");
        ASSERT_NE(s.find("modem_select: \"1\""), std::string::npos) << s;
        EXPECT_EQ(value(s, "zvdsp_paging_version"), "\"pg-1\"") << s;

        s = r.control("fota install /fota_seed/modem_delta.bin\n");
        EXPECT_NE(s.find("The modem will upgrade after rebooting!!!"), std::string::npos) << s;
        ASSERT_EQ(s.substr(s.size() - 3), "ok\n") << s;
        s = r.control("fota\n");
        EXPECT_EQ(value(s, "fota_cookie"), "\"3\"") << s;
        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for("Reboot the deviece...", kBootBoundMs * 3)) << r.output();
        const std::string out = r.output();
        for (const char *step : {"Processing modem fenwa1...", "Patching modem fenwa1...", "Processing modem fenwa2...",
                                 "Patching modem fenwa2...", "Processing static modem...",
                                 "Processing dynamic modem...", "modem version: ZV.MPSS.2.2",
                                 "modem_paging version: pg-2", "success to upgrade MODEM"})
            EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
        ASSERT_TRUE(system_test::wait_for_the_next_start(r)) << r.output();
        s = r.control("fota\n");
        EXPECT_EQ(value(s, "fota_cookie"), "\"0\"") << s;
        EXPECT_NE(s.find("modem_select: \"0\""), std::string::npos) << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }

    sh(pack + " extract --flash " + run + "/flash.bin --partition zvdsp " + t + "/back_static.img");
    sh(pack + " extract --flash " + run + "/flash.bin --partition zvdsp_paging " + t + "/back_paging.img");
    EXPECT_EQ(sh("md5sum " + t + "/back_static.img").substr(0, 32), value(static_made, "image md5"));
    EXPECT_EQ(sh("md5sum " + t + "/back_paging.img").substr(0, 32), value(paging_made, "image md5"));
    EXPECT_EQ(sh("cmp " + t + "/back_static.img " + t + "/new_static.img"), "");
}

TEST(SystemFotaDelta, AModemBundleMissingAPartIsTriedAtTheNextBootAndDropped) {
    TempDir tmp("zv_fota_delta_modem");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run", t = tmp.path();
    for (const char *d : {"/seed", "/seed/fota_seed", "/run"}) ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0) << d;
    const std::string pack = system_test::signing_pack(FW_PACK, t, run);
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
    ASSERT_TRUE(system_test::wait_for_the_next_start(r)) << r.output();
    s = r.control("fota\n");
    EXPECT_EQ(value(s, "fota_cookie"), "\"0\"") << s;
    EXPECT_NE(s.find("modem_select: \"0\""), std::string::npos) << s;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
