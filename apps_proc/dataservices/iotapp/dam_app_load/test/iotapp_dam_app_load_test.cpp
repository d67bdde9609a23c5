// The start-up loader of application modules over the module manager, with
// module images (the built-in test module's ELF and raw forms under other
// names) as files and module programs of the module runtime.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "iotapp_dam_app_load.h"
#include "iotapp_testing.h"
#include "ulog_testing.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "sim_tz.h"
#include "txm_module.h"
#include "txm_module_load.h"
#include "zv_rtos.h"
#include "zvrt_pgtable.h"
#include "zvapi_dispatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes file_bytes(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
const Bytes &elf() {
    static const Bytes b = file_bytes(MY_MODULE_ELF);
    return b;
}
const Bytes &udom() {
    static const Bytes b = file_bytes(MY_MODULE_UDOM);
    return b;
}

// The test module linked at base + i MB (i 1..11, beside MY_MODULE_ELF),
// so that several run at once; i 0 is the module itself.
constexpr uint32_t kMb = 0x100000;
Bytes image_at(int i, const char *ext = ".elf") {
    if (i == 0) return std::string(ext) == ".elf" ? elf() : udom();
    std::string dir = MY_MODULE_ELF;
    dir.resize(dir.rfind('/') + 1);
    const Bytes b = file_bytes((dir + "my_module_at_" + std::to_string(i) + ext).c_str());
    EXPECT_FALSE(b.empty()) << i;
    return b;
}

// Twelve module programs "m0.elf" .. "m11.elf"; each counts its starts.
constexpr int kPrograms = 12;
std::atomic<uint32_t> g_starts[kPrograms];
std::string g_names[kPrograms];

template <int I>
uint32_t start_fn(const uint32_t *, uint32_t) {
    ++g_starts[I];
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 1000, 0, 0);
}

template <int I>
const sim_module_program *program() {
    constexpr uint32_t at = I * kMb;
    static const sim_module_function fns[] = {
        {my_module::kShell + at, sim_module_lib_shell},
        {my_module::kStart + at, start_fn<I>},
        {my_module::kCallbackLoop + at, sim_module_lib_callback_loop},
    };
    static const sim_module_program p = {g_names[I].c_str(), fns, 3};
    return &p;
}

template <int... I>
void register_programs(std::integer_sequence<int, I...>) {
    (sim_module_program_register(program<I>()), ...);
}

std::string name(int i) { return "m" + std::to_string(i) + ".elf"; }

void put(const std::string &path, const Bytes &b) {
    ASSERT_EQ(efs_write_file(path.c_str(), b.data(), uint32_t(b.size())), 0) << path;
}
void put(const std::string &path, const std::string &s) { put(path, Bytes(s.begin(), s.end())); }

// The secure world refuses this call (-1); 0: none.
void refuse(uint32_t call_id) {
    sim_tz::Settings s = sim_tz::settings();
    s.refused_call = call_id;
    s.refused_status = -1;
    sim_tz::set_settings(s);
}

template <typename F>
void in_system(F body) {
    for (int i = 0; i < kPrograms; ++i) {
        g_starts[i] = 0;
        g_names[i] = name(i);
    }
    dalsys_test::run([&] {
        efs_pending_reset();
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        register_programs(std::make_integer_sequence<int, kPrograms>());
        ulog_testing_forget_all();
        iotapp_testing_reset();
        iotapp_dam_app_testing_forget();
        zvrt_txm_module_settings_set(0, 0);
        refuse(0);
        zvrt_txm_module_manager();
        efs_mkdir("/datatx", 0755);
        diag_test::capture_f3();
        body();
        std::vector<txm_module_instance *> loaded(16);
        const uint32_t n = txm_module_list(loaded.data(), 16);
        for (uint32_t i = 0; i < n; ++i) {
            txm_module_manager_stop(loaded[i]);
            txm_module_manager_unload(loaded[i]);
        }
    });
}

// Lets the started modules' threads run.
void settle() { tx_thread_sleep(10); }

