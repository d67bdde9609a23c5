// The HTTP client's port: OS, select and TLS calls with their results
// mapped to the client's. Its OS calls (mutexes, signals, sleeps, ticks) are
// the client's http_os_port.
#include "http_port.h"

#include <stdlib.h>
#include <string.h>

#include "net_ssl.h"
#include "time_of_day.h"

namespace {

// Ticks per millisecond for the timed zvrt calls, so 50 ms becomes 960000 ticks.
constexpr uint64_t kCountsPerMs = 19200;

}  // namespace

using namespace net_ssl;

extern "C" {

// The caller owns the heap mutex and gives it back through httpc_mutex_delete, which also frees
// it; httpc_mutex_destroy leaves the storage alone.
zvrt_mutex *httpc_mutex_create(void) {
    zvrt_mutex *m = static_cast<zvrt_mutex *>(malloc(sizeof(zvrt_mutex)));
    if (m == nullptr) return nullptr;
    httpc_mutex_init(m);
    return m;
}

void httpc_mutex_init(zvrt_mutex *m) {
    memset(m, 0, sizeof *m);
    zvrt_mutex_init(m);
}

void httpc_mutex_delete(zvrt_mutex *m) {
    if (m == nullptr) return;
    zvrt_mutex_destroy(m);
    free(m);
}

void httpc_mutex_destroy(zvrt_mutex *m) {
    if (m != nullptr) zvrt_mutex_destroy(m);
}

// With use zero nothing is locked and even a null mutex gives 0, so the matching unlock must get
// the same use value.
int32_t httpc_mutex_lock(zvrt_mutex *m, int use, uint32_t timeout_ms) {
    if (!use) return 0;
    if (m == nullptr) return -1;
    // A timeout of 0 does not mean "try once": like HTTPC_WAIT_FOREVER it falls through to the
    // blocking lock. The product needs 64 bits, as 300000 ms is already 5760000000 ticks. A failed
    // timed lock gives -2, apart from -1 for a null mutex.
    if (timeout_ms != 0 && timeout_ms != HTTPC_WAIT_FOREVER)
        return zvrt_mutex_lock_timed(m, uint64_t(timeout_ms) * kCountsPerMs) == 0 ? 0 : -2;
    zvrt_mutex_lock(m);
    return 0;
}

int32_t httpc_mutex_unlock(zvrt_mutex *m, int use) {
    if (!use) return 0;
    if (m == nullptr) return -1;
    zvrt_mutex_unlock(m);
    return 0;
}

int32_t httpc_signal_init(zvrt_signal *s) {
    zvrt_signal_init_default(s);
    return 0;
}
int32_t httpc_signal_set(zvrt_signal *s, uint32_t bits) {
    zvrt_signal_set(s, bits);
    return 0;
}
int32_t httpc_signal_clear(zvrt_signal *s, uint32_t bits) {
    zvrt_signal_clear(s, bits);
    return 0;
}
int32_t httpc_signal_destroy(zvrt_signal *s) {
    zvrt_signal_destroy(s);
    return 0;
}
int32_t httpc_signal_wait(zvrt_signal *s, uint32_t bits) {
    // Waits until every bit in the mask is set, not just one of them.
    zvrt_signal_wait(s, bits, ZVRT_SIGNAL_ATTR_WAIT_ALL);
    return 0;
}

int32_t httpc_sleep_ms(uint32_t ms) {
    // the longest sleep the kernel takes stands for "for ever"
    if (ms >= HTTPC_WAIT_FOREVER) return zvrt_sleep(ZVRT_WAIT_FOREVER);
    return zvrt_sleep(uint64_t(ms) * kCountsPerMs);
}

// Unlike httpc_sleep_ms, this converts HTTPC_WAIT_FOREVER like any other number.
int32_t httpc_delay_ms(uint32_t ms) { return zvrt_sleep(uint64_t(ms) * kCountsPerMs); }

uint64_t httpc_time_ms(void) {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return ms;
}

uint64_t httpc_time_convert(uint64_t ms, uint32_t unit) {
    switch (unit) {
    case 1: return ms / 1000;
    // Whole seconds, rounded down: 1999 ms gives 1.
    case 2: return ms;
    case 3: return ms * 1000;
    default: return ms;
    }
}

int32_t httpc_ssl_obj_new(uint32_t *out, const char *cert_name, int role) {
    if (out == nullptr || (role != SSL_SERVER_ROLE && role != SSL_CLIENT_ROLE)) return -1;
    // A server must name a certificate; a client may pass null and skip the load.
    if (role == SSL_SERVER_ROLE && cert_name == nullptr) return -1;
    const uint32_t obj = SSL_obj_new(role);
    if (obj == 0 || obj == 0xFFFFFFFFu) return -1;
    if (cert_name != nullptr && SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, cert_name) < 0) {
        // The caller gets no handle on failure, so the object has to be freed here.
        SSL_obj_free(obj);
        return -1;
    }
    *out = obj;
    return 0;
}

int32_t httpc_ssl_con_new(uint32_t obj, int32_t fd, uint32_t *out) {
    if (out == nullptr) return -1;
    const uint32_t con = SSL_con_new(obj, SSL_TLS_PROTOCOL);
    if (con == 0 || con == 0xFFFFFFFFu) return -1;
    if (SSL_fd_set(con, fd) < 0) {
        SSL_shutdown(con);
        return -1;
    }
    *out = con;
    return 0;
}

int32_t httpc_ssl_connect(uint32_t obj, int32_t fd, uint32_t *out) {
    uint32_t con = 0;
    if (httpc_ssl_con_new(obj, fd, &con) != 0) return -1;
    // Any result but SSL_CONNECTED drops the connection, so a caller cannot resume an unfinished
    // handshake.
    if (SSL_connect(con) != SSL_CONNECTED) {
        SSL_shutdown(con);
        return -1;
    }
    *out = con;
    return 0;
}

// On failure the connection stays with the caller, unlike in httpc_ssl_connect.
int32_t httpc_ssl_accept(uint32_t con) { return SSL_accept(con) == SSL_CONNECTED ? 0 : -1; }

int32_t httpc_fd_zero(zv_fd_set *set) { return set ? zvapi_fd_zero(set) : -1; }
int32_t httpc_fd_clr(int32_t fd, zv_fd_set *set) { return set ? zvapi_fd_clr(fd, set) : -1; }
int32_t httpc_fd_set(int32_t fd, zv_fd_set *set) { return set ? zvapi_fd_set(fd, set) : -1; }
int32_t httpc_fd_isset(int32_t fd, zv_fd_set *set) { return set ? zvapi_fd_isset(fd, set) : -1; }

int32_t httpc_select(zv_fd_set *rd, zv_fd_set *wr, zv_fd_set *ex, uint32_t timeout_ms) {
    // Only read sets are supported; a write or exception set is refused rather than ignored.
    if (wr != nullptr || ex != nullptr) return -1;
    // The timeout is capped before the signed cast, otherwise 0xFFFFFFFF would turn into -1.
    return zvapi_select(rd, nullptr, nullptr, int32_t(timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeout_ms));
}

}  // extern "C"
