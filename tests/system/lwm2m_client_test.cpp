// The LwM2M client application on the whole chip: the thread stays gated
// in an ordinary user boot; with the certification profile the device
// application releases it, and after a restart it provisions its accounts
// from a bootstrap.ini pushed by diag_client and steps the engine, as
// apps.ctl lwm2m shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "gpx_track_file.h"
#include "lwm2m_test_server.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "udp_echo.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::now_ms;
using system_test::Ran;
using system_test::run;
using lwm2m_test_server::json;
using lwm2m_test_server::NodeServer;
constexpr const char *kEnd = system_test::kStartUpEnd;

// Until apps.ctl lwm2m shows the text, for at most bound_ms.
bool lwm2m_shows(const ChipRunner &r, const std::string &text, int bound_ms, std::string *last) {
    const int64_t deadline = now_ms() + bound_ms;
    do {
        *last = r.control("lwm2m\n");
        if (last->find(text) != std::string::npos) return true;
        usleep(200 * 1000);
    } while (now_ms() < deadline);
    return false;
}

TEST(SystemLwm2mClient, AnOrdinaryUserBootLeavesTheClientGated) {
    TempDir tmp("zv_lwm2m_gated");
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path() + "/run";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0"}));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("uart1: System is in User mode", kBootBoundMs)) << r.output();
    const std::string out = r.control("lwm2m\n");
    EXPECT_EQ(out, "client gated\nok\n") << out;
}

TEST(SystemLwm2mClient, TheCertificationProfileReleasesTheClientWhichProvisionsFromBootstrapIni) {
    TempDir tmp("zv_lwm2m_cert");
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path() + "/run", ini = tmp.path() + "/bootstrap.ini";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    {
        std::ofstream out(ini);
        out << R"({"bn":"/0/1/","e":[{"n":"0","sv":"coap://10.0.2.2:5683"},{"n":"1","bv":false},)"
               R"({"n":"2","v":3},{"n":"10","v":101}]})" "\n"
            << R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":60},{"n":"7","sv":"U"}]})" "\n";
    }
    ChipRunner r;
    ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0", "--env", "profile_certification=1"}));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    // Without accounts the first life fails and purges; the thread ends.
    std::string last;
    EXPECT_TRUE(lwm2m_shows(r, "client ended", 60000, &last)) << last;
    const Ran c = run(diag_client(r, "push " + ini + " /datatx/bootstrap.ini"));
    ASSERT_EQ(c.status, 0) << c.out;
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    EXPECT_TRUE(lwm2m_shows(r, "client stepping", 60000, &last)) << last << r.output();
    EXPECT_NE(last.find("\nserver 101 status "), std::string::npos) << last;
    EXPECT_NE(last.find(" lifetime 60 binding U "), std::string::npos) << last;
}

// A fresh run whose client takes its accounts from a pushed bootstrap.ini
// at the next boot (the first life, without accounts, ends).
// Further files (host path, module path) go in with them; "/datatx/ssl" is
// made for them first.
using Pushes = std::vector<std::pair<std::string, std::string>>;
void provision_and_restart(ChipRunner &r, const std::string &ini, const std::string &cfg, const Pushes &more = {}) {
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    std::string last;
    ASSERT_TRUE(lwm2m_shows(r, "client ended", 60000, &last)) << last;
    Pushes all{{ini, "/datatx/bootstrap.ini"}, {cfg, "/datatx/lwm2m_cfg"}};
    all.insert(all.end(), more.begin(), more.end());
    if (!more.empty()) run(diag_client(r, "mkdir /datatx/ssl"));
    for (const auto &[from, to] : all) {
        const Ran c = run(diag_client(r, "push " + from + " " + to));
        ASSERT_EQ(c.status, 0) << c.out;
    }
    // The tests read the client's log lines: its switch on for the next life.
    ASSERT_TRUE(system_test::debug_switch_on(r, "omadm")) << r.output();
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
}

// The test server started: its port, 0 when it did not listen.
int start_server(NodeServer &server) {
    if (!server.start(LWM2M_SERVER_JS)) return 0;
    return server.wait_event("listening", 10000).value("port", 0);
}

// A fresh run provisioned with one account of server 101 (its URI and
// further Security entries) and restarted into a life with it.
struct ProvisionedRun {
    TempDir tmp;
    ChipRunner r;
    explicit ProvisionedRun(const char *name) : tmp(name) {}
    void boot(const std::string &uri, const std::string &security, int lifetime = 60,
              const std::string &settings = "{ENABLE_PSM=0;}", const Pushes &more = {}) {
        ASSERT_FALSE(tmp.path().empty());
        const std::string dir = tmp.path() + "/run", ini = tmp.path() + "/bootstrap.ini",
                          cfg = tmp.path() + "/lwm2m_cfg";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // Without power saving: a vote for it would power the chip off.
        std::ofstream(cfg) << settings << "\n";
        std::ofstream(ini) << R"({"bn":"/0/1/","e":[{"n":"0","sv":")" << uri << R"("},{"n":"1","bv":false},)"
                           << security << R"(,{"n":"10","v":101}]})" "\n"
                           << R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":)" << lifetime
                           << R"(},{"n":"7","sv":"U"}]})" "\n";
        ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0", "--env", "profile_certification=1"}));
        provision_and_restart(r, ini, cfg, more);
    }
};

TEST(SystemLwm2mClient, TheFirstLifeBringsItsCallUpAndRegistersWithTheServer) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    // The host's loopback is 10.0.2.2 from the module.
    ProvisionedRun chip("zv_lwm2m_reg");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    if (!reg.is_object()) r.wait_for("the rest of the output", 100);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.control("lwm2m\n") << r.output();
    EXPECT_EQ(reg.value("lt", 0), 60) << reg.dump();
    EXPECT_EQ(reg.value("b", ""), "U") << reg.dump();
    // The end-point name is the modem's IMEI (the modem stand-in's).
    EXPECT_EQ(reg.value("ep", ""), "urn:imei:357391080123458") << reg.dump();
    EXPECT_EQ(reg.value("lwm2m", ""), "1.0") << reg.dump();
    const std::string location = reg.value("location", "");
    ASSERT_FALSE(location.empty()) << reg.dump();
    std::string last;
    EXPECT_TRUE(lwm2m_shows(r, "server 101 status 2 ", 30000, &last)) << last;
    EXPECT_TRUE(lwm2m_shows(r, "\nstate STATE_READY\n", 30000, &last)) << last;
    EXPECT_NE(last.find(" location /" + location + "\n"), std::string::npos) << last;
    // The call the client brought up is the modem's.
    const std::string pdn = r.control("pdn\n", "modem.ctl");
    EXPECT_NE(pdn.find("pdn 0 "), std::string::npos) << pdn;

    // After a restart of the chip the stored registration is updated, well
    // within its lifetime, and no new Register is sent.
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 3)) << r.output();
    const json update = server.wait_event("updated", 90000);
    ASSERT_TRUE(update.is_object()) << server.log() << r.control("lwm2m\n");
    EXPECT_EQ(update.value("location", ""), location) << update.dump();
    int registers = 0;
    std::istringstream lines(server.log());
    for (std::string line; std::getline(lines, line);) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_object() && e.value("event", "") == "registered") registers++;
    }
    EXPECT_EQ(registers, 1) << server.log();
}

// With nothing to do for ACK_TIMEOUT seconds after its registration (a
// lifetime long enough that no Update comes first) the client goes to sleep,
// once, as its log on the debug line says.
TEST(SystemLwm2mClient, AfterItsAckTimeoutWithoutActivityTheClientSleepsOnce) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_sleep");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=30;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    ASSERT_TRUE(server.wait_event("registered", 90000).is_object()) << server.log() << r.output();
    // The client's log on the debug line: asleep within the time-out after
    // its last activity, and not again while it stays asleep.
    constexpr const char *kAsleep = "Entering sleep state due to inactivity";
    ASSERT_TRUE(r.wait_for(kAsleep, 90000)) << r.output();
    EXPECT_FALSE(r.wait_for(kAsleep, 45000, 2)) << r.output();
}

