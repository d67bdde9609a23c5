// The TLS calls as a user module makes them (a host program in the module
// runtime, loaded from the built-in test module's image): every pointer is
// one of the module's addresses, records are laid out as the module's
// interface documents them (32-bit addresses inside), and results land in
// the module's memory. The peer of the connecting test is openssl's
// s_server on the host's loopback, reached as 10.0.2.2 through the modem's
// packet network.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipstack_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "net_zvapi.h"
#include "netif.h"
#include "packet_net.h"
#include "sim_module_rt.h"
#include "socket.h"
#include "ssl_internal.h"
#include "ssl_test_chip.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zv_build_file.h"
#include "zvrt_mem.h"
#include "zv_temp_dir.h"
#include "zv_test_ports.h"

namespace {

using namespace my_module;
using ipstack_test::Link;
using Bytes = std::vector<uint8_t>;

// Module addresses the calls use.
constexpr uint32_t kBlock = kScratch;            // the argument block
// Each area runs up to the next constant, so the block before this one has 0x40 bytes, sixteen
// words, and a name has 0x40 with its terminator. A longer value would run into its neighbour.
constexpr uint32_t kName = kScratch + 0x40;      // a credential name
constexpr uint32_t kName2 = kScratch + 0x80;
// 0x80 bytes, enough for the 96-byte configuration record.
constexpr uint32_t kRecord = kScratch + 0xC0;    // a record
constexpr uint32_t kRecord2 = kScratch + 0x140;
constexpr uint32_t kValue = kScratch + 0x180;    // a small value
constexpr uint32_t kText = kScratch + 0x200;     // text: a host name, PSK lines
constexpr uint32_t kAddr = kScratch + 0x300;     // a socket address
// 0x800 bytes up to kPem: room for the 640-byte name list and for one full read of the page.
constexpr uint32_t kOut = kScratch + 0x400;      // what a call writes (names, a page)
constexpr uint32_t kPem = kScratch + 0xC00;      // a certificate's PEM text
// End of the area in use. run() asserts that the module's data reaches past it, so an error the
// tests see is not caused by a module too small for the layout.
constexpr uint32_t kEnd = kScratch + 0x1400;

// Both addresses are in host order and are byte-swapped wherever they go into a structure the
// stack reads.
constexpr uint32_t kMe = 0x0A00020F;     // 10.0.2.15
constexpr uint32_t kPeer = 0x0A000202;   // 10.0.2.2

// The single hand-over point between the test's thread and the module's: the test leaves a command
// here and start() serves it on the module's thread.
modmgr_test::Commands g_commands;
// There is no return statement, so this relies on serve() never returning.
uint32_t start(const uint32_t *, uint32_t) { g_commands.serve(); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
};
const sim_module_program kProgram = {"tlsapp", kFunctions, 3};

// Runs on whatever thread calls it and uses kBlock for the arguments, so it belongs inside a
// command on the module's thread. as_module() and Pumped::call() are the two ways there.
int32_t call(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    return modmgr_test::call_with_block(kBlock, id, w0, w1, std::move(more));
}
// Suits calls that end without help from the network. The command refers to locals of this frame,
// so run() has to be finished with it before this returns. The preset 0x7FFFFFFF keeps a call that
// gave no result from passing for 0 or for an error code.
int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    int32_t rc = 0x7FFFFFFF;
    g_commands.run([&] { rc = call(id, w0, w1, std::move(more)); });
    return rc;
}
void put(uint32_t va, const void *p, uint32_t n) {
    g_commands.run([&] { module_write(va, p, n); });
}
// The terminator goes along: "s1" takes 3 bytes, the length the session name option is given
// below.
void put_text(uint32_t va, const std::string &s) { put(va, s.c_str(), uint32_t(s.size() + 1)); }
void put_words(uint32_t va, const std::vector<uint32_t> &w) { put(va, w.data(), uint32_t(w.size() * 4)); }
Bytes get(uint32_t va, uint32_t n) {
    Bytes b(n);
    g_commands.run([&] { module_read(va, b.data(), n); });
    return b;
}

