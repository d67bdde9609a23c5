// The driver: its start, client handles and shared buffers as objects of
// the handle registry, the numbered calls, and the applications loaded by
// name with their use counts (the common library first and once).
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "memheap.h"
#include "zvseecom_internal.h"
#include "zvtee_invoke.h"

namespace zvseecom {

// Shared by all clients. The mutex serialises loads, unloads and listener registration, while
// apps_mutex guards the application list. Where both are needed, mutex is taken first. No command
// in this part runs with apps_mutex held, so app_set_blocked can get in while a load is in
// progress.
Driver g_drv;

namespace {

constexpr uint32_t kReady = 2;
constexpr uint32_t kLookupBuffer = 4096;
// Keeps the rounding up to pages in alloc_buffer within 32 bits: the largest accepted size,
// 0xFFFFEFFF, plus 4095 is 0xFFFFFFFE and does not wrap.
constexpr uint32_t kBufferLimit = 0xFFFFF000u;
constexpr uint32_t kPage = 4096;
constexpr char kLibraryName[] = "commonlib";
constexpr uint32_t kMaxPath = 64;

// ---- registry objects -----------------------------------------------------------

void app_release(Handle *h);

// The registry and handle_put drive a client handle's lifetime through this function: retain and
// release move its count, and the release that reaches zero frees it. The function's address also
// marks the object as a client handle, which handle_get relies on.
int32_t handle_invoke(void *context, uint32_t op, zvtee_arg *, uint32_t) {
    auto *h = static_cast<Handle *>(context);
    if (h == nullptr) return ZVTEE_EBADARG;
    if (op == ZVTEE_OP_RETAIN) {
        // The registry's first reference makes the handle a new one.
        if (__atomic_add_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) == 1) h->kind = ZVSEECOM_KIND_NEW;
        return ZVTEE_OK;
    }
    if (op != ZVTEE_OP_RELEASE) return ZVTEE_EUNSUPPORTED;
    if (__atomic_sub_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) != 0) return ZVTEE_OK;
    // The last reference: what the handle holds goes with it.
    if (h->kind == ZVSEECOM_KIND_LISTENER) {
        // The guard ends with this block because app_release takes the same mutex itself. In
        // zvseecom_ioctl the last release comes from handle_put, after the guards of on_handle are
        // gone.
        zvrt::MutexGuard g(g_drv.mutex.get());
        listener_unregister(h);
    }
    if (h->app_refs > 0) app_release(h);
    sys_free(h);
    return ZVTEE_OK;
}

// Follows the same counting as handle_invoke. The memory region lives exactly as long as the
// count, so whoever holds a reference from buffer_get can use the memory even after the client has
// freed its handle.
int32_t buffer_invoke(void *context, uint32_t op, zvtee_arg *, uint32_t) {
    auto *b = static_cast<SharedBuf *>(context);
    if (b == nullptr) return ZVTEE_EBADARG;
    if (op == ZVTEE_OP_RETAIN) {
        __atomic_add_fetch(&b->refs, 1, __ATOMIC_ACQ_REL);
        return ZVTEE_OK;
    }
    if (op != ZVTEE_OP_RELEASE) return ZVTEE_EUNSUPPORTED;
    if (__atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        region_delete(b->mem);
        sys_free(b);
    }
    return ZVTEE_OK;
}

// ---- caller buffers ----------------------------------------------------------------

bool overlap(const void *a, uint32_t a_len, const void *b, uint32_t b_len) {
    // Both ranges are half open: 10 bytes at 100 and 10 bytes at 110 do not overlap, since 110 <
    // 110 is false. The sums must not wrap, which copy_checked tests first.
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + b_len && y < x + a_len;
}

