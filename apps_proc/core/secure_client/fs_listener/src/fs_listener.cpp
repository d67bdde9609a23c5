// The listeners' threads, their start and stop, the shared last error and
// the path helpers of both command sets; the start-up record that brings
// the secure environment up.
#include <cstdio>
#include <cstring>

#include "fs_listener.h"
#include "fs_listener_internal.h"
#include "memheap.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvseecom.h"

namespace fs_listener {

namespace {

// File-interface results and the errno values the secure world knows.
struct ErrnoOf {
    zvapi_FS_status status;
    int32_t value;
};
// A status without a row comes out of errno_of as -1, so an interface result needs one here before
// the secure world can tell it apart; -150002 gives 9 and -12 gives 17.
constexpr ErrnoOf kErrnos[] = {
    {0, 0},          {-150001, 1},  {-150002, 9},    {-150003, 13},   {-150004, 18},   {-150005, 19},
    {-150006, 20},   {-150007, 21}, {-150008, 24},   {-150009, 26},   {-150010, 28},   {-150011, 29},
    {-150012, 1036}, {-150013, 1039}, {-150014, 1040}, {-150015, 4}, {-150016, 1116}, {-150017, 1122},
    {-150018, 0x8000}, {-2, 5},     {-3, 6},         {-6, 16},        {-7, 2},         {-9, 1110},
    {-12, 17},
};

// Both listener threads write this, so it is reached through last_error_set and last_error, which
// use atomic access instead of g_mutex.
int32_t g_last_error;

constexpr uint32_t kStopped = 1;   // the thread's signal bit: it ended

struct Thread {
    const char *name;
    uint32_t id;
    uint32_t buffer;       // the shared buffer's length
    uint32_t area;         // request and response areas
    uint16_t priority;
    uint32_t stack;
    bool file;             // the file command set (else storage)
    // State.
    int32_t handle;
    // Stays false when the id is served elsewhere, which keeps stop from ending a registration
    // this side does not hold.
    bool registered;       // this side holds the registration
    bool running;
    zvrt_signal done;
    uint8_t *req;
    uint8_t *resp;
};

Thread g_threads[2] = {
    {"fs_thread", FS_LISTENER_FILE_ID, kFileBuffer, kFileArea, 175, 36480, true, -1, false, false, {}, nullptr, nullptr},
    {"gpfs_thread", FS_LISTENER_STORAGE_ID, kStorageArea, kStorageArea, 175, 10240, false, -1, false, false, {},
     nullptr, nullptr},
};
// The thread and stop can both want to end a registration: under this lock, whichever finds
// registered true unregisters and clears it, so it happens once.
zvrt::LazyMutex g_mutex;

void loop(void *arg) {
    Thread &t = *static_cast<Thread *>(arg);
    bool ended_by_request = false;
    for (;;) {
        // Handlers rely on the cleared areas: they leave gaps and unused fields unwritten, and
        // some copy a name without its NUL. Clearing also keeps one request's data out of the next
        // answer.
        std::memset(t.req, 0, t.area);
        std::memset(t.resp, 0, t.area);
        const int32_t r = ZVSEECom_receive_req(t.handle, t.req, t.area);
        if (r == ZVSEECOM_EINTERRUPTED) continue;
        // This is the way out when stop has unregistered the handle; stop then waits for the
        // thread to get here.
        if (r != 0) break;
        bool end = false;
        const uint32_t n = t.file ? file_request(t.req, t.area, t.resp, &end) : storage_request(t.req, t.area, t.resp);
        // Sent before end is looked at, so the end command gets its answer too.
        ZVSEECom_send_resp(t.handle, t.resp, n);
        if (end) {
            ended_by_request = true;
            break;
        }
    }
    if (t.file) tokens_close_all();
    {
        // Ended by the secure world's request: nobody serves the id any
        // more, so its registration goes (later requests fail at once
        // instead of waiting for ever).
        zvrt::MutexGuard g(g_mutex.get());
        if (ended_by_request && t.registered) {
            ZVSEECom_unregister_listener(t.handle);
            t.registered = false;
        }
        t.running = false;
    }
    MSG_LOG(MSG_LVL_HIGH, "listener %u ends", t.id);
    // Comes last because stop frees req and resp once this bit arrives; the thread must not touch
    // them afterwards.
    zvrt_signal_set(&t.done, kStopped);
}

// Harmless on a listener that never started or has already stopped: both flags are false and the
// pointers null, so only the resting values are written again.
void stop(Thread &t) {
    bool wait = false;
    {
        zvrt::MutexGuard g(g_mutex.get());
        if (t.registered) {
            ZVSEECom_unregister_listener(t.handle);
            t.registered = false;
        }
        wait = t.running;
    }
    // Waited for outside the lock, since the ending thread takes the same mutex before it signals;
    // holding it here would deadlock.
    if (wait) zvrt_signal_wait(&t.done, kStopped, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    if (t.req) sys_free(t.req);
    if (t.resp) sys_free(t.resp);
    t.req = t.resp = nullptr;
    t.handle = -1;
}

int32_t start(Thread &t) {
    int32_t h = -1;
    const int32_t r = ZVSEECom_register_listener(&h, t.id, t.buffer, 0);
    if (r == -2) return 0;   // served elsewhere
    if (r != 0) return r;
    t.req = static_cast<uint8_t *>(sys_malloc(t.area));
    t.resp = static_cast<uint8_t *>(sys_malloc(t.area));
    zvrt_signal_init_default(&t.done);
    // A bit left set would let stop return from its wait at once and free the areas under a
    // running thread.
    zvrt_signal_clear(&t.done, kStopped);
    {
        zvrt::MutexGuard g(g_mutex.get());
        t.handle = h;
        t.registered = true;
        // Set before the thread exists, so that a thread ending at once cannot have its false
        // overwritten by a late true. It stays false when either area could not be allocated.
        t.running = t.req != nullptr && t.resp != nullptr;
    }
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, t.name);
    zvrt_thread_attr_set_priority(&attr, t.priority);
    zvrt_thread_attr_set_stack_size(&attr, t.stack);
    zvrt_thread thread = nullptr;
    if (!t.running || zvrt_thread_create(&thread, &attr, loop, &t) != ZVRT_EOK) {
        {
            zvrt::MutexGuard g(g_mutex.get());
            // No thread will ever signal done, so running must be false or the stop below would
            // wait for ever.
            t.running = false;
        }
        stop(t);
        return -1;
    }
    return 0;
}

bool is_dot(const char *name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

}  // namespace

void last_error_set(int32_t value) { __atomic_store_n(&g_last_error, value, __ATOMIC_RELEASE); }

int32_t last_error() { return __atomic_load_n(&g_last_error, __ATOMIC_ACQUIRE); }

int32_t errno_of(zvapi_FS_status status) {
    for (const ErrnoOf &e : kErrnos)
        if (e.status == status) return e.value;
    return -1;
}

int32_t failed(zvapi_FS_status status) {
    last_error_set(errno_of(status));
    return -1;
}

bool path_field(const uint8_t *req, uint32_t req_len, uint32_t at, char (&out)[kPathField]) {
    // The first test keeps the unsigned subtraction from wrapping. A field at 4 needs a request of
    // at least 260 bytes.
    if (req_len < at || req_len - at < kPathField) return false;
    const char *p = reinterpret_cast<const char *>(req + at);
    const size_t n = strnlen(p, kPathField);
    if (n == kPathField) return false;   // no NUL in its field
    std::memcpy(out, p, n + 1);
    return true;
}

void make_parents(const char *path) {
    char part[kPathField];
    const size_t n = strnlen(path, kPathField - 1);
    // Starting at 1 skips a leading slash. "/a/b/c" makes "/a" and then "/a/b"; the last part is
    // left to the caller.
    for (size_t i = 1; i < n; ++i) {
        if (path[i] != '/') continue;
        std::memcpy(part, path, i);
        part[i] = '\0';
        efs_stat_info st{};
        // The result is dropped: a directory that could not be made shows when the caller opens or
        // creates the final path.
        if (zvapi_FS_Stat(part, &st) != ZVAPI_FS_OK) zvapi_FS_Mk_Dir(part, 0x1FF);
    }
}

zvapi_FS_status remove_tree(const char *root) {
    // Depth first with one path: enter the first entry of a directory until
    // one is empty, remove it and go back up.
    char path[kPathField];
    const size_t root_len = strnlen(root, kPathField - 1);
    std::memcpy(path, root, root_len);
    path[root_len] = '\0';
    for (;;) {
        zvapi_FS_Iter_Handle it = nullptr;
        zvapi_FS_status s = zvapi_FS_Iter_Open(path, &it);
        if (s != ZVAPI_FS_OK) return s;
        zvapi_FS_Dir_Entry e{};
        bool found = false;
        // An empty name with a good status marks the end of the directory, so s tells a finished
        // listing from a failed one.
        while ((s = zvapi_FS_Iter_Next(it, &e)) == ZVAPI_FS_OK && e.name[0] != '\0') {
            if (!is_dot(e.name)) {
                found = true;
                break;
            }
        }
        // Closed before anything is removed; each round opens the directory afresh, so no iterator
        // lives across a change to it.
        zvapi_FS_Iter_Close(it);
        if (s != ZVAPI_FS_OK) return s;
        const size_t len = strlen(path);
        if (!found) {
            s = zvapi_FS_Rm_Dir(path);
            // The path never gets shorter than root, so equal length means root itself was just
            // removed and the work is done.
            if (s != ZVAPI_FS_OK || len == root_len) return s;
            // Back to the parent: with root "/d", removing "/d/s" leaves "/d", which is then
            // listed again.
            path[strrchr(path, '/') - path] = '\0';
            continue;
        }
        // Counts the slash and leaves room for the NUL: 250 + 1 + 4 = 255 fits, one character more
        // does not.
        if (len + 1 + strlen(e.name) >= kPathField) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "path in rmdir_h  %s  is too long !", path);
            return zvapi_FS_status_of(EFS_ENAMETOOLONG);
        }
        path[len] = '/';
        std::strcpy(path + len + 1, e.name);
        efs_stat_info st{};
        s = zvapi_FS_Stat(path, &st);
        if (s == ZVAPI_FS_OK && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) continue;   // into it
        if (s == ZVAPI_FS_OK) s = zvapi_FS_Unlink(path);
        if (s != ZVAPI_FS_OK) return s;
        // Cuts the unlinked file's name off again, so the next round looks for another entry in
        // the same directory.
        path[len] = '\0';
    }
}

// Only resets the records: no thread is stopped, no registration ended and no area freed.
void forget() {
    for (Thread &t : g_threads) {
        t.handle = -1;
        t.registered = t.running = false;
        t.req = t.resp = nullptr;
    }
    g_mutex = zvrt::LazyMutex{};
    g_last_error = 0;
}

}  // namespace fs_listener

using namespace fs_listener;

extern "C" {

int32_t fs_listener_start(void) {
    int32_t r = start(g_threads[0]);
    if (r == 0) r = start(g_threads[1]);
    if (r != 0) {
        MSG_LOG(MSG_LVL_ERROR, "file-system listeners not started: %d", r);
        // Also undoes a file listener that did start when the storage listener fails, so the two
        // run together or not at all.
        fs_listener_stop();
    }
    return r;
}

void fs_listener_stop(void) {
    for (Thread &t : g_threads) stop(t);
}

void zvseecom_init(void) {
    if (zvseecom_driver_init() != 0) return;
    fs_listener_start();
}

}  // extern "C"
