// The reserved port range's file "/datatx/apps_emb_port_filter_list" is
// written by whoever provisions the module: whatever it holds, the parser
// reads only the bytes given and accepts only a range of real ports above
// 1023 at least 20 long, which reads back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netmgr_port_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // Exactly the bytes given: a copy that ends where the input ends.
    char *text = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (size != 0) memcpy(text, data, size);
    uint16_t start = 0xAAAA, range = 0xBBBB;
    const int rc = netmgr_process_apps_emb_port_filter_list(text, uint32_t(size), &start, &range);
    if (rc == 0) {
        if (start < 1024 || range < 20 || uint32_t(start) + range > 65535) abort();
        char again[16];
        const int n = snprintf(again, sizeof again, "%u-%u", unsigned(start), unsigned(start + range));
        uint16_t s2 = 0, r2 = 0;
        if (netmgr_process_apps_emb_port_filter_list(again, uint32_t(n), &s2, &r2) != 0 ||
            s2 != start || r2 != range)
            abort();
    } else if (rc != -1 || start != 0xAAAA || range != 0xBBBB) {
        abort();   // a refusal writes nothing
    }
    free(text);
    return 0;
}
