// Address text of both families, name and number helpers, the host of a
// CoAP URI and the stack's allocation wrappers.
#include "net_text.h"

#include <stdio.h>
#include <string.h>

#include "memheap.h"
#include "net_url.h"

namespace {
// Reason for the latest failed parse, which inet_pton_last_error hands out. It points at string
// literals, so nobody frees it, and a later success leaves the old text in place: it means
// something only right after a parse has failed.
const char *g_last_error = "";
}

// The text sits in one static buffer that the next call overwrites, so copy it before converting
// another address. Bytes print in memory order, the order in which parse_ipv4_ad stores them.
extern "C" char *ip4_addr_to_str_static(uint32_t addr) {
    static char text[18];
    const auto *b = reinterpret_cast<const uint8_t *>(&addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

extern "C" int name_casecmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        // Folding covers ASCII letters only: 'a' (97) becomes 'A' (65), and other bytes compare as
        // they are.
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return x < y ? -1 : 1;
        // Both characters are 0 here, because unequal ones have already returned; going on would
        // read past both terminators.
        if (x == 0) break;
    }
    return 0;
}

extern "C" int name_caseequal(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    const size_t la = strlen(a), lb = strlen(b);
    // The longer length makes the terminator take part: "eth" against "eth0" compares 0 with '0'
    // and differs. With the shorter length a prefix would count as equal.
    return name_casecmp(a, b, la > lb ? la : lb) == 0;
}

// Skips leading blanks and stops at the first character that is neither a hex digit nor an x. An x
// clears the value, which is how a "0x" prefix drops out: "0x1F" gives 0, 0, 1, then 31. Text
// without digits gives 0, so a caller that must tell this from a real zero has to look at the
// text, as pton6 does.
extern "C" uint32_t hex_parse(const char *text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    uint32_t v = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9')
            v = v * 16 + uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v = v * 16 + uint32_t(c - 'A' + 10);
        else if (c == 'x' || c == 'X')
            v = 0;
        else
            break;
    }
    return v;
}

extern "C" void *pass_first(void *arg) { return arg; }

// An empty part gives 0. For "2560" the value goes 2, 25, 256 and then stays at 256, which the
// caller's range check still rejects.
extern "C" uint32_t ip_atoi_part(const char *text) {
    uint32_t v = 0;
    // digits only; the value stops growing past 255 so that long numbers
    // cannot wrap back into range
    for (; *text >= '0' && *text <= '9'; ++text)
        if (v <= 255) v = v * 10 + uint32_t(*text - '0');
    return v;
}

// Returns null on success and otherwise a literal naming the fault, with both outputs untouched.
// The mask length follows from the first number alone: 10 gives 8, 172 gives 16 and 192 gives 24.
extern "C" const char *parse_ipv4_ad(uint32_t *addr, uint32_t *mask_bits, const char *text) {
    if (addr == nullptr || mask_bits == nullptr || text == nullptr) return "NULL pointers";
    int dots = 0;
    for (const char *p = text; *p != 0; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p < '0' || *p > '9')
            return "all chars must be digits (0-9) or dots (.)";
    }
    if (dots < 1 || dots > 3) return "string must contain 1 - 3 dots (.)";
    uint32_t parts[4] = {};
    const char *p = text;
    for (int i = 0; i <= dots; ++i) {
        parts[i] = ip_atoi_part(p);
        if (parts[i] > 255) return "each number must be less than 255";
        // After the last part strchr finds no dot and p becomes null, but the loop ends there too,
        // since i has reached dots.
        p = strchr(p, '.');
        if (p != nullptr) ++p;
    }
    uint8_t b[4] = {};
    b[0] = uint8_t(parts[0]);
    if (dots == 3) {
        b[1] = uint8_t(parts[1]);
        b[2] = uint8_t(parts[2]);
        b[3] = uint8_t(parts[3]);
    } else if (dots == 2) {
        b[2] = uint8_t(parts[1]);
        b[3] = uint8_t(parts[2]);
    } else {
        b[3] = uint8_t(parts[1]);
    }
    memcpy(addr, b, 4);
    *mask_bits = parts[0] < 128 ? 8 : parts[0] < 192 ? 16 : 24;
    return nullptr;
}

extern "C" char hex_digit(uint32_t v) { return "0123456789ABCDEF"[v & 0xF]; }

// buf needs room for 40 bytes: eight groups of four digits, seven colons and the terminator.
// Digits come out in upper case and without leading zeros.
extern "C" char *ip6_to_text(const uint8_t a[16], char *buf) {
    if (a == nullptr || buf == nullptr) return nullptr;
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);
    // The first run of zero groups becomes "::", except a lone zero group at
    // either end: "::" there would make eight colons, which no parser of
    // this text (the stack's own included) reads back.
    int run_start = -1, run_end = -1;
    for (int i = 0; i < 8; ++i) {
        if (g[i] != 0) continue;
        int end = i;
        while (end + 1 < 8 && g[end + 1] == 0) ++end;
        if (end == i && (i == 0 || i == 7)) continue;
        run_start = i;
        run_end = end;
        break;
    }
    char *w = buf;
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            *w++ = ':';
            // Each group before the run has already written its own colon, so one more completes
            // "::". A run at the start has no group before it and needs both: FE80, six zeros and
            // 1 give "FE80::1", while seven zeros and 1 give "::1".
            if (i == 0) *w++ = ':';
            // The loop's increment then moves to the first group after the run.
            i = run_end;
            continue;
        }
        char tmp[5];
        int n = 0;
        uint16_t v = g[i];
        // The digits come out lowest first and are reversed below; testing at the end makes a zero
        // group print one "0".
        do {
            tmp[n++] = hex_digit(v);
            v = uint16_t(v >> 4);
        } while (v != 0);
        while (n > 0) *w++ = tmp[--n];
        if (i != 7) *w++ = ':';
    }
    *w = 0;
    return buf;
}

