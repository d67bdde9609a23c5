#include "netmgr_testing.h"

#include "netmgr_core.h"

void netmgr_testing_read_start_files(void) {
    netmgr_read_internal_ipv6_file();
    netmgr_read_port_filter_file();
}

void netmgr_testing_forget_start_files(void) {
    netmgr_g.internal_ipv6 = 0;
    netmgr_g.emb_filter_enabled = 0;
    netmgr_g.emb_start_port = 0;
    netmgr_g.emb_range = 0;
    netmgr_g.mutex.ready = false;   // the next chip runs a fresh kernel
}
