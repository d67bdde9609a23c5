// What both compression layers' commands share: pool buffers returned on
// scope exit, partition streams, the meta record, writes with a digest.
#pragma once

#include <stdint.h>

#include "blv_delta.h"
#include "blv_fenwa.h"
#include "blv_ffile.h"
#include "blv_print.h"
#include "md5.h"

namespace blv_fota::fenwa_io {

// A zero-filled block of the FOTA pool (none for 0 or more than the pool).
struct PoolBuf {
    uint8_t *p = nullptr;
    explicit PoolBuf(uint64_t n) : p(n > 0 && n < 0x1280000 ? static_cast<uint8_t *>(fota_malloc(uint32_t(n))) : nullptr) {}
    ~PoolBuf() { fota_free(p); }
    PoolBuf(const PoolBuf &) = delete;
    PoolBuf &operator=(const PoolBuf &) = delete;
};

struct Stream {
    FFILE *f = nullptr;
    Stream(const char *name, const char *mode) : f(ffopen(name, mode)) {}
    ~Stream() { close(); }
    bool close() {
        const bool ok = f == nullptr || ffclose(f) == 0;
        f = nullptr;
        return ok;
    }
};

inline bool read_meta(const char *meta, blv_fenwa_meta *m) {
    if (blv_delta_meta_read(m, sizeof *m, meta) != 0) {
        blv_printf("read %s failed\r\n", meta);
        return false;
    }
    return true;
}

inline bool region_fits(FFILE *f, uint64_t pos, uint64_t len) { return pos + len <= uint64_t(ffsize(f)); }

inline bool write_all(FFILE *f, const uint8_t *p, uint32_t n, md5_context *c) {
    if (n == 0) return true;
    if (ffwrite(p, 1, n, f) != n) {
        blv_printf("Writeout error\r\n");
        return false;
    }
    md5_update(c, p, n);
    return true;
}

// A stream for writing from pos, or none ("open %s failed").
inline bool open_at(Stream &s, const char *name, uint64_t pos, uint64_t len) {
    if (s.f == nullptr || ffseek(s.f, long(pos), 0) != long(pos) || !region_fits(s.f, pos, len)) {
        blv_printf("open %s failed\r\n", name);
        return false;
    }
    return true;
}

}  // namespace blv_fota::fenwa_io