// A system caller's argument block to or from the driver's copy: the
// checks every copy makes, then min(destination, source) bytes.
int32_t copy_checked(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
    // Two empty blocks count as a successful copy, while a single empty one is an error.
    if (dst_size == 0 && src_size == 0) return 0;
    if (dst == nullptr || src == nullptr || dst_size == 0 || src_size == 0) return ZVSEECOM_ECOPY;
    const auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    // The order matters: the two wrap tests come before overlap, whose sums would otherwise mean
    // nothing. Overlapping blocks are refused because memcpy does not allow them.
    if (d + dst_size < d || s + src_size < s || overlap(dst, dst_size, src, src_size)) return ZVSEECOM_ECOPY;
    if (zvrt_thread_get_id() == nullptr) return ZVSEECOM_ENOTHREAD;
    // A short caller block is accepted. If it has 8 bytes and the driver's copy 12, the last 4
    // keep the zeros the copy was initialised with.
    std::memcpy(dst, src, dst_size < src_size ? dst_size : src_size);
    return 0;
}

int32_t copy_from_caller(void *mine, uint32_t size, const void *theirs, uint32_t their_size) {
    return copy_checked(mine, size, theirs, their_size);
}

int32_t copy_to_caller(void *theirs, uint32_t their_size, const void *mine, uint32_t size) {
    return copy_checked(theirs, their_size, mine, size);
}

// ---- applications -------------------------------------------------------------------

// A reference to the application of id (a record is made for one this side
// did not load): false when the list is full.
bool app_take(uint32_t id, const char *name) {
    zvrt::MutexGuard g(g_drv.apps_mutex.get());
    // A known application only gains a reference; its record keeps the name it was first stored
    // with.
    if (App *a = app_find(id)) {
        ++a->refs;
        return true;
    }
    for (App &a : g_drv.apps) {
        if (a.used) continue;
        // A new record starts with one reference, the one being taken, and is not blocked on a
        // listener.
        a = App{true, id, {}, 1, 0};
        std::strncpy(a.name, name, ZVSEECOM_APP_NAME_LEN);
        return true;
    }
    return false;
}

void app_forget(uint32_t id) {
    zvrt::MutexGuard g(g_drv.apps_mutex.get());
    if (App *a = app_find(id)) *a = App{};
}

// Command 2 for an application nobody uses any more.
void app_shut_down(uint32_t id) {
    // Called with g_drv.mutex held but not apps_mutex, which app_forget takes at the end.
    ++g_drv.loading;
    // A clock failure does not stop the shutdown; the result is kept so that only a vote really
    // made is taken back.
    const bool clock = clock_on() == 0;
    const uint32_t args[1] = {id};
    Resp resp{};
    const int32_t r = run_command(kShutdown, args, 1, &resp, true);
    if (clock) clock_off();
    --g_drv.loading;
    if (r != 0 || resp.result != kDone) MSG_LOG(MSG_LVL_ERROR, "App id %d unload failed: %d\n", id, r);
    else MSG_LOG(MSG_LVL_HIGH, "App id %d now unloaded\n", id);
    // The record goes whatever the secure world answered. A failure is only logged, and app_unload
    // still returns 0.
    app_forget(id);
}

// Drops one of the handle's references: 0, or -124 while the application
// waits for a listener (it stays loaded and the reference stays).
int32_t app_unload(Handle *h) {
    // The caller holds g_drv.mutex. The id is copied out under apps_mutex because the record may
    // not be used once that lock is released.
    uint32_t id = 0;
    bool last = false;
    {
        zvrt::MutexGuard g(g_drv.apps_mutex.get());
        App *a = app_find(h->app_id);
        if (a == nullptr || h->app_refs == 0) return ZVSEECOM_EINVALID;
        if (a->blocked_on != 0) {
            MSG_LOG(MSG_LVL_HIGH, "App id %d waits for listener %d: not unloaded\n", a->id, a->blocked_on);
            return ZVSEECOM_EINVALID;
        }
        id = a->id;
        // Two counts drop together: the handle's own and the application's total over all handles.
        // With two handles holding one each, the first unload takes the total from 2 to 1 and the
        // application stays; the second reaches 0 and shuts it down.
        --h->app_refs;
        last = --a->refs == 0;
    }
    // A handle without references becomes new again, so it may load a different application or
    // register a listener.
    if (h->app_refs == 0) {
        h->kind = ZVSEECOM_KIND_NEW;
        h->app_id = 0;
    }
    // Done after the block above has released apps_mutex, since the shutdown sends a command and
    // then locks the list itself.
    if (last) app_shut_down(id);
    return 0;
}

