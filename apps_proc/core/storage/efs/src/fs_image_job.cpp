// Golden copy and image jobs: the request and status calls of the host's
// side, the job the task "fs" runs on signal 0x10, the file lists, the
// image's layout and the start-up restore from it.
#include "efs_image_job.h"

#include <string.h>

#include <vector>

#include "efs.h"
#include "efs_task.h"
#include "err.h"
#include "fs_malloc.h"
#include "fs_public_internal.h"
#include "fs_startup_entries.h"
#include "fs_util.h"
#include "fs_vnode.h"

namespace {

// Runs one golden copy or image job at a time for a caller that does not wait, and puts files back
// from a stored image at start-up. efs_image_job_init must come first; a request then claims the
// pending flag, stores the kind and raises the task's signal, efs_image_job_run does the work and
// stores the result, and the status call reads it. They share one State, whose mutex covers
// pending and result. Build and restore use the same byte layout, so a change to one needs the
// same change in the other.
constexpr const char *kFile = "fs_image_job";
// Rows 0 to 2. Initialisation fills rows 1 and 2 and leaves row 0 empty, so an image of row 0 has
// no files until a list is registered for it.
constexpr uint32_t kRows = 3;

// Borrows the array and its strings: nothing is copied, so both must stay alive as long as the row
// is in use.
struct FileList {
    const char *const *paths;
    uint32_t count;
};

struct State {
    uint32_t enabled;   // the image facility: off in this system, nothing sets it
    fs_os_thread task;
    fs_os_signal *signal;
    bool known;
    fs_os_mutex mutex;
    // Stays true across a repeated initialisation, so the mutex is made once; while false, request
    // and status answer EFS_ENODEV.
    bool mutex_made;
    uint32_t pending;
    uint32_t result;
    // Written after pending is claimed and before the signal is raised; as a second request is
    // refused meanwhile, the kind of a running job cannot change under it.
    uint8_t kind;
    uint32_t limits[2];
    bool limits_set;
    uint32_t restored;
    uint32_t skipped;
    uint32_t remaining;
    FileList lists[kRows];
};
State g;

const char *const kList1[] = {"/oem_1/home/oem_1_file_1", "/oem_1/home/oem_1_file_2"};
const char *const kList2[] = {"/oem_2/home/oem_2_file_1", "/oem_2/home/oem_2_file_2", "/oem_2/home/oem_2_file_3",
                              "/oem_2/home/oem_2_file_4", "/oem_2/home/oem_2_file_5"};

struct JobLock {
    JobLock() { fs_osal_mutex_lock(&g.mutex); }
    ~JobLock() { fs_osal_mutex_unlock(&g.mutex); }
};

bool bad(const char *path) { return path == nullptr || path[0] == '\0' || strnlen(path, 258) > EFS_PATH_MAX; }

// Lowest byte first and byte by byte, so p needs no alignment: 0x0201 is stored as 01 02 00 00,
// and get32 reads it back on any processor.
void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Runs one vnode operation of the file system at path; a failed lookup is
// fatal.
template <typename F>
int32_t on_root(const char *path, F op) {
    fs_lookup_state s;
    if (fs_lookup(&s, path, 0) != 0 || s.found == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    const int32_t r = op(s.found);
    fs_lookup_release(&s);
    return r;
}

// Builds the image of row into the region and writes it; the job's error
// number or 0.
int32_t build_and_write(uint32_t row, uint32_t write_kind) {
    if (row > 3 || write_kind > 3) ERR_FATAL_IN(kFile, row, write_kind, 0);
    if (!g.enabled) {
        MSG_LOG(MSG_LVL_HIGH, "efs: image facility off, row %d", row);
        return EFS_EPERM;
    }
    void *buffer = nullptr;
    uint32_t size = 0, offset = 0;
    if (efs_image_region_get("/", &buffer, &size, &offset) != 0) return efs_errno;
    if (buffer == nullptr || size == 0 || offset > size) ERR_FATAL_IN(kFile, size, offset, 0);
    const uint32_t length = efs_image_build(static_cast<uint8_t *>(buffer), size, offset, row, 0);
    // A build of length 0 means the files did not fit or one could not be read, which ends in a
    // fatal error here, not in a job result.
    if (length == 0 || length > size - offset) ERR_FATAL_IN(kFile, length, size, 0);
    // The write starts at the region's beginning, so the offset bytes in front of the image count
    // too: offset 2048 and length 1024 give 3072.
    if (efs_image_write("/", buffer, length + offset, write_kind) != 0) return efs_errno;
    return 0;
}

}  // namespace

extern "C" {

void efs_image_job_init(fs_os_thread task, fs_os_signal *signal) {
    if (!g.mutex_made) {
        fs_osal_mutex_init(&g.mutex);
        g.mutex_made = true;
    }
    JobLock held;
    g.enabled = 0;
    g.task = task;
    g.signal = signal;
    g.known = signal != nullptr;
    g.pending = 0;
    g.result = 0;
    g.kind = 0;
    g.restored = g.skipped = g.remaining = 0;
    g.limits_set = false;
    g.limits[0] = g.limits[1] = 0;
    for (FileList &l : g.lists) l = FileList{nullptr, 0};
    efs_file_list_register(1, 2, kList1);
    efs_file_list_register(2, 5, kList2);
}

int efs_image_job_request(const char *path, uint32_t kind) {
    if (bad(path) || kind < EFS_IMAGE_JOB_GOLDEN || kind > EFS_IMAGE_JOB_LIST2) return fs_public::fail(EFS_EINVAL);
    if (!g.mutex_made) return fs_public::fail(EFS_ENODEV);
    {
        JobLock held;
        if (g.pending) {
            MSG_LOG(MSG_LVL_HIGH, "efs: image job %d refused, one is pending", kind);
            return fs_public::fail(EFS_EALREADY);
        }
        g.pending = 1;
        g.result = 0;
    }
    {
        fs_public::Global held;
        g.kind = uint8_t(kind);
        if (!g.known) ERR_FATAL_IN(kFile, kind, 0, 0);
        // Raised last, once pending and kind are in place, since the task may run the job at once.
        if (fs_osal_signal_set(g.task, g.signal, FS_TASK_SIG_IMAGE_JOB) != 0) ERR_FATAL_IN(kFile, kind, 1, 0);
    }
    MSG_LOG(MSG_LVL_MED, "efs: image job %d requested", kind);
    return 0;
}

int efs_image_job_status(const char *path, uint32_t *state) {
    if (bad(path) || state == nullptr) return fs_public::fail(EFS_EINVAL);
    if (!g.mutex_made) return fs_public::fail(EFS_ENODEV);
    JobLock held;
    if (g.pending) {
        *state = EFS_IMAGE_JOB_RUNNING;
        return 0;
    }
    *state = EFS_IMAGE_JOB_DONE;
    // Also the answer before a first request: not pending and result 0 reads as DONE and success.
    // After a failed job the state is DONE as well, but the call fails with the job's error
    // number.
    return g.result == 0 ? 0 : fs_public::fail(int32_t(g.result));
}

void efs_image_job_run(void) {
    MSG_LOG(MSG_LVL_MED, "efs: image job runs");
    uint8_t kind;
    {
        JobLock held;
        if (!g.pending) ERR_FATAL_IN(kFile, 0, 0, 0);
        kind = g.kind;
    }
    int32_t result = 0;
    {
        // Held for the whole job. The calls below take the same locks again, so these must be
        // locks their owner can take repeatedly.
        fs_public::AllLocks held;
        if (!g.known) ERR_FATAL_IN(kFile, kind, 0, 0);
        switch (kind) {
        case EFS_IMAGE_JOB_GOLDEN: result = efs_make_golden_copy("/") == 0 ? 0 : efs_errno; break;
        case EFS_IMAGE_JOB_LIST0: result = build_and_write(0, 0); break;
        case EFS_IMAGE_JOB_LIST1: result = build_and_write(1, 1); break;
        case EFS_IMAGE_JOB_LIST2: result = build_and_write(2, 2); break;
        default: ERR_FATAL_IN(kFile, kind, 1, 0);
        }
    }
    {
        JobLock held;
        g.result = uint32_t(result);
        // Cleared together with storing the result, so a status call never sees DONE with an old
        // result; from here a new request is accepted.
        g.pending = 0;
    }
    MSG_LOG(MSG_LVL_MED, "efs: image job %d done, result %d", kind, result);
}

int efs_file_list_register(uint32_t row, uint32_t count, const char *const *paths) {
    if (row >= kRows || count == 0 || paths == nullptr) return -1;
    g.lists[row] = FileList{paths, count};
    return 0;
}

int efs_file_list_contains(const char *path, uint32_t row) {
    if (path == nullptr || path[0] == '\0' || row > 3) ERR_FATAL_IN(kFile, row, 0, 0);
    if (row >= kRows) return 0;
    const FileList &l = g.lists[row];
    for (uint32_t i = 0; i < l.count; ++i)
        if (l.paths[i] != nullptr && strcmp(l.paths[i], path) == 0) return 1;
    return 0;
}

void efs_image_limits_set(uint32_t first, uint32_t second) {
    // One setting per initialisation: a second is fatal until efs_image_job_init clears the flag.
    if (g.limits_set) ERR_FATAL_IN(kFile, first, second, 0);
    g.limits[0] = first;
    g.limits[1] = second;
    g.limits_set = true;
}

int efs_image_region_get(const char *path, void **buffer, uint32_t *size, uint32_t *offset) {
    if (bad(path) || buffer == nullptr || size == nullptr || offset == nullptr) return fs_public::fail(EFS_EINVAL);
    return fs_public::result(on_root(path, [&](fs_vnode *v) { return v->ops->image_region(v, buffer, size, offset); })) <
                   0
               ? -1
               : 0;
}

int efs_image_write(const char *path, const void *buffer, uint32_t length, uint32_t kind) {
    if (bad(path) || buffer == nullptr) return fs_public::fail(EFS_EINVAL);
    return fs_public::result(on_root(path, [&](fs_vnode *v) { return v->ops->image_write(v, buffer, length, kind); })) < 0
               ? -1
               : 0;
}

// Lays out a header, then per file a 2-byte name length, a 4-byte data length, the name with its
// NUL and the data. Returns the padded length counted from offset, or 0 when it does not fit or a
// file cannot be read. A file that efs_stat does not find is just counted as missing.
uint32_t efs_image_build(uint8_t *region, uint32_t size, uint32_t offset, uint32_t row, uint32_t generation) {
    if (region == nullptr || offset > size || size - offset < EFS_IMAGE_HEADER_SIZE || row >= kRows) return 0;
    uint8_t *img = region + offset;
    const uint32_t room = size - offset;
    memset(region, 0xFF, size);
    memset(img, 0, EFS_IMAGE_HEADER_SIZE);
    memcpy(img, "FSGImage", 8);
    put32(img + 8, EFS_IMAGE_VERSION);
    put32(img + 12, generation);
    put32(img + 16, row);
    put32(img + 20, fs_time());
    put32(img + 24, 0);
    // 36 + 468 = 504, so the filler ends where the closing mark starts.
    memset(img + 36, 0xFF, 468);
    uint32_t at = EFS_IMAGE_HEADER_SIZE, stored = 0, missing = 0;
    const FileList &l = g.lists[row];
    for (uint32_t i = 0; i < l.count; ++i) {
        const char *name = l.paths[i];
        efs_stat_info st;
        if (name == nullptr || efs_stat(name, &st) != 0) {
            ++missing;
            continue;
        }
        const uint32_t name_len = uint32_t(strlen(name)) + 1;
        // Summed in 64 bits so a huge size cannot wrap past the room check.
        // "/oem_1/home/oem_1_file_1" with 100 bytes of data takes 6 + 25 + 100 = 131.
        const uint64_t end = uint64_t(at) + 6 + name_len + st.st_size;
        if (end >= room) return 0;
        uint8_t *e = img + at;
        e[0] = uint8_t(name_len);
        e[1] = uint8_t(name_len >> 8);
        put32(e + 2, st.st_size);
        memcpy(e + 6, name, name_len);
        if (st.st_size != 0 && efs_get(name, e + 6 + name_len, st.st_size) != int(st.st_size)) return 0;
        at = uint32_t(end);
        ++stored;
    }
    put32(img + 28, stored);
    put32(img + 32, missing);
    memcpy(img + 504, "FSGImage", 8);
    // Rounded up to a multiple of 512, and one more 512 when it already is.
    const uint32_t length = (at / 512 + 1) * 512;
    MSG_LOG(MSG_LVL_MED, "efs: image of row %d: %d files, %d missing", row, stored, missing);
    // Data ending at 700 gives 1024, at 1024 gives 1536; padding that no longer fits fails the
    // whole build.
    return length <= room ? length : 0;
}

void efs_startup_restore(void) {
    fs_public::AllLocks held;
    g.restored = g.skipped = 0;
    if (g.enabled) {
        if (!g.limits_set) ERR_FATAL_IN(kFile, 0, 0, 0);
        void *buffer = nullptr;
        uint32_t size = 0, offset = 0;
        if (efs_image_region_get("/", &buffer, &size, &offset) == 0 && buffer != nullptr && offset <= size &&
            size - offset >= EFS_IMAGE_HEADER_SIZE) {
            const uint8_t *img = static_cast<const uint8_t *>(buffer) + offset;
            const uint32_t room = size - offset;
            // Without both marks and the known version the region counts as holding no image and
            // start-up goes on; a malformed entry behind a valid header is fatal instead.
            if (memcmp(img, "FSGImage", 8) == 0 && memcmp(img + 504, "FSGImage", 8) == 0 &&
                get32(img + 8) == EFS_IMAGE_VERSION) {
                const uint32_t row = get32(img + 16);
                const uint32_t files = get32(img + 28);
                uint32_t at = EFS_IMAGE_HEADER_SIZE, read = 0;
                for (; read < files; ++read) {
                    if (uint64_t(at) + 6 >= room) ERR_FATAL_IN(kFile, at, room, 0);
                    const uint8_t *e = img + at;
                    const uint32_t name_len = uint32_t(e[0] | e[1] << 8);
                    const uint32_t data_len = get32(e + 2);
                    const uint64_t end = uint64_t(at) + 6 + name_len + data_len;
                    // Checked before the name is touched: a length of 0 would make the next test
                    // read in front of the name.
                    if (end >= room || name_len == 0 || row > 2) ERR_FATAL_IN(kFile, at, row, 0);
                    const char *name = reinterpret_cast<const char *>(e + 6);
                    if (name[name_len - 1] != '\0') ERR_FATAL_IN(kFile, at, name_len, 0);
                    if (efs_file_list_contains(name, row)) {
                        // Leaves read short of files, which the check after the loop turns into a
                        // fatal error.
                        if (efs_put(name, e + 6 + name_len, data_len, 0x80241, 0644) != 0) break;
                        ++g.restored;
                    } else {
                        ++g.skipped;
                    }
                    at = uint32_t(end);
                }
                if (read != files) ERR_FATAL_IN(kFile, read, files, 0);
            }
        }
    }
    g.remaining = g.limits[0] - g.restored;
    MSG_LOG(MSG_LVL_MED, "efs: start-up restore: limit %d, skipped %d, remaining %d", g.limits[0], g.skipped,
            g.remaining);
}

void efs_startup_restore_step(void) {
    MSG_LOG(MSG_LVL_MED, "efs: start-up restore begins");
    efs_startup_restore();
    MSG_LOG(MSG_LVL_MED, "efs: start-up restore ends");
}

}  // extern "C"
