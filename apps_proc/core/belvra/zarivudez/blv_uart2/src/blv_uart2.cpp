// UART 2: the CAN-bridge line's thread, opened and closed on request, and
// the module's second-UART calls that land on UART 1.
#include "blv_uart2.h"

#include <string.h>

#include "blv_gpio.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_print.h"
#include "blv_uart.h"
#include "blv_uart2_testing.h"
#include "memheap.h"
#include "zv_rtos.h"
#include "zvapi_uart.h"

namespace {

// The flags of the line's one event group. The first three belong to traffic on the open port, the
// high three to opening and closing. kTxToken works as a lock: whoever clears it may use the port
// for sending until it is set again.
constexpr uint32_t kRxDone = 1u;
constexpr uint32_t kTxToken = 2u;
constexpr uint32_t kTxDone = 4u;
constexpr uint32_t kOpenRequest = 0x10000000u;
constexpr uint32_t kCloseRequest = 0x20000000u;
constexpr uint32_t kIdle = 0x40000000u;
constexpr uint32_t kPort = 1;
constexpr uint32_t kRxBuffer = 4092;
constexpr uint32_t kStackBytes = 4096;
constexpr uint32_t kPriority = 152;
constexpr uint32_t kTokenWait = 300;     // ticks: 3 s
constexpr uint32_t kDoneWait = 100;      // ticks: 1 s
constexpr uint32_t kReceiveRetry = 50;   // ticks
constexpr uint32_t kCanGpios[] = {9, 8};
constexpr uint32_t kNotMonitored = 3;

// The line's whole state, shared by its thread, the driver's callbacks and the callers. It starts
// as zeros; stack, rx and the events are made on first configuration and kept across closes, while
// port is set only while the line is open.
struct CanLine {
    TX_EVENT_FLAGS_GROUP events;   // "uart2_event"
    TX_THREAD thread;
    void *stack;
    uint8_t *rx;                   // kRxBuffer
    uint32_t rx_count;
    blv_uart_gather gather;
    zvapi_uart_handle port;
    uint32_t rate;
    bool started, opened, powered, close_requested, first_open_done;
};
CanLine g_can;

// The count is stored before the flag is set, so the woken thread reads the count of this receive.
// One receive is outstanding at a time, so one field is enough.
void on_rx(uint32_t bytes, void *) {
    g_can.rx_count = bytes;
    tx_event_flags_set(&g_can.events, kRxDone, TX_OR);
}

void on_tx(uint32_t, void *) { tx_event_flags_set(&g_can.events, kTxDone, TX_OR); }

void post(const uint8_t *data, uint32_t length) {
    if (length > 0) blv_loop_msg_enqueue(OEM_CAN_INPUT_DATA_MSG, data, length);
}

// Rounds up to ticks of 10 ms, at least one, so a wait is never shorter than asked: 0 gives 1, 10
// gives 1, 11 gives 2 and 100 gives 10.
uint32_t ms_ticks(uint32_t ms) { return ms == 0 ? 1 : (ms + 9) / 10; }

// The test exchange's capture of what the line brings in while it waits.
struct SyncCapture {
    char *buffer;
    uint32_t size, fill;
};
SyncCapture g_sync;

// Copies what fits and drops the rest. With 8 bytes of room and 13 arriving, 8 are kept and the
// message is printed; it is also printed when the input fills the buffer exactly.
void sync_capture(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_UART_INPUT_DATA_MSG || g_sync.buffer == nullptr) return;
    const uint32_t room = g_sync.size - g_sync.fill;
    const uint32_t n = length < room ? length : room;
    memcpy(g_sync.buffer + g_sync.fill, payload, n);
    g_sync.fill += n;
    if (n < length || g_sync.fill == g_sync.size) blv_printf("sync buffer full\r\n");
}

void start_receive() {
    while (zvapi_UART_Receive(g_can.port, g_can.rx, kRxBuffer, nullptr) != ZVAPI_UART_OK) tx_thread_sleep(kReceiveRetry);
}

