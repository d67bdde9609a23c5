// Delta files over the file interface, their checked forms, and the FOTA
// pool the large buffers of delta upgrades come from.
#include <string.h>

#include <atomic>

#include "blv_delta.h"
#include "blv_ffile.h"
#include "blv_print.h"
#include "efs.h"
#include "hw_io.h"
#include "memheap.h"
#include "zv_rtos.h"
#include "zvapi_fs.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace {

// A path that cannot be examined counts as no directory. delta_fopen relies on this: a file about
// to be created does not exist yet and must still get as far as the open.
bool is_directory(const char *path) {
    efs_stat_info st{};
    return zvapi_FS_Stat(path, &st) == ZVAPI_FS_OK && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}

// Multiplies size by count, refusing a product that wraps or exceeds INT32_MAX. Dividing back
// exposes a wrap: size 2 with count 2^63 gives 0, and 0 / 2 is not the count. The upper limit
// matches the int32_t in which the file calls report their progress.
bool total_bytes(size_t size, size_t count, uint32_t *out) {
    const uint64_t n = uint64_t(size) * uint64_t(count);
    if ((size != 0 && n / size != count) || n > INT32_MAX) return false;
    *out = uint32_t(n);
    return true;
}

}  // namespace

extern "C" blv_delta_file *delta_fopen(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    uint32_t flags;
    // The letters are looked for in the order w, r, a, and other characters are ignored. So "rb"
    // and "r+" both open for reading, while "rw" contains a w and therefore truncates the file.
    if (strchr(mode, 'w') != nullptr) {
        flags = ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC;
    } else if (strchr(mode, 'r') != nullptr) {
        flags = ZVAPI_FS_O_RDONLY;
    } else if (strchr(mode, 'a') != nullptr) {
        flags = ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_APPEND;
    } else {
        blv_printf("Error: no support mode: %s\n", mode);
        return nullptr;
    }
    if (is_directory(path)) {
        blv_printf("Error: not support directory \"%s\"\n\r", path);
        return nullptr;
    }
    int32_t fd = -1;
    if (zvapi_FS_Open(path, flags, &fd) != ZVAPI_FS_OK || fd < 0) {
        blv_printf("Error: can not open \"%s\"\n\r", path);
        return nullptr;
    }
    // The descriptor is open by now, so a failed allocation has to close it before returning. On
    // success the caller owns the handle and gives it back through delta_fclose.
    auto *f = static_cast<blv_delta_file *>(sys_malloc(sizeof(blv_delta_file)));
    if (f == nullptr) {
        zvapi_FS_Close(fd);
        blv_printf("Error: delta_fopen malloc failed\r\n");
        return nullptr;
    }
    f->fd = fd;
    return f;
}

// The handle is freed even when closing fails, so it must not be used again after a -1.
extern "C" int delta_fclose(blv_delta_file *f) {
    if (f == nullptr) return -1;
    const int rc = zvapi_FS_Close(f->fd) == ZVAPI_FS_OK ? 0 : -1;
    sys_free(f);
    return rc;
}

// Returns bytes, not items as fread does: size 4 and count 10 give 40. Short reads are continued
// until the request is met or the file ends, so a smaller result means end of file. An error gives
// -1 even if some bytes have already arrived.
extern "C" int64_t delta_fread(void *buf, size_t size, size_t count, blv_delta_file *f) {
    uint32_t n = 0;
    if (buf == nullptr || f == nullptr || !total_bytes(size, count, &n)) return -1;
    uint32_t done = 0;
    while (done < n) {
        int32_t got = 0;
        if (zvapi_FS_Read(f->fd, static_cast<uint8_t *>(buf) + done, n - done, &got) != ZVAPI_FS_OK || got < 0)
            return -1;
        if (got == 0) break;
        done += uint32_t(got);
    }
    return done;
}

extern "C" int64_t delta_fwrite(const void *buf, size_t size, size_t count, blv_delta_file *f) {
    uint32_t n = 0;
    if (buf == nullptr || f == nullptr || !total_bytes(size, count, &n)) return -1;
    uint32_t done = 0;
    while (done < n) {
        int32_t put = 0;
        if (zvapi_FS_Write(f->fd, static_cast<const uint8_t *>(buf) + done, n - done, &put) != ZVAPI_FS_OK ||
            put < 0)
            return -1;
        // A write that makes no progress ends the loop, which would otherwise spin forever. The
        // caller sees a byte count below the one requested, and delta_write_exact turns that into
        // an error.
        if (put == 0) break;
        done += uint32_t(put);
    }
    return done;
}

