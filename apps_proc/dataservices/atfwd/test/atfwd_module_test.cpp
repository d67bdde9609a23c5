// AT commands served by a user module: the built-in test module (a host
// program in the module runtime, loaded and started by the module manager)
// registers a name through its module calls, gets each forwarded command in
// the buffers its pool record names, in its own callback thread, and
// answers through its module call. The modem's AT-forwarding service runs
// in this process over the real router.
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "atfwd.h"
#include "atfwd_test_chip.h"
#include "atfwd_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "modem_atfwd.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "net_utils.h"
#include "rcinit_testing.h"
#include "sim_module_rt.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "zvmi_test_chip.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using zvmi_test::Env;

// Module memory the test uses.
constexpr uint32_t kBlock = kScratch;              // the start thread's argument block
constexpr uint32_t kCbBlock = kScratch + 0x40;     // the callback thread's
constexpr uint32_t kNames = kScratch + 0x80;
constexpr uint32_t kText = kScratch + 0xC0;
constexpr uint32_t kPair = kScratch + 0x100;       // {name buffer, parameter buffer}
constexpr uint32_t kNameBuf = kScratch + 0x140;    // 21 bytes
constexpr uint32_t kParamBuf = kScratch + 0x180;   // the rest of the record's size
constexpr uint32_t kParamSize = 100;
constexpr uint32_t kRecordSize = 21 + kParamSize;
constexpr uint32_t kHandle = 7;

// What the module's callback saw: status, name, parameters, op, last.
struct Seen {
    uint32_t status, op, last;
    std::string name, params;
    bool name_set, params_set;
};
std::mutex g_mu;
std::vector<Seen> g_seen;
bool g_answer = true;

std::string module_text(uint32_t va, uint32_t max) {
    std::string s;
    for (uint32_t i = 0; i < max; ++i) {
        char c = 0;
        module_read(va + i, &c, 1);
        if (c == '\0') break;
        s += c;
    }
    return s;
}

modmgr_test::Commands g_commands;
txm_module_instance g_module;
uint32_t start(const uint32_t *, uint32_t) { g_commands.serve(); }
// The module's AT callback, in its callback thread: a forwarded command is
// answered with a text of its own memory.
uint32_t on_at(const uint32_t *args, uint32_t) {
    Seen s{args[0], args[3], args[4], {}, {}, args[1] != 0, args[2] != 0};
    if (s.name_set) s.name = module_text(args[1], 21);
    if (s.params_set) s.params = module_text(args[2], kParamSize);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_seen.push_back(s);
    }
    if (s.status == 1 && s.op != 0 && g_answer) {
        const char text[] = "+MOD: 42";
        module_write(kText, text, sizeof text);
        modmgr_test::call_with_block(kCbBlock, ATFWD_MODULE_FIRST_ID + 2, args[1], kText, {1});
    }
    return 0;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_at},
};
const sim_module_program kProgram = {"atapp", kFunctions, 4};

int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    int32_t rc = 0x7FFFFFFF;
    g_commands.run([&] { rc = modmgr_test::call_with_block(kBlock, id, w0, w1, std::move(more)); });
    return rc;
}
void put(uint32_t va, const void *p, uint32_t n) {
    g_commands.run([&] { module_write(va, p, n); });
}
std::vector<uint8_t> get(uint32_t va, uint32_t n) {
    std::vector<uint8_t> b(n);
    g_commands.run([&] { module_read(va, b.data(), n); });
    return b;
}
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_seen;
}

using atfwd_test::Answer;
using atfwd_test::answered;

void with_module(const std::function<void(modem_svc::AtfwdService &)> &body) {
    zvmi_test::run([&](Env &env) {
        efs_pending_reset();
        // A short time-out: an undelivered command is answered sooner.
        ASSERT_EQ(efs_put("/datatx/atfwd_timeout_value", "3", 1, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC | EFS_O_AUTODIR,
                          0644),
                  0);
        atfwd_testing_reset();
        g_seen.clear();
        g_answer = true;
        g_commands.reset();
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProgram);
        std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
        const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
        modmgr_test::start_module(&g_module, "atapp", image);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(net_utils_init(), 0);
        modem_svc::AtfwdService &svc = env.services.atfwd();
        atfwd_test::start_daemon();
        ASSERT_TRUE(zvmi_test::wait_for([&] { return svc.names().size() == 2; }, 5000));
        body(svc);
        rcinit_test::finish_in_kernel();
        if (g_module.state == TXM_MODULE_STARTED) txm_module_manager_stop(&g_module);
        timer_test::release_devices();
    });
}

Answer *forward(modem_svc::AtfwdService &svc, uint32_t op, const std::string &name, const std::string &params = "") {
    return atfwd_test::forward(svc, op, name, params, kHandle);
}

