// The sensors manager: one record and one "sensorMon%d" thread per sensor,
// clients with high and low limits, and the two back ends (the on-die
// sensors through the TSENS device, thermistor channels through the ADC).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "thermal_sensors.h"

#include "adc.h"
#include "dal.h"
#include "thermal.h"
#include "tsens.h"
#include "zvrt.h"
#include "zvrt_guard.h"

struct SensorRecord;

// What a sensor_clnt_handle points to. It belongs to its sensor's list and is freed by
// sensors_manager_dereg_clnt or, for those left over, by sensors_manager_release.
struct sensor_client_type {
    SensorRecord *sensor;
    // One-shot: set by an accepted request, cleared when a limit fires. An inactive client stays
    // registered but takes no part in the sensor's merged limits.
    int32_t active;
    threshold_t req;
    sensor_client_type *next;
};

namespace {

constexpr uint32_t kStackSize = 4096;
constexpr uint32_t kAdcWaitMs = 10000;
// Converts milliseconds to timer ticks: the default wait of 10000 ms becomes 192,000,000 ticks.
constexpr xo_ticks kXoPerMs = 19200;

struct Descriptor {
    const char *name;
    bool tsens;        // else an ADC channel
    uint32_t number;   // the TSENS sensor
    // Brings the ADC's physical value to thousandths of a degree; not used for TSENS entries.
    int32_t divisor;   // ADC readings
};

// Records keep pointers into this table and clients are matched against its names. Each record
// goes to the front of the list, so sensors_manager_get_list returns them in reverse order of
// adding.
constexpr Descriptor kSensors[] = {
    {"tsens_tz_sensor0", true, 0, 0}, {"tsens_tz_sensor1", true, 1, 0}, {"tsens_tz_sensor2", true, 2, 0},
    {"tsens_tz_sensor3", true, 3, 0}, {"tsens_tz_sensor4", true, 4, 0}, {"PA_THERM", false, 0, 1},
    {"PA_THERM1", false, 0, 1},       {"XO_THERM", false, 0, 1000},
};

// The tightest combination of what a sensor's active clients asked for. active says whether it
// forms a usable window.
struct Limits {
    int32_t high_valid, high, low_valid, low, interval_valid;
    uint32_t interval;
    bool active;
};

}  // namespace

// One sensor with its thread. The client list and limits change under the manager's lock, the four
// flags under wait_lock. Where both are needed the manager's lock comes first, and no code may
// take them the other way round.
struct SensorRecord {
    const Descriptor *desc;
    int32_t last_reading;
    Limits limits;
    sensor_client_type *clients;
    SensorRecord *next;
    zvrt_thread thread;
    zvrt_mutex wait_lock;
    zvrt_cond wait_cond;   // clients, samples and threshold interrupts
    // True while the merged limits are active, not merely while clients are registered. The thread
    // sleeps as long as it is false.
    bool has_clients;
    // Latched by the interrupt callback and consumed by sensor_wait, so an interrupt that arrives
    // while the thread is busy is not lost.
    bool interrupted;
    bool shutdown;
    bool exited;
    // The TSENS sensor's range, whole degrees; the ADC channel.
    TsensTempRangeType range;
    AdcInputPropertiesType adc;
};

