// The "httpc" row's work on a test chip through the modem's packet network
// to nginx on the host's loopback (HTTP, and HTTPS with a CA made by
// openssl in the test): sessions taken and given back, a GET kept in the
// persistence file, a CA list converted from a flash file checking the
// server, and the response callback's reports.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "demo_rows_testing.h"
#include "efs.h"
#include "http_nginx_testing.h"
#include "http_tls_testing.h"
#include "httpc_demo.h"
#include "ssl_demo.h"

namespace {

using namespace demo_rows_test;
using namespace http_test;

// Drives the httpc commands over an emulated network link against real nginx and tinyproxy
// servers, then checks the printed text, the result codes and the persistence file. The fixture
// brings up the network, run carries out one command while the link is served, and wait_printed
// keeps serving the link until the callback's message appears. That wait is needed because get and
// proxy_connect return before their responses arrive. The last test skips the network and feeds
// the response callback by hand.
std::string persisted() {
    efs_stat_info st{};
    if (efs_stat(HTTPC_DEMO_PERSIST_FILE, &st) != 0) return "";
    std::string s(size_t(st.st_size), '\0');
    if (efs_get(HTTPC_DEMO_PERSIST_FILE, s.data(), uint32_t(s.size())) != int(s.size())) return "";
    return s;
}

class HttpcDemo : public ::testing::Test {
protected:
    // An assertion, so that no test body runs without a network.
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }
    int32_t run(Link &link, const std::vector<std::string> &w) {
        // The words are copied into the inner lambda, so the call doesn't depend on the caller's
        // temporary list.
        return run_call(n, link, [w] { return call(httpc_command, w); }, 120000);
    }
    bool wait_printed(Link &link, const std::string &text) {
        // Looks at everything printed since the last clear_out, so a test clears the output first
        // when an older message could match.
        return n.pump(link, [&] { return printed(text); }, 60000);
    }
    Network n;
};

