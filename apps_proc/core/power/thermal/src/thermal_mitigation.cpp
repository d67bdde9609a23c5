// The mitigation back ends: votes on NPA resources for the CPU clock
// ceiling and the rail floors, and levels for the modem's mitigation
// devices. Each keeps its last request until its resource or connection
// exists.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "dcvs.h"
#include "npa.h"
#include "thermal_devices.h"
#include "zvmi_client.h"
#include "zvmi_service_ids.h"
#include "zvmi_service_objects.h"
#include "zvrt.h"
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

// "vdd_restriction" votes both active floors, and both rails themselves:
// a floor lifts a rail's votes, and a rail nobody else votes for (MX on
// this chip) would stay at 0 under a raised floor.
struct VddRestriction {
    zvrt::LazyMutex lock;
    bool ready;
    int32_t on;
    npa_client_handle cx;
    npa_client_handle mx;
    npa_client_handle rails[2];   // "/vdd/mx", "/vdd/cx" once they exist
};
VddRestriction g_vdd;
constexpr npa_resource_state kVddFloor = 256;
constexpr npa_resource_state kVddRailVote = 1;   // the lowest corner; the floor lifts it
const char *const kFloors[] = {"/vdd/mx/active_floor", "/vdd/cx/active_floor"};
const char *const kRails[] = {"/vdd/mx", "/vdd/cx"};
const char *const kRailClients[] = {"THERMAL_DEV_MX_RAIL", "THERMAL_DEV_CX_RAIL"};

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

// cpu_req_npa_avail_cb, mx_min_req_npa_avail_cb and cx_min_req_npa_avail_cb:
// one callback for the three back ends.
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

void rail_apply(npa_client_handle rail) {
    if (rail == nullptr) return;
    if (g_vdd.on) npa_issue_scalar_request(rail, kVddRailVote);
    else npa_cancel_request(rail);
}

// The floors first: the rails' votes then land on the raised floor.
void vdd_apply() {
    if (g_vdd.on) {
        npa_issue_scalar_request(g_vdd.cx, kVddFloor);
        npa_issue_scalar_request(g_vdd.mx, kVddFloor);
    } else {
        npa_cancel_request(g_vdd.cx);
        npa_cancel_request(g_vdd.mx);
    }
    for (npa_client_handle rail : g_vdd.rails) rail_apply(rail);
}

void vdd_rail_avail_cb(void *context, unsigned int, void *, unsigned int) {
    const auto k = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    zvrt::MutexGuard guard(g_vdd.lock.get());
    npa_client_handle rail = npa_create_sync_client(kRails[k], kRailClients[k], NPA_CLIENT_REQUIRED);
    if (rail == nullptr) {
        therm_log_print(0, 2, "%s: NPA client create error for %s", "vdd_rail_avail_cb", kRails[k]);
        return;
    }
    g_vdd.rails[k] = rail;
    // Before the floors exist a vote would raise nothing; vdd_apply makes it then.
    if (g_vdd.ready) rail_apply(rail);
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
constexpr uint32_t kServiceBit = 0x1, kStopBit = 0x2;
constexpr uint32_t kSendTimeoutMs = 2000;
struct TmdClient {
    const char *name;
    uint32_t instance;
    const char *thread_name;
    bool registers;   // its registration thread is started
    zvrt::LazyMutex lock;
    bool connected;
    TmdRow rows[6];
    uint32_t num_rows;
    // the registration thread and the client it opens
    zvmi_client_type handle;
    zvrt_signal signal;
    bool signal_ready;
    zvrt_thread thread;
    bool running, stop;
};
TmdClient g_modem{"MODEM", ZVMI_TMD_INSTANCE_MODEM, "mdmTMDZvmi", true, {}, false,
                  {{"pa", 3, false, 0},
                   {"cx_vdd_limit", 3, false, 0},
                   {"cpuv_restriction_cold", 1, false, 0},
                   {"cpr_cold", 3, false, 0},
                   {"modem", 3, false, 0},
                   {"modem_current", 3, false, 0}},
                  6, 0, {}, false, nullptr, false, false};
TmdClient g_adsp{"ADSP", ZVMI_TMD_INSTANCE_ADSP, "adspTMDZvmi", false, {}, false,
                 {{"cpuv_restriction_cold", 1, false, 0}}, 1, 0, {}, false, nullptr, false, false};
const zvmi_idl_service_object *g_tmd_svc;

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

// Message 0x21 for one row; 0 or the failure (transport or the service's).
int send_level(zvmi_client_type handle, const char *device, int32_t level) {
    uint8_t req[3 + 3 + ZVMI_TMD_ID_MAX];
    const size_t n = strnlen(device, ZVMI_TMD_ID_MAX);
    const uint16_t len = uint16_t(n + 2);
    req[0] = ZVMI_TMD_TLV_DEVICE_LEVEL;
    req[1] = uint8_t(len);
    req[2] = uint8_t(len >> 8);
    req[3] = uint8_t(n);
    memcpy(req + 4, device, n);
    req[4 + n] = uint8_t(level);
    uint8_t resp[16] = {};
    uint32_t got = 0;
    const zvmi_client_error e = zvmi_client_send_raw_msg_sync(handle, ZVMI_TMD_SET_LEVEL_REQ, req, uint32_t(4 + n + 1),
                                                              resp, sizeof resp, &got, kSendTimeoutMs);
    if (e != ZVMI_NO_ERR) return e;
    // The result item {u16 result, u16 error} leads the answer.
    if (got < 7 || resp[0] != 0x02) return -1;
    const uint16_t error = uint16_t(resp[5] | resp[6] << 8);
    return (resp[3] | resp[4] << 8) == 0 ? 0 : (error != 0 ? error : -1);
}

}  // namespace

