// Time tick on the chip's timer frame 0.
#include "timetick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "intc.h"

namespace {

// Runs the time tick device on the simulated chip and checks its conversions, its millisecond
// count and its compare interrupt. Each test passes a body to with_timetick, which attaches the
// device, collects the log lines in g_log and cleans up afterwards. The expected numbers assume a
// 19.2 MHz counter, k_f, and interrupt 38. The interrupt tests keep their shared objects in
// statics, because the handlers are lambdas without captures.
constexpr uint32_t k_f = 19200000;
std::vector<std::string> g_log;

// An ASSERT that fails in the body returns from the body alone, so the device is still detached
// and the hook still removed. The hook is a plain function pointer and can't capture, hence the
// global g_log; emplace_back copies the text, which is gone once the hook returns.
void with_timetick(const std::function<void(dal_device_handle)> &body) {
    g_log.clear();
    timetick_log_hook_set([](const char *t) { g_log.emplace_back(t); });
    dalsys_test::run([&] {
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_string_device_attach_ex(TIMETICK_DEVICE_NAME, DAL_INTERFACE_VERSION_1_0, &h),
                  DAL_SUCCESS);
        body(h);
        dal_device_detach(h);
    });
    timetick_log_hook_set(nullptr);
}

TEST(Timetick, Conversions32) {
    with_timetick([](dal_device_handle h) {
        struct row {
            bool to_ticks;
            uint32_t value, unit, expected;
        };
        // The microsecond rows show the 100 us step: 192 ticks are 10 us and give 0, 960 ticks are
        // 50 us and round up to 100. For milliseconds the border is half of 19200, so 9599 gives 0
        // and 9600 gives 1.
        const row rows[] = {
            {false, 1, T_USEC, 0},         {false, 192, T_USEC, 0},
            {false, 960, T_USEC, 100},     {false, 1920, T_USEC, 100},
            {false, 19200, T_MSEC, 1},     {false, 9599, T_MSEC, 0},
            {false, 9600, T_MSEC, 1},      {false, 3 * k_f, T_SEC, 3},
            {false, 7, T_TICK, 7},         {true, 1, T_MSEC, 19200},
            {true, 5, T_USEC, 96},         {true, 2, T_SEC, 2 * k_f},
            {true, 100, 9, 100},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.to_ticks << " " << r.value << " unit " << r.unit);
            uint32_t out = 0;
            ASSERT_EQ(r.to_ticks ? timetick_cvt_to_ticks32(h, r.value, r.unit, &out)
                                 : timetick_cvt_from_ticks32(h, r.value, r.unit, &out),
                      DAL_SUCCESS);
            EXPECT_EQ(out, r.expected);
        }
        // Comparing the whole log proves two things: unit 9 was reported once, and no other row
        // logged anything.
        EXPECT_EQ(g_log, std::vector<std::string>{
                             "Timetick_CvtToTimetick32: Invalid timetick conversion 9"});
    });
}

TEST(Timetick, Conversions64AndMicroseconds) {
    with_timetick([](dal_device_handle h) {
        uint64_t out = 0;
        ASSERT_EQ(timetick_cvt_from_ticks64(h, 3ull * k_f + 9600, T_MSEC, &out), DAL_SUCCESS);
        EXPECT_EQ(out, 3001u);
        // The result, 69,120,000,000, does not fit in 32 bits, so a narrowing on the way would
        // show.
        ASSERT_EQ(timetick_cvt_to_ticks64(h, 3600, T_SEC, &out), DAL_SUCCESS);
        EXPECT_EQ(out, 3600ull * k_f);
        ASSERT_EQ(timetick_cvt_to_usec(h, 2, T_MIN, &out), DAL_SUCCESS);
        EXPECT_EQ(out, 120000000u);
        // The 64-bit path keeps single microseconds: the same 192 ticks give 0 in the 32-bit
        // conversion.
        ASSERT_EQ(timetick_ticks_to_usec(h, 192, &out), DAL_SUCCESS);
        EXPECT_EQ(out, 10u);
        // Starts at 1 so that the 0 expected below must have been written by the call.
        uint32_t us = 1;
        ASSERT_EQ(timetick_cvt_from_usec(h, 1000, 7, &us), DAL_SUCCESS);
        EXPECT_EQ(us, 0u);
        ASSERT_EQ(timetick_cvt_from_usec(h, 10, T_TICK, &us), DAL_SUCCESS);
        EXPECT_EQ(us, 192u);
        uint32_t f = 0, irq = 0;
        ASSERT_EQ(timetick_get_freq(h, &f), DAL_SUCCESS);
        EXPECT_EQ(f, k_f);
        ASSERT_EQ(timetick_get_interrupt(h, &irq), DAL_SUCCESS);
        EXPECT_EQ(irq, 38u);
    });
}

TEST(Timetick, MillisecondsFollowTheCounterAcrossSeconds) {
    with_timetick([](dal_device_handle h) {
        uint64_t c = 0;
        uint32_t ms = 0, prev = 0;
        ASSERT_EQ(timetick_get_count64(h, &c), DAL_SUCCESS);
        // If the counter already stands on a whole second, this adds a full one. The steps below
        // are whole milliseconds, so the alignment carries through the loop; it matters because
        // count and milliseconds are separate reads compared exactly.
        sim_clock_consume(k_f - c % k_f);   // to a whole second
        for (int step = 0; step < 2 * 1000 + 3; ++step) {
            ASSERT_EQ(timetick_get_count64(h, &c), DAL_SUCCESS);
            ASSERT_EQ(timetick_get_ms(h, &ms), DAL_SUCCESS);
            ASSERT_EQ(ms, c * 1000 / k_f) << "step " << step;
            ASSERT_GE(ms, prev);
            prev = ms;
            // Steps of 1 ms and 500 ms in turn: the loop covers about 501 s, and the accumulator
            // takes in a new second again and again, from changing offsets.
            sim_clock_consume(step % 2 == 0 ? 19200 : 9600000);
        }
    });
}

