// The host decoder on hand-made streams: framing, packets, formatting, and
// the tool itself on a capture file.
#include "diag_decode.h"
#include "zv_build_file.h"
#include "zv_temp_dir.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace diag_decode;

namespace {

using Bytes = std::vector<uint8_t>;

// ctest runs these cases as separate processes at once: each process keeps its
// files in a directory of its own so that no case reads another's file. It
// goes with everything in it when the process ends.
const std::string &temp_dir() {
    // Made on the first call and kept until the process ends, so all callers in one process share
    // the same path.
    static const ZvTempDir dir("diag_decode_test");
    return dir.path();
}

// HDLC framing written out here independently of the decoder.
Bytes hdlc(const Bytes &payload, bool corrupt_crc = false) {
    // The CRC is worked out bit by bit, low bit first; 0x8408 is the polynomial 0x1021 with its
    // bits in reverse order.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : payload) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    crc = uint16_t(~crc);
    // Changes the second CRC byte on the wire and leaves the payload as it was, so the check is
    // the one thing that fails.
    if (corrupt_crc) crc ^= 0x0100;
    // The CRC joins the payload before the escaping, because a CRC byte can be 0x7E or 0x7D too.
    Bytes raw = payload;
    raw.push_back(uint8_t(crc));
    raw.push_back(uint8_t(crc >> 8));
    Bytes out;
    for (uint8_t b : raw) {
        // On the wire 0x7E becomes 7D 5E and 0x7D becomes 7D 5D, so an unescaped 0x7E can be
        // nothing but a flag.
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    // One flag closes the frame and none opens it; frames laid end to end are parted by this
    // single byte.
    out.push_back(0x7E);
    return out;
}

// The non-HDLC form {0x7E, version 1, 16-bit length, payload, 0x7E}, or
// without the version byte (the form while HDLC encoding is switched off).
Bytes nonhdlc(const Bytes &payload, bool version = true) {
    Bytes out = {0x7E};
    if (version) out.push_back(1);
    // The length counts the payload alone, without head or end flag. The payload goes out
    // unescaped, so a reader has to find the end by this length and not by looking for a flag.
    out.push_back(uint8_t(payload.size()));
    out.push_back(uint8_t(payload.size() >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0x7E);
    return out;
}

// Keeps the low 16 bits of v and drops the rest, which lets put32 hand over its value unmasked for
// the low half.
void put16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v);
    put16(b, v >> 16);
}

// Timestamp of 2.5 s: 2000 units of 1.25 ms.
constexpr uint64_t kTs = uint64_t(2000) << 16;

// The 12 bytes that commands 121 and 146 begin with: command, a zero, argument count, drop count
// and the 64-bit time stamp, low word first.
Bytes header(uint8_t cmd, uint8_t count, uint8_t drops) {
    Bytes b = {cmd, 0, count, drops};
    put32(b, uint32_t(kTs));
    put32(b, uint32_t(kTs >> 32));
    return b;
}

// After the 12-byte header come line, subsystem and level (8 bytes), the arguments, then format
// and file, each ended by a zero. The size is 22 + 4 per argument + both text lengths; tests below
// count on it.
Bytes msg121(uint16_t line, uint16_t ss, uint32_t lvl, std::vector<uint32_t> args,
             const std::string &fmt, const std::string &file, uint8_t drops = 0) {
    Bytes b = header(121, uint8_t(args.size()), drops);
    put16(b, line);
    put16(b, ss);
    put32(b, lvl);
    for (uint32_t a : args) put32(b, a);
    b.insert(b.end(), fmt.begin(), fmt.end());
    b.push_back(0);
    b.insert(b.end(), file.begin(), file.end());
    b.push_back(0);
    return b;
}

// Like msg121 up to the level, but a 32-bit hash stands for both texts and comes before the
// arguments. The text then has to come from a HashDb.
Bytes msg146(uint16_t line, uint16_t ss, uint32_t lvl, uint32_t hash, std::vector<uint32_t> args) {
    Bytes b = header(146, uint8_t(args.size()), 0);
    put16(b, line);
    put16(b, ss);
    put32(b, lvl);
    put32(b, hash);
    for (uint32_t a : args) put32(b, a);
    return b;
}

// Feeds a new decoder in pieces of chunk bytes, the last one maybe shorter; 0 means the whole
// stream at once. The lines of all calls gather in one list, so results for different chunk sizes
// can be compared directly.
std::vector<Decoder::Line> decode(const Bytes &stream, const HashDb *db = nullptr,
                                  bool non = false, size_t chunk = 0) {
    Decoder d(db, non);
    std::vector<Decoder::Line> lines;
    if (!chunk) chunk = stream.size();
    for (size_t i = 0; i < stream.size(); i += chunk)
        d.feed(stream.data() + i, std::min(chunk, stream.size() - i), &lines);
    // Without this call a frame still open at the end of the stream would go unreported.
    d.finish(&lines);
    return lines;
}

// Error lines get "E " in front, so one comparison checks the texts, their order and whether each
// is a message or an error.
std::string join(const std::vector<Decoder::Line> &lines) {
    std::string s;
    for (const auto &l : lines) s += (l.error ? "E " : "") + l.text + "\n";
    return s;
}

}  // namespace

