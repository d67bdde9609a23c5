// The application file interface's module services.
//
// A module names its paths, buffers and out records by its own 32-bit
// addresses. Every one is checked whole against the calling module's memory
// before the file system is touched, and bytes move only by copies through
// the memory map (a path up to its NUL within 257 bytes, data in chunks
// through a kernel buffer): a range that runs past the module's memory or
// into the kernel's is refused with -2 and nothing happens.
#include <algorithm>
#include <cstring>

#include "zvapi_fs.h"
#include "zvrt_mem.h"

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kChunk = 512;

using Path = char[ZVAPI_FS_MODULE_PATH_MAX];

// [addr, addr + size) lies wholly in the calling module's memory.
bool module_range(uint32_t addr, uint32_t size) {
    uint8_t probe;
    return addr != 0 && zvrt_copy_from_user(&probe, 1, addr, size == 0 ? 1 : size) == ZVRT_EOK;
}

// Copies the module's path in, up to its NUL; false when the NUL does not
// come within 257 bytes of module memory.
bool path_in(uint32_t addr, Path &out) {
    if (addr == 0) return false;
    uint32_t got = 0;
    while (got < sizeof out) {
        const uint32_t at = addr + got;
        if (at < addr) return false;   // wrapped
        // Up to the end of the page at once; where the module's memory ends
        // inside it, a byte at a time.
        uint32_t n = std::min<uint32_t>(sizeof out - got, kPage - (at & (kPage - 1)));
        if (zvrt_copy_from_user(out + got, n, at, n) != ZVRT_EOK) {
            n = 1;
            if (zvrt_copy_from_user(out + got, 1, at, 1) != ZVRT_EOK) return false;
        }
        if (std::memchr(out + got, '\0', n) != nullptr) return true;
        got += n;
    }
    return false;
}

template <typename T>
bool put(uint32_t addr, const T &v) {
    return zvrt_copy_to_user(addr, sizeof v, &v, sizeof v) == ZVRT_EOK;
}

zvapi_FS_status open_service(uint32_t path_addr, uint32_t flags, const uint32_t *permissions,
                             uint32_t out) {
    Path path;
    if (!module_range(out, sizeof(int32_t)) || !path_in(path_addr, path)) return ZVAPI_FS_INVALID;
    int32_t fd = -1;
    const zvapi_FS_status s = permissions ? zvapi_FS_Open_With_Mode(path, flags, *permissions & 0xFFFFu, &fd)
                                          : zvapi_FS_Open(path, flags, &fd);
    if (s == ZVAPI_FS_SUSPENDED) return s;
    if (!put(out, fd)) {
        // The module's memory went away under the call: leave no
        // descriptor behind that nobody knows of.
        if (fd >= 0) zvapi_FS_Close(fd);
        return ZVAPI_FS_INVALID;
    }
    return s;
}

zvapi_FS_status read_service(int32_t fd, uint32_t buf, uint32_t count, uint32_t out) {
    if (!module_range(buf, count) || !module_range(out, sizeof(int32_t))) return ZVAPI_FS_INVALID;
    uint8_t chunk[kChunk];
    int32_t total = 0;
    zvapi_FS_status s = ZVAPI_FS_OK;
    do {
        const uint32_t n = std::min(kChunk, count - uint32_t(total));
        int32_t got = 0;
        s = zvapi_FS_Read(fd, chunk, n, &got);
        if (got < 0) {
            // Bytes read before a failure stand.
            if (total == 0) total = -1;
            else s = ZVAPI_FS_OK;
            break;
        }
        if (got > 0 && zvrt_copy_to_user(buf + uint32_t(total), uint32_t(got), chunk, uint32_t(got)) != ZVRT_EOK)
            return ZVAPI_FS_INVALID;
        total += got;
        if (uint32_t(got) < n) break;
    } while (uint32_t(total) < count);
    return put(out, total) ? s : ZVAPI_FS_INVALID;
}