TEST(AtfwdModule, AModulesCommandReachesItsBuffersAndItsAnswerTheLine) {
    with_module([](modem_svc::AtfwdService &svc) {
        // The module's AT-forwarding record: its pair of buffers and their size.
        const uint32_t pair[2] = {kNameBuf, kParamBuf};
        put(kPair, pair, sizeof pair);
        const net_shm_region record = {kOnCallback, nullptr, uint8_t(ATFWD_SHM_APP_TYPE), kRecordSize, kPair};
        ASSERT_EQ(net_shm_region_add(net_shm_list_get(), &record), 0);
        const char names[] = "+MOD";
        put(kNames, names, sizeof names);
        ASSERT_EQ(as_module(ATFWD_MODULE_FIRST_ID, kNames, kOnCallback), 0);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return svc.names().size() == 3; }, 5000));
        // Its success notice, in its own buffer.
        ASSERT_TRUE(zvmi_test::wait_for([] { return !seen().empty(); }, 5000));
        EXPECT_EQ(seen()[0].status, 1u);
        EXPECT_EQ(seen()[0].op, 0u);
        EXPECT_EQ(seen()[0].name, "+MOD");
        EXPECT_EQ(seen()[0].last, 1u);
        // The read form: its text, then OK.
        std::unique_ptr<Answer> a(forward(svc, 5, "+mod"));
        ASSERT_TRUE(answered(a.get(), 5000));
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->text, "\r\n+MOD: 42");
        ASSERT_EQ(seen().size(), 2u);
        EXPECT_EQ(seen()[1].name, "+mod");
        EXPECT_EQ(seen()[1].op, 5u);
        EXPECT_EQ(seen()[1].last, kHandle);
        // The set form: its parameters, split, in the parameter buffer.
        const std::string params = std::string("1\0\"a,b\"\0", 8) + std::string(1, '\0');
        a.reset(forward(svc, 11, "+MOD", params));
        ASSERT_TRUE(answered(a.get(), 5000));
        EXPECT_TRUE(a->ok);
        ASSERT_EQ(seen().size(), 3u);
        const std::vector<uint8_t> got = get(kParamBuf, uint32_t(params.size()));
        EXPECT_EQ(std::string(got.begin(), got.end()), params);
        // A module that stopped gets nothing: its memory is not written to
        // and the time-out answers.
        ASSERT_EQ(txm_module_manager_stop(&g_module), 0u);
        a.reset(forward(svc, 5, "+MOD"));
        ASSERT_TRUE(answered(a.get(), 6000));
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(seen().size(), 3u);
    });
}

TEST(AtfwdModule, BuffersOutsideTheModuleGetNothingAndTheTimeOutAnswers) {
    with_module([](modem_svc::AtfwdService &svc) {
        // The pair names a name buffer in kernel memory; then a pair that is
        // not in the module's memory at all; then parameters too long for
        // the buffer the record gives.
        struct Case {
            uint32_t pair_va, name_buf, size;
            std::string params;
        } cases[] = {
            {kPair, ZVRT_MEM_DATA_BASE, kRecordSize, ""},
            {ZVRT_MEM_DATA_BASE, kNameBuf, kRecordSize, ""},
            {kPair, kNameBuf, 21 + 4, std::string("12345") + std::string(2, '\0')},
        };
        const std::vector<uint8_t> fill(kParamSize + 21 + 0x40, 0xEE);
        const char names[] = "+MOD";
        put(kNames, names, sizeof names);
        bool registered = false;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pair_va);
            const uint32_t pair[2] = {c.name_buf, kParamBuf};
            put(kPair, pair, sizeof pair);
            put(kNameBuf, fill.data(), uint32_t(fill.size()));
            net_shm_region_del(net_shm_list_get(), kOnCallback, ATFWD_SHM_APP_TYPE);
            const net_shm_region record = {kOnCallback, nullptr, uint8_t(ATFWD_SHM_APP_TYPE), c.size, c.pair_va};
            ASSERT_EQ(net_shm_region_add(net_shm_list_get(), &record), 0);
            if (!registered) {
                ASSERT_EQ(as_module(ATFWD_MODULE_FIRST_ID, kNames, kOnCallback), 0);
                ASSERT_TRUE(zvmi_test::wait_for([&] { return svc.names().size() == 3; }, 5000));
                zvmi_test::sleep_ms(200);
                registered = true;
            }
            const size_t before = seen().size();
            std::unique_ptr<Answer> a(forward(svc, c.params.empty() ? 5 : 11, "+MOD", c.params));
            ASSERT_TRUE(answered(a.get(), 6000));
            EXPECT_FALSE(a->ok);
            EXPECT_EQ(a->text, "");
            EXPECT_EQ(seen().size(), before);
            EXPECT_EQ(get(kNameBuf, uint32_t(fill.size())), fill);
        }
    });
}

}  // namespace
