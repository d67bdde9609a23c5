// The HTTP client wrapper's inner rules for tests.
#pragma once

#include <stdint.h>

// Where a connect URL and port lead: the host, the port and whether TLS.
struct blv_httpc_target {
    char host[64];
    uint16_t port;
    bool tls;
};
void blv_httpc_connect_target(const char *connect_url, uint16_t port, blv_httpc_target *out);

// Forgets the slots and limits (their sessions went with the last chip).
void blv_httpc_testing_forget();
