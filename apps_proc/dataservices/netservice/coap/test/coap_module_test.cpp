// The CoAP application interface as a user module uses it: a module of the
// built-in test image (a host program in the module runtime, loaded and
// started by the module manager) creates a session through the module
// calls the "coap" task binds, connects it to the scripted peer, builds and
// sends a CON GET in its own memory and gets the response on its callback
// thread, laid out in the memory it registered under the session handle.
// Every address it passes is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coap_link.h"
#include "coap_module_packet.h"
#include "coap_session.h"
#include "coap_testing.h"
#include "ipstack_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "net_peer.h"
#include "net_utils.h"
#include "netif.h"
#include "sim_module_rt.h"
#include "socket.h"
#include "txm_module.h"
#include "zv_build_file.h"
#include "zvapi_coap.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using namespace net_peer;
using ipstack_test::Link;

using coap_link::kMe;
using coap_link::kPeer;
constexpr uint16_t kServerPort = 5683, kLocalPort = 56830;

constexpr uint32_t kBlock = kScratch;             // the argument block
constexpr uint32_t kHandle = kScratch + 0x40;     // 66358's answer
constexpr uint32_t kMessage = kScratch + 0x44;    // 66362's answer
constexpr uint32_t kOut = kScratch + 0x48;        // getters' answers
constexpr uint32_t kOutLen = kScratch + 0x4C;
constexpr uint32_t kMsgId = kScratch + 0x50;
constexpr uint32_t kInfo = kScratch + 0x60;       // a session configuration
constexpr uint32_t kConfig = kScratch + 0xA0;     // a connection configuration
constexpr uint32_t kParams = kScratch + 0xE0;     // send parameters
constexpr uint32_t kText = kScratch + 0x100;      // texts
constexpr uint32_t kArea = kScratch + 0x400;      // the memory registered under the handle
constexpr uint32_t kAreaSize = 0x800;
constexpr uint32_t kUser = 0x5eed, kMessageUser = 0xfeed;

// The module's records (32-bit addresses).
struct ModSessionInfo {
    uint32_t user_data, max_retransmissions, ack_timeout_s, unused_1;
    double ack_random_factor;
    uint32_t max_latency_s, unused_2, request_cb, pad;
};
struct ModConnectionConfig {
    uint8_t sec_mode, transport;
    uint16_t pad;
    uint32_t nonip_call_handle, local_host;
    uint16_t local_port, pad2;
    uint32_t peer_host;
    uint16_t peer_port, family;
    uint8_t resumption_enabled, pad3[3];
    int32_t resumption_timeout_s;
    uint32_t tls_config, cert_name, ca_list_name, psk_name, di_cert_name;
    uint8_t close_notify, pad4[3];
};
struct ModParams {
    uint32_t msg_id_out, token;
    uint8_t token_len, pad[3];
    uint32_t callback, user_data;
};
struct ModResult {
    uint16_t msg_id, pad;
    uint32_t message, user_data;
    uint8_t ack_received, pad2[3];
    uint32_t response_timeout;
    uint8_t retrans_counter, pad3[3];
    uint32_t retrans_time, pad4;
};
static_assert(sizeof(ModSessionInfo) == 40 && sizeof(ModConnectionConfig) == 56 && sizeof(ModParams) == 20 &&
              sizeof(ModResult) == 32);

// Both callbacks of the test module log (handle, record, third word): a
// completion record with the response's address, or a server's request
// with the user word.
modmgr_test::CallbackLog<ModResult> g_seen;

// The flood test's reader on the callback thread: each server request's
// payload in the order given, then the message freed through the session.
struct FloodReader {
    std::atomic<bool> on{false}, paused{false};
    std::mutex mu;
    std::vector<Bytes> payloads;
    std::vector<Bytes> seen() {
        std::lock_guard<std::mutex> l(mu);
        return payloads;
    }
} g_flood;
constexpr uint32_t kFloodBlock = kScratch + 0x300;   // its argument block