zvapi_FS_status write_service(int32_t fd, uint32_t buf, uint32_t count, uint32_t out) {
    if (!module_range(buf, count) || !module_range(out, sizeof(int32_t))) return ZVAPI_FS_INVALID;
    // One guarded call for the whole buffer, as a kernel caller's write.
    if (zvapi_FS_enter() != 0) return ZVAPI_FS_SUSPENDED;
    uint8_t chunk[kChunk];
    int32_t total = 0;
    zvapi_FS_status s = ZVAPI_FS_OK;
    do {
        const uint32_t n = std::min(kChunk, count - uint32_t(total));
        if (n != 0 && zvrt_copy_from_user(chunk, n, buf + uint32_t(total), n) != ZVRT_EOK) {
            s = ZVAPI_FS_INVALID;
            break;
        }
        const int32_t put_n = efs_write(fd, chunk, n);
        if (put_n < 0) {
            if (total == 0) {
                total = -1;
                s = zvapi_FS_status_of(efs_errno);
            }
            break;
        }
        total += put_n;
        if (uint32_t(put_n) < n) break;
    } while (uint32_t(total) < count);
    zvapi_FS_leave();
    return put(out, total) ? s : ZVAPI_FS_INVALID;
}

template <typename Record, typename Call>
zvapi_FS_status record_service(uint32_t out, Call call) {
    if (!module_range(out, sizeof(Record))) return ZVAPI_FS_INVALID;
    Record r{};
    const zvapi_FS_status s = call(&r);
    if (s != ZVAPI_FS_OK) return s;
    return put(out, r) ? s : ZVAPI_FS_INVALID;
}

template <typename Record, typename Call>
zvapi_FS_status path_record_service(uint32_t path_addr, uint32_t out, Call call) {
    Path path;
    if (!module_range(out, sizeof(Record)) || !path_in(path_addr, path)) return ZVAPI_FS_INVALID;
    return record_service<Record>(out, [&](Record *r) { return call(path, r); });
}

template <typename Call>
zvapi_FS_status path_service(uint32_t path_addr, Call call) {
    Path path;
    if (!path_in(path_addr, path)) return ZVAPI_FS_INVALID;
    return call(path);
}

}  // namespace

extern "C" int32_t zvapi_FS_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t) {
    const auto fd = int32_t(word0);
    switch (id) {
    case ZVAPI_FS_OPEN_WITH_MODE: return open_service(word0, word1, &a0, a1);
    case ZVAPI_FS_OPEN: return open_service(word0, word1, nullptr, a0);
    case ZVAPI_FS_READ: return read_service(fd, word1, a0, a1);
    case ZVAPI_FS_WRITE: return write_service(fd, word1, a0, a1);
    case ZVAPI_FS_CLOSE: return zvapi_FS_Close(fd);
    case ZVAPI_FS_TRUNCATE:
        return path_service(word0, [&](const char *p) { return zvapi_FS_Truncate(p, int64_t{word1}); });
    case ZVAPI_FS_RENAME: {
        Path from, to;
        if (!path_in(word0, from) || !path_in(word1, to)) return ZVAPI_FS_INVALID;
        return zvapi_FS_Rename(from, to);
    }
    case ZVAPI_FS_SEEK:
        return record_service<int64_t>(a1, [&](int64_t *pos) {
            const zvapi_FS_status s = zvapi_FS_Seek(fd, int64_t{word1}, a0, pos);
            return s;
        });
    case ZVAPI_FS_MK_DIR:
        return path_service(word0, [&](const char *p) { return zvapi_FS_Mk_Dir(p, word1 & 0xFFFFu); });
    case ZVAPI_FS_RM_DIR: return path_service(word0, [](const char *p) { return zvapi_FS_Rm_Dir(p); });
    case ZVAPI_FS_UNLINK: return path_service(word0, [](const char *p) { return zvapi_FS_Unlink(p); });
    case ZVAPI_FS_STAT:
        return path_record_service<efs_stat_info>(word0, word1, [](const char *p, efs_stat_info *r) {
            return zvapi_FS_Stat(p, r);
        });
    case ZVAPI_FS_STAT_WITH_HANDLE:
        return record_service<efs_stat_info>(word1, [&](efs_stat_info *r) { return zvapi_FS_Stat_With_Handle(fd, r); });
    case ZVAPI_FS_STATVFS:
        return path_record_service<efs_statvfs_info>(word0, word1, [](const char *p, efs_statvfs_info *r) {
            return zvapi_FS_Statvfs(p, r);
        });
    case ZVAPI_FS_LAST_ERROR: return zvapi_FS_Last_Error();
    case 65850:
    case 65851:
    case 65852: return ZVAPI_FS_NOT_SUPPORTED;
    default: return ZVAPI_FS_UNKNOWN_SERVICE;
    }
}
