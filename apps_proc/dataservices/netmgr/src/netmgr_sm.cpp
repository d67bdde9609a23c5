// The link state machine: one instance per link and family, driven by the
// commands of "netmgr_cmdq" (its operations run only on that thread).
#include "msg.h"
#include "netmgr_core.h"

// Picks a handler for a link's command from a constant table, by current state and input column,
// and takes the handler's return value as the next state. Connect and disconnect requests only
// move the state, modem messages are handed on without a move, and the connected and disconnected
// events run the interface configuration, whose result names the next state. Calls out of the
// machine go through a replaceable table of operations, and the instances share one type
// description.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// The cast is unchecked, so whatever feeds an input to these machines must pass a netmgr_cmd as
// the payload.
netmgr_cmd *command_of(stm2_state_machine *sm, void *payload) {
    STM2_REQUIRE(sm != nullptr, "sm == NULL");
    STM2_REQUIRE(payload != nullptr, "payload == NULL");
    return static_cast<netmgr_cmd *>(payload);
}

// Configures nothing yet: COMING_UP is the first state with a handler for the connected event, and
// that handler does the bring-up.
stm2_state_t call_connect(stm2_state_machine *sm, void *payload) {
    command_of(sm, payload);
    return NETMGR_STATE_COMING_UP;
}

// GOING_DOWN has no handler for the connected event, so a late one cannot start a bring-up; the
// disconnected event does the teardown.
stm2_state_t call_disconnect(stm2_state_machine *sm, void *payload) {
    command_of(sm, payload);
    return NETMGR_STATE_GOING_DOWN;
}

// Processing may post a connected or disconnected command, which comes back later as an input of
// its own; a failure is logged and leaves the state alone.
stm2_state_t modem_message(stm2_state_machine *sm, void *payload) {
    netmgr_cmd *cmd = command_of(sm, payload);
    if (netmgr_sm_ops_get()->zvmi_process(cmd) != 0)
        MSG_LOG(MSG_LVL_ERROR, "ZVMI message[%d] processing failed for link[%d]", cmd->msg_kind,
                cmd->link);
    return STM2_STATE_NOCHANGE;
}

stm2_state_t connected(stm2_state_machine *sm, void *payload) {
    netmgr_cmd *cmd = command_of(sm, payload);
    // The answer comes from a flag that the message processing sets in the posted indication when
    // the family was already UP.
    if (netmgr_sm_ops_get()->reconfig_required(cmd)) {
        const int32_t next = netmgr_sm_ops_get()->reconfig(cmd->msg_clnt_hndl, cmd->link_info);
        MSG_LOG(MSG_LVL_MED,
                "Interface bring-up re-configuration transitioned the link[%d] to state[%d]",
                cmd->link, next);
        return next;
    }
    const int32_t next = netmgr_sm_ops_get()->bringup(cmd->msg_clnt_hndl, cmd->link_info);
    MSG_LOG(MSG_LVL_MED, "Interface bring-up configuration transitioned the link[%d] to state[%d]",
            cmd->link, next);
    return next;
}

stm2_state_t disconnected(stm2_state_machine *sm, void *payload) {
    netmgr_cmd *cmd = command_of(sm, payload);
    // The last argument is 1 here; the shared-call path of netmgr_zvmi.cpp passes 0 and ignores
    // the returned state.
    const int32_t next = netmgr_sm_ops_get()->bringdown(cmd->msg_clnt_hndl, cmd->link_info, 1);
    MSG_LOG(MSG_LVL_MED, "Interface bring-down configuration transitioned the link[%d] to state[%d]",
            cmd->link, next);
    return next;
}

void on_error(int32_t code, const char *file, uint32_t line, stm2_state_machine *sm) {
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s: %s at %s:%u", stm2_get_name(sm), stm2_result_text(code),
                    file, static_cast<unsigned>(line));
}

