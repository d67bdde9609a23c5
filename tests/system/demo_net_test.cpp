// The Net group's HTTP client and profiler rows as a developer first meets
// them on the whole chip: the demo asked for in the firmware environment, a
// terminal on debug UART 1 typed by python3-pexpect, nginx on the host's
// loopback serving a page over HTTP and HTTPS, CA files pushed and the
// response file pulled with diag_client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "chip_runner.h"
#include "temp_dir.h"
#include "zv_build_file.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::run;

// Four parts work in turn: openssl makes the certificates, nginx serves one page, the chip boots,
// and the pexpect script drives the console and prints a PASS line for each step, which the end of
// the test looks for.
TEST(SystemDemoNet, HttpcGetsAPageKeepsItChecksTheServerAndTxprofileStopsOnCtrlC) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir dir("zv_demo_net");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    // Two neighbouring ports: base carries plain HTTP and base + 1 carries HTTPS.
    const int base = zv_test_port_base();
    const std::string p = std::to_string(base), q = std::to_string(base + 1);
    // the server's authority, and another one
    const std::string ca = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 ";
    const system_test::Ran made = run(
        "cd " + d + " && mkdir www && printf 'a page for the demo\\n' > www/index.html && "
        "printf 'subjectAltName=IP:10.0.2.2\\n' > ext && " + ca + "-keyout ca.key -out ca.pem -subj /CN=zv-demo-ca && " +
        ca + "-keyout other.key -out other.pem -subj /CN=zv-other-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=peer.test && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 -extfile ext");
    ASSERT_EQ(made.status, 0) << made.out;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. With daemon and master process off, nginx stays in the forked process, the
    // one whose pid is signalled later.
    std::ofstream(d + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 16; }\n"
        << "http { access_log off; client_body_temp_path " << d << "; proxy_temp_path " << d
        << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
        << "  server { listen 127.0.0.1:" << p << "; root " << d << "/www; }\n"
        << "  server { listen 127.0.0.1:" << q << " ssl; root " << d << "/www;\n"
        << "    ssl_certificate " << d << "/srv.pem; ssl_certificate_key " << d << "/srv.key; } }\n";
    // The destructor also runs when an ASSERT returns early. Declared after dir and before chip,
    // nginx outlives the chip and has exited before dir is destroyed.
    struct Nginx {
        pid_t pid;
        ~Nginx() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } nginx{fork()};
    if (nginx.pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl fails. A normal return would run the destructor with pid 0, and
        // kill(0) signals the whole process group.
        _exit(127);
    }

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_demo_net", {"--env", "profile_certification=1"}));
    const system_test::Ran ran = run(chip, std::string("python3 ") + DEMO_NET_SESSION + " " + chip.dir() + " " +
                                               DIAG_CLIENT_BIN + " " + d + " " + p + " " + q);
    EXPECT_EQ(ran.status, 0) << ran.out;
    // Checked besides the exit status, so a step that never ran is reported by name.
    for (const char *pass : {"PASS a call up", "PASS httpc get reports the response",
                             "PASS the persistence file holds the header and the file", "PASS https connect with ca.pem",
                             "PASS https connect with other.pem", "PASS txprofile start netmain prints tables",
                             "PASS Ctrl-C stops txprofile", "PASS the console takes the next line"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
}

}  // namespace
