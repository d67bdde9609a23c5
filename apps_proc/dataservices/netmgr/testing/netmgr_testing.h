// The network manager on test chips: its start files read as the task
// would (for a chip that does not run the manager's task), and recorders
// that stand in for the state machine's operations, for tests of the
// machine and of the modem clients on their own.
#pragma once

#include <stdint.h>

#include "netmgr.h"

struct netmgr_cmd;
struct netmgr_link_info;

// Back to before the start-up task, for a test on a fresh kernel: the
// command thread, the machines, the flags and the recorders' records.
void netmgr_testing_reset(void);

// Interface operations for tests of the manager's users that need no
// stack: configuring and clearing addresses succeed, handles are drawn in
// sequence from first.
const netmgr_iface_ops *netmgr_testing_accepting_iface_ops(uint32_t first);

void netmgr_testing_read_start_files(void);
void netmgr_testing_forget_start_files(void);

// Puts the recorders in place of the machine's operations (until
// netmgr_testing_recorders_off): messages are recorded and answered 0,
// bring-up and re-configuration answer UP, bring-down INITED.
void netmgr_testing_record_sm_ops(void);
void netmgr_testing_recorders_off(void);

// Messages handed to the recorder, and what a connected event says about
// re-configuration.
uint32_t netmgr_zvmi_recorded_processed(void);
const netmgr_cmd *netmgr_zvmi_recorded_last(void);
void netmgr_zvmi_recorded_set_reconfig(int required);
// A copy of the i-th command processed (the first 16), or null.
const netmgr_cmd *netmgr_zvmi_recorded_cmd(uint32_t i);
// The bytes of the last non-IP downlink indication (which it frees).
uint32_t netmgr_zvmi_recorded_dl(const uint8_t **data);

enum netmgr_iface_recorded_op {
    NETMGR_IFACE_RECORDED_BRINGUP,
    NETMGR_IFACE_RECORDED_RECONFIG,
    NETMGR_IFACE_RECORDED_BRINGDOWN,
    NETMGR_IFACE_RECORDED_OPS,
};
struct netmgr_iface_recorded_call {
    const void *handle;
    const netmgr_link_info *link_info;
    int clear_iface;
};
uint32_t netmgr_iface_recorded_count(netmgr_iface_recorded_op op);
netmgr_iface_recorded_call netmgr_iface_recorded_last(netmgr_iface_recorded_op op);
