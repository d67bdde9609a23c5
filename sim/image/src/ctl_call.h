// apps.ctl "call": data calls through the data-call interface.
#pragma once

#include "sim_control.h"

void add_call_commands(SimControlSocket &ctl);