// The configuration record as the module's interface lays it out: 96
// bytes, the server name's address at 92.
struct Config {
    // Zero-filled, so whatever a test does not set reaches the layer as 0.
    uint8_t b[96] = {};
    void u16(size_t off, uint16_t v) { memcpy(b + off, &v, 2); }
    void u32(size_t off, uint32_t v) { memcpy(b + off, &v, 4); }
    Config &protocol(uint16_t v) { return u16(0, v), *this; }
    Config &suite(int i, uint16_t v) { return u16(2 + 2 * size_t(i), v), *this; }
    // Bytes 21 to 84 take at most 63 characters and the terminator, which keeps the name clear of
    // the server name's length at 90. This name lies in the record itself, unlike the one sni()
    // points at.
    Config &check(const char *name) {
        b[18] = 1;   // host name
        b[19] = 1;   // validity times
        snprintf(reinterpret_cast<char *>(b + 21), 64, "%s", name);
        return *this;
    }
    // The length leaves out the terminator: "peer.test" is 9. Only the address is kept here, so
    // the text must be in the module's memory before the call that reads the record.
    Config &sni(uint32_t va, uint16_t len) { return u16(90, len), u32(92, va), *this; }
};

// A module with the stack on a test chip, rmnet_data0 up as 10.0.2.15.
void run(const std::function<void(txm_module_instance &)> &body) {
    // The order matters: the manager runs before the module is started, and the program is
    // registered under the name "tlsapp" before start_module() asks for it.
    ipstack_test::run([&] {
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProgram);
        g_commands.reset();
        std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
        const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
        // Static, so the instance outlives this function, and the tests of one process start the
        // same storage again after the previous run stopped it.
        static txm_module_instance module;
        modmgr_test::start_module(&module, "tlsapp", image);
        // A fatal assertion inside start_module() leaves only that function, so it has to be
        // looked for here before the module is used.
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_GT(module.data_end, kEnd);
        netif_addr_info info{};
        info.family = NET_AF_INET;
        info.addr.v4 = __builtin_bswap32(kMe);
        info.gateway.v4 = __builtin_bswap32(kPeer);
        info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
        ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
        ssl_test::key_manager_up();
        // A failed ASSERT in the body returns from the body alone; the key manager and the module
        // are still taken down afterwards.
        body(module);
        ssl_test::key_manager_down();
        txm_module_manager_stop(&module);
    });
}

