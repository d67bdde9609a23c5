// apps.ctl "npa [NAME]": the power-resource graph.
#pragma once

#include "sim_control.h"

void add_npa_commands(SimControlSocket &ctl);
