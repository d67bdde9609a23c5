// SMSM against the modem's far side in this process: the modem publishes its
// entry and watches this processor's through the same shared items.
#include "smsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_shm.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smsm_internal.h"

namespace {

using smem_test::Chip;
using testing::ExitedWithCode;
using Report = std::tuple<uint32_t, uint32_t, uint32_t>;   // entry, old, new

// The tests expect the modem's entry to read this after start-up, with bits 0, 3 and 27 set. Later
// expectations add bits to it: with 0x40 and 0x2 it becomes 0x0800004B.
constexpr uint32_t kModemBoot = 0x08000009u;
constexpr uint32_t kLineToModem = 13;   // target 2, kind 1

// Keeps reports in the order they arrive, with a semaphore put for each one, so a test can wait
// for callbacks. Its address is the callback data, so it must stay in place for as long as a
// report can still come.
struct Recorder {
    std::vector<Report> reports;
    TX_SEMAPHORE sem;
    Recorder() { tx_semaphore_create(&sem, "reports", 0); }
    ~Recorder() { tx_semaphore_delete(&sem); }
    static void cb(uint32_t entry, uint32_t old_state, uint32_t new_state, void *data) {
        auto *self = static_cast<Recorder *>(data);
        self->reports.emplace_back(entry, old_state, new_state);
        // Put only after the report is stored, so a waiter that wakes finds it in the vector.
        tx_semaphore_put(&self->sem);
    }
    // Waits on the total number of reports, not on the semaphore's count: wait(3) after wait(2)
    // needs just one more, and a count left over costs only an extra turn of the loop. A failed
    // ASSERT_EQ leaves this helper, not the test that called it.
    void wait(size_t n) {
        while (reports.size() < n) ASSERT_EQ(tx_semaphore_get(&sem, TX_WAIT_FOREVER), TX_SUCCESS);
    }
};

// Does nothing when called. Its address is what the registration tests match on.
void other_cb(uint32_t, uint32_t, uint32_t, void *) {}

// SMSM up on a fresh chip whose modem booted.
smem_test::Options with_smsm() {
    smem_test::Options o;
    o.teardown = smsm::reset;
    return o;
}

// The reset comes first because SMSM's state is global to the process, and smem_init must come
// before SMSM uses the shared items. The closing sync collects the interrupt that smsm_init
// raises, so a later sync in the body returns only the lines that the body itself caused.
void run(const std::function<void(Chip &)> &body) {
    smem_test::run(with_smsm(), [&](Chip &chip) {
        smsm::reset();
        smem_init();
        smsm_init();
        chip.sync_with_modem();
        body(chip);
    });
}

// Item 333 as a flat table of words, four hosts to an entry: the mask of host h for entry e is at
// e * 4 + h.
volatile uint32_t *masks() { return static_cast<volatile uint32_t *>(smem_get_addr(333, nullptr)); }

// Does not go through run, whose own sync would use up the start-up interrupt that is checked
// here.
TEST(SmsmStartUp, PublishesThisProcessorAndTellsTheModem) {
    smem_test::run(with_smsm(), [](Chip &chip) {
        smsm::reset();
        smsm_init();
        EXPECT_EQ(smsm_state_get(SMSM_APPS_STATE), 0x08000001u);
        EXPECT_EQ(smsm_state_get(SMSM_MODEM_STATE), kModemBoot);
        EXPECT_EQ(smsm_state_get_cached(SMSM_MODEM_STATE), kModemBoot);
        // The modem watches every bit of entry 0: it was rung and saw it.
        EXPECT_EQ(chip.sync_with_modem(), std::vector<uint32_t>{kLineToModem});
        EXPECT_EQ(chip.modem->smsm_entry(SMSM_APPS_STATE), 0x08000001u);
        // Column 0 holds the bits this processor asks to hear about. No callback is registered
        // yet, so it is zero for all eight entries.
        for (uint32_t e = 0; e < 8; ++e) EXPECT_EQ(chip.modem->smsm_mask(e, 0), 0u) << e;
        auto *version = static_cast<uint32_t *>(smem_get_addr(109, nullptr));
        EXPECT_EQ(version[8], 1u);
        // The argument and the result number things differently: 1 maps to 0 and 0 maps to 1, so
        // one cannot stand in for the other.
        EXPECT_EQ(smsm_get_host(1), 0u);
        EXPECT_EQ(smsm_get_host(0), 1u);
        // Up once: a second start changes nothing.
        smsm_state_set(SMSM_APPS_STATE, SMSM_SMD_UP);
        // Bit 3 was set just before. Were the entry published afresh, it would read 0x08000001
        // again.
        smsm_init();
        EXPECT_EQ(smsm_state_get(SMSM_APPS_STATE), 0x08000009u);
    });
}

// The bit that changes is 0x8 in each row. A modem mask of 0x8 covers it and rings the line; 0x100
// & 0x8 is 0, so that row expects no line. Every row gets a fresh chip through run.
TEST(SmsmStateSet, InterruptsExactlyTheHostsWhoseMaskCoversTheChange) {
    struct Row {
        uint32_t modem_mask, host2_mask, host3_mask;
        std::vector<uint32_t> lines;
    } rows[] = {
        {0x8, 0, 0, {kLineToModem}},
        {0xFFFFFFFF, 0, 0, {kLineToModem}},
        {0x100, 0, 0, {}},
        {0, 0, 0, {}},
        {0, 0x8, 0x8, {}},   // hosts 2 and 3 are not wired to this processor
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.modem_mask);
        run([&](Chip &chip) {
            Recorder local;
            ASSERT_EQ(smsm_cb_register(SMSM_APPS_STATE, SMSM_SMD_UP, Recorder::cb, &local), 1u);
            chip.modem->smsm_watch(SMSM_APPS_STATE, r.modem_mask);
            masks()[0 * 4 + 2] = r.host2_mask;
            masks()[0 * 4 + 3] = r.host3_mask;
            smsm_state_set(SMSM_APPS_STATE, 8);
            EXPECT_EQ(smsm_state_get(SMSM_APPS_STATE), 0x08000009u);
            EXPECT_EQ(chip.sync_with_modem(), r.lines);
            // There is no wait: a report about this processor's own entry must have been made by
            // now.
            ASSERT_EQ(local.reports.size(), 1u);
            // The callback gets both whole states, not just the changed bits; their difference,
            // 0x1 ^ 0x9, is the registered bit 0x8.
            EXPECT_EQ(local.reports[0], Report(0, 0x08000001u, 0x08000009u));
            // No change, no interrupt and no report.
            smsm_state_set(SMSM_APPS_STATE, 8);
            EXPECT_EQ(chip.sync_with_modem(), std::vector<uint32_t>{});
            EXPECT_EQ(local.reports.size(), 1u);
        });
    }
}