// An event or, when none came, an empty object (whose values read as
// their defaults).
json or_empty(const json &e) { return e.is_object() ? e : json::object(); }

// A request of the server and its answer (empty when none came).
json ask(NodeServer &server, const json &cmd) {
    server.command(cmd);
    return or_empty(server.wait_event("response", 30000));
}

// A request of the server, its answer and the first Update that satisfies
// the check after it was sent (either may come first; empty when none came).
template <typename IsTheUpdate>
std::pair<json, json> ask_then_update(NodeServer &server, const json &cmd, IsTheUpdate is_the_update) {
    server.command(cmd);
    json response = json::object(), update = json::object();
    for (int waited = 0; waited <= 60000 && (response.empty() || update.empty()); waited += 20) {
        for (const json &e : server.events()) {
            if (!e.is_object()) continue;
            if (response.empty() && e.value("event", "") == "response") response = e;
            if (update.empty() && e.value("event", "") == "updated" && is_the_update(e)) update = e;
        }
        if (response.empty() || update.empty()) usleep(20 * 1000);
    }
    return {response, update};
}

// The registered client's standard objects driven by the server: the
// Device object read in TLV and JSON with the modem's maker and model, its
// maker read as text and its resources discovered, the Location object
// read and observed in answers of their own, the Security object closed to
// it, a lifetime written (the next Update carries it), the
// Registration Update Trigger (an Update follows), and a Reboot that
// restarts the chip (PS_HOLD, as the launcher says), after which the client
// is registered again.
TEST(SystemLwm2mClient, TheServerReadsWritesAndExecutesTheStandardObjectsUpToAReboot) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_objs");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string ep = reg.value("ep", "");

    for (const char *format : {"tlv", "json"}) {
        SCOPED_TRACE(format);
        const json read = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/3/0"}, {"accept", format}});
        EXPECT_EQ(read.value("code", ""), "2.05") << read.dump();
        EXPECT_EQ(read.value("format", ""), format) << read.dump();
        // The modem stand-in's maker and model.
        EXPECT_NE(read.dump().find("ZV Modules"), std::string::npos) << read.dump();
        EXPECT_NE(read.dump().find("ZV-M1-HOST"), std::string::npos) << read.dump();
    }
    const json security = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/0/0"}, {"accept", "tlv"}});
    EXPECT_EQ(security.value("code", ""), "4.01") << security.dump();

    // The manufacturer alone, as text.
    const json maker = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/3/0/0"}, {"accept", "text"}});
    EXPECT_EQ(maker.value("code", ""), "2.05") << maker.dump();
    EXPECT_EQ(maker.value("format", ""), "text") << maker.dump();
    EXPECT_NE(maker.dump().find("\"values\":\"ZV Modules"), std::string::npos) << maker.dump();
    // The Device object's resources as links.
    const json links = ask(server, {{"op", "discover"}, {"ep", ep}, {"path", "/3/0"}});
    EXPECT_EQ(links.value("code", ""), "2.05") << links.dump();
    EXPECT_EQ(links.value("format", ""), "link") << links.dump();
    EXPECT_NE(links.dump().find("/3/0/0"), std::string::npos) << links.dump();

    // The SMS centre address is the modem's, read and written there.
    auto modem = [&](const std::string &line) { return r.control(line + "\n", "modem.ctl"); };
    EXPECT_EQ(modem("sms smsc +4915550001"), "ok\n");
    const json centre = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/10/0/0"}, {"accept", "text"}});
    EXPECT_EQ(centre.value("code", ""), "2.05") << centre.dump();
    EXPECT_NE(centre.dump().find("\"values\":\"+4915550001\""), std::string::npos) << centre.dump();
    const json new_centre = ask(server, {{"op", "write"}, {"ep", ep}, {"path", "/10/0"}, {"format", "tlv"},
                                         {"value", json::array({{{"id", 0}, {"type", "string"}, {"value", "+4917000002"}}})}});
    EXPECT_EQ(new_centre.value("code", ""), "2.04") << new_centre.dump();
    EXPECT_EQ(modem("sms smsc"), "+4917000002\nok\n");

    // The location object waits for a fix before it answers, in a message
    // of its own: the modem plays a track, and the client's location
    // handler, started with the life, gets the track's first point. An
    // observation's first answer carries the Observe option.
    const std::string loaded = system_test::play_track(r, {{47.512345, 8.254321}, {47.512445, 8.254421}});
    ASSERT_NE(loaded.find("ok\n"), std::string::npos) << loaded;
    const std::pair<const char *, double> where[] = {{"/6/0/0", 47.512345}, {"/6/0/1", 8.254321}};
    for (const auto &[path, expected] : where) {
        const json place = ask(server, {{"op", "read"}, {"ep", ep}, {"path", path}, {"accept", "text"}});
        EXPECT_EQ(place.value("code", ""), "2.05") << path << place.dump();
        EXPECT_EQ(place.value("format", ""), "text") << path << place.dump();
        const std::string text = place.contains("values") && place["values"].is_string()
                                     ? place["values"].get<std::string>()
                                     : "";
        EXPECT_NEAR(std::strtod(text.c_str(), nullptr), expected, 1e-5) << path << place.dump();
    }
    const json watch = ask(server, {{"op", "observe"}, {"ep", ep}, {"path", "/6/0"}, {"accept", "tlv"}});
    EXPECT_EQ(watch.value("code", ""), "2.05") << watch.dump();
    EXPECT_EQ(watch.value("observe", -1), 0) << watch.dump();
    const json unwatch =
        ask(server, {{"op", "cancel"}, {"ep", ep}, {"path", "/6/0"}, {"token", watch.value("token", "")}});
    EXPECT_EQ(unwatch.value("code", ""), "2.05") << unwatch.dump();

    // A new lifetime: answered, held by the server's record, and told to
    // the server in the next Update.
    const auto [write, lifetime_update] = ask_then_update(
        server,
        {{"op", "write"}, {"ep", ep}, {"path", "/1/0"}, {"format", "tlv"},
         {"value", json::array({{{"id", 1}, {"type", "integer"}, {"value", "120"}}})}},
        [](const json &e) { return e.value("lt", 0) == 120; });
    EXPECT_EQ(write.value("code", ""), "2.04") << write.dump();
    EXPECT_FALSE(lifetime_update.empty()) << server.log() << r.control("lwm2m\n");
    std::string last;
    // Registered again once that Update is answered (a trigger while it is
    // on its way is refused with 4.00).
    EXPECT_TRUE(lwm2m_shows(r, " status 2 lifetime 120 ", 30000, &last)) << last;
    // The Registration Update Trigger: an Update follows.
    const auto [trigger, triggered_update] =
        ask_then_update(server, {{"op", "execute"}, {"ep", ep}, {"path", "/1/0/8"}}, [](const json &) { return true; });
    EXPECT_EQ(trigger.value("code", ""), "2.04") << trigger.dump();
    EXPECT_FALSE(triggered_update.empty()) << server.log() << r.control("lwm2m\n");

    // An instance of the multi-instance Access Control object made and
    // removed by the server it names as owner.
    const json acl = json::array({{{"id", 7},
                                   {"resources", json::array({{{"id", 0}, {"type", "integer"}, {"value", "3"}},
                                                              {{"id", 1}, {"type", "integer"}, {"value", "0"}},
                                                              {{"id", 3}, {"type", "integer"}, {"value", "101"}}})}}});
    const json created = ask(server, {{"op", "create"}, {"ep", ep}, {"path", "/2"}, {"format", "tlv"}, {"value", acl}});
    EXPECT_EQ(created.value("code", ""), "2.01") << created.dump();
    const json made = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/2/7/3"}, {"accept", "text"}});
    EXPECT_EQ(made.value("code", ""), "2.05") << made.dump();
    const json deleted = ask(server, {{"op", "delete"}, {"ep", ep}, {"path", "/2/7"}});
    EXPECT_EQ(deleted.value("code", ""), "2.02") << deleted.dump();
    const json gone = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/2/7/3"}, {"accept", "text"}});
    EXPECT_EQ(gone.value("code", ""), "4.04") << gone.dump();

    const json reboot = ask(server, {{"op", "execute"}, {"ep", ep}, {"path", "/3/0/4"}});
    const bool restarting = r.wait_for("; restarting", kBootBoundMs);
    // what the client and the server did about the Execute, when it was not answered
    EXPECT_EQ(reboot.value("code", ""), "2.04") << reboot.dump() << server.log() << r.output();
    ASSERT_TRUE(restarting) << r.output();
    EXPECT_NE(r.output().find("chip reset (PS_HOLD); restarting"), std::string::npos) << r.output();
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 3)) << r.output();
    // The client is back: registered again (its registration resumed from
    // the stored status, so the server sees an Update or a Register, at the
    // latest when the stored lifetime of 120 s comes near its end).
    json back = json::object();
    for (int waited = 0; waited <= 180000 && back.empty(); waited += 20) {
        for (const json &e : server.events())
            if (e.is_object() && (e.value("event", "") == "updated" || e.value("event", "") == "registered")) back = e;
        usleep(20 * 1000);
    }
    if (back.empty()) r.wait_for("the rest of the output", 100);
    EXPECT_FALSE(back.empty()) << server.log() << r.output();
    EXPECT_TRUE(lwm2m_shows(r, "server 101 status 2 ", 30000, &last)) << last;
    EXPECT_EQ(server.log().find("codec-error"), std::string::npos) << server.log();
}

