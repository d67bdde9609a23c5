// apps.ctl "shell": one command line through the live console's groups.
#pragma once

#include "sim_control.h"

void add_shell_commands(SimControlSocket &ctl);
