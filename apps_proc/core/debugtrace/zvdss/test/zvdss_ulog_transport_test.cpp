// ULog's trace-port transport over the tracer: what a log sends reaches the
// capture as messages of entity 11, raw or as text.
#include "ulog_core.h"
#include "ulog_front.h"
#include "ulog_testing.h"
#include "zvdss_test_util.h"

using namespace zvdss_test;

namespace {

// Keeps only the messages, in capture order, so that the counts and indices in the tests are not
// shifted by records of another kind.
std::vector<trace_decode::Record> messages() {
    std::vector<trace_decode::Record> out;
    for (const auto &r : records())
        if (r.kind == trace_decode::Record::Kind::Message) out.push_back(r);
    return out;
}

std::string text(const trace_decode::Record &r) { return std::string(r.data.begin(), r.data.end()); }

// Reads a little-endian word. i is a byte offset, not a word index, and i + 3 must lie inside data
// because operator[] does not check. Bytes 04 00 14 00 give 0x00140004.
uint32_t word_at(const trace_decode::Record &r, size_t i) {
    return uint32_t(r.data[i]) | uint32_t(r.data[i + 1]) << 8 | uint32_t(r.data[i + 2]) << 16 |
           uint32_t(r.data[i + 3]) << 24;
}

// The sink, the STM and every entity on; a fresh list of logs.
ulog_handle traced_log(const char *name) {
    ulog_testing_forget_all();
    EXPECT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
    EXPECT_EQ(zvdss_stm_set(1), ZVDSS_SUCCESS);
    tracer_entity_control(TRACER_ENTITY_ALL, 1);
    tracer_set_state(1);
    ulog_handle h = nullptr;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, so they do not
    // compile in a function that returns a handle.
    EXPECT_EQ(ulog_realtime_init(&h, name, 1024, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS), ULOG_SUCCESS);
    return h;
}

TEST(UlogTrace, TextRecordsGoOutFormattedAsEntity11Messages) {
    with_trace([] {
        ulog_handle h = traced_log("trace text");
        EXPECT_EQ(ulog_core_transport_stm_ascii(h, 5), ULOG_SUCCESS);
        // The same form with the same number is reported as already in place. The text form adds
        // 128 to the number it puts on the wire (5 goes out as 133), and 128 itself is refused.
        EXPECT_EQ(ulog_core_transport_stm_ascii(h, 5), ULOG_ERR_ALREADY);
        EXPECT_EQ(ulog_core_transport_stm_ascii(h, 128), ULOG_ERR_INVALID);
        EXPECT_EQ(ulog_core_transport_stm_ascii(nullptr, 5), ULOG_ERR_BAD_HANDLE);
        EXPECT_EQ(ulog_realtime_printf(h, 2, "value %d and %x", 42, 0x1F), 0);
        // A '%' in the text is a character, not a conversion.
        EXPECT_EQ(ulog_realtime_string(h, "100% %s sure"), 0);
        EXPECT_EQ(ulog_realtime_multipart_begin(h), 1);
        // A begin inside an open multipart returns 0 and sends nothing, and the single end closes
        // it. That is why five logging calls leave four messages.
        EXPECT_EQ(ulog_realtime_multipart_begin(h), 0);
        EXPECT_EQ(ulog_realtime_multipart_end(h), 0);
        const auto m = messages();
        ASSERT_EQ(m.size(), 4u);
        for (const auto &r : m) {
            EXPECT_EQ(r.entity, 11u);
            EXPECT_EQ(r.protocol, 5u + 128u);
            EXPECT_TRUE(r.stamped);
        }
        // A search, because other text may surround the formatted string; the multipart markers
        // below are compared whole.
        EXPECT_NE(text(m[0]).find("value 42 and 1f"), std::string::npos) << text(m[0]);
        EXPECT_NE(text(m[1]).find("100% %s sure"), std::string::npos) << text(m[1]);
        EXPECT_EQ(text(m[2]), "MPM Begin");
        EXPECT_EQ(text(m[3]), "MPM End");
        // Back to RAM: the client goes, the capture gets nothing more.
        EXPECT_EQ(ulog_core_transport_ram(h), ULOG_SUCCESS);
        // The write still succeeds with the trace client gone; only the unchanged message count
        // shows that it stayed out of the capture.
        EXPECT_EQ(ulog_realtime_printf(h, 1, "kept %d", 1), 0);
        EXPECT_EQ(messages().size(), 4u);
    });
}

TEST(UlogTrace, RawRecordsSendTheirHeaderWithItsLengthThenTheData) {
    with_trace([] {
        ulog_handle h = traced_log("trace raw");
        EXPECT_EQ(ulog_core_transport_stm_ascii(h, 9), ULOG_SUCCESS);
        // The other form replaces the client.
        EXPECT_EQ(ulog_core_transport_stm(h, 9), ULOG_SUCCESS);
        EXPECT_EQ(ulog_core_transport_stm(h, 9), ULOG_ERR_ALREADY);
        EXPECT_EQ(ulog_realtime_words(h, 2, 0xAABBCCDDu, 7u), 0);
        EXPECT_EQ(ulog_realtime_bytes(h, 3, "xyz"), 0);
        EXPECT_EQ(ulog_realtime_multipart_begin(h), 1);
        EXPECT_EQ(ulog_realtime_multipart_end(h), 0);
        const auto m = messages();
        // One message for the words, two for the bytes, and one for each multipart marker.
        ASSERT_EQ(m.size(), 5u);
        for (const auto &r : m) {
            EXPECT_EQ(r.entity, 11u);
            // The raw form sends the number as given, without the 128 that the text form adds.
            EXPECT_EQ(r.protocol, 9u);
        }
        // Words: one message, header {type 4, 20 bytes}, time stamp, the words.
        ASSERT_EQ(m[0].data.size(), 20u);
        // The type is in the low 16 bits and the length in the high 16: 0x0014 is 20, made of 4
        // header bytes, 8 of time stamp and two 4-byte words. The first word therefore starts at
        // byte 12.
        EXPECT_EQ(word_at(m[0], 0), 0x00140004u);
        EXPECT_EQ(word_at(m[0], 12), 0xAABBCCDDu);
        EXPECT_EQ(word_at(m[0], 16), 7u);
        // Bytes: the header {type 2, 15 bytes} and the data apart.
        ASSERT_EQ(m[1].data.size(), 12u);
        // The length covers both messages: 0x000F is 15, the 12 bytes here plus the 3 of "xyz" in
        // the next one.
        EXPECT_EQ(word_at(m[1], 0), 0x000F0002u);
        EXPECT_EQ(text(m[2]), "xyz");
        ASSERT_EQ(m[3].data.size(), 4u);
        // A marker is a bare header of 4 bytes without a time stamp; type 7 is the begin and type
        // 8 the end.
        EXPECT_EQ(word_at(m[3], 0), 0x00040007u);
        EXPECT_EQ(word_at(m[4], 0), 0x00040008u);
    });
}

TEST(UlogTrace, AGroupWritesToItsTracedMember) {
    with_trace([] {
        ulog_handle traced = traced_log("grp traced");
        ulog_handle ram = nullptr;
        // Must come after traced_log, which forgets all logs before it creates its own.
        ASSERT_EQ(ulog_realtime_init(&ram, "grp ram", 1024, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS), ULOG_SUCCESS);
        ASSERT_EQ(ulog_core_transport_stm_ascii(traced, 3), ULOG_SUCCESS);
        ulog_handle group = ulog_core_connect(traced, ram);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(ulog_realtime_printf(group, 1, "both %d", 7), 0);
        const auto m = messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_NE(text(m[0]).find("both 7"), std::string::npos) << text(m[0]);
        // The write through the group must also land in the member that has no transport to the
        // trace port.
        const auto lines = ulog_testing::new_lines(ram);
        ASSERT_EQ(lines.size(), 1u);
    });
}

}  // namespace
