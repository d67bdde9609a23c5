// PENDING: the data-call interface of user modules is not built yet; every call of 66137..66166 answers -1.
// Tests count the calls through netmgr_pending_testing.h; the data-call
// interface's dispatcher replaces this file.
#include "netmgr_core.h"
#include "netmgr_pending_testing.h"

namespace {
uint32_t g_calls;
}

int32_t netmgr_dss_module_dispatch(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t) {
    ++g_calls;
    return -1;
}

uint32_t netmgr_dss_dispatch_pending_calls(void) { return g_calls; }