TEST(DiagDecodeFrames, SplitAtEveryByteGivesTheSameMessages) {
    Bytes stream;
    // 0x7E and 0x7D inside the payload, and an argument that is all flags.
    for (Bytes p : {msg121(7, 5, 4, {0x7E7D7E7D}, "v=%x", "a.c"),
                    msg121(8, 5, 8, {1, 2}, "~}%d %d", "b.c")}) {
        Bytes f = hdlc(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The "~}" of the second format are the characters 0x7E and 0x7D themselves, so they travel
    // escaped and must come back as written.
    const std::string want =
        "1980-01-06T00:00:02.500 a.c:7 HIGH ss=5: v=7e7d7e7d\n"
        "1980-01-06T00:00:02.500 b.c:8 ERROR ss=5: ~}1 2\n";
    // Pieces of one byte put a cut between an escape byte and the byte it belongs to. The longer
    // sizes mix whole frames and parts of frames in one call, up to the entire stream.
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk)
        ASSERT_EQ(join(decode(stream, nullptr, false, chunk)), want) << "chunk " << chunk;
}

// The frame check sequence is CRC-16/X-25 (reflected 0x1021, initial and
// final value 0xFFFF), sent low byte first; its published check value for
// "123456789" is 0x906E.
TEST(DiagDecodeFrames, TheFrameCheckIsThePublishedCrc) {
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    Bytes frame = digits;
    // 0x906E goes out low byte first, so the wire carries 6E 90 and then the flag.
    frame.insert(frame.end(), {0x6E, 0x90, 0x7E});
    EXPECT_EQ(hdlc(digits), frame);   // the tests' framing agrees
    // One deframer takes both frames, so the second also shows that the first left nothing behind
    // in it.
    Deframer d;
    std::vector<Frame> out;
    d.feed(frame.data(), frame.size(), &out);
    frame[9] = 0x91;   // one bit off
    d.feed(frame.data(), frame.size(), &out);
    // The bad frame has to come out as well, marked by its status, so that a caller can report it.
    // The test stops here if the count is wrong, because both entries are read next.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].status, Frame::kOk);
    EXPECT_EQ(out[0].payload, digits);
    EXPECT_EQ(out[1].status, Frame::kBadCrc);
}

TEST(DiagDecodeFrames, BadFramesAreReportedAndSkipped) {
    // This frame follows each bad one in the stream; decoding it shows that the deframer found its
    // footing again at the flag.
    Bytes good = hdlc(msg121(1, 0, 2, {}, "next", "n.c"));
    struct Case {
        const char *name;
        Bytes bad;
        const char *error;
    } cases[] = {
        {"bad crc", hdlc(msg121(1, 0, 2, {}, "lost", "l.c"), true), "E bad CRC: frame of"},
        {"too short", {0x41, 0x7E}, "E frame too short"},
        {"escape then flag", {0x10, 0x20, 0x30, 0x7D, 0x7E}, "E bad framing"},
        {"too long", Bytes(Deframer::kMaxFrame + 100, 0x55), "E frame too long"},
    };
    for (auto &c : cases) {
        Bytes s = c.bad;
        // Among the cases, the run of 0x55 bytes is the one without a closing flag. Without the
        // flag added here the good frame would be taken for more of it.
        if (s.back() != 0x7E) s.push_back(0x7E);
        s.insert(s.end(), good.begin(), good.end());
        std::string out = join(decode(s));
        // rfind from position 0 is a test for the start of the text: the error has to be the first
        // line.
        EXPECT_EQ(out.rfind(c.error, 0), 0u) << c.name << ": " << out;
        // Searched for anywhere in the output, so further error lines in between are no failure.
        EXPECT_NE(out.find("1980-01-06T00:00:02.500 n.c:1 MED ss=0: next\n"), std::string::npos) << c.name;
    }
}

TEST(DiagDecodeFrames, NonHdlcFramesSplitAndBroken) {
    Bytes s = nonhdlc(msg121(3, 9, 1, {42}, "%d", "x.c"));
    Bytes broken = nonhdlc(msg121(4, 9, 1, {}, "gone", "x.c"));
    // The length in the head stays right, so the decoder looks for the flag at the proper place
    // and finds 0x00. The skipped frame has 34 bytes: 22 + 4 + 3 of payload, 4 of head and 1 at
    // the end.
    broken.back() = 0x00;   // end flag missing
    s.insert(s.end(), broken.begin(), broken.end());
    Bytes last = nonhdlc(msg121(5, 9, 1, {}, "last", "x.c"));
    s.insert(s.end(), last.begin(), last.end());
    for (size_t chunk : {size_t(1), size_t(3), s.size()}) {
        // With non set to true the decoder expects nothing but non-HDLC frames, as the tool does
        // under --nonhdlc.
        std::string out = join(decode(s, nullptr, true, chunk));
        EXPECT_EQ(out,
                  "1980-01-06T00:00:02.500 x.c:3 LOW ss=9: 42\n"
                  "E bad framing: 34 bytes skipped\n"
                  "1980-01-06T00:00:02.500 x.c:5 LOW ss=9: last\n")
            << chunk;
    }
}

// The module's port switches framing at run time: HDLC frames, then the
// non-HDLC form after the switch command, then HDLC again; with HDLC
// encoding off, frames carry no version byte. One decoder follows it all.
TEST(DiagDecodeFrames, StreamThatSwitchesFramingDecodesThroughout) {
    // 257 bytes without a version byte: the length's low byte reads like one.
    const Bytes long_one = msg121(6, 0, 4, {}, std::string(232, 'p'), "a.c");
    // The case depends on this size: 22 + 232 + 3 = 257 is 0x0101, so the frame starts 7E 01 01,
    // just as a frame with version 1 and a low length byte of 1 would.
    ASSERT_EQ(long_one.size(), 257u);
    // A piece of the stream and the text it must add to the output; the text is empty where the
    // piece prints nothing.
    struct Part {
        Bytes wire;
        std::string line;
    } parts[] = {
        {hdlc(msg121(1, 0, 4, {}, "hdlc", "a.c")), "1980-01-06T00:00:02.500 a.c:1 HIGH ss=0: hdlc\n"},
        {hdlc({75, 18, 0x18, 0x02, 1, 0}), "packet 75, 6 bytes\n"},
        {nonhdlc(msg121(2, 0, 4, {0x7E7D}, "flags %x", "a.c")), "1980-01-06T00:00:02.500 a.c:2 HIGH ss=0: flags 7e7d\n"},
        {{0x7E, 0x7E}, ""},   // idle flags
        {nonhdlc(msg121(3, 0, 4, {}, "again", "a.c")), "1980-01-06T00:00:02.500 a.c:3 HIGH ss=0: again\n"},
        {hdlc(msg121(4, 0, 4, {}, "back", "a.c")), "1980-01-06T00:00:02.500 a.c:4 HIGH ss=0: back\n"},
        {nonhdlc(msg121(5, 0, 4, {}, "no version", "a.c"), false),
         "1980-01-06T00:00:02.500 a.c:5 HIGH ss=0: no version\n"},
        {nonhdlc(long_one, false), "1980-01-06T00:00:02.500 a.c:6 HIGH ss=0: " + std::string(232, 'p') + "\n"},
        {hdlc(msg121(7, 0, 4, {}, "last", "a.c")), "1980-01-06T00:00:02.500 a.c:7 HIGH ss=0: last\n"},
    };
    // All pieces go into one stream, so each is read in the state the framing before it left
    // behind. Decoding them one by one would not test the switches.
    Bytes stream;
    std::string want;
    for (const Part &p : parts) {
        stream.insert(stream.end(), p.wire.begin(), p.wire.end());
        want += p.line;
    }
    // The small sizes cut through heads and length fields, where the decoder cannot yet tell which
    // form has begun and has to wait for more bytes.
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), stream.size()})
        EXPECT_EQ(join(decode(stream, nullptr, false, chunk)), want) << "chunk " << chunk;
}

