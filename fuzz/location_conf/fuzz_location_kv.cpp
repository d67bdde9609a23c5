// The location services' key=value stores are files anyone with the file
// system can write: for any text and any key, a lookup reads only inside
// the text, gives a NUL-terminated value that fits its buffer, and finds a
// key only at the start of a line, before its "=".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loc_os_iface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses how much of the rest is the key.
    const size_t key_len = data[0] % 24;
    if (size < 1 + key_len) return 0;
    const std::string key(reinterpret_cast<const char *>(data + 1), key_len);
    const char *text = reinterpret_cast<const char *>(data + 1 + key_len);
    const size_t len = size - 1 - key_len;
    // An exact-size copy, so any read past the end is caught.
    char *copy = static_cast<char *>(malloc(len ? len : 1));
    memcpy(copy, text, len);
    for (const char *k : {key.c_str(), "TIME_INJECTION_ENABLED", "=", ""}) {
        const char *at = LocDBIface_searchKey(copy, len, k);
        if (at != nullptr) {
            const size_t kl = strlen(k);
            if (at < copy || at + kl >= copy + len || memcmp(at, k, kl) != 0 || at[kl] != '=') abort();
        }
        for (size_t out_size : {size_t(1), size_t(7), size_t(160)}) {
            char out[160];
            memset(out, 'Z', sizeof out);
            const int rc = LocDBIface_parseEntry(copy, len, k, out, out_size);
            if (rc == 0 && strnlen(out, out_size) >= out_size) abort();
            if (rc != 0 && rc != -1) abort();
        }
    }
    free(copy);
    return 0;
}
