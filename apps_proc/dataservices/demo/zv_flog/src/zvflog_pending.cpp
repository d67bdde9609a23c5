// PENDING: the flash-log demo is not built yet; every module call of its
// ranges answers -1. The demo's own file replaces it.
#include "zvflog.h"

extern "C" int32_t zvflog_dispatch(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return -1;
}