// Returns the new position, not 0 as fseek does, which lets delta_read_at compare the result with
// the offset it asked for. The whence values 0, 1 and 2 mean start, current position and end.
extern "C" int64_t delta_fseek(blv_delta_file *f, int64_t offset, int whence) {
    if (f == nullptr) return -1;
    uint32_t origin;
    switch (whence) {
    case 0: origin = ZVAPI_FS_SEEK_SET; break;
    case 1: origin = ZVAPI_FS_SEEK_CUR; break;
    case 2: origin = ZVAPI_FS_SEEK_END; break;
    default:
        blv_printf("Error: invaild whence\n");
        return -1;
    }
    int64_t pos = -1;
    if (zvapi_FS_Seek(f->fd, offset, origin, &pos) != ZVAPI_FS_OK) return -1;
    return pos;
}

extern "C" int64_t delta_fsize(blv_delta_file *f) {
    if (f == nullptr) return -1;
    efs_stat_info st{};
    if (zvapi_FS_Stat_With_Handle(f->fd, &st) != ZVAPI_FS_OK) return -1;
    return int64_t(st.st_size);
}

extern "C" int delta_remove(const char *path) {
    if (path == nullptr) return -1;
    return zvapi_FS_Unlink(path) == ZVAPI_FS_OK ? 0 : -1;
}

extern "C" blv_delta_file *delta_open_checked(const char *path, const char *mode) {
    blv_delta_file *f = delta_fopen(path, mode);
    if (f == nullptr) blv_printf("Error opening file: %s\r\n", path ? path : "");
    return f;
}

extern "C" int delta_write_exact(const void *data, uint32_t n, blv_delta_file *f) {
    if (delta_fwrite(data, 1, n, f) != int64_t(n)) {
        blv_printf("Writeout error\r\n");
        return -1;
    }
    return 0;
}

extern "C" int delta_read_at(void *buf, int64_t offset, uint32_t n, blv_delta_file *f) {
    // Starting at -1 makes a failed seek look like a failed read, because no unsigned n can equal
    // it.
    int64_t got = -1;
    // A negative offset means "read on from the current position" and skips the seek. Offset 0
    // does seek to the start.
    if (offset < 0 || delta_fseek(f, offset, 0) == offset) got = delta_fread(buf, 1, n, f);
    if (got != int64_t(n)) {
        blv_printf("FileRead error: requested %d B, returned %d B\r\n", int(n), int(got));
        return -1;
    }
    return 0;
}

extern "C" int partition_write_exact(const void *data, uint32_t n, FFILE *f) {
    if (f == nullptr || data == nullptr || ffwrite(data, 1, n, f) != n) {
        blv_printf("Writeout error\r\n");
        return -1;
    }
    return 0;
}

extern "C" int partition_read_at(void *buf, int64_t offset, uint32_t n, FFILE *f) {
    int64_t got = -1;
    // The offset is limited to INT32_MAX before the cast, as long may have 32 bits and a larger
    // offset could change its value. A negative offset reads on without seeking, as in
    // delta_read_at.
    if (f != nullptr && buf != nullptr && (offset < 0 || (offset <= INT32_MAX && ffseek(f, long(offset), 0) == offset)))
        got = int64_t(ffread(buf, 1, n, f));
    if (got != int64_t(n)) {
        blv_printf("FileRead error: requested %d B, returned %d B\r\n", int(n), int(got));
        return -1;
    }
    return 0;
}

// ---- the FOTA pool ---------------------------------------------------------

