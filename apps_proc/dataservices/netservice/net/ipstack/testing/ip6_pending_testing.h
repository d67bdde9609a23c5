// What tests see of the stand-ins of TCP and UDP over IPv6: the datagrams
// IPv6 input handed them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ip6_upper_pending_record {
    uint32_t tcp, udp;          /* datagrams handed to each */
    uint64_t total;             /* bytes of all of them */
    uint64_t hash;              /* FNV-1a over those bytes, in order of arrival */
    uint32_t off;               /* the last one's transport header offset */
    uint32_t len;               /* and its bytes from the IPv6 header on */
    uint8_t bytes[2048];
} ip6_upper_pending_record;

void ip6_upper_pending_get(ip6_upper_pending_record *out);
void ip6_upper_pending_reset(void);

#ifdef __cplusplus
}
#endif
