// The HTTP client as a user module uses it: a module of the built-in test
// image (a host program in the module runtime, loaded and started by the
// module manager) makes a session, registers the memory its responses go
// to, connects to a python3 server on the host's loopback through the stack
// and the modem's packet network and reads the response on its own
// callback thread, from its own memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "http_test_net.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"

namespace {

using namespace http_test;
using namespace my_module;

constexpr uint32_t kBlock = kScratch;            // the argument block
constexpr uint32_t kHost = kScratch + 0x40;      // "10.0.2.2"
constexpr uint32_t kUrl = kScratch + 0x60;       // the request's URL
constexpr uint32_t kPoolOut = kScratch + 0x80;   // 66333's answer
constexpr uint32_t kArea = kScratch + 0x400;     // the response memory
constexpr uint32_t kAreaSize = 0x1000;
constexpr uint32_t kUser = 0x5eed;

struct Seen {
    uint32_t user;
    int32_t state;
    uint32_t record;
    uint32_t code, length;
};
std::mutex g_mu;
std::vector<Seen> g_calls;
std::string g_header;
Bytes g_body;

modmgr_test::Commands g_module;
uint32_t start(const uint32_t *, uint32_t) { g_module.serve(); }
// The module's response callback: reads the record and what it points at
// from its own memory.
uint32_t on_response(const uint32_t *args, uint32_t) {
    Seen s{args[0], int32_t(args[1]), args[2], 0, 0};
    if (s.record != 0) {
        uint32_t rec[5];
        module_read(s.record, rec, sizeof rec);
        s.code = rec[1];
        s.length = rec[0];
        std::lock_guard<std::mutex> l(g_mu);
        if (rec[3] != 0) {
            std::string h(rec[4], '\0');
            module_read(rec[3], h.data(), rec[4]);
            g_header += h;
        }
        if (rec[2] != 0) {
            Bytes d(rec[0]);
            module_read(rec[2], d.data(), rec[0]);
            g_body.insert(g_body.end(), d.begin(), d.end());
        }
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_calls.push_back(s);
    return 0;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_response},
};
const sim_module_program kProgram = {"httpapp", kFunctions, 4};

class HttpModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(n.net.up(0));
        std::lock_guard<std::mutex> l(g_mu);
        g_calls.clear();
        g_header.clear();
        g_body.clear();
    }
    // The chip with the data call up, the client bound and started, and the
    // module running.
    void on_chip(const std::function<void(Link &)> &body) {
        ipstack_test::run([&] {
            configure_data_call();
            Link link("rmnet_data0");
            modmgr_test::watch_exceptions();
            modmgr_test::start_manager();
            g_module.reset();
            http_client_init();
            modmgr_test::with_module(&kProgram, "httpapp", MY_MODULE_UDOM, [&] { body(link); });
            EXPECT_EQ(zvapi_Net_HTTPc_Stop(), 0);
            n.pump(link, [] { return false; }, 50);
            EXPECT_EQ(n.link_drops, 0u);
        });
    }
    // A call the module makes, the network pumped until it returns.
    int32_t as_module(Link &link, uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
        int32_t rc = 0x7FFFFFFF;
        g_module.done = false;
        g_module.command = [&] { rc = modmgr_test::call_with_block(kBlock, id, w0, w1, more); };
        if (!n.pump(link, [] { return g_module.done; }, 60000)) return 0x7FFFFFFE;
        return rc;
    }
    void put(const std::string &text, uint32_t va) {
        g_module.run([&] { module_write(va, text.c_str(), uint32_t(text.size() + 1)); });
    }
    bool ended() {
        std::lock_guard<std::mutex> l(g_mu);
        return !g_calls.empty() && g_calls.back().state != 1;
    }
    Network n;
    Dir dir;
};