void app_release(Handle *h) {
    zvrt::MutexGuard g(g_drv.mutex.get());
    // One pass drops one reference, so a handle that loaded the same application three times takes
    // three passes. A failure leaves the count unchanged, and without the break the loop would not
    // end.
    while (h->app_refs > 0)
        if (app_unload(h) != 0) break;   // blocked: left loaded
}

// Command 3 with the name in a zeroed 4096-byte buffer: 0 with the id, 1
// when not loaded, or a failure.
int32_t lookup(const char *name, uint32_t *id) {
    Region buf;
    if (!region_create(kLookupBuffer, buf)) return ZVSEECOM_ENOMEM;
    // The length is sent beside the buffer and excludes the terminator; a name that fills the
    // whole field is also accepted.
    const uint32_t len = uint32_t(strnlen(name, ZVSEECOM_APP_NAME_LEN));
    std::memcpy(buf.host, name, len);
    // Must come after the name is stored and before the command, which passes only the physical
    // address.
    cache_clean(buf.phys, buf.size);
    const uint32_t args[2] = {buf.phys, len};
    Resp resp{};
    const int32_t r = run_command(kLookup, args, 2, &resp, true);
    region_delete(buf);
    if (r != 0) return r;
    // Any answer other than kDone is taken as not loaded, which makes load_app go on to load the
    // image. Only a failed call is an error.
    if (resp.result != kDone) return 1;
    *id = resp.data;
    return 0;
}

// The common library: read whole from the file system into memory the
// secure world reads, and sent with command 11.
int32_t load_library(const char *name) {
    // The caller holds g_drv.mutex, which covers the library flag set at the end. A name with no
    // terminator inside the field is refused.
    if (strnlen(name, ZVSEECOM_APP_NAME_LEN) >= ZVSEECOM_APP_NAME_LEN) return ZVSEECOM_EINVALID;
    char path[kMaxPath + 16];
    const int n = snprintf(path, sizeof path, "/firmware/image/%s.sec", name);
    // snprintf returns the length it wanted to write, so this also catches a cut-off path. For
    // commonlib the path is 16 + 9 + 4 = 29 characters.
    if (n < 0 || uint32_t(n) >= kMaxPath) return ZVSEECOM_EPATH;
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0 || st.st_size == 0) return ZVSEECOM_ECLOCK;
    Region img;
    if (!region_create(st.st_size, img)) return ZVSEECOM_ECLOCK;
    uint32_t got = 0;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    // A read may deliver less than asked, so the loop goes on from got until the file is complete,
    // ends or fails. If the file did not open, the loop is skipped and got stays 0, which the size
    // check below reports.
    while (fd >= 0 && got < st.st_size) {
        const int32_t r = efs_read(fd, img.host + got, st.st_size - got);
        if (r <= 0) break;
        got += uint32_t(r);
    }
    if (fd >= 0) efs_close(fd);
    if (got != st.st_size) {
        MSG_LOG(MSG_LVL_ERROR, "Not all bytes could be read\n");
        region_delete(img);
        return ZVSEECOM_ECLOCK;
    }
    cache_clean(img.phys, img.size);
    // From here on the result is carried along instead of returned, so that the region is deleted
    // on each path.
    int32_t result = clock_on();
    if (result == 0) {
        const uint32_t args[3] = {st.st_size, st.st_size, img.phys};
        Resp resp{};
        const int32_t r = run_command(kLoadService, args, 3, &resp, true);
        clock_off();
        result = r == 0 && resp.result == kDone ? 0 : ZVSEECOM_EINVALID;
    }
    region_delete(img);
    // Later loads see the flag and skip the library; after a failure it stays clear and
    // zvseecom_load_app tries again.
    if (result == 0) g_drv.library = true;
    return result;
}

