// Address text as users, modules and servers give it: any bytes parse or
// are refused, nothing reads past the text, and an address that parses
// prints to a text that parses back to the same address.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "net_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);   // NUL-terminated copy
    const char *t = text.c_str();
    uint8_t a6[16];
    if (ipstack::inet_pton(3, t, a6) == 0) {
        char buf[48];
        if (ipstack::inet_ntop(3, a6, buf, sizeof buf) == nullptr) __builtin_trap();
        uint8_t back[16];
        if (ipstack::inet_pton(3, buf, back) != 0 || memcmp(a6, back, 16) != 0) __builtin_trap();
    }
    uint32_t a4 = 0;
    if (ipstack::inet_pton(2, t, &a4) == 0) {
        char buf[16];
        if (ipstack::inet_ntop(2, &a4, buf, sizeof buf) == nullptr) __builtin_trap();
        if (ipstack::inet_addr(buf) != a4) __builtin_trap();
    }
    (void)ipstack::inet_addr(t);
    uint32_t mask = 0;
    (void)parse_ipv4_ad(&a4, &mask, t);
    char host[64];
    if (char *h = coap_uri_host(t, host)) {
        if (strlen(h) >= sizeof host) __builtin_trap();
    }
    (void)hex_parse(t);
    (void)name_caseequal(t, "example.com");
    return 0;
}
