// What the standard objects' file targets share: the input as the file at
// a path, with the client's carrier mode and bootstrap persistence taken
// from the first byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_lwm2m_common.h"
#include "lwm2m_client.h"

namespace fuzz_lwm2m {

// False when the store cannot hold the file (nothing to load then).
inline bool put_object_file(const char *path, const uint8_t *data, size_t size) {
    efs_pending_reset();
    lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    cfg.carrier_type = size > 0 && (data[0] & 1) ? 1 : 0;
    cfg.per_bootstrap_feat = size > 0 && (data[0] & 2) ? 0 : 1;
    if (size > 0) {
        data++;
        size--;
    }
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    check(fd >= 0);
    const bool ok = size == 0 || efs_write(fd, data, uint32_t(size)) == int32_t(size);
    efs_close(fd);
    return ok;
}

}  // namespace fuzz_lwm2m
