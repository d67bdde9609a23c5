// PSK text as a user hands it to the credential store: any bytes give a
// table whose entries account for every byte, or nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "ssl_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> table;
    if (net_ssl::ssl_psk_parse(reinterpret_cast<const char *>(data), size, &table) != 0) {
        if (!table.empty()) abort();   // a refused text leaves nothing
        return 0;
    }
    // walk the entries as the loader does: they fill the table exactly
    if (table.size() < 4 || table[0] != 0xB7) abort();
    const size_t count = size_t(table[2]) << 8 | table[3];
    size_t off = 4;
    for (size_t i = 0; i < count; ++i) {
        for (int part = 0; part < 2; ++part) {
            if (table.size() - off < 2) abort();
            const size_t n = size_t(table[off]) << 8 | table[off + 1];
            if (n == 0 || table.size() - off - 2 < n) abort();
            off += 2 + n;
        }
    }
    if (off != table.size()) abort();
    return 0;
}
