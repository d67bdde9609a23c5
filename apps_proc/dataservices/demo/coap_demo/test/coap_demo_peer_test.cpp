// The "coap" row against libcoap's coap-server on the host's loopback,
// reached as 10.0.2.2 through the modem's packet network: a session asking
// for the time, a Block2 download of a resource put there by libcoap's own
// client, DTLS with the PSK table read from flash, and certificates read
// from flash against a server of another CA.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap_demo.h"
#include "coap_testing.h"
#include "demo_rows_testing.h"
#include "efs.h"
#include "host_program.h"
#include "ipstack_testing.h"
#include "net_ssl.h"
#include "net_ssl_testing.h"
#include "netif.h"
#include "packet_net.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "ssl_km_testing.h"
#include "zv_test_ports.h"
#include "zvrt.h"
#include "zvapi_fs_lock.h"
#include "zvtee_invoke.h"

namespace {

using namespace demo_rows_test;
using ipstack_test::Bytes;
using ipstack_test::Link;
using Server = ipstack_test::HostProgram;

// Swaps the four bytes: on a little-endian build 0x0A00020F then lies in memory as 0A 00 02 0F,
// network order for 10.0.2.15.
uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

int32_t coap(const std::vector<std::string> &words, uint32_t app = 0) { return call(coap_command, words, app); }

// Returns an empty string both when the shell cannot be started and when the command prints
// nothing. The exit status is dropped, so callers judge a command by its text.
std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Packets both ways between the link and libslirp; the stack's clock
// moves 10 ms a turn so that the "coap" task runs.
struct Network {
    packet_net::PacketNet net;
    // Guards inbox, which the output callback fills and pump empties.
    std::mutex mu;
    std::deque<Bytes> inbox;
    // Set by on_packet_net to a Link that lives inside its run, so pump may be called only from
    // within that body.
    Link *link = nullptr;
    Network() {
        net.set_output([this](uint32_t context, const uint8_t *p, uint32_t len) {
            if (context != 0) return;
            std::lock_guard<std::mutex> g(mu);
            inbox.emplace_back(p, p + len);
        });
    }
    // The callback holds a pointer to this object. Members die in reverse order, so inbox and mu
    // go before net; without this line a late packet would be pushed into a destroyed queue.
    ~Network() { net.set_output(nullptr); }

