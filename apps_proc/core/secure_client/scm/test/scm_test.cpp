// The secure-call client against the chip's secure world, in virtual time:
// the probe, the busy retry, the extra-argument region, result mapping, the
// buffer-based call and download mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw_io.h"
#include "memory_map_testing.h"
#include "scm.h"
#include "scm_test_chip.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_tz.h"
#include "zv_kernel_test.h"
#include "zvrt_mem.h"

namespace {

constexpr uint64_t kMs = SIM_COUNTS_PER_SECOND / 1000;

using scm_test::kImageEnd;
using scm_test::on_chip;

// Matches the id as the secure world saw it: a fast call is logged with bit 31 set, so 0x02000501
// becomes 0x82000501, and buffer-based commands are all under id 1.
std::vector<sim_tz::Call> calls_of(uint32_t id) {
    std::vector<sim_tz::Call> out;
    for (const sim_tz::Call &c : sim_tz::calls())
        if (c.id == id) out.push_back(c);
    return out;
}

void set(const sim_tz::Settings &s) { sim_tz::set_settings(s); }

// Does without on_chip, which runs scm_init and clears the call log and would so hide the probe.
TEST(Scm, OnlyTheFirstCallProbes) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    // The client's state outlives a simulated chip; a convention stored by an earlier test would
    // suppress the probe.
    scm_testing_forget();
    zv_test::run_in_kernel([] {
        kernel_boot_test::memory_map_up(kImageEnd);
        EXPECT_EQ(scm_convention_get(), SCM_CONVENTION_UNKNOWN);
        EXPECT_EQ(scm_init(), 0);
        EXPECT_EQ(scm_convention_get(), SCM_CONVENTION_ARMV8_32);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(scm_armv8_is_available(), 1);
            EXPECT_EQ(scm_io_read(sim_tz::kDloadRegister), 0u);
        }
        // scm_init, the explicit queries and the availability check inside each read all asked;
        // only one question reached the secure world.
        EXPECT_EQ(sim_tz::probes(), 1u);
        // The probe is the fast 32-bit query for itself.
        const std::vector<sim_tz::Call> probe = calls_of(0x82000601);
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_EQ(probe[0].param_info, 1u);
        EXPECT_EQ(probe[0].args[0], 0x82000601u);
        // The 64-bit form of the query, with bit 30 set, does not go out because probe64 answers 0
        // by itself.
        EXPECT_TRUE(calls_of(0xC2000601).empty());
    });
}

TEST(Scm, BusyAnswersRetryEvery30MsAndGiveUpAfter68Attempts) {
    on_chip([] {
        sim_tz::Settings s;
        s.busy_answers = 1000;
        set(s);
        scm_call_args a{};
        a.param_info = 2;
        a.args[0] = sim_tz::kDloadRegister;
        a.args[1] = 0x10;
        const uint64_t start = sim_clock_now();
        EXPECT_EQ(scm_call2(0x02000502, &a), SCM_EBUSY);
        const uint64_t took = sim_clock_now() - start;
        EXPECT_EQ(calls_of(0x02000502).size(), 68u);
        // 68 attempts have 67 waits between them: at least 2010 ms, and below 2680 ms to leave
        // room for late wake-ups.
        EXPECT_GE(took, 67 * 30 * kMs);
        EXPECT_LT(took, 67 * 40 * kMs);
        // A busy answer performs no write, so the register keeps its 0.
        EXPECT_EQ(sim_tz::dload_register(), 0u);
        // Three busy answers, then the call goes through.
        s.busy_answers = 3;
        set(s);
        sim_tz::clear_calls();
        EXPECT_EQ(scm_call2(0x02000502, &a), 0);
        EXPECT_EQ(calls_of(0x02000502).size(), 4u);
        EXPECT_EQ(sim_tz::dload_register(), 0x10u);
        // A fast call is never retried.
        s.busy_answers = 0;
        // Refusing the call with -12 imitates a lasting busy answer, which scm_call2 would retry.
        // The id is given without the fast bit, yet it also matches the fast call, logged as
        // 0x82000501.
        s.refused_call = 0x02000501;
        s.refused_status = -12;
        set(s);
        sim_tz::clear_calls();
        scm_call_args r{};
        r.param_info = 1;
        r.args[0] = sim_tz::kDloadRegister;
        EXPECT_EQ(scm_call2_atomic(0x02000501, &r), SCM_EBUSY);
        EXPECT_EQ(calls_of(0x82000501).size(), 1u);
    });
}

