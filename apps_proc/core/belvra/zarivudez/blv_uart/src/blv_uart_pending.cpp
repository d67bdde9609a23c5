// Stand-in for debug UART 1 until the channel is built: there is no port
// yet, so every write is kept in memory, where tests read it
// (blv_uart_testing.h). The customer module never owns the port.
#include <string>

#include "blv_uart.h"
#include "blv_uart_testing.h"

namespace {

struct UartState {
    std::string written;
};
UartState g_uart;

}  // namespace

extern "C" {

int blv_uart_tx(const char *data, uint32_t length) { return blv_uart_tx_direct(data, length); }

int blv_uart_tx_direct(const char *data, uint32_t length) {
    if (data == nullptr) return 0;
    g_uart.written.append(data, length);
    return int(length);
}

}  // extern "C"

const char *blv_uart_pending_text() { return g_uart.written.c_str(); }
void blv_uart_pending_clear() { g_uart.written.clear(); }
