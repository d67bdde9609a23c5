// The decoder against hand-made captures, and the tool on a file.
#include "trace_decode.h"
#include "zv_build_file.h"
#include "zv_temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using trace_decode::Record;
using Words = std::vector<uint32_t>;

// One packet: kind, width in bytes, port, value, stamp (0: none).
void pkt(Words &w, uint32_t kind, uint32_t width, uint32_t port, uint32_t value, uint64_t stamp = 0) {
    const uint32_t log2 = width == 4 ? 2 : width == 2 ? 1 : 0;
    // A stamped 4-byte marker on port 10241 gives 0x28011019. Since stamp 0 means none, a packet
    // stamped with time 0 cannot be built here.
    w.push_back(kind | log2 << 2 | (stamp ? 0x10u : 0u) | 16u << 8 | port << 16);
    w.push_back(value);
    if (stamp) {
        w.push_back(uint32_t(stamp));
        w.push_back(uint32_t(stamp >> 32));
    }
}

std::vector<std::string> lines(const Words &w, std::string *error = nullptr) {
    std::vector<std::string> out;
    std::string e;
    for (const Record &r : trace_decode::decode(w, &e)) out.push_back(trace_decode::format(r));
    if (error) *error = e;
    return out;
}

TEST(TraceDecode, EventsMessagesBytesAndTriggersInTheOrderTheyComplete) {
    // Three ports are interleaved on purpose. The record on 10242 is closed before the one on
    // 10243 and so comes first, although its time is later.
    Words w;
    pkt(w, 1, 4, 10241, 105u << 8 | 0x80, 19200);                    // event 105 at 1 ms
    pkt(w, 1, 4, 10242, 0x01021010);                                  // event with words
    pkt(w, 1, 4, 10243, 0x01011010);                                  // entity 1 message
    pkt(w, 0, 4, 10243, 1234u << 16);                                 // its context
    // The first data word is the event number, so 105 does not appear among the arguments.
    pkt(w, 0, 4, 10242, 105);
    pkt(w, 0, 4, 10242, 1174);
    pkt(w, 0, 4, 10243, 0x6c6c6548);                                  // "Hell"
    // 38400 counts are 2 ms; the closing flag on this port has no stamp, so this time stays.
    pkt(w, 0, 1, 10243, 'o', 38400);
    pkt(w, 0, 4, 10242, 4112);
    pkt(w, 2, 4, 10242, 0, 57600);                                    // ends the event
    pkt(w, 2, 4, 10243, 0);                                           // ends the message
    pkt(w, 0, 2, 10244, 0x0201);                                      // raw bytes
    // Joined to the two bytes before it, as no other record was completed in between.
    pkt(w, 0, 1, 10244, 0x03);
    pkt(w, 3, 4, 10240, 0, 76800);
    std::string error;
    EXPECT_EQ(lines(w, &error), (std::vector<std::string>{
                                    "0.001000 port 10241 event 105",
                                    "0.003000 port 10242 event 105 words 1174 4112",
                                    "0.002000 port 10243 entity 1 protocol 1 context 1234 \"Hello\"",
                                    "- port 10244 bytes 01 02 03",
                                    "0.004000 port 10240 trigger 0x00000000",
                                }));
    EXPECT_EQ(error, "");
}

TEST(TraceDecode, BadCapturesAreToldAndKeepWhatCameBefore) {
    // The first case lacks its value word. The second holds a complete 2-byte data packet, which
    // is kept, and then a word with bits 5 to 7 set. The third has the stamp bit, so it needs four
    // words and has three. The fourth opens an entity 1 message that no flag closes, so it yields
    // no record.
    struct {
        Words words;
        std::string error;
        size_t records;
    } cases[] = {
        {{0x00001001u}, "packet at word 0 cut short", 0},
        {{0x28001004u, 1u, 0xFFFFFFFFu}, "word 2 (0xffffffff) does not begin a packet", 1},
        {{0x28001011u, 0x80u, 5u}, "packet at word 0 cut short", 0},
        {{0x28001001u, 0x00011010u}, "message on port 10240 not closed", 0},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(lines(c.words, &error).size(), c.records);
        EXPECT_EQ(error, c.error);
    }
    std::vector<uint32_t> words;
    EXPECT_FALSE(trace_decode::words_of({1, 2, 3}, &words));
    EXPECT_TRUE(trace_decode::words_of({1, 0, 0, 0}, &words));
    EXPECT_EQ(words, Words{1});
}

TEST(TraceDecode, TheToolPrintsAFileAndRefusesPartWords) {
    const ZvTempDir dir("trace_decode_test");
    const std::string path = dir.path() + "/trace.bin";
    Words w;
    pkt(w, 1, 4, 10241, 0x01011010, 192);
    pkt(w, 0, 4, 10241, 7u << 16);
    pkt(w, 0, 2, 10241, 0x6968);
    // The closing stamp replaces the marker's 192: 384 / 19200000 is 0.00002 s, the time expected
    // below.
    pkt(w, 2, 4, 10241, 0, 384);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Written in the host's byte order while the tool reads little-endian words, so the test needs
    // a little-endian host.
    fwrite(w.data(), 4, w.size(), f);
    fclose(f);
    FILE *p = popen((std::string(TRACE_DECODE_BIN) + " " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), "0.000020 port 10241 entity 1 protocol 1 context 7 \"hi\"\n");
    // The capture is 12 words, 48 bytes; one more makes 49, which is no multiple of 4, so the tool
    // stops before decoding anything.
    f = fopen(path.c_str(), "ab");
    fputc(0, f);
    fclose(f);
    p = popen((std::string(TRACE_DECODE_BIN) + " " + path + " 2>&1").c_str(), "r");
    const size_t m = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_NE(pclose(p), 0);
    EXPECT_NE(std::string(buf, m).find("not whole 32-bit words"), std::string::npos);
}

}  // namespace
