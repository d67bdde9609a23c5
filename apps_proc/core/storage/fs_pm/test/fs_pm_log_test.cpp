// The page manager's log on the 64-block partition: page bytes and CRC,
// record placement, the ring, reading back and bad pages.
#include <gtest/gtest.h>

#include <vector>

#include "byteorder.h"
#include "fs_pm_log.h"
#include "fs_pm_test_util.h"

using fs_device_testing::Fixture;
using fs_pm_test::kPagesPerBlock;
using fs_pm_test::read_page;

namespace {

constexpr uint32_t kBlock = 60;      // a block of the log region
// 60 * 64 = page 3840.
constexpr uint32_t kFirstPage = kBlock * kPagesPerBlock;

// A log whose pages go to block 60 in turn.
struct Log {
    // The log keeps a pointer to this object as the context of its write callback, so a Log must
    // stay where it was constructed.
    fs_pm_log log{};
    fs_device_t dev;
    std::vector<uint32_t> written;
    explicit Log(uint32_t reserve = 8) {
        dev = fs_pm_test::open_device();
        // The block is erased first, so that its pages can be programmed and the ones left alone
        // read back as erased.
        EXPECT_EQ(fs_device_erase_block(dev, kBlock, 0), 0);
        fs_pm_log_init(&log, dev, fs_pm_test::page_buffer(), write, this);
        for (uint32_t i = 0; i < reserve; ++i) fs_pm_log_add_page(&log, kFirstPage + i);
    }
    // Called by the log when a page is complete. The current page must still be the one being
    // written at this moment; the log moves on to the next reserved page after the callback.
    static void write(void *context, const uint8_t *page) {
        auto *l = static_cast<Log *>(context);
        const uint32_t at = fs_pm_log_current_page(&l->log);
        EXPECT_EQ(fs_device_write_page(l->dev, at, page, 2), 0);
        l->written.push_back(at);
    }
    // Reads pages back as a mount does: the records of each readable page.
    std::vector<std::vector<uint32_t>> replay(const std::vector<uint32_t> &pages, std::vector<int> *answers) {
        // A single reader goes through all the pages, because the checks for duplicate and skipped
        // sequences compare a page with the one read before it. It has its own buffer and never
        // commits, so the write callback is not used.
        fs_pm_log reader{};
        fs_pm_log_init(&reader, dev, fs_pm_test::page_buffer(), write, this);
        std::vector<std::vector<uint32_t>> out;
        for (uint32_t p : pages) {
            const int rc = fs_pm_log_read_page(&reader, p, nullptr);
            // answers gets one entry for each page, but the result only one for each page that
            // could be read, so their indexes can differ.
            answers->push_back(rc);
            if (rc != FS_PM_LOG_READ_OK) continue;
            std::vector<uint32_t> codes;
            uint32_t args[3];
            // The reader reports the end of a page as FS_PM_LOG_END_OLD for both end markers, so
            // this one comparison is enough.
            for (uint32_t c; (c = fs_pm_log_next_record(&reader, args)) != FS_PM_LOG_END_OLD;) codes.push_back(c);
            out.push_back(codes);
        }
        return out;
    }
};

TEST(FsPmLog, APageWithOnlyATransactionStartHoldsExactlyItsBytes) {
    fs_device_testing::run({}, [](Fixture &) {
        Log l;
        fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_START);
        fs_pm_log_commit(&l.log);
        ASSERT_EQ(l.written, (std::vector<uint32_t>{kFirstPage}));
        const std::vector<uint8_t> page = read_page(l.dev, kFirstPage);
        ASSERT_EQ(page.size(), 2048u);
        // The CRC covers the sequence and the records through the marker.
        const std::vector<uint8_t> covered = {1, 0, 0, 0, 8, 0xFD};
        // The four 0xFF bytes between the sequence and the records are not covered, which is why
        // they are missing from this list.
        const uint32_t crc = fs_pm_test::crcmod_x25(covered);
        // The helper gives a value above 16 bits when the Python module cannot be used. The second
        // implementation below then confirms the same CRC.
        ASSERT_LT(crc, 0x10000u) << "python3-crcmod not available";
        EXPECT_EQ(crc, fs_pm_test::crc16_x25(covered));
        std::vector<uint8_t> want(2048, 0);
        // In order: the sequence with its low byte first, four 0xFF bytes, the transaction start
        // (8), the end marker 0xFD and the CRC with its low byte first. The rest of the page is
        // zero.
        const uint8_t head[] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0xFD, uint8_t(crc), uint8_t(crc >> 8)};
        std::copy(std::begin(head), std::end(head), want.begin());
        EXPECT_EQ(page, want);
        std::vector<int> answers;
        EXPECT_EQ(l.replay({kFirstPage}, &answers), (std::vector<std::vector<uint32_t>>{{8}}));
        EXPECT_EQ(answers, (std::vector<int>{FS_PM_LOG_READ_OK}));
    });
}

