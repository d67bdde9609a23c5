/*
 * Links a command onto its queue before setting its signal, so a woken waiter finds it there; a
 * null queue or signal skips that step.
 */
#include "cmd.h"

#include "err.h"

extern "C" void cmd_put_and_signal(cmd_hdr_type *cmd) {
    if (cmd == nullptr) ERR_FATAL_IN("cmd", 0, 0, 0);
    if (cmd->queue != nullptr) q_put(cmd->queue, &cmd->link);
    if (cmd->signal != nullptr) zvrt_signal_set(cmd->signal, cmd->mask);
}
