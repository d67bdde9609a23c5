// The handle registry, remote objects and the marshalling of one invocation
// into the request the secure world reads, and of its answer back.
#include <algorithm>
#include <cstring>

#include "hw_io.h"
#include "memheap.h"
#include "scm.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvtee_internal.h"

namespace zvtee {

namespace {

struct Entry {
    zvtee_object obj;
    bool in_use;
    uint32_t owner;
};

// zvtee_invoke_cb_registry: the handle registry.
struct Registry {
    zvrt::LazyMutex mutex;
    uint32_t users;            // reference-counted init
    bool ready;
    Entry entries[ZVTEE_REGISTRY_SIZE];
    zvtee_callback_server server;
};
Registry g_reg;

// A region of an invocation: the first 'used' bytes are this invocation's.
struct Piece : zvrt_phys_region {
    uint32_t used;
};

// While the registry is in use, the request and response regions of the
// last invocation, zeroed, wait for the next one (empty: none). They change
// hands with interrupts masked: a few words move.
struct Spares {
    bool keep;
    zvrt_phys_region req;
    zvrt_phys_region resp;
};
Spares g_spares;

// Regions larger than this (application images) are not kept.
constexpr uint32_t kSpareMax = 8192;

// The request and response regions of one invocation: physically
// contiguous and zeroed (create_scm_buffer). They come from the spares when
// those are large enough and go back there zeroed: making and mapping two
// regions per invocation cost more than the secure world's work on a small
// one.
class Regions {
public:
    Regions() = default;
    Regions(const Regions &) = delete;
    Regions &operator=(const Regions &) = delete;

    bool create(uint32_t req_n, uint32_t resp_n) {
        {
            zvrt::IntLock lock;
            take(g_spares.req, req, req_n);
            take(g_spares.resp, resp, resp_n);
        }
        return make(req, req_n) && make(resp, resp_n);
    }

    // The larger of each region and its spare stays, the other goes.
    ~Regions() {
        for (Piece *p : {&req, &resp})
            if (p->host != nullptr) std::memset(p->host, 0, p->used);
        zvrt_phys_region gone[2] = {req, resp};
        {
            zvrt::IntLock lock;
            if (g_spares.keep) {
                keep_larger(g_spares.req, gone[0]);
                keep_larger(g_spares.resp, gone[1]);
            }
        }
        for (zvrt_phys_region &r : gone) zvrt_phys_region_delete(&r);
    }

    Piece req{};
    Piece resp{};

private:
    static void take(zvrt_phys_region &spare, Piece &p, uint32_t n) {
        if (spare.region == nullptr || spare.size < n) return;
        static_cast<zvrt_phys_region &>(p) = spare;
        spare = zvrt_phys_region{};
    }
    static bool make(Piece &p, uint32_t n) {
        if (p.region == nullptr && zvrt_phys_region_create(n, &p) != ZVRT_EOK) return false;
        p.used = n;
        return true;
    }
    static void keep_larger(zvrt_phys_region &spare, zvrt_phys_region &r) {
        if (r.region != nullptr && r.size <= kSpareMax && (spare.region == nullptr || spare.size < r.size))
            std::swap(spare, r);
    }
};

uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

Entry *entry(int32_t handle) {
    const int64_t i = int64_t(handle) - ZVTEE_HANDLE_BASE;
    if (i < 0 || i >= int64_t(ZVTEE_REGISTRY_SIZE) || !g_reg.entries[i].in_use) return nullptr;
    return &g_reg.entries[i];
}

// A new remote object for a secure-world handle, registered for owner; the
// registry holds the only reference.
int32_t register_remote(uint32_t secure_handle, uint32_t owner, int32_t *handle) {
    auto *r = static_cast<Remote *>(sys_malloc(sizeof(Remote)));
    if (r == nullptr) return ZVTEE_EOUT_OBJECT;
    *r = Remote{secure_handle, 1};
    const int32_t res = zvtee_cb_register(remote_invoke, r, owner, handle);
    zvtee_object_release(zvtee_object{remote_invoke, r});
    return res == ZVTEE_OK ? ZVTEE_OK : ZVTEE_EOUT_OBJECT;
}

// Sends the release of a secure-world handle: no arguments.
void zvtee_invoke_release(uint32_t secure_handle) {
    const int32_t r = setup_execute_scm_msg(secure_handle, ZVTEE_OP_RELEASE, nullptr, 0, 0);
    if (r != 0) MSG_LOG(MSG_LVL_ERROR, "release of object %u returned %d", secure_handle, r);
}

}  // namespace

bool is_remote(const zvtee_object &o) { return o.invoke == remote_invoke; }

int32_t remote_invoke(void *context, uint32_t op, zvtee_arg *, uint32_t) {
    auto *r = static_cast<Remote *>(context);
    if (r == nullptr) return ZVTEE_EBADARG;
    switch (op) {
    case ZVTEE_OP_RETAIN:
        __atomic_add_fetch(&r->refs, 1, __ATOMIC_ACQ_REL);
        return ZVTEE_OK;
    case ZVTEE_OP_RELEASE:
        if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) == 0) {
            if (r->handle != kRootHandle) zvtee_invoke_release(r->handle);
            sys_free(r);
        }
        return ZVTEE_OK;
    default:
        // Remote objects are invoked through the registry, with their owner.
        return ZVTEE_EUNSUPPORTED;
    }
}

