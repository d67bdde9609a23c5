/*
 * Sends printf-style text to the debug UART and offers a second formatter that needs neither the
 * heap nor the C library's formatting. blv_printf hands its arguments to blv_vprintf, which
 * formats into a stack line with std::vsnprintf and turns to the heap when the text is longer.
 * blv_snprintf hands its arguments to blv_vsnprintf, which parses the format itself and passes its
 * output through Out, where the size limit is kept. The functions here keep no writable state
 * between calls.
 */
#include "blv_print.h"

#include <cstdio>
#include <cstring>

#include "blv_uart.h"
#include "memheap.h"
#include "time_of_day.h"

// The entries follow the order of blv_log_module, whose values index both tables. The array size
// is fixed, so a name left out would leave a null pointer at the end.
const char *const blv_log_module_names[BLV_LOG_MODULE_COUNT] = {
    "KERNEL", "USER", "MODEM", "GNSS", "SMS", "NETWORK", "OMADM", "AT_ENGINE", "CM", "POWER", "WPN"};
const char *const blv_log_module_keys[BLV_LOG_MODULE_COUNT] = {
    "kernel", "user", "modem", "gnss", "sms", "network", "omadm", "at_engine", "cm", "power", "wpn"};

namespace {

constexpr size_t kLineBuffer = 256;

// Output into a bounded destination; once full, everything else is dropped.
class Out {
public:
    Out(char *dst, size_t size) : dst_(dst), size_(size) {}
    void put(char c) {
        if (pos_ < size_) dst_[pos_++] = c;
    }
    void repeat(char c, int n) {
        for (; n > 0; --n) put(c);
    }
    size_t left() const { return size_ - pos_; }
    // Needs size_ to be at least 1, which blv_vsnprintf checks. With size 4, "abc" leaves pos_ at
    // 3 and returns 4; "abcdef" fills all four bytes, so the 'd' gives way to the terminator and
    // the result is 4 again.
    int finish() {
        if (pos_ < size_) {
            dst_[pos_] = '\0';
            return int(pos_ + 1);
        }
        dst_[size_ - 1] = '\0';
        return int(size_);
    }

private:
    char *dst_;
    size_t size_;
    size_t pos_ = 0;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void number(Out &out, uint32_t v, unsigned base, bool is_signed, bool upper, char pad, bool left,
            int width) {
    bool negative = false;
    if (is_signed && int32_t(v) < 0) {
        negative = true;
        // Unsigned negation cannot overflow, so INT32_MIN becomes 2147483648.
        v = 0u - v;
    }
    char digits[33];
    int n = 0;
    // The body runs once even for zero, which gives "0". Digits come out lowest first, so they are
    // printed from the end.
    do {
        const uint32_t d = v % base;
        digits[n++] = char(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
        v /= base;
    } while (v != 0 && n < 33);

    if (left) {
        if (negative) out.put('-');
        for (int i = n - 1; i >= 0; --i) out.put(digits[i]);
        out.repeat(' ', width - n - (negative ? 1 : 0));
        return;
    }
    if (pad == '0') {
        // The sign goes before the zeros: -42 in width 5 puts '-', then 4 - 2 zeros, then the
        // digits, giving "-0042".
        if (negative) {
            out.put('-');
            --width;
        }
        out.repeat('0', width - n);
    } else {
        out.repeat(' ', width - n - (negative ? 1 : 0));
        if (negative) out.put('-');
    }
    for (int i = n - 1; i >= 0; --i) out.put(digits[i]);
}

void string(Out &out, const char *s, bool left, int width) {
    if (s == nullptr) s = "(null)";
    // Only what can still be stored counts.
    const int len = int(strnlen(s, out.left()));
    if (!left) out.repeat(' ', width - len);
    for (int i = 0; i < len; ++i) out.put(s[i]);
    if (left) out.repeat(' ', width - len);
}

}  // namespace

extern "C" {

int blv_vsnprintf(char *dst, size_t size, const char *fmt, va_list ap) {
    if (dst == nullptr || size == 0 || fmt == nullptr) return 0;
    Out out(dst, size);
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        char c = *++p;
        char pad = ' ';
        bool left = false;
        if (c == '0') {
            pad = '0';
            c = *++p;
        } else if (c == '-') {
            left = true;
            c = *++p;
        }
        int width = 0;
        while (c >= '0' && c <= '9') {
            // Further digits are read but dropped once width reaches 100000, so it stays below
            // 1000000 and cannot overflow.
            if (width < 100000) width = width * 10 + (c - '0');
            c = *++p;
        }
        if (c == 'l' || c == 'L') c = *++p;
        // A format that ends inside a conversion stops here, before the loop's ++p could step past
        // the terminator.
        if (c == '\0') break;
        switch (lower(c)) {
        case 'b':
            number(out, va_arg(ap, uint32_t), 2, false, c != 'x', pad, left, width);
            break;
        case 'o':
            number(out, va_arg(ap, uint32_t), 8, false, c != 'x', pad, left, width);
            break;
        case 'u':
            number(out, va_arg(ap, uint32_t), 10, false, c != 'x', pad, left, width);
            break;
        case 'd':
            number(out, va_arg(ap, uint32_t), 10, true, c != 'x', pad, left, width);
            break;
        case 'x':
            number(out, va_arg(ap, uint32_t), 16, false, c != 'x', pad, left, width);
            break;
        case 'c':
            out.put(char(va_arg(ap, int)));
            break;
        case 's':
            string(out, va_arg(ap, const char *), left, width);
            break;
        default:
            // An unknown letter is printed as it is and takes no argument, which is also how "%%"
            // gives '%'.
            out.put(c);
            break;
        }
    }
    return out.finish();
}

int blv_snprintf(char *dst, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = blv_vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    return n;
}

const char *blv_path_basename(const char *path) {
    if (path == nullptr) return nullptr;
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int blv_vprintf(const char *fmt, va_list ap) {
    char line[kLineBuffer];
    // The first vsnprintf uses up ap, so the second pass for a long line needs its own copy,
    // closed on every path.
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    // Up to 255 characters fit beside the terminator; from 256 on the text was cut and is
    // formatted again.
    if (size_t(n) < sizeof line) {
        va_end(again);
        // Nothing is printed while the customer module owns the port.
        return n > 0 && blv_uart_tx(line, uint32_t(n)) == 0 ? 0 : n;
    }
    // Longer than the usual line: format once more into a heap buffer.
    char *big = static_cast<char *>(sys_malloc(size_t(n) + 1));
    if (big == nullptr) {
        va_end(again);
        return -1;
    }
    const int m = std::vsnprintf(big, size_t(n) + 1, fmt, again);
    va_end(again);
    const int sent = m > 0 ? blv_uart_tx(big, uint32_t(m)) : m;
    sys_free(big);
    return sent == 0 ? 0 : m;
}

int blv_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = blv_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int get_uptime_secs(void) {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return int(ms / 1000);
}

// The value wraps to 0 after about 49.7 days; an unsigned difference of two readings stays right
// across one wrap.
uint32_t get_uptime_msecs(void) {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return uint32_t(ms);
}

}  // extern "C"