// A non-HDLC frame that is not what its head says is reported, and the
// frames after it still decode.
TEST(DiagDecodeFrames, BrokenNonHdlcFrameInAMixedStreamIsSkipped) {
    // The same damage as in the test above, but the decoder now also has to consider HDLC, so it
    // cannot simply take the next frame for the non-HDLC form.
    Bytes broken = nonhdlc(msg121(1, 0, 4, {}, "gone", "a.c"));
    broken.back() = 0x00;   // end flag missing
    Bytes stream = broken;
    for (const Bytes &f : {hdlc(msg121(2, 0, 4, {}, "next", "a.c")),
                           nonhdlc(msg121(3, 0, 4, {}, "then", "a.c"))})
        stream.insert(stream.end(), f.begin(), f.end());
    std::string out = join(decode(stream));
    // An error line must come first; its wording and the number of error lines are left open.
    EXPECT_EQ(out.rfind("E ", 0), 0u) << out;
    // Both messages are searched for as one text, so nothing may be printed between them.
    EXPECT_NE(out.find("1980-01-06T00:00:02.500 a.c:2 HIGH ss=0: next\n1980-01-06T00:00:02.500 a.c:3 HIGH ss=0: then\n"), std::string::npos)
        << out;
}

TEST(DiagDecodeFrames, UnfinishedFrameIsReportedAtTheEnd) {
    Bytes s = hdlc(msg121(1, 0, 2, {}, "x", "y"));
    // Takes away the closing flag. What is left is 22 + 1 + 1 bytes of payload and 2 of CRC, the
    // 26 bytes in the report.
    s.pop_back();
    EXPECT_EQ(join(decode(s)), "E stream ended inside a frame: 26 bytes\n");
}