// The answer to message 0x20 (result item, then the list item {u32 count;
// count x {u8 id length, id, u8 max level}}) against the rows' names: at
// most 32 entries are looked at, an id longer than 32 characters names no
// row, a cut-short item ends the reading.
extern "C" uint32_t tmd_match_device_list(const uint8_t *resp, uint32_t got, const char *const *names, uint32_t n,
                                          uint8_t *listed) {
    uint32_t matched = 0;
    for (uint32_t at = 0; at + 3 <= got;) {
        const uint8_t type = resp[at];
        const uint32_t len = resp[at + 1] | uint32_t(resp[at + 2]) << 8;
        const uint8_t *v = resp + at + 3;
        if (len > got - at - 3) break;
        at += 3 + len;
        if (type != ZVMI_TMD_TLV_DEVICE_LIST || len < 4) continue;
        const uint32_t count = v[0] | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
        uint32_t p = 4;
        for (uint32_t k = 0; k < count && k < ZVMI_TMD_DEVICES_MAX && p < len; ++k) {
            const uint32_t idn = v[p];
            if (p + 1 + idn + 1 > len) break;
            const char *id = reinterpret_cast<const char *>(v + p + 1);
            for (uint32_t i = 0; idn <= ZVMI_TMD_ID_MAX && i < n; ++i) {
                if (!listed[i] && strlen(names[i]) == idn && memcmp(names[i], id, idn) == 0) {
                    listed[i] = 1;
                    ++matched;
                }
            }
            p += 1 + idn + 1;
        }
    }
    return matched;
}

