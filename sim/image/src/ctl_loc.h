// apps.ctl "loc": an in-image location client driven from the control
// socket (fixes, tracking with its NMEA on tty/nmea, geofences).
#pragma once

#include "sim_control.h"

void add_loc_commands(SimControlSocket &ctl);
