// The "regression" group as a tester runs it at the live console
// (regression_session.py, python3-pexpect on debug UART 1): the network
// rows against socat echo servers on the host's loopback and dnsmasq naming
// the test server, the loopback rows on a board with and without the
// pin 8 to pin 9 wire and the application UART's loop, the connection
// manager's and location rows on user boots, and the console line handed
// to the module and back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "gpx_track_file.h"
#include "temp_dir.h"
#include "udp_echo.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

constexpr int kUdpPort = 5566, kTcpPort = 5577;
constexpr char kNoCanBoard[] = "bid=KORVEX-512_SA_noCAN_BLE";

// A host program started for the test and stopped with it.
class Peer {
public:
    explicit Peer(const std::vector<std::string> &argv) {
        pid_ = fork();
        if (pid_ != 0) return;
        // A group of its own, stopped whole (socat's children too), and no
        // hold on the test's output.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ~Peer() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

private:
    pid_t pid_ = -1;
};

// Runs the session script in mode on a chip started with more; every
// expected line must be among its PASS lines.
// With powers_off, the session ends with a power-off.
void run_session(const char *prefix, const std::vector<std::string> &more, const std::string &mode,
                 const std::vector<const char *> &passes, bool powers_off = false) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start(prefix, more));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    const system_test::Ran ran = system_test::run(
        chip, std::string("python3 ") + REGRESSION_SCRIPT + " " + chip.dir() + "/tty/uart3 " + mode);
    EXPECT_EQ(ran.status, 0) << ran.out;
    for (const char *pass : passes) EXPECT_NE(ran.out.find(std::string("PASS ") + pass), std::string::npos) << pass;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    if (powers_off) {
        EXPECT_TRUE(chip.wait_for("chip power off\n", kBootBoundMs)) << chip.output();
        EXPECT_TRUE(chip.drain(kStopBoundMs));
    }
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

