// Storage and environment rows on a chip with the project's partitions on
// the NAND model, the flash file system up and a fresh environment.
#include <gtest/gtest.h>

#include <string>

#include "blv_ffile.h"
#include "efs.h"
#include "fw_env.h"
#include "test_cmds_chip.h"
#include "test_cmds_fixture.h"
#include "zvapi_fs.h"

namespace {

using blv_test_testing::host_md5;
using blv_test_testing::get_file;
using blv_test_testing::put_file;
using blv_test_testing::run;
using blv_test_testing::with_chip;

// Repeatable test bytes from a linear congruential generator: the same size and seed give the same
// string, and different seeds tell two images apart. The added 1 makes seed 0 start from 1.
std::string pattern(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after
        // a short cycle. With seed 0 the first state is 1103527590, which gives 0xC6.
        v = char(x >> 16);
    }
    return b;
}

// The recorded length of a partition read back through its stream.
std::string partition_bytes(const char *name) {
    const int32_t length = blv_ftl_partition_record_get(name);
    // A record of 0 and a negative error code both give an empty string, so a caller cannot tell
    // an empty partition from an unknown one by this.
    if (length <= 0) return {};
    std::string out(size_t(length), '\0');
    FFILE *f = ffopen(name, "r");
    EXPECT_NE(f, nullptr);
    // The explicit return stands in for an ASSERT, which cannot be used in a function that returns
    // a string; without it the read below would get a null stream.
    if (f == nullptr) return {};
    // A short read fails the test here, so a comparison by the caller is not left to explain bytes
    // that were never read.
    EXPECT_EQ(ffread(out.data(), 1, out.size(), f), out.size());
    ffclose(f);
    return out;
}

// A deleted name comes back as an empty string, which is how the tests below see that a deletion
// worked.
std::string env(const char *name) {
    char value[128];
    return fw_getenv(name, value, sizeof value);
}

TEST(BlvTestStorage, SetenvNullDeletesLikeTheNameAloneAndLowerCaseNullIsAValue) {
    with_chip([](fs_device_testing::Fixture &) {
        ASSERT_EQ(run("blv_utility fw_setenv color red").result, 0);
        EXPECT_EQ(env("color"), "red");
        // A value is stored first, so the empty string afterwards proves a deletion and not just a
        // name that never existed. The same is done with "blue" for the form without a value.
        EXPECT_EQ(run("blv_utility fw_setenv color NULL").result, 0);
        EXPECT_EQ(env("color"), "");
        ASSERT_EQ(run("blv_utility fw_setenv color blue").result, 0);
        EXPECT_EQ(run("blv_utility fw_setenv color").result, 0);
        EXPECT_EQ(env("color"), "");
        // The deleting word is matched with its case: "null" is stored as four ordinary
        // characters, and fw_printenv shows them.
        EXPECT_EQ(run("blv_utility fw_setenv color null").result, 0);
        EXPECT_EQ(env("color"), "null");
        const auto shown = run("blv_utility fw_printenv color");
        EXPECT_EQ(shown.result, 0);
        EXPECT_EQ(shown.printed, "color=null\r\n");
        EXPECT_EQ(run("blv_utility fw_setenv").result, 2);
        EXPECT_EQ(run("blv_utility fw_setenv a b c").result, 2);
        EXPECT_EQ(run("blv_utility fw_printenv a b").result, 2);
        const auto reset = run("blv_utility fw_resetenv");
        EXPECT_EQ(reset.printed, "not support\r\n");
        // fw_resetenv only says that it is not supported; the variable stored before it must
        // survive.
        EXPECT_EQ(env("color"), "null");
    });
}

