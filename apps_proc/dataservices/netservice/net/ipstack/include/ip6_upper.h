/*
 * The transports' IPv6 inputs as IPv6 input calls them: the packet's data
 * is at its IPv6 header, off is where the transport header starts; the
 * transport owns the packet from then on.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

int tcp6_input(netbuf *pkt, uint32_t off);
int udp6_input(netbuf *pkt, uint32_t off);

#ifdef __cplusplus
}
#endif
