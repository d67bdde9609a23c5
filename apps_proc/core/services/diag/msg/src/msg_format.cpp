// Formatting of msg_sprintf_n: the standard conversions, reading no more
// than the arguments the caller counted.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "msg_internal.h"

namespace msg_internal {
namespace {

// The cap keeps each number to four digits, which bounds the rebuilt conversion: 8 characters of
// percent sign and flags, a minus, 4 of width, a point, 4 of precision, 2 of length, the letter
// and the NUL make 22 of the 48 in spec.
constexpr int kMaxNumber = 1000;   // widths and precisions beyond are capped

// The text so far; never more than room - 1 characters and a NUL.
struct Text {
    char *out;
    size_t room;
    size_t len = 0;
    bool full() const { return len + 1 >= room; }
    void put(const char *s, size_t n) {
        // len stays at or below room - 1, so the subtraction can't wrap as long as room is not 0;
        // format_counted returns early for that case.
        if (n > room - 1 - len) n = room - 1 - len;
        std::memcpy(out + len, s, n);
        len += n;
        out[len] = 0;
    }
    // One conversion printed with its argument.
    template <typename T>
    void print(const char *spec, T value) {
        int n = std::snprintf(out + len, room - len, spec, value);
        // snprintf returns the length it wanted, not what it wrote. With room 10 and len 6, a
        // value of 8 characters leaves 3 written, so len becomes 9 and full() ends the loop.
        if (n > 0) len += size_t(n) < room - len ? size_t(n) : room - len - 1;
    }
};

// The next counted argument, or an empty one once they are used up.
class Counted {
public:
    // Works on its own copy of the list, which the destructor must end; copying the object is
    // deleted so that each va_copy has one va_end.
    Counted(uint32_t count, va_list ap) : left_(count) { va_copy(ap_, ap); }
    ~Counted() { va_end(ap_); }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
    template <typename T>
    T next(T absent = T{}) {
        // Reading past the passed arguments with va_arg is undefined, so the list is not touched
        // once the count is used up. T must be a type as promoted in a variadic call, such as int
        // for a character.
        if (left_ == 0) return absent;
        --left_;
        return va_arg(ap_, T);
    }

private:
    uint32_t left_;
    va_list ap_;
};

void append_number(char *spec, size_t *sl, size_t cap, int v) {
    int n = std::snprintf(spec + *sl, cap - *sl, "%d", v < kMaxNumber ? v : kMaxNumber);
    if (n > 0) *sl += size_t(n);
}

}  // namespace

size_t format_counted(char *out, size_t room, const char *fmt, uint32_t count, va_list ap) {
    if (room == 0) return 0;
    Text t{out, room};
    out[0] = 0;
    Counted args(count, ap);
    for (const char *p = fmt; *p && !t.full();) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            const size_t n = q ? size_t(q - p) : std::strlen(p);
            t.put(p, n);
            p += n;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            t.put("%", 1);
            ++p;
            continue;
        }
        // The conversion is rebuilt from what is read here, with the length
        // that says which type its argument has.
        char spec[48];
        size_t sl = 0;
        spec[sl++] = '%';
        // Seven flags at most are kept after the percent sign; further ones are read over but
        // dropped, so a long run can't fill spec.
        for (; *p && std::strchr("-+ #0", *p); ++p)
            if (sl < 8) spec[sl++] = *p;
        if (*p == '*') {
            // The width's argument comes before the value's and uses up one of the count. A
            // negative one means left-justified, as in C: -5 becomes "-5" in spec.
            int w = args.next<int>();
            if (w < 0) {
                spec[sl++] = '-';
                w = -w;
            }
            append_number(spec, &sl, sizeof spec, w);
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            int w = 0;
            // Digits stop adding up once the value reaches the cap, so a long number can't
            // overflow: 12345 stops at 1234 and is written as 1000.
            for (; *p >= '0' && *p <= '9'; ++p) w = w < kMaxNumber ? w * 10 + (*p - '0') : w;
            append_number(spec, &sl, sizeof spec, w);
        }
        if (*p == '.') {
            ++p;
            int prec = 0;
            if (*p == '*') {
                prec = args.next<int>();
                ++p;
            } else {
                for (; *p >= '0' && *p <= '9'; ++p) prec = prec < kMaxNumber ? prec * 10 + (*p - '0') : prec;
            }
            // A negative precision from an argument counts as none given, as in C. A point without
            // digits leaves 0 and is written as ".0".
            if (prec >= 0) {
                spec[sl++] = '.';
                append_number(spec, &sl, sizeof spec, prec);
            }
        }
        enum class Len { none, hh, h, l, ll, j, z, t, L } len = Len::none;
        // The doubled letters are tested first; otherwise the second h or l would be taken for the
        // conversion letter.
        if (p[0] == 'h' && p[1] == 'h') { len = Len::hh; p += 2; }
        else if (p[0] == 'l' && p[1] == 'l') { len = Len::ll; p += 2; }
        else if (*p == 'h') { len = Len::h; ++p; }
        else if (*p == 'l') { len = Len::l; ++p; }
        else if (*p == 'j' || *p == 'q') { len = Len::j; ++p; }
        else if (*p == 'z') { len = Len::z; ++p; }
        else if (*p == 't') { len = Len::t; ++p; }
        else if (*p == 'L') { len = Len::L; ++p; }
        const char conv = *p;
        if (!conv) {
            t.put(start, size_t(p - start));
            break;
        }
        ++p;
        // Completes spec and must run before print. The modifier given here has to agree with the
        // type asked of next(), since snprintf reads its argument by it.
        auto finish = [&](const char *mod) {
            for (; *mod; ++mod) spec[sl++] = *mod;
            spec[sl++] = conv;
            spec[sl] = 0;
        };
        switch (conv) {
        case 'd':
        case 'i':
            switch (len) {
            case Len::ll: case Len::j: finish("ll"); t.print(spec, args.next<long long>()); break;
            case Len::l: case Len::z: case Len::t: finish("l"); t.print(spec, args.next<long>()); break;
            default: finish(""); t.print(spec, args.next<int>()); break;
            }
            break;
        case 'u': case 'o': case 'x': case 'X':
            switch (len) {
            case Len::ll: case Len::j: finish("ll"); t.print(spec, args.next<unsigned long long>()); break;
            case Len::l: case Len::z: case Len::t: finish("l"); t.print(spec, args.next<unsigned long>()); break;
            default: finish(""); t.print(spec, args.next<unsigned>()); break;
            }
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (len == Len::L) {
                finish("L");
                t.print(spec, args.next<long double>());
            } else {
                finish("");
                t.print(spec, args.next<double>());
            }
            break;
        case 'c': {
            // A zero character would be written as a NUL yet counted in len, hiding the text after
            // it from string readers, so it is left out along with its padding.
            const int c = args.next<int>();
            finish("");
            if (c != 0) t.print(spec, c);   // an absent character adds nothing
            break;
        }
        case 's':
            if (len == Len::l) {   // wide strings are not carried
                t.put(start, size_t(p - start));
                break;
            }
            finish("");
            t.print(spec, args.next<const char *>("(null)"));
            break;
        case 'p':
            finish("");
            t.print(spec, args.next<void *>());
            break;
        default:
            // %n and unknown conversions are shown as written and take no
            // argument.
            t.put(start, size_t(p - start));
            break;
        }
    }
    return t.len;
}

}  // namespace msg_internal