// Registering returns 1 for a new callback and data pair and 2 when the bits join an existing one.
// Deregistering returns 1 when the record still has bits left, 2 when its last bit went and 0 when
// nothing matched.
TEST(SmsmCallbacks, SameCallbackAndDataMergeAndTheModemSeesTheMask) {
    run([](Chip &chip) {
        int a = 0, b = 0;
        EXPECT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0x2, other_cb, &a), 1u);
        EXPECT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0x800, other_cb, &a), 2u);
        // The published mask is the union of what the records ask for: 0x2 | 0x800 here, and 0x803
        // once the record for b adds 0x1.
        EXPECT_EQ(chip.modem->smsm_mask(SMSM_MODEM_STATE, 0), 0x802u);
        EXPECT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0x1, other_cb, &b), 1u);   // other data
        EXPECT_EQ(chip.modem->smsm_mask(SMSM_MODEM_STATE, 0), 0x803u);
        // Deregistering takes no data pointer. Only the record for a holds 0x2, so that record
        // shrinks to 0x800 and the one for b keeps 0x1.
        EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0x2, other_cb), 1u);
        EXPECT_EQ(chip.modem->smsm_mask(SMSM_MODEM_STATE, 0), 0x801u);
        EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0x800, other_cb), 2u);
        EXPECT_EQ(chip.modem->smsm_mask(SMSM_MODEM_STATE, 0), 0x1u);
        EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0x1, other_cb), 2u);
        EXPECT_EQ(smsm_cb_deregister(SMSM_MODEM_STATE, 0x1, other_cb), 0u);
        EXPECT_EQ(chip.modem->smsm_mask(SMSM_MODEM_STATE, 0), 0u);
    });
}

