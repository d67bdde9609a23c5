// Observation and notification: the observed list and its watchers, the
// Write-Attributes kept on them, the notifications the step sends or
// queues, and the observed list's file.
#include "lwm2m_observe.h"

#include <cmath>
#include <cstring>
#include <list>
#include <vector>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_utils.h"
#include "zvapi_coap.h"

extern "C" uint32_t lwm2m_last_activity_time;
extern "C" uint16_t lwm2m_current_server_id;

namespace {

// CoAP response codes in decimal: 68 is 2.04, as 68 >> 5 is 2 and 68 & 31 is 4; 69 is 2.05 and 132
// is 4.04.
constexpr uint8_t kChanged = 68;
constexpr uint8_t kContent = 69;
constexpr uint8_t kBadRequest = 128;
constexpr uint8_t kNotFound = 132;
constexpr uint8_t kMethodNotAllowed = 133;
constexpr uint8_t kNotAcceptable = 134;
constexpr uint8_t kInternalError = 160;
constexpr uint16_t kUnsupportedFormat = 0xFFFE;
// Passed as the message id together with a URI, it makes observe_cancel search by that URI
// instead.
constexpr uint16_t kAnyMid = 0xFFFF;

// Power-saving node kind and operations of an observation.
constexpr int kPsmObservation = 2;
constexpr int kPsmRefresh = 1;
constexpr int kPsmRevote = 2;
constexpr int kPsmActivity = 4;

constexpr uint8_t kThresholds =
    LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP;
constexpr uint8_t kPeriods = LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD;

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

#define OBSERVE_NULL_ARG() LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__)

// A notification waiting for its server: built when it is sent, from what
// was fixed when it was queued (its Observe value, format and payload).
struct Pending {
    // Raw pointers: observe_forget_watcher has to run before a watcher is freed, or send_pending
    // would follow a dangling one. The token is not stored here but read from the watcher on
    // sending.
    lwm2m_context_t *context;
    lwm2m_watcher_t *watcher;
    uint16_t format;
    uint32_t observe;
    std::vector<uint8_t> payload;
};
// One queue for the contexts and watchers together, oldest in front. send_pending picks out its
// own context, and the length is bounded for each watcher through pending_count.
std::list<Pending> g_pending;

void psm_operation(lwm2m_context_t *c, lwm2m_watcher_t *w, lwm2m_uri_t *uri, int operation) {
    if (cfg().enable_psm && w->server != nullptr)
        lwm2m_psm_operation(c, w->server->shortID, uri, 0, 0, kPsmObservation, operation);
}

void psm_remove(lwm2m_context_t *c, lwm2m_watcher_t *w, lwm2m_uri_t *uri) {
    if (cfg().enable_psm && w->server != nullptr)
        lwm2m_psm_remove_node(c, w->server->shortID, uri, 0, 0, kPsmObservation);
}

void persist(lwm2m_context_t *c) {
    if (cfg().per_regstatus_feat) sync_observations_to_persistence(c);
}

bool has(const lwm2m_uri_t &u, uint32_t bit) { return (u.flag & bit) != 0; }

// A resource named without its instance.
bool resource_without_instance(const lwm2m_uri_t &u) {
    return has(u, LWM2M_URI_HAS_RESOURCE) && !has(u, LWM2M_URI_HAS_INSTANCE);
}

bool same_uri(const lwm2m_uri_t &a, const lwm2m_uri_t &b) {
    // The levels must agree as well as the ids, so /3 does not match /3/0. The resource instance
    // plays no part: /3/0/7/1 equals /3/0/7.
    constexpr uint32_t levels = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE;
    if ((a.flag & levels) != (b.flag & levels) || a.objectId != b.objectId) return false;
    if (has(a, LWM2M_URI_HAS_INSTANCE) && a.instanceId != b.instanceId) return false;
    return !has(a, LWM2M_URI_HAS_RESOURCE) || a.resourceId == b.resourceId;
}

// Only the object, instance and resource levels of a request's URI.
lwm2m_uri_t observed_form(const lwm2m_uri_t &u) {
    // Ids whose level is absent stay 0, and a resource instance is cut off, so an entry for
    // /3/0/7/1 is kept as /3/0/7, one of the three forms that stored_uri accepts on restore.
    lwm2m_uri_t r{};
    r.flag = u.flag & (LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE);
    r.objectId = u.objectId;
    if (has(r, LWM2M_URI_HAS_INSTANCE)) r.instanceId = u.instanceId;
    if (has(r, LWM2M_URI_HAS_RESOURCE)) r.resourceId = u.resourceId;
    return r;
}

lwm2m_observed_t *find_observed(lwm2m_context_t *c, const lwm2m_uri_t &u) {
    for (lwm2m_observed_t *o = c->observed_list; o != nullptr; o = o->next)
        if (same_uri(o->uri, u)) return o;
    return nullptr;
}

lwm2m_watcher_t *find_watcher(lwm2m_observed_t *o, const lwm2m_server_t *s) {
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next)
        if (w->server == s) return w;
    return nullptr;
}

lwm2m_watcher_t *find_watcher_by_id(lwm2m_observed_t *o, uint16_t short_id) {
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next)
        if (w->server != nullptr && w->server->shortID == short_id) return w;
    return nullptr;
}

void unlink_observed(lwm2m_context_t *c, lwm2m_observed_t *o) {
    for (lwm2m_observed_t **link = &c->observed_list; *link != nullptr; link = &(*link)->next) {
        if (*link == o) {
            *link = o->next;
            return;
        }
    }
}

// Finds or makes the observed entry and the server's watcher on it; null
// when memory ran out (an entry made for it is freed again).
lwm2m_watcher_t *get_watcher(lwm2m_context_t *c, const lwm2m_uri_t &uri, lwm2m_server_t *s) {
    const lwm2m_uri_t u = observed_form(uri);
    lwm2m_observed_t *o = find_observed(c, u);
    bool made = false;
    if (o == nullptr) {
        o = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
        if (o == nullptr) return nullptr;
        o->uri = u;
        o->next = c->observed_list;
        c->observed_list = o;
        made = true;
    }
    // An existing watcher is returned as it stands, with its attributes, counter and active flag.
    if (lwm2m_watcher_t *w = find_watcher(o, s)) return w;
    // Zeroed memory means that a new watcher is inactive, has no attributes and counts from 0. It
    // sends nothing until observe_handleRequest or the restore sets active.
    auto *w = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
    if (w == nullptr) {
        if (made) {
            unlink_observed(c, o);
            lwm2m_free(o);
        }
        return nullptr;
    }
    w->server = s;
    w->next = o->watcherList;
    o->watcherList = w;
    // Added although the watcher is still inactive; observe_setParameters and the restore take the
    // node away again when it stays so.
    if (cfg().enable_psm) lwm2m_psm_add_node(c, s->shortID, &o->uri, kPsmObservation);
    return w;
}

