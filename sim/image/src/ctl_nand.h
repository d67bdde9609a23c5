// apps.ctl "nand": the NAND's bad blocks, erase counts and faults.
#pragma once

#include "sim_control.h"

void add_nand_commands(SimControlSocket &ctl);
