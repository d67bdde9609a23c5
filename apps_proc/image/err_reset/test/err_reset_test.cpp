/*
 * Drives the fatal-error service to its reset and checks what it leaves behind. Tests that end in
 * a reset run inside EXPECT_EXIT: the failure happens in a child process, which must end with
 * SIM_EXIT_RESET, and the pattern is matched against its stderr, where the crash callbacks and the
 * reset print. Within such a child the order is drivers, err_init, callback registration, failure,
 * since before err_init the sequence stops early and skips the callbacks. The start-up and
 * message-table tests return normally and so share one process and its global state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "blv_uart_testing.h"
#include "dalsys_test_chip.h"
#include "dog.h"
#include "err.h"
#include "err_reset.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "smem_log.h"
#include "smem_test_chip.h"
#include "sys_m.h"

namespace {

using testing::ExitedWithCode;

// The image's sequence behind the service, as the image installs it.
class ErrDeathTest : public testing::Test {
protected:
    // Runs ahead of the death statement as well, so the sequence is behind err_fatal when the
    // child fails.
    void SetUp() override { err_reset_install(); }
};
// Googletest runs suites whose names end in DeathTest first. The tests that return normally get
// this suite of their own, so the state they leave in the process comes after the death tests.
class Err : public ErrDeathTest {};

// Shows up in the expected texts as "dog.c:1329:Error Fatal, parameters: 1 2 3".
[[noreturn]] void dog_failure() { ERR_FATAL_AT("dog.c", 1329, 1, 2, 3); }

// The service's start-up comes after the driver framework's: fatal-error
// tests run inside it.
template <typename F>
void with_drivers(F body) {
    // The body runs inside the driver test environment. A body that ends in a reset never comes
    // back here; the Err tests do return and carry on with their checks.
    dalsys_test::run([&] { body(); });
}

// Crash callbacks report on stderr, which the death tests read; running one
// twice ends the child with another status, failing the test.
int g_first_runs, g_second_runs;

// Prints the failure reason and the record as they stand during the callback. The reason is there
// already because write_failure_reason runs before the callback loop, and called is 1 because the
// loop sets it before the call. It reads slot 0, so it has to be the first callback registered.
void first_cb() {
    if (++g_first_runs > 1) _exit(9);
    const err_fatal_record *r = err_fatal_record_get();
    std::fprintf(stderr, "first cb: reason=[%s] record=[%s:%u %s %u %u %u] called=%u\n",
                 sys_m_failure_reason_buffer(), r->file, r->line, r->format,
                 r->value[0], r->value[1], r->value[2], r->cb[0].called);
}

// Printing the other callback's count proves the order: "after first=1" can appear only if
// first_cb ran before.
void second_cb() {
    if (++g_second_runs > 1) _exit(9);
    std::fprintf(stderr, "second cb after first=%d\n", g_first_runs);
}

// Reaching it ends the child with status 9 instead of SIM_EXIT_RESET, and the test fails.
void never_cb() { _exit(9); }

// A second fatal error while the sequence is running: pre_reset finds its running flag set and
// goes to the emergency stop.
void failing_cb() { ERR_FATAL_AT("cb.c", 77, 4, 5, 6); }

// The reason is the position followed by the formatted message, while the record keeps the format
// with its %d and the three values apart. The reset text formats them once more.
TEST_F(ErrDeathTest, FatalErrorRunsCallbacksOnceAndBites) {
    EXPECT_EXIT(with_drivers([] {
                    err_init();
                    ASSERT_EQ(err_crash_cb_register(first_cb), 1);
                    ASSERT_EQ(err_crash_cb_register(second_cb), 1);
                    dog_failure();
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "first cb: reason=\\[dog.c:1329:Error Fatal, parameters: 1 2 3\\] "
                "record=\\[dog.c:1329 Error Fatal, parameters: %d %d %d 1 2 3\\] called=1\n"
                "second cb after first=1\n"
                "chip reset: watchdog bite after fatal error: dog.c:1329:Error Fatal, "
                "parameters: 1 2 3\n");
}

// The reset names cb.c:77 with 4 5 6, so the record holds the second failure and not dog.c's. The
// reentrancy text follows after "; ", the separator force_bite puts before each further piece.
TEST_F(ErrDeathTest, FatalErrorInsideACallbackStopsAtOnce) {
    EXPECT_EXIT(with_drivers([] {
                    err_init();
                    err_crash_cb_register(failing_cb);
                    err_crash_cb_register(never_cb);   // never reached
                    dog_failure();
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "chip reset: watchdog bite after fatal error: cb.c:77:Error Fatal, parameters: 4 5 "
                "6; ERR_FATAL reentrancy violation, remove cb until resolved");
}

// With the service uninitialised, pre_reset sets the record header and goes to the emergency stop.
// The position and values still reach the reset text, since force_bite takes them from the record.
TEST_F(ErrDeathTest, BeforeInitTheBiteComesWithoutReasonOrCallbacks) {
    EXPECT_EXIT(
        {
            err_crash_cb_register(never_cb);
            dog_failure();
        },
        ExitedWithCode(SIM_EXIT_RESET),
        "chip reset: watchdog bite after fatal error: dog.c:1329:Error Fatal, parameters: 1 2 3");
}

// err_init returns 1 on this path too, so its result does not tell a caller whether the service
// came up.
TEST_F(ErrDeathTest, WithoutTheDriverFrameworkTheServiceStaysUninitialised) {
    // No register device to attach: a later failure takes the emergency stop.
    EXPECT_EXIT(
        {
            EXPECT_EQ(err_init(), 1);
            err_crash_cb_register(never_cb);
            dog_failure();
        },
        ExitedWithCode(SIM_EXIT_RESET),
        "chip reset: watchdog bite after fatal error: dog.c:1329:Error Fatal, parameters: 1 2 3");
}

// The length travels beside the pointer, so the service is told how much of the text counts and
// need not look for a terminator.
[[noreturn]] void fatal_with_text(const std::string &text) {
    err_init();
    err_crash_cb_register(first_cb);
    static const err_fatal_desc d = ERR_FATAL_DESC(12, "txt.c");
    err_fatal_text(&d, text.c_str(), uint32_t(text.size()));
}

// Of the 100 characters 79 survive, since the 80 bytes also hold the terminator. The "\n" right
// after T{79} makes the test fail if an 80th gets through. A text failure carries no values, hence
// the three zeros in the record.
TEST_F(ErrDeathTest, FatalTextBecomesTheReasonAndReachesTheReset) {
    EXPECT_EXIT(with_drivers([] { fatal_with_text(std::string(100, 'T')); }),
                ExitedWithCode(SIM_EXIT_RESET),
                "reason=\\[T{79}\\] record=\\[txt.c:12 .* 0 0 0\\].*\n"
                "chip reset: watchdog bite after fatal error: txt.c:12:Error Fatal, parameters: 0 "
                "0 0; T{79}\n");
    // A length shorter than the text cuts it.
    EXPECT_EXIT(with_drivers([] {
                    err_init();
                    static const err_fatal_desc d = ERR_FATAL_DESC(3, "pkt");
                    // Nine characters are "user.c:77"; the ": busy" after them must not appear in
                    // the reset text.
                    err_fatal_text(&d, "user.c:77: busy", 9);
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: pkt:3:Error Fatal, parameters: 0 0 0; user.c:77\n");
}

TEST_F(ErrDeathTest, ReasonKeepsWithinItsBuffer) {
    // A long file name cuts the message so the reason holds 78 characters.
    EXPECT_EXIT(with_drivers([] {
                    err_init();
                    err_crash_cb_register([] {
                        std::fprintf(stderr, "len=%zu\n",
                                     std::strlen(sys_m_failure_reason_buffer()));
                    });
                    // The name has 58 characters and ":65535:" adds 7, so the prefix is 65
                    // characters and blv_snprintf returns 66 with the terminator. The message
                    // starts at byte 65 with 80 - 66 = 14 bytes of room, which is 13 characters
                    // and a terminator: 65 + 13 = 78.
                    static const char file[] =
                        "a_rather_long_source_file_name_for_a_driver_of_the_board.c";
                    ERR_FATAL_AT(file, 65535, 0xFFFFFFFF, 0x80000000, 2147483647);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "len=78\n");
}

// Stands in for the watchdog's registers and counts the kicks.
class KickCounter : public SimDevice {
public:
    uint32_t read32(uint32_t) override { return 0; }
    // Only a 1 written to the reset register counts as a kick; other writes are accepted and
    // dropped.
    void write32(uint32_t offset, uint32_t value) override {
        if (offset == DOG_HW_RESET && value == 1) ++kicks;
    }
    uint32_t kicks = 0;
};
// At file scope because a crash callback takes no argument and its lambda can capture nothing.
KickCounter g_kicks;

// Index of the newest record of this kind and id in the processor's log, or
// -1; the log holds the latest records only.
int newest(uint32_t kind, uint32_t id) {
    // The count is cast to int so that an empty log starts the search at -1 and falls straight
    // through to the return.
    sim_cpu_record r;
    for (int i = int(sim_cpu_record_count()) - 1; i >= 0; --i)
        if (sim_cpu_record_get(uint32_t(i), &r) == 0 && r.kind == kind && r.id == id) return i;
    return -1;
}

TEST_F(ErrDeathTest, TheSequenceKicksTheWatchdogReadsTheTimerAndCleansTheCache) {
    EXPECT_EXIT(with_drivers([] {
                    // The counter takes the place of the device mapped at this address, and does
                    // so before err_init so that the whole failure is counted.
                    sim_hw_unmap_at(DOG_HW_BASE);
                    sim_hw_map_device(DOG_HW_BASE, 0x18, &g_kicks);
                    err_init();
                    err_crash_cb_register([] {
                        const err_fatal_record *r = err_fatal_record_get();
                        // The data cache was cleaned by set and way just before
                        // this callback was called.
                        const int clean = newest(SIM_REC_MAINT, SIM_MAINT_DCCSW);
                        // The barrier must be newer than the last clean, since only the barrier
                        // makes sure the clean has finished. With no clean logged the first half
                        // is already false.
                        const bool cleaned =
                            clean >= 0 && newest(SIM_REC_BARRIER, SIM_BARRIER_DSB) > clean;
                        // Five kicks are asked for up to here: two in enter, two as pre_reset
                        // begins and one ahead of the callback. The expected range leaves some
                        // room around that.
                        std::fprintf(stderr, "kicks=%u timed=%d cleaned=%d\n", g_kicks.kicks,
                                     r->timer_at_entry > 0 && r->cb[0].time >= r->timer_at_entry,
                                     cleaned);
                    });
                    tx_thread_sleep(1);   // a count that is not 0
                    dog_failure();
                }),
                ExitedWithCode(SIM_EXIT_RESET), "kicks=[4-9] timed=1 cleaned=1\n");
}

// Twenty characters of each name, in two records apiece: the name in five
// words of four characters, then the thread id or the line.
TEST_F(ErrDeathTest, TheFailingThreadAndFileGoToTheSharedEventLog) {
    EXPECT_EXIT(smem_test::run([](smem_test::Chip &) {
                    // The shared log has to be up before the failure, as the sequence writes its
                    // events there before it calls the callbacks.
                    smem_log();
                    err_init();
                    err_crash_cb_register([] {
                        smem_log_record buf[8];
                        uint32_t lost = 0, left = 0;
                        const int32_t n = smem_log_read(0, 8, buf, &lost, &left);
                        // Two records make one event, so the loop moves in pairs and a last record
                        // without its partner is left out.
                        for (int32_t i = 0; i + 1 < n; i += 2) {
                            char text[21] = {};
                            const uint32_t words[5] = {buf[i].data[0], buf[i].data[1], buf[i].data[2],
                                                       buf[i + 1].data[0], buf[i + 1].data[1]};
                            std::memcpy(text, words, 20);   // little-endian words
                            // The second record repeats the id with 9 as its top digit: 80060002
                            // is continued by 90060002.
                            const bool id_matches =
                                buf[i + 1].id == (0x90000000u | (buf[i].id & 0x0FFFFFFFu));
                            std::fprintf(stderr, "event %x [%s] %u continued=%d\n", buf[i].id, text,
                                         buf[i + 1].data[2], id_matches);
                        }
                    });
                    // Static, so the thread's control block and stack do not depend on the frame
                    // of the lambda that creates it.
                    static TX_THREAD failing;
                    static uint8_t stack[4096];
                    tx_thread_create(&failing, "a thread with a long name",
                                     [](uint32_t) { ERR_FATAL_AT("a_long_source_file_name.c", 4242, 1, 2, 3); },
                                     0, stack, sizeof stack, 5, 5, 0, 1);
                    // Lets the new thread run; its fatal error ends the child.
                    tx_thread_sleep(1);
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "event 80060002 \\[a thread with a long\\] [0-9]+ continued=1\n"
                "event 80060001 \\[a_long_source_file_n\\] 4242 continued=1\n");
}

// The kernel's exception thread turns a fault of another thread into a
// fatal error and writes the fault to the debug UART.
TEST_F(ErrDeathTest, AProcessorExceptionOfAThreadIsFatal) {
    EXPECT_EXIT(with_drivers([] {
                    err_init();
                    err_crash_cb_register([] {
                        std::fprintf(stderr, "uart=[%s]\n", blv_uart_pending_text());
                    });
                    static TX_THREAD faulty;
                    static uint8_t stack[4096];
                    tx_thread_create(
                        &faulty, "faulty",
                        [](uint32_t) { sim_kernel_raise_exception(4, 0xDEAD0000u, 0x805); }, 0,
                        stack, sizeof stack, 50, 50, 0, 1);
                    rcinit_exception_loop();
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "uart=\\[ExIPC: Page Fault @ dead0000, and instruction addr: 0, TID: [0-9a-f]+\\]\n"
                "chip reset: watchdog bite after fatal error: :0:Exception detected\n");
}

// The start-up reason is only a default: err_init leaves reason_written at 0, so a later failure
// can still replace it.
TEST_F(Err, InitLeavesTheStartUpReasonAndTheRecordHeader) {
    with_drivers([] {
        EXPECT_EQ(err_init(), 1);
        EXPECT_STREQ(sys_m_failure_reason_buffer(),
                     "SFR Init: wdog or kernel error suspected.");
        const err_fatal_record *r = err_fatal_record_get();
        EXPECT_EQ(r->header_word0, 1u);
        EXPECT_EQ(r->header_byte1, 2u);
        EXPECT_EQ(r->header_word3, 4u);
        EXPECT_STRNE(r->image_version, "");
    });
}

TEST_F(Err, MessageRecordTableWorksOnKernelThreads) {
    with_drivers([] {
        err_init();
        // The same position twice shares one entry, so entry 0 must show a count of 2.
        err_msg_hit_record(5, "k.c");
        err_msg_hit_record(5, "k.c");
    });
    err_msg_record rec{};
    ASSERT_EQ(err_msg_record_get(0, &rec), 0);
    EXPECT_EQ(rec.count, 2u);
    EXPECT_EQ(rec.line, 5);
}

TEST_F(Err, MessageRecordTableCountsBySourcePosition) {
    with_drivers([] { err_init(); });
    err_msg_hit_record(10, "/a/b/source.cpp");
    err_msg_hit_record(10, "c:\\x\\source.c");   // same base name up to the '.'
    err_msg_hit_record(11, "source.cpp");
    err_msg_record rec{};
    ASSERT_EQ(err_msg_record_get(0, &rec), 0);
    EXPECT_EQ(rec.count, 2u);
    // The name field is eight bytes filled up with zeros. A name of eight or more characters
    // leaves no terminator, so the comparison gives the length.
    EXPECT_EQ(std::string(rec.file, 8), std::string("source\0\0", 8));
    EXPECT_EQ(rec.line, 10);
    ASSERT_EQ(err_msg_record_get(1, &rec), 0);
    EXPECT_EQ(rec.line, 11);
    // The table has 20 entries, 0 to 19, so index 20 is refused with 1.
    EXPECT_EQ(err_msg_record_get(20, &rec), 1);

    for (int i = 0; i < 300; ++i) err_msg_hit_record(10, "verylongname.c");
    for (uint16_t line = 100; line < 117; ++line) err_msg_hit_record(line, "x.c");
    EXPECT_EQ(err_msg_record_added(), 20u);
    ASSERT_EQ(err_msg_record_get(2, &rec), 0);
    EXPECT_EQ(rec.count, 255u);                      // stops at 255
    EXPECT_EQ(std::string(rec.file, 8), "verylong");
    const uint32_t missed = err_msg_record_missed();
    // Hits beyond the highest count go to the missed counter: 300 - 255 = 45.
    EXPECT_EQ(missed, 300u - 255u);
    err_msg_hit_record(200, "x.c");                  // the 21st distinct position
    EXPECT_EQ(err_msg_record_missed(), missed + 1);

    EXPECT_EQ(err_msg_record_clear(2), 0);
    ASSERT_EQ(err_msg_record_get(2, &rec), 0);
    EXPECT_EQ(rec.count, 0u);
    // The table was full for this position a moment ago; clearing entry 2 made the room.
    err_msg_hit_record(200, "x.c");                  // takes the cleared entry
    ASSERT_EQ(err_msg_record_get(2, &rec), 0);
    EXPECT_EQ(rec.line, 200);
    EXPECT_EQ(err_msg_record_clear(ERR_MSG_CLEAR_ALL), 0);
    EXPECT_EQ(err_msg_record_clear(21), 1);
    ASSERT_EQ(err_msg_record_get(0, &rec), 0);
    EXPECT_EQ(rec.count, 0u);
}

}  // namespace
