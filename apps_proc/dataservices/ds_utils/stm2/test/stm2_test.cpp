// The state-machine engine on a small parent type with a child machine in
// one state: what each operation calls, in order, and what it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "hw_io.h"
#include "stm2.h"
#include "zv_kernel_test.h"

namespace {

using Strings = std::vector<std::string>;
// Parent and child callbacks append to this one log, so comparing it with a list checks the order
// of calls between the two machines as well as the calls themselves.
Strings g_log;
std::vector<int32_t> g_errors;
// 99 is none of the engine's result codes, so finding it here after a test would mean the nested
// call never ran.
int32_t g_nested = 99;
bool g_child_propagates = false;

std::string n(int32_t v) { return std::to_string(v); }

// Parent: IDLE, WORK (with a child machine), DONE.
enum : int32_t { IDLE, WORK, DONE, kParentStates };
// Input values need not be dense or ordered.
enum : int32_t { GO = 10, SAME = 20, KEEP = 30, PAST = 40, NEST = 50, OFF = 60, HOLE = 70, KID = 80 };

// kParentStatesMap takes the address of g_child, whose own initializer needs kChildPi further
// down, so the array has to be declared ahead of its definition.
extern stm2_state_machine g_parent[2];
extern stm2_state_machine g_child[1];

// State -1 asks for the name of the machine's current state. The expected "P0 entry WORK from 0"
// therefore also checks that the engine has already switched states when it calls entry; the old
// state is known only from prev.
void entry(stm2_state_machine *sm, stm2_state_t prev, void *) {
    g_log.push_back(std::string(stm2_get_name(sm)) + " entry " + stm2_get_state_name(sm, -1) +
                    " from " + n(prev));
}
// The current state must still be the one being left: going from IDLE to WORK has to log "P0 exit
// IDLE to 1".
void exit_(stm2_state_machine *sm, stm2_state_t next, void *) {
    g_log.push_back(std::string(stm2_get_name(sm)) + " exit " + stm2_get_state_name(sm, -1) +
                    " to " + n(next));
}
void sm_entry(stm2_state_machine *sm, void *) {
    g_log.push_back(std::string(stm2_get_name(sm)) + " machine entry");
}
void sm_exit(stm2_state_machine *sm, void *) {
    g_log.push_back(std::string(stm2_get_name(sm)) + " machine exit");
}
// The code goes into both lists: g_errors holds the codes alone, while g_log places the failure
// among the entry and exit calls. A test that compares g_log must count this line too.
void on_error(int32_t code, const char *file, uint32_t line, stm2_state_machine *sm) {
    EXPECT_STREQ(file, "stm2.cpp");
    EXPECT_GT(line, 0u);
    g_errors.push_back(code);
    g_log.push_back(std::string(stm2_get_name(sm)) + " error " + n(code));
}

stm2_state_t to_work(stm2_state_machine *, void *) { return WORK; }
stm2_state_t to_done(stm2_state_machine *, void *) { return DONE; }
// Answering with the current state counts as success but runs neither exit nor entry, so it does
// not re-enter the state.
stm2_state_t same(stm2_state_machine *sm, void *) { return stm2_get_current_state(sm); }
stm2_state_t keep(stm2_state_machine *, void *) { return STM2_STATE_NOCHANGE; }
// Valid states run from 0 to the count minus 1, so for the parent this returns 3, the smallest
// index out of range.
stm2_state_t past(stm2_state_machine *sm, void *) { return stm2_get_num_states(sm); }
stm2_state_t off(stm2_state_machine *, void *) { return STM2_STATE_DEACTIVATED; }
// Calls the engine again on the machine whose transition is still running. KEEP has a cell in
// IDLE, the state this runs from, so only the busy check can keep the inner call from succeeding.
stm2_state_t nest(stm2_state_machine *sm, void *) {
    g_nested = stm2_process_input(0, sm, stm2_get_instance_index(sm), KEEP, nullptr);
    return STM2_STATE_NOCHANGE;
}
// Logs the input and stays in the state. The flag is set to 7 rather than 1 so that a test can see
// it stored as 1.
stm2_state_t child_step(stm2_state_machine *sm, void *) {
    g_log.push_back(std::string(stm2_get_name(sm)) + " took " + stm2_get_input_name(sm));
    if (g_child_propagates) stm2_set_propagate(sm, 7);
    return STM2_STATE_NOCHANGE;
}

const stm2_input_map kParentInputs[] = {{"GO", GO},     {"SAME", SAME}, {"KEEP", KEEP}, {"PAST", PAST},
                                        {"NEST", NEST}, {"OFF", OFF},   {"HOLE", HOLE}};
constexpr uint32_t kIn = sizeof kParentInputs / sizeof kParentInputs[0];
// One row per state, one column per input, found by the input's position in kParentInputs and not
// by its value. WORK with GO is cell 1 * 7 + 0 = 7, to_done. Adding or moving an input means
// changing every row in step; a null cell leaves the input unprocessed.
const stm2_transition_f kParentTable[kParentStates * kIn] = {
    // GO       SAME  KEEP  PAST  NEST  OFF  HOLE
    to_work, same, keep, past, nest, off, nullptr,   // IDLE
    to_done, nullptr, keep, nullptr, nullptr, off, nullptr,   // WORK
    nullptr, nullptr, nullptr, nullptr, nullptr, off, nullptr,   // DONE
};
// The last member is the child array started on entry to the state. The child instance used has
// the parent's own index, so P0 in WORK runs C0.
const stm2_state_map kParentStatesMap[kParentStates] = {
    {"IDLE", entry, exit_, nullptr}, {"WORK", entry, exit_, g_child}, {"DONE", entry, exit_, nullptr}};
// The null before the initial state is the debug hook's place; the Stm2Hooks test fills it.
const stm2_const_data kParent = {2, kParentStates, kParentStatesMap, kIn, kParentInputs, kParentTable,
                                 sm_entry, sm_exit, on_error, nullptr, IDLE};
// The last member is the instance's index and must match its position in g_parent, as the engine
// is addressed by array and index.
const stm2_pi_const_data kParentPi[2] = {{&kParent, "P0", 0xA0, 0}, {&kParent, "P1", 0xA1, 1}};

// The child type has one instance only: parent instance 1 cannot start it.
const stm2_input_map kChildInputs[] = {{"GO", GO}, {"KID", KID}};
// One state by two inputs. GO is shared with the parent, to test who gets it first; KID is known
// to the child alone.
const stm2_transition_f kChildTable[2] = {child_step, child_step};
const stm2_state_map kChildStates[1] = {{"KID_ONLY", entry, exit_, nullptr}};
const stm2_const_data kChild = {1, 1, kChildStates, 2, kChildInputs, kChildTable,
                                sm_entry, sm_exit, on_error, nullptr, 0};
const stm2_pi_const_data kChildPi[1] = {{&kChild, "C0", 0xC0, 0}};

stm2_state_machine g_parent[2] = {STM2_INSTANCE(&kParentPi[0]), STM2_INSTANCE(&kParentPi[1])};
stm2_state_machine g_child[1] = {STM2_INSTANCE(&kChildPi[0])};

class Stm2 : public ::testing::Test {
protected:
    // Rebuilds each machine from its own constant data, which drops its state, flags and last
    // input. Tests also call it directly to start afresh halfway through.
    void SetUp() override {
        for (auto &m : g_parent) m = STM2_INSTANCE(m.pi_const_data);
        for (auto &m : g_child) m = STM2_INSTANCE(m.pi_const_data);
        g_log.clear();
        g_errors.clear();
        g_child_propagates = false;
    }
    // Puts parent 0 in the state and forgets the calls that took it there.
    void start_in(stm2_state_t s) {
        // A failed ASSERT here returns from start_in only, and the calling test goes on, so later
        // failures in that test may just follow from this one.
        ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), STM2_SUCCESS);
        // DONE is reached through WORK, so it takes this GO and the second one below.
        if (s == WORK || s == DONE) {
            ASSERT_EQ(stm2_process_input(1, g_parent, 0, GO, nullptr), 0);
        }
        if (s == DONE) {
            // The child would keep GO: its owner turns propagation on.
            g_child_propagates = true;
            ASSERT_EQ(stm2_process_input(1, g_parent, 0, GO, nullptr), 0);
            // Lowered again so that the case under test begins with a child that keeps its inputs.
            g_child_propagates = false;
        }
        ASSERT_EQ(stm2_get_current_state(&g_parent[0]), s);
        g_log.clear();
        g_errors.clear();
    }
};

