// Writing records into RAM logs and reading them back.
#include <cstdarg>
#include <string>

#include "zvrt.h"
#include "ulog_test_util.h"

using namespace ulog_test;

namespace {

// Turns a variadic call into the va_list that the static writer takes. The argument count is fixed
// at 10, so callers pass ten values after the format, padding with zeros; with fewer, the writer
// would be told of arguments that are not there.
int32_t static_printf(ulog_handle h, uint32_t slot, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t rc = ulog_static_vprintf(h, slot, 10, fmt, ap);
    va_end(ap);
    return rc;
}

TEST(ULogWrite, PrintfArgumentCountAndRecordLayout) {
    run([] {
        ulog_handle h = make_log(1024, "printf");
        // Ten argument words are the limit, so eleven are refused before anything is stored.
        EXPECT_EQ(ulog_realtime_printf(h, 11, "%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                       10, 11),
                  -1);
        EXPECT_EQ(ulog_realtime_printf(nullptr, 0, "x"), -1);
        ASSERT_EQ(ulog_realtime_printf(h, 0, "no arguments"), 0);
        ASSERT_EQ(ulog_realtime_printf(h, 10, "%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
                  0);
        Read r = read_log(h);
        EXPECT_EQ(r.rc, 0);
        ASSERT_EQ(r.records.size(), 2u);  // the 11-argument record never got in
        EXPECT_EQ(type_of(r.records[0]), uint32_t(ULOG_TYPE_PRINTF));
        // Four bytes of header, eight of stamp and four for the format make 16; each argument adds
        // four, so ten give 56.
        EXPECT_EQ(length_of(r.records[0]), 16u);
        EXPECT_EQ(length_of(r.records[1]), 56u);
        EXPECT_EQ(text_of(r.records[1]), "12345678910\n");
    });
}

TEST(ULogWrite, FormatOutsideConstantDataIsWrittenAndReadWithoutFollowingIt) {
    run([] {
        ulog_handle h = make_log(1024, "const fmt");
        char on_stack[] = "value %d";
        EXPECT_EQ(ulog_realtime_printf(h, 1, on_stack, 1), 0);
        EXPECT_EQ(ulog_realtime_vector(h, on_stack, 1, 1, on_stack), 0);
        // A variadic lambda, needed because the va_list writer can only be reached through a
        // function with "..." of its own. It declares one argument word.
        auto vprintf_words = [](ulog_handle log, const char *format, ...) {
            va_list ap;
            va_start(ap, format);
            const int32_t rc = ulog_realtime_vprintf(log, 1, format, ap);
            va_end(ap);
            return rc;
        };
        EXPECT_EQ(vprintf_words(h, on_stack, 2), 0);
        EXPECT_EQ(ulog_realtime_printf(h, 1, "value %d", 1), 0);
        // The reader would follow the address long after it may be gone: the
        // record shows that its format is not kept.
        std::strcpy(on_stack, "gone");
        Read r = read_log(h);
        ASSERT_EQ(r.records.size(), 4u);
        // All three writers, printf, vector and vprintf, replace a format on the stack. Had the
        // address been kept, the text would now read "gone".
        for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(r.records[i]), "<format not in constant data>\n");
        EXPECT_EQ(text_of(r.records[3]), "value 1\n");
    });
}

TEST(ULogWrite, WriterArgumentLimits) {
    run([] {
        ulog_handle h = make_log(4096, "limits");
        // Large enough for the refused calls too: 201 words, and 1100 bytes against requests of
        // 1013 and 1021. A writer that wrongly accepted one would still read inside the array, so
        // the result fails and not the memory access.
        static uint32_t words[201];
        static uint8_t bytes[1100];
        // Unlike a table of stored calls, this one makes the calls while the array is being
        // initialised, in the order listed; the loop below only compares results.
        struct Case {
            const char *what;
            int32_t rc;
            int32_t got;
        } cases[] = {
            {"words 0", -1, ulog_realtime_words(h, 0)},
            {"words 11", -1, ulog_realtime_words(h, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)},
            {"words 10", 0, ulog_realtime_words(h, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)},
            {"bytes 0", -1, ulog_realtime_bytes(h, 0, bytes)},
            {"bytes 1013", -1, ulog_realtime_bytes(h, 1013, bytes)},
            {"bytes null", -1, ulog_realtime_bytes(h, 4, nullptr)},
            {"bytes 1012", 0, ulog_realtime_bytes(h, 1012, bytes)},
            {"array 0", -1, ulog_realtime_word_array(h, 0, words)},
            {"array 201", -1, ulog_realtime_word_array(h, 201, words)},
            {"array null", -1, ulog_realtime_word_array_dec(h, 3, nullptr)},
            {"array 200", 0, ulog_realtime_word_array(h, 200, words)},
            {"vector size 3", -1, ulog_realtime_vector(h, "%d", 3, 2, bytes)},
            {"vector 201", -1, ulog_realtime_vector(h, "%d", 1, 201, bytes)},
            {"vector", 0, ulog_realtime_vector(h, "%d", 2, 200, bytes)},
            {"raw 0", -1, ulog_realtime_raw(h, bytes, 0)},
            {"raw 1021", -1, ulog_realtime_raw(h, bytes, 1021)},
            {"raw 1", 0, ulog_realtime_raw(h, bytes, 1)},
            {"string null", -1, ulog_realtime_string(h, nullptr)},
            {"string", 0, ulog_realtime_string(h, "")},
        };
        for (const Case &c : cases) EXPECT_EQ(c.got, c.rc) << c.what;
        // One character too many at first; dropping one leaves 1012, the same largest payload as
        // for bytes.
        std::string long_string(1013, 's');
        EXPECT_EQ(ulog_realtime_string(h, long_string.c_str()), -1);
        long_string.pop_back();
        EXPECT_EQ(ulog_realtime_string(h, long_string.c_str()), 0);
    });
}

TEST(ULogWrite, FullBufferDropsOldestAndReaderSeesTheLoss) {
    run([] {
        ulog_handle h = make_log(64, "drop");
        // 20-byte records: three fit in 64 bytes.
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(ulog_realtime_words(h, 2, i, i), 0);
        // The limit of 1 makes the read stop after record 0 although all three would fit.
        Read r = read_log(h, 4096, 1);  // the reader now stands on record 1
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.status, 0u);

        // Three records take 60 bytes, so a fourth needs the oldest to go. That one was already
        // read, and so no loss is reported.
        ASSERT_EQ(ulog_realtime_words(h, 2, 3u, 3u), 0);  // drops record 0 only
        r = read_log(h);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.records.size(), 3u);
        // Word 0 is the header and words 1 and 2 are the stamp, so the first payload word is at
        // index 3.
        EXPECT_EQ(word_at(r.records[0], 3), 1u);

        ASSERT_EQ(ulog_realtime_words(h, 2, 4u, 4u), 0);  // the reader is on record 4
        // With record 4 this makes five unread records where three fit: 4 and 5 are dropped
        // unread, and 6, 7 and 8 stay.
        for (uint32_t i = 5; i < 9; ++i) ASSERT_EQ(ulog_realtime_words(h, 2, i, i), 0);
        // The read that reports the loss hands over no records, so a caller has to read again to
        // get what is left.
        r = read_log(h);
        EXPECT_EQ(r.status & ULOG_LOG_LOST, ULOG_LOG_LOST);
        EXPECT_EQ(r.rc, ULOG_ERR_OVERRUN);
        EXPECT_TRUE(r.records.empty());

        // The next read goes on from the oldest record still there.
        r = read_log(h);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.records.size(), 3u);
        EXPECT_EQ(word_at(r.records[0], 3), 6u);
        EXPECT_EQ(word_at(r.records[2], 3), 8u);
    });
}

