// Flash-partition streams on a chip with the project's partitions on the
// NAND model and the file system up for the length records. Every test ends
// with the model's count of pages programmed twice without an erase at 0.
#include "blv_ffile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "sim_nand_ctrl.h"
#include "zvapi_ftl.h"

namespace {

// Checks the partition streams end to end on a simulated chip: tests write, append, seek or erase
// through the stream calls, then compare what is left by reading it back as a stream, by fetching
// raw pages from the flash layer or by reading the record's text from the file system. The chip
// wrapper makes the record directory before a test body and looks at the count of reprogrammed
// pages after it. Data comes from a seeded generator, so expected bytes can be made again.
constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 64 * kPage;
constexpr uint32_t kApps1Block = 88;      // the device block of "apps_1"'s block 0

using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes, and tests use different seeds for first and second writes so
// that data left over from one cannot pass for the other. The arithmetic relies on unsigned
// wrap-around.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

// Usable erase blocks of a partition (its spares behind them are not shown).
uint32_t blocks_of(const char *partition) {
    zvapi_FTL_handle h = nullptr;
    zvapi_FTL_info info{};
    EXPECT_EQ(zvapi_FTL_Open(&h, partition), 0);
    EXPECT_EQ(zvapi_FTL_Get_info(h, &info), 0);
    zvapi_FTL_Close(&h);
    return info.erase_block_count;
}

// The directory has to be made here because the record functions do not create it. An ASSERT that
// fails inside body returns from body alone, so the reprogram check below still runs.
template <typename F>
void with_chip(F body) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &f) {
        ASSERT_TRUE(efs_task_testing::start());
        ASSERT_EQ(efs_mkdir("/belvra_cfg", 0755), 0);
        blv_uart_pending_clear();
        body(f);
        EXPECT_EQ(f.nand->reprograms(), 0u) << "a page was programmed twice without an erase";
        ftl_testing::forget();
    });
}

// Reads the file directly, since blv_ftl_partition_record_get would create a missing record and
// hide that it was missing. "(none)" keeps a missing file apart from an empty one.
std::string record(const char *partition) {
    char text[64] = {};
    const std::string path = std::string("/belvra_cfg/") + partition;
    const int fd = efs_open(path.c_str(), EFS_O_RDONLY, 0);
    if (fd < 0) return "(none)";
    const int32_t n = efs_read(fd, text, sizeof text - 1);
    efs_close(fd);
    return n < 0 ? "(unreadable)" : std::string(text, size_t(n));
}

// Goes around the stream code to show what the flash holds, including pages past the recorded
// length.
Bytes raw_pages(const char *partition, uint32_t page, uint32_t count) {
    zvapi_FTL_handle h = nullptr;
    Bytes out(size_t(count) * kPage);
    EXPECT_EQ(zvapi_FTL_Open(&h, partition), 0);
    EXPECT_EQ(zvapi_FTL_Read_lpa(h, page, count, out.data()), 0);
    zvapi_FTL_Close(&h);
    return out;
}

// A read stream does not stop at the recorded length, so this proves the bytes but not the record;
// tests check that separately.
Bytes read_back(const char *name, size_t n) {
    FFILE *f = ffopen(name, "r");
    EXPECT_NE(f, nullptr) << blv_uart_pending_text();
    if (f == nullptr) return {};
    Bytes out(n);
    EXPECT_EQ(ffread(out.data(), 1, n, f), n);
    EXPECT_EQ(ffclose(f), 0);
    return out;
}

// The count is taken before the close, but a partial last page reaches the flash only in ffclose.
size_t write_all(const char *name, const char *mode, const Bytes &data) {
    FFILE *f = ffopen(name, mode);
    EXPECT_NE(f, nullptr) << blv_uart_pending_text();
    if (f == nullptr) return 0;
    const size_t n = ffwrite(data.data(), 1, data.size(), f);
    EXPECT_EQ(ffclose(f), 0);
    return n;
}