TEST_F(Stm2, ProcessInputCasesFromEachState) {
    struct Case {
        const char *what;
        stm2_state_t from;
        int32_t input;
        int32_t result;
        stm2_state_t after;
        Strings calls;
    };
    // For the deactivating case, the child has no OFF, so the parent's cell runs and returns the
    // deactivated state, -2. The child is then taken down completely before the parent's exit.
    // Unprocessed inputs expect an empty list, which means the error hook must stay silent for
    // them.
    const Case cases[] = {
        {"value not an input", IDLE, 99, STM2_UNPROCESSED, IDLE, {}},
        {"empty cell", IDLE, HOLE, STM2_UNPROCESSED, IDLE, {}},
        {"returns the current state", IDLE, SAME, STM2_SUCCESS, IDLE, {}},
        {"returns no change", IDLE, KEEP, STM2_SUCCESS, IDLE, {}},
        {"returns the state count", IDLE, PAST, STM2_BAD_STATE, IDLE, {"P0 error -5"}},
        {"into a state with a child", IDLE, GO, STM2_SUCCESS, WORK,
         {"P0 exit IDLE to 1", "P0 entry WORK from 0", "C0 machine entry",
          "C0 entry KID_ONLY from -2"}},
        // The child takes GO and keeps it: the parent does nothing.
        {"child processes it", WORK, GO, STM2_SUCCESS, WORK, {"C0 took GO"}},
        // The child has no KEEP: the parent gets it.
        {"child does not know it", WORK, KEEP, STM2_SUCCESS, WORK, {}},
        {"deactivating transition", WORK, OFF, STM2_SUCCESS, STM2_STATE_DEACTIVATED,
         {"C0 exit KID_ONLY to -2", "C0 machine exit", "P0 exit WORK to -2", "P0 machine exit"}},
        {"no cell in the last state", DONE, GO, STM2_UNPROCESSED, DONE, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The framework runs SetUp once per test, not once per case; without this call a case
        // would inherit the state the last one left.
        SetUp();
        start_in(c.from);
        EXPECT_EQ(stm2_process_input(0x55, g_parent, 0, c.input, nullptr), c.result);
        EXPECT_EQ(stm2_get_current_state(&g_parent[0]), c.after);
        EXPECT_EQ(g_log, c.calls);
        // Checked for failing cases too: a busy flag left set would block every later input to the
        // machine.
        EXPECT_EQ(g_parent[0].busy, 0);
    }
}

TEST_F(Stm2, AChildAskingToPropagateHandsTheInputToItsParent) {
    start_in(WORK);
    g_child_propagates = true;
    EXPECT_EQ(stm2_process_input(3, g_parent, 0, GO, nullptr), STM2_SUCCESS);
    // The flag is still readable although the parent's move to DONE has since deactivated the
    // child.
    EXPECT_EQ(g_child[0].propagate_input, 1) << "any non-zero flag is stored as 1";
    EXPECT_EQ(stm2_get_current_state(&g_parent[0]), DONE);
    // The child sees GO first, then the parent's to_done runs. The child is shut down before the
    // parent's exit, so a parent exit callback can't count on an active child.
    EXPECT_EQ(g_log, (Strings{"C0 took GO", "C0 exit KID_ONLY to -2", "C0 machine exit",
                              "P0 exit WORK to 2", "P0 entry DONE from 1"}));
    // The last input, its name and its tag stay readable after the call has returned.
    EXPECT_EQ(stm2_get_input(&g_parent[0]), GO);
    EXPECT_STREQ(stm2_get_input_name(&g_parent[0]), "GO");
    EXPECT_EQ(stm2_get_input_tag(&g_parent[0]), 3u);
}

TEST_F(Stm2, ReentryFromATransitionIsBusy) {
    start_in(IDLE);
    g_nested = 99;
    EXPECT_EQ(stm2_process_input(0, g_parent, 0, NEST, nullptr), STM2_SUCCESS);
    EXPECT_EQ(g_nested, STM2_BUSY);
    // The refused inner call reaches the error hook once; the outer one still succeeds, because
    // nest ignores the inner result.
    EXPECT_EQ(g_errors, (std::vector<int32_t>{STM2_BUSY}));
    EXPECT_EQ(g_parent[0].busy, 0) << "the outer call's flag is released";
}

TEST_F(Stm2, ActivationAndDeactivation) {
    ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), STM2_SUCCESS);
    EXPECT_EQ(g_log, (Strings{"P0 machine entry", "P0 entry IDLE from -2"}));
    // -1 stands for no input until the first one is processed.
    EXPECT_EQ(stm2_get_input(&g_parent[0]), -1);
    EXPECT_STREQ(stm2_get_input_name(&g_parent[0]), "No Input Received");
    g_log.clear();
    EXPECT_EQ(stm2_activate(g_parent, 0, nullptr), STM2_SUCCESS) << "already active";
    EXPECT_TRUE(g_log.empty());
    // Any element of the array addresses the others by index.
    EXPECT_EQ(stm2_deactivate(&g_parent[1], 0, nullptr), STM2_SUCCESS);
    EXPECT_EQ(g_log, (Strings{"P0 exit IDLE to -2", "P0 machine exit"}));
    g_log.clear();
    EXPECT_EQ(stm2_deactivate(g_parent, 0, nullptr), STM2_SUCCESS) << "inactive: nothing";
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(stm2_process_input(0, g_parent, 0, GO, nullptr), STM2_INACTIVE);
    EXPECT_EQ(g_errors, (std::vector<int32_t>{STM2_INACTIVE}));
}

