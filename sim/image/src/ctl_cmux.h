// apps.ctl "cmux": whether bridge 0's host port is multiplexed, and
// "cmux start", the switch an accepted "AT+CMUX=0" makes.
#pragma once

#include "sim_control.h"

void add_cmux_commands(SimControlSocket &ctl);
