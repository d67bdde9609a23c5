// ULogParsers: text of one record.
//
// Records keep addresses (formats, "%s" strings, "&" values) that were valid
// when written. The reader runs much later, so it follows an address only
// into the image: strings and formats into its constant data, "&" values into
// its static memory. Anything else is shown as the address itself.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "ulog_parsers.h"
#include "image_const.h"
#include "ulog_internal.h"

using namespace ulog;

namespace {

constexpr const char kCut[] = "<...>";
constexpr const char kNoArg[] = "<Format Specified Without Arg>";
constexpr const char kBadFormat[] = "<bad printf format>";
// The first of these characters after a '%' ends the conversion. Letters that are not listed, such
// as l and h, and the '&' mark stay inside it and are dealt with by convert() and rebuild().
constexpr const char kTerminators[] = "%EGXcdefgimnopstux";
// Counts the '%' and the terminator too. convert() copies a conversion into a buffer of this size
// plus one, so raising it here raises both.
constexpr size_t kMaxConversion = 127;
constexpr uint32_t kMaxField = 1024;  // width or precision beyond any output


// The output: items go in whole or, when one does not fit, "<...>" ends it.
class Out {
public:
    // Writes the first byte at once, so size must be at least 1. ulog_parse_message() checks that
    // before it makes an Out.
    Out(char *buf, uint32_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

    bool full() const { return full_; }
    // Counts the byte for the closing NUL as well. Both writers keep pos_ below size_, so this is
    // at least 1 and the subtraction cannot wrap.
    uint32_t left() const { return size_ - pos_; }

    void put(const char *s, size_t n) {
        if (full_) return;
        if (n + 1 > left()) return cut();
        std::memcpy(buf_ + pos_, s, n);
        pos_ += uint32_t(n);
        buf_[pos_] = '\0';
    }
    void put(const char *s) { put(s, std::strlen(s)); }

    __attribute__((format(printf, 2, 3))) void print(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vprint(fmt, ap);
        va_end(ap);
    }
    void vprint(const char *fmt, va_list ap) {
        if (full_) return;
        int n = std::vsnprintf(buf_ + pos_, left(), fmt, ap);
        // vsnprintf returns the length the whole text would have had. With 6 bytes left, 5
        // characters fit beside the NUL and 6 do not.
        if (n < 0 || uint32_t(n) + 1 > left()) {
            // vsnprintf has already written the part that did fit. Ending the string at the old
            // position drops it, which keeps items whole.
            buf_[pos_] = '\0';
            return cut();
        }
        pos_ += uint32_t(n);
    }

private:
    void cut() {
        // The mark has 5 characters and needs a sixth byte for the NUL. With less room the text
        // just ends, without a mark. full_ is set after the put, because put() does nothing once
        // it is set.
        if (left() > 5) put(kCut, sizeof kCut - 1);
        full_ = true;
    }

    char *buf_;
    uint32_t size_;
    uint32_t pos_ = 0;
    bool full_ = false;
};

// The records of an open multipart that "%m" pulls in one by one.
struct Multipart {
    // Points at the header of the next inner record. left counts the bytes from there to the end
    // of the multipart, padding included.
    const uint8_t *next;
    uint32_t left;
};

// Declared early because the calls form a ring: format_record() runs format_printf(), that runs
// convert(), and convert() comes back here for "%m".
void format_record(Out &o, const uint8_t *rec, uint32_t len, bool outer, Multipart *mp);

// A conversion rebuilt for this host's printf: flags, width and precision
// as written, length modifiers replaced by what the argument really is. A
// string's precision becomes ".*" so that the caller can bound it.
struct Spec {
    // The longest result needs 21 bytes: '%', 7 flags, a width of 4 digits, a '.' with 4 digits,
    // "ll", the terminator and the NUL. A larger kMaxField or more flags would add to that.
    char text[48];
    bool ok;
    // Keeps "%.s", whose precision is 0 and shows nothing, apart from "%s", which shows the whole
    // string.
    bool has_prec;
    uint32_t prec;
};

// Walks the conversion in printf's own order: flags, width, precision, length letters, terminator.
// "%-08.3hd" becomes "%-08.3d". ok stays false unless the walk ends exactly on the terminator, and
// the caller must not use text then.
Spec rebuild(const char *conv, size_t n, bool wide) {
    Spec s{};
    const char term = conv[n - 1];
    size_t k = 0;
    s.text[k++] = '%';
    size_t i = 1;
    while (i < n - 1 && std::strchr("-+ #0", conv[i]) != nullptr) {
        // Flags after the seventh are dropped, which bounds the text however often one is
        // repeated.
        if (k < 8) s.text[k++] = conv[i];
        ++i;
    }
    bool ok = true;
    auto number = [&] {
        uint32_t v = 0;
        while (i < n - 1 && conv[i] >= '0' && conv[i] <= '9') {
            v = v * 10 + uint32_t(conv[i++] - '0');
            // The loop goes on through the remaining digits and v may wrap, but ok stays false
            // once the limit was passed, so a wrapped value is not used.
            if (v > kMaxField) ok = false;
        }
        return v;
    };
    // A leading 0 was already taken as a flag. Without has_width, "%d" would be rebuilt with a
    // width of 0, as "%0d", because number() returns 0 when there are no digits.
    bool has_width = i < n - 1 && conv[i] >= '1' && conv[i] <= '9';
    uint32_t width = number();
    if (i < n - 1 && conv[i] == '.') {
        ++i;
        s.has_prec = true;
        s.prec = number();
    }
    while (i < n - 1 && std::strchr("hlLqjz", conv[i]) != nullptr) ++i;
    if (i != n - 1 || !ok) return s;  // '*' or anything else we cannot pass on safely
    int w = 0;
    if (has_width) w += std::snprintf(s.text + k + w, sizeof s.text - k - w, "%u", width);
    // Added even when the format gave no precision, so that printf stops at the length convert()
    // passes and does not look for a NUL beyond it.
    if (term == 's') {
        w += std::snprintf(s.text + k + w, sizeof s.text - k - w, ".*");
    } else if (s.has_prec) {
        w += std::snprintf(s.text + k + w, sizeof s.text - k - w, ".%u", s.prec);
    }
    if (wide) w += std::snprintf(s.text + k + w, sizeof s.text - k - w, "ll");
    k += size_t(w);
    s.text[k++] = term;
    s.text[k] = '\0';
    s.ok = true;
    return s;
}

// Works on a counted text, since convert() does not put a NUL behind its copy.
bool contains(const char *conv, size_t n, const char *what) {
    size_t m = std::strlen(what);
    for (size_t i = 0; i + m <= n; ++i) {
        if (std::memcmp(conv + i, what, m) == 0) return true;
    }
    return false;
}

// One conversion with its argument. False stops the record's formatting.
bool convert(Out &o, const char *conv_in, size_t n_in, const uint8_t *&args, uint32_t &args_left,
             Multipart *mp) {
    // The '&' only says where the value is.
    char conv[kMaxConversion + 1];
    // n ends up at least 2: the leading '%' and the terminator are both kept, as '&' is not a
    // terminator. That makes conv[n - 1] below valid.
    size_t n = 0;
    bool indirect = false;
    for (size_t i = 0; i < n_in; ++i) {
        if (conv_in[i] == '&') {
            indirect = true;
        } else {
            conv[n++] = conv_in[i];
        }
    }
    const char term = conv[n - 1];

    if (term == '%') {
        o.put(" ");
        return true;
    }
    // The timer is read while the text is made, not taken from the record, and no argument word is
    // used up.
    if (term == 't') {
        o.print("0x%016X", uint32_t(system_timer_now()));
        return true;
    }
    if (term == 'm') {
        if (mp == nullptr) {
            // The length must be at least 4, as format_record() subtracts the header from it, and
            // the padded length must fit in what is left. On failure mp does not move, so a later
            // "%m" meets the same record.
            o.put("<mpm>");
        } else if (mp->left < 4 || (le32_get(mp->next) >> 16) < 4 ||
                   pad4(le32_get(mp->next) >> 16) > mp->left) {
            o.put("<Mutipart Err>");
        } else {
            const uint8_t *rec = mp->next;
            uint32_t len = le32_get(rec) >> 16;
            // Step past the record before formatting it. A "%m" inside that record then pulls the
            // one after it; otherwise it would pull itself without end.
            mp->next += pad4(len);
            mp->left -= pad4(len);
            format_record(o, rec, len, false, mp);
        }
        return true;
    }

    const bool wide = contains(conv, n, "llu") || contains(conv, n, "lld") ||
                      contains(conv, n, "llx") || contains(conv, n, "llX");
    // An indirect argument is one 32-bit address whatever it points to. "%&llu" takes 4 bytes from
    // the record and reads 8 at the address.
    const uint32_t need = indirect ? 4 : (wide ? 8 : 4);
    if (args_left < 4 || args_left < need) {
        o.put(kNoArg);
        return false;
    }
    // The low word comes first: 0x55667788 followed by 0x11223344 gives 0x1122334455667788.
    uint64_t value = le32_get(args);
    if (need == 8) value |= uint64_t(le32_get(args + 4)) << 32;
    // args and args_left are the caller's own variables, so the next conversion goes on with the
    // following word.
    args += need;
    args_left -= need;
    if (indirect) {
        uint32_t where = uint32_t(value);
        // A null address ends the formatting, while an address outside the image is printed below
        // and the format goes on.
        if (where == 0) {
            o.put(kNoArg);
            return false;
        }
        // Asks for the full size of the value, because the wide case also reads the 4 bytes after
        // the first word.
        const void *p = image_from_word(where, wide ? 8 : 4);
        if (p == nullptr) {
            o.print("0x%08X", where);
            return true;
        }
        uint32_t lo;
        std::memcpy(&lo, p, 4);
        value = lo;
        if (wide) {
            uint32_t hi;
            std::memcpy(&hi, static_cast<const uint8_t *>(p) + 4, 4);
            value |= uint64_t(hi) << 32;
        }
    }

    if (term == 'n') {  // would write through a stored address
        o.put(kBadFormat);
        return true;
    }
    Spec s = rebuild(conv, n, wide && std::strchr("diouxX", term) != nullptr);
    // The argument word is already used up here, so the conversions that follow still get their
    // own.
    if (!s.ok) {
        o.put(kBadFormat);
        return true;
    }
    switch (term) {
    case 's': {
        uint32_t word = uint32_t(value);
        if (word == 0) {
            o.put("<NULL REFERENCE>");
            break;
        }
        size_t span = 0;
        const char *str = const_from_word(word, &span);
        if (str == nullptr) {
            o.print("0x%08X", word);
            break;
        }
        // The string may run to the end of the constant data without a NUL, so the search stops at
        // span.
        size_t len = strnlen(str, span);
        // The smaller of precision and length: "%.3s" with "hello" shows 3 characters, "%s" shows
        // 5. It becomes the argument of the ".*" that rebuild() put in.
        int shown = int(s.has_prec && s.prec < len ? s.prec : len);
        o.print(s.text, shown, str);
        break;
    }
    // A floating value takes one word holding the bits of a 32-bit float: 0x3FC00000 is 1.5. It is
    // widened because printf takes a double.
    case 'e': case 'E': case 'f': case 'g': case 'G': {
        float f;
        uint32_t word = uint32_t(value);
        std::memcpy(&f, &word, sizeof f);
        o.print(s.text, double(f));
        break;
    }
    case 'c':
        o.print(s.text, int(uint32_t(value)));
        break;
    case 'p':
        // Stored addresses have 32 bits; the widening makes the argument as large as this host's
        // printf expects for a pointer.
        o.print(s.text, reinterpret_cast<void *>(uintptr_t(uint32_t(value))));
        break;
    case 'd': case 'i':
        if (wide) {
            o.print(s.text, (long long)(int64_t(value)));
        } else {
            o.print(s.text, int(int32_t(uint32_t(value))));
        }
        break;
    default:  // o u x X
        if (wide) {
            o.print(s.text, (unsigned long long)value);
        } else {
            o.print(s.text, unsigned(value));
        }
        break;
    }
    return true;
}

// A format with its argument words.
void format_printf(Out &o, const char *fmt, size_t span, const uint8_t *args, uint32_t args_left,
                   Multipart *mp) {
    size_t i = 0;
    while (i < span && fmt[i] != '\0' && !o.full()) {
        if (fmt[i] != '%') {
            size_t j = i;
            while (j < span && fmt[j] != '\0' && fmt[j] != '%') ++j;
            // Plain text up to the next '%' is one item, so a stretch that does not fit is
            // replaced by "<...>" as a whole.
            o.put(fmt + i, j - i);
            i = j;
            continue;
        }
        size_t j = i + 1;
        while (j < span && fmt[j] != '\0' && j - i + 1 <= kMaxConversion &&
               std::strchr(kTerminators, fmt[j]) == nullptr)
            ++j;
        if (j >= span || fmt[j] == '\0' || j - i + 1 > kMaxConversion) {
            o.put(kBadFormat);
            // j is beyond i, so the loop always advances. After a conversion that is too long, its
            // first 127 characters are gone and the rest is shown as text.
            i = j;
            continue;
        }
        // A missing argument ends the record here; text behind it is not shown.
        if (!convert(o, fmt + i, j - i + 1, args, args_left, mp)) return;
        i = j + 1;
    }
}

// The format a token names; false when there is none to use.
bool format_of(Out &o, uint32_t token, const char **fmt, size_t *span) {
    if (token == 0) {
        o.put("<NULL REFERENCE FORMAT STRING>");
        return false;
    }
    if (token == kNoToken) {
        // A format outside constant data may be gone or reused by now.
        o.put("<format not in constant data>");
        return false;
    }
    *fmt = const_from_token(token, span);
    if (*fmt == nullptr) {
        o.print("0x%08X", token);
        return false;
    }
    return true;
}

void units(Out &o, const uint8_t *p, uint32_t n, uint32_t unit, const char *fmt) {
    o.put("- ");
    // Bytes at the end that do not fill a unit are left out: 7 bytes in units of 4 give one unit.
    for (uint32_t i = 0; i + unit <= n && !o.full(); i += unit) {
        uint32_t v = 0;
        std::memcpy(&v, p + i, unit);  // little-endian units
        o.print(fmt, v);
    }
}

// len counts the 4-byte header and must be at least 4, or n below wraps; the callers check this.
// mp is null unless the record belongs to a multipart.
void format_record(Out &o, const uint8_t *rec, uint32_t len, bool outer, Multipart *mp) {
    const uint32_t type = le32_get(rec) & 0xFFFFu;
    const uint8_t *p = rec + 4;
    uint32_t n = len - 4;
    // These types carry an 8-byte time stamp after the header. It is stepped over in inner records
    // too, but printed for the outer one alone.
    if (type >= 1 && type <= 9) {
        if (n < 8) return;
        uint64_t ts = uint64_t(le32_get(p)) | (uint64_t(le32_get(p + 4)) << 32);
        p += 8;
        n -= 8;
        if (outer) {
            if (type == ULOG_TYPE_WORDS_DEC) {
                o.print("%llu: ", (unsigned long long)ts);
            } else {
                o.print("0x%016llX: ", (unsigned long long)ts);
            }
        }
    }
    switch (type) {
    case ULOG_TYPE_RAW:
    case ULOG_TYPE_RAW8:
        units(o, p, n, 1, "%02X, ");
        break;
    case ULOG_TYPE_RAW16:
        units(o, p, n, 2, "%04X, ");
        break;
    case ULOG_TYPE_RAW32:
        units(o, p, n, 4, "%8X, ");
        break;
    case ULOG_TYPE_PRINTF: {
        if (n < 4) break;
        const char *fmt;
        size_t span;
        // The first word names the format and the words after it are the arguments.
        if (format_of(o, le32_get(p), &fmt, &span)) format_printf(o, fmt, span, p + 4, n - 4, mp);
        break;
    }
    case ULOG_TYPE_BYTES:
        for (uint32_t i = 0; i < n && !o.full(); ++i) {
            o.print("%02X ", p[i]);
            if ((i + 1) % 4 == 0) o.put(" ");
            if ((i + 1) % 24 == 0) o.put("\n            ");
        }
        break;
    case ULOG_TYPE_STRING:
        // Byte by byte, so a string that is too long is shown up to the last free byte. As a
        // single item it would be dropped whole.
        for (uint32_t i = 0; i < n && !o.full(); ++i) o.put(reinterpret_cast<const char *>(p + i), 1);
        break;
    case ULOG_TYPE_WORDS:
    case ULOG_TYPE_WORDS_DEC:
        for (uint32_t i = 0; i + 4 <= n && !o.full(); i += 4) {
            o.print("0x%08X ", le32_get(p + i));
            // Breaks the line after eight words if another whole word follows: with n = 32 there
            // is no break, with n = 36 there is one.
            if (type == ULOG_TYPE_WORDS && (i / 4 + 1) % 8 == 0 && i + 8 <= n)
                o.put("\n            ");
        }
        break;
    case ULOG_TYPE_VECTOR: {
        if (n < 8) break;
        const char *fmt;
        size_t span;
        if (!format_of(o, le32_get(p), &fmt, &span)) break;
        // The second word holds the element size in its high half and the count in its low half:
        // 0x00020005 means five elements of 2 bytes.
        uint32_t size = le32_get(p + 4) >> 16;
        uint32_t count = le32_get(p + 4) & 0xFFFFu;
        if (size != 1 && size != 2 && size != 4) break;
        const uint8_t *e = p + 8;
        // The count comes from the record, so it is limited by the bytes present. With n = 14 and
        // 2-byte elements, 3 are shown even if the count says 5.
        uint32_t avail = (n - 8) / size;
        for (uint32_t i = 0; i < count && i < avail && !o.full(); ++i, e += size) {
            uint8_t word[4] = {};
            // The format runs once per element with this one word as its argument. Smaller
            // elements are filled up with zeros, so a byte 0xFF reaches "%d" as 255.
            std::memcpy(word, e, size);
            format_printf(o, fmt, span, word, 4, mp);
        }
        break;
    }
    case ULOG_TYPE_MULTIPART: {
        // The first inner record is formatted here and the rest wait in inner until a "%m" in it
        // asks for them. Those it does not ask for are not shown.
        Multipart inner{p, n};
        if (n < 4) break;
        uint32_t first = le32_get(p) >> 16;
        if (first < 4 || pad4(first) > n) break;
        inner.next += pad4(first);
        inner.left -= pad4(first);
        format_record(o, p, first, false, &inner);
        break;
    }
    default:  // 8, 9 and unknown types: nothing after the time stamp
        break;
    }
}

}  // namespace

// The record must be readable for the length its own header gives, since no other size is passed.
// Returns 0 also when the text was cut.
extern "C" int32_t ulog_parse_message(ulog_handle, const void *record, char *out,
                                      uint32_t out_size, uint32_t *padded_len) {
    if (out != nullptr && out_size != 0) out[0] = '\0';
    if (record == nullptr || out == nullptr || out_size == 0 || padded_len == nullptr) return -1;
    const auto *rec = static_cast<const uint8_t *>(record);
    uint32_t len = le32_get(rec) >> 16;
    *padded_len = pad4(len);
    // A bare 4-byte header has nothing to show. padded_len is already set at this point, so the
    // caller gets it for a refused length too.
    if (len < 5 || len > ULOG_MAX_RECORD) return -1;
    Out o(out, out_size);
    format_record(o, rec, len, true, nullptr);
    // The newline needs 2 bytes with its NUL. Checking first keeps put() from marking a complete
    // text as cut.
    if (!o.full() && o.left() >= 2) o.put("\n");
    return 0;
}