uint32_t read_and_free(const uint32_t *args) {
    while (g_flood.paused.load()) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    coap_module_packet rec{};
    module_read(args[1], &rec, sizeof rec);
    Bytes payload(rec.payload_len);
    if (!payload.empty()) module_read(rec.payload, payload.data(), uint32_t(payload.size()));
    {
        std::lock_guard<std::mutex> l(g_flood.mu);
        g_flood.payloads.push_back(payload);
    }
    return uint32_t(modmgr_test::call_with_block(kFloodBlock, 66364, args[0], args[1], {}));
}

modmgr_test::Commands g_module;
uint32_t start(const uint32_t *, uint32_t) { g_module.serve(); }
uint32_t on_callback(const uint32_t *args, uint32_t) { return g_flood.on ? read_and_free(args) : g_seen.take(args); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_callback},
};
const sim_module_program kProgram = {"coapapp", kFunctions, 4};

int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    return g_module.call(kBlock, id, w0, w1, std::move(more));
}
template <typename T> T read_from(uint32_t va) { return g_module.read<T>(va); }
template <typename T> void write_to(uint32_t va, const T &v) {
    g_module.run([&] { module_write(va, &v, sizeof v); });
}
void write_text(uint32_t va, const std::string &s) {
    g_module.run([&] { module_write(va, s.c_str(), uint32_t(s.size() + 1)); });
}
std::string read_text(uint32_t va, uint32_t n) {
    std::string s(n, '\0');
    g_module.run([&] { module_read(va, s.data(), n); });
    return s;
}

// The chip with its link to the peer, the task with the module calls bound
// and the module running.
class CoapModule : public ::testing::Test {
protected:
    void run(const std::function<void()> &body) {
        run_stoppable([&](txm_module_instance *) { body(); });
    }
    // The body gets the module's instance (to stop it).
    void run_stoppable(const std::function<void(txm_module_instance *)> &body) {
        ipstack_test::run([&] {
            coap_link::configure_link();
            Link link("rmnet_data0");
            link_ = &link;
            coap_test::start_task();
            ASSERT_EQ(coap_module_bind(), 0);
            EXPECT_EQ(coap_module_bind(), -1) << "bound once";
            modmgr_test::watch_exceptions();
            modmgr_test::start_manager();
            g_module.reset();
            g_seen.clear();
            modmgr_test::with_module_instance(&kProgram, "coapapp", MY_MODULE_UDOM, body);
            coap_test::stop_task(ipstack_test::wait_ms);
        });
    }

    // A session made through 66358 with its memory recorded under the
    // handle, connected through 66361 to the peer.
    zvapi_Coap_Session_Hdl_t connected() {
        write_to(kInfo, ModSessionInfo{kUser, 4, 2, 0, 1.5, 100, 0, kOnCallback, 0});
        EXPECT_EQ(as_module(66358, kHandle, kInfo), 0);
        const auto h = read_from<uint32_t>(kHandle);
        const net_shm_region region = {h, nullptr, 10, kAreaSize, kArea};
        EXPECT_EQ(net_shm_region_add(net_shm_list_get(), &region), 0);
        write_text(kText, "0.0.0.0");
        write_text(kText + 0x10, "10.1.2.9");
        ModConnectionConfig c{};
        c.sec_mode = COAP_SEC_NONE;
        c.family = COAP_FAMILY_IPV4;
        c.local_host = kText;
        c.local_port = kLocalPort;
        c.peer_host = kText + 0x10;
        c.peer_port = kServerPort;
        write_to(kConfig, c);
        EXPECT_EQ(as_module(66361, h, kConfig), 0);
        return h;
    }

    // The CoAP messages the session sent since the last call.
    std::vector<Bytes> take_sent() {
        std::vector<Bytes> out;
        for (; taken_ < link_->sent.size(); ++taken_) {
            Bytes body;
            Udp u;
            if (parse_ip4_udp(link_->sent[taken_].bytes, &u, &body)) out.push_back(body);
        }
        return out;
    }
    void from_server(const Bytes &coap) {
        ASSERT_TRUE(link_->inject(udp4_datagram(kPeer, kMe, Udp{kServerPort, kLocalPort}, coap), 0x0800));
        ipstack_test::settle();
    }

    Link *link_ = nullptr;
    size_t taken_ = 0;
};

