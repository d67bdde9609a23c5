// The text of "/datatx/apps_emb_port_filter_list": the first port, "-",
// the last port, optionally ";" and anything after it.
#pragma once

#include <stdint.h>

#define NETMGR_EMB_PORT_MIN_START 1024u   // the start must lie above 1023
#define NETMGR_EMB_PORT_MIN_RANGE 20u     // the range must lie above 19

// Parses len bytes (not necessarily terminated): 0 with the first port and
// the range (last - first); -1 when refused, with nothing written.
int netmgr_process_apps_emb_port_filter_list(const char *text, uint32_t len, uint16_t *start_port,
                                             uint16_t *range);
