// apps.ctl "powerkey", "pmic-watchdog", "pmic", "battery" and "adc": the
// PMIC's power key and watchdog, what its drivers found, the battery and the
// analog inputs.
#pragma once

#include "sim_control.h"

void add_pmic_commands(SimControlSocket &ctl);
