// The demos' small services.
#include "demo_utils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blv_print.h"
#include "efs.h"
#include "msg.h"
#include "timer.h"
#include "zvrt_timer.h"

namespace {

// Gives the demos thin C-linkage wrappers over the message log, the debug port, the timers and the
// file store. The formatted prints share one path: demo_printf hands its argument list to
// demo_vprintf, which formats into a stack buffer and passes the kept part on to demo_print_text.
// The line reader and the list work on storage the caller passes in, so whoever supplies a buffer
// or a list decides how long it lives and who may use it at once.
constexpr uint32_t kLineStep = 128;
constexpr size_t kPrintBuffer = 256;
constexpr uint32_t kUnitMs = 2;

// An item's first word is its link.
void *&link_of(void *item) { return *static_cast<void **>(item); }

}  // namespace

extern "C" void demo_diag_printf(const char *file, uint32_t line, uint32_t level, const char *format, ...) {
    if (format == nullptr) return;
    char text[DEMO_DIAG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The message is copied whole into the output ring at once, so the
    // descriptor may live on the stack.
    const msg_const_type desc = {{uint16_t(line), uint16_t(DEMO_DIAG_SSID), level}, "%s",
                                 file != nullptr ? blv_path_basename(file) : ""};
    // The formatted text travels as the argument of the "%s" in the descriptor, so a percent sign
    // inside it is not interpreted a second time.
    msg_sprintf_n(&desc, 1, text);
}

extern "C" int demo_print_text(uint32_t length, const char *text) {
    if (text == nullptr) return -1;
    // strnlen stops at length, so the text needs no NUL when at least length characters are
    // readable. Length 10 with "ab" prints two characters and the carriage return.
    return blv_printf("%.*s\r", int(strnlen(text, length)), text);
}

extern "C" int demo_vprintf(const char *format, va_list ap) {
    if (format == nullptr) return 0;
    char text[kPrintBuffer] = {};
    const int n = vsnprintf(text, sizeof text, format, ap);
    // vsnprintf returns the length the whole text would have had, not what fitted: 400 characters
    // give n = 400 but kept = 255. A formatting error counts as empty.
    const int kept = n < 0 ? 0 : (size_t(n) < sizeof text ? n : int(sizeof text - 1));
    if (kept > 0) demo_print_text(uint32_t(kept), text);
    return kept;
}

extern "C" int demo_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = demo_vprintf(format, ap);
    va_end(ap);
    return n;
}

extern "C" uint32_t demo_uptime_ms(uint32_t *split) {
    // The counter reads all ones until its device is attached, which the
    // first query does; without the device there is no uptime to give.
    const uint64_t ms = zvrt_timer_device_get() != nullptr
                            ? zvrt_timer_convert_ticks_to_time(zvrt_timer_get_ticks(), kUnitMs)
                            : 0;
    if (split != nullptr) {
        // The split is taken from the 64-bit value, so the seconds run on after the returned low
        // 32 bits wrap, at about 49.7 days. 61,500 ms gives 61 and 500.
        split[0] = uint32_t(ms / 1000);
        split[1] = uint32_t(ms % 1000);
    }
    return uint32_t(ms);
}

extern "C" void demo_sleep_ms(uint32_t n) { timer_sleep(n, T_MSEC, 0); }
extern "C" void demo_sleep_us(uint32_t n) { timer_sleep(n, T_USEC, 0); }
extern "C" void demo_sleep_sclk(uint32_t n) { timer_sleep(n, T_TICK, 0); }

extern "C" int32_t demo_read_line(char **buffer, uint32_t *capacity, int fd) {
    if (buffer == nullptr || capacity == nullptr || fd < 0) return -1;
    char c = 0;
    // The first character is read before anything is allocated, so end of file gives -1 and leaves
    // a null *buffer null.
    if (efs_read(fd, &c, 1) != 1) return -1;
    if (*buffer == nullptr) {
        char *fresh = static_cast<char *>(malloc(kLineStep));
        if (fresh == nullptr) return -1;
        *buffer = fresh;
        *capacity = kLineStep;
    }
    uint32_t stored = 0;
    for (;;) {
        // A skipped carriage return still counts as something read: a file holding just "\r" gives
        // an empty line of length 0, not -1.
        if (c != '\r') {
            // Room is needed for this character and the closing NUL. At capacity 128 the character
            // with stored = 127 needs 129 bytes, so the buffer grows to 256 first.
            if (stored + 2 > *capacity) {
                // The caller's pointers follow every move of the buffer, so
                // a later failure never leaves them on freed memory.
                char *grown = static_cast<char *>(realloc(*buffer, *capacity + kLineStep));
                if (grown == nullptr) {
                    (*buffer)[stored] = '\0';
                    return -1;
                }
                *buffer = grown;
                *capacity += kLineStep;
            }
            (*buffer)[stored++] = c;
            if (c == '\n') break;
        }
        if (efs_read(fd, &c, 1) != 1) break;
    }
    (*buffer)[stored] = '\0';
    return int32_t(stored);
}

extern "C" demo_list *demo_list_put(demo_list *list, void *item) {
    if (list == nullptr || item == nullptr) return list;
    // The new item becomes the last one, and a link left over from earlier use would lead
    // demo_list_get past the tail.
    link_of(item) = nullptr;
    if (list->tail != nullptr)
        link_of(list->tail) = item;
    else
        list->head = item;
    list->tail = item;
    ++list->count;
    return list;
}

extern "C" void *demo_list_get(demo_list *list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    void *item = list->head;
    list->head = link_of(item);
    // Without this the next put would hang its item on one already handed out, and head would stay
    // null.
    if (list->head == nullptr) list->tail = nullptr;
    link_of(item) = nullptr;
    --list->count;
    return item;
}
