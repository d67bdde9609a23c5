// The function-id dispatcher from a real module thread (the built-in test
// module's image started by the module manager; its host program makes the
// module calls): the table's rows, the log lines, and module addresses that
// are refused without anything being touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "blv_fid.h"
#include "blv_fid_testing.h"
#include "blv_fota_session.h"
#include "blv_reset_calls_testing.h"
#include "fid_walk_program.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_gnss.h"
#include "blv_http_form.h"
#include "blv_timer.h"
#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_print.h"
#include "blv_timer_testing.h"
#include "blv_uart.h"
#include "blv_uart_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "lte_cm.h"
#include "lte_cm_testing.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_kernel.h"
#include "sim_module_rt.h"
#include "timer_test_util.h"
#include "txm_module.h"
#include "zv_build_file.h"
#include "zv_kernel_test.h"
#include "zvapi_dispatch.h"
#include "zvapi_fs_lock.h"

// The firmware-update application's report of the session's states.
extern "C" void handle_fw_set_state_v2(int) {}

namespace {

using namespace my_module;

constexpr uint32_t kKernelAddress = 0x81900000;   // mapped, kernel only
constexpr uint32_t kUnmapped = 0x00001000;
constexpr uint32_t kPath = kScratch;              // texts and records
constexpr uint32_t kWords = kScratch + 0x80;      // the word array
constexpr uint32_t kOut = kScratch + 0xC0;        // out words
constexpr uint32_t kBuffer = kScratch + 0x100;    // data

modmgr_test::Commands g_module;
uint32_t start_fn(const uint32_t *, uint32_t) { g_module.serve(); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell}, {kStart, start_fn}, {kCallbackLoop, sim_module_lib_callback_loop}};
const sim_module_program kProgram = {"fidapp", kFunctions, 3};

// The body runs with the program's module started (the test module by
// default) on a chip with the dispatcher and the module manager.
template <typename F>
void with_module(F &&body, const sim_module_program *program = &kProgram,
                 const std::function<void()> &after_stop = {}) {
    cms_testing_forget();
    blv_uart_pending_clear();
    zv_test::run_in_kernel([&] {
        efs_pending_reset();
        zvapi_FS_lock_init();
        efs_mkdir(BLV_CFG_DIR, 0755);
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        blv_fid_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_module.reset();
        modmgr_test::with_module(program, program->name, MY_MODULE_UDOM, body);
        if (after_stop) after_stop();
        blv_debug_level_set(BLV_LOG_USER, 0);
    });
    cms_testing_forget();
}

// A module call by function id, made on the module's thread.
int32_t fid(uint32_t id, uint32_t word1 = 0, uint32_t word2 = 0, uint32_t words = 0) {
    int32_t rc = 0;
    g_module.run([&] { rc = module_call(BLV_FID_FIRST + id, word1, word2, words); });
    return rc;
}

void put_text(uint32_t va, const char *text) {
    g_module.run([&] { module_write(va, text, uint32_t(std::strlen(text) + 1)); });
}
void put_words(uint32_t va, const std::vector<uint32_t> &w) {
    g_module.run([&] { module_write(va, w.data(), uint32_t(w.size() * 4)); });
}
std::vector<uint8_t> bytes_at(uint32_t va, uint32_t n) {
    std::vector<uint8_t> out(n);
    g_module.run([&] { module_read(va, out.data(), n); });
    return out;
}

bool exists(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0;
}

std::string said() { return blv_uart_pending_text(); }

TEST(FunctionIdDispatcher, IdsBetweenTheRowsAnswerZeroAndPrintNothing) {
    with_module([] {
        blv_debug_level_set(BLV_LOG_USER, 1);
        blv_uart_pending_clear();
        for (uint32_t id : {20u, 40u, 44u, 114u, 602u, 0xFFFFu}) EXPECT_EQ(fid(id, 1, 2, 3), 0) << id;
        EXPECT_EQ(said(), "");
    });
}

TEST(FunctionIdDispatcher, TheUserDebugLevelGatesTheCallLog) {
    with_module([] {
        blv_debug_level_set(BLV_LOG_USER, 1);
        blv_uart_pending_clear();
        EXPECT_EQ(fid(74), 0);   // at_fs_islock
        EXPECT_NE(said().find("[USER] BEG: FID(at_fs_islock_id) => at_fs_islock() # id(74)"), std::string::npos)
            << said();
        EXPECT_NE(said().find("[USER] END: FID(at_fs_islock_id) => at_fs_islock() # id(74)"), std::string::npos);
        // Calls without log lines.
        blv_uart_pending_clear();
        put_words(kWords, {0});
        fid(263, 40, 10);   // at_startTimer, no dispatcher yet
        EXPECT_EQ(said().find("BEG"), std::string::npos) << said();
        blv_debug_level_set(BLV_LOG_USER, 0);
        blv_uart_pending_clear();
        EXPECT_EQ(fid(74), 0);
        EXPECT_EQ(said(), "");
    });
}

TEST(FunctionIdDispatcher, TheUptimeLiesBetweenTheLogLines) {
    with_module([] {
        const uint32_t before = get_uptime_msecs();
        const uint32_t got = uint32_t(fid(362));
        const uint32_t after = get_uptime_msecs();
        EXPECT_LE(before, got);
        EXPECT_LE(got, after);
    });
}