// The same server's watcher one level up that holds attribute bit, as the
// effective periods inherit it: a resource's instance, then its object; an
// instance's object.
lwm2m_watcher_t *inherited_watcher(lwm2m_context_t *c, const lwm2m_uri_t &uri, const lwm2m_server_t *s,
                                   uint8_t bit) {
    lwm2m_uri_t object{LWM2M_URI_HAS_OBJECT, uri.objectId, 0, 0, 0};
    // May lack the wanted attribute; it is returned unchecked, so effective() tests the bit again.
    lwm2m_watcher_t *from_object = nullptr;
    if (lwm2m_observed_t *o = find_observed(c, object)) from_object = find_watcher(o, s);
    if (has(uri, LWM2M_URI_HAS_RESOURCE)) {
        lwm2m_uri_t instance{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, uri.objectId, uri.instanceId, 0, 0};
        lwm2m_observed_t *oi = find_observed(c, instance);
        if (oi == nullptr) return from_object;
        lwm2m_watcher_t *wi = find_watcher(oi, s);
        if (wi == nullptr) return nullptr;
        if (wi->parameters == nullptr || !(wi->parameters->set_bits & bit)) return from_object;
        return wi;
    }
    if (has(uri, LWM2M_URI_HAS_INSTANCE)) return from_object;
    return nullptr;
}

struct Periods {
    uint32_t min;
    uint32_t max;
};

uint32_t effective(lwm2m_context_t *c, const lwm2m_uri_t &uri, const lwm2m_watcher_t *w, uint8_t bit,
                   uint32_t lwm2m_attributes_t::*field, uint32_t lwm2m_server_t::*fallback) {
    // The watcher's own attribute comes first, then an inherited one, then the server's default.
    // Without a minimum period on /3/0/7 but with 10 on /3/0 from the same server, 10 applies. The
    // member pointers let one function serve both periods.
    if (w->parameters != nullptr && (w->parameters->set_bits & bit)) return w->parameters->*field;
    if (const lwm2m_watcher_t *up = inherited_watcher(c, uri, w->server, bit)) {
        if (up->parameters != nullptr && (up->parameters->set_bits & bit)) return up->parameters->*field;
        return up->server->*fallback;
    }
    return w->server->*fallback;
}

Periods periods_of(lwm2m_context_t *c, const lwm2m_uri_t &uri, const lwm2m_watcher_t *w) {
    Periods p{effective(c, uri, w, LWM2M_ATTR_FLAG_MIN_PERIOD, &lwm2m_attributes_t::min_period,
                        &lwm2m_server_t::defaultPmin),
              effective(c, uri, w, LWM2M_ATTR_FLAG_MAX_PERIOD, &lwm2m_attributes_t::max_period,
                        &lwm2m_server_t::defaultPmax)};
    // A maximum below the minimum is dropped, and 0 means no maximum: 60 and 30 become 60 and 0,
    // so a change is reported after 60 at the earliest and nothing is sent for time alone.
    if (p.max < p.min) p.max = 0;
    return p;
}

// The timeout can only shrink here, so after a step it holds the nearest deadline of the watchers
// examined. Null means that the caller does not ask for it.
void lower(uint32_t *timeout, uint32_t value) {
    if (timeout != nullptr && value < *timeout) *timeout = value;
}

// Records read at a URI through the object's read call: a resource as one
// record, an instance as its resources, an object as its instances.
struct Read {
    int count = 0;
    lwm2m_data_t *records = nullptr;
    uint8_t code = kNotFound;
    Read() = default;
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;
    ~Read() { lwm2m_data_free(count, records); }
};

lwm2m_object_t *find_object(lwm2m_context_t *c, uint16_t id) {
    return reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, id));
}

// Attached and Enabled of a device capability are not notified while its
// NotifyEn is 0; the object answers through the query in its user data.
bool capability_muted(lwm2m_context_t *c, const lwm2m_uri_t &uri) {
    constexpr uint16_t kDeviceCapability = 15;
    if (uri.objectId != kDeviceCapability || !has(uri, LWM2M_URI_HAS_INSTANCE) || !has(uri, LWM2M_URI_HAS_RESOURCE) ||
        (uri.resourceId != 3 && uri.resourceId != 4))
        return false;
    lwm2m_object_t *obj = find_object(c, kDeviceCapability);
    // userData of this object must hold a function of exactly the Query type, as the cast below
    // cannot check it.
    if (obj == nullptr || obj->userData == nullptr) return false;
    using Query = uint8_t (*)(uint16_t, lwm2m_object_t *, uint8_t *);
    uint8_t enabled = 1;
    // Muted when the query succeeds with 2.04 and reports 0; if it fails, notifications go on.
    return reinterpret_cast<Query>(obj->userData)(uri.instanceId, obj, &enabled) == 68 && enabled == 0;
}

uint8_t read_instance(lwm2m_object_t *obj, uint16_t iid, int *count, lwm2m_data_t **records) {
    if (obj->read_op == nullptr) return kMethodNotAllowed;
    if (LWM2M_LIST_FIND(obj->instanceList, iid) == nullptr) return kNotFound;
    *count = 0;
    *records = nullptr;
    return obj->read_op(iid, count, records, obj);
}

