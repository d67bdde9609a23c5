/*
 * Checks the message pipes and the fixed-size block pool. Pipe tests run inside a simulated
 * kernel, where a send, a receive or a time-out is driven from the body thread or from spawned
 * receivers; results go into locals or a PipeScene and are compared after the kernel has returned.
 * Waiting times are measured in kernel ticks. The block pool tests work on a static aligned buffer
 * without a kernel, and misuse is checked by the text printed as the process dies.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "osal_test_util.h"
#include "zvrt.h"

using namespace osal_test;

namespace {

// Time-out counts that make up one kernel tick: a wait of 5 * kPipeTick is expected to last 5
// ticks.
constexpr xo_ticks kPipeTick = 192000;

// The handle starts as null, so callers can test it after a failed creation. The creation result
// is passed on only if the caller asks for it.
zvrt_pipe make_pipe(uint32_t elements, uint32_t size, int32_t *result = nullptr) {
    zvrt_pipe_attr attr;
    zvrt_pipe_attr_init(&attr);
    zvrt_pipe_attr_set_elements(&attr, elements);
    zvrt_pipe_attr_set_element_size(&attr, size);
    zvrt_pipe p = nullptr;
    int32_t r = zvrt_pipe_create(&p, &attr);
    if (result) *result = r;
    return p;
}

// Tests both sides of each limit: 4 and 259 bytes are accepted, 3 and 260 are refused with -4.
TEST(ZvrtPipe, ElementSizeLimits) {
    const struct {
        uint32_t size;
        int32_t result;
    } cases[] = {{3, -4}, {4, 0}, {259, 0}, {260, -4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        int32_t r = 1;
        in_kernel([&] {
            zvrt_pipe p = make_pipe(2, c.size, &r);
            zvrt_pipe_delete(p);
        });
        EXPECT_EQ(r, c.result);
    }
    // Runs outside a kernel; the null arguments alone must give -4.
    EXPECT_EQ(zvrt_pipe_create(nullptr, nullptr), -4);
}

TEST(ZvrtPipe, TwoElementPipeFillsAndDrains) {
    int32_t sends[3] = {};
    int32_t receives[3] = {};
    uint32_t got[2] = {};
    in_kernel([&] {
        zvrt_pipe p = make_pipe(2, 4);
        ASSERT_NE(p, nullptr);
        const uint32_t values[3] = {11, 22, 33};
        // The third send finds both places taken and must return -7 at once instead of waiting.
        for (int i = 0; i < 3; ++i) sends[i] = zvrt_pipe_try_send(p, &values[i]);
        for (int i = 0; i < 3; ++i) {
            uint32_t v = 0;
            receives[i] = zvrt_pipe_try_receive(p, &v);
            // The third receive finds the pipe empty, and got has room for two values only.
            if (i < 2) got[i] = v;
        }
        zvrt_pipe_delete(p);
    });
    EXPECT_EQ(sends[0], 0);
    EXPECT_EQ(sends[1], 0);
    EXPECT_EQ(sends[2], -7);
    EXPECT_EQ(receives[0], 0);
    EXPECT_EQ(receives[1], 0);
    EXPECT_EQ(receives[2], -5);
    EXPECT_EQ(got[0], 11u);
    EXPECT_EQ(got[1], 22u);
}

// Sizes that are not whole words keep every byte, the pipe holds as many
// elements as asked, and a receive writes exactly one element.
TEST(ZvrtPipe, OddElementSizesCarryEveryByte) {
    for (uint32_t size : {5u, 6u, 7u, 259u}) {
        SCOPED_TRACE(size);
        // The two patterns differ at every index, by 0x90 modulo 256, so swapped or mixed elements
        // are noticed. At 259 bytes the values wrap around, which does no harm.
        std::vector<uint8_t> first(size), second(size);
        for (uint32_t i = 0; i < size; ++i) {
            first[i] = static_cast<uint8_t>(0xA0 + i);
            second[i] = static_cast<uint8_t>(0x10 + i);
        }
        // Eight extra bytes of 0xEE behind each element reveal a receive that writes a rounded-up
        // size, such as 8 bytes for a 5-byte element.
        std::vector<uint8_t> out1(size + 8, 0xEE), out2(size + 8, 0xEE);
        int32_t r[4] = {1, 1, 1, 1};
        in_kernel([&] {
            zvrt_pipe p = make_pipe(2, size);
            ASSERT_NE(p, nullptr);
            r[0] = zvrt_pipe_try_send(p, first.data());
            r[1] = zvrt_pipe_try_send(p, second.data());
            r[2] = zvrt_pipe_receive(p, out1.data());
            r[3] = zvrt_pipe_receive(p, out2.data());
            zvrt_pipe_delete(p);
        });
        for (int32_t v : r) EXPECT_EQ(v, 0);
        EXPECT_EQ(0, std::memcmp(out1.data(), first.data(), size));
        EXPECT_EQ(0, std::memcmp(out2.data(), second.data(), size));
        for (uint32_t i = size; i < size + 8; ++i) {
            EXPECT_EQ(out1[i], 0xEE) << "byte " << i << " written past the element";
        }
    }
}

// Shared by the test body and one receiver thread. It lives outside the in_kernel call, so the
// results can be read after the kernel has ended.
struct PipeScene {
    zvrt_pipe pipe;
    int32_t result;
    uint32_t waited;
    uint32_t value;
};

void timed_receiver(void *arg) {
    auto *s = static_cast<PipeScene *>(arg);
    Ticks clock;
    s->result = zvrt_pipe_receive_timed(s->pipe, &s->value, 5 * kPipeTick);
    s->waited = clock.elapsed();
}

TEST(ZvrtPipe, TimedReceiveWaitsForASenderOrTheTimeout) {
    PipeScene late{}, served{};
    in_kernel([&] {
        late.pipe = make_pipe(1, 4);
        served.pipe = make_pipe(1, 4);
        // A lower number is a higher priority, so each receiver runs and blocks on its empty pipe
        // before the body goes on.
        spawn("late", kBodyPriority - 1, timed_receiver, &late);
        spawn("served", kBodyPriority - 1, timed_receiver, &served);
        // Fixes the waiting time of the served receiver at 2 ticks.
        zvrt_thread_sleep_ticks(2);
        uint32_t v = 77;
        zvrt_pipe_send(served.pipe, &v);
        // The late receiver has 3 of its 5 ticks left; 10 ticks let it time out before its pipe is
        // deleted.
        zvrt_thread_sleep_ticks(10);
        zvrt_pipe_delete(late.pipe);
        zvrt_pipe_delete(served.pipe);
    });
    EXPECT_EQ(late.result, -5);
    EXPECT_EQ(late.waited, 5u);
    EXPECT_EQ(served.result, 0);
    EXPECT_EQ(served.waited, 2u);
    EXPECT_EQ(served.value, 77u);
}

TEST(ZvrtPipe, TimedSendOfAFullPipeAndFlush) {
    int32_t timed = 1;
    uint32_t waited = 0;
    int32_t flushed = 1;
    int32_t after_flush = 1;
    in_kernel([&] {
        zvrt_pipe p = make_pipe(1, 8);
        const uint8_t e[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        zvrt_pipe_send(p, e);
        Ticks clock;
        // The single place is taken and nobody receives, so the whole time-out passes. The result
        // is -5, not the -7 of a try on a full pipe.
        timed = zvrt_pipe_send_timed_deferrable(p, e, 2 * kPipeTick);
        waited = clock.elapsed();
        flushed = zvrt_pipe_flush(p);
        uint8_t out[8];
        // The flush discarded the waiting element, so the pipe now reports empty.
        after_flush = zvrt_pipe_try_receive(p, out);
        zvrt_pipe_delete(p);
    });
    EXPECT_EQ(timed, -5);
    EXPECT_EQ(waited, 2u);
    EXPECT_EQ(flushed, 0);
    EXPECT_EQ(after_flush, -5);
    EXPECT_EQ(zvrt_pipe_try_send(nullptr, &waited), -4);
    EXPECT_EQ(zvrt_pipe_flush(nullptr), -4);
}

// ---- block pool ---------------------------------------------------------------------

struct alignas(4096) PoolBuffer {
    // Aligned as strictly as it is large, so block offsets from the start are also block-aligned
    // addresses, which the pool's start check depends on.
    uint8_t bytes[4096];
};

TEST(KernelBlockPool, HandsOutFromTheTopThenNone) {
    static PoolBuffer buf;
    kernel_block_pool pool;
    // 4096 / 1024 gives four blocks, handed out from offset 3072 down to 0.
    ASSERT_EQ(kernel_block_pool_init(&pool, buf.bytes, 4096, 1024), 0);
    std::vector<ptrdiff_t> offsets;
    for (int i = 0; i < 4; ++i) {
        auto *b = static_cast<uint8_t *>(kernel_block_pool_alloc(&pool));
        ASSERT_NE(b, nullptr);
        offsets.push_back(b - buf.bytes);
    }
    EXPECT_EQ(offsets, (std::vector<ptrdiff_t>{3072, 2048, 1024, 0}));
    EXPECT_EQ(kernel_block_pool_alloc(&pool), nullptr);
    // Last in, first out.
    kernel_block_pool_free(&pool, buf.bytes + 1024);
    kernel_block_pool_free(&pool, buf.bytes + 3072);
    EXPECT_EQ(kernel_block_pool_alloc(&pool), buf.bytes + 3072);
    EXPECT_EQ(kernel_block_pool_alloc(&pool), buf.bytes + 1024);
    EXPECT_EQ(kernel_block_pool_alloc(&pool), nullptr);
}

using KernelBlockPoolDeathTest = testing::Test;

// Each EXPECT_DEATH statement runs in a child process, so the pool in this process is unchanged by
// the failing calls.
TEST_F(KernelBlockPoolDeathTest, MisuseIsFatal) {
    static PoolBuffer buf;
    kernel_block_pool pool;
    EXPECT_DEATH(kernel_block_pool_init(&pool, buf.bytes, 4096, 0), "pool:15:");
    // 96 is not a power of two; 2 in the next check is one but is refused as well.
    EXPECT_DEATH(kernel_block_pool_init(&pool, buf.bytes, 4096, 96), "pool:15:");
    EXPECT_DEATH(kernel_block_pool_init(&pool, buf.bytes, 4096, 2), "pool:15:");
    // 4000 is no multiple of 1024: three blocks take 3072 and leave 928 bytes.
    EXPECT_DEATH(kernel_block_pool_init(&pool, buf.bytes, 4000, 1024), "pool:17:");
    // The size is fine here, but the start lies half a block off a 1024-byte boundary.
    EXPECT_DEATH(kernel_block_pool_init(&pool, buf.bytes + 512, 2048, 1024), "pool:19:");
    EXPECT_DEATH(kernel_block_pool_init(nullptr, buf.bytes, 4096, 1024), "pool:22:");
    // A valid pool of two blocks, made in this process so that both child processes below inherit
    // it.
    kernel_block_pool_init(&pool, buf.bytes, 2048, 1024);
    // Offset 512 is inside the pool but not at the start of a block. Offset 2048 is block-aligned
    // but just past the end.
    EXPECT_DEATH(kernel_block_pool_free(&pool, buf.bytes + 512), "pool:60:");
    EXPECT_DEATH(kernel_block_pool_free(&pool, buf.bytes + 2048), "pool:64:");
}

}  // namespace
