// PENDING: the network demo commands are not built yet; the "Net" group is
// not registered (no handle). The network demo replaces this file.
#include "net_demo.h"

extern "C" zvcli_group_handle net_group_register(void) { return nullptr; }
