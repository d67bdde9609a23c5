// apps.ctl "http get URL [ca NAME]": one download through the HTTP client.
#pragma once

#include "sim_control.h"

void add_http_commands(SimControlSocket &ctl);
