// Data-call contexts with retries: 12 slots over the data-call interface,
// and the task "iot_dss" that starts, retries and stops their calls.
//
// Callers' queries take the context lock; the task holds it while it walks
// the contexts, the wait for network service included. Start and stop
// requests only set a flag and wake the task, and the data-call events and
// the service notice take no lock: a context's callback (which may ask for
// a start again) must never wait behind the task's walk.
#include "iotapp_dss_util.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "iotapp_log.h"
#include "iotapp_zvmi.h"
#include "msg.h"
#include "time_of_day.h"
#include "zvrt.h"

struct iot_dss_ctx {
    uint32_t index;
    std::atomic<uint8_t> in_use;
    iot_dss_cb cb;
    void *user_data;
    std::atomic<zvapi_DSS_Hndl_t> dss_hndl;
    std::atomic<uint8_t> last_event;
    std::atomic<uint8_t> flags;
    char *apn;
    char *user;
    char *password;
    bool empty_apn;
    uint8_t auth_type;
    uint8_t reserved;
    uint8_t ip_family;
    uint32_t *retry_table;
    uint32_t retry_count;
    std::atomic<uint32_t> retry_interval;   // seconds
    std::atomic<uint32_t> retry_index;
    std::atomic<uint64_t> last_attempt;     // milliseconds of uptime; 0: none since the last connection
    uint16_t ce_reason_policy;
    std::atomic<bool> stopped_by_user;
};