// Fills r according to the URI's level. r must be fresh, as its records are overwritten without
// being freed; whatever is left in it after an error is released by its destructor.
void read_at(lwm2m_context_t *c, const lwm2m_uri_t &uri, Read &r) {
    lwm2m_object_t *obj = find_object(c, uri.objectId);
    if (obj == nullptr) return;
    if (has(uri, LWM2M_URI_HAS_RESOURCE)) {
        if (obj->read_op == nullptr) {
            r.code = kMethodNotAllowed;
            return;
        }
        if (LWM2M_LIST_FIND(obj->instanceList, uri.instanceId) == nullptr) return;
        r.records = lwm2m_data_new(1);
        if (r.records == nullptr) {
            r.code = kInternalError;
            return;
        }
        r.count = 1;
        r.records[0].id = uri.resourceId;
        r.code = obj->read_op(uri.instanceId, &r.count, &r.records, obj);
        // An operation may answer 2.05 and yet leave the record untouched; a record without a type
        // is taken as a missing resource.
        if (r.code == kContent && (r.count < 1 || r.records[0].type == LWM2M_TYPE_UNDEFINED)) r.code = kNotFound;
        return;
    }
    if (has(uri, LWM2M_URI_HAS_INSTANCE)) {
        r.code = read_instance(obj, uri.instanceId, &r.count, &r.records);
        return;
    }
    int n = 0;
    for (lwm2m_list_t *i = obj->instanceList; i != nullptr; i = i->next) n++;
    // An object without instances reads as 2.05 with no records, not as 4.04.
    if (n == 0) {
        r.code = kContent;
        return;
    }
    r.records = lwm2m_data_new(n);
    if (r.records == nullptr) {
        r.code = kInternalError;
        return;
    }
    r.count = n;
    int k = 0;
    for (lwm2m_list_t *i = obj->instanceList; i != nullptr; i = i->next, k++) {
        int rc_count = 0;
        lwm2m_data_t *children = nullptr;
        r.code = read_instance(obj, i->id, &rc_count, &children);
        // These records are not yet tied to r, so they are freed here; those of earlier instances
        // go with r. One failing instance fails the whole object.
        if (r.code != kContent) {
            lwm2m_data_free(rc_count, children);
            return;
        }
        lwm2m_data_encode_children(children, size_t(rc_count), &r.records[k]);
        r.records[k].type = LWM2M_TYPE_OBJECT_INSTANCE;
        r.records[k].id = i->id;
    }
}

bool numeric(const lwm2m_data_t &d) { return d.type == LWM2M_TYPE_INTEGER || d.type == LWM2M_TYPE_FLOAT; }

// A numeric record as a double.
bool value_of(const lwm2m_data_t &d, double *v) {
    if (d.type == LWM2M_TYPE_INTEGER) {
        int64_t i = 0;
        if (!lwm2m_data_decode_int(&d, &i)) return false;
        *v = double(i);
        return true;
    }
    if (d.type == LWM2M_TYPE_FLOAT) return lwm2m_data_decode_float(&d, v) == 1;
    return false;
}

double last_of(const lwm2m_watcher_t &w, const lwm2m_data_t &d) {
    return d.type == LWM2M_TYPE_INTEGER ? double(w.lastValue.asInteger) : w.lastValue.asFloat;
}

// Keeps a numeric value as the watcher's last value; false when it does not
// decode.
bool keep_value(lwm2m_watcher_t &w, const lwm2m_data_t &d) {
    if (d.type == LWM2M_TYPE_INTEGER) {
        int64_t i = 0;
        if (!lwm2m_data_decode_int(&d, &i)) return false;
        w.lastValue.asInteger = i;
    } else if (d.type == LWM2M_TYPE_FLOAT) {
        double f = 0;
        if (!lwm2m_data_decode_float(&d, &f)) return false;
        w.lastValue.asFloat = f;
    }
    return true;
}

bool disabled_server(const lwm2m_server_t &s) {
    return s.status == STATE_DEREGISTERED && (s.updateFlags & 4u) != 0;
}

// A non-confirmable 2.05 on the server's session; null on failure.
zvapi_Coap_Packet_t *notification(lwm2m_server_t *s, uint16_t format, const uint8_t *token, uint8_t token_len,
                                  uint32_t observe, const uint8_t *payload, size_t length) {
    zvapi_Coap_Packet_t *m = nullptr;
    if (zvapi_Coap_Init_Message(s->sessionH, &m, COAP_TYPE_NON, kContent) != COAP_STATUS_OK || m == nullptr) {
        LWM2M_LOG_ERROR(" zvapi_coap_create_message failed");
        return nullptr;
    }
    // The steps stop at the first failure, and the message is then freed below. On success the
    // caller owns the message. An empty token is left out rather than set with length 0.
    const bool ok =
        zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format) == COAP_STATUS_OK &&
        (token_len == 0 || zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_TOKEN, token, token_len) == COAP_STATUS_OK) &&
        zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_OBSERVE, &observe, sizeof observe) == COAP_STATUS_OK &&
        zvapi_Coap_Set_Payload(s->sessionH, m, payload, uint32_t(length)) == COAP_STATUS_OK;
    if (!ok) {
        LWM2M_LOG_ERROR(" zvapi_coap_create_message failed");
        zvapi_Coap_Free_Message(s->sessionH, m);
        return nullptr;
    }
    return m;
}

// Sends a notification on the server's session, its message id kept as the
// watcher's last; a failed send closes the server's connection.
void send_notification(lwm2m_watcher_t &w, uint16_t format, uint32_t observe, const uint8_t *payload,
                       size_t length) {
    lwm2m_server_t *s = w.server;
    zvapi_Coap_Packet_t *m = notification(s, format, w.token, w.tokenLen, observe, payload, length);
    if (m == nullptr) return;
    zvapi_Coap_Message_Params_t p{};
    // The CoAP stack writes the id of the sent message here, and observe_cancel can later find the
    // watcher by it.
    p.msg_id_out = &w.lastMid;
    if (w.tokenLen > 0) {
        p.token = w.token;
        p.token_len = w.tokenLen;
    }
    if (zvapi_Coap_Send_Message(s->sessionH, m, &p) != COAP_STATUS_OK) {
        LWM2M_LOG_ERROR("Sending the notification to SSID[%d] failed; closing its connection", s->shortID);
        zvapi_Coap_Close_Connection(s->sessionH);
        s->connection = nullptr;
    }
    zvapi_Coap_Free_Message(s->sessionH, m);
}

