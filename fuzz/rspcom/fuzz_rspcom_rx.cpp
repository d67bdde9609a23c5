// Bytes from the host debugger, as any bytes, in chunks the first byte
// chooses: the framing core reassembles, checks and answers them, and a
// client echoes every body it is given. Nothing is read or written outside
// the buffers, and no body is longer than the receive buffer.
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "rspcom.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace {

struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool done = false;
    zvrt_signal go;
    bool up = false;
};
Channel g_ch;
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

void serve() {
    zvrt_thread_lists_init();
    zvrt_tls_init();
    rspcom_init();
    const rspcom_xport_info xi = {"FUZZ", nullptr};
    const rspcom_xport_ops ops = {send_pieces, send_buffer};
    if (rspcom_xport_register(&xi, &ops, &g_core, &g_cb) != 0) __builtin_trap();
    const rspcom_client_info ci = {nullptr, "fuzz", on_state, on_receive, 0, 0};
    if (rspcom_client_register(&ci, &g_client) != 0) __builtin_trap();
    g_cb.conn_state(g_core, RSPCOM_CONN_CONNECTED);
    zvrt_signal_init_default(&g_ch.go);
    {
        std::lock_guard<std::mutex> g(g_ch.mu);
        g_ch.up = true;
    }
    g_ch.cv.notify_all();
    for (;;) {
        zvrt_signal_wait(&g_ch.go, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        receive(g_ch.data, g_ch.size);
        {
            std::lock_guard<std::mutex> g(g_ch.mu);
            g_ch.done = true;
        }
        g_ch.cv.notify_all();
    }
}

}  // namespace

// The framing is on (the debug stub's switch).
extern "C" int debug_agent_is_active(void) { return 1; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (sim_chip_init(nullptr) != 0) return 1;
    std::thread([] { sim_kernel_run(SIM_CLOCK_REAL, [](void *) { serve(); }, nullptr, 10); }).detach();
    std::unique_lock<std::mutex> g(g_ch.mu);
    g_ch.cv.wait(g, [] { return g_ch.up; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::unique_lock<std::mutex> g(g_ch.mu);
    g_ch.data = data;
    g_ch.size = size;
    g_ch.done = false;
    zvrt_signal_set(&g_ch.go, 1);   // a post from outside the kernel
    g_ch.cv.wait(g, [] { return g_ch.done; });
    return 0;
}
