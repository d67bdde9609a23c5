// The file-system task "fs": its locks, efs_initialize, the heartbeat, the
// start-up and termination hooks, the shutdown sync, the per-thread error
// number and the whole small files the task and the profiler use.
#include "efs_task.h"

#include <string.h>

#include "core_region.h"
#include "efs.h"
#include "err.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_efs2.h"
#include "fs_malloc.h"
#include "fs_profile.h"
#include "fs_public_internal.h"
#include "fs_startup_entries.h"
#include "fs_vnode.h"
#include "memheap.h"
#include "rcinit.h"
#include "zvapi_fs_lock.h"

namespace {

constexpr const char *kTaskFile = "fs_task";
constexpr const char *kPublicFile = "fs_public";

// One instance, g, holds the task's whole state. efs_task_forget assigns a fresh Task{} over it,
// so a new field must be meaningful when zero.
struct Task {
    // Identity, recorded by efs_initialize.
    fs_os_thread thread;
    fs_os_signal signal;
    bool recorded;
    // Locks, made once by the task before its hand-shake.
    fs_os_mutex sync_lock;
    fs_os_mutex op_lock;
    bool locks_made;
    bool shutdown;
    uint32_t heartbeat_ms;
    fs_os_timer heartbeat_timer;
    // Holds all-ones words from the start of efs_initialize until the counter totals are copied in
    // near its end.
    uint32_t startup_record[FS_COUNT_KINDS];
    // The error number's thread-local key; a cell for callers outside any
    // thread or before the key exists.
    int errno_key;
    bool errno_key_made;
    int32_t errno_fallback;
    uint32_t private_access;
    // Started from a read-only root (efs_boot_mount_romfs): a mount may
    // then cover a name that is no directory.
    bool read_only_root;
    bool romfs_started;
    // One buffer for all users of scratch_path(), which hands out the bare pointer and takes no
    // lock. The extra byte leaves room for the terminator of a path of EFS_PATH_MAX characters.
    char scratch[EFS_PATH_MAX + 1];
};
Task g;

// The private trees: refused to every diagnostic access unless the flag
// is set.
const char *const kPrivateDirs[] = {"/.efs_private", "/safe"};

// Path and access kind are ignored: the one flag opens or closes both private trees together.
int private_access_check(const char *, uint32_t) { return g.private_access != 0; }

// Both efs_boot_mount_romfs and fs_task come through here, so a second call must not initialise a
// mutex that may already be in use. The flag is set last, so locks_ready() is true only once all
// four initialisations are done.
void make_locks() {
    if (g.locks_made) return;
    fs_osal_mutex_init(&g.sync_lock);
    fs_osal_mutex_init(&g.op_lock);
    fs_global_lock_init();
    zvapi_FS_lock_init();
    g.locks_made = true;
}

// The lock order is sync, op, global, with release in reverse. fs_task still holds all three when
// efs_initialize takes them again through AllLocks, so the locks must let their owner nest.
void fs_task_startup_lock() {
    make_locks();
    fs_sync_lock();
    fs_op_lock();
    fs_global_lock();
}

void fs_task_startup_unlock() {
    fs_global_unlock();
    fs_op_unlock();
    fs_sync_unlock();
}

// The task's identity for those who signal it: its thread and signal
// object.
void record_task() {
    // efs_initialize calls this again after fs_task has done so. Initialising the signal object a
    // second time could lose a bit that was set in between.
    if (g.recorded) return;
    g.thread = fs_osal_thread_self();
    fs_osal_signal_init(&g.signal);
    g.recorded = true;
}

// An interval of 0 means no heartbeat, and the timer is then never touched. Otherwise the old bit
// is cleared before the timer is set, so the next wait ends on the new expiry and not on the last
// one.
void fs_heartbeat_arm() {
    if (g.heartbeat_ms == 0) return;
    fs_osal_signal_clear(g.thread, &g.signal, FS_TASK_SIG_HEARTBEAT);
    fs_osal_timer_set(&g.heartbeat_timer, g.heartbeat_ms);
}

// A private directory: whatever else holds the name goes, then the
// directory is made.
void private_dir(const char *path) {
    // An existing directory is kept with its contents. A failed mkdir is logged and start-up goes
    // on.
    if (efs_is_directory(path)) return;
    efs_deltree(path);
    if (efs_mkdir(path, 0755) != 0) MSG_LOG(MSG_LVL_ERROR, "efs: private directory not made [%d]", efs_errno);
}

void periodic_sync() {
    if (efs_sync("/") == 0) return;
    // Copied before the log call, so the message and the test below judge the same error.
    const int32_t e = efs_errno;
    MSG_LOG(MSG_LVL_ERROR, "efs: periodic sync failed [%d]", e);
    // These three errors are tolerated and the next sync request simply tries again; any other
    // failure stops the system.
    if (e != EFS_ENODEV && e != 1110 && e != EFS_EPERM) ERR_FATAL_IN(kTaskFile, uint32_t(e), 0, 0);
}

void term_group_0() { (void)efs_rcinit_term_group_0_func(); }

// A whole 4-byte little-endian counter file: its value, 0 when it cannot
// be read.
uint32_t read_u32(const char *path) {
    // Lowest byte first: 01 02 00 00 gives 1 + 512 = 513. A file shorter than four bytes counts as
    // unreadable, because efs_read_file demands the full length.
    uint8_t b[4];
    if (efs_read_file(path, b, sizeof b) != 0) return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

namespace fs_public {

bool locks_ready() { return g.locks_made; }
bool shutting_down() { return g.shutdown; }
bool read_only_root() { return g.read_only_root; }
char *scratch_path() { return g.scratch; }

// Takes the last two locks of the sync, op, global order. A holder that then went for the sync
// lock could deadlock with a thread that has sync and waits for op.
OpAndGlobal::OpAndGlobal() {
    fs_op_lock();
    fs_global_lock();
}
OpAndGlobal::~OpAndGlobal() {
    fs_global_unlock();
    fs_op_unlock();
}

AllLocks::AllLocks() {
    fs_sync_lock();
    fs_op_lock();
    fs_global_lock();
}
AllLocks::~AllLocks() {
    fs_global_unlock();
    fs_op_unlock();
    fs_sync_unlock();
}

}  // namespace fs_public

extern "C" {

// None of these four checks that the mutexes exist; make_locks must have run first.
void fs_sync_lock(void) { fs_osal_mutex_lock(&g.sync_lock); }
void fs_sync_unlock(void) { fs_osal_mutex_unlock(&g.sync_lock); }
void fs_op_lock(void) { fs_osal_mutex_lock(&g.op_lock); }
void fs_op_unlock(void) { fs_osal_mutex_unlock(&g.op_lock); }

// Each thread gets its own cell, allocated on its first call and found again through the key.
// Callers that end up on the fallback all share one cell, so they can overwrite each other's error
// number.
int32_t *efs_errno_address(void) {
    if (!g.errno_key_made) return &g.errno_fallback;
    // Error codes come back cast to pointers, so they must be sorted out before the result is
    // tested for null or dereferenced.
    void *cell = zvrt_tls_get_specific(g.errno_key);
    // No calling thread (-7), or a key the kernel does not know (-4).
    if (cell == reinterpret_cast<void *>(intptr_t(-7)) || cell == reinterpret_cast<void *>(intptr_t(-4)))
        return &g.errno_fallback;
    if (cell == nullptr) {
        cell = sys_malloc(sizeof(int32_t));
        if (cell == nullptr) ERR_FATAL_IN(kPublicFile, 0, 0, 0);
        *static_cast<int32_t *>(cell) = 0;
        // If the cell cannot be attached to the thread it is freed, since the next call would find
        // null again and allocate another.
        if (zvrt_tls_set_specific(g.errno_key, cell) != ZVRT_EOK) {
            sys_free(cell);
            return &g.errno_fallback;
        }
    }
    return static_cast<int32_t *>(cell);
}

void fs_task(uint32_t) {
    rcinit_register_term_cb(0, term_group_0);
    rcinit_register_term_cb(7, efs_rcinit_term_group_7_func);
    fs_task_startup_lock();
    // Recorded before the hand-shake: the start-up groups that follow may
    // signal the task (group 3) before it gets to efs_initialize when none
    // of them waits for a file.
    record_task();
    // Start-up goes on with other tasks from here; their file calls wait
    // for the locks this task holds until the file system is up.
    rcinit_task_handshake();
    MSG_LOG(MSG_LVL_LOW, "efs: task started");
    const int32_t mounted = efs_initialize();
    if (mounted != 0) ERR_FATAL_IN(kTaskFile, uint32_t(mounted), 0, 0);
    uint8_t b[4];
    // A missing or short file leaves the heartbeat off. The bytes E8 03 00 00 give 232 + 3 * 256 =
    // 1000 ms.
    if (efs_read_file(FS_HEARTBEAT_FILE, b, sizeof b) == 0) {
        g.heartbeat_ms = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        if (g.heartbeat_ms != 0) {
            fs_osal_timer_def(&g.heartbeat_timer, g.thread, &g.signal, FS_TASK_SIG_HEARTBEAT);
            fs_heartbeat_arm();
        }
    }
    fs_task_startup_unlock();
    for (;;) {
        // One wait can return several bits, hence separate tests and no else. Each bit is cleared
        // before its job runs, so a request that arrives during the job sets it again and earns
        // another pass. The heartbeat bit is cleared inside fs_heartbeat_arm.
        const uint32_t bits = fs_osal_signal_wait(&g.signal, FS_TASK_SIG_MASK);
        if (bits & FS_TASK_SIG_HEARTBEAT) {
            MSG_LOG(MSG_LVL_MED, "efs: heartbeat, every %d ms", g.heartbeat_ms);
            fs_heartbeat_arm();
        }
        if (bits & FS_TASK_SIG_SYNC) {
            fs_osal_signal_clear(g.thread, &g.signal, FS_TASK_SIG_SYNC);
            periodic_sync();
        }
        if (bits & FS_TASK_SIG_IMAGE_JOB) {
            fs_osal_signal_clear(g.thread, &g.signal, FS_TASK_SIG_IMAGE_JOB);
            efs_image_job_run();
        }
        if (bits & FS_TASK_SIG_STARTUP_RESTORE) {
            fs_osal_signal_clear(g.thread, &g.signal, FS_TASK_SIG_STARTUP_RESTORE);
            efs_startup_restore_step();
        }
        if (bits & FS_TASK_SIG_SPARE_HOOK) fs_osal_signal_clear(g.thread, &g.signal, FS_TASK_SIG_SPARE_HOOK);
        if (bits & FS_TASK_SIG_SPARE) fs_osal_signal_clear(g.thread, &g.signal, FS_TASK_SIG_SPARE);
    }
}

// The locks must already be made, as they are taken first. The order matters: tables are reset and
// file-system types registered before the root is mounted, and the steps that use paths come after
// the mount.
int efs_initialize(void) {
    fs_public::AllLocks held;
    record_task();
    g.errno_key = fs_osal_errno_key_create();
    g.errno_key_made = true;
    fs_counters_reset();
    memset(g.startup_record, 0xFF, sizeof g.startup_record);
    fs_time_attach();
    const uint64_t start = fs_time_now();
    fs_sync_stats_reset();
    fs_malloc_open();
    fs_device_init();
    fs_upgrade_reset();
    fs_public::reset_tables();
    fs_vnode_reset();
    efs2_register();
    fs_register_nodev();
    efs_cookie_area_reset();
    const int32_t mounted = fs_mount_root("EFS2", nullptr);
    // The mount reports errors as negative numbers; the sign is turned for the fatal record, so
    // -19 is passed as 19.
    if (mounted != 0) ERR_FATAL_IN(kTaskFile, uint32_t(-mounted), 0, 0);
    fs_diag_init();
    private_dir("/.efs_private");
    // Whatever an earlier run left in this subtree is dropped at each start.
    efs_deltree("/.efs_private/iter");
    private_dir("/safe");
    core_region_cb_register(kPrivateDirs, 2, private_access_check);
    fs_profile_settings_reset();
    efs_profile_init();
    if (const int r = fs_rollback_replay(); r != 0) MSG_LOG(MSG_LVL_ERROR, "efs: rollback replay [%d]", r);
    efs_statvfs_info vfs;
    // The block size must be a power of two: 2048 & 2047 is 0 and passes, 3000 & 2999 is not 0 and
    // fails. Zero needs its own test, because 0 & (0 - 1) is also 0.
    if (efs_statvfs("/", &vfs) != 0 || vfs.f_bsize == 0 || (vfs.f_bsize & (vfs.f_bsize - 1)) != 0)
        ERR_FATAL_IN(kTaskFile, vfs.f_bsize, 0, 0);
    efs_fs_streams_init(vfs.f_bsize);
    fs_malloc_close();
    {
        fs_lookup_state s;
        if (fs_lookup(&s, "/", FS_LOOKUP_NOFOLLOW) != 0 || s.found == nullptr) ERR_FATAL_IN(kTaskFile, 0, 0, 0);
        s.found->ops->activate(s.found);
        fs_lookup_release(&s);
    }
    // Taken before the profile record is built, so the figure covers the start-up work without the
    // cost of reporting it.
    const uint32_t us = fs_time_to_us(fs_time_now() - start);
    fs_counters_get_totals(g.startup_record);
    efs_profile_record profile;
    // Start and stop follow each other at once, so the record's own span means little; the
    // measured start-up time travels as the added number.
    efs_profile_begin(&profile, EFS_PROFILE_STARTUP);
    efs_profile_start(&profile);
    efs_profile_stop(&profile);
    efs_profile_add_number(&profile, us);
    efs_profile_end(&profile);
    if (efs2_formatted()) MSG_LOG(MSG_LVL_MED, "efs: formatted in %d us", us);
    else MSG_LOG(MSG_LVL_MED, "efs: mounted in %d us", us);
    efs_image_job_init(g.thread, &g.signal);
    return mounted;
}

// Brings up just enough for a read-only root, and does so once. No error-number key is created
// here, so until efs_initialize runs efs_errno_address answers with the shared fallback cell.
void efs_boot_mount_romfs(void) {
    if (g.romfs_started) return;
    g.romfs_started = true;
    make_locks();
    fs_public::AllLocks held;
    record_task();
    fs_public::reset_tables();
    fs_vnode_reset();
    fs_register_nodev();
    g.read_only_root = true;
    static const char *const kBootDevice[] = {"sys_boot", "mmc1"};
    const int32_t r = fs_mount_root("romfs", kBootDevice);
    if (r != 0) ERR_FATAL_IN(kTaskFile, uint32_t(-r), 0, 0);
}

// Only raises the bit; the restore step itself runs in the fs_task loop, so this caller does not
// wait for it. A recorded task is required, as there is otherwise no thread to signal.
int efs_rcinit_group_3_func(void) {
    if (!g.recorded) ERR_FATAL_IN(kTaskFile, 0, 0, 0);
    return fs_osal_signal_set(g.thread, &g.signal, FS_TASK_SIG_STARTUP_RESTORE);
}

// The flag raised here stays up until efs_shutdown_sync lowers it for the final sync.
void efs_rcinit_term_group_7_func(void) {
    fs_public::Global held;
    g.shutdown = true;
    MSG_LOG(MSG_LVL_HIGH, "efs: shutdown begins, syncs refused");
}

// The inner block gives the global lock back before the sync starts, so the sync does not begin
// with the last lock of the order already held.
int efs_rcinit_term_group_0_func(void) {
    {
        fs_public::Global held;
        MSG_LOG(MSG_LVL_HIGH, "efs: final sync");
    }
    return efs_shutdown_sync(EFS_SYNC_KIND_RCINIT);
}

// Taking and at once releasing the global lock waits for its present holder to finish; the sync
// then runs without it.
int efs_shutdown_from_cm(void) {
    { fs_public::Global held; }
    return efs_shutdown_sync(EFS_SYNC_KIND_CM);
}

int efs_shutdown_sync(int origin) {
    MSG_LOG(MSG_LVL_HIGH, "efs: shutdown sync, origin %d", origin);
    efs_stat_info st;
    // The counters are kept only while the log file exists, and only for these two origins.
    if ((origin == EFS_SYNC_KIND_RCINIT || origin == EFS_SYNC_KIND_CM) && efs_stat(FS_SHUTDOWN_LOG_FILE, &st) == 0) {
        const char *counter = origin == EFS_SYNC_KIND_RCINIT ? FS_SHUTDOWN_FROM_RCINIT_FILE : FS_SHUTDOWN_FROM_CM_FILE;
        // A missing counter reads as 0, so the first shutdown stores 1. A count of 255 becomes
        // 256, written as 00 01 00 00. A failed write is ignored and does not hold up the sync.
        const uint32_t n = read_u32(counter) + 1;
        const uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        efs_write_file(counter, b, sizeof b);
    }
    // Cleared so that the number logged below comes from this read and not from the counter files
    // above.
    efs_errno = 0;
    uint8_t f[4];
    const int read = efs_read_file(FS_FORCE_SHUTDOWN_SYNC_FILE, f, sizeof f);
    const uint32_t force = read == 0 ? uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24
                                     : 0;
    MSG_LOG(MSG_LVL_MED, "efs: force-sync setting read %d errno %d value %d", read, efs_errno, force);
    // Must come before the sync, since syncs are refused while the flag is up.
    g.shutdown = false;
    return efs_sync_ex("/", force, uint32_t(origin));
}

// No thread may hold or wait for a lock here, because the mutexes are wiped with the rest.
// make_locks has to run again before the next lock call.
void efs_task_forget(void) {
    g = Task{};
    fs_global_lock_forget();
}

uint32_t fs_heartbeat_interval(void) { return g.heartbeat_ms; }
const uint32_t *efs_startup_record(void) { return g.startup_record; }
void efs_private_access_set(uint32_t value) { g.private_access = value; }

// Succeeds only if every byte is written. A missing parent directory is made and the open tried
// once more. After a failed write the bytes already stored stay in the file.
int efs_write_file(const char *path, const void *buffer, uint32_t length) {
    int fd = efs_open(path, 577, 0644);
    if (fd < 0 && efs_errno == EFS_ENOENT && efs_mkdir_parents(path) == 0) fd = efs_open(path, 577, 0644);
    if (fd < 0) {
        MSG_LOG(MSG_LVL_ERROR, "fs_public:efs_open failed [%d]", efs_errno);
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    // A write may take less than asked, for example 3 of 4 bytes and then 1. A result of 0 also
    // ends the loop, which would otherwise spin without progress.
    while (done < length) {
        const int32_t n = efs_write(fd, p + done, length - done);
        if (n <= 0) {
            MSG_LOG(MSG_LVL_ERROR, "fs_public:efs_write failed [%d]", efs_errno);
            break;
        }
        done += uint32_t(n);
    }
    efs_close(fd);
    return done == length ? 0 : -1;
}

// Reads exactly length bytes: a shorter file gives -1, perhaps with the buffer partly filled, and
// a longer one gives its first length bytes. A file that does not exist is not logged, as callers
// here treat their files as optional.
int efs_read_file(const char *path, void *buffer, uint32_t length) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) {
        if (efs_errno != EFS_ENOENT) MSG_LOG(MSG_LVL_ERROR, "fs_public:efs_open failed [%d]", efs_errno);
        return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const int32_t n = efs_read(fd, p + done, length - done);
        // A negative result is an error and is logged; 0 is the end of the file and stops the loop
        // silently.
        if (n < 0) MSG_LOG(MSG_LVL_ERROR, "fs_public:efs_read failed [%d]", efs_errno);
        if (n <= 0) break;
        done += uint32_t(n);
    }
    efs_close(fd);
    return done == length ? 0 : -1;
}

}  // extern "C"
