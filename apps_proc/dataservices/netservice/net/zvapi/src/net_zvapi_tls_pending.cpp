// PENDING: the TLS and module-pool interfaces for modules are not built yet;
// every module call of their ranges answers -1. Their own files replace it.
#include "net_zvapi.h"

#define UNSERVED(name)                                                                          \
    extern "C" int32_t name(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, \
                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {         \
        return -1;                                                                              \
    }
UNSERVED(zvapi_modpool_dispatch)
UNSERVED(zvapi_ssl_dispatch)