TEST(SmsmCallbacks, ModemRaisingTwoBitsGivesTheErrorBitOnItsOwnFirst) {
    run([](Chip &chip) {
        Recorder r;
        ASSERT_EQ(smsm_cb_register(SMSM_MODEM_STATE, 0xFFFFFFFF, Recorder::cb, &r), 1u);
        // One write by the modem, yet two reports are expected. The first new state, with 0x40
        // alone added, is an in-between value, and it is the old state of the second report, so
        // the chain has no gap.
        chip.modem->smsm_modify(0, SMSM_IN_ERROR | 0x2);
        r.wait(2);
        EXPECT_EQ(r.reports[0], Report(1, kModemBoot, kModemBoot | 0x40));
        EXPECT_EQ(r.reports[1], Report(1, kModemBoot | 0x40, kModemBoot | 0x42));
        // The line again without a change reports nothing; the next change
        // is the only new report.
        sim_irq_pulse(58);
        // The first argument clears bits and the second sets them. Had the bare pulse made a
        // report, it would stand third in the list or push the size past 3.
        chip.modem->smsm_modify(0x2, 0);
        r.wait(3);
        ASSERT_EQ(r.reports.size(), 3u);
        EXPECT_EQ(r.reports[2], Report(1, kModemBoot | 0x42, kModemBoot | 0x40));
        EXPECT_EQ(smsm_state_get_cached(SMSM_MODEM_STATE), kModemBoot | 0x40);
    });
}

// The callback calls smsm_state_set while SMSM is still delivering to it, so delivery must allow
// that call.
TEST(SmsmCallbacks, ACallbackMayChangeThisProcessorsEntry) {
    run([](Chip &chip) {
        // Static because the lambda is passed as a plain function pointer and so cannot capture a
        // local.
        static TX_SEMAPHORE done;
        tx_semaphore_create(&done, "done", 0);
        auto answer = [](uint32_t, uint32_t, uint32_t new_state, void *) {
            if (new_state & SMSM_MUX_POWER_REQUEST) smsm_state_set(SMSM_APPS_STATE, SMSM_MUX_POWER_ACK);
            // Put after the answer is set, so the test's checks start only once this processor's
            // entry has changed.
            tx_semaphore_put(&done);
        };
        ASSERT_EQ(smsm_cb_register(SMSM_MODEM_STATE, SMSM_MUX_POWER_REQUEST, answer, nullptr), 1u);
        chip.modem->smsm_modify(0, SMSM_MUX_POWER_REQUEST);
        ASSERT_EQ(tx_semaphore_get(&done, TX_WAIT_FOREVER), TX_SUCCESS);
        EXPECT_EQ(chip.sync_with_modem(), std::vector<uint32_t>{kLineToModem});
        EXPECT_EQ(chip.modem->smsm_entry(SMSM_APPS_STATE), 0x08000801u);
        tx_semaphore_delete(&done);
    });
}

TEST(SmsmErrorPath, SetsTheErrorBitWithoutLocalCallbacks) {
    run([](Chip &chip) {
        Recorder local;
        // Every bit is watched, so an empty list at the end means that the callbacks were skipped,
        // not that the mask missed the change.
        ASSERT_EQ(smsm_cb_register(SMSM_APPS_STATE, 0xFFFFFFFF, Recorder::cb, &local), 1u);
        smsm_state_set_on_error(SMSM_STARTED);
        // Bit 0 goes and 0x40 comes in the same call: 0x08000001 becomes 0x08000040.
        EXPECT_EQ(smsm_state_get(SMSM_APPS_STATE), 0x08000040u);
        EXPECT_EQ(chip.sync_with_modem(), std::vector<uint32_t>{kLineToModem});
        EXPECT_EQ(chip.modem->smsm_entry(SMSM_APPS_STATE), 0x08000040u);
        EXPECT_TRUE(local.reports.empty());
    });
}

