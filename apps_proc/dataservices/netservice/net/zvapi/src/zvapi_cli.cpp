// Console applications: the registered groups in one list sorted by id,
// under one mutex that is also held while an application's callback runs.
#include "zvapi_cli.h"

#include <stdlib.h>

#include "msg.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

struct CliApp {
    CliApp *next;
    uint16_t id;
    zvapi_CLI_App_CB cb;
    const zvcli_command_group *group;
    zvcli_group_handle handle;
    void *user;
};

CliApp *g_apps;
uint16_t g_next_id;
zvrt::LazyMutex g_lock;

void cli_app_insert(CliApp *app) {
    CliApp **p = &g_apps;
    while (*p != nullptr && (*p)->id < app->id) p = &(*p)->next;
    app->next = *p;
    *p = app;
}

CliApp *cli_app_find_handle(zvcli_group_handle handle) {
    for (CliApp *a = g_apps; a != nullptr; a = a->next)
        if (a->handle == handle) return a;
    return nullptr;
}

void cli_app_remove(CliApp *app) {
    for (CliApp **p = &g_apps; *p != nullptr; p = &(*p)->next)
        if (*p == app) {
            *p = app->next;
            return;
        }
}

}  // namespace

// cli_app_register
extern "C" int32_t zvapi_CLI_Register_App(zvcli_group_handle *handle, void *user, const zvcli_command_group *group,
                                          zvapi_CLI_App_CB cb) {
    if (handle == nullptr || group == nullptr || cb == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, " Invalid input parameters - handle [0x%x], app_cb[0x%x], cmd_grp[0x%x]\n",
                uint32_t(uintptr_t(handle)), uint32_t(uintptr_t(cb)), uint32_t(uintptr_t(group)));
        return -2;
    }
    zvcli_group_handle h = zvcli_group_add(nullptr, group);
    if (h == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "App registration with ZVCLI failed.");
        return -1;
    }
    auto *app = static_cast<CliApp *>(calloc(1, sizeof(CliApp)));
    if (app == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Resource allocation failure\n");
        zvcli_group_remove(h);
        return -3;
    }
    app->cb = cb;
    app->group = group;
    app->handle = h;
    app->user = user;
    {
        zvrt::MutexGuard held(g_lock.get());
        app->id = g_next_id++;
        cli_app_insert(app);
    }
    *handle = h;
    MSG_LOG(MSG_LVL_HIGH, "Successfully registered the application and allocated handle[0x%x]\n",
            uint32_t(uintptr_t(h)));
    return 0;
}

// cli_app_unregister
extern "C" int32_t zvapi_CLI_Deregister_App(zvcli_group_handle handle) {
    if (handle == nullptr) {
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
        zvcli_group_remove(handle);
        cli_app_remove(app);
    }
    free(app);
    return 0;
}

// cli_app_forward
extern "C" int32_t zvapi_CLI_Dispatch_Command(zvcli_group_handle handle, const zvapi_CLI_Command *cmd) {
    if (handle == nullptr || cmd == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid input parameters ");
        return -2;
    }
    zvrt::MutexGuard held(g_lock.get());
    CliApp *app = cli_app_find_handle(handle);
    if (app == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Command handle entry not found");
        return -7;
    }
    return app->cb != nullptr ? app->cb(handle, cmd, app->user) : -1;
}