namespace {

constexpr uint8_t kStartRequested = 0x1;
constexpr uint8_t kStopRequested = 0x2;

constexpr uint32_t kSigStart = 0x1;
constexpr uint32_t kSigStop = 0x2;
constexpr uint32_t kSigRetry = 0x4;
constexpr uint32_t kSigServiceBack = 0x8;

constexpr uint64_t kCountsPerSec = 19200000;
constexpr uint32_t kNoWait = 0xFFFFFFFFu;   // seconds: nothing pending
// A timed wait counts 32 bits of the system counter (about 223 s): longer
// waits are taken in steps of this many seconds.
constexpr uint32_t kWaitStepSec = 200;
constexpr uint32_t kCeReasonNoRetry = 210;
constexpr uint32_t kCeReasonNoRetryPolicy1 = 208;

struct State {
    bool started = false;
    zvrt_signal signal{};
    zvrt_mutex lock{};
    zvrt_thread task = nullptr;
    iot_dss_ctx slots[IOT_DSS_MAX_CTX];
};
State g;

char *copy(const char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = strlen(s) + 1;
    auto *d = static_cast<char *>(malloc(n));
    if (d != nullptr) memcpy(d, s, n);
    return d;
}

void free_copies(iot_dss_ctx &c) {
    free(c.apn);
    free(c.user);
    free(c.password);
    free(c.retry_table);
    c.apn = c.user = c.password = nullptr;
    c.retry_table = nullptr;
}

void clear_slot(iot_dss_ctx &c, uint32_t index) {
    c.index = index;
    c.in_use = 0;
    c.cb = nullptr;
    c.user_data = nullptr;
    c.dss_hndl = 0;
    c.last_event = 0;
    c.flags = 0;
    c.apn = c.user = c.password = nullptr;
    c.empty_apn = false;
    c.auth_type = c.reserved = c.ip_family = 0;
    c.retry_table = nullptr;
    c.retry_count = 0;
    c.retry_interval = 0;
    c.retry_index = 0;
    c.last_attempt = 0;
    c.ce_reason_policy = 0;
    c.stopped_by_user = false;
}

iot_dss_ctx *slot_of(iot_dss_ctx *ctx) {
    for (iot_dss_ctx &c : g.slots)
        if (&c == ctx) return &c;
    return nullptr;
}

iot_dss_ctx *in_use(iot_dss_ctx *ctx) {
    iot_dss_ctx *c = slot_of(ctx);
    return c != nullptr && c->in_use ? c : nullptr;
}

void notify(iot_dss_ctx &c, uint32_t event) {
    if (c.cb != nullptr) c.cb(&c, c.user_data, event);
}

void set_param(iot_dss_ctx &c, uint8_t id, const void *value, int32_t len, const char *what) {
    zvapi_DSS_Call_Param_Value_t p{static_cast<const char *>(value), len};
    if (zvapi_DSS_Set_Data_Call_Param(c.dss_hndl, id, &p) != 0)
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : Setting %s failed\n", what);
}

void set_int_param(iot_dss_ctx &c, uint8_t id, int32_t value, const char *what) {
    zvapi_DSS_Call_Param_Value_t p{nullptr, value};
    if (zvapi_DSS_Set_Data_Call_Param(c.dss_hndl, id, &p) != 0)
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : Setting %s failed\n", what);
}

// The call parameters of a new context: technology, family, APN,
// authentication and credentials.
void set_params(iot_dss_ctx &c) {
    IOTAPP_LOG(MSG_LVL_MED, "iot_dss : Setting parameters for dss_hndl %p\n",
               reinterpret_cast<void *>(uintptr_t(c.dss_hndl.load())));
    set_int_param(c, 7, 0, "technology preference");
    if (c.ip_family == IOT_DSS_FAMILY_NONIP)
        set_int_param(c, 9, 1, "extended technology preference");
    else
        set_int_param(c, 8, c.ip_family == IOT_DSS_FAMILY_IPV4 ? 4 : 6, "IP version");
    zvapi_DSS_Call_Param_Value_t apn{c.apn, int32_t(strlen(c.apn))};
    if (zvapi_DSS_Set_Data_Call_Param(c.dss_hndl, 2, &apn) != 0)
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : Setting APN to %s failed\n", c.apn);
    if (c.auth_type != 0) set_int_param(c, 5, c.auth_type, "authentication");
    if (c.user != nullptr) set_param(c, 3, c.user, int32_t(strlen(c.user)), "user name");
    if (c.password != nullptr) set_param(c, 4, c.password, int32_t(strlen(c.password)), "password");
}

// A data-call event of the context holding the handle.
void on_dss_event(uint32_t hndl, void *, int event, dss_evt_payload *) {
    iot_dss_ctx *ctx = nullptr;
    for (iot_dss_ctx &c : g.slots)
        if (c.in_use && c.dss_hndl == hndl && hndl != 0) ctx = &c;
    if (ctx == nullptr) return;
    iot_dss_ctx &c = *ctx;
    switch (event) {
    case ZVAPI_DSS_EVT_NET_IS_CONN_E:
        c.retry_interval = 0;
        c.retry_index = 0;
        c.last_attempt = 0;
        c.stopped_by_user = false;
        c.last_event = uint8_t(event);
        IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : CONN event received - APN(%s), hndl(%p), dss_hndl(%p), ip_family(%d)\n",
                   c.apn, static_cast<void *>(&c), reinterpret_cast<void *>(uintptr_t(hndl)), c.ip_family);
        notify(c, IOT_DSS_EVT_CONNECTED);
        break;
    case ZVAPI_DSS_EVT_NET_NO_NET_E:
        c.last_event = uint8_t(event);
        notify(c, c.stopped_by_user ? IOT_DSS_EVT_STOPPED : IOT_DSS_EVT_DROPPED);
        break;
    case ZVAPI_DSS_EVT_NET_RECONFIGURED_E:
        c.last_event = uint8_t(event);
        notify(c, IOT_DSS_EVT_CONNECTED);
        break;
    default:
        break;
    }
}

bool connected(const iot_dss_ctx &c) { return c.last_event == ZVAPI_DSS_EVT_NET_IS_CONN_E; }

// Retries ended: the start request goes and the caller hears 32.
void end_retries(iot_dss_ctx &c) {
    c.flags &= uint8_t(~kStartRequested);
    notify(c, IOT_DSS_EVT_NO_MORE_RETRIES);
}

