// Firmware downloads and sessions against real servers on the host's
// loopback (reached through the stack and the modem's packet network):
// nginx serving packages and their list, and a python3 server that cuts a
// transfer after N bytes and logs every Range it is asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blv_fota_app.h"
#include "blv_fota_session.h"
#include "blv_httpc.h"
#include "blv_httpc_testing.h"
#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "http_test_net.h"
#include "http_tls_testing.h"
#include "md5.h"

namespace {

using namespace http_test;

// Serves argv[3] at any path: HEAD gives its size, GET answers the asked
// range with 206 (200 without one). The first `cuts` GETs stop after
// `cut` bytes of body and close. Every GET's Range goes to argv[3].log.
// mode "badhead": HEAD answers without a length; "badrange": GET answers
// 206 with a body longer than asked.
const char *kCutScript = R"PY(
import http.server, os, re, sys
port = int(sys.argv[1]); path = sys.argv[2]; cut = int(sys.argv[3]); cuts = [int(sys.argv[4])]
mode = sys.argv[5] if len(sys.argv) > 5 else ''
data = open(path, 'rb').read()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_HEAD(self):
        self.send_response(200)
        if mode != 'badhead': self.send_header('Content-Length', str(len(data)))
        else: self.send_header('Connection', 'close')
        self.end_headers()
    def do_GET(self):
        r = self.headers.get('Range', '')
        open(path + '.log', 'a').write(r + '\n')
        m = re.match(r'bytes=(\d+)-(\d*)', r)
        a, b = (int(m.group(1)), int(m.group(2)) if m.group(2) else len(data) - 1) if m else (0, len(data) - 1)
        body = data[a:b + 1]
        if mode == 'badrange': body = body + b'extra'
        self.send_response(206 if m else 200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if cuts[0] > 0:
            cuts[0] -= 1
            self.wfile.write(body[:cut]); self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)
open(__file__ + '.ready.%d' % port, 'w').close()
s.serve_forever()
)PY";

std::string chip_file(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return "<none>";
    std::string s(st.st_size, '\0');
    if (st.st_size && efs_read_file(path, s.data(), st.st_size) != 0) return "<unreadable>";
    return s;
}
bool chip_has(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0;
}

std::string md5_hex(const std::string &s) {
    md5_context c;
    md5_init(&c);
    md5_update(&c, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()));
    uint8_t d[16];
    md5_final(d, &c);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

std::mutex g_states_lock;
std::vector<int> g_states;
void on_msg(blv_msg_id id, void *payload, uint32_t length) {
    if (id == OEM_DM_SESSION_STATE_MSG && length == 1) {
        std::lock_guard<std::mutex> l(g_states_lock);
        g_states.push_back(*static_cast<uint8_t *>(payload));
    }
}
std::vector<int> states() {
    std::lock_guard<std::mutex> l(g_states_lock);
    return g_states;
}

// The firmware object's States as the session sets them through the LwM2M
// firmware-update application.
std::vector<int> g_object_states;
std::vector<int> object_states() {
    std::lock_guard<std::mutex> l(g_states_lock);
    return g_object_states;
}

class FotaSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(n.net.up(0)); }
    void on_chip(ipstack_test::Options opts, const std::function<void(Link &)> &body) {
        opts.files[BLV_FOTA_CONF] = "fota_upgrade_url=\nfota_download_retry=30\n";
        blv_httpc_testing_forget();
        blv_ipc_testing_forget();
        blv_loop_testing_forget();
        cms_testing_forget();
        blv_uart_pending_clear();
        {
            std::lock_guard<std::mutex> l(g_states_lock);
            g_states.clear();
            g_object_states.clear();
        }
        ipstack_test::run(opts, [&] {
            configure_data_call();
            Link link("rmnet_data0");
            blv_ipc_init();
            blv_loop_init();
            at_msgHandleCallBackStart(on_msg);
            body(link);
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
            at_msgHandleCallBackStop();
        });
        blv_httpc_testing_forget();
        blv_ipc_testing_forget();
        blv_loop_testing_forget();
    }
    // A cutting server over content; returns its log path.
    std::string cut_server(uint16_t port, const std::string &content, int cut, int cuts, const char *mode = "") {
        const std::string file = dir.write("pkg" + std::to_string(port) + ".bin", content);
        const std::string script = dir.write("cut.py", kCutScript);
        servers.push_back(std::make_unique<Server>(std::vector<std::string>{
            "/usr/bin/python3", script, std::to_string(port), file, std::to_string(cut), std::to_string(cuts), mode}));
        EXPECT_TRUE(servers.back()->running());
        return file + ".log";
    }
    int download(Link &link, int kind, uint32_t offset, uint32_t length, const std::string &url, const char *version) {
        return run_call(n, link, [&] {
            if (blv_httpc_start() != 0) return -1;
            const int rc = blv_fota_download(kind, offset, length, url.c_str(), version);
            blv_httpc_stop();
            return rc;
        }, 600000);
    }
    std::string url(uint16_t port, const std::string &path) { return "http://10.0.2.2:" + std::to_string(port) + path; }
    Network n;
    Dir dir;
    std::vector<std::unique_ptr<Server>> servers;
};

