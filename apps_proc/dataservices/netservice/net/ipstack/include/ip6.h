/*
 * The IPv6 layer as the stack's core calls it: start on the IPv6
 * interfaces, input and raw input, and the reassembly time-out pass.
 */
#pragma once

#include <stdint.h>

#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* IPv6 on every IPv6 interface; 0 or negative. */
int ip6_init_all(void);
/* Input of a packet whose ip6_hdr is set (net lock 4 held); the layer owns
 * the packet from then on. */
int ip6_input(netbuf *pkt);
int ip6_raw_claims(const netbuf *pkt);
int ip6_raw_input(netbuf *pkt);   /* -10: the caller releases it */

/* 1 while a reassembly slot is in use; its pass's period in stack ticks. */
int ip6_reasm_in_use(void);
uint32_t ip6_reasm_period(void);
void ip6_reasm_timeout(void);

#ifdef __cplusplus
}
#endif
