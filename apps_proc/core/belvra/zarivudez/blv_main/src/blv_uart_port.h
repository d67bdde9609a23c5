// Gives debug UART 1 the application UART interface's port 0 and the
// module's message post.
#pragma once

void blv_uart_port_give(void);
