// PENDING: ping and ICMP echo are not built yet; the ping queue is always
// empty. The ping service's own file replaces this one.
#include "ping.h"

extern "C" ping_request *ping_queue_take(void) { return nullptr; }
extern "C" void ping_queue_put(ping_request *) {}
extern "C" void ping_request_done(ping_request *) {}
extern "C" uint32_t ping_request_timeout_ms(const ping_request *) { return 0; }
extern "C" osport_event *ping_request_event(ping_request *) { return nullptr; }
extern "C" int icmp_echo_send(ping_request *) { return 0; }
extern "C" void ping_check(void) {}