TEST_F(HttpModule, AModulesSessionGetsRecordHeaderAndDataInItsMemoryThroughItsCallback) {
    const uint16_t port = host_port(0);
    const size_t size = 100000;
    Server srv(script_server(dir, port, "big", std::to_string(size)));
    ASSERT_TRUE(srv.running());
    on_chip([&](Link &link) {
        // New_Session(time-out, TLS object, callback, user word, body, header)
        const uint32_t h = uint32_t(as_module(link, 66269, 0, 0, {kOnCallback, kUser, 256, 512}));
        ASSERT_NE(h, 0u);
        ASSERT_EQ(as_module(link, 66332, h, 3, {kArea, kAreaSize}), 0);
        put("10.0.2.2", kHost);
        ASSERT_EQ(as_module(link, 66271, h, kHost, {port}), 0);
        put("/big", kUrl);
        ASSERT_EQ(as_module(link, 66273, h, 1, {kUrl}), 0);
        ASSERT_TRUE(n.pump(link, [&] { return ended(); }, 120000));
        std::lock_guard<std::mutex> l(g_mu);
        EXPECT_EQ(g_calls.back().state, 0);
        EXPECT_GT(g_calls.size(), size / kAreaSize) << "pieces larger than the memory go out in several calls";
        for (const Seen &s : g_calls) {
            EXPECT_EQ(s.user, kUser);
            EXPECT_EQ(s.record, kArea);
            EXPECT_EQ(s.code, 200u);
        }
        EXPECT_EQ(g_header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << g_header;
        EXPECT_NE(g_header.find("\r\n\r\n"), std::string::npos);
        ASSERT_EQ(g_body.size(), size);
        EXPECT_TRUE(g_body == pattern(size)) << "byte-exact";
    });
}

TEST_F(HttpModule, AModuleReachesOnlyItsOwnSessionsAndFreeingDropsItsMemoryRecord) {
    on_chip([&](Link &link) {
        const zvapi_Net_HTTPc_Handle_t ours = zvapi_Net_HTTPc_New_Session(0, 0, Got::cb, nullptr, 64, 64);
        ASSERT_NE(ours, 0u);
        EXPECT_EQ(as_module(link, 66277, ours, 0), -7) << "the image's session";
        EXPECT_EQ(as_module(link, 66270, ours, 0), -7);
        EXPECT_EQ(as_module(link, 66269, 0, 0, {0, kUser, 256, 512}), 0) << "no callback";
        EXPECT_EQ(as_module(link, 66269, 0, 0, {kOnCallback, kUser, 0, 512}), 0) << "no body buffer";
        const uint32_t h = uint32_t(as_module(link, 66269, 0, 0, {kOnCallback, kUser, 256, 512}));
        ASSERT_NE(h, 0u);
        EXPECT_EQ(as_module(link, 66277, h, 0), 0);
        ASSERT_EQ(as_module(link, 66332, h, 3, {kArea, kAreaSize}), 0);
        EXPECT_EQ(as_module(link, 66333, h, 3, {kPoolOut}), 0);
        EXPECT_EQ(as_module(link, 66270, h, 0), 0);
        EXPECT_EQ(as_module(link, 66333, h, 3, {kPoolOut}), -1) << "its record went with the session";
        EXPECT_EQ(as_module(link, 66270, h, 0), -7) << "freed already";
        EXPECT_EQ(zvapi_Net_HTTPc_Free_Session(ours), 0);

        // Sessions the stopped client freed leave neither slot nor record behind.
        const uint32_t old = uint32_t(as_module(link, 66269, 0, 0, {kOnCallback, kUser, 256, 512}));
        ASSERT_NE(old, 0u);
        ASSERT_EQ(as_module(link, 66332, old, 3, {kArea, kAreaSize}), 0);
        EXPECT_EQ(as_module(link, 66268, 0, 0), 0);
        EXPECT_EQ(as_module(link, 66267, 0, 0), 0);
        std::vector<uint32_t> made;
        for (int i = 0; i < 4; ++i) made.push_back(uint32_t(as_module(link, 66269, 0, 0, {kOnCallback, kUser, 256, 512})));
        for (const uint32_t m : made) EXPECT_NE(m, 0u);
        EXPECT_EQ(as_module(link, 66333, old, 3, {kPoolOut}), -1);
        for (const uint32_t m : made) EXPECT_EQ(as_module(link, 66270, m, 0), 0);
    });
}

}  // namespace