TEST_F(Stm2, AChildFailingToStartUnwindsItsParent) {
    // Parent 1 has no child instance of its index.
    ASSERT_EQ(stm2_activate(g_parent, 1, nullptr), STM2_SUCCESS);
    g_log.clear();
    // The parent has already entered WORK when its child fails to start, so the caller gets the
    // child's error although the parent's state has changed.
    EXPECT_EQ(stm2_process_input(0, g_parent, 1, GO, nullptr), STM2_BAD_INSTANCE);
    EXPECT_EQ(stm2_get_current_state(&g_parent[1]), WORK) << "a transition's target stays";

    SetUp();
    // A state with a failing child as the initial state: the activation unwinds.
    static const stm2_const_data kStartsInWork = {2, kParentStates, kParentStatesMap, kIn,
                                                  kParentInputs, kParentTable, sm_entry, sm_exit,
                                                  on_error, nullptr, WORK};
    static const stm2_pi_const_data pi[2] = {{&kStartsInWork, "W0", 0, 0}, {&kStartsInWork, "W1", 0, 1}};
    static stm2_state_machine w[2] = {STM2_INSTANCE(&pi[0]), STM2_INSTANCE(&pi[1])};
    EXPECT_EQ(stm2_activate(w, 1, nullptr), STM2_BAD_INSTANCE);
    EXPECT_EQ(stm2_get_current_state(&w[1]), STM2_STATE_DEACTIVATED);
    // The child reports first, then the parent's entry is undone in reverse order, and last the
    // parent reports the same code. One failure thus gives two error lines.
    EXPECT_EQ(g_log, (Strings{"W1 machine entry", "W1 entry WORK from -2", "C0 error -2",
                              "W1 exit WORK to -2", "W1 machine exit", "W1 error -2"}));
}

