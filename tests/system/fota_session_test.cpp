// The whole firmware-update road on the running chip: nginx on the host's
// loopback serves a "Packages" list naming a newer apps image made by the
// packing tool, fota.conf points at it, "apps.ctl fota trigger" starts the
// session over the data call, the image lands in the inactive slot with
// the tool's digest, the selection flips, and after PS_HOLD the chip runs
// the new slot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "chip_runner.h"
#include "factory_image.h"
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

// The session's result word once it is 1 or -1, else the last report.
std::string session_end(ChipRunner &r) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionBoundMs);
    std::string s;
    while (std::chrono::steady_clock::now() < until) {
        s = r.control("fota\n");
        const std::string v = value(s, "session result");
        if (v == "1" || v == "-1") return v;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return s;
}

TEST(SystemFotaSession, ANewerAppsPackageFromNginxIsDownloadedInstalledAndRunsAfterTheRestart) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir tmp("zv_fota_session");
    ASSERT_FALSE(tmp.path().empty());
    const std::string d = tmp.path(), seed = d + "/seed", run = d + "/run", pack = FW_PACK;
    for (const char *sub : {"/seed", "/seed/belvra_cfg", "/run", "/www"})
        ASSERT_EQ(mkdir((d + sub).c_str(), 0755), 0) << sub;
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
    std::ofstream(d + "/www/Packages") << "Package: APPS\r\nVersion: 2-7-sys\r\nPKG_URL: " << base
                                       << "/apps.img\r\nPKG_LEN: " << st.st_size << "\r\nMD5_SUM: " << image_md5
                                       << "\r\n";
    std::ofstream(seed + "/belvra_cfg/fota.conf") << "#confver 00.00.02\n\nfota_upgrade_url=" << base
                                                  << "/Packages\nfota_download_retry=30\n"
                                                     "fota_skip_peer_verification=disable\n"
                                                     "fota_skip_hostname_verification=disable\n";
    ASSERT_TRUE(system_test::seed_flash(seed, run));
    Nginx nginx(d, port);

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    std::string s = r.control("fota\n");
    EXPECT_EQ(value(s, "apps_version"), "\"1-0-host\"") << s;
    EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
    ASSERT_TRUE(call_up(r));
    s = r.control("fota trigger\n");
    EXPECT_EQ(s.substr(s.size() < 3 ? 0 : s.size() - 3), "ok\n") << s;
    EXPECT_EQ(session_end(r), "1") << r.output();
    s = r.control("fota\n");
    EXPECT_NE(s.find("boot_select: \"1\""), std::string::npos) << s;
    EXPECT_NE(s.find("apps1 (apps_1): type 1 version \"2-7-sys\""), std::string::npos) << s;
    EXPECT_EQ(s.find("download in progress"), std::string::npos) << s;
    // The package was fetched in ranges after a HEAD.
    const std::string log = sh("cat " + d + "/access.log");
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

}  // namespace
