// apps.ctl "uart1-receive": the device application's image transfer on
// debug UART 1, as its test command starts it.
#pragma once

#include "sim_control.h"

void add_uart_xfer_commands(SimControlSocket &ctl);
