// The byte-level pieces of the assistance downloads: URL rules, the HTTP
// answer reader fed in pieces of every size, the User-Agent encoding and
// the SNTP exchange's packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vorn_download.h"

namespace {

using namespace vemo_vorn;

TEST(VornUrl, SchemeAndPathRules) {
    const struct {
        const char *url;
        uint8_t rc;
    } cases[] = {
        {"ftp://a/b", VORN_DL_INVALID_URL},  {"assist.test/vorn3gr.bin", VORN_DL_INVALID_URL},
        {"http://assist.test", VORN_DL_INVALID_URL}, {"https://", VORN_DL_INVALID_URL},
        {"http:///x", VORN_DL_INVALID_URL},  {" \thttp://a/x.bin\r\n", VORN_DL_SUCCESS},
        {"https://a:443/x", VORN_DL_SUCCESS}, {"http://a:99999/x", VORN_DL_INVALID_URL},
        {"http://a:/x", VORN_DL_INVALID_URL},
    };
    for (const auto &c : cases) {
        VornTarget t;
        EXPECT_EQ(vornResolveTarget(c.url, 0, 0, VornUrlSettings{}, &t), c.rc) << c.url;
    }
}

TEST(VornUrl, RegionDurationSchemeAndPort) {
    const struct {
        const char *url;
        int type;
        VornUrlSettings s;
        bool secure;
        uint16_t port;
        const char *host, *path;
        uint8_t region;
    } cases[] = {
        // The file name asks for a secure download, a 168-hour file has no suffix.
        {"https://assist.test/a/vorn3grc.bin", 0, {false, false, true, true, 168}, true, 443, "assist.test",
         "/a/vorn3grc.bin", 2},
        {"http://assist.test:8080/vorn3gr.bin", 0, {false, false, true, true, 72}, false, 8080, "assist.test",
         "/vorn3gr_72h.bin", 1},
        // Region 1 never makes a configured https URL plain.
        {"https://assist.test/vorn3gr.bin", 0, {false, false, true, false, 72}, true, 443, "assist.test",
         "/vorn3gr.bin", 1},
        // Region 2 does make a plain one secure.
        {"http://assist.test/vorn3b.bin", 0, {false, false, true, false, 72}, true, 443, "assist.test",
         "/vorn3b.bin", 2},
        {"http://a/vorn3gr.bin", 0, {false, false, false, true, 24}, false, 80, "a", "/vorn3gr_24h.bin", 0},
        {"http://a/vorn3gr.bin", 0, {false, false, false, true, 48}, false, 80, "a", "/vorn3gr_72h.bin", 0},
        {"http://a/plain", 0, {false, false, true, true, 72}, false, 80, "a", "/plain", 0},
        // Integrity: no suffix, the list's region kept.
        {"http://a/vorn3int.bin", 1, {false, false, true, true, 72}, false, 80, "a", "/vorn3int.bin", 1},
        {"https://a/x.bin", 0, {true, false, false, false, 168}, false, 80, "a", "/x.bin", 0},
        {"http://a/x.bin", 0, {false, true, false, false, 168}, true, 443, "a", "/x.bin", 0},
        {"https://a/x.bin", 0, {true, true, false, false, 168}, true, 443, "a", "/x.bin", 0},
        {"http://user:pw@a:81/x.bin", 0, {false, false, false, false, 168}, false, 81, "a", "/x.bin", 0},
    };
    for (const auto &c : cases) {
        VornTarget t;
        ASSERT_EQ(vornResolveTarget(c.url, c.type, 0, c.s, &t), VORN_DL_SUCCESS) << c.url;
        EXPECT_EQ(t.secure, c.secure) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.path, c.path) << c.url;
        EXPECT_EQ(t.region, c.region) << c.url;
    }
    VornTarget t;
    ASSERT_EQ(vornResolveTarget("http://a/vorn3int.bin", 1, 2, VornUrlSettings{}, &t), VORN_DL_SUCCESS);
    EXPECT_EQ(t.region, 2);
    EXPECT_TRUE(t.secure);
}

TEST(VornUrl, LogsCarryNoPassword) {
    EXPECT_EQ(vornUrlForLog("https://user:secret@assist.test:8443/x@y"), "https://assist.test:8443/x@y");
    EXPECT_EQ(vornUrlForLog("http://assist.test/a"), "http://assist.test/a");
    EXPECT_EQ(vornUrlForLog("junk@host"), "host");
}

