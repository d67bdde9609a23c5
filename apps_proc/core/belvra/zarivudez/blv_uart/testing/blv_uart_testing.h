// What the stand-in of debug UART 1 has been given to send, for tests.
#pragma once

// Everything written since the last clear.
const char *blv_uart_pending_text();
void blv_uart_pending_clear();
