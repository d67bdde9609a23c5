// The driver calls (for the system and for user modules), the credentials,
// the objects of code that goes through the driver calls, the client
// environment's operations and the application loader, and start-up.
#include <cstring>

#include "efs.h"
#include "memheap.h"
#include "time_of_day.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"
#include "zvtee_cbor.h"
#include "zvtee_internal.h"

namespace zvtee {

namespace {

// Registry entries made for the system carry owner 0. User modules use their address space number,
// which must not be 0, so the two never share handles.
constexpr uint32_t kSystemOwner = 0;
// Milliseconds from 1 January 1970 to 6 January 1980, the start of GPS time: 3657 days of 86400
// seconds.
constexpr uint64_t kGpsToUnixMs = 315964800000ull;
constexpr uint32_t kOpenRoot = 1;   // root object: open with credentials
constexpr uint32_t kOpenerOpen = 0;
constexpr uint32_t kLoadFromBuffer = 0;
constexpr uint32_t kGetAppObject = 2;
// The counts word could announce up to 60 arguments (four fields of up to 15), so its total is
// checked against this before the fixed arrays of this size are filled.
constexpr uint32_t kMaxArgs = 16;
// The largest image handed to the loader.
constexpr uint32_t kMaxImage = 0x00400000u;

struct Driver {
    zvrt::LazyMutex env_mutex;   // the client environment's operations
};
Driver g_drv;

// ---- invocations for owners ------------------------------------------------

// A remote registry entry of the owner, retained; -4 otherwise.
int32_t owned_remote(int32_t handle, uint32_t owner, zvtee_object *out) {
    // The lookup retains the object, so the refusal below must release it, while on success the
    // caller inherits that reference. An unknown handle, another owner's handle and a local object
    // all give the same -4.
    uint32_t who = 0;
    zvtee_object o{};
    const int32_t r = zvtee_cb_get_with_owner(handle, &o, &who);
    if (r != ZVTEE_OK) return ZVTEE_EBADARG;
    if (who != owner || !is_remote(o)) {
        zvtee_object_release(o);
        return ZVTEE_EBADARG;
    }
    *out = o;
    return ZVTEE_OK;
}

// ---- objects of code that goes through the driver calls ------------------

struct Side {
    // The registry handle this wrapper owns; it is given back when refs reaches 0.
    int32_t handle;
    uint32_t refs;
};

// Declared ahead because wrap and side_invoke need each other. Its address also serves as the mark
// by which side_invoke recognises wrappers among the input objects.
int32_t side_invoke(void *context, uint32_t op, zvtee_arg *args, uint32_t counts);

// Takes over the handle in either case: the new object owns it with one reference, or, when memory
// runs out, it is released here. Callers must not release it again after a failure.
int32_t wrap(int32_t handle, zvtee_object *out) {
    auto *s = static_cast<Side *>(sys_malloc(sizeof(Side)));
    if (s == nullptr) {
        zvtee_invoke_handler(ZVTEE_CALL_RELEASE, handle, nullptr);
        return ZVTEE_ENOMEM;
    }
    *s = Side{handle, 1};
    *out = zvtee_object{side_invoke, s};
    return ZVTEE_OK;
}

int32_t side_invoke(void *context, uint32_t op, zvtee_arg *args, uint32_t counts) {
    auto *s = static_cast<Side *>(context);
    if (s == nullptr) return ZVTEE_EBADARG;
    if (op == ZVTEE_OP_RETAIN) {
        __atomic_add_fetch(&s->refs, 1, __ATOMIC_ACQ_REL);
        return ZVTEE_OK;
    }
    if (op == ZVTEE_OP_RELEASE) {
        // Only the caller that brings the count to 0 sees 0 here, so the handle is released and
        // the memory freed once even when several threads release together.
        if (__atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) == 0) {
            zvtee_invoke_handler(ZVTEE_CALL_RELEASE, s->handle, nullptr);
            sys_free(s);
        }
        return ZVTEE_OK;
    }
    const uint32_t bi = ZVTEE_COUNTS_BI(counts), bo = ZVTEE_COUNTS_BO(counts);
    const uint32_t oi = ZVTEE_COUNTS_OI(counts), oo = ZVTEE_COUNTS_OO(counts);
    const uint32_t n = bi + bo + oi + oo;
    if (n > kMaxArgs || (n > 0 && args == nullptr)) return ZVTEE_EBADARG;
    // The arguments are translated into a local array, so the caller's objects are not overwritten
    // with handles and args stays as it was if the call fails.
    zvtee_arg a[kMaxArgs];
    for (uint32_t i = 0; i < bi + bo; ++i) a[i] = args[i];
    for (uint32_t i = bi + bo; i < bi + bo + oi; ++i) {
        const zvtee_object &o = args[i].o;
        // No object travels as -1 and a wrapper as its handle. An object with another invoke
        // function has no registry handle to send, so the whole call is refused before anything is
        // invoked.
        if (o.invoke == nullptr) a[i].handle = ZVTEE_NO_HANDLE;
        else if (o.invoke == side_invoke) a[i].handle = static_cast<Side *>(o.context)->handle;
        else return ZVTEE_EHANDLE;
    }
    for (uint32_t i = bi + bo + oi; i < n; ++i) a[i].handle = ZVTEE_NO_HANDLE;
    zvtee_invocation inv{op, counts, 0, 8, a};
    const int32_t r = zvtee_invoke_handler(ZVTEE_CALL_INVOKE, s->handle, &inv);
    if (r != ZVTEE_OK) return r;
    for (uint32_t i = bi; i < bi + bo; ++i) args[i].b.size = a[i].b.size;
    int32_t res = ZVTEE_OK;
    for (uint32_t i = bi + bo + oi; i < n; ++i) {
        // Every output is set to no object before its handle is looked at, so the clean-up below
        // finds either a wrapper or nothing in each slot.
        args[i].o = zvtee_object{};
        if (a[i].handle == ZVTEE_NO_HANDLE) continue;
        // After the first wrap that fails, the remaining handles are released unwrapped. With
        // three outputs and a failure on the second, the third is released here and the first by
        // the loop below, so none stays registered.
        if (res == ZVTEE_OK) res = wrap(a[i].handle, &args[i].o);
        else zvtee_invoke_handler(ZVTEE_CALL_RELEASE, a[i].handle, nullptr);
    }
    if (res != ZVTEE_OK) {
        for (uint32_t i = bi + bo + oi; i < n; ++i) {
            zvtee_object_release(args[i].o);
            args[i].o = zvtee_object{};
        }
    }
    return res;
}

// ---- user modules ------------------------------------------------------------

// [addr, addr + size) lies wholly in the calling module's memory.
bool zvtee_check_kernel_range(uint32_t addr, uint32_t size) {
    if (addr == 0) return false;
    // An empty range passes without a lookup, but only at a non-zero address.
    if (size == 0) return true;
    return zvrt_user_range_host(addr, size) != nullptr;
}

// One argument as a module sends it, two 32-bit words: address and size for a buffer, or handle
// and 0 for an object.
struct ModuleArg {
    uint32_t a;
    uint32_t b;
};

// Serves a module's invocation in stages: copy the record and argument array in, give every buffer
// a kernel copy, invoke, then copy results out. From the buffer stage on, failures set r instead
// of returning, so that the last loop frees the copies.
int32_t user_invoke(int32_t handle, uint32_t owner, uint32_t record) {
    // Five words: operation, counts, reserved, argument size and the address of the argument
    // array. All later decisions use this copy, so a module changing its memory meanwhile has no
    // effect on them.
    uint32_t rec[5];
    if (!zvtee_check_kernel_range(record, sizeof rec) ||
        zvrt_copy_from_user(rec, sizeof rec, record, sizeof rec) != ZVRT_EOK)
        return ZVTEE_EBADARG;
    const uint32_t counts = rec[1];
    const uint32_t bi = ZVTEE_COUNTS_BI(counts), bo = ZVTEE_COUNTS_BO(counts);
    const uint32_t oi = ZVTEE_COUNTS_OI(counts);
    const uint32_t n = ZVTEE_COUNTS_TOTAL(counts);
    // Bounding n at 16 first also keeps the array size below at 128 bytes or less, so the
    // multiplication cannot overflow and the copy fits m.
    if (n > kMaxArgs || rec[3] != sizeof(ModuleArg)) return ZVTEE_EBADARG;
    ModuleArg m[kMaxArgs] = {};
    if (n > 0 && (!zvtee_check_kernel_range(rec[4], n * sizeof(ModuleArg)) ||
                  zvrt_copy_from_user(m, sizeof m, rec[4], n * sizeof(ModuleArg)) != ZVRT_EOK))
        return ZVTEE_EBADARG;
    // Buffers are checked whole, then moved through kernel copies.
    zvtee_arg a[kMaxArgs] = {};
    int32_t r = ZVTEE_OK;
    for (uint32_t i = 0; i < bi + bo && r == ZVTEE_OK; ++i) {
        if (m[i].b != 0 && !zvtee_check_kernel_range(m[i].a, m[i].b)) {
            r = ZVTEE_EBADARG;
            break;
        }
        a[i].b.size = m[i].b;
        // An empty buffer keeps a null pointer and needs no copy either way.
        if (m[i].b == 0) continue;
        a[i].b.ptr = sys_malloc(m[i].b);
        // Only input buffers are filled from the module; output buffers are allocated and left for
        // the invocation to write.
        if (a[i].b.ptr == nullptr) r = ZVTEE_ENOMEM;
        else if (i < bi && zvrt_copy_from_user(a[i].b.ptr, m[i].b, m[i].a, m[i].b) != ZVRT_EOK)
            r = ZVTEE_EBADARG;
    }
    for (uint32_t i = bi + bo; i < n; ++i) a[i].handle = i < bi + bo + oi ? int32_t(m[i].a) : ZVTEE_NO_HANDLE;
    if (r == ZVTEE_OK) {
        zvtee_invocation inv{rec[0], counts, rec[2], rec[3], a};
        r = zvtee_invoke_over_zvapi(handle, owner, &inv);
    }
    if (r == ZVTEE_OK) {
        for (uint32_t i = bi; i < bi + bo && r == ZVTEE_OK; ++i) {
            // Only the size word is replaced. The address word stays the module's own, so the
            // array copied back below carries no kernel pointer.
            m[i].b = uint32_t(a[i].b.size);
            if (m[i].b > 0 && zvrt_copy_to_user(m[i].a, m[i].b, a[i].b.ptr, m[i].b) != ZVRT_EOK)
                r = ZVTEE_EBADARG;
        }
        for (uint32_t i = bi + bo + oi; i < n; ++i) m[i] = ModuleArg{uint32_t(a[i].handle), 0};
        if (r == ZVTEE_OK && n > 0 &&
            zvrt_copy_to_user(rec[4], n * sizeof(ModuleArg), m, n * sizeof(ModuleArg)) != ZVRT_EOK)
            r = ZVTEE_EBADARG;
        if (r != ZVTEE_OK) {
            // The module did not get its results, so it could not release the new handles itself;
            // they are taken out of the registry here. For a slot holding -1 nothing is removed.
            for (uint32_t i = bi + bo + oi; i < n; ++i) zvtee_cb_remove(a[i].handle, owner);
        }
    }
    for (uint32_t i = 0; i < bi + bo; ++i) {
        if (a[i].b.ptr) {
            std::memset(a[i].b.ptr, 0, a[i].b.size);
            sys_free(a[i].b.ptr);
        }
    }
    return r;
}

}  // namespace

}  // namespace zvtee

