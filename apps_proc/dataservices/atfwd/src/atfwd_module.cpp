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
#include "txm_module.h"
#include "zvrt_mem.h"

namespace atfwd {

namespace {

// Texts a module may hand over: a ";"-list of 20 names of 20 characters, a
// response or URC text.
constexpr uint32_t kModuleTextMax = 2048;
// The callback object's word: one object serves the module's names.
constexpr uint32_t kCallbackObject = 0xA7F0A7F0u;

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

bool in_module(uint32_t va, uint32_t size) {
    return size != 0 && va >= g.module.data_start && va <= g.module.data_end &&
           size - 1 <= g.module.data_end - va;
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
    // buffer} in its memory and the memory's size.
    net_shm_region *r = module_region();
    const auto pair_va = uint32_t(uintptr_t(r != nullptr ? r->pool : nullptr));
    if (r == nullptr || pair_va == 0 || !in_module(pair_va, 8) || !in_module(pair_va, r->value)) {
        if (name != nullptr && strcmp(name, "SYS_UP") == 0)
            MSG_LOG(MSG_LVL_ERROR, "atfwd_notify_zvmi_service_up: invalid condition");
        else
            MSG_LOG(MSG_LVL_ERROR, "ATFWD: module has no usable AT-forwarding buffers; command not delivered");
        return;
    }
    // The buffers lie in the module's memory, but this task is not the
    // module's: nothing here reaches another module's memory, so the
    // command is not delivered and the time-out answers it.
    MSG_LOG(MSG_LVL_ERROR, "ATFWD: module buffers at 0x%x not reachable from the daemon", pair_va);
    (void)status;
    (void)params;
    (void)op;
    (void)last;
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
        txm_module_instance *m = txm_module_current();
        g.module = ModuleCallback{t, a2, m != nullptr ? m->data_start : 0, m != nullptr ? m->data_end : 0};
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
