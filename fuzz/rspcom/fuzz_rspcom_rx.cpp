// Bytes from the host debugger, as any bytes, in chunks the first byte
// chooses: the framing core reassembles, checks and answers them, and a
// client echoes every body it is given. Nothing is read or written outside
// the buffers, and no body is longer than the receive buffer.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_kernel_thread.h"
#include "rspcom.h"

namespace {

void *g_core;
rspcom_core_callbacks g_cb;
rspcom_handle g_client;

int32_t send_pieces(void *, const rspcom_piece *, uint32_t) { return 0; }
int32_t send_buffer(void *, const void *, uint32_t) { return 0; }
void on_state(rspcom_handle, void *, uint32_t) {}
void on_receive(rspcom_handle h, uint32_t, const uint8_t *data, uint32_t length) {
    if (length > RSPCOM_RX_BUF_DEFAULT) __builtin_trap();
    rspcom_send(h, data, length);
}

void receive(const uint8_t *data, size_t size) {
    if (size == 0) return;
    const size_t chunk = size_t(data[0]) * 16 + 1;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        g_cb.receive(g_core, data + at, uint32_t(n));
    }
}

bool set_up() {
    rspcom_init();
    static const rspcom_xport_info xi = {"FUZZ", nullptr};
    static const rspcom_xport_ops ops = {send_pieces, send_buffer};
    if (rspcom_xport_register(&xi, &ops, &g_core, &g_cb) != 0) __builtin_trap();
    static const rspcom_client_info ci = {nullptr, "fuzz", on_state, on_receive, 0, 0};
    if (rspcom_client_register(&ci, &g_client) != 0) __builtin_trap();
    g_cb.conn_state(g_core, RSPCOM_CONN_CONNECTED);
    return true;
}

}  // namespace

// The framing is on (the debug stub's switch).
extern "C" int debug_agent_is_active(void) { return 1; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, receive); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
