// PENDING: the network application interfaces are not built yet; the socket
// table keeps the size it is given within 1..74 (20 otherwise) and every
// module call of their ranges answers -1. The interfaces' own files replace it.
#include "net_zvapi.h"

namespace {
uint32_t g_sockets = NET_ZVAPI_SOCKETS_DEFAULT;
}

extern "C" void zvapi_socket_table_size_set(int32_t size) {
    g_sockets = size >= 1 && size <= NET_ZVAPI_SOCKETS_MAX ? uint32_t(size) : NET_ZVAPI_SOCKETS_DEFAULT;
}
extern "C" uint32_t zvapi_socket_table_size(void) { return g_sockets; }

#define UNSERVED(name)                                                                          \
    extern "C" int32_t name(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, \
                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {         \
        return -1;                                                                              \
    }
UNSERVED(zvapi_modpool_dispatch)
UNSERVED(zvapi_netsvc_dispatch)
UNSERVED(zvapi_socket_dispatch)
UNSERVED(zvapi_dns_dispatch)
UNSERVED(zvapi_ssl_dispatch)
