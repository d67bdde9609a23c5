// The client's location thread "LWM2M_LOCATION": while a server observes
// the location object it asks the location handler for a fix about 65 s
// (without a tracking session) and about 5 s before an observation period
// ends, so that the notification carries a recent position.
#include <atomic>

#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_location.h"
#include "lwm2m_log.h"
#include "lwm2m_observe.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kWakeBit = 1;
constexpr uint32_t kNone = 0x7FFFFFFF;
constexpr uint16_t kLocationObject = 6;

struct LocationThread {
    zvrt_signal signal;
    zvrt_thread thread = nullptr;
    bool created = false;
    std::atomic<uint32_t> min_interval{kNone};
};
LocationThread g;

xo_ticks seconds(uint32_t s) { return xo_ticks(s) * 100u * ZVRT_XO_PER_TICK; }
xo_ticks milliseconds(uint32_t ms) { return xo_ticks(ms) * ZVRT_XO_PER_TICK / 10u; }

bool resource_level(const lwm2m_uri_t &uri) { return (uri.flag & LWM2M_URI_HAS_RESOURCE) != 0; }

// The period that ends a watcher's wait: the minimum for a resource, else
// the maximum (inherited or the server's default when it set none).
uint32_t period_of(lwm2m_context_t *ctx, const lwm2m_observed_t &o, const lwm2m_watcher_t &w) {
    uint32_t pmin = 0, pmax = 0;
    if (w.server == nullptr || observe_watcher_periods(ctx, w.server->shortID, &o.uri, nullptr, &pmin, &pmax) != 0)
        return 0;
    return resource_level(o.uri) ? pmin : pmax;
}

// Calls fn(observed, watcher, period) for every active watcher of object 6.
template <typename Fn>
void each_location_watcher(lwm2m_context_t *ctx, Fn fn) {
    for (lwm2m_observed_t *o = ctx->observed_list; o != nullptr; o = o->next) {
        if (o->uri.objectId != kLocationObject) continue;
        for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next)
            if (w->active) fn(*o, *w, period_of(ctx, *o, *w));
    }
}

void request_fix() {
    if (!location_initialised()) return;
    if (lwm2m_location_single_shot_busy()) {
        LWM2M_LOG_INFO("%s: There is already a location single shot session going on", __func__);
        return;
    }
    LWM2M_LOG_INFO("%s: Calling location single shot", __func__);
    lwm2m_location_single_shot_busy_set(1);
    lh_location_single_shot();
}

// One look at the watchers: a fix is asked for when a period ends soon.
void check_watchers() {
    bool wanted = false;
    {
        lwm2m_client::ClientLock lock;
        lwm2m_context_t *ctx = lwm2m_get_context();
        if (ctx == nullptr) return;
        const uint32_t now = lwm2m_gettime();
        const uint32_t interval = g.min_interval.load();
        const bool tracking = lwm2m_location_tracking_active() != 0;
        each_location_watcher(ctx, [&](const lwm2m_observed_t &o, const lwm2m_watcher_t &w, uint32_t p) {
            if (p == 0) return;
            const uint32_t d = (now - w.lastTime) % p;
            const char *kind = resource_level(o.uri) ? "Pmin" : "Pmax";
            if (interval > 4 && d != p && p - d <= 5) {
                LWM2M_LOG_INFO("%s: %s for watcher %p going to expire in next ~5 sec", __func__, kind,
                               static_cast<const void *>(&w));
                wanted = true;
            }
            if (p - d >= 61 && p - d <= 65 && !tracking) {
                LWM2M_LOG_INFO("%s: %s for watcher %p going to expire in next ~65 sec", __func__, kind,
                               static_cast<const void *>(&w));
                wanted = true;
            }
        });
    }
    if (wanted) request_fix();
}

void location_thread(void *) {
    for (;;) {
        LWM2M_LOG_INFO("%s: lwm2m_location_thread Blocked because no observations on location", __func__);
        zvrt_signal_wait(&g.signal, kWakeBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        LWM2M_LOG_INFO("%s: lwm2m_location_thread Unblocked", __func__);
        while (g.min_interval.load() != kNone) {
            check_watchers();
            zvrt_sleep_basic(seconds(1));
        }
    }
}

}  // namespace

extern "C" {

int lwm2m_location_thread_start(void) {
    if (g.created) return 1;
    if (zvrt_signal_init_default(&g.signal) != 0) {
        LWM2M_LOG_ERROR("lwm2m_location_thread_start: Thread  creation failed");
        return 1;
    }
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "LWM2M_LOCATION");
    zvrt_thread_attr_set_priority(&attr, 180);
    zvrt_thread_attr_set_stack_size(&attr, 4096);
    if (zvrt_thread_create(&g.thread, &attr, location_thread, nullptr) != ZVRT_EOK) {
        LWM2M_LOG_ERROR("lwm2m_location_thread_start: Thread  creation failed");
        zvrt_signal_destroy(&g.signal);
        return 1;
    }
    g.created = true;
    return 1;
}

// The thread stays for the next life, blocked until a location observation
// appears again.
void lwm2m_location_thread_stop(void) {
    g.min_interval = kNone;
    lwm2m_location_min_interval_set(kNone);
}

void lwm2m_handle_location_pmin_update(void) {
    uint32_t smallest = kNone;
    {
        lwm2m_client::ClientLock lock;
        lwm2m_context_t *ctx = lwm2m_get_context();
        if (ctx != nullptr)
            each_location_watcher(ctx, [&](const lwm2m_observed_t &, const lwm2m_watcher_t &, uint32_t p) {
                if (p != 0 && p < smallest) smallest = p;
            });
    }
    LWM2M_LOG_INFO("location_min_interval %d sec", int(smallest));
    const uint32_t before = g.min_interval.exchange(smallest);
    lwm2m_location_min_interval_set(smallest);
    if (before == kNone && smallest != kNone && g.created) zvrt_signal_set(&g.signal, kWakeBit);
}

void lwm2m_location_fetch(void) {
    if (!location_initialised()) {
        // No fix will come: the reads waiting for one get the values as
        // they stand.
        LWM2M_LOG_ERROR("%s: location services not initialized", __func__);
        lwm2m_client_signal(LWM2M_CLIENT_SIG_LOCATION_READ);
        return;
    }
    if (lwm2m_location_fallback()) {
        lh_location_best_available();
        return;
    }
    zvrt_sleep_basic(milliseconds(200));
    request_fix();
}

uint32_t lwm2m_location_min_interval(void) { return g.min_interval.load(); }

}  // extern "C"
