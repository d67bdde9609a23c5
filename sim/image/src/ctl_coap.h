// apps.ctl "coap": one CoAP GET through a session of its own.
#pragma once

#include "sim_control.h"

void add_coap_commands(SimControlSocket &ctl);
