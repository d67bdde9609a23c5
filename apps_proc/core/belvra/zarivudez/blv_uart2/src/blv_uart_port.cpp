// Debug UART 1 is given its port (port 0 of the application UART interface)
// and the customer module's message post before it starts.
#include "blv_uart2.h"

#include "blv_board.h"
#include "blv_gpio.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_uart.h"
#include "fw_env.h"
#include "zvapi_uart.h"

namespace {

zvapi_uart_handle port(void *h) { return static_cast<zvapi_uart_handle>(h); }

int32_t port_open(void **h, uint32_t n, const blv_uart_port_config *c) {
    const zvapi_UART_Open_Config cfg{c->baud_rate, c->parity_mode, c->stop_bits_mode, c->bits_per_char_mode,
                                     c->loopback, c->tx_cb, c->rx_cb};
    return zvapi_UART_Open(reinterpret_cast<zvapi_uart_handle *>(h), n, &cfg);
}
int32_t port_close(void *h) { return zvapi_UART_Close(port(h)); }
int32_t port_receive(void *h, uint8_t *b, uint32_t n, void *d) { return zvapi_UART_Receive(port(h), b, n, d); }
int32_t port_transmit(void *h, const uint8_t *b, uint32_t n, void *d) { return zvapi_UART_Transmit(port(h), b, n, d); }
int32_t port_on(void *h) { return zvapi_UART_Power_On(port(h)); }
int32_t port_off(void *h) { return zvapi_UART_Power_Off(port(h)); }
int32_t port_rate(void *h, uint32_t rate) { return zvapi_UART_Ioctl(port(h), ZVAPI_UART_IOCTL_BAUD, &rate); }
void post(const uint8_t *data, uint32_t length) { blv_loop_msg_enqueue(OEM_UART_INPUT_DATA_MSG, data, length); }

// In user mode a standalone board hands the port to the customer module
// when GPIO 27 is high at start.
constexpr uint32_t kOwnerGpio = 27;
int owner_at_start() {
    if (fw_getenv_int("factory", 1) == 1 || !blv_board_standalone_get()) return 0;
    return blv_gpio_get_value(kOwnerGpio, 1) == 1 ? 1 : 0;
}

}  // namespace

extern "C" void blv_uart_port_give(void) {
    static const blv_uart_platform kPlatform{port_open, port_close, port_receive, port_transmit, port_on,
                                             port_off,  port_rate,  post,         owner_at_start,
                                             blv_thread_list_add};
    blv_uart_platform_set(&kPlatform);
}