// Sleeps until an open is requested, serves the port until a close is requested, then starts over,
// so one thread serves repeated opens. It alone opens and closes the port; other threads ask
// through the event flags.
void uart2_thread(uint32_t) {
    for (;;) {
        uint32_t got = 0;
        tx_event_flags_set(&g_can.events, kIdle, TX_OR);
        // The request is read without being cleared, so it stays set while the line is open.
        // _uart2deinit takes it back before asking for the close; otherwise the thread would open
        // the line again straight away.
        tx_event_flags_get(&g_can.events, kOpenRequest, TX_OR, &got, TX_WAIT_FOREVER);
        tx_event_flags_set(&g_can.events, ~kIdle, TX_AND);
        g_can.opened = true;
        g_can.close_requested = false;
        const zvapi_UART_Open_Config cfg{g_can.rate, 0, 1, 3, 0, on_tx, on_rx};
        if (!g_can.first_open_done) {
            // The first open of the line only wakes its controller.
            zvapi_uart_handle h = nullptr;
            if (zvapi_UART_Open(&h, kPort, &cfg) == ZVAPI_UART_OK) zvapi_UART_Close(h);
            g_can.first_open_done = true;
        }
        if (zvapi_UART_Open(&g_can.port, kPort, &cfg) != ZVAPI_UART_OK ||
            zvapi_UART_Power_On(g_can.port) != ZVAPI_UART_OK) {
            // The handle is set when the open worked and the power-on failed, so the port is
            // closed here. kIdle is raised on this way out too, so that a _uart2deinit which saw
            // the line as opened does not wait for ever.
            if (g_can.port != nullptr) zvapi_UART_Close(g_can.port);
            g_can.port = nullptr;
            g_can.opened = false;
            tx_event_flags_set(&g_can.events, kIdle, TX_OR);
            return;
        }
        g_can.powered = true;
        // Completions left from an earlier opening would be taken for this one's, so they are
        // cleared before the token lets senders in and the first receive starts.
        tx_event_flags_set(&g_can.events, ~(kRxDone | kTxDone), TX_AND);
        tx_event_flags_set(&g_can.events, kTxToken, TX_OR);
        start_receive();
        for (;;) {
            uint32_t timeout_ms = 0, threshold = 0;
            blv_uart_rx_accumulate_get(&timeout_ms, &threshold);
            // With bytes gathered the wait is limited, and since it starts anew after each
            // receive, it measures the silence after the latest bytes. With nothing gathered there
            // is nothing to send on, so the thread sleeps until a flag comes.
            const uint32_t r = tx_event_flags_get(&g_can.events, kRxDone | kCloseRequest, TX_OR_CLEAR, &got,
                                                  g_can.gather.fill > 0 ? ms_ticks(timeout_ms) : TX_WAIT_FOREVER);
            if (r != TX_SUCCESS) {
                blv_uart_gather_flush(&g_can.gather, post);
                continue;
            }
            // One wait may return and clear both flags, so both are tested. Received bytes are
            // handled before the close.
            if (got & kRxDone) {
                const uint32_t n = g_can.rx_count < kRxBuffer ? g_can.rx_count : kRxBuffer;
                blv_uart_gather_put(&g_can.gather, g_can.rx, n, kRxBuffer, threshold, post);
                // The next receive writes into the same buffer, so it starts only after the gather
                // has taken the bytes.
                start_receive();
            }
            if (got & kCloseRequest) {
                g_can.close_requested = true;
                break;
            }
        }
        // Waits for a sender that still holds the token, so the port is not closed under a
        // transmission. The token is not given back, so later senders find none until the line
        // opens again.
        tx_event_flags_get(&g_can.events, kTxToken, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
        zvapi_UART_Close(g_can.port);
        g_can.port = nullptr;
        g_can.powered = false;
        g_can.opened = false;
        if (!g_can.close_requested) return;
    }
}

void monitor_can_gpios(uint32_t mode) {
    for (uint32_t gpio : kCanGpios) blv_gpio_monitor_mode_set(gpio, mode);
}

bool module_owns_uart1() { return blv_uart_owner_get() == 1; }

}  // namespace

