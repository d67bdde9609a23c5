// Cell-based positions from the network as a new user tries them: the test
// server (tests/peers/wpn_server) over TLS on the host's loopback port 443,
// named by dnsmasq, its CA pushed to the module with diag_client; the
// terrestrial adapter made from the control socket answers the modem's
// event 84 with the modem's cells, and the engine gets the server's
// position. A server whose certificate names another host ends with 6.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "host_files.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::Ran;
using system_test::run;

constexpr int kBoundMs = 90000;   // bounds only: a stuck run fails, never waits for ever
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

bool poll(const std::function<bool()> &done, int bound_ms = kBoundMs) {
    for (int waited = 0; waited < bound_ms; waited += 200) {
        if (done()) return true;
        usleep(200 * 1000);
    }
    return false;
}

// One CA and two server certificates it signed: srv for wpn.test, other
// for another name. RSA: the client offers only RSA key exchange.
bool make_certs(const std::string &d) {
    const std::string req = "openssl req -newkey rsa:2048 -nodes ";
    const std::string sign = "openssl x509 -req -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 ";
    const std::string cmd =
        "cd " + d + " && printf 'subjectAltName=DNS:wpn.test\\n' > srv.ext && " +
        "printf 'subjectAltName=DNS:other.test\\n' > other.ext && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 60 -subj /CN=zv-wpn-test-ca && " +
        req + "-keyout srv.key -out srv.csr -subj /CN=wpn.test && " + sign +
        "-in srv.csr -out srv.pem -extfile srv.ext && " + req + "-keyout other.key -out other.csr -subj /CN=other.test && " +
        sign + "-in other.csr -out other.pem -extfile other.ext";
    return run("(" + cmd + ") >/dev/null 2>&1").status == 0;
}

