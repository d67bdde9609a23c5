// The monitor: one instance per enabled monitor section, raising and
// clearing its levels as the sensor crosses their limits, and requesting
// the actions of the highest raised level. Runs on "thermMon".
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "thermal_config.h"
#include "thermal_devices.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// pending holds one bit per instance in a uint32_t, so 32 is the most that fit. A larger value
// needs a wider mask and new shift arithmetic in monitor_thread and handle_thresh_sig.
constexpr uint32_t kMaxInstances = 32;
// active_devs is a 32-bit mask indexed by slot, so this limit must stay at or below 32.
constexpr uint32_t kMaxDevices = 16;
constexpr uint32_t kStackSize = 4096;
// Devices asked for value 1 before the thread starts and let go after its first pass. The array
// length must match start_clients and the loop bound in thermal_monitor.
const char *const kStartDevices[] = {"vdd_restriction", "mx_min_request", "cx_min_request", "cpr_cold"};

struct DevSlot {
    device_info info;
    device_clnt_handle clnt;
};

// One monitored setting with its sensor client and the devices its actions name. The position in
// g_mon.inst is the identity: it is both the callback data and the bit in pending, so entries are
// not moved or compacted once filled in.
struct Instance {
    setting_info *setting;
    // Number of the current level, 0 when none is raised. It also indexes the next threshold to
    // cross, while level - 1 indexes the one to clear: at level 1, t[1] triggers upward and t[0]
    // clears.
    uint32_t level;
    // Bit k is set once an action has gone to devs[k]. Bits gather across levels until the first
    // level clears, so the final cancel also reaches devices that the current level does not name.
    uint32_t active_devs;
    bool raised[THERM_MAX_THRESHOLDS];
    DevSlot devs[kMaxDevices];
    uint32_t num_devs;
    sensor_clnt_handle sclnt;
    // Set when the sensor client or one of the device clients could not be made. The instance
    // keeps its index and its line in the report, but handle_one leaves it alone.
    bool disabled;
};

// lock covers the hand-over between threads: pending, shutdown and exited. The instances are
// filled in before the thread starts, and after that handle_one changes them on the monitor thread
// without holding lock.
struct MonitorState {
    zvrt::LazyMutex lock;
    zvrt_cond cond;
    uint32_t pending;
    Instance inst[kMaxInstances];
    uint32_t count;
    device_info *devlist;
    uint32_t num_devlist;
    device_clnt_handle start_clients[4];
    zvrt_thread thread;
    bool shutdown;
    bool exited;
    bool running;
};
MonitorState g_mon;

// Runs on a sensor's thread with the sensors manager's lock held, so it just marks the instance
// and wakes the monitor. The reading is logged but not passed on, because handle_one reads afresh;
// several events before the wake-up merge into one bit and one evaluation.
void sensor_thresh_notify(sensor_clnt_handle, int event, int32_t reading, void *data) {
    const auto idx = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    if (idx >= g_mon.count) {
        therm_log_print(0, 2, "%s: unexpected idx %u", "sensor_thresh_notify", idx);
        return;
    }
    therm_log_print(2, 3, "%s: Update recieved %s %d", "sensor_thresh_notify", g_mon.inst[idx].setting->desc,
                    event == THERM_EVENT_HIGH ? reading : -reading);
    zvrt::MutexGuard guard(g_mon.lock.get());
    g_mon.pending |= 1u << idx;
    zvrt_cond_broadcast(&g_mon.cond);
}

// Returns the slot of the named device, making a client on first use. Actions that name the same
// device at several levels share one slot, and so one client. Returns -1 when the slots are full,
// the device is not in devlist or registration fails.
int add_device_to_list(Instance &in, const char *name) {
    for (uint32_t i = 0; i < in.num_devs; ++i)
        if (strncmp(in.devs[i].info.name, name, THERM_NAME_LEN) == 0) return static_cast<int>(i);
    if (in.num_devs >= kMaxDevices) {
        therm_log_print(0, 2, "%s: No room for device %s", "add_device_to_list", name);
        return -1;
    }
    for (uint32_t i = 0; i < g_mon.num_devlist; ++i) {
        if (name[0] == '\0' || strncmp(g_mon.devlist[i].name, name, THERM_NAME_LEN) != 0) continue;
        DevSlot &slot = in.devs[in.num_devs];
        slot.info = g_mon.devlist[i];
        slot.clnt = devices_manager_reg_clnt(name);
        if (slot.clnt == nullptr) return -1;
        // The count grows only after the client exists, so thermal_monitor_stop finds a real
        // handle in each counted slot.
        return static_cast<int>(in.num_devs++);
    }
    return -1;
}

