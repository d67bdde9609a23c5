// apps.ctl "uart": the UART lines, and the host's break and CTS on them.
#pragma once

#include "sim_control.h"

void add_uart_commands(SimControlSocket &ctl);
