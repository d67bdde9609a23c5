// Profile records on their buffer, the per-call bookkeeping with every
// switch off, and the API counters; the log and counter files written to
// the file system on the NAND model.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "efs.h"
#include "byteorder.h"
#include "fs_counters.h"
#include "fs_profile.h"
#include "fs_task_test_util.h"
#include "zv_kernel_test.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

// Copies the used part of the log buffer, so a caller keeps a snapshot that later log calls can't
// change. The size comes back through the out parameter, which is why the call has to finish
// before the vector is built.
std::vector<uint8_t> buffer() {
    uint32_t used = 0;
    const uint8_t *b = fs_profile_log_buffer(&used);
    return std::vector<uint8_t>(b, b + used);
}

// Restarts the log, writes one record and returns just the bytes that record added, by slicing off
// what was there before. That works while the record stays in the block it began in; one that
// opened a new block would make the old offset meaningless. Numbers are added before strings,
// matching their order in the bytes.
std::vector<uint8_t> record(uint32_t opcode, const std::vector<uint32_t> &numbers,
                            const std::vector<const char *> &strings, uint32_t duration = 0,
                            bool absent = false, bool thread = false) {
    fs_profile_log_start(50, 5);
    const size_t before = buffer().size();
    fs_profile_log_record *r = fs_profile_log_begin(opcode, 0x11223344u, absent, thread);
    EXPECT_NE(r, nullptr);
    for (uint32_t n : numbers) fs_profile_log_add_number(r, n);
    for (const char *s : strings) fs_profile_log_add_string(r, s);
    fs_profile_log_end(r, duration);
    const std::vector<uint8_t> all = buffer();
    return std::vector<uint8_t>(all.begin() + long(before), all.end());
}

