// "/location/location.conf" is text anyone with the file system can write:
// whatever it holds, the reader stores each setting in its own field at its
// own width and touches nothing beside it, from the file and from memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "efs.h"
#include "efs_pending_testing.h"
#include "loc_cfg.h"

namespace {

struct Guarded {
    uint32_t before;
    uint8_t narrow_a;
    uint8_t narrow_b;
    uint16_t pad;
    uint32_t wide;
    uint32_t after;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Guarded g{0xA5A5A5A5u, 0, 0, 0x5A5Au, 0, 0xA5A5A5A5u};
    uint8_t set[3] = {};
    const loc_cfg_row table[] = {
        {"NMEA_PROVIDER", &g.narrow_a, &set[0], 'n', 1},
        {"BATCH_ALL_POS", &g.narrow_b, &set[1], 'n', 1},
        {"BATCH_SIZE", &g.wide, &set[2], 'n', 4},
    };
    loc_update_conf(reinterpret_cast<const char *>(data), int32_t(size), table, 3);
    if (g.before != 0xA5A5A5A5u || g.after != 0xA5A5A5A5u || g.pad != 0x5A5Au) abort();
    for (uint8_t s : set)
        if (s > 1) abort();

    efs_pending_reset();
    efs_mkdir("/location", 0755);
    if (efs_put(LOC_PATH_CONF, data, uint32_t(size), EFS_O_CREAT | EFS_O_TRUNC, 0660) != 0) return 0;
    loc_read_conf(LOC_PATH_CONF, table, 3);
    loc_core_conf_read(nullptr);
    if (g.before != 0xA5A5A5A5u || g.after != 0xA5A5A5A5u || g.pad != 0x5A5Au) abort();
    return 0;
}
