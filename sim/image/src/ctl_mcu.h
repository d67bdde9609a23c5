// apps.ctl "mcu": the board controller on I2C instance 2, its last frames,
// its voltages, frames it sends on its own and the faults it can show.
#pragma once

#include "sim_control.h"

void add_mcu_commands(SimControlSocket &ctl);
