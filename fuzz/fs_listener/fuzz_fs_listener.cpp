// The file-system listeners take whatever the secure world writes into
// their shared buffers: whatever a sequence of requests holds, every answer
// fits its listener's area and has one of its command set's lengths,
// nothing is read outside the request area or written outside the answer
// area (the sanitizers stop on it), and a descriptor this side opened
// itself is never reached (paths are the secure world's to name).
//
// Input: records {u8 listener (bit 0: the storage listener), u16 length,
// that many bytes}, each one request (the rest of its area zero), handled in
// order on a fresh file store.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fs_listener_testing.h"
#include "fuzz_kernel_thread.h"
#include "zvapi_fs.h"

namespace {

constexpr uint32_t kFileArea = FS_LISTENER_TESTING_FILE_AREA;
constexpr uint32_t kStorageArea = FS_LISTENER_TESTING_STORAGE_AREA;
constexpr uint32_t kGuard = 64;
constexpr char kMine[] = "/mine";
constexpr char kMineBytes[] = "this side's own file";

bool file_length_ok(uint32_t n) { return n == 8 || n == 8008 || n == 104 || n == 16 || n == 12 || n == 283; }
bool storage_length_ok(uint32_t n) { return n == 8 || n == 12 || n == kStorageArea; }

void handle(const uint8_t *data, size_t size) {
    efs_pending_reset();
    zvapi_FS_lock_init();
    efs_mkdir("/d", 0755);
    efs_put("/d/f", "0123456789", 10, EFS_O_CREAT, 0644);
    // This side's own open file: no request may reach it.
    const int mine = efs_open(kMine, EFS_O_RDWR | EFS_O_CREAT, 0644);
    if (mine < 0 || efs_write(mine, kMineBytes, sizeof kMineBytes) != int(sizeof kMineBytes)) __builtin_trap();
    std::vector<uint8_t> req(kStorageArea), resp(kStorageArea + kGuard);
    size_t at = 0;
    while (at + 3 <= size) {
        const bool storage = data[at] & 1;
        const size_t n = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (n > size - at) break;
        const uint32_t area = storage ? kStorageArea : kFileArea;
        // The request area exactly: the sanitizers see any read past it.
        std::vector<uint8_t> area_bytes(area, 0);
        memcpy(area_bytes.data(), data + at, n < area ? n : area);
        at += n;
        memset(resp.data(), 0, area);
        memset(resp.data() + area, 0xA5, kGuard);
        int end = 0;
        const uint32_t len = fs_listener_testing_request(!storage, area_bytes.data(), resp.data(), &end);
        if (len > area) __builtin_trap();
        if (storage ? !storage_length_ok(len) : !file_length_ok(len)) __builtin_trap();
        for (uint32_t i = 0; i < kGuard; ++i)
            if (resp[area + i] != 0xA5) __builtin_trap();
        if (end) break;
    }
    fs_listener_testing_reset();
    // This side's descriptor: still open for it.
    if (efs_lseek(mine, 0, EFS_SEEK_SET) != 0 || efs_close(mine) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(nullptr, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