// In the order of the type's input table; a cell's column is its position.
const stm2_input_map kInputs[] = {
    {"NETMGR_CALL_CONNECT_CMD", NETMGR_CALL_CONNECT_CMD},
    {"NETMGR_ZVMI_MSG_CMD", NETMGR_ZVMI_MSG_CMD},
    {"NETMGR_WDS_CONNECTED_EV", NETMGR_WDS_CONNECTED_EV},
    {"NETMGR_WDS_DISCONNECTED_EV", NETMGR_WDS_DISCONNECTED_EV},
    {"NETMGR_CALL_DISCONNECT_CMD", NETMGR_CALL_DISCONNECT_CMD},
};
constexpr uint32_t kInputCount = sizeof kInputs / sizeof kInputs[0];

// The cell is state row times kInputCount plus column: row 1, column 2 is 1 * 5 + 2 = 7,
// connected. A null cell means no handler, and a new input needs a new column in every row.
const stm2_transition_f kTransitions[NETMGR_STATES * kInputCount] = {
    // connect      message        connected  disconnected  disconnect
    call_connect, modem_message, nullptr, nullptr, nullptr,                  // INITED
    nullptr, modem_message, connected, disconnected, call_disconnect,       // COMING_UP
    nullptr, modem_message, connected, disconnected, call_disconnect,       // UP
    nullptr, modem_message, nullptr, disconnected, nullptr,                 // GOING_DOWN
};

// Must keep the row order of kTransitions.
const stm2_state_map kStates[NETMGR_STATES] = {
    {"NETMGR_STATE_INITED", nullptr, nullptr, nullptr},
    {"NETMGR_STATE_COMING_UP", nullptr, nullptr, nullptr},
    {"NETMGR_STATE_UP", nullptr, nullptr, nullptr},
    {"NETMGR_STATE_GOING_DOWN", nullptr, nullptr, nullptr},
};

const stm2_const_data kType = {
    NETMGR_SM_INSTANCES, NETMGR_STATES, kStates, kInputCount, kInputs, kTransitions,
    nullptr, nullptr, on_error, nullptr, NETMGR_STATE_INITED,
};

// The index is also turned into text, so 3 gives the name "NETMGR_SM[3]".
#define NETMGR_SM_PI(i) {&kType, "NETMGR_SM[" #i "]", 0, i}
const stm2_pi_const_data kPi[NETMGR_SM_INSTANCES] = {
    NETMGR_SM_PI(0), NETMGR_SM_PI(1), NETMGR_SM_PI(2), NETMGR_SM_PI(3),
    NETMGR_SM_PI(4), NETMGR_SM_PI(5), NETMGR_SM_PI(6), NETMGR_SM_PI(7),
    NETMGR_SM_PI(8), NETMGR_SM_PI(9), NETMGR_SM_PI(10), NETMGR_SM_PI(11),
};

}  // namespace

#define NETMGR_SM_INSTANCE(i) STM2_INSTANCE(&kPi[i])
// Element i points at kPi[i], so both lists must grow together with NETMGR_SM_INSTANCES.
stm2_state_machine netmgr_sm[NETMGR_SM_INSTANCES] = {
    NETMGR_SM_INSTANCE(0), NETMGR_SM_INSTANCE(1), NETMGR_SM_INSTANCE(2), NETMGR_SM_INSTANCE(3),
    NETMGR_SM_INSTANCE(4), NETMGR_SM_INSTANCE(5), NETMGR_SM_INSTANCE(6), NETMGR_SM_INSTANCE(7),
    NETMGR_SM_INSTANCE(8), NETMGR_SM_INSTANCE(9), NETMGR_SM_INSTANCE(10), NETMGR_SM_INSTANCE(11),
};

const netmgr_sm_ops *netmgr_sm_ops_get(void) {
    static const netmgr_sm_ops kOps = {netmgr_zvmi_process, netmgr_zvmi_reconfig_required,
                                       netmgr_iface_config_bringup, netmgr_iface_reconfig_bringup,
                                       netmgr_iface_config_bringdown};
    return netmgr_g.sm_ops != nullptr ? netmgr_g.sm_ops : &kOps;
}

// Never returns null, so the result can go straight into a log line.
const char *netmgr_sm_input_name(int32_t input) {
    for (const stm2_input_map &in : kInputs)
        if (in.value == input) return in.name;
    return "NETMGR_UNKNOWN_CMD";
}