TEST(BlvFfile, AWriteOfAThousandBytesErasesBlockZeroWritesOnePageAndRecordsTheLength) {
    with_chip([](fs_device_testing::Fixture &f) {
        // Taken before the write, so the checks compare differences and do not depend on earlier
        // erases.
        const uint32_t erased0 = f.nand->erase_count(kApps1Block), erased1 = f.nand->erase_count(kApps1Block + 1);
        const Bytes data = pattern(1000, 1);
        EXPECT_EQ(write_all("app1", "w", data), 1000u);
        EXPECT_EQ(f.nand->erase_count(kApps1Block), erased0 + 1);
        EXPECT_EQ(f.nand->erase_count(kApps1Block + 1), erased1);
        const Bytes pages = raw_pages("apps_1", 0, 2);
        EXPECT_EQ(Bytes(pages.begin(), pages.begin() + 1000), data);
        // Erased flash reads as 0xFF, so an untouched second page shows that 1000 bytes cost a
        // single page.
        EXPECT_EQ(Bytes(pages.begin() + kPage, pages.end()), Bytes(kPage, 0xFF)) << "only one page written";
        EXPECT_EQ(record("apps_1"), "offset=1000\n");
    });
}

TEST(BlvFfile, AnAppendRebuildsTheBlockOfThePartialPageAndContinuesAtTheRecordedLength) {
    // Partial first page of a block, partial page later in a block, a page
    // boundary inside a block, and a block boundary.
    const uint32_t firsts[] = {1000, 5 * kPage + 100, 20 * kPage, kBlock};
    for (uint32_t first : firsts) {
        SCOPED_TRACE(first);
        with_chip([&](fs_device_testing::Fixture &) {
            // The second part is longer than the first, so the last case appends 132072 bytes from
            // the start of block 1 and runs 1000 bytes into block 2.
            const Bytes a = pattern(first, 2), b = pattern(first + 1000, 3);
            ASSERT_EQ(write_all("apps1", "w", a), a.size());
            FFILE *f = ffopen("app1", "a");
            ASSERT_NE(f, nullptr) << blv_uart_pending_text();
            // Has to come before the write, because the rebuild moves the record back first.
            EXPECT_EQ(fftell(f), long(first));
            EXPECT_EQ(ffwrite(b.data(), 1, b.size(), f), b.size());
            EXPECT_EQ(ffclose(f), 0);
            EXPECT_EQ(record("apps_1"), "offset=" + std::to_string(a.size() + b.size()) + "\n");
            Bytes whole = a;
            whole.insert(whole.end(), b.begin(), b.end());
            EXPECT_EQ(read_back("apps_1", whole.size()), whole);
        });
    }
}

TEST(BlvFfile, AnAppendAfterAPowerCutPastTheRecordNeverProgramsAPageTwice) {
    // Twenty pages written, but the record last said sixteen (it moves every
    // sixteen pages and at close): the append goes over pages 16..19.
    with_chip([](fs_device_testing::Fixture &) {
        const Bytes a = pattern(20 * kPage, 4), b = pattern(3 * kPage, 5);
        ASSERT_EQ(write_all("app0", "w", a), a.size());
        // Stands in for the power cut by turning the record back to 32768 while pages 16 to 19
        // stay programmed. Without the rebuild, the append would program page 16 again and
        // with_chip would report it.
        ASSERT_EQ(blv_ftl_partition_record_set("apps", 16 * kPage), 0);
        FFILE *f = ffopen("apps0", "a");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ffwrite(b.data(), 1, b.size(), f), b.size());
        EXPECT_EQ(ffclose(f), 0);
        Bytes whole(a.begin(), a.begin() + 16 * kPage);
        whole.insert(whole.end(), b.begin(), b.end());
        EXPECT_EQ(read_back("apps", whole.size()), whole);
    });
}

TEST(BlvFfile, TheRecordMovesEverySixteenPagesWhileWriting) {
    with_chip([](fs_device_testing::Fixture &) {
        FFILE *f = ffopen("modem0", "w");
        ASSERT_NE(f, nullptr);
        const Bytes data = pattern(17 * kPage, 6);
        EXPECT_EQ(ffwrite(data.data(), 1, 15 * kPage, f), 15 * kPage);
        // Fifteen pages are indexes 0 to 14, one short of the first update. The next call
        // completes page 15, which records 32768, and page 16, which the record does not count
        // until the close.
        EXPECT_EQ(record("zvdsp"), "(none)");
        EXPECT_EQ(ffwrite(data.data() + 15 * kPage, 1, 2 * kPage, f), 2 * kPage);
        EXPECT_EQ(record("zvdsp"), "offset=" + std::to_string(16 * kPage) + "\n");
        EXPECT_EQ(ffclose(f), 0);
        EXPECT_EQ(record("zvdsp"), "offset=" + std::to_string(17 * kPage) + "\n");
    });
}

