// The link state machine, driven as the modem clients and the call manager
// drive it: commands posted with netmgr_exec_put_cmd and run on
// "netmgr_cmdq".
#include "netmgr_test_util.h"

namespace {

using namespace netmgr_test;

// Only the addresses of these two ints matter. kLinkInfo is an int seen through a cast, so nothing
// may dereference it; the bring-up test checks that both pointers come back unchanged.
int g_handle, g_link_info_mark;
auto *const kHandle = &g_handle;
auto *const kLinkInfo = reinterpret_cast<netmgr_link_info *>(&g_link_info_mark);

// Reads the machine itself rather than a log line. The answer is current only once the command
// thread has finished, which is why post() settles before it returns.
int32_t state_of(int32_t link, int32_t family) {
    return stm2_get_current_state(&netmgr_sm[netmgr_sm_instance(link, family)]);
}

// Posts one input for a link's family and lets the command thread run it.
int post(uint8_t input, uint8_t link, int32_t family) {
    netmgr_cmd *cmd = netmgr_exec_get_cmd();
    EXPECT_NE(cmd, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so the null case is reported by
    // EXPECT_NE and then left by hand.
    if (cmd == nullptr) return -1;
    cmd->input = input;
    cmd->link = link;
    cmd->link_info = kLinkInfo;
    cmd->sm_instance = netmgr_sm_instance(link, family);
    cmd->msg_kind = NETMGR_MSG_WDS_IND;
    cmd->msg_clnt_hndl = kHandle;
    // This result says only whether the queue took the command. What the machine made of it shows
    // in the state and in the log, see processed_result().
    const int rc = netmgr_exec_put_cmd(cmd);
    // A refused command still belongs to the caller and is given back here. After an accepted post
    // this function does not touch it again.
    if (rc != 0) netmgr_exec_release_cmd(cmd);
    settle();
    return rc;
}

// The result the command thread got, from its log line.
int processed_result(const std::vector<std::string> &texts) {
    // The first matching line wins, so callers drain older texts before they post. In "Process
    // command ... failed[5]" the number starts 7 characters after the "f", and stoi stops at the
    // bracket.
    for (const std::string &t : texts) {
        const size_t at = t.find("failed[");
        if (t.rfind("Process command", 0) == 0 && at != std::string::npos)
            return std::stoi(t.substr(at + 7));
    }
    // Zero means that no failure was logged, which is also what a command that never ran would
    // give. Pair it with a check of the state or of a counter.
    return 0;
}

// Runs f on a started manager. Log capture is switched on before the run, and the start-up texts
// are drained so that f sees only what its own commands log.
template <typename F>
void started(F &&f) {
    diag_test::capture_f3();
    run([&] {
        netmgr_dss(0);
        // A failed ASSERT returns from this lambda only, which is enough to keep f from running on
        // a manager that did not start.
        ASSERT_EQ(netmgr_g.initialized, 1);
        diag_test::drain_texts();
        f();
    });
}

// Walks one machine round its whole circle: INITED, COMING_UP, UP, GOING_DOWN and back to INITED.
// Each post must succeed before the next, as every step relies on the state left by the last.
TEST(NetmgrLink, ACallComesUpThroughTheBringUpAndGoesDownThroughTheBringDown) {
    started([] {
        ASSERT_EQ(post(NETMGR_CALL_CONNECT_CMD, 1, NETMGR_FAMILY_V4), 0);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_COMING_UP);
        ASSERT_EQ(post(NETMGR_WDS_CONNECTED_EV, 1, NETMGR_FAMILY_V4), 0);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_UP);
        EXPECT_EQ(netmgr_iface_recorded_count(NETMGR_IFACE_RECORDED_BRINGUP), 1u);
        EXPECT_EQ(netmgr_iface_recorded_last(NETMGR_IFACE_RECORDED_BRINGUP).handle, kHandle);
        EXPECT_EQ(netmgr_iface_recorded_last(NETMGR_IFACE_RECORDED_BRINGUP).link_info, kLinkInfo);
        // The state in the text is a number: counting from INITED as 0, state[2] is UP.
        EXPECT_TRUE(has_text(diag_test::drain_texts(),
                             "Interface bring-up configuration transitioned the link[1] to state[2]"));

        // A connected event in UP that asks for re-configuration re-configures.
        netmgr_zvmi_recorded_set_reconfig(1);
        // The same input that moved COMING_UP to UP now arrives in UP, where the reconfig flag set
        // above makes it count as a re-configuration and the state stays put.
        ASSERT_EQ(post(NETMGR_WDS_CONNECTED_EV, 1, NETMGR_FAMILY_V4), 0);
        EXPECT_EQ(netmgr_iface_recorded_count(NETMGR_IFACE_RECORDED_RECONFIG), 1u);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_UP);

        ASSERT_EQ(post(NETMGR_CALL_DISCONNECT_CMD, 1, NETMGR_FAMILY_V4), 0);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_GOING_DOWN);
        ASSERT_EQ(post(NETMGR_WDS_DISCONNECTED_EV, 1, NETMGR_FAMILY_V4), 0);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_INITED);
        EXPECT_EQ(netmgr_iface_recorded_count(NETMGR_IFACE_RECORDED_BRINGDOWN), 1u);
        EXPECT_EQ(netmgr_iface_recorded_last(NETMGR_IFACE_RECORDED_BRINGDOWN).clear_iface, 1);
    });
}

