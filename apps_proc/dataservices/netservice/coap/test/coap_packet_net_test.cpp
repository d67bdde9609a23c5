// A CoAP session against a real CoAP server on the host's loopback,
// through the IP stack and the modem's packet network (libslirp: the
// module at 10.0.2.15, the host as 10.0.2.2). The network runs in real
// time; the stack's clock moves on while the pump turns.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_host_server.h"
#include "coap_packet_pump.h"
#include "diag_test_util.h"
#include "coap_session.h"
#include "coap_testing.h"
#include "efs.h"
#include "ipstack_testing.h"
#include "net_ssl.h"
#include "net_ssl_testing.h"
#include "netif.h"
#include "host_program.h"
#include "packet_net.h"
#include "socket.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_testing.h"
#include "zvapi_coap.h"
#include "zvapi_dnsc.h"
#include "zvtee_invoke.h"
#include "zv_test_ports.h"

namespace {

using ipstack_test::Bytes;
using ipstack_test::Link;

uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

// A UDP port of the host's loopback for this process's server.
uint16_t host_port() { return zv_test_port_base(); }

using Server = ipstack_test::HostProgram;
using coap_host::g_result;
using coap_host::index_text;
using coap_host::lwm2m_settings;
using coap_host::on_complete;
using coap_host::output_of;
using coap_host::Result;

using coap_pump::Network;

using net_ssl_test::key_manager_up;

// The module at 10.0.2.15 on the packet network, the "coap" task running;
// body() gets the link.
void on_packet_net(Network &n, const std::function<void(Link &)> &body) {
    // The interface gets its address first, then the link is attached to it, then the task starts,
    // and body() runs last. A failed ASSERT in this lambda returns from the lambda alone, so
    // body() is not entered when the address could not be configured.
    ipstack_test::run([&] {
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = n32(0x0A00020F);
        info.gateway.v4 = n32(0x0A000202);
        info.subnet_mask = n32(0xFFFFFF00);
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        Link link("rmnet_data0");
        coap_test::start_task();
        body(link);
        // Stopping the task takes waiting, and the packet network moves only while it is pumped.
        // The wait is therefore a pump whose end condition is never true, so it runs for the ms
        // asked for and the task's last packets still travel.
        coap_test::stop_task([&](uint32_t ms) { n.pump(link, [] { return false; }, int(ms)); });
    });
}

using coap_pump::get_root;

// Plain CoAP from end to end: the text the server gives directly is read first, then the module
// asks for the same resource through its IP stack and the packet network, and both texts must
// agree.
TEST(CoapPacketNet, AConGetOfTheRootFromCoapServerGets205AndItsIndexText) {
    if (access("/usr/bin/coap-server-notls", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    const uint16_t port = host_port();
    // The port is given twice: as text among the server's arguments, and as a number to the object
    // that starts it. Both come from the same variable, so they cannot differ.
    Server server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)}, port);
    ASSERT_TRUE(server.running());
    const std::string want = index_text(port);
    // An empty expected text would make the later payload comparison pass for an answer without
    // content, so the test stops here in that case.
    ASSERT_FALSE(want.empty());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&](Link &link) {
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_NONE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.0.2.2";
        cfg.peer_port = port;
        ASSERT_EQ(zvapi_Coap_Create_Connection(h, &cfg), 0);
        const Result r = get_root(n, link, h);
        // A CoAP code byte holds the class in its upper three bits and the detail in the lower
        // five: 2.05 is 2 * 32 + 5 = 69.
        EXPECT_EQ(r.code, 69) << "2.05";
        EXPECT_EQ(r.payload, want);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
    });
}

