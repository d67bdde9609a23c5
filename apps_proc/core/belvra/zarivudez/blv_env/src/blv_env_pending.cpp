// PENDING: the device application's firmware environment is not built yet;
// this keeps the variables in RAM for the running image (they do not
// survive a reset of the process) and caches the selections on first read.
// Tests (inside their chip) forget them and simulate a reset through blv_env_pending_testing.h.
// The environment's own component replaces this file.
#include "fw_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "blv_env_pending_testing.h"
#include "zvrt_guard.h"

namespace {

struct EnvState {
    zvrt::LazyMutex lock;
    std::map<std::string, std::string> vars;
    int boot_select = -1;    // -1: not read since the last start
    int modem_select = -1;
};

EnvState &env() {
    static EnvState s;
    return s;
}

int selection(const char *name, int &cache) {
    if (cache < 0) {
        char v[8];
        cache = fw_getenv(name, v, sizeof v) == 0 && strcmp(v, "1") == 0 ? 1 : 0;
    }
    return cache;
}

}  // namespace

extern "C" {

int fw_getenv(const char *name, char *out, size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (name == nullptr) return -1;
    EnvState &s = env();
    zvrt::MutexGuard held(s.lock.get());
    auto it = s.vars.find(name);
    if (it == s.vars.end()) return -1;
    if (out != nullptr && size > 0) snprintf(out, size, "%s", it->second.c_str());
    return 0;
}

int fw_getenv_int(const char *name, int def) {
    char v[24];
    if (fw_getenv(name, v, sizeof v) != 0 || v[0] == '\0') return def;
    char *end = nullptr;
    const long n = strtol(v, &end, 10);
    return *end == '\0' ? int(n) : def;
}

int fw_setenv(const char *name, const char *value) {
    if (name == nullptr || name[0] == '\0') return -1;
    EnvState &s = env();
    zvrt::MutexGuard held(s.lock.get());
    if (value == nullptr) s.vars.erase(name);
    else s.vars[name] = value;
    return 0;
}

int fw_setenv_int(const char *name, int value) {
    char v[16];
    snprintf(v, sizeof v, "%d", value);
    return fw_setenv(name, v);
}

int blv_boot_select_get(void) { return selection("boot_select", env().boot_select); }
int blv_modem_select_get(void) { return selection("modem_select", env().modem_select); }

int blv_image_upgrading_pending(void) {
    char v[40];
    return fw_getenv("image_upgrading", v, sizeof v) == 0 && v[0] != '\0' ? 1 : 0;
}

}  // extern "C"

void blv_env_pending_forget() {
    EnvState &s = env();
    {
        zvrt::MutexGuard held(s.lock.get());
        s.vars.clear();
    }
    // The mutex belongs to this chip's kernel; the next chip makes its own.
    zvrt_mutex_destroy(&s.lock.mutex);
    s.lock.ready = false;
    blv_env_pending_reboot();
}

void blv_env_pending_reboot() {
    env().boot_select = -1;
    env().modem_select = -1;
}