// The debug console (tty/uart3) typed as a person would: a line, then
// what it prints until the expected text (or the bound).
struct Console {
    int fd = -1;
    std::string said;
    explicit Console(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Console() {
        if (fd >= 0) close(fd);
    }
    bool type(ChipRunner &r, const std::string &line, const std::string &until, int bound_ms = 30000) {
        const size_t from = said.size();
        if (fd < 0 || (!line.empty() && write(fd, line.data(), line.size()) != ssize_t(line.size()))) return false;
        const int64_t deadline = now_ms() + bound_ms;
        while (said.find(until, from) == std::string::npos && now_ms() < deadline) {
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
            r.pump(20);
        }
        return said.find(until, from) != std::string::npos;
    }
};

std::string pulled(ChipRunner &r, const std::string &from, const std::string &to) {
    const Ran c = run(r, diag_client(r, "pull " + from + " " + to));
    if (c.status != 0) return "<pull failed: " + c.out + ">";
    std::stringstream bytes;
    bytes << std::ifstream(to, std::ios::binary).rdbuf();
    return bytes.str();
}

// A firmware package pushed by the server to the module's Firmware Update
// object in 512-byte blocks. While the firmware-update application allows
// pull only (as it starts), the first block is refused and the object
// stays idle. With both methods allowed from the console, each block but
// the last is answered 2.31, the package lands whole in the application's
// file, the object is downloaded and its state file holds its tagged
// records in their order; the Update executed is accepted and ends as
// failed at once, since nothing installs a pushed package.
TEST(SystemLwm2mClient, APushedPackageIsDownloadedInBlocksAndItsUpdateAccepted) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_fw");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string ep = reg.value("ep", "");
    const auto read_value = [&](const char *path) {
        const json v = ask(server, {{"op", "read"}, {"ep", ep}, {"path", path}, {"accept", "text"}});
        EXPECT_EQ(v.value("code", ""), "2.05") << v.dump();
        return v.contains("values") && v["values"].is_string() ? v["values"].get<std::string>() : v.dump();
    };
    EXPECT_EQ(read_value("/5/0/3"), "0");

    // The application is up once its start row answers (the demo start-up
    // starts it too; a second start only says so).
    Console con(r.dir() + "/tty/uart3");
    ASSERT_TRUE(con.type(r, "blv\r", "BLV_Shell> ")) << con.said;
    ASSERT_TRUE(con.type(r, "LWM2M_Stub_v2\r", "BLV_Shell/LWM2M_Stub_v2> ")) << con.said;
    const auto row = [&](const std::string &line) {
        // A row for a demo task not started yet is dropped: typed again.
        bool done = false;
        for (int i = 0; i < 12 && !done; ++i)
            done = con.type(r, line + "\r", "Successfully processed the command on App 0", 5000);
        return done;
    };
    ASSERT_TRUE(row("fw_app_start")) << con.said;
    EXPECT_EQ(read_value("/5/0/9"), "0");

    std::string hex;
    for (int i = 0; i < 1536; i++) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[(i * 7 >> 4) & 15];
        hex += digits[(i * 7) & 15];
    }
    const auto push = [&](size_t blocks) {
        server.command({{"op", "write"}, {"ep", ep}, {"path", "/5/0/0"}, {"format", "opaque"}, {"hex", hex}, {"block", 512}});
        std::vector<std::string> codes;
        for (size_t i = 0; i < blocks; i++) {
            const json b = server.wait_event("response", 30000);
            if (!b.is_object()) break;
            codes.push_back(b.value("code", ""));
            if (b.value("code", "") != "2.31") break;
        }
        return codes;
    };
    // Pull only: the application refuses the first block, and so does the
    // object.
    EXPECT_EQ(push(3), (std::vector<std::string>{"4.05"})) << server.log();
    EXPECT_EQ(read_value("/5/0/3"), "0");

    ASSERT_TRUE(row("fw_set_delivery_method 2")) << con.said;
    EXPECT_EQ(read_value("/5/0/9"), "2");
    EXPECT_EQ(push(3), (std::vector<std::string>{"2.31", "2.31", "2.04"})) << server.log();
    EXPECT_EQ(read_value("/5/0/3"), "2");
    std::string bytes_pushed;
    for (size_t i = 0; i < hex.size(); i += 2) bytes_pushed += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_TRUE(pulled(r, "/datatx/fota_zvapi_file", chip.tmp.path() + "/pushed") == bytes_pushed);

    // The state file: {tag LE32, length, value} records, tags in order.
    TempDir tmp("zv_lwm2m_fw_file");
    const std::string bytes = pulled(r, "/datatx/lwm2m/firmware_obj_pr", tmp.path() + "/firmware_obj_pr");
    std::vector<uint32_t> tags;
    for (size_t at = 0; at + 5 <= bytes.size();) {
        const auto u = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
        tags.push_back(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
        at += 5 + u(4);
    }
    // The protocols (8) follow: the application has set them.
    EXPECT_EQ(tags, (std::vector<uint32_t>{6, 1, 7, 3, 5, 9, 8})) << bytes.size();
    const json update = ask(server, {{"op", "execute"}, {"ep", ep}, {"path", "/5/0/2"}});
    EXPECT_EQ(update.value("code", ""), "2.04") << update.dump();
    // Nothing installs a lone pushed package: the application reports the
    // update failed (result 8) and forgets the package (state 0).
    std::string result;
    for (int waited = 0; waited <= 30000 && result != "8"; waited += 1000) {
        result = read_value("/5/0/5");
        if (result != "8") usleep(1000 * 1000);
    }
    EXPECT_EQ(result, "8") << r.output();
    EXPECT_EQ(read_value("/5/0/3"), "0");
}

