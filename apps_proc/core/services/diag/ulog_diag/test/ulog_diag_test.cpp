// Subsystem 77 through the diagnostic task, as the host uses it: naming a
// log, reading it as text or raw, listing the logs, and the plug-ins.
#include "ulog_diag.h"

#include <gtest/gtest.h>

#include <string>

#include "ulog_core.h"
#include "ulog_front.h"
#include "diag_testing.h"
#include "ulog_diag_testing.h"
#include "ulog_testing.h"

using namespace diag_testing;

namespace {

// Sends subsystem 77 requests as packets and compares the answers byte by byte or field by field.
// with_logs runs each test inside the diagnostic set-up, first forgetting the logs, then the ids
// and plug-ins that refer to them, and then registering the command table, so no test sees
// another's state. The small builders make requests from a command number, a name or 32-bit words.
// An answer has its 4-byte header first, so its fields are read at offsets 4, 8 and so on.
template <typename F>
void with_logs(F body) {
    with_diag([&] {
        ulog_testing_forget_all();
        ulog_diag_forget_for_test();
        ulog_backend();
        body();
    });
}

// Each test log has a 1024-byte buffer. A failed creation is reported here, and the caller still
// gets the handle as it was left.
ulog_handle make_log(const char *name) {
    ulog_handle h = nullptr;
    EXPECT_EQ(ulog_core_log_create(&h, name, 1024, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS), ULOG_SUCCESS);
    return h;
}

// Adds the 256 of the subsystem's first code, so command 5 goes out as 261. It also builds
// expected answers, because an answer repeats the request's code.
Bytes ulog_req(uint8_t code, const Bytes &rest = {}) { return subsys(77, uint16_t(256 + code), rest); }

// Sends the name with its closing NUL; the case without one is built by hand in the first test.
Bytes name_req(const std::string &name) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    return ulog_req(1, b);
}

Bytes words(std::initializer_list<uint32_t> w) {
    Bytes b;
    for (uint32_t v : w) put32(b, v);
    return b;
}

TEST(UlogDiag, ANameGivesOneIdEveryTimeAnUnknownNameId0Status13) {
    with_logs([] {
        make_log("first log");
        make_log("second log");
        EXPECT_EQ(ask(ulog_req(0)), ulog_req(0, words({1, 0})));
        const Bytes a = ask(name_req("second log"));
        // 4 bytes of header and two words, the id and the status.
        ASSERT_EQ(a.size(), 12u);
        EXPECT_NE(get32(a, 4), 0u);
        EXPECT_EQ(get32(a, 8), 0u);
        EXPECT_EQ(ask(name_req("second log")), a);   // the same id again
        const Bytes b = ask(name_req("first log"));
        // Ids follow the order in which names are first asked for, not the order of creation:
        // "second log" was named first, so "first log" gets the next id. Asking twice for the same
        // name in between used none up.
        EXPECT_EQ(get32(b, 4), get32(a, 4) + 1);
        EXPECT_EQ(ask(name_req("no such log")), ulog_req(1, words({0, ULOG_DIAG_UNKNOWN_NAME})));
        // A name without its NUL is read only as far as it goes.
        EXPECT_EQ(ask(ulog_req(1, {'x'})), ulog_req(1, words({0, ULOG_DIAG_UNKNOWN_NAME})));
    });
}

TEST(UlogDiag, Code5ReadsTheLogAsTextOrRaw) {
    with_logs([] {
        ulog_handle h = make_log("text log");
        ulog_realtime_printf(h, 1, "value %d", 7);
        ulog_realtime_printf(h, 2, "pair %d %d", 8, 9);
        const uint32_t id = get32(ask(name_req("text log")), 4);
        const Bytes t = ask(ulog_req(5, words({id, 0})));
        ASSERT_GE(t.size(), 13u);
        EXPECT_EQ(get32(t, 4), 0u);   // status
        const uint32_t length = get32(t, 8);
        // 4 header bytes, 4 of status, 4 of length and the closing NUL make the 13; length itself
        // does not count the NUL.
        EXPECT_EQ(t.size(), 13u + length);
        const std::string text(t.begin() + 12, t.begin() + 12 + length);
        // The search starts at ": " because a time stamp of varying text stands before it on each
        // line.
        EXPECT_NE(text.find(": value 7\n"), std::string::npos) << text;
        EXPECT_NE(text.find(": pair 8 9\n"), std::string::npos) << text;
        EXPECT_EQ(t.back(), 0);
        // Read to the end: nothing more.
        EXPECT_EQ(get32(ask(ulog_req(5, words({id, 0}))), 8), 0u);
        // What comes next, raw this time: the status word and the record.
        ulog_realtime_printf(h, 1, "third %d", 3);
        const Bytes raw = ask(ulog_req(5, words({id, 1})));
        EXPECT_EQ(get32(raw, 4), 1u);
        // The data starts with a 4-byte word even without a record, so only more than 4 shows that
        // a record came. The size check below also shows that raw data has no NUL after it.
        EXPECT_GT(get32(raw, 8), 4u);
        EXPECT_EQ(raw.size(), 12u + get32(raw, 8));
        // An unknown id gets no answer.
        EXPECT_TRUE(request(ulog_req(5, words({99, 0}))).empty());
    });
}

