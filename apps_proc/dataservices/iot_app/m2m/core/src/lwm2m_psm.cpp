// The engine's power-saving votes: wake-up nodes for registrations and
// observations, their windows, the optimal interval over them and the vote
// the engine casts as a client of the power-saving daemon.
#include "lwm2m_psm.h"

#include <vector>

#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_observe.h"
#include "lwm2m_pktq.h"
#include "psm_client.h"
#include "zvrt_guard.h"

namespace {

// Bits that are OR-ed into Node::change, so a node added and then modified holds 1 | 4 = 5. The
// code tests the field against zero only.
constexpr uint8_t kAdded = 1;
constexpr uint8_t kModified = 4;

// One wake-up window, for a server's registration or for one observation. The window runs from
// base + start to base + end in lwm2m_gettime seconds. With base 0, start and end are points in
// time themselves. A fill that finds no window clears active and may leave older values in the
// other fields, so read them only while active is set.
struct Node {
    uint8_t active = 0;
    uint32_t base = 0;
    uint16_t ssid = 0;
    lwm2m_uri_t uri{};
    uint8_t kind = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    // Margin in seconds, set and used within the same fill.
    uint32_t guard = 0;
    // Handed to the power-saving client as the interval's wakeup_type.
    uint8_t flag = 0;
    // Nonzero makes psm_step leave its waiting state and compute again. A successful vote clears
    // it.
    uint8_t change = 0;
};

// Power-saving state of one context, reached through psm_context. psm_step drives it: while
// compute_state is 0 it fills the nodes, asks the client for the best common interval and votes.
// Afterwards it waits for the vote to run out or for a node to change.
struct Psm {
    uint8_t modem_loaded = 0;
    uint8_t registered = 0;
    uint8_t enabled = 1;
    // While this is set the fill functions leave nodes inactive, so a new interval can be computed
    // only after the vote is cancelled or has expired.
    uint8_t voted = 0;
    uint32_t vote_time = 0;
    int32_t client_id = -1;
    uint32_t last_status = 0;
    uint32_t last_reason = 0;
    uint8_t lifetime_delta = 5;     // percent
    uint8_t pmin_delta = 100;       // percent
    uint8_t pmax_delta = 10;        // percent
    uint32_t transport_guard = 30;  // seconds
    uint32_t default_psm_delta = 60;
    uint8_t awake_after_pmin = 0;
    // Seconds from vote_time, already reduced by LWM2M_PSM_BOOT_UP_SLEEP_TIME.
    uint32_t voted_start = 0;
    uint32_t voted_end = 0;
    uint8_t voted_flag = 0;
    uint8_t compute_state = 0;      // 0 compute, 1 voted or waiting
    uint8_t rebootstrap_once = 0;   // lets a single node vote
    zvrt::LazyMutex mutex{};
    std::vector<Node> nodes;        // creation order
};

// Null both for a null context and for one without power-saving state, so callers need a single
// test.
Psm *psm_of(lwm2m_context_t *c) { return c != nullptr ? static_cast<Psm *>(c->psm_context) : nullptr; }

// The fraction is cut off: percent(86400, 5) is 4320 and percent(599, 5) is 29.
uint32_t percent(uint32_t period, uint8_t pct) { return uint32_t(float(period) * float(pct) / 100.0f); }

// A registration node is identified by kind and server id, and its uri is ignored. An observation
// must also agree in uri flags and object id, and in the instance and resource ids that the flags
// announce. An observation of an object and one of an instance of it are therefore two nodes. A
// null uri matches no observation.
bool same_node(const Node &n, uint16_t ssid, const lwm2m_uri_t *uri, int kind) {
    if (n.kind != kind || n.ssid != ssid) return false;
    if (kind != LWM2M_PSM_NODE_OBSERVATION) return true;
    if (uri == nullptr || n.uri.flag != uri->flag || n.uri.objectId != uri->objectId) return false;
    if ((uri->flag & LWM2M_URI_HAS_INSTANCE) && n.uri.instanceId != uri->instanceId) return false;
    return !(uri->flag & LWM2M_URI_HAS_RESOURCE) || n.uri.resourceId == uri->resourceId;
}

// The pointer leads into the vector, so it holds only until the next push_back or erase. Callers
// keep the mutex for as long as they use it.
Node *find(Psm &p, uint16_t ssid, const lwm2m_uri_t *uri, int kind) {
    for (Node &n : p.nodes)
        if (same_node(n, ssid, uri, kind)) return &n;
    return nullptr;
}

// Until this much time has passed since the last exchange, registered servers and observations get
// no window, which normally holds back the vote.
bool idle(uint32_t now) { return now - lwm2m_last_activity_time >= LWM2M_PSM_ACK_TIMEOUT; }

lwm2m_server_t *server_by_id(lwm2m_server_t *list, uint16_t id) {
    for (lwm2m_server_t *s = list; s != nullptr; s = s->next)
        if (s->shortID == id) return s;
    return nullptr;
}

// A retry begun at 1000 with a timeout of 60 is stored as base 1000, start and end 60, and wakes
// at 1060. A next cycle at 5000 is stored as base 0, start and end 5000.
void set_window(Node &n, uint32_t base, uint32_t start, uint32_t end, uint8_t flag = 0) {
    n.active = 1;
    n.base = base;
    n.start = start;
    n.end = end;
    n.flag = flag;
}

// Derives the window from the server's current status, so it has to run after a status change. The
// bootstrap list is searched first, and a match there settles the matter even if no window comes
// of it. States without a case, such as a pending request, leave the node inactive.
void fill_registration(lwm2m_context_t *c, Psm &p, Node &n, uint32_t now) {
    n.active = 0;
    if (p.voted) return;
    if (lwm2m_server_t *bs = server_by_id(c->bootstrap_server_list, n.ssid)) {
        if (bs->status == STATE_DEREGISTERED) {
            if (now < c->rebootstrap_time) {
                set_window(n, 0, c->rebootstrap_time, c->rebootstrap_time);
                // Lets lwm2m_psm_compute_time vote on this node alone while the others have no
                // window.
                p.rebootstrap_once = 1;
            } else {
                p.rebootstrap_once = 0;
            }
        } else if (bs->status == STATE_BS_FAILED) {
            set_window(n, 0, bs->nextCycle, bs->nextCycle);
        } else if (bs->status == STATE_BS_RETRYING) {
            set_window(n, bs->retryStart, bs->retryTimeout, bs->retryTimeout);
        }
        return;
    }
    lwm2m_server_t *s = server_by_id(c->server_list, n.ssid);
    if (s == nullptr) return;
    switch (s->status) {
    case STATE_REG_FAILED:
        set_window(n, 0, s->nextCycle, s->nextCycle);
        break;
    case STATE_REG_RETRYING:
        set_window(n, s->retryStart, s->retryTimeout, s->retryTimeout);
        break;
    case STATE_DEREGISTERED:
        if (s->updateFlags & 4u) {
            // step_unregistered uses the same default of 86400 seconds for the disabled period.
            // The two must agree, or the device would wake at another time than the one at which
            // it registers again.
            const uint32_t period = s->disableTimeout != 0 ? s->disableTimeout : 86400;
            set_window(n, s->disabledAt, period, period);
        }
        break;
    case STATE_REGISTERED: {
        if (!idle(now)) break;
        n.guard = percent(s->lifetime, p.lifetime_delta);
        // Tested before the subtractions below, which are unsigned and would wrap to huge values.
        if (n.guard > s->lifetime || p.transport_guard > s->lifetime) break;
        // With a lifetime of 86400 the 5 percent guard is 4320, so the window runs from 82080 to
        // 86370 seconds after the registration. With a lifetime under 600 the 5 percent are less
        // than the 30 seconds of transport_guard, end falls before start, and
        // lwm2m_psm_compute_time gives up the vote.
        set_window(n, s->registration, s->lifetime - n.guard, s->lifetime - p.transport_guard, 1);
        break;
    }
    default:
        break;
    }
}

// start and end less the location object's margin; false when either
// would fall below zero.
bool less_location_margin(bool location, uint32_t *start, uint32_t *end) {
    if (!location) return true;
    constexpr uint32_t kMargin = 65;
    // Both values are tested before either is changed, so a false return leaves them as they were.
    if (*start < kMargin || *end < kMargin) return false;
    *start -= kMargin;
    *end -= kMargin;
    return true;
}

// The window counts from the watcher's lastTime. An observation without a resource id goes by its
// maximum period, while one of a resource goes by the next multiple of its minimum period unless
// the maximum comes first.
void fill_observation(lwm2m_context_t *c, Psm &p, Node &n, uint32_t now) {
    n.active = 0;
    lwm2m_watcher_t *w = nullptr;
    uint32_t min = 0, max = 0;
    if (observe_watcher_periods(c, n.ssid, &n.uri, &w, &min, &max) != 0) return;
    if (!w->active || !idle(now) || p.voted) return;
    const bool location = n.uri.objectId == LWM2M_LOCATION_OBJECT_ID;
    if (location && lwm2m_location_tracking_running()) return;
    // Number of minimum periods up to the next one to wait for: with two already waited, k is 3,
    // and a minimum of 60 gives a start of 180.
    const uint32_t k = uint32_t(w->pmin_wait_count) + 1;
    uint32_t start = 0, end = 0;
    uint8_t flag = 0;
    if (!(n.uri.flag & LWM2M_URI_HAS_RESOURCE)) {
        if (max == 0) return;
        // A maximum of 600 gives a guard of 60 and a window from 540 to 600.
        n.guard = percent(max, p.pmax_delta);
        if (max < n.guard) return;
        start = max - n.guard;
        end = max;
    } else {
        // With a minimum of 60, k of 1 and a maximum of 600, the window is 60 to 120. If update is
        // set, it shrinks to the single moment 60 and flag becomes 1.
        const uint32_t pmin_guard = w->update ? 0 : percent(min, p.pmin_delta);
        flag = w->update ? 1 : 0;
        if (p.awake_after_pmin && w->pmin_wait_count != 0) return;
        // The maximum comes no later than the next minimum: for max 100, min 60 and k 2, 100 <=
        // 120 gives the window 90 to 100. The product is taken in 64 bits because it can pass 32.
        // In the other branch k * min is below max and so fits.
        if (max == 0 || uint64_t(max) <= uint64_t(k) * min) {
            n.guard = percent(max, p.pmax_delta);
            start = max - n.guard;
            end = max;
            flag = 1;
        } else {
            start = k * min;
            end = start + pmin_guard;
        }
    }
    if (!less_location_margin(location, &start, &end)) return;
    set_window(n, w->lastTime, start, end, flag);
}

void fill(lwm2m_context_t *c, Psm &p, Node &n, uint32_t now) {
    if (n.kind == LWM2M_PSM_NODE_REGISTRATION)
        fill_registration(c, p, n, now);
    else
        fill_observation(c, p, n, now);
}

// Returns 0 also when there was nothing to cancel. If the client refuses, voted stays set and the
// state here still shows the vote. Success puts compute_state back to 0, so the next psm_step
// computes again.
int cancel_vote(Psm &p) {
    if (!p.voted) {
        LWM2M_LOG_INFO(" LWM2M client didn't vote for PSM.");
        return 0;
    }
    const psm_err e = psm_cancel_power_save(p.client_id);
    if (e != PSM_ERR_NONE) {
        LWM2M_LOG_ERROR(" LWM2M cancel vote failed.");
        return int(e);
    }
    p.voted = 0;
    p.vote_time = 0;
    p.compute_state = 0;
    return 0;
}

// The optimal interval over every active node's window; false when no vote
// can be computed now.
bool lwm2m_psm_compute_time(lwm2m_context_t *c, Psm &p, uint32_t now) {
    zvrt::MutexGuard lock(p.mutex.get());
    // Windows depend on now and on the servers' and watchers' current state, so every node is
    // filled again before each computation.
    for (Node &n : p.nodes) fill(c, p, n, now);
    size_t active = 0;
    for (const Node &n : p.nodes) active += n.active;
    // One node without a window normally blocks the vote, since its next event is unknown: with
    // three nodes and two active there is none. A single active node is enough while bootstrapping
    // or when rebootstrap_once is set.
    const bool enough = active > 0 && (active == p.nodes.size() || (c->state == STATE_BOOTSTRAPPING && active == 1) ||
                                       (active == 1 && p.rebootstrap_once));
    if (!enough) return false;
    std::vector<psm_interval> windows;
    for (Node &n : p.nodes) {
        if (!n.active) continue;
        // Summed in 64 bits, as base plus offset can pass the 32-bit range.
        const uint64_t at_start = uint64_t(n.base) + n.start, at_end = uint64_t(n.base) + n.end;
        // A window that has begun or is inverted ends the whole computation, not just this node's
        // part in it. compute_state stays 0, so the next step tries again.
        if (now >= at_start || now >= at_end || n.end < n.start) {
            n.active = 0;
            LWM2M_LOG_INFO(" PSM node made inactive active count %u ", unsigned(active - 1));
            return false;
        }
        psm_interval iv{};
        iv.start_flag = 1;
        // The client takes distances from now: a window starting at 1060 is passed as 60 when now
        // is 1000.
        iv.start = uint32_t(at_start - now);
        iv.end_flag = 1;
        iv.end = uint32_t(at_end - now);
        iv.wakeup_type = n.flag;
        windows.push_back(iv);
    }
    psm_interval_group group{uint32_t(windows.size()), windows.data()};
    psm_interval best{};
    const psm_err e = psm_client_optimal_interval(p.client_id, &group, &best, 0);
    if (e != PSM_ERR_NONE) {
        LWM2M_LOG_ERROR(" Optimal interval calculation failed with error %d ", int(e));
        return false;
    }
    // The client thread sleeps that long at its start before it can act.
    constexpr uint32_t boot = LWM2M_PSM_BOOT_UP_SLEEP_TIME;
    // Both ends must exceed the boot time, or the unsigned subtractions below would reach zero or
    // wrap.
    if (best.start <= boot || best.end <= boot || best.end < best.start) {
        LWM2M_LOG_ERROR(" PSM vote cancelled due to wrong interval ");
        return false;
    }
    p.voted_start = best.start - boot;
    p.voted_end = best.end - boot;
    p.voted_flag = best.wakeup_type;
    p.rebootstrap_once = 0;
    return true;
}

// Casts the interval that lwm2m_psm_compute_time left in voted_start and voted_end. If the client
// refuses, the nodes keep their change marks, and those make the next psm_step compute again.
void lwm2m_vote_for_psm(Psm &p, uint32_t now) {
    if (p.voted && cancel_vote(p) != 0) return;
    psm_range_info r{};
    r.start_in_secs_flag = 1;
    r.start_in_secs = p.voted_start;
    r.end_in_secs_flag = 1;
    r.end_in_secs = p.voted_end;
    r.wakeup_type = p.voted_flag;
    const psm_err e = psm_client_enter_psm_with_range(p.client_id, &r);
    if (e != PSM_ERR_NONE) {
        LWM2M_LOG_ERROR(" LWM2M PSM vote returned with error %d .", int(e));
        return;
    }
    p.voted = 1;
    p.vote_time = now;
    zvrt::MutexGuard lock(p.mutex.get());
    for (Node &n : p.nodes) {
        // The vote now covers these changes. Left set, the marks would send the next psm_step
        // straight back to computing.
        if (n.change != 0) {
            n.change = 0;
            n.active = 0;
        }
    }
    p.compute_state = 1;
}

void lower(uint32_t *timeout, uint32_t value) {
    if (timeout != nullptr && value < *timeout) *timeout = value;
}

// The power-saving client's callback: a copy of the event goes to the
// packet task.
void lwm2m_psm_cb(psm_status_msg *m) {
    // The copy in arg belongs to the packet once it is queued, and lwm2m_psm_event_handle frees
    // the message it is handed.
    if (m == nullptr) return;
    auto *copy = static_cast<psm_status_msg *>(lwm2m_malloc(sizeof(psm_status_msg)));
    lwm2m_pkt_t *pkt = copy != nullptr ? lwm2m_get_pkt_buffer() : nullptr;
    if (pkt == nullptr) {
        lwm2m_free(copy);
        return;
    }
    *copy = *m;
    pkt->kind = LWM2M_PKT_PSM_EVENT;
    pkt->arg = copy;
    lwm2m_pktq_put(pkt);
    lwm2m_pktq_signal();
}

}  // namespace