// A pre-shared-key account through the DTLS relay: registered, and its
// Server instance read, over DTLS; the key goes to the sealed store, the
// Security object's file names it and holds none of it; the next boot
// connects from the stored key.
TEST(SystemLwm2mClient, APreSharedKeyAccountRegistersThroughTheDtlsRelayAndAgainFromTheStoredKey) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    const uint16_t relay_port = peer_process::free_port();
    // The key is the bytes of "secret" (73 65 63 72 65 74).
    peer_process::Child relay({DTLS_RELAY_BIN, "--port", std::to_string(relay_port), "--to",
                               "127.0.0.1:" + std::to_string(port), "--psk", "dev1:736563726574"});
    ASSERT_TRUE(relay.wait_for("listening", 10000)) << relay.out_text();
    ProvisionedRun chip("zv_lwm2m_psk");
    chip.boot("coaps://10.0.2.2:" + std::to_string(relay_port),
             R"({"n":"2","v":0},{"n":"3","sv":"dev1"},{"n":"5","sv":"secret"})");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    json reg = server.wait_event("registered", 90000);
    if (!reg.is_object()) r.wait_for("the rest of the output", 100);
    ASSERT_TRUE(reg.is_object()) << server.log() << relay.out_text() << r.output();
    EXPECT_NE(relay.out_text().find("session "), std::string::npos) << relay.out_text();
    // The Server object's instance read back over the session.
    server.command({{"op", "read"}, {"ep", reg.value("ep", "")}, {"path", "/1/0"}, {"accept", "tlv"}});
    const json read = server.wait_event("response", 30000);
    EXPECT_TRUE(read.is_object()) << server.log();
    EXPECT_EQ(read.value("code", ""), "2.05") << read.dump();
    // The Security object's file names the stored key and holds none of it.
    const std::string copy = chip.tmp.path() + "/security_obj_pr";
    const Ran pulled = run(diag_client(r, "pull /datatx/lwm2m/security_obj_pr " + copy));
    ASSERT_EQ(pulled.status, 0) << pulled.out;
    std::stringstream bytes;
    bytes << std::ifstream(copy, std::ios::binary).rdbuf();
    EXPECT_NE(bytes.str().find("101_psk.bin"), std::string::npos);
    EXPECT_EQ(bytes.str().find("secret"), std::string::npos);
    // The next life connects with the key from the store.
    const size_t sessions = relay.out_text().size();
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 3)) << r.output();
    const int64_t end = now_ms() + 90000;
    while (relay.out_text().find("session ", sessions) == std::string::npos && now_ms() < end) usleep(200 * 1000);
    EXPECT_NE(relay.out_text().find("session ", sessions), std::string::npos) << relay.out_text();
}

// A test CA made by openssl (EC keys): the relay's certificate (for the
// packet network's host address) and the device's, both signed by it, the
// device's pair and the CA as DER files, and a CA of nobody's as DER too.
bool make_test_pki(const std::string &dir) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script = "cd " + dir + " && printf 'subjectAltName=IP:10.0.2.2\\n' > san.ext";
    for (const char *ca : {"ca", "other"})
        script += " && openssl req -x509 " + ec + " -days 2 -subj /CN=" + ca + "-test-ca -keyout " + ca +
                  "_key.pem -out " + ca + ".pem";
    for (const char *n : {"relay", "dev"})
        script += std::string(" && openssl req ") + ec + " -subj /CN=" + n + " -keyout " + n + "_key.pem -out " + n +
                  ".csr && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca_key.pem -days 2 -CAcreateserial" +
                  " -extfile san.ext -out " + n + ".pem";
    script += " && openssl x509 -in dev.pem -outform der -out 101_cert.der"
              " && openssl pkey -in dev_key.pem -outform der -out 101_cert_key.der"
              " && openssl x509 -in ca.pem -outform der -out ca.der"
              " && openssl x509 -in other.pem -outform der -out other.der";
    return run(script + " 2>&1").status == 0;
}

// A certificate-mode account of server 101 behind the relay (which wants a
// client certificate of the test CA), with the device's pair and the CA
// list CA_DER pushed to "/datatx/ssl/" and every account validating its
// server with the CA list. The run and the relay are left to the caller.
struct CertificateRun {
    NodeServer server;
    ProvisionedRun chip{"zv_lwm2m_cert_mode"};
    std::unique_ptr<peer_process::Child> relay;
    void start(const char *ca_der) {
        ASSERT_FALSE(chip.tmp.path().empty());
        const std::string d = chip.tmp.path() + "/";
        ASSERT_TRUE(make_test_pki(chip.tmp.path())) << "openssl is needed";
        const int port = start_server(server);
        ASSERT_NE(port, 0) << server.log();
        const uint16_t relay_port = peer_process::free_port();
        relay = std::make_unique<peer_process::Child>(std::vector<std::string>{
            DTLS_RELAY_BIN, "--port", std::to_string(relay_port), "--to", "127.0.0.1:" + std::to_string(port),
            "--cert", d + "relay.pem", "--key", d + "relay_key.pem", "--ca", d + "ca.pem"});
        ASSERT_TRUE(relay->wait_for("listening", 10000)) << relay->out_text();
        chip.boot("coaps://10.0.2.2:" + std::to_string(relay_port), R"({"n":"2","v":2})", 60,
                  "{ENABLE_PSM=0;ROOTCA_SUPPORT_MODE=3;REG_RETRY_TIMEOUT=5;REG_RETRY_EXPONENT=2;"
                  "REG_RETRY_MAXTIMEOUT=20;}",
                  {{d + "101_cert.der", "/datatx/ssl/101_cert.der"},
                   {d + "101_cert_key.der", "/datatx/ssl/101_cert_key.der"},
                   {d + ca_der, "/datatx/ssl/lwm2m_ca_list.der"}});
    }
};

// Certificates from "/datatx/ssl/" with the test CA's list: registered
// through the relay, read over DTLS, and the three files are gone once the
// sealed store took them.
TEST(SystemLwm2mClient, ACertificateAccountRegistersThroughTheDtlsRelayAndItsFilesGoOnceStored) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    CertificateRun c;
    c.start("ca.der");
    if (HasFatalFailure()) return;
    ChipRunner &r = c.chip.r;
    const json reg = c.server.wait_event("registered", 90000);
    if (!reg.is_object()) r.wait_for("the rest of the output", 100);
    ASSERT_TRUE(reg.is_object()) << c.server.log() << c.relay->out_text() << r.output();
    EXPECT_NE(c.relay->out_text().find("session "), std::string::npos) << c.relay->out_text();
    c.server.command({{"op", "read"}, {"ep", reg.value("ep", "")}, {"path", "/3/0"}, {"accept", "tlv"}});
    const json read = c.server.wait_event("response", 30000);
    EXPECT_EQ(read.value("code", ""), "2.05") << c.server.log();
    const Ran listed = run(diag_client(r, "ls /datatx/ssl"));
    for (const char *name : {"101_cert.der", "101_cert_key.der", "lwm2m_ca_list.der"})
        EXPECT_EQ(listed.out.find(name), std::string::npos) << name << "\n" << listed.out;
}

// The CA list of another CA: the relay's certificate is not trusted, no
// connection is made and nothing registers; the registration is tried
// again after its retry time.
TEST(SystemLwm2mClient, ACertificateAccountWithTheCaListOfAnotherCaNeverConnectsAndRetries) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    CertificateRun c;
    c.start("other.der");
    if (HasFatalFailure()) return;
    ChipRunner &r = c.chip.r;
    // The module checks the relay's certificate once the handshake is done
    // and closes the connection; the registration is tried again after
    // REG_RETRY_TIMEOUT, with the same outcome.
    constexpr const char *kUntrusted = "The SSL certificate of the peer is not trusted";
    EXPECT_TRUE(r.wait_for(kUntrusted, 90000, 2)) << c.relay->out_text() << r.output();
    EXPECT_TRUE(r.wait_for("Registration retry for server 101 in 5 sec", 1000)) << r.output();
    bool registered = false;
    for (const json &e : c.server.events()) registered |= e.is_object() && e.value("event", "") == "registered";
    EXPECT_FALSE(registered) << c.server.log();
}

