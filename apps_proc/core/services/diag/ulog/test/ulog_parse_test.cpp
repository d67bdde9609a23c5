// Text of records: formats, conversions, record types and cut output.
#include <string>

#include "image_const.h"
#include "ulog_test_util.h"

using namespace ulog_test;

namespace {

// Written in one log, read back one by one.
std::string last_text(ulog_handle h, bool keep_stamp = false) {
    // Reading moves the log's reader on, so each call sees only what was written since the call
    // before. A case that writes two records, or none, fails here.
    Read r = read_log(h);
    EXPECT_EQ(r.records.size(), 1u);
    // The count check above does not stop the function, so an empty read gives an empty string,
    // which fails the caller's comparison, instead of calling back() on an empty vector.
    return r.records.empty() ? std::string() : text_of(r.records.back(), keep_stamp);
}

// Gives the text the parser prints for a word it does not follow. A record holds 32-bit words, so
// only the low half of a 64-bit address shows: 0x1234 becomes "0x00001234", ten characters plus
// the terminator.
std::string hex_word(const void *p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", uint32_t(uintptr_t(p)));
    return buf;
}

int32_t g_counter = 77;                 // static data: "&" may read it
char g_writable[] = "not constant";     // static, but may change or be reused

TEST(ULogParse, PrintfConversions) {
    run([] {
        ulog_handle h = make_log(4096, "parse");
        float pi = 3.14159f;
        uint32_t pi_word;
        // "%f" takes one argument word holding single-precision bits. A float passed through the
        // variadic call would be promoted to an eight-byte double, so its bits travel in a
        // uint32_t.
        std::memcpy(&pi_word, &pi, 4);
        // Starts at 0x10 and steps by 4 KiB until the lookup finds no four bytes of the image for
        // the word. The "%&d" case below relies on that.
        uint32_t outside = 0x10;
        while (ulog::image_from_word(outside, 4) != nullptr) outside += 0x1000;
        // Each write is a stored call, run by the loop right before its own read, so the shared
        // log holds one unread record at a time. Argument counts are in 32-bit words, which is why
        // one 64-bit value counts as 2. The texts also show where parsing stops: a null value
        // address drops the rest of the format (its "!" is gone), while a bad conversion is
        // replaced by a mark and the text after it goes on ("." and "]").
        struct Case {
            const char *what;
            std::function<int32_t()> write;
            std::string text;
        } cases[] = {
            {"percent", [&] { return ulog_realtime_printf(h, 0, "100%% sure"); }, "100  sure"},
            {"null string", [&] { return ulog_realtime_printf(h, 1, "name %s", 0); },
             "name <NULL REFERENCE>"},
            {"constant string", [&] { return ulog_realtime_printf(h, 1, "name %s", "modem"); },
             "name modem"},
            {"string width and precision",
             [&] { return ulog_realtime_printf(h, 1, "[%-6.3s]", "modem"); }, "[mod   ]"},
            {"string not in constant data",
             [&] { return ulog_realtime_printf(h, 1, "name %s", g_writable); },
             "name " + hex_word(g_writable)},
            {"missing argument", [&] { return ulog_realtime_printf(h, 1, "%d and %d", 1); },
             "1 and <Format Specified Without Arg>"},
            {"float", [&] { return ulog_realtime_printf(h, 1, "%5.2f", pi_word); }, " 3.14"},
            {"64-bit", [&] { return ulog_realtime_printf(h, 2, "%llu", ULOG_ARG64(0x100000001ull)); },
             "4294967297"},
            {"64-bit with one word left", [&] { return ulog_realtime_printf(h, 1, "%llx", 1); },
             "<Format Specified Without Arg>"},
            {"integers",
             [&] { return ulog_realtime_printf(h, 5, "%d|%08X|%-4u|%c|%lx", -3, 0xBEEFu, 7u, 'z', 0xFFu); },
             "-3|0000BEEF|7   |z|ff"},
            {"value by address", [&] { return ulog_realtime_printf(h, 1, "count %&d", &g_counter); },
             "count 78"},
            // A stack address's low word may fall inside the image's data by
            // chance; a word the image's spans do not hold is outside for sure.
            {"value address outside the image",
             [&] { return ulog_realtime_printf(h, 1, "count %&d", outside); },
             "count " + hex_word(reinterpret_cast<const void *>(uintptr_t(outside)))},
            {"null value address", [&] { return ulog_realtime_printf(h, 1, "count %&d!", 0); },
             "count <Format Specified Without Arg>"},
            {"no writing through arguments",
             [&] { return ulog_realtime_printf(h, 1, "n%n.", &g_counter); }, "n<bad printf format>."},
            {"star width", [&] { return ulog_realtime_printf(h, 2, "[%*d]", 3, 4); },
             "[<bad printf format>]"},
            {"unterminated", [&] { return ulog_realtime_printf(h, 0, "tail %5"); },
             "tail <bad printf format>"},
            {"multipart outside", [&] { return ulog_realtime_printf(h, 0, "x%my"); }, "x<mpm>y"},
            {"null format", [&] { return ulog_realtime_printf(h, 0, nullptr); },
             "<NULL REFERENCE FORMAT STRING>"},
        };
        for (Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(c.write(), 0);
            // The record holds the address of g_counter, not its value. It is still 77 when the
            // record is written, so 78 in the text shows that the load happens while parsing.
            if (std::string(c.what) == "value by address") g_counter = 78;  // read later, seen later
            EXPECT_EQ(last_text(h), c.text + "\n");
        }

        // Kept out of the table because the stamp differs from run to run; only the shape of the
        // text can be compared.
        ASSERT_EQ(ulog_realtime_printf(h, 0, "now %t"), 0);
        std::string t = last_text(h);
        EXPECT_EQ(t.substr(0, 6), "now 0x");
        // "now " is 4 characters, the stamp is "0x" with 16 digits, so 18, and the closing newline
        // is 1: 23 in all.
        EXPECT_EQ(t.size(), 4u + 18u + 1u);
    });
}

TEST(ULogParse, RecordTypes) {
    run([] {
        ulog_handle h = make_log(4096, "types");
        static const uint32_t words[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        static uint8_t bytes[25];
        // Values 0 to 24 are one more than the 24 bytes that fit on a line, so the last one, 0x18,
        // lands after the break.
        for (int i = 0; i < 25; ++i) bytes[i] = uint8_t(i);
        static const uint16_t shorts[3] = {1, 2, 300};
        static const uint8_t raw[3] = {0xA, 0xB, 0xC};
        // A line break is written only when another item follows: nine words give one, eight do
        // not. The vector applies its format once per element; with an element size of 2, the 300
        // comes out right only if both bytes are read.
        struct Case {
            const char *what;
            std::function<int32_t()> write;
            std::string text;
        } cases[] = {
            {"words", [&] { return ulog_realtime_words(h, 3, 1u, 2u, 0xFFu); },
             "0x00000001 0x00000002 0x000000FF "},
            {"word array breaks after 8", [&] { return ulog_realtime_word_array(h, 9, words); },
             "0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 "
             "0x00000008 \n            0x00000009 "},
            {"word array of 8 has no break", [&] { return ulog_realtime_word_array(h, 8, words); },
             "0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 "
             "0x00000008 "},
            {"bytes", [&] { return ulog_realtime_bytes(h, 25, bytes); },
             "00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F  10 11 12 13  14 15 16 17  "
             "\n            18 "},
            {"string", [&] { return ulog_realtime_string(h, "hello"); }, "hello"},
            {"raw", [&] { return ulog_realtime_raw(h, raw, 3); }, "- 0A, 0B, 0C, "},
            {"vector", [&] { return ulog_realtime_vector(h, "%d,", 2, 3, shorts); }, "1,2,300,"},
        };
        for (Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(c.write(), 0);
            EXPECT_EQ(last_text(h), c.text + "\n");
        }

        // Decimal time stamps for type 5, hexadecimal for the rest.
        ASSERT_EQ(ulog_core_set_timestamp_fn(h, [] { return uint64_t(1234); }), 0);
        // The fixed stamp 1234 is 0x4D2, so this record and the next carry the same stamp and
        // differ only in how it is printed.
        ASSERT_EQ(ulog_realtime_word_array_dec(h, 1, words), 0);
        EXPECT_EQ(last_text(h, true), "1234: 0x00000001 \n");
        ASSERT_EQ(ulog_realtime_word_array(h, 1, words), 0);
        EXPECT_EQ(last_text(h, true), "0x00000000000004D2: 0x00000001 \n");
        // A raw record has no stamp: its data follows the four-byte header directly, so the text
        // starts with "- " even when the stamp is asked for.
        ASSERT_EQ(ulog_realtime_raw(h, raw, 1), 0);
        EXPECT_EQ(last_text(h, true), "- 0A, \n");

        // "%m" pulls in the records that follow inside a multipart.
        ASSERT_EQ(ulog_realtime_multipart_begin(h), 1);
        // "%m" uses no argument word, hence the count of 0. There are two of them but only one
        // record follows, so the second finds nothing to pull in and prints the error mark.
        ASSERT_EQ(ulog_realtime_printf(h, 0, "[%m][%m]"), 0);
        ASSERT_EQ(ulog_realtime_string(h, "inner"), 0);
        ASSERT_EQ(ulog_realtime_multipart_end(h), 0);
        // The inner record loses its own newline when pulled in. The mark must match the parser's
        // spelling letter by letter.
        EXPECT_EQ(last_text(h), "[inner][<Mutipart Err>]\n");
    });
}

// Builds a record by hand: type in the low half of the header, length in the high half, then the
// words. The length is stored as given, so it can contradict the real size.
std::vector<uint8_t> crafted(uint32_t type, uint32_t len, std::initializer_list<uint32_t> words) {
    // At least four bytes, so that the header fits even when the declared length is 0.
    std::vector<uint8_t> r(ulog::pad4(len < 4 ? 4 : len), 0);
    uint32_t hdr = type | (len << 16);
    std::memcpy(r.data(), &hdr, 4);
    size_t at = 4;
    for (uint32_t w : words) {
        // Extra words grow the buffer but not the declared length: length 0 with one word gives
        // eight real bytes.
        if (at + 4 > r.size()) r.resize(at + 4);
        std::memcpy(r.data() + at, &w, 4);
        at += 4;
    }
    return r;
}

TEST(ULogParse, CraftedRecordsAndBounds) {
    char out[64];
    uint32_t padded = 0;
    // A raw record of 4 bytes is a header without data, and 1025 is one byte above the 1024 that
    // the largest raw record takes.
    for (uint32_t len : {0u, 4u, 1025u, 0xFFFFu}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> r = crafted(ULOG_TYPE_RAW, len, {0});
        // Filled beforehand, so that an empty string afterwards can only come from the parser
        // clearing the output.
        std::strcpy(out, "junk");
        EXPECT_EQ(ulog_parse_message(nullptr, r.data(), out, sizeof out, &padded), -1);
        EXPECT_STREQ(out, "");
    }
    EXPECT_EQ(ulog_parse_message(nullptr, nullptr, out, sizeof out, &padded), -1);
    EXPECT_EQ(ulog_parse_message(nullptr, out, nullptr, sizeof out, &padded), -1);

    // The declared lengths match the words here, since text_of also expects the padded length to
    // equal the vector's size. In the last case the inner header sits at offset 12 and claims 40
    // bytes where 8 remain; the parser still succeeds but prints nothing of it.
    struct Case {
        const char *what;
        std::vector<uint8_t> record;
        std::string text;
    } cases[] = {
        {"16-bit units", crafted(ULOG_TYPE_RAW16, 8, {0xABCD1234u}), "- 1234, ABCD, \n"},
        {"32-bit units", crafted(ULOG_TYPE_RAW32, 12, {0x1234u, 0xABCDEF01u}), "-     1234, ABCDEF01, \n"},
        {"format token outside the image", crafted(ULOG_TYPE_PRINTF, 16, {0, 0, 0x12345678u}),
         "0x12345678\n"},
        {"multipart end marker", crafted(ULOG_TYPE_MULTIPART_END, 12, {0, 0}), "\n"},
        {"inner record longer than the multipart",
         crafted(ULOG_TYPE_MULTIPART, 20, {0, 0, ULOG_TYPE_STRING | (40u << 16), 0}), "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text_of(c.record), c.text);
    }
}

TEST(ULogParse, CutLastItem) {
    run([] {
        ulog_handle h = make_log(1024, "cut");
        ASSERT_EQ(ulog_realtime_printf(h, 2, "first %d second %d", 111, 222), 0);
        // Read once and parsed three times from the copy, because a second read would find the log
        // empty.
        Read r = read_log(h);
        ASSERT_EQ(r.records.size(), 1u);
        // Stamp (20) + "first " (6) + "111" (3) leave "second " no room in 36.
        EXPECT_EQ(text_of(r.records[0], true, 36).substr(20), "first 111<...>");
        EXPECT_EQ(text_of(r.records[0], true, 10), "<...>");  // the stamp itself does not fit
        // The mark is five characters and needs a sixth byte for the terminator.
        EXPECT_EQ(text_of(r.records[0], true, 5), "");  // no room even for the mark
    });
}

}  // namespace