// Gives two lowercase digits for each byte, high half first, so 0xA7 becomes "a7" and an empty
// string stays empty.
std::string hex_of(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned: a plain char of 0x80 or above could be negative, and its
    // shifted value would then index before the start of the digit table.
    for (unsigned char c : bytes) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

// The PSK table "coappsk": identity "client-1" with the key's bytes.
int store_psk(const std::string &key) {
    // One line of the form identity, colon, key in hex, newline. For "coap-test-key" that is 9 +
    // 26 + 1 = 36 characters, and psk_Size counts exactly these, without the string's terminating
    // zero. The info structure points into this local string, which lives until the store call has
    // returned.
    const std::string text = "client-1:" + hex_of(key) + "\n";
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = net_ssl::SSL_PSK_TABLE_TYPE;
    info.info.psk_Tbl.psk_Buf = reinterpret_cast<const uint8_t *>(text.data());
    info.info.psk_Tbl.psk_Size = uint32_t(text.size());
    return net_ssl::SSL_cert_convert_and_store(&info, "coappsk");
}

// A DTLS connection to the host's port with the PSK table "coappsk".
struct PskConfig {
    // The TLS settings live beside the connection settings that point at them, so a caller has to
    // keep just this one object alive while its cfg is in use.
    net_ssl::zvapi_Net_SSL_Config_t tls{};
    coap_connection_config cfg{};
    explicit PskConfig(uint16_t port) {
        tls.cipher[0] = 0xC0A8;   // PSK-AES128-CCM8, the one CoAP requires
        cfg.sec_mode = COAP_SEC_PSK;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.0.2.2";
        cfg.peer_port = port;
        // Points into this same object. The default initialisers have already zeroed both members,
        // so whatever the constructor does not name stays zero.
        cfg.tls_config = &tls;
        cfg.psk_name = "coappsk";
    }
    // A copy's cfg.tls_config would still point at the tls of the object it was copied from, and
    // would dangle once that one is gone. Hence no copying.
    PskConfig(const PskConfig &) = delete;
    PskConfig &operator=(const PskConfig &) = delete;
};

using coap_pump::connect_pumped;
using coap_pump::run_pumped;

// The server takes the raw key on its command line and the module takes the same bytes as a stored
// hex table. The expected text is read over the server's plain port, the module's answer comes
// over its DTLS port, and the two must be equal.
TEST(CoapPacketNet, ADtlsConnectionWithAStoredPskGetsTheSameTextAsPlainCoap) {
    if (access("/usr/bin/coap-server-openssl", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    // coap-server uses two ports, the given one for plain CoAP and the next one for DTLS. This
    // test therefore takes host_port() + 2 and + 3, and the next one starts at + 4. A new test
    // with such a server needs a free pair of its own.
    const uint16_t port = uint16_t(host_port() + 2);
    const std::string key = "coap-test-key";
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-k", key}, port);
    ASSERT_TRUE(server.running());
    const std::string want = index_text(port);
    ASSERT_FALSE(want.empty());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&](Link &link) {
        // The key manager has to be up before anything is stored through it. The matching
        // zvtee_invoke_deinit() comes at the end of the body, after the session that used the key
        // is destroyed.
        key_manager_up();
        ASSERT_EQ(store_psk(key), 0);
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
        // DTLS is served one port above the plain one, so with port = base + 2 the module connects
        // to base + 3.
        const PskConfig psk(uint16_t(port + 1));
        ASSERT_EQ(connect_pumped(n, link, h, psk.cfg), 0);
        const Result r = get_root(n, link, h);
        EXPECT_EQ(r.code, 69) << "2.05";
        EXPECT_EQ(r.payload, want);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        zvtee_invoke_deinit();
    });
}

// DTLS with certificates: coap-server-openssl shows a server certificate
// of a test CA; the CA list of that CA trusts it, another CA's list does
// not (104, the TLS failure), and nothing of the failed attempt is left.
TEST(CoapPacketNet, ADtlsConnectionWithACaListTrustsItsServerAndRefusesAnotherCas) {
    if (access("/usr/bin/coap-server-openssl", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    char tmpl[] = "/tmp/zv_coap_cert_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    // Makes a CA, a server key with a certificate signed by that CA, and a second, unrelated
    // self-signed CA. The steps are joined by && and their error output is dropped, so the output
    // is exactly "made\n" when every step succeeded and something else otherwise.
    const std::string made = output_of(
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj /CN=zv-coap-ca 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=peer.test 2>/dev/null && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 2>/dev/null && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
        "-out other.pem -days 30 -subj /CN=zv-other-ca 2>/dev/null && echo made");
    ASSERT_EQ(made, "made\n");
    const uint16_t port = uint16_t(host_port() + 4);
    // -c and -j name the server's certificate and key. -n turns off the check of the client's
    // certificate, since the module presents none in this test.
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", d + "/srv.pem", "-j",
                   d + "/srv.key", "-n"},
                  port);
    ASSERT_TRUE(server.running());
    const std::string want = index_text(port);
    ASSERT_FALSE(want.empty());
    // Capturing of log texts has to be on before the first drain_texts(), as the refusal below is
    // recognised by its text in the log.
    diag_test::capture_f3();
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&](Link &link) {
        key_manager_up();
        // Each name serves twice: as the file's stem in the temporary directory and as the name
        // under which the list is stored, which cfg.ca_list_name refers to later.
        for (const char *name : {"ca", "other"}) {
            const std::string pem = output_of("cat " + d + "/" + name + ".pem");
            // The length includes the string's terminating zero. This differs from the
            // device-identity certificates in the tests below, which are stored with the bare text
            // length.
            net_ssl::zvapi_Net_SSL_CA_Info_t ca{reinterpret_cast<const uint8_t *>(pem.c_str()), uint32_t(pem.size() + 1)};
            net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
            info.type = net_ssl::SSL_CA_LIST_TYPE;
            info.info.ca_List.ca_Cnt = 1;
            info.info.ca_List.ca_Info[0] = &ca;
            ASSERT_EQ(net_ssl::SSL_cert_convert_and_store(&info, name), 0) << name;
        }
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        // the chip's clock is not set here: no validity period check
        net_ssl::zvapi_Net_SSL_Config_t tls{};
        tls.cipher[0] = 0xC0AE;   // ECDHE-ECDSA-AES128-CCM8, the one CoAP requires with certificates
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_CERTIFICATE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.0.2.2";
        cfg.peer_port = uint16_t(port + 1);
        cfg.tls_config = &tls;

        zvapi_Coap_Session_Hdl_t other = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&other, &si), 0);
        cfg.ca_list_name = "other";
        // Taken after the session exists and before the attempt, so that an equal count afterwards
        // means the attempt itself left no socket open.
        const uint32_t sockets = socket_count();
        // Throws away what was logged up to here, key manager and storing included. The texts
        // drained after the attempt then belong to the attempt alone.
        diag_test::drain_texts();
        EXPECT_EQ(connect_pumped(n, link, other, cfg), 104) << "a server certificate of another CA";
        int untrusted = 0;
        // Each text containing the phrase adds one, as a true comparison counts as 1. Expecting
        // exactly 1 catches a refusal that is logged twice as well as one that is not logged.
        for (const std::string &t : diag_test::drain_texts())
            untrusted += t.find("The SSL certificate of the peer is not trusted") != std::string::npos;
        EXPECT_EQ(untrusted, 1) << "the refusal is logged as such";
        EXPECT_EQ(socket_count(), sockets) << "the failed attempt's socket is closed";
        EXPECT_EQ(zvapi_Coap_Destroy_Session(other), 0);

        // A fresh session with the same cfg, in which nothing but the CA list's name has changed.
        // Server, port and cipher are those of the refused attempt, so the list is what decides
        // the outcome.
        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
        cfg.ca_list_name = "ca";
        ASSERT_EQ(connect_pumped(n, link, h, cfg), 0);
        const Result r = get_root(n, link, h);
        EXPECT_EQ(r.code, 69) << "2.05";
        EXPECT_EQ(r.payload, want);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        zvtee_invoke_deinit();
    });
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

