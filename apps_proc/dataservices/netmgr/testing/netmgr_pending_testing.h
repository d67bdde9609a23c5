// What the tests see of the network manager's stand-in for its part not
// built yet: the data-call services of user modules.
#pragma once

#include <stdint.h>

// Every call answers -1.
uint32_t netmgr_dss_dispatch_pending_calls(void);
