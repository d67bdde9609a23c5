/* Ping requests as the "ping" task serves them. */
#pragma once

#include <stdint.h>

#include "net_port.h"
#include "netbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ping_request ping_request;

/* The next request (net lock 4 held); null when none. */
ping_request *ping_queue_take(void);
/* Back at the tail (wakes the task again). */
void ping_queue_put(ping_request *req);
/* Takes the request out of the queue and frees it. */
void ping_request_done(ping_request *req);
uint32_t ping_request_timeout_ms(const ping_request *req);
osport_event *ping_request_event(ping_request *req);
int icmp_echo_send(ping_request *req);
/* An ICMP echo reply (data at its ICMP header); the service owns it. */
int ping_reply_input(netbuf *pkt);
/* Processes the queued echo replies. */
void ping_check(void);

#ifdef __cplusplus
}
#endif