TEST(VornRequest, LinesAsSent) {
    VornTarget t;
    t.host = "assist.test";
    t.path = "/vorn3gr.bin";
    const std::string r = vornBuildRequest(t, "UA");
    EXPECT_EQ(r.rfind("GET /vorn3gr.bin HTTP/1.1\r\nHost: assist.test \r\nAccept: */*, application/vnd.wap.mms-message, "
                      "application/vnd.wap.sic\r\nx-wap-profile: ",
                      0),
              0u);
    EXPECT_NE(r.find("#\r\nUser-Agent: UA\r\n\r\n"), std::string::npos);
    EXPECT_EQ(vornUaEncode("a/b+c|d%e f"), "a%2Fb%2Bc%7Cd%25e f");
}

TEST(VornUserAgent, PartsInOrderEncodedAndWithoutSpaces) {
    VornUaParts p;
    p.release = "1/2";
    p.manufacturer = "Maker+Co";
    p.model = "M 1|x";
    p.board = "B%";
    p.carrier = "net";
    p.pcid = 12345678901234567890ull;
    p.brand = "br/and";
    p.uptimeS = 77;
    p.sinceModemBootS = 5;
    p.softwareVersion = "ZV.APPS 1";
    p.source = 2;
    EXPECT_EQ(vornBuildUserAgent(p), "ZV/1%2F2/Maker%2BCo/M#1%7Cx/B%25/net/ZVX3/l12345678901234567890/-/-/-/br%2Fand/"
                                     "77/5/ZV.APPS#1/2.5/0/M/0");
    const struct {
        uint16_t source;
        const char *code;
    } sources[] = {{0, "/B/"}, {1, "/W/"}, {3, "/A/"}, {4, "/NA/"}, {0xFFFF, "/NA/"}};
    for (const auto &s : sources) {
        p.source = s.source;
        EXPECT_NE(vornBuildUserAgent(p).find(s.code), std::string::npos) << s.source;
    }
    p.throttle = false;
    EXPECT_EQ(vornBuildUserAgent(p).back(), '1');
}

// An answer handed out in pieces of a fixed size.
struct Feed {
    std::string text;
    size_t pos = 0, piece = 1;
    size_t asked = 0;
};
int feed(void *ctx, uint8_t *buffer, size_t n) {
    auto *f = static_cast<Feed *>(ctx);
    f->asked = std::max(f->asked, n);
    const size_t k = std::min({n, f->piece, f->text.size() - f->pos});
    std::memcpy(buffer, f->text.data() + f->pos, k);
    f->pos += k;
    return int(k);
}

uint8_t read_answer(const std::string &text, bool secure, VornResponse *out, size_t piece) {
    Feed f{text, 0, piece};
    const uint8_t rc = vornReadResponse(feed, &f, secure, out);
    EXPECT_LE(f.asked, 128u);
    return rc;
}

TEST(VornAnswer, StatusesLengthsAndRedirects) {
    const std::string body(3000, 'x');
    const struct {
        std::string text;
        bool secure;
        uint8_t rc;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body, false, VORN_DL_SUCCESS},
        // Nothing is read past the length.
        {"HTTP/1.0 200 OK\r\nContent-Length:3000\r\n\r\n" + body + "extra", false, VORN_DL_SUCCESS},
        {"HTTP/1.1 200 OK\r\n\r\n" + body, false, VORN_DL_FAILED},   // no Content-Length
        {"HTTP/1.1 200 OK\r\nContent-Length: 3001\r\n\r\n" + body, false, VORN_DL_FAILED},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false, VORN_DL_FAILED},   // header never ends
        {"", false, VORN_DL_FAILED},
        {"HTTP/2 200\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 abc\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 400 Bad\r\n\r\n", false, VORN_DL_CLIENT_ERROR},
        {"HTTP/1.1 426 Up\r\n\r\n", false, VORN_DL_CLIENT_ERROR},
        {"HTTP/1.1 401 No\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 500 E\r\n\r\n", false, VORN_DL_SERVER_ERROR},
        {"HTTP/1.1 503 E\r\n\r\n", false, VORN_DL_SERVER_ERROR},
        {"HTTP/1.1 506 E\r\n\r\n", false, VORN_DL_FAILED},
        {"HTTP/1.1 301 M\r\nLocation: http://b/x\r\n\r\n", false, VORN_DL_REDIRECT},
        {"HTTP/1.1 308 M\r\nLocation: \t/x\r\n\r\n", true, VORN_DL_REDIRECT},
        {"HTTP/1.1 307 M\r\nLocation: http://b/x\r\n\r\n", true, VORN_DL_CROSS_REDIRECT},
        {"HTTP/1.1 307 M\r\nLocation: https://b/x\r\n\r\n", false, VORN_DL_CROSS_REDIRECT},
        {"HTTP/1.1 302 M\r\n\r\n", false, VORN_DL_FAILED},
    };
    for (size_t piece : {size_t(1), size_t(7), size_t(128), size_t(4096)}) {
        for (const auto &c : cases) {
            VornResponse r;
            EXPECT_EQ(read_answer(c.text, c.secure, &r, piece), c.rc) << c.text.substr(0, 60) << " piece " << piece;
            if (c.rc == VORN_DL_SUCCESS) {
                EXPECT_EQ(std::string(r.body.data() + r.bodyOffset, r.body.size() - r.bodyOffset), body);
            }
        }
    }
    VornResponse r;
    EXPECT_EQ(read_answer("HTTP/1.1 301 M\r\nLocation:   http://b/x y\r\n\r\n", false, &r, 5), VORN_DL_REDIRECT);
    EXPECT_EQ(r.location, "http://b/x");
}

