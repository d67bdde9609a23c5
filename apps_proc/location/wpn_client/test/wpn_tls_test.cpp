// The client's whole exchange through the stack and the modem's packet
// network against the test server (tests/peers/wpn_server) over TLS on the
// host's loopback, with an openssl-made CA whose file is the client's CA
// list: the server decodes what arrives with its own codec, answers what
// its script says, and a certificate for another name is refused.
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "efs.h"
#include "http_test_net.h"
#include "http_tls_testing.h"
#include "loc_fw_testing.h"
#include "loc_net_iface_testing.h"
#include "loc_os_iface.h"
#include "vorn_net.h"
#include "wpn_client.h"
#include "wpn_test_engine.h"
#include "zvtee_invoke.h"

namespace {

using namespace http_test;
using namespace vemo_wpnwwan;
using wpn_test::EngineContext;
using wpn_test::FakeEngine;

constexpr const char *kServerName = "wpn.test";
constexpr WpnCellId kCell{7, 262, 1, 4001, 99};

int resolve_test_name(const char *host, uint32_t *addr) {
    if (std::string(host) != kServerName) return -1;
    *addr = n32(ip4(10, 0, 2, 2));
    return 0;
}

// The server's key is RSA: the client offers only RSA key exchange.
bool make_certs(const std::string &d, const std::string &name) {
    const std::string cmd =
        "cd " + d + " && printf 'subjectAltName=DNS:" + name + "\\n' > ext && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 60 -subj /CN=zv-wpn-test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=" + name + " && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 -extfile ext";
    return system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

size_t count_logged(const std::vector<std::string> &texts, const std::string &part) {
    size_t n = 0;
    for (const auto &t : texts) n += t.find(part) != std::string::npos;
    return n;
}

class WpnTls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }

    // The test server with this certificate name and answer script.
    void start_server(const std::string &certName, const std::string &responses) {
        ASSERT_TRUE(make_certs(dir.path, certName)) << "openssl made no certificates";
        dir.write("wpn_server.py", slurp(WPN_SERVER_SCRIPT));
        dir.write("responses.json", responses);
        port = host_port(40);
        const std::string script = dir.path + "/wpn_server.py";
        server = std::make_unique<Server>(std::vector<std::string>{
            "/usr/bin/python3", script, "serve", "--port", std::to_string(port), "--cert", dir.path + "/srv.pem", "--key",
            dir.path + "/srv.key", "--responses", dir.path + "/responses.json", "--log", log(), "--ready",
            script + ".ready.serve"});
        ASSERT_TRUE(server->running());
    }
    std::string log() const { return dir.path + "/requests.log"; }

