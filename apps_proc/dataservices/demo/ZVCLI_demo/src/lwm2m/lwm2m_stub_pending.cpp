// PENDING: the LwM2M stub applications are not built yet; "LWM2M_Stub" and
// "LWM2M_Stub_v2" are not registered (no handle) and nothing waits for the
// client. The stub applications replace this file.
#include "lwm2m_demo.h"

extern "C" zvcli_group_handle lwm2m_stub_register_cli(void) { return nullptr; }

extern "C" void lwm2m_stub_register_cli_v2(void) {}