TEST(FsPmLog, ARecordThatWouldLeaveNoRoomForThePageEndGoesOnTheNextPage) {
    fs_device_testing::run({}, [](Fixture &) {
        Log l;
        // Three-argument records of 13 bytes from byte 8: after 155 of them
        // 25 bytes are left; four one-argument records (5 bytes) leave 5,
        // then a no-argument record leaves 4: the page's end fits.
        for (int i = 0; i < 155; ++i) fs_pm_log_append3(&l.log, FS_PM_LOG_REMAP, 1, 2, 3);
        for (int i = 0; i < 4; ++i) fs_pm_log_append1(&l.log, FS_PM_LOG_ERASE, 4);
        EXPECT_EQ(l.log.write_pos, 2048u - 5u);
        fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_END);
        // A record may leave exactly 4 bytes, so filling the page to this point does not commit
        // it.
        EXPECT_TRUE(l.written.empty());
        EXPECT_EQ(l.log.write_pos, 2048u - 4u);
        // Another would leave 3: the page is committed first.
        fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_START);
        EXPECT_EQ(l.written.size(), 1u);
        // The record that did not fit opens the new page: 8 bytes of header and 1 for its code.
        EXPECT_EQ(l.log.write_pos, 9u);
        // Room checks: two records that fit with the page's end, or not.
        fs_pm_log_ensure_room_2(&l.log, FS_PM_LOG_PTABLE_FLUSH, FS_PM_LOG_PTABLE_MOVE);
        // The page is almost empty, so both records fit and the check commits nothing.
        EXPECT_EQ(l.written.size(), 1u);
        while (l.log.write_pos + 9 + 13 + 4 <= 2048) fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_END);
        // The loop stops at position 2023, the first at which 9 + 13 bytes and the 4 for the
        // page's end exceed 2048, so this check has to commit.
        fs_pm_log_ensure_room_2(&l.log, FS_PM_LOG_PTABLE_FLUSH, FS_PM_LOG_PTABLE_MOVE);
        EXPECT_EQ(l.written.size(), 2u);
        fs_pm_log_ensure_room(&l.log, FS_PM_LOG_REMAP, 10);   // an empty page: nothing to commit
        EXPECT_EQ(l.written.size(), 2u);
        std::vector<int> answers;
        const auto pages = l.replay({kFirstPage, kFirstPage + 1}, &answers);
        ASSERT_EQ(pages.size(), 2u);
        // The first page holds all the records that came before the commit, and the record that
        // caused it is the first of the second page.
        EXPECT_EQ(pages[0].size(), 155u + 4u + 1u);
        EXPECT_EQ(pages[0].back(), uint32_t(FS_PM_LOG_TXN_END));
        EXPECT_EQ(pages[1].front(), uint32_t(FS_PM_LOG_TXN_START));
    });
}

