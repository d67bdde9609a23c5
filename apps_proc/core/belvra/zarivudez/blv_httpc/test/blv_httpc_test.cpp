// The HTTP client wrapper: the URL parser, the limits, where a connect URL
// leads, and the slot table against a python3 server on the host's
// loopback reached through the stack and the modem's packet network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_httpc.h"
#include "blv_httpc_testing.h"
#include "blv_uart_testing.h"
#include "http_test_net.h"

namespace {

using namespace http_test;

std::string said() { return blv_uart_pending_text(); }

struct UrlCase {
    const char *url;
    bool ok;
    const char *scheme, *user, *password, *host, *port, *path, *query, *fragment;
};

std::string part(const char *p) { return p ? p : "<none>"; }

TEST(BlvUrl, PartsOfGoodUrlsAndRefusalsOfBadOnes) {
    const char *n = nullptr;
    const std::vector<UrlCase> cases = {
        {"HTTPS://Host.Example/a/b?x=1#top", true, "https", n, n, "Host.Example", n, "a/b", "x=1", "top"},
        {"http://10.0.2.2:8080", true, "http", n, n, "10.0.2.2", "8080", n, n, n},
        {"http://10.0.2.2:/p", true, "http", n, n, "10.0.2.2", "", "p", n, n},
        {"ftp://me:secret@files.test:21/dir/f.bin", true, "ftp", "me", "secret", "files.test", "21", "dir/f.bin", n,
         n},
        {"coap+tcp://[fe80::1]:5683/", true, "coap+tcp", n, n, "[fe80::1]", "5683", "", n, n},
        {"http://user@h/", true, "http", "user", n, "h", n, "", n, n},
        {"h2tp://host/", false},
        {"http:/host/", false},
        {"http:host", false},
        {"http:///path", false},
        {"://host", false},
        {"nocolon", false},
        {"http://u:p@/x", false},   // no host after the user
        {"http://[fe80::1/x", false},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        blv_url *u = blv_url_parse(c.url);
        EXPECT_EQ(u != nullptr, c.ok);
        if (!u || !c.ok) {
            blv_url_free(u);
            continue;
        }
        EXPECT_EQ(part(u->scheme), part(c.scheme));
        EXPECT_EQ(part(u->user), part(c.user));
        EXPECT_EQ(part(u->password), part(c.password));
        EXPECT_EQ(part(u->host), part(c.host));
        EXPECT_EQ(part(u->port), part(c.port));
        EXPECT_EQ(part(u->path), part(c.path));
        EXPECT_EQ(part(u->query), part(c.query));
        EXPECT_EQ(part(u->fragment), part(c.fragment));
        blv_url_free(u);
    }
    EXPECT_EQ(blv_url_parse(nullptr), nullptr);
}

TEST(BlvUrl, APasswordIsMaskedWhenTheUrlIsPrinted) {
    char out[128];
    blv_url_printable("https://me:secret@host.test/p@x", out, sizeof out);
    EXPECT_STREQ(out, "https://me:****@host.test/p@x");
    blv_url_printable("http://host.test/a:b@c", out, sizeof out);
    EXPECT_STREQ(out, "http://host.test/a:b@c");
    blv_url_printable("http://me@host.test/", out, sizeof out);
    EXPECT_STREQ(out, "http://me@host.test/");
}

TEST(BlvHttpcRules, LimitsAreCheckedAndCapped) {
    blv_httpc_testing_forget();
    blv_uart_pending_clear();
    EXPECT_EQ(blv_httpc_set_limits(10, 100), 1);
    EXPECT_NE(said().find("httpc_body_len % 4 != 0"), std::string::npos) << said();
    blv_uart_pending_clear();
    EXPECT_EQ(blv_httpc_set_limits(20000, 1000), 0);
    EXPECT_NE(said().find("Max body len:10240 Max header len:350"), std::string::npos) << said();
    blv_httpc_testing_forget();
}

TEST(BlvHttpcRules, ConnectUrlsLeadToTheirHostAndPort) {
    struct Case {
        const char *url;
        uint16_t port;
        const char *host;
        uint16_t want_port;
        bool tls;
    } cases[] = {
        {"https://a.test", 0, "a.test", 443, true},     {"https://a.test", 80, "a.test", 443, true},
        {"https://a.test", 8443, "a.test", 8443, true}, {"http://b.test", 0, "b.test", 80, false},
        {"http://b.test", 8080, "b.test", 8080, false}, {"c.test", 0, "c.test", 80, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.port));
        blv_httpc_target t{};
        blv_httpc_connect_target(c.url, c.port, &t);
        EXPECT_STREQ(t.host, c.host);
        EXPECT_EQ(t.port, c.want_port);
        EXPECT_EQ(t.tls, c.tls);
    }
}

class BlvHttpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.net.up(0));
        blv_httpc_testing_forget();
        blv_uart_pending_clear();
    }
    void TearDown() override { blv_httpc_testing_forget(); }
    void on_chip(const std::function<void(Link &)> &body) {
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            ASSERT_EQ(blv_httpc_start(), 0);
            body(link);
            EXPECT_EQ(run_call(n, link, [] { return blv_httpc_stop(); }), 0);
            n.pump(link, [] { return false; }, 50);
        });
    }
    Network n;
    Dir dir;
};

TEST_F(BlvHttpc, FourSlotsAreNumberedAFifthIsRefusedAndStopFreesThemAll) {
    const uint16_t port = host_port(0);
    Server echo(script_server(dir, port, "echo"));
    ASSERT_TRUE(echo.running());
    on_chip([&](Link &link) {
        uint32_t numbers[5] = {};
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(run_call(n, link, [&] { return blv_httpc_new("http://10.0.2.2", port, 0, nullptr, &numbers[i]); }),
                      0);
            EXPECT_EQ(numbers[i], uint32_t(i + 1));
        }
        blv_uart_pending_clear();
        EXPECT_EQ(run_call(n, link, [&] { return blv_httpc_new("http://10.0.2.2", port, 0, nullptr, &numbers[4]); }),
                  1);
        EXPECT_NE(said().find("No More avalible HTTP CLIENT"), std::string::npos) << said();
        // A request through a slot reaches the server and its answer the
        // default callback.
        blv_uart_pending_clear();
        ASSERT_EQ(run_call(n, link, [] { return blv_httpc_request("get", 2, "/x"); }), 0);
        ASSERT_TRUE(n.pump(link, [] { return said().find("received response") != std::string::npos; }, 20000))
            << said();
        EXPECT_EQ(run_call(n, link, [] { return blv_httpc_request("fetch", 2, "/x"); }), 1);
        EXPECT_NE(said().find("Unknown http client command"), std::string::npos);
        EXPECT_EQ(blv_httpc_disconnect(3), 0);
        EXPECT_EQ(blv_httpc_slot_of(3), nullptr);
        ASSERT_EQ(run_call(n, link, [&] { return blv_httpc_new("10.0.2.2", port, 0, nullptr, &numbers[4]); }), 0);
        EXPECT_EQ(numbers[4], 3u);
        EXPECT_EQ(run_call(n, link, [] { return blv_httpc_stop(); }), 0);
        for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(blv_httpc_slot_of(k), nullptr) << k;
        ASSERT_EQ(blv_httpc_start(), 0);
    });
}

TEST_F(BlvHttpc, ConnectUrlsOfSixtyFourCharactersAndBadSlotNumbersAreRefused) {
    const uint16_t port = host_port(1);
    Server echo(script_server(dir, port, "echo"));
    ASSERT_TRUE(echo.running());
    on_chip([&](Link &link) {
        uint32_t number = 0;
        const std::string host63 = "http://10.0.2.2" + std::string(63 - 15, '.');
        const std::string host64 = host63 + ".";
        blv_uart_pending_clear();
        EXPECT_EQ(run_call(n, link, [&] { return blv_httpc_new(host64.c_str(), port, 0, nullptr, &number); }), 1);
        EXPECT_NE(said().find("Maximum 64 bytes supported as Connect URL"), std::string::npos);
        blv_uart_pending_clear();
        // 63 characters pass the length rule (the name itself then does not resolve).
        run_call(n, link, [&] { return blv_httpc_new(host63.c_str(), port, 0, nullptr, &number); });
        EXPECT_EQ(said().find("Maximum 64 bytes"), std::string::npos);
        for (uint32_t k : {0u, 5u, 1u}) {
            blv_uart_pending_clear();
            EXPECT_EQ(blv_httpc_disconnect(k), 1) << k;
            EXPECT_NE(said().find("Failed to disconnect <client num> " + std::to_string(k)), std::string::npos);
        }
        EXPECT_EQ(blv_httpc_set_body(1, "x", 1), 1);
        EXPECT_EQ(blv_httpc_add_header_field(9, "a", "b"), 1);
    });
}

}  // namespace
