// The data-port mapper client of the network manager's start-up.
#pragma once

// DPM 0x20 with this processor's hardware data port: 0 / -1.
int netmgr_dpm_port_open(void);
// Only logs: the modem keeps the port until it restarts.
int netmgr_dpm_port_close(void);
// 1 once the port is open.
int netmgr_dpm_ports_open(void);
// Tests: the client released, the state forgotten.
void netmgr_dpm_testing_reset(void);
