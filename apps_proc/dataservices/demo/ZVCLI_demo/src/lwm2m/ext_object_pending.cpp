// PENDING: the extensible-object demo is not built yet; "LWM2M_EXT" and
// "LWM2M_EXT_v2" are not registered. The demo's application replaces this
// file.
#include "lwm2m_demo.h"

extern "C" void ext_obj_register_cli(void) {}

extern "C" void ext_obj_register_cli_v2(void) {}