TEST(BlvTestStorage, AutoPartitionIsTheSlotNotBooted) {
    with_chip([](fs_device_testing::Fixture &) {
        const std::string image = pattern(5000, 1);
        put_file("/data/img", image);
        const auto first = run("blv_utility afs_to_partition /data/img apps_auto");
        ASSERT_EQ(first.result, 0) << first.printed;
        EXPECT_EQ(first.printed, "operation:OK\n\r");
        // With the fresh environment "apps_auto" resolves to apps_1. Comparing digests instead of
        // the bytes keeps a failure message short, where a raw mismatch would print 5000 bytes of
        // binary.
        EXPECT_EQ(host_md5(partition_bytes("apps_1")), host_md5(image));

        // Selecting slot 1 and rebooting the board swaps the roles, so the same "apps_auto" word
        // must now write to apps. The second image differs in size and seed, so a leftover of the
        // first cannot pass for it.
        ASSERT_EQ(fw_setenv("boot_select", "1"), 0);
        blv_board_testing_reboot();
        const std::string other = pattern(3000, 2);
        put_file("/data/img2", other);
        ASSERT_EQ(run("blv_utility afs_to_partition /data/img2 apps_auto").result, 0);
        EXPECT_EQ(host_md5(partition_bytes("apps")), host_md5(other));
        EXPECT_EQ(partition_bytes("apps_1"), image) << "the other slot is untouched";
    });
}

TEST(BlvTestStorage, AppendToTheBootLoaderPartitionAddsRawBytes) {
    with_chip([](fs_device_testing::Fixture &) {
        // The first piece is deliberately not a whole number of 2048-byte pages: 2100 is one page
        // and 52 bytes, so the second append has to continue inside a page. The record must then
        // read 2800 bytes.
        const std::string a = pattern(2100, 3), b = pattern(700, 4);
        put_file("/data/a", a);
        put_file("/data/b", b);
        ASSERT_EQ(run("blv_utility afs_to_partition /data/a sbl append").result, 0);
        ASSERT_EQ(run("blv_utility afs_to_partition /data/b sbl append").result, 0);
        EXPECT_EQ(partition_bytes("sbl"), a + b);
        // The option is compared as a whole word, so a longer word that merely starts with
        // "append" is a usage error and nothing is written.
        EXPECT_EQ(run("blv_utility afs_to_partition /data/a sbl appendix").result, 2);
        const auto missing = run("blv_utility afs_to_partition /data/none apps");
        EXPECT_EQ(missing.result, 1);
        // A source that does not exist is a failure with a reason, not a usage error, and the
        // closing status line is still printed after it.
        EXPECT_EQ(missing.printed, "fail zvapi_FS_Stat()\r\noperation:ERROR\n\r");
        const auto bad = run("blv_utility afs_to_partition /data/a ../apps");
        EXPECT_EQ(bad.result, 1);
        EXPECT_NE(bad.printed.find("Error: ffopen()\r\n"), std::string::npos) << bad.printed;
    });
}

TEST(BlvTestStorage, PartitionToFileCopiesOnceAndNeverOverwrites) {
    with_chip([](fs_device_testing::Fixture &) {
        // One byte more than two 2048-byte pages, so the copy must handle a last page that holds a
        // single byte.
        const std::string image = pattern(4097, 5);
        put_file("/data/img", image);
        ASSERT_EQ(run("blv_utility afs_to_partition /data/img apps_1").result, 0);
        const auto copy = run("blv_utility partition_to_afs apps_1 /data/copy");
        ASSERT_EQ(copy.result, 0) << copy.printed;
        EXPECT_EQ(copy.printed, "read partition [apps_1] from AFS and write to file [/data/copy]\r\n");
        EXPECT_EQ(get_file("/data/copy"), image);

        // The file exists with known text before the copy, so the check after the refusal can show
        // that it was neither truncated nor replaced.
        put_file("/data/keep", "precious");
        const auto again = run("blv_utility partition_to_afs apps_1 /data/keep");
        EXPECT_EQ(again.result, 1);
        EXPECT_EQ(again.printed,
                  "read partition [apps_1] from AFS and write to file [/data/keep]\r\nFile already exist\r\n");
        EXPECT_EQ(get_file("/data/keep"), "precious");

        // Erasing leaves the partition without a recorded length, and the copy takes its length
        // from that record, so there is nothing to copy.
        ASSERT_EQ(run("blv_utility partition_erase apps").result, 0);
        const auto empty = run("blv_utility partition_to_afs apps /data/none");
        EXPECT_EQ(empty.result, 1);
        EXPECT_NE(empty.printed.find("No record or nothing on partition: apps\n\r"), std::string::npos);
        // The failed copy must not leave an empty target behind, since a later attempt would then
        // stop at "File already exist".
        EXPECT_EQ(get_file("/data/none"), "(none)");
        const auto unknown = run("blv_utility partition_to_afs ../x /data/none");
        EXPECT_NE(unknown.printed.find("Get partition: ../x error\n\r"), std::string::npos) << unknown.printed;
    });
}

