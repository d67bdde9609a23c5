// apps.ctl "clock": the clock driver's state table and power domains, then
// the rails and the processor clock as the power resources hold them.
#pragma once

#include "sim_control.h"

void add_clock_commands(SimControlSocket &ctl);
