// The three AT commands the bridge answers itself: "+CMUX" (switch the host
// port into 27.010 multiplexing), "+IPR" (the UART's bit rate) and
// "$ZVEMBP" (the local ports reserved to this processor's stack). The modem
// forwards them through the AT-forwarding daemon; the callbacks only copy and
// post, the bridge task answers, and the switches happen after the OK has
// gone out (the daemon's post-processing callbacks).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "atfwd.h"
#include "memheap.h"
#include "netmgr.h"
#include "timer.h"
#include "zvrt_guard.h"
#include "zvti_bridge_internal.h"

namespace zvti_bridge_internal {

namespace {

constexpr char kNames[] = "+CMUX;+IPR;$ZVEMBP";
constexpr uint32_t kPostProcessDelayMs = 100;   // the OK reaches the host first
constexpr size_t kParamChars = 7;               // no valid value is longer

// The serial layer's bit-rate codes and their rates, ascending.
constexpr struct {
    uint16_t code;
    uint32_t rate;
} kRates[] = {
    {6, 300},         {7, 600},         {8, 1200},        {9, 2400},        {10, 4800},
    {11, 9600},       {12, 14400},      {13, 19200},      {14, 38400},      {15, 57600},
    {17, 115200},     {18, 230400},     {19, 460800},     {20, 921600},     {21, 1000000},
    {22, 1200000},    {23, 1209677},    {24, 1250000},    {25, 1293103},    {26, 1339286},
    {27, 1388889},    {28, 1442308},    {29, 1500000},    {30, 1562500},    {31, 1630435},
    {32, 1704545},    {33, 1785714},    {34, 2000000},    {36, 3000000},    {37, 3200000},
    {38, 3686400},    {39, 4000000},
};
static_assert(sizeof kRates / sizeof kRates[0] == 32);

int rate_of_code(uint32_t code) {
    for (const auto &r : kRates)
        if (r.code == code) return int(r.rate);
    return -1;
}
int code_of_rate(uint32_t rate) {
    for (const auto &r : kRates)
        if (r.rate == rate) return r.code;
    return -1;
}

// The modem's AT channel behind a forwarded command's handle.
sio_port_id port_of_handle(uint32_t handle) {
    switch (handle) {
    case 6: return kPortDs;
    case 7: return kPortData1;
    case 8: return kPortData1 + 1;
    case 9: return kPortData1 + 2;
    case 10: return kPortData1 + 3;
    case 11: return 0x415;
    default: return 0;
    }
}

// The copied parameters: consecutive NUL-ended strings, an empty one last.
// The daemon ends its copy with two NULs, so the walk stops in the buffer.
struct param_list {
    const char *p;
    const char *end;
    // The next parameter, or null after the last.
    const char *next() {
        if (p >= end || *p == '\0') return nullptr;
        const char *s = p;
        p += strnlen(p, size_t(end - p)) + 1;
        return s;
    }
};

param_list list_of(const fwd_at_cmd &c) { return {c.params, c.params + sizeof c.params}; }

// A decimal parameter of at most kParamChars digits; false for anything else.
bool decimal(const char *s, uint32_t *out) {
    const size_t n = strlen(s);
    if (n == 0 || n > kParamChars) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + uint32_t(s[i] - '0');
    }
    *out = v;
    return true;
}

bool answer(const char *name, int result, const char *fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
bool answer(const char *name, int result, const char *fmt, ...) {
    char text[kAtTextBytes];
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
    const int rc = atfwd_send_resp(name, fmt != nullptr ? text : nullptr, result);
    if (rc != ATFWD_OK) MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: answer to %s not sent (%d)", name, rc);
    return rc == ATFWD_OK;
}

// ---- "+CMUX" ------------------------------------------------------------------------

// The nine parameters: the first three single characters, the others
// decimal; an empty one is absent. false: a parameter no value can be.
bool zvti_bridge_tokenize_cmux_input(param_list params, zvti_bridge_cmux_params *out) {
    *out = zvti_bridge_cmux_params{};
    static constexpr uint16_t kBits[] = {DS_MUX_PARAM_MODE, DS_MUX_PARAM_SUBSET, DS_MUX_PARAM_PORT_SPEED,
                                         DS_MUX_PARAM_N1,   DS_MUX_PARAM_T1,     DS_MUX_PARAM_N2,
                                         DS_MUX_PARAM_T2,   DS_MUX_PARAM_T3,     DS_MUX_PARAM_K};
    uint32_t v[9] = {};
    int i = 0;
    for (const char *s = params.next(); s != nullptr; s = params.next(), ++i) {
        if (i == 9) return false;
        if (*s == '\0') continue;
        if (!decimal(s, &v[i])) {
            MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: +CMUX parameter %d is not a number of at most 7 digits", i + 1);
            return false;
        }
        out->mask |= kBits[i];
    }
    if (!(out->mask & DS_MUX_PARAM_MODE)) return false;
    // Values past a field's width are out of every setter's range.
    auto narrow8 = [](uint32_t x) { return x > 0xFF ? uint8_t(0xFF) : uint8_t(x); };
    auto narrow16 = [](uint32_t x) { return x > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(x); };
    out->operating_mode = narrow8(v[0]);
    out->subset = narrow8(v[1]);
    out->port_speed = narrow8(v[2]);
    out->frame_size_N1 = narrow16(v[3]);
    out->response_timer_T1 = narrow16(v[4]);
    out->re_transmissions_N2 = narrow8(v[5]);
    out->response_timer_T2 = narrow16(v[6]);
    out->wake_up_timer_T3 = v[7];
    out->window_size_k = narrow8(v[8]);
    return true;
}

void zvti_bridge_validate_atfwd_cmux_params(const fwd_at_cmd &c) {
    switch (c.op) {
    case AT_CMD_OP_EXEC:
        MSG_LOG(MSG_LVL_ERROR, "Received AT+CMUX with Name only which is not supported");
        answer("+CMUX", 0);
        return;
    case AT_CMD_OP_TEST:  // zvti_bridge_get_supported_cmux_params
        answer("+CMUX", 1, "+CMUX:(0),(0-2),(1-6),(1-32768),(1-255),(0-100),(2-255),(1-255),(1-7)\r\n");
        return;
    case AT_CMD_OP_READ: {  // zvti_bridge_get_current_cmux_params
        const zvti_bridge_cmux_params *p = g.mux_mode ? ds_mux_get_cmux_params() : nullptr;
        if (p != nullptr) {
            answer("+CMUX", 1, "+CMUX: %d,%d,%d,%d,%d,%d,%d,%d,%d\r\n", p->operating_mode, p->subset,
                   p->port_speed, p->frame_size_N1, p->response_timer_T1, p->re_transmissions_N2,
                   p->response_timer_T2, int(p->wake_up_timer_T3), p->window_size_k);
        } else {
            MSG_LOG(MSG_LVL_MED, "MUX Mode not ON returning default params");
            answer("+CMUX", 1, "+CMUX: %d,%d,%d,%d,%d,%d,%d,%d,%d\r\n", 0, 0, int(DS_MUX_DEFAULT_PORT_SPEED),
                   int(DS_MUX_DEFAULT_N1), int(DS_MUX_DEFAULT_T1), int(DS_MUX_DEFAULT_N2), int(DS_MUX_DEFAULT_T2),
                   int(DS_MUX_DEFAULT_T3), int(DS_MUX_DEFAULT_K));
        }
        return;
    }
    case AT_CMD_OP_SET: {
        zvti_bridge_cmux_params p{};
        const bool ok = zvti_bridge_tokenize_cmux_input(list_of(c), &p) && zvti_bridge_validate_cmux_params(p);
        g.last_cmux_result = ok ? 0 : -1;
        // Prepared before the OK leaves: the host may frame right after it.
        if (ok) zvti_bridge_cmux_prepare(p);
        if (!answer("+CMUX", ok ? 1 : 0)) zvti_bridge_release_held_host(false);   // no OK, no switch
        return;
    }
    default: answer("+CMUX", 0); return;
    }
}

// ---- "+IPR" ---------------------------------------------------------------------------

// The first bridge on the command's modem channel whose host is the UART.
int uart_bridge_on(sio_port_id modem) {
    for (int b = 0; b < kBridges; ++b)
        if (g.bridges[b].modem_port == modem && g.bridges[b].baud_stream != SIO_NO_STREAM) return b;
    return -1;
}
// The first bridge whose host stream is the UART's.
int uart_bridge() {
    for (int b = 0; b < kBridges; ++b)
        if (g.bridges[b].baud_stream != SIO_NO_STREAM && g.bridges[b].baud_stream == g.bridges[b].host_stream)
            return b;
    return -1;
}

void zvti_bridge_process_ipr(const fwd_at_cmd &c) {
    const sio_port_id modem = port_of_handle(c.handle);
    if (modem == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Incorrect SMD port from modem for IPR %d", int(c.handle));
        answer("+IPR", 0);
        return;
    }
    const int b = uart_bridge_on(modem);
    switch (c.op) {
    case AT_CMD_OP_READ: {
        if (b < 0) {
            answer("+IPR", 1, "+IPR:%d \r\n", 115200);
            return;
        }
        uint32_t code = 0;
        sio_ioctl_param p{};
        p.rate = &code;
        ioctl(g.bridges[b].baud_stream, SIO_IOCTL_GET_BITRATE, &p);
        const int rate = rate_of_code(code);
        if (rate < 0) {
            MSG_LOG(MSG_LVL_ERROR, "Fetched invalid baud rate from UART %d", int(code));
            answer("+IPR", 0);
            return;
        }
        answer("+IPR", 1, "+IPR:%d \r\n", rate);
        return;
    }
    case AT_CMD_OP_SET: {
        if (b < 0 && !g.mux_mode) {
            MSG_LOG(MSG_LVL_ERROR, " IPR Baud rate setting is not supported on USB");
            answer("+IPR", 0);
            return;
        }
        param_list list = list_of(c);
        const char *first = list.next();
        uint32_t rate = 0;
        const int code = first != nullptr && decimal(first, &rate) ? code_of_rate(rate) : -1;
        if (code < 0) {
            MSG_LOG(MSG_LVL_ERROR, "Invalid Baud rate from modem for IPR %d", int(rate));
            answer("+IPR", 0);
            return;
        }
        // On a logical channel (multiplexed), the UART under the multiplexer.
        const int target = b >= 0 ? b : uart_bridge();
        if (target < 0) {
            MSG_LOG(MSG_LVL_ERROR, " IPR Baud rate setting is not supported on USB");
            answer("+IPR", 0);
            return;
        }
        g.bridges[target].pending_baud = uint16_t(code);
        answer("+IPR", 1);
        return;
    }
    case AT_CMD_OP_TEST: {
        MSG_LOG(MSG_LVL_MED, " Received AT+IPR=?");
        char text[kAtTextBytes];
        size_t n = size_t(snprintf(text, sizeof text, "+IPR:"));
        for (size_t i = 0; i < sizeof kRates / sizeof kRates[0] && n < sizeof text; ++i)
            n += size_t(snprintf(text + n, sizeof text - n, "%u ", unsigned(kRates[i].rate)));
        if (n < sizeof text) snprintf(text + n, sizeof text - n, "\r\n");
        answer("+IPR", 1, "%s", text);
        return;
    }
    default: answer("+IPR", 0); return;
    }
}

// ---- "$ZVEMBP" -------------------------------------------------------------------------

void zvti_bridge_process_zvembp(const fwd_at_cmd &c) {
    if (c.op != AT_CMD_OP_READ) {
        answer("$ZVEMBP", 0);
        return;
    }
    uint16_t start = 0, range = 0;
    const int rc = netmgr_get_apps_emb_port_filter_list(&start, &range);
    if (rc == 0) {
        MSG_LOG(MSG_LVL_MED, "zvti_bridge_process_zvembp: Start Port: %d End Port %d \n", start, start + range);
        answer("$ZVEMBP", 1, "$ZVEMBP:%d-%d \r\n", start, start + range);
    } else if (rc == -2) {
        answer("$ZVEMBP", 0, "$ZVEMBP:ENOENT \r\n");
    } else {
        MSG_LOG(MSG_LVL_ERROR, " Not able to get apps emb port info");
        answer("$ZVEMBP", 0);
    }
}

// ---- the daemon's callbacks (its task) ------------------------------------------------

void zvti_bridge_at_cmd_handler_cb(int status, const char *name, const char *params, int op, int handle) {
    if (name == nullptr) return;
    if (op == 0) {
        if (status == 1) MSG_LOG_SPRINTF(MSG_LVL_MED, "Last registered AT Command %s", name);
        else MSG_LOG_SPRINTF(MSG_LVL_ERROR, "zvti_bridge: AT command %s not registered", name);
        return;
    }
    if (status != 1) return;
    uint8_t kind;
    if (strncasecmp(name, "+CMUX", 5) == 0) kind = kAtCmux;
    else if (strncasecmp(name, "+IPR", 4) == 0) kind = kAtIpr;
    else if (strncasecmp(name, "$ZVEMBP", 7) == 0) kind = kAtZvembp;
    else return;
    auto *c = static_cast<fwd_at_cmd *>(sys_malloc(sizeof(fwd_at_cmd)));
    if (c == nullptr) {
        // No answer: the daemon's time-out answers ERROR.
        MSG_LOG(MSG_LVL_ERROR, "at_fwd_mux_params buffer allocation failed");
        return;
    }
    memset(c, 0, sizeof *c);
    c->op = op;
    c->handle = uint32_t(handle);
    // Up to the empty string that ends the list, within the copy.
    size_t n = 0;
    if (params != nullptr) {
        while (n + 1 < sizeof c->params && params[n] != '\0') {
            const size_t len = strnlen(params + n, sizeof c->params - 2 - n);
            n += len + 1;
        }
        memcpy(c->params, params, n > sizeof c->params - 2 ? sizeof c->params - 2 : n);
    }
    post(kCmdAtCommand, kind, 0, nullptr, false, c);
}

void zvti_bridge_cmux_post_process_cb(uint32_t, uint32_t, uint32_t, uint32_t) {
    timer_sleep(kPostProcessDelayMs, T_MSEC, 1);
    {
        zvrt::MutexGuard held(&g.mutex);
        g.cmux_pending = 1;
    }
    post(kCmdCmuxPostProcess, 0, 0, nullptr, false);
}

void zvti_bridge_at_cmd_post_process_cb() {
    timer_sleep(kPostProcessDelayMs, T_MSEC, 1);
    post(kCmdIprPostProcess, 0, 0, nullptr, false);
}

}  // namespace

void zvti_bridge_register_at_cmds() {
    const int rc = atfwd_reg_cmds(kNames, zvti_bridge_at_cmd_handler_cb);
    if (rc != ATFWD_OK) MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: registration of %s not queued (%d)", kNames, rc);
    atfwd_set_post_process_cbs(zvti_bridge_cmux_post_process_cb, zvti_bridge_at_cmd_post_process_cb);
}

void zvti_bridge_process_at_cmds(uint8_t kind, const fwd_at_cmd *c) {
    if (c == nullptr) return;
    switch (kind) {
    case kAtCmux: zvti_bridge_validate_atfwd_cmux_params(*c); return;
    case kAtIpr: zvti_bridge_process_ipr(*c); return;
    case kAtZvembp: zvti_bridge_process_zvembp(*c); return;
    default: MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: AT command kind %d not served", kind); return;
    }
}

void zvti_bridge_post_process_at_cmd() {
    const int b = uart_bridge();
    if (b < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Unable to fetch UART stream ID");
        return;
    }
    sio_ioctl_param p{};
    p.bitrate = g.bridges[b].pending_baud;
    ioctl(g.bridges[b].host_stream, SIO_IOCTL_CHANGE_BAUD_NOW, &p);
}

}  // namespace zvti_bridge_internal