// ---- the numbered calls -------------------------------------------------------------

int32_t zvseecom_load_app(Handle *h, void *arg, uint32_t arg_size) {
    // A listener's handle is refused: one handle serves either as a listener or for an
    // application.
    if (h->kind != ZVSEECOM_KIND_NEW && h->kind != ZVSEECOM_KIND_APP) return ZVSEECOM_EINVALID;
    zvseecom_load_app_req req{};
    if (copy_from_caller(&req, sizeof req, arg, arg_size) != 0) return ZVSEECOM_ELOAD;
    // The extra zero byte terminates the name even when the caller filled the whole field.
    char name[ZVSEECOM_APP_NAME_LEN + 1] = {};
    std::memcpy(name, req.name, ZVSEECOM_APP_NAME_LEN);
    if (name[0] == '\0') return ZVSEECOM_ELOAD;
    // Held to the end, so two clients loading the same name cannot both find it missing: the
    // second one looks it up after the first has finished.
    zvrt::MutexGuard g(g_drv.mutex.get());
    if (h->app_refs > 0) {
        // A client holds one application: the same name again, or none.
        zvrt::MutexGuard ga(g_drv.apps_mutex.get());
        const App *held = app_find(h->app_id);
        if (held == nullptr || std::strncmp(held->name, name, ZVSEECOM_APP_NAME_LEN) != 0) return ZVSEECOM_EINVALID;
    }
    // Normally zvseecom_driver_init has loaded the library already. This is the second chance when
    // that failed, and without the library no application is loaded on such versions.
    if (g_drv.version > kLibraryVersion && !g_drv.library && load_library(kLibraryName) != 0)
        return ZVSEECOM_ECLOCK;
    if (clock_on() != 0) return ZVSEECOM_ECLOCK;
    // From here until the clock is released no path returns; results are collected instead, so the
    // counter and the clock vote are always taken back.
    ++g_drv.loading;
    uint32_t id = 0;
    // Three outcomes: 0 shares the application already loaded, 1 loads the image from the client's
    // buffer, and a negative value fails.
    int32_t result = lookup(name, &id);
    if (result == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "App id %d (%s) already exists\n", int(id), name);
        result = app_take(id, name) ? 0 : ZVSEECOM_ELOAD;
    } else if (result == 1) {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "App (%s) does'nt exist, loading apps for first time\n", name);
        // Set to failure beforehand, so each check that does not pass simply falls through to the
        // cleanup.
        result = ZVSEECOM_ELOAD;
        // This reference keeps the image memory in place during the load, even if the client frees
        // the buffer meanwhile.
        SharedBuf *buf = buffer_get(req.buffer_handle);
        // The image must be non-empty and fit the region, whose size was rounded up to whole
        // pages, and the first part may not be longer than the image.
        if (buf != nullptr && req.image_len > 0 && req.image_len <= buf->mem.size &&
            req.first_part_len <= req.image_len) {
            cache_clean(buf->mem.phys, req.image_len);
            const uint32_t args[3] = {req.first_part_len, req.image_len, buf->mem.phys};
            Resp resp{};
            const int32_t r = run_command(kLoad, args, 3, &resp, true, name);
            if (r == 0 && resp.result == kDone) {
                id = resp.data;
                if (app_take(id, name)) {
                    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "App with id %u (%s) now loaded\n", id, name);
                    result = 0;
                }
            }
        }
        buffer_put(buf);
    } else {
        result = ZVSEECOM_ELOAD;
    }
    --g_drv.loading;
    clock_off();
    if (result != 0) return result;
    req.app_id = id;
    if (copy_to_caller(arg, arg_size, &req, sizeof req) != 0) {
        // The caller cannot learn the id: the reference it would hold goes.
        zvrt::MutexGuard ga(g_drv.apps_mutex.get());
        if (App *a = app_find(id); a != nullptr && --a->refs == 0) *a = App{};
        return ZVSEECOM_ELOAD;
    }
    // The handle changes only after everything else succeeded. Loading the same name again raises
    // app_refs to 2, and two unloads are then needed.
    h->kind = ZVSEECOM_KIND_APP;
    h->app_id = id;
    ++h->app_refs;
    return 0;
}

