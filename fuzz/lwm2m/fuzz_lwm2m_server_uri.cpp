// Any bytes as a Security instance's server URI: refused, or split into a
// host and a decimal port that rebuild the URI (brackets around an IPv6
// literal aside). Nothing is read past the input and the heap is back to
// its count.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_connection.h"
#include "lwm2m_data.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string uri(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    char *host = nullptr;
    char *port = nullptr;
    if (lwm2m_parse_uri_text(uri.c_str(), &host, &port) != 0) {
        check(host == nullptr && port == nullptr);
    } else {
        check(host != nullptr && port != nullptr && host[0] != 0 && port[0] != 0);
        check(std::strtoul(port, nullptr, 10) <= 65535);
        for (const char *p = port; *p != 0; p++) check(*p >= '0' && *p <= '9');
        const std::string scheme = uri.compare(0, 5, "coaps") == 0 ? "coaps://" : "coap://";
        const std::string plain = scheme + host + ":" + port;
        const std::string bracketed = scheme + "[" + host + "]:" + port;
        check(uri == plain || uri == bracketed);
        lwm2m_free(host);
        lwm2m_free(port);
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
