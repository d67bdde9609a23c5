// The fatal-error service's interface on its own, as programs below the
// image see it: without the image's pre-reset sequence a fatal error resets
// at once with its position and values.
#include <gtest/gtest.h>

#include "err.h"
#include "err_fatal_path.h"
#include "hw_io.h"

namespace {

using testing::ExitedWithCode;

void a_callback() {}

[[noreturn]] void dog_failure() { ERR_FATAL_AT("dog.c", 1329, 1, 2, 3); }
[[noreturn]] void formatted_failure() {
    err_fatal_core(7, "f.c", "v %d %u %x", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xABCu);
}
[[noreturn]] void failure_with_text() {
    static const err_fatal_desc d = ERR_FATAL_DESC(3, "pkt");
    err_fatal_text(&d, "user.c:77: busy", 9);
}

TEST(ErrDeathTest, WithoutThePreResetSequenceTheResetGivesThePositionAndValues) {
    EXPECT_EXIT(dog_failure(), ExitedWithCode(SIM_EXIT_RESET),
                "chip reset: fatal error: dog.c:1329:Error Fatal, parameters: 1 2 3\n");
    // Values print as the format asks: negative, unsigned and hexadecimal.
    EXPECT_EXIT(formatted_failure(),
                ExitedWithCode(SIM_EXIT_RESET),
                "chip reset: fatal error: f.c:7:v -1 4294967295 abc\n");
    // A caller's text follows the values.
    EXPECT_EXIT(failure_with_text(), ExitedWithCode(SIM_EXIT_RESET),
        "chip reset: fatal error: pkt:3:Error Fatal, parameters: 0 0 0; user.c:77\n");
}

// A sequence that shows what the record holds when it runs.
void no_entry(uint32_t, const err_fatal_desc *, uint32_t, uint32_t, uint32_t) {}
void no_text(const char *) {}
uint64_t fixed_time() { return 0x1234; }
void show_record() {
    const err_fatal_record *r = err_fatal_record_get();
    std::fprintf(stderr, "sequence: %s:%u %u %u %u time %llx\n", r->file, r->line, r->value[0],
                 r->value[1], r->value[2], static_cast<unsigned long long>(r->time));
    sim_chip_reset("by the sequence");
}
constexpr err_fatal_path kShowingPath = {no_entry, no_text, fixed_time, show_record};

TEST(ErrDeathTest, TheRecordHoldsTheFailureWhenTheSequenceRuns) {
    EXPECT_EXIT(
        {
            err_fatal_path_install(&kShowingPath);
            dog_failure();
        },
        ExitedWithCode(SIM_EXIT_RESET), "sequence: dog.c:1329 1 2 3 time 1234\n");
}

TEST(Err, TheEleventhCrashCallbackIsRefused) {
    for (int i = 0; i < ERR_MAX_CRASH_CB; ++i) EXPECT_EQ(err_crash_cb_register(a_callback), 1) << i;
    EXPECT_EQ(err_crash_cb_register(a_callback), 0);
    EXPECT_EQ(err_crash_cb_register(nullptr), 0);
}

}  // namespace