// Queued notifications go out, oldest first, to servers that are
// registered again; those of other servers wait.
void send_pending(lwm2m_context_t *c, uint32_t now) {
    bool sent = false;
    for (auto it = g_pending.begin(); it != g_pending.end();) {
        if (it->context != c) {
            ++it;
            continue;
        }
        lwm2m_watcher_t *w = it->watcher;
        if (w == nullptr || w->server == nullptr) break;
        if (w->server->status != STATE_REGISTERED) {
            ++it;
            continue;
        }
        if (w->pending_count > 0) w->pending_count--;
        w->lastTime = now;
        send_notification(*w, it->format, it->observe, it->payload.data(), it->payload.size());
        w->pmin_wait_count = 0;
        // Cleared so that the step, which examines the watchers right after this, does not take
        // the old mark for a new change.
        w->update = 0;
        it = g_pending.erase(it);
        sent = true;
    }
    if (sent) persist(c);
}

// The value-driven part of a due decision (step 5).
bool value_due(const lwm2m_watcher_t &w, const lwm2m_data_t *value) {
    const lwm2m_attributes_t *a = w.parameters;
    if (a == nullptr || a->set_bits == 0) return true;
    if ((a->set_bits & kThresholds) && value != nullptr) {
        double now_v = 0;
        if (value_of(*value, &now_v)) {
            const double last = last_of(w, *value);
            // A crossing needs the limit strictly between the last notified value and the present
            // one. With last 20 and limit 25, a reading of 25 is no crossing; if nothing is sent,
            // last stays 20 and a later 26 is one. It works in both directions.
            auto crossed = [&](double limit) {
                return (now_v < limit && limit < last) || (now_v > limit && limit > last);
            };
            if ((a->set_bits & LWM2M_ATTR_FLAG_LESS_THAN) && crossed(a->less_than)) return true;
            if ((a->set_bits & LWM2M_ATTR_FLAG_GREATER_THAN) && crossed(a->greater_than)) return true;
            // With last 20 and step 5, 24 is not due and 25 is, since the distance from the last
            // notified value has to reach the step.
            if ((a->set_bits & LWM2M_ATTR_FLAG_STEP) && std::fabs(now_v - last) >= a->step) return true;
        }
    }
    // With periods alone a change is enough. Once a threshold is set, one of the tests above has
    // to hold, and here the answer is false.
    return (a->set_bits & kPeriods) && !(a->set_bits & kThresholds);
}

enum class Examined { kNext, kStopEntry };

// Steps 3 to 8 for one active watcher.
Examined examine(lwm2m_context_t *c, lwm2m_observed_t *o, lwm2m_watcher_t &w, uint32_t now, uint32_t *timeout) {
    // Decides for one watcher whether a notification is due and then sends, queues or drops it.
    // Value, periods and server state are looked at in this order. A resource read here is reused
    // as the payload, so the value compared is the value sent.
    Read read;
    const lwm2m_data_t *value = nullptr;
    if (has(o->uri, LWM2M_URI_HAS_RESOURCE)) {
        read_at(c, o->uri, read);
        if (read.code != kContent || read.count < 1) return Examined::kStopEntry;
        value = &read.records[0];
        if (value->type == LWM2M_TYPE_INTEGER) {
            int64_t v = 0;
            lwm2m_data_decode_int(value, &v);
            // For numbers the mark is worked out afresh against the last notified value, so one
            // set by lwm2m_resource_value_changed disappears if the value is the same. For other
            // types the mark stands.
            w.update = v != w.lastValue.asInteger ? 1 : 0;
        } else if (value->type == LWM2M_TYPE_FLOAT) {
            double v = 0;
            lwm2m_data_decode_float(value, &v);
            w.update = std::fabs(v - w.lastValue.asFloat) >= 1e-5 ? 1 : 0;
        }
    }
    const Periods p = periods_of(c, o->uri, &w);
    bool due = false;
    // Change-driven sending needs a minimum below the maximum, or no maximum. With both at 60 the
    // changes are not looked at, and the maximum alone triggers.
    if ((p.min < p.max || p.max == 0) && w.update == 1 && value_due(w, value)) {
        // A change inside the minimum period waits: with lastTime 100, minimum 10 and now 105 the
        // timeout drops to 5 at most and the change is not yet due; at 110 it is.
        if (w.lastTime + p.min > now) {
            lower(timeout, w.lastTime + p.min - now);
            psm_operation(c, &w, &o->uri, kPsmRefresh);
        } else {
            due = true;
        }
    }
    if (!due && p.max != 0) {
        if (w.lastTime + p.max <= now) {
            due = true;
        } else {
            const int64_t left = int64_t(w.lastTime) + p.min - now;
            lower(timeout, left > 0 ? uint32_t(left) : 0);
            psm_operation(c, &w, &o->uri, kPsmRefresh);
        }
    }
    if (due) {
        Read whole;
        const lwm2m_data_t *records = value;
        int count = 1;
        if (value == nullptr) {
            read_at(c, o->uri, whole);
            if (whole.code != kContent) return Examined::kStopEntry;
            records = whole.records;
            count = whole.count;
        }
        lwm2m_media_type format = lwm2m_media_type(w.format);
        uint8_t *buffer = nullptr;
        const int length = lwm2m_data_serialize(&o->uri, count, records, &format, &buffer);
        if (length <= 0) {
            lwm2m_free(buffer);
            return Examined::kStopEntry;
        }
        lwm2m_server_t *s = w.server;
        bool queued = false;
        // A disabled server has its notifications stored if notificationStoring is set, a
        // registered one is sent to while the client is awake, and while the client sleeps they
        // are queued. When the client is awake and the server is in another state, nothing is sent
        // and lastTime stays as it was.
        if (disabled_server(*s)) {
            if (s->notificationStoring == 0) {
                LWM2M_LOG_INFO("Skip sending observe operation as device is disabled");
            } else if (observer_add_notify_to_pending_list(c, &w, uint16_t(format), buffer, size_t(length)) == 0) {
                w.pending_count++;
                w.lastTime = now;
                queued = true;
            }
        } else if (!lwm2m_client_app()->sleeping && s->status == STATE_REGISTERED) {
            w.lastTime = now;
            psm_operation(c, &w, &o->uri, kPsmRevote);
            // The counter's value before the increment goes out. Queued notifications take theirs
            // from the same counter, so both ways share one rising sequence of Observe values.
            send_notification(w, uint16_t(format), w.counter++, buffer, size_t(length));
            lwm2m_last_activity_time = lwm2m_gettime();
            w.update = 0;
            w.pmin_wait_count = 0;
            if (cfg().enable_psm) lwm2m_psm_operation(c, 0, nullptr, 0, 0, 0, kPsmActivity);
            // Kept on sending, not on reading, so that later comparisons run against the value
            // last reported to the server.
            if (value != nullptr) keep_value(w, *value);
            persist(c);
            lower(timeout, p.min);
        } else if (lwm2m_client_app()->sleeping) {
            if (observer_add_notify_to_pending_list(c, &w, uint16_t(format), buffer, size_t(length)) == 0) {
                w.pending_count++;
                queued = true;
                // A registration update is asked for once; the flag keeps further queued
                // notifications from asking for it anew.
                if (!s->update_for_notifications) {
                    lwm2m_update_registration(c, s->shortID, 0);
                    s->update_for_notifications = 1;
                }
            }
            w.lastTime = now;
        }
        // A queued value counts as notified, so the next step does not take the same value for a
        // change and queue it again.
        if (queued && value != nullptr) keep_value(w, *value);
        lwm2m_free(buffer);
    } else if (w.update == 0 && w.lastTime < now) {
        // Counts the whole minimum periods since the last notification: 35 after it, with a
        // minimum of 10, gives 3. The test for 0 avoids a division by zero.
        w.pmin_wait_count = p.min == 0 ? 0 : uint8_t((now - w.lastTime) / p.min);
        persist(c);
    }
    // Signed 64-bit arithmetic, so that a deadline already past gives 0 and not a huge unsigned
    // number: 100 + 10 - 150 is -40 and becomes 0.
    const int64_t left = int64_t(w.lastTime) + p.min - now;
    lower(timeout, left > 0 ? uint32_t(left) : 0);
    return Examined::kNext;
}