extern "C" {

// A repeated call keeps the existing state and returns 0. Without memory the result is -3 and
// psm_context stays null, which the other functions take as no power saving.
int lwm2m_psm_init(lwm2m_context_t *context) {
    if (context == nullptr) return -1;
    if (context->psm_context != nullptr) return 0;
    auto *p = new (std::nothrow) Psm;
    if (p == nullptr) return -3;
    context->psm_context = p;
    return 0;
}

void lwm2m_psm_deinit(lwm2m_context_t *context) {
    Psm *p = psm_of(context);
    if (p == nullptr) return;
    delete p;
    context->psm_context = nullptr;
}

// Needs lwm2m_psm_init first. A failed registration leaves registered at 0, so the call can be
// repeated, while one after a success does nothing.
int lwm2m_psm_register(lwm2m_context_t *context) {
    Psm *p = psm_of(context);
    if (p == nullptr) return -1;
    if (p->registered) return 0;
    if (psm_client_register(&p->client_id, lwm2m_psm_cb) != PSM_ERR_NONE) return -1;
    p->registered = 1;
    return 0;
}

// A node that already exists is treated as changed, which cancels a standing vote. An unknown kind
// or an observation without uri also falls through and ends with -7, as no such node is found.
int lwm2m_psm_add_node(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int kind) {
    Psm *p = psm_of(context);
    if (p == nullptr) return -2;
    {
        // The lock ends with this block, before lwm2m_psm_operation takes the same mutex.
        zvrt::MutexGuard lock(p->mutex.get());
        if ((kind == LWM2M_PSM_NODE_REGISTRATION || kind == LWM2M_PSM_NODE_OBSERVATION) &&
            (kind == LWM2M_PSM_NODE_REGISTRATION || uri != nullptr) && find(*p, short_server_id, uri, kind) == nullptr) {
            Node n;
            n.ssid = short_server_id;
            if (kind == LWM2M_PSM_NODE_OBSERVATION) n.uri = *uri;
            n.kind = uint8_t(kind);
            n.change = kAdded;
            fill(context, *p, n, lwm2m_gettime());
            p->nodes.push_back(n);
            return 0;
        }
    }
    return lwm2m_psm_operation(context, short_server_id, uri, 0, 0, kind, LWM2M_PSM_OP_CHANGED);
}

// ACTIVITY concerns every node and ignores the server id, uri and kind. CHANGED cancels the vote
// and marks the one node it finds. Any other operation just works out that node's window again.
int lwm2m_psm_operation(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int, int, int kind,
                        int operation) {
    Psm *p = psm_of(context);
    if (p == nullptr) return -2;
    const uint32_t now = lwm2m_gettime();
    if (operation == LWM2M_PSM_OP_ACTIVITY) {
        if (p->nodes.empty()) return -1;
        // Comes before the refill, because a fill under a standing vote leaves its node inactive.
        cancel_vote(*p);
        zvrt::MutexGuard lock(p->mutex.get());
        for (Node &n : p->nodes) {
            n.change |= kModified;
            fill(context, *p, n, now);
        }
        return 0;
    }
    zvrt::MutexGuard lock(p->mutex.get());
    Node *n = find(*p, short_server_id, uri, kind);
    if (n == nullptr) return -7;
    if (operation == LWM2M_PSM_OP_CHANGED) {
        cancel_vote(*p);
        n->change |= kModified;
    }
    fill(context, *p, *n, now);
    return 0;
}

int lwm2m_psm_remove_node(lwm2m_context_t *context, uint16_t short_server_id, lwm2m_uri_t *uri, int, int, int kind) {
    Psm *p = psm_of(context);
    if (p == nullptr) return -2;
    zvrt::MutexGuard lock(p->mutex.get());
    for (auto it = p->nodes.begin(); it != p->nodes.end(); ++it) {
        if (same_node(*it, short_server_id, uri, kind)) {
            // The erase invalidates the iterator, so the loop must not go on after it.
            p->nodes.erase(it);
            p->compute_state = 0;
            return 0;
        }
    }
    return -7;
}

int lwm2m_psm_find_node(lwm2m_context_t *context, uint16_t short_server_id, const lwm2m_uri_t *uri, int kind) {
    Psm *p = psm_of(context);
    if (p == nullptr) return 0;
    zvrt::MutexGuard lock(p->mutex.get());
    return find(*p, short_server_id, uri, kind) != nullptr ? 1 : 0;
}

// Any output pointer may be null. start and end are offsets from base, and for an inactive node
// they may be left from an earlier fill.
int lwm2m_psm_node_window(lwm2m_context_t *context, uint16_t short_server_id, const lwm2m_uri_t *uri, int kind,
                          uint8_t *active, uint32_t *base, uint32_t *start, uint32_t *end) {
    Psm *p = psm_of(context);
    if (p == nullptr) return -7;
    zvrt::MutexGuard lock(p->mutex.get());
    Node *n = find(*p, short_server_id, uri, kind);
    if (n == nullptr) return -7;
    if (active != nullptr) *active = n->active;
    if (base != nullptr) *base = n->base;
    if (start != nullptr) *start = n->start;
    if (end != nullptr) *end = n->end;
    return 0;
}

int lwm2m_cancel_vote_for_psm(lwm2m_context_t *context) {
    Psm *p = psm_of(context);
    return p == nullptr ? 0 : cancel_vote(*p);
}

int lwm2m_psm_voted(lwm2m_context_t *context) {
    Psm *p = psm_of(context);
    return p != nullptr && p->voted ? 1 : 0;
}

int lwm2m_psm_modem_loaded(lwm2m_context_t *context) {
    Psm *p = psm_of(context);
    return p != nullptr && p->modem_loaded ? 1 : 0;
}

int lwm2m_psm_enabled(lwm2m_context_t *context) {
    Psm *p = psm_of(context);
    return p != nullptr && p->enabled ? 1 : 0;
}

// Lowers *timeout, never raises it, to the moment at which the next pass has something to do. A
// computation that fails leaves compute_state at 0 and is repeated on the next pass.
void psm_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout) {
    Psm *p = psm_of(context);
    if (p == nullptr) {
        LWM2M_LOG_INFO("PSM context is not defined.");
        return;
    }
    if (!p->enabled) {
        LWM2M_LOG_INFO("PSM is not enabled.");
        return;
    }
    bool compute_now = p->compute_state == 0;
    if (p->compute_state == 1) {
        if (p->voted) {
            // Adds back the boot time taken off in lwm2m_psm_compute_time, so a vote cast at 1000
            // on a best start of 500 runs out at 1500.
            const uint64_t ends = uint64_t(p->vote_time) + p->voted_start + LWM2M_PSM_BOOT_UP_SLEEP_TIME;
            if (now >= ends) {
                LWM2M_LOG_INFO(" PSM unvote due to PSM time expiry.");
                p->voted = 0;
                p->compute_state = 0;
                compute_now = true;
            } else {
                lower(timeout, uint32_t(ends - now));
            }
        }
        zvrt::MutexGuard lock(p->mutex.get());
        for (const Node &n : p->nodes) {
            if (n.change != 0) {
                p->compute_state = 0;
                compute_now = true;
                break;
            }
        }
    }
    if (compute_now) {
        LWM2M_LOG_INFO(" Going to PSM compute state.");
        if (lwm2m_psm_compute_time(context, *p, now)) {
            // Set before the vote, so that after a refused one the step waits for a marked node
            // instead of computing unconditionally.
            p->compute_state = 1;
            lwm2m_vote_for_psm(*p, now);
        }
    }
    // Wakes the caller when idle() turns true, since windows held back until then can be computed
    // from that moment.
    const uint64_t idle_at = uint64_t(lwm2m_last_activity_time) + LWM2M_PSM_ACK_TIMEOUT;
    if (idle_at > now) lower(timeout, uint32_t(idle_at - now));
}

