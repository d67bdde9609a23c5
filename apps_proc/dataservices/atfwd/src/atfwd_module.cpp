// Module services 66327 to 66331 and the callbacks of a module's names.
//
// What a module names (its list, its response text) is copied in with the
// memory layer's user-access checks while its request runs. A forwarded
// command for the module is placed only in the buffers its pool record
// names, and only when they lie in the module's own memory; otherwise the
// module gets nothing and the response time-out answers the command.
#include <string.h>

#include "atfwd_internal.h"
#include "memheap.h"
#include "net_utils.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

namespace atfwd {

namespace {

// Texts a module may hand over: a ";"-list of 20 names of 20 characters, a
// response or URC text.
constexpr uint32_t kModuleTextMax = 2048;
// The callback object's word: one object serves the module's names.
constexpr uint32_t kCallbackObject = 0xA7F0A7F0u;
// The name buffer of a module's pair: a name and its NUL; the parameter
// buffer takes the rest of the memory its record gives.
constexpr uint32_t kModuleNameBuffer = ZVMI_ATFWD_NAME_MAX + 1;

// A copy of the NUL-terminated text at the module's address; null when it
// is not wholly in the module's memory or longer than the limit.
char *copy_in(uint32_t va) {
    if (va == 0) return nullptr;
    auto *out = static_cast<char *>(sys_malloc(kModuleTextMax + 1));
    if (out == nullptr) return nullptr;
    for (uint32_t i = 0; i <= kModuleTextMax; ++i) {
        if (i == kModuleTextMax || zvrt_copy_from_user(&out[i], 1, va + i, 1) != 0) {
            sys_free(out);
            return nullptr;
        }
        if (out[i] == '\0') return out;
    }
    return out;
}

// The module's AT-forwarding record, looked up afresh.
net_shm_region *module_region() {
    if (g.module.object == nullptr) return nullptr;
    return net_shm_region_find(g.module.module_cb, ATFWD_SHM_APP_TYPE);
}

// The module's callback object stands in the names' list as their callback;
// it is never called as one (call_back tells it by its value).
atfwd_cmd_cb as_cb(zvrt_callback_trampoline t) { return reinterpret_cast<atfwd_cmd_cb>(reinterpret_cast<void (*)()>(t)); }

// Where this task reaches [va, va + size) of the registered module's
// memory: null unless the range lies wholly in it (the same checks as the
// user copies of its own requests) and the module is still there.
uint8_t *module_host(uint32_t va, uint32_t size) {
    return static_cast<uint8_t *>(zvrt_space_range_host(&g.module.space, va, size));
}

// The texts of a call into the module's buffers: false (nothing written)
// when either does not fit its buffer or a buffer is not the module's.
bool fill_buffers(const net_shm_region &r, const char *name, const char *params, uint32_t *name_va,
                  uint32_t *params_va) {
    const uint32_t pair_va = r.module_pool;
    const uint8_t *pair = pair_va != 0 ? module_host(pair_va, 8) : nullptr;
    if (pair == nullptr || r.value <= kModuleNameBuffer) return false;
    uint32_t words[2];
    memcpy(words, pair, sizeof words);
    const uint32_t params_size = r.value - kModuleNameBuffer;
    uint8_t *name_buf = module_host(words[0], kModuleNameBuffer);
    uint8_t *params_buf = module_host(words[1], params_size);
    if (name_buf == nullptr || params_buf == nullptr) return false;
    const size_t name_len = name != nullptr ? strlen(name) + 1 : 0;
    size_t params_len = 0;
    if (params != nullptr) {
        while (params[params_len] != '\0') params_len += strlen(params + params_len) + 1;
        ++params_len;   // the empty string that ends the list
    }
    if (name_len > kModuleNameBuffer || params_len > params_size) return false;
    if (name != nullptr) memcpy(name_buf, name, name_len);
    if (params != nullptr) memcpy(params_buf, params, params_len);
    *name_va = name != nullptr ? words[0] : 0;
    *params_va = params != nullptr ? words[1] : 0;
    return true;
}

}  // namespace

bool module_small() {
    net_shm_region *r = module_region();
    return r != nullptr && r->value < kModuleExtMin;
}

void call_back(atfwd_cmd_cb cb, int status, const char *name, const char *params, int op, int last) {
    if (cb == nullptr) return;
    if (g.module.object == nullptr || cb != as_cb(g.module.object)) {
        cb(status, name, params, op, last);
        return;
    }
    // The module's callback: its pool record names {name buffer, parameter
    // buffer} in its memory and the memory's size; the texts go there and
    // the module's function gets their addresses, in its own thread.
    net_shm_region *r = module_region();
    uint32_t name_va = 0, params_va = 0;
    const zvrt_callback_trampoline t = g.module.object;
    if (r == nullptr || zvrt_callback_pending(t) < 0 || !fill_buffers(*r, name, params, &name_va, &params_va)) {
        if (name != nullptr && strcmp(name, "SYS_UP") == 0)
            MSG_LOG(MSG_LVL_ERROR, "atfwd_notify_zvmi_service_up: invalid condition");
        else
            MSG_LOG(MSG_LVL_ERROR, "ATFWD: module has no usable AT-forwarding buffers; not delivered");
        return;
    }
    t(uint32_t(status), name_va, params_va, uint32_t(op), uint32_t(last), 0, 0, 0);
}

int32_t module_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case ATFWD_MODULE_FIRST_ID: {
        zvrt_callback_trampoline t = nullptr;
        if (a2 == 0 ||
            zvrt_zvapi_callback_configure(ATFWD_MODULE_CALLBACK_ID, kCallbackObject, 0, 0, a2, &t, 0) != 0 ||
            t == nullptr)
            return -1;
        zvrt_user_space space{};
        zvrt_caller_user_space(&space);
        g.module = ModuleCallback{t, a2, space};
        char *names = copy_in(a1);
        const int rc = names != nullptr ? atfwd_reg_cmds(names, as_cb(t)) : ATFWD_BAD_ARGUMENT;
        sys_free(names);
        return rc;
    }
    case ATFWD_MODULE_FIRST_ID + 1: {
        char *names = copy_in(a1);
        const int rc = atfwd_dereg_cmds(names);
        sys_free(names);
        return rc;
    }
    case ATFWD_MODULE_FIRST_ID + 2: {
        char *name = copy_in(a1);
        char *text = a2 != 0 ? copy_in(a2) : nullptr;
        const int rc = a2 != 0 && text == nullptr ? ATFWD_BAD_ARGUMENT : atfwd_send_resp(name, text, int(a3));
        sys_free(name);
        sys_free(text);
        return rc;
    }
    case ATFWD_MODULE_FIRST_ID + 3: {
        char *name = copy_in(a1);
        char *text = copy_in(a2);
        const int rc = atfwd_send_urc(name, text);
        sys_free(name);
        sys_free(text);
        return rc;
    }
    default: return -1;
    }
}

}  // namespace atfwd

extern "C" int32_t atfwd_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                         uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                                         uint32_t a7, uint32_t a8, uint32_t a9) {
    return atfwd::module_dispatch(id, word0, word1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}