// Single-precision comparison of the thresholds in effect (Write-Attributes
// consistency).
bool thresholds_consistent(uint8_t in_effect, const lwm2m_attributes_t *old, const lwm2m_attributes_t &req) {
    if ((in_effect & (LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN)) !=
        (LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN))
        return true;
    // Takes the requested value when the request sets the attribute, otherwise the one kept, so a
    // request with one limit is judged together with the other already stored.
    auto pick = [&](uint8_t bit, double lwm2m_attributes_t::*field) {
        if ((req.set_bits & bit) || old == nullptr) return float(req.*field);
        return float(old->*field);
    };
    const float gt = pick(LWM2M_ATTR_FLAG_GREATER_THAN, &lwm2m_attributes_t::greater_than);
    const float lt = pick(LWM2M_ATTR_FLAG_LESS_THAN, &lwm2m_attributes_t::less_than);
    if (in_effect & LWM2M_ATTR_FLAG_STEP) {
        const float st = pick(LWM2M_ATTR_FLAG_STEP, &lwm2m_attributes_t::step);
        // The limits need more than two steps between them: with limits 30 and 10, a step of 5
        // passes as 30 > 20, and a step of 10 fails as 30 > 30 is false.
        return gt > lt + 2 * st;
    }
    return gt > lt;
}

// ---- the persistence record ----------------------------------------------

void put16(uint8_t *p, uint16_t v) {
    // Stored byte by byte with the lowest first, so the file does not depend on the processor's
    // byte order or on struct padding: 0x1234 becomes 34 12.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}
void put_double(uint8_t *p, double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    put64(p, v);
}
double get_double(const uint8_t *p) {
    const uint64_t v = get64(p);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

using Record = uint8_t[LWM2M_OBSERVATION_RECORD_SIZE];

void put_attributes(uint8_t *p, const lwm2m_attributes_t &a) {
    p[0] = a.set_bits;
    p[1] = a.clear_bits;
    put32(p + 4, a.min_period);
    put32(p + 8, a.max_period);
    put_double(p + 16, a.greater_than);
    put_double(p + 24, a.less_than);
    put_double(p + 32, a.step);
}

lwm2m_attributes_t get_attributes(const uint8_t *p) {
    lwm2m_attributes_t a{};
    a.set_bits = p[0];
    a.clear_bits = p[1];
    a.min_period = get32(p + 4);
    a.max_period = get32(p + 8);
    a.greater_than = get_double(p + 16);
    a.less_than = get_double(p + 24);
    a.step = get_double(p + 32);
    return a;
}

void encode_record(Record &r, const lwm2m_observed_t &o, const lwm2m_watcher_t &w) {
    // r is a reference to the array, so sizeof gives the full record size. The offsets below are
    // the file format: get_attributes, record_sound and the restore read the same places, so
    // moving a field here means moving it there, and files already written would be misread.
    std::memset(r, 0, sizeof r);
    if (w.parameters != nullptr) put_attributes(r, *w.parameters);
    put32(r + 40, o.uri.flag);
    put16(r + 44, o.uri.objectId);
    put16(r + 46, o.uri.instanceId);
    put16(r + 48, o.uri.resourceId);
    put16(r + 50, o.uri.resourceInstanceId);
    std::memcpy(r + 52, w.token, sizeof w.token);
    uint64_t last;
    std::memcpy(&last, &w.lastValue, sizeof last);
    put64(r + 64, last);
    put32(r + 72, w.tokenLen);
    put32(r + 76, w.lastTime);
    put32(r + 80, w.counter);
    put16(r + 84, w.lastMid);
    put16(r + 86, w.server != nullptr ? w.server->shortID : 0);
    r[88] = w.active;
    r[89] = w.parameters != nullptr ? 1 : 0;
    put16(r + 90, w.format);
    r[92] = w.pmin_wait_count;
}

// A format is known when conversion leaves it as it is; the second test is there because the
// marker for unsupported formats could map to itself too.
bool known_format(uint16_t f) { return utils_convertMediaType(f) == f && f != kUnsupportedFormat; }

// The URI of a stored record when its levels are an object, an instance or
// a resource, each with the one above.
bool stored_uri(const uint8_t *p, lwm2m_uri_t *u) {
    u->flag = get32(p);
    u->objectId = get16(p + 4);
    u->instanceId = get16(p + 6);
    u->resourceId = get16(p + 8);
    u->resourceInstanceId = get16(p + 10);
    constexpr uint32_t object = LWM2M_URI_HAS_OBJECT;
    constexpr uint32_t instance = object | LWM2M_URI_HAS_INSTANCE;
    constexpr uint32_t resource = instance | LWM2M_URI_HAS_RESOURCE;
    // The comparison is exact, so a flag with other bits or with a level missing in between is
    // refused. *u is filled in either case.
    return u->flag == object || u->flag == instance || u->flag == resource;
}

// A stored record checked before use: false skips it.
bool record_sound(const Record &r, lwm2m_uri_t *uri) {
    if (!stored_uri(r + 40, uri)) return false;
    // The full 32 bits are tested before the restore narrows them to a byte and copies that many
    // token bytes; 260 would otherwise pass as 4.
    if (get32(r + 72) > 8) return false;
    if (r[88] > 1 || r[89] > 1) return false;
    return known_format(get16(r + 90));
}

lwm2m_server_t *server_by_id(lwm2m_context_t *c, uint16_t id) {
    for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next)
        if (s->shortID == id) return s;
    return nullptr;
}

}  // namespace