TEST(ULogWrite, RecordAsLargeAsTheBuffer) {
    run([] {
        static uint8_t payload[1020];
        // Through the writer table a record must be smaller than the buffer.
        ulog_handle small = make_log(1024, "1k");
        ulog_handle big = make_log(2048, "2k");
        // 1012 bytes plus the 12 of header and stamp make 1024, exactly the size of the small log,
        // so it is refused there and accepted by the larger one.
        EXPECT_EQ(ulog_realtime_bytes(small, 1012, payload), -1);
        EXPECT_EQ(ulog_realtime_bytes(big, 1012, payload), 0);
        Read r = read_log(small);
        // The refused write leaves its trace in the status word. This read also clears it: the
        // next status checked below holds the loss flag alone.
        EXPECT_EQ(r.status, ULOG_LOG_REFUSED);
        EXPECT_TRUE(r.records.empty());
        EXPECT_EQ(read_log(big).records.size(), 1u);

        // On the direct path it may fill the buffer, displacing everything.
        ASSERT_EQ(ulog_realtime_words(small, 1, 1u), 0);
        ASSERT_EQ(ulog_realtime_words(small, 1, 2u), 0);
        // Raw data has only the four-byte header in front, so 1020 bytes again make a record of
        // 1024.
        EXPECT_EQ(ulog_realtime_raw(small, payload, 1020), 0);
        r = read_log(small, 2048);  // the two words records went unread
        EXPECT_EQ(r.rc, ULOG_ERR_OVERRUN);
        EXPECT_EQ(r.status, ULOG_LOG_LOST);
        // The buffer must hold the four-byte status word as well as the record, 1028 bytes in all.
        r = read_log(small, 2048);
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(length_of(r.records[0]), 1024u);
    });
}