TEST_F(Stm2, AnIndexPastTheCountIsANonexistentInstance) {
    EXPECT_EQ(stm2_activate(g_parent, 2, nullptr), STM2_BAD_INSTANCE);
    EXPECT_EQ(stm2_deactivate(g_parent, 5, nullptr), STM2_BAD_INSTANCE);
    EXPECT_EQ(stm2_process_input(0, g_parent, 2, GO, nullptr), STM2_BAD_INSTANCE);
    EXPECT_EQ(g_errors, (std::vector<int32_t>(3, STM2_BAD_INSTANCE)));
    // One line per error and nothing else, so no entry or exit callback ran for the bad indexes.
    EXPECT_TRUE(g_log.size() == 3);
}

TEST_F(Stm2, AccessorsAndNames) {
    // The second element is used so that an accessor that always read the first one would fail.
    stm2_state_machine *p1 = &g_parent[1];
    EXPECT_EQ(stm2_get_num_states(p1), 3u);
    EXPECT_EQ(stm2_get_num_instances(p1), 2u);
    EXPECT_EQ(stm2_get_instance_index(p1), 1u);
    EXPECT_STREQ(stm2_get_name(p1), "P1");
    EXPECT_EQ(stm2_get_tag(p1), 0xA1u);
    struct Name {
        stm2_state_t state;
        const char *name;
    };
    // -1 means the current state, which is -2 while the machine is inactive, so both give the same
    // name here. -3 and 3 lie just outside the valid values.
    for (const Name &c : {Name{-1, "DEACTIVATED"}, Name{-2, "DEACTIVATED"}, Name{-3, "Invalid State"},
                          Name{3, "Invalid State"}, Name{0, "IDLE"}, Name{2, "DONE"}}) {
        SCOPED_TRACE(c.state);
        EXPECT_STREQ(stm2_get_state_name(p1, c.state), c.name);
    }
    ASSERT_EQ(stm2_activate(g_parent, 1, nullptr), 0);
    EXPECT_STREQ(stm2_get_state_name(p1, -1), "IDLE");
    // The lookup reads the constant state map, so it works although parent 0 was never activated.
    EXPECT_EQ(stm2_get_child(&g_parent[0], WORK), &g_child[0]);
    EXPECT_EQ(stm2_get_child(&g_parent[0], IDLE), nullptr);
    EXPECT_EQ(stm2_get_child(&g_parent[0], -1), nullptr);
    EXPECT_EQ(stm2_get_child(&g_parent[0], 3), nullptr);
    int data = 0;
    stm2_set_user_data(p1, &data);
    EXPECT_EQ(stm2_get_user_data(p1), &data);
    stm2_set_debug_value(p1, 0xBEEF);
    EXPECT_EQ(stm2_get_debug_value(p1), 0xBEEFu);
}

