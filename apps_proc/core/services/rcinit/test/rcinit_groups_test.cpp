/*
 * Boots the framework over small start-up tables in a virtual-time kernel and checks the order of
 * init functions and tasks, the handshakes that hold a group, and the spawning of declared tasks.
 * The table's functions append to g_trace, while the observer passed to boot checks live state
 * from its own thread. Once boot has returned, the tests compare the whole trace and the collected
 * log lines. Cases that end in a fatal error run inside EXPECT_EXIT, since they end the process.
 */
#include <gtest/gtest.h>

#include "rcinit_test_util.h"
#include "sim_chip.h"

namespace {

using namespace rcinit_test;
using rcinit_internal::g_rcinit;
using rcinit_internal::state;
using testing::ExitedWithCode;

// Init functions and tasks that leave their name in the trace. A task marks
// itself as ready (":") and released ("!") around its handshake.
#define TRACE_INIT(fn) \
    void fn() { g_trace += #fn " "; }
// The text between ":" and "!" in a trace is what ran while the framework held the task in its
// handshake.
#define TRACE_TASK(fn)              \
    void fn(uint32_t) {             \
        g_trace += #fn ": ";        \
        rcinit_task_handshake();    \
        g_trace += #fn "! ";        \
    }
TRACE_INIT(init_a)
TRACE_INIT(init_b)
TRACE_INIT(init_c)
TRACE_INIT(init_late)
TRACE_TASK(task_x)
TRACE_TASK(task_y)
TRACE_TASK(task_z)

void task_never_ready(uint32_t) {
    g_trace += "never ";
    // Far longer than the observer's 60 seconds, so the handshake is never reached within the
    // test.
    zvrt_thread_sleep_ticks(0xFFFFFFFE);
}

// Lower numbers run first: task_z (80) is ready before task_y (90) although the table lists task_y
// first, and the three tasks go on in the order 80, 90, 100.
TEST(RcinitGroupsTest, GroupsRunInOrderAndEachWaitsForItsTasks) {
    TestTable t;
    t.init("init_a", 0, init_a);
    t.init("init_b", 0, init_b);
    t.task("task_x", 0, 100, task_x);
    t.init("init_c", 1, init_c);
    t.task("task_y", 2, 90, task_y);
    t.task("task_z", 2, 80, task_z);
    t.init("nothing", 3, nullptr);   // no entry: skipped
    t.init("init_late", 7, init_late);
    boot(t, [] {
        wait_startup();
        EXPECT_EQ(state(), 10u);   // waiting for shutdown
        EXPECT_EQ(rcinit_current_group(), RCINIT_GROUP_NONE);
    });
    // Every task of a group is ready before anything of the next group runs;
    // released tasks go on, by priority, when the framework threads wait.
    EXPECT_EQ(g_trace,
              "init_a init_b task_x: init_c task_z: task_y: init_late task_z! task_y! task_x! ");
    size_t last = 0;
    for (uint32_t g = 0; g < 8; ++g) {
        // position gives the number of lines when the text is missing, so the assertion below
        // catches a group that never began, and the comparison with last catches one out of order.
        const size_t at = position("initialization begins group " + std::to_string(g));
        ASSERT_LT(at, g_lines.size()) << g;
        EXPECT_GE(at, last) << g;
        last = at;
    }
    EXPECT_TRUE(logged("initialization ends state 255"));
    EXPECT_TRUE(logged("function enter group 0 func_hash " + [] {
        char h[16];
        snprintf(h, sizeof h, "%x", rcinit_name_hash("init_b"));
        return std::string(h);
    }() + " func_name init_b"));
}

TEST(RcinitGroupsTest, ATaskThatNeverHandshakesHoldsStartUp) {
    TestTable t;
    t.task("task_x", 3, 100, task_x);
    t.task("slow", 3, 100, task_never_ready);
    t.init("init_late", 4, init_late);
    boot(t, [] {
        // Virtual time, so the minute costs no real waiting. It shows that start-up does not give
        // up on the group by itself in that span.
        sleep_ms(60000);
        EXPECT_EQ(rcinit_current_group(), 3u);
        EXPECT_EQ(state(), 8u);
        EXPECT_EQ(rcevt_get_count_by_name("initgroups"), 0u);
    });
    EXPECT_EQ(g_trace, "task_x: never ");   // task_x is held in its handshake
    EXPECT_TRUE(logged("initialization begins group 3"));
    EXPECT_FALSE(logged("initialization begins group 4"));
}

// Init functions take no arguments, so the record to spawn reaches them through this variable.
const rcinit_info *g_declared;

void spawned_body(uint32_t) {
    g_trace += "spawned: ";
    rcinit_task_handshake();
    g_trace += "spawned! ";
}

// The two marks around the call show what the new task does before the spawn returns.
void init_spawner() {
    g_trace += "spawner ";
    rcinit_spawn_declared_task(g_declared, spawned_body);
    g_trace += "spawner-back ";
}

TEST(RcinitGroupsTest, AnInitFunctionOfGroup0SpawnsADeclaredTask) {
    TestTable t;
    t.init("init_spawner", 0, init_spawner);
    g_declared = t.task("declared", 0, 150, nullptr);   // started by its component
    t.init("init_c", 1, init_c);
    boot(t, [] {
        wait_startup();
        // Nothing counted it in the group's handshakes: it was done already.
        EXPECT_EQ(rcevt_get_count_by_name("rci:define"), 0u);
    });
    // The spawner goes on once the task is ready.
    EXPECT_EQ(g_trace, "spawner spawned: spawner-back init_c spawned! ");
}

void init_bad_spawner() { rcinit_spawn_declared_task(g_declared, spawned_body); }

// The record is the same as in the passing case, without an entry of its own; only the group of
// the calling init function differs.
TEST(RcinitGroupsDeathTest, SpawningFromAGroup1InitFunctionIsFatal) {
    EXPECT_EXIT(
        {
            TestTable t;
            g_declared = t.task("declared", 0, 150, nullptr);
            t.init("init_bad_spawner", 1, init_bad_spawner);
            boot(t, [] { wait_startup(); });
        },
        ExitedWithCode(SIM_EXIT_RESET), "rcinit_init:398:Error Fatal");
}

// Here the caller is in group 0 as required, but the record already has task_x as its entry, and
// the same fatal error is expected.
TEST(RcinitGroupsDeathTest, SpawningARecordWithItsOwnEntryIsFatal) {
    EXPECT_EXIT(
        {
            TestTable t;
            t.init("init_bad_spawner", 0, init_bad_spawner);
            g_declared = t.task("declared", 0, 150, task_x);
            boot(t, [] { wait_startup(); });
        },
        ExitedWithCode(SIM_EXIT_RESET), "rcinit_init:398:Error Fatal");
}

// Hand-shakes once in its group and once more later, during group 2.
void task_twice(uint32_t) {
    // Returns when group 1 is released; the loop then polls once per tick until group 2 is
    // current.
    rcinit_task_handshake();
    while (rcinit_current_group() != 2) zvrt_thread_sleep_ticks(1);
    g_trace += "again ";
    rcinit_task_handshake();
    g_trace += "again-back ";
}

void task_late_ready(uint32_t) {
    // Holds group 2 open for 100 ticks, which is one second, so that the second handshake of
    // task_twice falls inside it.
    zvrt_thread_sleep_ticks(100);
    g_trace += "late: ";
    rcinit_task_handshake();
    g_trace += "late! ";
}

TEST(RcinitGroupsTest, ASecondHandshakeReleasesNothing) {
    TestTable t;
    t.task("twice", 1, 60, task_twice);
    t.task("late", 2, 100, task_late_ready);
    t.init("init_c", 3, init_c);
    boot(t, [] {
        wait_startup();
        uint32_t wrong = 0, repeat = 0;
        // Adds up every row with this name. The repeat came during group 2 from a task of group 1,
        // so it counts as a wrong group and not as a repeated acknowledgement.
        for (const auto &e : g_rcinit.start_tasks.entries) {
            if (std::strcmp(e.name, "twice") != 0) continue;
            wrong += e.wrong_group;
            repeat += e.repeat_acks;
        }
        EXPECT_EQ(wrong, 1u);
        EXPECT_EQ(repeat, 0u);
    });
    // Group 2 waits for "late" although "twice" hand-shook again meanwhile.
    EXPECT_EQ(g_trace, "again again-back late: init_c late! ");
    EXPECT_TRUE(logged("handshake repeated group 2 task_hash " + [] {
        char h[16];
        snprintf(h, sizeof h, "%x", rcinit_name_hash("twice"));
        return std::string(h);
    }() + " task_name twice"));
}

// The mark is set after the record is built and before boot reads it. If the task were still
// counted, group 2 would wait for a handshake that never comes and init_c in group 3 would not
// run.
TEST(RcinitGroupsTest, ATaskMarkedNeverStartedIsNeitherStartedNorCounted) {
    TestTable t;
    const rcinit_info *r = t.task("task_x", 2, 100, task_x);
    r->context->entry = RCINIT_TASK_NEVER;
    t.init("init_c", 3, init_c);
    boot(t, [] { wait_startup(); });
    EXPECT_EQ(g_trace, "init_c ");
}

// The observer is a plain thread without a record. Start-up is over by then, so the log shows
// group 8, the value for no group.
TEST(RcinitGroupsTest, HandshakesFromOutsideTheTableOnlyLog) {
    TestTable t;
    boot(t, [] {
        wait_startup();
        rcinit_task_handshake();   // the observer is not a task of the table
        EXPECT_EQ(rcinit_self(), nullptr);
    });
    char h[16];
    snprintf(h, sizeof h, "%x", rcinit_name_hash("observer"));
    EXPECT_TRUE(logged(std::string("TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE group 8 task_hash ") +
                       h + " task_name observer"));
}

}  // namespace
