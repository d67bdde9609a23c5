// apps.ctl "lwm2m": the LwM2M client's phase, client state and servers.
#pragma once

#include "sim_control.h"

void add_lwm2m_commands(SimControlSocket &ctl);
