// The devices manager: mitigation devices, their clients, and one value per
// device folded from the active requests.
#include "thermal_devices.h"

#include <stdlib.h>
#include <string.h>

#include "zvrt_guard.h"

namespace {

// Keeps one list of mitigation devices and turns the requests of each device's clients into a
// single value. A client registers on a device by name, gets a handle and makes or cancels
// requests through it; update_value then folds them again and, when the result differs, calls the
// device's back end and the clients' callbacks. The list, the clients and the values share one
// mutex, which stays held while those calls run. devices_init fills the list, and registration
// finds a name only after that.
struct DevicesState {
    zvrt::LazyMutex lock;
    DeviceRecord *list;
};
DevicesState g_dev;

// The caller holds the devices mutex.
DeviceRecord *find(const char *name) {
    for (DeviceRecord *d = g_dev.list; d != nullptr; d = d->next)
        if (strncmp(d->info.name, name, THERM_NAME_LEN) == 0) return d;
    return nullptr;
}

// Compares c with the registered clients and never dereferences it, so a handle that is not in the
// lists is turned away before its fields are read.
bool known_client(const device_client_type *c) {
    if (c == nullptr) return false;
    for (DeviceRecord *d = g_dev.list; d != nullptr; d = d->next)
        for (device_client_type *i = d->clients; i != nullptr; i = i->next)
            if (i == c) return true;
    return false;
}

// Folds the active requests and, on a change, runs the device's action and
// tells the clients. Under the devices mutex.
void update_value(DeviceRecord *d) {
    // Levels fold to the highest request: 1 and 3 give 3, and cancelling the 3 brings back 1. With
    // no active request the level is 0.
    int32_t v = 0;
    if (d->info.dev_type == DEVICE_GENERIC_LVL_TYPE) {
        for (device_client_type *c = d->clients; c != nullptr; c = c->next)
            if (c->active && c->request > v) v = c->request;
    } else if (d->info.dev_type == DEVICE_OP_VALUE_TYPE) {
        // Operating values are ceilings, so the lowest active request wins and no request means
        // the maximum.
        v = d->info.max_dev_op_value;
        for (device_client_type *c = d->clients; c != nullptr; c = c->next)
            if (c->active && c->request < v) v = c->request;
    } else {
        return;
    }
    // A request that leaves the fold unchanged ends here, with no back end call and no
    // notification.
    if (v == d->value) return;
    // Stored before the action, because run_row_action reads d->value.
    d->value = v;
    // The action's result is ignored, so the value stands even when a back end returns -1. Back
    // ends take their own lock here, inside the devices mutex; a connected modem row may also wait
    // up to its 2000 ms send timeout.
    if (d->action != nullptr) d->action(d);
    for (device_client_type *c = d->clients; c != nullptr; c = c->next)
        if (c->notify != nullptr) c->notify(c, &d->value, c->notify_data);
}

struct GenericRow {
    const char *name;
    // A count for level devices, so 4 allows levels 0 to 3, but the highest value itself for an
    // operating-value device.
    int32_t levels;
    int32_t type;
    int (*request)(int32_t);
};

// Added in this order; each goes to the head of the list.
constexpr GenericRow kGeneric[] = {
    {"none", 0, DEVICE_NONE_TYPE, nullptr},
    {"modem", 4, DEVICE_GENERIC_LVL_TYPE, modem_request},
    {"modem_cx", 4, DEVICE_GENERIC_LVL_TYPE, modem_cx_request},
    {"vdd_restriction", 2, DEVICE_GENERIC_LVL_TYPE, vdd_restriction_request},
    {"mx_min_request", 2, DEVICE_GENERIC_LVL_TYPE, mx_min_request},
    {"cx_min_request", 2, DEVICE_GENERIC_LVL_TYPE, cx_min_request},
    {"modem_proc", 4, DEVICE_GENERIC_LVL_TYPE, modem_proc_request},
    {"modem_proc_current", 4, DEVICE_GENERIC_LVL_TYPE, modem_proc_current_request},
    {"cpu", THERM_OP_VALUE_MAX, DEVICE_OP_VALUE_TYPE, cpu_ceiling_request},
};

// Shared by all the rows: the device's name leads back to its row and that row's back end.
int run_row_action(DeviceRecord *d) {
    for (const GenericRow &r : kGeneric)
        if (strncmp(r.name, d->info.name, THERM_NAME_LEN) == 0 && r.request != nullptr) return r.request(d->value);
    return 0;
}

int generic_dev_add(const GenericRow &row) {
    // Zeroed memory gives the record no clients, no value list, no release hook and a value of 0.
    auto *d = static_cast<DeviceRecord *>(calloc(1, sizeof(DeviceRecord)));
    if (d == nullptr) {
        therm_log_print(0, 1, "%s: malloc failed.", "generic_dev_add");
        return -12;
    }
    strncpy(d->info.name, row.name, THERM_NAME_LEN - 1);
    d->info.num_of_levels = row.levels;
    d->info.dev_type = row.type;
    if (row.type == DEVICE_OP_VALUE_TYPE) {
        // device_clnt_request refuses operating values while min_lvl is 0.
        d->info.min_lvl = 1;
        d->info.max_dev_op_value_valid = 1;
        d->info.max_dev_op_value = row.levels;
        // Starting at the maximum matches a fold without requests, so the first real ceiling
        // counts as a change.
        d->value = row.levels;
    }
    d->action = run_row_action;
    zvrt::MutexGuard guard(g_dev.lock.get());
    // Running devices_init again while the list is still filled ends here for each row.
    if (find(d->info.name) != nullptr) {
        therm_log_print(0, 1, "%s: Can not add device", "generic_dev_add");
        free(d);
        return -17;
    }
    d->next = g_dev.list;
    g_dev.list = d;
    return 0;
}

}  // namespace

