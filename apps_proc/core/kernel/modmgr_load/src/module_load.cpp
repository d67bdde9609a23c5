// Module loader: image readers over the file system and raw partitions,
// authentication through the secure-call client, and the start-up step.
#include "txm_module_load.h"

#include <cstring>

#include "efs.h"
#include "scm.h"
#include "zvapi_ftl.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

// Goes out as the first argument of all four secure calls in zvrt_txm_module_secure_release.
constexpr uint32_t kPeripheralModules = 25;
constexpr uint32_t kAuthMetadata = 0x2000201;
constexpr uint32_t kAuthSegment = 0x2000202;
constexpr uint32_t kAuthCheck = 0x2000205;
constexpr uint32_t kAuthDone = 0x2000206;
constexpr uint32_t kObjectPoolSize = 0x41000;
// Held back from the module region. Together with the round-down to 4 KB, a page-aligned region
// gives up 0x41000 bytes, which equals kObjectPoolSize.
constexpr uint32_t kReservedTail = 0x40001;

// The loader's shared state. It starts zeroed except for load_test_module, so
// zvrt_txm_module_manager_status reads 0 before start-up has run.
struct LoadState {
    uint32_t chunk;            // the file system's transfer size
    uint32_t test_source;      // load source of the test module
    int load_test_module = 1;
    int32_t status;
    zvrt_mem_region module_region;
    zvrt_mem_region object_region;
    txm_module_instance test_module;
};
LoadState g_load;

struct FileCtx {
    int fd;
};

// Seeks on each call, so a reader may ask for offsets in whatever order it needs. It returns 0
// only once all len bytes are in buf.
int file_read(void *ctx, uint32_t offset, void *buf, uint32_t len) {
    const int fd = static_cast<FileCtx *>(ctx)->fd;
    if (efs_lseek(fd, int32_t(offset), 0) != int32_t(offset)) return -1;
    auto *to = static_cast<uint8_t *>(buf);
    while (len) {
        const int32_t n = efs_read(fd, to, len);
        // A short read is continued by the loop. End of file counts as an error here; otherwise a
        // truncated image would loop forever.
        if (n <= 0) return -1;
        to += n;
        len -= uint32_t(n);
    }
    return 0;
}

// ctx is the address of the handle in txm_module_manager_file_load's frame, so it is good only
// until that function returns.
int flash_read(void *ctx, uint32_t offset, void *buf, uint32_t len) {
    return ftl_read_bytes(*static_cast<zvapi_FTL_handle *>(ctx), offset, len, buf) == 0 ? 0 : -1;
}

// Turns a nonzero result of scm_call2 into ZVRT_EKERNEL, so callers cannot tell one refusal from
// another.
int32_t secure_call(uint32_t id, uint32_t a0, uint32_t a1, uint32_t a2) {
    scm_call_args args{};
    args.param_info = 3;
    args.args[0] = a0;
    args.args[1] = a1;
    args.args[2] = a2;
    return scm_call2(id, &args) == 0 ? 0 : ZVRT_EKERNEL;
}

}  // namespace

