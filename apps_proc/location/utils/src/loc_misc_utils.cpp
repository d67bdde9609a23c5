// Small text helpers of the location services: splitting, trimming,
// number conversions, whole-file reads and name lookups in value tables.
#include "loc_misc_utils.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "loc_os_iface.h"
#include "loc_utils_internal.h"

namespace {

// Trims, splits and converts C strings, loads whole files and finds names for values. The number
// conversions answer 0 for text they refuse, so a caller sees no difference between a refused text
// and a real zero. Trimming in place, splitting and cutting off a token write into the caller's
// buffer, and the pointers handed back point into that same buffer, so they live no longer than it
// does. File loading goes through the LocFSIface calls and passes ownership of the buffer to the
// caller.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of in without blanks at either end, into out (which may be in);
// its length.
size_t trim_into(char *out, const char *in) {
    const char *start = in;
    while (blank(*start)) ++start;
    // For text of blanks alone start already stands on the NUL, so n is 0 and out becomes the
    // empty string.
    size_t n = std::strlen(start);
    while (n > 0 && blank(start[n - 1])) --n;
    // The ranges overlap when out is in, which memmove allows and memcpy does not. The NUL goes in
    // afterwards, so out needs n + 1 bytes.
    std::memmove(out, start, n);
    out[n] = '\0';
    return n;
}

}  // namespace

// Wider than blank(): the range from tab to CR also takes vertical tab and form feed.
bool loc_isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool loc_isdigit(char c) { return c >= '0' && c <= '9'; }

void loc_util_trim_space(char *text) { trim_into(text, text); }

// Cuts text in place and fills out with pointers into it. Two delimiters in a row give an empty
// piece.
int loc_util_split_string(char *text, char **out, int size, char delimiter) {
    if (text == nullptr || out == nullptr || size <= 0) return -1;
    int count = 0;
    char *p = text;
    out[count++] = p;
    // The count is tested first, so once out is full no further delimiter is overwritten. "a,b,,c"
    // with size 3 gives "a", "b" and ",c".
    while (count < size && (p = std::strchr(p, delimiter)) != nullptr) {
        *p++ = '\0';
        out[count++] = p;
    }
    return count;
}

// Reads at most length characters, so text needs no NUL. Blanks may stand on both sides of the
// minus, and the first other character ends the number: "-5x" is -5.
int32_t loc_util_atoi(const char *text, int length) {
    if (text == nullptr || length <= 0) return 0;
    int i = 0;
    while (i < length && text[i] == ' ') ++i;
    bool negative = false;
    if (i < length && text[i] == '-') {
        negative = true;
        ++i;
    }
    while (i < length && text[i] == ' ') ++i;
    int64_t value = 0;
    int digits = 0;
    while (i < length && loc_isdigit(text[i])) {
        // Ten digits stay far inside int64_t, so the range check after the loop sees the true
        // value. Leading zeros count as digits too.
        if (++digits > 10) return 0;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (digits == 0) return 0;
    if (negative) value = -value;
    // Ten digits can leave the 32-bit range.
    if (value > INT32_MAX || value < INT32_MIN) return 0;
    return static_cast<int32_t>(value);
}

double loc_util_string_to_double(const char *text) {
    if (text == nullptr) return 0;
    const size_t n = std::strlen(text);
    // The limit of 19 covers sign and point as well as digits.
    if (n == 0 || n > 19) return 0;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    double value = 0;
    // Also tells whether the point was seen. For "1.25" it goes 0, 1, 0.1, 0.01, and value goes 1,
    // 1.2, 1.25.
    double scale = 0;   // 0 before the point
    bool any = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c == '.') {
            if (scale != 0) return 0;
            scale = 1;
            continue;
        }
        if (!loc_isdigit(c)) return 0;
        any = true;
        if (scale == 0) {
            value = value * 10 + (c - '0');
        } else {
            scale /= 10;
            value += (c - '0') * scale;
        }
    }
    // Text such as "-" or "." passes the loop without a digit.
    if (!any) return 0;
    return negative ? -value : value;
}

