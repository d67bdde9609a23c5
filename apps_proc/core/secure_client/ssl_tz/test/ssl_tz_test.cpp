// Random bytes from the secure world through the shared buffer, in virtual
// time on the chip's secure world.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw_io.h"
#include "scm.h"
#include "scm_test_chip.h"
#include "sim_chip.h"
#include "sim_tz.h"
#include "ssl_tzcrypto_services.h"
#include "zv_kernel_test.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

using scm_test::on_chip;

// The random calls the secure world saw: {buffer, length}.
std::vector<std::pair<uint32_t, uint32_t>> random_calls() {
    // Handles both calling conventions: the register call carries address and length as its first
    // two arguments, the buffer call as the first two words of a 16-byte request.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const sim_tz::Call &c : sim_tz::calls()) {
        if (c.id == 0x02000A01) out.emplace_back(c.args[0], c.args[1]);
        if (c.buffer_based && c.service == 10 && c.request.size() == 16) {
            uint32_t w[2];
            std::memcpy(w, c.request.data(), 8);
            out.emplace_back(w[0], w[1]);
        }
    }
    return out;
}

// Reads through the physical address the secure world was given, so it checks the shared buffer
// itself. An unmapped address counts as not zeroed.
bool zeroed(uint32_t pa, uint32_t len) {
    const auto *p = static_cast<const uint8_t *>(sim_phys_to_virt(pa));
    return p != nullptr && std::all_of(p, p + len, [](uint8_t b) { return b == 0; });
}

TEST(SslTz, BadRequestsFailUnsent) {
    on_chip([] {
        // Larger than 513, so that the limit alone decides the first refusal.
        uint8_t out[600] = {};
        EXPECT_EQ(ssl_tz_get_prng_data(513, out), -1);
        EXPECT_EQ(ssl_tz_get_prng_data(0, out), -1);
        EXPECT_EQ(ssl_tz_get_prng_data(16, nullptr), -1);
        EXPECT_TRUE(random_calls().empty());
        EXPECT_EQ(ssl_tz_get_prng_data(512, out), 0);
        ASSERT_EQ(random_calls().size(), 1u);
        EXPECT_EQ(random_calls()[0].second, 512u);
        // About 512 / 256 = 2 zero bytes are expected by chance. Fewer than 16 allows for luck but
        // fails a buffer that was left zero or filled only in part.
        EXPECT_LT(std::count(out, out + 512, 0), 16);
        EXPECT_TRUE(zeroed(random_calls()[0].first, 512));
    });
}

TEST(SslTz, TwoThreadsGetDifferentBytesAndTheSharedBufferEndsZeroed) {
    on_chip([] {
        struct Asker {
            uint8_t bytes[32] = {};
            // The call returns 0 or -1, so -2 would show a thread that never stored a result.
            int result = -2;
            zvrt_signal done;
        } askers[2];
        // The threads work on this stack array, so the test must wait for both before it reads the
        // results or leaves.
        for (Asker &a : askers) {
            zvrt_signal_init_default(&a.done);
            zvrt_thread_attr attr;
            zvrt_thread_attr_init(&attr);
            zvrt_thread_attr_set_priority(&attr, 20);
            zvrt_thread_attr_set_stack_size(&attr, 8192);
            zvrt_thread t = nullptr;
            ASSERT_EQ(zvrt_thread_create(
                          &t, &attr,
                          [](void *p) {
                              auto *me = static_cast<Asker *>(p);
                              me->result = ssl_tz_get_prng_data(sizeof me->bytes, me->bytes);
                              zvrt_signal_set(&me->done, 1);
                          },
                          &a),
                      ZVRT_EOK);
        }
        // Each signal is set after the result and the bytes are stored, so both are complete once
        // the waits return.
        for (Asker &a : askers) zvrt_signal_wait(&a.done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        EXPECT_EQ(askers[0].result, 0);
        EXPECT_EQ(askers[1].result, 0);
        EXPECT_NE(std::memcmp(askers[0].bytes, askers[1].bytes, 32), 0);
        const auto calls = random_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].first, calls[1].first);   // one shared buffer
        EXPECT_TRUE(zeroed(calls[0].first, 512));
    });
}

TEST(SslTz, AFailingGeneratorFailsAndLeavesNothingBehind) {
    // Each convention takes its own branch in ssl_tz_get_prng_data, and a failure must end the
    // same way in both.
    for (auto convention : {sim_tz::Convention::register_based, sim_tz::Convention::buffer_only}) {
        on_chip(
            [] {
                uint8_t out[64];
                std::memset(out, 0xA5, sizeof out);
                // A successful request first puts real random bytes through the shared buffer,
                // which the failing one must not hand out.
                EXPECT_EQ(ssl_tz_get_prng_data(64, out), 0);
                sim_tz::Settings s = sim_tz::settings();
                s.failing_generator = true;
                sim_tz::set_settings(s);
                uint8_t again[64];
                std::memset(again, 0xA5, sizeof again);
                EXPECT_EQ(ssl_tz_get_prng_data(64, again), -1);
                // All 64 fill bytes remain, so the failed call wrote nothing to the caller.
                EXPECT_EQ(std::count(again, again + 64, 0xA5), 64);
                const auto calls = random_calls();
                // The failing request did reach the secure world, so the failure is the
                // generator's and not an argument check.
                ASSERT_EQ(calls.size(), 2u);
                EXPECT_TRUE(zeroed(calls[1].first, 512));
            },
            convention);
    }
}

}  // namespace