TEST(FsPmLog, RecordsComeBackWithTheirArguments) {
    fs_device_testing::run({}, [](Fixture &) {
        Log l;
        // The first two arguments use all four bytes with different values, so a swapped or
        // cut-off byte would show.
        fs_pm_log_append3(&l.log, FS_PM_LOG_GC_MOVE, 0x3F000005u, 0xABCDEF01u, 7);
        fs_pm_log_append2(&l.log, FS_PM_LOG_INFO, 31, 0xFFFFFFFFu);
        fs_pm_log_append1(&l.log, FS_PM_LOG_BAD_PAGE, 1234);
        fs_pm_log_commit(&l.log);
        fs_pm_log reader{};
        fs_pm_log_init(&reader, l.dev, fs_pm_test::page_buffer(), Log::write, &l);
        uint32_t first[2];
        ASSERT_EQ(fs_pm_log_read_page(&reader, kFirstPage, first), FS_PM_LOG_READ_OK);
        // The caller gets the first two words of the page: the sequence, which is 1 for the first
        // commit, and the word of 0xFF bytes.
        EXPECT_EQ(first[0], 1u);
        EXPECT_EQ(first[1], 0xFFFFFFFFu);
        uint32_t args[3];
        EXPECT_EQ(fs_pm_log_next_record(&reader, args), uint32_t(FS_PM_LOG_GC_MOVE));
        EXPECT_EQ(args[0], 0x3F000005u);
        EXPECT_EQ(args[1], 0xABCDEF01u);
        EXPECT_EQ(args[2], 7u);
        EXPECT_EQ(fs_pm_log_next_record(&reader, args), uint32_t(FS_PM_LOG_INFO));
        EXPECT_EQ(args[1], 0xFFFFFFFFu);
        EXPECT_EQ(fs_pm_log_next_record(&reader, args), uint32_t(FS_PM_LOG_BAD_PAGE));
        EXPECT_EQ(args[0], 1234u);
        EXPECT_EQ(fs_pm_log_next_record(&reader, args), uint32_t(FS_PM_LOG_END_OLD));
        // An erased page, and one never read.
        EXPECT_EQ(fs_pm_log_read_page(&reader, kFirstPage + 5, nullptr), FS_PM_LOG_READ_ERASED);
    });
}

// Pages with sequences 41, 42, then 1, 2 after a new boot; a page written
// twice; a page in the older format ending in 0xFE.
TEST(FsPmLog, ReplayTakesANewBootsSequenceADuplicateOnceAndTheOlderEndMarker) {
    fs_device_testing::run({}, [](Fixture &) {
        Log l(16);
        // A commit raises the sequence before it uses it, so 40 makes the next page 41.
        l.log.sequence = 40;
        for (uint32_t v : {41u, 42u}) {
            fs_pm_log_append1(&l.log, FS_PM_LOG_ERASE, v);
            fs_pm_log_commit(&l.log);
        }
        l.log.sequence = 0;                          // the next boot
        fs_pm_log_append1(&l.log, FS_PM_LOG_ERASE, 1);
        fs_pm_log_commit(&l.log);                    // page 2: sequence 1
        // Page 3: the same bytes as page 2, written again.
        ASSERT_EQ(fs_device_write_page(l.dev, kFirstPage + 3, l.log.buffer, 2), 0);
        // Page 4: sequence 2 in the older format.
        std::vector<uint8_t> old = {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, FS_PM_LOG_ERASE, 2, 0, 0, 0, 0xFE};
        // The older format leaves the same four 0xFF bytes out of its CRC and includes its end
        // marker.
        const std::vector<uint8_t> covered = {2, 0, 0, 0, FS_PM_LOG_ERASE, 2, 0, 0, 0, 0xFE};
        const uint16_t crc = fs_pm_test::crc16_x25(covered);
        old.push_back(uint8_t(crc));
        old.push_back(uint8_t(crc >> 8));
        old.resize(2048, 0x55);                      // not checked after an 0xFE page's CRC
        uint8_t *buf = fs_pm_test::page_buffer();
        std::copy(old.begin(), old.end(), buf);
        ASSERT_EQ(fs_device_write_page(l.dev, kFirstPage + 4, buf, 2), 0);
        std::vector<int> answers;
        const auto pages = l.replay({kFirstPage, kFirstPage + 1, kFirstPage + 2, kFirstPage + 3, kFirstPage + 4}, &answers);
        // The step from 42 back to 1 is accepted as a new boot. The copy of sequence 1 is reported
        // as a duplicate and its records are not returned again, so four pages remain.
        EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, FS_PM_LOG_READ_DUPLICATE, 0}));
        EXPECT_EQ(pages.size(), 4u);
        EXPECT_EQ(pages.back(), (std::vector<uint32_t>{FS_PM_LOG_ERASE}));
    });
}