// Takes ownership of the event: it is copied to the stack and freed at once, so every return below
// is free of cleanup.
void lwm2m_psm_event_handle(void *event) {
    auto *m = static_cast<psm_status_msg *>(event);
    if (m == nullptr) return;
    const psm_status_msg msg = *m;
    lwm2m_free(m);
    lwm2m_context_t *c = lwm2m_client_app()->context;
    Psm *p = psm_of(c);
    if (p == nullptr) return;
    if (msg.status != PSM_STATUS_NONE && msg.status != PSM_STATUS_HEALTH_CHECK)
        LWM2M_LOG_INFO("PSM status %u reject reason %u", unsigned(msg.status), unsigned(msg.reason));
    switch (msg.status) {
    case PSM_STATUS_REJECT:
        p->last_status = msg.status;
        p->last_reason = msg.reason;
        if (msg.reason == PSM_REJECT_REASON_NOT_ENABLED) {
            // Stops psm_step from computing and voting until a FEATURE_ENABLED event sets it
            // again.
            p->enabled = 0;
        } else if (msg.reason == PSM_REJECT_REASON_DURATION_TOO_SHORT ||
                   msg.reason == PSM_REJECT_REASON_INCORRECT_USAGE) {
            // The refused vote is withdrawn, which also returns psm_step to computing a new
            // interval.
            cancel_vote(*p);
        }
        break;
    case PSM_STATUS_MODEM_LOADED:
        p->modem_loaded = 1;
        break;
    case PSM_STATUS_MODEM_NOT_LOADED:
        p->modem_loaded = 0;
        break;
    case PSM_STATUS_NW_OOS:
    case PSM_STATUS_NW_LIMITED_SERVICE:
        psm_client_enter_backoff(p->client_id);
        break;
    case PSM_STATUS_HEALTH_CHECK:
        psm_client_health_check_ack(p->client_id);
        break;
    case PSM_STATUS_FEATURE_ENABLED:
        p->enabled = 1;
        break;
    case PSM_STATUS_FEATURE_DISABLED:
        p->enabled = 0;
        break;
    default:
        break;
    }
}

}  // extern "C"
