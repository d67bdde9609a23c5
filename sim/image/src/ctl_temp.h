// apps.ctl "temp": the chip's temperature sensors.
#pragma once

#include "sim_control.h"

void add_temp_commands(SimControlSocket &ctl);