TEST(Timetick, CompareMatchRaisesTheFrameInterrupt) {
    static TX_SEMAPHORE fired;
    static dal_device_handle tt;
    with_timetick([](dal_device_handle h) {
        tt = h;
        tx_semaphore_create(&fired, "fired", 0);
        dal_device_handle ic = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &ic), DAL_SUCCESS);
        ASSERT_EQ(intc_register_isr(ic, 38, [](void *) {
            // Turned off inside the handler, since the counter stays past the match and would keep
            // the interrupt raised.
            timetick_enable(tt, 0);
            tx_semaphore_put(&fired);
        }, nullptr, 0), DAL_SUCCESS);
        uint64_t now = 0, match = 0;
        ASSERT_EQ(timetick_get_count64(h, &now), DAL_SUCCESS);
        // The match, 1 ms ahead, is set before the enable; the other way round the compare would
        // first run against an old value.
        ASSERT_EQ(timetick_set_match64(h, now + 19200), DAL_SUCCESS);
        ASSERT_EQ(timetick_get_match64(h, &match), DAL_SUCCESS);
        EXPECT_EQ(match, now + 19200);
        ASSERT_EQ(timetick_enable(h, 1), DAL_SUCCESS);
        ASSERT_EQ(tx_semaphore_get(&fired, TX_WAIT_FOREVER), TX_SUCCESS);
        ASSERT_EQ(timetick_get_count64(h, &now), DAL_SUCCESS);
        EXPECT_GE(now, match);
        // Goes before the semaphore is deleted, because the handler posts to it.
        intc_unregister_isr(ic, 38);
        dal_device_detach(ic);
        tx_semaphore_delete(&fired);
    });
}

// Moving the match across a change of the high word passes through a value
// made of one old and one new word; written in the wrong order, or with
// interrupts open, that value can lie in the past and fire the line.
TEST(Timetick, MovingTheMatchAcrossTheHighWordRaisesNoSpuriousInterrupt) {
    // In both rows the old and the new match lie after now, so an interrupt during the move can
    // only come from a mixed value. The first row depends on the order of the writes, the second
    // on the masking, as its mixed value is in the past even with the high word first.
    struct row {
        uint64_t old_match, new_match;   // relative to now = 0x1'0000'1000
    };
    static constexpr uint64_t k_now = 0x100001000ull;
    static const row rows[] = {
        {0x1FFFF0000ull, 0x200000100ull},   // later: low word first would give 0x1'0000'0100
        {0x200000000ull, 0x100002000ull},   // earlier: high word first gives 0x1'0000'0000
    };
    static TX_SEMAPHORE fired;
    static dal_device_handle tt;
    static uint32_t count;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.old_match << " to " << r.new_match);
        static const row *cur;
        // Assigned apart from the declaration: a static initialiser runs once, and the second pass
        // would still see the first row.
        cur = &r;
        with_timetick([](dal_device_handle h) {
            tt = h;
            count = 0;
            tx_semaphore_create(&fired, "fired", 0);
            dal_device_handle ic = nullptr;
            ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &ic), DAL_SUCCESS);
            ASSERT_EQ(intc_register_isr(ic, 38, [](void *) {
                ++count;
                timetick_enable(tt, 0);
                tx_semaphore_put(&fired);
            }, nullptr, 0), DAL_SUCCESS);
            uint64_t now = 0;
            ASSERT_EQ(timetick_get_count64(h, &now), DAL_SUCCESS);
            // Guards the unsigned subtraction below against wrapping. The second row needs the
            // counter to start over, since the first ends past 0x2'0000'0100.
            ASSERT_LT(now, k_now);
            sim_clock_consume(k_now - now);
            ASSERT_EQ(timetick_set_match64(h, cur->old_match), DAL_SUCCESS);
            ASSERT_EQ(timetick_enable(h, 1), DAL_SUCCESS);
            ASSERT_EQ(timetick_set_match64(h, cur->new_match), DAL_SUCCESS);
            // Lets a handler or thread that became ready during the move run before the count is
            // checked.
            tx_thread_relinquish();
            EXPECT_EQ(count, 0u);
            uint64_t match = 0;
            ASSERT_EQ(timetick_get_match64(h, &match), DAL_SUCCESS);
            EXPECT_EQ(match, cur->new_match);
            // The new match still fires, once, when it is due.
            ASSERT_EQ(tx_semaphore_get(&fired, TX_WAIT_FOREVER), TX_SUCCESS);
            ASSERT_EQ(timetick_get_count64(h, &now), DAL_SUCCESS);
            EXPECT_GE(now, cur->new_match);
            // Still one after the wait, as the handler turned the compare off at its first run.
            EXPECT_EQ(count, 1u);
            intc_unregister_isr(ic, 38);
            dal_device_detach(ic);
            tx_semaphore_delete(&fired);
        });
    }
}

}  // namespace