// Resolves each action's device name once and stores the slot index in the setting itself, so
// handle_one needs no lookups. After a failure the slots made so far stay in the instance, and
// thermal_monitor_stop gives them back.
bool create_device_clnts(Instance &in) {
    tm_setting &tm = in.setting->tm;
    for (uint32_t l = 0; l < tm.num_thresholds; ++l) {
        for (uint32_t a = 0; a < tm.t[l].num_actions; ++a) {
            therm_action &act = tm.t[l].actions[a];
            const int idx = add_device_to_list(in, act.device);
            if (idx < 0) {
                therm_log_print(0, 2, "%s: Error adding device %s", "create_device_clnts", act.device);
                return false;
            }
            act.device_idx = static_cast<uint32_t>(idx);
        }
    }
    return true;
}

// Arms a window around the current level: onward to the next trigger, back to the clear point of
// the level just reached. With rising triggers 80000 and 90000 and clears 75000 and 85000, level 1
// arms high 90000 and low 75000. The sensors manager refuses a window whose low is not below its
// high, so a level's clear point must lie short of the next trigger.
void sensor_update_thresholds(uint32_t idx) {
    Instance &in = g_mon.inst[idx];
    const tm_setting &tm = in.setting->tm;
    const uint32_t n = tm.num_thresholds, L = in.level;
    threshold_t t{};
    t.notify_cb_func = sensor_thresh_notify;
    t.notify_cb_data = reinterpret_cast<void *>(static_cast<uintptr_t>(idx));
    t.polling_interval_valid = 1;
    t.polling_interval = static_cast<uint32_t>(tm.sampling_period_ms);
    // For a descending setting the onward limit is the low one and the way back is the high one.
    // The rest of the function then needs no case of its own for direction.
    int32_t *toward = tm.descending_thresh ? &t.low : &t.high;
    int32_t *toward_valid = tm.descending_thresh ? &t.low_valid : &t.high_valid;
    int32_t *back = tm.descending_thresh ? &t.high : &t.low;
    int32_t *back_valid = tm.descending_thresh ? &t.high_valid : &t.low_valid;
    // At the top level there is nothing further to trigger, so the onward limit stays invalid; at
    // level 0 the same holds for the limit back.
    if (L < n) {
        *toward_valid = 1;
        *toward = tm.t[L].lvl_trig;
    }
    if (L > 0) {
        *back_valid = 1;
        *back = tm.t[L - 1].lvl_clr;
    }
    therm_log_print(2, 5, "%s: TM Id %s Sensor %s threshold_type %d, level %u", "sensor_update_thresholds",
                    in.setting->desc, in.setting->sensor, tm.descending_thresh, L);
    // A limit fires once and then its client is inactive, so each event has to end in this call or
    // the instance hears nothing more.
    sensors_manager_set_thresh_lvl(in.sclnt, &t);
}

