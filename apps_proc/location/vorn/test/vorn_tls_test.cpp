// Secure assistance downloads against a python3 TLS server on the host's
// loopback whose certificate an openssl-made test CA signed: the CA file
// of VORN_CA_PATH vouches for "peer.test"; another name, or no CA file,
// ends with 9.
#include <gtest/gtest.h>

#include "efs.h"
#include "http_test_net.h"
#include "http_tls_testing.h"
#include "vorn_net.h"
#include "zvtee_invoke.h"

namespace {

using namespace http_test;
using namespace vemo_vorn;

// Both names lead to the same address and so to the same server. When "other.test" is refused, the
// name is therefore the only difference. Any other host fails to resolve.
int resolve_test_names(const char *host, uint32_t *addr) {
    if (std::string(host) != "peer.test" && std::string(host) != "other.test") return -1;
    *addr = n32(ip4(10, 0, 2, 2));
    return 0;
}

class VornTls : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no download is tried
        // without certificates.
        ASSERT_TRUE(certs.ok) << "openssl made no certificates";
        ASSERT_TRUE(n.net.up(0));
    }
    // Brings up the clock, the data call, the link and the key manager in this order, runs body,
    // and takes the resolver out again before the link goes away.
    void on_chip(const std::function<void(Link &)> &body) {
        ipstack_test::run([&] {
            // Certificates are valid only between two dates, so the clock must be right before the
            // first handshake.
            set_clock_now();
            configure_data_call();
            Link link("rmnet_data0");
            key_manager_up();
            vornSetResolver(resolve_test_names);
            body(link);
            vornSetResolver(nullptr);
            // The condition is never true, so the pump runs for its whole limit and lets late
            // packets through before the drops are counted.
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
            zvtee_invoke_deinit();
        });
    }
    Network n;
    // Must stay ahead of certs: members are initialized in the order of their declaration, and
    // certs is built from dir.path.
    Dir dir;
    Certs certs{dir.path};
};

TEST_F(VornTls, TheFileArrivesOverTlsOnlyFromTheServerTheCaVouchesFor) {
    const uint16_t port = host_port(50);
    std::vector<std::string> argv = script_server(dir, port, "big", "100000");
    argv.push_back("tls=" + dir.path + "/srv.pem," + dir.path + "/srv.key");
    Server srv(argv);
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        VornDownloadSettings s;
        s.url.regionUpdate = false;
        s.url.durationUpdate = false;
        s.userAgent = "UA";
        s.socket.caPath = "/location/ca.bin";
        // Runs one download to its end and returns its result code; port, settings and path are
        // the same for each call, and only the host changes.
        const auto get = [&](const std::string &host, std::string *data) {
            return run_call(n, link, [&] {
                return int32_t(vornDownloadUrl("https://" + host + ":" + std::to_string(port) + "/vorn3gr.bin", 0, 0,
                                               s, data));
            }, 120000);
        };
        std::string data;
        // The settings already name the CA file, which does not exist yet. The same call succeeds
        // once the file is written, so the failure is due to the missing CA alone.
        EXPECT_EQ(get("peer.test", &data), VORN_DL_TLS_FAILED) << "no CA file yet";
        efs_mkdir("/location", 0755);
        const std::string ca = slurp(dir.path + "/ca.pem");
        ASSERT_EQ(efs_put("/location/ca.bin", ca.data(), uint32_t(ca.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
        ASSERT_EQ(get("peer.test", &data), VORN_DL_SUCCESS);
        // Size and content are both checked, since a cut or reordered body could still end with
        // success.
        EXPECT_TRUE(data.size() == 100000 && Bytes(data.begin(), data.end()) == pattern(100000));
        EXPECT_EQ(get("other.test", &data), VORN_DL_TLS_FAILED) << "the certificate names peer.test only";
    });
}

}  // namespace