// A folder for nginx: www/ (the files served) and tmp/.
void make_www(const Dir &d) { (void)system(("mkdir -p " + d.path + "/www " + d.path + "/tmp").c_str()); }

// nginx with one of the peer configurations over the folder d, listening
// on port.
std::unique_ptr<Server> start_nginx(const Dir &d, uint16_t port, const char *conf_name) {
    std::string conf = slurp(std::string(ZV_PEERS_DIR "/nginx/") + conf_name);
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"@DIR@", d.path}, {"@PORT@", std::to_string(port)}})
        for (size_t at; (at = conf.find(key)) != std::string::npos;) conf.replace(at, key.size(), value);
    (void)system(("chmod -R a+rX " + d.path).c_str());
    return std::make_unique<Server>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d.path, "-c", d.write("nginx.conf", conf), "-g", "daemon off;"},
        500, port);
}

std::string pattern_text(size_t size, int seed) {
    const Bytes b = ipstack_test::pattern(size, seed);
    return std::string(b.begin(), b.end());
}

TEST_F(FotaSession, ACutTransferResumesFromTheCutAndEndsByteExactWithoutItsProgressFile) {
    const uint16_t port = host_port(0);
    const std::string content = pattern_text(60000, 5);
    const std::string log = cut_server(port, content, 20000, 1);
    on_chip({}, [&](Link &link) {
        ASSERT_EQ(download(link, 6, 0, 60000, url(port, "/d.bin"), "2-0-a"), 1) << blv_uart_pending_text();
        EXPECT_TRUE(chip_file("/delta_apps.bin") == content);
        EXPECT_FALSE(chip_has("/delta_apps.bin.chk"));
    });
    EXPECT_EQ(slurp(log), "bytes=0-59999\nbytes=20000-59999\n");
}

