// Word lists of any shape for the "LocTestEx" rows and the "devinfo" work,
// as a console line hands them over: unknown keywords, odd word counts,
// numbers past 64 bits, long values. Whatever the words, nothing crashes or
// reads past a word, a refused line (result 2) changes no client and no
// geofence buffer, "devinfo" releases every word's text and never hands the
// service more than the five values it keeps.
//
// Input: byte 0 picks the row (0..37 "LocTestEx", above: "devinfo", its low
// bit the application); the rest is the line, split at blanks into at most
// 20 words.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devinfo_demo.h"
#include "devinfo_fake_service.h"
#include "fuzz_console_words.h"
#include "fuzz_kernel_thread.h"
#include "location_demo.h"
#include "zvcli.h"

namespace {

struct Snapshot {
    loc_gf_buffers gf;
    int32_t inited[LOC_DEMO_CLIENTS];
    uint32_t active;
};

Snapshot snapshot() {
    Snapshot s;
    memset(&s, 0, sizeof s);
    memcpy(&s.gf, loctest_gf_buffers(), sizeof s.gf);
    for (uint32_t i = 0; i < LOC_DEMO_CLIENTS; ++i) s.inited[i] = location_demo_inited(i);
    s.active = loctest_active_client();
    return s;
}

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    std::vector<zvcli_parameter> params = fuzz_console::parameters(fuzz_console::words(data + 1, size - 1, 20));
    const zvcli_command_group *g = loctest_group();
    const uint32_t row = data[0] >> 1;
    if (row < g->row_count) {
        const zvcli_command_row &r = g->rows[row];
        // Several single shots sleep between them, the time needs the time
        // service: neither is what these words exercise.
        const bool skip = strcmp(r.name, "getsystemtime") == 0 ||
                          (strcmp(r.name, "locgetsingleshot") == 0 && size > 1 && memmem(data + 1, size - 1, "cnt", 3));
        if (!skip) {
            const Snapshot before = snapshot();
            const int32_t rc = r.handler(uint32_t(params.size()), params.empty() ? nullptr : params.data());
            if (rc < 0 || rc > 2) __builtin_trap();
            if (rc == 2) {
                const Snapshot after = snapshot();
                if (memcmp(&before, &after, sizeof before) != 0) __builtin_trap();
            }
        }
        for (zvcli_parameter &p : params) free(p.text);
        return;
    }
    // Records without an end of text and list counts past five.
    memset(&devinfo_fake::service().answer, 0xA5, sizeof devinfo_fake::service().answer);
    devinfo_fake::service().answer.type = data[0] & 3;
    const int32_t rc =
        devinfo_command(uint32_t(params.size()), params.empty() ? nullptr : params.data(), data[0] & 1);
    if (rc < 0 || rc > 2) __builtin_trap();
    if (!fuzz_console::all_released(params)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(nullptr, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