TEST_F(CoapModule, AModulesConGetGetsItsResponseInItsOwnMemoryOnItsCallback) {
    run([&] {
        write_to(kInfo, ModSessionInfo{kUser, 4, 2, 0, 1.5, 100, 0, kOnCallback, 0});
        EXPECT_EQ(as_module(66358, ZVRT_MEM_DATA_BASE, kInfo), -1) << "the handle in kernel memory";
        EXPECT_EQ(as_module(66358, kHandle, ZVRT_MEM_DATA_BASE), -1) << "the configuration in kernel memory";
        const auto h = connected();
        ASSERT_NE(h, 0u);
        EXPECT_EQ(as_module(66368, h, kOut), 0);
        EXPECT_EQ(read_from<uint32_t>(kOut), 247u);

        // A CON GET of "hello" built in the module's memory.
        EXPECT_EQ(as_module(66362, h, kMessage, {COAP_TYPE_CON, 1}), 0);
        const uint32_t msg = read_from<uint32_t>(kMessage);
        EXPECT_GE(msg, kArea);
        EXPECT_LT(msg, kArea + kAreaSize);
        write_text(kText + 0x20, "hello");
        EXPECT_EQ(as_module(66365, h, msg, {ZVAPI_COAP_URI_PATH, kText + 0x20, 5}), 0);
        EXPECT_EQ(as_module(66366, h, msg, {ZVAPI_COAP_URI_PATH, kOut, kOutLen}), 0);
        EXPECT_EQ(read_from<uint32_t>(kOutLen), 6u);
        const uint32_t path = read_from<uint32_t>(kOut);
        EXPECT_GE(path, kArea);
        EXPECT_EQ(read_text(path, 7), std::string("/hello\0", 7));

        write_to(kParams, ModParams{kMsgId, 0, 0, {}, kOnCallback, kMessageUser});
        ASSERT_EQ(as_module(66363, h, msg, {kParams}), 0);
        const auto mid = read_from<uint16_t>(kMsgId);
        // The module's record shows the message as sent: its id and token.
        const auto sent_record = read_from<coap_module_packet>(msg);
        EXPECT_EQ(sent_record.msg_id, mid);
        ASSERT_EQ(sent_record.token_len, 4);

        const std::vector<Bytes> sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes &get = sent[0];
        ASSERT_GE(get.size(), 10u);
        EXPECT_EQ(get[0], 0x44) << "CON, token of 4";
        EXPECT_EQ(get[1], 1) << "GET";
        EXPECT_EQ((get[2] << 8 | get[3]), mid);
        const Bytes token(get.begin() + 4, get.begin() + 8);
        EXPECT_EQ(token, Bytes(sent_record.token, sent_record.token + 4));
        EXPECT_EQ(Bytes(get.begin() + 8, get.end()), (Bytes{0xB5, 'h', 'e', 'l', 'l', 'o'}));

        // The piggybacked 2.05 reaches the module's callback thread.
        Bytes ack = {0x64, 69, uint8_t(mid >> 8), uint8_t(mid)};
        ack.insert(ack.end(), token.begin(), token.end());
        for (uint8_t c : std::string("\xFFhi module")) ack.push_back(c);
        from_server(ack);
        ASSERT_TRUE(g_seen.any_within(60000));
        const auto seen = g_seen.entries()[0];
        EXPECT_EQ(seen.handle, h);
        EXPECT_GE(seen.record, kArea);
        EXPECT_LT(seen.record, kArea + kAreaSize);
        EXPECT_EQ(seen.value.msg_id, mid);
        EXPECT_EQ(seen.value.message, msg) << "the module's own request";
        EXPECT_EQ(seen.value.user_data, kMessageUser);
        const uint32_t response = seen.user;
        ASSERT_GE(response, kArea);
        ASSERT_LT(response, kArea + kAreaSize);
        const auto r = read_from<coap_module_packet>(response);
        EXPECT_EQ(r.code, 69) << "2.05";
        EXPECT_EQ(r.type, COAP_TYPE_ACK);
        ASSERT_EQ(r.payload_len, 9u);
        EXPECT_GE(r.payload, kArea);
        EXPECT_EQ(read_text(r.payload, 9), "hi module");
        // The response is a message of the session: read and freed through it.
        EXPECT_EQ(as_module(66364, h, response), 0);
        EXPECT_EQ(as_module(66364, h, response), -1) << "freed already";
        EXPECT_EQ(as_module(66364, h, msg), 0);

        EXPECT_EQ(as_module(66359, h, 0), 0);
        EXPECT_EQ(net_shm_region_find(h, 10), nullptr) << "its memory record goes first";
        EXPECT_EQ(as_module(66359, h, 0), COAP_STATUS_UNKNOWN_SESSION);
    });
}