// The test server on 127.0.0.1:443 with this certificate, until destroyed.
// The port is the one the client uses: while another run holds it, the
// server is started again until it listens (within a bound).
struct WpnServer {
    std::string d, cert;
    pid_t pid = -1;
    WpnServer(std::string dir, std::string name) : d(std::move(dir)), cert(std::move(name)) { spawn(); }
    void spawn() {
        pid = fork();
        if (pid == 0) {
            const int out = open((d + "/server." + cert + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl("/usr/bin/python3", "python3", WPN_SERVER_SCRIPT, "serve", "--port", "443", "--cert",
                  (d + "/" + cert + ".pem").c_str(), "--key", (d + "/" + cert + ".key").c_str(), "--responses",
                  (d + "/responses.json").c_str(), "--log", (d + "/requests.log").c_str(), "--ready",
                  (d + "/ready." + cert).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    bool ready() {
        return poll([&] {
            if (access((d + "/ready." + cert).c_str(), F_OK) == 0) return true;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) spawn();   // the port was taken
            return false;
        }, 60000);
    }
    ~WpnServer() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

TEST(Wpn, TheModemsCellsReachTheTestServerOn443AndItsPositionTheEngine) {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    TempDir dir("zv_wpn");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    ASSERT_TRUE(make_certs(d)) << "openssl made no certificates";
    std::ofstream(d + "/responses.json")
        << R"([{"http": 200, "body": {"serving_position": {"id4": 99, "position": {"lat": -33.5, "lon": 151.25,)"
        << R"( "hor_unc_code": 34, "alt": 200, "alt_unc": 5}}}}])";
    std::ofstream(d + "/hosts") << "10.0.2.2 wpn.test\n";
    std::ofstream(d + "/location.conf") << "WPN_URL = https://wpn.test/\n";
    const std::string dns_port = std::to_string(zv_test_port_base() + 4);

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_location_wpn"));
    ASSERT_TRUE(chip.wait_for(kBooted, kBoundMs)) << chip.output();
    const Ran dnsmasq =
        run(chip, "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts=" + d +
                      "/hosts --listen-address=127.0.0.1 --bind-interfaces --port=" + dns_port +
                      " --local=/test/ --user=root --log-queries --log-facility=" + d + "/dns.log --pid-file=" + d +
                      "/dnsmasq.pid");
    ASSERT_EQ(dnsmasq.status, 0) << dnsmasq.out;
    struct Dnsmasq {
        std::string pid_file;
        ~Dnsmasq() { run("kill $(cat " + pid_file + ")"); }
    } dns{d + "/dnsmasq.pid"};
    EXPECT_EQ(chip.control("dns 127.0.0.1:" + dns_port + "\n", "modem.ctl"), "ok\n");

    // The CA list and the server's URL, pushed as a user would.
    ASSERT_TRUE(system_test::files_answering(chip));
    for (const char *folder : {"/location", "/location/security", "/location/security/cacerts"})
        run(diag_client(chip, std::string("mkdir ") + folder));
    Ran pushed = run(diag_client(chip, "push " + d + "/ca.pem /location/security/cacerts/wpn_ca_list.bin"));
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    pushed = run(diag_client(chip, "push " + d + "/location.conf /location/location.conf"));
    ASSERT_EQ(pushed.status, 0) << pushed.out;

    EXPECT_EQ(chip.control("loc wpn\n"), "wpn adapter made\nok\n");
    EXPECT_EQ(chip.control("loc cells 7,262,1,4001,99\n", "modem.ctl").rfind("error", 0), std::string::npos);

    std::string state;
    {
        WpnServer server(d, "srv");
        ASSERT_TRUE(server.ready()) << "the test server is not listening on 127.0.0.1:443: "
                                            << system_test::slurp(d + "/server.srv.out");
        // Once the adapter's registration reached the modem, its request goes.
        ASSERT_TRUE(poll([&] { return chip.control("loc ind 84 GEO-1.0\n", "modem.ctl").rfind("error", 0) != 0; }))
            << chip.control("loc\n", "modem.ctl");
        EXPECT_TRUE(poll([&] {
            state = chip.control("loc\n", "modem.ctl");
            return state.find("wpn result status") != std::string::npos;
        })) << state;
    }
    EXPECT_NE(state.find("wpn result status 0, 1 cells"), std::string::npos) << state << chip.output();
    const size_t cell = state.find("wpn cell 0: 7,262,1,4001,99 lat ");
    ASSERT_NE(cell, std::string::npos) << state;
    double lat = 0, lon = 0;
    ASSERT_EQ(sscanf(state.c_str() + cell, "wpn cell 0: 7,262,1,4001,99 lat %lf lon %lf", &lat, &lon), 2) << state;
    // Within a step of the 24-bit fields: 180 and 360 degrees / 2^24.
    EXPECT_NEAR(lat, -33.5, 180.0 / (1 << 24));
    EXPECT_NEAR(lon, 151.25, 360.0 / (1 << 24));
    // The server's own decoder read the modem's cell.
    std::vector<std::string> seen = lines_of(d + "/requests.log");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("\"air\": 7"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\"id1\": 262"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("\"id4\": 99"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("\"error\""), std::string::npos) << seen[0];
    EXPECT_NE(system_test::slurp(d + "/dns.log").find("query[A] wpn.test"), std::string::npos);

    // A certificate of the same CA for another name: the handshake fails,
    // twice, and the engine gets 6; the server never sees a request.
    {
        WpnServer server(d, "other");
        ASSERT_TRUE(server.ready()) << system_test::slurp(d + "/server.other.out");
        ASSERT_NE(chip.control("loc ind 84 GEO-1.0\n", "modem.ctl").rfind("error", 0), 0u);
        EXPECT_TRUE(poll([&] {
            state = chip.control("loc\n", "modem.ctl");
            return state.find("wpn result status 6") != std::string::npos;
        })) << state << chip.output();
    }
    seen = lines_of(d + "/requests.log");
    EXPECT_EQ(seen.size(), 1u);
    // The connection failed twice: once more with a fresh TLS object (the
    // log may reach the output after the modem got the result).
    const auto failures = [&] {
        const std::string out = chip.output();
        size_t n = 0;
        for (size_t at = 0; (at = out.find("Http connect failure", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_TRUE(poll([&] { return failures() >= 2; }, 20000)) << chip.output();
    EXPECT_EQ(failures(), 2u);
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
