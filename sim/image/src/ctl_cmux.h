// apps.ctl "cmux": whether bridge 0's host port is multiplexed, and the
// multiplexer's counters.
#pragma once

#include "sim_control.h"

void add_cmux_commands(SimControlSocket &ctl);
