/*
 * Socket payload logging: a socket's data written to the packet log as a
 * synthetic IPv4 or IPv6 packet with a UDP or TCP header of the socket's
 * endpoints.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_DUMP_MAX_PACKET 5000u
#define NET_DUMP_MAX_HEADERS 60u
/* The packet log's identifier of these records: {0, 0x01, 0x78, 0x01}. */
#define NET_DUMP_LOG_ID 0x00017801u

/* len bytes of buf of socket fd; sent 1 (the socket's address the source,
 * its sending sequence), 0 received (the peer the source, its receiving
 * sequence). 0 when the packet went to the log; -1 when nothing was done
 * (null buffer, unknown descriptor, a socket other than UDP or TCP,
 * len + 60 above 5000, no buffer of the log pool). */
int dump_buf_to_dpl(int32_t fd, const uint8_t *buf, uint32_t len, uint8_t sent);
/* The counters start again: sequence 0, both TCP sequences 1. */
void net_dump_reset(void);

#ifdef __cplusplus
}
#endif
