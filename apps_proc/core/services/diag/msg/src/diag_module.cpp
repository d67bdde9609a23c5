// Kernel side of the diagnostic services for user modules.
//
// A module's descriptor, format, file name and "%s" strings are module
// memory: they are copied in with the ownership checks while the request
// runs, and the message enters the ring already expanded (121), so the
// drainer never follows a module pointer, and a pointer into kernel memory
// or another module is refused instead of being sent to the host.
#include "diag_module.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "msg.h"
#include "msg_internal.h"
#include "zvrt_mem.h"

namespace {

using msg_internal::kMaxText;
constexpr uint32_t kMaxArgs = 9;
constexpr uint32_t kChunk = 32;
constexpr int kMaxField = 128;        // width and precision are clamped here
constexpr uint32_t kMaxStrArg = 256;  // characters taken from one "%s" string

// Copies a NUL-terminated module string of at most max characters. Returns
// its length, or -1 when any byte of it is not the caller's memory.
int copy_user_string(char *dst, uint32_t max, uint32_t src) {
    if (!src) return -1;
    uint32_t n = 0;
    while (n < max) {
        uint32_t want = max - n < kChunk ? max - n : kChunk;
        if (src + n < src) return -1;   // wraps
        if (zvrt_copy_from_user(dst + n, want, src + n, want) != 0) {
            // The chunk may run past the end of the module's memory while
            // the string itself ends before: go byte by byte.
            for (uint32_t i = 0; i < want; ++i) {
                if (zvrt_copy_from_user(dst + n + i, 1, src + n + i, 1) != 0) return -1;
                if (dst[n + i] == 0) return int(n + i);
            }
        } else {
            const void *z = std::memchr(dst + n, 0, want);
            if (z) return int(static_cast<const char *>(z) - dst);
        }
        n += want;
    }
    dst[max] = 0;   // cut: the caller's buffer holds max + 1
    return int(max);
}

struct Out {
    char *buf;
    size_t cap;   // including the terminator
    size_t len;
    void put(const char *s, size_t n) {
        size_t room = cap - 1 - len;
        if (n > room) n = room;
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
};

// printf over 32-bit argument words. Each conversion is rebuilt from the
// characters checked here and printed with a matching argument type, so the
// module's format can never make the formatter read or write elsewhere.
// Returns false when a "%s" argument is not the caller's memory.
bool format_words(Out &out, const char *fmt, const uint32_t *args, uint32_t count) {
    uint32_t next = 0;
    auto word = [&]() -> uint32_t { return next < count ? args[next++] : 0; };
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            size_t n = q ? size_t(q - p) : std::strlen(p);
            out.put(p, n);
            p += n;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out.put("%", 1);
            ++p;
            continue;
        }
        char spec[32];
        size_t sl = 0;
        spec[sl++] = '%';
        while (*p && std::strchr("-+ #0", *p)) {
            if (sl < 8) spec[sl++] = *p;
            ++p;
        }
        // Wider than int: a '*' word of INT_MIN is made positive below.
        long long width = -1, prec = -1;
        if (*p == '*') {
            width = int32_t(word());
            ++p;
        } else {
            for (width = 0; *p >= '0' && *p <= '9'; ++p) width = width < 1000 ? width * 10 + (*p - '0') : width;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                prec = int32_t(word());
                ++p;
            } else {
                for (prec = 0; *p >= '0' && *p <= '9'; ++p) prec = prec < 1000 ? prec * 10 + (*p - '0') : prec;
            }
        }
        bool wide = false;
        while (*p && std::strchr("hlLqjzt", *p)) {
            if (*p == 'j' || *p == 'q' || (*p == 'l' && p[1] == 'l')) wide = true;
            if (*p == 'l' && p[1] == 'l') ++p;
            ++p;
        }
        char conv = *p;
        if (!conv) {
            out.put(start, size_t(p - start));
            break;
        }
        ++p;
        if (width < 0) {   // a negative '*' width means left-justified
            width = -width;
            if (sl < 8) spec[sl++] = '-';
        }
        if (width > kMaxField) width = kMaxField;
        if (prec > kMaxField) prec = kMaxField;
        sl += size_t(std::snprintf(spec + sl, sizeof spec - sl, "%d", int(width)));
        if (prec >= 0) sl += size_t(std::snprintf(spec + sl, sizeof spec - sl, ".%d", int(prec)));
        char tmp[3 * kMaxField];
        int n = 0;
        switch (conv) {
        case 'd':
        case 'i': {
            spec[sl++] = 'l';
            spec[sl++] = 'l';
            spec[sl++] = 'd';
            spec[sl] = 0;
            long long v = int32_t(word());
            if (wide) v = (long long)(uint64_t(uint32_t(v)) | uint64_t(word()) << 32);
            n = std::snprintf(tmp, sizeof tmp, spec, v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            spec[sl++] = 'l';
            spec[sl++] = 'l';
            spec[sl++] = conv;
            spec[sl] = 0;
            unsigned long long v = word();
            if (wide) v |= (unsigned long long)word() << 32;
            n = std::snprintf(tmp, sizeof tmp, spec, v);
            break;
        }
        case 'c':
            spec[sl++] = 'c';
            spec[sl] = 0;
            n = std::snprintf(tmp, sizeof tmp, spec, int(uint8_t(word())));
            break;
        case 'p':
            n = std::snprintf(tmp, sizeof tmp, "0x%08x", unsigned(word()));
            break;
        case 's': {
            char str[kMaxStrArg + 1];
            if (copy_user_string(str, kMaxStrArg, word()) < 0) return false;
            spec[sl++] = 's';
            spec[sl] = 0;
            n = std::snprintf(tmp, sizeof tmp, spec, str);
            if (n > 0 && size_t(n) >= sizeof tmp) {
                // Longer than the scratch: the string itself goes out whole.
                out.put(str, std::strlen(str));
                n = 0;
            }
            break;
        }
        default:
            // Conversions that words cannot carry (floating point, %n)
            // are shown as written and take no argument.
            out.put(start, size_t(p - start));
            break;
        }
        if (n > 0) out.put(tmp, size_t(n) < sizeof tmp ? size_t(n) : sizeof tmp - 1);
    }
    return true;
}