// dnsmasq on the host's loopback, answering "peer.test" with the packet
// network's host address (IPv4 only), stopped with the test.
struct NamesServer {
    explicit NamesServer(const std::string &dir) : pid(dir + "/dnsmasq.pid") {
        std::ofstream(dir + "/hosts") << "10.0.2.2 peer.test\n";
        const Ran started = run("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts=" + dir +
                                "/hosts --listen-address=127.0.0.1 --bind-interfaces --port=" + port +
                                " --local=/test/ --user=root --pid-file=" + pid);
        ok = started.status == 0;
        out = started.out;
    }
    ~NamesServer() {
        if (ok) run("kill $(cat " + pid + ")");
    }
    std::string pid, port = std::to_string(peer_process::free_port()), out;
    bool ok = false;
};

// A server named in its URI, with the client's call of the family given:
// the name is resolved through dnsmasq (the packet network's DNS server)
// over the server's call and the client registers. The run is returned
// for the caller's checks of its log.
void register_by_name(ProvisionedRun &chip, const std::string &ip_family, std::string *uri_port) {
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    *uri_port = std::to_string(port);
    ASSERT_FALSE(chip.tmp.path().empty());
    NamesServer names(chip.tmp.path());
    ASSERT_TRUE(names.ok) << names.out;
    chip.boot("coap://peer.test:" + *uri_port, R"({"n":"2","v":3})", 60,
              "{ENABLE_PSM=0;RETRY_TIMEOUT=5;IP_FAMILY=" + ip_family + ";}");
    if (::testing::Test::HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    EXPECT_EQ(r.control("dns 127.0.0.1:" + names.port + "\n", "modem.ctl"), "ok\n");
    const json reg = server.wait_event("registered", 90000);
    if (!reg.is_object()) r.wait_for("the rest of the output", 100);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    EXPECT_TRUE(r.wait_for("Created CoAP connection to peer.test : " + *uri_port + " for SSID[101]", 10000))
        << r.output();
}

TEST(SystemLwm2mClient, AServerNamedInItsUriIsResolvedOverItsCallAndRegisters) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    ProvisionedRun chip("zv_lwm2m_named");
    std::string port;
    register_by_name(chip, "v4", &port);
    if (HasFatalFailure()) return;
    // (The debug line shows the head of each log line.)
    EXPECT_TRUE(chip.r.wait_for("Trying DNS resolve for host[", 1000)) << chip.r.output();
    EXPECT_TRUE(chip.r.wait_for("LWM2M server URL [peer.test]", 1000)) << chip.r.output();
}

// A dual-IP server whose name has no IPv6 address: one attempt over the
// IPv6 call, then the IPv4 one connects.
TEST(SystemLwm2mClient, ADualIpServerWhoseNameHasNoIpv6AddressConnectsOverIpv4AfterOneAttempt) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    ProvisionedRun chip("zv_lwm2m_dual");
    std::string port;
    register_by_name(chip, "v4v6", &port);
    if (HasFatalFailure()) return;
    // (The debug line shows the head of each log line.)
    const std::string fallback = "Resolving host address peer.test : " + port + " for SSID[101]";
    EXPECT_TRUE(chip.r.wait_for(fallback, 1000)) << chip.r.output();
    EXPECT_FALSE(chip.r.wait_for(fallback, 100, 2)) << "one IPv6 attempt";
    EXPECT_TRUE(chip.r.wait_for("Dual-IP scenario IPv6 failed to connect", 1000)) << chip.r.output();
    EXPECT_TRUE(chip.r.wait_for("Found IP[10.0.2.15] associated with APN", 1000)) << chip.r.output();
}

// The network ends the client's call: the Device object's error codes take
// 7 (data-call error) and the call is started again. The socket of the
// server's connection went with the call, so the connection is made again
// though the address is the same, and an Update (plain UDP) tells the
// server, which then reads the 7 over it.
TEST(SystemLwm2mClient, ALostCallPutsSevenInTheErrorCodesAndIsStartedAgain) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_drop");
    // Awake all along: no sleep after a minute without activity.
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=600;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const json read_codes = {{"op", "read"}, {"ep", reg.value("ep", "")}, {"path", "/3/0/11"}, {"accept", "tlv"}};
    constexpr const char *kSeven = "\"integer\":\"7\"";
    const json before = ask(server, read_codes);
    EXPECT_EQ(before.value("code", ""), "2.05") << before.dump();
    EXPECT_EQ(before.dump().find(kSeven), std::string::npos) << before.dump();

    const size_t mark = r.output().size();
    EXPECT_EQ(r.control("pdn drop 0\n", "modem.ctl"), "ok\n");
    EXPECT_TRUE(r.wait_for("Data call associated with IPv4/NON_IP (2) failed", 60000)) << r.output();
    EXPECT_TRUE(r.wait_for("Primary IPv4/NON_IP (2) connected for SSID[101]", 60000)) << r.output();
    const std::string since = r.output().substr(mark);
    const size_t lost = since.find("Data call associated with IPv4/NON_IP (2) failed");
    ASSERT_NE(lost, std::string::npos);
    // The error code is written before the loss is handled.
    EXPECT_NE(since.rfind("value changed!", lost), std::string::npos) << since;
    EXPECT_EQ(since.find("Reporting the data call error failed"), std::string::npos) << since;
    EXPECT_NE(r.control("pdn\n", "modem.ctl").find("pdn 0 "), std::string::npos);
    // (The debug line's end is cut.)
    EXPECT_TRUE(r.wait_for("Profile/Address change for SSID[101]", 60000))
        << r.output().substr(mark);
    const json update = server.wait_event("updated", 90000);
    ASSERT_TRUE(update.is_object()) << server.log() << r.output().substr(mark);
    EXPECT_EQ(update.value("location", ""), reg.value("location", "")) << update.dump();
    const json after = ask(server, read_codes);
    EXPECT_EQ(after.value("code", ""), "2.05") << after.dump();
    EXPECT_NE(after.dump().find(kSeven), std::string::npos) << after.dump();
}

// A server writes a radio-off period of one minute into the cell network
// connectivity object: the client detaches from the packet service (its
// call goes with it) and, a minute later, attaches again; its call comes
// back and the server hears from it again. Slow: a real minute.
TEST(SystemLwm2mClient, ARadioOffPeriodDetachesTheModemAndAMinuteLaterTheClientIsBack) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_radio_off");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=600;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    auto cell = [&] { return r.control("cell\n", "modem.ctl"); };
    ASSERT_NE(cell().find("cell attached"), std::string::npos) << cell();

    const size_t mark = r.output().size();
    const json off = ask(server, {{"op", "write"}, {"ep", reg.value("ep", "")}, {"path", "/10/0"}, {"format", "tlv"},
                                  {"value", json::array({{{"id", 1}, {"type", "integer"}, {"value", "1"}}})}});
    EXPECT_EQ(off.value("code", ""), "2.04") << off.dump();
    ASSERT_TRUE(r.wait_for("Detaching for 1 minute", 30000)) << r.output().substr(mark);
    const int64_t detached = now_ms();
    EXPECT_NE(cell().find("cell detached"), std::string::npos) << cell();
    ASSERT_TRUE(r.wait_for("Packet service attach requested", 120000)) << r.output().substr(mark);
    EXPECT_GE(now_ms() - detached, 55000);
    EXPECT_NE(cell().find("cell attached"), std::string::npos) << cell();
    // The call back, the server's connection is made again over it and the
    // server hears from the client (an Update, or a Register).
    EXPECT_TRUE(r.wait_for("Profile/Address change for SSID[101]", 120000)) << r.output().substr(mark);
    bool heard = false;
    for (int waited = 0; waited <= 120000 && !heard; waited += 200) {
        for (const json &e : server.events())
            if (e.is_object() && (e.value("event", "") == "updated" || e.value("event", "") == "registered"))
                heard = true;
        if (!heard) usleep(200 * 1000);
    }
    EXPECT_TRUE(heard) << server.log() << r.output().substr(mark);
}