TEST(FunctionIdDispatcher, FileCallsWorkOnTheModulesMemory) {
    with_module([] {
        put_text(kPath, "/m.txt");
        put_words(kWords, {2});   // mode: create
        ASSERT_EQ(fid(62, kOut, kPath, kWords), 0);
        const int32_t fd = int32_t(g_module.read<uint32_t>(kOut));
        EXPECT_GE(fd, 0);
        const char data[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        g_module.run([&] { module_write(kBuffer, data, 36); });
        put_words(kWords, {kOut + 8, uint32_t(fd)});
        put_words(kOut + 8, {12});   // 12 elements of 3 bytes
        EXPECT_EQ(fid(65, kBuffer, 3, kWords), 0);
        EXPECT_EQ(g_module.read<uint32_t>(kOut + 8), 12u);
        put_words(kWords, {uint32_t(-36)});
        EXPECT_EQ(fid(66, uint32_t(fd), 3, kWords), 0);   // from the current position
        // 10 elements of 4 bytes from 36: 9 whole ones.
        put_words(kWords, {kOut + 8, uint32_t(fd)});
        put_words(kOut + 8, {10});
        EXPECT_EQ(fid(64, kBuffer + 0x80, 4, kWords), 0);
        EXPECT_EQ(g_module.read<uint32_t>(kOut + 8), 9u);
        const std::vector<uint8_t> back = bytes_at(kBuffer + 0x80, 36);
        EXPECT_EQ(std::memcmp(back.data(), data, 36), 0);
        EXPECT_EQ(fid(67, uint32_t(fd), kOut + 12), 0);   // at_ftell
        EXPECT_EQ(g_module.read<uint32_t>(kOut + 12), 36u);
        EXPECT_EQ(fid(63, uint32_t(fd)), 0);
        EXPECT_EQ(fid(70, kPath, kOut + 16), 0);   // at_fgetLength
        EXPECT_EQ(g_module.read<uint32_t>(kOut + 16), 36u);
        EXPECT_EQ(fid(71, kPath), 1);              // file_exist
        // A result the module does not receive: id 26 with word1 2 (a flag).
        EXPECT_EQ(fid(26, 2), 0);
    });
}

// Many writes of the module's bytes, then reads in other element sizes:
// the file holds exactly what the module wrote and reads back the same.
// The modem-information and PDN-settings rows: records go through the
// module's memory only, and a bad address touches nothing.
TEST(FunctionIdDispatcher, ModemInformationAndPdnSettingsUseTheModulesMemory) {
    lte_cm_testing_reset();
    with_module([] {
        blv_cfg_reset_default();
        // id 26: a flag; word1 2 sets the work mode 1, and the module gets 0.
        EXPECT_EQ(fid(26, 0), 0);
        EXPECT_EQ(lte_cm_testing_work_mode(), 0);
        EXPECT_EQ(fid(26, 2), 0);
        EXPECT_EQ(lte_cm_testing_work_mode(), 1);

        // id 32: exactly the 21 bytes of the ICCID text, whatever the buffer.
        lte_cm_testing_set_iccid("89860012345678901234");
        g_module.run([&] { module_write(kBuffer, std::vector<uint8_t>(64, 0xAA).data(), 64); });
        EXPECT_EQ(fid(32, kBuffer), 0);
        const std::vector<uint8_t> iccid = bytes_at(kBuffer, 64);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(iccid.data())), "89860012345678901234");
        EXPECT_EQ(iccid[20], 0);
        EXPECT_EQ(std::vector<uint8_t>(iccid.begin() + 21, iccid.end()), std::vector<uint8_t>(43, 0xAA));
        EXPECT_EQ(fid(32, kKernelAddress), 0);
        EXPECT_EQ(fid(32, kUnmapped), 0);

        // ids 30 and 31: the 312-byte record in and out by the module's memory.
        ModemConnInfo in{};
        in.auth_type = 2;
        std::strcpy(in.user_name, "user7");
        std::strcpy(in.password, "secret7");
        std::strcpy(in.apn, "fid.example");
        in.pdp_type = 2;
        in.roaming_enable = 1;
        std::strcpy(in.attach_apn, "attach.fid");
        g_module.run([&] { module_write(kBuffer, &in, sizeof in); });
        EXPECT_EQ(fid(30, kBuffer), 0);
        EXPECT_EQ(fid(30, kKernelAddress), 0);
        g_module.run([&] { module_write(kBuffer + 0x200, std::vector<uint8_t>(312, 0x5A).data(), 312); });
        EXPECT_EQ(fid(31, kBuffer + 0x200), 0);
        ModemConnInfo out{};
        g_module.run([&] { module_read(kBuffer + 0x200, &out, sizeof out); });
        EXPECT_EQ(out.auth_type, 2);
        EXPECT_STREQ(out.user_name, "user7");
        EXPECT_STREQ(out.password, "secret7");
        EXPECT_STREQ(out.apn, "fid.example");
        EXPECT_EQ(out.pdp_type, 2);
        EXPECT_STREQ(out.attach_apn, "attach.fid");
        EXPECT_EQ(fid(31, kKernelAddress), 0);
        // A PDP type outside 0..2 is refused and stores nothing (the row
        // answers the module 0 whatever the service says).
        ModemConnInfo bad = in;
        bad.pdp_type = 3;
        std::strcpy(bad.apn, "refused.example");
        g_module.run([&] { module_write(kBuffer, &bad, sizeof bad); });
        EXPECT_EQ(fid(30, kBuffer), 0);
        EXPECT_EQ(fid(31, kBuffer + 0x200), 0);
        g_module.run([&] { module_read(kBuffer + 0x200, &out, sizeof out); });
        EXPECT_STREQ(out.apn, "fid.example");

        // ids 561 and 562: the retry policy as 16-bit values.
        const uint16_t policy[] = {5, 10, 20};
        g_module.run([&] { module_write(kBuffer, policy, sizeof policy); });
        EXPECT_EQ(fid(561, kBuffer, 0x10003), 0);   // 16-bit count: 3
        char text[CMS_VALUE_MAX] = {};
        ASSERT_EQ(cms_get_str("/belvra_cfg/pdn_context.conf", "pdn_retry_policy", text), 0);
        EXPECT_STREQ(text, "5,10,20");
        const uint16_t marks[] = {0xBEEF, 0xBEEF, 0xBEEF};
        g_module.run([&] { module_write(kOut, marks, sizeof marks); });
        EXPECT_EQ(fid(562, kOut, 2), 0);
        uint16_t got[3] = {};
        g_module.run([&] { module_read(kOut, got, sizeof got); });
        EXPECT_EQ(got[0], 5);
        EXPECT_EQ(got[1], 10);
        EXPECT_EQ(got[2], 0xBEEF);
        EXPECT_EQ(fid(561, kKernelAddress, 3), 0);
        ASSERT_EQ(cms_get_str("/belvra_cfg/pdn_context.conf", "pdn_retry_policy", text), 0);
        EXPECT_STREQ(text, "5,10,20");

        // Results the module receives, and outs it cannot give.
        put_words(kOut, {0xFFFFFFFFu});
        EXPECT_EQ(fid(28, kOut), 32) << "no address yet";
        EXPECT_EQ(g_module.read<uint32_t>(kOut), 0u);
        EXPECT_EQ(fid(28, kKernelAddress), 32);
        EXPECT_EQ(fid(36), 0);
        g_module.run([&] { module_write(kBuffer, std::vector<uint8_t>(16, 0xAA).data(), 16); });
        EXPECT_EQ(fid(24, kBuffer, kBuffer + 8), 0);
        EXPECT_EQ(bytes_at(kBuffer + 8, 1), std::vector<uint8_t>{0}) << "no serving cell values";
        EXPECT_EQ(fid(24, kBuffer, kKernelAddress), 0);
        EXPECT_EQ(fid(22, kKernelAddress), 0);
        // id 39: the neighbour record, its first two words left to the module.
        put_words(kBuffer, {0xA5A5A5A5u, 0xA5A5A5A5u, 0xFFFFFFFFu});
        EXPECT_EQ(fid(39, kBuffer), 0);
        const std::vector<uint8_t> neighbours = bytes_at(kBuffer, 12);
        EXPECT_EQ(std::vector<uint8_t>(neighbours.begin(), neighbours.begin() + 8), std::vector<uint8_t>(8, 0xA5));
        EXPECT_EQ(std::vector<uint8_t>(neighbours.begin() + 8, neighbours.end()), std::vector<uint8_t>(4, 0));
        EXPECT_EQ(fid(39, kKernelAddress), 0);
        // An AT command of no length is refused, with its line while the
        // "modem" log module is on.
        blv_uart_pending_clear();
        blv_debug_level_set(BLV_LOG_MODEM, 1);
        EXPECT_EQ(fid(21, kBuffer, 0), 0);
        blv_debug_level_set(BLV_LOG_MODEM, 0);
        EXPECT_NE(said().find("the cmd or length is invalid"), std::string::npos) << said();
    });
    lte_cm_testing_reset();
}