// More than a query: when the application is loaded, the handle takes a reference to it, just as
// after a load, and has to unload it later. When it is not loaded the call still returns 0, with
// loaded false and id 0.
int32_t app_loaded(Handle *h, void *arg, uint32_t arg_size) {
    if (h->kind != ZVSEECOM_KIND_NEW && h->kind != ZVSEECOM_KIND_APP) return ZVSEECOM_EINVALID;
    zvseecom_app_query_req req{};
    if (copy_from_caller(&req, sizeof req, arg, arg_size) != 0) return ZVSEECOM_ELOAD;
    char name[ZVSEECOM_APP_NAME_LEN + 1] = {};
    std::memcpy(name, req.name, ZVSEECOM_APP_NAME_LEN);
    zvrt::MutexGuard g(g_drv.mutex.get());
    uint32_t id = 0;
    // An empty name counts as not loaded, without asking the secure world.
    const int32_t r = name[0] ? lookup(name, &id) : 1;
    if (r < 0) return ZVSEECOM_EINVALID;
    req.loaded = r == 0;
    req.app_id = r == 0 ? id : 0;
    // Tested before app_take, so a handle that already holds another application is refused with
    // no reference to give back.
    if (r == 0 && (h->app_refs > 0 && h->app_id != id)) return ZVSEECOM_EINVALID;
    if (r == 0 && !app_take(id, name)) return ZVSEECOM_ENOMEM;
    if (copy_to_caller(arg, arg_size, &req, sizeof req) != 0) {
        // The caller did not get the answer, so the reference taken for it is dropped again and
        // the handle stays as it was.
        if (r == 0) {
            zvrt::MutexGuard ga(g_drv.apps_mutex.get());
            if (App *a = app_find(id); a != nullptr && --a->refs == 0) *a = App{};
        }
        return ZVSEECOM_ECOPY;
    }
    if (r == 0) {
        h->kind = ZVSEECOM_KIND_APP;
        h->app_id = id;
        ++h->app_refs;
    }
    return 0;
}

// The client receives a registry number, not a pointer; later calls turn it back into the object
// with handle_get.
int32_t open_handle(void *arg, uint32_t arg_size) {
    auto *h = static_cast<Handle *>(sys_malloc(sizeof(Handle)));
    if (h == nullptr) return ZVSEECOM_ENOMEM;
    *h = Handle{};
    int32_t handle = ZVTEE_NO_HANDLE;
    // Registration takes the only reference: a failed one frees the data.
    if (zvtee_cb_register(handle_invoke, h, kSystemOwner, &handle) != ZVTEE_OK) return ZVSEECOM_ENOMEM;
    if (copy_to_caller(arg, arg_size, &handle, sizeof handle) != 0) {
        // Removing the entry drops the registry's reference, and handle_invoke then frees the
        // data; freeing it here as well would do so twice.
        zvtee_cb_remove(handle, kSystemOwner);
        return ZVSEECOM_ECOPY;
    }
    return 0;
}

