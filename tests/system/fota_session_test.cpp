// The whole firmware-update road on the running chip: nginx on the host's
// loopback serves a "Packages" list naming a newer apps image made by the
// packing tool, fota.conf points at it, "apps.ctl fota trigger" starts the
// session over the data call, the image lands in the inactive slot with
// the tool's digest, the selection flips, and after PS_HOLD the chip runs
// the new slot. Before it, lists checked against the stored version: a
// delta for another base fails before any download, the running version
// installs nothing. Packages without the trusted key's signature are
// downloaded and refused. A delta from the image that runs installs and its
// version is recorded.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "chip_runner.h"
#include "factory_image.h"
#include "fota_checks.h"
#include "shell_out.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::sh;
using system_test::value;

// The session starts 15 s after the trigger; the download is a few
// hundred kilobytes over the simulated packet network.
constexpr int kSessionBoundMs = 300000;

struct Nginx {
    pid_t pid = -1;
    Nginx(const std::string &dir, int port) {
        std::ofstream(dir + "/nginx.conf")
            << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/error.log;\nevents { worker_connections 16; }\n"
            << "http { access_log " << dir << "/access.log; client_body_temp_path " << dir
            << "; proxy_temp_path " << dir << "; fastcgi_temp_path " << dir << "; uwsgi_temp_path " << dir
            << "; scgi_temp_path " << dir << ";\n"
            << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www; } }\n";
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Nginx() {   // stopped however the test ends
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// Asks until the data call is up (the service comes up a little after
// the chip).
bool call_up(ChipRunner &r) {
    std::string call;
    for (int i = 0; i < 100; ++i) {
        call = r.control("call up internet ipv4\n");
        if (call.size() >= 3 && call.substr(call.size() - 3) == "ok\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << call;
    return false;
}

// The debug UART, read as the session prints, so that its progress lines
// never wait for a reader; what it said is kept for failures.
struct DebugUart {
    int fd = -1;
    std::string said;
    explicit DebugUart(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)) {
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~DebugUart() {
        if (fd >= 0) close(fd);
    }
    void read_all() {
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    }
};

// Triggers a session and waits until it prints its end state, then reads
// its result word: `want`, or the last report and the debug UART's text.
// The flash is only read once the session has ended: the interface opens
// at most two partitions at a time, which a delta install uses both of.
std::string session(ChipRunner &r, DebugUart &uart, const std::string &want) {
    uart.read_all();
    const size_t from = uart.said.size();
    std::string s = r.control("fota trigger\n");
    if (s.size() < 3 || s.substr(s.size() - 3) != "ok\n") return s;
    const auto ended = [&] {
        for (const char *end : {"CIFUMO_SUCCESS", "CIFUMO_FAIL", "CIFUMO_END"})
            if (uart.said.find(end, from) != std::string::npos) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionBoundMs);
    while (std::chrono::steady_clock::now() < until && !ended()) {
        r.pump(1000);
        uart.read_all();
    }
    s = r.control("fota\n");
    return value(s, "session result") == want ? want : s + uart.said;
}

// The flash of a run seeded from seed, with fota.conf naming the list's
// URL (server checks on, as shipped).
bool seed_with_list_url(const std::string &seed, const std::string &run, const std::string &url) {
    std::ofstream(seed + "/belvra_cfg/fota.conf") << "#confver 00.00.02\n\nfota_upgrade_url=" << url
                                                  << "\nfota_download_retry=30\n"
                                                     "fota_skip_peer_verification=disable\n"
                                                     "fota_skip_hostname_verification=disable\n";
    return system_test::seed_flash(seed, run);
}

TEST(SystemFotaSession, ANewerAppsPackageFromNginxIsDownloadedInstalledAndRunsAfterTheRestart) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir tmp("zv_fota_session");
    ASSERT_FALSE(tmp.path().empty());
    const std::string d = tmp.path(), seed = d + "/seed", run = d + "/run";
    for (const char *sub : {"/seed", "/seed/belvra_cfg", "/run", "/www", "/other"})
        ASSERT_EQ(mkdir((d + sub).c_str(), 0755), 0) << sub;
    const std::string pack = system_test::signing_pack(FW_PACK, d, run);
    {
        std::ofstream f(d + "/apps.raw", std::ios::binary);
        for (int i = 0; i < 150000; ++i) f.put(char(i * 131 + i / 7));
    }
    const std::string made = sh(pack + " image --type 1 --version 2-7-sys " + d + "/apps.raw " + d + "/www/apps.img");
    const std::string image_md5 = value(made, "image md5");
    ASSERT_EQ(image_md5.size(), 32u) << made;
    struct stat st {};
    ASSERT_EQ(stat((d + "/www/apps.img").c_str(), &st), 0);
    const int port = zv_test_port_base();
    const std::string base = "http://10.0.2.2:" + std::to_string(port);
    // Packages without the trusted key's signature, each of its own
    // version (a download of the same version would continue the last).
    const std::string unsigned_pack = FW_PACK;
    sh(unsigned_pack + " key " + d + "/other/key.pem " + d + "/other/key.pub");
    const struct {
        const char *version, *reason;
    } refused[] = {
        {"2-4-unsigned", "fail: apps1 is not signed"},
        {"2-5-other", "fail: apps1 signature does not verify with the trusted key"},
        {"2-6-changed", "fail: apps1 signature does not verify with the trusted key"},
    };
    sh(unsigned_pack + " image --type 1 --version 2-4-unsigned " + d + "/apps.raw " + d + "/www/2-4-unsigned.img");
    sh(unsigned_pack + " image --key " + d + "/other/key.pem --type 1 --version 2-5-other " + d + "/apps.raw " + d +
       "/www/2-5-other.img");
    sh(pack + " image --type 1 --version 2-6-changed " + d + "/apps.raw " + d + "/www/2-6-changed.img");
    system_test::change_after_signing(d + "/www/2-6-changed.img");
    std::ofstream(d + "/www/Packages") << "Package: APPS\r\nVersion: 2-7-sys\r\nPKG_URL: " << base
                                       << "/apps.img\r\nPKG_LEN: " << st.st_size << "\r\nMD5_SUM: " << image_md5
                                       << "\r\n";
    ASSERT_TRUE(seed_with_list_url(seed, run, base + "/Packages"));
    Nginx nginx(d, port);

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    std::string s = r.control("fota\n");
    EXPECT_EQ(value(s, "apps_version"), "\"1-0-host\"") << s;
    EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
    ASSERT_TRUE(call_up(r));
    DebugUart uart(run + "/tty/uart3");
    ASSERT_GE(uart.fd, 0);
    auto list = [&](const std::string &text) { std::ofstream(d + "/www/Packages") << text; };
    const std::string packages = sh("cat " + d + "/www/Packages");
    // A delta whose base is not the running version: the check stops the
    // session before any download.
    list("Package: DELTA_APPS\r\nOLD_VER: 0-9-old\r\nNEW_VER: 2-0-x\r\nPKG_URL: " + base +
         "/delta.bin\r\nPKG_LEN: 5000\r\n");
    EXPECT_EQ(session(r, uart, "-1"), "-1") << r.output();
    // The running version again: nothing to install.
    list("Package: APPS\r\nVersion: 1-0-host\r\nPKG_URL: " + base + "/apps.img\r\nPKG_LEN: " +
         std::to_string(st.st_size) + "\r\n");
    EXPECT_EQ(session(r, uart, "2"), "2") << r.output();
    std::string log = sh("cat " + d + "/access.log");
    EXPECT_EQ(log.find("/delta.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find("/apps.img"), std::string::npos) << log;
    s = r.control("fota\n");
    EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;

    // Downloaded into the inactive slot, and refused there: the selection
    // stays.
    for (const auto &c : refused) {
        const std::string file = d + "/www/" + c.version + ".img";
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        list(std::string("Package: APPS\r\nVersion: ") + c.version + "\r\nPKG_URL: " + base + "/" + c.version +
             ".img\r\nPKG_LEN: " + std::to_string(st.st_size) + "\r\nMD5_SUM: " +
             sh("md5sum " + file).substr(0, 32) + "\r\n");
        const size_t from = uart.said.size();
        EXPECT_EQ(session(r, uart, "-1"), "-1") << c.version << "\n" << r.output();
        EXPECT_NE(uart.said.find(c.reason, from), std::string::npos) << c.version << "\n" << uart.said.substr(from);
        s = r.control("fota\n");
        EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << c.version << "\n" << s;
    }

    list(packages);
    EXPECT_EQ(session(r, uart, "1"), "1") << r.output();
    s = r.control("fota\n");
    EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;
    EXPECT_NE(s.find("apps1 (apps_1): type 1 version \"2-7-sys\""), std::string::npos) << s;
    EXPECT_EQ(s.find("download in progress"), std::string::npos) << s;
    // The package was fetched in ranges after a HEAD.
    log = sh("cat " + d + "/access.log");
    EXPECT_NE(log.find("\"HEAD /apps.img"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /apps.img"), std::string::npos) << log;

    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.output();
    s = r.control("fota\n");
    EXPECT_NE(s.find("running: apps1"), std::string::npos) << s;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();

    // Read back from the stopped run's flash.
    const std::string shown = sh(pack + " show --flash " + run + "/flash.bin --partition apps_1");
    EXPECT_EQ(value(shown, "image md5"), image_md5) << shown;
}

// The road of a module maker's next release: image A (full) installed and
// run, its version recorded; a list offering the version that runs
// installs nothing; a delta from the running image (read back from the
// stopped run's flash, as the firmware-upgrade guide does) to B, served by
// nginx, patches the running slot into the other one; after PS_HOLD B runs
// and is the recorded version, and read back from the flash it is B byte
// for byte.
TEST(SystemFotaSession, ADeltaFromTheRunningImageInstallsAndItsVersionIsRecorded) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir tmp("zv_fota_session_delta");
    ASSERT_FALSE(tmp.path().empty());
    const std::string d = tmp.path(), seed = d + "/seed", run = d + "/run";
    for (const char *sub : {"/seed", "/seed/belvra_cfg", "/seed/fota_seed", "/run", "/www"})
        ASSERT_EQ(mkdir((d + sub).c_str(), 0755), 0) << sub;
    const std::string pack = system_test::signing_pack(FW_PACK, d, run);
    for (const auto &[name, changed_at] : {std::pair<const char *, int>{"/a.raw", 1 << 30}, {"/b.raw", 90000}}) {
        std::ofstream f(d + name, std::ios::binary);
        for (int i = 0; i < 150000; ++i) f.put(char((i * 131 + i / 7) ^ (i >= changed_at && i < changed_at + 3000 ? 0x5A : 0)));
    }
    sh(pack + " image --type 1 --version 2-1-a " + d + "/a.raw " + seed + "/fota_seed/a.img");
    const std::string b_md5 = value(sh(pack + " image --type 1 --version 3-2-b " + d + "/b.raw " + d + "/b.img"),
                                    "image md5");
    ASSERT_EQ(b_md5.size(), 32u);
    const int port = zv_test_port_base() + 1;
    const std::string base = "http://10.0.2.2:" + std::to_string(port);
    std::ofstream(d + "/www/Packages") << "Package: APPS\r\nVersion: 2-1-a\r\nPKG_URL: " << base
                                       << "/a.img\r\nPKG_LEN: 153600\r\n";
    ASSERT_TRUE(seed_with_list_url(seed, run, base + "/Packages"));
    Nginx nginx(d, port);

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        std::string s = system_test::install_and_run_in_apps1(r, "/fota_seed/a.img");
        EXPECT_EQ(value(s, "apps_version"), "\"2-1-a\"") << s;
        // The version that runs, offered again: nothing to install.
        ASSERT_TRUE(call_up(r));
        DebugUart uart(run + "/tty/uart3");
        ASSERT_GE(uart.fd, 0);
        EXPECT_EQ(session(r, uart, "2"), "2") << r.output();
        EXPECT_EQ(sh("cat " + d + "/access.log").find("/a.img"), std::string::npos);
        s = r.control("fota\n");
        EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }

    // As the guide makes a delta: the running image read back, then the
    // packing tool.
    sh(pack + " extract --flash " + run + "/flash.bin --partition apps_1 " + d + "/running.img");
    EXPECT_EQ(sh("md5sum " + d + "/running.img").substr(0, 32), sh("md5sum " + seed + "/fota_seed/a.img").substr(0, 32));
    const std::string made = sh(pack + " delta --type 8 --old " + d + "/running.img --new " + d + "/b.img " + d +
                                "/www/delta.img");
    EXPECT_EQ(value(made, "base version"), "2-1-a") << made;
    EXPECT_EQ(value(made, "target md5"), b_md5) << made;
    struct stat st {};
    ASSERT_EQ(stat((d + "/www/delta.img").c_str(), &st), 0);
    std::ofstream(d + "/www/Packages") << "Package: DELTA_APPS\r\nOLD_VER: 2-1-a\r\nNEW_VER: 3-2-b\r\nPKG_URL: "
                                       << base << "/delta.img\r\nPKG_LEN: " << st.st_size << "\r\nMD5_SUM: "
                                       << sh("md5sum " + d + "/www/delta.img").substr(0, 32) << "\r\n";

    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        ASSERT_TRUE(call_up(r));
        DebugUart uart(run + "/tty/uart3");
        ASSERT_GE(uart.fd, 0);
        EXPECT_EQ(session(r, uart, "1"), "1") << r.output();
        const std::string log = sh("cat " + d + "/access.log");
        EXPECT_NE(log.find("\"GET /delta.img"), std::string::npos) << log;
        system_test::expect_delta_in_apps0_runs(r, "3-2-b");
    }

    EXPECT_EQ(system_test::apps_partition_md5(FW_PACK, run, d + "/back.img"), b_md5);
}

}  // namespace
