// Console applications: the registered groups in one list sorted by id,
// under one mutex that is also held while an image application's callback
// runs. Each registration is named by a 32-bit handle of this registry, so a
// handle a caller or a module passes is only ever looked up, never followed.
//
// A user module's group is copied into the kernel when it registers (the
// interpreter never reads module memory, nor calls module code); the
// commands of its own rows come back here through the interpreter's module
// path and reach the module's callback on its callback thread, with the
// request laid out in the memory the module recorded under the handle.
#include "zvapi_cli.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msg.h"
#include "net_utils.h"
#include "zvapi_module_mem.h"
#include "zvrt.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem_caller.h"

namespace {

constexpr uint32_t kHandleTag = 0x434C0000u;   // a handle is the tag and the record's id
constexpr uint32_t kCallbackKind = 119;
constexpr uint32_t kAnswered = 1u;
constexpr xo_ticks kRecheck = 1920000;   // 100 ms of the 19.2 MHz counter

// A module's group as it lies in module memory: 32-bit addresses.
struct ModuleGroupDesc {
    uint32_t name, row_count, rows;
};
struct ModuleRowDesc {
    uint32_t handler, run_in_thread, name, usage, description, abort_handler;
};
// The request and its parameters as the module reads them.
struct ModuleRequest {
    uint8_t row;
    uint8_t pad[3];
    uint32_t count;
    uint32_t params;
};
struct ModuleParameter {
    uint32_t text;
    int32_t value;
    uint32_t value_valid;
};
static_assert(sizeof(ModuleRequest) == 12 && sizeof(ModuleParameter) == 12);

constexpr uint32_t kRowsMax = 64;
constexpr uint32_t kNameMax = 63;
constexpr uint32_t kUsageMax = 511;
constexpr uint32_t kDescriptionMax = 255;

// The kernel's copy of a module's group and how to reach the module.
struct ModuleGroup {
    std::deque<std::string> texts;   // stable storage of every text below
    std::vector<zvcli_command_row> rows;
    zvcli_command_group group{};
    zvrt_callback_trampoline entry = nullptr;
    zvrt_user_space owner{};
    uint32_t object = 0;   // the callback object's word
    uint32_t value = 0;   // the module value handed back with every command
};

struct CliApp {
    uint16_t id;
    uint32_t handle;
    zvcli_group_handle node;
    cli_app_cb cb;
    const zvcli_command_group *group;
    void *user;
    std::shared_ptr<ModuleGroup> module;   // null for an image application
};

std::vector<CliApp *> g_apps;   // id order
uint16_t g_next_id;
zvrt::LazyMutex g_lock;

// One module command at a time: the module's answer comes back through one
// completion.
zvrt::LazyMutex g_forward_lock;
zvrt_signal g_answer_signal;
bool g_answer_ready;
uint32_t g_answer;

// The list's operations; their callers hold g_lock.
CliApp *cli_app_find_handle(uint32_t handle) {
    for (CliApp *a : g_apps)
        if (a->handle == handle) return a;
    return nullptr;
}

CliApp *cli_app_find_node(zvcli_group_handle node) {
    for (CliApp *a : g_apps)
        if (a->node == node) return a;
    return nullptr;
}

CliApp *cli_app_find_id(uint16_t id) {
    for (CliApp *a : g_apps)
        if (a->id == id) return a;
    return nullptr;
}

// The next id not in use, the record in id order.
void cli_app_insert(CliApp *app) {
    while (cli_app_find_id(g_next_id) != nullptr) ++g_next_id;
    app->id = g_next_id++;
    app->handle = kHandleTag | app->id;
    auto at = g_apps.begin();
    while (at != g_apps.end() && (*at)->id < app->id) ++at;
    g_apps.insert(at, app);
}

void cli_app_remove(CliApp *app) {
    for (auto it = g_apps.begin(); it != g_apps.end(); ++it)
        if (*it == app) {
            g_apps.erase(it);
            return;
        }
}

bool same_space(const zvrt_user_space &a, const zvrt_user_space &b) {
    return a.asid == b.asid && a.data_start == b.data_start;
}

void forward_answered(uint32_t value) {
    g_answer = value;
    zvrt_signal_set(&g_answer_signal, kAnswered);
}

// Places the request and its parameters one after the other from the start
// of the module's memory for the group (the module has answered the
// command before, so it is free again).
class ModulePlacer {
public:
    ModulePlacer(const zvrt_user_space &owner, uint32_t area, uint32_t size) : owner_(owner), area_(area), size_(size) {}
    // The module address of len bytes and their host view; 0 when they do
    // not fit.
    uint32_t take(uint64_t wanted, uint8_t **host) {
        if (wanted == 0 || wanted > size_) return 0;
        const uint32_t len = (uint32_t(wanted) + 3u) & ~3u;
        if (len > size_ || used_ > size_ - len) return 0;
        *host = static_cast<uint8_t *>(zvrt_space_range_host(&owner_, area_ + used_, len));
        if (*host == nullptr) return 0;
        const uint32_t va = area_ + used_;
        used_ += len;
        return va;
    }

private:
    zvrt_user_space owner_;
    uint32_t area_, size_, used_ = 0;
};

// The module's command: its request placed in the module's memory, its
// callback called on the module's callback thread and its answer awaited
// (or -1 once the module can no longer answer).
int32_t forward_to_module(uint32_t handle, const ModuleGroup &m, const zvcli_command_request &request) {
    zvrt::MutexGuard one_at_a_time(g_forward_lock.get());
    const net_shm_region *region = net_shm_region_find(handle, CLI_APP_SHM_TYPE);
    if (region == nullptr || region->module_pool == 0) {
        zvcli_printf(nullptr, "User pool pointer not found\n");
        return -1;
    }
    ModulePlacer place(m.owner, region->module_pool, region->value);
    uint8_t *host = nullptr;
    uint32_t params_va = 0;
    if (request.count > 0) {
        params_va = place.take(uint64_t(request.count) * sizeof(ModuleParameter), &host);
        if (params_va == 0) {
            zvcli_printf(nullptr, "Error in memory allocation.\n");
            return -1;
        }
        auto *params = host;
        for (uint32_t i = 0; i < request.count; ++i) {
            const zvcli_parameter &p = request.params[i];
            const char *text = p.text != nullptr ? p.text : "";
            const uint32_t len = uint32_t(strlen(text)) + 1;
            uint8_t *text_host = nullptr;
            const uint32_t text_va = place.take(len, &text_host);
            if (text_va == 0) {
                zvcli_printf(nullptr, "Error in memory allocation.\n");
                return -1;
            }
            memcpy(text_host, text, len);
            const ModuleParameter mp = {text_va, p.value, p.value_valid};
            memcpy(params + i * sizeof mp, &mp, sizeof mp);
        }
    }
    const uint32_t request_va = place.take(sizeof(ModuleRequest), &host);
    if (request_va == 0) {
        zvcli_printf(nullptr, "Memory allocation failure\n");
        return -1;
    }
    const ModuleRequest mr = {request.row, {0, 0, 0}, request.count, params_va};
    memcpy(host, &mr, sizeof mr);

    if (!g_answer_ready) g_answer_ready = zvrt_signal_init_default(&g_answer_signal) == 0;
    if (!g_answer_ready || m.entry == nullptr) return -1;
    zvrt_signal_clear(&g_answer_signal, kAnswered);
    m.entry(handle, request_va, m.value, 0, 0, 0, 0, 0);
    for (;;) {
        uint32_t bits = 0;
        const zvrt_result r = zvrt_signal_wait_timed(&g_answer_signal, kAnswered,
                                                     ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK, &bits,
                                                     kRecheck);
        if (r == 0 && (bits & kAnswered) != 0) return int32_t(g_answer);
        // The callback object released meanwhile (the group unregistered,
        // the module gone): no answer will come. An answered call may still
        // be on its way to the completion, so only a missing object ends
        // the wait.
        if (zvrt_callback_pending(m.entry) < 0) {
            if (zvrt_signal_get(&g_answer_signal) & kAnswered) return int32_t(g_answer);
            return -1;
        }
    }
}

// The interpreter's module path: a command of a module's group's own rows
// goes to the module as a request; the low 8 bits of its answer are the
// command's result.
int32_t module_path(zvcli_group_handle top, int32_t number, const zvcli_command_row *, uint32_t count,
                    zvcli_parameter *params) {
    uint32_t handle = 0;
    std::shared_ptr<ModuleGroup> module;
    {
        zvrt::MutexGuard held(g_lock.get());
        const CliApp *app = cli_app_find_node(top);
        if (app == nullptr || app->module == nullptr) return 0;
        handle = app->handle;
        module = app->module;
    }
    const int32_t row = number - 3;
    if (row < 1 || uint32_t(row) > module->rows.size()) return 1;
    const zvcli_command_request request = {uint8_t(row), count, count > 0 ? params : nullptr};
    const int32_t result = cli_app_forward(handle, &request) & 0xFF;
    // The kernel's copy of the row lives as long as this reference, even
    // when the module unregistered meanwhile.
    if (result == 2) zvcli_print_usage(number, &module->rows[uint32_t(row) - 1]);
    return 1;
}

// A module's row never runs in the kernel: its commands take the module
// path, which is there as long as a module's group is.
int32_t module_row_in_kernel(uint32_t, zvcli_parameter *) { return 1; }

int32_t register_app(uint32_t *handle, void *user, const zvcli_command_group *group, cli_app_cb cb,
                     std::shared_ptr<ModuleGroup> module) {
    if (handle == nullptr || group == nullptr || (cb == nullptr && module == nullptr)) {
        MSG_LOG(MSG_LVL_ERROR, " Invalid input parameters - handle [0x%x], app_cb[0x%x], cmd_grp[0x%x]\n",
                uint32_t(uintptr_t(handle)), uint32_t(uintptr_t(cb)), uint32_t(uintptr_t(group)));
        return -2;
    }
    zvcli_module_path_set(module_path);
    zvcli_group_handle node = zvcli_group_add(nullptr, group);
    if (node == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "App registration with ZVCLI failed.");
        return -1;
    }
    auto *app = new (std::nothrow) CliApp{0, 0, node, cb, group, user, std::move(module)};
    if (app == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Resource allocation failure\n");
        zvcli_group_remove(node);
        return -3;
    }
    uint32_t h = 0;
    {
        zvrt::MutexGuard held(g_lock.get());
        cli_app_insert(app);
        h = app->handle;
    }
    *handle = h;
    MSG_LOG(MSG_LVL_HIGH, "Successfully registered the application and allocated handle[0x%x]\n", h);
    return 0;
}