// One object and one connection go through their whole life here. In this test -1 answers a bad
// address or a number without an operation, and -2 a value, descriptor or connection the layer
// refuses.
TEST(SslModule, ObjectsConnectionsAndOptionsFromAModuleCheckEveryPointer) {
    run([](txm_module_instance &) {
        const uint32_t obj = uint32_t(as_module(66227, net_ssl::SSL_CLIENT_ROLE, 0));
        ASSERT_NE(obj, 0u);
        // the protocol is its low byte: 0x101 is TLS
        const uint32_t con = uint32_t(as_module(66228, obj, 0x101));
        ASSERT_NE(con, 0u);
        // The test shares a process with the layer, so it can look the handle up and check the
        // layer's own state, not only the return code.
        EXPECT_EQ(net_ssl::con_find(con)->protocol, net_ssl::SSL_TLS_PROTOCOL);

        // the configuration record and the server name it points at
        put_text(kText, "10.0.2.2");
        // The temporary Config lives until the end of the statement, and put() has copied its
        // bytes into the module by then.
        put(kRecord, Config{}.sni(kText, 8).b, 96);
        EXPECT_EQ(as_module(66229, con, kRecord), -2) << "an address literal is no server name";
        // The record itself is at a good address; only the address inside it is bad, so the nested
        // pointer must be checked on its own.
        put(kRecord, Config{}.sni(ZVRT_MEM_DATA_BASE, 8).b, 96);
        EXPECT_EQ(as_module(66229, con, kRecord), -1) << "a name in kernel memory";
        EXPECT_EQ(as_module(66229, con, ZVRT_MEM_DATA_BASE), -1) << "a record in kernel memory";
        // None of the refusals so far may leave part of a configuration behind.
        EXPECT_EQ(net_ssl::con_find(con)->sni, nullptr);
        put_text(kText, "peer.test");
        put(kRecord, Config{}.protocol(0x0303).sni(kText, 9).b, 96);
        EXPECT_EQ(as_module(66229, con, kRecord), -2) << "0x0303 is no version of this interface";
        // The same name goes in twice, by two paths: check() writes it into the record for
        // matching the certificate, sni() gives its address for the server name. The two string
        // checks below cover one path each.
        put(kRecord, Config{}.protocol(0x33).check("peer.test").sni(kText, 9).b, 96);
        EXPECT_EQ(as_module(66229, con, kRecord), 0);
        ASSERT_NE(net_ssl::con_find(con)->sni, nullptr);
        EXPECT_STREQ(net_ssl::con_find(con)->sni, "peer.test");
        EXPECT_STREQ(net_ssl::con_find(con)->verify.match_name, "peer.test");

        // extended options: the value is copied in; the option is its low byte
        const uint32_t v61 = 61, v60 = 60;
        // 60 is taken where 61 is refused. The value is in seconds and is kept in milliseconds: 60
        // becomes 60000.
        put(kValue, &v61, 4);
        EXPECT_EQ(as_module(66244, con, 2, {kValue, 4}), -2);
        put(kValue, &v60, 4);
        // 0x102 has the low byte 2, the same option as the refused call above.
        EXPECT_EQ(as_module(66244, con, 0x102, {kValue, 4}), 0);
        EXPECT_EQ(net_ssl::con_find(con)->hs_timeout_ms, 60000u);
        EXPECT_EQ(as_module(66244, con, 8, {kValue, 1}), -2) << "alerts with epoch 0 are DTLS's";
        EXPECT_EQ(as_module(66244, con, 2, {ZVRT_MEM_DATA_BASE, 4}), -1);
        put_text(kText, "s1");
        EXPECT_EQ(as_module(66244, con, 0, {kText, 3}), 0);
        EXPECT_STREQ(net_ssl::con_find(con)->session_name, "s1");

        // a module's descriptor that is not a socket
        EXPECT_EQ(as_module(66234, con, 77), -2);
        // numbers of the range without an operation
        for (const uint32_t id : {66245u, 66246u}) EXPECT_EQ(as_module(id, con, 0), -1) << id;
        // The connection is freed before the object it was made from, and its handle is refused
        // from then on.
        EXPECT_EQ(as_module(66237, con, 0), 0);
        EXPECT_EQ(as_module(66237, con, 0), -2) << "a freed connection";
        EXPECT_EQ(as_module(66238, obj, 0), 0);
    });
}