// Evaluates one instance against a fresh reading: updates the raised flags, derives the level,
// arms the limits again, and then requests or cancels actions if a flag changed.
void handle_one(uint32_t idx) {
    Instance &in = g_mon.inst[idx];
    const tm_setting &tm = in.setting->tm;
    if (in.disabled || tm.num_thresholds == 0) return;
    const int32_t temp = sensors_manager_read(in.sclnt);
    if (temp == THERM_READ_INVALID) {
        // No reading: the levels stay as they are and the limits are armed
        // again.
        therm_log_print(0, 2, "TM Id %s Sensor %s read failed", in.setting->desc, in.setting->sensor);
        sensor_update_thresholds(idx);
        return;
    }
    therm_log_print(2, 4, "TM Id %s Sensor %s Reading %d.%d", in.setting->desc, in.setting->sensor, temp / 1000,
                    abs(temp % 1000) / 100);
    const bool desc = tm.descending_thresh != 0;
    // Both tests include equality. A reading between a level's clear point and its trigger
    // satisfies neither, so the raised flag keeps its value there; that gap is the hysteresis.
    const auto crossed = [&](uint32_t i) { return desc ? temp <= tm.t[i].lvl_trig : temp >= tm.t[i].lvl_trig; };
    const auto cleared = [&](uint32_t i) { return desc ? temp >= tm.t[i].lvl_clr : temp <= tm.t[i].lvl_clr; };
    bool any_raised = false, any_cleared = false;
    int highest_crossed = -1, lowest_clear = -1;
    // Going from the top down makes the first crossed index the highest, while lowest_clear is
    // overwritten until it holds the smallest cleared index.
    for (int i = static_cast<int>(tm.num_thresholds) - 1; i >= 0; --i) {
        if (crossed(i)) {
            if (highest_crossed < 0) highest_crossed = i;
            if (!in.raised[i]) {
                in.raised[i] = true;
                any_raised = true;
                therm_log_print(1, 6, "TM Id '%s' Sensor '%s' - alarm raised %d at %d.%d degC", in.setting->desc,
                                in.setting->sensor, i + 1, temp / 1000, abs(temp % 1000) / 100);
            }
        }
        if (cleared(i)) {
            lowest_clear = i;
            if (in.raised[i]) {
                in.raised[i] = false;
                any_cleared = true;
                therm_log_print(1, 6, "TM Id '%s' Sensor '%s' - alarm cleared %d at %d.%d degC", in.setting->desc,
                                in.setting->sensor, i + 1, temp / 1000, abs(temp % 1000) / 100);
            }
        }
    }
    // With triggers 80000, 90000 and 100000, a reading of 92000 gives highest_crossed 1 and level
    // 2. Falling to 80000 with clears 75000, 85000 and 95000 gives lowest_clear 1, so level 1
    // remains.
    if (any_raised) in.level = static_cast<uint32_t>(highest_crossed + 1);
    else if (any_cleared) in.level = static_cast<uint32_t>(lowest_clear);
    sensor_update_thresholds(idx);
    // The limits are already armed again here. Without a change of level state the actions are not
    // requested a second time.
    if (!any_raised && !any_cleared) return;
    // Stops after the first raised level found from the top, so lower raised levels add no
    // requests of their own.
    for (int i = static_cast<int>(tm.num_thresholds) - 1; i >= 0; --i) {
        if (!in.raised[i]) continue;
        for (uint32_t j = 0; j < tm.t[i].num_actions; ++j) {
            const therm_action &a = tm.t[i].actions[j];
            DevSlot &d = in.devs[a.device_idx];
            therm_log_print(1, 6, "j=%u i=%d TM Id %s Sensor %s: Action %s value %d", j, i, in.setting->desc,
                            in.setting->sensor, a.device, a.info);
            in.active_devs |= 1u << a.device_idx;
            switch (d.info.dev_type) {
            case DEVICE_GENERIC_LVL_TYPE:
            case DEVICE_OP_VALUE_TYPE:
            case DEVICE_DIRECT_ACTION_TYPE: device_clnt_request(d.clnt, &a.info); break;
            case DEVICE_NONE_TYPE: break;
            default: therm_log_print(0, 1, "Unknown action %s", a.device); break;
            }
        }
        break;
    }
    // Requests are withdrawn only when the reading has passed the clear point of the first level.
    // A drop from level 3 to level 1 requests level 1's actions and cancels nothing.
    if (any_cleared && cleared(0)) {
        therm_log_print(1, 0, "Clearing all alarms");
        for (uint32_t k = 0; k < in.num_devs; ++k) {
            if (!(in.active_devs & (1u << k))) continue;
            const int32_t type = in.devs[k].info.dev_type;
            // Only these two types hold a request that can be cancelled. A direct action has
            // already taken place, so it is just logged.
            if (type == DEVICE_GENERIC_LVL_TYPE || type == DEVICE_OP_VALUE_TYPE)
                device_clnt_cancel_request(in.devs[k].clnt);
            else
                therm_log_print(1, 2, "%s: No clearing of action %s", "handle_thresh_sig", in.devs[k].info.name);
        }
        in.active_devs = 0;
    }
}

// Takes the whole mask in one step and evaluates with the lock released. handle_one enters the
// sensors manager, whose callbacks take g_mon.lock while holding the manager's lock; keeping
// g_mon.lock here would reverse that order and could deadlock.
void handle_thresh_sig() {
    uint32_t pending;
    {
        zvrt::MutexGuard guard(g_mon.lock.get());
        pending = g_mon.pending;
        g_mon.pending = 0;
    }
    for (uint32_t i = 0; i < g_mon.count; ++i)
        if (pending & (1u << i)) handle_one(i);
}

// Each handle is nulled after release, so the call from thermal_monitor_stop finds nothing left if
// the thread has already made its own.
void release_start_clients() {
    for (device_clnt_handle &c : g_mon.start_clients) {
        if (c != nullptr) devices_manager_dereg_clnt(c);
        c = nullptr;
    }
}

