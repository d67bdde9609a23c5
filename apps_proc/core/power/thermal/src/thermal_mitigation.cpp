// The mitigation back ends: votes on NPA resources for the CPU clock
// ceiling and the rail floors, and levels for the modem's mitigation
// devices. Each keeps its last request until its resource or connection
// exists.
#include <string.h>

#include <initializer_list>

#include "chipinfo.h"
#include "dal.h"
#include "npa.h"
#include "thermal_devices.h"
#include "zvrt_guard.h"

namespace {

// One NPA back end: a client made once its resource exists.
struct NpaBackEnd {
    const char *device;
    const char *resource;
    const char *client_name;
    uint32_t client_type;
    npa_resource_state on_value;
    zvrt::LazyMutex lock;
    bool enabled;   // this target has the back end
    bool ready;
    int32_t value;
    npa_client_handle client;
};

NpaBackEnd g_mx{"mx_min_request", "/vdd/mx", "THERM_MX_MIN_DEV_MGR", NPA_CLIENT_REQUIRED, 2, {}, false, false, 0, nullptr};
NpaBackEnd g_cx{"cx_min_request", "/vdd/cx", "THERM_CX_MIN_DEV_MGR", NPA_CLIENT_REQUIRED, 2, {}, false, false, 0, nullptr};
NpaBackEnd g_cpu{"cpu", "/clk/cpu", "THERM_CPU_FREQ_DEV_MGR", NPA_CLIENT_LIMIT_MAX, 0, {}, false, false, 0, nullptr};

// "vdd_restriction" votes both active floors.
struct VddRestriction {
    zvrt::LazyMutex lock;
    bool ready;
    int32_t on;
    npa_client_handle cx;
    npa_client_handle mx;
};
VddRestriction g_vdd;
constexpr npa_resource_state kVddFloor = 256;
const char *const kFloors[] = {"/vdd/mx/active_floor", "/vdd/cx/active_floor"};

void log_device(const char *name, int32_t value) { therm_log_print(3, 2, "Device ( %s:%d )", name, value); }

// Applies the back end's value: on/off floors, or the CPU's ceiling.
void apply(NpaBackEnd &b) {
    if (b.client_type == NPA_CLIENT_LIMIT_MAX) {
        if (b.value != 0) npa_issue_limit_max_request(b.client, static_cast<npa_resource_state>(b.value));
        else npa_complete_request(b.client);
        return;
    }
    if (b.value > 0) npa_issue_scalar_request(b.client, b.on_value);
    else npa_cancel_request(b.client);
}

void npa_avail(void *context, unsigned int, void *, unsigned int) {
    auto &b = *static_cast<NpaBackEnd *>(context);
    zvrt::MutexGuard guard(b.lock.get());
    b.client = npa_create_sync_client(b.resource, b.client_name, b.client_type);
    if (b.client == nullptr) {
        therm_log_print(0, 2, "%s: NPA client create error for %s", b.device, b.resource);
        return;
    }
    // A request recorded before the resource existed.
    if (b.value != 0 && !(b.client_type == NPA_CLIENT_LIMIT_MAX && b.value == THERM_OP_VALUE_MAX)) apply(b);
    b.ready = true;
}

int npa_request(NpaBackEnd &b, int32_t value, const char *action) {
    if (!b.enabled) return -1;
    zvrt::MutexGuard guard(b.lock.get());
    b.value = value;
    int r = -1;
    if (b.ready) {
        apply(b);
        if (action != nullptr) therm_log_print(1, 1, "%s - Setting to %d", action, value > 0 ? 1 : 0);
        r = 0;
    }
    if (b.client_type == NPA_CLIENT_LIMIT_MAX) therm_log_print(3, 1, "Device (cpu_request: %d )", value);
    else log_device(b.device, value > 0 ? 1 : 0);
    return r;
}

void vdd_apply() {
    if (g_vdd.on) {
        npa_issue_scalar_request(g_vdd.cx, kVddFloor);
        npa_issue_scalar_request(g_vdd.mx, kVddFloor);
    } else {
        npa_cancel_request(g_vdd.cx);
        npa_cancel_request(g_vdd.mx);
    }
}

void vdd_rstr_npa_avail_cb(void *, unsigned int, void *, unsigned int) {
    zvrt::MutexGuard guard(g_vdd.lock.get());
    g_vdd.cx = npa_create_sync_client("/vdd/cx/active_floor", "THERMAL_DEV_CX_MGR", NPA_CLIENT_REQUIRED);
    g_vdd.mx = npa_create_sync_client("/vdd/mx/active_floor", "THERMAL_DEV_MX_MGR", NPA_CLIENT_REQUIRED);
    if (g_vdd.cx == nullptr || g_vdd.mx == nullptr) {
        therm_log_print(0, 2, "%s: NPA client create error for %s", "vdd_rstr_npa_avail_cb",
                        g_vdd.cx == nullptr ? "/vdd/cx/active_floor" : "/vdd/mx/active_floor");
        return;
    }
    vdd_apply();
    g_vdd.ready = true;
}

// The modem's mitigation rows of one client of the service.
struct TmdRow {
    const char *device;
    int32_t max;
    bool supported;
    int32_t level;
};
struct TmdClient {
    const char *name;
    zvrt::LazyMutex lock;
    bool connected;
    TmdRow rows[6];
    uint32_t num_rows;
};
TmdClient g_modem{"MODEM",
                  {},
                  false,
                  {{"pa", 3, false, 0},
                   {"cx_vdd_limit", 3, false, 0},
                   {"cpuv_restriction_cold", 1, false, 0},
                   {"cpr_cold", 3, false, 0},
                   {"modem", 3, false, 0},
                   {"modem_current", 3, false, 0}},
                  6};
TmdClient g_adsp{"ADSP", {}, false, {{"cpuv_restriction_cold", 1, false, 0}}, 1};

int set_req_lvl(TmdClient &c, const char *device, int32_t level) {
    for (uint32_t i = 0; i < c.num_rows; ++i) {
        if (strcmp(c.rows[i].device, device) == 0) {
            c.rows[i].level = level;
            return 0;
        }
    }
    therm_log_print(0, 2, "%s: Invalid device %s", "set_req_lvl", device);
    return -1;
}

int tmd_request(TmdClient &c, const char *device, int32_t level) {
    const int32_t max = strcmp(device, "cpuv_restriction_cold") == 0 ? 1 : 3;
    if (level < 0) level = 0;
    if (level > max) level = max;
    zvrt::MutexGuard guard(c.lock.get());
    // Until the service is connected the level is kept and replayed on
    // connection.
    if (max == 1)
        therm_log_print(1, 3, "%s: %s req level(%d) is recorded and waiting for completing ZVMI registration",
                        "tmd_request", c.name, level);
    else
        therm_log_print(1, 2, "%s: Requested level(%d) is recorded and waiting for completing ZVMI registration",
                        c.name, level);
    set_req_lvl(c, device, level);
    return 0;
}

}  // namespace