extern "C" {

lwm2m_observed_t *observe_findByUri(lwm2m_context_t *context, const lwm2m_uri_t *uri) {
    if (context == nullptr || uri == nullptr) return nullptr;
    return find_observed(context, *uri);
}

// Gives the attributes the active server set on exactly this URI, with lwm2m_current_server_id
// used when none is being served. The pointer belongs to the watcher and is null if it has no
// attributes; inheritance is not applied.
lwm2m_attributes_t *observe_findAttributes(lwm2m_context_t *context, const lwm2m_uri_t *uri) {
    if (context == nullptr || uri == nullptr) return nullptr;
    lwm2m_observed_t *o = find_observed(context, *uri);
    if (o == nullptr) return nullptr;
    const uint16_t active = context->active_server_id != 0 ? context->active_server_id : lwm2m_current_server_id;
    lwm2m_attributes_t *found = nullptr;
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next)
        if (w->server != nullptr && w->server->shortID == active) found = w->parameters;
    return found;
}

// Handles a request to observe, with the value already read by the caller in values. An Observe of
// 1 ends the observation and 0 starts or renews it. The function prepares the watcher and the
// answer's Observe value; later notifications come from observe_step.
int observe_handleRequest(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server, int count,
                          lwm2m_data_t *values, zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response) {
    if (context == nullptr || uri == nullptr || server == nullptr || request == nullptr || response == nullptr) {
        OBSERVE_NULL_ARG();
        return kBadRequest;
    }
    const uint32_t observe =
        coap_option_present(request, ZVAPI_COAP_OPTION_OBSERVE) ? request->observe : 0;
    if (observe == 1) {
        observe_cancel(context, kAnyMid, server->sessionH, uri);
        lwm2m_observe_stop_resource_timer(uri);
        return kContent;
    }
    if (observe != 0) return kBadRequest;
    // A token is required because the notifications carry it, and it is what ties them to the
    // server's request.
    if (resource_without_instance(*uri) || request->token_len == 0) return kBadRequest;
    uint16_t format = 0;
    if (request->accept_count > 0) {
        format = utils_convertMediaType(request->accept[0]);
        if (format == kUnsupportedFormat) return kNotAcceptable;
    }
    // Asking again reuses the server's watcher: token and format are replaced, while attributes
    // and counter carry on.
    lwm2m_watcher_t *w = get_watcher(context, *uri, server);
    if (w == nullptr) return kInternalError;
    const uint8_t len = request->token_len > sizeof w->token ? uint8_t(sizeof w->token) : request->token_len;
    std::memcpy(w->token, request->token, len);
    w->tokenLen = len;
    w->active = 1;
    // The answer itself carries the current value, so the periods are counted from now, and a
    // numeric value becomes the basis for comparison below.
    w->lastTime = lwm2m_gettime();
    w->format = format;
    if (has(*uri, LWM2M_URI_HAS_RESOURCE) && count > 0 && values != nullptr && numeric(values[0]) &&
        !keep_value(*w, values[0]))
        return kInternalError;
    const bool location = uri->objectId == LWM2M_LOCATION_OBJECT_ID;
    if (!location || lwm2m_location_tracking_running()) {
        // Set through the session so that the option is also written
        // into the answer; a request without one keeps just the value.
        const uint32_t counter = w->counter;
        if (zvapi_Coap_Set_Header(server->sessionH, response, ZVAPI_COAP_OBSERVE, &counter, sizeof counter) !=
            COAP_STATUS_OK)
            coap_set_observe(response, counter);
        // A new watcher's answer carries 0 and its first notification 1, so the server can tell
        // their order.
        w->counter++;
    }
    lwm2m_client_signal(0x2000u | (location ? LWM2M_CLIENT_SIG_OBSERVE_CHANGE : 0u));
    // Needed for a watcher that existed but was cancelled, since observe_cancel removed its node
    // and get_watcher adds one for a new watcher alone.
    if (cfg().enable_psm) {
        lwm2m_uri_t at = observed_form(*uri);
        lwm2m_psm_add_node(context, server->shortID, &at, kPsmObservation);
    }
    persist(context);
    return kContent;
}

// Ends an observation within the given session, found by URI when mid is 65535 and a URI is given,
// otherwise by the id of its last notification. The watcher is just made inactive and stays in the
// list, so its attributes outlive the observation.
void observe_cancel(lwm2m_context_t *context, uint16_t mid, zvapi_Coap_Session_Hdl_t session, lwm2m_uri_t *uri) {
    if (context == nullptr) {
        OBSERVE_NULL_ARG();
        return;
    }
    lwm2m_watcher_t *hit = nullptr;
    lwm2m_observed_t *in = nullptr;
    if (mid == kAnyMid && uri != nullptr) {
        if (lwm2m_observed_t *o = find_observed(context, observed_form(*uri))) {
            for (lwm2m_watcher_t *w = o->watcherList; w != nullptr && hit == nullptr; w = w->next)
                if (w->server != nullptr && w->server->sessionH == session) hit = w;
            in = o;
        }
    } else {
        for (lwm2m_observed_t *o = context->observed_list; o != nullptr && hit == nullptr; o = o->next) {
            for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
                if (w->active && w->lastMid == mid && w->server != nullptr && w->server->sessionH == session) {
                    hit = w;
                    in = o;
                    break;
                }
            }
        }
    }
    if (hit == nullptr) return;
    hit->active = 0;
    psm_remove(context, hit, &in->uri);
    persist(context);
    lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
}

