/*
 * Starts the framework, shuts it down through the "ssr:shutdown" event and checks the termination
 * run: group order, missing acknowledgements, the time left for functions, and the bail-out. Tasks
 * register during start-up and write "t" and their group when notified, while termination
 * functions write "tf" and theirs, so one trace shows both phases of each group. The observer
 * changes timeouts before it requests the shutdown, since the run reads them when it starts its
 * timers.
 */
#include <gtest/gtest.h>

#include "rcinit_test_util.h"
#include "sim_chip.h"

namespace {

using namespace rcinit_test;
using rcinit_internal::state;
using testing::ExitedWithCode;

constexpr uint32_t kMyBit = 0x100;

// Waits on a signal that nobody sets. A task parked here never leaves term_task, so the signal on
// its stack, whose address was registered, stays valid.
[[noreturn]] void park() {
    zvrt_signal never;
    zvrt_signal_init_default(&never);
    for (;;) zvrt_signal_wait(&never, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

// A task that registers for a termination group, and on notice either
// acknowledges or never does.
[[noreturn]] void term_task(uint32_t group, bool acknowledges) {
    zvrt_signal sig;
    zvrt_signal_init_default(&sig);
    const rcevt_sigex sx = {&sig, kMyBit};
    // Registering comes before the handshake. Start-up cannot pass this task's group until then,
    // so a shutdown requested after wait_startup finds the registration in place.
    rcinit_register_term_group(group, RCEVT_SIGEX_TYPE_SIGZVRT, &sx);
    rcinit_task_handshake();
    zvrt_signal_wait(&sig, kMyBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    g_trace += "t" + std::to_string(group) + (acknowledges ? " " : "-silent ");
    if (acknowledges) rcinit_handshake_term();
    park();
}
void acker3(uint32_t) { term_task(3, true); }
void silent5(uint32_t) { term_task(5, false); }

template <int G>
void termfn() {
    g_trace += "tf" + std::to_string(G) + " ";
    // Group 5 has used up its time when this runs, so the work shows that functions without a
    // budget may still take long.
    if (G == 5) sim_clock_consume(19200 * 100);   // 100 ms of work
}

void register_termfns() {
    rcinit_register_term_cb(0, termfn<0>);
    rcinit_register_term_cb(1, termfn<1>);
    rcinit_register_term_cb(2, termfn<2>);
    rcinit_register_term_cb(3, termfn<3>);
    rcinit_register_term_cb(4, termfn<4>);
    rcinit_register_term_cb(5, termfn<5>);
    rcinit_register_term_cb(6, termfn<6>);
    rcinit_register_termfn(termfn<7>);
    rcinit_register_term_cb(6, termfn<6>);   // once is enough
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// The numbers here are start-up groups 1 and 2; the tasks register for termination groups 3 and 5,
// as their names say.
void table_with_term_tasks(TestTable &t) {
    t.task("acker3", 1, 100, acker3);
    t.task("silent5", 2, 100, silent5);
}

// Returns only when "ssr:ack" has been signalled, so the checks after it see the finished run.
void shutdown_and_wait() {
    rcevt_signal_by_name("ssr:shutdown");
    rcevt_wait_by_name("ssr:ack");
}

TEST(RcinitTermTest, GroupsTerminate7DownTo0AndAMissingAcknowledgementCostsOnlyItsGroup) {
    TestTable t;
    table_with_term_tasks(t);
    uint32_t ticks = 0;
    boot(t, [&] {
        wait_startup();
        register_termfns();
        const uint32_t start = tx_time_get();
        shutdown_and_wait();
        ticks = tx_time_get() - start;
        EXPECT_EQ(state(), 254u);
        EXPECT_EQ(rcinit_current_group(), RCINIT_GROUP_NONE);
        // No group is current any more, so this must only be logged as discarded, with group 8.
        rcinit_handshake_term();   // after the run
    });
    // Group 5 waits its 250 ms for the silent task, then runs its functions
    // with no budget left, and that is not an error.
    EXPECT_EQ(g_trace, "tf7 tf6 t5-silent tf5 tf4 t3 tf3 tf2 tf1 tf0 ");
    // The lower bound is the 250 ms of group 5, 25 ticks. The upper one, a second, shows that the
    // other groups do not sit out their times; group 7 alone has 500 ticks.
    EXPECT_GE(ticks, 25u);
    EXPECT_LT(ticks, 100u);
    EXPECT_TRUE(logged("register group 3 task_hash " + hex(rcinit_name_hash("acker3")) +
                       " task_name acker3"));
    EXPECT_TRUE(logged("group timer expire missing handshake group 5 task_hash " +
                       hex(rcinit_name_hash("silent5")) + " task_name silent5"));
    EXPECT_TRUE(logged("termfn processing registrants 1 group 5 remaining group timeout 0"));
    EXPECT_TRUE(logged("handshake count 1/1 group 3"));
    // Without registrants the wait is skipped, which is why the whole 5000 ms remain in the next
    // line.
    EXPECT_TRUE(logged("terminate begin registrants 0 group 7"));
    EXPECT_TRUE(logged("termfn processing registrants 1 group 7 remaining group timeout 5000"));
    EXPECT_TRUE(logged("terminate end group 0"));
    EXPECT_TRUE(logged("handshake discarded group 8 task_hash " + hex(rcinit_name_hash("observer")) +
                       " task_name observer"));
    EXPECT_LT(position("termination requested state 11"), position("terminate end group 7"));
}

void registers_termfn() { rcinit_register_termfn(termfn<7>); }

// The init function runs on "rcinit_worker", which the test table lists as a task, so the caller
// has a record and no error is logged.
TEST(RcinitTermTest, AnInitFunctionRegistersItsTermfnAsTheFrameworksWorkerWithoutAnError) {
    TestTable t;
    t.init("registers_termfn", 1, registers_termfn);
    boot(t, [&] {
        wait_startup();
        shutdown_and_wait();
    });
    EXPECT_EQ(g_trace, "tf7 ");
    EXPECT_TRUE(logged("register termfn group 7 task_hash " + hex(rcinit_name_hash("rcinit_worker")) +
                       " task_name rcinit_worker"));
    EXPECT_FALSE(logged("not started from rcinit framework"));
}

TEST(RcinitTermTest, TheBailoutTimerSkipsToGroup0) {
    TestTable t;
    table_with_term_tasks(t);
    boot(t, [] {
        wait_startup();
        register_termfns();
        // With its own timer off, group 5 can only be ended by the bail-out, as its task stays
        // silent.
        EXPECT_EQ(rcinit_term_timeout_group_set(5, 0), 250u);   // wait for every acknowledgement
        EXPECT_EQ(rcinit_term_timeout_set(1000), 8500u);
        EXPECT_EQ(rcinit_term_timeout_group_set(8, 7), 0u);      // ignored
        shutdown_and_wait();
    });
    // After the bail-out only group 0's functions run: tf5 to tf1 are missing, and acker3 is never
    // notified.
    EXPECT_EQ(g_trace, "tf7 tf6 t5-silent tf0 ");
    EXPECT_TRUE(logged("bailout timer set 1000"));
    EXPECT_TRUE(logged("bailout timer termfn processing group 5"));
    EXPECT_TRUE(logged("bailout timer expire group 5"));
    EXPECT_FALSE(logged("terminate begin registrants 0 group 4"));
}

// The fatal error carries the group that was being waited for, 5, and not group 0, whose functions
// ran last.
TEST(RcinitTermDeathTest, TheBailoutIsFatalWhenSoConfigured) {
    EXPECT_EXIT(
        {
            TestTable t;
            table_with_term_tasks(t);
            boot(t, [] {
                wait_startup();
                rcinit_term_timeout_group_set(5, 0);
                rcinit_term_timeout_set(500);
                rcinit_term_err_fatal_set(1);
                shutdown_and_wait();
            });
        },
        ExitedWithCode(SIM_EXIT_RESET), "rcinit_zvrt_term:507:Error Fatal, parameters: 5 0 0");
}

}  // namespace