TEST(FsPmLogDeathTest, ASequenceThatSkipsOneStopsTheReplay) {
    EXPECT_EXIT(fs_device_testing::run({}, [](Fixture &) {
                    Log l;
                    l.log.sequence = 40;
                    fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_START);
                    fs_pm_log_commit(&l.log);                  // 41
                    // Leaves out 42. A jump forward is neither a new boot nor a duplicate, so the
                    // second page read must be fatal.
                    l.log.sequence = 42;
                    fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_START);
                    fs_pm_log_commit(&l.log);                  // 43
                    std::vector<int> answers;
                    // Both pages are valid by themselves; only the reader's comparison of their
                    // sequences finds the gap.
                    l.replay({kFirstPage, kFirstPage + 1}, &answers);
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: fs_pm_log:");
}

TEST(FsPmLog, ChangedMissingOrTrailingBytesMakeAPageInvalid) {
    fs_device_testing::run({}, [](Fixture &) {
        Log l;
        fs_pm_log_append3(&l.log, FS_PM_LOG_NEW_MAP, 5, 6, 0);
        fs_pm_log_commit(&l.log);
        const std::vector<uint8_t> good = read_page(l.dev, kFirstPage);
        ASSERT_EQ(good.size(), 2048u);
        // The code decides the length of a record, not the append function used: this one takes 9
        // bytes, the code and two arguments, although three were passed. The marker is therefore
        // at byte 17 and the CRC at 18 and 19.
        const uint32_t marker = 8 + 9;
        ASSERT_EQ(good[marker], 0xFD);
        struct Case {
            const char *what;
            uint32_t at;
            uint8_t value;
        } const cases[] = {
            {"a record byte changed", 10, 0x77},
            {"the sequence changed", 0, 9},
            {"no end marker", marker, 0x08},
            {"a byte after the CRC", marker + 3 + 100, 1},
            {"the last byte", 2047, 1},
        };
        uint8_t *buf = fs_pm_test::page_buffer();
        // Starts beyond the eight pages reserved for the log, and each case gets a fresh page, as
        // a page is programmed only once after an erase.
        uint32_t page = kFirstPage + 10;
        std::vector<uint32_t> pages;
        for (const Case &c : cases) {
            std::copy(good.begin(), good.end(), buf);
            // Each case changes one byte of a good page, so it is that byte alone that makes the
            // page invalid.
            buf[c.at] = c.value;
            ASSERT_EQ(fs_device_write_page(l.dev, page, buf, 2), 0);
            pages.push_back(page++);
        }
        std::vector<int> answers;
        EXPECT_TRUE(l.replay(pages, &answers).empty());
        EXPECT_EQ(answers, std::vector<int>(std::size(cases), FS_PM_LOG_READ_INVALID));
    });
}

TEST(FsPmLog, TheRingKeepsWrittenAndReservedPagesInOrderAndDropsABadBlock) {
    fs_device_testing::run({}, [](Fixture &) {
        // Starts with no pages reserved, so that the test alone decides what the ring holds.
        Log l(0);
        for (uint32_t p : {100u, 101u, 102u, 128u, 129u, 103u}) fs_pm_log_add_page(&l.log, p);   // blocks 1 and 2
        EXPECT_EQ(fs_pm_log_reserved_count(&l.log), 6u);
        EXPECT_EQ(fs_pm_log_written_count(&l.log), 0u);
        EXPECT_EQ(fs_pm_log_current_page(&l.log), 100u);
        // The oldest page can be popped only once it has been written; six reserved pages do not
        // count.
        EXPECT_EQ(fs_pm_log_pop_oldest(&l.log), -1);
        // Moves the border between written and reserved pages by hand, without any page going to
        // the device.
        l.log.current = 2;                          // two pages committed
        EXPECT_EQ(fs_pm_log_written_count(&l.log), 2u);
        EXPECT_EQ(fs_pm_log_oldest_page(&l.log), 100u);
        // The write of page 102 failed: block 1 goes. 102 counts as
        // written; 103 is dropped; 128 and 129 close up.
        fs_pm_log_drop_block(&l.log, 6, 1);
        // 100, 101 and 102 are now written, although 102 failed: it had its turn, and the pages
        // before it in block 1 are still part of the log.
        EXPECT_EQ(fs_pm_log_written_count(&l.log), 3u);
        EXPECT_EQ(fs_pm_log_reserved_count(&l.log), 2u);
        EXPECT_EQ(fs_pm_log_current_page(&l.log), 128u);
        EXPECT_EQ(fs_pm_log_pop_oldest(&l.log), 100);
        EXPECT_EQ(fs_pm_log_ring_count(&l.log), 4u);
        // After the pop the ring holds 101, 102, 128 and 129, so index 3 is the last reserved
        // page.
        EXPECT_EQ(fs_pm_log_ring_page(&l.log, 3), 129u);
    });
}

TEST(FsPmLogDeathTest, MisuseIsFatal) {
    // Each case gets a new device and a log without reserved pages. The fatal error ends the child
    // process with the simulator's reset code.
    const auto with_log = [](const std::function<void(Log &)> &f) {
        fs_device_testing::run({}, [&](Fixture &) {
            Log l(0);
            f(l);
        });
    };
    const auto fatal = testing::ExitedWithCode(SIM_EXIT_RESET);
    // This record takes one argument, so a null argument list is refused.
    EXPECT_EXIT(with_log([](Log &l) { fs_pm_log_append(&l.log, FS_PM_LOG_ERASE, nullptr); }), fatal, "fs_pm_log:");
    EXPECT_EXIT(with_log([](Log &l) {
                    fs_pm_log_append0(&l.log, FS_PM_LOG_TXN_START);
                    fs_pm_log_commit(&l.log);           // no page reserved
                }),
                fatal, "fs_pm_log:");
    EXPECT_EXIT(with_log([](Log &l) {
                    // The ring cannot take as many pages as it has slots, so the last of these
                    // adds is fatal at the latest.
                    for (uint32_t i = 0; i < FS_PM_LOG_RING; ++i) fs_pm_log_add_page(&l.log, i);
                }),
                fatal, "fs_pm_log:");
    // Nothing is reserved, so there is no current page to name.
    EXPECT_EXIT(with_log([](Log &l) { fs_pm_log_current_page(&l.log); }), fatal, "fs_pm_log:");
    EXPECT_EXIT(with_log([](Log &l) {
                    uint32_t args[3];
                    // No page has been read, so there are no records to step through.
                    fs_pm_log_next_record(&l.log, args);
                }),
                fatal, "fs_pm_log:");
    EXPECT_EXIT(with_log([](Log &l) {
                    fs_pm_log_add_page(&l.log, 1);
                    // Written pages come before reserved ones in the ring, so a written page
                    // cannot be added once a page is reserved.
                    fs_pm_log_add_written_page(&l.log, 2);
                }),
                fatal, "fs_pm_log:");
}

}  // namespace