// Waits for the service notice (bit 0x8), at most the system counter's
// 32-bit span.
void wait_for_service() {
    uint32_t bits = 0;
    zvrt_signal_wait_timed(&g.signal, kSigServiceBack, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK, &bits,
                           ZVRT_WAIT_FOREVER);
}

enum class Step { next, stop_round };

// A context whose start is asked for and which is not connected. *wait
// becomes the shortest time still to wait before a retry.
Step start_step(iot_dss_ctx &c, uint32_t *wait) {
    const void *hp = reinterpret_cast<void *>(uintptr_t(c.dss_hndl.load()));
    if (c.retry_count != 0 && c.retry_index > c.retry_count) {
        IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : Maximum re-tries reached - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n",
                   c.apn, c.ip_family, static_cast<void *>(&c), hp);
        end_retries(c);
        return Step::next;
    }
    if (c.ce_reason_policy != 0 && c.retry_index != 0) {
        zvapi_DSS_Call_End_Reason_t r{};
        const uint8_t family = (c.ip_family == IOT_DSS_FAMILY_IPV4 || c.ip_family == IOT_DSS_FAMILY_NONIP) ? 0 : 1;
        if (zvapi_DSS_Get_Call_End_Reason(c.dss_hndl, &r, family) == 0 &&
            (r.reason_code == kCeReasonNoRetry || (r.reason_code == kCeReasonNoRetryPolicy1 && c.ce_reason_policy == 1))) {
            IOTAPP_LOG(MSG_LVL_HIGH,
                       "iot_dss : Skipping re-tries based on CE reason - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n",
                       c.apn, c.ip_family, static_cast<void *>(&c), hp);
            end_retries(c);
            return Step::next;
        }
    }
    // A notice that service is back from before this query says nothing
    // about the state the query finds.
    zvrt_signal_clear(&g.signal, kSigServiceBack);
    const int service = iotapp_zvmi_get_service_status();
    if (service < 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : NAS API failed\n");
        return Step::stop_round;
    }
    if (service == 0) {
        IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : No Service - wait for full service before retrying...");
        notify(c, IOT_DSS_EVT_NO_SERVICE);
        wait_for_service();
        IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : Full Service is back...");
    }
    uint64_t now = 0;
    time_get_uptime_ms(&now);
    now = now != 0 ? now : 1;   // an attempt at 0 ms still counts as made
    const uint64_t since = now - c.last_attempt, interval = uint64_t(c.retry_interval) * 1000;
    if (c.last_attempt != 0 && since < interval) {
        // Whole seconds, rounded up: the start never comes early.
        const uint32_t left = uint32_t((interval - since + 999) / 1000);
        if (left < *wait) *wait = left;
        return Step::next;
    }
    // The attempt and the retry step are noted before the start: the call
    // can connect before the start returns, and its connection, which
    // ends the retries, must not be undone by this attempt's step.
    const bool stepped = c.retry_index < c.retry_count;
    const uint32_t next_index = c.retry_index + 1;
    const uint32_t next_interval = stepped ? c.retry_table[c.retry_index] : 0;
    c.last_attempt = now;
    c.retry_interval = next_interval;
    c.retry_index = next_index;
    IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : Start Data Call - APN(%s), family(%d), hndl(0x%x), dss_hndl(%p)\n", c.apn,
               c.ip_family, unsigned(c.index), hp);
    // Taken before the start: the call's failure can be told, and a new
    // start asked for, before the start returns.
    c.flags &= uint8_t(~kStartRequested);
    const int rc = zvapi_DSS_Start_Data_Call(c.dss_hndl);
    if (stepped)
        IOTAPP_LOG(MSG_LVL_HIGH,
                   "iot_dss : Next retry - APN(%s), family(%d), retry_timeout(%d), retry_cntr(%d) hndl(%p), "
                   "dss_hndl(%p)\n",
                   c.apn, c.ip_family, int(next_interval), int(next_index), static_cast<void *>(&c), hp);
    else
        IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : No more retries available - APN(%s), family(%d), hndl(%p), dss_hndl(%p)\n",
                   c.apn, c.ip_family, static_cast<void *>(&c), hp);
    if (rc != 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : Start Data Call failed.\n");
        on_dss_event(c.dss_hndl, nullptr, ZVAPI_DSS_EVT_NET_NO_NET_E, nullptr);
    }
    return Step::next;
}