// DTLS with a device-identity certificate and no CA list: the server is
// the one presenting a copy of the stored certificate, whose identifier
// (its common name, the server's address) is the name checked; a server
// with another certificate of the same name is refused (104) by the alert
// the handshake ends with.
TEST(CoapPacketNet, ADtlsConnectionWithADeviceIdentityCertificateAdmitsOnlyThatServer) {
    if (access("/usr/bin/coap-server-openssl", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    char tmpl[] = "/tmp/zv_coap_di_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    const std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
                           "-subj /CN=10.0.2.2 ";
    ASSERT_EQ(output_of("cd " + d + " && " + mk + "-keyout di.key -out di.pem 2>/dev/null && " + mk +
                        "-keyout imp.key -out imp.pem 2>/dev/null && echo made"),
              "made\n");
    // Two servers run at once, each with a plain port and a DTLS port above it: + 8 and + 9 for
    // the right one, + 10 and + 11 for the impostor.
    const uint16_t port = uint16_t(host_port() + 8), imp_port = uint16_t(host_port() + 10);
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", d + "/di.pem", "-j",
                   d + "/di.key", "-n"},
                  port);
    Server impostor({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(imp_port), "-c", d + "/imp.pem",
                     "-j", d + "/imp.key", "-n"},
                    imp_port);
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(impostor.running());
    const std::string want = index_text(port);
    ASSERT_FALSE(want.empty());
    diag_test::capture_f3();
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&](Link &link) {
        key_manager_up();
        const std::string pem = output_of("cat " + d + "/di.pem");
        net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
        info.type = net_ssl::SSL_DI_CERT_TYPE;
        // Size first, then the bytes. The size is that of the PEM text without a terminating zero,
        // and pem stays alive past the store call.
        info.info.di = {uint32_t(pem.size()), reinterpret_cast<const uint8_t *>(pem.data())};
        ASSERT_EQ(net_ssl::SSL_cert_convert_and_store(&info, "server_di"), 0);
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        net_ssl::zvapi_Net_SSL_Config_t tls{};
        tls.cipher[0] = 0xC0AE;
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_CERTIFICATE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.0.2.2";
        cfg.tls_config = &tls;
        // ca_list_name stays unset in this cfg, so the stored certificate is the only reference
        // the connection is given.
        cfg.di_cert_name = "server_di";

        zvapi_Coap_Session_Hdl_t other = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&other, &si), 0);
        // The impostor's DTLS port. The later good attempt changes just this field to port + 1, so
        // the two attempts differ in the server they reach and in nothing else.
        cfg.peer_port = uint16_t(imp_port + 1);
        const uint32_t sockets = socket_count();
        diag_test::drain_texts();
        EXPECT_EQ(connect_pumped(n, link, other, cfg), 104) << "another certificate of the same name";
        int refused = 0;
        for (const std::string &t : diag_test::drain_texts()) refused += t.find("SSL_DI_CERT: Ref Certlen") != std::string::npos;
        EXPECT_EQ(refused, 1) << "the presented certificate is no copy of the reference";
        EXPECT_EQ(socket_count(), sockets) << "the failed attempt's socket is closed";
        EXPECT_EQ(zvapi_Coap_Destroy_Session(other), 0);

        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
        cfg.peer_port = uint16_t(port + 1);
        ASSERT_EQ(connect_pumped(n, link, h, cfg), 0);
        const Result r = get_root(n, link, h);
        EXPECT_EQ(r.code, 69) << "2.05";
        EXPECT_EQ(r.payload, want);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);

        // a name with no stored certificate makes no connection
        zvapi_Coap_Session_Hdl_t none = 0;
        // The peer port is still that of the server admitted a moment ago, so the unknown
        // certificate name is the one thing that can make this attempt fail.
        ASSERT_EQ(zvapi_Coap_Create_Session(&none, &si), 0);
        cfg.di_cert_name = "not_stored";
        EXPECT_EQ(connect_pumped(n, link, none, cfg), 104);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(none), 0);
        zvtee_invoke_deinit();
    });
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