uint64_t loc_util_string_to_uint64(const std::string &text) {
    // Nineteen digits stay below 2^64, so the loop cannot overflow. Twenty are refused even where
    // the value would fit.
    if (text.empty() || text.size() >= 20) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (!loc_isdigit(c)) return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

std::string loc_util_uint64_to_string(uint64_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
    return buf;
}

std::string loc_util_double_to_string(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.7f", value);
    return buf;
}

std::string loc_util_concat(const std::string &a, const std::string &b) { return a + b; }

// On 0 the caller owns *buffer and frees it with delete[]; the bytes carry no closing NUL. On
// failure neither output is touched. An empty file counts as a failure.
int loc_util_read_file(const char *path, char **buffer, uint32_t *size) {
    if (path == nullptr || buffer == nullptr || size == nullptr) return -1;
    const int32_t len = LocFSIface_getFileSize(path);
    if (len <= 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_cert_store: cannot stat %s", path);
        return -1;
    }
    char *buf = new (std::nothrow) char[size_t(len)];
    if (buf == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: no memory for %d bytes", len);
        return -3;
    }
    if (LocFSIface_readFile(buf, 1, uint32_t(len), path) != len) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_cert_store: short read of %s", path);
        delete[] buf;
        return -1;
    }
    *buffer = buf;
    *size = uint32_t(len);
    return 0;
}

void loc_trim_string(char *out, const char *in) {
    if (out == nullptr || in == nullptr) return;
    // Measured before the trim, because out may be the same buffer as in.
    const size_t before = std::strlen(in);
    if (trim_into(out, in) != before) MSG_LOG_SPRINTF(MSG_LVL_LOW, "Trimmed spaces from [%s]", out);
}

const char *loc_get_name_from_val(const loc_name_val *table, int count, long value) {
    for (int i = 0; table && i < count; ++i)
        if (table[i].value == value) return table[i].name;
    return "UNKNOWN";
}

// The first row sharing a bit with mask wins, so table order matters: mask 6 over rows 1, 2, 4
// gives the row of 2.
const char *loc_get_name_from_mask(const loc_name_val *table, int count, long mask) {
    for (int i = 0; table && i < count; ++i)
        if (table[i].value & mask) return table[i].name;
    return "UNKNOWN";
}

const char *loc_get_target_name(unsigned target) {
    static const char *const kNames[] = {"GNSS_NONE", "GNSS_RSX",  "GNSS_GSS",    "GNSS_RDX",
                                         "GNSS_ZVA7702", "GNSS_AUTO", "GNSS_UNKNOWN"};
    // One buffer serves all calls: the next call overwrites the text returned by the last.
    static char text[120];
    // Each name covers two targets, and the low bit picks the SSC wording. Target 7 gives index 3
    // and "with SSC"; 14 and above share the last name.
    const unsigned index = target >= 14 ? 6 : target / 2;
    std::snprintf(text, sizeof text, (target & 1) ? "%s with SSC" : "%s  without SSC", kNames[index]);
    return text;
}

uint32_t loc_get_bits(uint32_t value, uint32_t width, uint32_t shift) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence this test and the one on
    // width below.
    if (shift >= 32) return 0;
    const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
    return (value >> shift) & mask;
}

const char *loc_result_text(bool ok) { return ok ? "successful" : "failed"; }

// Ends the first word with a NUL and returns the start of the next, or null if there is none.
// Bytes up to the space character separate words; the unsigned cast keeps bytes above 0x7F inside
// them.
char *loc_next_token(char *text) {
    if (text == nullptr) return nullptr;
    char *p = text;
    while (static_cast<unsigned char>(*p) > ' ') ++p;
    if (*p == '\0') return nullptr;
    *p++ = '\0';
    while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
    return *p ? p : nullptr;
}

// Leaves text unchanged, unlike loc_next_token. Only spaces are skipped after the word, so a tab
// or line end there gives null.
char *loc_skip_word(char *text) {
    if (text == nullptr) return nullptr;
    char *p = text;
    while (static_cast<unsigned char>(*p) > ' ') ++p;
    while (*p == ' ') ++p;
    return (static_cast<unsigned char>(*p) > ' ' && *p != 0x7F) ? p : nullptr;
}
