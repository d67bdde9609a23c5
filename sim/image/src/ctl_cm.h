// apps.ctl "cm": the connection manager's state and network texts.
#pragma once

#include "sim_control.h"

void add_cm_commands(SimControlSocket &ctl);