TEST(BlvFfile, SeekAndTellFollowTheBlocksAndTheRecord) {
    with_chip([](fs_device_testing::Fixture &) {
        ASSERT_EQ(write_all("app1", "w", pattern(1000, 7)), 1000u);
        FFILE *f = ffopen("app1", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fftell(f), 1000) << "the recorded length, not the position";
        // Blocks are 131072 bytes here, and a write stream may only go to a multiple of that.
        EXPECT_EQ(ffseek(f, 1000, 0), -1) << "not on an erase block";
        EXPECT_EQ(ffseek(f, kBlock, 0), long(kBlock));
        const uint32_t blocks = blocks_of("apps_1");
        EXPECT_GT(blocks, 30u);
        EXPECT_EQ(ffseek(f, 0, 2), long(blocks * kBlock));
        // The stream stands at the partition's end after the seek above, so one more byte is out
        // of range.
        EXPECT_EQ(ffseek(f, 1, 1), -1) << "past the end";
        EXPECT_EQ(ffseek(f, 0, 3), -1);
        EXPECT_EQ(ffsize(f), long(blocks * kBlock));
        // The close records the end position although nothing was written. Seeking erases nothing
        // either, so the first 1000 bytes are still there for the read below.
        EXPECT_EQ(ffclose(f), 0);
        EXPECT_EQ(fftell(nullptr), -1);
        EXPECT_EQ(ffsize(nullptr), 0);

        f = ffopen("app1", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ffseek(f, 999, 0), 999) << "reading seeks anywhere";
        uint8_t b = 0;
        EXPECT_EQ(ffread(&b, 1, 1, f), 1u);
        EXPECT_EQ(b, pattern(1000, 7)[999]);
        EXPECT_EQ(ffwrite(&b, 1, 1, f), 0u);
        EXPECT_EQ(ffclose(f), 0);
    });
}

TEST(BlvFfile, ASeekBackInWriteModeKeepsTheTakenBytesAndErasesTheBlockAgain) {
    with_chip([](fs_device_testing::Fixture &) {
        FFILE *f = ffopen("app1", "w");
        ASSERT_NE(f, nullptr);
        const Bytes a = pattern(kBlock + 300, 8), b = pattern(500, 9);
        EXPECT_EQ(ffwrite(a.data(), 1, a.size(), f), a.size());
        // The 300 bytes past block 0 are still in the buffer, and this seek programs them into
        // page 64. The next write must erase block 1 again before it uses that page, or the
        // reprogram count would rise.
        EXPECT_EQ(ffseek(f, kBlock, 0), long(kBlock));
        EXPECT_EQ(ffwrite(b.data(), 1, b.size(), f), b.size());
        EXPECT_EQ(ffclose(f), 0);
        Bytes whole(a.begin(), a.begin() + kBlock);
        whole.insert(whole.end(), b.begin(), b.end());
        EXPECT_EQ(read_back("app1", whole.size()), whole);
    });
}

TEST(BlvFfile, WritingPastTheLastBlockStopsWithTheBytesTaken) {
    with_chip([](fs_device_testing::Fixture &) {
        const uint32_t kPagingBlocks = blocks_of("zvdsp_paging");
        // The 5000 extra bytes must be left out of the returned count.
        const Bytes data = pattern(kPagingBlocks * kBlock + 5000, 10);
        FFILE *f = ffopen("zvdsp_paging0", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ffwrite(data.data(), 1, data.size(), f), size_t(kPagingBlocks * kBlock));
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Error: out of erase block: " + std::to_string(kPagingBlocks) +
                                                             " (block range: 0~" + std::to_string(kPagingBlocks - 1) + ")"),
                  std::string::npos);
        EXPECT_EQ(ffclose(f), 0);
        EXPECT_EQ(record("zvdsp_paging"), "offset=" + std::to_string(kPagingBlocks * kBlock) + "\n");
        FFILE *g = ffopen("zvdsp_paging", "a");
        ASSERT_NE(g, nullptr) << "an append at the end opens";
        // The position is already one past the last block, so the append has nothing to rebuild
        // and takes no byte; the close then records the same length again.
        EXPECT_EQ(ffwrite(data.data(), 1, 10, g), 0u);
        EXPECT_EQ(ffclose(g), 0);
        const Bytes back = read_back("zvdsp_paging0", kPagingBlocks * kBlock);
        EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + kPagingBlocks * kBlock));
    });
}