int32_t registry_init() {
    zvrt::MutexGuard g(g_reg.mutex.get());
    if (g_reg.users++ == 0) {
        std::memset(g_reg.entries, 0, sizeof g_reg.entries);
        g_reg.ready = true;
        zvrt::IntLock lock;
        g_spares.keep = true;
    }
    return ZVTEE_OK;
}

bool registry_deinit() {
    Entry taken[ZVTEE_REGISTRY_SIZE];
    uint32_t n = 0;
    bool last = false;
    {
        zvrt::MutexGuard g(g_reg.mutex.get());
        if (g_reg.users == 0) return false;
        for (Entry &e : g_reg.entries) {
            if (e.in_use) taken[n++] = e;
            e = Entry{};
        }
        last = --g_reg.users == 0;
    }
    // Releases run outside the lock: a remote object's release calls the
    // secure world.
    for (uint32_t i = 0; i < n; ++i) zvtee_object_release(taken[i].obj);
    if (last) {
        zvrt_phys_region spares[2] = {};
        {
            zvrt::MutexGuard g(g_reg.mutex.get());
            if (g_reg.users == 0) {
                g_reg.ready = false;
                zvrt::IntLock lock;
                g_spares.keep = false;
                std::swap(spares[0], g_spares.req);
                std::swap(spares[1], g_spares.resp);
            }
        }
        for (zvrt_phys_region &r : spares) zvrt_phys_region_delete(&r);
    }
    return last;
}

// ---- marshalling -----------------------------------------------------------