TEST(NetmgrLink, InputsTheStateHasNoCellForAreNotProcessed) {
    // to_reach lists the inputs that lead from INITED to the state under test. That state is
    // expected both before and after the refused input.
    struct Case {
        const char *what;
        std::vector<uint8_t> to_reach;
        uint8_t input;
        int32_t state;
    };
    // The GOING_DOWN cases disconnect straight from COMING_UP, so they get there without a
    // connected event and without passing through UP.
    const Case cases[] = {
        {"connect in UP", {NETMGR_CALL_CONNECT_CMD, NETMGR_WDS_CONNECTED_EV}, NETMGR_CALL_CONNECT_CMD,
         NETMGR_STATE_UP},
        {"disconnected in INITED", {}, NETMGR_WDS_DISCONNECTED_EV, NETMGR_STATE_INITED},
        {"connected in INITED", {}, NETMGR_WDS_CONNECTED_EV, NETMGR_STATE_INITED},
        {"disconnect in INITED", {}, NETMGR_CALL_DISCONNECT_CMD, NETMGR_STATE_INITED},
        {"connect in GOING_DOWN", {NETMGR_CALL_CONNECT_CMD, NETMGR_CALL_DISCONNECT_CMD},
         NETMGR_CALL_CONNECT_CMD, NETMGR_STATE_GOING_DOWN},
        {"connected in GOING_DOWN", {NETMGR_CALL_CONNECT_CMD, NETMGR_CALL_DISCONNECT_CMD},
         NETMGR_WDS_CONNECTED_EV, NETMGR_STATE_GOING_DOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts the manager afresh, since to_reach is only right when the machine
        // begins in INITED.
        started([&] {
            for (uint8_t in : c.to_reach) ASSERT_EQ(post(in, 0, NETMGR_FAMILY_V6), 0);
            ASSERT_EQ(state_of(0, NETMGR_FAMILY_V6), c.state);
            // The count is taken here rather than assumed to be zero, because the way to UP has
            // already caused a bring-up.
            const uint32_t ups = netmgr_iface_recorded_count(NETMGR_IFACE_RECORDED_BRINGUP);
            diag_test::drain_texts();
            // The queue checks less than the machine does: the post returns 0 and the refusal is
            // found only in the log of the command thread.
            ASSERT_EQ(post(c.input, 0, NETMGR_FAMILY_V6), 0) << "the post itself is taken";
            EXPECT_EQ(processed_result(diag_test::drain_texts()), STM2_UNPROCESSED);
            EXPECT_EQ(state_of(0, NETMGR_FAMILY_V6), c.state);
            EXPECT_EQ(netmgr_iface_recorded_count(NETMGR_IFACE_RECORDED_BRINGUP), ups);
        });
    }
}

TEST(NetmgrLink, TheMessageInputIsProcessedInEveryState) {
    started([] {
        // Indexed by the current state: steps[0] leaves INITED, steps[1] leaves COMING_UP and
        // steps[2] leaves UP. The order must follow the numbering of the states.
        const std::vector<uint8_t> steps = {NETMGR_CALL_CONNECT_CMD, NETMGR_WDS_CONNECTED_EV,
                                            NETMGR_CALL_DISCONNECT_CMD};
        for (int32_t expected = NETMGR_STATE_INITED; expected <= NETMGR_STATE_GOING_DOWN; ++expected) {
            SCOPED_TRACE(expected);
            ASSERT_EQ(state_of(2, NETMGR_FAMILY_NONIP), expected);
            const uint32_t before = netmgr_zvmi_recorded_processed();
            diag_test::drain_texts();
            ASSERT_EQ(post(NETMGR_ZVMI_MSG_CMD, 2, NETMGR_FAMILY_NONIP), 0);
            // The counter is the proof that the message was handled, because the zero result below
            // would also come from an empty log.
            EXPECT_EQ(netmgr_zvmi_recorded_processed(), before + 1);
            EXPECT_EQ(processed_result(diag_test::drain_texts()), 0);
            EXPECT_EQ(state_of(2, NETMGR_FAMILY_NONIP), expected);
            // There are four states but three steps, so in GOING_DOWN, state 3, there is nothing
            // to index and the loop ends.
            if (expected < NETMGR_STATE_GOING_DOWN) {
                ASSERT_EQ(post(steps[expected], 2, NETMGR_FAMILY_NONIP), 0);
            }
        }
    });
}

TEST(NetmgrLink, EachFamilyOfEachLinkHasItsOwnMachine) {
    started([] {
        // Non-IP on link 0 and IPv4 on link 1 once shared one instance.
        EXPECT_NE(netmgr_sm_instance(0, NETMGR_FAMILY_NONIP), netmgr_sm_instance(1, NETMGR_FAMILY_V4));
        // Only the machine that was addressed may move. The IPv4 machine of link 1 is checked
        // before it gets a command of its own.
        ASSERT_EQ(post(NETMGR_CALL_CONNECT_CMD, 0, NETMGR_FAMILY_NONIP), 0);
        EXPECT_EQ(state_of(0, NETMGR_FAMILY_NONIP), NETMGR_STATE_COMING_UP);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_INITED);
        ASSERT_EQ(post(NETMGR_CALL_CONNECT_CMD, 1, NETMGR_FAMILY_V4), 0);
        EXPECT_EQ(state_of(1, NETMGR_FAMILY_V4), NETMGR_STATE_COMING_UP);
        // Every link and family maps to one of the 12 machines, each once.
        std::vector<int> seen(NETMGR_SM_INSTANCES, 0);
        // A shared instance would show as a 2 in one place and a 0 in another, and at() throws on
        // an index past the end. A vector of all ones therefore proves the mapping one to one and
        // complete.
        for (int32_t link = 0; link < NETMGR_MAX_LINKS; ++link)
            for (int32_t f = 0; f < NETMGR_FAMILIES; ++f) ++seen.at(netmgr_sm_instance(link, f));
        EXPECT_EQ(seen, std::vector<int>(NETMGR_SM_INSTANCES, 1));
    });
}

