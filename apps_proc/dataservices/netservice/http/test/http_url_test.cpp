// The URL splitter: the parts of good URLs, and a clear error for each kind
// of bad one, checked against the parts as RFC 3986 reads them.
#include <gtest/gtest.h>

#include <string>

#include "http_url.h"

namespace {

constexpr const char *kNone = nullptr;

std::string text(const http_url_span &s) { return s.text ? std::string(s.text, s.len) : "<none>"; }
std::string want(const char *s) { return s ? s : "<none>"; }

TEST(HttpUrl, SplitsGoodUrlsIntoTheirParts) {
    const struct {
        const char *url;
        const char *scheme, *user, *password, *host, *port, *path, *query, *fragment;
        bool brackets;
        int32_t port_or_default80;
    } cases[] = {
        {"http://a.test/x.bin", "http", kNone, kNone, "a.test", kNone, "x.bin", kNone, kNone, false, 80},
        {"HTTPS://Host.Example/a/b?x=1#top", "HTTPS", kNone, kNone, "Host.Example", kNone, "a/b", "x=1", "top", false,
         80},
        {"http://10.0.2.2:8080", "http", kNone, kNone, "10.0.2.2", "8080", kNone, kNone, kNone, false, 8080},
        {"http://10.0.2.2:/p", "http", kNone, kNone, "10.0.2.2", "", "p", kNone, kNone, false, HTTP_URL_BAD_PORT},
        {"ftp://me:secret@files.test:21/dir/f.bin", "ftp", "me", "secret", "files.test", "21", "dir/f.bin", kNone,
         kNone, false, 21},
        {"coap+tcp://[fe80::1]:5683/", "coap+tcp", kNone, kNone, "fe80::1", "5683", "", kNone, kNone, true, 5683},
        {"https://[2001:db8::7]/v?q", "https", kNone, kNone, "2001:db8::7", kNone, "v", "q", kNone, true, 80},
        {"http://user@h/", "http", "user", kNone, "h", kNone, "", kNone, kNone, false, 80},
        {"http://u:@h/#", "http", "u", "", "h", kNone, "", kNone, "", false, 80},
        {"http://h/a b?c d", "http", kNone, kNone, "h", kNone, "a b", "c d", kNone, false, 80},
        {"http://h/p@q:r", "http", kNone, kNone, "h", kNone, "p@q:r", kNone, kNone, false, 80},
        {"http://h:65535/", "http", kNone, kNone, "h", "65535", "", kNone, kNone, false, 65535},
        {"http://h:65536/", "http", kNone, kNone, "h", "65536", "", kNone, kNone, false, HTTP_URL_BAD_PORT},
        {"http://h:0/", "http", kNone, kNone, "h", "0", "", kNone, kNone, false, HTTP_URL_BAD_PORT},
        {"http://h:000080/", "http", kNone, kNone, "h", "000080", "", kNone, kNone, false, HTTP_URL_BAD_PORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        http_url_parts p;
        ASSERT_EQ(http_url_split(c.url, &p), HTTP_URL_OK);
        EXPECT_EQ(text(p.scheme), want(c.scheme));
        EXPECT_EQ(text(p.user), want(c.user));
        EXPECT_EQ(text(p.password), want(c.password));
        EXPECT_EQ(text(p.host), want(c.host));
        EXPECT_EQ(text(p.port), want(c.port));
        EXPECT_EQ(text(p.path), want(c.path));
        EXPECT_EQ(text(p.query), want(c.query));
        EXPECT_EQ(text(p.fragment), want(c.fragment));
        EXPECT_EQ(p.host_in_brackets != 0, c.brackets);
        EXPECT_EQ(http_url_port(&p, 80), c.port_or_default80);
    }
}

TEST(HttpUrl, RefusesBadUrlsWithTheReasonAndLeavesNothingBehind) {
    const struct {
        const char *url;
        int32_t error;
    } cases[] = {
        {"", HTTP_URL_BAD_SCHEME},
        {"nocolon", HTTP_URL_BAD_SCHEME},
        {"://host", HTTP_URL_BAD_SCHEME},
        {"h2tp://host/", HTTP_URL_BAD_SCHEME},   // digits are not taken in a scheme
        {"ht tp://host/", HTTP_URL_BAD_SCHEME},
        {"a.test/x.bin", HTTP_URL_BAD_SCHEME},
        {"http:/host/", HTTP_URL_NO_AUTHORITY},
        {"http:host", HTTP_URL_NO_AUTHORITY},
        {"http:", HTTP_URL_NO_AUTHORITY},
        {"http://", HTTP_URL_NO_HOST},
        {"http:///path", HTTP_URL_NO_HOST},
        {"http://u:p@/x", HTTP_URL_NO_HOST},
        {"http://:80/x", HTTP_URL_NO_HOST},
        {"http://[]/x", HTTP_URL_NO_HOST},
        {"http://[fe80::1/x", HTTP_URL_BAD_HOST},
        {"http://[fe80::1]x/", HTTP_URL_BAD_HOST},
        {"http://h:8o/", HTTP_URL_BAD_PORT},
        {"http://h:80:81/", HTTP_URL_BAD_PORT},
        {"http://h:80?x", HTTP_URL_BAD_PORT},
        {"http://h\r\nX-Injected: 1/", HTTP_URL_BAD_CHARACTER},
        {"http://h/a\nb", HTTP_URL_BAD_CHARACTER},
        {"http://h ost/", HTTP_URL_BAD_CHARACTER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        http_url_parts p;
        p.host = http_url_span{"stale", 5};
        EXPECT_EQ(http_url_split(c.url, &p), c.error);
        EXPECT_EQ(p.host.text, nullptr);
        EXPECT_STRNE(http_url_error_text(c.error), "unknown error");
    }
    http_url_parts p;
    EXPECT_EQ(http_url_split(nullptr, &p), HTTP_URL_NO_TEXT);
    EXPECT_EQ(http_url_split("http://h/", nullptr), HTTP_URL_NO_TEXT);
    EXPECT_EQ(http_url_port(nullptr, 80), HTTP_URL_NO_TEXT);
}

TEST(HttpUrl, ConnectTextsGiveTheirHost) {
    const struct {
        const char *text;
        uint32_t size;
        int32_t rc;
        const char *host;
        uint8_t tls;
    } cases[] = {
        {"https://a.test", 64, HTTP_URL_OK, "a.test", 1},
        {"http://b.test:8080/x", 64, HTTP_URL_OK, "b.test", 0},
        {"https://u:p@[::1]/", 64, HTTP_URL_OK, "::1", 1},
        {"c.test", 64, HTTP_URL_OK, "c.test", 0},   // a bare host as it is
        {"10.0.2.2", 64, HTTP_URL_OK, "10.0.2.2", 0},
        {"http://", 64, HTTP_URL_NO_HOST, "", 0},
        {"https://h:x/", 64, HTTP_URL_BAD_PORT, "", 1},
        {"", 64, HTTP_URL_NO_HOST, "", 0},
        {"abcdef", 6, HTTP_URL_NO_HOST, "", 0},   // no room for the zero
        {"abcde", 6, HTTP_URL_OK, "abcde", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char out[64] = "stale";
        uint8_t tls = 9;
        EXPECT_EQ(http_url_connect_host(c.text, out, c.size, &tls), c.rc);
        EXPECT_STREQ(out, c.host);
        EXPECT_EQ(tls, c.tls);
    }
    char out[4];
    EXPECT_EQ(http_url_connect_host(nullptr, out, sizeof out, nullptr), HTTP_URL_NO_TEXT);
    EXPECT_EQ(http_url_connect_host("h", out, 0, nullptr), HTTP_URL_NO_TEXT);
}

}  // namespace