TEST(SystemRegression, NetworkRowsAgainstTheTestServer) {
    if (access("/usr/bin/socat", X_OK) != 0 || access("/usr/sbin/dnsmasq", X_OK) != 0)
        GTEST_SKIP() << "socat or dnsmasq is not installed (scripts/setup installs them)";
    TempDir dns_dir("zv_reg_dns");
    ASSERT_FALSE(dns_dir.path().empty());
    std::ofstream(dns_dir.path() + "/hosts") << "10.0.2.2 regression.test\n";
    const std::string dns_port = std::to_string(zv_test_port_base());
    Peer udp({"socat", "UDP4-LISTEN:" + std::to_string(kUdpPort) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    Peer tcp({"socat", "TCP4-LISTEN:" + std::to_string(kTcpPort) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    Peer dns({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
              "--addn-hosts=" + dns_dir.path() + "/hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
              "--port=" + dns_port, "--local=/test/", "--user=root"});
    ASSERT_TRUE(system_test::bound_on_loopback("/proc/net/udp", kUdpPort, 10000));
    ASSERT_TRUE(system_test::bound_on_loopback("/proc/net/tcp", kTcpPort, 10000));
    ASSERT_TRUE(system_test::bound_on_loopback("/proc/net/udp", std::stoi(dns_port), 10000));
    run_session("zv_reg_net", {}, "net " + dns_port,
                {"cm_get_ip_address without an address", "a UDP test without a call", "only the first error is printed",
                 "the loopback row on a CAN board", "the DNS client asks the network's server", "network_dns_query", "network_tcp_socket_send_remote_ip", "network_tcp_socket_send_remote_domain",
                 "network_udp_socket_send_remote_ip", "network_udp_socket_send_remote_ip_connect",
                 "network_udp_socket_send_remote_ip_connect_return", "network_udp_socket_send_remote_ip_return",
                 "network_udp_socket_send_remote_domain", "network_udp_socket_send_remote_domain_connect",
                 "network_udp_socket_send_remote_domain_connect_return",
                 "network_udp_socket_send_remote_domain_return", "a UDP test whose open fails", "only the open's error line",
                 "network_dns_query without DNS",
                 "cm_pdn_status with three parameters"});
}

TEST(SystemRegression, LoopbackRowsOnAWiredBoard) {
    run_session("zv_reg_wired", {"--env", kNoCanBoard, "--wire", "gpio8-gpio9", "--wire", "uart2-loop"}, "wired",
                {"test_regression", "hw_support", "sms_send_loopback with count 0", "sms_send_loopback with count 501",
                 "the controller link answers the kick", "the controller row passes on the null-data reply alone",
                 "the loopback row on a wired board",
                 "the GPIO monitor sees both levels"});
}

TEST(SystemRegression, LoopbackRowsFailWithoutTheWires) {
    run_session("zv_reg_bare", {"--env", kNoCanBoard}, "unwired",
                {"the loopback row without the wires", "the GPIO monitor with no level seen", "the time-out line once",
                 "cm_get_ip_address without a call", "the writer started before the power-off"},
                true);
}

// A GPX walk of 60 points a second apart (the modem keeps reporting its
// last point).
std::vector<std::pair<double, double>> walk() {
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 60; ++i) pts.push_back({47.376912 + i * 0.00008, 8.541694 + i * 0.00005});
    return pts;
}

system_test::Ran session(const ChipRunner &chip, const std::string &mode) {
    return system_test::run(std::string("python3 ") + REGRESSION_SCRIPT + " " + chip.dir() + "/tty/uart3 " + mode);
}

TEST(SystemRegression, TheSmsLoopbackRowReadsItsEchoOnAUserBoot) {
    run_session("zv_reg_sms", {"--env", "factory=0"}, "sms",
                {"sms_send_loopback short once", "one echo for the short text", "sms_send_loopback long once",
                 "one echo for the long text"});
}

// While device management says the GNSS engine holds the radio (loaded
// state 2) the module gets base id 0xFFFF and the loaded row passes; the
// connection manager asks only on a user boot.
TEST(SystemRegression, TheBaseIdIsHiddenWhileTheGnssEngineHoldsTheRadio) {
    run_session("zv_reg_loaded", {"--env", "factory=0"}, "loaded",
                {"cm_get_OemPswInfo with the radio free", "cm_readLteNeighbors", "cm_readLteNeighborsWPN",
                 "cm_get_OemPswInfo hides the base id",
                 "gps_priority_and_loaded with the engine loaded", "cm_get_OemPswInfo shows the base id again"});
}

TEST(SystemRegression, GnssRowsOnAWalkAndTheTimeRowOnAFullFileSystem) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_reg_gnss"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_EQ(system_test::play_track(chip, walk()), "track 60 points\nok\n");
    system_test::Ran ran = session(chip, "gnss");
    EXPECT_EQ(ran.status, 0) << ran.out;
    // The 300 s session row twice, by hand (ZV_REGRESSION_LONG=1, the test
    // program run alone: it outlasts the suite's time-out).
    if (system_test::env_number("ZV_REGRESSION_LONG", 0) != 0) {
        ran = session(chip, "gnss-long");
        EXPECT_EQ(ran.status, 0) << ran.out;
    }
    // The file system filled from the console, then the time row.
    ran = session(chip, "gnss-full");
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// The console line handed to the customer module and back, the tester
// typing a key at each change of rate and framing.
TEST(SystemRegression, TheConsoleLineGoesToTheModuleAndBack) {
    run_session("zv_reg_mux", {}, "mux",
                {"uart_prov_app_mux: prov: at_UartSetBaudRate(230400): pass", "uart_prov_app_mux: app: at_SelectUART(1): pass",
                 "uart_prov_app_mux: app: at_Uart2Config(230400): pass",
                 "uart_prov_app_mux: app: at_Uart2ReConfig(460800, PARITY_ODD, STOPBIT_2): pass",
                 "uart_prov_app_mux: prov: at_SelectUART(0): pass", "uart_prov_app_mux"});
}

// The location rows on a user boot with the modem playing a walk: the
// terrestrial positioning row (refused without the network, taken with it,
// GNSS working beside it); the GNSS and eDRX row (about four minutes) by
// hand with ZV_REGRESSION_LONG=1.
TEST(SystemRegression, TheLocationRowsOnAUserBootWithAWalk) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_reg_location", {"--env", "factory=0"}));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_EQ(system_test::play_track(chip, walk()), "track 60 points\nok\n");
    const bool long_rows = system_test::env_number("ZV_REGRESSION_LONG", 0) != 0;
    const system_test::Ran ran = session(chip, long_rows ? "location-long" : "location");
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find("PASS wpn_get_location"), std::string::npos) << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

// The FOTA rows against nginx serving a package list: the URL row stores
// the list's address, and the trigger row waits for the session and ends
// with it; the list names the running version, so the session ends with
// nothing to install.
TEST(SystemRegression, TheFotaTriggerRowEndsWithTheSessionFromTheNginxPackageServer) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir tmp("zv_reg_fota");
    ASSERT_FALSE(tmp.path().empty());
    const std::string d = tmp.path();
    ASSERT_EQ(mkdir((d + "/www").c_str(), 0755), 0);
    const int port = zv_test_port_base();
    const std::string base = "http://10.0.2.2:" + std::to_string(port);
    std::ofstream(d + "/www/Packages") << "Package: APPS\r\nVersion: 1-0-host\r\nPKG_URL: " << base
                                       << "/apps.img\r\nPKG_LEN: 1000\r\n";
    std::ofstream(d + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 16; }\n"
        << "http { access_log " << d << "/access.log; client_body_temp_path " << d << "; proxy_temp_path " << d
        << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << d << "/www; } }\n";
    Peer nginx({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    ASSERT_TRUE(system_test::bound_on_loopback("/proc/net/tcp", port, 10000));
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_reg_fota"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    std::string call;
    for (int i = 0; i < 100 && call.find("ok\n") == std::string::npos; ++i) {
        call = chip.control("call up internet ipv4\n");
        if (call.find("ok\n") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(call.find("ok\n"), std::string::npos) << call;
    const system_test::Ran ran = session(chip, "fota " + base + "/Packages");
    EXPECT_EQ(ran.status, 0) << ran.out;
    for (const char *pass : {"fota_set_fota_url", "fota_trigger ends with the session"})
        EXPECT_NE(ran.out.find(std::string("PASS ") + pass), std::string::npos) << pass << "\n" << ran.out;
    std::ifstream log(d + "/access.log");
    const std::string fetched((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(fetched.find("/Packages"), std::string::npos) << fetched;
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
