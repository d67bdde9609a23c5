// PENDING: the TLS interface for modules is not built yet; every module call
// of its range answers -1. Its own file replaces it.
#include "net_zvapi.h"

#define UNSERVED(name)                                                                          \
    extern "C" int32_t name(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, \
                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {         \
        return -1;                                                                              \
    }
UNSERVED(zvapi_ssl_dispatch)
