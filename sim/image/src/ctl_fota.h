// apps.ctl "fota": the firmware slots and images, and installing an image
// file of the module's file system.
#pragma once

#include "sim_control.h"

void add_fota_commands(SimControlSocket &ctl);