TEST_F(CoapModule, EveryRecordAModuleNamesMustLieInItsMemory) {
    run([&] {
        const auto h = connected();
        ASSERT_EQ(as_module(66362, h, kMessage, {COAP_TYPE_CON, 1}), 0);
        const uint32_t msg = read_from<uint32_t>(kMessage);
        write_to(kParams, ModParams{kMsgId, 0, 0, {}, kOnCallback, 0});
        const uint32_t kernel = ZVRT_MEM_DATA_BASE;
        struct Case {
            const char *what;
            uint32_t id, w0, w1;
            std::vector<uint32_t> more;
            int32_t want;
        };
        const Case cases[] = {
            {"message in kernel memory", 66363, h, kernel, {kParams}, -1},
            {"parameters in kernel memory", 66363, h, msg, {kernel}, -1},
            {"message id out in kernel memory", 66363, h, msg, {kParams + 0x100}, -1},
            {"header value in kernel memory", 66365, h, msg, {ZVAPI_COAP_URI_PATH, kernel, 4}, -1},
            {"header out in kernel memory", 66366, h, msg, {ZVAPI_COAP_CONTENT_FORMAT, kernel, kOutLen}, -1},
            {"payload in kernel memory", 66367, h, msg, {kernel, 8}, -1},
            {"lifetime out in kernel memory", 66368, h, kernel, {}, -1},
            {"extended value in kernel memory", 66369, h, 1, {kernel, 1}, -1},
            {"connection configuration in kernel memory", 66361, h, kernel, {}, -1},
            {"connection configuration naming a text in kernel memory", 66361, h, kText + 0x80, {}, -1},
            {"extended header in kernel memory", 66371, h, msg, {2048, kernel, 4}, -1},
            {"a message the session did not make", 66365, h, kText, {ZVAPI_COAP_URI_PATH, kText + 0x20, 5}, -1},
            {"another session's handle", 66368, h ^ 1, kOut, {}, COAP_STATUS_UNKNOWN_SESSION},
            {"a number of the range without an operation", 66394, h, 0, {}, -1},
        };
        write_to(kParams + 0x100, ModParams{kernel, 0, 0, {}, kOnCallback, 0});
        ModConnectionConfig bad{};
        bad.sec_mode = COAP_SEC_NONE;
        bad.family = COAP_FAMILY_IPV4;
        bad.peer_host = kernel;
        bad.peer_port = kServerPort;
        write_to(kText + 0x80, bad);
        for (const Case &c : cases) EXPECT_EQ(as_module(c.id, c.w0, c.w1, c.more), c.want) << c.what;
        // A payload pointer the module rewrote to kernel memory: its message
        // is refused whole, nothing sent.
        write_text(kText + 0x20, "abc");
        ASSERT_EQ(as_module(66367, h, msg, {kText + 0x20, 3}), 0);
        auto rec = read_from<coap_module_packet>(msg);
        EXPECT_EQ(rec.payload_len, 3u);
        rec.payload = kernel;
        write_to(msg, rec);
        EXPECT_EQ(as_module(66363, h, msg, {kParams}), -1);
        EXPECT_TRUE(take_sent().empty());
        EXPECT_EQ(as_module(66359, h, 0), 0);
    });
}