// A new array of the call's addresses and their count (0 and null when the
// context has no call with an address); the caller holds the lock.
zvapi_DSS_Addr_Info_t *addr_info_locked(iot_dss_ctx *c, uint32_t *count) {
    *count = 0;
    uint32_t n = 0;
    if (c == nullptr || zvapi_DSS_Get_IP_Addr_Count(c->dss_hndl, &n) != 0 || n == 0) return nullptr;
    auto *out = static_cast<zvapi_DSS_Addr_Info_t *>(calloc(n, sizeof(zvapi_DSS_Addr_Info_t)));
    if (out == nullptr || zvapi_DSS_Get_IP_Addr(c->dss_hndl, out, int(n)) != 0) {
        free(out);
        return nullptr;
    }
    *count = n;
    return out;
}

void stop_step(iot_dss_ctx &c) {
    IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : Stop data call - APN(%s), hndl(%p)\n", c.apn, static_cast<void *>(&c));
    // Marked before the stop: the call's end can be told before the stop
    // returns, and must then be the user's stop (2), not a drop (16).
    c.stopped_by_user = true;
    if (zvapi_DSS_Stop_Data_Call(c.dss_hndl) != 0) {
        c.stopped_by_user = false;
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : Stop data call failed\n");
        return;
    }
    c.flags &= uint8_t(~kStopRequested);
}

// One walk of the contexts; the shortest retry wait found, in seconds.
uint32_t walk() {
    uint32_t wait = kNoWait;
    for (iot_dss_ctx &c : g.slots) {
        if (!c.in_use) continue;
        if ((c.flags & kStartRequested) && !connected(c)) {
            if (start_step(c, &wait) == Step::stop_round) break;
        }
        if ((c.flags & kStopRequested) && connected(c)) stop_step(c);
        zvrt_sleep(kCountsPerSec / 10);
    }
    return wait;
}

void task_main(void *) {
    uint32_t wait = kNoWait;
    for (;;) {
        IOTAPP_LOG(MSG_LVL_LOW, "iot_dss : Signal wait for %u secs\n", wait);
        uint32_t bits = 0;
        const uint32_t mask = kSigStart | kSigStop | kSigRetry;
        const uint32_t opts = ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK;
        if (wait == kNoWait) {
            zvrt_signal_wait(&g.signal, mask, opts);
        } else {
            // The retry timer: a timed wait, in steps the counter can hold.
            uint32_t left = wait;
            while (left != 0) {
                const uint32_t step = left < kWaitStepSec ? left : kWaitStepSec;
                if (zvrt_signal_wait_timed(&g.signal, mask, opts, &bits, uint64_t(step) * kCountsPerSec) == 0) break;
                left -= step;
            }
        }
        zvrt_mutex_lock(&g.lock);
        wait = walk();
        zvrt_mutex_unlock(&g.lock);
    }
}

}  // namespace

extern "C" {

int iot_dss_init(void) {
    if (g.started) return 0;
    if (zvrt_signal_init_default(&g.signal) != 0 || zvrt_mutex_init(&g.lock) != 0) return -1;
    for (uint32_t i = 0; i < IOT_DSS_MAX_CTX; ++i) clear_slot(g.slots[i], i);
    zvapi_DSS_Init(0);
    // The network-access client tells the contexts when service is lost.
    iotapp_zvmi_set_service_notice(iot_dss_nas_service_status);
    IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : Data call management module initialized\n");
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "iot_dss");
    zvrt_thread_attr_set_priority(&attr, 180);
    zvrt_thread_attr_set_stack_size(&attr, 16384);
    if (zvrt_thread_create(&g.task, &attr, task_main, nullptr) != 0) return -1;
    g.started = true;
    return 0;
}