void monitor_thread(void *) {
    {
        zvrt::MutexGuard guard(g_mon.lock.get());
        // Marks every instance for a first evaluation, since no limits are armed before handle_one
        // has run. Three instances give (1 << 3) - 1 = 7; 32 is treated apart because shifting a
        // 32-bit value by 32 is undefined.
        g_mon.pending = g_mon.count >= 32 ? 0xFFFFFFFFu : (1u << g_mon.count) - 1;
    }
    handle_thresh_sig();
    // The start requests end only after the first pass has placed whatever requests the current
    // temperatures call for.
    release_start_clients();
    while (true) {
        {
            zvrt::MutexGuard guard(g_mon.lock.get());
            // Bits set while the previous pass was running are seen here without waiting, and
            // shutdown takes precedence over events still pending.
            while (g_mon.pending == 0 && !g_mon.shutdown) {
                therm_log_print(2, 1, "%s: Wait for EV", "sensor_monitor");
                zvrt_cond_wait(&g_mon.cond, g_mon.lock.get());
            }
            if (g_mon.shutdown) break;
        }
        therm_log_print(2, 1, "%s: Thresh EVT", "sensor_monitor");
        handle_thresh_sig();
    }
    zvrt::MutexGuard guard(g_mon.lock.get());
    // thermal_monitor_stop sleeps on the same condition until it sees this flag, and only then
    // releases the instances.
    g_mon.exited = true;
    zvrt_cond_broadcast(&g_mon.cond);
}

struct ReportText {
    char *out;
    uint32_t size;
    uint32_t used;
};

// Appends formatted text, cutting it at the end of the buffer. vsnprintf returns the length it
// wanted, so used is clamped: with size 10 and used 6, a text of 8 leaves used at 9, the index of
// the terminating zero.
__attribute__((format(printf, 2, 3))) void report_put(ReportText &t, const char *fmt, ...) {
    if (t.used + 1 >= t.size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(t.out + t.used, t.size - t.used, fmt, ap);
    va_end(ap);
    if (n > 0) t.used = t.used + static_cast<uint32_t>(n) < t.size ? t.used + static_cast<uint32_t>(n) : t.size - 1;
}

}  // namespace

extern "C" {

// Builds the instances, places the start requests and launches the thread. The instances point
// into settings, so that list must outlive the monitor. After -1 the clients and device list made
// so far stay in g_mon until thermal_monitor_stop.
int thermal_monitor(thermal_setting_t *settings) {
    uint32_t nd = 0;
    if (devices_manager_get_list(nullptr, &nd) != 0) {
        therm_log_print(0, 0, "Failed to get device list length");
        return -1;
    }
    // At least one element is asked for, because calloc of zero bytes may return null and would
    // look like a failure.
    g_mon.devlist = static_cast<device_info *>(calloc(nd ? nd : 1, sizeof(device_info)));
    if (g_mon.devlist == nullptr) {
        therm_log_print(0, 0, "Failed to alloc device_info_arr");
        return -1;
    }
    if (devices_manager_get_list(g_mon.devlist, &nd) != 0) {
        therm_log_print(0, 0, "Failed to get device list");
        return -1;
    }
    g_mon.num_devlist = nd;
    g_mon.count = 0;
    g_mon.pending = 0;
    g_mon.shutdown = false;
    g_mon.exited = false;
    for (setting_info *s = settings->list; s != nullptr && g_mon.count < kMaxInstances; s = s->next) {
        if (s->algo_type != MONITOR_ALGO_TYPE || s->disable) continue;
        therm_log_print(2, 2, "%s: Import %s", "thermal_monitor", s->desc);
        Instance &in = g_mon.inst[g_mon.count++];
        in = Instance{};
        in.setting = s;
    }
    therm_log_print(2, 2, "%s: tm_cnt %u", "sensors_setup", g_mon.count);
    uint32_t set_up = 0;
    for (uint32_t i = 0; i < g_mon.count; ++i) {
        Instance &in = g_mon.inst[i];
        therm_log_print(2, 4, "%s: TM Id %s Sensor %s num_thresholds %u", "sensors_setup", in.setting->desc,
                        in.setting->sensor, in.setting->tm.num_thresholds);
        in.sclnt = sensors_manager_reg_clnt(in.setting->sensor);
        if (in.sclnt == nullptr) {
            therm_log_print(0, 2, "%s: Can't create client for %s.\n", "sensors_setup", in.setting->sensor);
            in.disabled = true;
            continue;
        }
        if (!create_device_clnts(in)) {
            in.disabled = true;
            continue;
        }
        ++set_up;
    }
    // A single working instance is enough to go on; the disabled ones are skipped.
    if (set_up == 0) {
        therm_log_print(0, 0, "Failed to setup at least one sensor for monitoring");
        return -1;
    }
    // The condition must exist before the thread starts, as the thread may wait on it at once.
    zvrt_cond_init(&g_mon.cond);
    const int32_t one = 1;
    for (uint32_t i = 0; i < 4; ++i) {
        g_mon.start_clients[i] = devices_manager_reg_clnt(kStartDevices[i]);
        // A missing start device is logged and its slot stays null; the monitor starts without it.
        if (g_mon.start_clients[i] == nullptr)
            therm_log_print(0, 2, "%s: Error creating client to %s", "thermal_monitor",
                            i == 3 ? "cpr_cold_request" : kStartDevices[i]);
        else
            device_clnt_request(g_mon.start_clients[i], &one);
    }
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "thermMon");
    zvrt_thread_attr_set_stack_size(&attr, kStackSize);
    const int32_t prio = zvrt_thread_get_priority(zvrt_thread_get_id());
    if (prio >= 0) zvrt_thread_attr_set_priority(&attr, static_cast<uint16_t>(prio));
    if (zvrt_thread_create(&g_mon.thread, &attr, monitor_thread, nullptr) != 0) {
        therm_log_print(0, 0, "Error initializing thermal monitor");
        return -1;
    }
    // Tells thermal_monitor_stop that there is a thread to wait for and a condition to destroy.
    g_mon.running = true;
    return 0;
}