    // Each turn forwards what the stack sent, injects what came back and then moves the stack's
    // clock. The limit counts real time, because the server is a host process. The condition is
    // tested once more after the deadline, so one met during the last turn still counts.
    bool pump(const std::function<bool()> &done, int limit_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            for (const ipstack_test::Sent &s : link->sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
            link->sent.clear();
            std::deque<Bytes> got;
            {
                // The lock covers just the swap, so the output callback can go on queuing while
                // the packets taken are injected.
                std::lock_guard<std::mutex> g(mu);
                got.swap(inbox);
            }
            for (const Bytes &p : got) EXPECT_TRUE(link->inject(p, 0x0800));
            if (!got.empty()) ipstack_test::settle();
            ipstack_test::wait_ms(10);
            // An idle turn also gives up a real millisecond. The stack's clock would otherwise run
            // far ahead while the host's server had no time to answer; with packets in hand the
            // loop goes straight on.
            if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Callers clear the captured output before the command, so that text left by an earlier one
    // cannot end the wait at once.
    bool until_printed(const std::string &text, int limit_ms = 10000) {
        return pump([&] { return printed(text); }, limit_ms);
    }
};

// The module at 10.0.2.15 on the packet network with the "coap" task.
void on_packet_net(Network &n, const std::function<void()> &body) {
    ipstack_test::run([&] {
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = n32(0x0A00020F);
        info.gateway.v4 = n32(0x0A000202);
        info.subnet_mask = n32(0xFFFFFF00);
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        Link link("rmnet_data0");
        n.link = &link;
        coap_demo_forget();
        coap_test::start_task();
        watch();
        body();
        // Stopping the task needs time to pass, and the condition given here is never true, so
        // pump keeps moving packets for the whole interval asked for. An ASSERT in the body
        // returns from the body alone, so this line is still reached.
        coap_test::stop_task([&](uint32_t ms) { n.pump([] { return false; }, int(ms)); });
    });
}

bool have(const char *program) { return access(program, X_OK) == 0; }

TEST(CoapDemoPeer, ASessionAsksCoapServerForTheTimeAndEndsCleanly) {
    if (!have("/usr/bin/coap-server-notls")) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    // Every test takes its own offset from the base port: 0 and 1 for the two plain servers, 2, 4,
    // 6 and 8 for the DTLS ones. Those step by two because coap-server listens for DTLS on the
    // port after the one it is given.
    const uint16_t port = zv_test_port_base();
    Server server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)}, port);
    ASSERT_TRUE(server.running());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&] {
        ASSERT_EQ(coap({"create_session"}), 0) << out();
        // This mode has no handshake to wait for, so the command can run right here. The DTLS
        // modes go through coap_pumped instead, since nobody would move the packets while the
        // command blocked.
        ASSERT_EQ(coap({"create_connection", "-d", "10.0.2.2", "-dp", std::to_string(port), "-m", "2"}), 0) << out();
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0) << out();
        ASSERT_EQ(coap({"set_header", "-t", "0", "-v", "time"}), 0) << out();
        clear_out();
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0) << out();
        ASSERT_TRUE(n.until_printed("Inside transact cb payload ")) << out();
        // The time text: a date or clock of coap-server, never empty.
        const std::string o = out();
        // The text searched for is 27 characters long, so this is the index of the first payload
        // character. A newline there would mean that an empty payload was printed.
        const size_t at = o.find("Inside transact cb payload ") + 27;
        EXPECT_NE(o[at], '\n') << o;
        clear_out();
        EXPECT_EQ(coap({"disconnect"}), 0) << out();
        EXPECT_EQ(coap({"delete_session"}), 0) << out();
        EXPECT_TRUE(printed("zvapi_Coap_Destroy_Session == ZVAPI_OK\n"));
        ASSERT_EQ(coap({"create_session"}), 0);
        clear_out();
        // A second create on a live session is no error: it returns 0 and reports the existing
        // handle.
        EXPECT_EQ(coap({"create_session"}), 0);
        EXPECT_TRUE(printed("already exists with session_handle")) << out();
        EXPECT_EQ(coap({"delete_session"}), 0);
    });
}

TEST(CoapDemoPeer, ABlock2DownloadOf70BytesFromCoapServerPrintsExactlyThem) {
    if (!have("/usr/bin/coap-server-notls")) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    const uint16_t port = uint16_t(zv_test_port_base() + 1);
    Server server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)}, port);
    ASSERT_TRUE(server.running());
    std::string body;
    // The loop stops by length: 70 characters are the alphabet twice (52) and then A to R.
    for (int i = 0; body.size() < 70; ++i) body += char('A' + i % 26);
    // The result of the PUT is not looked at here; the GET that follows proves the resource holds
    // the body before the module asks for it.
    output_of("coap-client-notls -m put -e " + body + " coap://127.0.0.1:" + std::to_string(port) + "/example_data");
    ASSERT_EQ(output_of("coap-client-notls -m get coap://127.0.0.1:" + std::to_string(port) + "/example_data"),
              body + "\n");
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&] {
        ASSERT_EQ(coap({"create_session"}), 0);
        ASSERT_EQ(coap({"create_connection", "-d", "10.0.2.2", "-dp", std::to_string(port)}), 0) << out();
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        ASSERT_EQ(coap({"set_header", "-t", "0", "-v", "example_data", "-l", "12"}), 0);
        // Header type 9 sets the Block2 size. With 32 the 70 bytes arrive as blocks of 32, 32 and
        // 6.
        ASSERT_EQ(coap({"set_header", "-t", "9", "-v", "32"}), 0);
        clear_out();
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0);
        ASSERT_TRUE(n.until_printed("Recieved full payload using block2")) << out();
        EXPECT_TRUE(printed("Recieved full payload using block2 with payload length = 70\n")) << out();
        EXPECT_TRUE(printed("coap_block2_handler:  Blockwise2 payload = " + body + "\n")) << out();
        EXPECT_EQ(coap({"delete_session"}), 0);
    });
}