TEST_F(FotaSession, AProgressFileOfTheSameVersionContinuesAndAnotherVersionStartsAtZero) {
    const uint16_t port = host_port(1);
    const std::string content = pattern_text(30000, 7);
    const std::string log = cut_server(port, content, 0, 0);
    struct Case {
        const char *name, *stored, *asked;
        const char *range;
    } cases[] = {{"SameVersion", "3-1-x", "3-1-x", "bytes=12000-29999\n"},
                 {"OtherVersion", "3-0-x", "3-1-x", "bytes=0-29999\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(log.c_str());
        ipstack_test::Options opts;
        // What an earlier session left: the first 12,000 bytes and its version.
        opts.files["/delta_apps.bin"] = content.substr(0, 12000);
        opts.files["/delta_apps.bin.chk"] = std::string(c.stored) + std::string(1, '\0');
        on_chip(opts, [&](Link &link) {
            ASSERT_EQ(download(link, 6, 0, 30000, url(port, "/d.bin"), c.asked), 1) << blv_uart_pending_text();
            EXPECT_TRUE(chip_file("/delta_apps.bin") == content);
            EXPECT_FALSE(chip_has("/delta_apps.bin.chk"));
        });
        EXPECT_EQ(slurp(log), c.range);
    }
}

TEST_F(FotaSession, MalformedAnswersFailTheDownload) {
    const uint16_t port = host_port(0);
    const std::string content = pattern_text(5000, 1);
    cut_server(port, content, 0, 0, "badrange");
    on_chip({}, [&](Link &link) {
        EXPECT_EQ(download(link, 6, 0, 5000, url(port, "/d.bin"), "1-0"), 0);
        const int32_t size = run_call(n, link, [&] {
            blv_httpc_start();
            const int32_t s = blv_fota_content_length(url(port, "/d.bin").c_str());
            blv_httpc_stop();
            return s;
        });
        EXPECT_EQ(size, 5000);
    });
}

TEST_F(FotaSession, AHeadAnswerWithoutALengthEndsTheSessionWithAFailure) {
    const uint16_t port = host_port(1);
    cut_server(port, "Package: APPS\r\n", 0, 0, "badhead");
    ipstack_test::Options opts;
    on_chip(opts, [&](Link &link) {
        run_call(n, link, [&] {
            at_SetfotaURL(url(port, "/Packages").c_str());
            blv_fota_session();
            return 0;
        });
        n.pump(link, [] { return states().size() >= 2; }, 5000);
        EXPECT_EQ(states(), (std::vector<int>{9, 12}));
        EXPECT_EQ(blv_fota_result, -1);
    });
}

// A MODEM package is a joint image: a server size below its 2,048-byte
// header fails the session after the HEAD, before any GET of it. The
// cutting server answers every path with the list itself, so its log holds
// the list's one GET and nothing more.
TEST_F(FotaSession, AModemPackageShorterThanItsJointHeaderFailsBeforeAnyDownload) {
    const uint16_t port = host_port(0);
    const std::string list = "Package: MODEM\r\nVersion: m2-0\r\nPKG_URL: " + url(port, "/modem.pkg") +
                             "\r\nPKG_LEN: 1500\r\n";
    ASSERT_LT(list.size(), 2048u);
    const std::string log = cut_server(port, list, 0, 0);
    on_chip({}, [&](Link &link) {
        ASSERT_EQ(fw_env_testing_ram_start(), 0);
        ASSERT_EQ(fw_setenv("modem_version", "m1-0"), 0);
        run_call(n, link, [&] {
            at_SetfotaURL(url(port, "/Packages").c_str());
            blv_fota_session();
            return 0;
        }, 600000);
        n.pump(link, [] { return states().size() >= 2; }, 5000);
        EXPECT_EQ(states(), (std::vector<int>{9, 12}));
        EXPECT_EQ(object_states(), std::vector<int>{1});
        const std::string said = blv_uart_pending_text();
        EXPECT_NE(said.find("[MODEM] is available: from [m1-0] to [m2-0]"), std::string::npos) << said;
        EXPECT_NE(said.find("joint image does not have enough header length"), std::string::npos) << said;
        EXPECT_EQ(said.find("joint_image_header] from"), std::string::npos) << said;
        EXPECT_FALSE(chip_has("/modem_pkg_joint_header"));
        fw_env_core_deinit();
        fw_env_testing_forget();
    });
    EXPECT_EQ(slurp(log), "bytes=0-" + std::to_string(list.size() - 1) + "\n");
}

// Lists served by nginx and what the session makes of them. The module's
// stored versions are empty here, so only LLOS packages (whose versions
// carry a "-") are taken.
TEST_F(FotaSession, SessionTable) {
    const uint16_t port = host_port(2);
    const std::string pkg = pattern_text(9000, 2);
    const std::string good_md5 = md5_hex(pkg);
    std::string big_list = "Package: APPS\r\n";
    big_list += std::string(2049 - big_list.size(), '#');
    struct Case {
        const char *name;
        std::string list;
        std::vector<int> states;
        std::vector<int> object_states;   // 1 downloading, 2 downloaded
        int32_t result;
        const char *left;   // a file the session must not leave
        const char *said;   // what the session printed on the way
    } cases[] = {
        {"ListOf2049Bytes", big_list, {9, 12}, {}, -1, "/Packages", "Maximum 2048 bytes supported as Packages file size"},
        {"ServerSizeDiffersFromList",
         "Package: DELTA_LLOS\r\nNEW_VER: 2-0\r\nPKG_URL: " + url(port, "/p.bin") + "\r\nPKG_LEN: 9001\r\n",
         {9, 12}, {1}, -1, "/delta_llos.bin", "file size from header is not match with pkg_len from packages"},
        {"BytesDifferFromMd5Sum",
         "Package: DELTA_LLOS\r\nNEW_VER: 2-0\r\nPKG_URL: " + url(port, "/p.bin") +
             "\r\nPKG_LEN: 9000\r\nMD5_SUM: 00112233445566778899aabbccddeeff\r\n",
         {9, 12}, {1}, -1, "/delta_llos.bin", "MD5 is not match with MD5_SUM from packages"},
        {"UnknownPackagesOnly", "Package: GADGET\r\nVersion: 2-0\r\n", {9, 10}, {}, 2, "/Packages", "Unknow package: [GADGET]"},
    };
    (void)good_md5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        make_www(d);
        d.write("www/Packages", c.list);
        d.write("www/p.bin", pkg);
        const auto nginx = start_nginx(d, port, "file_server.conf");
        ASSERT_TRUE(nginx->running());
        on_chip({}, [&](Link &link) {
            run_call(n, link, [&] {
                at_SetfotaURL(url(port, "/Packages").c_str());
                blv_fota_session();
                return 0;
            }, 600000);
            n.pump(link, [&] { return states().size() >= c.states.size(); }, 5000);
            EXPECT_EQ(states(), c.states) << blv_uart_pending_text();
            EXPECT_EQ(object_states(), c.object_states);
            EXPECT_EQ(blv_fota_result, c.result);
            EXPECT_EQ(fota_upgrade_result, c.result);   // the firmware object's word is the session's
            EXPECT_FALSE(chip_has(c.left));
            EXPECT_NE(std::string(blv_uart_pending_text()).find(c.said), std::string::npos) << blv_uart_pending_text();
        });
    }
}