TEST(NetmgrLink, BadCommandsAreRefused) {
    started([] {
        diag_test::drain_texts();
        // Inputs count from 0, so NETMGR_SM_INPUTS is the first value past the last valid one. The
        // queue itself refuses it, and post() gives the command back.
        EXPECT_EQ(post(NETMGR_SM_INPUTS, 0, NETMGR_FAMILY_V4), -1) << "input 5";
        EXPECT_EQ(post(200, 0, NETMGR_FAMILY_V4), -1);
        EXPECT_EQ(netmgr_exec_put_cmd(nullptr), -1);
        EXPECT_TRUE(has_text(diag_test::drain_texts(),
                             "Enqueuing command with event name[NETMGR_UNKNOWN_CMD] for link_id[0] failed!"));

        // A command whose data is not itself never reaches the machine.
        netmgr_cmd *cmd = netmgr_exec_get_cmd();
        ASSERT_NE(cmd, nullptr);
        // This lives on the stack of the lambda while the command thread may still hold its
        // address, so settle() has to come before the scope ends.
        netmgr_cmd other = {};
        cmd->input = NETMGR_CALL_CONNECT_CMD;
        cmd->sm_instance = netmgr_sm_instance(3, NETMGR_FAMILY_V4);
        cmd->cmd.data = &other;
        ASSERT_EQ(netmgr_exec_put_cmd(cmd), 0);
        settle();
        EXPECT_TRUE(has_text(diag_test::drain_texts(), "Invalid command self reference["));
        // The input was a connect, which would have moved the machine to COMING_UP had it got
        // through.
        EXPECT_EQ(state_of(3, NETMGR_FAMILY_V4), NETMGR_STATE_INITED);
        EXPECT_EQ(netmgr_exec_process_cmd(nullptr, nullptr), -1);

        // An instance past the twelve is the engine's nonexistent instance.
        netmgr_cmd *far = netmgr_exec_get_cmd();
        ASSERT_NE(far, nullptr);
        far->input = NETMGR_CALL_CONNECT_CMD;
        // Instances run from 0 to 11, so 12 is the first one out of range. The queue accepts it
        // and the engine turns it down, hence the check on the logged result.
        far->sm_instance = NETMGR_SM_INSTANCES;
        ASSERT_EQ(netmgr_exec_put_cmd(far), 0);
        settle();
        EXPECT_EQ(processed_result(diag_test::drain_texts()), STM2_BAD_INSTANCE);
    });
}

// Feeds the engine directly with a null command, past the queue and its checks. EXPECT_EXIT runs
// this in a child process, which must exit with code 3 and print the text on stderr, so the test
// program itself survives.
TEST(NetmgrLinkDeathTest, AnOperationWithoutItsCommandIsFatal) {
    EXPECT_EXIT(run([] {
                    netmgr_dss(0);
                    stm2_process_input(0, netmgr_sm, 0, NETMGR_CALL_CONNECT_CMD, nullptr);
                }),
                testing::ExitedWithCode(3), "fatal error: netmgr_sm");
}

}  // namespace