using net_ssl_test::key_manager_up;

// A command that waits on the network (a DTLS handshake) runs on a kernel
// thread of its own while the test moves the packets.
struct Pumped {
    std::vector<std::string> words;
    // 1000 means "not finished", a value none of the tests expects as a result. It is atomic
    // because the command's thread writes it while the pumping thread polls it.
    std::atomic<int> rc{1000};
};
// Carries the record to the new thread, whose entry is a lambda without captures, as a plain
// function pointer requires.
Pumped *g_pumped;

int coap_pumped(Network &n, const std::vector<std::string> &words) {
    static Pumped calls[4];   // a thread given up on may still use its record
    static int next = 0;
    Pumped &c = calls[next++ % 4];
    c.words = words;
    c.rc = 1000;
    g_pumped = &c;
    zvrt_thread t = nullptr;
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "pumped");
    zvrt_thread_attr_set_priority(&attr, 60);
    zvrt_thread_attr_set_stack_size(&attr, 16384);
    // The record is filled before the thread exists, since the thread reads it at once. A thread
    // that cannot be made and a command still running after 20 real seconds both yield 1000, which
    // fails the caller's comparison with 0 or 1.
    if (zvrt_thread_create(&t, &attr, [](void *) { g_pumped->rc = coap(g_pumped->words); }, nullptr) != 0) return 1000;
    n.pump([&] { return c.rc != 1000; }, 20000);
    return c.rc;
}

std::string hex_of(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // The loop variable is unsigned so that a byte of 0x80 or more still shifts to an index from 0
    // to 15; as a negative char it would index before the table.
    for (unsigned char c : bytes) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

TEST(CoapDemoPeer, PskModeReadsTheKeyFileFromFlashAndGets205FromCoapServerOpenssl) {
    if (!have("/usr/bin/coap-server-openssl")) GTEST_SKIP() << "libcoap3-bin is not installed (scripts/setup)";
    const uint16_t port = uint16_t(zv_test_port_base() + 2);
    const std::string key = "coap-demo-key";
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-k", key}, port);
    ASSERT_TRUE(server.running());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&] {
        key_manager_up();
        zvapi_FS_lock_init();   // as start-up makes it
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/ssl", 0755);
        // One line per identity, with the key in hex, while the server's "-k" takes the same key
        // as plain text. A 'c' (0x63), for instance, is written as "63".
        const std::string table = "client-1:" + hex_of(key) + "\n";
        ASSERT_EQ(efs_put("/datatx/ssl/1234_server.psk", table.data(), uint32_t(table.size()), EFS_O_CREAT | EFS_O_TRUNC,
                          0644),
                  0);
        ASSERT_EQ(coap({"create_session"}), 0);
        clear_out();
        ASSERT_EQ(coap_pumped(n, {"create_connection", "-m", "0", "-d", "10.0.2.2", "-dp", std::to_string(port + 1)}), 0)
            << out();
        EXPECT_TRUE(printed("LWM2M_LOG: Client Cert or PSK stored successfully\n")) << out();
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        clear_out();
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0) << out();
        ASSERT_TRUE(n.until_printed("Inside transact cb payload ")) << out();
        // The code byte holds the class in its top three bits and the detail below: 2 * 32 + 5 =
        // 69.
        EXPECT_TRUE(printed("coapMessage->code 69\n")) << "2.05\n" << out();
        EXPECT_EQ(coap({"delete_session"}), 0);
        zvtee_invoke_deinit();
    });
}


