// Messages from user modules: every module address is checked and copied
// while the request runs; the ring keeps no reference to module memory.
#include "diag_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "diag_test_util.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"
#include "zvrt_mem.h"

using namespace diag_test;

namespace {

// A module of 64 KB at 0x70000000 (16 KB code, then data) backed by the
// start of the module pool.
constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
// The last byte is inclusive: data runs from 0x70004000 to 0x7000FFFF, so a string may have its
// terminator on kDataEnd itself.
constexpr uint32_t kData = kModVa + 0x4000, kDataEnd = kModVa + kModSize - 1;
constexpr uint32_t kKernelData = 0x8160B000;   // kernel-only memory

// The one thread that resolve() treats as a module. as_module() sets it to the running thread, and
// a test may clear it to turn that same thread into a kernel caller.
TX_THREAD *g_module_thread;

int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    // Returning 0 says the thread has no user space; out is left unwritten in that case.
    if (thread != g_module_thread) return 0;
    *out = {kModVa, kData - 1, kData, kDataEnd, 0, 0, 1};
    return 1;
}

// Module memory as the module sees it at va.
uint8_t *mod(uint32_t va) { return static_cast<uint8_t *>(sim_phys_to_virt(kModPa + (va - kModVa))); }

// Copies the terminator too. The write goes through mod(), so it reaches the backing physical
// memory without using the mapping at kModVa.
void put_str(uint32_t va, const char *s) { std::memcpy(mod(va), s, std::strlen(s) + 1); }

// fmt and file are module addresses and are stored unchecked, which lets a test plant a null or
// kernel address in an otherwise good descriptor.
void put_desc(uint32_t va, uint16_t line, uint16_t ss, uint32_t lvl, uint32_t fmt, uint32_t file) {
    msg_module_const d = {line, ss, lvl, fmt, file};
    std::memcpy(mod(va), &d, sizeof d);
}

// Words not given are passed as 0. The list may hold at most ten, because w has ten places and the
// loop does not check. count is separate from the list's size, so a test can claim more arguments
// than it supplies.
int32_t call(uint32_t id, uint32_t desc, uint32_t count, const std::vector<uint32_t> &a = {}) {
    uint32_t w[10] = {};
    size_t i = 0;
    for (uint32_t v : a) w[i++] = v;
    return diag_module_dispatch(id, desc, count, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7],
                                w[8], w[9]);
}

// Runs f with the current thread posing as the module. The address space, its kernel part and the
// module mapping must exist before the resolver is installed and f makes requests. A failed ASSERT
// returns from the lambda, so f is then skipped.
template <typename F>
void as_module(F f) {
    zv_test::run_in_kernel([&] {
        kernel_boot_test::memory_map_up(0x81900000);
        // The calls below name address space 1 outright, so the allocation has to yield exactly
        // that number.
        ASSERT_EQ(zvrt_asid_alloc(), 1);
        ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
        ASSERT_EQ(zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, 14, 7, 1), 0);
        g_module_thread = tx_thread_identify();
        zvrt_user_space_resolver_set(resolve);
        f();
        // The resolver is global state; removing it keeps the module setting from leaking into a
        // later test.
        zvrt_user_space_resolver_set(nullptr);
    });
}

class DiagModuleTest : public DiagTest {
protected:
    void SetUp() override {
        ASSERT_EQ(sim_chip_init(nullptr), 0);
        sim_cpu_reset();
        DiagTest::SetUp();
        // With every level enabled, a missing packet in these tests means a refusal and not a
        // mask, except where a test closes the masks itself.
        msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
    }
};

constexpr uint32_t kDesc = kData, kFmt = kData + 0x40, kFile = kData + 0x100, kStr = kData + 0x200;

}  // namespace