TEST(FunctionIdDispatcher, AFloodOfFileBytesArrivesWhole) {
    with_module([] {
        constexpr uint32_t kChunk = 0x200, kChunks = 30;   // within the RAM store's 16 KB files
        put_text(kPath, "/flood");
        put_words(kWords, {3});
        ASSERT_EQ(fid(62, kOut, kPath, kWords), 0);
        const uint32_t fd = g_module.read<uint32_t>(kOut);
        std::vector<uint8_t> sent;
        for (uint32_t n = 0; n < kChunks; ++n) {
            std::vector<uint8_t> chunk(kChunk);
            for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = uint8_t(n * 131 + i * 7 + (i >> 5));
            g_module.run([&] { module_write(kBuffer, chunk.data(), kChunk); });
            put_words(kWords, {kOut + 8, fd});
            put_words(kOut + 8, {kChunk / 4});
            ASSERT_EQ(fid(65, kBuffer, 4, kWords), 0) << n;
            ASSERT_EQ(g_module.read<uint32_t>(kOut + 8), kChunk / 4) << n;
            sent.insert(sent.end(), chunk.begin(), chunk.end());
        }
        put_words(kWords, {0});
        ASSERT_EQ(fid(66, fd, 1, kWords), 0);
        std::vector<uint8_t> got;
        for (;;) {
            put_words(kWords, {kOut + 8, fd});
            put_words(kOut + 8, {kChunk / 8});
            ASSERT_EQ(fid(64, kBuffer, 8, kWords), 0);
            const uint32_t n = g_module.read<uint32_t>(kOut + 8);
            if (n == 0) break;
            const std::vector<uint8_t> part = bytes_at(kBuffer, n * 8);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(fid(63, fd), 0);
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        efs_stat_info st{};
        ASSERT_EQ(efs_stat("/flood", &st), 0);
        EXPECT_EQ(st.st_size, sent.size());
    });
}

TEST(FunctionIdDispatcher, BadModuleAddressesGetTheFailureResultAndTouchNothing) {
    with_module([] {
        const uint32_t end = g_module.data_end();
        ASSERT_NE(end, 0u);
        put_text(kPath, "/new.txt");
        put_words(kWords, {2});
        // The out descriptor elsewhere: refused before any file is made.
        for (uint32_t out : {kKernelAddress, kUnmapped, end - 1, 0u}) {
            EXPECT_EQ(fid(62, out, kPath, kWords), 1) << std::hex << out;
            EXPECT_FALSE(exists("/new.txt"));
        }
        // The path or the word array elsewhere.
        EXPECT_EQ(fid(62, kOut, kKernelAddress, kWords), 1);
        EXPECT_EQ(fid(62, kOut, kPath, kUnmapped), 1);
        EXPECT_FALSE(exists("/new.txt"));
        // A read whose buffer runs past the module's memory, or whose length
        // wraps: nothing read, nothing written.
        efs_write_file("/data", "abcdefgh", 8);
        put_text(kPath, "/data");
        put_words(kWords, {0});
        ASSERT_EQ(fid(62, kOut, kPath, kWords), 0);
        const uint32_t fd = g_module.read<uint32_t>(kOut);
        const std::vector<uint8_t> before = bytes_at(end - 3, 4);
        struct Case {
            uint32_t buffer, size, count;
        };
        for (const Case &c : {Case{end - 3, 1, 8}, Case{kBuffer, 0x10000, 0x10001}, Case{kKernelAddress, 1, 8},
                              Case{kBuffer, 0xFFFFFFFF, 2}}) {
            put_words(kWords, {kOut + 8, fd});
            put_words(kOut + 8, {c.count});
            EXPECT_EQ(fid(64, c.buffer, c.size, kWords), 1) << std::hex << c.buffer;
            EXPECT_EQ(g_module.read<uint32_t>(kOut + 8), c.count);
        }
        EXPECT_EQ(bytes_at(end - 3, 4), before);
        EXPECT_EQ(fid(67, fd, kOut + 12), 0);
        EXPECT_EQ(g_module.read<uint32_t>(kOut + 12), 0u) << "nothing was read";
        // The copy service's source outside the module.
        put_words(kWords, {kKernelAddress, 8});
        g_module.run([&] { module_write(kBuffer, "unchanged", 10); });
        EXPECT_EQ(fid(365, kBuffer, 8, kWords), -1);
        EXPECT_EQ(bytes_at(kBuffer, 10), std::vector<uint8_t>({'u', 'n', 'c', 'h', 'a', 'n', 'g', 'e', 'd', 0}));
        put_words(kWords, {kPath, 5});
        EXPECT_EQ(fid(365, kBuffer, 8, kWords), 0);
        EXPECT_EQ(bytes_at(kBuffer, 6), std::vector<uint8_t>({'/', 'd', 'a', 't', 'a', 'n'}));
    });
}

// The time calls through the module's memory, the clock unset (1980).
TEST(FunctionIdDispatcher, TimeCallsReadAndWriteTheModulesRecords) {
    with_module([] {
        put_words(kBuffer, {118, 0, 1, 0, 0, 0});   // 2018-01-01 00:00:00
        put_words(kOut, {0xFFFFFFFFu, 0xFFFFFFFFu});
        EXPECT_EQ(fid(203, kBuffer, kOut), 0);   // the value only through word2
        EXPECT_EQ(g_module.read<uint64_t>(kOut), 1514764800u);
        // A record the module cannot give counts as none.
        EXPECT_EQ(fid(203, kKernelAddress, kOut), 0);
        EXPECT_EQ(g_module.read<uint64_t>(kOut), 0u);
        put_words(kOut, std::vector<uint32_t>(6, 0xFFFFFFFFu));
        EXPECT_EQ(fid(201, kOut), 0);
        EXPECT_EQ(bytes_at(kOut, 24), std::vector<uint8_t>(24, 0)) << "unknown before 2018";
        EXPECT_EQ(fid(202), 0);
        EXPECT_EQ(fid(205, kKernelAddress), 1);
    });
}

// The position calls through the module's records: saved from one,
// loaded into another without its unused word, refused for addresses the
// module cannot give.
TEST(FunctionIdDispatcher, GnssPositionCallsUseTheModulesRecords) {
    with_module([] {
        put_words(kOut, std::vector<uint32_t>(8, 0xFFFFFFFFu));
        EXPECT_EQ(fid(110, kOut), -2) << "no /gps_location";
        EXPECT_EQ(fid(110, 0), -1);
        EXPECT_EQ(fid(110, kKernelAddress), -1);
        blv_gps_location rec{48.5, 11.25, 12.5f, 0, 1797337805000ull};
        g_module.run([&] { module_write(kBuffer, &rec, sizeof rec); });
        EXPECT_EQ(fid(111, kBuffer), 0);
        EXPECT_EQ(fid(111, kKernelAddress), -1);
        EXPECT_EQ(fid(110, kOut), 0);
        blv_gps_location got{};
        g_module.run([&] { module_read(kOut, &got, sizeof got); });
        EXPECT_EQ(got.latitude, 48.5);
        EXPECT_EQ(got.longitude, 11.25);
        EXPECT_EQ(got.hor_unc_circular, 12.5f);
        EXPECT_EQ(got.unused, 0xFFFFFFFFu);
        EXPECT_EQ(got.timestamp_utc_ms, 1797337805000ull);
        EXPECT_EQ(fid(113, kOut), -1) << "no fix of the module's own";
        EXPECT_EQ(fid(204, kKernelAddress), -1);
        EXPECT_EQ(fid(101), 0);
    });
}

// The priority rows reach the device information (no handle is open on
// this chip, so every read fails with its line); an out byte the module
// cannot write fails the call before anything is asked.
TEST(FunctionIdDispatcher, GnssPriorityRowsCheckTheModulesBytesFirst) {
    with_module([] {
        put_words(kOut, {0xEEEEEEEEu});
        const struct {
            uint32_t priority_va, loaded_va;
            const char *said;
        } cases[] = {
            {kOut, kOut + 1, "blv_get_app_priority: error: no handle\r\nblv_get_app_loaded: error: no handle\r\n"},
            {0, 0, "blv_get_app_priority: error: no handle\r\nblv_get_app_loaded: error: no handle\r\n"},
            {kKernelAddress, kOut, ""},
            {kOut, kUnmapped, ""},
        };
        for (const auto &c : cases) {
            blv_uart_pending_clear();
            EXPECT_EQ(fid(109, c.priority_va, c.loaded_va), -1) << c.priority_va << " " << c.loaded_va;
            EXPECT_EQ(said(), c.said);
            EXPECT_EQ(g_module.read<uint32_t>(kOut), 0xEEEEEEEEu) << "nothing written";
        }
        // The set row's result does not reach the module; 7 asks nothing.
        blv_uart_pending_clear();
        EXPECT_EQ(fid(108, 7), 0);
        EXPECT_EQ(said(), "");
        EXPECT_EQ(fid(108, 0x101), 0);
        EXPECT_EQ(said(), "blv_set_app_priority: error: no handle\r\n") << "the low byte: 1";
    });
}

// A heap block is freed only by the module it was given to.
TEST(FunctionIdDispatcher, AModuleFreesOnlyItsOwnHeapBlocks) {
    with_module([] {
        void *mine = nullptr;
        g_module.run([&] { mine = at_malloc(64); });
        ASSERT_NE(mine, nullptr);
        void *image = at_malloc(32);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(at_mfree(mine), -1) << "the module's block, freed by the image";
        int rc = 0;
        g_module.run([&] { rc = at_mfree(image); });
        EXPECT_EQ(rc, -1) << "the image's block, freed by the module";
        g_module.run([&] { rc = at_mfree(mine); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(at_mfree(image), 0);
    });
}

// Ids 141 and 142: blocks of the module's own heap, which the module's code
// reaches and the checked copies accept; a free takes only a live block the
// module was given.
TEST(FunctionIdDispatcher, AModulesHeapBlocksAreItsOwnMemory) {
    lte_cm_testing_reset();
    with_module([] {
        EXPECT_EQ(blv_module_heap_alloc(16), 0u) << "a kernel caller has no module heap";
        EXPECT_EQ(fid(141, 0), 0);
        EXPECT_EQ(fid(141, 0xFFFFFFFFu), 0) << "wrapping size";
        EXPECT_EQ(fid(141, TXM_MODULE_HEAP_SIZE + 8), 0) << "more than the heap";
        const uint32_t a = uint32_t(fid(141, 64)), b = uint32_t(fid(141, 100));
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        EXPECT_GE(b, a + 64) << "blocks do not overlap";
        // The module's code writes and reads its blocks through its own table.
        const std::vector<uint8_t> pattern(100, 0x3C);
        g_module.run([&] { module_write(b, pattern.data(), 100); });
        EXPECT_EQ(bytes_at(b, 100), pattern);
        // A service writes into a block as into any of the module's memory.
        lte_cm_testing_set_iccid("89860012345678901234");
        EXPECT_EQ(fid(32, a), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes_at(a, 21).data())), "89860012345678901234");

        // Frees: the module gets 0 either way; only a live block goes.
        int rc = 1;
        for (const uint32_t bad : {0u, a + 8, kKernelAddress, kUnmapped, kBuffer}) {
            g_module.run([&] { rc = blv_module_heap_free(bad); });
            EXPECT_EQ(rc, -1) << bad;
        }
        EXPECT_EQ(blv_module_heap_free(a), -1) << "the kernel frees no module block";
        EXPECT_EQ(fid(142, a), 0);
        g_module.run([&] { rc = blv_module_heap_free(a); });
        EXPECT_EQ(rc, -1) << "freed already";
        EXPECT_EQ(uint32_t(fid(141, 64)), a) << "the freed block is given again";
        // The heap runs out and comes back.
        EXPECT_EQ(fid(142, a), 0);
        EXPECT_EQ(fid(142, b), 0);
        const uint32_t all = uint32_t(fid(141, TXM_MODULE_HEAP_SIZE));
        EXPECT_NE(all, 0u);
        EXPECT_EQ(fid(141, 8), 0);
        EXPECT_EQ(fid(142, all), 0);
        EXPECT_NE(fid(141, 8), 0);
    });
    lte_cm_testing_reset();
}

std::mutex g_msg_mu;
std::vector<std::pair<blv_msg_id, std::vector<uint8_t>>> g_msgs;
void keep_message(blv_msg_id id, void *payload, uint32_t length) {
    std::lock_guard<std::mutex> g(g_msg_mu);
    const auto *p = static_cast<const uint8_t *>(payload);
    g_msgs.emplace_back(id, std::vector<uint8_t>(p, p + length));
}

// Id 381: a message with its payload from the module's memory reaches the
// message loop; a payload the module cannot give is refused (3).
TEST(FunctionIdDispatcher, AModulesMessageReachesTheMessageLoopWithItsPayload) {
    blv_loop_testing_forget();
    with_module([] {
        put_words(kWords, {kBuffer});
        EXPECT_EQ(fid(381, 7, 4, kWords), BLV_LOOP_NOT_READY) << "no loop yet";
        ASSERT_EQ(blv_loop_init(), 0);
        blv_loop_msg_callback_register(keep_message);
        put_words(kBuffer, {0x44332211u});
        EXPECT_EQ(fid(381, 7, 4, kWords), BLV_LOOP_OK);
        EXPECT_EQ(fid(381, 9, 0, 0), BLV_LOOP_OK) << "no payload";
        struct Bad {
            uint32_t id, length, words;
        };
        put_words(kWords + 8, {kKernelAddress});
        for (const Bad &b : {Bad{7, 4, kKernelAddress}, Bad{7, 4, kUnmapped}, Bad{7, 4, kWords + 8},
                             Bad{7, BLV_SMS_PAYLOAD_BYTES + 1, kWords}, Bad{7, 0xFFFFFFFFu, kWords},
                             Bad{43, 4, kWords}})
            EXPECT_EQ(fid(381, b.id, b.length, b.words), BLV_LOOP_BAD_ARGUMENT) << b.id << " " << b.length;
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(g_msg_mu);
                if (g_msgs.size() >= 2) break;
            }
            tx_thread_sleep(1);
        }
        std::lock_guard<std::mutex> g(g_msg_mu);
        ASSERT_EQ(g_msgs.size(), 2u);
        EXPECT_EQ(g_msgs[0].first, 7u);
        EXPECT_EQ(g_msgs[0].second, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
        EXPECT_EQ(g_msgs[1].first, 9u);
        EXPECT_TRUE(g_msgs[1].second.empty());
    });
    blv_loop_testing_forget();
    g_msgs.clear();
}