TEST(ULogRead, ReaderBufferLimits) {
    run([] {
        ulog_handle h = make_log(4096, "reader buf");
        Read r = read_log(h);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.records.empty());  // just the status word

        static uint8_t bytes[200];
        ASSERT_EQ(ulog_realtime_words(h, 1, 1u), 0);       // 16 bytes
        ASSERT_EQ(ulog_realtime_bytes(h, 100, bytes), 0);  // 112 bytes
        ASSERT_EQ(ulog_realtime_words(h, 1, 2u), 0);
        // The status word and the first record take 20 of the 120 bytes, and the remaining 100 are
        // too few for 112. The read ends there without a flag, since a later read can still return
        // the record.
        r = read_log(h, 120);  // the second record does not fit after the first
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.status, 0u);
        // 4 bytes of status and 112 of record are exactly 116.
        r = read_log(h, 116);  // and is returned next, filling the buffer exactly
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(length_of(r.records[0]), 112u);

        ASSERT_EQ(ulog_realtime_bytes(h, 100, bytes), 0);
        ASSERT_EQ(ulog_realtime_words(h, 1, 3u), 0);
        // Still unread are the words record 2 from above, then the 112-byte record, then words
        // record 3. The read returns the first, skips the second and stops, leaving the third for
        // the next call.
        r = read_log(h, 64);  // 112 bytes can never fit in 64: skipped and reported
        EXPECT_EQ(r.status, ULOG_LOG_SKIPPED);
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(word_at(r.records[0], 3), 2u);
        r = read_log(h, 64);
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(word_at(r.records[0], 3), 3u);

        uint8_t buf[8];
        // Starts at a value other than 0, so the check below shows that the failing call itself
        // sets the length to 0.
        uint32_t len = 9;
        EXPECT_EQ(ulog_core_read(nullptr, sizeof buf, buf, &len), ULOG_ERR_INVALID);
        EXPECT_EQ(len, 0u);
        // Three bytes cannot hold even the four-byte status word.
        EXPECT_EQ(ulog_core_read(h, 3, buf, &len), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_core_read(h, sizeof buf, nullptr, &len), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_core_read(h, sizeof buf, buf, nullptr), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_core_reset_read(nullptr), ULOG_ERR_INVALID);
    });
}