iot_dss_ctx *iot_dss_get_handle(const iot_dss_ctx_req *req) {
    if (!g.started || req == nullptr || req->cb == nullptr || req->apn == nullptr) return nullptr;
    if (req->retry_count != 0 && req->retry_table == nullptr) return nullptr;
    zvrt_mutex_lock(&g.lock);
    iot_dss_ctx *ctx = nullptr;
    for (iot_dss_ctx &c : g.slots)
        if (!c.in_use) {
            ctx = &c;
            break;
        }
    if (ctx == nullptr) {
        zvrt_mutex_unlock(&g.lock);
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : No free context\n");
        return nullptr;
    }
    iot_dss_ctx &c = *ctx;
    clear_slot(c, c.index);
    zvapi_DSS_Hndl_t h = 0;
    if (zvapi_DSS_Get_Data_Srvc_Hndl(on_dss_event, nullptr, &h) != 0 || h == 0) {
        zvrt_mutex_unlock(&g.lock);
        IOTAPP_LOG(MSG_LVL_ERROR, "iot_dss : Registering with the data call management module failed\n");
        return nullptr;
    }
    c.apn = copy(req->apn);
    c.user = copy(req->user);
    c.password = copy(req->password);
    if (req->retry_count != 0) {
        c.retry_table = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * req->retry_count));
        if (c.retry_table != nullptr) memcpy(c.retry_table, req->retry_table, sizeof(uint32_t) * req->retry_count);
    }
    if (c.apn == nullptr || (req->user != nullptr && c.user == nullptr) ||
        (req->password != nullptr && c.password == nullptr) || (req->retry_count != 0 && c.retry_table == nullptr)) {
        free_copies(c);
        zvapi_DSS_Rel_Data_Srvc_Hndl(h);
        zvrt_mutex_unlock(&g.lock);
        return nullptr;
    }
    c.empty_apn = c.apn[0] == '\0';
    c.cb = req->cb;
    c.user_data = req->user_data;
    c.auth_type = req->auth_type;
    c.reserved = req->reserved;
    c.ip_family = req->ip_family;
    c.retry_count = req->retry_count;
    c.ce_reason_policy = req->ce_reason_policy;
    c.dss_hndl = h;
    c.in_use = 1;
    set_params(c);
    zvrt_mutex_unlock(&g.lock);
    return &c;
}

void iot_dss_release_handle(iot_dss_ctx *ctx) {
    if (!g.started) return;
    zvrt_mutex_lock(&g.lock);
    if (iot_dss_ctx *c = in_use(ctx)) {
        const zvapi_DSS_Hndl_t h = c->dss_hndl;
        c->in_use = 0;
        c->dss_hndl = 0;
        zvapi_DSS_Rel_Data_Srvc_Hndl(h);
        free_copies(*c);
        clear_slot(*c, c->index);
    }
    zvrt_mutex_unlock(&g.lock);
}

int iot_dss_start_datacall(iot_dss_ctx *ctx) {
    iot_dss_ctx *c = g.started ? in_use(ctx) : nullptr;
    if (c == nullptr || c->dss_hndl == 0) return -1;
    IOTAPP_LOG(MSG_LVL_HIGH, "iot_dss : Signal start datacall for apn %s\n", c->apn);
    c->flags |= kStartRequested;
    zvrt_signal_set(&g.signal, kSigStart);
    return 0;
}

int iot_dss_stop_datacall(iot_dss_ctx *ctx) {
    iot_dss_ctx *c = g.started ? in_use(ctx) : nullptr;
    if (c == nullptr || c->dss_hndl == 0) return -1;
    c->flags |= kStopRequested;
    zvrt_signal_set(&g.signal, kSigStop);
    return 0;
}

zvapi_DSS_Hndl_t iot_dss_get_dss_handle(const iot_dss_ctx *ctx) {
    const iot_dss_ctx *c = g.started ? in_use(const_cast<iot_dss_ctx *>(ctx)) : nullptr;
    return c != nullptr ? c->dss_hndl.load() : 0;
}