// Ids 341, 480 and 563 reach their services with the module's texts
// and records; texts and arrays the module cannot give touch nothing.
TEST(FunctionIdDispatcher, VersionSensorAndNeighbourRowsUseTheModulesMemory) {
    lte_cm_testing_reset();
    with_module([] {
        put_text(kPath, "1.2.10");
        put_text(kPath + 0x20, "1.2.9");
        EXPECT_GT(fid(341, kPath, kPath + 0x20), 0);
        EXPECT_LT(fid(341, kPath + 0x20, kPath), 0);
        EXPECT_EQ(fid(341, kPath, kPath), 0);
        EXPECT_EQ(fid(341, kKernelAddress, kPath), 0);
        EXPECT_EQ(fid(341, kPath, kUnmapped), 0);

        // No sensor answers on this chip's bus: the self test fails.
        blv_uart_pending_clear();
        EXPECT_NE(fid(480, 1), 0) << said();

        // No cell location read yet: a count of 0, the array untouched.
        put_words(kOut, {0xEEEEEEEEu});
        put_words(kBuffer, {0xA5A5A5A5u});
        EXPECT_EQ(fid(563, kBuffer, kOut), 0);
        EXPECT_EQ(g_module.read<uint32_t>(kOut), 0u);
        EXPECT_EQ(g_module.read<uint32_t>(kBuffer), 0xA5A5A5A5u);
        put_words(kOut, {0xEEEEEEEEu});
        EXPECT_EQ(fid(563, kBuffer, kKernelAddress), 0);
        EXPECT_EQ(fid(563, kBuffer, kUnmapped), 0);
        EXPECT_EQ(g_module.read<uint32_t>(kOut), 0xEEEEEEEEu);
    });
    lte_cm_testing_reset();
}

