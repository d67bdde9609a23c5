// Image headers over the real flash: the scans of raw partitions and files,
// the header check, digests, version texts and erase-block sync.
#include <gtest/gtest.h>

#include "blv_fota.h"
#include "blv_fota_test_env.h"
#include "fw_env.h"

namespace {

using namespace blv_fota_test;

// Copies the bytes into a real header object instead of casting the page pointer, which would
// break aliasing and alignment rules; the page must hold at least sizeof h bytes.
blv_image_header parse(const Bytes &page) {
    blv_image_header h;
    memcpy(&h, page.data(), sizeof h);
    return h;
}

TEST(BlvImage, FirstPageHeaderOfZeroBytesIsAnEmptyImage) {
    with_chip([](auto &) {
        // The image is the header page alone, so the header sits at offset 0 and its length of 0
        // equals the bytes before it. The helper's name apps_1 and the firmware's apps1 mean the
        // same slot.
        put_partition("apps_1", image(Bytes{}, Header{}));
        blv_image_header h;
        ASSERT_EQ(blv_image_header_find("apps1", &h), 0);
        EXPECT_EQ(h.data_length, 0u);
        EXPECT_STREQ(h.version, "2-0-test");
    });
}

TEST(BlvImage, ADecoyPageInsideTheDataDoesNotStopTheScan) {
    with_chip([](auto &) {
        Bytes data = data_pages(6, 3);
        // Page 2 looks like a header of the two pages before it, but its
        // digest is wrong.
        Header decoy;
        decoy.good_digest = false;
        // The decoy is built from pages 0 and 1 and lands at 2 * 2048 = 4096, so its position fits
        // and the digest alone has to reject it.
        Bytes fake = header_page(Bytes(data.begin(), data.begin() + 2 * kPage), decoy);
        std::copy(fake.begin(), fake.end(), data.begin() + 2 * kPage);
        Header real;
        real.version = "3-1-real";
        // Built after the decoy was copied in, so the real header's digest counts the decoy as
        // plain data. The scan must keep hashing through page 2 and reach the header at 6 * 2048 =
        // 12288.
        put_partition("apps", image(data, real));
        blv_image_header h;
        ASSERT_EQ(blv_image_header_find("apps0", &h), 0);
        EXPECT_EQ(h.data_length, 6 * kPage);
        EXPECT_STREQ(h.version, "3-1-real");
        // The image digest covers the data and the whole header page.
        uint8_t digest[16];
        ASSERT_EQ(blv_image_digest_partition("apps0", digest, 16), 0);
        EXPECT_EQ(Bytes(digest, digest + 16), md5_of(image(data, real)));
    });
}

TEST(BlvImage, AHeaderWhoseLengthIsNotTheBytesBeforeItIsIgnored) {
    with_chip([](auto &) {
        const struct {
            int64_t length;
        } cases[] = {{4 * kPage}, {2 * kPage}, {0xFFFFF800}, {3 * kPage + 1}};
        for (const auto &c : cases) {
            Header h;
            h.data_length = c.length;
            // Three data pages put the header at 3 * 2048 = 6144. The lengths tried are one page
            // too long (8192), one page too short (4096), one byte over (6145), and 0xFFFFF800,
            // where adding a page in 32 bits wraps to 0.
            put_partition("apps", image(3, 9, h));
            blv_image_header out;
            EXPECT_EQ(blv_image_header_find("apps0", &out), -1) << c.length;
            EXPECT_EQ(blv_partition_image_verify("apps0", nullptr, 1), -1);
        }
        EXPECT_EQ(blv_partition_image_verify("apps0", nullptr, 25), -1);
    });
}

TEST(BlvImage, HeaderCheckFlagVersionAndTypeTable) {
    const Bytes data = data_pages(1, 1);
    Header base;
    // A check flag of 1 makes a wrong check byte fatal, while 0 and 7 let it pass. A null version
    // and a type of 0 set no condition; otherwise both must match, down to the case of the last
    // letter.
    const struct {
        uint8_t flag;
        int flip_check;     // byte of the check to change, -1 none
        const char *want_version;
        uint32_t want_type;
        int result;
    } cases[] = {
        {1, -1, nullptr, 0, 1}, {0, 0, nullptr, 0, 1},  {7, 1, nullptr, 0, 1},
        {1, 0, nullptr, 0, 0},  {1, 1, nullptr, 0, 0},  {1, -1, "2-0-test", 1, 1},
        {1, -1, "2-0-tesT", 0, 0}, {1, -1, nullptr, 2, 0},
    };
    for (const auto &c : cases) {
        Header hd = base;
        hd.check_flag = c.flag;
        Bytes page = header_page(data, hd);
        // The version check bytes lie at offsets 14 and 15 of the header. XOR with 1 alters the
        // byte whatever its value, so a flipped byte cannot be right by accident.
        if (c.flip_check >= 0) page[14 + c.flip_check] ^= 0x01;
        const blv_image_header h = parse(page);
        md5_context ctx;
        md5_init(&ctx);
        md5_update(&ctx, data.data(), uint32_t(data.size()));
        // The second call below drops the wanted version, the type and the length. Rows that
        // failed on version or type then pass, a length of 0 is not held against the header's
        // 2048, and only a wrong check byte under flag 1 still fails.
        EXPECT_EQ(blv_image_header_check(&h, &ctx, kPage, c.want_version, c.want_type), c.result)
            << int(c.flag) << " " << c.flip_check;
        // The caller's running digest is still usable afterwards.
        EXPECT_EQ(blv_image_header_check(&h, &ctx, 0, nullptr, 0), c.flip_check >= 0 && c.flag == 1 ? 0 : 1);
    }
    // Forty-eight characters are compared, no more.
    Header longv;
    longv.version = std::string(47, 'v');
    Bytes page = header_page(data, longv);
    blv_image_header h = parse(page);
    // 47 characters and the terminator make up the 48 compared. The temporary string lives to the
    // end of the full expression, so the pointer from c_str stays good for the call.
    EXPECT_EQ(blv_image_header_check(&h, nullptr, 0, (std::string(47, 'v') + "\0").c_str(), 0), 1);
    // A version text that fills its field without a NUL fails the check.
    memset(h.version, 'v', sizeof h.version);
    EXPECT_EQ(blv_image_header_check(&h, nullptr, 0, nullptr, 0), 0);
    h.check_flag = 0;
    // The wanted text has 60 characters, yet it matches because the comparison stops at 48. With
    // the flag at 0 the missing terminator no longer fails the check.
    EXPECT_EQ(blv_image_header_check(&h, nullptr, 0, std::string(60, 'v').c_str(), 0), 1);
}

TEST(BlvImage, VersionComparisons) {
    const struct {
        const char *a, *b;
        // 1 means a is newer, 0 means equal or older, -1 means one of the texts cannot be read as
        // two numbers. The first number outweighs the second, so 3-1 beats 2-9, and the text after
        // them is not compared. 99999999999 does not fit in 32 bits and counts as unreadable.
        int num;
    } cases[] = {
        {"3-1-a", "2-9-b", 1}, {"3-1-a", "3-1-b", 0}, {"3-2-a", "3-1-a", 1}, {"2-9-z", "3-1-a", 0},
        {"abc", "2-9-b", -1},  {"3-1-a", "3-x", -1},  {"3", "2-1", -1},      {"", "", -1},
        {"99999999999-1-a", "1-1-a", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(blv_version_num_cmp(c.a, c.b), c.num) << c.a << " " << c.b;
    // The leading number is skipped, so 1 and 7 make no difference here. A text without one gives
    // -1, so a negative result does not always mean a smaller text.
    EXPECT_EQ(blv_version_text_cmp("1-abc", "7-abc"), 0);
    EXPECT_LT(blv_version_text_cmp("1-abc", "1-abd"), 0);
    EXPECT_EQ(blv_version_text_cmp("x-abc", "1-abc"), -1);
}

TEST(BlvImage, FileScanFindsTheHeaderAndItsDigest) {
    with_chip([](auto &) {
        Header h;
        h.type = 5;
        h.version = "5-2-rpm";
        const Bytes img = image(5, 4, h);
        put_file("/belvra_fw/rpm_img", img);
        blv_image_header out;
        ASSERT_EQ(blv_image_header_find_file("/belvra_fw/rpm_img", &out), 0);
        EXPECT_EQ(out.image_type, 5);
        uint8_t d[16];
        ASSERT_EQ(blv_image_digest_file("/belvra_fw/rpm_img", d, 16), 0);
        EXPECT_EQ(Bytes(d, d + 16), md5_of(img));
        // Cut inside the header page: no header.
        put_file("/belvra_fw/cut", Bytes(img.begin(), img.begin() + 5 * kPage + 100));
        // The file has 5 * 2048 + 100 = 10340 bytes, which leaves 100 bytes of the header page
        // that begins at 10240; the scan needs the whole page.
        EXPECT_EQ(blv_image_header_find_file("/belvra_fw/cut", &out), -1);
        EXPECT_EQ(blv_image_header_find_file("/belvra_fw/none", &out), -1);
        EXPECT_NE(printed().find("Error: fail to open file: /belvra_fw/none"), std::string::npos);
    });
}

// A file that holds no image says why: the first check the page that
// looks most like its header (the last to begin with the magic) fails.
TEST(BlvImage, AFileWithoutAValidHeaderSaysWhy) {
    with_chip([](auto &) {
        Header h;
        const Bytes good = image(4, 7, h);
        const size_t at = 4 * kPage;
        auto changed = [&](size_t offset, uint8_t x) {
            Bytes b = good;
            b[offset] ^= x;
            return b;
        };
        Bytes size = good;
        // Stores the length little-endian at offset 8 of the header: 00 F8 FF FF.
        for (int i = 0; i < 4; ++i) size[at + 8 + i] = uint8_t(0xFFFFF800u >> (8 * i));
        // The good image is 5 pages, 10240 bytes, with its header at 8192. Half of it is 5120
        // bytes and has lost the header, and offset 3000 lies in data page 1.
        const struct {
            const char *name;
            Bytes bytes;
            const char *reason;
        } cases[] = {
            {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2),
             "fail: /belvra_fw/bad: no image header in its 5120 bytes (truncated, or not an image)"},
            {"a data byte flipped", changed(3000, 0x04),
             "fail: /belvra_fw/bad: the data digest in the header at 8192 does not match the data"},
            {"wrong version check bytes", changed(at + 15, 0x80),
             "fail: /belvra_fw/bad: the header at 8192 has version check bytes that do not match its version"},
            {"data length 0xFFFFF800", size,
             "fail: /belvra_fw/bad: the header at 8192 gives data length 0xFFFFF800, not the 8192 bytes before it "
             "(size)"},
        };
        for (const auto &c : cases) {
            put_file("/belvra_fw/bad", c.bytes);
            // Without this, a reason printed for an earlier row could satisfy the search below.
            blv_uart_pending_clear();
            blv_image_header out;
            EXPECT_EQ(blv_image_header_find_file("/belvra_fw/bad", &out), -1) << c.name;
            EXPECT_NE(printed().find(c.reason), std::string::npos) << c.name << "\n" << printed();
        }
    });
}

// "apps_version" is the version of the image in the running slot; with no
// apps image there, the build's.
TEST(BlvImage, TheRecordedAppsVersionIsTheRunningSlotsImage) {
    with_chip([](auto &) {
        char v[64];
        blv_apps_version_sync();
        EXPECT_STREQ(fw_getenv("apps_version", v, sizeof v), blv_apps_build_version());
        Header h;
        h.version = "2-1-x";
        put_partition("apps_1", image(3, 2, h));
        blv_apps_version_sync();    // slot 0 still runs
        EXPECT_STREQ(fw_getenv("apps_version", v, sizeof v), blv_apps_build_version());
        ASSERT_EQ(fw_setenv("boot_select", "1"), 0);
        // The variable names the slot for the next start. The running slot follows it only once
        // the environment is loaded anew, so the sync after this line reads apps_1.
        restart_env();
        blv_apps_version_sync();
        EXPECT_STREQ(fw_getenv("apps_version", v, sizeof v), "2-1-x");
        // A slot holding another kind of image is no apps image.
        h.type = 2;
        put_partition("apps_1", image(3, 2, h));
        // The type 2 image is valid in itself; the sync must reject it by type and replace the
        // recorded 2-1-x instead of leaving it standing.
        blv_apps_version_sync();
        EXPECT_STREQ(fw_getenv("apps_version", v, sizeof v), blv_apps_build_version());
    });
}

// Without the development setting an image without a signature is
// refused, in a file and in a partition; with it, it is taken with a
// warning. A signature block whose length cannot be a signature is refused
// either way.
TEST(BlvImage, AnUnsignedImageIsRefusedUnlessTheDevelopmentSettingIsOn) {
    with_chip([](auto &) {
        const Bytes img = image(3, 5, Header{});
        put_file("/belvra_fw/img", img);
        put_partition("apps_1", img);
        ASSERT_EQ(fw_setenv(BLV_FOTA_ALLOW_UNSIGNED, "0"), 0);
        blv_uart_pending_clear();
        blv_image_signing_notice();
        EXPECT_EQ(printed(), "");
        EXPECT_EQ(blv_image_signature_check_file("/belvra_fw/img"), -1);
        EXPECT_EQ(blv_image_signature_check_partition("apps1"), -1);
        EXPECT_NE(printed().find("fail: /belvra_fw/img is not signed\r\n"), std::string::npos) << printed();
        EXPECT_NE(printed().find("fail: apps1 is not signed\r\n"), std::string::npos) << printed();

        ASSERT_EQ(fw_setenv(BLV_FOTA_ALLOW_UNSIGNED, "1"), 0);
        blv_uart_pending_clear();
        blv_image_signing_notice();
        EXPECT_NE(printed().find("Warning: fota_allow_unsigned is set"), std::string::npos) << printed();
        EXPECT_EQ(blv_image_signature_check_file("/belvra_fw/img"), 0);
        EXPECT_NE(printed().find("warning: /belvra_fw/img is not signed; taken because fota_allow_unsigned is set"),
                  std::string::npos)
            << printed();

        // Zero and one past the maximum are the nearest lengths outside the range. The setting is
        // still 1 here, so a block with the magic must not fall back to being treated as unsigned.
        for (uint32_t len : {0u, BLV_IMAGE_SIGNATURE_MAX + 1}) {
            Bytes b = img;
            // Three data pages put the header page at index 3. The block starts with an 8-byte
            // magic, followed by its length as four little-endian bytes.
            uint8_t *block = &b[3 * kPage + BLV_IMAGE_SIGNATURE_AT];
            memcpy(block, BLV_IMAGE_SIGNATURE_MAGIC, 8);
            for (int i = 0; i < 4; ++i) block[8 + i] = uint8_t(len >> (8 * i));
            put_file("/belvra_fw/img", b);
            blv_uart_pending_clear();
            EXPECT_EQ(blv_image_signature_check_file("/belvra_fw/img"), -1) << len;
            EXPECT_NE(printed().find("has a signature of " + std::to_string(len) + " bytes"), std::string::npos)
                << printed();
        }
    });
}

TEST(BlvImage, BlockSyncOfIdenticalBlocksWritesNothing) {
    with_chip([](fs_device_testing::Fixture &f) {
        Header h;
        h.type = 4;
        const Bytes img = image(10, 5, h);
        Bytes both = img;
        // Pads the first copy with 0xFF, the state of erased NAND, to 4 * 64 * 2048 = 524288
        // bytes, so the second copy begins exactly at block 4.
        both.resize(4 * 64 * kPage, 0xFF);
        both.insert(both.end(), img.begin(), img.end());
        put_partition("sbl", both);
        zvapi_FTL_handle hd = nullptr;
        ASSERT_EQ(zvapi_FTL_Open(&hd, "sbl"), 0);
        zvapi_FTL_info info{};
        ASSERT_EQ(zvapi_FTL_Get_info(hd, &info), 0);
        // Equal counts afterwards prove that nothing was written. Comparing contents could not
        // show it, since rewriting the same bytes leaves them alike.
        const uint32_t programs = f.nand->programs(), erases = f.nand->erases();
        EXPECT_EQ(ftl_block_compare(hd, &info, 0, 4), 0);
        EXPECT_EQ(ftl_block_sync(hd, &info, 0, 4), 0);
        EXPECT_EQ(f.nand->programs(), programs);
        EXPECT_EQ(f.nand->erases(), erases);
        // A differing block is copied, and then compares equal.
        EXPECT_NE(ftl_block_compare(hd, &info, 0, 1), 0);
        // Block 5 lies past the bytes put there, as the second copy fills only 11 of the 64 pages
        // of block 4, so it has to be written to match block 0.
        EXPECT_EQ(ftl_block_sync(hd, &info, 0, 5), 0);
        EXPECT_EQ(ftl_block_compare(hd, &info, 0, 5), 0);
        zvapi_FTL_Close(&hd);
    });
}

TEST(BlvImage, BootChainVersionRecords) {
    with_chip([](auto &) {
        Header rpm, sbl, tz;
        rpm.type = 5, rpm.version = "r-1", rpm.bootchain = "2-1-a";
        sbl.type = 4, sbl.version = "s-1", sbl.bootchain = "2-3-b";
        tz.type = 6, tz.version = "t-1", tz.bootchain = "1-9-c";
        put_partition("rpm", image(2, 1, rpm));
        put_partition("sbl", image(2, 2, sbl));
        put_partition("tz", image(2, 3, tz));
        blv_llos_version_sync();
        char v[64];
        // The highest of the three bootchain texts wins: 2-3 from sbl beats 2-1 from rpm and 1-9
        // from tz. tz_version takes the image's own version instead.
        EXPECT_STREQ(fw_getenv("llos_version", v, sizeof v), "2-3-b");
        EXPECT_STREQ(fw_getenv("tz_version", v, sizeof v), "t-1");
        // Without a candidate from "rpm" none is taken from the others.
        fw_setenv("llos_version", nullptr);
        rpm.bootchain = "";
        put_partition("rpm", image(2, 1, rpm));
        blv_llos_version_sync();
        EXPECT_STREQ(fw_getenv("llos_version", v, sizeof v), "");
    });
}

// Without a modem to answer (no message framework on this chip) the
// software version is asked ten times and reported missing; the paging
// version is the running paging slot's, by "modem_select".
TEST(BlvImage, ModemVersionRecords) {
    with_chip([](auto &) {
        Header paging;
        paging.type = 15, paging.version = "p-7";
        put_partition("zvdsp_paging_1", image(2, 4, paging));
        char v[64];
        // The rows depend on their order. Slot 0 has no paging image, so the first records an
        // empty text; slot 1 gives p-7; with the unusable x the sync reports an error and leaves
        // p-7 from the row before.
        const struct {
            const char *select;
            const char *want;
            bool error;
        } cases[] = {{"0", "", true}, {"1", "p-7", false}, {"x", "p-7", true}};
        for (const auto &c : cases) {
            blv_uart_pending_clear();
            ASSERT_EQ(fw_setenv("modem_select", c.select), 0);
            blv_modem_version_sync();
            EXPECT_NE(printed().find("Error: can't get modem version"), std::string::npos) << c.select;
            EXPECT_STREQ(fw_getenv("modem_version", v, sizeof v), "");
            EXPECT_STREQ(fw_getenv("zvdsp_paging_version", v, sizeof v), c.want) << c.select;
            EXPECT_EQ(printed().find("Error: can't get zvdsp_paging version") != std::string::npos, c.error) << c.select;
        }
    });
}

}  // namespace
