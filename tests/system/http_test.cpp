// HTTP downloads from the control socket, as a new user tries them: a data
// call, then "http get" of a 1 MB file from nginx on the host's loopback
// (10.0.2.2 from the module), over TCP and over TLS with a CA list stored
// by "tls store ca"; without a CA list the server is not trusted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "chip_runner.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

constexpr int kBoundMs = 60000;

using system_test::ChipRunner;
using system_test::run;

TEST(SystemHttp, AOneMegabyteFileComesWholeFromNginxOverTcpAndTls) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir dir("zv_http_ctl");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    const int base = zv_test_port_base();
    const std::string p = std::to_string(base), q = std::to_string(base + 1);
    const system_test::Ran made = run(
        "cd " + d + " && mkdir www && head -c 1048576 /dev/urandom > www/1m.bin && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj /CN=zv-http-ca 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=peer.test 2>&1 && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const system_test::Ran digest = run("sha256sum " + d + "/www/1m.bin | cut -c1-64");
    ASSERT_EQ(digest.status, 0);
    const std::string sha = digest.out.substr(0, 64);
    std::ofstream(d + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 16; }\n"
        << "http { access_log off; client_body_temp_path " << d << "; proxy_temp_path " << d
        << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
        << "  server { listen 127.0.0.1:" << p << "; root " << d << "/www; }\n"
        << "  server { listen 127.0.0.1:" << q << " ssl; root " << d << "/www;\n"
        << "    ssl_certificate " << d << "/srv.pem; ssl_certificate_key " << d << "/srv.key; } }\n";
    struct Nginx {
        pid_t pid;
        ~Nginx() {   // stopped however the test ends
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } nginx{fork()};
    if (nginx.pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(500 * 1000);

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_http"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    EXPECT_EQ(chip.control("http get ftp://10.0.2.2/x\n").rfind("error: usage: http get", 0), 0u);
    // the data-call service comes up a little after the chip: asked too
    // early, the call gets no handle and is asked again
    std::string call = chip.control("call up internet ipv4\n");
    for (int i = 0; i < 50 && call.find("no handle") != std::string::npos; ++i) {
        usleep(200 * 1000);
        call = chip.control("call up internet ipv4\n");
    }
    ASSERT_EQ(call.substr(call.size() - 3), "ok\n") << call;

    const std::string want = "http 200 length 1048576 sha256 " + sha + "\nok\n";
    EXPECT_EQ(chip.control("http get http://10.0.2.2:" + p + "/1m.bin\n"), want) << chip.output();
    EXPECT_EQ(chip.control("tls store ca test " + d + "/ca.pem\n"), "ok\n");
    EXPECT_EQ(chip.control("http get https://10.0.2.2:" + q + "/1m.bin ca test\n"), want);
    EXPECT_EQ(chip.control("http get https://10.0.2.2:" + q + "/1m.bin\n"), "error: -8\n")
        << "without a CA list the server is not trusted";
    EXPECT_EQ(chip.control("http get http://10.0.2.2:" + p + "/none.bin\n").rfind("http 404 ", 0), 0u);

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