namespace {

struct Outcome {
    const char *device;
    const char *failure;
    const char *success;
};
constexpr Outcome kOutcomes[] = {
    {"pa", "Modem mitigation failed with %d for level %d", "ACTION: MODEM - Modem mitigation succeeded for level %d."},
    {"cx_vdd_limit", "Modem cx mitigation failed with %d for level %d",
     "ACTION: MODEM - Modem cx mitigation succeeded for level %d."},
    {"cpr_cold", "Cpr_cold mitigation failed with %d for level %d",
     "ACTION: CPR_COLD - Cpr_cold mitigation succeeded for level %d."},
    {"modem", "Modem proc mitigation failed with %d for level %d",
     "ACTION: MODEM_PROC - Modem proc succeeded for level %d."},
    {"modem_current", "Modem current mitigation failed with %d for level %d",
     "ACTION: MODEM_CURRENT - Modem current succeeded for level %d."},
};

// Sends a row's level on a connected client and logs the outcome.
void send_row(TmdClient &c, const char *device, int32_t level) {
    const int r = send_level(c.handle, device, level);
    if (strcmp(device, "cpuv_restriction_cold") == 0) {
        if (r != 0) therm_log_print(0, 4, "(%s) Vdd_restriction mitigation failed with %d for level %d", c.name, r, level);
        else therm_log_print(1, 2, "ACTION: %s - Vdd_restriction mitigation succeeded for level %d.", c.name, level);
        return;
    }
    for (const Outcome &o : kOutcomes) {
        if (strcmp(o.device, device) != 0) continue;
        if (r != 0) therm_log_print(0, 2, o.failure, r, level);
        else therm_log_print(1, 1, o.success, level);
    }
}

int tmd_request(TmdClient &c, const char *device, int32_t level) {
    const int32_t max = strcmp(device, "cpuv_restriction_cold") == 0 ? 1 : 3;
    if (level < 0) level = 0;
    if (level > max) level = max;
    zvrt::MutexGuard guard(c.lock.get());
    bool supported = false;
    for (uint32_t i = 0; i < c.num_rows; ++i) supported = supported || (strcmp(c.rows[i].device, device) == 0 && c.rows[i].supported);
    if (c.connected && supported) {
        send_row(c, device, level);
    } else if (c.connected) {
        therm_log_print(0, 3, "%s: %s not supported for clnt %s", "tmd_request", device, c.name);
    } else if (max == 1) {
        // Until the service is connected the level is kept and replayed
        // on connection.
        therm_log_print(1, 3, "%s: %s req level(%d) is recorded and waiting for completing ZVMI registration",
                        "tmd_request", c.name, level);
    } else {
        therm_log_print(1, 2, "%s: Requested level(%d) is recorded and waiting for completing ZVMI registration",
                        c.name, level);
    }
    set_req_lvl(c, device, level);
    return 0;
}

// Message 0x20: marks the rows the service lists. At most 32 entries are
// looked at; an id longer than 32 characters names no row. False on a
// failed exchange or when no row is listed.
bool verify_tmd_device(TmdClient &c, zvmi_client_type handle) {
    static uint8_t resp[7 + 3 + 4 + 40 * (2 + 255)];
    uint32_t got = 0;
    const zvmi_client_error e = zvmi_client_send_raw_msg_sync(handle, ZVMI_TMD_GET_DEVICE_LIST_REQ, nullptr, 0, resp,
                                                              sizeof resp, &got, kSendTimeoutMs);
    if (e != ZVMI_NO_ERR) {
        therm_log_print(0, 3, "%s: ZVMI send_msg_sync to %s failed with error %d", "verify_tmd_device", c.name, int(e));
        return false;
    }
    if (got > sizeof resp) got = sizeof resp;
    const char *names[6];
    uint8_t listed[6] = {};
    for (uint32_t i = 0; i < c.num_rows; ++i) names[i] = c.rows[i].device;
    const bool any = tmd_match_device_list(resp, got, names, c.num_rows, listed) != 0;
    zvrt::MutexGuard guard(c.lock.get());
    for (uint32_t i = 0; i < c.num_rows; ++i) c.rows[i].supported = listed[i] != 0;
    return any;
}

void start_registration(TmdClient &c);

void zvmi_clnt_error_cb(zvmi_client_type, zvmi_client_error error, void *data) {
    auto *c = static_cast<TmdClient *>(data);
    if (c == nullptr) {
        therm_log_print(0, 1, "%s: Invalid argument.", "zvmi_clnt_error_cb");
        return;
    }
    therm_log_print(0, 3, "%s: with error %d called for clnt %s", "zvmi_clnt_error_cb", int(error), c->name);
    {
        zvrt::MutexGuard guard(c->lock.get());
        c->connected = false;
        for (uint32_t i = 0; i < c->num_rows; ++i) c->rows[i].supported = false;
    }
    start_registration(*c);
}

// The registration thread: waits for the service instance, opens the
// client, checks the device list and replays the recorded levels.
void zvmi_register(void *arg) {
    TmdClient &c = *static_cast<TmdClient *>(arg);
    zvmi_client_type old = 0;
    {
        zvrt::MutexGuard guard(c.lock.get());
        old = c.handle;
        c.handle = 0;
    }
    if (old != 0) zvmi_client_release(old);
    zvmi_client_os_params os{};
    os.signal = &c.signal;
    os.reply_mask = kServiceBit;
    zvmi_client_type notifier = 0;
    zvmi_client_type handle = 0;
    if (zvmi_client_notifier_init(g_tmd_svc, &os, &notifier) != ZVMI_NO_ERR) {
        therm_log_print(0, 0, "zvmi: zvmi_client_notifier_init failed.");
    } else {
        // Until a client confirms a row: a service that is not there, or
        // that lists none of them, is tried again when it comes (back).
        for (;;) {
            zvmi_service_info info{};
            if (zvmi_client_get_service_instance(g_tmd_svc, c.instance, &info) == ZVMI_NO_ERR) {
                if (zvmi_client_init(&info, g_tmd_svc, nullptr, nullptr, nullptr, &handle) != ZVMI_NO_ERR) {
                    therm_log_print(0, 1, "%s thermal mitigation not available.", c.name);
                    handle = 0;
                } else if (!verify_tmd_device(c, handle)) {
                    zvmi_client_release(handle);
                    handle = 0;
                } else {
                    break;
                }
            }
            const uint32_t bits = zvrt_signal_wait(&c.signal, kServiceBit | kStopBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
            zvrt_signal_clear(&c.signal, kServiceBit);
            if ((bits & kStopBit) != 0) break;
        }
        zvmi_client_release(notifier);
    }
    if (handle != 0) {
        zvrt::MutexGuard guard(c.lock.get());
        c.handle = handle;
        c.connected = true;
        therm_log_print(1, 1, "%s thermal mitigation available.", c.name);
        for (uint32_t i = 0; i < c.num_rows; ++i) {
            const TmdRow &row = c.rows[i];
            if (!row.supported) {
                therm_log_print(1, 3, "%s: %s not supported for clnt %s", "zvmi_register", row.device, c.name);
                continue;
            }
            const int r = send_level(handle, row.device, row.level);
            if (r == 0)
                therm_log_print(1, 3, "ACTION: %s - Pending request: %s mitigation succeeded for level %d.", c.name,
                                row.device, row.level);
            else
                therm_log_print(0, 4, "(%s) %s mitigation failed with %d for level %d", c.name, row.device, r,
                                row.level);
        }
    }
    // The error callback is registered outside the client mutex: a server
    // already gone runs it at once.
    if (handle != 0) zvmi_client_register_error_cb(handle, zvmi_clnt_error_cb, &c);
    zvrt::MutexGuard guard(c.lock.get());
    c.running = false;
}

void start_registration(TmdClient &c) {
    zvrt::MutexGuard guard(c.lock.get());
    if (!c.registers || c.running || c.stop || g_tmd_svc == nullptr) return;
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, c.thread_name);
    zvrt_thread_attr_set_stack_size(&attr, 4096);
    const int32_t prio = zvrt_thread_get_priority(zvrt_thread_get_id());
    if (prio >= 0) zvrt_thread_attr_set_priority(&attr, static_cast<uint16_t>(prio));
    c.running = zvrt_thread_create(&c.thread, &attr, zvmi_register, &c) == 0;
}

}  // namespace

