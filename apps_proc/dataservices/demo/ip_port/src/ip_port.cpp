// The IP stack's port hooks.
#include "ip_port.h"

#include "dnsc.h"
#include "tcp.h"

extern "C" int tcp_msl_set_default(void) {
    // A short TIME-WAIT (8 slow ticks, 4 s) frees ports of closed
    // connections quickly on a device with few of them.
    tcp_msl = 4;
    return 0;
}

extern "C" int dns_client_init_hook(void) {
    (void)dnsc_init();
    return 0;
}

extern "C" int ip_port_pre_init(void) { return tcp_msl_set_default(); }

extern "C" int ip_port_post_init(void) { return dns_client_init_hook(); }