int32_t alloc_buffer(void *arg, uint32_t arg_size) {
    zvseecom_shared_buffer_req req{};
    const int32_t c = copy_from_caller(&req, sizeof req, arg, arg_size);
    if (c != 0) return c;
    // Only the default pool is a pool of the memory map here (an unknown
    // pool would be fatal there).
    if (req.pool != ZVSEECOM_POOL_DEFAULT) return ZVSEECOM_EINVALID;
    // Zero is refused, as is any size whose rounding could overflow.
    if (req.size == 0 || req.size >= kBufferLimit) return ZVSEECOM_EINVALID;
    // Rounds up to whole pages: 5000 gives 9095 / 4096 = 2 pages, so 8192 bytes, while 4096 stays
    // 4096.
    const uint32_t size = (req.size + kPage - 1) / kPage * kPage;
    auto *b = static_cast<SharedBuf *>(sys_malloc(sizeof(SharedBuf)));
    if (b == nullptr) return ZVSEECOM_ENOMEM;
    *b = SharedBuf{};
    if (!region_create(size, b->mem)) {
        // Nothing is registered yet, so the record is freed directly; once it is registered, only
        // dropping references may free it.
        sys_free(b);
        return ZVSEECOM_ENOMEM;
    }
    int32_t handle = ZVTEE_NO_HANDLE;
    // Registration takes the only reference: a failed one frees it.
    if (zvtee_cb_register(buffer_invoke, b, kSystemOwner, &handle) != ZVTEE_OK) return ZVSEECOM_ENOMEM;
    req.address = b->mem.host;
    req.handle = handle;
    if (copy_to_caller(arg, arg_size, &req, sizeof req) != 0) {
        zvtee_cb_remove(handle, kSystemOwner);
        return ZVSEECOM_ECOPY;
    }
    return 0;
}

// Runs with the reference that zvseecom_ioctl took, so h stays valid throughout, even when the
// call closes the handle.
int32_t on_handle(uint32_t call, Handle *h, int32_t handle, void *arg, uint32_t arg_size) {
    switch (call) {
    case ZVSEECOM_IOCTL_LOAD_APP:
        return zvseecom_load_app(h, arg, arg_size);
    case ZVSEECOM_IOCTL_REGISTER_LISTENER: {
        // Only a new handle can become a listener, so one that holds an application must unload it
        // first.
        if (h->kind != ZVSEECOM_KIND_NEW) return ZVSEECOM_EINVALID;
        zvseecom_listener_req req{};
        const int32_t c = copy_from_caller(&req, sizeof req, arg, arg_size);
        if (c != 0) return c;
        zvrt::MutexGuard g(g_drv.mutex.get());
        return listener_register(h, req.listener_id, req.buffer_handle, req.length);
    }
    case ZVSEECOM_IOCTL_UNREGISTER_LISTENER: {
        if (h->kind != ZVSEECOM_KIND_LISTENER) return ZVSEECOM_EINVALID;
        zvrt::MutexGuard g(g_drv.mutex.get());
        return listener_unregister(h);
    }
    case ZVSEECOM_IOCTL_RECEIVE_REQ:
    case ZVSEECOM_IOCTL_SEND_RESP: {
        // Receive and send are entered without g_drv.mutex, unlike register and unregister, so a
        // listener busy in one of them does not hold up loads through that lock.
        if (h->kind != ZVSEECOM_KIND_LISTENER) return ZVSEECOM_EINVALID;
        zvseecom_buffer_req req{};
        const int32_t c = copy_from_caller(&req, sizeof req, arg, arg_size);
        if (c != 0) return c;
        if (req.buffer == nullptr || req.length == 0) return ZVSEECOM_ECOPY;
        return call == ZVSEECOM_IOCTL_RECEIVE_REQ ? listener_receive(h, req.buffer, req.length)
                                                  : listener_send(h, req.buffer, req.length);
    }
    case ZVSEECOM_IOCTL_CLOSE_HANDLE:
        // Removal comes first: later calls no longer find the number, and a second close gets an
        // error here.
        if (zvtee_cb_remove(handle, kSystemOwner) != ZVTEE_OK) return ZVSEECOM_EINVALID;
        // Calls still running on it end; what it holds goes with its last use.
        __atomic_store_n(&h->aborting, true, __ATOMIC_RELEASE);
        // The flag is set before the wake, so that a call woken by it can already see that the
        // handle is closing.
        listener_wake(h);
        return 0;
    case ZVSEECOM_IOCTL_APP_LOADED:
        return app_loaded(h, arg, arg_size);
    case ZVSEECOM_IOCTL_UNLOAD_APP: {
        if (h->kind != ZVSEECOM_KIND_APP) return ZVSEECOM_EINVALID;
        zvrt::MutexGuard g(g_drv.mutex.get());
        return app_unload(h);
    }
    default:
        return ZVSEECOM_EINVALID;
    }
}

