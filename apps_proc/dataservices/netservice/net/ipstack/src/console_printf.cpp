// Console print: formatted text on the console port that start-up opened,
// every "\n" sent as "\r\n". Formatting and sending run under one lock, so
// lines printed from several threads at once arrive whole.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dsm.h"
#include "ipstack_pending_counts.h"
#include "net_console.h"
#include "sio.h"
#include "zvrt_guard.h"

namespace {

constexpr uint16_t kNoStream = 0xFFFF;
constexpr size_t kFormatBuffer = 256;   // at most 255 characters a call

struct Console {
    uint16_t stream = kNoStream;
    dsm_pool *pool = nullptr;
    bool mid_line = false;   // the last output ended inside a line
    char text[kFormatBuffer];
};
Console g;
zvrt::LazyMutex g_lock;

// One transmission from the console's pool: at most one item's worth.
void send(const char *text, uint32_t len) {
    if (len == 0) return;
    dsm_item *item = dsm_new_buffer(g.pool, DSM_FILE, __LINE__);
    if (item == nullptr) return;
    if (len > item->size) len = item->size;
    memcpy(item->data_ptr, text, len);
    item->used = uint16_t(len);
    sio_transmit(sio_stream_id(g.stream), item);
    ipstack_pending::g_counts.console_bytes += len;
}

}  // namespace

extern "C" void console_port_set(uint16_t stream, void *pool) {
    zvrt::MutexGuard held(g_lock.get());
    g.stream = pool != nullptr ? stream : kNoStream;
    g.pool = static_cast<dsm_pool *>(pool);
    g.mid_line = false;
}

extern "C" void console_send(uint32_t len, const char *text) {
    zvrt::MutexGuard held(g_lock.get());
    if (g.stream == kNoStream || text == nullptr) return;
    send(text, len);
}

extern "C" int console_printf(const char *fmt, ...) {
    zvrt::MutexGuard held(g_lock.get());
    if (g.stream == kNoStream || fmt == nullptr) return 0;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(g.text, sizeof g.text, fmt, ap);
    va_end(ap);
    if (n <= 0) return 0;
    const uint32_t len = uint32_t(n) < sizeof g.text ? uint32_t(n) : uint32_t(sizeof g.text - 1);
    if (g.mid_line) send("\r\n", 2);
    const char *p = g.text, *end = g.text + len;
    while (const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)))) {
        send(p, uint32_t(nl - p));
        send("\r\n", 2);
        p = nl + 1;
    }
    send(p, uint32_t(end - p));
    g.mid_line = p != end;
    return int(len);
}