    // The chip with the stack up, the client's files in place and an
    // adapter on an engine of one serving cell; body runs on a task of its
    // own while the network is pumped.
    void on_chip(const std::function<void(WpnWwanVemoAdapter &, FakeEngine &)> &body) {
        ipstack_test::run([&] {
            set_clock_now();
            configure_data_call();
            Link link("rmnet_data0");
            key_manager_up();
            vemo_vorn::vornSetResolver(resolve_test_name);
            loc_net_iface_testing::useAnsweringCalls();   // the call is configured above
            WpnWwanDataRequest::sPort = port;
            diag_test::capture_f3();
            // The RAM file store keeps few entries and needs no folders.
            const std::string conf = std::string("WPN_URL = https://") + kServerName + "/\n";
            ASSERT_EQ(efs_put("/location/location.conf", conf.data(), uint32_t(conf.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
            const std::string ca = slurp(dir.path + "/ca.pem");
            ASSERT_EQ(efs_put(kWpnCaPath, ca.data(), uint32_t(ca.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
            const int32_t rc = run_call(n, link, [&] {
                auto *task = new MsgTask("LocHalWorker");
                {
                    EngineContext ctx(task);
                    ctx.engine->serving.count = 1;
                    ctx.engine->serving.cells[0] = kCell;
                    WpnWwanVemoAdapter adapter(&ctx);
                    body(adapter, *ctx.engine);
                    adapter.cleanUpCommand();
                    loc_fw_testing::run_on(task);
                    loc_fw_testing::run_on(WpnWwanClient::downloadTask());
                    loc_fw_testing::run_on(task);
                }
                WpnWwanClient::testingEndDownloadTask();
                task->destroy(true);
                loc_timer_testing_end();   // the data call's timers went with the client
                return int32_t(0);
            }, 300000);
            EXPECT_EQ(rc, 0);
            vemo_vorn::vornSetResolver(nullptr);
            loc_net_iface_testing::useSystemCalls();
            WpnWwanDataRequest::sPort = 443;
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
            zvtee_invoke_deinit();
        });
    }

    Network n;
    Dir dir;
    uint16_t port = 0;
    std::unique_ptr<Server> server;
};

WpnClientInfo clientInfo() {
    WpnClientInfo ci{};
    strcpy(ci.swVersion, "GEO 1.0");
    return ci;
}

// Asks once and waits (in virtual time) for the engine's next result; the
// messages logged meanwhile are drained as they come (the ring holds few)
// and kept in texts when given.
bool request(WpnWwanVemoAdapter &adapter, FakeEngine &engine, std::vector<std::string> *texts = nullptr) {
    const size_t before = engine.injectedCount();
    const WpnClientInfo ci = clientInfo();
    adapter.onRequestBsObservedData(&ci);
    const auto keep = [&] {
        for (std::string &t : diag_test::drain_texts())
            if (texts) texts->push_back(std::move(t));
    };
    for (int i = 0; i < 1200 && engine.injectedCount() == before; ++i) {
        loc_fw_testing::sleep_ms(100);
        keep();
    }
    loc_fw_testing::sleep_ms(100);
    keep();
    return engine.injectedCount() > before;
}

TEST_F(WpnTls, TheServerDecodesTheCellAndItsPositionIsInjectedThenARejectionBlacklistsWithoutTraffic) {
    start_server(kServerName,
                 R"([{"http": 200, "body": {"serving_position": {"id4": 99, "position": {"lat": -33.5, "lon": 151.25,
                       "hor_unc_code": 34, "alt": 200, "alt_unc": 5}}}},
                     {"http": 200, "body": {"tag": 130, "cause": 4, "text": "not allowed"}}])");
    on_chip([&](WpnWwanVemoAdapter &adapter, FakeEngine &engine) {
        ASSERT_TRUE(request(adapter, engine));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_SUCCESS);
        ASSERT_EQ(engine.injected[0].numCells, 1u);
        EXPECT_EQ(engine.injected[0].sourceKind[0], WPN_SOURCE_SERVER_POSITION);
        EXPECT_EQ(engine.injected[0].cells[0].cell.id4, kCell.id4);
        // Within a step of the 24-bit fields: 180 and 360 degrees / 2^24.
        EXPECT_NEAR(engine.injected[0].cells[0].latitude, -33.5, 180.0 / (1 << 24));
        EXPECT_NEAR(engine.injected[0].cells[0].longitude, 151.25, 360.0 / (1 << 24));

        // The rejection blacklists the device for 90 days.
        const uint64_t at = LocOSIface_getTimeSec();
        ASSERT_TRUE(request(adapter, engine));
        EXPECT_EQ(engine.injected[1].status, WPNWWAN_SUCCESS);
        const std::string until = WpnWwanNvItems().read("blacklisttime");
        ASSERT_FALSE(until.empty());
        EXPECT_GE(strtoull(until.c_str(), nullptr, 10), at + 7776000);
        EXPECT_LE(strtoull(until.c_str(), nullptr, 10), at + 7776000 + 60);

        ASSERT_TRUE(request(adapter, engine));
        EXPECT_EQ(engine.injected[2].status, WPNWWAN_SESSION_NOT_STARTED);
    });
    const std::vector<std::string> seen = lines_of(log());
    ASSERT_EQ(seen.size(), 2u) << "the blacklisted request never reached the server";
    // The server's own decoder read the request: the engine's cell, MSB first.
    EXPECT_NE(seen[0].find("\"id4\": 99"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\"air\": 7"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\"id1\": 262"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("\"error\""), std::string::npos) << seen[0];
}

TEST_F(WpnTls, AnswersOf503With400AndAnEmpty200EndWithEightAndThe503KeepsItsRetryAfterTime) {
    start_server(kServerName, R"([{"http": 503, "retry_after": 30}, {"http": 400}, {"http": 200}])");
    on_chip([&](WpnWwanVemoAdapter &adapter, FakeEngine &engine) {
        const uint64_t at = LocOSIface_getTimeMs();
        ASSERT_TRUE(request(adapter, engine));
        const std::string kept = WpnWwanNvItems().read("retryaftertime");
        ASSERT_FALSE(kept.empty());
        EXPECT_GE(strtoull(kept.c_str(), nullptr, 10), at + 30000);
        EXPECT_LE(strtoull(kept.c_str(), nullptr, 10), at + 30000 + 60000);
        ASSERT_TRUE(request(adapter, engine));
        ASSERT_TRUE(request(adapter, engine));
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(engine.injected[i].status, WPNWWAN_RESPONSE_FAILED) << "answer " << i;
            EXPECT_EQ(engine.injected[i].numCells, 0u) << "answer " << i;
        }
    });
    EXPECT_EQ(lines_of(log()).size(), 3u);
}

TEST_F(WpnTls, ACertificateForAnotherNameFailsTwiceWithFreshTlsObjectsAndEndsWithSix) {
    start_server("other.test", R"([{"http": 200, "body": {"controls": {"min_time_min": 3}}}])");
    on_chip([&](WpnWwanVemoAdapter &adapter, FakeEngine &engine) {
        diag_test::drain_texts();
        std::vector<std::string> texts;
        ASSERT_TRUE(request(adapter, engine, &texts));
        EXPECT_EQ(engine.injected[0].status, WPNWWAN_CONNECT_FAILED);
        EXPECT_EQ(count_logged(texts, "Http connect failure -8"), 2u) << "one retry after a TLS failure";
        EXPECT_EQ(count_logged(texts, "is stored in NV memory"), 2u) << "each attempt sets up its own TLS object";
    });
    EXPECT_TRUE(lines_of(log()).empty()) << "no request reaches a server whose name does not match";
}

}  // namespace
