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
        if (u->password != nullptr && u->password[0] != '\0' && std::strcmp(u->password, "****") != 0 &&
            text.size() < sizeof shown && std::string(shown).find(std::string(":") + u->password + "@") != std::string::npos)
            std::abort();
        blv_url_free(u);
    }
    return 0;
}
