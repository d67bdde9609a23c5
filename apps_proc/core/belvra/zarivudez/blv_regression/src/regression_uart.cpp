// Regression row of the console line handed between the debug prints
// ("prov") and the customer module ("app"), the operator confirming each
// change of rate and framing with a key.
#include <stdio.h>

#include <atomic>

#include "blv_print.h"
#include "blv_uart.h"
#include "blv_uart2.h"
#include "regression_rows.h"

namespace blv_reg {

namespace {

constexpr uint32_t kKeyWaitMs = 10000;
constexpr uint32_t kForever = 0;
constexpr uint32_t kParityOdd = 1, kStopBits2 = 2;
constexpr size_t kAppLineBytes = 256;

// The last byte the module's handler got (message 26), -1 for none.
std::atomic<int> g_app_key{-1};

void app_input(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_UART_INPUT_DATA_MSG || payload == nullptr || length == 0) return;
    g_app_key = static_cast<const uint8_t *>(payload)[length - 1];
}

void app_line(const char *text) {
    char line[kAppLineBytes];
    const int n = snprintf(line, sizeof line, "%s", text);
    if (n > 0) at_OutputStringUart2(line, uint32_t(n) < sizeof line ? uint32_t(n) : uint32_t(sizeof line - 1));
}

// A key from the line as the debug prints own it: -1 when none came in time
// (kForever: no time-out).
int prov_key(uint32_t timeout_ms) {
    char c = 0;
    return blv_uart_rx(&c, 1, timeout_ms) == 1 ? uint8_t(c) : -1;
}

// A key through the module's handler.
int app_key(uint32_t timeout_ms) {
    g_app_key = -1;
    for (uint32_t waited = 0; timeout_ms == kForever || waited < timeout_ms; waited += 100) {
        const int k = g_app_key.exchange(-1);
        if (k >= 0) return k;
        sleep_ms(100);
    }
    return -1;
}

struct Step {
    bool app;              // the module owns the line once the change is made
    const char *ask;       // the line asking for the settings, on the line's owner before the change
    bool ask_on_app;
    int (*change)();
    const char *press;     // asks for the key, on the line's owner after the change
    char key;
    const char *passed;
};

const Step kSteps[] = {
    {false, "prov: set console baud rate to 230400 with parity as none and stopbits = 1, then press any key to continue\r\n",
     false, [] { return at_UartSetBaudRate(230400); }, "prov: press \"a\" to continue\r\n", 'a',
     "prov: at_UartSetBaudRate(230400): pass\r\n"},
    {true, "prov: set console baud rate to 115200 with parity = none and stopbits = 1, then press any key to continue\r\n",
     false, [] { return at_SelectUART(1); }, "app: press \"1\" to continue\r\n", '1', "app: at_SelectUART(1): pass\r\n"},
    {true, "app: set console baud rate to 230400 with parity = none and stopbits = 1, then press any key to continue\r\n",
     true, [] { return at_Uart2Config(230400); }, "app: press \"2\" to continue\r\n", '2',
     "app: at_Uart2Config(230400): pass\r\n"},
    {true, "app: set console baud rate to 460800 with parity = odd and stopbits = 2, then press any key to continue\r\n",
     true, [] { return at_Uart2ReConfig(460800, kParityOdd, kStopBits2); }, "app: press \"3\" to continue\r\n", '3',
     "app: at_Uart2ReConfig(460800, PARITY_ODD, STOPBIT_2): pass\r\n"},
    {false, "app: set console baud rate to 115200 with parity = none and stopbits = 1, then press any key to continue\r\n",
     true, [] { return at_SelectUART(0); }, "prov: press \"b\" to continue\r\n", 'b',
     "prov: at_SelectUART(0): pass\r\n"},
};

void say(bool app, const char *text) {
    if (app)
        app_line(text);
    else
        blv_printf("%s", text);
}

int key(bool app, uint32_t timeout_ms) { return app ? app_key(timeout_ms) : prov_key(timeout_ms); }

}  // namespace

int32_t uart_prov_app_mux(uint32_t, zvcli_parameter *) {
    bool passed = true;
    {
        Listening listening(app_input);
        for (const Step &s : kSteps) {
            say(s.ask_on_app, s.ask);
            s.change();
            const bool got_any = key(s.app, kForever) >= 0;
            say(s.app, s.press);
            if (!got_any || key(s.app, kKeyWaitMs) != s.key) {
                blv_printf("prov: fail to get input\r\n");
                app_line("app: fail to get input\r\n");
                passed = false;
                break;
            }
            say(s.app, s.passed);
        }
    }
    if (!passed) {
        // Back to the debug prints at 115,200, once the operator is there.
        blv_printf("%s", kSteps[1].ask);
        app_line(kSteps[4].ask);
        at_SelectUART(0);
        at_UartSetBaudRate(115200);
        prov_key(kForever);
    }
    blv_printf(passed ? "prov: result: pass\r\n" : "prov: result: fail\r\n");
    app_line(passed ? "app: result: pass\r\n" : "app: result: fail\r\n");
    return passed ? kPass : kFail;
}

}  // namespace blv_reg
