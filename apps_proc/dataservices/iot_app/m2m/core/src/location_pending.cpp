// PENDING: the location object is not built yet; no location tracking
// session ever runs. The location object replaces this file.
#include "lwm2m_observe.h"

extern "C" int lwm2m_location_tracking_running(void) { return 0; }