TEST(DiagDecodePackets, MessageForms) {
    HashDb db;
    // The database takes file and format as one text with a colon between; the decoder has to
    // split it again to print "h.c:3" and the message apart.
    db.add("h.c:hashed %u/%u");
    // 16 is the length of the text without its ending zero. Hashing the same characters gives the
    // key under which the database should find the text.
    const uint32_t known = text_hash("h.c:hashed %u/%u", 16);
    // The 8-byte prefix: command 152, three more bytes and the id 77. A whole 121 message follows,
    // and the id shows up in its line.
    Bytes prefixed = {152, 1, 1, 0};
    put32(prefixed, 77);
    Bytes inner = msg121(12, 65, 4, {3}, "n=%d", "p.c");
    prefixed.insert(prefixed.end(), inner.begin(), inner.end());
    // The old form has fields of fixed width, texts included, and its time stamp at the end,
    // unlike 121 and 146.
    Bytes legacy = {31};
    put16(legacy, 1);
    put32(legacy, 9);
    put32(legacy, 10);
    // The level is a bit number here and a mask in the newer commands: 3 has to print as ERROR,
    // which 121 writes as 8, or 1 << 3.
    legacy.push_back(3);   // level index: error
    std::string f = "legacy.c";
    // Filled up with zeros to the field's 13 bytes; the printed name must end at the first of
    // them.
    f.resize(13, '\0');
    legacy.insert(legacy.end(), f.begin(), f.end());
    put16(legacy, 99);
    std::string fmt = "a=%d b=%d c=%d";
    // The format field has 40 bytes, filled up in the same way.
    fmt.resize(40, '\0');
    legacy.insert(legacy.end(), fmt.begin(), fmt.end());
    put32(legacy, 1);
    put32(legacy, 2);
    put32(legacy, 3);
    // The stamp's low word goes first. 2000 << 16 fits in 32 bits, so the high word is 0.
    put32(legacy, uint32_t(kTs));
    put32(legacy, 0);
    // Guards the hand-made layout: 1 + 2 + 4 + 4 + 1 + 13 + 2 + 40 + 12 + 8 = 87. A slip in one
    // field would otherwise look like a fault of the parser.
    ASSERT_EQ(legacy.size(), 87u);

    // line is compared for kMessage results alone, so the other cases leave it empty.
    struct Case {
        const char *name;
        Bytes packet;
        Parse want;
        const char *line;
    } cases[] = {
        {"121", msg121(42, 5, 4, {7, 0xFFFFFFFF}, "a %d b %d", "m.c"), Parse::kMessage,
         "1980-01-06T00:00:02.500 m.c:42 HIGH ss=5: a 7 b -1"},
        {"146 known hash", msg146(3, 6, 2, known, {1, 2}), Parse::kMessage,
         "1980-01-06T00:00:02.500 h.c:3 MED ss=6: hashed 1/2"},
        {"146 unknown hash", msg146(3, 6, 2, 0xABCD0001, {5}), Parse::kMessage,
         "1980-01-06T00:00:02.500 ?:3 MED ss=6: <hash 0xabcd0001> 0x00000005"},
        {"152 prefix", prefixed, Parse::kMessage, "1980-01-06T00:00:02.500 p.c:12 HIGH ss=65 id=77: n=3"},
        {"31 legacy", legacy, Parse::kMessage, "1980-01-06T00:00:02.500 legacy.c:99 ERROR ss=0: a=1 b=2 c=3"},
        {"other command", {75, 18, 0, 0}, Parse::kOther, ""},
        {"121 too short", {121, 0, 0, 0, 1}, Parse::kMalformed, ""},
        {"121 count past the end", header(121, 9, 0), Parse::kMalformed, ""},
        {"146 missing arguments", msg146(1, 1, 1, known, {}), Parse::kMessage,
         "1980-01-06T00:00:02.500 h.c:1 LOW ss=1: hashed 0/0"},
        {"152 without inner", {152, 1, 1, 0, 1, 0, 0, 0}, Parse::kMalformed, ""},
    };
    for (auto &c : cases) {
        Message m;
        std::string why;
        Parse r = parse_packet(c.packet.data(), c.packet.size(), &db, &m, &why);
        // Compared as int so that a failure prints numbers; why is added to tell the reason for an
        // unexpected kMalformed.
        EXPECT_EQ(int(r), int(c.want)) << c.name << " " << why;
        if (r == Parse::kMessage) {
            EXPECT_EQ(format_line(m), c.line) << c.name;
        }
        // A malformed packet has to come with a reason, because that text is what the user gets to
        // see.
        if (r == Parse::kMalformed) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    // The header announces three arguments and the last has 3 of its 4 bytes. That is malformed,
    // while a count too small for the format, as in the table above, is accepted and the missing
    // values read as 0.
    Bytes truncated = msg146(1, 1, 1, known, {1, 2, 3});
    truncated.resize(truncated.size() - 1);
    Message m;
    std::string why;
    EXPECT_EQ(parse_packet(truncated.data(), truncated.size(), &db, &m, &why), Parse::kMalformed);
}

TEST(DiagDecodePackets, DropsComeBeforeTheMessage) {
    // 255 is the largest value the one-byte drop count can hold.
    Bytes s = hdlc(msg121(1, 2, 4, {}, "after loss", "d.c", 255));
    // The drop line takes the time of the message that carried the count, and it has no "E ": lost
    // messages are part of the normal output.
    EXPECT_EQ(join(decode(s)), "1980-01-06T00:00:02.500 255 messages dropped\n1980-01-06T00:00:02.500 d.c:1 HIGH ss=2: after loss\n");
}

TEST(DiagDecodeFormat, Conversions) {
    struct Case {
        const char *fmt;
        // Arguments are 32-bit words. The ll conversions take two, low word first: 0x89ABCDEF and
        // 0x01234567 print as 123456789abcdef, while %lu takes one. A conversion left as written
        // takes none, so in "%f %n %d" the %d gets the first word.
        std::vector<uint32_t> args;
        // A string object and not a literal, because the clamped width case builds its 128
        // characters when the test runs.
        std::string want;
    } cases[] = {
        {"%d %i %u", {uint32_t(-5), 6, uint32_t(-1)}, "-5 6 4294967295"},
        {"%x %X %08x %#x %o", {0xab, 0xab, 0x1f, 0x10, 8}, "ab AB 0000001f 0x10 10"},
        {"[%5d|%-5d|%+d]", {42, 42, 42}, "[   42|42   |+42]"},
        {"%*d|%-*d|%.*d", {4, 7, 3, 8, 3, 9}, "   7|8  |009"},
        {"%*d", {uint32_t(-4), 7}, "7   "},
        {"%c%c", {'o', 0x16B}, "ok"},
        {"%lld %llx %lu", {0xFFFFFFFE, 0xFFFFFFFF, 0x89ABCDEF, 0x01234567, 5}, "-2 123456789abcdef 5"},
        {"%s", {0x80001000}, "<str 0x80001000>"},
        {"%p", {0x1234}, "0x00001234"},
        {"100%% %d", {1}, "100% 1"},
        {"%d %d", {1}, "1 0"},                 // missing arguments read as 0
        {"%f %n %d", {1, 2}, "%f %n 1"},       // what words cannot carry stays as written
        {"tail %", {}, "tail %"},
        {"%5000d", {1}, std::string(127, ' ') + "1"},   // widths are clamped
    };
    for (auto &c : cases)
        EXPECT_EQ(format_words(c.fmt, c.args.data(), c.args.size()), c.want) << c.fmt;
}

TEST(DiagDecodeFormat, LevelNames) {
    EXPECT_EQ(level_name(1), "LOW");
    EXPECT_EQ(level_name(16), "FATAL");
    // The level is a set of bits: 0x0C is 4 + 8, so both names appear, lowest bit first.
    EXPECT_EQ(level_name(0x0C), "HIGH|ERROR");
    // A bit without a name is printed as a number, and so is 0, where no bit is set.
    EXPECT_EQ(level_name(0x40), "0x40");
    EXPECT_EQ(level_name(0), "0x0");
}

TEST(DiagDecodeElf, RejectsWhatIsNotAnImage) {
    std::string dir = temp_dir();
    std::string junk = dir + "/diag_decode_junk";
    // The unnamed stream closes at the end of the statement, so the text is in the file before
    // load_elf opens it.
    std::ofstream(junk) << "not an ELF file at all, but long enough to be mistaken for one......";
    HashDb db;
    std::string err;
    EXPECT_FALSE(db.load_elf(junk, &err));
    EXPECT_NE(err.find("not a little-endian 64-bit ELF"), std::string::npos);
    EXPECT_FALSE(db.load_elf(dir + "/does-not-exist", &err));
    // A real image header whose section table points past the end.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    // Room for the 64 bytes of a 64-bit ELF header, taken from the running test program, so all
    // fields but the one changed below are real.
    std::string head(64, '\0');
    self.read(head.data(), 64);
    // 0x28 is the low byte of the section table offset. With 0x7F there the offset is at least
    // 127, past the end of a file of 64 bytes, whatever the other bytes hold.
    head[0x28] = '\x7F';   // section table offset far beyond 64 bytes
    std::string cut = dir + "/diag_decode_cut";
    std::ofstream(cut, std::ios::binary) << head;
    EXPECT_FALSE(db.load_elf(cut, &err));
    EXPECT_NE(err.find("bad section table"), std::string::npos);
    // An image without hashed messages loads with nothing in it.
    EXPECT_TRUE(db.load_elf("/proc/self/exe", &err)) << err;
    // The test program has no hashed messages. That is no error: the load succeeds and adds
    // nothing.
    EXPECT_EQ(db.size(), 0u);
}

namespace {

// A minimal 64-bit image: a section name table and a hashed-message section
// holding one entry, each either with its bytes in the file or of type
// NOBITS pointing far past the end.
constexpr uint32_t kProgbits = 1, kStrtab = 3, kNobits = 8;

void put64(Bytes &b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}

// The file in order: 64 bytes of header, the names at 64, the entry at 96, the section table at
// 104. The two types decide which of the sections is NOBITS; all else is the same, so a refusal
// can be put down to the type.
Bytes crafted_image(uint32_t names_type, uint32_t hashdb_type) {
    // The length is given because the text holds zeros and would otherwise end at the first. It
    // puts ".shstrtab" at offset 1 and "zv_msg_hashdb" at 11, the numbers used for the section
    // names below.
    const std::string names("\0.shstrtab\0zv_msg_hashdb\0", 25);
    // The header is left zero for now, as the place of the section table is known only after the
    // contents are written.
    Bytes f(64, 0);
    const uint64_t names_at = f.size();
    f.insert(f.end(), names.begin(), names.end());
    while (f.size() % 8) f.push_back(0);
    const uint64_t db_at = f.size();
    put32(f, 0);   // padding entry
    while (f.size() % 8) f.push_back(0);
    const uint64_t shoff = f.size();
    // Writes one 64-byte section header in the order ELF lays down. The order of the calls gives
    // the sections their index numbers.
    auto section = [&](uint32_t name, uint32_t type, uint64_t addr, uint64_t off, uint64_t size) {
        put32(f, name);
        put32(f, type);
        put64(f, 0);      // flags
        put64(f, addr);
        // A NOBITS section gets an offset and a size that the file cannot satisfy, so a loader
        // that went after its bytes would land far past the end.
        put64(f, type == kNobits ? 0x7FFFFFFF0ull : off);
        put64(f, type == kNobits ? 0x100000ull : size);
        put32(f, 0);      // link
        put32(f, 0);      // info
        put64(f, 1);      // alignment
        put64(f, 0);      // entry size
    };
    // ELF keeps section 0 as an empty entry, so the real ones start at 1.
    section(0, 0, 0, 0, 0);
    section(1, names_type, 0, names_at, names.size());
    section(11, hashdb_type, 0x1000, db_at, 4);
    // The ELF magic, then 64-bit class, little-endian data and version 1.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(f.data(), ident, sizeof ident);
    // The fields from here on are wider than a byte; the low byte is enough, as the rest is
    // already zero and the values are small.
    f[0x10] = 1;      // relocatable
    f[0x12] = 0x3E;   // x86-64
    f[0x14] = 1;
    // The table's offset, written low byte first into the 8 bytes from 0x28.
    for (int i = 0; i < 8; ++i) f[0x28 + i] = uint8_t(shoff >> (8 * i));
    f[0x34] = 64;     // header size
    f[0x3A] = 64;     // section header size
    f[0x3C] = 3;      // sections
    // Points at the second section header, the name table. Through it the loader finds the
    // hashed-message section by name.
    f[0x3E] = 1;      // name table index
    return f;
}

// Puts b into a file of the process's own directory and returns the path. A file of the same name
// is replaced.
std::string write_temp(const std::string &name, const Bytes &b) {
    const std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), long(b.size()));
    return path;
}