// The modem brings the client's call back with another address: the
// connection to the pre-shared-key server is made again from it and, with
// REG_UPDATE_ON_RECONNECT 1, an Update goes out over a new DTLS session,
// after which the server reads the client again.
TEST(SystemLwm2mClient, ACallBackWithAnotherAddressReconnectsItsServerAndSendsAnUpdate) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    const uint16_t relay_port = peer_process::free_port();
    peer_process::Child relay({DTLS_RELAY_BIN, "--port", std::to_string(relay_port), "--to",
                               "127.0.0.1:" + std::to_string(port), "--psk", "dev1:736563726574"});
    ASSERT_TRUE(relay.wait_for("listening", 10000)) << relay.out_text();
    ProvisionedRun chip("zv_lwm2m_readdress");
    chip.boot("coaps://10.0.2.2:" + std::to_string(relay_port),
              R"({"n":"2","v":0},{"n":"3","sv":"dev1"},{"n":"5","sv":"secret"})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=600;REG_UPDATE_ON_RECONNECT=1;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << relay.out_text() << r.output();
    // The client itself registered (the server's answer reached it): a
    // client whose call drops while its Register waits for the answer
    // registers again after it, rather than sending an Update.
    ASSERT_TRUE(r.wait_for("targetP->status: STATE_REGISTERED", 30000)) << server.log() << r.output();
    EXPECT_NE(r.control("pdn\n", "modem.ctl").find(" 10.0.2.15 tx "), std::string::npos);

    const size_t mark = r.output().size(), sessions = relay.out_text().size();
    EXPECT_EQ(r.control("pdn address 0 10.0.2.16\n", "modem.ctl"),
              "link 0 dropped: its calls come back as 10.0.2.16\nok\n");
    // (The debug lines' ends are cut.)
    EXPECT_TRUE(r.wait_for("Profile/Address change for SSID[101]", 90000)) << r.output().substr(mark);
    EXPECT_TRUE(r.wait_for("Sending the register update for SSID[", 30000)) << r.output().substr(mark);
    const json update = server.wait_event("updated", 90000);
    ASSERT_TRUE(update.is_object()) << server.log() << r.output().substr(mark);
    EXPECT_EQ(update.value("location", ""), reg.value("location", "")) << update.dump();
    EXPECT_NE(relay.out_text().find("session ", sessions), std::string::npos) << relay.out_text();
    // The connection was made from the new address.
    EXPECT_NE(r.output().find("Found IP[10.0.2.16]", mark), std::string::npos) << r.output().substr(mark);
    EXPECT_NE(r.control("pdn\n", "modem.ctl").find(" 10.0.2.16 tx "), std::string::npos);
    const json read = ask(server, {{"op", "read"}, {"ep", reg.value("ep", "")}, {"path", "/3/0"}, {"accept", "tlv"}});
    EXPECT_EQ(read.value("code", ""), "2.05") << read.dump();
}

// After a restart of the chip, by the server's Execute of Reboot and by a
// restart of the modem, the client's call comes back and, from its new
// source port, the client tells the server at once: an Update (or a
// Register) within 5 s of the call being up, not when its lifetime of ten
// minutes nears its end.
TEST(SystemLwm2mClient, AfterARebootOrAModemRestartTheServerHearsFromTheClientWithinFiveSecondsOfItsCall) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_back");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=600;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string ep = reg.value("ep", "");
    ASSERT_TRUE(r.wait_for("targetP->status: STATE_REGISTERED", 30000)) << server.log() << r.output();
    // (as the call comes up at a start, "APN connected", or again later)
    constexpr const char *kCallUp = "connected for SSID[101]";
    struct Case {
        const char *what;
        std::function<void()> restart;
    } cases[] = {
        {"Execute of /3/0/4",
         [&] {
             const json reboot = ask(server, {{"op", "execute"}, {"ep", ep}, {"path", "/3/0/4"}});
             EXPECT_EQ(reboot.value("code", ""), "2.04") << reboot.dump();
         }},
        {"modem restart", [&] { EXPECT_EQ(r.control("ssr restart\n", "modem.ctl"), "ok\n"); }},
    };
    for (const Case &c : cases) {
        const size_t restarts = system_test::count(r.output(), "; restarting");
        const size_t calls = system_test::count(r.output(), kCallUp);
        server.events();
        c.restart();
        ASSERT_TRUE(r.wait_for("; restarting", kBootBoundMs, restarts + 1)) << c.what << "\n" << r.output();
        ASSERT_TRUE(r.wait_for(kCallUp, 90000, calls + 1)) << c.what << "\n" << r.output();
        const int64_t up = now_ms();
        json back;
        for (int64_t waited = 0; waited <= 5000 && back.is_null(); waited = now_ms() - up) {
            for (const json &e : server.events()) {
                const std::string ev = e.is_object() ? e.value("event", "") : "";
                if (back.is_null() && (ev == "updated" || ev == "registered")) back = e;
            }
            usleep(20 * 1000);
        }
        ASSERT_TRUE(back.is_object()) << c.what << ": nothing within 5 s of the call\n"
                                      << server.log() << r.output();
        if (back.value("event", "") == "updated") {
            EXPECT_EQ(back.value("location", ""), reg.value("location", "")) << back.dump();
        }
        // the server reaches the client at its new address
        const json read = ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/3/0/0"}, {"accept", "text"}});
        EXPECT_EQ(read.value("code", ""), "2.05") << c.what << ": " << read.dump();
    }
    EXPECT_EQ(server.log().find("codec-error"), std::string::npos) << server.log();
}

// An APN profile instance of object 11 with the name "p", the APN, no
// authentication and IPv4.
json apn_profile(const std::string &apn) {
    return json::array({{{"id", 0},
                         {"resources", json::array({{{"id", 0}, {"type", "string"}, {"value", "p"}},
                                                    {{"id", 1}, {"type", "string"}, {"value", apn}},
                                                    {{"id", 4}, {"type", "integer"}, {"value", "3"}},
                                                    {{"id", 24}, {"type", "integer"}, {"value", "1"}}})}}});
}

