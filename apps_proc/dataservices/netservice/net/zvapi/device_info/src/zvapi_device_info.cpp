// Device information: reads over the modem's helper clients, settings,
// client handles of both generations and their change notifications.
#include "zvapi_device_info.h"

#include <stdlib.h>
#include <string.h>

#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "msg.h"
#include "net_utils.h"
#include "rcinit.h"
#include "ssl_tzcrypto_services.h"
#include "sys_m.h"
#include "zvapi_dispatch.h"
#include "zvrt.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem_caller.h"

namespace {

constexpr int32_t kOk = 0, kError = -1, kInvalid = -2, kNoMemory = -3, kNoSlot = -4, kNotRegistered = -7,
                  kNotInit = -13;
constexpr uint32_t kMax = ZVAPI_DEVICE_INFO_CLIENTS_MAX;

// A module's callback: its callback object, the word it gets back and the
// module's memory as it was when it registered; records reach it in the
// memory it registered under the handle (module pool list, type 8).
struct ModuleCallback {
    zvrt_callback_trampoline object;
    uint32_t user;
    zvrt_user_space space;
    uint32_t next_slot;
};

struct Client {
    zvapi_Device_Info_Hndl_t handle;
    zvapi_Device_Info_Cb2_t cb;
    bool by_module;           // made by a module: only that module reaches it
    zvrt_user_space owner;
    ModuleCallback module;    // object null: none
};

struct DeviceInfoState {
    zvrt::LazyMutex mu;
    bool ready;
    bool init1;
    zvapi_Device_Info_Cb_t cb1[kMax];
    Client *clients[kMax];
    uint32_t count;
    uint32_t next_handle;
};
DeviceInfoState g;

bool has_callback(uint8_t id) {
    switch (id) {
        case ZVAPI_DEVICE_INFO_4G_SIG_STRENGTH_E: case ZVAPI_DEVICE_INFO_MCC_E: case ZVAPI_DEVICE_INFO_MNC_E:
        case ZVAPI_DEVICE_INFO_CELL_ID_E: case ZVAPI_DEVICE_INFO_NETWORK_IND_E: case ZVAPI_DEVICE_INFO_ROAMING_E:
        case ZVAPI_DEVICE_INFO_NETWORK_BEARER_E: case ZVAPI_DEVICE_INFO_LINK_QUALITY_E:
        case ZVAPI_DEVICE_INFO_TX_BYTES_E: case ZVAPI_DEVICE_INFO_RX_BYTES_E: case 39:
        case ZVAPI_DEVICE_INFO_LTE_OP_MODE_E: return true;
        default: return false;
    }
}

Client *find_locked(zvapi_Device_Info_Hndl_t h) {
    for (Client *c : g.clients)
        if (c != nullptr && c->handle == h) return c;
    return nullptr;
}

// A fresh handle, non-zero and unique among the clients: from the secure
// world's generator, else the next of a counter.
zvapi_Device_Info_Hndl_t fresh_handle_locked() {
    for (;;) {
        uint32_t h = 0;
        if (ssl_tz_get_prng_data(sizeof h, reinterpret_cast<uint8_t *>(&h)) != 0) h = ++g.next_handle;
        if (h != 0 && find_locked(h) == nullptr) return h;
    }
}

// ---- reads ----

using TextFn = char *(*)(void);
using NamedTextFn = char *(*)(const char *);
using IntFn = int (*)(void);
using NamedIntFn = int (*)(const char *);

// What answers an id: one of the four kinds of helper, its item name, the
// label of its log line.
struct Source {
    uint8_t id;
    TextFn text;
    NamedTextFn named_text;
    IntFn integer;
    NamedIntFn named_int;
    const char *name;
    const char *label;
};

// A timer of the PSM parameters, -1 when the modem gives none.
template <uint8_t iotapp_psm_params::*valid, uint32_t iotapp_psm_params::*field>
int psm_timer() {
    iotapp_psm_params *p = get_psm_params();
    const int v = p != nullptr && p->*valid != 0 ? int(p->*field) : -1;
    free(p);
    return v;
}

// One field of the application-priority record, -1 when there is none.
template <uint32_t iotapp_app_priority::*field>
int priority_field() {
    iotapp_app_priority *p = get_app_priority();
    if (p == nullptr) return -1;
    const int v = int(p->*field);
    free(p);
    return v;
}

int network_time_zone() { return zvmi_nas_get_network_time(nullptr); }

const Source kSources[] = {
    {0, get_device_modem_build_id, nullptr, nullptr, nullptr, nullptr, "Build id: %s\n"},
    {1, get_device_serial_number, nullptr, nullptr, nullptr, nullptr, "IMEI: %s\n"},
    {2, get_imsi_frm_physical_slot, nullptr, nullptr, nullptr, nullptr, "IMSI: %s\n"},
    {3, get_device_sw_version, nullptr, nullptr, nullptr, nullptr, "OS version: %s\n"},
    {4, get_device_manufacturer, nullptr, nullptr, nullptr, nullptr, "Manufacturer: %s\n"},
    {5, get_device_model_number, nullptr, nullptr, nullptr, nullptr, "Device Model id: %s\n"},
    {8, nullptr, nullptr, network_time_zone, nullptr, nullptr, "Time zone: %d\n"},
    {9, get_iccid_frm_physical_slot, nullptr, nullptr, nullptr, nullptr, "ICCID: %s\n"},
    {10, nullptr, nullptr, nullptr, nas_get_signal_strength, "4G Signal Strength", "4G sig strength: %d\n"},
    {11, nullptr, nullptr, nullptr, nas_get_ue_info, "Base Station ID", "Base station id: %d\n"},
    {12, nullptr, get_mcc_mnc_info, nullptr, nullptr, "MCC", "MCC: %s\n"},
    {13, nullptr, get_mcc_mnc_info, nullptr, nullptr, "MNC", "MNC: %s\n"},
    {14, nullptr, nullptr, iotapp_zvmi_get_service_status, nullptr, nullptr, "Network service state: %d\n"},
    {15, get_msisdn_frm_uim, nullptr, nullptr, nullptr, nullptr, "MDN: %s\n"},
    {16, nullptr, nullptr, nullptr, nas_get_ue_info, "TAC", "TAC: %d\n"},
    {17, nullptr, nullptr, nullptr, nas_get_ue_info, "Base Station ID", "Cell id: %d\n"},
    {18, nullptr, nullptr, nullptr, iotapp_zvmi_get_cell_loc_info, "RCCS", "RRC state: %d\n"},
    {19, nullptr, nullptr, nullptr, iotapp_zvmi_get_cell_loc_info, "EMMS", "EMM state: %d\n"},
    {21, nullptr, nullptr, nullptr, iotapp_zvmi_get_cell_loc_info, "SERVING_PCI", "SERVING_PCI: %d\n"},
    {22, nullptr, nullptr, nullptr, nas_get_signal_strength, "RSRQ", "RSRQ: %d\n"},
    {23, nullptr, nullptr, nullptr, iotapp_zvmi_get_cell_loc_info, "SERVING_EARFCN", "SERVING_EARFCN: %d\n"},
    {29, nullptr, nullptr, iotapp_zvmi_get_service_status, nullptr, nullptr, "Network indication: %d\n"},
    {30, nullptr, nullptr, nullptr, nas_get_ue_info, "RoamStatus", "Roaming status: %d\n"},
    {34, nullptr, nullptr, iotapp_zvmi_uim_get_sim_state, nullptr, nullptr, "Sim state: %d\n"},
    {35, nullptr, nullptr, iotapp_zvmi_dsd_get_bearer, nullptr, nullptr, "Network bearer: %d\n"},
    {47, nullptr, nullptr, psm_timer<&iotapp_psm_params::periodic_timer_valid, &iotapp_psm_params::periodic_timer>,
     nullptr, nullptr, "PSM timer: %d\n"},
    {48, nullptr, nullptr, psm_timer<&iotapp_psm_params::active_timer_valid, &iotapp_psm_params::active_timer>,
     nullptr, nullptr, "Active timer: %d\n"},
    {49, nullptr, nullptr, zvmi_nas_get_lte_op_mode, nullptr, nullptr, "LTE op mode: %d\n"},
    {50, nullptr, nullptr, nullptr, nas_get_ue_info, "LAC", "LAC: %d\n"},
    {52, nullptr, nullptr, priority_field<&iotapp_app_priority::priority>, nullptr, nullptr, "App priority: %d\n"},
    {53, nullptr, nullptr, priority_field<&iotapp_app_priority::loaded_state>, nullptr, nullptr, "Loaded tech: %d\n"},
};

// Ids the interface answers whose sources are not in this system yet
// (battery, power-on time, chip id): they fail as a failing source.
bool known_without_source(uint8_t id) {
    static constexpr uint8_t kIds[] = {6, 7, 31, 32};
    for (uint8_t k : kIds)
        if (k == id) return true;
    return false;
}

int32_t device_info_get(uint8_t id, zvapi_Device_Info_t *info) {
    memset(&info->u, 0, sizeof info->u);
    info->id = id;
    if (id >= 40 && id <= 44) {
        // The system-selection preferences: a list of values.
        static const char *const kLabels[] = {"Ciot LTE Mode preference: %d\n", "LTE M1 band preference: %d\n",
                                              "LTE NB1 band preference: %d\n", "Mode preference: %d\n"};
        iotapp_sys_sel_pref *p = zvmi_nas_get_sys_sel_pref(id);
        if (p == nullptr) return kError;
        const uint32_t n = p->count < ZVAPI_DEVICE_INFO_LIST_MAX ? p->count : ZVAPI_DEVICE_INFO_LIST_MAX;
        info->type = ZVAPI_DEVICE_INFO_TYPE_LIST;
        memcpy(info->u.valuelist.buf, p->value, n * sizeof p->value[0]);
        info->u.valuelist.len = n;
        free(p);
        for (uint32_t i = 0; i < n; ++i) {
            if (id == 44) IOTAPP_LOG(MSG_LVL_HIGH, "RAT acq order[%d]: %d\n", int(i), int(info->u.valuelist.buf[i]));
            else IOTAPP_LOG(MSG_LVL_HIGH, kLabels[id - 40], int(info->u.valuelist.buf[i]));
        }
        return kOk;
    }
    const Source *s = nullptr;
    for (const Source &k : kSources)
        if (k.id == id) s = &k;
    if (s == nullptr) return known_without_source(id) ? kError : kInvalid;
    if (s->text != nullptr || s->named_text != nullptr) {
        char *t = s->text != nullptr ? s->text() : s->named_text(s->name);
        if (t == nullptr) return kError;
        const size_t n = strnlen(t, ZVAPI_DEVICE_INFO_TEXT_MAX - 1);
        info->type = ZVAPI_DEVICE_INFO_TYPE_TEXT;
        memcpy(info->u.valuebuf.buf, t, n);
        info->u.valuebuf.buf[n] = '\0';
        info->u.valuebuf.len = uint32_t(n);
        IOTAPP_LOG(MSG_LVL_HIGH, s->label, info->u.valuebuf.buf);
        free(t);
        return kOk;
    }
    const int v = s->integer != nullptr ? s->integer() : s->named_int(s->name);
    // -1 is every integer helper's failure; a service state is 0 or 1.
    if (v == -1 || ((id == 14 || id == 29) && v != 0 && v != 1)) return kError;
    info->type = ZVAPI_DEVICE_INFO_TYPE_INTEGER;
    const int64_t wide = v;
    info->u.valueint.low = uint32_t(wide);
    info->u.valueint.high = uint32_t(uint64_t(wide) >> 32);
    IOTAPP_LOG(MSG_LVL_HIGH, s->label, v);
    return kOk;
}

int32_t device_info_set(uint8_t id, uint32_t len, const void *value) {
    if (value == nullptr) return kError;
    switch (id) {
        case 51: {
            if (len < sizeof(uint32_t)) return kInvalid;
            uint32_t p;
            memcpy(&p, value, sizeof p);
            if (set_app_priority(int(p > 1 ? 2 : p)) != 0) {
                IOTAPP_LOG(MSG_LVL_ERROR, "device_info_set_priority: Failed to set app priority");
                return kError;
            }
            return kOk;
        }
        case 49: case 50: return kOk;
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: {
            // len bytes of 32-bit values.
            uint32_t values[ZVAPI_DEVICE_INFO_LIST_MAX] = {};
            const uint32_t count = len / sizeof(uint32_t);
            if (count > ZVAPI_DEVICE_INFO_LIST_MAX || (count == 0 && id < 45)) return kError;
            memcpy(values, value, count * sizeof(uint32_t));
            return zvmi_nas_set_sys_sel_pref(id, values, count) == 0 ? kOk : kError;
        }
        case 47: case 48: {
            // PSM on, with only the given timer.
            if (len < sizeof(uint32_t)) return kInvalid;
            uint32_t t;
            memcpy(&t, value, sizeof t);
            iotapp_psm_params p{};
            p.psm_enabled_valid = 1;
            p.psm_enabled = 1;
            if (id == 48) {
                p.active_timer_valid = 1;
                p.active_timer = t;
            } else {
                p.periodic_timer_valid = 1;
                p.periodic_timer = t;
            }
            return set_psm_params(&p) == 0 ? kOk : kError;
        }
        default: return kInvalid;
    }
}

// ---- notifications ----

constexpr uint8_t kPoolType = 8;
constexpr uint32_t kRecord = sizeof(zvapi_Device_Info_t);

// A record for a module client: written into the memory the module
// registered under its handle, in the next of the record slots that memory
// holds, and handed to its callback thread as (handle, record, user word).
// A slot is written again only once the module has taken the callbacks
// before it; false (the round ends) when the memory is missing or full.
bool notify_module(zvapi_Device_Info_Hndl_t h, const ModuleCallback &m, const zvapi_Device_Info_t &rec) {
    const net_shm_region *r = net_shm_region_find(h, kPoolType);
    const uint32_t area = r != nullptr ? r->module_pool : 0;
    const uint32_t slots = r != nullptr ? r->value / kRecord : 0;
    auto *host = area != 0 && slots != 0
                     ? static_cast<uint8_t *>(zvrt_space_range_host(&m.space, area, slots * kRecord))
                     : nullptr;
    if (host == nullptr) {
        IOTAPP_LOG(MSG_LVL_ERROR, "ZVAPI_DEVICE_INFO : User space pool pointer is invalid \n");
        return false;
    }
    const int32_t pending = zvrt_callback_pending(m.object);
    if (pending < 0 || uint32_t(pending) >= slots) {
        IOTAPP_LOG(MSG_LVL_ERROR, "ZVAPI_DEVICE_INFO : User space memory allocation failure \n");
        return false;
    }
    const uint32_t at = (m.next_slot % slots) * kRecord;
    memcpy(host + at, &rec, kRecord);
    m.object(h, area + at, m.user, 0, 0, 0, 0, 0);
    return true;
}

// The network indication (id 29) as an integer record.
zvapi_Device_Info_t network_indication(int32_t value) {
    zvapi_Device_Info_t rec{};
    rec.id = ZVAPI_DEVICE_INFO_NETWORK_IND_E;
    rec.type = 0;
    const int64_t wide = value;
    rec.u.valueint.low = uint32_t(wide);
    rec.u.valueint.high = uint32_t(uint64_t(wide) >> 32);
    return rec;
}

// First generation: each registered function gets a fresh copy, freed
// after the call.
void notify_first(const zvapi_Device_Info_t &rec) {
    zvapi_Device_Info_Cb_t first[kMax];
    {
        zvrt::MutexGuard lock(g.mu.get());
        memcpy(first, g.cb1, sizeof first);
    }
    for (zvapi_Device_Info_Cb_t cb : first) {
        if (cb == nullptr) continue;
        auto *copy = static_cast<zvapi_Device_Info_t *>(malloc(sizeof rec));
        if (copy == nullptr) return;
        *copy = rec;
        cb(copy);
        free(copy);
    }
}

// Second generation: each client with a callback, the lock released around
// each call (a callback may call back in); a user module's copy lands in its
// own pool.
void notify_second(const zvapi_Device_Info_t &rec) {
    for (uint32_t i = 0; i < kMax; ++i) {
        zvapi_Device_Info_Hndl_t h;
        zvapi_Device_Info_Cb2_t cb;
        ModuleCallback module;
        {
            zvrt::MutexGuard lock(g.mu.get());
            Client *c = g.clients[i];
            if (c == nullptr || (c->cb == nullptr && c->module.object == nullptr)) continue;
            h = c->handle;
            cb = c->cb;
            module = c->module;
            if (module.object != nullptr) ++c->module.next_slot;
        }
        if (module.object != nullptr) {
            if (!notify_module(h, module, rec)) return;
            continue;
        }
        auto *copy = static_cast<zvapi_Device_Info_t *>(malloc(sizeof rec));
        if (copy == nullptr) {
            IOTAPP_LOG(MSG_LVL_ERROR, "ZVAPI_LWM2M_LOG : kernel space memory allocation failure \n");
            return;
        }
        *copy = rec;
        cb(h, copy);
        free(copy);
    }
}

}  // namespace

