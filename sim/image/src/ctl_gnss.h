// apps.ctl "gnss": the customer module's GNSS calls made from the control
// socket, and the NMEA batches the module's message loop hands out.
#pragma once

#include "sim_control.h"

void add_gnss_commands(SimControlSocket &ctl);