TEST(BlvTestStorage, ReadCheckOfAnEmptyPartitionSucceedsAndAFullOneReadsEveryPage) {
    with_chip([](fs_device_testing::Fixture &) {
        ASSERT_EQ(run("blv_utility partition_erase apps").result, 0);
        const auto none = run("blv_utility blv_ftl_read_check apps");
        // No data by record counts as a pass, because there is nothing that could fail to read.
        // Compare the unknown partition at the end, which gives 1.
        EXPECT_EQ(none.result, 0);
        EXPECT_EQ(none.printed, "blv_ftl_test_read_part: nothing on partition by record\n\r");

        put_file("/data/img", pattern(5000, 6));
        ASSERT_EQ(run("blv_utility afs_to_partition /data/img apps").result, 0);
        const auto full = run("blv_utility blv_ftl_read_check apps");
        EXPECT_EQ(full.result, 0);
        // The recorded length sets the amount: 5000 is 0x1388, and 5000 bytes in 2048-byte pages
        // take two full pages and one of 904 bytes, hence 3 of 3.
        EXPECT_EQ(full.printed, "data read: 0x00001388 => 5000 / 5000 bytes\n\rpage read: 3 / 3\n\r**TEST=PASS**\n\r");
        // A length given on the line replaces the recorded one, so 2048 reads exactly one page
        // although the record still says 5000.
        const auto given = run("blv_utility blv_ftl_read_check apps 2048");
        EXPECT_NE(given.printed.find("page read: 1 / 1\n\r"), std::string::npos);
        // A negative length, a number with trailing text, a missing partition name and a third
        // word are all turned away as usage errors.
        for (const char *bad : {"blv_utility blv_ftl_read_check apps -1", "blv_utility blv_ftl_read_check apps 12x",
                                "blv_utility blv_ftl_read_check", "blv_utility blv_ftl_read_check a b c"})
            EXPECT_EQ(run(bad).result, 2) << bad;
        const auto unknown = run("blv_utility blv_ftl_read_check nopart");
        EXPECT_EQ(unknown.result, 1);
        EXPECT_NE(unknown.printed.find("blv_ftl_test_read_part: partition unknown or error\n\r"), std::string::npos);
    });
}

TEST(BlvTestStorage, FileListShowsEntriesAndOnlyTheHeaderForAnEmptyDirectory) {
    with_chip([](fs_device_testing::Fixture &) {
        efs_mkdir("/data/empty", 0755);
        const auto empty = run("blv_utility file list /data/empty");
        EXPECT_EQ(empty.result, 0);
        // The whole output is compared, so an entry such as "." or ".." showing up in an empty
        // directory would fail here.
        EXPECT_EQ(empty.printed, "list dir: /data/empty\n\r");
        put_file("/data/empty/f", "12345");
        efs_mkdir("/data/empty/sub", 0755);
        const auto listed = run("blv_utility file ls /data/empty");
        char line[64];
        // The expected row is built with the widths it must have: the name padded to 32 characters
        // on the right, a space, then the size in 8 characters on the left.
        snprintf(line, sizeof line, "%-32s %8d\r\n", "f", 5);
        EXPECT_NE(listed.printed.find(line), std::string::npos)
            << listed.printed;
        // A subdirectory is marked by a trailing slash and, unlike a file, has no size column
        // before the line ends.
        EXPECT_NE(listed.printed.find("sub/\r\n"), std::string::npos);
        const auto missing = run("blv_utility file list /nope");
        EXPECT_EQ(missing.result, 1);
        // The header comes out before the directory is opened, so it also appears when opening
        // fails.
        EXPECT_EQ(missing.printed, "list dir: /nope\n\rfail to open directory \"/nope\"\n\r");
    });
}

