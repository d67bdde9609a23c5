// apps.ctl "modules": the user modules the module manager has loaded.
#pragma once

#include <string>

#include "sim_control.h"

// One line per loaded module, from the module manager's own records.
std::string modules_report();
void add_module_commands(SimControlSocket &ctl);