extern "C" {

// With file_flag set, image is a path; without it, image must point to at least four readable
// bytes.
int32_t txm_module_elf_check(txm_module_instance *, const void *image, uint32_t file_flag) {
    if (image == nullptr) return ZVRT_EINVALID;
    uint8_t magic[4] = {};
    if (file_flag) {
        const int fd = efs_open(static_cast<const char *>(image), EFS_O_RDONLY, 0);
        if (fd < 0) return ZVRT_EKERNEL;
        const int32_t n = efs_read(fd, magic, sizeof magic);
        efs_close(fd);
        // A file shorter than the magic fails like one that cannot be opened, while four wrong
        // bytes give ZVRT_EINVALID.
        if (n != int32_t(sizeof magic)) return ZVRT_EKERNEL;
    } else {
        std::memcpy(magic, image, sizeof magic);
    }
    return magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F' ? 0 : ZVRT_EINVALID;
}

// Picks the reader from the instance's load_source and hands it to txm_module_manager_image_load.
// The reader and its context live on this stack, so nothing may keep them after the return.
int32_t txm_module_manager_file_load(txm_module_instance *m, const char *name, uint32_t,
                                     const char *path) {
    if (!txm_module_manager_ready()) return TX_NOT_AVAILABLE;
    if (m == nullptr) return TX_PTR_ERROR;
    // Checked before the path is opened, so a loaded instance keeps its memory and state.
    if (m->id == TXM_MODULE_ID) return int32_t(TXM_MODULE_ALREADY_LOADED);
    if (path == nullptr) return int32_t(TXM_MODULE_LOAD_ERROR);
    txm_module_reader reader{};
    reader.chunk = g_load.chunk;
    // Any other load source falls through to the file system.
    if (m->load_source == TXM_MODULE_LOAD_SOURCE_RAW_FLASH) {
        zvapi_FTL_handle h = nullptr;
        if (ftl_open(&h, path) != 0) return int32_t(TXM_MODULE_LOAD_ERROR);
        reader.read = flash_read;
        reader.ctx = &h;
        reader.raw_flash = 1;
        const int32_t r = txm_module_manager_image_load(m, name, &reader);
        ftl_close(&h);
        if (r == 0 && m->secure) m->secure->file_offset = 0;
        return r;
    }
    FileCtx f{efs_open(path, EFS_O_RDONLY, 0)};
    if (f.fd < 0) return int32_t(TXM_MODULE_LOAD_ERROR);
    reader.read = file_read;
    reader.ctx = &f;
    const int32_t r = txm_module_manager_image_load(m, name, &reader);
    efs_close(f.fd);
    return r;
}

// Sends metadata, segment, check and done in that order and stops at the first refusal. Once past
// the first test, each path frees the record, so a second call returns ZVRT_EINVALID.
int32_t zvrt_txm_module_secure_release(txm_module_instance *m) {
    if (m == nullptr || m->secure == nullptr) return ZVRT_EINVALID;
    txm_module_secure_record *s = m->secure;
    if (s->kind != TXM_IMAGE_ELF) {
        txm_module_secure_record_free(m);
        return ZVRT_EINVALID;
    }
    int32_t r = 0;
    // The clean writes cached data back to memory first; without it the secure world could read
    // stale bytes at the physical address.
    zvrt_mem_cache_clean(s->metadata_address, s->metadata_size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
    if (secure_call(kAuthMetadata, kPeripheralModules, s->metadata_address, s->metadata_size) != 0)
        r = ZVRT_EKERNEL;
    if (r == 0) {
        zvrt_mem_cache_clean(s->segment_address, s->segment_size_4k, ZVRT_CACHE_OP_CLEAN,
                             ZVRT_CACHE_DATA);
        if (secure_call(kAuthSegment, kPeripheralModules, s->segment_address, s->segment_size_4k) != 0)
            r = ZVRT_EKERNEL;
    }
    if (r == 0 && secure_call(kAuthCheck, kPeripheralModules, 0, 0) != 0) r = ZVRT_EKERNEL;
    if (r == 0 && secure_call(kAuthDone, kPeripheralModules, 0, 0) != 0) r = ZVRT_EKERNEL;
    txm_module_secure_record_free(m);
    return r;
}

// Each failure after a successful load unloads the module, so the caller gets back an instance
// that it can load again.
int32_t zvrt_txm_module_load_and_start(txm_module_instance *m, const char *name, const char *path) {
    int32_t r = txm_module_manager_file_load(m, name, 0, path);
    if (r != 0) return r;
    // A raw image runs unauthenticated; an ELF image only once the secure
    // world has accepted it.
    if (m->secure != nullptr && zvrt_txm_module_secure_release(m) != 0) {
        txm_module_manager_unload(m);
        return ZVRT_EKERNEL;
    }
    // Mapping waits for authentication and has to precede the start, which runs code at the mapped
    // addresses.
    if (zvrt_txm_module_map_memory(m) != 0) {
        txm_module_manager_unload(m);
        return ZVRT_EKERNEL;
    }
    r = int32_t(txm_module_manager_start(m));
    if (r != 0) txm_module_manager_unload(m);
    return r;
}

// Only stores the values. They take effect when zvrt_txm_module_manager runs next.
void zvrt_txm_module_settings_set(uint32_t load_source, int load_test_module) {
    g_load.test_source = load_source;
    g_load.load_test_module = load_test_module;
}

txm_module_instance *zvrt_txm_test_module(void) { return &g_load.test_module; }

int32_t zvrt_txm_module_manager_status(void) { return g_load.status; }

// Start-up step: finds the module region, sets up the manager, the object pool and the request
// stacks, then optionally runs the test module. Steps are chained on r, so status keeps the first
// failure.
void zvrt_txm_module_manager(void) {
    // Also wipes the instance's load source, which is why it is set again just before the load.
    std::memset(static_cast<void *>(&g_load.test_module), 0, sizeof g_load.test_module);
    efs_statvfs_info st{};
    // Falls back to 4 KB transfers if the query fails or reports zero, so the chunk is not zero.
    g_load.chunk = efs_statvfs("/", &st) == 0 && st.f_maxwrite ? st.f_maxwrite : 0x1000;
    uint32_t base = 0, size = 0;
    int32_t r = zvrt_getMemRegionInfo(MEM_REGION_ID_APP_MODULES, &base, &size);
    if (r != 0 || base == 0 || size == 0) {
        // A query that succeeds with an empty region still has to leave a nonzero status.
        g_load.status = r != 0 ? r : ZVRT_EINVALID;
        return;
    }
    zvrt_mem_pool pool = nullptr;
    zvrt_mem_pool_attach("OEM_POOL", &pool);
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    attr.perm = 7;
    attr.physaddr = base;
    // For example, a size of 0x400000 less 0x40001 is 0x3BFFFF, rounded down to 0x3BF000.
    const uint32_t module_size = (size - kReservedTail) & ~0xFFFu;
    r = zvrt_mem_region_create(&g_load.module_region, module_size, pool, &attr);
    if (r == 0) r = int32_t(txm_module_manager_initialize(base, module_size));
    if (r == 0) {
        // Started afresh so that the physical kind and address of the module region do not carry
        // over to the object pool.
        zvrt_mem_region_attr_init(&attr);
        attr.perm = 6;
        r = zvrt_mem_region_create(&g_load.object_region, kObjectPoolSize, pool, &attr);
    }
    // Has to come before the test module, which may make requests as soon as it starts.
    if (r == 0) r = int32_t(zvrt_module_request_stacks_init());
    if (r == 0 && g_load.load_test_module) {
        txm_module_instance *m = &g_load.test_module;
        txm_module_set_load_source(m, g_load.test_source);
        const char *path = g_load.test_source == TXM_MODULE_LOAD_SOURCE_RAW_FLASH
                               ? ZVRT_TEST_MODULE_PARTITION
                               : ZVRT_TEST_MODULE_PATH;
        r = zvrt_txm_module_load_and_start(m, ZVRT_TEST_MODULE_NAME, path);
    }
    g_load.status = r;
}

}  // extern "C"
