// The I2C log.
#include "i2c_log.h"

#include "ulog.h"
#include "ulog_core.h"
#include "ulog_front.h"

namespace {

struct Log {
    ulog_handle handle;
    bool tried;
};
Log g_log;

}  // namespace

void i2c_log_text(const char *fmt, uint32_t a, uint32_t b, uint32_t c) {
    i2c_log_open();
    // A log that could not be created leaves the device without one.
    if (g_log.handle != nullptr) ulog_realtime_printf(g_log.handle, 3, fmt, a, b, c);
}

void i2c_log_open() {
    // Opened from the devices' Init, under the driver framework's lock.
    if (g_log.tried) return;
    g_log.tried = true;
    if (ulog_core_log_create(&g_log.handle, "I2C_LOG", 1024, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS)
        ulog_core_set_header(g_log.handle, "Content-Type: text/tagged-log-1.0;");
    else
        g_log.handle = nullptr;
}

void i2c_log_forget() { g_log = Log{}; }
