// The response parser against responses written from the HTTP/1.1 wire
// format, each fed whole and then split at every point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_response.h"

namespace {

// A copy of one callback's arguments. The texts are copied because feed() frees each read's block
// before the calls are examined.
struct Call {
    int32_t state;
    uint32_t length;
    std::string data;
    std::string header;
    uint32_t code;
};

struct Recorder {
    std::vector<Call> calls;
    // Static so that it can be passed as a plain function pointer; the recorder comes back through
    // ctx.
    static void fn(void *ctx, int32_t state, const zvapi_Net_HTTPc_Response_t *r) {
        // The length is kept even when there is no data, as for a HEAD response that reports 1000
        // with an empty body.
        Call c{state, r->length, {}, {}, r->resp_Code};
        if (r->data) c.data.assign(static_cast<const char *>(r->data), r->length);
        if (r->header) c.header.assign(static_cast<const char *>(r->header), r->header_Length);
        static_cast<Recorder *>(ctx)->calls.push_back(c);
    }
    std::string body() const {
        std::string b;
        for (const Call &c : calls) b += c.data;
        return b;
    }
};

// One parser with its header buffer and recorder. rx points into hdr's storage, so a copied Rx
// would still write to the original's buffer.
struct Rx {
    std::vector<char> hdr;
    httpc_rx_t rx{};
    Recorder rec;
    explicit Rx(uint32_t hdr_size, uint8_t method = HTTPC_GET) : hdr(hdr_size) {
        rx.hdr_buf = hdr.data();
        rx.hdr_size = hdr_size;
        rx.method = method;
    }
    // Each piece as a read of its own, in a block of exactly its size.
    int32_t feed(const std::vector<std::string> &pieces) {
        int32_t st = HTTPC_RX_MORE;
        for (const std::string &p : pieces) {
            // The block has exactly the piece's size, so a read past its end leaves the
            // allocation, where a memory checker can notice it.
            std::vector<uint8_t> b(p.begin(), p.end());
            st = httpc_rx_input(&rx, b.data(), uint32_t(b.size()), Recorder::fn, &rec);
            // The first state other than HTTPC_RX_MORE ends the feeding, so pieces after the end
            // of a response are not given to the parser.
            if (st != HTTPC_RX_MORE) break;
        }
        return st;
    }
};

// One response with the parser's settings and the expected outcome, which must hold however the
// bytes are split.
struct Case {
    const char *name;
    uint8_t method;
    uint32_t hdr_size;
    std::string wire;
    int32_t final_state;
    uint32_t code;
    std::string body;           // bytes delivered over all calls
    int64_t final_length;       // length of the final call, -1 unchecked
};

// Has no closing blank line, so that a case can add its own fields and then end the header.
const std::string kHdr200 = "HTTP/1.1 200 OK\r\nServer: t\r\n";

std::vector<Case> cases() {
    // The oversized numbers are 2 to the power of 32 plus 1, written in decimal for the content
    // length and in hexadecimal for the chunk. A 32-bit counter that wrapped would read both as 1
    // and deliver the "a". HeaderFillsBuffer expects code 0 although its status line fits the 40
    // bytes.
    return {
        {"ContentLengthZero", HTTPC_GET, 512, kHdr200 + "Content-Length: 0\r\n\r\n", 0, 200, "", 0},
        {"PlainBody", HTTPC_GET, 512, kHdr200 + "content-length:   11  \r\n\r\nhello world", 0, 200, "hello world", -1},
        {"PlainBodyExtraBytesNotDelivered", HTTPC_GET, 512, kHdr200 + "Content-Length: 3\r\n\r\nabcdef", 0, 200, "abc",
         -1},
        {"HeadKeepsLengthWithoutData", HTTPC_HEAD, 512, kHdr200 + "Content-Length: 1000\r\n\r\n", 0, 200, "", 1000},
        {"NeitherLengthNorChunked", HTTPC_GET, 512, kHdr200 + "\r\nlater bytes", 0, 200, "", 0},
        {"Chunked", HTTPC_GET, 512,
         kHdr200 + "Transfer-Encoding: Chunked \r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nxyz\r\n0\r\n\r\n", 0,
         200, "abcdefghijklmnopqrstuvwxyzxyz", 0},
        {"StatusBelowHundred", HTTPC_GET, 512, "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", -5, 99, "", 0},
        {"StatusMissing", HTTPC_GET, 512, "HTTP/1.1 OK\r\n\r\n", -5, 0, "", 0},
        {"HeaderFillsBuffer", HTTPC_GET, 40, kHdr200 + "X-Long: aaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n", -6, 0, "", 0},
        {"SizeLineWithoutCrlf", HTTPC_GET, 512, kHdr200 + "Transfer-Encoding: chunked\r\n\r\n0123456789abcdef0", -7,
         200, "", 0},
        {"SizeNotHex", HTTPC_GET, 512, kHdr200 + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", -7, 200, "", 0},
        {"ChunkSizeBeyondCounter", HTTPC_GET, 512, kHdr200 + "Transfer-Encoding: chunked\r\n\r\n100000001\r\nab", -7,
         200, "", 0},
        {"ChunkNotFollowedByLineEnd", HTTPC_GET, 512, kHdr200 + "Transfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", -7,
         200, "ab", 0},
        // a length its counter cannot hold is no length: the header ends the response
        {"ContentLengthBeyondCounter", HTTPC_GET, 512, kHdr200 + "Content-Length: 4294967297\r\n\r\nab", 0, 200, "", 0},
        {"ContentLengthNotANumber", HTTPC_GET, 512, kHdr200 + "Content-Length: 12x\r\n\r\nab", 0, 200, "", 0},
        // a field name inside another field's value is not the field
        {"FieldNameMustStartALine", HTTPC_GET, 512, kHdr200 + "X-A: Content-Length: 5\r\n\r\nabcde", 0, 200, "", 0},
        {"ConnectEndsAtHeader", HTTPC_CONNECT, 512, "HTTP/1.1 200 Connection established\r\n\r\n", 0, 200, "", 0},
    };
}

class ResponseParser : public ::testing::TestWithParam<Case> {};

// Compares everything the recorder saw with the case; how names the split in a failure's output.
void check(const Case &c, Rx &r, int32_t st, const std::string &how) {
    SCOPED_TRACE(how);
    // Has to be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(r.rec.calls.empty());
    EXPECT_EQ(st, c.final_state);
    const Call &last = r.rec.calls.back();
    EXPECT_EQ(last.state, c.final_state);
    for (size_t i = 0; i + 1 < r.rec.calls.size(); ++i) EXPECT_EQ(r.rec.calls[i].state, 1) << "only the last call ends";
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(r.rec.body(), c.body);
    if (c.final_length >= 0) {
        EXPECT_EQ(int64_t(last.length), c.final_length);
    }
    // the header goes out once, whole, when it was complete
    int headers = 0;
    for (const Call &k : r.rec.calls)
        if (!k.header.empty()) {
            ++headers;
            EXPECT_EQ(k.header, c.wire.substr(0, c.wire.find("\r\n\r\n") + 4));
        }
    // A failed response may end without its header having been delivered, so only successful ones
    // must have exactly one.
    EXPECT_LE(headers, 1);
    if (c.final_state == 0) {
        EXPECT_EQ(headers, 1);
    }
}

TEST_P(ResponseParser, GivesTheSameCallsWholeAndSplitAtAnyPoint) {
    const Case &c = GetParam();
    {
        Rx r(c.hdr_size, c.method);
        check(c, r, r.feed({c.wire}), "whole");
    }
    // The cut runs from 1 to one less than the size, so both pieces always hold at least one byte.
    // Each cut gets a new Rx, as the parser keeps its state between reads.
    for (size_t cut = 1; cut < c.wire.size(); ++cut) {
        Rx r(c.hdr_size, c.method);
        check(c, r, r.feed({c.wire.substr(0, cut), c.wire.substr(cut)}), "cut at " + std::to_string(cut));
    }
    std::vector<std::string> bytes;
    for (char ch : c.wire) bytes.emplace_back(1, ch);
    Rx r(c.hdr_size, c.method);
    check(c, r, r.feed(bytes), "byte by byte");
}

// The case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseParser, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(ResponseParserSplit, SizeLineSplitAsOneAndRestIsParsed) {
    Rx r(512);
    const std::string head = kHdr200 + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string data(26, 'q');
    // 1a is 26 in hexadecimal. A parser that took the size at the end of the first read would
    // expect one byte instead.
    EXPECT_EQ(r.feed({head + "1", "a\r\n" + data + "\r\n0\r\n\r\n"}), 0);
    EXPECT_EQ(r.rec.body(), data);
}

TEST(ResponseParserSplit, APlainBodyIsDeliveredPieceByPieceWithStateOneUntilTheLast) {
    Rx r(512);
    const std::string body(10000, 'z');
    // The reads bring 10, 4,000 and 5,990 body bytes. Each must give one call, and only the one
    // that completes the 10,000 has state 0.
    ASSERT_EQ(r.feed({kHdr200 + "Content-Length: 10000\r\n\r\n" + body.substr(0, 10), body.substr(10, 4000)}), 1);
    EXPECT_EQ(r.feed({body.substr(4010)}), 0);
    ASSERT_EQ(r.rec.calls.size(), 3u);
    EXPECT_EQ(r.rec.calls[0].state, 1);
    EXPECT_EQ(r.rec.calls[1].state, 1);
    EXPECT_EQ(r.rec.calls[2].state, 0);
    EXPECT_EQ(r.rec.body(), body);
}

// The body that comes in the same read as the header does not have to fit
// the header buffer.
TEST(ResponseParserSplit, ABodyLargerThanTheHeaderBufferInTheFirstReadIsDelivered) {
    // The header takes 41 bytes and fits in 64; the 8,000 body bytes in the same read do not.
    Rx r(64);
    const std::string body(8000, 'b');
    EXPECT_EQ(r.feed({"HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n" + body}), 0);
    EXPECT_EQ(r.rec.body(), body);
}

TEST(ResponseParserSplit, AFailureFromOutsideEndsTheResponseOnce) {
    Rx r(512);
    ASSERT_EQ(r.feed({kHdr200 + "Content-Length: 10\r\n\r\nabc"}), 1);
    httpc_rx_fail(&r.rx, HTTPC_RX_CLOSED, Recorder::fn, &r.rec);
    // The response has already ended with the first failure, so this second one must add no call
    // and must not replace its state.
    httpc_rx_fail(&r.rx, HTTPC_RX_TIMEOUT, Recorder::fn, &r.rec);
    ASSERT_EQ(r.rec.calls.size(), 2u);
    EXPECT_EQ(r.rec.calls[1].state, -8);
    // The final call must not repeat the three bytes delivered before it.
    EXPECT_EQ(r.rec.calls[1].data, "");
}

// The header readers those who read a response themselves share with the
// parser: status, a field's value and a field's number.
TEST(ResponseHeaderReaders, StatusFieldsAndNumbersAsTheWireHasThem) {
    // The last line deliberately has no line end, so the value of X-Last can only be ended by the
    // length given.
    const std::string h =
        "HTTP/1.1 301 Moved\r\nlocation: \t http://a.test/x \t\r\nContent-Length: 42\r\nRetry-After: 7 s\r\n"
        "X-Empty:\r\nX-Big: 4294967296\r\nX-Last: end";
    const auto n = uint32_t(h.size());
    // The code must have exactly three digits, so 99 and 1000 both give 0. The parser's own cases
    // differ here: there an invalid status of 99 is still reported as 99.
    const struct {
        const char *status_line;
        uint32_t code;
    } statuses[] = {{"HTTP/1.1 200 OK", 200}, {"HTTP/1.0   404", 404}, {"HTTP/2.0 999", 999}, {"HTTP/1.1 99 x", 0},
                    {"HTTP/1.1 1000", 0},     {"HTTP/1.1 abc", 0},    {"HTTP/1.1 ", 0},      {"", 0}};
    for (const auto &c : statuses) {
        SCOPED_TRACE(c.status_line);
        EXPECT_EQ(httpc_status_code(c.status_line, uint32_t(strlen(c.status_line))), c.code);
    }
    EXPECT_EQ(httpc_status_code(nullptr, 10), 0u);
    // Being found and being a number are separate: "7 s" is a value but no number, and 4294967296
    // is one more than 32 bits can hold.
    const struct {
        const char *name;
        int found;
        const char *value;
        int is_number;
        uint32_t number;
    } fields[] = {
        {"Location:", 1, "http://a.test/x", 0, 0},   // any case, blanks around left out
        {"content-length:", 1, "42", 1, 42},
        {"Retry-After:", 1, "7 s", 0, 0},
        {"X-Empty:", 1, "", 0, 0},
        {"X-Big:", 1, "4294967296", 0, 0},           // more than 32 bits
        {"X-Last:", 1, "end", 0, 0},                 // the header's end ends the value
        {"HTTP/1.1", 0, "", 0, 0},                   // the status line is no field
        {"Missing:", 0, "", 0, 0},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        const char *v = nullptr;
        uint32_t len = 0;
        // Fatal on a mismatch, so that the value is never built from a pointer that was not set.
        ASSERT_EQ(httpc_header_field(h.data(), n, f.name, &v, &len), f.found);
        if (f.found) {
            EXPECT_EQ(std::string(v, len), f.value);
        }
        uint32_t number = 0;
        EXPECT_EQ(httpc_header_number(h.data(), n, f.name, &number), f.is_number);
        if (f.is_number) {
            EXPECT_EQ(number, f.number);
        }
    }
    // Nothing at or after the length given is read.
    const char *v = nullptr;
    uint32_t len = 0;
    // The length ends after "Con", although the rest of the name follows in memory. A reader that
    // went by the text instead of the length would find the field.
    EXPECT_EQ(httpc_header_field(h.data(), uint32_t(h.find("Content-Length") + 3), "Content-Length:", &v, &len), 0);
}

}  // namespace