extern "C" {

int32_t zvapi_Device_Info_Init2(zvapi_Device_Info_Hndl_t *handle) {
    if (handle == nullptr) return kInvalid;
    zvrt::MutexGuard lock(g.mu.get());
    if (!g.ready) return kNotInit;
    for (Client *&slot : g.clients) {
        if (slot != nullptr) continue;
        auto *c = static_cast<Client *>(calloc(1, sizeof(Client)));
        if (c == nullptr) return kNoMemory;
        c->handle = fresh_handle_locked();
        slot = c;
        ++g.count;
        *handle = c->handle;
        return kOk;
    }
    return kNoSlot;
}

int32_t zvapi_Device_Info_Get2(zvapi_Device_Info_Hndl_t handle, uint8_t id, zvapi_Device_Info_t *info) {
    {
        zvrt::MutexGuard lock(g.mu.get());
        if (g.count == 0) {
            IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Get2 : Not initialized \n");
            return kNotInit;
        }
        if (info == nullptr) {
            IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Get2 : Invalid param \n");
            return kInvalid;
        }
        if (find_locked(handle) == nullptr) {
            IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Get2 : Invalid device info hndl\n");
            return kNotRegistered;
        }
    }
    // The modem is asked without the lock: other clients go on meanwhile.
    return device_info_get(id, info);
}

int32_t zvapi_Device_Info_Set(zvapi_Device_Info_Hndl_t handle, uint8_t id, uint32_t len, const void *value) {
    {
        zvrt::MutexGuard lock(g.mu.get());
        if (g.count == 0) {
            IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Set : Not initialized \n");
            return kNotInit;
        }
        if (find_locked(handle) == nullptr) {
            IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Set : Invalid device info hndl\n");
            return kNotRegistered;
        }
    }
    return device_info_set(id, len, value);
}

int32_t zvapi_Device_Info_Set_Callback2(zvapi_Device_Info_Hndl_t handle, uint8_t id, zvapi_Device_Info_Cb2_t cb) {
    if (cb == nullptr) {
        IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Set_Callback2 : Invalid param \n");
        return kInvalid;
    }
    zvrt::MutexGuard lock(g.mu.get());
    Client *c = find_locked(handle);
    if (c == nullptr) {
        IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Get2 : Invalid device info hndl\n");
        return kNotRegistered;
    }
    if (has_callback(id)) c->cb = cb;
    return kOk;
}

int32_t zvapi_Device_Info_Release2(zvapi_Device_Info_Hndl_t handle) {
    zvrt::MutexGuard lock(g.mu.get());
    for (Client *&slot : g.clients) {
        if (slot == nullptr || slot->handle != handle) continue;
        free(slot);
        slot = nullptr;
        --g.count;
        return kOk;
    }
    IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Release2 : Invalid hndl \n");
    return kNotRegistered;
}

int32_t zvapi_Device_Info_Reset2(zvapi_Device_Info_Hndl_t handle) {
    {
        zvrt::MutexGuard lock(g.mu.get());
        if (find_locked(handle) == nullptr) {
            IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Release2 : Invalid hndl \n");
            return kNotRegistered;
        }
    }
    sys_m_request_restart();
    return kOk;
}

int32_t zvapi_Device_Info_Init(void) {
    zvrt::MutexGuard lock(g.mu.get());
    if (!g.ready) return kNotInit;
    g.init1 = true;
    return kOk;
}

int32_t zvapi_Device_Info_Release(void) {
    zvrt::MutexGuard lock(g.mu.get());
    g.init1 = false;
    return kOk;
}

int32_t zvapi_Device_Info_Get(uint8_t id, zvapi_Device_Info_t *info) {
    {
        zvrt::MutexGuard lock(g.mu.get());
        if (!g.init1 || info == nullptr) return kError;
    }
    return device_info_get(id, info);
}

// A first-generation callback into a free slot: a callback already there
// is not added twice; -1 when every slot is taken. Called with the lock.
static int32_t device_info_cb_add(zvapi_Device_Info_Cb_t cb) {
    for (zvapi_Device_Info_Cb_t c : g.cb1)
        if (c == cb) return kOk;
    for (zvapi_Device_Info_Cb_t &c : g.cb1) {
        if (c != nullptr) continue;
        c = cb;
        return kOk;
    }
    return kError;
}

int32_t zvapi_Device_Info_Set_Callback(uint8_t id, zvapi_Device_Info_Cb_t cb) {
    if (!has_callback(id) || cb == nullptr) return kOk;
    zvrt::MutexGuard lock(g.mu.get());
    return device_info_cb_add(cb);
}

int32_t zvapi_Device_Info_Reset(void) {
    sys_m_request_restart();
    return kOk;
}

void device_info_notify_value(int32_t value) { notify_first(network_indication(value)); }

void device_info_notify_value2(int32_t value) { notify_second(network_indication(value)); }

void device_info_notify_record(const zvapi_Device_Info_t *info) {
    if (info != nullptr) notify_first(*info);
}

void device_info_notify_record2(const zvapi_Device_Info_t *info) {
    if (info != nullptr) notify_second(*info);
}

void device_info_post_text(uint8_t id, const char *text) {
    if (text == nullptr) return;
    zvapi_Device_Info_t rec{};
    rec.id = id;
    rec.type = ZVAPI_DEVICE_INFO_TYPE_TEXT;
    // A notification's text takes at most 16 bytes, and says so.
    constexpr uint32_t kNotifyText = 16;
    strncpy(rec.u.valuebuf.buf, text, kNotifyText - 1);
    rec.u.valuebuf.len = kNotifyText;
    notify_first(rec);
    notify_second(rec);
}

void init_device_info_services_task(uint32_t) {
    rcinit_task_handshake();
    iotapp_zvmi_set_info_post(device_info_post_text);
    iotapp_zvmi_nas_init();
    iotapp_zvmi_dms_init();
    iotapp_zvmi_uim_init();
    iotapp_zvmi_dsd_init();
    iotapp_zvmi_wds_init();
    {
        zvrt::MutexGuard lock(g.mu.get());
        g.ready = true;
    }
    // Its work is done; a start-up task that returns counts as one that
    // failed, so it stays, waiting for nothing.
    zvrt_signal idle;
    zvrt_signal_init_default(&idle);
    for (;;) zvrt_signal_wait(&idle, 1u, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

}  // extern "C"

// ---- module calls 66348..66357 ----
//
// Every module pointer is checked with its length against the calling
// module's memory before anything is read or written there (else -1); a
// module reaches only the clients it made.

namespace {

constexpr uint32_t kModuleFirst = 66348, kModuleIds = 10;
constexpr uint32_t kCallbackKind = 84;
constexpr uint32_t kSetValueMax = 64;

void no_callback(zvapi_Device_Info_Hndl_t, const zvapi_Device_Info_t *) {}

bool in_module(uint32_t va, uint32_t len) { return va != 0 && zvrt_user_range_host(va, len) != nullptr; }

bool same_space(const zvrt_user_space &a, const zvrt_user_space &b) {
    return a.asid == b.asid && a.data_start == b.data_start;
}

// The caller may use the client of h: its own, or any for the image.
bool caller_may_use(zvapi_Device_Info_Hndl_t h) {
    zvrt_user_space me{};
    const bool module = zvrt_caller_user_space(&me) == 1;
    zvrt::MutexGuard lock(g.mu.get());
    const Client *c = find_locked(h);
    if (c == nullptr) return true;   // the call itself answers an unknown handle
    return module ? c->by_module && same_space(c->owner, me) : !c->by_module;
}

int32_t module_init(uint32_t out_va) {
    if (!in_module(out_va, sizeof(zvapi_Device_Info_Hndl_t))) return kError;
    zvapi_Device_Info_Hndl_t h = 0;
    const int32_t rc = zvapi_Device_Info_Init2(&h);
    if (rc != kOk) return rc;
    {
        zvrt::MutexGuard lock(g.mu.get());
        if (Client *c = find_locked(h)) c->by_module = zvrt_caller_user_space(&c->owner) == 1;
    }
    if (zvrt_copy_to_user(out_va, sizeof h, &h, sizeof h) != 0) {
        zvapi_Device_Info_Release2(h);
        return kError;
    }
    return kOk;
}

int32_t module_get(zvapi_Device_Info_Hndl_t h, uint8_t id, uint32_t info_va) {
    if (info_va != 0 && !in_module(info_va, sizeof(zvapi_Device_Info_t))) return kError;
    zvapi_Device_Info_t info{};
    const int32_t rc = zvapi_Device_Info_Get2(h, id, info_va != 0 ? &info : nullptr);
    if (rc == kOk && zvrt_copy_to_user(info_va, sizeof info, &info, sizeof info) != 0) return kError;
    return rc;
}

// The module's function and user word become a callback object first, for
// an id with a callback only (other ids leave the client's callback as it
// is, as for the image's callers).
int32_t module_set_callback(zvapi_Device_Info_Hndl_t h, uint8_t id, uint32_t function, uint32_t user) {
    if (function == 0) return zvapi_Device_Info_Set_Callback2(h, id, nullptr);
    // An id without a callback changes nothing: the handle is still checked.
    if (!has_callback(id)) return zvapi_Device_Info_Set_Callback2(h, id, no_callback);
    zvrt_user_space space{};
    zvrt_callback_trampoline t = nullptr;
    if (zvrt_caller_user_space(&space) != 1 ||
        zvrt_zvapi_callback_configure(kCallbackKind, h, 0, 0, function, &t, 0) != 0 || t == nullptr)
        return kError;
    zvrt::MutexGuard lock(g.mu.get());
    Client *c = find_locked(h);
    if (c == nullptr) {
        IOTAPP_LOG(MSG_LVL_ERROR, "zvapi_Device_Info_Get2 : Invalid device info hndl\n");
        return kNotRegistered;
    }
    c->cb = nullptr;
    c->module = ModuleCallback{t, user, space, 0};
    return kOk;
}

int32_t module_set(zvapi_Device_Info_Hndl_t h, uint8_t id, uint32_t len, uint32_t value_va) {
    if (value_va == 0) return zvapi_Device_Info_Set(h, id, len, nullptr);
    uint8_t value[kSetValueMax] = {};
    const uint32_t n = len < kSetValueMax ? len : kSetValueMax;
    if (!in_module(value_va, n == 0 ? 1 : n) || (n != 0 && zvrt_copy_from_user(value, n, value_va, n) != 0))
        return kError;
    return zvapi_Device_Info_Set(h, id, len, value);
}

}  // namespace

extern "C" int32_t zvapi_device_info_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1,
                                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                              uint32_t, uint32_t) {
    if (id >= 66349 && id <= 66353 && !caller_may_use(w0)) return kNotRegistered;
    switch (id) {
    case 66348: return module_init(w0);
    case 66349: return module_get(w0, uint8_t(w1), a0);
    case 66350:
        net_shm_region_del(net_shm_list_get(), w0, kPoolType);
        return zvapi_Device_Info_Release2(w0);
    case 66351: return module_set_callback(w0, uint8_t(w1), a0, a1);
    case 66352: return zvapi_Device_Info_Reset2(w0);
    case 66353: return module_set(w0, uint8_t(w1), a0, a1);
    default: return kError;
    }
}

extern "C" void register_zvapi_device_info_txm2(void) {
    if (zvapi_dispatch_register(kModuleFirst, kModuleIds, zvapi_device_info_dispatch) != 0)
        IOTAPP_LOG(MSG_LVL_ERROR, "device information module calls not bound");
}

// Tests: the state forgotten with the chip it ran on; ready without the
// start-up task.
extern "C" void zvapi_device_info_testing_reset(int ready) {
    for (Client *c : g.clients) free(c);
    g = DeviceInfoState{};
    g.ready = ready != 0;
}
