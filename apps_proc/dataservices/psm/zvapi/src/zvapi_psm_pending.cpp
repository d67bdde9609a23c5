// PENDING: the power-saving-mode interface of user modules is not built
// yet; every request of its range answers -1. Its issue replaces this file
// with the handler that reaches the PSM client library.
#include "zvapi_psm.h"

extern "C" int32_t zvapi_PSM_Handler(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return -1;
}
