// The network manager's executive: every call event becomes a command on
// "netmgr_cmdq", whose thread runs it through the link state machine.
#include "msg.h"
#include "netmgr_core.h"
#include "netmgr_platform.h"

// Runs call events one after another on a single queue. A producer gets a zeroed command, fills in
// its input, link and state machine instance, and puts it on the queue, whose thread calls
// netmgr_exec_process_cmd to feed it to that instance. The machines are activated before the queue
// starts, and a command that could not be queued stays with its producer, who must release it.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr int32_t kQueueWarnAbove = 100;
constexpr uint16_t kQueuePriority = 49;
constexpr char kQueueName[] = "netmgr_cmdq";

// The queue header is the first member of netmgr_cmd, so its address is that of the whole
// allocation and freeing it frees the command.
void release(ds_cmd *cmd, void *) { NETMGR_FREE(cmd); }

// The states of the link's IPv4 and IPv6 machines, for the logs (-1 for a
// link that does not exist).
void family_states(uint32_t link, int32_t *v4, int32_t *v6) {
    *v4 = *v6 = -1;
    // Keeps a bad link number in a command from indexing past the machine table just to write a
    // log line.
    if (link >= NETMGR_MAX_LINKS) return;
    *v4 = stm2_get_current_state(&netmgr_sm[netmgr_sm_instance(link, NETMGR_FAMILY_V4)]);
    *v6 = stm2_get_current_state(&netmgr_sm[netmgr_sm_instance(link, NETMGR_FAMILY_V6)]);
}

}  // namespace

int netmgr_exec_init(void) {
    // Done before the queue is set up, so that no command can reach a machine that is not active
    // yet.
    for (int32_t i = 0; i < NETMGR_SM_INSTANCES; ++i) {
        if (stm2_activate(netmgr_sm, static_cast<uint32_t>(i), nullptr) != STM2_SUCCESS) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to initialize state machine instance[%d]", i);
            return -1;
        }
    }
    if (ds_cmdq_init(&netmgr_g.cmdq, kQueueWarnAbove, kQueuePriority, kQueueName) != 0) {
        MSG_LOG(MSG_LVL_ERROR,
                "Failed to initialize the net manager command queue for async command processing");
        return -1;
    }
    MSG_LOG(MSG_LVL_MED, "Net manager executive control module successfully initialized!");
    return 0;
}

netmgr_cmd *netmgr_exec_get_cmd(void) {
    auto *cmd = static_cast<netmgr_cmd *>(NETMGR_MALLOC(sizeof(netmgr_cmd)));
    if (cmd == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager executive module command allocation failed");
        return nullptr;
    }
    // Fields left unset stay zero, and zero is a valid value for some: input 0 is the modem
    // message command and instance 0 is IPv4 on link 0. The caller must therefore set both.
    netmgr_memset(cmd, 0, sizeof *cmd);
    cmd->cmd.execute_f = netmgr_exec_process_cmd;
    cmd->cmd.free_f = release;
    cmd->cmd.data = cmd;
    return cmd;
}

// Refuses a null command or an input of 5 and above. It does not free the command on failure; the
// caller does that with netmgr_exec_release_cmd.
int netmgr_exec_put_cmd(netmgr_cmd *cmd) {
    if (cmd == nullptr || cmd->input >= NETMGR_SM_INPUTS) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Enqueuing command with event name[%s] for link_id[%d] failed!",
                cmd != nullptr ? netmgr_sm_input_name(cmd->input) : "none",
                cmd != nullptr ? cmd->link : -1);
        return -1;
    }
    int32_t v4 = 0, v6 = 0;
    family_states(cmd->link, &v4, &v6);
    // Every call event passes here: low level, out of the boot log.
    MSG_LOG_SPRINTF(MSG_LVL_LOW,
                    "Enqueuing command with event name[%s] for link_id[%d] in v4state[%d]/v6state[%d]",
                    netmgr_sm_input_name(cmd->input), cmd->link, v4, v6);
    if (ds_cmdq_enq(&netmgr_g.cmdq, &cmd->cmd) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Enqueuing command with event name[%s] for link_id[%d] failed!",
                        netmgr_sm_input_name(cmd->input), cmd->link);
        return -1;
    }
    return 0;
}

void netmgr_exec_release_cmd(netmgr_cmd *cmd) {
    if (cmd != nullptr && cmd->cmd.free_f != nullptr) cmd->cmd.free_f(&cmd->cmd, cmd->cmd.data);
}

int netmgr_exec_process_cmd(ds_cmd *cmd, void *data) {
    if (cmd == nullptr || data == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid params, cmd[%p] cmd_ctrl[%p]", cmd, data);
        return -1;
    }
    auto *c = static_cast<netmgr_cmd *>(data);
    // The data pointer was set to the command itself at allocation, so a mismatch means that
    // header and command do not belong together.
    if (&c->cmd != cmd) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid command self reference[%p/%p]", cmd, data);
        return -1;
    }
    int32_t v4 = 0, v6 = 0;
    family_states(c->link, &v4, &v6);
    MSG_LOG_SPRINTF(MSG_LVL_LOW,
                    "Process command with event name[%s] for link_id[%d] in v4state[%d]/v6state[%d]",
                    netmgr_sm_input_name(c->input), c->link, v4, v6);
    // The machine is chosen by sm_instance alone; link serves only the logs here. IPv6 on link 2
    // is instance 2 * 3 + 1 = 7.
    const int32_t rc = stm2_process_input(0, netmgr_sm, static_cast<uint32_t>(c->sm_instance),
                                          c->input, c);
    if (rc != STM2_SUCCESS) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Process command with event name[%s] for link[%d] failed[%d]!",
                        netmgr_sm_input_name(c->input), c->link, rc);
        return -1;
    }
    return 0;
}

int netmgr_exec_deinit(void) {
    // If the flush fails, the queue is left in place and not torn down.
    if (ds_cmdq_flush(&netmgr_g.cmdq) != 0) return -1;
    return ds_cmdq_deinit(&netmgr_g.cmdq);
}

int netmgr_exec_wait(void) { return ds_cmdq_join_thread(&netmgr_g.cmdq); }