// A device-identity certificate named for a host name rather than an
// address: the name is resolved through the DNS server the data call
// brought (dnsmasq behind the packet network's DNS address) and becomes the
// name the server's certificate must carry. The server presenting the
// certificate of that name is admitted; a stored certificate of another
// name, resolvable or not, admits nobody there.
TEST(CoapPacketNet, ADeviceIdentityNamedForAHostIsResolvedAndAdmitsOnlyTheServerOfThatName) {
    if (access("/usr/bin/coap-server-openssl", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    char tmpl[] = "/tmp/zv_coap_dn_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    // Builds the shell command for a self-signed certificate with the common name cn, written to
    // file.key and file.pem. It is only text, and the caller joins several of them into one
    // command line.
    auto mk = [&](const std::string &file, const std::string &cn) {
        return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=" + cn +
               " -keyout " + file + ".key -out " + file + ".pem 2>/dev/null";
    };
    ASSERT_EQ(output_of("cd " + d + " && " + mk("right", "coap.peer.test") + " && " + mk("other", "other.peer.test") +
                        " && " + mk("gone", "gone.peer.test") +
                        " && printf '10.0.2.2 coap.peer.test\\n10.0.2.2 other.peer.test\\n' > hosts && echo made"),
              "made\n");
    const uint16_t port = uint16_t(host_port() + 12), dns_port = uint16_t(host_port() + 14);
    // The host's own DNS configuration and hosts file are kept out, and --local=/test/ makes
    // dnsmasq answer names under "test" from the given hosts file without asking another server.
    // gone.peer.test is thus answered as unknown on any machine.
    Server dns({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--addn-hosts=" + d + "/hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                "--port=" + std::to_string(dns_port), "--local=/test/", "--user=root", "--pid-file="},
               dns_port);
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", d + "/right.pem", "-j",
                   d + "/right.key", "-n"},
                  port);
    ASSERT_TRUE(dns.running());
    ASSERT_TRUE(server.running());
    const std::string want = index_text(port);
    ASSERT_FALSE(want.empty());
    diag_test::capture_f3();
    Network n;
    ASSERT_TRUE(n.net.up(0));
    ASSERT_TRUE(n.net.set_dns("127.0.0.1:" + std::to_string(dns_port)));
    on_packet_net(n, [&](Link &link) {
        key_manager_up();
        // the data call's DNS server, as its bring-up configures it
        ASSERT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_START), 0);
        ASSERT_EQ(zvapi_Net_DNSc_Add_Server_on_iface("10.0.2.3", ZVAPI_DNSC_ANY_SLOT, "rmnet_data0"), 0);
        for (const char *name : {"right", "other", "gone"}) {
            const std::string pem = output_of("cat " + d + "/" + name + ".pem");
            net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
            info.type = net_ssl::SSL_DI_CERT_TYPE;
            info.info.di = {uint32_t(pem.size()), reinterpret_cast<const uint8_t *>(pem.data())};
            ASSERT_EQ(net_ssl::SSL_cert_convert_and_store(&info, name), 0) << name;
        }
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        net_ssl::zvapi_Net_SSL_Config_t tls{};
        tls.cipher[0] = 0xC0AE;
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_CERTIFICATE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.0.2.2";
        cfg.peer_port = uint16_t(port + 1);
        cfg.tls_config = &tls;
        // "other" resolves but is not the certificate the server presents, "gone" does not resolve
        // at all, and "right" both resolves and matches. The two refusals share the code 104, so
        // the logged text is what tells their causes apart.
        struct Case {
            const char *di;
            int rc;
            const char *logged;   // what the attempt must log
        } cases[] = {
            {"other", 104, "SSL_DI_CERT: Ref Certlen"},
            {"gone", 104, "COAP: DNS Server not resolved"},
            {"right", 0, "COAP: cfg->verify.match_Name(IP non-literal case) : coap.peer.test"},
        };
        // Each case gets its own session and its own drained log, so no case sees what an earlier
        // one left. Between cases cfg changes in di_cert_name alone.
        for (const Case &c : cases) {
            zvapi_Coap_Session_Hdl_t h = 0;
            ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
            cfg.di_cert_name = c.di;
            const uint32_t sockets = socket_count();
            diag_test::drain_texts();
            EXPECT_EQ(connect_pumped(n, link, h, cfg), c.rc) << c.di;
            int logged = 0, resolved = 0;
            for (const std::string &t : diag_test::drain_texts()) {
                logged += t.find(c.logged) != std::string::npos;
                resolved += t.find("COAP: Intentifer is resolved to") != std::string::npos;
            }
            EXPECT_EQ(logged, 1) << c.di;
            // The condition groups as (rc is 0, or di is "other") ? 1 : 0. So "right" and "other"
            // must log one resolution each, and "gone" none.
            EXPECT_EQ(resolved, c.rc == 0 || std::string(c.di) == "other" ? 1 : 0) << c.di;
            // The socket count is compared for refused attempts only, as an admitted connection
            // keeps its socket open until its session is destroyed.
            if (c.rc == 0) {
                const Result r = get_root(n, link, h);
                EXPECT_EQ(r.code, 69) << "2.05";
                EXPECT_EQ(r.payload, want);
            } else {
                EXPECT_EQ(socket_count(), sockets) << c.di << ": the failed attempt's socket is closed";
            }
            EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        }
        EXPECT_EQ(zvapi_Net_DNSc_Is_Started(), 1) << "the DNS client started before the sessions still runs";
        EXPECT_EQ(zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP), 0);
        zvtee_invoke_deinit();
    });
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