using namespace zvtee;

extern "C" {

int32_t smcInvokeCred_GetCredentials(uint32_t identity, uint8_t *buf, size_t size, size_t *len) {
    if (len) *len = 0;
    // Size 0 is tested before the pointer, so a null buffer of size 0 succeeds with length 0.
    if (size == 0) return ZVTEE_OK;
    if (buf == nullptr) return 2;
    uint64_t ms = 0;
    time_get_ms(&ms);
    zvtee_cbor_writer w;
    zvtee_cbor_start(&w, buf, size);
    zvtee_cbor_open_map(&w, 2);
    zvtee_cbor_int_under(&w, 1, identity);
    // The clock value is moved from the 1980 epoch to the 1970 one. Labels 1 and 6 with their
    // values make up the two pairs announced above, as close requires.
    zvtee_cbor_int_under(&w, 6, int64_t(ms + kGpsToUnixMs));
    zvtee_cbor_close(&w);
    size_t n = 0;
    const int e = zvtee_cbor_finish(&w, &n);
    if (e != ZVTEE_CBOR_OK) {
        // Clears a partly written map, so a caller that ignores the result does not send half a
        // credential.
        std::memset(buf, 0, size);
        return e == ZVTEE_CBOR_ETOO_SMALL ? ZVTEE_ECRED_SMALL : ZVTEE_ECRED_ENCODE;
    }
    if (len) *len = n;
    return ZVTEE_OK;
}

int32_t zvtee_open_over_zvapi(uint32_t module_identity, uint32_t owner, int32_t *handle) {
    if (handle == nullptr) return ZVTEE_EBADARG;
    *handle = ZVTEE_NO_HANDLE;
    // Enough for the module identity: 1 byte for the map, 1 + 3 for label 1 and 20493, and 1 + 9
    // for label 6 and a 64-bit time make 15 bytes.
    uint8_t cred[ZVTEE_CREDENTIALS_SIZE] = {};
    size_t len = 0;
    if (smcInvokeCred_GetCredentials(module_identity ? ZVTEE_IDENTITY_MODULE : 0, cred, sizeof cred,
                                     &len) != ZVTEE_OK)
        return ZVTEE_EINIT;
    zvtee_arg a[2] = {};
    a[0].b = zvtee_buf{cred, len};
    a[1].handle = ZVTEE_NO_HANDLE;
    const int32_t r = setup_execute_scm_msg(kRootHandle, kOpenRoot, a, ZVTEE_COUNTS(1, 0, 0, 1), owner);
    if (r != ZVTEE_OK) return r;
    // A call that succeeds but returns no object is turned into -7, so ZVTEE_OK always comes with
    // a real handle.
    if (a[1].handle == ZVTEE_NO_HANDLE) return ZVTEE_EINIT;
    *handle = a[1].handle;
    return ZVTEE_OK;
}

int32_t zvtee_invoke_over_zvapi(int32_t handle, uint32_t owner, zvtee_invocation *inv) {
    if (inv == nullptr) return ZVTEE_EBADARG;
    const uint32_t n = ZVTEE_COUNTS_TOTAL(inv->counts);
    if (n > kMaxArgs || (n > 0 && inv->args == nullptr)) return ZVTEE_EBADARG;
    zvtee_object o{};
    // The reference taken here keeps the remote object alive during the call, even if another
    // thread removes the handle from the registry. Every return below gives it back.
    int32_t r = owned_remote(handle, owner, &o);
    if (r != ZVTEE_OK) return r;
    // Voted only once the handle is known to be valid, and withdrawn below whatever the invocation
    // returned, so that the nested count stays balanced.
    if (zvtee_crypto_vote_on(1) != 0) {
        zvtee_object_release(o);
        return ZVTEE_EFAILURE;
    }
    zvtee_arg a[kMaxArgs];
    // The call works on a copy that is written back on success only, so a failed invocation leaves
    // the caller's arguments untouched.
    for (uint32_t i = 0; i < n; ++i) a[i] = inv->args[i];
    // Two kinds of handle meet here: the parameter is the registry's number, while the message
    // needs the one stored in the Remote object.
    r = setup_execute_scm_msg(static_cast<Remote *>(o.context)->handle, inv->op, a, inv->counts, owner);
    if (r == ZVTEE_OK)
        for (uint32_t i = 0; i < n; ++i) inv->args[i] = a[i];
    zvtee_crypto_vote_off();
    zvtee_object_release(o);
    return r;
}

int32_t zvtee_invoke_handler(uint32_t call, int32_t handle, void *arg) {
    switch (call) {
    case ZVTEE_CALL_OPEN_ROOT:
        if (arg == nullptr) return ZVTEE_EBADARG;
        return zvtee_open_over_zvapi(0, kSystemOwner, static_cast<int32_t *>(arg));
    case ZVTEE_CALL_INVOKE:
        return zvtee_invoke_over_zvapi(handle, kSystemOwner, static_cast<zvtee_invocation *>(arg));
    case ZVTEE_CALL_RELEASE:
        // Removal answers 1 when nothing matched, which is mapped to the -4 that driver callers
        // expect.
        return zvtee_cb_remove(handle, kSystemOwner) == ZVTEE_OK ? ZVTEE_OK : ZVTEE_EBADARG;
    default:
        return ZVTEE_EBADARG;
    }
}

int32_t zvtee_invoke_handler_user(uint32_t id, uint32_t word0, uint32_t word1, uint32_t, uint32_t,
                                  uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint32_t) {
    // The calling module's identity is its address space; a caller without
    // one is refused.
    zvrt_user_space space{};
    // Number 0 is refused because it equals the system's owner value; such a caller would
    // otherwise reach the handles registered for the system.
    if (zvrt_caller_user_space(&space) != 1 || space.asid == 0) return ZVTEE_EFAILURE;
    const uint32_t owner = space.asid;
    switch (id) {
    case ZVTEE_CALL_OPEN_ROOT: {
        // Checked before the root is opened, so a bad address costs no call to the secure world.
        if (!zvtee_check_kernel_range(word0, sizeof(int32_t))) return ZVTEE_EBADARG;
        int32_t h = ZVTEE_NO_HANDLE;
        const int32_t r = zvtee_open_over_zvapi(1, owner, &h);
        if (r != ZVTEE_OK) return r;
        if (zvrt_copy_to_user(word0, sizeof h, &h, sizeof h) != ZVRT_EOK) {
            // The copy can still fail after the check. The module never learned the handle, so its
            // entry is removed rather than left behind.
            zvtee_cb_remove(h, owner);
            return ZVTEE_EBADARG;
        }
        return ZVTEE_OK;
    }
    case ZVTEE_CALL_INVOKE:
        return user_invoke(int32_t(word0), owner, word1);
    case ZVTEE_CALL_RELEASE:
        return zvtee_cb_remove(int32_t(word0), owner) == ZVTEE_OK ? ZVTEE_OK : ZVTEE_EBADARG;
    default:
        return ZVTEE_EBADARG;
    }
}

int32_t zvtee_get_client_env(zvtee_object *out) {
    if (out == nullptr) return ZVTEE_EBADARG;
    *out = zvtee_object{};
    int32_t h = ZVTEE_NO_HANDLE;
    const int32_t r = zvtee_invoke_handler(ZVTEE_CALL_OPEN_ROOT, 0, &h);
    if (r != ZVTEE_OK) return r;
    return wrap(h, out);
}

int32_t IOpener_open(zvtee_object opener, uint32_t class_id, zvtee_object *out) {
    if (out == nullptr) return ZVTEE_EBADARG;
    *out = zvtee_object{};
    zvtee_arg a[2] = {};
    a[0].b = zvtee_buf{&class_id, sizeof class_id};
    int32_t r;
    {
        // Held for the invocation only, so that one open runs at a time across all openers;
        // logging happens after it is dropped.
        zvrt::MutexGuard g(g_drv.env_mutex.get());
        r = zvtee_object_invoke(opener, kOpenerOpen, a, ZVTEE_COUNTS(1, 0, 0, 1));
    }
    if (r != ZVTEE_OK) {
        MSG_LOG(MSG_LVL_ERROR, "IOpener_open(%u) returned %d\n", class_id, r);
        return r;
    }
    *out = a[1].o;
    return ZVTEE_OK;
}

int32_t zvtee_get_app_loader(zvtee_object *out) {
    zvtee_object env{};
    int32_t r = zvtee_get_client_env(&env);
    if (r == ZVTEE_OK) {
        r = IOpener_open(env, ZVTEE_CLASS_APP_LOADER, out);
        // The environment is needed only to open the loader, so its reference is dropped at once,
        // whether or not the open succeeded.
        zvtee_object_release(env);
    }
    if (r == ZVTEE_OK) MSG_LOG(MSG_LVL_HIGH, "Successfully opened CAppLoader(3)\n");
    else MSG_LOG(MSG_LVL_ERROR, "Failed to open CAppLoader");
    return r;
}

int32_t zvtee_load_app(const char *path, zvtee_object *controller) {
    if (path == nullptr || controller == nullptr) return ZVTEE_EBADARG;
    *controller = zvtee_object{};
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return ZVTEE_EFAILURE;
    efs_stat_info st{};
    uint8_t *image = nullptr;
    uint32_t got = 0;
    // An empty file, one over 4 MiB or a failed stat leaves image null, which skips the read loop
    // and ends in -1 below.
    if (efs_fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= kMaxImage)
        image = static_cast<uint8_t *>(sys_malloc(st.st_size));
    while (image != nullptr && got < st.st_size) {
        // A read may return fewer bytes than asked, so reading goes on from got until the whole
        // size is in. An error or early end leaves got short and the image is discarded.
        const int32_t n = efs_read(fd, image + got, st.st_size - got);
        if (n <= 0) break;
        got += uint32_t(n);
    }
    efs_close(fd);
    if (image == nullptr || got != st.st_size) {
        if (image) sys_free(image);
        return ZVTEE_EFAILURE;
    }
    zvtee_object loader{};
    int32_t r = zvtee_get_app_loader(&loader);
    if (r == ZVTEE_OK) {
        MSG_LOG(MSG_LVL_HIGH, "Passing %ld bytes to loadFromBuffer\n", long(got));
        zvtee_arg a[2] = {};
        a[0].b = zvtee_buf{image, got};
        r = zvtee_object_invoke(loader, kLoadFromBuffer, a, ZVTEE_COUNTS(1, 0, 0, 1));
        if (r == ZVTEE_OK) {
            *controller = a[1].o;
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Loaded TA (%s)\n", path);
        } else {
            MSG_LOG(MSG_LVL_ERROR, "IAppLoader_loadFromBuffer failed: %d\n", r);
        }
        zvtee_object_release(loader);
    }
    // Freed only after the invocation has returned, because the loader's input buffer points
    // straight at this memory.
    sys_free(image);
    return r;
}

int32_t zvtee_get_app_object(const char *path, zvtee_object *controller, zvtee_object *app) {
    if (controller == nullptr || app == nullptr) return ZVTEE_EBADARG;
    *app = zvtee_object{};
    // On success the caller owns the controller and must release it, even when fetching the
    // application's object below fails; in that case *app stays empty.
    int32_t r = zvtee_load_app(path, controller);
    if (r != ZVTEE_OK) return r;
    zvtee_arg a[1] = {};
    r = zvtee_object_invoke(*controller, kGetAppObject, a, ZVTEE_COUNTS(0, 0, 0, 1));
    if (r == ZVTEE_OK) {
        *app = a[0].o;
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Retrieved TA handle for %s\n", path);
    } else {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "getAppObject for %s failed\n", path);
    }
    return r;
}

int32_t zvtee_invoke_init(void) {
    // The registry has to exist first, because loading the key manager registers handles for the
    // root, the loader and the controller.
    if (registry_init() != ZVTEE_OK) {
        MSG_LOG(MSG_LVL_ERROR, "Driver object init failed\n");
        return ZVTEE_EINIT;
    }
    // The key manager's application stays loaded in the secure world once
    // loaded; its controller is not needed here.
    zvtee_object controller{};
    if (zvtee_load_app(ZVTEE_KEYMGR_IMAGE, &controller) != ZVTEE_OK)
        MSG_LOG(MSG_LVL_ERROR, "Failed to load Key Master TA.  Another client may have opened it.\n");
    // After a failed load the controller is still no object, and releasing that does nothing, so
    // both outcomes can share this line.
    zvtee_object_release(controller);
    return ZVTEE_OK;
}

void zvtee_invoke_deinit(void) {
    // The votes are released only when registry_deinit reports true; otherwise they are left as
    // they are.
    if (registry_deinit()) votes_release();
}

int32_t zvtee_cb_registry_init(void) { return registry_init(); }

void zvtee_cb_registry_deinit(void) { zvtee_invoke_deinit(); }

}  // extern "C"