TEST(FunctionIdDispatcher, SocketCallsReadTheModulesMemoryOnly) {
    with_module([] {
        EXPECT_EQ(fid(188), 2) << "always connected";
        put_text(kPath, "192.168.7.9");
        EXPECT_EQ(uint32_t(fid(192, kPath)), 0x0907A8C0u) << "network order, no query";
        EXPECT_EQ(fid(192, kKernelAddress), 0);
        // No table yet, or the data elsewhere: nothing is sent.
        g_module.run([&] { module_write(kBuffer, "data", 4); });
        put_words(kWords, {4});
        EXPECT_EQ(fid(184, 1, kBuffer, kWords), 3);
        EXPECT_EQ(fid(184, 1, kKernelAddress, kWords), 3);
        EXPECT_EQ(fid(184, 1, kBuffer, kUnmapped), 3);
        EXPECT_EQ(fid(427, 1, kKernelAddress, kWords), 0);
        // The mapping's server text elsewhere, or its words: nothing mapped.
        put_words(kWords, {0, 5001, kKernelAddress, 9});
        EXPECT_EQ(fid(426, 1, 5, kWords), 0);
        EXPECT_EQ(fid(426, 1, 5, kUnmapped), 0);
        EXPECT_EQ(fid(421), 0);
        // Progress before any transfer: 0, written only into the module.
        g_module.run([&] { module_write(kBuffer, "\xff", 1); });
        EXPECT_EQ(fid(123, kBuffer), 0);
        EXPECT_EQ(bytes_at(kBuffer, 1), std::vector<uint8_t>{0});
        EXPECT_EQ(fid(123, kKernelAddress), 0);
        EXPECT_EQ(fid(122), 0) << "nothing to stop";
    });
}

TEST(FunctionIdDispatcher, ACallbackDispatcherOutsideTheModuleIsAConfigurationError) {
    with_module([] {
        blv_uart_pending_clear();
        put_words(kWords, {kKernelAddress});
        EXPECT_EQ(fid(261, 4, kOnCallback, kWords), 0);
        EXPECT_NE(said().find("Error: zvrt_zvapi_callback_configure for at_initTimers()"), std::string::npos)
            << said();
        // The file transfer's dispatcher is words[2].
        blv_uart_pending_clear();
        put_words(kWords, {kPath, 8, kKernelAddress});
        EXPECT_EQ(fid(121, kOnCallback, kPath, kWords), 0);
        EXPECT_EQ(said(), "Error: zvrt_zvapi_callback_configure for at_startFileTransfer()\r\n");
    });
}

// The module's timer dispatcher (the timer index its first word): each call
// is noted with its start and end; the first one takes 50 ms of the
// module's time.
struct HandlerRun {
    uint32_t index;
    uint64_t begin, end;
};
std::vector<HandlerRun> g_runs;
uint32_t on_timer(const uint32_t *args, uint32_t count) {
    const uint64_t begin = sim_clock_now();
    if (g_runs.empty()) module_call(SIM_MODULE_REQ_SLEEP, 5, 0, 0);
    g_runs.push_back({count >= 1 ? args[0] : 0xFFFFu, begin, sim_clock_now()});
    return 0;
}
const sim_module_function kTimerFunctions[] = {{kShell, sim_module_lib_shell},
                                               {kStart, start_fn},
                                               {kCallbackLoop, sim_module_lib_callback_loop},
                                               {kOnCallback, on_timer}};
const sim_module_program kTimerProgram = {"fidtimers", kTimerFunctions, 4};

TEST(FunctionIdDispatcher, ModuleTimersRunTheirHandlersOneAfterTheOther) {
    g_runs.clear();
    blv_timer_testing_forget();
    blv_power_debug_testing_forget();
    cms_testing_forget();
    blv_uart_pending_clear();
    timer_test::with_timers([] {
        blv_power_debug_init();
        efs_pending_reset();
        zvapi_FS_lock_init();
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        blv_fid_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_module.reset();
        modmgr_test::with_module(&kTimerProgram, "fidtimers", MY_MODULE_UDOM, [] {
            put_words(kWords, {kOnCallback});
            EXPECT_EQ(fid(261, 2, kOnCallback, kWords), 0);   // handler, dispatcher
            EXPECT_EQ(said().find("Error"), std::string::npos) << said();
            EXPECT_EQ(fid(263, 0, 10), 0);
            EXPECT_EQ(fid(263, 1, 10), 0);
            for (int i = 0; i < 1000 && g_runs.size() < 2; ++i) tx_thread_sleep(1);
            ASSERT_EQ(g_runs.size(), 2u);
            EXPECT_EQ(g_runs[0].index, 0u);
            EXPECT_EQ(g_runs[1].index, 1u);
            EXPECT_GE(g_runs[1].begin, g_runs[0].end) << "the second ran after the first finished";
            EXPECT_EQ(blviot_timer_start_count(0), 1u);
            fid(262);
        });
    });
    blv_timer_testing_forget();
    blv_power_debug_testing_forget();
    cms_testing_forget();
}

// The messages the module's handler got, as it read them from its own
// memory: the records of the messages g_msg_records names (by their place)
// are followed to the bytes they point at. The first message is held until
// g_msg_release.
struct ModuleMessage {
    uint32_t id;
    std::vector<uint8_t> bytes;
};
std::mutex g_module_msgs_mu;
std::vector<ModuleMessage> g_module_msgs;
std::vector<bool> g_msg_records;
std::atomic<bool> g_msg_release{true};
uint32_t on_module_message(const uint32_t *args, uint32_t count) {
    if (count < 3) return 0;
    while (!g_msg_release.load()) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    const uint32_t id = args[0], va = args[1], length = args[2];
    bool record = false;
    {
        std::lock_guard<std::mutex> g(g_module_msgs_mu);
        record = g_module_msgs.size() < g_msg_records.size() && g_msg_records[g_module_msgs.size()];
    }
    ModuleMessage m{id, {}};
    if (record && id == OEM_SMS_REV_MSG && length == 8) {
        uint32_t record[2] = {};
        module_read(va, record, sizeof record);
        m.bytes.resize(BLV_SMS_PAYLOAD_BYTES);
        module_read(record[0], m.bytes.data(), BLV_SMS_TEXT_BYTES);
        module_read(record[1], m.bytes.data() + BLV_SMS_TEXT_BYTES, BLV_SMS_PAYLOAD_BYTES - BLV_SMS_TEXT_BYTES);
    } else if (record && id == OEM_UDP_RECEIVE_DATA && length == 16) {
        uint8_t record[16] = {};
        module_read(va, record, sizeof record);
        uint16_t n = 0;
        uint32_t data = 0;
        std::memcpy(&n, record + 2, 2);
        std::memcpy(&data, record + 4, 4);
        // As posted: index, length, peer, port, then the data.
        m.bytes.assign(record, record + 4);
        m.bytes.insert(m.bytes.end(), record + 8, record + 14);
        m.bytes.resize(10 + n);
        if (n != 0) module_read(data, m.bytes.data() + 10, n);
    } else {
        m.bytes.resize(length);
        if (length != 0) module_read(va, m.bytes.data(), length);
    }
    std::lock_guard<std::mutex> g(g_module_msgs_mu);
    g_module_msgs.push_back(std::move(m));
    return 0;
}
const sim_module_function kMessageFunctions[] = {{kShell, sim_module_lib_shell},
                                                 {kStart, start_fn},
                                                 {kCallbackLoop, sim_module_lib_callback_loop},
                                                 {kOnCallback, on_module_message}};
const sim_module_program kMessageProgram = {"fidmsg", kMessageFunctions, 4};

