// The LwM2M client woken by SMS on the whole chip: registered with the
// test server from a bootstrap.ini whose account carries the SMS number
// "910090009000", a registration update trigger for Server instance 0 that
// the network transfers to the module is acknowledged by the client and
// the server sees an Update; the same message from another number is
// acknowledged and does nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "lwm2m_test_server.h"
#include "temp_dir.h"

namespace {

using lwm2m_test_server::json;
using lwm2m_test_server::NodeServer;
using system_test::ChipRunner;
using system_test::diag_client;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::now_ms;
using system_test::Ran;
using system_test::run;

// POST /1/0/8 in a WAP push from "910090009000"; the sender's last
// semi-octet pair is byte 8.
constexpr const char *kTrigger = "440C9119000900090000F57111030023824A1C0605040B84C002010603C4AF9A55021B5345AE25C7F2B1"
                                 "3101300138";
std::string from_other_number() {
    std::string t = kTrigger;
    t.replace(16, 2, "20");   // "910090009002"
    return t;
}

// Until the control socket's answer to request holds want, for at most
// bound_ms.
bool shows(const ChipRunner &r, const std::string &request, const char *socket, const std::string &want, int bound_ms,
           std::string *last) {
    const int64_t deadline = now_ms() + bound_ms;
    do {
        *last = r.control(request, socket);
        if (last->find(want) != std::string::npos) return true;
        usleep(200 * 1000);
    } while (now_ms() < deadline);
    return false;
}

size_t lines(const std::string &s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Every event of the server until one named ev (kept in *seen), for at
// most bound_ms: true when it came.
bool collect_until(NodeServer &server, const std::string &ev, int bound_ms, std::vector<json> *seen) {
    for (int waited = 0; waited <= bound_ms; waited += 20) {
        for (const json &e : server.events()) {
            seen->push_back(e);
            if (e.is_object() && e.value("event", "") == ev) return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

size_t count(const std::vector<json> &events, const std::string &ev) {
    size_t n = 0;
    for (const json &e : events) n += e.is_object() && e.value("event", "") == ev;
    return n;
}

TEST(SystemLwm2mSms, ATriggerFromTheAccountsNumberMakesTheClientSendAnUpdate) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    ASSERT_TRUE(server.start(LWM2M_SERVER_JS));
    const int port = server.wait_event("listening", 10000).value("port", 0);
    ASSERT_NE(port, 0) << server.log();

    TempDir tmp("zv_lwm2m_sms");
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path() + "/run", ini = tmp.path() + "/bootstrap.ini", cfg = tmp.path() + "/lwm2m_cfg";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Without power saving (a vote for it would power the chip off); a
    // lifetime long enough that no Update of its own comes during the test.
    std::ofstream(cfg) << "{ENABLE_PSM=0;}\n";
    std::ofstream(ini) << R"({"bn":"/0/1/","e":[{"n":"0","sv":"coap://10.0.2.2:)" << port
                       << R"("},{"n":"1","bv":false},{"n":"2","v":3},{"n":"9","sv":"910090009000"},{"n":"10","v":101}]})"
                          "\n"
                       << R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":86400},{"n":"7","sv":"U"}]})" "\n";
    ChipRunner r;
    ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0", "--env", "profile_certification=1"}));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    std::string last;
    ASSERT_TRUE(shows(r, "lwm2m\n", "apps.ctl", "client ended", 60000, &last)) << last;
    for (const auto &[from, to] : {std::pair{ini, "/datatx/bootstrap.ini"}, std::pair{cfg, "/datatx/lwm2m_cfg"}}) {
        const Ran c = run(diag_client(r, "push " + from + " " + to));
        ASSERT_EQ(c.status, 0) << c.out;
    }
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
    std::vector<json> seen;
    ASSERT_TRUE(collect_until(server, "registered", 90000, &seen)) << server.log() << r.output();
    ASSERT_TRUE(shows(r, "lwm2m\n", "apps.ctl", "server 101 status 2 ", 30000, &last)) << last;
    // Class 1 (the message's coding scheme) is handed to the module.
    EXPECT_EQ(r.control("sms route 1 transfer\n", "modem.ctl"), "ok\n");

    // From a number no account has: acknowledged, nothing else.
    std::string reply = r.control("sms deliver " + from_other_number() + "\n", "modem.ctl");
    EXPECT_EQ(reply.rfind("transferred ", 0), 0u) << reply;
    ASSERT_TRUE(shows(r, "sms acks\n", "modem.ctl", "\n", 30000, &last)) << last;
    const size_t acks = lines(last);
    // A read answered afterwards: the client stepped past the message.
    server.command({{"op", "read"}, {"ep", seen.back().value("ep", "")}, {"path", "/3/0/0"}, {"accept", "text"}});
    seen.clear();
    ASSERT_TRUE(collect_until(server, "response", 30000, &seen)) << server.log();
    EXPECT_EQ(count(seen, "updated"), 0u) << server.log();

    // From the account's number: acknowledged, and an Update follows.
    reply = r.control(std::string("sms deliver ") + kTrigger + "\n", "modem.ctl");
    EXPECT_EQ(reply.rfind("transferred ", 0), 0u) << reply;
    EXPECT_TRUE(collect_until(server, "updated", 60000, &seen)) << server.log() << r.output();
    EXPECT_TRUE(shows(r, "sms acks\n", "modem.ctl", "", 1000, &last));
    EXPECT_GT(lines(last), acks) << last;
    EXPECT_NE(last.find(" 1 1\n"), std::string::npos) << last;
}

}  // namespace