extern "C" {

// Stores the rate and asks the thread to open; the result is 0 before the port is really open. On
// a line already open the new rate takes effect only at the next opening, as the thread reads it
// when it opens the port.
int at_UartCanConfig(uint32_t rate) {
    monitor_can_gpios(kNotMonitored);
    g_can.rate = rate;
    if (!g_can.started) {
        g_can.stack = sys_malloc(kStackBytes);
        // A receive buffer from an earlier attempt that failed is used again, not allocated twice.
        if (g_can.rx == nullptr) g_can.rx = static_cast<uint8_t *>(sys_malloc(kRxBuffer));
        if (g_can.rx == nullptr) blv_printf("Error: fail to allocate uart2 rx buffer\r\n");
        if (g_can.stack == nullptr || g_can.rx == nullptr) {
            sys_free(g_can.stack);
            g_can.stack = nullptr;
            return 0;
        }
        tx_event_flags_create(&g_can.events, "uart2_event");
        g_can.started = true;
        if (tx_thread_create(&g_can.thread, "uart2_thread", uart2_thread, 0, g_can.stack, kStackBytes, kPriority,
                             kPriority, 0, 1) != TX_SUCCESS) {
            tx_event_flags_delete(&g_can.events);
            g_can.started = false;
            return 0;
        }
        blv_thread_list_add(&g_can.thread);
    }
    tx_event_flags_set(&g_can.events, kOpenRequest, TX_OR);
    return 0;
}

// Takes the token, sends, waits up to 1 s for the completion and gives the token back. The result
// does not tell whether the bytes went out: a time-out on the token or on the completion also
// gives 1.
int at_OutputStringUartCan(const char *data, uint32_t length) {
    if (data == nullptr || length == 0 || !g_can.started) return 0;
    uint32_t got = 0;
    if (tx_event_flags_get(&g_can.events, kTxToken, TX_OR_CLEAR, &got, kTokenWait) != TX_SUCCESS) return 1;
    // A completion that came after an earlier sender had stopped waiting must not end this wait
    // too early.
    tx_event_flags_set(&g_can.events, ~kTxDone, TX_AND);
    if (g_can.port != nullptr &&
        zvapi_UART_Transmit(g_can.port, reinterpret_cast<const uint8_t *>(data), length, nullptr) == ZVAPI_UART_OK)
        tx_event_flags_get(&g_can.events, kTxDone, TX_OR_CLEAR, &got, kDoneWait);
    tx_event_flags_set(&g_can.events, kTxToken, TX_OR);
    return 1;
}

void _uart2deinit(void) {
    if (g_can.started && g_can.opened) {
        tx_event_flags_set(&g_can.events, ~kOpenRequest, TX_AND);
        tx_event_flags_set(&g_can.events, kCloseRequest, TX_OR);
        uint32_t got = 0;
        // kIdle is read without being cleared. The thread clears it when it opens and sets it once
        // the port is closed, so the GPIOs go back only after the line has let go of its pins.
        tx_event_flags_get(&g_can.events, kIdle, TX_OR, &got, TX_WAIT_FOREVER);
    }
    // The monitor mode becomes 0 whatever it was before the line was configured.
    monitor_can_gpios(0);
}

// The powered flag pairs the two calls: it changes only when the driver succeeds, so a failed call
// can be repeated, while a repeated success does nothing. Both leave a closed line alone.
void _at_Uart2Suspend(void) {
    if (g_can.port == nullptr || !g_can.powered) return;
    if (zvapi_UART_Power_Off(g_can.port) != ZVAPI_UART_OK)
        blv_printf("Error: %s(): zvapi_UART_Power_Off\n\r", "_at_Uart2Suspend");
    else
        g_can.powered = false;
}

void _at_Uart2Resume(void) {
    if (g_can.port == nullptr || g_can.powered) return;
    if (zvapi_UART_Power_On(g_can.port) != ZVAPI_UART_OK)
        blv_printf("Error: %s(): zvapi_UART_Power_On\n\r", "_at_Uart2Resume");
    else
        g_can.powered = true;
}

int at_OutputStringUart2(const char *data, uint32_t length) {
    return module_owns_uart1() ? blv_uart_tx_direct(data, length) : 0;
}

int at_Uart2Config(uint32_t rate) { return module_owns_uart1() ? blv_uart_set_baudrate(rate) : 0; }

int at_Uart2ReConfig(uint32_t rate, uint32_t parity, uint32_t stop_bits) {
    return module_owns_uart1() ? blv_uart_reconfig(rate, parity, stop_bits) : 0;
}

// The test of the owner is the reverse of the calls above: here the debug prints must own the
// port.
int at_UartSetBaudRate(uint32_t rate) { return module_owns_uart1() ? 1 : blv_uart_set_baudrate(rate); }

uint32_t blv_uart2_sync_exchange(uint32_t rate, uint32_t wait_ms, const char *data, uint32_t length, char *answer,
                                 uint32_t size) {
    if (rate == 0 || wait_ms == 0 || data == nullptr || length == 0 || answer == nullptr || size == 0) {
        blv_printf("%s: parameter error\r\n", "blv_uart2_sync_exchange");
        return 0;
    }
    // The capture is set up and registered before the request goes out, so an early answer is not
    // missed. Input messages reach the handler through the message loop while this thread sleeps,
    // so the loop must run on another thread.
    g_sync = {answer, size, 0};
    blv_loop_msg_callback_register(sync_capture);
    at_Uart2Config(rate);
    at_OutputStringUart2(data, length);
    tx_thread_sleep(ms_ticks(wait_ms));
    _uart2deinit();
    blv_loop_msg_callback_register(nullptr);
    const uint32_t captured = g_sync.fill;
    g_sync = {};
    return captured;
}

}  // extern "C"

// The line's state went with the kernel that held it.
void blv_uart2_testing_forget() { memset(static_cast<void *>(&g_can), 0, sizeof g_can); }