// Runs the tool; its exit status and what it wrote to stderr.
int run_tool(const std::string &args, std::string *err_text) {
    // The same file serves all calls; the shell empties it at each start, so the text read back is
    // from this run alone.
    const std::string err = temp_dir() + "/diag_decode_tool.err";
    // Standard input is /dev/null because the tool reads it when no INPUT is given: a run that
    // gets past its options then ends at once and does not wait.
    const std::string cmd = std::string(DIAG_DECODE_BIN) + " " + args + " </dev/null >/dev/null 2>" + err;
    // This is the status as system() returns it, not the bare exit code, so callers compare it
    // with 0 and nothing else.
    const int rc = std::system(cmd.c_str());
    std::stringstream e;
    e << std::ifstream(err).rdbuf();
    *err_text = e.str();
    return rc;
}

}  // namespace

TEST(DiagDecodeElf, SectionsWithoutContentsInTheFileAreRefusedWhereTheirBytesAreRead) {
    const struct {
        const char *name;
        uint32_t names_type, hashdb_type;
        const char *error;   // nullptr: loads
    } cases[] = {
        {"both in the file", kStrtab, kProgbits, nullptr},
        {"NOBITS name table", kNobits, kProgbits, "section name table has no contents"},
        {"NOBITS hashed-message section", kStrtab, kNobits, "hashed-message section has no contents"},
    };
    for (const auto &c : cases) {
        // Each case writes over the file of the one before, which is finished with by then.
        const std::string path = write_temp("diag_decode_crafted.elf", crafted_image(c.names_type, c.hashdb_type));
        Image img;
        std::string err;
        const bool ok = img.load(path, &err);
        if (c.error == nullptr) {
            // The image that loads is the check on crafted_image itself: it shows that the other
            // two are refused for their NOBITS section and not for some slip in the layout.
            EXPECT_TRUE(ok) << c.name << ": " << err;
            continue;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        std::string tool_err;
        // The tool has to pass the loader's refusal on, with a failing status and the same words
        // on standard error.
        EXPECT_NE(run_tool("--image " + path, &tool_err), 0) << c.name;
        EXPECT_NE(tool_err.find(c.error), std::string::npos) << c.name << ": " << tool_err;
    }
}

TEST(DiagDecodeElf, ADeviceGivenAsImageEndsWithAClearError) {
    Image img;
    std::string err;
    // /dev/zero has no end, so a loader that read until the end of the file would not come back.
    // It has to look at the kind of file first.
    EXPECT_FALSE(img.load("/dev/zero", &err));
    EXPECT_EQ(err, "/dev/zero: not a regular file");
    std::string tool_err;
    EXPECT_NE(run_tool("--image /dev/zero", &tool_err), 0);
    // The entire error output is compared: the loader's text behind the tool's name, and nothing
    // after it.
    EXPECT_EQ(tool_err, "diag_decode: /dev/zero: not a regular file\n");
}

TEST(DiagDecodeTool, CaptureFileToText) {
    Bytes s = hdlc(msg121(10, 5, 4, {1}, "first %d", "t.c"));
    // The message in the middle gets a wrong CRC, so the tool has to carry on past an error to
    // reach the third.
    Bytes bad = hdlc(msg121(11, 5, 4, {2}, "broken %d", "t.c"), true);
    Bytes last = hdlc(msg121(12, 5, 8, {3}, "third %d", "t.c"));
    s.insert(s.end(), bad.begin(), bad.end());
    s.insert(s.end(), last.begin(), last.end());
    std::string dir = temp_dir();
    std::string in = dir + "/capture.bin", out = dir + "/capture.txt", err = dir + "/capture.err";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(s.data()), long(s.size()));
    std::string cmd = std::string(DIAG_DECODE_BIN) + " " + in + " >" + out + " 2>" + err;
    // A bad frame in the capture does not make the run a failure; the status stays 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::stringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    // Standard output holds the two good messages and no trace of the bad one, whose report goes
    // to standard error.
    EXPECT_EQ(o.str(), "1980-01-06T00:00:02.500 t.c:10 HIGH ss=5: first 1\n1980-01-06T00:00:02.500 t.c:12 ERROR ss=5: third 3\n");
    EXPECT_EQ(e.str().rfind("diag_decode: bad CRC: frame of ", 0), 0u) << e.str();
    // An option the tool does not know must end it with a failing status before any input is read.
    cmd = std::string(DIAG_DECODE_BIN) + " --bogus >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

// ---- F3 RAM trace dumps ------------------------------------------------------

namespace {

// A dump written by hand: records {magic, control, token, time, args} one
// after another from `start`, around the ring.
struct TraceWriter {
    // The ring comes first and the header behind it. The zeros stand for memory not yet written,
    // which holds no magic word and so no record.
    Bytes dump = Bytes(ram_trace::kRingSize + ram_trace::kHeaderSize, 0);
    size_t at = 0;
    void byte(uint8_t b) {
        dump[at] = b;
        // Going round byte by byte lets a record run over the ring's end, with its tail at the
        // beginning.
        at = (at + 1) % ram_trace::kRingSize;
    }
    // Writes the n low bytes of v, lowest first; the control word and the low part of the time use
    // n = 2.
    void word(uint32_t v, int n = 4) {
        for (int i = 0; i < n; ++i) byte(uint8_t(v >> (8 * i)));
    }
    // One-byte arguments, with a time stamp in 1.25 ms units.
    void record(uint32_t token, uint64_t units, std::vector<uint8_t> args) {
        word(ram_trace::kMagic);
        // Bit 0 says arguments follow, bit 1 a time stamp. The 3 in bits 2 and 3 means 4 - 3 = 1
        // byte per argument, bits 8 to 12 hold the count and bit 13 has to be set. Two arguments
        // give 0x220F.
        const uint32_t control = 1 | 2 | (3u << 2) | (uint32_t(args.size()) << 8) | (1u << 13);
        word(control, 2);
        word(token);
        // The low 16 bits of the time come first, then the 32 above them. The parser puts them
        // back together shifted up by 16, so 100 units read as 100 << 16.
        word(uint32_t(units), 2);
        word(uint32_t(units >> 16));
        for (uint8_t a : args) byte(a);
    }
};

TEST(RamTrace, RecordsOfAnUnwrappedRingComeFromTheStart) {
    TraceWriter w;
    w.record(0x818C5010, 100, {1, 2});
    w.record(0x818C5020, 101, {});
    // The version text starts 12 bytes into the header and ends at the zero left behind it.
    std::memcpy(&w.dump[ram_trace::kRingSize + 12], "ZV.TEST", 7);
    // The header's own address, low byte first, from byte 8 on: 34 12 00 00 reads as 0x1234.
    w.dump[ram_trace::kRingSize + 8] = 0x34;
    w.dump[ram_trace::kRingSize + 9] = 0x12;
    ram_trace::Dump d;
    std::string err;
    ASSERT_TRUE(ram_trace::parse(w.dump.data(), w.dump.size(), &d, &err)) << err;
    EXPECT_EQ(d.version, "ZV.TEST");
    EXPECT_EQ(d.header_address, 0x1234u);
    // The run of records starts at offset 0, so nothing points to older ones having been written
    // over.
    EXPECT_FALSE(d.wrapped);
    ASSERT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[0].args, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(d.records[0].timestamp, uint64_t(100) << 16);
    // The first record takes 10 bytes of head, 6 of time and 2 of arguments, so the second begins
    // at 18.
    EXPECT_EQ(d.records[1].offset, 18u);
    // Without an image the token cannot be turned into a text, so it is printed as a number with
    // the arguments in hex. The time is 100 units of 1.25 ms, or 0.125 s.
    EXPECT_EQ(ram_trace::format(d.records[0], nullptr),
              "1980-01-06T00:00:00.125 ?:0 0x0 ss=0: <descriptor 0x818c5010> 0x00000001 0x00000002");
    // A dump one byte short is refused, and the error must name the size expected, ring and header
    // together.
    EXPECT_FALSE(ram_trace::parse(w.dump.data(), w.dump.size() - 1, &d, &err));
    EXPECT_NE(err.find("65588"), std::string::npos);
}

TEST(RamTrace, AWrappedRingStartsAtTheOldestWholeRecord) {
    TraceWriter w;
    // Records of 16 bytes fill the ring and go on over the first ones; the
    // newest, longer, ends in the middle of an old one.
    const size_t n = ram_trace::kRingSize / 16 + 10;
    // The last ten of these go round and cover offsets 0 to 159. Token and time both grow with i,
    // so order can be told from either.
    for (size_t i = 0; i < n; ++i) w.record(0x818C5000 + uint32_t(i), i, {});
    // 16 + 4 = 20 bytes, at 160 to 179. It covers the old record at 160 and the first 4 bytes of
    // the one at 176, whose magic word is lost with them.
    w.record(0x818C6000, n, {1, 2, 3, 4});
    ram_trace::Dump d;
    std::string err;
    ASSERT_TRUE(ram_trace::parse(w.dump.data(), w.dump.size(), &d, &err)) << err;
    EXPECT_TRUE(d.wrapped);
    ASSERT_FALSE(d.records.empty());
    // The chain has to run through the ring's end and on to the newest record, not stop at the
    // wrap.
    EXPECT_EQ(d.records.back().token, 0x818C6000u);
    EXPECT_EQ(d.records.front().offset, 192u);   // after the remnant 180..191
    // Of the old records the first 12 are gone, at 0 to 191. The others remain, with the ten that
    // went round and the one longer record added.
    EXPECT_EQ(d.records.size(), ram_trace::kRingSize / 16 - 12 + 10 + 1);
    // Oldest first: the time stamps grow along the records.
    for (size_t i = 1; i < d.records.size(); ++i)
        EXPECT_LT(d.records[i - 1].timestamp, d.records[i].timestamp) << i;
}

}  // namespace

// Logs and event reports are printed; a short time stamp takes the bits
// above 23 from the event before it; a payload of 3 bytes has its length
// byte; a report that does not add up is reported, not guessed at.
TEST(DiagDecodeRecords, LogsAndEventReportsArePrinted) {
    // Both lengths are 20: 12 bytes of inner head (length, code, stamp) and 8 of payload. C0 10 is
    // the code 0x10C0.
    Bytes log = {16, 0, 20, 0, 20, 0, 0xC0, 0x10};
    put32(log, uint32_t(kTs));
    put32(log, uint32_t(kTs >> 32));
    put32(log, 0x04030201);
    put32(log, 0);
    Bytes ev = {96, 0, 0};
    // Length code 3 in bits 13 and 14. The length byte comes after the time stamp, not right after
    // this word.
    put16(ev, 1500 | 3u << 13);   // length byte follows
    put32(ev, uint32_t(kTs));
    put32(ev, uint32_t(kTs >> 32));
    // The length byte 3 and its three payload bytes.
    ev.insert(ev.end(), {3, 0xAA, 0xBB, 0xCC});
    // Event 7 with bit 15 set for the short stamp; length code 1 is the length itself, so no
    // length byte is written.
    put16(ev, 7 | 1u << 13 | 0x8000);   // one byte, short stamp
    // 0x2800 << 8 is 40 units of 1.25 ms, 50 ms after the first event. Bits 8 to 23 of the sum are
    // sent, 0xF800, and the decoder has to add the higher bits to reach 2.550 s.
    put16(ev, uint16_t((kTs + (0x2800u << 8)) >> 8));
    ev.push_back(0x11);
    // Filled in last, when the size is known: 22 bytes less the 3 of the head make 19.
    ev[1] = uint8_t(ev.size() - 3);
    // The head promises 9 bytes and 2 follow, so the report is refused before any event is read.
    Bytes bad = {96, 9, 0, 1, 0};
    Bytes stream = hdlc(log);
    for (const Bytes &b : {hdlc(ev), hdlc(bad)}) stream.insert(stream.end(), b.begin(), b.end());
    const std::string t2 = "1980-01-06T00:00:02.500";
    EXPECT_EQ(join(decode(stream)),
              t2 + " log 0x10C0, 8 bytes: 01 02 03 04 00 00 00 00\n" + t2 + " event 1500: aa bb cc\n" +
                  "1980-01-06T00:00:02.550 event 7: 11\n"
                  "E malformed packet: event report of 5 bytes does not hold together\n");
}

// The voltage ADC's read record (0x158C) is read by its fields; one of
// another length stays in hex.
TEST(DiagDecodeRecords, TheVoltageAdcsReadRecordIsReadByItsFields) {
    // Builds a log of the given payload size with lengths that agree with it. The shorter record
    // is thus a well-formed log and differs only in that its layout is not the known one.
    auto record = [](size_t payload) {
        Bytes log = {16, 0};
        put16(log, uint16_t(12 + payload));
        put16(log, uint16_t(12 + payload));
        put16(log, 0x158C);
        put32(log, uint32_t(kTs));
        put32(log, uint32_t(kTs >> 32));
        log.push_back(1);
        // These 12 words and the version byte before them make the 49 bytes. The four zeros after
        // 14450 are the 16 reserved bytes.
        for (uint32_t v : {1u, 1u, 2813u, 32768u, 2812500u, 14450u, 0u, 0u, 0u, 0u, 0x00838028u, 0u}) put32(log, v);
        // For 45 bytes this cuts off the last word; for 49 it changes nothing.
        log.resize(16 + payload);
        return log;
    };
    Bytes stream = hdlc(record(49));
    const Bytes short_one = hdlc(record(45));
    stream.insert(stream.end(), short_one.begin(), short_one.end());
    const std::vector<Decoder::Line> lines = decode(stream);
    ASSERT_EQ(lines.size(), 2u) << join(lines);
    EXPECT_EQ(lines[0].text, "1980-01-06T00:00:02.500 log 0x158C, 49 bytes: voltage ADC read v1: channel 1 valid, "
                        "physical 2813, percent 32768, 2812500 uV, code 14450, set-up 0x00838028");
    // The first payload bytes in hex show that the fields were not read: version 1, then the word
    // 1, low byte first.
    EXPECT_NE(lines[1].text.find("log 0x158C, 45 bytes: 01 01 00 00 00"), std::string::npos) << lines[1].text;
}

// A compressed block is inflated and the frames it held are decoded; one
// that does not inflate is reported.
TEST(DiagDecodeRecords, CompressedBlocksInflateToTheirMessages) {
    // What is compressed is a row of whole non-HDLC frames, so the decoder has to deframe the
    // inflated bytes again.
    Bytes inner;
    for (int i = 1; i <= 3; ++i) {
        const Bytes f = nonhdlc(msg121(uint16_t(i), 1000, 4, {uint32_t(i)}, "tick %u", "m.c"));
        inner.insert(inner.end(), f.begin(), f.end());
    }
    // Room for the worst case, where the data does not shrink, so the compression cannot fail for
    // lack of space.
    std::vector<char> z(LZ4_compressBound(int(inner.size())));
    const int n = LZ4_compress_default(reinterpret_cast<const char *>(inner.data()), z.data(), int(inner.size()),
                                       int(z.size()));
    ASSERT_GT(n, 0);
    // The head: mark, 16-bit length of the compressed data, format 1 and three bytes the parser
    // does not check. The length leaves out these 7 bytes.
    Bytes block = {0x9B, uint8_t(n), uint8_t(n >> 8), 1, 0, 1, 0};
    block.insert(block.end(), z.begin(), z.begin() + n);
    // The head is right and gives the true length of 3, so the block passes those checks. The data
    // fails in LZ4 itself: the bytes announce a long run of literals and the input ends before any
    // arrive.
    Bytes broken = {0x9B, 3, 0, 1, 0, 1, 0, 0xFF, 0xFF, 0xFF};
    Bytes stream = hdlc(block);
    const Bytes b2 = hdlc(broken);
    stream.insert(stream.end(), b2.begin(), b2.end());
    // The error has to come after the three messages, as the broken block comes second in the
    // stream, and the good block's messages have to be unaffected by it.
    EXPECT_EQ(join(decode(stream)),
              "1980-01-06T00:00:02.500 m.c:1 HIGH ss=1000: tick 1\n"
              "1980-01-06T00:00:02.500 m.c:2 HIGH ss=1000: tick 2\n"
              "1980-01-06T00:00:02.500 m.c:3 HIGH ss=1000: tick 3\n"
              "E malformed packet: compressed block does not inflate\n");
}