TEST(BlvFfile, UnknownNamesModesAndWrongDirectionsAreRefused) {
    with_chip([](fs_device_testing::Fixture &) {
        EXPECT_EQ(ffopen("efs2", "r"), nullptr);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Error: no such file: efs2\n\r"), std::string::npos);
        // Refused by the name table, so the text never becomes part of a record path.
        EXPECT_EQ(ffopen("../apps", "w"), nullptr);
        EXPECT_EQ(ffopen(nullptr, "w"), nullptr);
        EXPECT_EQ(ffopen("apps", "x"), nullptr);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Error: no support mode: x\n\r"), std::string::npos);
        FFILE *f = ffopen("apps", "w");
        ASSERT_NE(f, nullptr);
        uint8_t b[4] = {};
        EXPECT_EQ(ffread(b, 1, 4, f), 0u);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Error: not in read mode\n\r"), std::string::npos);
        EXPECT_EQ(ffclose(f), 0);
        EXPECT_EQ(ffclose(nullptr), -1);
        EXPECT_EQ(fferase("nand"), -1);
    });
}

TEST(BlvFfile, LengthRecordsOutsideTheirFormAreReadAsZeroOrRefused) {
    struct Case {
        std::string text;
        int32_t length;    // what the record reads as
    };
    // One line end is allowed and may be missing, but a second one is not. The entry with 24 zeros
    // is 32 bytes long and fills the read buffer, so it is refused on length although its number
    // is valid.
    const Case cases[] = {
        {"offset=1000\n", 1000}, {"offset=1000", 1000}, {"offset=", 0},           {"offset=-5\n", 0},
        {"offset=99999999999\n", 0}, {"offset=12x\n", 0}, {"garbage", 0},      {"", 0},
        {"offset=1000\n\n", 0},  {"OFFSET=10\n", 0}, {"offset=" + std::string(24, '0') + "7", 0},
    };
    with_chip([&](fs_device_testing::Fixture &) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text);
            ASSERT_EQ(efs_put("/belvra_cfg/apps_1", c.text.data(), uint32_t(c.text.size()),
                              EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
            EXPECT_EQ(blv_ftl_partition_record_get("app1"), c.length);
        }
        // A record past the partition fails an append.
        const std::string big = "offset=" + std::to_string(blocks_of("apps_1") * kBlock + 1) + "\n";
        ASSERT_EQ(efs_put("/belvra_cfg/apps_1", big.data(), uint32_t(big.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        EXPECT_EQ(ffopen("app1", "a"), nullptr);
        EXPECT_EQ(blv_ftl_partition_record_get("nothing"), -1);
        EXPECT_EQ(blv_ftl_partition_record_get(nullptr), -1);
        EXPECT_EQ(blv_ftl_partition_record_set("app1", -1), -3);
        EXPECT_EQ(blv_ftl_partition_record_set("app1", 7), 0);
        EXPECT_EQ(record("apps_1"), "offset=7\n");
    });
}

TEST(BlvFfile, EraseClearsThePartitionAndItsRecord) {
    with_chip([](fs_device_testing::Fixture &) {
        ASSERT_EQ(write_all("app1", "w", pattern(3 * kBlock, 11)), size_t(3 * kBlock));
        EXPECT_EQ(fferase("app1"), 0);
        EXPECT_EQ(record("apps_1"), "offset=0\n");
        // Page 64 is the first of block 1, so this shows that the erase went beyond block 0.
        EXPECT_EQ(raw_pages("apps_1", 64, 1), Bytes(kPage, 0xFF));
    });
}

}  // namespace
