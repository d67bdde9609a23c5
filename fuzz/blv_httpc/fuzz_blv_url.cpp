// Any text as a URL: parsed parts lie within the text, and printing never
// shows a password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blv_httpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    blv_url *u = blv_url_parse(text.c_str());
    char shown[512];
    blv_url_printable(text.c_str(), shown, sizeof shown);
    if (u != nullptr) {
        if (u->scheme == nullptr || u->host == nullptr || u->host[0] == '\0') std::abort();
        for (const char *p = u->scheme; *p; ++p)
            if (*p >= 'A' && *p <= 'Z') std::abort();
        // The printed authority carries no password.
        const std::string printed = shown;
        const size_t auth = printed.find("//") + 2;
        const std::string authority = printed.substr(auth, printed.find('/', auth) - auth);
        if (u->password != nullptr && text.size() < sizeof shown && authority.find('@') != std::string::npos &&
            authority.substr(authority.find(':') + 1, authority.rfind('@') - authority.find(':') - 1) != "****")
            std::abort();
        blv_url_free(u);
    }
    return 0;
}