// ---- module calls ------------------------------------------------------------------------------

bool text_copy(ModuleGroup &m, uint32_t va, uint32_t max, const char **out) {
    std::string text;
    if (va == 0) {
        *out = "";
        return true;
    }
    if (!zvapi_mod::text_in(va, max, &text)) return false;
    m.texts.push_back(std::move(text));
    *out = m.texts.back().c_str();
    return true;
}

// The module's group copied in: its name, rows and texts; false when any of
// it lies outside the module's memory or is too long.
bool copy_group(uint32_t group_va, ModuleGroup &m) {
    ModuleGroupDesc desc{};
    if (!zvapi_mod::read(group_va, &desc) || desc.row_count > kRowsMax) return false;
    const char *name = nullptr;
    if (desc.name == 0 || !text_copy(m, desc.name, kNameMax, &name) || *name == '\0') return false;
    m.rows.resize(desc.row_count);
    for (uint32_t i = 0; i < desc.row_count; ++i) {
        ModuleRowDesc r{};
        if (!zvapi_mod::read(desc.rows + i * uint32_t(sizeof r), &r) || r.name == 0) return false;
        zvcli_command_row &row = m.rows[i];
        row.handler = module_row_in_kernel;
        row.run_in_thread = 0;   // forwarded inline: a command thread has no module path
        row.abort_handler = nullptr;
        if (!text_copy(m, r.name, kNameMax, &row.name) || !text_copy(m, r.usage, kUsageMax, &row.usage) ||
            !text_copy(m, r.description, kDescriptionMax, &row.description))
            return false;
    }
    m.group = zvcli_command_group{name, desc.row_count, desc.row_count > 0 ? m.rows.data() : nullptr};
    return true;
}