TEST_F(DiagModuleTest, SendNCopiesEverythingWhileTheRequestRuns) {
    as_module([] {
        put_str(kFmt, "mod %d %d %d %d %d %d %d %d %d %d");
        put_str(kFile, "module.c");
        put_desc(kDesc, 31, 65, MSG_LVL_HIGH, kFmt, kFile);
        // The count of 12 exceeds the ten words available; the request is still accepted, with the
        // surplus cut off.
        EXPECT_EQ(call(DIAG_MODULE_MSG_SEND_N, kDesc, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0);
        // The module rewrites its memory before the ring drains.
        put_str(kFmt, "changed");
        put_str(kFile, "other.c");
    });
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][0], 121);
    // Byte 2 is the argument count, limited to nine. That is why the tenth %d below prints 0 and
    // not 10.
    EXPECT_EQ(packets[0][2], 9);
    std::string t = text_of(packets[0]);
    EXPECT_EQ(t.substr(t.find(' ') + 1), "module.c:31 HIGH ss=65: mod 1 2 3 4 5 6 7 8 9 0");
}

TEST_F(DiagModuleTest, ForeignPointersAreRefusedAndNothingIsSent) {
    as_module([] {
        put_str(kFmt, "fmt");
        put_str(kFile, "f.c");
        const uint32_t at_end = kDataEnd - 5;
        // A format that runs off the end of the data area without a
        // terminator, and one that ends on its very last byte.
        auto unterminated = [] { std::memset(mod(kDataEnd - 40), 'x', 41); };
        // "edge!" and its terminator take six bytes, 0x7000FFFA to 0x7000FFFF. The unterminated
        // fill covers 41 bytes, from 0x7000FFD7 to the same last byte.
        auto terminated = [] { put_str(kDataEnd - 5, "edge!"); };
        auto nothing = [] {};
        const struct {
            const char *name;
            uint32_t desc_at, fmt, file;
            int32_t rc;
            void (*prep)();
        } cases[] = {
            {"null descriptor", 0, kFmt, kFile, -1, nothing},
            {"descriptor in kernel memory", kKernelData, kFmt, kFile, -1, nothing},
            {"descriptor in the code area", kModVa, kFmt, kFile, -1, nothing},
            {"format in kernel memory", kDesc, kKernelData, kFile, -1, nothing},
            {"format null", kDesc, 0, kFile, -1, nothing},
            {"file in kernel memory", kDesc, kFmt, kKernelData, -1, nothing},
            {"format without end", kDesc, kDataEnd - 40, kFile, -1, unterminated},
            {"format ending at the last byte", kDesc, at_end, kFile, 0, terminated},
            {"no file name", kDesc, kFmt, 0, 0, nothing},
        };
        for (const auto &c : cases) {
            c.prep();
            // Rows with a foreign descriptor address write none: mod() has no range check and
            // would turn 0 or a kernel address into memory outside the module.
            if (c.desc_at == kDesc) put_desc(kDesc, 5, 65, MSG_LVL_HIGH, c.fmt, c.file);
            EXPECT_EQ(call(DIAG_MODULE_MSG_SEND_N, c.desc_at, 0), c.rc) << c.name;
            EXPECT_EQ(call(DIAG_MODULE_MSG_SPRINTF_N, c.desc_at, 0), c.rc) << c.name;
        }
    });
    auto packets = drain_packets();
    // Two rows are accepted and each is sent through both calls, giving four packets: 0 and 1 are
    // the edge format, 2 and 3 the one without a file name.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_NE(text_of(packets[0]).find("f.c:5 HIGH ss=65: edge!"), std::string::npos);
    EXPECT_NE(text_of(packets[2]).find("?:5 HIGH ss=65: fmt"), std::string::npos);
}

TEST_F(DiagModuleTest, SprintfTakesModuleStringsOnly) {
    as_module([] {
        // For "%5.2s" the precision cuts "module string" to "mo" and the width then pads it to "
        // mo".
        put_str(kFmt, "[%s|%5.2s|%d]");
        put_str(kFile, "s.c");
        put_str(kStr, "module string");
        put_desc(kDesc, 7, 65, MSG_LVL_ERROR, kFmt, kFile);
        EXPECT_EQ(call(DIAG_MODULE_MSG_SPRINTF_N, kDesc, 3, {kStr, kStr, 42}), 0);
        // A "%s" argument naming kernel memory or nothing at all.
        EXPECT_EQ(call(DIAG_MODULE_MSG_SPRINTF_N, kDesc, 3, {kKernelData, kStr, 1}), -1);
        EXPECT_EQ(call(DIAG_MODULE_MSG_SPRINTF_N, kDesc, 3, {0, kStr, 1}), -1);
        // Masked off: accepted, nothing sent, nothing read.
        msg_set_all_rt_masks(0, 0, MSG_STREAM_ID);
        // The kernel address that gave -1 above now gives 0, because the mask is tested before the
        // arguments are looked at.
        EXPECT_EQ(call(DIAG_MODULE_MSG_SPRINTF_N, kDesc, 3, {kKernelData, 0, 0}), 0);
        // Numbers served elsewhere or not at all.
        for (uint32_t id : {65686u, 65689u, 65701u, 65704u, 65735u, 70000u})
            EXPECT_EQ(call(id, kDesc, 0), -1) << id;
    });
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), 1u);
    std::string t = text_of(packets[0]);
    EXPECT_EQ(t.substr(t.find(' ') + 1), "s.c:7 ERROR ss=65: [module string|   mo|42]");
}