TEST_F(CoapModule, AServersRequestReachesTheModulesSessionCallbackInItsMemory) {
    run([&] {
        const auto h = connected();
        // A CON POST with a 2-byte token and a payload from the server.
        from_server(Bytes{0x42, 2, 0x70, 0x00, 0xA1, 0xA2, 0xFF, 'p', 'i', 'n', 'g', '!'});
        ASSERT_TRUE(g_seen.any_within(60000));
        const auto seen = g_seen.entries()[0];
        EXPECT_EQ(seen.handle, h);
        EXPECT_EQ(seen.user, kUser) << "the session's user word";
        const uint32_t record = seen.record;
        ASSERT_GE(record, kArea);
        ASSERT_LT(record, kArea + kAreaSize);
        const auto m = read_from<coap_module_packet>(record);
        EXPECT_EQ(m.type, COAP_TYPE_CON);
        EXPECT_EQ(m.code, 2);
        EXPECT_EQ(m.msg_id, 0x7000);
        ASSERT_EQ(m.payload_len, 5u);
        EXPECT_EQ(read_text(m.payload, 5), "ping!");
        // Its token through the getter: the address of the record's own.
        EXPECT_EQ(as_module(66366, h, record, {ZVAPI_COAP_TOKEN, kOut, kOutLen}), 0);
        EXPECT_EQ(read_from<uint32_t>(kOut), record + uint32_t(offsetof(coap_module_packet, token)));
        EXPECT_EQ(read_from<uint32_t>(kOutLen), 2u);

        // An option the record has no field for, set and read back as a
        // list in the module's memory.
        write_text(kText + 0x20, "xy");
        EXPECT_EQ(as_module(66371, h, record, {2048, kText + 0x20, 2}), 0);
        EXPECT_EQ(as_module(66372, h, record, {kOut, 0, 1}), 0);
        const uint32_t list = read_from<uint32_t>(kOut);
        ASSERT_GE(list, kArea);
        const auto node = read_from<coap_module_unknown_option>(list);
        EXPECT_EQ(node.next, 0u);
        EXPECT_EQ(node.number, 2048);
        ASSERT_EQ(node.len, 2);
        EXPECT_EQ(read_text(node.value, 2), "xy");
        EXPECT_EQ(read_from<coap_module_packet>(record).unknown_count, 1);

        // The DTLS alert option takes 0 or 1 only.
        write_to(kOut, uint8_t(2));
        EXPECT_EQ(as_module(66369, h, 1, {kOut, 1}), COAP_STATUS_INVALID_PARAMS);
        write_to(kOut, uint8_t(1));
        EXPECT_EQ(as_module(66369, h, 1, {kOut, 1}), 0);
        EXPECT_EQ(coap_session_lookup(h)->dtls_epoch0_alert, 1);

        EXPECT_EQ(as_module(66364, h, record), 0);
        EXPECT_EQ(as_module(66360, h, 0), 0);
        EXPECT_EQ(coap_session_lookup(h)->fd, -1);
        EXPECT_EQ(as_module(66359, h, 0), 0);
    });
}

// A module that stops with a session open and a request in flight: the
// session takes no more calls, nothing more reaches the module's memory or
// callbacks, and the "coap" task closes the session with its socket and
// memory record; the module's callback objects are free again.
TEST_F(CoapModule, ASessionAModuleLeavesOpenIsClosedWhenTheModuleStops) {
    run_stoppable([&](txm_module_instance *module) {
        zvrt_callback_stats before{};
        zvrt_callback_stats_get(&before);
        const auto h = connected();
        ASSERT_NE(h, 0u);
        ASSERT_EQ(as_module(66362, h, kMessage, {COAP_TYPE_CON, 1}), 0);
        const uint32_t msg = read_from<uint32_t>(kMessage);
        write_to(kParams, ModParams{kMsgId, 0, 0, {}, kOnCallback, kMessageUser});
        ASSERT_EQ(as_module(66363, h, msg, {kParams}), 0);
        const std::vector<Bytes> sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        const int32_t fd = coap_session_lookup(h)->fd;
        ASSERT_GE(fd, 0);
        zvrt_callback_stats held{};
        zvrt_callback_stats_get(&held);
        EXPECT_GT(held.used, before.used) << "the session's callback objects";

        ASSERT_EQ(txm_module_manager_stop(module), 0u);
        bool closed = false;
        for (int i = 0; i < 1000 && !closed; ++i) {
            closed = coap_session_lookup(h) == nullptr;
            if (!closed) ipstack_test::wait_ms(10);
        }
        EXPECT_TRUE(closed) << "the task closed the session";
        EXPECT_EQ(net_shm_region_find(h, 10), nullptr) << "its memory record";
        EXPECT_NE(zvapi_socketclose(fd), 0) << "its socket is closed already";
        zvrt_callback_stats after{};
        zvrt_callback_stats_get(&after);
        EXPECT_EQ(after.used, before.used);
        // the server's late answer reaches nobody
        Bytes ack = {0x64, 69, sent[0][2], sent[0][3]};
        ack.insert(ack.end(), sent[0].begin() + 4, sent[0].begin() + 8);
        ASSERT_TRUE(link_->inject(udp4_datagram(kPeer, kMe, Udp{kServerPort, kLocalPort}, ack), 0x0800));
        ipstack_test::settle();
        EXPECT_TRUE(g_seen.entries().empty()) << "no callback after the stop";
        EXPECT_EQ(zvapi_Coap_Destroy_Session(h), COAP_STATUS_UNKNOWN_SESSION);
    });
}

