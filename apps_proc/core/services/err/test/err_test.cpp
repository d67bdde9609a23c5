#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "err.h"
#include "err_deps.h"
#include "sim_chip.h"
#include "sim_kernel.h"

namespace {

using testing::ExitedWithCode;

constexpr char kDogReason[] = "dog.c:1329:Error Fatal, parameters: 1 2 3";

[[noreturn]] void dog_failure() { ERR_FATAL_AT("dog.c", 1329, 1, 2, 3); }

// Crash callbacks report on stderr, which the death tests read; running one
// twice ends the child with another status, failing the test.
int g_first_runs, g_second_runs;

void first_cb() {
    if (++g_first_runs > 1) _exit(9);
    const err_fatal_record *r = err_fatal_record_get();
    std::fprintf(stderr, "first cb: reason=[%s] record=[%s:%u %s %u %u %u] called=%u\n",
                 err_tmp::sys_m_failure_reason_buffer(), r->file, r->line, r->format,
                 r->value[0], r->value[1], r->value[2], r->cb[0].called);
}

void second_cb() {
    if (++g_second_runs > 1) _exit(9);
    std::fprintf(stderr, "second cb after first=%d\n", g_first_runs);
}

void never_cb() { _exit(9); }

void failing_cb() { ERR_FATAL_AT("cb.c", 77, 4, 5, 6); }

TEST(ErrDeathTest, FatalErrorRunsCallbacksOnceAndBites) {
    EXPECT_EXIT(
        {
            err_init();
            ASSERT_EQ(err_crash_cb_register(first_cb), 1);
            ASSERT_EQ(err_crash_cb_register(second_cb), 1);
            dog_failure();
        },
        ExitedWithCode(SIM_EXIT_RESET),
        "first cb: reason=\\[dog.c:1329:Error Fatal, parameters: 1 2 3\\] "
        "record=\\[dog.c:1329 Error Fatal, parameters: %d %d %d 1 2 3\\] called=1\n"
        "second cb after first=1\n"
        "chip reset: watchdog bite after fatal error: dog.c:1329:Error Fatal, parameters: 1 2 3");
}

TEST(ErrDeathTest, FatalErrorInsideACallbackStopsAtOnce) {
    EXPECT_EXIT(
        {
            err_init();
            err_crash_cb_register(failing_cb);
            err_crash_cb_register(never_cb);   // never reached
            dog_failure();
        },
        ExitedWithCode(SIM_EXIT_RESET),
        "chip reset: watchdog bite after fatal error: cb.c:77:Error Fatal, parameters: 4 5 6; "
        "ERR_FATAL reentrancy violation, remove cb until resolved");
}

TEST(ErrDeathTest, BeforeInitTheBiteComesWithoutReasonOrCallbacks) {
    EXPECT_EXIT(
        {
            err_crash_cb_register(never_cb);
            dog_failure();
        },
        ExitedWithCode(SIM_EXIT_RESET),
        "chip reset: watchdog bite after fatal error: dog.c:1329:Error Fatal, parameters: 1 2 3");
}

[[noreturn]] void fatal_with_text() {
    err_init();
    err_crash_cb_register(first_cb);
    static const err_fatal_desc d = {12, ERR_FATAL_FORMAT, "txt.c"};
    const std::string text(100, 'T');
    err_fatal_text(&d, text.c_str(), uint32_t(text.size()));
}

[[noreturn]] void fatal_with_long_file() {
    err_init();
    err_crash_cb_register([] {
        std::fprintf(stderr, "len=%zu\n", std::strlen(err_tmp::sys_m_failure_reason_buffer()));
    });
    static const char file[] = "a_rather_long_source_file_name_for_a_driver_of_the_board.c";
    ERR_FATAL_AT(file, 65535, 0xFFFFFFFF, 0x80000000, 2147483647);
}

TEST(ErrDeathTest, FatalTextBecomesTheReason) {
    EXPECT_EXIT(fatal_with_text(), ExitedWithCode(SIM_EXIT_RESET), "reason=\\[T{79}\\] record=\\[txt.c:12 .* 0 0 0\\]");
}

TEST(ErrDeathTest, ReasonKeepsWithinItsBuffer) {
    // A long file name cuts the message so the reason holds 78 characters.
    EXPECT_EXIT(fatal_with_long_file(), ExitedWithCode(SIM_EXIT_RESET), "len=78\n");
}

TEST(Err, InitLeavesTheStartUpReasonAndTheRecordHeader) {
    EXPECT_EQ(err_init(), 1);
    EXPECT_STREQ(err_tmp::sys_m_failure_reason_buffer(), "SFR Init: wdog or kernel error suspected.");
    const err_fatal_record *r = err_fatal_record_get();
    EXPECT_EQ(r->header_word0, 1u);
    EXPECT_EQ(r->header_byte1, 2u);
    EXPECT_EQ(r->header_word3, 4u);
    EXPECT_STRNE(r->image_version, "");
}

TEST(Err, TheEleventhCrashCallbackIsRefused) {
    for (int i = 0; i < ERR_MAX_CRASH_CB; ++i) EXPECT_EQ(err_crash_cb_register(second_cb), 1) << i;
    EXPECT_EQ(err_crash_cb_register(second_cb), 0);
    EXPECT_EQ(err_crash_cb_register(nullptr), 0);
}

TEST(Err, MessageRecordTableWorksOnKernelThreads) {
    err_init();
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *) { err_msg_hit_record(5, "k.c"); err_msg_hit_record(5, "k.c"); },
        nullptr, 10);
    err_msg_record rec{};
    ASSERT_EQ(err_msg_record_get(0, &rec), 0);
    EXPECT_EQ(rec.count, 2u);
    EXPECT_EQ(rec.line, 5);
}