bool logged(const std::vector<std::string> &texts, const std::string &part) {
    for (const std::string &t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

TEST(IotappDamAppLoad, TwoNamesWithoutATrailingSeparatorLoadAndStartBoth) {
    in_system([] {
        put("/datatx/m0.elf", elf());
        put("/datatx/m1.elf", image_at(1, ".udom"));
        put(IOTAPP_APP_LIST_EFS, "m0.elf;m1.elf");
        oem_app_load();
        settle();
        EXPECT_EQ(iotapp_dam_app_count(), 2u);
        EXPECT_EQ(g_starts[0], 1u);
        EXPECT_EQ(g_starts[1], 1u);
        EXPECT_EQ(txm_module_list(nullptr, 0), 2u);
        const std::vector<std::string> texts = diag_test::drain_texts();
        EXPECT_TRUE(logged(texts, "OEM APP LOAD CALLED"));
        EXPECT_TRUE(logged(texts, "oem_app_load : Module path /datatx/m1.elf"));
        EXPECT_TRUE(logged(texts, "oem_app_load : Done !!!"));
        EXPECT_FALSE(logged(texts, "failed"));
    });
}

// The memory map has address spaces for 8 modules (ZVRT_ASID_COUNT 9, the
// kernel's included), fewer than the loader's 10: the ninth and later
// fail at their address space, each in the instance the failed one left.
TEST(IotappDamAppLoad, TwelveNamesLoadWhatTheAddressSpacesHoldAndAMissingFileIsSkippedQuietly) {
    in_system([] {
        std::string list = "missing.elf;";
        for (int i = 0; i < kPrograms; ++i) {
            put("/datatx/" + name(i), image_at(i, ".udom"));
            list += name(i) + ";";
        }
        put(IOTAPP_APP_LIST_EFS, list);
        oem_app_load();
        settle();
        constexpr int kSpaces = int(ZVRT_ASID_COUNT) - 1;
        EXPECT_EQ(iotapp_dam_app_count(), uint32_t(kSpaces));
        for (int i = 0; i < kPrograms; ++i) EXPECT_EQ(g_starts[i], i < kSpaces ? 1u : 0u) << name(i);
        const std::vector<std::string> texts = diag_test::drain_texts();
        EXPECT_TRUE(logged(texts, "Module name missing.elf"));
        EXPECT_FALSE(logged(texts, "missing.elf failed"));
        for (int i = kSpaces; i < kPrograms; ++i)
            EXPECT_TRUE(logged(texts, "Module name " + name(i) + " failed setup mmu and index 8")) << name(i);
    });
}

TEST(IotappDamAppLoad, AModuleFailingItsIntegrityCheckLeavesItsInstanceToTheNext) {
    in_system([] {
        refuse(0x2000201);   // the ELF image's metadata
        put("/datatx/m0.elf", elf());
        put("/datatx/m1.elf", image_at(1, ".udom"));
        put(IOTAPP_APP_LIST_EFS, "m0.elf;m1.elf;");
        oem_app_load();
        settle();
        EXPECT_EQ(iotapp_dam_app_count(), 1u);
        EXPECT_EQ(g_starts[0], 0u);
        EXPECT_EQ(g_starts[1], 1u);
        EXPECT_EQ(txm_module_list(nullptr, 0), 1u);
        EXPECT_TRUE(logged(diag_test::drain_texts(), "oem_app_load : Module name m0.elf file Integrity failed  at index 0"));
        refuse(0);
    });
}

TEST(IotappDamAppLoad, BadListsAreBoundedAndRawFlashEntriesNeedAColon) {
    in_system([] {
        put("/datatx/m0.elf", udom());
        put("/datatx/m1.elf", image_at(1, ".udom"));
        // A name longer than its buffer is skipped, not cut to another
        // file's name; the list is read up to 2,048 bytes of its 4,096.
        const std::string longname = std::string(140, 'x');
        std::string list = longname + ";m0.elf;" + std::string(2048, ';');
        list.resize(4096, 'y');
        list.replace(3000, 7, "m1.elf;");
        put(IOTAPP_APP_LIST_EFS, list);
        put(IOTAPP_APP_LIST_NAND, "nand_demo_module;other:m1.elf;");
        oem_app_load();
        settle();
        EXPECT_EQ(iotapp_dam_app_count(), 1u);
        EXPECT_EQ(g_starts[0], 1u);
        EXPECT_EQ(g_starts[1], 0u);
        const std::vector<std::string> texts = diag_test::drain_texts();
        EXPECT_TRUE(logged(texts, "too long, skipped"));
        EXPECT_TRUE(logged(texts, "Module name list NAND /datatx/oem_app_path_nand.ini"));
        // The raw-flash list ended at its first entry: nothing loaded from it.
        EXPECT_FALSE(logged(texts, "failed file load"));
    });
}

}  // namespace
