// apps.ctl "powerkey" and "pmic-watchdog": the PMIC's power key and watchdog.
#pragma once

#include "sim_control.h"

void add_pmic_commands(SimControlSocket &ctl);
