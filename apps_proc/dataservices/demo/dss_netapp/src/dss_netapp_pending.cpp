// PENDING: the data-call demo commands are not built yet; the "dss_netapp"
// group is not registered (no handle). The data-call demo replaces this
// file.
#include "dss_netapp.h"

extern "C" zvcli_group_handle dss_netapp_register(void) { return nullptr; }