// Widths and precisions from '*' words at their extremes are clamped to
// the field bound (128); a negative width left-justifies, a negative
// precision is none.
TEST_F(DiagModuleTest, StarWidthsAndPrecisionsAtTheirExtremesAreClamped) {
    struct Case {
        const char *fmt;
        std::vector<uint32_t> args;
        std::string text;
    };
    // A width of 128 less the single character printed leaves 127 of padding; the two-character
    // "ab" leaves 126.
    const std::string pad127(127, ' ');
    const std::vector<Case> cases = {
        {"[%*d]", {0x80000000u, 5}, "[5" + pad127 + "]"},
        {"[%*d]", {0x7FFFFFFFu, 5}, "[" + pad127 + "5]"},
        {"[%-*d]", {0x80000000u, 5}, "[5" + pad127 + "]"},
        {"[%.*d]", {0x80000000u, 5}, "[5]"},
        {"[%.*d]", {0x7FFFFFFFu, 5}, "[" + std::string(127, '0') + "5]"},
        {"[%*.*x]", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xab}, "[ab]"},
        {"[%*c]", {0x80000000u, 'q'}, "[q" + pad127 + "]"},
        {"[%*s]", {0x80000000u, kStr}, "[ab" + std::string(126, ' ') + "]"},
        {"[%999999999999d]", {7}, "[" + pad127 + "7]"},
        {"[%.99999999999d]", {7}, "[" + std::string(127, '0') + "7]"},
        {"[%*", {0x80000000u}, "[%*"},
    };
    as_module([&] {
        put_str(kFile, "w.c");
        put_str(kStr, "ab");
        put_desc(kDesc, 9, 65, MSG_LVL_ERROR, kFmt, kFile);
        // The descriptor holds only the address of kFmt, so rewriting the text there is enough for
        // each case. Earlier packets keep their own text, since formatting is over when the call
        // returns.
        for (const Case &c : cases) {
            put_str(kFmt, c.fmt);
            EXPECT_EQ(call(DIAG_MODULE_MSG_SPRINTF_N, kDesc, uint32_t(c.args.size()), c.args), 0) << c.fmt;
        }
    });
    auto packets = drain_packets();
    ASSERT_EQ(packets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string t = text_of(packets[i]);
        // The text is bounded by the format's length and 100 more.
        const std::string want = cases[i].text.substr(0, std::strlen(cases[i].fmt) + 100);
        // "[%*d]" has 5 characters, so at most 105 are kept: of the 130 in "[5", 127 spaces and
        // "]", the bracket and the last 24 spaces are lost.
        EXPECT_EQ(t.substr(t.find(' ') + 1), "w.c:9 ERROR ss=65: " + want) << cases[i].fmt;
    }
}

TEST_F(DiagModuleTest, KernelCallerMayNotPassModuleAddresses) {
    as_module([] {
        put_str(kFmt, "fmt");
        put_desc(kDesc, 5, 65, MSG_LVL_HIGH, kFmt, 0);
        // resolve() now returns 0 for the running thread. The descriptor would pass for a module,
        // as a missing file name is allowed, so the -1 comes from the caller alone.
        g_module_thread = nullptr;   // the caller is now a kernel thread
        EXPECT_EQ(call(DIAG_MODULE_MSG_SEND_N, kDesc, 0), -1);
    });
    // An empty ring shows that the refusal came without leaving even an unfinished record behind.
    EXPECT_EQ(diagbuf_used(), 0u);
}