namespace {

int pton6(const char *text, uint8_t out[16]) {
    int colons = 0;
    size_t len = 0;
    // The address ends at the first blank, control character or terminator, so it may be followed
    // by more text.
    while (static_cast<unsigned char>(text[len]) > ' ') {
        if (text[len] == ':') ++colons;
        ++len;
    }
    if (colons < 2 || colons > 7) {
        g_last_error = "must have 2-7 colons";
        return 1;
    }
    uint16_t groups[8] = {};
    int n = 0;
    const char *p = text;
    auto emit = [&](uint16_t v) {
        if (n >= 8) return false;
        groups[n++] = v;
        return true;
    };
    // A leading colon stands for one zero group. For "::1", with two colons, this emits one zero,
    // the next colon emits 8 - 2 = 6 more, and the 1 makes eight.
    if (*p == ':') {
        if (!emit(0)) {
            g_last_error = "internal";
            return 1;
        }
        ++p;
    }
    while (static_cast<unsigned char>(*p) > ' ') {
        if (*p == ':') {
            for (int k = 0; k < 8 - colons; ++k)
                if (!emit(0)) {
                    g_last_error = "internal";
                    return 1;
                }
            ++p;
            // When "::" ends the text no group follows it, so one more zero is due: "FE80::" is 1
            // + 6 + 1 groups.
            if (static_cast<unsigned char>(*p) <= ' ' && !emit(0)) {
                g_last_error = "internal";
                return 1;
            }
            continue;
        }
        const uint32_t v = hex_parse(p) & 0xFFFF;
        // A zero value is accepted only if the text starts with '0'; otherwise hex_parse found no
        // digits.
        if (v == 0 && *p != '0') {
            g_last_error = "must be hex numbers or colons";
            return 1;
        }
        if (!emit(uint16_t(v))) {
            g_last_error = "internal";
            return 1;
        }
        const char *c = strchr(p, ':');
        // A colon past the measured end belongs to the text that follows the address.
        if (c == nullptr || c >= text + len) break;
        p = c + 1;
    }
    if (n != 8) {
        g_last_error = "too short - missing colon?";
        return 1;
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = uint8_t(groups[i] >> 8);
        out[2 * i + 1] = uint8_t(groups[i]);
    }
    return 0;
}

}  // namespace

namespace ipstack {

// Family 2 is IPv4 and 3 is IPv6. The result is 0 on success, 1 for text that does not parse or a
// null pointer, and -1 for another family. Parsing goes into a local first, so addr is written
// only on success.
int inet_pton(int family, const char *text, void *addr) {
    if (family != 2 && family != 3) return -1;
    if (text == nullptr || addr == nullptr) return 1;
    if (family == 2) {
        uint32_t a = 0, bits = 0;
        if (parse_ipv4_ad(&a, &bits, text) != nullptr) {
            g_last_error = "IPv4 address parse failure";
            return 1;
        }
        memcpy(addr, &a, 4);
        return 0;
    }
    uint8_t out[16];
    if (pton6(text, out) != 0) return 1;
    memcpy(addr, out, 16);
    return 0;
}

const char *inet_ntop(int family, const void *addr, char *buf, size_t len) {
    if (addr == nullptr || buf == nullptr) return nullptr;
    char text[48];
    if (family == 2) {
        uint32_t a;
        memcpy(&a, addr, 4);
        snprintf(text, sizeof text, "%s", ip4_addr_to_str_static(a));
    } else if (family == 3) {
        ip6_to_text(static_cast<const uint8_t *>(addr), text);
    } else {
        return nullptr;
    }
    if (strlen(text) >= len) return nullptr;
    memcpy(buf, text, strlen(text) + 1);
    return buf;
}

uint32_t inet_addr(const char *text) {
    uint32_t a = 0, bits = 0;
    return parse_ipv4_ad(&a, &bits, text) == nullptr ? a : 0;
}

const char *inet_pton_last_error(void) { return g_last_error; }

}  // namespace ipstack

// buf must hold 64 bytes, so a host may have at most 63 characters. The scheme test is
// case-sensitive and guarantees a "://", which sends net_url_host through the full split.
extern "C" char *coap_uri_host(const char *uri, char *buf) {
    if (uri == nullptr || buf == nullptr) return nullptr;
    if (strncmp(uri, "coaps://", 8) != 0 && strncmp(uri, "coap://", 7) != 0) return nullptr;
    return net_url_host(uri, buf, 64) == NET_URL_OK ? buf : nullptr;
}

extern "C" void *net_zalloc(size_t size) {
    // Rounds up to a multiple of 4, so 5 becomes 8, and the rounding bytes are cleared too.
    size = (size + 3) & ~size_t(3);
    void *p = sys_malloc(size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}
extern "C" void net_free(void *p) { sys_free(p); }
extern "C" void *net_realloc(void *p, size_t size) { return sys_realloc(p, size); }