zvapi_DSS_Addr_Info_t *iot_dss_get_ip_addr_info(iot_dss_ctx *ctx, uint32_t *count) {
    if (!g.started || count == nullptr) return nullptr;
    zvrt_mutex_lock(&g.lock);
    zvapi_DSS_Addr_Info_t *out = addr_info_locked(in_use(ctx), count);
    zvrt_mutex_unlock(&g.lock);
    return out;
}

zvapi_DSS_Addr_Info_t *iot_dss_get_ip_info_by_apn(const char *apn, uint8_t ip_family, uint32_t *count) {
    if (!g.started || apn == nullptr || count == nullptr) return nullptr;
    *count = 0;
    const size_t len = strlen(apn);
    iot_dss_ctx *match = nullptr;
    zvapi_DSS_Addr_Info_t *out = nullptr;
    // The match is answered under the lock: a release meanwhile cannot
    // take its call away.
    zvrt_mutex_lock(&g.lock);
    for (iot_dss_ctx &c : g.slots) {
        if (!c.in_use || c.ip_family != ip_family) continue;
        if (len == 0 ? c.empty_apn : strncmp(c.apn, apn, len) == 0) {
            match = &c;
            break;
        }
    }
    if (match == nullptr) {
        IOTAPP_LOG(MSG_LVL_MED, "iot_dss : No APN matches with the internal existing contexts");
    } else {
        IOTAPP_LOG(MSG_LVL_MED, "iot_dss : APN matched with one of the existing contexts[0x%x]", unsigned(match->index));
        if (ip_family == IOT_DSS_FAMILY_NONIP)
            *count = 1;
        else
            out = addr_info_locked(match, count);
    }
    zvrt_mutex_unlock(&g.lock);
    return out;
}

int iot_dss_get_pkt_stats(iot_dss_pkt_stats *out) {
    if (!g.started || out == nullptr) return -1;
    *out = iot_dss_pkt_stats{};
    zvrt_mutex_lock(&g.lock);
    for (iot_dss_ctx &c : g.slots) {
        if (!c.in_use) continue;
        zvapi_DSS_Data_Pkt_Stats_t s{};
        if (zvapi_DSS_Get_Pkt_Stats(c.dss_hndl, &s) != 0) continue;
        out->pkts_tx += s.pkts_tx;
        out->pkts_rx += s.pkts_rx;
        out->bytes_tx += s.bytes_tx;
        out->bytes_rx += s.bytes_rx;
    }
    zvrt_mutex_unlock(&g.lock);
    return 0;
}

int iot_dss_get_iface_name(iot_dss_ctx *ctx, char *buf, uint32_t len) {
    if (!g.started || buf == nullptr || len < 1) return -1;
    zvrt_mutex_lock(&g.lock);
    iot_dss_ctx *c = in_use(ctx);
    const int rc = c != nullptr && zvapi_DSS_Get_Device_Name(c->dss_hndl, buf, len) == 0 ? 0 : -1;
    zvrt_mutex_unlock(&g.lock);
    return rc;
}

void iot_dss_nas_service_status(int status) {
    IOTAPP_LOG(MSG_LVL_MED, "NAS service status : %d\n", status);
    if (!g.started) return;
    for (iot_dss_ctx &c : g.slots)
        if (c.in_use) notify(c, status == 1 ? IOT_DSS_EVT_SERVICE_BACK : IOT_DSS_EVT_NO_SERVICE);
    if (status == 1) zvrt_signal_set(&g.signal, kSigServiceBack);
}

// Test support: a fresh module for a fresh kernel (the task went with the
// old one).
void iot_dss_testing_forget(void) {
    for (iot_dss_ctx &c : g.slots) free_copies(c);
    memset(static_cast<void *>(&g.signal), 0, sizeof g.signal);
    memset(static_cast<void *>(&g.lock), 0, sizeof g.lock);
    g.started = false;
    g.task = nullptr;
}

}  // extern "C"