// The APN profile object's server requests reach the modem's profile table
// before they are answered: a Create the modem refuses answers 4.00 and
// leaves no instance; one it takes answers 2.01 with the profile listed; an
// APN written while the modem takes 1.5 s to add it is answered 2.04 only
// then, the profile listed; a disable is answered 2.04 before the modem is
// asked, and when the modem refuses the modify nothing more is sent.
TEST(SystemLwm2mClient, ApnProfileRequestsReachTheModemsTableBeforeTheServerIsAnswered) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_profiles");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600, "{ENABLE_PSM=0;ACK_TIMEOUT=600;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string ep = reg.value("ep", "");
    auto modem = [&](const std::string &line) { return r.control(line + "\n", "modem.ctl"); };
    auto listed = [&](const std::string &apn) { return modem("profile").find(" " + apn + " ") != std::string::npos; };
    auto create = [&](const std::string &apn) {
        return ask(server, {{"op", "create"}, {"ep", ep}, {"path", "/11"}, {"format", "tlv"}, {"value", apn_profile(apn)}});
    };
    auto write = [&](const json &resource) {
        server.command({{"op", "write"}, {"ep", ep}, {"path", "/11/0"}, {"format", "tlv"}, {"value", json::array({resource})}});
    };

    EXPECT_EQ(modem("service 1 fail 0xED 3"), "service 1 fail 237 3\nok\n");
    EXPECT_EQ(create("apn.none").value("code", ""), "4.00") << server.log();
    EXPECT_EQ(ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/11/0"}, {"accept", "tlv"}}).value("code", ""), "4.04");
    EXPECT_FALSE(listed("apn.none")) << modem("profile");
    modem("service 1 fail 0xED 0");
    EXPECT_EQ(create("apn.test").value("code", ""), "2.01") << server.log() << r.output();
    EXPECT_TRUE(listed("apn.test")) << modem("profile");

    EXPECT_EQ(modem("service 1 delay 0xED 1500"), "service 1 delay 237 1500\nok\n");
    int64_t asked = now_ms();
    write({{"id", 1}, {"type", "string"}, {"value", "apn.two"}});
    const json written = or_empty(server.wait_event("response", 30000));
    EXPECT_EQ(written.value("code", ""), "2.04") << written.dump() << r.output();
    EXPECT_GE(now_ms() - asked, 1200);
    EXPECT_TRUE(listed("apn.two")) << modem("profile");
    modem("service 1 delay 0xED 0");

    // Three profile actions so far (their debug lines may lag the answers).
    constexpr const char *kResult = "Profile action result ";
    ASSERT_TRUE(r.wait_for(kResult, 30000, 3)) << r.output();
    EXPECT_EQ(modem("service 1 fail 0xEE 3"), "service 1 fail 238 3\nok\n");
    EXPECT_EQ(modem("service 1 delay 0xEE 1500"), "service 1 delay 238 1500\nok\n");
    asked = now_ms();
    write({{"id", 3}, {"type", "boolean"}, {"value", false}});
    const json disabled = or_empty(server.wait_event("response", 30000));
    EXPECT_EQ(disabled.value("code", ""), "2.04") << disabled.dump();
    EXPECT_LT(now_ms() - asked, 1500);
    // The modify's refusal comes later and sends nothing.
    ASSERT_TRUE(r.wait_for(kResult, 30000, 4)) << r.output();
    const std::string out = r.output();
    size_t fourth = 0;
    for (int k = 0; k < 4; k++) fourth = out.find(kResult, k == 0 ? 0 : fourth + 1);
    EXPECT_NE(out.compare(fourth + std::strlen(kResult), 1, "0"), 0) << out.substr(fourth, 80);
    r.pump(2000);
    for (const json &e : server.events()) {
        if (e.is_object()) {
            EXPECT_NE(e.value("event", ""), "response") << e.dump();
        }
    }
}

// A 1.1 server linked to an APN profile: six calls of its APN (the one
// made again when the link changed the profile, then five lost and started
// again) leave the newest five in the profile's history, at positions 0 to
// 4, with CONNECTION_COUNT 5.
TEST(SystemLwm2mClient, SixCallsOfALinkedProfileLeaveTheNewestFiveInItsHistory) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_six_calls");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=600;VERSION=1.1;CONNECTION_COUNT=5;APN=internet;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    EXPECT_EQ(reg.value("lwm2m", ""), "1.1") << reg.dump();
    const std::string ep = reg.value("ep", "");
    const json created =
        ask(server, {{"op", "create"}, {"ep", ep}, {"path", "/11"}, {"format", "tlv"}, {"value", apn_profile("internet")}});
    ASSERT_EQ(created.value("code", ""), "2.01") << created.dump() << r.output();
    const json linked = ask(server, {{"op", "write"}, {"ep", ep}, {"path", "/1/0"}, {"format", "tlv"},
                                     {"value", json::array({{{"id", 10}, {"type", "objlink"}, {"value", "11:0"}}})}});
    ASSERT_EQ(linked.value("code", ""), "2.04") << linked.dump();

    // Each loss is handled before the next: the call is up again first
    // (the first one made again with the linked profile), at once each
    // time (a call that connected waits for no retry interval, 30 s here).
    constexpr const char *kBack = "connected for SSID[101]";
    for (int k = 0; k < 6; k++) {
        const std::string out = r.output();
        size_t backs = 0;
        for (size_t at = out.find(kBack); at != std::string::npos; at = out.find(kBack, at + 1)) backs++;
        const int64_t dropped = now_ms();
        ASSERT_EQ(r.control("pdn drop 0\n", "modem.ctl"), "ok\n") << k;
        ASSERT_TRUE(r.wait_for(kBack, 90000, backs + 1)) << k << r.output().substr(out.size());
        EXPECT_LT(now_ms() - dropped, 20000) << k << r.output().substr(out.size());
    }
    // (The debug line's end is cut.)
    EXPECT_NE(r.output().find("Profile of SSID[101] changed - making"), std::string::npos) << r.output();
    const json history =
        ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/11/0/9"}, {"accept", "tlv"}});
    ASSERT_EQ(history.value("code", ""), "2.05") << history.dump();
    const std::string text = history.dump();
    for (int position = 0; position < 5; position++)
        EXPECT_NE(text.find("\"id\":" + std::to_string(position) + ","), std::string::npos) << position << text;
    EXPECT_EQ(text.find("\"id\":5,"), std::string::npos) << text;
}

// The connectivity statistics over the client's call: before a Start Tx
// Data reads 0; after a Start with a collection period of 60 s, 10 KB
// echoed by socat (datagrams of 1 KB from the image's stack over the same
// link) give Tx and Rx Data of at least 10 (KB); once the period has ended
// they hold while traffic goes on.
TEST(SystemLwm2mClient, TheStatisticsObjectCountsTheCallsTrafficUntilItsPeriodEnds) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_stats");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600, "{ENABLE_PSM=0;ACK_TIMEOUT=600;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string ep = reg.value("ep", "");
    auto read_kb = [&](const char *path) {
        const json v = ask(server, {{"op", "read"}, {"ep", ep}, {"path", path}, {"accept", "text"}});
        EXPECT_EQ(v.value("code", ""), "2.05") << v.dump();
        return v.contains("values") && v["values"].is_string() ? std::atoi(v["values"].get<std::string>().c_str()) : -1;
    };
    const std::string echo_port = std::to_string(peer_process::free_port()), kb(1000, 'k');
    auto echo_kb = [&](int n) {
        for (int i = 0; i < n; i++) {
            const std::string answer = system_test::udp_echo_round_trip(r, echo_port, kb);
            ASSERT_EQ(answer.rfind("1000 bytes from 10.0.2.2:" + echo_port + ": ", 0), 0u) << answer;
        }
    };
    EXPECT_EQ(read_kb("/7/0/2"), 0);
    const json period = ask(server, {{"op", "write"}, {"ep", ep}, {"path", "/7/0"}, {"format", "tlv"},
                                     {"value", json::array({{{"id", 8}, {"type", "integer"}, {"value", "60"}}})}});
    EXPECT_EQ(period.value("code", ""), "2.04") << period.dump();
    const json start = ask(server, {{"op", "execute"}, {"ep", ep}, {"path", "/7/0/6"}});
    ASSERT_EQ(start.value("code", ""), "2.04") << start.dump();
    const int64_t started = now_ms();
    echo_kb(10);
    if (HasFatalFailure()) return;
    const int tx = read_kb("/7/0/2"), rx = read_kb("/7/0/3");
    EXPECT_GE(tx, 10);
    EXPECT_GE(rx, 10);
    // Past the period: the counters hold what the last read before its end
    // saw, whatever goes over the call meanwhile.
    while (now_ms() < started + 62000) r.pump(500);
    echo_kb(3);
    if (HasFatalFailure()) return;
    EXPECT_EQ(read_kb("/7/0/2"), tx);
    EXPECT_EQ(read_kb("/7/0/3"), rx);
    EXPECT_TRUE(r.wait_for("collectDataStopped is true", 10000));
    EXPECT_NE(r.control("pdn\n", "modem.ctl").find("pdn 0 "), std::string::npos);
}

// The texts of a multiple resource in a TLV answer, by instance id (empty
// when the answer has no such resource).
std::map<int, std::string> resource_texts(const json &answer, int id) {
    std::map<int, std::string> out;
    if (!answer.contains("values") || !answer["values"].is_array()) return out;
    for (const json &node : answer["values"]) {
        if (!node.is_object() || node.value("id", -1) != id || !node.contains("instances")) continue;
        for (const json &i : node["instances"])
            if (i.is_object() && i.contains("as") && i["as"].contains("string"))
                out[i.value("id", -1)] = i["as"]["string"].get<std::string>();
    }
    return out;
}

