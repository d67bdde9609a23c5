/*
 * Runs the service registry's binding and calling rules inside a simulated kernel. Each test
 * passes its body to in_kernel, which brings up the thread lists and then the registry before the
 * body runs. The handlers record and other return different results, so the value a call gives
 * back tells which of them serves an id. The first also leaves its thirteen arguments in g_seen,
 * which the argument test reads back.
 */
#include <gtest/gtest.h>

#include "zvapi_dispatch.h"
#include "zvapi_dispatch_internal.h"
#include "zvrt.h"

namespace {

template <typename F>
void in_kernel(F f) {
    // The captureless lambda cannot hold the body, so f travels by address as ctx and is cast back
    // to its own type there.
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *ctx) {
            zvrt_thread_lists_init();
            zvapi_dispatch_init();
            (*static_cast<F *>(ctx))();
        },
        &f, 20);
}

uint32_t g_seen[13];

int32_t record(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
               uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
               uint32_t a9) {
    const uint32_t v[13] = {id, w0, w1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    for (int i = 0; i < 13; ++i) g_seen[i] = v[i];
    // The result carries the table index: id 0x10010 gives 1000 + 16 = 1016.
    return 1000 + int32_t(id - ZVAPI_DISPATCH_FIRST_ID);
}

int32_t other(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 7;
}

// Tests name full ids while the registry takes an index, so 0x10202 is passed on as 0x202.
int32_t call(uint32_t id) { return zvapi_dispatch_call(id - 0x10000, 0, 0, ZVAPI_NO_ARG_BLOCK); }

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
        // The table ends before 66791: 66781 + 11 and 66790 + 2 both give 66792, one too many.
        for (const auto &c : cases) {
            EXPECT_EQ(zvapi_dispatch_register(c.first, c.count, c.handler), -1) << c.first;
            EXPECT_EQ(zvapi_dispatch_register_builtin(c.first, c.count, c.handler), -1) << c.first;
        }
        // The 1,256-id range began here, so these two ids show that a refused range binds nothing,
        // not even its valid start.
        EXPECT_EQ(call(0x10000), ZVAPI_DISPATCH_UNBOUND);
        EXPECT_EQ(call(0x10001), ZVAPI_DISPATCH_UNBOUND);
    });
}

TEST(ZvapiDispatchTest, BindingStopsAtTheFirstBoundIdAndKeepsWhatCameBefore) {
    in_kernel([] {
        // The test service holds 66781..66790 from start-up.
        EXPECT_EQ(zvapi_dispatch_register(66780, 11, record), -1);
        EXPECT_EQ(call(66780), 1000 + 66780 - 0x10000);
        EXPECT_EQ(call(66781), ZVAPI_DISPATCH_UNBOUND);   // still the test service's

        ASSERT_EQ(zvapi_dispatch_register_builtin(0x10102, 1, other), 0);
        // The range covers 0x10100 to 0x10104 and meets the bound 0x10102: two ids are bound, and
        // 0x10103 stays unbound although it was free.
        EXPECT_EQ(zvapi_dispatch_register_entry(0x10100, 5, record), -1);
        EXPECT_EQ(call(0x10100), 1000 + 0x100);
        EXPECT_EQ(call(0x10101), 1000 + 0x101);
        EXPECT_EQ(call(0x10102), 7);
        EXPECT_EQ(call(0x10103), ZVAPI_DISPATCH_UNBOUND);
        EXPECT_EQ(zvapi_dispatch_register(0x10200, 3, record), 0);
        EXPECT_EQ(call(0x10202), 1000 + 0x202);
    });
}

TEST(ZvapiDispatchTest, CallsPassTheRequestWordsAndArgumentBlock) {
    in_kernel([] {
        ASSERT_EQ(zvapi_dispatch_register(0x10010, 1, record), 0);
        const uint32_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(zvapi_dispatch_call(0x10, 0xAA, 0xBB, block), 1016);
        const uint32_t with_block[13] = {0x10010, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        for (int i = 0; i < 13; ++i) EXPECT_EQ(g_seen[i], with_block[i]) << i;

        // The previous call left 1 to 10 in these places, so the zeros must come from this call.
        EXPECT_EQ(zvapi_dispatch_call(0x10, 1, 2, ZVAPI_NO_ARG_BLOCK), 1016);
        for (int i = 3; i < 13; ++i) EXPECT_EQ(g_seen[i], 0u) << i;

        EXPECT_EQ(zvapi_dispatch_call(0x10, 1, 2, nullptr), -1);
        EXPECT_EQ(zvapi_dispatch_call(ZVAPI_DISPATCH_SLOTS, 1, 2, ZVAPI_NO_ARG_BLOCK), -1);
        // Index 1254 is id 66790, inside the table but held by the test service, hence "unbound"
        // and not -1.
        EXPECT_EQ(zvapi_dispatch_call(ZVAPI_DISPATCH_SLOTS - 1, 1, 2, ZVAPI_NO_ARG_BLOCK),
                  ZVAPI_DISPATCH_UNBOUND);
    });
}

TEST(ZvapiDispatchTest, RowsWithoutTheirServiceAreRecordedAsNotBound) {
    in_kernel([] {
        uint32_t expected = 0;
        // The row with first_id 0 ends the table. Row n owns bit n, so a null handler in row 1
        // adds 2 to the mask.
        for (uint32_t n = 0; zvapi::kBuiltinRows[n].first_id; ++n)
            if (!zvapi::kBuiltinRows[n].handler) expected |= 1u << n;
        EXPECT_EQ(zvapi::g_dispatch.builtin_failures, expected);
        // Their ids stay free for the serving subsystem.
        EXPECT_EQ(zvapi_dispatch_register(66662, 3, other), 0);
        EXPECT_EQ(call(66664), 7);
    });
}

}  // namespace