int32_t setup_execute_scm_msg(uint32_t handle, uint32_t op, zvtee_arg *args, uint32_t counts,
                              uint32_t owner) {
    const uint32_t bi = ZVTEE_COUNTS_BI(counts), bo = ZVTEE_COUNTS_BO(counts);
    const uint32_t oi = ZVTEE_COUNTS_OI(counts), oo = ZVTEE_COUNTS_OO(counts);
    const uint32_t n = bi + bo + oi + oo;
    if (n > 0 && args == nullptr) return ZVTEE_EBADARG;
    uint64_t size = kHeaderSize + uint64_t{kEntrySize} * n;
    for (uint32_t i = 0; i < bi; ++i) {
        if (args[i].b.ptr == nullptr && args[i].b.size != 0) return ZVTEE_EBUFFER;
        size += round_up(uint32_t(std::min<size_t>(args[i].b.size, 0xFFFF0000u)), 8);
        if (args[i].b.size > 0xFFFF0000u) return ZVTEE_EBUFFER;
    }
    if (size > 0x01000000u) return ZVTEE_EBUFFER;
    Regions regions;
    if (!regions.create(round_up(uint32_t(size), 64), kResponseSize)) return ZVTEE_EREGISTRY;
    Piece &req = regions.req, &resp = regions.resp;

    // marshal_in: header and table, input data at 8-byte aligned offsets,
    // output buffers given the offsets after them.
    put32(req.host, handle);
    put32(req.host + 4, op);
    put32(req.host + 8, counts);
    uint32_t at = kHeaderSize + kEntrySize * n;
    zvtee_object taken[16] = {};
    uint32_t ntaken = 0;
    int32_t result = ZVTEE_OK;
    for (uint32_t i = 0; i < n && result == ZVTEE_OK; ++i) {
        uint8_t *e = req.host + kHeaderSize + kEntrySize * i;
        if (i < bi) {
            const uint32_t len = uint32_t(args[i].b.size);
            if (len == 0) MSG_LOG(MSG_LVL_LOW, "input buffer %u is empty", i);
            else std::memcpy(req.host + at, args[i].b.ptr, len);
            put32(e, at);
            put32(e + 4, len);
            at += round_up(len, 8);
        } else if (i < bi + bo) {
            const uint32_t len = uint32_t(std::min<size_t>(args[i].b.size, kResponseSize));
            put32(e, at);
            put32(e + 4, len);
            at += round_up(len, 8);
        } else if (i < bi + bo + oi) {
            // A registry handle of -1 stands for no object.
            if (args[i].handle == ZVTEE_NO_HANDLE) {
                put32(e, kRootHandle);
                continue;
            }
            zvtee_object o{};
            if (zvtee_cb_get(args[i].handle, &o) != ZVTEE_OK) {
                result = ZVTEE_EIN_OBJECT;
                break;
            }
            taken[ntaken++] = o;
            if (!is_remote(o)) {
                result = ZVTEE_EHANDLE;
                break;
            }
            put32(e, static_cast<Remote *>(o.context)->handle);
        }
    }
    if (result == ZVTEE_OK) {
        zvrt_mem_cache_clean(req.phys, req.used, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
        zvrt_mem_cache_clean(resp.phys, resp.used, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
        scm_call_args a{};
        a.param_info = kInvokeParamInfo;
        a.args[0] = req.phys;
        a.args[1] = req.used;
        a.args[2] = resp.phys;
        a.args[3] = resp.used;
        result = scm_call2(kInvokeCall, &a);
        if (result == 0) {
            uint32_t results[3] = {uint32_t(a.results[0]), uint32_t(a.results[1]), uint32_t(a.results[2])};
            // The secure world may need this side to serve a callback first.
            while (result == 0 && (results[0] == 1 || results[0] == 2)) {
                const zvtee_callback_server server = __atomic_load_n(&g_reg.server, __ATOMIC_ACQUIRE);
                result = server ? server(results) : ZVTEE_EFAILURE;
            }
            if (result == 0) result = int32_t(results[1]);
        }
        if (result != 0) MSG_LOG(MSG_LVL_HIGH, "object invocation returned %d", result);
        zvrt_mem_cache_clean(resp.phys, resp.used, ZVRT_CACHE_OP_INVALIDATE, ZVRT_CACHE_DATA);
    }
    // Unmarshal: each output buffer gets at most what was offered; output
    // handles become remote objects of the owner.
    if (result == ZVTEE_OK && n > 0) {
        if (kHeaderSize + kEntrySize * n > resp.used) result = ZVTEE_EBUFFER;
        for (uint32_t i = bi; i < bi + bo && result == ZVTEE_OK; ++i) {
            const uint8_t *e = resp.host + kHeaderSize + kEntrySize * i;
            const uint32_t off = get32(e), len = get32(e + 4);
            const uint32_t offered = get32(req.host + kHeaderSize + kEntrySize * i + 4);
            if (uint64_t{off} + len > resp.used || len > offered) {
                result = ZVTEE_EBUFFER;
                break;
            }
            if (len > 0) std::memcpy(args[i].b.ptr, resp.host + off, len);
            args[i].b.size = len;
        }
        for (uint32_t i = bi + bo + oi; i < n; ++i) args[i].handle = ZVTEE_NO_HANDLE;
        for (uint32_t i = bi + bo + oi; i < n && result == ZVTEE_OK; ++i) {
            const uint32_t h = get32(resp.host + kHeaderSize + kEntrySize * i);
            if (h == 0) continue;
            result = register_remote(h, owner, &args[i].handle);
        }
        if (result != ZVTEE_OK) {
            // Nothing half-done goes back: objects already registered go.
            for (uint32_t i = bi + bo + oi; i < n; ++i) {
                if (args[i].handle != ZVTEE_NO_HANDLE) zvtee_cb_remove(args[i].handle, owner);
                args[i].handle = ZVTEE_NO_HANDLE;
            }
        }
    }
    // Both regions are zeroed as they go (the answer does not outlive the call).
    for (uint32_t i = 0; i < ntaken; ++i) zvtee_object_release(taken[i]);
    return result;
}

}  // namespace zvtee

using namespace zvtee;

extern "C" {

int32_t zvtee_object_invoke(zvtee_object obj, uint32_t op, zvtee_arg *args, uint32_t counts) {
    if (obj.invoke == nullptr) return ZVTEE_EBADARG;
    return obj.invoke(obj.context, op, args, counts);
}

void zvtee_object_retain(zvtee_object obj) {
    if (obj.invoke) obj.invoke(obj.context, ZVTEE_OP_RETAIN, nullptr, 0);
}

void zvtee_object_release(zvtee_object obj) {
    if (obj.invoke) obj.invoke(obj.context, ZVTEE_OP_RELEASE, nullptr, 0);
}

int32_t zvtee_cb_register(zvtee_invoke_fn invoke, void *context, uint32_t owner, int32_t *handle) {
    if (invoke == nullptr || handle == nullptr) return ZVTEE_EBADARG;
    // The registry's reference is taken before the entry can be seen.
    const zvtee_object o{invoke, context};
    zvtee_object_retain(o);
    int32_t r = ZVTEE_OK;
    {
        zvrt::MutexGuard g(g_reg.mutex.get());
        uint32_t i = 0;
        while (i < ZVTEE_REGISTRY_SIZE && g_reg.entries[i].in_use) ++i;
        if (!g_reg.ready) {
            r = ZVTEE_EREGISTRY;
        } else if (i == ZVTEE_REGISTRY_SIZE) {
            r = ZVTEE_EFULL;
        } else {
            g_reg.entries[i] = Entry{o, true, owner};
            *handle = int32_t(i) + ZVTEE_HANDLE_BASE;
        }
    }
    if (r != ZVTEE_OK) zvtee_object_release(o);
    return r;
}

int32_t zvtee_cb_get_with_owner(int32_t handle, zvtee_object *out, uint32_t *owner) {
    if (out == nullptr) return ZVTEE_EBADARG;
    zvtee_object o{};
    {
        zvrt::MutexGuard g(g_reg.mutex.get());
        Entry *e = g_reg.ready ? entry(handle) : nullptr;
        if (e == nullptr) return ZVTEE_EHANDLE;
        o = e->obj;
        if (owner) *owner = e->owner;
        // Retained under the lock: a removal cannot release it first.
        zvtee_object_retain(o);
    }
    *out = o;
    return ZVTEE_OK;
}

int32_t zvtee_cb_get(int32_t handle, zvtee_object *out) {
    return zvtee_cb_get_with_owner(handle, out, nullptr);
}

int32_t zvtee_cb_remove(int32_t handle, uint32_t owner) {
    zvtee_object o{};
    {
        zvrt::MutexGuard g(g_reg.mutex.get());
        Entry *e = g_reg.ready ? entry(handle) : nullptr;
        if (e == nullptr || e->owner != owner) return 1;
        o = e->obj;
        *e = Entry{};
    }
    zvtee_object_release(o);
    return ZVTEE_OK;
}

void zvtee_callback_server_set(zvtee_callback_server server) {
    __atomic_store_n(&g_reg.server, server, __ATOMIC_RELEASE);
}

}  // extern "C"