size_t module_messages() {
    std::lock_guard<std::mutex> g(g_module_msgs_mu);
    return g_module_msgs.size();
}

// Posts a message, waiting while the queue is full (the reader is slow):
// the producer drops nothing.
void post_whole(blv_msg_id id, const std::vector<uint8_t> &bytes) {
    for (;;) {
        const int rc = blv_loop_msg_enqueue(id, bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
        if (rc == BLV_LOOP_OK) return;
        ASSERT_EQ(rc, BLV_LOOP_FULL);
        g_msg_release.store(true);   // the queue filled behind the held handler
        tx_thread_sleep(1);
    }
}

// Id 161: the module's handler gets every message in its own memory, the
// records of short messages and datagrams pointing into it, one message at
// a time and in order; a message that merely has a record's kind and
// length arrives as its bytes.
TEST(FunctionIdDispatcher, TheModulesMessageHandlerGetsEachMessageInItsOwnMemory) {
    blv_loop_testing_forget();
    {
        std::lock_guard<std::mutex> g(g_module_msgs_mu);
        g_module_msgs.clear();
        g_msg_records.clear();
    }
    with_module([] {
        ASSERT_EQ(blv_loop_init(), 0);
        const uint32_t undelivered = blv_fid_testing_undelivered();
        blv_uart_pending_clear();
        EXPECT_EQ(fid(161, kOnCallback, kOnCallback), 0);
        EXPECT_EQ(said().find("Error"), std::string::npos) << said();
        blv_heartbeat_stop();   // only the test's messages follow

        std::vector<ModuleMessage> sent;
        std::vector<uint8_t> sms(BLV_SMS_PAYLOAD_BYTES, 0);
        std::memcpy(sms.data(), "hello from the network", 22);
        std::memcpy(sms.data() + BLV_SMS_TEXT_BYTES, "+4915112345678", 14);
        sent.push_back({OEM_SMS_REV_MSG, sms});
        std::vector<uint8_t> udp = {3, 0, 5, 0, 192, 0, 2, 1, 0x50, 0x00, 'a', 'b', 'c', 'd', 'e'};
        sent.push_back({OEM_UDP_RECEIVE_DATA, udp});
        sent.push_back({OEM_SMS_REV_MSG, {1, 2, 3, 4, 5, 6, 7, 8}});   // bytes, not a record
        sent.push_back({OEM_AT_CMD_MSG, {}});
        // Then a flood behind a held handler: the largest bytes a message may
        // carry, and every length pattern in between.
        g_msg_release.store(false);
        for (uint32_t n = 0; n < 200; ++n) {
            std::vector<uint8_t> b((n * 997u) % (BLV_SMS_PAYLOAD_BYTES + 1));
            for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(n * 31 + i * 7);
            sent.push_back({n % 2 ? OEM_AT_CMD_MSG : OEM_UART_INPUT_DATA_MSG, b});
        }
        {
            std::lock_guard<std::mutex> g(g_module_msgs_mu);
            g_msg_records.assign(sent.size(), false);
            g_msg_records[0] = g_msg_records[1] = true;
        }
        for (const ModuleMessage &m : sent) post_whole(m.id, m.bytes);
        g_msg_release.store(true);
        for (int i = 0; i < 3000 && module_messages() < sent.size(); ++i) tx_thread_sleep(1);
        std::lock_guard<std::mutex> g(g_module_msgs_mu);
        ASSERT_EQ(g_module_msgs.size(), sent.size()) << said();
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(g_module_msgs[i].id, sent[i].id) << i;
            EXPECT_TRUE(g_module_msgs[i].bytes == sent[i].bytes) << i << ": " << g_module_msgs[i].bytes.size();
        }
        EXPECT_EQ(blv_fid_testing_undelivered(), undelivered);
        fid(162);
    }, &kMessageProgram);
    blv_loop_testing_forget();
}

// A message longer than the module's area is not handed over: the loop
// goes on with the next one instead of waiting for the module.
TEST(FunctionIdDispatcher, AMessageTooLongForTheModuleIsReportedAndTheLoopGoesOn) {
    blv_loop_testing_forget();
    {
        std::lock_guard<std::mutex> g(g_module_msgs_mu);
        g_module_msgs.clear();
        g_msg_records.clear();
    }
    g_msg_release.store(true);
    with_module([] {
        ASSERT_EQ(blv_loop_init(), 0);
        const uint32_t undelivered = blv_fid_testing_undelivered();
        EXPECT_EQ(fid(161, kOnCallback, kOnCallback), 0);
        blv_heartbeat_stop();
        blv_uart_pending_clear();
        const std::vector<uint8_t> big(BLV_SMS_PAYLOAD_BYTES + 1, 0x5A), small = {9, 8, 7};
        ASSERT_EQ(blv_loop_msg_enqueue(OEM_MCU_INPUT_DATA_MSG, big.data(), uint32_t(big.size())), BLV_LOOP_OK);
        ASSERT_EQ(blv_loop_msg_enqueue(OEM_MCU_INPUT_DATA_MSG, small.data(), uint32_t(small.size())), BLV_LOOP_OK);
        for (int i = 0; i < 1000 && module_messages() < 1; ++i) tx_thread_sleep(1);
        {
            std::lock_guard<std::mutex> g(g_module_msgs_mu);
            ASSERT_EQ(g_module_msgs.size(), 1u);
            EXPECT_EQ(g_module_msgs[0].bytes, small);
        }
        EXPECT_EQ(blv_fid_testing_undelivered(), undelivered + 1);
        EXPECT_NE(said().find("Error: OEM_MCU_INPUT_DATA_MSG of 4161 bytes not delivered to at_msgHandleCallBack()"),
                  std::string::npos)
            << said();
        // A handler outside the module's code: the configuration's error line.
        blv_uart_pending_clear();
        EXPECT_EQ(fid(161, kOnCallback, kKernelAddress), 0);
        EXPECT_EQ(said(), "Error: zvrt_zvapi_callback_configure for at_msgHandleCallBack()\r\n");
        fid(162);
    }, &kMessageProgram);
    blv_loop_testing_forget();
}

// A module that stopped without taking its handler back: the first message
// after it is reported and the handler unregistered, so the loop neither
// waits for the module nor reaches into memory that is no longer its.
TEST(FunctionIdDispatcher, MessagesStopWhenTheModuleIsGone) {
    blv_loop_testing_forget();
    {
        std::lock_guard<std::mutex> g(g_module_msgs_mu);
        g_module_msgs.clear();
        g_msg_records.clear();
    }
    g_msg_release.store(true);
    uint32_t undelivered = 0;
    with_module(
        [&] {
            ASSERT_EQ(blv_loop_init(), 0);
            undelivered = blv_fid_testing_undelivered();
            EXPECT_EQ(fid(161, kOnCallback, kOnCallback), 0);
            blv_heartbeat_stop();
        },
        &kMessageProgram,
        [&] {
            blv_uart_pending_clear();
            const uint8_t bytes[3] = {1, 2, 3};
            ASSERT_EQ(blv_loop_msg_enqueue(OEM_AT_CMD_MSG, bytes, 3), BLV_LOOP_OK);
            ASSERT_EQ(blv_loop_msg_enqueue(OEM_AT_CMD_MSG, bytes, 3), BLV_LOOP_OK);
            for (int i = 0; i < 1000 && blv_fid_testing_undelivered() == undelivered; ++i) tx_thread_sleep(1);
            for (int i = 0; i < 20; ++i) tx_thread_sleep(1);   // the second one's turn
            EXPECT_EQ(blv_fid_testing_undelivered(), undelivered + 1) << said();
            EXPECT_NE(said().find("Error: OEM_AT_CMD_MSG of 3 bytes not delivered to at_msgHandleCallBack()"),
                      std::string::npos)
                << said();
            EXPECT_EQ(said().find("Warning: blv_loop_msg_callback_wait() timeout"), std::string::npos) << said();
        });
    EXPECT_EQ(module_messages(), 0u);
    blv_loop_testing_forget();
}

