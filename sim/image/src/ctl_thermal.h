// apps.ctl "thermal": the thermal engine's monitor instances, its devices
// and the processor clock they cap.
#pragma once

#include "sim_control.h"

void add_thermal_commands(SimControlSocket &ctl);
