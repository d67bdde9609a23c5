// apps.ctl "gpio" and "pwm".
#pragma once

#include "sim_control.h"

void add_pin_commands(SimControlSocket &ctl);
