// apps.ctl "net": the IP stack's interfaces and its queue dumps.
#pragma once

#include "sim_control.h"

void add_net_commands(SimControlSocket &ctl);