TEST(FsProfileLog, RecordsTakeTheFewestBytesAndDropWhatIsTooMany) {
    zv_test::run_in_kernel([] {
        // The block starts with its 8-byte time stamp: 1980-01-06 in ms.
        fs_profile_log_start(50, 5);
        const std::vector<uint8_t> stamp = buffer();
        ASSERT_EQ(stamp.size(), 8u);
        uint64_t ms = 0;
        // The stamp is stored lowest byte first, so the loop starts at index 7 and shifts each
        // lower byte in behind it.
        for (int i = 7; i >= 0; --i) ms = ms << 8 | stamp[size_t(i)];
        // Milliseconds since 1970: 3657 days lie between the two dates, 3657 * 86400 s = 315964800
        // s.
        EXPECT_EQ(ms, 315964800000ull);
        // The wanted bytes are the code, a header byte, the duration and the value as four bytes
        // each, lowest first, then numbers and strings. Codes from 128 up take two bytes, high
        // byte first with its top bit set. The header's low four bits count numbers and its top
        // two bits count strings. Each group of up to four numbers follows a size byte holding two
        // bits per number, length minus one, first number lowest: lengths 1, 2 and 4 give 0, 1 and
        // 3, so 0x34.
        struct Case {
            const char *what;
            uint32_t opcode;
            std::vector<uint32_t> numbers;
            std::vector<const char *> strings;
            std::vector<uint8_t> want;
        } const cases[] = {
            {"code 127 in one byte", 127, {}, {}, {127, 0x00, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
            {"code 128 in two", 128, {}, {}, {0x80, 0x80, 0x00, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
            {"code 32767", 32767, {}, {}, {0xFF, 0xFF, 0x00, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
            {"255, 256 and 0x1000000 in 1, 2 and 4 bytes", 1, {255, 256, 0x1000000}, {},
             {1, 0x03, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x34, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
            {"a fifth number opens a second group", 2, {1, 2, 3, 4, 0x10000}, {},
             {2, 0x05, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x00, 1, 2, 3, 4, 0x02, 0x00, 0x00, 0x01}},
            {"two strings, a third dropped", 3, {}, {"ab", "c", "dropped"},
             {3, 0x80, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 'a', 'b', 0, 'c', 0}},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(record(c.opcode, c.numbers, c.strings, 7), c.want) << c.what;
        }
        // Sixteen numbers: the last is not recorded.
        std::vector<uint32_t> sixteen(16, 9);
        // Fifteen is the most the four count bits can hold. The numbers still need four size
        // bytes, since 15 fills three groups of four and leaves three over.
        const std::vector<uint8_t> r = record(4, sixteen, {});
        EXPECT_EQ(r[1], 15u);                        // header: 15 numbers
        EXPECT_EQ(r.size(), 10u + 4u + 15u);         // four size bytes, fifteen one-byte numbers
        // A value marked absent; a long string keeps its last 50 characters.
        const std::string long_text = std::string(10, 'x') + std::string(50, 'y');
        // The input has 60 characters, ten x and fifty y, so a result of pure y shows that the
        // front is cut and not the end.
        const std::vector<uint8_t> s = record(5, {}, {long_text.c_str()}, 0, true);
        // The value starts at offset 6, after one code byte, one header byte and four duration
        // bytes. An absent value is stored as all ones, replacing the 0x11223344 that the helper
        // passed.
        EXPECT_EQ(le32_get(s.data() + 6), 0xFFFFFFFFu);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.data() + 10)), std::string(50, 'y'));
    });
}

TEST(FsProfileLog, TheThreadNameIsRecordedWhenAsked) {
    zv_test::run_in_kernel([] {
        // Header bit 0x20 marks the thread name. It doesn't count as one of the two strings, so
        // the string bits stay clear, and the name sits directly after the ten fixed bytes with a
        // closing zero.
        const std::vector<uint8_t> r = record(6, {}, {}, 0, false, true);
        EXPECT_EQ(r[1], 0x20);
        const std::string name(reinterpret_cast<const char *>(r.data() + 10));
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 15u);
        EXPECT_EQ(r.size(), 10u + name.size() + 1u);
    });
}

TEST(FsProfileLog, ARecordThatDoesNotFitOpensTheNextBlockWholeAfterItsStamp) {
    // This needs a mounted file system, unlike the tests above, because the full block is written
    // out to a log file.
    fs_task_test::run({}, [] {
        fs_profile_log_start(50, 5);
        EXPECT_EQ(fs_profile_log_index(), 0u);
        // Records of 10 + 51 bytes until the next would not fit.
        const std::string text(50, 's');
        uint32_t records = 0;
        uint32_t used = 0;
        // The comma expression refreshes the used count before each comparison. A record here
        // takes 10 fixed bytes plus 50 characters and a zero, 61 in all, so the loop ends when
        // fewer than 61 bytes are left.
        while (fs_profile_log_buffer(&used), used + 61 <= FS_PROFILE_LOG_BUFFER) {
            fs_profile_log_record *r = fs_profile_log_begin(9, records, 0, 0);
            fs_profile_log_add_string(r, text.c_str());
            fs_profile_log_end(r, 1);
            ++records;
        }
        // Taken before the overflowing record is begun, so that it can be compared with the file.
        // The file must not hold any leftover head of the record that moved on.
        const std::vector<uint8_t> full = buffer();
        // The next: its head fits, its string does not.
        fs_profile_log_record *r = fs_profile_log_begin(9, 0xABCD, 0, 0);
        fs_profile_log_add_string(r, text.c_str());
        fs_profile_log_end(r, 2);
        const std::vector<uint8_t> next = buffer();
        // A new 8-byte stamp plus the whole 61-byte record: the part already written to the old
        // block moved along with the string that didn't fit.
        ASSERT_EQ(next.size(), 8u + 61u);
        EXPECT_EQ(next[8], 9);
        EXPECT_EQ(next[9], 0x40);
        // Offset 14 is the 8-byte stamp plus the 6 bytes of code, header and duration. The string
        // follows the value at 8 + 10 = 18.
        EXPECT_EQ(le32_get(next.data() + 14), 0xABCDu);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(next.data() + 18)), text);
        // The full block went to the first log file, the rotation moved on.
        std::vector<uint8_t> file(full.size());
        ASSERT_EQ(efs_read_file("/.efs_private/profile/fs_profile_log_000.epl", file.data(), uint32_t(file.size())), 0);
        EXPECT_EQ(file, full);
        EXPECT_EQ(fs_profile_log_index(), 1u);
        uint8_t meta = 0;
        ASSERT_EQ(efs_read_file(FS_PROFILE_META_FILE, &meta, 1), 0);
        // The stored byte isn't the same number as the index in memory: after one rotation the
        // index is 1 while the file holds 2.
        EXPECT_EQ(meta, 2u);
    });
}

TEST(FsProfile, WithEverySwitchOffACallOnlyKeepsItsRecord) {
    zv_test::run_in_kernel([] {
        // Settings are shared by the tests of the process, so the defaults are restored before
        // they are checked.
        fs_profile_settings_reset();
        const fs_profile_settings *s = fs_profile_settings_get();
        EXPECT_EQ(s->log, 0u);
        EXPECT_EQ(s->log_count, 5u);
        EXPECT_EQ(s->longest_string, 50u);
        efs_profile_init();
        // Starting the log by hand gives the buffer known contents to compare with, even though
        // logging is switched off.
        fs_profile_log_start(50, 5);
        const std::vector<uint8_t> before = buffer();
        efs_profile_record r;
        efs_profile_begin(&r, EFS_PROFILE_WRITE);
        EXPECT_EQ(r.in_use, 1u);
        efs_profile_start(&r);
        efs_profile_stop(&r);
        efs_profile_add_number(&r, 5);
        efs_profile_add_string(&r, "x");
        efs_profile_end(&r);
        EXPECT_EQ(r.in_use, 0u);
        // Start and stop were both called, yet the start time is still zero: with the switches off
        // no time is noted in the record.
        EXPECT_EQ(r.start_time, 0u);
        EXPECT_EQ(buffer(), before);
        EXPECT_EQ(fs_api_counters_get(EFS_PROFILE_WRITE)->calls, 0u);
    });
}

TEST(FsProfile, CallCountersCountCallsAndTheFlashWorkDuringThem) {
    fs_task_test::run({}, [] {
        fs_profile_settings_reset();
        // The switch is set before the init call, so the profiler starts with counting already on.
        fs_profile_settings_get()->call_counters = 1;
        efs_profile_init();
        fs_counters_reset();
        efs_profile_record r;
        efs_profile_begin(&r, EFS_PROFILE_PUT);
        efs_profile_start(&r);
        // The set gets the difference in the flash counters between start and stop. Three writes
        // and one erase fall inside; the five writes added after the end must not show, or the
        // delta would be 8.
        fs_counters_add(FS_COUNT_WRITE, 1, 3, 0);
        fs_counters_add(FS_COUNT_ERASE, 1, 1, 0);
        efs_profile_stop(&r);
        efs_profile_end(&r);
        fs_counters_add(FS_COUNT_WRITE, 1, 5, 0);   // outside the call
        // A byte total above 32 bits, chosen so that the saved low and high words differ: 7 and 1.
        fs_api_counters_add_bytes(EFS_PROFILE_PUT, 0x100000000ull + 7);
        const fs_api_counter_set *set = fs_api_counters_get(EFS_PROFILE_PUT);
        EXPECT_EQ(set->calls, 1u);
        EXPECT_EQ(set->ext->deltas[FS_COUNT_WRITE], 3u);
        EXPECT_EQ(set->ext->deltas[FS_COUNT_ERASE], 1u);
        ASSERT_EQ(fs_api_counters_save(), 0);
        uint8_t table[FS_API_COUNTERS_BYTES], adv[FS_API_ADV_COUNTERS_BYTES];
        ASSERT_EQ(efs_read_file(FS_API_COUNTERS_FILE, table, sizeof table), 0);
        ASSERT_EQ(efs_read_file(FS_API_ADV_COUNTERS_FILE, adv, sizeof adv), 0);
        // A table entry takes 12 bytes, with the operation's number at offset 0 and the calls at
        // 4. The put operation is entry 4, so its number is found at byte 48.
        EXPECT_EQ(table[12 * 4], 4u);
        EXPECT_EQ(le32_get(table + 12 * 4 + 4), 1u);
        // An entry of the second file takes 56 bytes: four bytes for each flash counter from
        // offset 0, then the byte total as its low word at 48 and its high word at 52.
        EXPECT_EQ(le32_get(adv + 56 * 4 + 4 * FS_COUNT_WRITE), 3u);
        EXPECT_EQ(le32_get(adv + 56 * 4 + 48), 7u);
        EXPECT_EQ(le32_get(adv + 56 * 4 + 52), 1u);
        // Turns counting off again, because the settings outlive this test.
        fs_profile_settings_reset();
    });
}

TEST(FsProfileDeathTest, ARecordNotBegunIsFatal) {
    // A zeroed record has its in-use mark clear, which is what begin would have set to 1. The last
    // case fails for another reason: 40000 is above 32767, the largest code that fits the two-byte
    // form.
    efs_profile_record r{};
    EXPECT_DEATH(efs_profile_start(&r), "fatal error: fs_profile:");
    EXPECT_DEATH(efs_profile_stop(nullptr), "fatal error: fs_profile:");
    EXPECT_DEATH(fs_profile_log_begin(40000, 0, 0, 0), "fatal error: fs_profile_extensive:");
}

}  // namespace