extern "C" int therm_get_target(void) {
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS || h == nullptr) return 0;
    uint32_t family = 0;
    const dal_result r = chipinfo_get_chip_family(h, &family);
    dal_device_detach(h);
    if (r != DAL_SUCCESS) return 0;
    struct Row {
        uint32_t chip;
        int target;
    };
    constexpr Row kTargets[] = {{35, 1}, {45, 2}, {54, 3}, {65, 4}, {66, 5}, {99, 6}};
    for (const Row &row : kTargets)
        if (row.chip == family) return row.target;
    return 0;
}

int vdd_restriction_request(int32_t value) {
    zvrt::MutexGuard guard(g_vdd.lock.get());
    g_vdd.on = value > 0 ? 1 : 0;
    tmd_request(g_modem, "cpuv_restriction_cold", g_vdd.on);
    tmd_request(g_adsp, "cpuv_restriction_cold", g_vdd.on);
    int r = -1;
    if (g_vdd.ready) {
        vdd_apply();
        therm_log_print(1, 1, "ACTION: VDD_RESTRICTION - Setting to %d", g_vdd.on);
        r = 0;
    }
    log_device("vdd_restriction", g_vdd.on);
    return r;
}

int mx_min_request(int32_t value) { return npa_request(g_mx, value > 0, "ACTION: MX_MIN_REQUEST"); }
int cx_min_request(int32_t value) { return npa_request(g_cx, value > 0, "ACTION: CX_MIN_REQUEST"); }