int32_t module_register(uint32_t handle_va, uint32_t value, uint32_t group_va, uint32_t callback) {
    if (handle_va == 0 || group_va == 0 || callback == 0) {
        MSG_LOG(MSG_LVL_ERROR, " Invalid input parameters - handle [0x%x], app_cb[0x%x], cmd_grp[0x%x]\n", handle_va,
                callback, group_va);
        return -2;
    }
    if (!zvapi_mod::in_module(handle_va, sizeof(uint32_t))) return -1;
    auto module = std::make_shared<ModuleGroup>();
    module->value = value;
    if (zvrt_caller_user_space(&module->owner) != 1 || !copy_group(group_va, *module)) return -1;
    // The callback object is the module's for this group; its object word
    // is made unique before the handle is known.
    static uint32_t s_object;
    module->object = __atomic_add_fetch(&s_object, 1, __ATOMIC_RELAXED);
    if (zvrt_zvapi_callback_configure(kCallbackKind, module->object, 0, 0, callback, &module->entry,
                                      zvrt_callback_completion_token(forward_answered)) != 0 ||
        module->entry == nullptr)
        return -1;
    uint32_t h = 0;
    const int32_t rc = register_app(&h, nullptr, &module->group, nullptr, module);
    if (rc == 0 && !zvapi_mod::write(handle_va, h)) {
        cli_app_unregister(h);
        return -1;
    }
    return rc;
}