// Call 66243 only asks whether a name is stored under a kind: 0 for yes, -1 for no. It follows
// refused stores to show that they left nothing behind.
TEST(SslModule, CredentialsFromAModuleAreCopiedInWholeOrNotAtAll) {
    run([](txm_module_instance &module) {
        // a PSK table: kind 3, its record {length, address of the text}
        const std::string psk = "cl1:0aFF\n|id:x|:01ab\n";
        // Stored without a terminator; the length in the record bounds the text.
        put(kText, psk.data(), uint32_t(psk.size()));
        // Two levels of address: kRecord holds the kind and points at kRecord2, which holds the
        // length and points at the text. Each level can be made bad separately.
        put_words(kRecord2, {uint32_t(psk.size()), kText});
        put_words(kRecord, {3, kRecord2});
        put_text(kName, "psk1");
        EXPECT_EQ(as_module(66241, kRecord, kName), 0);
        EXPECT_EQ(as_module(66243, kName, 0x103), 0) << "the kind is its low byte";
        std::vector<uint8_t> table;
        ASSERT_EQ(net_ssl::ssl_store_decrypt_file("/datatx/private/ssl/psk_table/psk1", &table), 0);
        // After the first four bytes come the entries, each an identity and a key with a two-byte
        // length, high byte first. "cl1:0aFF" gives 0 3 "cl1" and 0 2 0A FF. The bars in
        // "|id:x|:01ab" let the identity contain a colon and are not stored themselves.
        const Bytes want = {0xB7, 0, 0, 2, 0, 3, 'c', 'l', '1', 0, 2, 0x0A, 0xFF,
                            0,    4, 'i', 'd', ':', 'x', 0, 2, 0x01, 0xAB};
        EXPECT_EQ(Bytes(table.begin(), table.end()), want);

        // the text's address in kernel memory, or its end past the module's:
        // nothing is stored
        put_text(kName2, "psk2");
        put_words(kRecord2, {uint32_t(psk.size()), ZVRT_MEM_DATA_BASE});
        EXPECT_EQ(as_module(66241, kRecord, kName2), -1);
        // The text would start 0x80 bytes before the module's end and be 0x100 long, so its first
        // half is inside and its second half outside. Checking the start address alone would let
        // it through.
        put_words(kRecord2, {0x100, module.data_end + 1 - 0x80});
        EXPECT_EQ(as_module(66241, kRecord, kName2), -1);
        // The good record is put back, so the name is the only thing wrong in the next call.
        put_words(kRecord2, {uint32_t(psk.size()), kText});
        EXPECT_EQ(as_module(66241, kRecord, ZVRT_MEM_DATA_BASE), -1) << "a name in kernel memory";
        EXPECT_EQ(as_module(66243, kName2, 3), -1);
        // a CA list whose entry address leaves the module
        put_words(kRecord2, {1, ZVRT_MEM_DATA_BASE});
        put_words(kRecord, {2, kRecord2});
        EXPECT_EQ(as_module(66241, kRecord, kName2), -1);
        EXPECT_EQ(as_module(66243, kName2, 2), -1);
        // a kind of no credential is the layer's answer
        put_words(kRecord, {9, kRecord2});
        EXPECT_EQ(as_module(66241, kRecord, kName2), -8);

        // the listing lands in the module: ten names of 64 characters
        const Bytes fill(640, 0xEE);
        put(kOut, fill.data(), 640);
        EXPECT_EQ(as_module(66233, 3, kOut), 1);
        const Bytes names = get(kOut, 640);
        EXPECT_STREQ(reinterpret_cast<const char *>(names.data()), "psk1");
        EXPECT_EQ(names[64], 0);
        // The list needs 640 bytes and only 320 are left from here to the module's end.
        EXPECT_EQ(as_module(66233, 3, module.data_end + 1 - 320), -1) << "the list's end past the module";

        // loading by name: a CA list into an object with a PSK table is refused
        const uint32_t obj = uint32_t(as_module(66227, net_ssl::SSL_CLIENT_ROLE, 0));
        // The order counts: the PSK table loads first, which is what makes the CA list unwelcome
        // in the same object.
        EXPECT_EQ(as_module(66232, obj, 3, {kName}), 0);
        EXPECT_EQ(as_module(66232, obj, 2, {kName}), -8);
        EXPECT_EQ(as_module(66232, obj, 3, {ZVRT_MEM_DATA_BASE}), -1);

        // a stored form as it is, then deleted
        const Bytes di = {0x30, 0x03, 0x02, 0x01, 0x05};
        put(kOut, di.data(), uint32_t(di.size()));
        put_text(kName2, "di1");
        EXPECT_EQ(as_module(66231, kName2, 4, {kOut, uint32_t(di.size())}), 0);
        EXPECT_EQ(as_module(66243, kName2, 4), 0);
        // "di1" is still stored at this point, and the delete that follows succeeds, so the
        // refused store did not remove it.
        EXPECT_EQ(as_module(66231, kName2, 4, {ZVRT_MEM_DATA_BASE, 5}), -1);
        // This is the delete; the same query that gave 0 before it gives -1 after it.
        EXPECT_EQ(as_module(66230, kName2, 4), 0);
        EXPECT_EQ(as_module(66243, kName2, 4), -1);
        EXPECT_EQ(as_module(66238, obj, 0), 0);

        // a device-identity certificate: its identifier lands in the module's record
        const ZvTempDir dir("zv_mod_di");
        ASSERT_FALSE(dir.path().empty());
        const std::string pem_path = dir.path() + "/di.pem";
        ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
                          "-subj /CN=zv-module-peer -keyout " + dir.path() + "/di.key -out " + pem_path +
                          " >/dev/null 2>&1").c_str()), 0);
        std::ifstream f(pem_path, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Stored straight through the layer's own function from the host, since only the reading
        // of the identifier is under test here.
        ASSERT_EQ(net_ssl::ssl_store_cert_file("peer_di", 4, reinterpret_cast<const uint8_t *>(pem.data()),
                                               uint32_t(pem.size())), 0);
        put_text(kName2, "peer_di");
        const uint32_t obj2 = uint32_t(as_module(66227, net_ssl::SSL_CLIENT_ROLE, 0));
        // The whole 68-byte record is filled with 0xEE, so the terminator that ends the name below
        // must have come from the call.
        put(kOut, fill.data(), 68);
        EXPECT_EQ(as_module(66242, obj2, kName2, {kOut}), 0);
        const Bytes id = get(kOut, 68);
        EXPECT_EQ(id[0], 1) << "the common name";
        EXPECT_STREQ(reinterpret_cast<const char *>(id.data() + 1), "zv-module-peer");
        EXPECT_EQ(as_module(66242, obj2, kName2, {ZVRT_MEM_DATA_BASE}), -1) << "a record in kernel memory";
        // 34 of the record's 68 bytes are inside the module, the other half past its end.
        EXPECT_EQ(as_module(66242, obj2, kName2, {module.data_end + 1 - 34}), -1) << "the record's end past the module";
        EXPECT_EQ(as_module(66242, obj2, ZVRT_MEM_DATA_BASE, {kOut}), -1) << "a name in kernel memory";
        put_text(kName2, "nothing");
        EXPECT_EQ(as_module(66242, obj2, kName2, {kOut}), -3) << "not stored";
        EXPECT_EQ(as_module(66238, obj2, 0), 0);
    });
}

