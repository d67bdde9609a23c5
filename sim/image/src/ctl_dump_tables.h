// apps.ctl "dump-tables".
#pragma once

#include "sim_control.h"

// Adds one command, whose handler halts the processor while it reads.
void add_dump_table_commands(SimControlSocket &ctl);
