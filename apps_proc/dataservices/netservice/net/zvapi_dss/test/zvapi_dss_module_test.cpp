// The data-call interface as a user module uses it: a module of the
// built-in test image (a host program in the module runtime, loaded and
// started by the module manager) gets a handle, sets the APN and starts a
// call through its module calls; the network manager brings the call up
// on the modem's data services and the event reaches the module's
// callback thread. Every address it passes is checked.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "memory_map_testing.h"
#include "modem_data.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "zvapi_dss.h"
#include "zvmi_test_chip.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using zvmi_test::Env;
using zvmi_test::wait_for;

constexpr uint32_t kBlock = kScratch;
constexpr uint32_t kHandle = kScratch + 0x40;
constexpr uint32_t kParam = kScratch + 0x60;
constexpr uint32_t kApn = kScratch + 0x80;
constexpr uint32_t kAddrs = kScratch + 0x100;

struct Event {
    uint32_t handle, user, event;
};
std::vector<Event> g_seen;

modmgr_test::Commands g_module;
uint32_t start(const uint32_t *, uint32_t) { g_module.serve(); }
uint32_t on_event(const uint32_t *args, uint32_t) {
    g_seen.push_back({args[0], args[1], args[2]});
    return 0;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_event},
};
const sim_module_program kProgram = {"dssapp", kFunctions, 4};

int32_t call(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    int32_t rc = 0x7FFFFFFF;
    g_module.run([&] { rc = modmgr_test::call_with_block(kBlock, id, w0, w1, std::move(more)); });
    return rc;
}
void put(uint32_t va, const void *p, uint32_t n) {
    g_module.run([&] { module_write(va, p, n); });
}
template <typename T> T get(uint32_t va) {
    T v{};
    g_module.run([&] { module_read(va, &v, sizeof v); });
    return v;
}

bool seen(uint32_t event) {
    return wait_for([&] {
        for (const Event &e : g_seen)
            if (e.event == event) return true;
        return false;
    }, 5000);
}

TEST(ZvapiDssModule, AModuleBringsACallUpAndItsEventsReachItsCallbackThread) {
    diag_test::capture_f3();
    zvmi_test::run([](Env &env) {
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProgram);
        g_module.reset();
        g_seen.clear();
        std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
        const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
        static txm_module_instance module;
        modmgr_test::start_module(&module, "dssapp", image);
        if (testing::Test::HasFatalFailure()) return;

        // The manager binds the range as at start-up.
        netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x7000));
        netmgr_set_service_binder(zvapi_dispatch_register);
        netmgr_set_dss_dispatcher(zvapi_dss_module_dispatch);
        netmgr_dss(0);

        EXPECT_EQ(call(66160, 0, 0), 0);
        // The handle's address outside the module: nothing is made.
        EXPECT_EQ(call(66139, kOnCallback, 0x1234, {ZVRT_MEM_DATA_BASE, 0x55}), -1);
        ASSERT_EQ(call(66139, kOnCallback, 0x1234, {kHandle, 0x55}), 0);
        const uint32_t h = get<uint32_t>(kHandle);
        ASSERT_NE(h, 0u);

        const std::string apn = "internet";
        put(kApn, apn.c_str(), uint32_t(apn.size()));
        const uint32_t param[2] = {kApn, uint32_t(apn.size())};
        put(kParam, param, sizeof param);
        // The APN's bytes must be the module's.
        const uint32_t kernel_param[2] = {ZVRT_MEM_DATA_BASE, uint32_t(apn.size())};
        put(kParam + 8, kernel_param, sizeof kernel_param);
        EXPECT_EQ(call(66141, h, 2, {kParam + 8}), -1);
        ASSERT_EQ(call(66141, h, 2, {kParam}), 0);
        diag_test::drain_texts();
        const int32_t started = call(66142, h, 0);
        if (started != 0)
            for (const std::string &t : diag_test::drain_texts()) ADD_FAILURE() << t;
        ASSERT_EQ(started, 0);
        ASSERT_TRUE(seen(1));
        EXPECT_EQ(g_seen[0].handle, h);
        EXPECT_EQ(g_seen[0].user, 0x1234u);

        // A kernel address as the address array: -1, nothing written.
        std::vector<uint8_t> marker(112, 0xA5);
        put(kAddrs, marker.data(), 112);
        EXPECT_EQ(call(66152, h, ZVRT_MEM_DATA_BASE, {1}), -1);
        EXPECT_EQ(call(66152, h, kAddrs + 0x10000000, {1}), -1);
        EXPECT_EQ(get<uint8_t>(kAddrs), 0xA5);
        ASSERT_EQ(call(66152, h, kAddrs, {1}), 0);
        EXPECT_EQ(get<uint32_t>(kAddrs), 1u);   // valid
        EXPECT_EQ(get<uint32_t>(kAddrs + 4), 0x0F02000Au);   // 10.0.2.15 in network order

        ASSERT_EQ(call(66143, h, 0), 0);
        ASSERT_TRUE(seen(2));
        EXPECT_EQ(call(66140, h, 0), 0);
        txm_module_manager_stop(&module);
    });
}

}  // namespace
