// The device tests' "unitests" group on the live console of the whole chip
// (debug UART 1, tty/uart3): the HTTP transfers against nginx on the host's
// loopback (10.0.2.2 from the module) with uploads handed to a recording
// handler, byte-exact both ways over HTTP and TLS; then a few single rows,
// and "start_all" with a PASS or FAIL line for every test of its list,
// failing as a whole while one of them fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "at_terminal.h"
#include "chip_runner.h"
#include "diag_files.h"
#include "host_files.h"
#include "temp_dir.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::diag_client;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::pattern;
using system_test::run;
using system_test::shown;
using system_test::slurp;
using system_test::Terminal;
using system_test::write_file;

constexpr char kPrompt[] = "BLV_Shell/unitests> ";

// A host process stopped however the test ends.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::vector<std::string> &argv) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// What a row printed, from the typed line's echo to the group's prompt.
std::string row(Terminal &console, const std::string &line, int bound_ms) {
    console.take();
    if (!console.type(line + "\r") || !console.wait_for(kPrompt, bound_ms)) return "(no prompt) " + console.got();
    std::string out = console.take();
    out.erase(out.size() - strlen(kPrompt));
    const size_t echo = out.find(line);
    if (echo != std::string::npos) out.erase(0, echo + line.size());
    return out;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(SystemUnitests, HttpRowsMoveFilesByteExactAndStartAllReportsEveryTest) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir dir("zv_unitests");
    ASSERT_FALSE(dir.path().empty());
    const std::string d = dir.path();
    const int base = zv_test_port_base();
    const std::string http = std::to_string(base), https = std::to_string(base + 1),
                      upload = std::to_string(base + 2);
    // files that the download stages and writes in one piece
    const std::string plain = pattern(6000, 7), secure = pattern(4500, 8);
    ASSERT_EQ(run("mkdir -p " + d + "/www/fota " + d + "/up " + d + "/tmp").status, 0);
    ASSERT_TRUE(write_file(d + "/www/fota/test_http_file.png", plain));
    ASSERT_TRUE(write_file(d + "/www/fota/test_https_file.png", secure));
    const system_test::Ran made = run(
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 30 -subj /CN=zv-unitests-ca 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=10.0.2.2 -addext subjectAltName=DNS:10.0.2.2 2>&1 && "
        "printf 'subjectAltName=DNS:10.0.2.2\\n' > san.ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 "
        "-extfile san.ext 2>&1 && chmod -R a+rX " + d);
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(write_file(d + "/upload.py", slurp(ZV_PEERS_DIR "/upload_recorder.py")));
    const std::string up = "    location = /fota/upload.php { proxy_pass http://127.0.0.1:" + upload + "; }\n";
    ASSERT_TRUE(write_file(
        d + "/nginx.conf",
        "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 16; }\nhttp { access_log off; client_body_temp_path " + d +
            "/tmp; proxy_temp_path " + d + "/tmp; fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d +
            "/tmp; scgi_temp_path " + d + "/tmp;\n  client_max_body_size 1m;\n"
            "  server { listen 127.0.0.1:" + http + "; root " + d + "/www;\n" + up + "  }\n"
            "  server { listen 127.0.0.1:" + https + " ssl; root " + d + "/www;\n    ssl_certificate " + d +
            "/srv.pem; ssl_certificate_key " + d + "/srv.key;\n" + up + "  } }\n"));
    Child handler({"/usr/bin/python3", d + "/upload.py", upload, d + "/up"});
    Child nginx({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    ASSERT_TRUE(system_test::poll_until([&] {
        return zv_test_port_bound(uint16_t(base)) && zv_test_port_bound(uint16_t(base + 1)) &&
               zv_test_port_bound(uint16_t(base + 2));
    })) << slurp(d + "/error.log");

    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_unitests"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_TRUE(system_test::files_answering(chip)) << chip.output();
    // The tests' servers and the CA list that the module trusts.
    ASSERT_TRUE(write_file(d + "/unitests.conf", "http_server=10.0.2.2:" + http + "\nhttps_server=10.0.2.2:" + https +
                                                     "\nform_server=10.0.2.2:" + http + "\n"));
    for (const auto &[from, to] : {std::pair<std::string, std::string>{d + "/unitests.conf", "/belvra_cfg/unitests.conf"},
                                   {d + "/ca.pem", "/customer/cert/ca_crt.pem"}}) {
        const system_test::Ran pushed = run(diag_client(chip, "push " + from + " " + to));
        ASSERT_EQ(pushed.status, 0) << pushed.out;
    }
    std::string call = chip.control("call up internet ipv4\n");
    for (int i = 0; i < 50 && call.find("no handle") != std::string::npos; ++i) {
        usleep(200 * 1000);
        call = chip.control("call up internet ipv4\n");
    }
    ASSERT_EQ(call.substr(call.size() - 3), "ok\n") << call;

    Terminal console(chip.dir() + "/tty/uart3");
    ASSERT_TRUE(console.ok());
    ASSERT_TRUE(system_test::poll_until(
        [&] {
            console.take();
            return console.type("blv\r") && console.wait_for("BLV_Shell> ", 2000);
        },
        kBootBoundMs))
        << shown(console.got());
    console.take();
    // the transfers' own lines too, should one fail
    console.type("blv_utility dbglog on network\r");
    console.wait_for("BLV_Shell> ", 5000);
    console.take();
    ASSERT_TRUE(console.type("unitests\r") && console.wait_for(kPrompt, 10000)) << shown(console.got());

    const std::string transfers = row(console, "http_api", 240000);
    EXPECT_TRUE(has(transfers, "-----http_api PASS-----")) << shown(transfers) << slurp(d + "/error.log");
    EXPECT_TRUE(has(transfers, "[http_api] HTTP DL transfer file length: 6000\n\r")) << shown(transfers);
    EXPECT_TRUE(has(transfers, "[http_api] HTTPS DL transfer file length: 4500\n\r")) << shown(transfers);
    EXPECT_TRUE(has(transfers, "test http form UL transfer fail because the file doesn't exist")) << shown(transfers);
    // Uploads in order: the HTTP file, the HTTPS file, the form; each file's
    // bytes whole inside its multipart body.
    EXPECT_TRUE(has(slurp(d + "/up/upload.0"), plain)) << "HTTP upload";
    EXPECT_TRUE(has(slurp(d + "/up/upload.1"), secure)) << "HTTPS upload";
    const std::string form = slurp(d + "/up/upload.2");
    EXPECT_TRUE(has(form, plain)) << "form upload";
    EXPECT_TRUE(has(form, "123451234512345"));
    EXPECT_TRUE(has(form, "Aug 8, 2021"));
    // What the module downloaded over TLS is still there, byte-exact.
    const system_test::Ran pulled = run(diag_client(chip, "pull /test_https_file.png " + d + "/back.png"));
    ASSERT_EQ(pulled.status, 0) << pulled.out;
    EXPECT_EQ(slurp(d + "/back.png"), secure);

    struct Case {
        const char *line;
        const char *part;
    } const cases[] = {
        {"tx_thread_sleep_api 0", " ms (0%)\r\n"},
        {"fota_compare_version", "-----fota_compare_version PASS-----"},
        {"file_api", "lock_file_api_lock_and_update_test() = 0 - Passed\n\r-----file_api PASS-----"},
        {"test_unitests", "Hello unitests function\n\r-----test_unitests PASS-----"},
    };
    for (const Case &c : cases) {
        const std::string out = row(console, c.line, 60000);
        EXPECT_TRUE(has(out, c.part)) << c.line << "\n" << shown(out);
    }

    // The GNSS position calls are not built yet, and the simulated images'
    // version texts hold no numbers the version query reads (the modem's
    // is "ZV.MPSS.2.1", the boot chain has none), so the version record
    // stays untouched: start_all goes through every test and fails as a
    // whole.
    const std::string all = row(console, "start_all", 600000);
    for (const char *name : {"test_unitests", "version_api", "nitz", "memory_api", "debug_api", "file_api", "timer_api",
                             "cm_get_imei", "cm_get_imsi", "cm_get_iccid", "cm_set_read_conf", "cm_get_sim_status",
                             "msg_api", "sms_delete_msg", "cm_sim_on_off", "cm_send_atcmd", "http_api", "fota_get_url",
                             "fota_compare_version", "tx_thread_sleep_api", "floating_point_unit",
                             "cm_set_pdn_retry_policy", "cm_get_pdn_retry_policy", "gps_inject_location",
                             "gps_location_save_load_getlast"}) {
        const std::string name_s = name;
        EXPECT_EQ(count(all, "-----" + name_s + " PASS-----") + count(all, "-----" + name_s + " FAIL-----"), 1u)
            << name << "\n" << shown(all);
    }
    EXPECT_TRUE(has(all, "-----version_api FAIL-----")) << shown(all);
    EXPECT_TRUE(has(all, "-----timer_api PASS-----")) << shown(all);
    EXPECT_TRUE(has(all, "-----start_all FAIL-----")) << shown(all);
    EXPECT_FALSE(has(all, "read_password:tkey"));

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