// A test CA with a client and a server certificate it signed, and another
// CA with a server certificate of its own, made with the openssl command
// line (P-256 keys, PEM) in a fresh folder. Empty when openssl failed.
std::string make_certificates() {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/coap-demo-pki-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    const std::string d = dir;
    // With "set -e" the first failing openssl step ends the script with a non-zero status, which
    // the caller sees as an empty folder name.
    std::string script = "set -e; cd " + d + "; ";
    const auto key = [](const std::string &name) {
        return "openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key; ";
    };
    for (const char *ca : {"ca", "other-ca"})
        script += key(ca) + "openssl req -x509 -new -key " + std::string(ca) + ".key -subj /CN=" + ca +
                  " -days 2 -out " + ca + ".pem; ";
    const auto sign = [&](const std::string &name, const std::string &ca) {
        return key(name) + "openssl req -new -key " + name + ".key -subj /CN=" + name + " -out " + name +
               ".csr; openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -days 2 -out " + name + ".pem; ";
    };
    // Signing reads the CA's key and certificate from the folder, so these steps have to follow
    // the loop that makes both CAs.
    script += sign("client", "ca") + sign("server", "ca") + sign("other-server", "other-ca");
    if (system(("( " + script + ") > /dev/null 2>&1").c_str()) != 0) return "";
    return d;
}

// Inside the chip: the key manager and the file lock as start-up makes
// them, and the client's certificate and key as flash files, where
// certificate mode reads them.
void prepare_certificate_mode(const std::string &pki) {
    key_manager_up();
    zvapi_FS_lock_init();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/ssl", 0755);
    // "cert" selects client.pem and "key" selects client.key; on flash they become client-cert.pem
    // and client-key.pem.
    for (const char *part : {"cert", "key"}) {
        const std::string text = output_of("cat " + pki + (part[0] == 'c' ? "/client.pem" : "/client.key"));
        ASSERT_FALSE(text.empty());
        const std::string path = std::string("/datatx/ssl/client-") + part + ".pem";
        ASSERT_EQ(efs_put(path.c_str(), text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
    }
}

// With the test CA stored as "ca_list.bin" (as `cert convert ca_list`
// stores it), a server that CA signed answers 2.05; one of another CA is
// still refused.
TEST(CoapDemoPeer, CertificateModeChecksTheServerAgainstTheStoredCaList) {
    if (!have("/usr/bin/coap-server-openssl") || !have("/usr/bin/openssl"))
        GTEST_SKIP() << "libcoap3-bin or openssl is not installed (scripts/setup)";
    const std::string pki = make_certificates();
    ASSERT_FALSE(pki.empty()) << "openssl could not make the test certificates";
    const uint16_t port = uint16_t(zv_test_port_base() + 6), other_port = uint16_t(port + 2);
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", pki + "/server.pem",
                   "-j", pki + "/server.key", "-C", pki + "/ca.pem"},
                  port);
    // Only this server's own certificate comes from the other CA. It is still given ca.pem to
    // check clients with, so the client's certificate is no reason for the connection to fail.
    Server other({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(other_port), "-c",
                  pki + "/other-server.pem", "-j", pki + "/other-server.key", "-C", pki + "/ca.pem"},
                 other_port);
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(other.running());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&] {
        prepare_certificate_mode(pki);
        net_ssl_test::set_clock_now();
        const std::string ca_pem = output_of("cat " + pki + "/ca.pem");
        // Holds a pointer into ca_pem, which therefore has to outlive the store call. The length
        // includes the terminating NUL that c_str() provides.
        net_ssl::zvapi_Net_SSL_CA_Info_t ca{reinterpret_cast<const uint8_t *>(ca_pem.c_str()),
                                            uint32_t(ca_pem.size() + 1)};
        net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
        info.type = net_ssl::SSL_CA_LIST_TYPE;
        info.info.ca_List.ca_Cnt = 1;
        info.info.ca_List.ca_Info[0] = &ca;
        ASSERT_EQ(net_ssl::SSL_cert_convert_and_store(&info, "ca_list.bin"), 0);

        ASSERT_EQ(coap({"create_session"}), 0);
        clear_out();
        ASSERT_EQ(coap_pumped(n, {"create_connection", "-m", "1", "-d", "10.0.2.2", "-dp", std::to_string(port + 1)}),
                  0)
            << out();
        ASSERT_EQ(coap({"init_message", "-t", "0", "-m", "1"}), 0);
        clear_out();
        ASSERT_EQ(coap({"send_message", "-m", "1"}), 0) << out();
        ASSERT_TRUE(n.until_printed("Inside transact cb payload ")) << out();
        EXPECT_TRUE(printed("coapMessage->code 69\n")) << "2.05\n" << out();
        EXPECT_EQ(coap({"disconnect"}), 0) << out();
        EXPECT_EQ(coap({"delete_session"}), 0);

        ASSERT_EQ(coap({"create_session"}), 0);
        clear_out();
        // The expected result is exactly 1, the command's own failure; a handshake that merely
        // hung would come back as 1000.
        EXPECT_EQ(coap_pumped(n, {"create_connection", "-m", "1", "-d", "10.0.2.2", "-dp",
                                  std::to_string(other_port + 1)}),
                  1)
            << out();
        EXPECT_TRUE(printed("zvapi_Coap_Create_Connection returned error !!\n")) << out();
        EXPECT_EQ(coap({"delete_session"}), 0);
        zvtee_invoke_deinit();
    });
    // Stands outside the network body, so the folder is removed even when an ASSERT in there ended
    // the body early.
    EXPECT_EQ(system(("rm -rf " + pki).c_str()), 0);
}