// The first three statuses are translated by map_status, the others come back unchanged. A raw -55
// is returned after one attempt, since the retry looks for -12.
TEST(Scm, SecureWorldResultsAreMapped) {
    struct Case {
        int32_t secure, seen;
    } cases[] = {{-2, -16}, {-3, -18}, {-5, -15}, {-55, -55}, {-7, -7}, {-1, -1}};
    on_chip([&] {
        for (const Case &c : cases) {
            sim_tz::Settings s;
            s.refused_call = 0x02000501;
            s.refused_status = c.secure;
            set(s);
            scm_call_args a{};
            a.param_info = 1;
            a.args[0] = sim_tz::kDloadRegister;
            EXPECT_EQ(scm_call2(0x02000501, &a), c.seen) << c.secure;
            EXPECT_EQ(scm_call2_atomic(0x02000501, &a), c.seen) << c.secure;
        }
        // The null check sits after the convention check, so -16 needs a chip with register-based
        // calls.
        EXPECT_EQ(scm_call2(0x02000501, nullptr), SCM_EBADARG);
    });
}

TEST(Scm, SevenArgumentsTravelInA4KbRegion) {
    on_chip([] {
        scm_call_args a{};
        a.param_info = 7;
        for (uint32_t n = 0; n < 7; ++n) a.args[n] = 0x100 + n;
        // The set-boot-address call takes any arguments.
        EXPECT_EQ(scm_call2(0x02000111, &a), 0);
        const std::vector<sim_tz::Call> c = calls_of(0x02000111);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].arg_count, 7u);
        // Arguments 0 to 2 came in registers and 3 to 6 from region offsets 0, 4, 8 and 12.
        for (uint32_t n = 0; n < 7; ++n) EXPECT_EQ(c[0].args[n], 0x100 + n) << n;
        const uint32_t region = c[0].extra_region;
        EXPECT_NE(region, 0u);
        EXPECT_EQ(region % 4096, 0u);
        // The region is given back: the next call gets a region again.
        zvrt_mem_region held = nullptr;
        // Looks the region up by its physical address alone; success would mean that register_call
        // had not deleted it.
        EXPECT_NE(zvrt_mem_region_query(&held, ZVRT_MEM_ADDR_NONE, region), ZVRT_EOK);
        // Four arguments travel in registers alone.
        a.param_info = 4;
        sim_tz::clear_calls();
        EXPECT_EQ(scm_call2(0x02000111, &a), 0);
        // Four is the largest count without a region: the fourth value goes in the last register.
        EXPECT_EQ(calls_of(0x02000111)[0].extra_region, 0u);
        EXPECT_EQ(calls_of(0x02000111)[0].args[3], 0x103u);
        // scm_boot_call_11: the argument, four words of ones, the value.
        sim_tz::clear_calls();
        EXPECT_EQ(scm_boot_call_11(4, 0x81280020), 0);
        const sim_tz::Call b = calls_of(0x82000111).at(0);
        EXPECT_EQ(b.arg_count, 6u);
        const uint32_t want[6] = {4, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x81280020};
        for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(b.args[n], want[n]) << n;
    });
}

TEST(Scm, BufferBasedCallsCheckTheirLengthsBeforeSending) {
    on_chip(
        [] {
            EXPECT_EQ(scm_armv8_is_available(), 0);
            uint8_t request[150] = {};
            uint8_t response[30] = {};
            // 28 + 150 + 30 reaches 200.
            EXPECT_EQ(scm_call(254, 3, request, 150, response, 30), SCM_ENOMEM);
            // The length check comes before the command is laid out, so nothing reaches the secure
            // world.
            EXPECT_TRUE(calls_of(1).empty());
            // 28 + 150 + 21 stays below.
            EXPECT_EQ(scm_call(254, 3, request, 150, response, 21), 0);
            // The total was 199, the longest command that passes.
            ASSERT_EQ(calls_of(1).size(), 1u);
            EXPECT_EQ(calls_of(1)[0].request.size(), 150u);
            // An unknown command fails with -1.
            EXPECT_EQ(scm_call(99, 1, request, 4, nullptr, 0), -1);
        },
        sim_tz::Convention::buffer_only);
}