// Over https the list and the package come only from a server that
// proves the URL's name with a certificate of the CA the module holds.
// The package (not a real delta) then fails its install either way.
TEST_F(FotaSession, OverHttpsTheListAndThePackageComeOnlyFromAServerOfTheUrlsName) {
    const uint16_t port = host_port(3);
    const std::string pkg = pattern_text(9000, 3);
    struct Case {
        const char *name;
        const char *san;   // the server certificate's name
        bool verified;
    } cases[] = {{"NameOfTheUrl", "DNS:10.0.2.2", true}, {"AnotherName", "DNS:other.test", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        make_www(d);
        Certs certs(d.path, c.san);
        ASSERT_TRUE(certs.ok) << "openssl made no certificates";
        const std::string base = "https://10.0.2.2:" + std::to_string(port);
        d.write("www/Packages", "Package: DELTA_LLOS\r\nNEW_VER: 2-0\r\nPKG_URL: " + base +
                                    "/p.bin\r\nPKG_LEN: 9000\r\nMD5_SUM: " + md5_hex(pkg) + "\r\n");
        d.write("www/p.bin", pkg);
        const auto nginx = start_nginx(d, port, "tls_file_server.conf");
        ASSERT_TRUE(nginx->running());
        ipstack_test::Options opts;
        opts.files[BLV_CERT_CA_PEM] = slurp(d.path + "/ca.pem");
        on_chip(opts, [&](Link &link) {
            set_clock_now();
            key_manager_up();
            run_call(n, link, [&] {
                at_SetfotaURL((base + "/Packages").c_str());
                blv_fota_session();
                return 0;
            }, 600000);
            n.pump(link, [&] { return states().size() >= 2; }, 5000);
            EXPECT_EQ(states(), (std::vector<int>{9, 12})) << blv_uart_pending_text();
            // Downloaded (2) only after the bytes matched the list's digest.
            const std::vector<int> downloaded{1, 2};
            EXPECT_EQ(object_states(), c.verified ? downloaded : std::vector<int>()) << blv_uart_pending_text();
            EXPECT_FALSE(chip_has("/Packages"));
            // A ranged download of its own into a file, byte-exact (the
            // refused server would only cost the attempts' retries).
            if (c.verified) {
                EXPECT_EQ(download(link, 6, 0, 9000, base + "/p.bin", "1-0"), 1) << blv_uart_pending_text();
                EXPECT_TRUE(chip_file("/delta_apps.bin") == pkg);
            }
            zvtee_invoke_deinit();
        });
        const std::string log = slurp(d.path + "/access.log");
        if (c.verified) {
            EXPECT_NE(log.find("\"HEAD /Packages"), std::string::npos) << log;
            EXPECT_NE(log.find("\"GET /p.bin"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("\"GET"), std::string::npos) << log;
        }
    }
}

}  // namespace

extern "C" void handle_fw_set_state_v2(int state) {
    std::lock_guard<std::mutex> l(g_states_lock);
    g_object_states.push_back(state);
}

namespace {

TEST_F(FotaSession, ATriggerWhileASessionWaitsIsRefusedAndTheFirstRunsItsCourse) {
    on_chip({}, [&](Link &link) {
        run_call(n, link, [] {
            at_swmcSessionTrigger();
            at_swmcSessionTrigger();
            return 0;
        });
        // The first session starts after its 15 s pause and finds no URL.
        n.pump(link, [] { return states().size() >= 3; }, 60000);
        EXPECT_EQ(states(), (std::vector<int>{12, 9, 12}));
        const std::string said = blv_uart_pending_text();
        EXPECT_NE(said.find("Firmware upgrading by other process!"), std::string::npos) << said;
        EXPECT_NE(said.find("Cannot get upgrade_info URL"), std::string::npos) << said;
        // Once it has ended, a trigger deletes the old thread and starts anew.
        run_call(n, link, [] {
            at_swmcSessionTrigger();
            return 0;
        });
        n.pump(link, [] { return states().size() >= 5; }, 60000);
        EXPECT_EQ(states(), (std::vector<int>{12, 9, 12, 9, 12}));
        EXPECT_NE(std::string(blv_uart_pending_text()).find("Delete fota thread SUCCESS!"), std::string::npos);
    });
}

}  // namespace