TEST(BlvTestStorage, Md5sumEqualsTheHostToolOverTheSameBytes) {
    with_chip([](fs_device_testing::Fixture &) {
        // The sizes cover the empty file, a single byte, a round 1024 and an odd 3001, which needs
        // more than one such block and ends in a partial one. The size doubles as the seed, so the
        // contents differ as well.
        for (size_t n : {size_t(0), size_t(1), size_t(1024), size_t(3001)}) {
            const std::string bytes = pattern(n, uint32_t(n));
            put_file("/data/m", bytes);
            const auto sum = run("blv_utility file md5sum /data/m");
            EXPECT_EQ(sum.result, 0);
            // The reference digest comes from md5sum on the host and not from the code under test,
            // so a shared mistake cannot hide.
            EXPECT_EQ(sum.printed, "MD5sum=" + host_md5(bytes) + "\r\n") << n;
        }
        const auto dir = run("blv_utility file md5sum /data");
        EXPECT_EQ(dir.result, 1);
        EXPECT_EQ(dir.printed, "Error: not support directory \"/data\"\n\r");
    });
}

TEST(BlvTestStorage, FileReadOfNewlinesPrintsEveryLineWithinItsBuffer) {
    with_chip([](fs_device_testing::Fixture &) {
        // Newlines are the worst case for the output, as each becomes two characters: 2000 bytes
        // in must give 4000 characters, plus 2 for each of the four chunks, 4008 in all.
        put_file("/data/nl", std::string(2000, '\n'));
        const auto read = run("blv_utility file read /data/nl");
        EXPECT_EQ(read.result, 0);
        // Chunks 511, 511, 511, 467: each newline as "\n\r", each chunk ended by "\n\r".
        std::string expected;
        for (int chunk : {511, 511, 511, 467}) {
            for (int i = 0; i < chunk; ++i) expected += "\n\r";
            expected += "\n\r";
        }
        EXPECT_EQ(read.printed, expected);
        put_file("/data/t", "a\nb");
        // "cat" is another word for "read". The newline inside the text is widened to two
        // characters, and the closing pair comes once, after the only chunk.
        EXPECT_EQ(run("blv_utility file cat /data/t").printed, "a\n\rb\n\r");
    });
}

TEST(BlvTestStorage, FileDeleteAndRename) {
    with_chip([](fs_device_testing::Fixture &) {
        put_file("/data/a", "x");
        EXPECT_EQ(run("blv_utility file mv /data/a /data/b").result, 0);
        EXPECT_EQ(get_file("/data/b"), "x");
        // The move above took /data/a away, so the same source must now fail, and the message
        // names both paths.
        const auto gone = run("blv_utility file rename /data/a /data/c");
        EXPECT_EQ(gone.result, 1);
        EXPECT_EQ(gone.printed, "fail to rename /data/a to /data/c\r\n");
        EXPECT_EQ(run("blv_utility file rm /data/b").printed, "delete file \"/data/b\"\n\r");
        EXPECT_EQ(get_file("/data/b"), "(none)");
        // The words match whole and in lower case: "LIST" and the shortened "md5" are refused, as
        // are "list" without a path and "rename" without its target.
        for (const char *bad : {"blv_utility file", "blv_utility file list", "blv_utility file LIST /data",
                                "blv_utility file md5 /data/x", "blv_utility file rename /a"})
            EXPECT_EQ(run(bad).result, 2) << bad;
    });
}

TEST(BlvTestStorage, ShowAfsPrintsTheNumbersAndTheirProducts) {
    with_chip([](fs_device_testing::Fixture &) {
        efs_statvfs_info vfs{};
        // The figures are taken straight from the file system first, so the row is checked against
        // the live numbers and not against fixed ones that would change with the chip model.
        ASSERT_EQ(zvapi_FS_Statvfs("/", &vfs), 0);
        const auto shown = run("blv_utility show_afs");
        EXPECT_EQ(shown.result, 0);
        // The cast comes before the multiplication, so the product is formed in 64 bits and cannot
        // wrap at 4 GiB.
        const uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_bsize;
        // The search text must match the row's output letter for letter, including the spelling
        // "Totol".
        EXPECT_NE(shown.printed.find("Totol space (f_blocks * f_bsize): " + std::to_string(total) + " B\r\n"),
                  std::string::npos)
            << shown.printed;
    });
}

