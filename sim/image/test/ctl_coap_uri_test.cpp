// The URI of apps.ctl "coap get".
#include <gtest/gtest.h>

#include "ctl_coap_uri.h"

namespace {

// Runs a table of URIs through parse_coap_uri and compares the security flag, host, port and path
// it splits out. Without a port, coap gives 5683 and coaps 5684, and an IPv6 host loses its
// brackets. Ports 0 and 65536 are refused, as is an empty one.
TEST(CtlCoapUri, AddressPortAndPathOrARefusal) {
    struct Case {
        const char *text;
        bool ok;
        bool secure;
        const char *host;
        uint16_t port;
        const char *path;
    } cases[] = {
        {"coap://10.0.2.2:5700/", true, false, "10.0.2.2", 5700, "/"},
        {"coap://10.0.2.2", true, false, "10.0.2.2", 5683, ""},
        {"coaps://10.0.2.2/a/b", true, true, "10.0.2.2", 5684, "/a/b"},
        {"coap://[2001:db8::1]:61616/x", true, false, "2001:db8::1", 61616, "/x"},
        {"coap://:5683/", false},
        {"coap://10.0.2.2:0/", false},
        {"coap://10.0.2.2:65536/", false},
        {"coap://10.0.2.2:56x/", false},
        {"coap://10.0.2.2:/", false},
        {"coap://[2001:db8::1/", false},
        {"http://10.0.2.2/", false},
        {"coap:/10.0.2.2/", false},
    };
    for (const Case &c : cases) {
        CoapUri u;
        ASSERT_EQ(parse_coap_uri(c.text, u), c.ok) << c.text;
        // Refused rows leave host and path null, so they must not reach the string comparisons
        // below.
        if (!c.ok) continue;
        EXPECT_EQ(u.secure, c.secure) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
    }
    CoapUri u;
    EXPECT_FALSE(parse_coap_uri("coap://10.0.2.2/" + std::string(300, 'p'), u)) << "a path longer than 255 bytes";
}

}  // namespace