TEST(Scm, TheBufferBasedCallIsRefusedWithTheRegisterConvention) {
    on_chip([] {
        uint32_t value = 0;
        // This -2 comes from the client itself before any buffer is touched, not from the secure
        // world.
        EXPECT_EQ(scm_call(254, 3, &value, 4, nullptr, 0), -2);
        EXPECT_TRUE(calls_of(1).empty());
    });
}

TEST(Scm, DownloadModeSetSendsZeroThenOneForMode2) {
    on_chip(
        [] {
            scm_dload_mode_set(2);
            EXPECT_EQ(scm_dload_mode_get(), 2u);
            const std::vector<sim_tz::Call> c = calls_of(1);
            ASSERT_EQ(c.size(), 2u);
            for (const sim_tz::Call &x : c) {
                EXPECT_EQ(x.service, 254u);
                EXPECT_EQ(x.command, 3u);
            }
            EXPECT_EQ(c[0].request, (std::vector<uint8_t>{0, 0, 0, 0}));
            // The value 1 as a little-endian 32-bit word.
            EXPECT_EQ(c[1].request, (std::vector<uint8_t>{1, 0, 0, 0}));
            // Mode 1 sends the first call only; an unknown mode is not kept.
            sim_tz::clear_calls();
            scm_dload_mode_set(1);
            scm_dload_mode_set(7);
            // One call for mode 1 and one for mode 7, which sends its 0 before the range check.
            EXPECT_EQ(calls_of(1).size(), 2u);
            EXPECT_EQ(scm_dload_mode_get(), 1u);
        },
        sim_tz::Convention::buffer_only);
}

TEST(Scm, TheMagicGoesToTheSecureRegisterInEitherConvention) {
    // Each convention writes the register through a different secure call, and both must land in
    // the same place.
    for (sim_tz::Convention c : {sim_tz::Convention::register_based, sim_tz::Convention::buffer_only}) {
        on_chip(
            [] {
                dloadwritemagic();
                EXPECT_EQ(sim_tz::dload_register(), 0x10u);
                EXPECT_EQ(scm_io_read(sim_tz::kDloadRegister), 0x10u);
                dload_clear_magic();
                EXPECT_EQ(sim_tz::dload_register(), 0u);
                dload_write_magic_atomic();
                EXPECT_EQ(scm_io_read_atomic(sim_tz::kDloadRegister), 0x10u);
                dload_clear_magic_yielding();
                EXPECT_EQ(sim_tz::dload_register(), 0u);
                // A nonzero preference first, so that the 0 read back shows the clear took effect.
                scm_dload_mode_set(1);
                scm_dload_mode_clear();
                EXPECT_EQ(scm_dload_mode_get(), 0u);
            },
            c);
    }
}

// The refusal -3 reaches magic_write as -18, and any nonzero result is fatal there. EXPECT_EXIT
// runs the body in a child process, so the reset exit leaves the other tests alone.
TEST(ScmDeathTest, AFailedMagicWriteIsFatal) {
    EXPECT_EXIT(on_chip([] {
                    sim_tz::Settings s;
                    s.refused_call = 0x02000502;
                    s.refused_status = -3;
                    set(s);
                    dloadwritemagic();
                }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "Error Fatal");
}

TEST(Scm, BootCall9InBothConventions) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    on_chip([&] {
        // The eight bytes do not appear in the call: the register form sends 1 and 0 whatever they
        // hold.
        EXPECT_EQ(scm_boot_call_9(bytes), 0);
        const sim_tz::Call c = calls_of(0x82000109).at(0);
        EXPECT_EQ(c.args[0], 1u);
        EXPECT_EQ(c.args[1], 0u);
    });
    on_chip(
        [&] {
            // The locked form takes the mutex and sends 0x409, which splits into service 1 and
            // command 9.
            EXPECT_EQ(scm_boot_call_9_locked(bytes), 0);
            const sim_tz::Call c = calls_of(1).at(0);
            EXPECT_EQ(c.service, 1u);
            EXPECT_EQ(c.command, 9u);
            EXPECT_EQ(c.request, std::vector<uint8_t>(bytes, bytes + 8));
        },
        sim_tz::Convention::buffer_only);
}

}  // namespace