TEST(BlvTestStorage, PartitionRecordAndInfo) {
    with_chip([](fs_device_testing::Fixture &) {
        EXPECT_EQ(run("blv_utility partition_record set apps 4096").printed, "partition apps: set to 4096\n\r");
        EXPECT_EQ(run("blv_utility partition_record get apps").printed, "partition apps = 4096\n\r");
        // No data was written in this test, so the 4096 seen through a stream handle can only come
        // from the record set above.
        EXPECT_EQ(run("blv_utility partition_record ftell apps").printed, "fftell() with apps handle = 4096\n\r");
        EXPECT_NE(run("blv_utility partition_record get ../apps").printed.find("partition unknown or error: -1\n\r"),
                  std::string::npos);
        // "4k" is not read as 4, which would quietly record a wrong length; the word must be a
        // number to its end.
        EXPECT_EQ(run("blv_utility partition_record set apps 4k").result, 2);
        const auto info = run("blv_utility partition_info apps");
        EXPECT_EQ(info.result, 0);
        // Only the label is looked for, so the test holds for partitions of other sizes.
        EXPECT_NE(info.printed.find("erase_block_count = "), std::string::npos) << info.printed;
        EXPECT_EQ(run("blv_utility partition_info nopart").result, 1);
    });
}

TEST(BlvTestStorage, FlashInfoShowsTheFittedPartsIdFoundWithoutItsParameterPage) {
    with_chip([](fs_device_testing::Fixture &) {
        // The board's part: maker 0xEF, device 0xBA, in the driver's table.
        const auto out = run("blv_utility flash_info");
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.printed, "Flash init by ONFI: 0\n\rFlash ID: 0xEF, 0xBA\n\r");
    });
}

TEST(BlvTestStorage, TestCmsStoresAndReadsBackThenRemovesItsFile) {
    with_chip([](fs_device_testing::Fixture &) {
        // This row lives in the "blv_test" group, the one word for which the run helper picks
        // blv_test_group; other first words go to the utility group.
        const auto out = run("blv_test test_cms");
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.printed, "Get cms str: abc123\n\rGet cms int: 999\n\r");
        // The row must clean up after itself, so the file it stored its two settings in is gone
        // afterwards.
        EXPECT_EQ(get_file("/belvra_cfg/testcms.conf"), "(none)");
    });
}

TEST(BlvTestFirmware, UpgradeRowsNameTheirTypeAndReportWhatTheUpgradeSaid) {
    with_chip([](fs_device_testing::Fixture &) {
        // Only the end of the output is fixed, because the upgrade prints its own reasons before
        // the row adds its verdict. An empty ending matches whatever was printed, so the first two
        // cases check the result alone. "sbl" names a partition but is not a firmware type, and
        // "APPS" fails on its case.
        struct Case {
            const char *line;
            int32_t result;
            const char *ends_with;
        } const cases[] = {
            {"blv_utility upgrade_fw", 2, ""},
            {"blv_utility upgrade_delta_fw", 2, ""},
            {"blv_utility upgrade_fw sbl", 1, "Error: not support fw type: sbl\r\n"},
            {"blv_utility upgrade_delta_fw APPS", 1, "Error: not support fw type: APPS\r\n"},
            // Nothing valid in the other slot, no patch file: the upgrade
            // says why, and the row says it failed.
            {"blv_utility upgrade_fw apps NULL", 1, "fail\r\n"},
            {"blv_utility upgrade_fw llos 1.0 /data/none", 1, "fail\r\n"},
            {"blv_utility upgrade_delta_fw apps", 1, "fail\r\n"},
            {"blv_utility upgrade_delta_fw llos /data/none", 1, "fail\r\n"},
        };
        for (const Case &c : cases) {
            const auto out = run(c.line);
            EXPECT_EQ(out.result, c.result) << c.line;
            const std::string end = c.ends_with;
            // The size test has to come first: the sizes are unsigned, so with output shorter than
            // the ending the subtraction would wrap and compare would throw for a start beyond the
            // string.
            EXPECT_TRUE(out.printed.size() >= end.size() &&
                        out.printed.compare(out.printed.size() - end.size(), end.size(), end) == 0)
                << c.line << ": " << out.printed;
        }
        // The path is 306 characters long, and the message must still repeat it whole. Its own
        // text, rather than "fail", shows that the row refused the path on length.
        const std::string long_path = "/data/" + std::string(300, 'p');
        const auto overlong = run("blv_utility upgrade_delta_fw apps " + long_path);
        EXPECT_EQ(overlong.result, 1);
        EXPECT_EQ(overlong.printed, "Error: path too long: " + long_path + "\r\n");
    });
}

}  // namespace