TEST(Err, MessageRecordTableCountsBySourcePosition) {
    err_init();
    err_msg_hit_record(10, "/a/b/source.cpp");
    err_msg_hit_record(10, "c:\\x\\source.c");   // same base name up to the '.'
    err_msg_hit_record(11, "source.cpp");
    err_msg_record rec{};
    ASSERT_EQ(err_msg_record_get(0, &rec), 0);
    EXPECT_EQ(rec.count, 2u);
    EXPECT_EQ(std::string(rec.file, 8), std::string("source\0\0", 8));
    EXPECT_EQ(rec.line, 10);
    ASSERT_EQ(err_msg_record_get(1, &rec), 0);
    EXPECT_EQ(rec.line, 11);
    EXPECT_EQ(err_msg_record_get(20, &rec), 1);

    for (int i = 0; i < 300; ++i) err_msg_hit_record(10, "verylongname.c");
    for (uint16_t line = 100; line < 117; ++line) err_msg_hit_record(line, "x.c");
    EXPECT_EQ(err_msg_record_added(), 20u);
    ASSERT_EQ(err_msg_record_get(2, &rec), 0);
    EXPECT_EQ(rec.count, 255u);                      // stops at 255
    EXPECT_EQ(std::string(rec.file, 8), "verylong");
    const uint32_t missed = err_msg_record_missed();
    EXPECT_EQ(missed, 300u - 255u);
    err_msg_hit_record(200, "x.c");                  // the 21st distinct position
    EXPECT_EQ(err_msg_record_missed(), missed + 1);

    EXPECT_EQ(err_msg_record_clear(2), 0);
    ASSERT_EQ(err_msg_record_get(2, &rec), 0);
    EXPECT_EQ(rec.count, 0u);
    err_msg_hit_record(200, "x.c");                  // takes the cleared entry
    ASSERT_EQ(err_msg_record_get(2, &rec), 0);
    EXPECT_EQ(rec.line, 200);
    EXPECT_EQ(err_msg_record_clear(ERR_MSG_CLEAR_ALL), 0);
    EXPECT_EQ(err_msg_record_clear(21), 1);
    ASSERT_EQ(err_msg_record_get(0, &rec), 0);
    EXPECT_EQ(rec.count, 0u);
}

}  // namespace