// Applies Write-Attributes for one server. The target is read first, so a missing one is refused
// before a watcher is made for it. A server that does not observe gets an inactive watcher that
// merely holds the attributes.
int observe_setParameters(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                          lwm2m_attributes_t *attributes) {
    if (context == nullptr || uri == nullptr || server == nullptr || attributes == nullptr) {
        OBSERVE_NULL_ARG();
        return kBadRequest;
    }
    if (resource_without_instance(*uri)) return kBadRequest;
    {
        Read r;
        read_at(context, observed_form(*uri), r);
        if (r.code != kContent) return r.code;
        if (attributes->set_bits & kThresholds) {
            if (!has(*uri, LWM2M_URI_HAS_RESOURCE) || r.count < 1 || !numeric(r.records[0]))
                return kMethodNotAllowed;
        }
    }
    lwm2m_watcher_t *w = get_watcher(context, *uri, server);
    if (w == nullptr) return kInternalError;
    lwm2m_observed_t *o = find_observed(context, observed_form(*uri));
    if (!w->active) psm_remove(context, w, &o->uri);
    const uint8_t old_bits = w->parameters != nullptr ? w->parameters->set_bits : 0;
    const uint8_t in_effect = uint8_t((old_bits | attributes->set_bits) & ~attributes->clear_bits);
    // Tested before the stored attributes are touched, so a refused request leaves them as they
    // were.
    if (!thresholds_consistent(in_effect, w->parameters, *attributes)) return kBadRequest;
    if (lwm2m_attributes_t *a = w->parameters) {
        a->set_bits = uint8_t((a->set_bits & ~attributes->clear_bits) | attributes->set_bits);
        struct Field {
            uint8_t bit;
            void (*copy)(lwm2m_attributes_t &to, const lwm2m_attributes_t *from);
        };
        static const Field fields[] = {
            {LWM2M_ATTR_FLAG_MIN_PERIOD,
             [](lwm2m_attributes_t &t, const lwm2m_attributes_t *f) { t.min_period = f ? f->min_period : 0; }},
            {LWM2M_ATTR_FLAG_MAX_PERIOD,
             [](lwm2m_attributes_t &t, const lwm2m_attributes_t *f) { t.max_period = f ? f->max_period : 0; }},
            {LWM2M_ATTR_FLAG_GREATER_THAN,
             [](lwm2m_attributes_t &t, const lwm2m_attributes_t *f) { t.greater_than = f ? f->greater_than : 0; }},
            {LWM2M_ATTR_FLAG_LESS_THAN,
             [](lwm2m_attributes_t &t, const lwm2m_attributes_t *f) { t.less_than = f ? f->less_than : 0; }},
            {LWM2M_ATTR_FLAG_STEP,
             [](lwm2m_attributes_t &t, const lwm2m_attributes_t *f) { t.step = f ? f->step : 0; }},
        };
        // Fields the request neither sets nor clears keep their value. A cleared field is also set
        // to 0.
        for (const Field &f : fields) {
            if (attributes->set_bits & f.bit) f.copy(*a, attributes);
            if (attributes->clear_bits & f.bit) f.copy(*a, nullptr);
        }
    } else if (attributes->set_bits != 0) {
        auto *copy = static_cast<lwm2m_attributes_t *>(lwm2m_malloc(sizeof(lwm2m_attributes_t)));
        if (copy == nullptr) return kInternalError;
        *copy = *attributes;
        copy->set_bits = uint8_t(copy->set_bits & ~copy->clear_bits);
        w->parameters = copy;
    }
    if (uri->objectId == LWM2M_LOCATION_OBJECT_ID && (attributes->set_bits & kPeriods) == kPeriods)
        lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
    psm_operation(context, w, &o->uri, kPsmRevote);
    persist(context);
    return kChanged;
}

// Removes entries with their watchers. /3 takes every entry of object 3, while /3/0 takes /3/0 and
// entries such as /3/0/7 but leaves /3. A resource in the URI is ignored, so /3/0/7 works like
// /3/0.
void observe_delete(lwm2m_context_t *context, lwm2m_uri_t *uri) {
    if (context == nullptr || uri == nullptr) {
        OBSERVE_NULL_ARG();
        return;
    }
    for (lwm2m_observed_t **link = &context->observed_list; *link != nullptr;) {
        lwm2m_observed_t *o = *link;
        const bool hit = o->uri.objectId == uri->objectId &&
                         (!has(*uri, LWM2M_URI_HAS_INSTANCE) ||
                          (has(o->uri, LWM2M_URI_HAS_INSTANCE) && o->uri.instanceId == uri->instanceId));
        if (!hit) {
            link = &o->next;
            continue;
        }
        *link = o->next;
        while (lwm2m_watcher_t *w = o->watcherList) {
            o->watcherList = w->next;
            // This call and the next need the watcher and come before it is freed: one reads its
            // server, the other drops queued notifications that point to it.
            psm_remove(context, w, &o->uri);
            observe_forget_watcher(w);
            lwm2m_free(w->parameters);
            lwm2m_free(w);
        }
        lwm2m_free(o);
    }
    persist(context);
    if (uri->objectId == LWM2M_LOCATION_OBJECT_ID) lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
}

// Marks the active watchers of a resource and wakes the client; sending is left to observe_step,
// which checks periods and attributes.
void lwm2m_resource_value_changed(lwm2m_context_t *context, lwm2m_uri_t *uri) {
    if (context == nullptr || uri == nullptr) {
        OBSERVE_NULL_ARG();
        return;
    }
    if (!has(*uri, LWM2M_URI_HAS_INSTANCE) || !has(*uri, LWM2M_URI_HAS_RESOURCE)) return;
    lwm2m_observed_t *o = find_observed(context, observed_form(*uri));
    if (o == nullptr) return;
    for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
        if (!w->active) continue;
        w->update = 1;
        lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
        psm_operation(context, w, &o->uri, kPsmRevote);
    }
}

