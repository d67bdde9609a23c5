// apps.ctl "rdm" and "rdm assign SERVICE DEVICE".
#pragma once

#include "sim_control.h"

void add_rdm_commands(SimControlSocket &ctl);