TEST(VornAnswer, AHeaderBeyondTwoMegabytesStops) {
    VornResponse r;
    const std::string endless = "HTTP/1.1 200 OK\r\n" + std::string(kVornMaxAppend + 200, 'h');
    EXPECT_EQ(read_answer(endless, false, &r, 128), VORN_DL_FAILED);
    EXPECT_LE(r.body.size(), kVornMaxAppend + 128);
}

TEST(VornBuffer, BoundsAndGrowth) {
    VornBuffer b;
    EXPECT_EQ(b.find("x"), -1);
    EXPECT_EQ(b.substr(0, 3), "");
    std::string big(kVornMaxAppend + 1, 'a');
    EXPECT_FALSE(b.append(big.data(), big.size()));
    EXPECT_EQ(b.size(), 0u);
    ASSERT_TRUE(b.append("abc", 3));
    EXPECT_EQ(b.capacity(), 4u);
    EXPECT_EQ(b.data()[3], '\0');
    ASSERT_TRUE(b.append("de", 2));
    EXPECT_EQ(b.find("cd"), 2);
    EXPECT_EQ(b.substr(3, 100), "de");
}

// ---- SNTP -----------------------------------------------------------------------

void put_stamp(uint8_t *p, uint64_t s) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(s >> (56 - 8 * i));
}

TEST(VornSntp, RequestAndReplyArithmetic) {
    const uint64_t t1 = 1765000000000ull;   // Unix ms at sending
    const uint64_t sent = vornNtpStamp(t1 * 1000 + 250);
    uint8_t req[kSntpPacket];
    vornSntpBuildRequest(req, sent);
    EXPECT_EQ(req[0], 0x23);
    for (int i = 1; i < 40; ++i) EXPECT_EQ(req[i], 0) << i;
    EXPECT_EQ(uint32_t(req[40]) << 24 | uint32_t(req[41]) << 16 | uint32_t(req[42]) << 8 | req[43],
              uint32_t(t1 / 1000 + kNtpUnixOffset));
    // The server is 5000 ms ahead; the exchange took 40 ms, 10 of them at
    // the server.
    uint8_t reply[kSntpPacket] = {0x24};
    put_stamp(reply + 24, sent);
    put_stamp(reply + 32, vornNtpStamp((t1 + 5015) * 1000));
    put_stamp(reply + 40, vornNtpStamp((t1 + 5025) * 1000));
    VornSntpResult r;
    ASSERT_TRUE(vornSntpParseReply(reply, sizeof reply, sent, t1, 40, &r));
    EXPECT_NEAR(double(r.timeMs), double(t1 + 40 + 5000), 2.0);
    EXPECT_NEAR(double(r.uncertaintyMs), 15.0, 1.0);
    // Another originate stamp, or a short reply: no result.
    EXPECT_FALSE(vornSntpParseReply(reply, sizeof reply, sent + 1, t1, 40, &r));
    EXPECT_FALSE(vornSntpParseReply(reply, 47, sent, t1, 40, &r));
    // Another version is only logged.
    reply[0] = 0x1C;
    EXPECT_TRUE(vornSntpParseReply(reply, sizeof reply, sent, t1, 40, &r));
}

}  // namespace