int cpu_ceiling_request(int32_t value) {
    // The ceiling is off at the device's maximum: the limit-max request is
    // completed rather than left at an unreachable value.
    return npa_request(g_cpu, value == THERM_OP_VALUE_MAX ? 0 : value, nullptr);
}

int modem_request(int32_t level) { return tmd_request(g_modem, "pa", level); }
int modem_cx_request(int32_t level) { return tmd_request(g_modem, "cx_vdd_limit", level); }
int modem_proc_request(int32_t level) { return tmd_request(g_modem, "modem", level); }
int modem_proc_current_request(int32_t level) { return tmd_request(g_modem, "modem_current", level); }
int cpr_cold_zvmi_request(int32_t level) { return tmd_request(g_modem, "cpr_cold", level); }

void therm_npa_init(int target) {
    {
        zvrt::MutexGuard guard(g_vdd.lock.get());
        g_vdd.ready = false;
        g_vdd.on = 0;
        g_vdd.cx = g_vdd.mx = nullptr;
    }
    log_device("vdd_restriction", 0);
    npa_resources_available(kFloors, 2, vdd_rstr_npa_avail_cb, nullptr);
    g_mx.enabled = target >= 2 && target <= 6;
    g_cx.enabled = target == 4;
    g_cpu.enabled = true;
    for (NpaBackEnd *b : {&g_mx, &g_cx, &g_cpu}) {
        b->ready = false;
        b->value = 0;
        b->client = nullptr;
        if (!b->enabled) continue;
        if (b == &g_cpu) therm_log_print(3, 1, "Device (cpu_request_init:%d )", 0);
        else log_device(b->device, 0);
        npa_resource_available_cb(b->resource, npa_avail, b);
    }
}

void therm_npa_release(void) {
    for (NpaBackEnd *b : {&g_mx, &g_cx, &g_cpu}) {
        zvrt::MutexGuard guard(b->lock.get());
        if (b->client != nullptr) npa_destroy_client(b->client);
        b->client = nullptr;
        b->ready = false;
    }
    zvrt::MutexGuard guard(g_vdd.lock.get());
    if (g_vdd.cx != nullptr) npa_destroy_client(g_vdd.cx);
    if (g_vdd.mx != nullptr) npa_destroy_client(g_vdd.mx);
    g_vdd.cx = g_vdd.mx = nullptr;
    g_vdd.ready = false;
}

int tmd_client_init(void) {
    for (TmdClient *c : {&g_modem, &g_adsp}) {
        zvrt::MutexGuard guard(c->lock.get());
        c->connected = false;
        for (uint32_t i = 0; i < c->num_rows; ++i) c->rows[i] = TmdRow{c->rows[i].device, c->rows[i].max, false, 0};
    }
    return 0;
}

void tmd_client_release(void) {}

uint32_t tmd_rows(TmdRowView *out, uint32_t max) {
    uint32_t n = 0;
    for (TmdClient *c : {&g_modem, &g_adsp}) {
        zvrt::MutexGuard guard(c->lock.get());
        for (uint32_t i = 0; i < c->num_rows && n < max; ++i)
            out[n++] = TmdRowView{c->name, c->rows[i].device, c->rows[i].supported ? 1 : 0, c->rows[i].level};
    }
    return n;
}

extern "C" void therm_mitigation_forget(void) {
    for (NpaBackEnd *b : {&g_mx, &g_cx, &g_cpu}) {
        b->lock = zvrt::LazyMutex{};
        b->ready = false;
        b->enabled = false;
        b->value = 0;
        b->client = nullptr;
    }
    g_vdd = VddRestriction{};
    for (TmdClient *c : {&g_modem, &g_adsp}) {
        c->lock = zvrt::LazyMutex{};
        c->connected = false;
        for (uint32_t i = 0; i < c->num_rows; ++i) {
            c->rows[i].supported = false;
            c->rows[i].level = 0;
        }
    }
}