bool known_call(uint32_t call) {
    // Relies on the call numbers lying between these two. A new call outside that range would be
    // refused here before reaching its case.
    return call >= ZVSEECOM_IOCTL_LOAD_APP && call <= ZVSEECOM_IOCTL_FREE_BUFFER;
}

}  // namespace

// ---- for the other files ----------------------------------------------------------------

Handle *handle_get(int32_t handle) {
    // On success the caller owns one reference and must give it back with handle_put.
    zvtee_object o{};
    if (zvtee_cb_get(handle, &o) != ZVTEE_OK) return nullptr;
    // The invoke function tells the kinds of object apart. The number of a shared buffer is valid
    // in the registry but is no client handle, so its reference is returned and the lookup fails.
    if (o.invoke != handle_invoke) {
        zvtee_object_release(o);
        return nullptr;
    }
    return static_cast<Handle *>(o.context);
}

void handle_put(Handle *h) {
    // The object is rebuilt from the same function and context that were registered, so the
    // release arrives at handle_invoke.
    if (h != nullptr) zvtee_object_release(zvtee_object{handle_invoke, h});
}

// The counterpart of handle_get for buffers: a successful lookup must be matched by buffer_put,
// and a client handle's number yields null.
SharedBuf *buffer_get(int32_t handle) {
    zvtee_object o{};
    if (zvtee_cb_get(handle, &o) != ZVTEE_OK) return nullptr;
    if (o.invoke != buffer_invoke) {
        zvtee_object_release(o);
        return nullptr;
    }
    return static_cast<SharedBuf *>(o.context);
}

void buffer_put(SharedBuf *b) {
    if (b != nullptr) zvtee_object_release(zvtee_object{buffer_invoke, b});
}

App *app_find(uint32_t id) {
    // Takes no lock itself. The caller holds apps_mutex and may use the returned pointer only as
    // long as it does, because the slot can be cleared and reused afterwards.
    for (App &a : g_drv.apps)
        if (a.used && a.id == id) return &a;
    return nullptr;
}

void app_set_blocked(uint32_t id, uint32_t listener) {
    zvrt::MutexGuard g(g_drv.apps_mutex.get());
    // While the value is not 0 app_unload refuses to drop references; setting 0 allows it again.
    // An unknown id is ignored.
    if (App *a = app_find(id)) a->blocked_on = listener;
}

}  // namespace zvseecom

using namespace zvseecom;

