// apps.ctl "secure": the secure world as the chip holds it, the key manager
// in use (a text sealed under a new key blob, and unsealed again), and a
// test application run: its steps' listener answers.
#pragma once

#include <string>

#include "sim_control.h"

// The answers of the test application whose image is the file path,
// loaded and invoked through its object, one line each.
std::string secure_run_report(const std::string &path);

void add_secure_commands(SimControlSocket &ctl);
