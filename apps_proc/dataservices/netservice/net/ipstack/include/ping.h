/* Ping requests as the "ping" task serves them. */
#pragma once

#include <stdint.h>

#include "net_port.h"
#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ping_request ping_request;

/* A caller's result, written by the ping task before it wakes the caller. */
typedef struct ping_result {
    int32_t type, code;   /* of the ICMP answer */
    uint8_t ttl;          /* received TTL or hop limit */
    uint8_t replied;      /* 1 once an answer was stored */
} ping_result;

/* Queues an IPv4 echo (flag 0; src 0: none) whose outcome goes to result
 * and wakes ev (bit 0x1 time-out, 0x2 answer): the request's id, -1, or
 * -2 when src is no interface's address. */
int ping_start(int flag, uint32_t dst, uint32_t src, uint32_t count, uint32_t size, uint32_t timeout_ms,
               uint8_t ttl, osport_event *ev, ping_result *result);
/* Queues an IPv6 echo (flag 0) to dst from src (null or all zero: the
 * stack chooses) with that hop limit; a link-local or multicast dst leaves
 * on the interface numbered scope (1.. in the interface list; 0 means 1),
 * any other by its route. The request's id, -1 (no interface of that
 * number, no source for dst, no memory),
 * or -2 when src is no interface's address. */
int ping6_start(int flag, const uint8_t dst[16], const uint8_t src[16], uint32_t scope, uint32_t count,
                uint32_t size, uint32_t timeout_ms, uint8_t hop_limit, osport_event *ev, ping_result *result);
/* Requests that ended with fewer answers than echoes. */
uint32_t ping_lost_count(void);

/* The next request (net lock 4 held); null when none. */
ping_request *ping_queue_take(void);
/* Back at the tail (wakes the task again). */
void ping_queue_put(ping_request *req);
/* Takes the request out of the queue and frees it. */
void ping_free(ping_request *req);
uint32_t ping_request_timeout_ms(const ping_request *req);
osport_event *ping_request_event(ping_request *req);
int ping_send(ping_request *req);
/* An ICMP or ICMPv6 echo reply (data at its ICMP header); the service
 * owns it. */
int ping_reply_input(netbuf *pkt);
/* Processes the queued echo replies. */
void ping_check(void);

#ifdef __cplusplus
}
#endif