// Resumption: with a time-out of 60 s, a request sent 61 s after the last
// packet first makes the connection again, and the DTLS handshake of the
// new one resumes the first one's session (openssl's s_server says so).
TEST(CoapPacketNet, AnIdleDtlsConnectionIsMadeAgainAndItsSessionResumed) {
    // openssl s_server uses exactly the port it is told to, so this test needs a single port and
    // the module connects to it without adding 1.
    const uint16_t port = uint16_t(host_port() + 6);
    const std::string key = "coap-test-key";
    char tmpl[] = "/tmp/zv_coap_resume_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/s_server.out";
    int keep_stdin[2];
    ASSERT_EQ(pipe(keep_stdin), 0);   // s_server reads its stdin: it stays open, empty
    // The server works without a certificate, on the key alone. Its -psk option takes hex, hence
    // hex_of(), and the identity must be the "client-1" that store_psk() writes. Its output goes
    // to the log file, which the test searches later.
    const pid_t server = ipstack_test::spawn({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" +
                                              std::to_string(port), "-nocert", "-psk", hex_of(key), "-psk_identity",
                                              "client-1", "-cipher", "PSK-AES128-CCM8"},
                                             nullptr, log.c_str(), keep_stdin[0]);
    ASSERT_GT(server, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&](Link &link) {
        key_manager_up();
        ASSERT_EQ(store_psk(key), 0);
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        zvapi_Coap_Session_Hdl_t h = 0;
        ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
        // Not const, unlike in the earlier PSK test, since the resumption fields are set through
        // the reference below. That reference is valid as long as psk is.
        PskConfig psk(port);
        coap_connection_config &cfg = psk.cfg;
        cfg.resumption_enabled = 1;
        cfg.resumption_timeout_s = 60;
        ASSERT_EQ(connect_pumped(n, link, h, cfg), 0);
        // grep -c prints the number of matching lines, "0\n" when there are none. The first
        // handshake must be a full one, otherwise the later count of 1 would prove nothing.
        EXPECT_EQ(output_of("grep -c 'Reused session-id' " + log), "0\n");
        coap_session *s = coap_session_lookup(h);
        ASSERT_NE(s, nullptr);
        // Remembers which connection the session holds now. The pointer serves for comparison
        // after the request and is not followed.
        coap_connection *first = s->conn;
        // 61000 ms is one second more than the time-out of 60 s, so the next request finds the
        // connection idle for too long.
        ipstack_test::wait_ms(61000);
        // s_server answers no CoAP: the request's handshake is what counts
        Result result;
        g_result = &result;
        zvapi_Coap_Packet_t *get = nullptr;
        ASSERT_EQ(zvapi_Coap_Init_Message(h, &get, COAP_TYPE_CON, 1), 0);
        zvapi_Coap_Message_Params_t params{};
        params.callback = on_complete;
        // The send call has to go through a whole handshake here, which needs packets to move
        // meanwhile. It is therefore run while the network is pumped, whereas a send on a live
        // connection would not need that.
        EXPECT_EQ(run_pumped(n, link, [&] { return zvapi_Coap_Send_Message(h, get, &params); }), 0);
        EXPECT_NE(coap_session_lookup(h)->conn, first) << "the connection was made again";
        // The server may write its line some time after the send has returned, so the log is
        // searched again while pumping, for at most 5000 ms. The check below then decides, and
        // prints the whole log if it fails.
        n.pump(link, [&] { return output_of("grep -c 'Reused session-id' " + log) == "1\n"; }, 5000);
        EXPECT_EQ(output_of("grep -c 'Reused session-id' " + log), "1\n") << output_of("cat " + log);
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        zvapi_Coap_Free_Message(h, get);
        zvtee_invoke_deinit();
    });
    // The server is stopped before the pipe's ends are closed: closing the write end first would
    // give it an end of input while it still runs.
    ipstack_test::stop(server);
    close(keep_stdin[0]);
    close(keep_stdin[1]);
    EXPECT_EQ(system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}

}  // namespace
