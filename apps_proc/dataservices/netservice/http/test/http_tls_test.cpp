// The HTTP client over TLS against a python3 TLS server on the host's
// loopback, directly and through a CONNECT tunnel of a python3 proxy; the
// certificates are made by openssl at run time.
#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>

#include "http_test_net.h"
#include "http_tls_testing.h"
#include "efs.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_testing.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zvtee_invoke.h"

namespace {

using namespace http_test;
using namespace net_ssl;

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok) << "openssl made no certificates";
        ASSERT_TRUE(n.net.up(0));
    }
    // The chip with the data call up, the key manager, the CA stored as
    // "test", the clock set and the client started.
    void on_chip(const std::function<void(Link &)> &body) {
        ipstack_test::run([&] {
            set_clock_now();
            configure_data_call();
            Link link("rmnet_data0");
            key_manager_up();
            const std::string ca = slurp(dir.path + "/ca.pem");
            zvapi_Net_SSL_CA_Info_t ca_info{reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())};
            zvapi_Net_SSL_Cert_Info_t info{};
            info.type = SSL_CA_LIST_TYPE;
            info.info.ca_List.ca_Cnt = 1;
            info.info.ca_List.ca_Info[0] = &ca_info;
            ASSERT_EQ(SSL_cert_convert_and_store(&info, "test"), 0);
            ASSERT_EQ(zvapi_Net_HTTPc_Start(), 0);
            body(link);
            EXPECT_EQ(zvapi_Net_HTTPc_Stop(), 0);
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
            zvtee_invoke_deinit();
        });
    }
    uint32_t client_obj(bool with_ca) {
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        EXPECT_NE(obj, 0u);
        if (with_ca) {
            EXPECT_EQ(SSL_cert_load(obj, SSL_CA_LIST_TYPE, "test"), 0);
        }
        return obj;
    }
    static zvapi_Net_SSL_Config_t checked() {
        zvapi_Net_SSL_Config_t cfg{};
        cfg.verify.domain = 1;
        cfg.verify.time_validity = 1;
        snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "peer.test");
        return cfg;
    }
    std::vector<std::string> tls_server(uint16_t port, size_t size) {
        std::vector<std::string> v = script_server(dir, port, "big", std::to_string(size));
        v.push_back("tls=" + dir.path + "/srv.pem," + dir.path + "/srv.key");
        return v;
    }
    Network n;
    Dir dir;
    Certs certs{dir.path};
};

TEST_F(HttpTls, AMegabyteOverTlsArrivesWholeWithTheNameAndTimeChecked) {
    const uint16_t port = host_port(0);
    const size_t size = 1u << 20;
    Server srv(tls_server(port, size));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        const uint32_t obj = client_obj(true);
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, obj, Got::cb, &got, 256, 512);
        ASSERT_NE(h, 0u);
        const zvapi_Net_SSL_Config_t cfg = checked();
        ASSERT_EQ(zvapi_Net_HTTPc_Configure_SSL(h, &cfg), 0);
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "10.0.2.2", port); }), 0);
        got.clear();
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, 1, "/big"); }), 0);
        ASSERT_TRUE(n.pump(link, [&] { return got.ended.load(); }, 120000)) << got.body.size();
        EXPECT_EQ(got.final_state, 0);
        EXPECT_TRUE(got.body == pattern(size)) << got.body.size() << " bytes";
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
    });
}

TEST_F(HttpTls, AServerNoCaVouchesForIsRefused) {
    const uint16_t port = host_port(0);
    Server srv(tls_server(port, 10));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        const uint32_t obj = client_obj(false);
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, obj, Got::cb, &got, 256, 512);
        const zvapi_Net_SSL_Config_t cfg = checked();
        ASSERT_EQ(zvapi_Net_HTTPc_Configure_SSL(h, &cfg), 0);
        EXPECT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Connect(h, "10.0.2.2", port); }), -8);
        EXPECT_EQ(zvapi_Net_HTTPc_Request(h, 1, "/"), -3) << "left disconnected";
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
    });
}

class HttpTlsProxy : public HttpTls, public ::testing::WithParamInterface<ProxyKind> {};

TEST_P(HttpTlsProxy, ThroughASecureProxyTheConnectTunnelCarriesTlsAndTheFileArrivesWhole) {
    const bool script = GetParam() == ProxyKind::script;
    if (!script && access("/usr/bin/tinyproxy", X_OK) != 0)
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    const uint16_t port = host_port(0), proxy_port = host_port(1);
    const size_t size = 1u << 20;
    Server srv(tls_server(port, size));
    Server proxy(script ? proxy_server(dir, proxy_port) : tinyproxy_server(dir, proxy_port), 500, proxy_port);
    ASSERT_TRUE(srv.running());
    ASSERT_TRUE(proxy.running());
    on_chip([&](Link &link) {
        const uint32_t obj = client_obj(true);
        Got got;
        const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(0, obj, Got::cb, &got, 256, 512);
        const zvapi_Net_SSL_Config_t cfg = checked();
        ASSERT_EQ(zvapi_Net_HTTPc_Configure_SSL(h, &cfg), 0);
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Proxy_Connect(h, "10.0.2.2", proxy_port, 1); }), 0);
        const std::string target = "127.0.0.1:" + std::to_string(port);
        got.clear();
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, 6, target.c_str()); }), 0);
        ASSERT_TRUE(n.pump(link, [&] { return got.ended.load(); }, 30000));
        EXPECT_EQ(got.final_state, 0);
        EXPECT_EQ(got.code, 200u);
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Proxy_Connect(h, "127.0.0.1", port, 1); }), 0);
        got.clear();
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_Net_HTTPc_Request(h, 1, "/big"); }), 0);
        ASSERT_TRUE(n.pump(link, [&] { return got.ended.load(); }, 120000)) << got.body.size();
        EXPECT_EQ(got.final_state, 0);
        EXPECT_TRUE(got.body == pattern(size)) << got.body.size() << " bytes";
        const std::string log = slurp(dir.path + "/proxy.log"), line = "CONNECT " + target + " HTTP/1.1";
        if (script) EXPECT_EQ(log, line + "\n");
        else EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(h), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Proxies, HttpTlsProxy, ::testing::Values(ProxyKind::script, ProxyKind::tinyproxy),
                         [](const auto &info) { return proxy_name(info.param); });

TEST_F(HttpTls, PortConnectToAnUntrustedServerFailsWithoutAHandle) {
    const uint16_t port = host_port(0);
    Server srv(tls_server(port, 10));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        const uint32_t obj = client_obj(false);
        const int32_t fd = zvapi_socket(SO_AF_INET, SOCK_STREAM_T, 0);
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(port);
        to.addr = n32(ip4(10, 0, 2, 2));
        ASSERT_EQ(run_call(n, link, [&] { return zvapi_connect(fd, &to, sizeof to); }), 0);
        uint32_t con = 0;
        EXPECT_EQ(run_call(n, link, [&] { return httpc_ssl_connect(obj, fd, &con); }), -1);
        EXPECT_EQ(con, 0u);
        EXPECT_EQ(zvapi_socketclose(fd), 0);
        EXPECT_EQ(SSL_obj_free(obj), 0);
    });
}

}  // namespace
