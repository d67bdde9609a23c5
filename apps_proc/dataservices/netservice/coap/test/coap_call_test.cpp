// A CoAP session whose connection names the IPv4 data call it runs over:
// the call is the modem's (in process), its interface joined to the modem's
// packet network (libslirp: the module at 10.0.2.15, the host as 10.0.2.2,
// the call's DNS server 10.0.2.3 forwarding to a dnsmasq on the host's
// loopback). A device-identity certificate named for a host has the name
// resolved through the call's DNS server, on the call's interface.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "coap_host_server.h"
#include "coap_packet_pump.h"
#include "coap_session.h"
#include "coap_testing.h"
#include "diag_test_util.h"
#include "host_program.h"
#include "net_ssl.h"
#include "net_ssl_testing.h"
#include "netif.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "nonip_call_testing.h"
#include "zvapi_coap.h"
#include "zvapi_dnsc.h"
#include "zvtee_invoke.h"
#include "zv_test_ports.h"

namespace {

using coap_host::index_text;
using coap_host::lwm2m_settings;
using coap_host::output_of;
using coap_pump::Network;
using ipstack_test::Link;
using Server = ipstack_test::HostProgram;

// Connects secured CoAP sessions over a modem data call to a libcoap server on the host, with a
// dnsmasq answering the call's name look-ups. The certificates, the hosts file and both servers
// are set up first; then the call comes up, its interface is linked, the tasks start and the
// certificates are stored under the names the sessions refer to. A table of cases then runs one
// fresh session each, judged by return code, log texts and the DNS server's own query log. The
// port base serves plain CoAP, the next port the secured one, and the one after that DNS.
uint16_t host_port() { return zv_test_port_base(); }

// The manager configures the stack's interface as the image has it.
int config_addrs(const char *name, netmgr_iface_addr *info, uint32_t mtu) {
    // The manager's and the stack's address records are different types, so the fields are copied
    // one by one. The copy sizes are those of the destination fields, which the manager's fields
    // must at least fill.
    netif_addr_info a{};
    a.family = info->family;
    std::memcpy(&a.addr, &info->addr, sizeof a.addr);
    std::memcpy(&a.gateway, &info->gateway, sizeof a.gateway);
    a.subnet_mask = info->subnet_mask;
    return netif_config_addrs(name, &a, mtu);
}
// Only the random source is borrowed from the accepting test operations; the address operations in
// kStackOps work on the stack's real interface.
int random_u32(uint32_t *out) { return netmgr_testing_accepting_iface_ops(0x6000)->random_u32(out); }
const netmgr_iface_ops kStackOps = {config_addrs, netif_clear_addrs, netif_set_ip6_aux_addr, netif_clear_ip6_aux_addr,
                                    random_u32};

// Counts the texts that contain the phrase, not its occurrences. For a log passed as one single
// text the answer is therefore 0 or 1, and 1 means at least once.
int count_in(const std::vector<std::string> &texts, const std::string &what) {
    int n = 0;
    for (const std::string &t : texts) n += t.find(what) != std::string::npos;
    return n;
}

// The server presents the certificate of coap.peer.test, which the call's
// DNS server knows; gone.peer.test it does not know. Each session loads
// one of the two as its device-identity certificate and names the call;
// a handle that names no call resolves nothing.
TEST(CoapDataCall, ADeviceIdentityNameIsResolvedThroughTheCallsDnsServerOnItsInterface) {
    if (access("/usr/bin/coap-server-openssl", X_OK) != 0) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    char tmpl[] = "/tmp/zv_coap_call_XXXXXX";
    // mkdtemp writes the final name into the array, so the path may be copied out only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    // Builds the command for a self-signed certificate whose common name is the host to be
    // resolved. The key is left without a passphrase so that the server can load it unattended.
    auto mk = [&](const std::string &file, const std::string &cn) {
        return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=" + cn +
               " -keyout " + file + ".key -out " + file + ".pem 2>/dev/null";
    };
    // The commands are chained with &&, so "made" is printed only if each of them succeeded. The
    // hosts file lists coap.peer.test alone, which is what makes gone.peer.test unknown.
    ASSERT_EQ(output_of("cd " + d + " && " + mk("right", "coap.peer.test") + " && " + mk("gone", "gone.peer.test") +
                        " && printf '10.0.2.2 coap.peer.test\\n' > hosts && echo made"),
              "made\n");
    // The DNS port is two above the base because the port between them is the server's secured
    // one.
    const uint16_t port = uint16_t(host_port()), dns_port = uint16_t(host_port() + 2);
    // Names under "test" are answered from the hosts file alone and never forwarded, so the
    // unknown name fails without leaving the host. The query log is what the cases below search.
    Server dns({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--addn-hosts=" + d + "/hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                "--port=" + std::to_string(dns_port), "--local=/test/", "--user=root", "--pid-file=",
                "--log-queries", "--log-facility=" + d + "/dns.log"},
               dns_port);
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", d + "/right.pem", "-j",
                   d + "/right.key", "-n"},
                  port);
    ASSERT_TRUE(dns.running());
    ASSERT_TRUE(server.running());
    // Fetched over plain CoAP before any session runs, so a server that does not answer stops the
    // test here and not at the payload comparison.
    const std::string want = index_text(port);
    ASSERT_FALSE(want.empty());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    ASSERT_TRUE(n.net.set_dns("127.0.0.1:" + std::to_string(dns_port)));
    diag_test::capture_f3();
    nonip_call_test::with_data_call("internet", 4, &kStackOps, [&](zvmi_test::Env &, zvapi_DSS_Hndl_t call) {
        char ifname[21] = {};
        // The interface name comes from the call itself; the link attaches to it and the expected
        // log text is built from it.
        ASSERT_EQ(zvapi_DSS_Get_Device_Name(call, ifname, sizeof ifname), 0);
        Link link(ifname);
        coap_test::start_task();
        net_ssl_test::key_manager_up();
        for (const char *name : {"right", "gone"}) {
            const std::string pem = output_of("cat " + d + "/" + name + ".pem");
            net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
            info.type = net_ssl::SSL_DI_CERT_TYPE;
            info.info.di = {uint32_t(pem.size()), reinterpret_cast<const uint8_t *>(pem.data())};
            ASSERT_EQ(net_ssl::SSL_cert_convert_and_store(&info, name), 0) << name;
        }
        // Establishes that the client starts out stopped, so the same check after each case shows
        // that the look-up left it stopped.
        ASSERT_EQ(zvapi_Net_DNSc_Is_Started(), 0) << "nobody else runs the DNS client";
        const zvapi_Coap_Session_Info_t si = lwm2m_settings();
        net_ssl::zvapi_Net_SSL_Config_t tls{};
        tls.cipher[0] = 0xC0AE;
        coap_connection_config cfg{};
        cfg.sec_mode = COAP_SEC_CERTIFICATE;
        cfg.family = COAP_FAMILY_IPV4;
        cfg.peer_host = "10.0.2.2";
        // libcoap's server takes DTLS on the port one above its plain port.
        cfg.peer_port = uint16_t(port + 1);
        cfg.tls_config = &tls;
        const std::string on_iface = std::string(" on ") + ifname;
        const zvapi_DSS_Hndl_t no_call = 0x7FFFFFF0;
        // Both failures return 104, so the logged text is what tells them apart: the first finds
        // no DNS server addresses for its handle, the second has a server that does not know the
        // name.
        struct Case {
            const char *di;
            zvapi_DSS_Hndl_t call;
            const char *host;   // what the call's DNS server is asked; null: nothing
            int rc;
            const char *logged;   // what the attempt must log
        } cases[] = {
            {"right", no_call, nullptr, 104, "LWM2M_LOG : Failed to get primary and secondary DNS IP Address"},
            {"gone", call, "gone.peer.test", 104, "COAP: DNS Server not resolved"},
            {"right", call, "coap.peer.test", 0, "COAP: cfg->verify.match_Name(IP non-literal case) : coap.peer.test"},
        };
        // The configuration is shared and only the certificate name and call handle change per
        // case. The case that asks nothing has to come first, because the DNS log is never cleared
        // and its check expects no query at all.
        for (const Case &c : cases) {
            zvapi_Coap_Session_Hdl_t h = 0;
            ASSERT_EQ(zvapi_Coap_Create_Session(&h, &si), 0);
            cfg.di_cert_name = c.di;
            cfg.nonip_call_handle = reinterpret_cast<void *>(uintptr_t(c.call));
            // Discards what creating the session and earlier cases logged, so the counts below
            // cover this connection attempt alone.
            diag_test::drain_texts();
            EXPECT_EQ(coap_pump::connect_pumped(n, link, h, cfg), c.rc) << c.di;
            const std::vector<std::string> texts = diag_test::drain_texts();
            EXPECT_EQ(count_in(texts, c.logged), 1) << c.di;
            EXPECT_EQ(count_in(texts, "COAP: Intentifer is resolved to"), c.rc == 0 ? 1 : 0) << c.di;
            const std::string asked = output_of("cat " + d + "/dns.log");
            if (c.host != nullptr) {
                EXPECT_EQ(count_in(texts, std::string("COAP : Trying DNS resolve for ") + c.host + on_iface), 1)
                    << c.di;
                EXPECT_EQ(count_in({asked}, std::string("query[A] ") + c.host + " from"), 1)
                    << c.di << ": the call's DNS server was asked";
            } else {
                EXPECT_EQ(count_in(texts, "COAP : Trying DNS resolve"), 0) << c.di;
                EXPECT_EQ(count_in({asked}, "query["), 0) << c.di << ": nothing was asked";
            }
            EXPECT_EQ(zvapi_Net_DNSc_Is_Started(), 0) << c.di << ": the DNS client stops after the lookup";
            if (c.rc == 0) {
                const coap_host::Result r = coap_pump::get_root(n, link, h);
                // A response code is class * 32 + detail, so 2.05 is 2 * 32 + 5 = 69.
                EXPECT_EQ(r.code, 69) << "2.05";
                EXPECT_EQ(r.payload, want);
            }
            EXPECT_EQ(zvapi_Coap_Destroy_Session(h), 0);
        }
        // Stopping the task needs time to pass while packets keep moving, so the wait it is given
        // pumps the network with a condition that is never met.
        coap_test::stop_task([&](uint32_t ms) { n.pump(link, [] { return false; }, int(ms)); });
        zvtee_invoke_deinit();
    });
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

}  // namespace