// Gives the periods in effect after inheritance and defaults. Output pointers may be null, and on
// -1 they are not written. *watcher stays owned by the list.
int observe_watcher_periods(lwm2m_context_t *context, uint16_t short_server_id, const lwm2m_uri_t *uri,
                            lwm2m_watcher_t **watcher, uint32_t *min_period, uint32_t *max_period) {
    if (context == nullptr || uri == nullptr) return -1;
    lwm2m_observed_t *o = find_observed(context, observed_form(*uri));
    lwm2m_watcher_t *w = o != nullptr ? find_watcher_by_id(o, short_server_id) : nullptr;
    if (w == nullptr) return -1;
    const Periods p = periods_of(context, o->uri, w);
    if (watcher != nullptr) *watcher = w;
    if (min_period != nullptr) *min_period = p.min;
    if (max_period != nullptr) *max_period = p.max;
    return 0;
}

// Makes one pass over the observations. *timeout must hold the caller's own limit beforehand, as
// it is lowered from there. Queued notifications go first, so that older values are sent before
// newer ones.
void observe_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout) {
    if (context == nullptr) return;
    if (!lwm2m_client_app()->sleeping) send_pending(context, now);
    for (lwm2m_observed_t *o = context->observed_list; o != nullptr; o = o->next) {
        if (capability_muted(context, o->uri)) continue;
        for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
            if (!w->active || w->server == nullptr) continue;
            if (examine(context, o, *w, now, timeout) == Examined::kStopEntry) break;
        }
    }
}

// Queues a copy of the payload and returns 0. The caller must then raise pending_count itself;
// this function lowers it when it drops an entry. Queuing takes one Observe value from the
// counter.
int observer_add_notify_to_pending_list(lwm2m_context_t *context, lwm2m_watcher_t *watcher, uint16_t format,
                                        const uint8_t *buffer, size_t length) {
    if (context == nullptr || watcher == nullptr || watcher->server == nullptr || (buffer == nullptr && length > 0)) {
        OBSERVE_NULL_ARG();
        return -1;
    }
    // A store of 0 still bounds the queue as the default does.
    const uint8_t bound = cfg().notifications_store != 0 ? cfg().notifications_store : 5;
    // Drops this watcher's oldest entry to make room and leaves those of other watchers alone.
    // With a bound of 5 and 5 waiting, the count goes to 4 and the caller brings it back to 5.
    if (watcher->pending_count >= bound) {
        for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
            if (it->watcher == watcher) {
                g_pending.erase(it);
                watcher->pending_count--;
                break;
            }
        }
    }
    g_pending.push_back(Pending{context, watcher, format, watcher->counter, {buffer, buffer + length}});
    watcher->counter++;
    return 0;
}

// To be called before a watcher is freed, as observe_delete does. pending_count is not adjusted,
// which does not matter for a watcher about to go.
void observe_forget_watcher(lwm2m_watcher_t *watcher) {
    if (watcher == nullptr) return;
    g_pending.remove_if([watcher](const Pending &p) { return p.watcher == watcher; });
}

// Replaces the file with one record for each watcher, inactive ones included, so that their
// attributes survive a restart. A record that cannot be written is logged and the loop goes on;
// the result is still 0.
int sync_observations_to_persistence(lwm2m_context_t *context) {
    if (context == nullptr) {
        OBSERVE_NULL_ARG();
        return -1;
    }
    const int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("Failed to open observation persistent storage");
        return -1;
    }
    for (lwm2m_observed_t *o = context->observed_list; o != nullptr; o = o->next) {
        for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next) {
            Record r;
            encode_record(r, *o, *w);
            if (efs_write(fd, r, sizeof r) == int32_t(sizeof r)) continue;
            LWM2M_LOG_ERROR("failed to sync observation of %hu on /%hu/%hu/%hu",
                            w->server != nullptr ? w->server->shortID : uint16_t(0), o->uri.objectId,
                            o->uri.instanceId, o->uri.resourceId);
        }
    }
    efs_close(fd);
    return 0;
}

// Rebuilds the observed list from the file. The servers have to be in the context first, since
// records are tied to them by short id and those of unknown servers are skipped. -1 means that
// there was no context, no server or no file to open.
int sync_observations_from_persistence(lwm2m_context_t *context) {
    if (context == nullptr || context->server_list == nullptr) return -1;
    const int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open observation persistent storage");
        return -1;
    }
    for (;;) {
        Record r;
        const int32_t n = efs_read(fd, r, sizeof r);
        if (n <= 0) break;
        lwm2m_uri_t uri{};
        // After a short record the start of the next one is not known, so reading stops. A damaged
        // record of full size is passed over instead, because the next one follows directly.
        if (n != int32_t(sizeof r)) {
            LWM2M_LOG_ERROR("observation record cut short (%d bytes); skipped", int(n));
            break;
        }
        if (!record_sound(r, &uri)) {
            LWM2M_LOG_ERROR("damaged observation record skipped");
            continue;
        }
        const uint16_t short_id = get16(r + 86);
        lwm2m_server_t *s = server_by_id(context, short_id);
        if (s == nullptr) continue;
        lwm2m_attributes_t *attributes = nullptr;
        if (r[89] == 1) {
            attributes = static_cast<lwm2m_attributes_t *>(lwm2m_malloc(sizeof(lwm2m_attributes_t)));
            if (attributes == nullptr) {
                LWM2M_LOG_ERROR("failed to restore a observation by %hu", short_id);
                continue;
            }
            *attributes = get_attributes(r);
        }
        lwm2m_watcher_t *w = get_watcher(context, uri, s);
        if (w == nullptr) {
            lwm2m_free(attributes);
            LWM2M_LOG_ERROR("failed to restore a observation by %hu", short_id);
            continue;
        }
        // The watcher may have existed already, so its former attributes are freed before being
        // replaced; null from a record without attributes is stored as well.
        lwm2m_free(w->parameters);
        w->parameters = attributes;
        w->tokenLen = uint8_t(get32(r + 72));
        std::memset(w->token, 0, sizeof w->token);
        std::memcpy(w->token, r + 52, w->tokenLen);
        const uint64_t last = get64(r + 64);
        std::memcpy(&w->lastValue, &last, sizeof last);
        w->lastTime = get32(r + 76);
        w->counter = get32(r + 80);
        w->lastMid = get16(r + 84);
        w->active = r[88];
        w->format = get16(r + 90);
        w->pmin_wait_count = r[92];
        w->update = 0;
        // get_watcher gave a new watcher its power-saving node; an inactive one is not to have it.
        if (!w->active) psm_remove(context, w, &uri);
    }
    efs_close(fd);
    return 0;
}

}  // extern "C"
