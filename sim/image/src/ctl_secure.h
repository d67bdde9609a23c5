// apps.ctl "secure": the secure world as the chip holds it, and the key
// manager in use: a text sealed under a new key blob, and unsealed again.
#pragma once

#include "sim_control.h"

void add_secure_commands(SimControlSocket &ctl);
