// The copy out to a user module: a module thread (the built-in test module's
// host program, loaded and started by the module manager) gets bytes only in
// its own memory; an address elsewhere is refused and nothing is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "blv_loop.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zv_kernel_test.h"
#include "zvrt_mem.h"
#include "zvapi_dispatch.h"

namespace {

using namespace my_module;

constexpr uint32_t kOtherBase = 0x60100000;
// Gives the same place in the second module as an address of the first one's layout: kBase + 0x100
// becomes kOtherBase + 0x100.
constexpr uint32_t other(uint32_t va) { return va - kBase + kOtherBase; }

// Each module's start function serves its own object, so a test picks the module it acts as by the
// object it calls run() on.
modmgr_test::Commands g_mine, g_theirs;
uint32_t start_mine(const uint32_t *, uint32_t) { g_mine.serve(); }
uint32_t start_theirs(const uint32_t *, uint32_t) { g_theirs.serve(); }
const sim_module_function kMine[] = {
    {kShell, sim_module_lib_shell}, {kStart, start_mine}, {kCallbackLoop, sim_module_lib_callback_loop}};
// The first program's three functions again, moved to the second module's addresses.
const sim_module_function kTheirs[] = {{other(kShell), sim_module_lib_shell},
                                       {other(kStart), start_theirs},
                                       {other(kCallbackLoop), sim_module_lib_callback_loop}};
const sim_module_program kMineProgram = {"copyapp", kMine, 3};
const sim_module_program kTheirsProgram = {"othercopy", kTheirs, 3};

void *va_ptr(uint32_t va) { return reinterpret_cast<void *>(uintptr_t(va)); }

// Reads through the owning module's thread, since the bytes are at a module address and not a host
// pointer. The buffer is returned right after run(), so run() must have finished the work by then.
std::vector<uint8_t> read_from(modmgr_test::Commands &who, uint32_t va, uint32_t n) {
    std::vector<uint8_t> out(n);
    who.run([&] { module_read(va, out.data(), n); });
    return out;
}

void fill(modmgr_test::Commands &who, uint32_t va, uint8_t value, uint32_t n) {
    const std::vector<uint8_t> bytes(n, value);
    who.run([&] { module_write(va, bytes.data(), n); });
}

// Brings up the memory map, the API dispatch and the module manager before the two modules are
// loaded, then runs body with both present. The command objects are globals that outlive a test,
// so they are reset before the modules start.
template <typename F>
void with_modules(F &&body) {
    zv_test::run_in_kernel([&] {
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        g_mine.reset();
        g_theirs.reset();
        modmgr_test::with_two_modules(&kMineProgram, "copyapp", &kTheirsProgram, "othercopy", MY_MODULE_UDOM,
                                      kOtherBase, body);
    });
}

// Runs each copy on the first module's thread and then checks the memory itself as well as the
// result. The fill patterns differ from the text, so a stray write shows.
TEST(BlvCopyToUser, AModuleGetsBytesOnlyInItsOwnMemory) {
    with_modules([] {
        const char text[] = "checked copy";
        const uint32_t end = g_mine.data_end();
        ASSERT_NE(end, 0u);
        // Inside its memory: copied, cut to the destination's size.
        fill(g_mine, kScratch, 0xAA, 16);
        // Starts at a value the call does not return, so a call that never ran would fail the
        // check.
        int rc = 1;
        g_mine.run([&] { rc = blv_copy_to_user(va_ptr(kScratch), 5, text, sizeof text); });
        EXPECT_EQ(rc, 0);
        // Reads one byte more than the destination's size to catch a write past it.
        const std::vector<uint8_t> got = read_from(g_mine, kScratch, 6);
        EXPECT_EQ(std::memcmp(got.data(), "check", 5), 0);
        EXPECT_EQ(got[5], 0xAA) << "nothing past the destination's size";

        // Kernel memory, the other module's memory, a range running off the
        // end of its own, and a null destination: refused, nothing written.
        fill(g_theirs, other(kScratch), 0x55, sizeof text);
        uint8_t kernel_bytes[sizeof text];
        std::memset(kernel_bytes, 0x33, sizeof kernel_bytes);
        struct Case {
            void *dst;
            uint32_t size;
        };
        // The range at end - 3 starts inside the module with room for 3 of the 13 bytes, so it
        // shows that a partly valid range is refused whole and not cut. The other module's address
        // is a real, mapped one that simply belongs to someone else.
        const Case refused[] = {
            {kernel_bytes, sizeof kernel_bytes},
            {va_ptr(ZVRT_MEM_DATA_BASE), sizeof text},
            {va_ptr(other(kScratch)), sizeof text},
            {va_ptr(end - 3), sizeof text},
            {nullptr, sizeof text},
        };
        for (const Case &c : refused) {
            // Reset for each case, so that -1 must come from this call and not the one before.
            rc = 0;
            g_mine.run([&] { rc = blv_copy_to_user(c.dst, c.size, text, sizeof text); });
            EXPECT_EQ(rc, -1) << c.dst;
        }
        for (uint8_t b : kernel_bytes) EXPECT_EQ(b, 0x33);
        for (uint8_t b : read_from(g_theirs, other(kScratch), sizeof text)) EXPECT_EQ(b, 0x55);

        // The message names go out the same way.
        fill(g_mine, kScratch, 0xAA, 16);
        // Id 29 is "OEM_HEART_BEAT_MSG". Size 8 leaves room for seven characters and the
        // terminator, and index 8 must keep its fill.
        g_mine.run([&] { msgid2str_buff(29, static_cast<char *>(va_ptr(kScratch)), 8); });
        const std::vector<uint8_t> name = read_from(g_mine, kScratch, 9);
        EXPECT_STREQ(reinterpret_cast<const char *>(name.data()), "OEM_HEA");
        EXPECT_EQ(name[8], 0xAA);
        // msgid2str_buff() returns the buffer in either case, so only the other module's unchanged
        // bytes show the refusal.
        g_mine.run([&] { msgid2str_buff(29, static_cast<char *>(va_ptr(other(kScratch))), 8); });
        for (uint8_t b : read_from(g_theirs, other(kScratch), 8)) EXPECT_EQ(b, 0x55);
    });
}

// No module is loaded here, so the copy takes the plain memcpy path, where only null pointers are
// refused.
TEST(BlvCopyToUser, AKernelCallerWritesItsOwnMemory) {
    zv_test::run_in_kernel([] {
        char out[8];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(blv_copy_to_user(out, 3, "abcdef", 7), 0);
        // Three bytes are copied and no terminator is added; the fourth is still the fill.
        EXPECT_EQ(std::string(out, 4), "abcx");
        EXPECT_EQ(blv_copy_to_user(out, 0, "abc", 3), 0) << "nothing to copy";
        EXPECT_EQ(blv_copy_to_user(nullptr, 3, "abc", 3), -1);
    });
}

}  // namespace