// EXPECT_EXIT runs each statement in a child process, so neither the fatal exit nor the state it
// leaves reaches the other cases. The cases are setting the modem's entry, reading entry 8 when
// the last is 7, and reading before smsm_init.
TEST(SmsmDeathTest, MisuseIsFatal) {
    EXPECT_EXIT(run([](Chip &) { smsm_state_set(SMSM_MODEM_STATE, 0x8); }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: smsm.c:");
    EXPECT_EXIT(run([](Chip &) { smsm_state_get(8); }), ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: smsm.c:");
    EXPECT_EXIT(smem_test::run([](Chip &) {
                    smsm::reset();
                    smsm_state_get(0);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: smsm.c:");
    // A size record the layouts cannot hold.
    EXPECT_EXIT(smem_test::run([](Chip &) {
                    smsm::reset();
                    auto *size = static_cast<uint32_t *>(smem_get_addr(419, nullptr));
                    // Word 0 is the host count. It has to be changed before smsm_init, which reads
                    // the record.
                    size[0] = 17;
                    smsm_init();
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: smsm.c:");
}

// A modem that writes an entry count whose item sizes pass 32 bits, with
// the small items those sizes would wrap to: 4 hosts and 0x40000002 entries
// give 8 and 32 bytes in 32 bits, while the first eight entries' words need
// 32 and 128. SMSM stops before it writes any word: when the chip resets,
// every byte of shared memory is as it was before smsm_init.
std::vector<uint8_t> g_before;

// Runs as the chip's reset hook in the child process, so it prints its verdict to stderr, where
// the parent can match it, instead of using an assertion.
void compare_shared_memory() {
    const auto *now = static_cast<const uint8_t *>(sim_phys_to_virt(SIM_SMEM_BASE));
    const bool same = std::equal(g_before.begin(), g_before.end(), now);
    fprintf(stderr, same ? "shared memory unchanged\n" : "shared memory written\n");
}

TEST(SmsmDeathTest, AnEntryCountWhoseItemSizesWrapIsFatalBeforeAnyWordIsWritten) {
    smem_test::Options o = with_smsm();
    // With no modem booted, the test can allocate the items itself, at the sizes it needs.
    o.boot_modem = false;
    EXPECT_EXIT(smem_test::run(o,
                               [](Chip &chip) {
                                   smsm::reset();
                                   auto *size = static_cast<uint32_t *>(chip.modem->alloc_legacy(419, 16));
                                   ASSERT_NE(size, nullptr);
                                   size[0] = 4;
                                   // Each word is 4 bytes: 0x40000002 * 4 is 0x100000008, which
                                   // keeps only 8 in 32 bits, and four times that is 0x400000020,
                                   // which keeps 0x20. The items allocated below have just these
                                   // cut sizes.
                                   size[1] = 0x40000002u;
                                   ASSERT_NE(chip.modem->alloc_legacy(85, 8), nullptr);
                                   ASSERT_NE(chip.modem->alloc_legacy(333, 32), nullptr);
                                   ASSERT_NE(chip.modem->alloc_legacy(109, 128), nullptr);
                                   smem_init();
                                   const auto *block = static_cast<const uint8_t *>(sim_phys_to_virt(SIM_SMEM_BASE));
                                   // Copied after smem_init, so whatever that call writes is not
                                   // taken for a write by smsm_init.
                                   g_before.assign(block, block + SIM_SMEM_SIZE);
                                   sim_chip_set_reset_hook(compare_shared_memory);
                                   smsm_init();
                                   // Reached only if smsm_init returns; the expected reset message
                                   // is then missing and the test fails.
                                   std::exit(0);
                               }),
                ExitedWithCode(SIM_EXIT_RESET), "shared memory unchanged\nchip reset: fatal error: smsm.c:");
}

}  // namespace
