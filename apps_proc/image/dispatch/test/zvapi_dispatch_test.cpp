/*
 * Checks how the service registry binds id ranges to handlers and passes requests to them. Each
 * test starts the registry afresh on a kernel thread, so bindings made by one test do not reach
 * the next. Some tests bind the stub handlers, which show by their result or recorded arguments
 * who was called; the later ones send numbers to the real timer and diagnostics rows. Those need a
 * simulated module, whose memory is mapped and tied to the test's thread before any request is
 * made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dalsys_test_chip.h"
#include "diag_module.h"
#include "diag_test_util.h"
#include "hw_io.h"
#include "memory_map_testing.h"
#include "timetick.h"
#include "zv_kernel_test.h"
#include "zvapi_dispatch.h"
#include "zvapi_dispatch_internal.h"
#include "zvrt.h"
#include "zvrt_mem.h"
#include "zvrt_timer.h"

namespace {

template <typename F>
void in_kernel(F f) {
    zv_test::run_in_kernel(
        [&] {
            zvrt_thread_lists_init();
            zvapi_dispatch_init();
            f();
        },
        20);
}

// Holds the id, the two request words and the ten argument words of the last call to record, in
// that order.
uint32_t g_seen[13];

int32_t record(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
               uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
               uint32_t a9) {
    const uint32_t v[13] = {id, w0, w1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    for (int i = 0; i < 13; ++i) g_seen[i] = v[i];
    // The result carries the table index, so it proves which id was served: 0x10010 gives 1000 +
    // 16 = 1016.
    return 1000 + int32_t(id - ZVAPI_DISPATCH_FIRST_ID);
}

int32_t other(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    // Below anything record can return for an id in the table, so a result tells the two handlers
    // apart.
    return 7;
}

// Takes a service id, while zvapi_dispatch_call wants a table index, hence the subtraction.
int32_t call(uint32_t id) { return zvapi_dispatch_call(id - 0x10000, 0, 0, ZVAPI_NO_ARG_BLOCK); }

// The table ends after id 66790 and so has 1255 slots. A count of 1256 is one too many, and
// 0xFFFFFFFF + 2 would wrap to 1 in 32 bits, which is why the range check adds in 64.
TEST(ZvapiDispatchTest, RangesAreCheckedBeforeAnythingIsBound) {
    struct Case {
        uint32_t first, count;
        zvapi_handler handler;
    } cases[] = {
        {0xFFFF, 1, record},     // below the table
        {66781, 11, record},     // one past its end
        {66790, 2, record},
        {0x10000, 1256, record},
        {0xFFFFFFFF, 2, record}, // the sum would wrap
        {0x10000, 1, nullptr},
    };
    in_kernel([&] {
        for (const auto &c : cases) {
            EXPECT_EQ(zvapi_dispatch_register(c.first, c.count, c.handler), -1) << c.first;
            EXPECT_EQ(zvapi_dispatch_register_builtin(c.first, c.count, c.handler), -1) << c.first;
        }
        // Some refused ranges start at 0x10000, so a slot filled before the check would show here.
        EXPECT_EQ(call(0x10000), ZVAPI_DISPATCH_UNBOUND);
        EXPECT_EQ(call(0x10001), ZVAPI_DISPATCH_UNBOUND);
    });
}

TEST(ZvapiDispatchTest, BindingStopsAtTheFirstBoundIdAndKeepsWhatCameBefore) {
    in_kernel([] {
        // The test service holds 66781..66790 from start-up, and the PWM row
        // 66731..66780 takes the id before them.
        EXPECT_EQ(zvapi_dispatch_register(66780, 11, record), -1);
        EXPECT_NE(call(66780), 1000 + 66780 - 0x10000);   // still the PWM row's
        // Still the test service's: a configuration without a module
        // function is refused.
        EXPECT_EQ(call(66781), -1);

        // Ids between the I2C and flash-partition rows, which no row serves.
        ASSERT_EQ(zvapi_dispatch_register_builtin(0x103D0, 1, other), 0);
        // Binding goes upwards without rollback: 0x103CE and 0x103CF are taken, 0x103D0 is found
        // bound and ends the loop, and 0x103D1 and 0x103D2 are never reached. The caller gets -1
        // although two ids are now its own.
        EXPECT_EQ(zvapi_dispatch_register_entry(0x103CE, 5, record), -1);
        EXPECT_EQ(call(0x103CE), 1000 + 0x3CE);
        EXPECT_EQ(call(0x103CF), 1000 + 0x3CF);
        EXPECT_EQ(call(0x103D0), 7);
        EXPECT_EQ(call(0x103D1), ZVAPI_DISPATCH_UNBOUND);
        EXPECT_EQ(zvapi_dispatch_register(0x103D8, 3, record), 0);
        EXPECT_EQ(call(0x103DA), 1000 + 0x3DA);
    });
}

TEST(ZvapiDispatchTest, CallsPassTheRequestWordsAndArgumentBlock) {
    in_kernel([] {
        ASSERT_EQ(zvapi_dispatch_register(0x10010, 1, record), 0);
        const uint32_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(zvapi_dispatch_call(0x10, 0xAA, 0xBB, block), 1016);
        const uint32_t with_block[13] = {0x10010, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        for (int i = 0; i < 13; ++i) EXPECT_EQ(g_seen[i], with_block[i]) << i;

        EXPECT_EQ(zvapi_dispatch_call(0x10, 1, 2, ZVAPI_NO_ARG_BLOCK), 1016);
        for (int i = 3; i < 13; ++i) EXPECT_EQ(g_seen[i], 0u) << i;

        // A null block is an error; a call without arguments must pass ZVAPI_NO_ARG_BLOCK, which
        // the handler sees as ten zeros.
        EXPECT_EQ(zvapi_dispatch_call(0x10, 1, 2, nullptr), -1);
        EXPECT_EQ(zvapi_dispatch_call(ZVAPI_DISPATCH_SLOTS, 1, 2, ZVAPI_NO_ARG_BLOCK), -1);
        // The last id is the callback test service's.
        EXPECT_EQ(zvapi_dispatch_call(ZVAPI_DISPATCH_SLOTS - 1, 1, 2, ZVAPI_NO_ARG_BLOCK), 0);
    });
}

TEST(ZvapiDispatchTest, RowsWithoutTheirServiceAreRecordedAsNotBound) {
    in_kernel([] {
        uint32_t expected = 0;
        for (uint32_t n = 0; zvapi::kBuiltinRows[n].first_id; ++n)
            if (!zvapi::kBuiltinRows[n].handler) expected |= 1u << n;
        // Equality works both ways: a row that has a handler but overlaps an earlier row, or
        // leaves the table, would set a bit that is not expected.
        EXPECT_EQ(zvapi::g_dispatch.builtin_failures, expected);
        // Ids no row serves stay free for a subsystem to bind.
        EXPECT_EQ(zvapi_dispatch_register(66501, 35, other), 0);
        // The last of the 35 ids, 66501 + 34, shows that the whole range was bound.
        EXPECT_EQ(call(66535), 7);
    });
}

// ---- rows served by the diagnostics and the system timer ------------------

// A module of 64 KB at 0x70000000 (16 KB code, then data) backed by the start
// of the module pool; the test's thread is its thread.
constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
constexpr uint32_t kData = kModVa + 0x4000;
TX_THREAD *g_module_thread;

// Describes the module's space for its own thread only and returns 0 for others. Both ranges
// include their last byte: code is 0x70000000 to 0x70003FFF, data 0x70004000 to 0x7000FFFF.
int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_module_thread) return 0;
    *out = {kModVa, kData - 1, kData, kModVa + kModSize - 1, 0, 0, 1};
    return 1;
}

// Reaches module memory through its physical address, without the module's mapping: 0x70004080
// becomes 0x81B46080. The address must lie within the module's 64 KB, as nothing here checks it.
uint8_t *mod(uint32_t va) {
    return static_cast<uint8_t *>(sim_phys_to_virt(kModPa + (va - kModVa)));
}

uint32_t module_word(uint32_t va) {
    uint32_t w;
    std::memcpy(&w, mod(va), sizeof w);
    return w;
}

// As a module's request arrives: its number, two request words, the block.
int32_t request(uint32_t id, uint32_t w0, uint32_t w1, std::initializer_list<uint32_t> block) {
    // Words not given stay zero. The list must hold no more than ZVAPI_ARG_WORDS values.
    uint32_t a[ZVAPI_ARG_WORDS] = {};
    size_t i = 0;
    for (uint32_t v : block) a[i++] = v;
    // The block is already a kernel array, so this path skips the copy from module memory that
    // zvapi_dispatch_module_call makes.
    return zvapi_dispatch_call(id - ZVAPI_DISPATCH_FIRST_ID, w0, w1, a);
}

template <typename F>
void as_module(F f) {
    dalsys_test::run([&] {
        zvrt_thread_lists_init();
        zvapi_dispatch_init();
        kernel_boot_test::memory_map_up(0x81900000);
        // The calls below use address space 1 as a literal, so the allocation has to return
        // exactly that.
        ASSERT_EQ(zvrt_asid_alloc(), 1);
        ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
        ASSERT_EQ(zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, 14, 7, 1), 0);
        // Set before the resolver is installed, because resolve compares against it; both are
        // cleared after the body so that no later test resolves a finished thread.
        g_module_thread = tx_thread_identify();
        zvrt_user_space_resolver_set(resolve);
        f();
        zvrt_user_space_resolver_set(nullptr);
        g_module_thread = nullptr;
    });
}

TEST(ZvapiDispatchTest, AModulesArgumentBlockIsReadOnlyFromItsOwnMemory) {
    as_module([] {
        ASSERT_EQ(zvapi_dispatch_register(0x10010, 1, record), 0);
        const uint32_t words[ZVAPI_ARG_WORDS] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        const uint32_t block = kData + 0x80;
        std::memcpy(mod(block), words, sizeof words);
        EXPECT_EQ(zvapi_dispatch_module_call(0x10, 0xAA, 0xBB, block), 1016);
        for (uint32_t i = 0; i < ZVAPI_ARG_WORDS; ++i) EXPECT_EQ(g_seen[3 + i], words[i]) << i;
        EXPECT_EQ(zvapi_dispatch_module_call(0x10, 1, 2, ZVAPI_NO_ARG_BLOCK_WORD), 1016);
        for (int i = 3; i < 13; ++i) EXPECT_EQ(g_seen[i], 0u) << i;

        // Null is refused by the dispatcher itself with -1; the others fail in the copy and give
        // -9. A block is 40 bytes, so one that starts 20 bytes before the module's end is only
        // half inside, and one at 0xFFFFFFF0 wraps round to 0x18.
        const struct {
            const char *what;
            uint32_t block;
            int32_t result;
        } refused[] = {
            {"null", 0, -1},
            {"the module's code", kModVa, -9},
            {"running past the module's end", kModVa + kModSize - 20, -9},
            {"kernel memory", 0x81900000, -9},
            {"wrapping past the top", 0xFFFFFFF0, -9},
        };
        for (const auto &r : refused) {
            // Cleared first, since a handler that ran would leave 0x10010 here.
            g_seen[0] = 0;
            EXPECT_EQ(zvapi_dispatch_module_call(0x10, 1, 2, r.block), r.result) << r.what;
            EXPECT_EQ(g_seen[0], 0u) << r.what << ": the handler ran";
        }
        EXPECT_EQ(zvapi_dispatch_module_call(ZVAPI_DISPATCH_SLOTS, 1, 2, block), -1);
    });
}

TEST(ZvapiDispatchTest, SystemTimerNumbersReachTheTimerService) {
    as_module([] {
        const uint32_t hi = kData + 0x100, lo = kData + 0x104;
        EXPECT_EQ(zvapi::g_dispatch.builtin_failures & 1u, 0u);   // its row, the first
        ASSERT_EQ(request(66662, hi, lo, {}), 0);
        const uint64_t read = (uint64_t(module_word(hi)) << 32) | module_word(lo);
        // Exact equality relies on the simulated clock not moving between the request and this
        // read.
        EXPECT_EQ(read, sim_clock_now());
        // The value comes low word first, then its unit.
        ASSERT_EQ(request(66663, hi, lo, {300, 0, T_SEC}), 0);
        // 300 s at 19.2 MHz is 5,760,000,000 = 1 * 2^32 + 1,465,032,704, so both result words are
        // exercised.
        EXPECT_EQ(module_word(hi), 1u);   // 5,760,000,000 counts
        EXPECT_EQ(module_word(lo), 1465032704u);
        // The other way round: a high word of 1 is 2^32 counts, or 223.7 s, and the fraction is
        // dropped.
        ASSERT_EQ(request(66664, hi, lo, {0, 1, T_SEC}), 0);
        EXPECT_EQ(module_word(lo), 223u);
        EXPECT_EQ(request(66662, 0, lo, {}), -1);
        EXPECT_EQ(request(66665, hi, lo, {}), ZVAPI_DISPATCH_UNBOUND);   // past the row
    });
}

TEST(ZvapiDispatchTest, ModuleTimerNumbersReachTheModuleTimers) {
    as_module([] {
        EXPECT_EQ(zvapi::g_dispatch.builtin_failures & (1u << 4), 0u);   // its row, the fifth
        const uint32_t rec = kData + 0x100, out = kData + 0x110;
        ASSERT_EQ(request(65794, rec, 0, {}), 0);   // a callback-delivery record
        EXPECT_NE(module_word(rec), 0u);
        ASSERT_EQ(request(65792, 17, out, {}), 0);   // the time in milliseconds
        EXPECT_EQ(request(65792, 20, out, {}), -2);
        EXPECT_EQ(request(65788, 0x12345678, 0, {}), -2);   // a handle never issued
        // These ids lie in the row but have no service, so the module timers' dispatcher answers
        // them.
        for (uint32_t id : {65795u, 65800u, 65835u}) EXPECT_EQ(request(id, rec, 0, {}), -1) << id;
    });
}

TEST(ZvapiDispatchTest, DiagnosticNumbersReachTheMessageService) {
    diag_test::capture_f3();
    as_module([] {
        const uint32_t desc = kData, fmt = kData + 0x40, file = kData + 0x100;
        std::memcpy(mod(fmt), "mod %d %d", 10);
        std::memcpy(mod(file), "module.c", 9);
        // The descriptor holds module addresses, not host pointers, for the format and file
        // strings; both were copied with their terminating zero.
        const msg_module_const d = {31, 0, MSG_LVL_HIGH, fmt, file};
        std::memcpy(mod(desc), &d, sizeof d);
        EXPECT_EQ(request(DIAG_MODULE_MSG_SEND_N, desc, 2, {4, 5}), 0);
        // A null descriptor is refused and must add no text to the list checked at the end.
        EXPECT_EQ(request(DIAG_MODULE_MSG_SEND_N, 0, 2, {4, 5}), -1);
        // The row's numbers beyond the service's answer its refusal.
        EXPECT_EQ(request(65785, desc, 0, {}), -1);
        EXPECT_EQ(request(65786, desc, 0, {}), -2);   // the module timers' row: no attributes
    });
    // Exactly one text is expected. Built-in rows are bound without logging, but a
    // zvapi_dispatch_register call added above would log a message of its own.
    EXPECT_EQ(diag_test::drain_texts(), std::vector<std::string>{"mod 4 5"});
    diagbuf_set_service_initialized(0);
}

}  // namespace