// Commands 8 and 14 go out as codes 264 and 270, which lie in the table's range and are refused by
// the handler itself. 271 lies past the range, so it gets a different error without reaching the
// handler.
TEST(UlogDiag, Code8AndCodesAbove13Answer20) {
    with_logs([] {
        EXPECT_EQ(ask(ulog_req(8))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(ulog_req(14))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(subsys(77, 271))[0], DIAG_BAD_CMD_F);   // outside the table
    });
}

TEST(UlogDiag, LogsAreListedByNameAndTheirHeadersRead) {
    with_logs([] {
        ulog_handle h = make_log("listed");
        ulog_core_set_header(h, "head text");
        const Bytes l = ask(ulog_req(4, words({0})));
        ASSERT_GE(l.size(), 20u);
        EXPECT_EQ(get32(l, 4), 0u);
        EXPECT_GE(get32(l, 8), 1u);
        const uint32_t returned = get32(l, 16);
        // Each name fills a slot of 24 bytes, whatever its length, after the header and four
        // words.
        EXPECT_EQ(l.size(), 20u + 24u * returned);
        const std::string names(l.begin() + 20, l.end());
        EXPECT_NE(names.find("listed"), std::string::npos);
        const uint32_t id = get32(ask(name_req("listed")), 4);
        // Offset 5 skips "head " in the 9-character header, which leaves the 4 characters of
        // "text".
        const Bytes hd = ask(ulog_req(6, words({id, 5})));
        EXPECT_EQ(get32(hd, 8), 4u);
        EXPECT_EQ(std::string(hd.begin() + 12, hd.begin() + 16), "text");
        // No tracer on this chip: it gives no client.
        EXPECT_EQ(ask(ulog_req(10, words({id, 0}))), ulog_req(10, words({uint32_t(ULOG_ERROR)})));
        // The handler takes one byte as the protocol; with the low byte of the word first, that
        // byte is 200.
        EXPECT_EQ(ask(ulog_req(11, words({id, 200}))), ulog_req(11, words({uint32_t(ULOG_ERR_INVALID)})));
    });
}

int32_t g_value;
// Returns a number of its own, so that the test can tell the handler's result in the answer from
// the subsystem's codes. take_data uses another for the same reason.
int32_t take_value(uint32_t v) {
    g_value = int32_t(v);
    return 77;
}
uint32_t g_data_len;
int32_t take_data(const void *, uint32_t length) {
    g_data_len = length;
    return 78;
}

TEST(UlogDiag, PlugInsTakeValuesAndDataByKey) {
    with_logs([] {
        EXPECT_EQ(ulog_diag_plugin_register_value(take_value, 5), 0);
        EXPECT_EQ(ulog_diag_plugin_register_value(take_value, 5), 3);   // the key exists
        // A refused registration leaves the key free: the next line registers key 6 with success.
        EXPECT_EQ(ulog_diag_plugin_register_data(nullptr, 6), 2);
        EXPECT_EQ(ulog_diag_plugin_register_data(take_data, 6), 0);
        EXPECT_EQ(ask(ulog_req(12, words({5, 1234}))), ulog_req(12, words({77})));
        EXPECT_EQ(g_value, 1234);
        EXPECT_EQ(ask(ulog_req(12, words({9, 1}))), ulog_req(12, words({ULOG_DIAG_NO_SUCH_KEY})));
        // The fields are the key and the length, 3, followed by exactly that many bytes.
        Bytes data = words({6, 3});
        data.insert(data.end(), {1, 2, 3});
        EXPECT_EQ(ask(ulog_req(13, data)), ulog_req(13, words({78})));
        EXPECT_EQ(g_data_len, 3u);
        // One above the limit of 2048. The next request stays under it but claims 100 bytes while
        // carrying none, which is refused in the same way.
        EXPECT_EQ(ask(ulog_req(13, words({6, 2049}))), ulog_req(13, words({ULOG_DIAG_DATA_TOO_LONG})));
        EXPECT_EQ(ask(ulog_req(13, words({6, 100}))), ulog_req(13, words({ULOG_DIAG_DATA_TOO_LONG})));
    });
}

}  // namespace