TEST(CoapDemoPeer, CertificateModeStoresTheFlashCredentialsAndAServerOfAnotherCaIsRefused) {
    if (!have("/usr/bin/coap-server-openssl") || !have("/usr/bin/openssl"))
        GTEST_SKIP() << "libcoap3-bin or openssl is not installed (scripts/setup)";
    const std::string pki = make_certificates();
    ASSERT_FALSE(pki.empty()) << "openssl could not make the test certificates";
    const uint16_t port = uint16_t(zv_test_port_base() + 4);
    // The server takes the client's certificate (it knows its CA); its own
    // is of the other CA, so the refusal is the module's.
    Server server({"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port), "-c", pki + "/other-server.pem",
                   "-j", pki + "/other-server.key", "-C", pki + "/ca.pem"},
                  port);
    ASSERT_TRUE(server.running());
    Network n;
    ASSERT_TRUE(n.net.up(0));
    on_packet_net(n, [&] {
        prepare_certificate_mode(pki);
        ASSERT_EQ(coap({"create_session"}), 0);
        clear_out();
        EXPECT_EQ(coap_pumped(n, {"create_connection", "-m", "1", "-d", "10.0.2.2", "-dp", std::to_string(port + 1)}),
                  1)
            << out();
        // Shows that the client's credentials were loaded, so the failed connection below is not
        // caused by missing files.
        EXPECT_TRUE(printed("coap_ssl_check_and_store_certs : Loaded Cert and Key successfully\n")) << out();
        EXPECT_TRUE(printed("zvapi_Coap_Create_Connection returned error !!\n")) << out();
        coap_demo_view v{};
        coap_demo_view_of(0, &v);
        // A refused handshake must leave the application unconnected; the session itself remains
        // and is deleted without a disconnect.
        EXPECT_EQ(v.connection_created, 0);
        EXPECT_EQ(coap({"delete_session"}), 0);
        zvtee_invoke_deinit();
    });
    EXPECT_EQ(system(("rm -rf " + pki).c_str()), 0);
}

}  // namespace
