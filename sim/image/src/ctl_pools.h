// apps.ctl "pools": the free items of every DSM pool.
#pragma once

#include "sim_control.h"

void add_pool_commands(SimControlSocket &ctl);