extern "C" {

int devices_manager_init(void) {
    g_dev.lock.get();
    return 0;
}

// Frees the records and their clients, so the handles given out end here too. No fold runs, and
// the back ends keep their last values.
void devices_manager_release(void) {
    zvrt::MutexGuard guard(g_dev.lock.get());
    for (DeviceRecord *d = g_dev.list; d != nullptr;) {  // devices_manager_rm_dev for each
        DeviceRecord *next = d->next;
        for (device_client_type *c = d->clients; c != nullptr;) {
            device_client_type *cn = c->next;
            free(c);
            c = cn;
        }
        if (d->release != nullptr) d->release(d);
        free(d);
        d = next;
    }
    g_dev.list = nullptr;
    therm_log_print(2, 1, "%s: Release", "devices_manager_release");
}

int devices_init(void) {
    tmd_client_init();
    int r = 0;
    // A row that fails is logged and the rest are still added; the result is then -1.
    for (const GenericRow &row : kGeneric) {
        if (generic_dev_add(row) != 0) {
            therm_log_print(0, 2, "%s: failed to add %s device.", "init_generic_devs", row.name);
            r = -1;
        }
    }
    if (r != 0) therm_log_print(0, 2, "%s: Init generic TMDs failed %d", "devices_init", r);
    // Resets the values recorded by the NPA back ends, so requests belong after devices_init has
    // returned.
    therm_npa_init(therm_get_target());
    return r;
}

void devices_release(void) {
    // Waits until a running registration thread has ended. The device list stays as it is.
    tmd_client_release();
    therm_npa_release();
}

// With info null, count receives the number of devices. Otherwise it gives the room in info on
// entry and the records written on return: room for 4 of the nine built-in devices yields 4,
// starting with "cpu", the last one added.
int devices_manager_get_list(device_info *info, uint32_t *count) {
    if (count == nullptr) return -22;
    zvrt::MutexGuard guard(g_dev.lock.get());
    uint32_t n = 0;
    for (DeviceRecord *d = g_dev.list; d != nullptr; d = d->next) {
        if (info != nullptr) {
            if (n >= *count) break;
            info[n] = d->info;
        }
        ++n;
    }
    *count = n;
    return 0;
}

int devices_manager_get_info(const char *name, device_info *out) {
    if (name == nullptr || out == nullptr) return -22;
    zvrt::MutexGuard guard(g_dev.lock.get());
    const DeviceRecord *d = find(name);
    if (d == nullptr) return -14;
    *out = d->info;
    return 0;
}

int devices_manager_get_lvl_list(const char *name, int32_t *values, uint32_t *count) {
    if (name == nullptr || count == nullptr) return -22;
    zvrt::MutexGuard guard(g_dev.lock.get());
    const DeviceRecord *d = find(name);
    if (d == nullptr) return -14;
    if (values == nullptr) {
        *count = d->num_op_values;
        return 0;
    }
    // A short buffer receives the first, highest values.
    const uint32_t n = *count < d->num_op_values ? *count : d->num_op_values;
    for (uint32_t i = 0; i < n; ++i) values[i] = d->op_values[i];
    *count = n;
    return 0;
}

device_clnt_handle devices_manager_reg_clnt(const char *name) {
    if (name == nullptr) return nullptr;
    zvrt::MutexGuard guard(g_dev.lock.get());
    DeviceRecord *d = find(name);
    if (d == nullptr) {
        therm_log_print(0, 2, "%s: Invalid dev %s.", "devices_manager_reg_clnt", name);
        return nullptr;
    }
    // A new client is inactive, so registering leaves the fold alone.
    auto *c = static_cast<device_client_type *>(calloc(1, sizeof(device_client_type)));
    if (c == nullptr) return nullptr;
    c->dev = d;
    c->next = d->clients;
    d->clients = c;
    return c;
}

int devices_manager_dereg_clnt(device_clnt_handle clnt) {
    zvrt::MutexGuard guard(g_dev.lock.get());
    if (!known_client(clnt)) return -22;
    DeviceRecord *d = clnt->dev;
    // p points at the link itself, so removing the first client needs no special case.
    for (device_client_type **p = &d->clients; *p != nullptr; p = &(*p)->next) {
        if (*p == clnt) {
            *p = clnt->next;
            break;
        }
    }
    free(clnt);
    // Folded after the unlinking, so the departed request no longer counts and the freed client is
    // not notified.
    update_value(d);
    return 0;
}

// Returns the device's folded value, which may differ from the request: asking for 1 while another
// client holds 3 returns 3. Errors are negative.
int device_clnt_request(device_clnt_handle clnt, const int32_t *value) {
    if (value == nullptr) return -22;
    zvrt::MutexGuard guard(g_dev.lock.get());
    if (!known_client(clnt)) return -22;
    DeviceRecord *d = clnt->dev;
    int32_t v = *value;
    switch (d->info.dev_type) {
    case DEVICE_GENERIC_LVL_TYPE:
        if (v < 0) {
            therm_log_print(0, 1, "%s: Invalid args.", "devices_manager_set_lvl");
            return -22;
        }
        // Too high a level is lowered, not refused: 7 on a device with 4 levels becomes 3.
        if (v > d->info.num_of_levels - 1) v = d->info.num_of_levels - 1;
        clnt->active = 1;
        clnt->request = v;
        therm_log_print(2, 3, "%s: DEV %s, lvl %d", "devices_manager_set_lvl", d->info.name, v);
        update_value(d);
        return d->value;
    case DEVICE_OP_VALUE_TYPE:
        if (v < 0) return -24;
        if (!d->info.min_lvl) {
            therm_log_print(0, 1, "%s: dev_op invalid.", "devices_manager_set_op_value");
            return -14;
        }
        if (v > d->info.max_dev_op_value) v = d->info.max_dev_op_value;
        if (d->num_op_values != 0) {
            // Picks the first listed value not above the request. With 300, 200, 100, a request of
            // 250 becomes 200; 50 is below them all and takes the lowest, 100.
            int32_t chosen = d->op_values[d->num_op_values - 1];
            for (uint32_t i = 0; i < d->num_op_values; ++i) {
                if (d->op_values[i] <= v) {
                    chosen = d->op_values[i];
                    break;
                }
            }
            v = chosen;
        }
        clnt->active = 1;
        clnt->request = v;
        therm_log_print(2, 3, "%s: DEV %s, op_value %d", "devices_manager_set_op_value", d->info.name, v);
        update_value(d);
        return d->value;
    case DEVICE_DIRECT_ACTION_TYPE:
        // Direct actions bypass the fold: each request runs the action, even with an unchanged
        // value, and no client is marked active or notified.
        d->value = v;
        therm_log_print(2, 2, "%s: DEV %s", "devices_manager_set_direct_action", d->info.name);
        if (d->action != nullptr) d->action(d);
        return 0;
    default:
        therm_log_print(0, 2, "%s: Unhandled dev_type %d", "device_clnt_request", d->info.dev_type);
        return 0;
    }
}

void device_clnt_cancel_request(device_clnt_handle clnt) {
    zvrt::MutexGuard guard(g_dev.lock.get());
    if (!known_client(clnt)) return;
    // The request field keeps its old number, so devices_manager_get_state_info must be read
    // together with active.
    clnt->active = 0;
    update_value(clnt->dev);
}

int devices_manager_get_state_info(device_clnt_handle clnt, device_clnt_state *out) {
    if (out == nullptr) return -22;
    zvrt::MutexGuard guard(g_dev.lock.get());
    if (!known_client(clnt)) return -22;
    out->active = clnt->active;
    out->request = clnt->request;
    out->device_value = clnt->dev->value;
    return 0;
}

int devices_manager_reg_notify(device_clnt_handle clnt, device_notify_fn cb, void *data) {
    zvrt::MutexGuard guard(g_dev.lock.get());
    if (!known_client(clnt)) return -22;
    // Replaces any earlier callback; null turns notification off. The current value is not
    // reported now, only later changes.
    clnt->notify = cb;
    clnt->notify_data = data;
    return 0;
}

}  // extern "C"

// A device's value and the number of its clients with an active request.
int devices_manager_value(const char *name, int32_t *value, uint32_t *active_clients) {
    zvrt::MutexGuard guard(g_dev.lock.get());
    const DeviceRecord *d = find(name);
    if (d == nullptr) return -14;
    uint32_t n = 0;
    for (const device_client_type *c = d->clients; c != nullptr; c = c->next) n += c->active ? 1 : 0;
    *value = d->value;
    *active_clients = n;
    return 0;
}

// Resets the list pointer and the lock without freeing records or calling release hooks, so
// nothing may hold the lock at that moment.
extern "C" void devices_manager_forget(void) { g_dev = DevicesState{}; }
