// Device information as a user module uses it: a module of the built-in test
// image (a host program in the module runtime, loaded and started by the
// module manager) makes a client, reads the modem's values into its memory
// and gets the cell's loss and return in the memory it registered, on its
// own callback thread. Every address it passes is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iotapp_test_chip.h"
#include "iotapp_zvmi.h"
#include "memory_map_testing.h"
#include "modem_data.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "net_utils.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_device_info.h"
#include "zvapi_dispatch.h"

extern "C" void zvapi_device_info_testing_reset(int ready);

namespace {

using namespace my_module;
using zvmi_test::Env;

constexpr uint32_t kBlock = kScratch;            // the argument block
constexpr uint32_t kHandle = kScratch + 0x40;    // Init2's answer
constexpr uint32_t kValue = kScratch + 0x60;     // Set's value
constexpr uint32_t kInfo = kScratch + 0x100;     // Get2's record
constexpr uint32_t kArea = kScratch + 0x400;     // the notifications' memory
constexpr uint32_t kSlots = 16;
constexpr uint32_t kUser = 0x5eed;
constexpr uint32_t kRecord = sizeof(zvapi_Device_Info_t);

modmgr_test::CallbackLog<zvapi_Device_Info_t> g_seen;

modmgr_test::Commands g_module;
uint32_t start(const uint32_t *, uint32_t) { g_module.serve(); }
// The module's callback: reads the record from its own memory.
uint32_t on_info(const uint32_t *args, uint32_t) { return g_seen.take(args); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_info},
};
const sim_module_program kProgram = {"infoapp", kFunctions, 4};

int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    return g_module.call(kBlock, id, w0, w1, std::move(more));
}
template <typename T> T read_from(uint32_t va) { return g_module.read<T>(va); }
std::string text(const zvapi_Device_Info_t &i) { return std::string(i.u.valuebuf.buf, strnlen(i.u.valuebuf.buf, 128)); }

// The service ready with the modem's clients open, the module calls bound
// as start-up binds them, the module pool list made and the module running.
void run(const std::function<void(Env &)> &body) {
    iotapp_test::run([&](Env &env) {
        zvapi_device_info_testing_reset(1);
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        ASSERT_EQ(net_utils_init(), 0);
        register_zvapi_device_info_txm2();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_module.reset();
        g_seen.clear();
        modmgr_test::with_module(&kProgram, "infoapp", MY_MODULE_UDOM, [&] { body(env); });
        zvapi_device_info_testing_reset(0);
    });
}

TEST(ZvapiDeviceInfoModule, AModulesClientReadsIntoItsMemoryAndEveryAddressIsChecked) {
    run([](Env &env) {
        EXPECT_EQ(as_module(66349, 1, 1, {kInfo}), -13) << "no client yet";
        EXPECT_EQ(as_module(66348, ZVRT_MEM_DATA_BASE, 0), -1) << "the handle's place in kernel memory";
        EXPECT_EQ(as_module(66348, 0, 0), -1);
        ASSERT_EQ(as_module(66348, kHandle, 0), 0);
        const auto h = read_from<zvapi_Device_Info_Hndl_t>(kHandle);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(as_module(66349, h, 1, {kInfo}), 0);
        const auto info = read_from<zvapi_Device_Info_t>(kInfo);
        EXPECT_EQ(info.id, 1);
        EXPECT_EQ(info.type, ZVAPI_DEVICE_INFO_TYPE_TEXT);
        EXPECT_EQ(text(info), env.services.dms().identity().imei);
        EXPECT_EQ(as_module(66349, h, 20, {kInfo}), -2);
        EXPECT_EQ(as_module(66349, h, 1, {0}), -2) << "no record";
        EXPECT_EQ(as_module(66349, h, 1, {ZVRT_MEM_DATA_BASE}), -1) << "the record in kernel memory";
        // Set's value outside the module
        EXPECT_EQ(as_module(66353, h, 51, {4, ZVRT_MEM_DATA_BASE}), -1);
        const uint32_t priority = 1;
        g_module.run([&] { module_write(kValue, &priority, sizeof priority); });
        EXPECT_EQ(as_module(66353, h, 51, {4, kValue}), 0);
        EXPECT_EQ(env.services.dms().identity().priority, 1);
        // a client the image made is not the module's
        zvapi_Device_Info_Hndl_t kernel = 0;
        ASSERT_EQ(zvapi_Device_Info_Init2(&kernel), 0);
        EXPECT_EQ(as_module(66349, kernel, 1, {kInfo}), -7);
        EXPECT_EQ(as_module(66350, kernel, 0), -7);
        EXPECT_EQ(zvapi_Device_Info_Release2(kernel), 0);
        // numbers of the range without an operation
        for (uint32_t id = 66354; id <= 66357; ++id) EXPECT_EQ(as_module(id, h, 0), -1) << id;
        EXPECT_EQ(as_module(66350, h, 0), 0);
        EXPECT_EQ(as_module(66350, h, 0), -7);
    });
}

TEST(ZvapiDeviceInfoModule, TheCellsLossAndReturnReachTheModulesCallbackInItsOwnMemory) {
    run([](Env &env) {
        iotapp_zvmi_set_info_post(device_info_post_text);
        ASSERT_EQ(as_module(66348, kHandle, 0), 0);
        const auto h = read_from<zvapi_Device_Info_Hndl_t>(kHandle);
        // as module call 66332 records it: the memory for kSlots records
        const net_shm_region region = {h, nullptr, 8, kSlots * kRecord, kArea};
        ASSERT_EQ(net_shm_region_add(net_shm_list_get(), &region), 0);
        EXPECT_EQ(as_module(66351, h, 11, {kOnCallback, kUser}), 0) << "an id without a callback";
        EXPECT_EQ(as_module(66351, h, ZVAPI_DEVICE_INFO_NETWORK_IND_E, {0, kUser}), -2) << "no function";
        ASSERT_EQ(as_module(66351, h, ZVAPI_DEVICE_INFO_NETWORK_IND_E, {kOnCallback, kUser}), 0);
        const auto seen_id = [](uint8_t id, const char *value) {
            for (const auto &s : g_seen.entries())
                if (s.value.id == id && (value == nullptr || text(s.value) == value)) return true;
            return false;
        };
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "lost"));
        ASSERT_TRUE(zvmi_test::wait_for([&] { return seen_id(29, "0"); }, 5000));
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "found"));
        // the cell found again: its cell id, as a decimal text
        const std::string cell = std::to_string(env.services.nas().cell().cell_id);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return seen_id(17, cell.c_str()); }, 5000));
        for (const auto &s : g_seen.entries()) {
            EXPECT_EQ(s.handle, h);
            EXPECT_EQ(s.user, kUser);
            EXPECT_GE(s.record, kArea);
            EXPECT_LT(s.record, kArea + kSlots * kRecord);
            EXPECT_EQ((s.record - kArea) % kRecord, 0u);
        }
        // released: its memory record goes first, and nothing more arrives
        EXPECT_EQ(as_module(66350, h, 0), 0);
        EXPECT_EQ(net_shm_region_find(h, 8), nullptr);
        iotapp_zvmi_set_info_post(nullptr);
    });
}

}  // namespace