// The thermal targets are numbered as the chip families are indexed.
extern "C" int therm_get_target(void) { return int(dcvs_get_chip_family_index()); }

int vdd_restriction_request(int32_t value) {
    zvrt::MutexGuard guard(g_vdd.lock.get());
    g_vdd.on = value > 0 ? 1 : 0;
    // vdd_restrict_zvmi_request: the level to both modem clients.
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
        g_vdd.rails[0] = g_vdd.rails[1] = nullptr;
    }
    // vdd_rstr_init: the restriction's state and its wait for the rails.
    log_device("vdd_restriction", 0);
    npa_resources_available(kFloors, 2, vdd_rstr_npa_avail_cb, nullptr);
    for (uintptr_t k = 0; k < 2; ++k)
        npa_resource_available_cb(kRails[k], vdd_rail_avail_cb, reinterpret_cast<void *>(k));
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
    for (npa_client_handle &rail : g_vdd.rails) {
        if (rail != nullptr) npa_destroy_client(rail);
        rail = nullptr;
    }
    g_vdd.ready = false;
}

int tmd_client_init(void) {
    for (TmdClient *c : {&g_modem, &g_adsp}) {
        zvrt::MutexGuard guard(c->lock.get());
        c->connected = false;
        c->stop = false;
        for (uint32_t i = 0; i < c->num_rows; ++i) c->rows[i] = TmdRow{c->rows[i].device, c->rows[i].max, false, 0};
        if (!c->signal_ready) c->signal_ready = zvrt_signal_init_default(&c->signal) == 0;
    }
    g_tmd_svc = tmd_get_service_object(ZVMI_TMD_IDL_MAJOR, ZVMI_TMD_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION);
    if (g_tmd_svc == nullptr) {
        therm_log_print(0, 0, "zvmi: tmd_get_service_object failed.");
        return -1;
    }
    start_registration(g_modem);
    return 0;
}

void tmd_client_release(void) {
    for (TmdClient *c : {&g_modem, &g_adsp}) {
        zvmi_client_type handle = 0;
        {
            zvrt::MutexGuard guard(c->lock.get());
            c->stop = true;
            if (c->signal_ready) zvrt_signal_set(&c->signal, kStopBit);
        }
        // The thread ends once its wait or its exchange is over.
        for (;;) {
            {
                zvrt::MutexGuard guard(c->lock.get());
                if (!c->running) {
                    handle = c->handle;
                    c->handle = 0;
                    c->connected = false;
                    break;
                }
            }
            zvrt_thread_sleep_ticks(1);
        }
        if (handle != 0 && zvmi_client_release(handle) != ZVMI_NO_ERR)
            therm_log_print(0, 0, c == &g_modem ? "zvmi: zvmi_client_release modem clnt failed."
                                                : "zvmi: zvmi_client_release adsp clnt failed.");
        zvrt::MutexGuard guard(c->lock.get());
        if (c->signal_ready) zvrt_signal_clear(&c->signal, kStopBit);
    }
}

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
        c->handle = 0;
        c->signal_ready = false;
        c->running = c->stop = false;
        for (uint32_t i = 0; i < c->num_rows; ++i) {
            c->rows[i].supported = false;
            c->rows[i].level = 0;
        }
    }
}