TEST(Stm2Text, ResultTexts) {
    struct Text {
        int32_t code;
        const char *text;
    };
    // The known codes run from 0 down to -5; -6 and 1 test the values just past each end.
    for (const Text &t : {Text{0, "General Success/Input Processed"}, Text{-1, "State Machine Busy"},
                          Text{-2, "Nonexistent Instance"}, Text{-3, "Input Not Processed"},
                          Text{-4, "State Machine Inactive"},
                          Text{-5, "Invalid State Returned from Transition Function"},
                          Text{-6, "Unknown error code"}, Text{1, "Unknown error code"}}) {
        EXPECT_STREQ(stm2_result_text(t.code), t.text) << t.code;
    }
}

// Without an error hook a failure is only logged.
TEST(Stm2Hooks, ATypeWithoutAnErrorHookLogsAndTheDebugHookTracesSteps) {
    // Capturing has to begin before the failing call below, or its message would not be among the
    // drained texts.
    diag_test::capture_f3();
    // Static, so that the hook can use it without a capture; a lambda with captures would not
    // convert to the plain function pointer the type holds.
    static std::vector<std::string> trace;
    static const stm2_input_map in[] = {{"GO", GO}};
    // to_work returns 1, which in this type is state B. B has a null cell, so a second GO is
    // unprocessed.
    static const stm2_transition_f table[2] = {to_work, nullptr};
    static const stm2_state_map states[2] = {{"A", entry, nullptr, nullptr}, {"B", nullptr, nullptr, nullptr}};
    static const stm2_const_data type = {
        1, 2, states, 1, in, table, nullptr, nullptr, nullptr,
        [](int32_t kind, stm2_state_machine *, int32_t value, void *) {
            trace.push_back(n(kind) + ":" + n(value));
        },
        0};
    static const stm2_pi_const_data pi = {&type, "H", 0, 0};
    static stm2_state_machine m[1] = {STM2_INSTANCE(&pi)};
    g_log.clear();
    ASSERT_EQ(stm2_activate(m, 0, nullptr), 0);
    ASSERT_EQ(stm2_process_input(0, m, 0, GO, nullptr), 0);
    // No machine entry, no exits: only the callbacks that exist are traced.
    EXPECT_EQ(trace, (Strings{"1:-2", "4:0", "5:1"}));
    EXPECT_EQ(stm2_process_input(0, m, 0, GO, nullptr), STM2_UNPROCESSED);
    // The type has one instance, so index 1 fails, and with no error hook to call, the engine logs
    // the text looked for below.
    EXPECT_EQ(stm2_activate(m, 1, nullptr), STM2_BAD_INSTANCE);
    const Strings texts = diag_test::drain_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "NULL error function pointer"), texts.end());
}

TEST(Stm2DeathTest, AMissingTypeIsFatal) {
    static const stm2_pi_const_data no_type = {nullptr, "X", 0, 0};
    // Static for the same reason: the lambda passed to run_in_kernel captures nothing.
    static stm2_state_machine x[1] = {STM2_INSTANCE(&no_type)};
    EXPECT_EXIT(zv_test::run_in_kernel([] { stm2_activate(x, 0, nullptr); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: stm2");
    // A null machine ends in the same fatal error, not in a result code the caller could handle.
    EXPECT_EXIT(zv_test::run_in_kernel([] { stm2_process_input(0, nullptr, 0, 0, nullptr); }),
                testing::ExitedWithCode(SIM_EXIT_RESET), "fatal error: stm2");
}

}  // namespace