TEST(ULogRead, StaticLogSlots) {
    run([] {
        ulog_handle h = nullptr;
        EXPECT_EQ(ulog_static_init(&h, "static 0", 0, ULOG_ALLOC_DEFAULT, 1), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_static_init(&h, "static 1171", 1171, ULOG_ALLOC_DEFAULT, 1),
                  ULOG_ERR_INVALID);
        ASSERT_EQ(ulog_static_init(&h, fresh_name("static").c_str(), 3, ULOG_ALLOC_DEFAULT, 1), 0);
        EXPECT_EQ(rec(h)->size, 256u);

        // The value and nine zeros make up the ten arguments that static_printf declares.
        auto slot = [&](uint32_t s, uint32_t v) {
            return static_printf(h, s, "slot value %d", v, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        };
        ASSERT_EQ(slot(1, 10), 0);
        // Writing to a slot again replaces its record in place, so only 11 is read back.
        ASSERT_EQ(slot(1, 11), 0);
        Read r = read_log(h);
        // Every slot comes back as a record, in slot order, and those not yet written read as
        // "unused".
        ASSERT_EQ(r.records.size(), 3u);
        EXPECT_EQ(text_of(r.records[0]), "unused\n");
        EXPECT_EQ(text_of(r.records[1]), "slot value 11\n");
        EXPECT_EQ(text_of(r.records[2]), "unused\n");

        // Read to its end: the next read is empty and starts over.
        EXPECT_TRUE(read_log(h).records.empty());
        // The empty read above rewound the reader. The flag tells that apart from a log with
        // nothing in it, and the read after it returns the same three records again.
        uint32_t flags = 0;
        EXPECT_EQ(ulog_core_query(h, ULOG_QUERY_READ_FLAGS, &flags), 0);
        EXPECT_EQ(flags, ULOG_READ_FLAG_RESTARTED);
        EXPECT_EQ(read_log(h).records.size(), 3u);
    });
}

TEST(ULogReadDeathTest, StaticSlotOutOfRangeIsFatal) {
    // EXPECT_DEATH runs the whole kernel in a child process, so the fatal error ends only that
    // process. With two slots the valid numbers are 0 and 1, which makes 2 the first one out of
    // range.
    EXPECT_DEATH(run([] {
                     ulog_handle h = nullptr;
                     ulog_static_init(&h, "static death", 2, ULOG_ALLOC_DEFAULT, 1);
                     static_printf(h, 2, "x", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
                 }),
                 "ULogFront");
}

// A second writer on a higher-priority thread.
struct Rival {
    ulog_handle h;
    volatile bool done = false;
};
void rival_entry(void *arg) {
    auto *r = static_cast<Rival *>(arg);
    ulog_realtime_printf(r->h, 0, "rival");
    r->done = true;
}

TEST(ULogMultipart, RecordsTravelAsOneAndOtherWritersWait) {
    run([] {
        ulog_handle h = make_log(1024, "multipart");
        ASSERT_EQ(ulog_realtime_multipart_begin(h), 1);
        EXPECT_EQ(ulog_realtime_multipart_begin(h), 0);  // one at a time
        // "%m" will take the words record that follows, so the single argument, 5, belongs to
        // "%d".
        ASSERT_EQ(ulog_realtime_printf(h, 1, "head %m tail %d", 5), 0);
        ASSERT_EQ(ulog_realtime_words(h, 1, 0xABu), 0);

        Rival rival{h};
        zvrt_thread t;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "rival");
        zvrt_thread_attr_set_priority(&attr, 50);  // would preempt us at once
        zvrt_thread_attr_set_stack_size(&attr, 4096);
        // The rival outranks the body, so it runs inside this call and control comes back only
        // once it blocks on the log. That is why the flag can be checked next without any waiting.
        ASSERT_EQ(zvrt_thread_create(&t, &attr, rival_entry, &rival), 0);
        EXPECT_FALSE(rival.done);  // blocked on the log until the multipart ends

        // A reader meanwhile stops in front of the open multipart.
        Read r = read_log(h);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.records.empty());

        ASSERT_EQ(ulog_realtime_multipart_end(h), 0);
        // Ending the multipart releases the log, and the rival finishes its write before the call
        // returns to this lower-priority thread.
        EXPECT_TRUE(rival.done);
        EXPECT_EQ(ulog_realtime_multipart_end(h), -1);

        r = read_log(h);
        ASSERT_EQ(r.records.size(), 2u);
        EXPECT_EQ(type_of(r.records[0]), uint32_t(ULOG_TYPE_MULTIPART));
        // 12 bytes of outer header and stamp, 20 for the printf record with one argument, and 16
        // for the record of one word.
        EXPECT_EQ(length_of(r.records[0]), 12u + 20u + 16u);
        // The two spaces before "tail" are the one that follows each printed word and the one in
        // the format.
        EXPECT_EQ(text_of(r.records[0]), "head 0x000000AB  tail 5\n");
        EXPECT_EQ(text_of(r.records[1]), "rival\n");
    });
}

TEST(ULogWrite, InconsistentBufferIsResetNotTrusted) {
    run([] {
        ulog_handle h = make_log(64, "reset");
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(ulog_realtime_words(h, 2, i, i), 0);
        // A stray write shrinks the oldest record's length below any record.
        ulog::Log *l = rec(h);
        // In a new log the first record starts at the beginning of the buffer, and three records
        // of 20 bytes have not wrapped round its 64, so the first word is the oldest header.
        uint32_t *oldest = reinterpret_cast<uint32_t *>(l->buffer);
        *oldest = (*oldest & 0xFFFFu) | (4u << 16);
        // 60 of 64 bytes are in use, so this write has to drop the oldest record and so meets the
        // bad length. It empties the log and still stores its own record, which is then the only
        // one left.
        ASSERT_EQ(ulog_realtime_words(h, 2, 9u, 9u), 0);
        Read r = read_log(h);
        EXPECT_EQ(r.status & ULOG_LOG_RESET, ULOG_LOG_RESET);
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(word_at(r.records[0], 3), 9u);
        EXPECT_EQ(l->reset_count, 1u);
    });
}

}  // namespace