// The Connectivity Monitoring object of a client registered over the call
// of its configured APN: the server's read of /4/0 lists that APN (7), the
// call's address (4, the modem's 10.0.2.15) and its router (5, the packet
// network's gateway 10.0.2.2), each as the first entry of its list.
TEST(SystemLwm2mClient, TheConnectivityMonitoringObjectListsTheApnAndAddressesOfItsCall) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_connmon");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})", 600,
              "{ENABLE_PSM=0;ACK_TIMEOUT=600;APN=internet;}");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string pdn = r.control("pdn\n", "modem.ctl");
    ASSERT_NE(pdn.find(" 10.0.2.15 tx "), std::string::npos) << pdn;
    const json read = ask(server, {{"op", "read"}, {"ep", reg.value("ep", "")}, {"path", "/4/0"}, {"accept", "tlv"}});
    ASSERT_EQ(read.value("code", ""), "2.05") << read.dump();
    using Texts = std::map<int, std::string>;
    EXPECT_EQ(resource_texts(read, 7), (Texts{{0, "internet"}})) << read.dump();
    EXPECT_EQ(resource_texts(read, 4), (Texts{{0, "10.0.2.15"}})) << read.dump();
    EXPECT_EQ(resource_texts(read, 5), (Texts{{0, "10.0.2.2"}})) << read.dump();
    EXPECT_EQ(server.log().find("codec-error"), std::string::npos) << server.log();
}

// The first Update (or Register) from now on whose object links (empty
// text: none sent) satisfy the check; empty when none came within the
// bound. The chip's output and
// the console are read meanwhile.
template <typename Wanted>
json next_update(NodeServer &server, ChipRunner &r, Console &con, Wanted wanted, int bound_ms = 90000) {
    const int64_t deadline = now_ms() + bound_ms;
    do {
        for (const json &e : server.events()) {
            if (!e.is_object()) continue;
            const std::string ev = e.value("event", "");
            if ((ev == "updated" || ev == "registered") && wanted(e.contains("objects") ? e["objects"].dump() : ""))
                return e;
        }
        con.type(r, "", "\x01", 50);
    } while (now_ms() < deadline);
    return json::object();
}

std::string apn_record(uint16_t instance, uint8_t valid) {
    const char r[] = {11, 0, char(instance), char(instance >> 8), char(valid), 0};
    return std::string(r, 6);
}

// The APN-profile stub of the console group "LWM2M_Stub_v2" on a
// registered client: instances 3 and 1 created from the console, the first
// create's Update carrying </11/3>, the second's both links, their records
// on the flash (3 first); after a restart the stub creates both again, 1
// first, for the server to read; the server's Delete of /11/1 marks its
// record deleted and the Update after it lists only 3, and after the next
// restart only 3 comes back.
TEST(SystemLwm2mClient, TheApnStubsProfilesComeBackAfterARestartAndAServersDeleteMarksItsRecord) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    NodeServer server;
    const int port = start_server(server);
    ASSERT_NE(port, 0) << server.log();
    ProvisionedRun chip("zv_lwm2m_stub");
    chip.boot("coap://10.0.2.2:" + std::to_string(port), R"({"n":"2","v":3})");
    if (HasFatalFailure()) return;
    ChipRunner &r = chip.r;
    const json reg = server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << server.log() << r.output();
    const std::string ep = reg.value("ep", ""), file = "/datatx/lwm2m/apn_conn_obj_app_pr",
                      copy = chip.tmp.path() + "/apn_records";
    auto lists = [](bool three, bool one) {
        return [=](const std::string &links) {
            return (links.find("/11/3") != std::string::npos) == three &&
                   (links.find("/11/1") != std::string::npos) == one;
        };
    };
    auto start_stub = [&](Console &con) {
        ASSERT_TRUE(con.type(r, "blv\r", "BLV_Shell> ")) << con.said;
        ASSERT_TRUE(con.type(r, "LWM2M_Stub_v2\r", "BLV_Shell/LWM2M_Stub_v2> ")) << con.said;
        // The demo tasks may not have started yet (a row for a task not
        // started is dropped): typed again until one answers.
        bool started = false;
        for (int i = 0; i < 12 && !started; ++i)
            started = con.type(r, "apninfo_app_start\r", "Successfully processed the command on App 0", 5000);
        ASSERT_TRUE(started) << con.said;
    };
    {
        Console con(r.dir() + "/tty/uart3");
        start_stub(con);
        if (HasFatalFailure()) return;
        server.events();
        ASSERT_TRUE(con.type(r, "apninfo_create 3\r", "[APN CONN]INSTANCE CREATED SUCCESSFULLY")) << con.said;
        // The create's Update carries the new instance's link.
        EXPECT_FALSE(next_update(server, r, con, lists(true, false)).empty()) << server.log();
        ASSERT_TRUE(con.type(r, "apninfo_create 1\r", "[APN CONN]INSTANCE CREATED SUCCESSFULLY")) << con.said;
        // The second create's Update carries both links.
        EXPECT_FALSE(next_update(server, r, con, lists(true, true)).empty()) << server.log();
        EXPECT_EQ(pulled(r, file, copy), apn_record(3, 1) + apn_record(1, 1));
    }
    auto restart = [&] {
        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for("; restarting", kBootBoundMs)) << r.output();
    };
    size_t boots = 2;
    restart();
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, ++boots)) << r.output();
    {
        Console con(r.dir() + "/tty/uart3");
        server.events();
        start_stub(con);
        if (HasFatalFailure()) return;
        // The stub creates the stored instances in ascending id order (the
        // client, which keeps its own APN profiles, may hold them already).
        auto created = [&](int id) {
            const std::string n = std::to_string(id);
            return std::min(con.said.find("Object instance [" + n + "] created"),
                            con.said.find("Object instance ID[" + n + "] already exists for object ID[11]"));
        };
        for (int i = 0; i < 100 && created(3) == std::string::npos; ++i) con.type(r, "", "\x01", 200);
        EXPECT_LT(created(1), created(3)) << con.said;
        // The server reaches the restarted client once it has heard from it.
        EXPECT_FALSE(next_update(server, r, con, [](const std::string &) { return true; }, 180000).empty());
        for (const char *path : {"/11/1", "/11/3"})
            EXPECT_EQ(ask(server, {{"op", "read"}, {"ep", ep}, {"path", path}, {"accept", "tlv"}}).value("code", ""), "2.05")
                << path << con.said;
        // The Update after the Delete lists the profile left, not the
        // deleted one.
        const auto [deleted, update] =
            ask_then_update(server, {{"op", "delete"}, {"ep", ep}, {"path", "/11/1"}}, [&](const json &e) {
                return e.contains("objects") && lists(true, false)(e["objects"].dump());
            });
        EXPECT_EQ(deleted.value("code", ""), "2.02") << deleted.dump();
        EXPECT_FALSE(update.empty()) << server.log();
        std::string records;
        for (int i = 0; i < 50 && records != apn_record(3, 1) + apn_record(1, 0); ++i) {
            records = pulled(r, file, copy);
            r.pump(200);
        }
        EXPECT_EQ(records, apn_record(3, 1) + apn_record(1, 0)) << con.said;
    }
    restart();
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, ++boots)) << r.output();
    Console con(r.dir() + "/tty/uart3");
    server.events();
    start_stub(con);
    if (HasFatalFailure()) return;
    // The client restores its profiles before it registers again: its
    // Updates carry no links while they stay as the last one listed them.
    EXPECT_FALSE(next_update(server, r, con, [](const std::string &) { return true; }, 180000).empty());
    EXPECT_EQ(ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/11/3"}, {"accept", "tlv"}}).value("code", ""), "2.05")
        << con.said;
    EXPECT_EQ(ask(server, {{"op", "read"}, {"ep", ep}, {"path", "/11/1"}, {"accept", "tlv"}}).value("code", ""), "4.04")
        << con.said;
    EXPECT_EQ(pulled(r, file, copy), apn_record(3, 1) + apn_record(1, 0));
}

}  // namespace
