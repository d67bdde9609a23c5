// The stand-ins' shared counts (ipstack_pending_testing.h shows them).
#pragma once

#include "ipstack_pending_testing.h"
#include "net_port.h"

namespace ipstack_pending {
inline ipstack_pending_counts g_counts;
}
