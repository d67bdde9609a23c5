// Address text and the stack's small text helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "net_text.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(NetText, Ipv4TextReadsShortFormsAndRefusesBadNumbers) {
    const struct { const char *text; const char *bytes; } cases[] = {
        {"10.1", "0a000001"},       {"10.1.2", "0a000102"},     {"192.168.225.1", "c0a8e101"},
        {"255.255.255.255", "ffffffff"}, {"256.1.1.1", "00000000"}, {"1.2.3.4.5", "00000000"},
        {"1", "00000000"},          {"a.b.c.d", "00000000"},    {"1.2.3.999999999999", "00000000"},
    };
    for (const auto &c : cases) {
        const uint32_t a = ipstack::inet_addr(c.text);
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t *>(&a), 4), c.bytes) << c.text;
    }
    uint32_t a = 0, bits = 0;
    EXPECT_STREQ(parse_ipv4_ad(&a, &bits, "1.2.3"), nullptr);
    EXPECT_EQ(bits, 8u);
    EXPECT_STREQ(parse_ipv4_ad(&a, &bits, "172.16.0.1"), nullptr);
    EXPECT_EQ(bits, 16u);
    EXPECT_STREQ(parse_ipv4_ad(&a, &bits, "1-2"), "all chars must be digits (0-9) or dots (.)");
    EXPECT_STREQ(parse_ipv4_ad(&a, &bits, "12"), "string must contain 1 - 3 dots (.)");
    EXPECT_STREQ(parse_ipv4_ad(&a, &bits, "1.300"), "each number must be less than 255");
    EXPECT_STREQ(parse_ipv4_ad(nullptr, &bits, "1.2"), "NULL pointers");
}

TEST(NetText, Ipv6TextFollowsItsVectors) {
    const struct { const char *text; int rc; const char *bytes; const char *err; } cases[] = {
        {"::1", 0, "00000000000000000000000000000001", nullptr},
        {"1:2:3:4:5:6:7:8", 0, "00010002000300040005000600070008", nullptr},
        {"FE80::1", 0, "fe800000000000000000000000000001", nullptr},
        {"fe80::", 0, "fe800000000000000000000000000000", nullptr},
        {"::", 0, "00000000000000000000000000000000", nullptr},
        {"1:2:3", 1, nullptr, "too short - missing colon?"},
        {"1:2", 1, nullptr, "must have 2-7 colons"},
        {"1:2:3:4:5:6:7:8:9", 1, nullptr, "must have 2-7 colons"},
        {"1:zz::3", 1, nullptr, "must be hex numbers or colons"},
    };
    for (const auto &c : cases) {
        uint8_t out[16] = {};
        EXPECT_EQ(ipstack::inet_pton(3, c.text, out), c.rc) << c.text;
        if (c.bytes != nullptr) {
            EXPECT_EQ(hex(out, 16), c.bytes) << c.text;
        }
        if (c.err != nullptr) {
            EXPECT_STREQ(ipstack::inet_pton_last_error(), c.err) << c.text;
        }
    }
    uint8_t out[16];
    EXPECT_EQ(ipstack::inet_pton(4, "::1", out), -1);
    EXPECT_EQ(ipstack::inet_pton(3, nullptr, out), 1);
    EXPECT_EQ(ipstack::inet_pton(2, "10.0.0.300", out), 1);
    EXPECT_STREQ(ipstack::inet_pton_last_error(), "IPv4 address parse failure");
}

TEST(NetText, AddressesPrintInTheStacksForm) {
    const struct { const char *in; const char *out; } v6[] = {
        {"fe80::1", "FE80::1"}, {"::", "::"}, {"::1", "::1"}, {"1::", "1::"},
        {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"}, {"2001:db8:0:0:0:0:2:1", "2001:DB8::2:1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        // a lone zero group at an edge stays "0", so that the text reads back
        {"0:2:34::55:6:78", "0:2:34::55:6:78"}, {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0"},
    };
    for (const auto &c : v6) {
        uint8_t a[16];
        ASSERT_EQ(::inet_pton(AF_INET6, c.in, a), 1);   // the host's parser, not the stack's
        char buf[64];
        EXPECT_STREQ(ip6_to_text(a, buf), c.out) << c.in;
        EXPECT_STREQ(ipstack::inet_ntop(3, a, buf, sizeof buf), c.out);
        uint8_t back[16];
        ASSERT_EQ(ipstack::inet_pton(3, buf, back), 0) << buf;
        EXPECT_EQ(memcmp(a, back, 16), 0) << buf;
    }
    const uint8_t lo[4] = {127, 0, 0, 1};
    uint32_t v;
    memcpy(&v, lo, 4);
    EXPECT_STREQ(ip4_addr_to_str_static(v), "127.0.0.1");
    const uint8_t ten[4] = {10, 0, 0, 1};
    char small[5];
    EXPECT_EQ(ipstack::inet_ntop(2, ten, small, sizeof small), nullptr);
    char nine[9];
    EXPECT_STREQ(ipstack::inet_ntop(2, ten, nine, sizeof nine), "10.0.0.1");
    EXPECT_EQ(ipstack::inet_ntop(7, ten, nine, sizeof nine), nullptr);
    // the host library's own inet_addr is untouched by the stack's
    EXPECT_EQ(::inet_addr("10.1"), htonl(0x0A000001));
}

TEST(NetText, NamesNumbersAndUriHosts) {
    EXPECT_TRUE(name_caseequal("Example.COM", "example.com"));
    EXPECT_FALSE(name_caseequal("example.com", "example.co"));
    EXPECT_EQ(name_casecmp("abc", "ABD", 3), -1);
    EXPECT_EQ(hex_parse("  ff"), 255u);
    EXPECT_EQ(hex_parse("12g"), 18u);
    EXPECT_EQ(hex_parse("0x1A"), 26u);
    EXPECT_EQ(hex_parse(""), 0u);
    int x = 0;
    EXPECT_EQ(pass_first(&x), &x);
    char buf[64];
    EXPECT_STREQ(coap_uri_host("coaps://[2001:db8::1]:5684/rd", buf), "2001:db8::1");
    EXPECT_STREQ(coap_uri_host("coap://leshan.example:5683", buf), "leshan.example");
    EXPECT_EQ(coap_uri_host("http://x.example", buf), nullptr);
    EXPECT_EQ(coap_uri_host("coap://", buf), nullptr);
    EXPECT_EQ(coap_uri_host("coap://[::1", buf), nullptr);
    const std::string longhost = "coap://" + std::string(100, 'a');
    EXPECT_EQ(coap_uri_host(longhost.c_str(), buf), nullptr);
}

}  // namespace
