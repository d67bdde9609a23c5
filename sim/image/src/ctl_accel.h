// apps.ctl "accel": the accelerometer model's values, self-test shift and
// data-ready line.
#pragma once

#include "sim_control.h"

void add_accel_commands(SimControlSocket &ctl);