TEST_F(HttpcDemo, SessionsAreTakenFirstFreeAndAGetIsKeptInThePersistenceFile) {
    // The served file is 3000 bytes long, which is the total the report must show.
    Nginx web("/index.html", 3000, 0);
    const std::string body = slurp(web.dir.path + "/www/index.html");
    const std::string port = std::to_string(web.port);
    ipstack_test::run([&] {
        configure_data_call();
        Link link("rmnet_data0");
        watch();
        // The folder must exist before files can be put there; the tests that use the file system
        // each make it for themselves.
        efs_mkdir("/datatx", 0755);
        EXPECT_EQ(run(link, {"start"}), 0) << out();
        clear_out();
        EXPECT_EQ(run(link, {"connect", "10.0.2.2", port, "30"}), 0) << out();
        EXPECT_TRUE(printed("http client connect success <client num> = 1\n")) << out();
        clear_out();
        EXPECT_EQ(run(link, {"get", "1", "/index.html"}), 0) << out();
        // The report is printed after the last piece has been written, so the file can be read as
        // soon as this text appears.
        EXPECT_TRUE(wait_printed(link, "=========> http client received response: total size 3000, response code 200\n"))
            << out();
        const std::string file = persisted();
        // rfind with position 0 finds the text only at the very start, so this asserts that the
        // file begins with the status line.
        EXPECT_EQ(file.rfind("HTTP/1.1 200", 0), 0u) << file.substr(0, 80);
        ASSERT_GE(file.size(), body.size());
        // The length of the header isn't known in advance, so the body is compared with the end of
        // the file.
        EXPECT_EQ(file.substr(file.size() - body.size()), body) << "the header, then the file";
        // Client 1 is still connected, so these three connects fill the remaining records and must
        // get the numbers 2 to 4.
        for (int k = 2; k <= 4; ++k) {
            clear_out();
            EXPECT_EQ(run(link, {"connect", "http://10.0.2.2", port, "30"}), 0) << out();
            EXPECT_TRUE(printed("<client num> = " + std::to_string(k) + "\n")) << out();
        }
        // The order of the cases matters. The fifth connect needs all four records taken, and
        // disconnect 2 then frees the one that the connect after the table must get. Client 1 has
        // to stay connected for the setbody and addheaderfield cases.
        run_cases(httpc_command, {
            {"a fifth connect", {"connect", "10.0.2.2", port, "30"}, 1, "No More avalible HTTP CLIENT\n"},
            {"disconnect 2", {"disconnect", "2"}, 0, "<client num> 2\n"},
            {"disconnect 2 again", {"disconnect", "2"}, 1, "<client num> error\n"},
            {"no client number", {"get"}, 0, "Client session ID missing\n"},
            {"get without url", {"get", "1"}, 1, "Missing <url>\n"},
            {"unknown", {"fetch", "1"}, 1, "Unknown http client command.\n"},
            {"long server", {"connect", std::string(64, 'h'), port, "30"}, 1,
             "Maximum 64 bytes supported as Connect URL\n"},
            {"config too short", {"config", "1", "2"}, 1, "Missing configuration options\n"},
            {"sslconfig out of range", {"sslconfig", "5", "protocol", "TLS1.2"}, 1, "<client num> error\n"},
            {"usage", {}, 2, "httpc sslconfig <client_num>\n [protocol <protocol>]"},
            {"setbody without a length", {"setbody", "1"}, 0, "len = 120 : 120\nABCDEFGHIJKLMNOPQRSTUVWXYZABCD"},
            // 10,240 letters, more than the session's 2,048-byte body buffer takes
            {"setbody of 20000", {"setbody", "1", "20000"}, 1, "len = 10240 : 10240\n"},
            {"addheaderfield short", {"addheaderfield", "1", "X"}, 1, "Missing parameters\n"},
        });
        clear_out();
        // Records 1, 3 and 4 are still in use, so number 2 shows that the gap is filled.
        EXPECT_EQ(run(link, {"connect", "10.0.2.2", port, "30"}), 0) << out();
        EXPECT_TRUE(printed("<client num> = 2\n")) << "the first free record: " << out();
        for (const char *k : {"1", "2", "3", "4"}) EXPECT_EQ(run(link, {"disconnect", k}), 0);
        EXPECT_EQ(run(link, {"stop"}), 0);
        // The condition is never true, so this just serves the link for its full time and lets
        // closing traffic through before the drops are counted.
        n.pump(link, [] { return false; }, 50);
        EXPECT_EQ(n.link_drops, 0u);
    });
}

// nginx on the port serving "secure index\n" as /index.html: HTTPS with
// the folder's srv.pem and srv.key, or plain.
std::unique_ptr<Server> nginx_index(const Dir &d, uint16_t port, bool tls = true) {
    // The document root has to exist before the index file is written into it.
    mkdir((d.path + "/www").c_str(), 0755);
    // Thirteen bytes with the newline, which is where the "total size 13" in the tests comes from.
    d.write("www/index.html", "secure index\n");
    const std::string p = d.path;
    const std::string listen = "127.0.0.1:" + std::to_string(port) +
                               (tls ? " ssl; ssl_certificate " + p + "/srv.pem; ssl_certificate_key " + p + "/srv.key"
                                    : std::string());
    // The pid file, error log and temporary folders all lie under the test's own folder, so
    // several servers can run side by side without touching the system's nginx paths.
    d.write("nginx.conf", "daemon off; master_process off; worker_processes 1; pid " + p + "/nginx.pid;\n"
            "error_log " + p + "/error.log;\nevents { worker_connections 16; }\n"
            "http { access_log off; client_body_temp_path " + p + "; proxy_temp_path " + p + "; fastcgi_temp_path " +
            p + "; uwsgi_temp_path " + p + "; scgi_temp_path " + p + ";\n"
            "  server { listen " + listen + "; root " + p + "/www; } }\n");
    return std::make_unique<Server>(std::vector<std::string>{"/usr/sbin/nginx", "-p", p, "-c", p + "/nginx.conf"}, 500,
                                    port);
}