namespace {

// The two device handles are attached on first need and shared by the records of their kind, each
// with a mutex that serialises readings. A null handle also means that its mutex has not been
// initialised, and sensors_manager_release relies on that.
struct SensorsState {
    zvrt::LazyMutex lock;   // recursive: callbacks run under it
    SensorRecord *list;
    uint32_t count;
    dal_device_handle tsens;
    zvrt_mutex tsens_lock;
    dal_device_handle adc;
    zvrt_mutex adc_lock;
};
SensorsState g_sm;

// Attaches to TSENS if no earlier sensor has, then checks that the sensor exists and stores its
// range for clamping later. With 3 sensors on the device, number 3 is refused.
bool tsens_sensors_setup(SensorRecord *s) {
    if (g_sm.tsens == nullptr) {
        if (dal_device_attach_ex(nullptr, DAL_DEVICE_ID_TSENS, TSENS_INTERFACE_VERSION, &g_sm.tsens) != DAL_SUCCESS) {
            // Null again after a failed attach, so the next sensor tries anew and the release code
            // does not detach it.
            g_sm.tsens = nullptr;
            therm_log_print(0, 0, "FAILED to attach to TSENS DAL");
            return false;
        }
        zvrt_mutex_init(&g_sm.tsens_lock);
    }
    uint32_t n = 0;
    if (DalTsens_GetNumSensors(g_sm.tsens, &n) != TSENS_SUCCESS) {
        therm_log_print(0, 0, "FAILED to get number of TSENS sensors");
        return false;
    }
    if (s->desc->number >= n) {
        therm_log_print(0, 1, "Invalid sensor number %u", s->desc->number);
        return false;
    }
    if (DalTsens_GetTempRange(g_sm.tsens, s->desc->number, &s->range) != TSENS_SUCCESS) {
        therm_log_print(0, 1, "%s: can't get temp range", s->desc->name);
        return false;
    }
    return true;
}

// Same pattern for the ADC: the channel is looked up by name once, and the properties kept in the
// record serve every later conversion.
bool adc_sensors_setup(SensorRecord *s) {
    if (g_sm.adc == nullptr) {
        if (dal_device_attach_ex(nullptr, DAL_DEVICE_ID_ADC, ADC_INTERFACE_VERSION, &g_sm.adc) != DAL_SUCCESS) {
            g_sm.adc = nullptr;
            therm_log_print(0, 0, "FAILED to attach to ADC DAL");
            return false;
        }
        zvrt_mutex_init(&g_sm.adc_lock);
    }
    if (DalAdc_GetAdcInputProperties(g_sm.adc, s->desc->name, static_cast<uint32_t>(strlen(s->desc->name)),
                                     &s->adc) != DAL_SUCCESS) {
        therm_log_print(0, 1, "%s:FAILED to get channel propertiess", s->desc->name);
        return false;
    }
    return true;
}

// value is in whole degrees for an on-die sensor but in the divided units for an ADC channel, so
// log lines of the two kinds are not on the same scale.
void log_reading(const SensorRecord *s, int32_t value) {
    therm_log_print(2, 5, "%s read ss_id %d %s, sensor_id %u, TEMP %d C", "therm_sensor_diag_log_reading",
                    s->desc->tsens ? 1 : (strcmp(s->desc->name, "XO_THERM") == 0 ? 4 : 0), s->desc->name,
                    s->desc->number, value);
    therm_log_print(3, 2, "Temperature ( %s:%d )", s->desc->name, value);
}

// Readings in thousandths of a degree; false when the back end failed.
bool tsens_sensor_get_temperature(const SensorRecord *s, int32_t *out) {
    int32_t deg = 0;
    dal_result r;
    {
        zvrt::MutexGuard guard(&g_sm.tsens_lock);
        r = DalTsens_GetTemp(g_sm.tsens, s->desc->number, &deg);
    }
    if (r != TSENS_SUCCESS) {
        therm_log_print(0, 1, "%s: Get Temp failed", s->desc->name);
        return false;
    }
    // TSENS reports whole degrees and the callers work in thousandths: 47 becomes 47000.
    log_reading(s, deg);
    *out = deg * 1000;
    return true;
}

bool adc_sensor_get_temperature(const SensorRecord *s, int32_t *out) {
    AdcResultType res{};
    dal_result r;
    {
        zvrt::MutexGuard guard(&g_sm.adc_lock);
        r = DalAdc_RequestConversion(g_sm.adc, &s->adc, &res);
    }
    // The call can succeed while the conversion itself did not, so both results must be good
    // before nPhysical is used.
    if (r != DAL_SUCCESS || res.eStatus != ADC_RESULT_VALID) {
        therm_log_print(0, 1, "%s: Get Temp failed", s->desc->name);
        return false;
    }
    int32_t v = res.nPhysical;
    const int32_t d = s->desc->divisor;
    // Integer division drops the remainder: with divisor 1000, 25000400 gives 25000. A divisor of
    // 0 yields 0 instead of a division by zero.
    v = d == 0 ? 0 : d == -1 ? -v : v / d;
    log_reading(s, v);
    *out = v;
    return true;
}

bool read_sensor(const SensorRecord *s, int32_t *out) {
    return s->desc->tsens ? tsens_sensor_get_temperature(s, out) : adc_sensor_get_temperature(s, out);
}

// Latches the interrupt and wakes the sensor's thread. Reading the sensor and notifying clients is
// left to sensor_monitor, so this takes neither the manager's lock nor tsens_lock.
void tsens_thresh_cb(void *ctx, const TsensCallbackPayloadType *) {
    auto *s = static_cast<SensorRecord *>(ctx);
    zvrt::MutexGuard guard(&s->wait_lock);
    s->interrupted = true;
    zvrt_cond_broadcast(&s->wait_cond);
}

// Programs the limits into an on-die sensor's thresholds.
void tsens_update_thresholds(SensorRecord *s) {
    // Both thresholds are rewritten with thresholds disabled, so a new upper limit is not live
    // beside an old lower one. A limit that no client wants is written as off, which also removes
    // one left from an earlier request.
    const Limits &l = s->limits;
    zvrt::MutexGuard guard(&g_sm.tsens_lock);
    DalTsens_SetEnableThresholds(g_sm.tsens, 0);
    int32_t hi = TSENS_THRESHOLD_OFF, lo = TSENS_THRESHOLD_OFF;
    // The device takes whole degrees within its range: 95500 is programmed as 95, and with a
    // maximum of 120 a limit of 130000 becomes 120.
    if (l.high_valid) hi = l.high / 1000 > s->range.nMaxDegC ? s->range.nMaxDegC : l.high / 1000;
    if (l.low_valid) lo = l.low / 1000 < s->range.nMinDegC ? s->range.nMinDegC : l.low / 1000;
    DalTsens_SetThreshold(g_sm.tsens, s->desc->number, TSENS_THRESHOLD_UPPER, hi, tsens_thresh_cb, s);
    const dal_result r =
        DalTsens_SetThreshold(g_sm.tsens, s->desc->number, TSENS_THRESHOLD_LOWER, lo, tsens_thresh_cb, s);
    if (r != TSENS_SUCCESS) therm_log_print(0, 3, "%s: %s error %d", "tsens_sensor_update_thresholds", s->desc->name, r);
    DalTsens_SetEnableThresholds(g_sm.tsens, 1);
}

// Under the manager mutex.
void update_active_thresh(SensorRecord *s) {
    // Merges the active clients into the narrowest window, so that the first limit any of them
    // would meet wakes the thread. High 90000 with low 70000 and high 85000 with low 60000 combine
    // to high 85000, low 70000. The shortest polling interval wins as well.
    Limits l{};
    for (sensor_client_type *c = s->clients; c != nullptr; c = c->next) {
        if (!c->active) continue;
        if (c->req.high_valid && (!l.high_valid || c->req.high < l.high)) {
            l.high_valid = 1;
            l.high = c->req.high;
        }
        if (c->req.low_valid && (!l.low_valid || c->req.low > l.low)) {
            l.low_valid = 1;
            l.low = c->req.low;
        }
        if (c->req.polling_interval_valid && (!l.interval_valid || c->req.polling_interval < l.interval)) {
            l.interval_valid = 1;
            l.interval = c->req.polling_interval;
        }
    }
    // At least one limit is needed, and where both exist the low must be below the high. Otherwise
    // nothing is programmed and the thread goes back to waiting for a request.
    l.active = (l.high_valid || l.low_valid) && !(l.high_valid && l.low_valid && l.low >= l.high);
    s->limits = l;
    therm_log_print(2, 9, "%s: %s Active(%d), Hi(%d) %d, Lo(%d) %d, Interval(%d) %u", "update_active_thresh",
                    s->desc->name, l.active ? 1 : 0, l.high_valid, l.high, l.low_valid, l.low, l.interval_valid,
                    l.interval);
    if (l.active && s->desc->tsens) tsens_update_thresholds(s);
    zvrt::MutexGuard guard(&s->wait_lock);
    // Signals only on the change from no limits to some, when the thread may be asleep waiting for
    // a request.
    if (l.active && !s->has_clients) {
        s->has_clients = true;
        zvrt_cond_broadcast(&s->wait_cond);
    } else if (!l.active) {
        s->has_clients = false;
    }
}

// Blocks until it is time to read: an on-die sensor waits for its interrupt without a timeout, an
// ADC channel for the polling interval. Shutdown ends either wait, so the caller has to test it
// afterwards.
void sensor_wait(SensorRecord *s) {
    zvrt::MutexGuard guard(&s->wait_lock);
    if (s->desc->tsens) {  // tsens_sensor_interrupt_wait
        while (!s->interrupted && !s->shutdown) zvrt_cond_wait(&s->wait_cond, &s->wait_lock);
        s->interrupted = false;
        return;
    }
    // Worked out once per wait, so an interval changed during a wait counts from the next one. 250
    // ms becomes 4,800,000 ticks.
    const uint32_t ms = s->limits.interval_valid ? s->limits.interval : kAdcWaitMs;
    therm_log_print(2, 3, "%s: %s Wait start. %ums", "sensor_wait", s->desc->name, ms);
    // A timed-out wait leaves the mutex unlocked: take it back.
    if (zvrt_cond_wait_timed(&s->wait_cond, &s->wait_lock, ms * kXoPerMs) != 0) zvrt_mutex_lock(&s->wait_lock);
    therm_log_print(2, 2, "%s: %s Wait done.", "sensor_wait", s->desc->name);
}

// The loop of one sensor's thread: sleep until limits are active, wait for an interrupt or the
// interval, read, notify the clients whose limit was met, then merge the limits again.
void sensor_monitor(void *arg) {
    auto *s = static_cast<SensorRecord *>(arg);
    while (true) {
        {
            zvrt::MutexGuard guard(&s->wait_lock);
            while (!s->has_clients && !s->shutdown) {
                therm_log_print(2, 2, "%s: %s Wait for client request.", "sensor_monitor", s->desc->name);
                zvrt_cond_wait(&s->wait_cond, &s->wait_lock);
            }
            if (s->shutdown) break;
        }
        therm_log_print(2, 2, "%s: %s Sensor wait.", "sensor_monitor", s->desc->name);
        sensor_wait(s);
        // Tested before the back end is touched, since the release code is waiting for this thread
        // to leave.
        if (s->shutdown) break;
        int32_t reading = 0;
        // A failed read is no reading: the limits stay armed as they are.
        const bool ok = read_sensor(s, &reading);
        // Taken after the reading, so a slow conversion does not hold up other users of the
        // manager. It stays held through the callbacks, which may call back into the manager
        // because the lock is recursive.
        zvrt::MutexGuard guard(g_sm.lock.get());
        if (ok) {
            s->last_reading = reading;
            therm_log_print(2, 3, "%s: %s Reading %d.", "sensor_monitor", s->desc->name, reading);
            for (sensor_client_type *c = s->clients; c != nullptr; c = c->next) {
                if (!c->active) continue;
                int event = -1;
                // A request whose low is not below its high is refused on entry, so one reading
                // cannot meet both limits of a client.
                if (c->req.high_valid && reading >= c->req.high) event = THERM_EVENT_HIGH;
                else if (c->req.low_valid && reading <= c->req.low) event = THERM_EVENT_LOW;
                if (event < 0) continue;
                // Cleared before the callback, so that a new request made inside it stays active;
                // the other order would wipe it out.
                c->active = 0;
                // The loop still reads c->next afterwards, so a callback must not deregister the
                // client it is called for.
                if (c->req.notify_cb_func != nullptr) c->req.notify_cb_func(c, event, reading, c->req.notify_cb_data);
            }
        }
        // Runs after a failed read too. Once a client has fired, its limits drop out of the merge,
        // and if no others are left has_clients turns false and the thread sleeps until someone
        // arms again.
        update_active_thresh(s);
    }
    zvrt::MutexGuard guard(&s->wait_lock);
    s->exited = true;
    zvrt_cond_broadcast(&s->wait_cond);
}

// Stops the sensor's thread and waits until it has left the record. Not a
// join: the releasing thread need not be one the OS layer made.
// The shutdown flag of tsens_sensors_shutdown, and the thread's end.
void wait_exit(SensorRecord *s) {
    // Must be called without the manager's lock, because the thread may need that lock once more
    // before it sees shutdown. A record whose thread was not created has a null handle and is not
    // waited for.
    zvrt::MutexGuard guard(&s->wait_lock);
    s->shutdown = true;
    zvrt_cond_broadcast(&s->wait_cond);
    while (s->thread != nullptr && !s->exited) zvrt_cond_wait(&s->wait_cond, &s->wait_lock);
}

SensorRecord *find_sensor(const char *name) {
    for (SensorRecord *s = g_sm.list; s != nullptr; s = s->next)
        if (strncmp(s->desc->name, name, THERM_NAME_LEN) == 0) return s;
    return nullptr;
}

// A handle is looked for, never followed: one already released is only an
// address.
bool validate_clnt(const sensor_client_type *c) {
    // The caller must hold the manager's lock, and keep it for as long as it uses the client;
    // otherwise another thread could free it after the check.
    if (c == nullptr) return false;
    for (SensorRecord *s = g_sm.list; s != nullptr; s = s->next)
        for (sensor_client_type *i = s->clients; i != nullptr; i = i->next)
            if (i == c) return true;
    therm_log_print(0, 1, "%s: Invalid clnt.", "validate_clnt");
    return false;
}

// The mutex and condition are set up before the record is linked, because other threads can find
// it from then on. If thread creation fails the record stays in the list, so the caller must not
// free it.
int sensors_manager_add_sensor(SensorRecord *s) {
    zvrt_mutex_init(&s->wait_lock);
    zvrt_cond_init(&s->wait_cond);
    uint32_t index;
    {
        zvrt::MutexGuard guard(g_sm.lock.get());
        s->next = g_sm.list;
        g_sm.list = s;
        index = g_sm.count++;
    }
    char name[ZVRT_THREAD_NAME_LEN];
    snprintf(name, sizeof name, "sensorMon%u", index);
    zvrt_thread_attr attr;  // therm_thread_attr: the name and the calling thread's priority
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_stack_size(&attr, kStackSize);
    const int32_t prio = zvrt_thread_get_priority(zvrt_thread_get_id());
    if (prio >= 0) zvrt_thread_attr_set_priority(&attr, static_cast<uint16_t>(prio));
    if (zvrt_thread_create(&s->thread, &attr, sensor_monitor, s) != 0) return -1;
    return 0;
}

// Adds the table's sensors of one kind, stopping at the first failure; those already added keep
// running.
int add_tgt_sensors_set(bool tsens) {
    for (const Descriptor &d : kSensors) {
        if (d.tsens != tsens) continue;
        auto *s = static_cast<SensorRecord *>(calloc(1, sizeof(SensorRecord)));
        if (s == nullptr) return -14;
        s->desc = &d;
        if (!(tsens ? tsens_sensors_setup(s) : adc_sensors_setup(s))) {
            therm_log_print(0, 2, "%s: Error adding %s", "add_tgt_sensors_set", d.name);
            // Setup failed before the record was linked, so it is still owned here. After
            // sensors_manager_add_sensor the list owns it, which is why the next failure path has
            // no free.
            free(s);
            return -14;
        }
        if (sensors_manager_add_sensor(s) != 0) {
            therm_log_print(0, 1, "%s: Error starting thread", d.name);
            return -14;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int sensors_manager_init(void) {
    g_sm.lock.get();
    therm_log_print(2, 1, "%s: Init", "sensors_manager_init");
    return 0;
}

// Unlinks all records under the lock, then ends the threads with the lock released. From the
// unlinking on, old handles fail validate_clnt. It must not be called from a notify callback,
// where a sensor's thread would wait for its own exit.
void sensors_manager_release(void) {
    SensorRecord *list;
    {
        zvrt::MutexGuard guard(g_sm.lock.get());
        list = g_sm.list;
        g_sm.list = nullptr;
        g_sm.count = 0;
    }
    for (SensorRecord *s = list; s != nullptr;) {  // sensors_manager_rm_sensor for each
        SensorRecord *next = s->next;
        wait_exit(s);
        // The thread walks this list, so the clients are freed only after wait_exit has returned.
        for (sensor_client_type *c = s->clients; c != nullptr;) {
            sensor_client_type *cn = c->next;
            free(c);
            c = cn;
        }
        zvrt_cond_destroy(&s->wait_cond);
        zvrt_mutex_destroy(&s->wait_lock);
        free(s);
        s = next;
    }
    // The devices are detached last, when no sensor thread is left to use them. The null test also
    // keeps a mutex that was never initialised from being destroyed.
    if (g_sm.tsens != nullptr) {
        dal_device_detach(g_sm.tsens);
        g_sm.tsens = nullptr;
        zvrt_mutex_destroy(&g_sm.tsens_lock);
    }
    if (g_sm.adc != nullptr) {
        dal_device_detach(g_sm.adc);
        g_sm.adc = nullptr;
        zvrt_mutex_destroy(&g_sm.adc_lock);
    }
    therm_log_print(2, 1, "%s: Release", "sensors_manager_release");
}

// Tries both kinds even if the first fails, so ADC channels can work without TSENS. -14 therefore
// means that at least one sensor is missing, not that none exists.
int sensors_init(void) {
    int r = 0;
    if (add_tgt_sensors_set(true) != 0) {
        therm_log_print(0, 1, "%s: Error adding TSENS TS", "sensors_init");
        r = -14;
    }
    if (add_tgt_sensors_set(false) != 0) {
        therm_log_print(0, 1, "%s: Error adding ADC TS", "sensors_init");
        r = -14;
    }
    return r;
}

// With names null it reports how many sensors there are; otherwise count carries the capacity in
// and the number written out.
int sensors_manager_get_list(char (*names)[THERM_NAME_LEN], uint32_t *count) {
    if (count == nullptr) return -22;
    zvrt::MutexGuard guard(g_sm.lock.get());
    if (names == nullptr) {
        *count = g_sm.count;
        return 0;
    }
    uint32_t n = 0;
    for (SensorRecord *s = g_sm.list; s != nullptr && n < *count; s = s->next) {
        memset(names[n], 0, THERM_NAME_LEN);
        // The buffer was zeroed and one byte is held back, so a name that is too long is cut but
        // still terminated.
        strncpy(names[n], s->desc->name, THERM_NAME_LEN - 1);
        ++n;
    }
    *count = n;
    return 0;
}

// The new client is inactive, so registering changes no limits; sensors_manager_set_thresh_lvl
// arms it.
sensor_clnt_handle sensors_manager_reg_clnt(const char *name) {
    if (name == nullptr) {
        therm_log_print(0, 1, "%s: Invalid args.", "sensors_manager_reg_clnt");
        return nullptr;
    }
    zvrt::MutexGuard guard(g_sm.lock.get());
    SensorRecord *s = find_sensor(name);
    if (s == nullptr) {
        therm_log_print(0, 2, "%s: Invalid sensor %s.", "sensors_manager_reg_clnt", name);
        return nullptr;
    }
    auto *c = static_cast<sensor_client_type *>(calloc(1, sizeof(sensor_client_type)));
    if (c == nullptr) {
        therm_log_print(0, 1, "%s: malloc failed.", "sensors_manager_reg_clnt");
        return nullptr;
    }
    c->sensor = s;
    c->next = s->clients;
    s->clients = c;
    return c;
}

// Callbacks run under the same lock, so once this returns to another thread the client will not be
// notified again.
int sensors_manager_dereg_clnt(sensor_clnt_handle clnt) {
    zvrt::MutexGuard guard(g_sm.lock.get());
    if (!validate_clnt(clnt)) return -14;
    SensorRecord *s = clnt->sensor;
    for (sensor_client_type **p = &s->clients; *p != nullptr; p = &(*p)->next) {
        if (*p == clnt) {
            *p = clnt->next;
            break;
        }
    }
    // Saved before the free. An inactive client had no share in the merged limits, so they need no
    // update for it.
    const bool was_active = clnt->active != 0;
    free(clnt);
    if (was_active) update_active_thresh(s);
    return 0;
}

// Takes a fresh reading on the calling thread, independent of the sensor's own thread and without
// changing any limits. Both an unknown handle and a failed back end give THERM_READ_INVALID.
int32_t sensors_manager_read(sensor_clnt_handle clnt) {
    SensorRecord *s;
    {
        zvrt::MutexGuard guard(g_sm.lock.get());
        if (!validate_clnt(clnt)) return THERM_READ_INVALID;
        s = clnt->sensor;
    }
    // The manager's lock is already released, so a slow read does not block others; the back end's
    // own mutex serialises it. The record must stay alive meanwhile, so sensors_manager_release
    // must not overlap with this.
    int32_t v = 0;
    if (!read_sensor(s, &v)) return THERM_READ_INVALID;
    return v;
}

// A null request disarms the client, a valid one replaces its limits and arms it. A refused one
// returns -22 and leaves the earlier request and its active state as they were.
int sensors_manager_set_thresh_lvl(sensor_clnt_handle clnt, const threshold_t *req) {
    zvrt::MutexGuard guard(g_sm.lock.get());
    if (!validate_clnt(clnt)) return -14;
    SensorRecord *s = clnt->sensor;
    int r = 0;
    if (req == nullptr) {
        therm_log_print(2, 2, "%s: %s clear threshold request", "sensors_manager_set_thresh_lvl", s->desc->name);
        clnt->active = 0;
    } else if (req->notify_cb_func == nullptr || (req->high_valid && req->low_valid && req->low >= req->high) ||
               (req->polling_interval_valid && req->polling_interval < 1)) {
        therm_log_print(0, 1, "%s: Invalid args.", "sensors_manager_set_thresh_lvl");
        r = -22;
    } else {
        // Copied whole, so the caller's structure may live on its stack, as the one in
        // sensor_update_thresholds does.
        clnt->req = *req;
        clnt->active = 1;
        therm_log_print(2, 8, "%s: %s Hi(%d) %d, Lo(%d) %d, Interval(%d) %u", "sensors_manager_set_thresh_lvl",
                        s->desc->name, req->high_valid, req->high, req->low_valid, req->low,
                        req->polling_interval_valid, req->polling_interval);
    }
    update_active_thresh(s);
    return r;
}

// The active limits of a sensor, for tests and the report.
int sensors_manager_limits(const char *name, int32_t *active, int32_t *high_valid, int32_t *high, int32_t *low_valid,
                           int32_t *low) {
    // Reports the merged window, not a single client's request. All the output pointers must be
    // valid, and they are left unwritten when the sensor is unknown.
    zvrt::MutexGuard guard(g_sm.lock.get());
    const SensorRecord *s = find_sensor(name);
    if (s == nullptr) return -14;
    *active = s->limits.active;
    *high_valid = s->limits.high_valid;
    *high = s->limits.high;
    *low_valid = s->limits.low_valid;
    *low = s->limits.low;
    return 0;
}

}  // extern "C"

// Drops the state without stopping threads, freeing records or detaching devices;
// sensors_manager_release does that and has to come first if any are live.
extern "C" void sensors_manager_forget(void) { g_sm = SensorsState{}; }