namespace {

constexpr uint32_t kFotaPoolSize = 0x1280000;

struct FotaPool {
    std::atomic<int> state{0};    // 0 none, 1 being made, 2 ready, 3 failed
    TX_BYTE_POOL heap{};
    uint32_t size = 0;
} g_pool;

// The debug trace's memory (taken at start-up) lies in the pool's top
// 512 KiB: the pool is then what lies below it.
constexpr uint32_t kFotaPoolSizes[] = {kFotaPoolSize, kFotaPoolSize - 0x80000};

bool make_pool() {
    zvrt_mem_pool pool = nullptr;
    zvrt_mem_region region = nullptr;
    const int attached = zvrt_mem_pool_attach("FOTA_POOL", &pool);
    int rc = attached;
    // The full size is tried first and the smaller one if that fails: 0x1280000, then 0x1200000.
    // g_pool.size records which of them worked, and fota_malloc checks requests against it.
    for (uint32_t size : kFotaPoolSizes) {
        // If attaching failed there is no pool to create a region in. rc already holds that error
        // and is reported below.
        if (attached != 0) break;
        zvrt_mem_region_attr attr;
        zvrt_mem_region_attr_init(&attr);
        attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
        attr.size = size;
        rc = zvrt_mem_region_create(&region, size, pool, &attr);
        if (rc == 0) {
            g_pool.size = size;
            break;
        }
    }
    if (rc != 0) {
        blv_printf("FOTA_POOL malloc rc=%d.", rc);
        return false;
    }
    zvrt_mem_region_attr got;
    rc = zvrt_mem_region_attr_get(region, &got);
    // The region is described by its physical address, while the byte pool needs a pointer it can
    // use, so the address is translated first. From here on a failure must delete the region
    // again.
    void *base = rc == 0 ? sim_phys_to_virt(got.physaddr) : nullptr;
    if (base == nullptr) {
        blv_printf("zvrt_mem_region_attr_getrc=%d.", rc);
        zvrt_mem_region_delete(region);
        return false;
    }
    if (tx_byte_pool_create(&g_pool.heap, "fota_mem_pool", base, g_pool.size) != TX_SUCCESS) {
        blv_printf("Error: fail to init dam heap\r\n");
        zvrt_mem_region_delete(region);
        return false;
    }
    return true;
}

// Ready once the pool exists; false when it cannot be made (callers then get
// no block, which they report).
bool pool_ready() {
    int s = g_pool.state.load();
    // The exchange from 0 to 1 lets a single caller build the pool. Others that arrive meanwhile
    // sleep a tick at a time until the state leaves 1. A failure is kept as state 3, so later
    // calls return false without another try.
    if (s == 0 && g_pool.state.compare_exchange_strong(s, 1)) {
        g_pool.state.store(make_pool() ? 2 : 3);
        return g_pool.state.load() == 2;
    }
    while ((s = g_pool.state.load()) == 1) tx_thread_sleep(1);
    return s == 2;
}

}  // namespace

// Each block starts with four bytes holding its size, and the caller gets the zeroed memory after
// them. That pointer must go back through fota_free, which steps back over the prefix.
extern "C" void *fota_malloc(uint32_t size) {
    void *p = nullptr;
    // The first test needs no pool, so an impossible size is refused without creating one. It also
    // keeps size + 4 from wrapping. The second applies the real size: a pool of 0x1200000 allows
    // at most 0x11FFFFC bytes.
    if (size > kFotaPoolSize - 4 || !pool_ready() || size > g_pool.size - 4 ||
        tx_byte_allocate(&g_pool.heap, &p, size + 4, TX_NO_WAIT) != TX_SUCCESS) {
        blv_printf("Error: malloc fail\r\n");
        return nullptr;
    }
    auto *b = static_cast<uint8_t *>(p);
    memcpy(b, &size, 4);
    memset(b + 4, 0, size);
    return b + 4;
}

// For tests that start a fresh chip in the same process: the pool of the
// last one is gone with its memory.
extern "C" void blv_fota_pool_testing_forget(void) {
    // Back in state 0, the next fota_malloc builds a new pool. Until then fota_free ignores the
    // blocks of the old one.
    g_pool.state.store(0);
    g_pool.heap = TX_BYTE_POOL{};
    g_pool.size = 0;
}

extern "C" void fota_free(void *p) {
    // Without a ready pool there is nothing to release into, so the call does nothing.
    if (p == nullptr || g_pool.state.load() != 2) return;
    tx_byte_release(static_cast<uint8_t *>(p) - 4);
}