// Id 81: the package list's URL is the module's text; one outside the
// module or longer than a stored URL leaves the stored one.
TEST(FunctionIdDispatcher, TheFirmwareUpdateUrlIsTheModulesText) {
    with_module([] {
        blv_cfg_reset_default();   // with "fota.conf"
        const auto stored = [] {
            char value[CMS_VALUE_MAX] = {};
            return cms_get_str(BLV_FOTA_CONF, BLV_FOTA_URL_KEY, value) == 0 ? std::string(value) : std::string("-");
        };
        put_text(kPath, "http://127.0.0.1:8080/fota/Packages");
        EXPECT_EQ(fid(81, kPath), 0);
        EXPECT_EQ(stored(), "http://127.0.0.1:8080/fota/Packages");
        EXPECT_EQ(fid(81, kKernelAddress), 0);
        EXPECT_EQ(fid(81, kUnmapped), 0);
        const std::string long_url = "http://h/" + std::string(300, 'x');
        put_text(kBuffer, long_url.c_str());
        EXPECT_EQ(fid(81, kBuffer), 0);
        EXPECT_EQ(stored(), "http://127.0.0.1:8080/fota/Packages");
    });
}

// The form transfer's results as the module's callback gets them.
std::vector<uint32_t> g_form_results;
uint32_t on_form_result(const uint32_t *args, uint32_t count) {
    g_form_results.push_back(count >= 1 ? args[0] : 0xFFFFu);
    return 0;
}
const sim_module_function kFormFunctions[] = {{kShell, sim_module_lib_shell},
                                              {kStart, start_fn},
                                              {kCallbackLoop, sim_module_lib_callback_loop},
                                              {kOnCallback, on_form_result}};
const sim_module_program kFormProgram = {"fidform", kFormFunctions, 4};

// A form in the module's memory: its record at kPath, the part list, one
// part and its texts in the buffer.
struct FormTexts {
    uint32_t url, boundary, name, content_type, file_name, value;
};
void put_form(const FormTexts &t, int16_t count) {
    constexpr uint32_t kList = kBuffer + 0x200, kPart = kBuffer + 0x240;
    uint32_t form[4] = {t.url, t.boundary, uint32_t(uint16_t(count)), kList};
    uint32_t part[5] = {t.name, 1, t.content_type, t.file_name, t.value};   // kind 1: a file
    g_module.run([&] {
        module_write(kPath, form, sizeof form);
        module_write(kList, &kPart, 4);
        module_write(kPart, part, sizeof part);
    });
}

TEST(FunctionIdDispatcher, AFormIsCopiedFromTheModuleAndItsResultReachesTheModulesCallback) {
    g_form_results.clear();
    with_module([] {
        blv_debug_level_set(BLV_LOG_NETWORK, 1);
        const uint32_t url = kBuffer, boundary = kBuffer + 0x40, name = kBuffer + 0x50,
                       type = kBuffer + 0x60, file = kBuffer + 0x70, path = kBuffer + 0x90;
        put_text(url, "http://10.0.2.2:8080/up");
        put_text(boundary, "xyz");
        put_text(name, "photo");
        put_text(type, "image/png");
        put_text(file, "p.png");
        put_text(path, "/nope.png");
        put_words(kWords, {77, kOnCallback});   // context, dispatcher
        const auto result_of = [](const FormTexts &t, int16_t count) {
            const size_t before = g_form_results.size();
            put_form(t, count);
            EXPECT_EQ(fid(124, kOnCallback, kPath, kWords), 0);
            for (int i = 0; i < 1000 && g_form_results.size() == before; ++i) tx_thread_sleep(1);
            return g_form_results.size() == before + 1 ? g_form_results.back() : 0xFFFFFFFFu;
        };
        // The file part's path reached the transfer, which found no such file.
        blv_uart_pending_clear();
        EXPECT_EQ(result_of({url, boundary, name, type, file, path}, 1), uint32_t(BLV_FORM_NO_FILE));
        EXPECT_NE(said().find("context: 77"), std::string::npos) << said();
        EXPECT_NE(said().find("file /nope.png doesn't exist"), std::string::npos) << said();
        // A text or a part outside the module, or too many parts: an
        // incomplete description, refused before the transfer sees it.
        for (const FormTexts &t : {FormTexts{kKernelAddress, boundary, name, type, file, path},
                                   FormTexts{url, boundary, name, kUnmapped, file, path}}) {
            blv_uart_pending_clear();
            EXPECT_EQ(result_of(t, 1), uint32_t(BLV_FORM_BAD_FORM));
            EXPECT_EQ(said().find("context:"), std::string::npos) << said();
        }
        EXPECT_EQ(result_of({url, boundary, name, type, file, path}, 33), uint32_t(BLV_FORM_BAD_FORM));
        EXPECT_EQ(result_of({url, boundary, name, type, file, path}, -1), uint32_t(BLV_FORM_BAD_FORM));
        blv_debug_level_set(BLV_LOG_NETWORK, 0);
    }, &kFormProgram);
}

TEST(FunctionIdDispatcher, DebugUartBytesGoThroughTheModulesOwnMemoryOnly) {
    with_module([] {
        // The line is not started here: the driver takes the bytes into
        // its capture and answers as a stopped line does, which the
        // dispatcher passes on.
        const int stopped_line = blv_uart_tx("-", 1);
        blv_uart_pending_clear();
        put_text(kBuffer, "hello uart");
        EXPECT_EQ(fid(444, kBuffer, 10), stopped_line);
        EXPECT_NE(said().find("hello uart"), std::string::npos) << said();
        blv_uart_pending_clear();
        EXPECT_EQ(fid(444, kKernelAddress, 10), -1);
        EXPECT_EQ(fid(449, kUnmapped, 4), -1);
        EXPECT_EQ(said(), "");
        // Received bytes land in the module's buffer; a buffer elsewhere
        // takes none of them.
        blv_uart_pending_type("abc", 3);
        put_words(kWords, {100});
        EXPECT_EQ(fid(443, kKernelAddress, 3, kWords), -1);
        EXPECT_EQ(blv_uart_pending_unread(), 3u);
        EXPECT_EQ(fid(443, kBuffer + 0x40, 3, kWords), 3);
        EXPECT_EQ(bytes_at(kBuffer + 0x40, 3), std::vector<uint8_t>({'a', 'b', 'c'}));
    });
}

TEST(FunctionIdDispatcher, UartRowsReachTheLinesSettings) {
    with_module([] {
        // The receive ring emptied.
        blv_uart_pending_type("xyz", 3);
        EXPECT_EQ(fid(442), 0);
        EXPECT_EQ(blv_uart_pending_unread(), 0u);
        // The accumulation's settings, and a value past its bound kept out.
        EXPECT_EQ(fid(289, 40, 64), 0);
        uint32_t timeout = 0, threshold = 0;
        blv_uart_rx_accumulate_get(&timeout, &threshold);
        EXPECT_EQ(timeout, 40u);
        EXPECT_EQ(threshold, 64u);
        EXPECT_EQ(fid(289, 1000, 64), 0);
        blv_uart_rx_accumulate_get(&timeout, &threshold);
        EXPECT_EQ(timeout, 40u);
        // The owner is the word's low byte; the row answers 0 whatever.
        const int owner = blv_uart_owner_get();
        EXPECT_EQ(fid(286, 0x101), 0);
        EXPECT_EQ(blv_uart_owner_get(), 1);
        EXPECT_EQ(fid(286, 0), 0);
        EXPECT_EQ(blv_uart_owner_get(), 0);
        blv_uart_owner_set(owner);
        // The CAN line's bytes come from the module's memory only; a line
        // never configured sends nothing (0), nor does an empty text.
        put_text(kBuffer, "frame");
        EXPECT_EQ(fid(288, kBuffer, 5), 0);
        EXPECT_EQ(fid(288, kBuffer, 0x10000), 0);   // the length is 16 bits: none
        EXPECT_EQ(fid(288, kKernelAddress, 5), -1);
        // The second UART's rows answer 0 even for a bad address.
        EXPECT_EQ(fid(283, kKernelAddress, 5), 0);
        EXPECT_EQ(fid(281), 0);
    });
}

