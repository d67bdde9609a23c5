// Text to a 32-bit number with a status instead of errno.
#include "rspcom.h"

namespace {

// Turns text into a 32-bit number: blanks are skipped, one sign is taken, the prefix settles the
// base, and digits accumulate until a character is not below it. Characters that are no digit
// count as 36, which no accepted base exceeds, so the terminating null ends the loop.
uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return uint32_t(c - '0');
    if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A' + 10);
    return 36;
}

void put(const char **end, const char *at, uint32_t *status, uint32_t value) {
    if (end != nullptr) *end = at;
    if (status != nullptr) *status = value;
}

}  // namespace

extern "C" uint32_t core_strtoul(const char *text, uint32_t base, const char **end, uint32_t *status) {
    if (text == nullptr || base == 1 || base > 36) {
        put(end, text, status, CORE_STRTOUL_BAD_BASE);
        return 0;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // A hex digit must follow the prefix: with base 0, "0x1F" gives 31, but "0xg" gives octal 0
    // with end at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    uint32_t value = 0;
    bool any = false;
    for (; digit_value(*p) < base; ++p) {
        any = true;
        const uint64_t next = uint64_t(value) * base + digit_value(*p);
        if (next > 0xFFFFFFFFull) {
            // The end pointer lands just past the digit that overflowed; later digits stay unread.
            put(end, p + 1, status, CORE_STRTOUL_OVERFLOW);
            return 0xFFFFFFFFu;
        }
        value = uint32_t(next);
    }
    if (!any) {
        put(end, text, status, CORE_STRTOUL_NO_DIGITS);
        return 0;
    }
    if (negative) {
        // "-5" gives 0xFFFFFFFB with the negative status, while "-0" is 0 and OK.
        value = 0u - value;
        put(end, p, status, value == 0 ? CORE_STRTOUL_OK : CORE_STRTOUL_NEGATIVE);
        return value;
    }
    put(end, p, status, CORE_STRTOUL_OK);
    return value;
}