// The CA list "ca_list.bin" converted from the folder's ca.pem, and the TLS
// configuration of client 1 checking servers with it.
void trust_folder_ca(const Dir &d) {
    // The PEM text is copied from the host into the module's file system, because the convert
    // command reads it from there.
    const std::string pem = slurp(d.path + "/ca.pem");
    ASSERT_EQ(efs_put("/datatx/ca.pem", pem.data(), uint32_t(pem.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
    EXPECT_EQ(call(cert_command, {"convert", "ca_list", "/datatx/ca.pem", "out", "ca_list.bin"}), 0) << out();
    // This setting lasts only until client 1 is released, so the helper has to be called again
    // before each new connect.
    EXPECT_EQ(call(httpc_command, {"sslconfig", "1", "protocol", "TLS1.2", "time", "1"}), 0) << out();
}

TEST_F(HttpcDemo, HttpsConnectsWithTheConvertedCaListAndFailsWithAnotherAuthority) {
    Dir d, other;
    // The certificate names the address at which the module reaches the host, the same one used in
    // the connect below.
    Certs certs(d.path, "IP:10.0.2.2");
    // A second authority for the same address. Its CA file is valid in itself but did not sign the
    // certificate nginx presents.
    Certs stranger(other.path, "IP:10.0.2.2");
    ASSERT_TRUE(certs.ok && stranger.ok);
    const uint16_t q = host_port(1);
    const auto web = nginx_index(d, q);
    ipstack_test::run([&] {
        set_clock_now();
        configure_data_call();
        Link link("rmnet_data0");
        key_manager_up();
        watch();
        efs_mkdir("/datatx", 0755);
        // Both CA files are stored up front, so the two tries differ only in which one is
        // converted to "ca_list.bin".
        for (const auto &[path, file] : {std::pair{d.path + "/ca.pem", "/datatx/ca.pem"},
                                         std::pair{other.path + "/ca.pem", "/datatx/other.pem"}}) {
            const std::string pem = slurp(path);
            ASSERT_EQ(efs_put(file, pem.data(), uint32_t(pem.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        }
        const std::string port = std::to_string(q);
        EXPECT_EQ(run(link, {"start"}), 0);
        struct Try {
            const char *ca;
            int32_t result;
            const char *printed;
        } const tries[] = {
            {"/datatx/ca.pem", 0, "http client connect success <client num> = 1\n"},
            {"/datatx/other.pem", 1, "http client connect failed "},
        };
        for (const Try &t : tries) {
            EXPECT_EQ(call(cert_command, {"convert", "ca_list", t.ca, "out", "ca_list.bin"}), 0) << out();
            // Repeated for each try because the disconnect after the first one clears the record
            // together with its TLS settings.
            EXPECT_EQ(call(httpc_command, {"sslconfig", "1", "protocol", "TLS1.2", "time", "1"}), 0) << out();
            clear_out();
            EXPECT_EQ(run(link, {"connect", "https://10.0.2.2", port, "30"}), t.result) << t.ca << "\n" << out();
            EXPECT_TRUE(printed(t.printed)) << t.ca << "\n" << out();
            if (t.result == 0) {
                clear_out();
                EXPECT_EQ(run(link, {"get", "1", "/index.html"}), 0);
                EXPECT_TRUE(wait_printed(link, "total size 13, response code 200\n")) << out();
                // Frees record 1 for the next try. After a failed connect this isn't needed, as
                // httpc_connect has already released the record.
                EXPECT_EQ(run(link, {"disconnect", "1"}), 0);
            }
        }
        EXPECT_EQ(run(link, {"stop"}), 0);
        zvtee_invoke_deinit();
    });
}

// tinyproxy on the host's loopback: its configuration, with Basic
// authentication asked of every client when auth is set.
std::unique_ptr<Server> tinyproxy(const Dir &d, uint16_t port, bool auth) {
    const std::string conf = d.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 600\nMaxClients 8\n"
                                                           "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                                           d.path + "/proxy.log\"\n" +
                                                           (auth ? "BasicAuth demo secret\n" : ""));
    // The -d option keeps tinyproxy in the foreground, so it remains a child process that the
    // Server object can manage.
    return std::make_unique<Server>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, 500, port);
}

// Through tinyproxy: the tunnel to an HTTPS server opens with the CONNECT's
// 200, the callback completes the TLS connection over it and a GET is
// answered; a proxy that wants authentication answers 407, which ends the
// session with -1 and frees its record.
TEST_F(HttpcDemo, ThroughTinyproxyTheTunnelCompletesAfterItsReplyAndA407FreesTheRecord) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
    Dir d;
    Certs certs(d.path, "IP:127.0.0.1");
    ASSERT_TRUE(certs.ok);
    const uint16_t q = host_port(1), open_proxy = host_port(2), guarded_proxy = host_port(3);
    const auto web = nginx_index(d, q);
    // Each proxy gets a folder of its own, since both write files named tinyproxy.conf and
    // proxy.log.
    Dir guarded;
    const auto proxy = tinyproxy(d, open_proxy, false);
    const auto proxy_407 = tinyproxy(guarded, guarded_proxy, true);
    ASSERT_TRUE(web->running() && proxy->running() && proxy_407->running());
    ipstack_test::run([&] {
        set_clock_now();
        configure_data_call();
        Link link("rmnet_data0");
        key_manager_up();
        watch();
        efs_mkdir("/datatx", 0755);
        EXPECT_EQ(run(link, {"start"}), 0);
        trust_folder_ca(d);
        clear_out();
        // the server as the proxy reaches it, the proxy as the module does
        EXPECT_EQ(run(link, {"proxy_connect", "https://127.0.0.1", std::to_string(q), "http://10.0.2.2",
                             std::to_string(open_proxy), "30"}),
                  0)
            << out();
        // Printed as soon as the CONNECT request has been sent; the tunnel itself is confirmed by
        // the wait that follows.
        EXPECT_TRUE(printed("http client connect success <client num> = 1\n")) << out();
        // The newline directly after PROXY keeps this from matching the failure line, which goes
        // on with "with error".
        ASSERT_TRUE(wait_printed(link, "HTTP client connected to server successfully via the PROXY\n")) << out();
        EXPECT_FALSE(printed("with error")) << out();
        // The callback clears this flag once it has handled the proxy's answer, so later responses
        // are treated as ordinary ones.
        EXPECT_EQ(httpc_demo_client_of(0, 0)->proxy_pending, 0);
        clear_out();
        EXPECT_EQ(run(link, {"get", "1", "/index.html"}), 0);
        EXPECT_TRUE(wait_printed(link, "total size 13, response code 200\n")) << out();
        const std::string file = persisted();
        // The file now holds the GET's response: its header truncated what was there, and its last
        // 13 bytes are the index page.
        EXPECT_EQ(file.substr(file.size() - 13), "secure index\n");
        // The proxy's own log confirms that the traffic took the tunnel and did not go straight to
        // the server.
        EXPECT_NE(slurp(d.path + "/proxy.log").find("CONNECT"), std::string::npos);
        EXPECT_EQ(run(link, {"disconnect", "1"}), 0);

        // The disconnect released the TLS settings of client 1, so they are given again before the
        // second connect.
        trust_folder_ca(d);
        clear_out();
        // Still returns 0, because the refusal reaches the module only in the callback. The proxy
        // is written as a bare host this time.
        EXPECT_EQ(run(link, {"proxy_connect", "https://127.0.0.1", std::to_string(q), "10.0.2.2",
                             std::to_string(guarded_proxy), "30"}),
                  0)
            << out();
        // The -1 is the callback's starting value, kept because the answer was 407 and not 200.
        ASSERT_TRUE(wait_printed(link, "HTTP client connected to server successfully via the PROXY with error[-1]\n"))
            << out();
        const httpc_demo_client *c = httpc_demo_client_of(0, 0);
        // The record is already clear at this point, since the callback empties it before printing
        // its message. The session itself waits in the parked list until the stop command below
        // releases it.
        EXPECT_EQ(c->session, 0u);
        EXPECT_EQ(c->client_num, 0u);
        EXPECT_EQ(c->proxy_pending, 0);
        EXPECT_EQ(c->proxy_target[0], 0);
        EXPECT_EQ(run(link, {"stop"}), 0);
        zvtee_invoke_deinit();
    });
}

// Port 0 names port 80. nginx listens there in a network namespace the
// test makes for itself (the host's own port 80 is left alone); making one
// takes root.
TEST(HttpcDemoPort80, PortZeroConnectsToPort80) {
    // Checked first, because creating a namespace without root would fail the test where a skip is
    // meant.
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
    // the test's thread (and the threads and programs it starts) move there
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    // The loopback of a new network namespace starts out down, and nginx listens on 127.0.0.1.
    ASSERT_EQ(system("ip link set lo up"), 0);
    Dir d;
    // Has to start after the unshare, so that its port 80 is the one in the new namespace.
    const auto web = nginx_index(d, 80, false);
    ASSERT_TRUE(web->running());
    // Made here and not in the fixture, because a fixture's members are built before the test body
    // runs and would belong to the host's namespace.
    Network n;
    ASSERT_TRUE(n.net.up(0));
    ipstack_test::run([&] {
        configure_data_call();
        Link link("rmnet_data0");
        watch();
        efs_mkdir("/datatx", 0755);
        auto run = [&](const std::vector<std::string> &w) {
            return run_call(n, link, [w] { return call(httpc_command, w); }, 120000);
        };
        EXPECT_EQ(run({"start"}), 0);
        clear_out();
        // The zero must be replaced by 80, as nginx listens on no other port here.
        EXPECT_EQ(run({"connect", "10.0.2.2", "0", "30"}), 0) << out();
        EXPECT_TRUE(printed("http client connect success <client num> = 1\n")) << out();
        clear_out();
        EXPECT_EQ(run({"get", "1", "/index.html"}), 0);
        EXPECT_TRUE(n.pump(link, [] { return printed("total size 13, response code 200\n"); }, 60000)) << out();
        EXPECT_EQ(run({"disconnect", "1"}), 0);
        EXPECT_EQ(run({"stop"}), 0);
    });
}

TEST(HttpcDemoCallback, AHeaderAndTwoBodyPiecesMakeOneReportAndOneFile) {
    ipstack_test::run([] {
        watch();
        efs_mkdir("/datatx", 0755);
        // The first record of the second application, which the network tests don't use.
        httpc_demo_client *c = httpc_demo_client_of(1, 0);
        // The callback prints this number, and no connect has run to set it.
        c->client_num = 1;
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n";
        const std::string a(1000, 'a'), b(500, 'b');
        clear_out();
        // The first piece carries the header and 1000 bytes. Its state of 1 means more will
        // follow, so it is stored and counted but not reported.
        zvapi_Net_HTTPc_Response_t r1{1000, 200, a.data(), header.data(), uint32_t(header.size())};
        httpc_response_cb(c, 1, &r1);
        zvapi_Net_HTTPc_Response_t r2{500, 200, b.data(), nullptr, 0};
        // State 0 completes the response: 1000 + 500 gives the 1500 in the report. With no header
        // in this piece the file is appended to and not restarted.
        httpc_response_cb(c, 0, &r2);
        EXPECT_TRUE(printed("=========> http client received response: total size 1500, response code 200\n")) << out();
        // Searches again from just past the first match, so a second report line would be found.
        EXPECT_EQ(out().find("received response", out().find("received response") + 1), std::string::npos)
            << "one report";
        EXPECT_EQ(persisted(), header + a + b);
        clear_out();
        httpc_response_cb(c, -8, nullptr);
        EXPECT_TRUE(printed("HTTP Client server closed on client[1].\n"));
        // Without a record the callback can only print the state and return.
        httpc_response_cb(nullptr, 0, nullptr);
        EXPECT_TRUE(printed("HTTP Client Demo arg error 0\n"));
        EXPECT_EQ(c->received, 0u);
        // The records are static and outlive the test, so the number set by hand is put back to 0.
        c->client_num = 0;
    });
}

}  // namespace