// The thread is stopped first because it uses the clients freed below. Also serves after a failed
// thermal_monitor, when running is false and just the clients and the list need releasing.
void thermal_monitor_stop(void) {
    if (g_mon.running) {
        {
            // Not a join: the stopping thread need not be one the OS layer
            // made.
            zvrt::MutexGuard guard(g_mon.lock.get());
            g_mon.shutdown = true;
            zvrt_cond_broadcast(&g_mon.cond);
            while (!g_mon.exited) zvrt_cond_wait(&g_mon.cond, g_mon.lock.get());
        }
        g_mon.running = false;
        zvrt_cond_destroy(&g_mon.cond);
    }
    release_start_clients();
    for (uint32_t i = 0; i < g_mon.count; ++i) {
        Instance &in = g_mon.inst[i];
        if (in.sclnt != nullptr) sensors_manager_dereg_clnt(in.sclnt);
        for (uint32_t k = 0; k < in.num_devs; ++k) devices_manager_dereg_clnt(in.devs[k].clnt);
        in = Instance{};
    }
    g_mon.count = 0;
    free(g_mon.devlist);
    g_mon.devlist = nullptr;
}

// Writes a text report and returns its length without the terminating zero. A size of 0 leaves out
// untouched.
uint32_t thermal_report(char *out, uint32_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    ReportText text{out, size, 0};
    for (uint32_t i = 0; i < g_mon.count; ++i) {
        const Instance &in = g_mon.inst[i];
        report_put(text, "%s sensor %s level %u%s raised", in.setting->desc, in.setting->sensor, in.level,
            in.disabled ? " (disabled)" : "");
        for (uint32_t l = 0; l < in.setting->tm.num_thresholds; ++l)
            if (in.raised[l]) report_put(text, " %u", l + 1);
        report_put(text, "%s", "\n");
    }
    uint32_t nd = 0;
    devices_manager_get_list(nullptr, &nd);
    for (uint32_t i = 0; i < nd; ++i) {
        device_info infos[16];
        uint32_t n = 16;
        devices_manager_get_list(infos, &n);
        // Each pass fetches the list again, so i is checked against what this call returned before
        // it is used as an index.
        if (i >= n) break;
        int32_t value = 0;
        uint32_t clients = 0;
        devices_manager_value(infos[i].name, &value, &clients);
        report_put(text, "device %s value %d clients %u\n", infos[i].name, value, clients);
    }
    TmdRowView rows[8];
    const uint32_t nr = tmd_rows(rows, 8);
    for (uint32_t i = 0; i < nr; ++i)
        report_put(text, "modem %s %s level %d%s\n", rows[i].client, rows[i].device, rows[i].level,
            rows[i].supported ? "" : " (recorded)");
    return text.used;
}

}  // extern "C"

// Resets the state without releasing anything: clients, device list and a running thread are
// simply dropped. Call thermal_monitor_stop first if they are still live.
extern "C" void thermal_monitor_forget(void) { g_mon = MonitorState{}; }