int32_t module_unregister(uint32_t handle) {
    zvrt_user_space me{};
    if (handle == 0) return cli_app_unregister(0);
    if (zvrt_caller_user_space(&me) != 1) return -7;
    uint32_t object = 0;
    {
        // A module reaches only the groups it registered.
        zvrt::MutexGuard held(g_lock.get());
        const CliApp *app = cli_app_find_handle(handle);
        if (app == nullptr || app->module == nullptr || !same_space(app->module->owner, me)) {
            MSG_LOG(MSG_LVL_ERROR, "Command handle entry not found");
            return -7;
        }
        object = app->module->object;
    }
    const int32_t rc = cli_app_unregister(handle);
    if (rc == 0) {
        // The group's callback object goes back to the module's slots.
        uintptr_t pair[2] = {0, 0};
        zvrt_callback_object_set(kCallbackKind, object, ZVRT_CALLBACK_KIND_ZVCB, 0, pair);
    }
    return rc;
}

}  // namespace

extern "C" int32_t cli_app_register(uint32_t *handle, void *user, const zvcli_command_group *group, cli_app_cb cb) {
    if (cb == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, " Invalid input parameters - handle [0x%x], app_cb[0x%x], cmd_grp[0x%x]\n",
                uint32_t(uintptr_t(handle)), 0u, uint32_t(uintptr_t(group)));
        return -2;
    }
    return register_app(handle, user, group, cb, nullptr);
}

extern "C" int32_t cli_app_unregister(uint32_t handle) {
    if (handle == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid input parameters - handle [0x%x]\n", 0u);
        return -2;
    }
    CliApp *app = nullptr;
    {
        zvrt::MutexGuard held(g_lock.get());
        app = cli_app_find_handle(handle);
        if (app == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "Command handle entry not found");
            return -7;
        }
        zvcli_group_remove(app->node);
        cli_app_remove(app);
    }
    if (app->module != nullptr) net_shm_region_del(net_shm_list_get(), handle, CLI_APP_SHM_TYPE);
    delete app;
    return 0;
}

extern "C" int32_t cli_app_forward(uint32_t handle, const zvcli_command_request *request) {
    if (handle == 0 || request == nullptr || (request->count > 0 && request->params == nullptr)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid input parameters ");
        return -2;
    }
    std::shared_ptr<ModuleGroup> module;
    {
        zvrt::MutexGuard held(g_lock.get());
        const CliApp *app = cli_app_find_handle(handle);
        if (app == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "Command handle entry not found");
            return -7;
        }
        if (app->module == nullptr) return app->cb != nullptr ? app->cb(handle, request, app->user) : -1;
        module = app->module;
    }
    // A module answers on its own thread, which may call in here meanwhile:
    // the list's lock is not held while it runs.
    return forward_to_module(handle, *module, *request);
}

extern "C" int32_t cli_app_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                           uint32_t) {
    switch (id) {
    case CLI_APP_MODULE_FIRST_ID: return module_register(word0, word1, a0, a1);
    case CLI_APP_MODULE_FIRST_ID + 1: return module_unregister(word0);
    default: return -1;
    }
}

// Tests: every registration forgotten with the chip it ran on.
extern "C" void cli_app_testing_reset(void) {
    zvrt::MutexGuard held(g_lock.get());
    for (CliApp *a : g_apps) delete a;
    g_apps.clear();
    g_next_id = 0;
}
