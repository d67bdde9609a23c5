// Bootstrap of the LwM2M client on the whole chip against the LwM2M test
// server (tests/peers/lwm2m_server, CoAP by the npm package coap-packet) in
// its bootstrap mode: a client provisioned with only a bootstrap account
// asks it for its accounts. A Finish before any usable account is refused
// and the client does not loop on its request; the account then written
// (Security instance wrapped in its Object Instance element, Server
// instance unwrapped) is registered with. A bootstrap server that is not
// there at first is asked again, with waits that grow, once it is.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lwm2m_chip.h"
#include "lwm2m_test_server.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::now_ms;
using lwm2m_test_server::json;
using lwm2m_test_server::NodeServer;

// A run provisioned with only a bootstrap account, on the host's port.
struct BootstrapRun {
    TempDir tmp;
    ChipRunner r;
    explicit BootstrapRun(const char *name) : tmp(name) {}
    void boot(int bootstrap_port) {
        ASSERT_FALSE(tmp.path().empty());
        const std::string dir = tmp.path() + "/run", ini = tmp.path() + "/bootstrap.ini",
                          cfg = tmp.path() + "/lwm2m_cfg";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // Without power saving: a vote for it would power the chip off.
        std::ofstream(cfg) << "{ENABLE_PSM=0;ACK_TIMEOUT=600;}\n";
        std::ofstream(ini) << R"({"bn":"/0/0/","e":[{"n":"0","sv":"coap://10.0.2.2:)" << bootstrap_port
                           << R"("},{"n":"1","bv":true},{"n":"2","v":3},{"n":"10","v":0}]})" "\n";
        system_test::start_and_provision(r, dir, {{ini, "/datatx/bootstrap.ini"}, {cfg, "/datatx/lwm2m_cfg"}});
    }
};

// The events named ev within bound_ms.
int count_events(NodeServer &server, const std::string &ev, int bound_ms) {
    int n = 0;
    const int64_t end = now_ms() + bound_ms;
    while (now_ms() < end) {
        for (const json &e : server.events()) n += e.is_object() && e.value("event", "") == ev;
        usleep(50 * 1000);
    }
    return n;
}

json string_resource(int id, const std::string &v) { return {{"id", id}, {"type", "string"}, {"value", v}}; }
json integer_resource(int id, int v) { return {{"id", id}, {"type", "integer"}, {"value", std::to_string(v)}}; }

TEST(SystemLwm2mBootstrap, AFinishWithoutAUsableAccountIsRefusedWithoutARequestLoopThenBothTlvFormsAreTaken) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer bs, dm;
    ASSERT_TRUE(bs.start(LWM2M_SERVER_JS, 0, true));
    const int bs_port = bs.wait_event("listening", 10000).value("port", 0);
    ASSERT_TRUE(dm.start(LWM2M_SERVER_JS));
    const int dm_port = dm.wait_event("listening", 10000).value("port", 0);
    ASSERT_NE(bs_port, 0) << bs.log();
    ASSERT_NE(dm_port, 0) << dm.log();
    BootstrapRun chip("zv_lwm2m_bs");
    chip.boot(bs_port);
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json request = bs.wait_event("bootstrap-request", 90000);
    ASSERT_TRUE(request.is_object()) << bs.log() << r.output();
    const std::string ep = request.value("ep", "");

    // Nothing usable written: the Finish is refused, and the client does
    // not ask again and again.
    bs.command({{"op", "bootstrap"}, {"ep", ep}, {"steps", json::array({{{"op", "finish"}}})}});
    const json refused = bs.wait_event("response", 30000);
    EXPECT_EQ(refused.is_object() ? refused.value("code", "") : "", "4.06") << bs.log();
    EXPECT_LE(count_events(bs, "bootstrap-request", 100000), 2) << bs.log();

    // The account: its Security instance wrapped in an Object Instance
    // element (one of another instance than the path's is refused), its
    // Server instance unwrapped; then the Finish is taken.
    const json security = json::array({string_resource(0, "coap://10.0.2.2:" + std::to_string(dm_port)),
                                        {{"id", 1}, {"type", "boolean"}, {"value", false}}, integer_resource(2, 3),
                                        integer_resource(10, 101)});
    const json server = json::array({integer_resource(0, 101), integer_resource(1, 60), string_resource(7, "U")});
    const json steps = json::array({
        {{"op", "write"}, {"path", "/0/1"}, {"format", "tlv"}, {"value", json::array({{{"id", 2}, {"resources", security}}})}},
        {{"op", "write"}, {"path", "/0/1"}, {"format", "tlv"}, {"value", json::array({{{"id", 1}, {"resources", security}}})}},
        {{"op", "write"}, {"path", "/1/0"}, {"format", "tlv"}, {"value", server}},
        {{"op", "finish"}},
    });
    bs.command({{"op", "bootstrap"}, {"ep", ep}, {"steps", steps}});
    std::vector<std::string> codes;
    for (const int64_t end = now_ms() + 60000; codes.size() < 4 && now_ms() < end; usleep(20 * 1000)) {
        for (const json &e : bs.events())
            if (e.is_object() && e.value("event", "") == "response") codes.push_back(e.value("code", "no answer"));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"4.00", "2.04", "2.04", "2.04"})) << bs.log();
    const json reg = dm.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << dm.log() << bs.log() << r.output();
    EXPECT_EQ(reg.value("lt", 0), 60) << reg.dump();
    EXPECT_EQ(bs.log().find("codec-error"), std::string::npos) << bs.log();
}

// The bootstrap server is not there when the client first asks (its port
// unreachable); once it listens, the client's next request, after a wait
// that grows from a few seconds, reaches it, without a file removed or a
// restart.
TEST(SystemLwm2mBootstrap, ABootstrapServerThatComesBackIsAskedAgain) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    const int bs_port = peer_process::free_port();
    BootstrapRun chip("zv_lwm2m_bs_back");
    chip.boot(bs_port);
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    std::string last;
    ASSERT_TRUE(system_test::lwm2m_shows(r, "client stepping", 60000, &last)) << last;
    // a minute without the server: the client's first requests go unanswered
    usleep(60 * 1000 * 1000);
    NodeServer bs;
    ASSERT_TRUE(bs.start(LWM2M_SERVER_JS, bs_port, true));
    ASSERT_EQ(bs.wait_event("listening", 10000).value("port", 0), bs_port) << bs.log();
    const json request = bs.wait_event("bootstrap-request", 120000);
    EXPECT_TRUE(request.is_object()) << bs.log() << r.control("lwm2m\n") << r.output();
}

}  // namespace