// Server requests flooding a module whose callback thread sleeps: what its
// memory and callback queue cannot take yet is held by the kernel and
// handed over as the module frees its messages, every payload byte-exact
// and in order, nothing dropped or refused.
TEST_F(CoapModule, AFloodOfServerRequestsIntoAPausedModuleArrivesByteExactAndInOrder) {
    run([&] {
        const auto h = connected();
        ASSERT_NE(h, 0u);
        {
            std::lock_guard<std::mutex> l(g_flood.mu);
            g_flood.payloads.clear();
        }
        g_flood.paused = true;
        g_flood.on = true;
        coap_module_stats before{};
        coap_module_stats_get(&before);
        zvrt_callback_stats calls{};
        zvrt_callback_stats_get(&calls);
        constexpr int kCount = 48;
        std::vector<Bytes> want;
        for (int i = 0; i < kCount; ++i) {
            const Bytes payload = ipstack_test::pattern(40 + size_t(i) * 7, uint32_t(i));
            Bytes post = {0x42, 2, 0x71, uint8_t(i), 0xA1, uint8_t(i), 0xFF};
            post.insert(post.end(), payload.begin(), payload.end());
            from_server(post);
            want.push_back(payload);
        }
        coap_module_stats held{};
        coap_module_stats_get(&held);
        EXPECT_GT(held.requests_held, 0u) << "the module could not take them all";
        EXPECT_LT(held.requests_delivered - before.requests_delivered, uint32_t(kCount));
        EXPECT_EQ(held.requests_dropped, before.requests_dropped);
        EXPECT_TRUE(g_flood.seen().empty()) << "the reader sleeps";

        g_flood.paused = false;
        for (int i = 0; i < 3000 && g_flood.seen().size() < size_t(kCount); ++i) ipstack_test::wait_ms(10);
        const std::vector<Bytes> got = g_flood.seen();
        ASSERT_EQ(got.size(), size_t(kCount));
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[size_t(i)], want[size_t(i)]) << "request " << i;
        coap_module_stats after{};
        coap_module_stats_get(&after);
        EXPECT_EQ(after.requests_delivered - before.requests_delivered, uint32_t(kCount));
        EXPECT_EQ(after.requests_held, 0u);
        EXPECT_EQ(after.requests_dropped, before.requests_dropped) << "nothing dropped";
        zvrt_callback_stats calls_after{};
        zvrt_callback_stats_get(&calls_after);
        EXPECT_EQ(calls_after.refused, calls.refused) << "no callback refused";
        g_flood.on = false;
        // every message was freed: the module's memory makes a message again
        EXPECT_EQ(as_module(66362, h, kMessage, {COAP_TYPE_CON, 1}), 0);
        EXPECT_EQ(as_module(66364, h, read_from<uint32_t>(kMessage)), 0);
        EXPECT_EQ(as_module(66359, h, 0), 0);
    });
}

}  // namespace
