/*
 * Checks the interrupt lock, the atomic operations, the atomic bitmap helpers and the bounded
 * memory copies. The interrupt-lock tests need a simulated kernel: code on a kernel thread, in a
 * simulated interrupt or in the boot callback records what it sees in variables, and the test
 * compares them once the kernel has returned. The atomic and copy tests need no kernel and call
 * the functions directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "osal_test_util.h"
#include "zvrt.h"

using namespace osal_test;

namespace {

TEST(ZvrtIntlock, NestsAndTellsTheContext) {
    // Starts at -1, which no check below expects, so a step that did not run shows up as a
    // failure.
    int states[4] = {-1, -1, -1, -1};
    // Static because the interrupt entry below is a lambda without captures and cannot reach the
    // test's locals.
    static int in_irq = -1;
    static int masked_in_irq = -1;
    int in_thread = -1;
    in_kernel([&] {
        states[0] = zvrt_interrupts_disabled();
        uint32_t outer = zvrt_intlock_save();
        uint32_t inner = zvrt_intlock_save();
        states[1] = zvrt_interrupts_disabled();
        zvrt_intlock_restore(inner);
        states[2] = zvrt_interrupts_disabled();   // the outer lock still holds
        zvrt_intlock_restore(outer);
        states[3] = zvrt_interrupts_disabled();
        in_thread = zvrt_in_interrupt_context();
        // The entry is installed before the line is raised, and it lowers the line itself so that
        // the interrupt does not stay pending after it returns.
        sim_cpu_set_irq_entry([] {
            in_irq = zvrt_in_interrupt_context();
            masked_in_irq = zvrt_interrupts_disabled();
            sim_cpu_set_irq_line(0);
        });
        sim_cpu_set_irq_line(1);
        sim_kernel_preempt_point();
    });
    EXPECT_EQ(states[0], 0);
    EXPECT_EQ(states[1], 1);
    EXPECT_EQ(states[2], 1);
    EXPECT_EQ(states[3], 0);
    EXPECT_EQ(in_thread, 0);
    EXPECT_EQ(in_irq, 1);
    EXPECT_EQ(masked_in_irq, 1);
}

TEST(ZvrtIntlock, KernelStartUpIsNeitherInterruptNorMasked) {
    static int in_irq = -1;
    static int masked = -1;
    static uint32_t state = 0;
    // Both queries are made while the interrupt lock is taken and still have to answer 0. The
    // system state is non-zero during start-up, so a non-zero state alone must not be read as
    // being in an interrupt.
    sim_kernel_boot(SIM_CLOCK_VIRTUAL, [](void *) {
        state = tx_thread_system_state();
        uint32_t saved = zvrt_intlock_save();
        in_irq = zvrt_in_interrupt_context();
        masked = zvrt_interrupts_disabled();
        zvrt_intlock_restore(saved);
        sim_kernel_stop();
    });
    EXPECT_NE(state, 0u);
    EXPECT_EQ(in_irq, 0);
    EXPECT_EQ(masked, 0);
}

TEST(ZvrtAtomic, OperationsReturnWhatTheyPromise) {
    struct Case {
        const char *what;
        uint32_t start;
        uint32_t (*op)(volatile uint32_t *);
        uint32_t returned;
        uint32_t after;
    };
    // Each operand sits inside its lambda, so that the lambda converts to a plain function
    // pointer. Note the pair that differs: os_atomic_exchange returns the new value 9,
    // os_atomic_xchg the old value 4. The first two rows wrap around at 32 bits. For nand, 0x6 &
    // 0x3 is 0x2, and its complement is stored.
    const Case cases[] = {
        {"inc_return", 0xFFFFFFFF, [](volatile uint32_t *w) { return os_atomic_inc_return(w); }, 0, 0},
        {"dec_return", 0, [](volatile uint32_t *w) { return os_atomic_dec_return(w); }, 0xFFFFFFFF, 0xFFFFFFFF},
        {"exchange returns the stored value", 5, [](volatile uint32_t *w) { return os_atomic_exchange(w, 9); }, 9, 9},
        {"add_fetch", 5, [](volatile uint32_t *w) { return os_atomic_add_fetch(w, 3); }, 8, 8},
        {"read", 42, [](volatile uint32_t *w) { return os_atomic_read(w); }, 42, 42},
        {"add returns old", 5, [](volatile uint32_t *w) { return os_atomic_add(w, 3); }, 5, 8},
        {"sub returns old", 5, [](volatile uint32_t *w) { return os_atomic_sub(w, 3); }, 5, 2},
        {"or returns old", 0x1, [](volatile uint32_t *w) { return os_atomic_or(w, 0x6); }, 0x1, 0x7},
        {"and returns old", 0x7, [](volatile uint32_t *w) { return os_atomic_and(w, 0x5); }, 0x7, 0x5},
        {"xor returns old", 0x6, [](volatile uint32_t *w) { return os_atomic_xor(w, 0x3); }, 0x6, 0x5},
        {"nand returns old", 0x6, [](volatile uint32_t *w) { return os_atomic_nand(w, 0x3); }, 0x6, ~0x2u},
        {"add_return", 5, [](volatile uint32_t *w) { return os_atomic_add_return(w, 3); }, 8, 8},
        {"sub_return", 5, [](volatile uint32_t *w) { return os_atomic_sub_return(w, 3); }, 2, 2},
        {"xor_return", 0x6, [](volatile uint32_t *w) { return os_atomic_xor_return(w, 0x3); }, 0x5, 0x5},
        {"cas stores on match", 4, [](volatile uint32_t *w) { return uint32_t(os_atomic_cas(w, 4, 7)); }, 1, 7},
        {"cas keeps on mismatch", 4, [](volatile uint32_t *w) { return uint32_t(os_atomic_cas(w, 5, 7)); }, 0, 4},
        {"kernel cas on match", 4, [](volatile uint32_t *w) { return uint32_t(kernel_atomic_cas(w, 4, 7)); }, 1, 7},
        {"cmpxchg returns old", 4, [](volatile uint32_t *w) { return os_atomic_cmpxchg(w, 5, 7); }, 4, 4},
        {"xchg returns old", 4, [](volatile uint32_t *w) { return os_atomic_xchg(w, 7); }, 4, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        volatile uint32_t word = c.start;
        EXPECT_EQ(c.op(&word), c.returned);
        EXPECT_EQ(word, c.after);
    }
}

TEST(ZvrtAtomic, BitmapAndCounterReturnTheWordAddress) {
    volatile uint32_t bits[2] = {0, 0};
    // Bit 33 lies in word 33 / 32 = 1 at position 1, hence the mask 0x2 in bits[1].
    EXPECT_EQ(kernel_bitmap_set_atomic(bits, 33), &bits[1]);
    EXPECT_EQ(bits[1], 0x2u);
    EXPECT_EQ(kernel_bitmap_set_atomic(bits, 0), &bits[0]);
    EXPECT_EQ(kernel_bitmap_clear_atomic(bits, 33), &bits[1]);
    EXPECT_EQ(bits[1], 0u);
    EXPECT_EQ(bits[0], 1u);
    volatile uint32_t counter = 10;
    // Returns the address of the counter, not a value as os_atomic_add does.
    EXPECT_EQ(kernel_atomic_add(&counter, 5), &counter);
    EXPECT_EQ(counter, 15u);
    os_atomic_clear_release(&counter);
    EXPECT_EQ(counter, 0u);
}

TEST(ZvrtBoundedCopy, CopiesTheSmallerSize) {
    struct Case {
        size_t dst_size;
        size_t src_size;
        size_t copied;
    };
    for (const Case c : {Case{4, 8, 4}, Case{8, 3, 3}, Case{0, 8, 0}, Case{8, 8, 8}}) {
        // Eight dots and a terminator. At most 8 bytes are copied, so the terminator survives and
        // the untouched tail can be read as a string: after copying 3 bytes, five dots must
        // remain.
        char dst[9] = "........";
        const char src[9] = "abcdefgh";
        EXPECT_EQ(memcpy_bounded(dst, c.dst_size, src, c.src_size), c.copied);
        EXPECT_EQ(std::string(dst, c.copied), std::string(src, c.copied));
        EXPECT_EQ(std::string(dst + c.copied), std::string(8 - c.copied, '.'));
    }
    EXPECT_EQ(memcpy_bounded(nullptr, 8, "abc", 3), 0u);
}

TEST(ZvrtBoundedCopy, MoveHandlesOverlap) {
    char buf[] = "abcdefgh";
    // Only 6 bytes fit behind offset 2. Source and destination overlap, and a plain forward byte
    // copy would repeat "ab" instead of giving "abcdef".
    EXPECT_EQ(memsmove(buf + 2, 6, buf, 8), 6u);
    EXPECT_STREQ(buf, "ababcdef");
    // Now downwards: "bab" from offset 1 lands at offset 0, and the rest, "bcdef", stays.
    EXPECT_EQ(memsmove(buf, 3, buf + 1, 7), 3u);
    EXPECT_STREQ(buf, "babbcdef");
}

}  // namespace