int32_t module_message(uint32_t desc_addr, uint32_t count, const uint32_t *args, bool formatted) {
    if (!desc_addr) return -1;
    msg_module_const md;
    if (zvrt_copy_from_user(&md, sizeof md, desc_addr, sizeof md) != 0) return -1;
    if (count > kMaxArgs) count = kMaxArgs;
    const msg_desc_type d = {md.line, md.ss_id, md.ss_mask};
    const bool pass = msg_internal::full_gate(d, true);
    if (!pass) {
        if (!formatted) msg_internal::offer_trace(&d, args, count, nullptr, 0);
        return 0;
    }
    char fmt[kMaxText + 1];
    char file[kMaxText + 1] = "";
    int fmt_len = copy_user_string(fmt, kMaxText, md.fmt);
    if (fmt_len < 0) return -1;
    int file_len = 0;
    if (md.fname) {
        file_len = copy_user_string(file, kMaxText, md.fname);
        if (file_len < 0) return -1;
    }
    msg_internal::PacketHead head;
    if (!formatted) {
        const uint8_t *message = msg_internal::ring_121(d, count, args, fmt, size_t(fmt_len), file,
                                                        size_t(file_len), nullptr, &head);
        msg_internal::offer_trace(&d, args, count, message, 0);
        return 0;
    }
    char text[kMaxText + 101];
    Out out{text, size_t(fmt_len) + 101 < sizeof text ? size_t(fmt_len) + 101 : sizeof text, 0};
    text[0] = 0;
    if (!format_words(out, fmt, args, count)) return -1;
    msg_internal::ring_121(d, 0, nullptr, text, out.len, file, size_t(file_len), nullptr, &head);
    return 0;
}

struct Part {
    uint32_t first, last;
    std::atomic<diag_module_part_fn> fn;
};
Part g_parts[3] = {{DIAG_MODULE_TBL_REG, DIAG_MODULE_TBL_DEREG, {}},
                   {DIAG_MODULE_LOG_SUBMIT, DIAG_MODULE_LOG_STATUS, {}},
                   {DIAG_MODULE_EVENT, DIAG_MODULE_EVENT_PAYLOAD, {}}};

}  // namespace

extern "C" void diag_module_set_part(uint32_t first, uint32_t last, diag_module_part_fn fn) {
    for (Part &p : g_parts)
        if (p.first == first && p.last == last) p.fn.store(fn);
}

extern "C" int32_t diag_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                                        uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                        uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                        uint32_t a9) {
    const uint32_t args[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    switch (id) {
    case DIAG_MODULE_MSG_SEND_N:
        return module_message(word0, word1, args, false);
    case DIAG_MODULE_MSG_SPRINTF_N:
        return module_message(word0, word1, args, true);
    default:
        // Command tables, logs and events are served by their services
        // once they are up.
        for (const Part &p : g_parts)
            if (id >= p.first && id <= p.last)
                if (diag_module_part_fn fn = p.fn.load()) return fn(id, word0, word1, args);
        return -1;
    }
}
