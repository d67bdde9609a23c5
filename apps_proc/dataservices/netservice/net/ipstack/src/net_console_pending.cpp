// PENDING: console print is not built yet; this file formats the text and
// sends it on the console stream that start-up opened, from the console's
// pool, and counts the bytes. The console print's own file replaces it.
#include <stdarg.h>
#include <stdio.h>

#include "dsm.h"
#include "ipstack_pending_counts.h"
#include "net_console.h"
#include "sio.h"

namespace {
uint16_t g_stream = 0xFFFF;
dsm_pool *g_pool;
}  // namespace

extern "C" void console_port_set(uint16_t stream, void *pool) {
    g_stream = stream;
    g_pool = static_cast<dsm_pool *>(pool);
}

extern "C" int console_printf(const char *fmt, ...) {
    if (g_stream == 0xFFFF || g_pool == nullptr) return 0;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n <= 0) return 0;
    if (n >= int(sizeof text)) n = int(sizeof text) - 1;
    dsm_item *item = nullptr;
    if (DSM_PUSHDOWN_TAIL(&item, text, uint16_t(n), g_pool) != uint16_t(n)) {
        DSM_FREE_PACKET(&item);
        return 0;
    }
    sio_transmit(sio_stream_id(g_stream), item);
    ipstack_pending::g_counts.console_bytes += uint32_t(n);
    return n;
}
