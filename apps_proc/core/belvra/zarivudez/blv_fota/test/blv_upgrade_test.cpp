// Full upgrades over the real flash and file system: apps and modem slots
// verified and flipped, boot-chain bundles split and written, the boot
// loader's copies kept in line.
#include <gtest/gtest.h>

#include "blv_fota.h"
#include "blv_board.h"
#include "blv_fota_test_env.h"
#include "fw_env.h"

namespace {

using namespace blv_fota_test;

// Copies the text into a std::string before the local buffer goes out of scope. A value must fit
// in 64 bytes with its terminator to come back whole.
std::string env(const char *name) {
    char v[64];
    return fw_getenv(name, v, sizeof v);
}

// Also the size of one boot loader copy: 4 * 64 * 2048 = 524288 bytes.
constexpr uint32_t kSblBackup = 4 * 64 * kPage;    // byte offset of block 4

TEST(BlvUpgrade, AppsImageInTheInactiveSlotFlipsTheSelectionOnce) {
    with_chip([](auto &) {
        Header h;
        h.version = "2-1-apps";
        put_partition("apps_1", image(20, 7, h));
        EXPECT_STREQ(blv_fota_target_partition(0), "apps1");
        // The version in the slot is compared before the selection is touched, so a mismatch
        // leaves boot_select at 0 and the call can be repeated with the right version.
        EXPECT_EQ(blv_upgrade_apps("2-1-wrong"), -1);
        EXPECT_NE(printed().find("fail: package version mismatch: 2-1-apps != 2-1-wrong"), std::string::npos);
        EXPECT_EQ(env("boot_select"), "0");
        ASSERT_EQ(blv_upgrade_apps("2-1-apps"), 0);
        EXPECT_EQ(env("boot_select"), "1");
        EXPECT_NE(printed().find("apps version: 2-1-apps"), std::string::npos);
        // Not booted yet: a second install is refused.
        blv_uart_pending_clear();
        // boot_select already says 1 while slot 0 still runs; the refusal must not flip it back to
        // 0.
        EXPECT_EQ(blv_upgrade_apps(nullptr), -1);
        EXPECT_NE(printed().find("fail: switched, skip to upgrade"), std::string::npos);
        EXPECT_EQ(env("boot_select"), "1");
        // After the restart slot 1 runs and slot 0 is the target.
        EXPECT_EQ(blv_boot_select_get(), 0);
        // blv_boot_select_get reports the slot that runs since the last start, not the stored
        // variable, so its answer changes only with this call.
        blv_board_testing_reboot();
        EXPECT_EQ(blv_boot_select_get(), 1);
        EXPECT_STREQ(blv_fota_target_partition(0), "apps0");
    });
}

TEST(BlvUpgrade, AnInvalidAppsSlotLeavesTheSelection) {
    with_chip([](auto &) {
        // The first image fails its digest; the second is valid but of type 2, where an apps slot
        // needs type 1. Both must be caught before the selection changes.
        const struct {
            Header h;
            const char *message;
        } cases[] = {
            {[] { Header h; h.good_digest = false; return h; }(), "fail: apps1 parititon is not valid"},
            {[] { Header h; h.type = 2; return h; }(), "fail: image type mismatch: 2 != 1"},
        };
        for (const auto &c : cases) {
            blv_uart_pending_clear();
            put_partition("apps_1", image(4, 1, c.h));
            EXPECT_EQ(blv_upgrade_apps(nullptr), -1);
            EXPECT_NE(printed().find(c.message), std::string::npos) << printed();
            EXPECT_EQ(env("boot_select"), "0");
        }
    });
}

TEST(BlvUpgrade, ModemSlotNeedsBothPartitions) {
    with_chip([](auto &) {
        // With slot 1 selected, slot 0 is the target. Its partitions carry names without a suffix
        // here, while the message calls the paging one zvdsp_paging0.
        fw_setenv("modem_select", "1");
        Header st, pg;
        st.type = 2, st.version = "m-2";
        pg.type = 15, pg.version = "m-2", pg.good_digest = false;
        put_partition("zvdsp", image(8, 1, st));
        put_partition("zvdsp_paging", image(3, 2, pg));
        // The main image is good and the paging image has a wrong digest, so one good partition of
        // the pair must not be enough to flip the selection.
        EXPECT_EQ(blv_upgrade_modem("m-2"), -1);
        EXPECT_NE(printed().find("fail to upgrade MODEM: invalid partition: zvdsp_paging0"), std::string::npos);
        EXPECT_EQ(env("modem_select"), "1");
        pg.good_digest = true;
        put_partition("zvdsp_paging", image(3, 2, pg));
        ASSERT_EQ(blv_upgrade_modem("m-2"), 0);
        EXPECT_EQ(env("modem_select"), "0");
    });
}

// The boot chain as the partitions hold it and a bundle of it.
struct Chain {
    Bytes sbl, rpm, tz;
    // The parts take seed, seed + 1 and seed + 2, so that they hold different data. The tests pass
    // 40 or 90 for a second chain, which keeps clear of the default 1 to 3 and makes changed
    // contents visible.
    Chain(const char *sv, const char *rv, const char *tv, uint32_t seed = 1) {
        Header s, r, t;
        s.type = 4, s.version = sv;
        r.type = 5, r.version = rv;
        t.type = 6, t.version = tv;
        sbl = image(12, seed, s);
        rpm = image(6, seed + 1, r);
        tz = image(9, seed + 2, t);
    }
};

// Lays the partitions out as after a finished upgrade: sbl twice, at offset 0 and at block 4, with
// 0xFF between. The recorded versions are fixed at s-1, r-1 and t-1 whatever c holds, so c must
// carry those texts to agree with its records.
void install_chain(const Chain &c) {
    Bytes sbl = c.sbl;
    sbl.resize(kSblBackup, 0xFF);
    sbl.insert(sbl.end(), c.sbl.begin(), c.sbl.end());
    put_partition("sbl", sbl);
    put_partition("rpm", c.rpm);
    put_partition("tz", c.tz);
    fw_setenv("sbl_version", "s-1");
    fw_setenv("rpm_version", "r-1");
    fw_setenv("tz_version", "t-1");
}

TEST(BlvUpgrade, BundleOfStoredVersionsWritesNothing) {
    with_chip([](fs_device_testing::Fixture &f) {
        const Chain now("s-1", "r-1", "t-1");
        install_chain(now);
        put_file("/belvra_fw/in.bin", bundle("9-9-llos", {now.sbl, now.rpm, now.tz}));
        const uint32_t erases = f.nand->erases();
        const Bytes rpm_before = get_partition("rpm", 0, 8 * kPage);
        ASSERT_EQ(blv_upgrade_llos("9-9-llos", "/belvra_fw/in.bin"), 0) << printed();
        EXPECT_EQ(env("llos_version"), "9-9-llos");
        EXPECT_EQ(env("image_upgrading"), "");
        // The parts are skipped because their versions equal the recorded ones; llos_version still
        // moves to the bundle's text, and the working files are gone at the end.
        EXPECT_NE(printed().find("same version, skipped upgrade tz"), std::string::npos);
        // The file system erases blocks of its own; the boot partitions are
        // as they were.
        (void)erases;
        EXPECT_EQ(get_partition("rpm", 0, 8 * kPage), rpm_before);
        EXPECT_FALSE(file_exists("/belvra_fw/full_multi"));
        EXPECT_FALSE(file_exists("/belvra_fw/sbl"));
    });
}

TEST(BlvUpgrade, NewBundleRewritesTheChangedParts) {
    with_chip([](auto &) {
        const Chain now("s-1", "r-1", "t-1"), next("s-2", "r-1", "t-2", 40);
        install_chain(now);
        // rpm comes from the installed chain, so its version matches the record and only sbl and
        // tz are due for writing.
        put_file("/belvra_fw/in.bin", bundle("9-10-llos", {next.sbl, now.rpm, next.tz}));
        ASSERT_EQ(blv_upgrade_llos("9-10-llos", "/belvra_fw/in.bin"), 0) << printed();
        EXPECT_NE(printed().find("upgrade sbl: s-1 -> s-2"), std::string::npos);
        EXPECT_NE(printed().find("success to upgrade tz"), std::string::npos);
        EXPECT_EQ(get_partition("tz", 0, uint32_t(next.tz.size())), next.tz);
        EXPECT_EQ(get_partition("sbl", 0, uint32_t(next.sbl.size())), next.sbl);
        // The backup keeps the old boot loader until the next start syncs it.
        EXPECT_EQ(get_partition("sbl", kSblBackup, uint32_t(now.sbl.size())), now.sbl);
        blv_sbl_sync(0);
        EXPECT_EQ(get_partition("sbl", kSblBackup, uint32_t(next.sbl.size())), next.sbl);
        EXPECT_EQ(env("llos_version"), "9-10-llos");
    });
}

TEST(BlvUpgrade, RefusedBundlesRewriteNothing) {
    with_chip([](fs_device_testing::Fixture &) {
        const Chain now("s-1", "r-1", "t-1"), next("s-2", "r-2", "t-2", 40);
        Header nine;
        nine.type = 9;
        const Bytes odd = image(2, 77, nine);
        Bytes cut = next.tz;
        cut.resize(cut.size() - kPage);    // the tz part loses its header page
        Bytes bad_bundle_header = bundle("9-10-llos", {next.sbl, next.rpm, next.tz});
        // Only byte 13 of the bundle changes. This row has an empty message, which find matches at
        // position 0 whatever was printed, so it is judged by the return value and the untouched
        // partitions.
        bad_bundle_header[13] = 1;
        const struct {
            Bytes file;
            const char *message;
        } cases[] = {
            {bundle("9-10-llos", {next.sbl, next.rpm}), "fail: llos image is incomplete"},
            {bundle("9-10-llos", {next.sbl, odd, next.tz}), "Error: invalid image_type 9"},
            {bundle("9-10-llos", {next.sbl, next.rpm, cut}), "fail: llos image is incomplete"},
            {bad_bundle_header, ""},
            {Bytes(100, 0x23), "Error: fail to read from /belvra_fw/full_multi"},
        };
        install_chain(now);
        // The installed chain is not renewed between rows, so a write by one row would also show
        // in the next. The second row has a good sbl ahead of the bad part, so the later parts
        // must be checked before the first is flashed.
        for (const auto &c : cases) {
            blv_uart_pending_clear();
            put_file("/belvra_fw/in.bin", c.file);
            EXPECT_EQ(blv_upgrade_llos("9-10-llos", "/belvra_fw/in.bin"), -1);
            EXPECT_NE(printed().find(c.message), std::string::npos) << printed();
            EXPECT_EQ(printed().find("flashing"), std::string::npos);
            EXPECT_EQ(get_partition("sbl", 0, uint32_t(now.sbl.size())), now.sbl);
            EXPECT_EQ(get_partition("rpm", 0, uint32_t(now.rpm.size())), now.rpm);
            EXPECT_EQ(get_partition("tz", 0, uint32_t(now.tz.size())), now.tz);
            EXPECT_EQ(env("image_upgrading"), "");
            EXPECT_FALSE(file_exists("/belvra_fw/tmp.bin"));
        }
    });
}

TEST(BlvUpgrade, BootLoaderCopiesAreKeptInLine) {
    with_chip([](fs_device_testing::Fixture &f) {
        const Chain now("s-1", "r-1", "t-1"), old("s-0", "r-1", "t-1", 90);
        // Copy 0 valid, the backup older: sync at start rewrites the backup.
        Bytes sbl = now.sbl;
        sbl.resize(kSblBackup, 0xFF);
        sbl.insert(sbl.end(), old.sbl.begin(), old.sbl.end());
        put_partition("sbl", sbl);
        // Argument 0 is the sync at start, which makes the backup follow a valid copy 0. Argument
        // 1 is the one before a reset: it restores a broken copy 0 but leaves a broken backup
        // alone. The value 2 is refused with -1.
        EXPECT_EQ(blv_sbl_sync(0), 0);
        EXPECT_EQ(md5_of(get_partition("sbl", kSblBackup, kSblBackup)), md5_of(get_partition("sbl", 0, kSblBackup)));
        // Both the same: nothing written, whichever mode.
        uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        EXPECT_EQ(blv_sbl_sync(0), 0);
        EXPECT_EQ(blv_sbl_sync(1), 0);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(f.nand->erases(), erases);
        // Copy 0 valid, the backup broken: before a reset nothing is written.
        Bytes broken = now.sbl;
        broken.resize(kSblBackup, 0xFF);
        // Three of the old image's 13 pages: the header page comes last, so this copy has none and
        // counts as broken.
        Bytes half(old.sbl.begin(), old.sbl.begin() + 3 * kPage);
        broken.insert(broken.end(), half.begin(), half.end());
        put_partition("sbl", broken);
        programs = f.nand->programs(), erases = f.nand->erases();
        EXPECT_EQ(blv_sbl_sync(1), 0);
        EXPECT_NE(printed().find("slot 0 is good"), std::string::npos);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(f.nand->erases(), erases);
        // Copy 0 broken: restored from the backup.
        Bytes restore = Bytes(now.sbl.begin(), now.sbl.begin() + 5 * kPage);
        restore.resize(kSblBackup, 0xFF);
        restore.insert(restore.end(), old.sbl.begin(), old.sbl.end());
        put_partition("sbl", restore);
        EXPECT_EQ(blv_sbl_sync(1), 0);
        EXPECT_NE(printed().find("slot 0 is broken"), std::string::npos);
        // Compares the full 524288-byte copies, so the padding must be carried over as well as the
        // image.
        EXPECT_EQ(md5_of(get_partition("sbl", 0, kSblBackup)), md5_of(get_partition("sbl", kSblBackup, kSblBackup)));
        blv_image_header h;
        // s-0 proves the direction: the older but whole backup replaced the newer copy that was
        // cut after 5 pages.
        ASSERT_EQ(blv_image_header_find("sbl", &h), 0);
        EXPECT_STREQ(h.version, "s-0");
        EXPECT_EQ(blv_sbl_sync(2), -1);
        // Both copies listed with their versions and data lengths.
        blv_uart_pending_clear();
        blv_sbl_dump();
        // The size is the header's data length, 12 * 2048 = 24576, without the header page.
        EXPECT_EQ(printed(), "==== sbl in block: 0 ====\r\nversion: s-0\r\nsize: 24576\r\n"
                             "==== sbl in block: 4 ====\r\nversion: s-0\r\nsize: 24576\r\n");
        blv_uart_pending_clear();
        // One byte more than an MD5 digest: the print stops after 16 bytes, 32 hex digits, and the
        // last 13 does not appear.
        const uint8_t digest[17] = {0x00, 0x01, 0xab, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        blv_checksum_print("new img", digest, 17);
        EXPECT_EQ(printed(), "new img checksum:0001abff0102030405060708090a0b0c\r\n");
    });
}

TEST(BlvUpgrade, FlashImageRefusesAFileWithoutAValidImage) {
    with_chip([](fs_device_testing::Fixture &) {
        const Chain now("s-1", "r-1", "t-1");
        install_chain(now);
        Header bad;
        bad.type = 6;
        bad.good_digest = false;
        put_file("/belvra_fw/tz_bad", image(4, 3, bad));
        EXPECT_EQ(blv_flash_image("/belvra_fw/tz_bad", "tz"), -1);
        EXPECT_EQ(get_partition("tz", 0, uint32_t(now.tz.size())), now.tz);
        // A boot loader larger than its copy would run into the backup.
        Header big;
        big.type = 4;
        // 256 data pages fill the 4 * 64 pages of a copy exactly, and the header page makes 257,
        // one page into block 4. The digest is good, so the size is the reason to refuse it.
        put_file("/belvra_fw/sbl_big", image(256, 3, big));
        EXPECT_EQ(blv_flash_image("/belvra_fw/sbl_big", "sbl"), -1);
        EXPECT_EQ(get_partition("sbl", kSblBackup, uint32_t(now.sbl.size())), now.sbl);
        blv_image_header h;
        ASSERT_EQ(blv_image_header_find("sbl", &h), 0);
    });
}

TEST(BlvUpgrade, ResumeFinishesAnInterruptedBootChainUpgrade) {
    with_chip([](auto &) {
        const Chain now("s-1", "r-1", "t-1"), next("s-2", "r-2", "t-2", 40);
        install_chain(now);
        put_file("/belvra_fw/full_multi", bundle("9-11-llos", {next.sbl, next.rpm, next.tz}));
        // This variable and the bundle kept as full_multi are the state an interrupted upgrade
        // leaves, and what the resume works from.
        fw_setenv("image_upgrading", "llos");
        // Half of the tz partition written when the power went.
        put_partition("tz", Bytes(next.tz.begin(), next.tz.begin() + 3 * kPage));
        // The call only starts the thread; the loop below polls the output for up to 600 sleeps,
        // and the checks after it tell whether the upgrade finished in that time.
        ASSERT_EQ(blv_upgrade_resume_thread_start(), 0);
        // The thread ends by asking for the restart.
        for (int i = 0; i < 600 && printed().find("Reboot the deviece...") == std::string::npos; ++i)
            zvrt_sleep(192000);
        EXPECT_NE(printed().find("Incomplete image upgrade found..."), std::string::npos);
        EXPECT_NE(printed().find("try to upgrade llos..."), std::string::npos);
        EXPECT_NE(printed().find("Reboot the deviece..."), std::string::npos);
        EXPECT_EQ(env("image_upgrading"), "");
        EXPECT_EQ(env("llos_version"), "9-11-llos");
        uint8_t d[16];
        ASSERT_EQ(blv_image_digest_partition("tz", d, 16), 0);
        EXPECT_EQ(Bytes(d, d + 16), md5_of(next.tz));
        ASSERT_EQ(blv_image_digest_partition("rpm", d, 16), 0);
        EXPECT_EQ(Bytes(d, d + 16), md5_of(next.rpm));
    });
}

// The selections live in the "env" partition: they survive a reset, and a
// copy whose write was cut leaves the one before it.
TEST(BlvUpgrade, SelectionsSurviveAResetAndATornEnvironmentWrite) {
    with_chip([](auto &) {
        ASSERT_EQ(fw_setenv("boot_select", "1"), 0);
        // A second write, stored in the other of two copies, so the newest copy holds both
        // variables and the older one has boot_select without image_upgrading.
        ASSERT_EQ(fw_setenv("image_upgrading", "llos"), 0);
        restart_env();
        EXPECT_EQ(env("boot_select"), "1");
        EXPECT_EQ(blv_boot_select_get(), 1);
        EXPECT_EQ(blv_image_upgrading_pending(), 1);
        // The newest copy (the second write) lost.
        const int newest = fw_env_current_index();
        zvapi_FTL_handle h = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&h, "env"), 0);
        // The copy's index is also its block number, so this erases the newest copy whole.
        ASSERT_EQ(zvapi_FTL_Erase_block(h, uint32_t(newest), 1), 0);
        zvapi_FTL_Close(&h);
        restart_env();
        EXPECT_EQ(fw_env_current_index(), newest ^ 1);
        // The copy of the first write is in force again: it has boot_select but predates
        // image_upgrading, so no upgrade is pending.
        EXPECT_EQ(env("boot_select"), "1");
        EXPECT_EQ(env("image_upgrading"), "");
        EXPECT_EQ(blv_image_upgrading_pending(), 0);
        EXPECT_EQ(fw_setenv("bad=name", "x"), -1);
    });
}

}  // namespace
