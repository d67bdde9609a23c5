// PENDING: the LwM2M client's console group is not built yet; "LWM2M" is
// not registered. The client's console group replaces this file.
#include "lwm2m_client.h"

extern "C" void lwm2m_console_group_register(void) {}
