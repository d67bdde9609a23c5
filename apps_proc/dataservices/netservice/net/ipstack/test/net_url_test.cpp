// The URL splitter: the parts of good URLs, and a clear error for each kind
// of bad one, checked against the parts as RFC 3986 reads them.
#include <gtest/gtest.h>

#include <string>

#include "net_url.h"

namespace {

constexpr const char *kNoPart = nullptr;

std::string url_part(const net_url_span &s) { return s.text ? std::string(s.text, s.len) : "<none>"; }
std::string url_want(const char *s) { return s ? s : "<none>"; }

TEST(NetUrl, SplitsGoodUrlsIntoTheirParts) {
    const struct {
        const char *url;
        const char *scheme, *user, *password, *host, *port, *path, *query, *fragment;
        bool brackets;
        int32_t port_or_default80;
    } cases[] = {
        {"http://a.test/x.bin", "http", kNoPart, kNoPart, "a.test", kNoPart, "x.bin", kNoPart, kNoPart, false, 80},
        {"HTTPS://Host.Example/a/b?x=1#top", "HTTPS", kNoPart, kNoPart, "Host.Example", kNoPart, "a/b", "x=1", "top", false,
         80},
        {"http://10.0.2.2:8080", "http", kNoPart, kNoPart, "10.0.2.2", "8080", kNoPart, kNoPart, kNoPart, false, 8080},
        {"http://10.0.2.2:/p", "http", kNoPart, kNoPart, "10.0.2.2", "", "p", kNoPart, kNoPart, false, NET_URL_BAD_PORT},
        {"ftp://me:secret@files.test:21/dir/f.bin", "ftp", "me", "secret", "files.test", "21", "dir/f.bin", kNoPart,
         kNoPart, false, 21},
        {"coap+tcp://[fe80::1]:5683/", "coap+tcp", kNoPart, kNoPart, "fe80::1", "5683", "", kNoPart, kNoPart, true, 5683},
        {"https://[2001:db8::7]/v?q", "https", kNoPart, kNoPart, "2001:db8::7", kNoPart, "v", "q", kNoPart, true, 80},
        {"http://user@h/", "http", "user", kNoPart, "h", kNoPart, "", kNoPart, kNoPart, false, 80},
        {"http://u:@h/#", "http", "u", "", "h", kNoPart, "", kNoPart, "", false, 80},
        {"http://h/a b?c d", "http", kNoPart, kNoPart, "h", kNoPart, "a b", "c d", kNoPart, false, 80},
        {"http://h/p@q:r", "http", kNoPart, kNoPart, "h", kNoPart, "p@q:r", kNoPart, kNoPart, false, 80},
        {"http://h:65535/", "http", kNoPart, kNoPart, "h", "65535", "", kNoPart, kNoPart, false, 65535},
        {"http://h:65536/", "http", kNoPart, kNoPart, "h", "65536", "", kNoPart, kNoPart, false, NET_URL_BAD_PORT},
        {"http://h:0/", "http", kNoPart, kNoPart, "h", "0", "", kNoPart, kNoPart, false, NET_URL_BAD_PORT},
        {"http://h:000080/", "http", kNoPart, kNoPart, "h", "000080", "", kNoPart, kNoPart, false, NET_URL_BAD_PORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        net_url_parts p;
        ASSERT_EQ(net_url_split(c.url, &p), NET_URL_OK);
        EXPECT_EQ(url_part(p.scheme), url_want(c.scheme));
        EXPECT_EQ(url_part(p.user), url_want(c.user));
        EXPECT_EQ(url_part(p.password), url_want(c.password));
        EXPECT_EQ(url_part(p.host), url_want(c.host));
        EXPECT_EQ(url_part(p.port), url_want(c.port));
        EXPECT_EQ(url_part(p.path), url_want(c.path));
        EXPECT_EQ(url_part(p.query), url_want(c.query));
        EXPECT_EQ(url_part(p.fragment), url_want(c.fragment));
        EXPECT_EQ(p.host_in_brackets != 0, c.brackets);
        EXPECT_EQ(net_url_port(&p, 80), c.port_or_default80);
    }
}

TEST(NetUrl, RefusesBadUrlsWithTheReasonAndLeavesNothingBehind) {
    const struct {
        const char *url;
        int32_t error;
    } cases[] = {
        {"", NET_URL_BAD_SCHEME},
        {"nocolon", NET_URL_BAD_SCHEME},
        {"://host", NET_URL_BAD_SCHEME},
        {"h2tp://host/", NET_URL_BAD_SCHEME},   // digits are not taken in a scheme
        {"ht tp://host/", NET_URL_BAD_SCHEME},
        {"a.test/x.bin", NET_URL_BAD_SCHEME},
        {"http:/host/", NET_URL_NO_AUTHORITY},
        {"http:host", NET_URL_NO_AUTHORITY},
        {"http:", NET_URL_NO_AUTHORITY},
        {"http://", NET_URL_NO_HOST},
        {"http:///path", NET_URL_NO_HOST},
        {"http://u:p@/x", NET_URL_NO_HOST},
        {"http://:80/x", NET_URL_NO_HOST},
        {"http://[]/x", NET_URL_NO_HOST},
        {"http://[fe80::1/x", NET_URL_BAD_HOST},
        {"http://[fe80::1]x/", NET_URL_BAD_HOST},
        {"http://h:8o/", NET_URL_BAD_PORT},
        {"http://h:80:81/", NET_URL_BAD_PORT},
        {"http://h:80?x", NET_URL_BAD_PORT},
        {"http://h\r\nX-Injected: 1/", NET_URL_BAD_CHARACTER},
        {"http://h/a\nb", NET_URL_BAD_CHARACTER},
        {"http://h ost/", NET_URL_BAD_CHARACTER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        net_url_parts p;
        p.host = net_url_span{"stale", 5};
        EXPECT_EQ(net_url_split(c.url, &p), c.error);
        EXPECT_EQ(p.host.text, nullptr);
        EXPECT_STRNE(net_url_error_text(c.error), "unknown error");
    }
    net_url_parts p;
    EXPECT_EQ(net_url_split(nullptr, &p), NET_URL_NO_TEXT);
    EXPECT_EQ(net_url_split("http://h/", nullptr), NET_URL_NO_TEXT);
    EXPECT_EQ(net_url_port(nullptr, 80), NET_URL_NO_TEXT);
}

TEST(NetUrl, ServerTextsGiveTheirHost) {
    const struct {
        const char *text;
        uint32_t size;
        int32_t rc;
        const char *host;
    } cases[] = {
        {"https://a.test", 64, NET_URL_OK, "a.test"},
        {"http://b.test:8080/x", 64, NET_URL_OK, "b.test"},
        {"https://u:p@[::1]/", 64, NET_URL_OK, "::1"},
        {"coaps://[fe80::2]:5684", 64, NET_URL_OK, "fe80::2"},
        {"c.test", 64, NET_URL_OK, "c.test"},   // a bare host as it is
        {"10.0.2.2", 64, NET_URL_OK, "10.0.2.2"},
        {"h/a://b", 64, NET_URL_OK, "h/a://b"},   // "://" after a "/" is no scheme's
        {"http://", 64, NET_URL_NO_HOST, ""},
        {"https://h:x/", 64, NET_URL_BAD_PORT, ""},
        {"h2://h/", 64, NET_URL_BAD_SCHEME, ""},
        {"", 64, NET_URL_NO_HOST, ""},
        {"abcdef", 6, NET_URL_NO_HOST, ""},   // no room for the zero
        {"abcde", 6, NET_URL_OK, "abcde"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char out[64] = "stale";
        EXPECT_EQ(net_url_host(c.text, out, c.size), c.rc);
        EXPECT_STREQ(out, c.host);
    }
    char out[4];
    EXPECT_EQ(net_url_host(nullptr, out, sizeof out), NET_URL_NO_TEXT);
    EXPECT_EQ(net_url_host("h", out, 0), NET_URL_NO_TEXT);
}

}  // namespace