extern "C" {

int32_t zvseecom_ioctl(uint32_t call, int32_t handle, void *arg, uint32_t arg_size) {
    if (!known_call(call)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid IOCTL: 0x%x\n", call);
        return ZVSEECOM_EINVALID;
    }
    // Until zvseecom_driver_init has finished, all calls are refused, the version query included.
    if (g_drv.state != kReady) return ZVSEECOM_EINVALID;
    // These calls need no client handle: the first three ignore the number, and the free call
    // takes a buffer's number instead.
    switch (call) {
    case ZVSEECOM_IOCTL_GET_VERSION: {
        const uint32_t v = g_drv.version;
        return copy_to_caller(arg, arg_size, &v, sizeof v);
    }
    case ZVSEECOM_IOCTL_OPEN_HANDLE:
        return open_handle(arg, arg_size);
    case ZVSEECOM_IOCTL_ALLOC_BUFFER:
        return alloc_buffer(arg, arg_size);
    case ZVSEECOM_IOCTL_FREE_BUFFER: {
        // The lookup only proves that the number belongs to a buffer, so that a client handle
        // cannot be removed this way. The memory goes when its last user lets go, which may be
        // after this call.
        SharedBuf *b = buffer_get(handle);
        if (b == nullptr) return ZVSEECOM_EINVALID;
        buffer_put(b);
        return zvtee_cb_remove(handle, kSystemOwner) == ZVTEE_OK ? 0 : ZVSEECOM_EINVALID;
    }
    default:
        break;
    }
    // The handle's use count keeps it alive during the call.
    Handle *h = handle_get(handle);
    if (h == nullptr) return ZVSEECOM_EINVALID;
    // A handle can be closed between the lookup and this test; the call then ends here without
    // touching its state.
    int32_t r = __atomic_load_n(&h->aborting, __ATOMIC_ACQUIRE) ? ZVSEECOM_EABORTING
                                                                 : on_handle(call, h, handle, arg, arg_size);
    handle_put(h);
    return r;
}

int32_t zvseecom_driver_init(void) {
    {
        zvrt::MutexGuard g(g_drv.mutex.get());
        // A repeated call after success changes nothing. After a failure the state is not ready,
        // so the whole start can be run again from the reset below.
        if (g_drv.state == kReady) return 0;
        g_drv.version = kDefaultVersion;
        g_drv.newer_listener_form = true;
        g_drv.library = false;
        g_drv.loading = 0;
        std::memset(g_drv.listeners, 0, sizeof g_drv.listeners);
        for (App &a : g_drv.apps) a = App{};
    }
    (void)g_drv.apps_mutex.get();
    (void)g_drv.list_mutex.get();
    uint32_t version = 0;
    const int32_t vr = query_version(&version);
    if (vr != 0) {
        MSG_LOG(MSG_LVL_ERROR, "zvseecom version query failed: %d\n", vr);
        return vr;
    }
    g_drv.version = version;
    MSG_LOG(MSG_LVL_HIGH, "zvseecom.zvsee_version = 0x%x\n", version);
    g_drv.whitelist = true;
    // Newer versions must be told the region for applications, and a failure here ends the start.
    // A failure of the log buffer or the library below is only logged.
    if (version > kRegionVersion) {
        uint32_t base = 0, size = 0;
        zvrt_getMemRegionInfo(MEM_REGION_ID_TZ_APPS, &base, &size);
        MSG_LOG(MSG_LVL_HIGH, "secure app region addr=0x%x size=0x%x", base, size);
        if (clock_on() != 0) return ZVSEECOM_ECLOCK;
        const uint32_t args[2] = {base, size};
        Resp resp{};
        const int32_t r = send_command(kRegionNotice, args, 2, &resp);
        clock_off();
        if (r != 0 || resp.result != kDone) {
            MSG_LOG(MSG_LVL_ERROR, "send secapp reg fail %d resp.res %d\n", r, int32_t(resp.result));
            return ZVSEECOM_EINVALID;
        }
    }
    // On success the region is kept, since the secure world has been given its address; it is
    // deleted only when the registration fails.
    if (region_create(kLogBufferSize, g_drv.log)) {
        const uint32_t args[2] = {g_drv.log.phys, kLogBufferSize};
        Resp resp{};
        const int32_t r = send_command(kLogBuffer, args, 2, &resp);
        if (r != 0 || resp.result != kDone) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to register ZVSEE log buffer with ret:%d\n",
                    r != 0 ? r : int32_t(resp.result));
            region_delete(g_drv.log);
        }
    } else {
        MSG_LOG(MSG_LVL_ERROR, "Failed to register ZVSEE log buffer with ret:%d\n", ZVSEECOM_ENOMEM);
    }
    if (version > kLibraryVersion) {
        // load_library expects this lock, because it sets the flag that zvseecom_load_app reads
        // under it.
        zvrt::MutexGuard g(g_drv.mutex.get());
        if (load_library(kLibraryName) == 0) MSG_LOG(MSG_LVL_HIGH, "commonlib is loaded\n");
        else MSG_LOG(MSG_LVL_ERROR, "failed to load commonlib\n");
    }
    if (zvtee_cb_registry_init() != ZVTEE_OK) return -1;
    zvtee_callback_server_set(serve_callback);
    // Set last: the registry and the callback server must be in place before zvseecom_ioctl lets
    // the first call through.
    g_drv.state = kReady;
    return 0;
}

// Falls back to the default as long as no version is stored.
uint32_t zvseecom_version(void) { return g_drv.version ? g_drv.version : kDefaultVersion; }

}  // extern "C"
