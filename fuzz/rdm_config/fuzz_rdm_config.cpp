// The port map "rdm_config.csv" is writable from the host: whatever it
// holds, the reader stays inside the file, yields only devices and services
// that exist, and the map it leads to is written back as a file that reads
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rdm_internal.h"

using namespace rdm_internal;

namespace {

struct Read {
    rdm_mapping map[kDevices];
    int rows;
};

void apply(void *ctx, const file_row &r) {
    auto *read = static_cast<Read *>(ctx);
    if (r.device < 1 || r.device >= kDevices) abort();
    if (r.current < RDM_SRVC_NONE || r.current >= kServices) abort();
    if (r.default_service < RDM_SRVC_NONE || r.default_service >= kServices) abort();
    read->map[r.device] = {r.current, r.default_service, 1};
    ++read->rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the bytes given: a copy that ends where the input ends.
    char *file = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (size != 0) memcpy(file, data, size);

    Read first = {};
    rdm_service_record services[kServices] = {};
    init_tables(first.map, services);
    const parse_sink sink = {apply, [](void *, uint32_t) {}, &first};
    const bool ours = parse_config(std::span<const char>(file, size), sink);
    free(file);
    if (!ours) return 0;

    // What the mapper would write for this map reads back as the same rows.
    static char out[kFileSize];
    const int used = format_config(std::span<char, kFileSize>(out, kFileSize), first.map);
    if (used < 0) return 0;   // too large for the file: the mapper writes nothing
    Read again = {};
    init_tables(again.map, services);
    const parse_sink check = {apply, [](void *, uint32_t) { abort(); }, &again};
    if (!parse_config(std::span<const char>(out, kFileSize), check)) abort();
    int expected_rows = 0;
    for (int d = 1; d < kDevices; ++d) {
        const rdm_mapping &m = first.map[d];
        if (m.persist == 0 || (m.current == RDM_SRVC_NONE && m.default_service == RDM_SRVC_NONE)) continue;
        ++expected_rows;
        if (again.map[d].current != m.current || again.map[d].default_service != m.default_service)
            abort();
    }
    if (again.rows != expected_rows) abort();
    return 0;
}