TEST(FunctionIdDispatcher, GpioRowsWriteTheirResultsIntoTheModulesMemoryOnly) {
    with_module([] {
        // The interval is the word's low 16 bits.
        EXPECT_EQ(fid(542, 0x10064), 0);
        EXPECT_EQ(fid(541), 100);
        EXPECT_EQ(fid(542, 0), 0);
        EXPECT_EQ(fid(541), 0);
        // The pin block is not attached here: the configuration calls fail
        // (0) and leave the module's words alone.
        put_words(kWords, {3});
        EXPECT_EQ(fid(543, 30, 1, kWords), 0);
        put_words(kWords, {kOut + 4});
        put_words(kOut, {7, 7});
        EXPECT_EQ(fid(544, 30, kOut, kWords), 0);
        // Either result outside the module: -1 and neither written.
        EXPECT_EQ(fid(544, 30, kKernelAddress, kWords), -1);
        put_words(kWords, {kUnmapped});
        EXPECT_EQ(fid(544, 30, kOut, kWords), -1);
        EXPECT_EQ(fid(544, 30, kOut, kKernelAddress), -1);
        EXPECT_EQ(bytes_at(kOut, 8), std::vector<uint8_t>({7, 0, 0, 0, 7, 0, 0, 0}));
        // An I2C read into memory outside the module is refused before any
        // transfer.
        put_words(kWords, {kKernelAddress, 4, 0x8000});
        EXPECT_EQ(fid(230, 0x3C, 0, kWords), -1);
        EXPECT_EQ(fid(546, 31, 0), 0);
        EXPECT_EQ(fid(545, 31), 0);
    });
}

// The every-id test module: it calls each row of the table once (and the
// file rows again to write its results) and writes every id with what came
// back. The resets and the power-off go to stand-ins that count them.
std::atomic<int> g_resets{0}, g_poweroffs{0};
void count_reset() { ++g_resets; }
void count_poweroff() { ++g_poweroffs; }

TEST(FunctionIdDispatcher, ATestModuleCallsEveryRowOnceAndWritesWhatCameBack) {
    g_resets = 0;
    g_poweroffs = 0;
    blv_reset_calls_testing_use(count_reset, count_poweroff);
    lte_cm_testing_reset();
    const int owner = blv_uart_owner_get();
    std::string text;
    std::vector<uint32_t> calls_before;
    with_module([&] {
        blv_cfg_reset_default();
        blv_fid_row_info row{};
        for (uint32_t i = 0; blv_fid_row(i, &row) == 0; ++i) calls_before.push_back(row.calls);
        // The module starts on its own; its file ends with "end".
        for (int i = 0; i < 3000; ++i) {
            efs_stat_info st{};
            std::vector<char> buffer;
            if (efs_stat(FID_WALK_FILE, &st) == 0 && st.st_size > 0) {
                buffer.resize(st.st_size);
                if (efs_read_file(FID_WALK_FILE, buffer.data(), uint32_t(buffer.size())) == 0 &&
                    std::string(buffer.begin(), buffer.end()).ends_with("end\n")) {
                    text.assign(buffer.begin(), buffer.end());
                    break;
                }
            }
            tx_thread_sleep(1);
        }
        // The firmware-update session the module started runs after its
        // pause, from the URL the module gave (where nothing answers).
        const std::string kSession = "Download Packages from http://127.0.0.1:9/Packages";
        for (int i = 0; i < 3000 && said().find(kSession) == std::string::npos; ++i) tx_thread_sleep(1);
        EXPECT_NE(said().find(kSession), std::string::npos) << said();
        // Each row was reached from the module.
        for (uint32_t i = 0; blv_fid_row(i, &row) == 0; ++i)
            EXPECT_GE(row.calls, calls_before[i] + 1) << row.id << " " << row.name;
        // The module's URL was stored.
        char url[CMS_VALUE_MAX] = {};
        EXPECT_EQ(cms_get_str(BLV_FOTA_CONF, BLV_FOTA_URL_KEY, url), 0);
        EXPECT_STREQ(url, "http://127.0.0.1:9/Packages");
    }, fid_walk_program("fidwalk"));
    blv_uart_owner_set(owner);
    blv_reset_calls_testing_use(nullptr, nullptr);
    lte_cm_testing_reset();
    ASSERT_FALSE(text.empty()) << "no results from the module";

    // Each id of the table once, nothing else.
    std::map<uint32_t, int32_t> results;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && line != "end") {
        unsigned id = 0;
        int result = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u %d", &id, &result), 2) << line;
        EXPECT_TRUE(results.emplace(id, result).second) << "id " << id << " twice";
    }
    std::set<uint32_t> table;
    blv_fid_row_info row{};
    for (uint32_t i = 0; blv_fid_row(i, &row) == 0; ++i) table.insert(row.id);
    std::set<uint32_t> listed;
    for (const auto &[id, result] : results) listed.insert(id);
    EXPECT_EQ(listed, table);

    // What came back, where the arguments fix it: rows whose result the
    // module never receives answer 0; the others answer their service's.
    struct Expect {
        uint32_t id;
        int32_t result;
    };
    for (const Expect &e : {Expect{26, 0}, Expect{32, 0}, Expect{61, 0}, Expect{62, 6}, Expect{71, 0},
                            Expect{72, 0}, Expect{73, 0}, Expect{74, 0}, Expect{81, 0}, Expect{82, 0},
                            Expect{121, 0}, Expect{142, 0}, Expect{161, 0}, Expect{188, 2},
                            Expect{192, int32_t(0x0100007F)}, Expect{202, 0}, Expect{203, 0},
                            Expect{321, 0}, Expect{325, 0}, Expect{326, 0}, Expect{341, 0}, Expect{365, 0},
                            Expect{426, 0}, Expect{521, 0}, Expect{601, 1}})
        EXPECT_EQ(results[e.id], e.result) << "id " << e.id;
    EXPECT_NE(results[141], 0) << "a heap block";
    EXPECT_NE(results[402], 0) << "the module's buffer";
    EXPECT_GT(results[361] * 1000 + 999, 0);
    // The resets reached their service: at_reset, at_reset_WD's fallback.
    EXPECT_EQ(g_resets.load(), 2);
    EXPECT_EQ(g_poweroffs.load(), 1);
}

TEST(FunctionIdDispatcher, TheTableListsEveryIdOnce) {
    std::set<uint32_t> ids;
    blv_fid_row_info row{};
    uint32_t available = 0;
    for (uint32_t i = 0; blv_fid_row(i, &row) == 0; ++i) {
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
        EXPECT_GE(row.id, 21u);
        EXPECT_LE(row.id, 601u);
        available += row.available;
        EXPECT_EQ(row.available, 1u) << row.id;
    }
    EXPECT_EQ(ids.size(), 163u);
    EXPECT_EQ(available, 163u);
    EXPECT_EQ(blv_fid_row(uint32_t(ids.size()), &row), -1);
}

}  // namespace
