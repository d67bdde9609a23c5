// apps.ctl "env" and "loop": the firmware environment as the image sees it,
// and the device application's message loop history.
#pragma once

#include "sim_control.h"

void add_env_commands(SimControlSocket &ctl);