// A buffer is known to the module by a token, not an address. 66211 allocates, 66213 copies module
// memory in at an offset, and 66212 frees; the last two must name the kind the buffer was
// allocated as, 0 for a block and 1 for a packet.
TEST(SslModule, NetworkBuffersAreTheModulesByTokenAndKind) {
    run([](txm_module_instance &) {
        EXPECT_EQ(as_module(66211, 100, 3), 0) << "both flags: nothing";
        const int32_t plain = as_module(66211, 100, 0);
        ASSERT_NE(plain, 0);
        const Bytes data(16, 0x5C);
        put(kOut, data.data(), 16);
        EXPECT_EQ(as_module(66213, uint32_t(plain), 0, {kOut, 16, 0}), 16);
        // 90 + 16 = 106, past the 100 bytes allocated, although the offset itself is inside.
        EXPECT_EQ(as_module(66213, uint32_t(plain), 90, {kOut, 16, 0}), -1) << "past the block's end";
        EXPECT_EQ(as_module(66213, uint32_t(plain), 0, {kOut, 16, 1}), -1) << "a block is no packet";
        EXPECT_EQ(as_module(66213, uint32_t(plain), 0, {ZVRT_MEM_DATA_BASE, 16, 0}), -1);
        // Freeing as the wrong kind must leave the block alone: the correct free below still
        // returns 0.
        EXPECT_EQ(as_module(66212, uint32_t(plain), 1), -1);
        EXPECT_EQ(as_module(66212, uint32_t(plain) + 0x100, 0), -1) << "a token of no buffer";
        EXPECT_EQ(as_module(66212, uint32_t(plain), 0), 0);
        EXPECT_EQ(as_module(66212, uint32_t(plain), 0), -1) << "freed once";

        // Packet buffers are counted by the stack, so the count has to rise by one on allocation
        // and be back here after the free.
        const uint32_t out_before = ipstack_test::buffers_out();
        const int32_t pkt = as_module(66211, 200, 1);
        ASSERT_NE(pkt, 0);
        EXPECT_EQ(ipstack_test::buffers_out(), out_before + 1);
        EXPECT_EQ(as_module(66213, uint32_t(pkt), 0, {kOut, 16, 1}), 16);
        // Continues where the first copy ended, so 32 of the 200 bytes are filled.
        EXPECT_EQ(as_module(66213, uint32_t(pkt), 16, {kOut, 16, 1}), 16);
        EXPECT_EQ(as_module(66212, uint32_t(pkt), 0), -1) << "a packet is no heap block";
        EXPECT_EQ(as_module(66212, uint32_t(pkt), 1), 0);
        EXPECT_EQ(ipstack_test::buffers_out(), out_before);
        // a kernel caller has no module buffers
        EXPECT_EQ(zvapi_netsvc_dispatch(66211, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    });
}

// ---- a module's TLS client against s_server --------------------------------------------------
struct Inbox {
    // Guards packets, which the network's output callback appends to and the pumping thread takes
    // from.
    std::mutex mu;
    std::deque<Bytes> packets;
};

// Runs a module call on the module's thread while this thread moves the
// packets and lets a millisecond of the stack's time go by per turn; its
// result, or 0x7FFFFFFF when it did not end within the limit.
struct Pumped {
    packet_net::PacketNet &net;
    Link &link;
    Inbox &inbox;
    // For calls that wait on the peer. as_module() would keep this thread waiting as well, and
    // then nobody would carry the packets the call is waiting for.
    int32_t call(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}, int limit_ms = 20000) {
        // These are static because a call that passes the limit may still be running on the
        // module's thread after this function has returned; locals would be gone by then. It also
        // means one pumped call at a time.
        static int32_t rc;
        static std::vector<uint32_t> args;
        static uint32_t ids[3];
        rc = 0x7FFFFFFF;
        args = std::move(more);
        ids[0] = id, ids[1] = w0, ids[2] = w1;
        // Cleared before the command is handed over. The other way round, a quick command could
        // finish first and have its done mark wiped, and the loop would run to the limit.
        g_commands.done = false;
        g_commands.command = [] { rc = ::call(ids[0], ids[1], ids[2], args); };
        // The limit is real time, separate from the stack's own clock that wait_ms() moves on
        // below.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!g_commands.done && std::chrono::steady_clock::now() < until) {
            // Outward: what the stack sent on the link goes into the host-side network as context
            // 0, and is then cleared so that it is not sent twice.
            for (const ipstack_test::Sent &s : link.sent) net.input(0, s.bytes.data(), uint32_t(s.bytes.size()));
            link.sent.clear();
            std::deque<Bytes> got;
            {
                // The queue is swapped out under the lock and injected after it is released, so
                // the output callback is not held up while the stack works on the packets.
                std::lock_guard<std::mutex> g(inbox.mu);
                got.swap(inbox.packets);
            }
            // Inward: 0x0800 is the protocol number of IPv4.
            for (const Bytes &p : got) EXPECT_TRUE(link.inject(p, 0x0800));
            if (!got.empty()) ipstack_test::settle();
            ipstack_test::wait_ms(1);
            // Real sleep only when nothing arrived, to give the host's sockets time; while packets
            // flow the loop turns without it.
            if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return rc;
    }
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

using ssl_test::set_clock_now;

TEST(SslModule, AModulesTlsClientFetchesAPageFromARealServer) {
    const ZvTempDir dir("zv_tlsmod");
    const std::string &d = dir.path();
    // Makes a CA and a server certificate signed by it, with peer.test as its DNS name. The client
    // loads only ca.pem and asks for peer.test, so both the chain and the name have to hold for
    // the handshake to succeed.
    const std::string mk =
        "cd " + d + " && printf 'subjectAltName=DNS:peer.test\\n' > ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 30 -subj /CN=zv-module-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=peer.test && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 -extfile ext";
    ASSERT_EQ(system(("(" + mk + ") >/dev/null 2>&1").c_str()), 0) << "openssl made no certificates";
    const uint16_t port = zv_test_port_base();
    const pid_t server = fork();
    if (server == 0) {
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        // TLS 1.2 is forced because the page is checked for it, and -www makes the server answer a
        // GET with a status page that names the cipher and the session.
        execlp("openssl", "openssl", "s_server", "-quiet", "-tls1_2", "-no_ticket", "-www", "-accept", accept.c_str(),
               "-cert", (d + "/srv.pem").c_str(), "-key", (d + "/srv.key").c_str(), static_cast<char *>(nullptr));
        // Reached only if execlp() fails. _exit() ends the child without running the exit handlers
        // it inherited from the test process.
        _exit(127);
    }
    // Gives the server time to load its key and start listening before the client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::string ca = slurp(d + "/ca.pem");
    packet_net::PacketNet net;
    Inbox inbox;
    // The bytes are copied, since the pointer is only given for the call. Packets of another
    // context are dropped, because the test brings up context 0 alone.
    net.set_output([&inbox](uint32_t context, const uint8_t *p, uint32_t len) {
        if (context != 0) return;
        std::lock_guard<std::mutex> g(inbox.mu);
        inbox.packets.emplace_back(p, p + len);
    });
    ASSERT_TRUE(net.up(0));
    run([&](txm_module_instance &) {
        // check() below turns on the validity times and the certificates were made moments ago, so
        // the modem's clock must show the present for them to be valid.
        set_clock_now();
        Link link("rmnet_data0");
        Pumped p{net, link, inbox};
        // the CA list from the module's memory: kind 2, {count, entry addresses}
        ASSERT_LT(ca.size(), kEnd - kPem);
        put(kPem, ca.data(), uint32_t(ca.size()));
        // Each entry is {address, length}, the other way round from the PSK record. This one lies
        // 0x40 into kRecord2, which is kValue's place; nothing in this test uses kValue.
        put_words(kRecord2 + 0x40, {kPem, uint32_t(ca.size())});
        put_words(kRecord2, {1, kRecord2 + 0x40});
        put_words(kRecord, {2, kRecord2});
        put_text(kName, "ca");
        ASSERT_EQ(as_module(66241, kRecord, kName), 0);
        const uint32_t obj = uint32_t(as_module(66227, net_ssl::SSL_CLIENT_ROLE, 0));
        // The CA list goes into the object before the connection is made from it.
        ASSERT_EQ(as_module(66232, obj, 2, {kName}), 0);
        const uint32_t con = uint32_t(as_module(66228, obj, net_ssl::SSL_TLS_PROTOCOL));
        ASSERT_NE(con, 0u);
        put_text(kText, "peer.test");
        put(kRecord, Config{}.check("peer.test").sni(kText, 9).b, 96);
        ASSERT_EQ(as_module(66229, con, kRecord), 0);

        const int32_t fd = as_module(66167, SO_AF_INET, SOCK_STREAM_T, {0});
        ASSERT_GT(fd, 0);
        so_sockaddr_in to{};
        // Port and address are stored in network byte order, hence the swaps.
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(port);
        to.addr = __builtin_bswap32(kPeer);
        put(kAddr, &to, sizeof to);
        // Pumped, because the connect ends only once the peer's answer has been carried back.
        ASSERT_EQ(p.call(66171, uint32_t(fd), kAddr, {sizeof to}), 0) << "TCP connect";
        // The TCP connection is up before its socket is given to the TLS connection, and the
        // handshake in the next call runs over it.
        ASSERT_EQ(as_module(66234, con, uint32_t(fd)), 0);
        ASSERT_EQ(p.call(66236, con, 0), net_ssl::SSL_CONNECTED);

        // No terminator is sent; the blank line ends the request.
        const std::string get_req = "GET / HTTP/1.0\r\n\r\n";
        put(kText, get_req.data(), uint32_t(get_req.size()));
        EXPECT_EQ(as_module(66240, con, kText, {uint32_t(get_req.size())}), int32_t(get_req.size()));
        EXPECT_EQ(as_module(66240, con, ZVRT_MEM_DATA_BASE, {16}), -1) << "data in kernel memory";
        // the page comes in pieces until the server closes
        std::string page;
        // Ends at the page's closing tag, at a result of 0 or below, or after 200 reads, so a peer
        // that keeps sending cannot hold the test forever. The tag is searched in the joined text
        // because it may be split between two reads.
        for (int i = 0; i < 200 && page.find("</HTML>") == std::string::npos; ++i) {
            // 0x800 is all of kOut's area; a larger read could overwrite the PEM text behind it.
            const int32_t n = p.call(66239, con, kOut, {0x800});
            if (n <= 0) break;
            const Bytes b = get(kOut, uint32_t(n));
            page.append(b.begin(), b.end());
        }
        EXPECT_NE(page.find("Cipher is"), std::string::npos) << page;
        // "New" marks a session that was negotiated in full, not resumed.
        EXPECT_NE(page.find("New, TLSv1.2"), std::string::npos) << "a full TLS 1.2 handshake";
        EXPECT_EQ(as_module(66239, con, ZVRT_MEM_DATA_BASE, {16}), -1) << "a buffer in kernel memory";
        // Taken down from the top: the TLS connection, then its object, then the socket under
        // them.
        EXPECT_EQ(as_module(66237, con, 0), 0);
        EXPECT_EQ(as_module(66238, obj, 0), 0);
        EXPECT_EQ(as_module(66174, uint32_t(fd), 0), 0);
    });
    // The callback refers to inbox, which is declared after net and so destroyed before it; it
    // must be detached while inbox still exists.
    net.set_output(nullptr);
    kill(server, SIGTERM);
    // Collects the child, so that no zombie is left and the port is given up before the test ends.
    waitpid(server, nullptr, 0);
}

}  // namespace
