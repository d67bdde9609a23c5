// The servers' side of one generation of the extensible-object demo,
// written once: requests copied by the interface's callback and queued to
// the application's task, read, write, execute, create, delete and
// discover, the observations with their write-attributes, and the
// one-second notification step with the notifications held while the
// client sleeps. ext_object_test_app.cpp and ext_object_test_app_v2.cpp
// instantiate it with their generation.
#pragma once

#include <math.h>

#include "ext_object_gen.h"
#include "ext_object_server_calls.h"
#include "lwm2m_link.h"

namespace ext_object {

// Stands in a request's content_type when the server named no format; answer_format then picks one
// itself.
constexpr uint16_t kFormatNone = 0xFFFF;  // a request without a format
constexpr uint16_t kFormatText = 0, kFormatLink = 40, kFormatOpaque = 42, kFormatTlv = 11542;

// What the callback queues: the handle, the request's own copy (payload and
// attributes copied too) and the registration's user value.
struct ext_request_handover {
    zvapi_Net_LWM2M_App_Handle_t handle;
    // Owned by the hand-over until handle() releases it and sets this to null, so the record can
    // afterwards be freed on its own.
    zvapi_Net_LWM2M_Server_Request_t *request;
    void *user_value;
};

// A server's watch on an observed URI (the server is told by the last two
// bytes of the token, its short server id).
struct ext_watcher {
    ext_watcher *next;
    // 0 while the server has only written attributes for this URI; an observe sets it to 1. The
    // notification step passes over inactive watchers, but their attributes still count for
    // inheritance and discover.
    uint8_t active;
    // Set when the value is seen to differ from last_value and kept until a notification is sent
    // or its encoding fails. A change noticed before the minimum period has run out is therefore
    // still reported later.
    uint8_t changed;
    // Null until the server writes attributes. The record is owned by the watcher and released by
    // free_watcher.
    lwm2m_attributes_t *attributes;
    // Start of the running minimum and maximum periods, in the clock of C().now().
    uint32_t last_time;
    // Raised before each notification and sent as its sequence number; the answer to the observe
    // itself carries 0, so the first notification of a new watcher carries 1.
    uint32_t counter;
    // The value against which changes, threshold crossings and steps are measured. The resource's
    // type decides which member is valid: integer for LWM2M_TYPE_INTEGER, real for
    // LWM2M_TYPE_FLOAT. Other types leave it untouched.
    union {
        int64_t integer;
        double real;
    } last_value;
    uint8_t token_len;
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX];
    // Read back from the message after a notification is sent; a cancel that names no URI is
    // matched against it.
    uint16_t last_msg_id;
    // Fixed when the observe is answered and used again for the later notifications, which have no
    // request to take a format from.
    uint16_t format;
};

struct ext_observed_entry {
    ext_observed_entry *next;
    lwm2m_uri_t uri;  // the ext_obj_uri key
    // An entry is meant to live only while it has a watcher: remove_watcher frees it with the last
    // one, and lwm2m_get_observe_info takes a new entry back when its watcher cannot be allocated.
    ext_watcher *watchers;  // newest first
};

// A notification held while the client sleeps.
struct ext_pending_notify {
    ext_pending_notify *next;
    // Borrowed, not owned. free_watcher drops the notifications held for a watcher before it frees
    // the watcher, since send_pending follows this pointer.
    ext_watcher *watcher;
    zvapi_Net_LWM2M_App_Message_t *message;  // owns its payload
};

struct ServerApp {
    ext_observed_entry *observations;  // newest first
    ext_pending_notify *pending_notify;  // oldest first
    timer_client notify_timer;
    // Keeps the timer from being defined twice; it is cleared when the timer is stopped, so the
    // next observation defines the timer again.
    bool timer_defined;
};

// Value arrays, their strings and children live on the engine's heap.
inline void ext_values_free(lwm2m_data_t *values, uint32_t count) { ext_data_free(int(count), values); }
// For a single value that lives on the stack: its contents are released, the record itself is not.
inline void clear_value(lwm2m_data_t &d) { lwm2m_data_clear(&d); }

// Reads the last two bytes of the token as a little-endian number: a token ending in 0x34 0x12
// gives 0x1234. A token shorter than two bytes gives 0.
inline uint16_t server_id_of(const uint8_t *token, uint8_t len) {
    return len >= 2 ? uint16_t(token[len - 2] | token[len - 1] << 8) : 0;
}
// Compares only the last two bytes, so two requests of one server match although the rest of their
// tokens differs. A token shorter than two bytes matches nothing, not even an equal one.
inline bool same_server(const uint8_t *a, uint8_t alen, const uint8_t *b, uint8_t blen) {
    return alen >= 2 && blen >= 2 && a[alen - 2] == b[blen - 2] && a[alen - 1] == b[blen - 1];
}

// The fixture's view of a generation's server side.
struct ServerView {
    // The request copied as the callback copies it and handled at once.
    int32_t (*deliver)(zvapi_Net_LWM2M_App_Handle_t, const zvapi_Net_LWM2M_Server_Request_t *);
    zvapi_Net_LWM2M_App_CB_t request_cb;
    int32_t (*work)(void *payload, uint32_t task_app);
    void (*step)(uint32_t app, uint32_t now);
    std::string (*census)(uint32_t app);  // "observations/watchers/pending"
    uint8_t (*sleeping)();
};
ServerView testing_server_gen1();
ServerView testing_server_gen2();
void testing_server_reset_gen1();
void testing_server_reset_gen2();

// One generation's server side, all static. request_cb copies a request and queues it, and
// handle() runs it under the application's model lock; the timer callback likewise only queues,
// and ext_object_notify_timer_handler does the periodic work under the same lock. D::st holds the
// objects, instances and values the handlers read and change, sv the observations and held
// notifications. Handlers return 0 or an error for the log, and send the server's answer
// themselves.
template <typename G>
struct Server {
    using D = Demo<G>;
    using Obj = typename G::Obj;
    using Inst = typename G::Inst;
    using Res = zvapi_Net_LWM2M_Resource_Info_t;
    using Req = zvapi_Net_LWM2M_Server_Request_t;
    using Msg = zvapi_Net_LWM2M_App_Message_t;

    // Requests travel under their own command id because their payload is an ext_request_handover,
    // while commands under G::kCmdId, such as the timer's, carry a G::Params.
    static constexpr uint8_t kRequestCmd = uint8_t(G::kCmdId + 1);
    // Tells the generations apart by the width of the instance id: two bytes in the wide one,
    // where ids above 255 are possible.
    static constexpr bool kWide = sizeof(Inst::instance_ID) == 2;
    // The first generation's predicates see the low 8 bits of a resource id.
    static uint16_t pred_id(uint16_t r) { return kWide ? r : uint16_t(r & 0xFF); }

    // One entry per application. As a static member of the template, each generation has its own
    // array.
    static inline ServerApp sv[kApps]{};
    // One flag for both applications: a sleep or wake-up indication handled for either of them
    // changes how the notifications of both are delivered.
    static inline uint8_t client_sleeping = 0;
    static inline uint8_t last_client_ind = 0;

#define SRV_LOG(...) demo_diag_printf(G::kFile, __LINE__, kLog, __VA_ARGS__)

    static const ext_request_calls &C() { return request_calls(); }

    static uint32_t app_of_handle(zvapi_Net_LWM2M_App_Handle_t h) {
        // An application that is not registered has app_handle 0, so without this test a zero
        // handle would match it.
        if (h == 0) return kApps;
        for (uint32_t a = 0; a < kApps; ++a)
            if (D::st.app[a].app_handle == h) return a;
        return kApps;
    }
    // The application of a handle; kApps, logged, for none.
    static uint32_t app_for(zvapi_Net_LWM2M_App_Handle_t h) {
        // kApps doubles as the "no application" value. Callers must compare with it before they
        // use the result as an index into D::st.app or sv.
        const uint32_t app = app_of_handle(h);
        if (app == kApps) SRV_LOG("Application handle is not valid for current application");
        return app;
    }
    static Obj *object_of(uint32_t app, uint16_t id) {
        // Accepts kApps and then gives null, so a caller that skipped the range check does not
        // read past the array.
        return app < kApps ? ext_list_find(D::st.app[app].objects, id) : nullptr;
    }
    static Inst *instance_of(Obj *obj, uint16_t id) {
        // A null object is accepted, so the result of object_of can be passed straight in.
        // Instance ids above 255 cannot exist in the narrow generation and are turned away before
        // the search.
        if (obj == nullptr || (!kWide && id > 0xFF)) return nullptr;
        return ext_list_find(obj->instance_info, id);
    }
    static const ResSpec *spec(uint32_t app, uint16_t id) {
        // spec_of reports success through the flag; this wrapper folds it into the pointer, so
        // null means that the object has no such resource.
        bool found = false;
        const ResSpec *s = D::spec_of(app, id, &found);
        return found ? s : nullptr;
    }
    // A resource of the object that does not allow the operation ('R', 'W',
    // 'E'); a resource the object lacks is left to the lookups.
    static bool refused(uint16_t object, uint16_t resource, char op) {
        const uint32_t app = D::app_of_object(object);
        // The id goes through pred_id first, so in the narrow generation resource 257 is judged by
        // the rights of resource 1.
        const ResSpec *s = app < kApps ? spec(app, pred_id(resource)) : nullptr;
        if (s == nullptr) return false;
        // Writing needs the full "R/W", while reading and executing look at the first letter only.
        // "R/W" therefore passes 'R' and 'W', "R" passes 'R' alone, and "E" passes nothing but
        // 'E'.
        if (op == 'W') return strcmp(s->ops, "R/W") != 0;
        return s->ops[0] != op;
    }
    // The multiple resource is row 9 of the generic object and row 6 of the presence object;
    // res_id turns the row into the generation's own id.
    static uint16_t multiple_id(uint32_t app) { return D::res_id(app, app == 0 ? 9 : 6); }

    // ---- messages ---------------------------------------------------------

    static void fill_ids(Msg &m, const Req &r) {
        // Repeats the request's URI in the answer. The mask goes along because it tells which of
        // the ids below are meaningful.
        m.obj_mask = r.obj_mask;
        m.object_ID = r.object_ID;
        m.instance_ID = r.instance_ID;
        m.resource_ID = r.resource_ID;
        m.resource_instance_ID = r.resource_instance_ID;
    }
    static void fill_token(Msg &m, const uint8_t *token, uint8_t len) {
        // The length is cut to the size of the token array before the copy, so an overlong length
        // cannot write past it.
        m.token_len = len <= ZVAPI_LWM2M_TOKEN_MAX ? len : ZVAPI_LWM2M_TOKEN_MAX;
        memcpy(m.token, token, m.token_len);
    }
    // Sends an answer that repeats the request's URI and token, and returns the result of the
    // send. The payload is only lent to the message: the caller frees it afterwards.
    static zvapi_Status_t respond(zvapi_Net_LWM2M_App_Handle_t h, const Req &r, uint8_t type, uint8_t code,
                                  uint16_t format = 0, uint8_t *payload = nullptr, uint32_t len = 0) {
        Msg m{};
        m.msg_type = type;
        fill_ids(m, r);
        m.status_code = code;
        fill_token(m, r.token, r.token_len);
        m.content_format = format;
        m.payload = payload;
        m.payload_len = len;
        return C().send(h, &m);
    }
    // An error answer goes out only when the request carries a token.
    static void ext_object_send_error_response(zvapi_Net_LWM2M_App_Handle_t h, const Req &r, uint8_t code) {
        // Despite its name this helper also carries success codes without a payload, such as 0x42
        // after a delete and 0x44 after write-attributes.
        if (r.token_len != 0) respond(h, r, 1, code);
    }

    // ---- value lists ------------------------------------------------------

    static uint8_t fill_multiple(uint32_t app, uint16_t instance, lwm2m_data_t *v, uint16_t ri) {
        AppState<G> &a = D::st.app[app];
        // Application 0 keeps integers and application 1 strings, so at most one of the two
        // pointers is set. The rest of the function uses that to tell the kinds apart.
        auto *ie = app == 0 ? ext_list_find(a.res_inst_values.generic, instance) : nullptr;
        auto *se = app == 1 ? ext_list_find(a.res_inst_values.presence, instance) : nullptr;
        if (ie == nullptr && se == nullptr) return 0x84;
        const uint16_t id = v->id;
        if (ri == kWholeResource) {
            const uint32_t n = ie != nullptr ? ext_list_length(ie->values) : ext_list_length(se->values);
            // An entry without values is a different failure from a missing entry: 0x80 here, 0x84
            // above. ext_object_get_instance_values leaves an empty multiple resource out of a
            // whole-instance read so that this code does not fail the read.
            if (n == 0) return 0x80;
            lwm2m_data_t *children = ext_data_new(int(n));
            if (children == nullptr) return 0xA0;
            uint32_t k = 0;
            bool ok = true;
            if (ie != nullptr) {
                for (auto *e = ie->values; e != nullptr; e = e->next, ++k) {
                    children[k].id = e->id;
                    ext_data_encode_int(e->value, &children[k]);
                }
            } else {
                for (auto *e = se->values; e != nullptr; e = e->next, ++k) {
                    children[k].id = e->id;
                    ext_data_encode_string(e->value, &children[k]);
                    // The encoder's result is judged by the type it leaves: anything but a string
                    // means that the text could not be stored. The loop still runs to its end, and
                    // the whole array is released below.
                    ok = ok && children[k].type == LWM2M_TYPE_STRING;
                }
            }
            if (!ok) {
                ext_values_free(children, n);
                return 0xA0;
            }
            // The child array is handed to v here and is released together with it, so it must not
            // be freed separately after this.
            ext_data_encode_instances(children, n, v);
            return 0x45;
        }
        if (ie != nullptr) {
            // A request for one resource instance gives a plain value instead of a list, which is
            // what lets it be answered in text format.
            const ext_int_res_inst *e = ext_list_find(ie->values, ri);
            if (e == nullptr) return 0x84;
            ext_data_encode_int(e->value, v);
        } else {
            const ext_str_res_inst *e = ext_list_find(se->values, ri);
            if (e == nullptr) return 0x84;
            ext_data_encode_string(e->value, v);
            if (v->type != LWM2M_TYPE_STRING) return 0xA0;
        }
        // Puts back the id saved before encoding, so the caller finds the value under the id it
        // asked for.
        v->id = id;
        return 0x45;
    }

    // One value by its preset id: lwm2m_result codes.
    static uint8_t fill_value(uint32_t app, Inst *inst, lwm2m_data_t *v, uint16_t ri) {
        if (v == nullptr || inst == nullptr) {
            SRV_LOG("LWM2M_LOG: fun [%s] file [%s]  Passed  Argument is NULL\n",
                    app == 0 ? (kWide ? "payload_set_data_generic_v2" : "payload_set_data_generic")
                             : (kWide ? "payload_set_data_presence_v2" : "payload_set_data_presence"),
                    __FILE__);
            return 0xA0;
        }
        const ResSpec *s = spec(app, v->id);
        // Executable resources have no value to read and are reported like unknown ones.
        if (s == nullptr || s->ops[0] == 'E') return 0x84;
        // The multiple resource has no record in resource_info; its values are in the separate
        // store, so it must branch off before the lookup below.
        if (s->type == ResType::Multiple) return fill_multiple(app, uint16_t(inst->instance_ID), v, ri);
        const Res *r = ext_list_find(inst->resource_info, v->id);
        // The resource exists in the table but holds no value yet. That counts as success, and the
        // type stays as the caller preset it, zero after a calloc.
        if (r == nullptr) return 0x45;  // left untyped
        const uint16_t id = v->id;
        switch (s->type) {
        case ResType::Integer: ext_data_encode_int(r->value.value.integer, v); break;
        case ResType::Float: ext_data_encode_float(r->value.value.real, v); break;
        case ResType::Boolean: ext_data_encode_bool(r->value.value.boolean != 0, v); break;
        case ResType::String: {
            const char *text = reinterpret_cast<const char *>(r->value.value.buffer.data);
            // The search for the terminator stops at the buffer's length, so a stored string need
            // not be terminated. A missing buffer gives an empty string.
            const size_t n = text != nullptr ? strnlen(text, r->value.value.buffer.length) : 0;
            lwm2m_data_encode_counted_string(text != nullptr ? text : "", n, v);
            if (v->type != LWM2M_TYPE_STRING) return 0xA0;
            break;
        }
        // Of the types in the tables only opaque could arrive here, and its rows are executable
        // and already turned away above.
        default: return 0x84;
        }
        v->id = id;
        return 0x45;
    }

    // The value list of an instance: 0, -7, -1, -3. With *count 0 every
    // readable resource (the multiple one only when it holds values).
    static int32_t ext_object_get_instance_values(uint32_t app, Obj *obj, uint16_t instance, uint32_t *count, lwm2m_data_t **values,
                                   uint16_t ri) {
        // Works in two ways. With *count 0 it allocates the list itself and fills in the ids;
        // otherwise the caller has allocated the list and preset the ids. On failure the list
        // stays with the caller, with *count telling how much to free.
        Inst *inst = instance_of(obj, instance);
        if (inst == nullptr) return -7;
        if (*count == 0) {
            AppState<G> &a = D::st.app[app];
            const bool has_entry = app == 0 ? ext_list_find(a.res_inst_values.generic, instance) != nullptr
                                            : ext_list_find(a.res_inst_values.presence, instance) != nullptr;
            if (!has_entry) return -7;
            const uint32_t held = app == 0 ? ext_list_length(ext_list_find(a.res_inst_values.generic, instance)->values)
                                           : ext_list_length(ext_list_find(a.res_inst_values.presence, instance)->values);
            const ResSpec *table = app == 0 ? kGenericRes : kPresenceRes;
            const uint32_t rows = app == 0 ? 10 : 7;
            // Ten places are enough for the longer of the two tables.
            uint16_t ids[10];
            uint32_t n = 0;
            for (uint32_t i = 0; i < rows; ++i) {
                if (table[i].ops[0] != 'R') continue;
                // fill_multiple fails on an empty store, which would fail the read of the whole
                // instance. The generic object thus lists 9 of its 10 resources, leaving out the
                // executable one, and 8 while no values are held.
                if (table[i].type == ResType::Multiple && held == 0) continue;
                ids[n++] = D::res_id(app, table[i].n);
            }
            *values = static_cast<lwm2m_data_t *>(lwm2m_calloc(n, sizeof(lwm2m_data_t)));
            if (*values == nullptr) return -3;
            for (uint32_t i = 0; i < n; ++i) (*values)[i].id = ids[i];
            *count = n;
        }
        for (uint32_t i = 0; i < *count; ++i) {
            const uint8_t rc = fill_value(app, inst, &(*values)[i], ri);
            // The first failing value ends the call. 0x84 becomes -7, which the callers answer as
            // not found; the other codes become -1.
            if (rc != 0x45) return rc == 0x84 ? -7 : -1;
        }
        return 0;
    }

    // The value list of a request's URI (object found): 0 or negative.
    static int32_t uri_values(uint32_t app, Obj *obj, const lwm2m_uri_t &u, lwm2m_data_t **values, uint32_t *count) {
        *values = nullptr;
        *count = 0;
        // Without a resource instance in the URI the marker kWholeResource asks fill_multiple for
        // the complete list.
        const uint16_t ri = (u.flag & LWM2M_URI_HAS_RES_INSTANCE) != 0 ? u.resourceInstanceId : kWholeResource;
        if ((u.flag & LWM2M_URI_HAS_INSTANCE) != 0) {
            if ((u.flag & LWM2M_URI_HAS_RESOURCE) != 0) {
                Inst *inst = instance_of(obj, u.instanceId);
                if (inst == nullptr) {
                    SRV_LOG("Instance id not found.");
                    return -7;
                }
                // The multiple resource never appears in resource_info, so its absence there is
                // accepted when the table names it. Any other resource must have a record.
                if (ext_list_find(inst->resource_info, u.resourceId) == nullptr &&
                    !(spec(app, u.resourceId) != nullptr && spec(app, u.resourceId)->type == ResType::Multiple)) {
                    SRV_LOG("Resource id not found.");
                    return -7;
                }
                *values = static_cast<lwm2m_data_t *>(lwm2m_calloc(1, sizeof(lwm2m_data_t)));
                if (*values == nullptr) return -3;
                (*values)->id = u.resourceId;
                *count = 1;
            }
            const int32_t rc = ext_object_get_instance_values(app, obj, u.instanceId, count, values, ri);
            if (rc != 0) {
                // A failure can leave a partly filled list. It is released here and the outputs
                // are reset, so callers that return on an error have nothing to free.
                ext_values_free(*values, *count);
                *values = nullptr;
                *count = 0;
            }
            return rc;
        }
        const uint32_t n = ext_list_length(obj->instance_info);
        // An object without instances is not an error: the result is 0 with a null list and a
        // count of 0.
        if (n == 0) return 0;
        *values = static_cast<lwm2m_data_t *>(lwm2m_calloc(n, sizeof(lwm2m_data_t)));
        if (*values == nullptr) return -3;
        *count = n;
        uint32_t k = 0;
        for (Inst *i = obj->instance_info; i != nullptr; i = i->next, ++k) {
            lwm2m_data_t &d = (*values)[k];
            d.id = uint16_t(i->instance_ID);
            d.type = LWM2M_TYPE_OBJECT_INSTANCE;
            uint32_t cn = 0;
            lwm2m_data_t *children = nullptr;
            const int32_t rc = ext_object_get_instance_values(app, obj, d.id, &cn, &children, kWholeResource);
            // The children are attached before the result is checked. If this instance failed
            // half-way, freeing the outer list then also frees what was gathered for it; the
            // entries after it are still zero.
            d.value.children.array = children;
            d.value.children.count = cn;
            if (rc != 0) {
                ext_values_free(*values, *count);
                *values = nullptr;
                *count = 0;
                return rc;
            }
        }
        return 0;
    }

    // The low four bits of obj_mask and of the engine's flag mean the same: 1 object, 2 instance,
    // 4 resource, 8 resource instance. Higher bits are dropped.
    static lwm2m_uri_t uri_of(const Req &r) {
        lwm2m_uri_t u{};
        u.flag = r.obj_mask & 0x0F;
        u.objectId = r.object_ID;
        u.instanceId = r.instance_ID;
        u.resourceId = r.resource_ID;
        u.resourceInstanceId = r.resource_instance_ID;
        return u;
    }
    static zvapi_Net_LWM2M_Uri_t api_uri(const lwm2m_uri_t &u) {
        zvapi_Net_LWM2M_Uri_t a{};
        a.flag = uint8_t(u.flag & 0x0F);
        a.object_ID = u.objectId;
        a.instance_ID = u.instanceId;
        a.resource_ID = u.resourceId;
        a.resource_instance_ID = u.resourceInstanceId;
        return a;
    }
    // True for exactly one value addressed at resource level that has no children. Text and opaque
    // formats can carry nothing else; reading one instance of the multiple resource qualifies,
    // reading all of it does not.
    static bool single_plain(const lwm2m_uri_t &u, const lwm2m_data_t *v, uint32_t n) {
        return (u.flag & LWM2M_URI_HAS_RESOURCE) != 0 && n == 1 && v[0].type != LWM2M_TYPE_OBJECT &&
               v[0].type != LWM2M_TYPE_OBJECT_INSTANCE && v[0].type != LWM2M_TYPE_MULTIPLE_RESOURCE;
    }
    // The format of an answer: the request's accept when it has one; else
    // text for a single plain value and TLV otherwise.
    static uint16_t answer_format(const Req &r, bool plain) {
        // A format named by the request is taken as it is; whether it suits the value is checked
        // by encode_answer, not here.
        if (r.content_type != kFormatNone) return r.content_type;
        return plain ? kFormatText : kFormatTlv;
    }
    static bool empty_string(const lwm2m_data_t *v, uint32_t n) {
        return n == 1 && v[0].type == LWM2M_TYPE_STRING && v[0].value.buffer.length == 0;
    }
    static zvapi_Status_t encode(const lwm2m_uri_t &u, lwm2m_data_t *v, uint32_t n, uint16_t format, uint8_t **out,
                                 uint32_t *len) {
        *out = nullptr;
        *len = 0;
        // On any return other than ZVAPI_OK the output is null with length 0, so callers may free
        // it without looking at the result.
        if (format == kFormatLink) return ZVAPI_ERR_NOT_SUPPORTED;  // link format is discover's
        zvapi_Net_LWM2M_Uri_t a = api_uri(u);
        const zvapi_Status_t rc = zvapi_Net_LWM2M_Encode_App_Payload(&a, v, uint16_t(n), nullptr, format, out, len);
        // An encoder that succeeds but produces no bytes is also treated as a failure. For an
        // empty string in text format that is a proper result, and callers test for it with
        // empty_string.
        if (rc != ZVAPI_OK || *len == 0) {
            lwm2m_free(*out);
            *out = nullptr;
            *len = 0;
            return rc != ZVAPI_OK ? rc : ZVAPI_ERROR;
        }
        return ZVAPI_OK;
    }

    // The failure of a value list as the read and observe handlers answer it.
    static int32_t list_failed(zvapi_Net_LWM2M_App_Handle_t h, const Req &r, int32_t rc) {
        // Chooses the answer from the list's result: -3 (no memory) gives 0xA0, -7 (not found)
        // gives 0x84 and anything else 0x80. The result is passed on, so a handler can return this
        // call directly.
        ext_object_send_error_response(h, r, rc == -3 ? 0xA0 : rc == -7 ? 0x84 : 0x80);
        return rc;
    }

    // Encodes a read or observe answer: 0 and the payload (possibly empty
    // for a single empty string in text), or the answered failure.
    static int32_t encode_answer(zvapi_Net_LWM2M_App_Handle_t h, const Req &r, const lwm2m_uri_t &u, lwm2m_data_t *v,
                                 uint32_t n, uint16_t *format, uint8_t **out, uint32_t *len) {
        const bool plain = single_plain(u, v, n);
        *format = answer_format(r, plain);
        // Checked before encoding: an object, an instance or a list of values has no text or
        // opaque form, so the server is told 0x86 at once.
        if ((*format == kFormatText || *format == kFormatOpaque) && !plain) {
            ext_object_send_error_response(h, r, 0x86);
            return -11;
        }
        if (encode(u, v, n, *format, out, len) == ZVAPI_OK) return 0;
        // encode has reported a failure because the text is zero bytes long. The output is null
        // with length 0, and the caller sends an answer with an empty payload.
        if (*format == kFormatText && empty_string(v, n)) return 0;
        ext_object_send_error_response(h, r, *format == kFormatOpaque || *format == kFormatLink ? 0x86 : 0x80);
        return -11;
    }

    // The request's object, or the answered failure (-2 without an object
    // id, -7 for an object the application lacks).
    static int32_t find_object(zvapi_Net_LWM2M_App_Handle_t h, uint32_t app, const Req &r, Obj **obj) {
        // Bit 1 of the mask says that the request carries an object id; without it object_ID must
        // not be used.
        if ((r.obj_mask & 1) == 0) {
            SRV_LOG("Not valid request.");
            ext_object_send_error_response(h, r, 0x80);
            return -2;
        }
        *obj = object_of(app, r.object_ID);
        if (*obj == nullptr) {
            SRV_LOG("object id not found.");
            ext_object_send_error_response(h, r, 0x84);
            return -7;
        }
        return 0;
    }

    // The checks a read, write or execute starts with, answered on failure:
    // the request's object id (execute: refused unanswered), the resource's
    // access right and the application's object. 0 with the application and
    // the object, or the handler's result.
    static int32_t admit(zvapi_Net_LWM2M_App_Handle_t h, const Req &r, char op, const char *verb,
                         const char *no_object, uint32_t *app, Obj **obj) {
        *app = app_for(h);
        // Without a valid handle no answer is sent, since there is no application to send it for.
        if (*app == kApps) return -2;
        *obj = object_of(*app, r.object_ID);
        if ((r.obj_mask & 1) == 0) {
            if (op == 'E') return -1;
            SRV_LOG("Not valid request.");
            ext_object_send_error_response(h, r, 0x80);
            return -2;
        }
        // Access is judged only when the object exists, so that a missing object is reported as
        // 0x84 below and not as a forbidden operation. Requests without a resource id pass; read
        // allows them, write and execute check the level themselves.
        if ((r.obj_mask & 4) != 0 && *obj != nullptr && refused(r.object_ID, r.resource_ID, op)) {
            SRV_LOG("%s on resource %d not allowed.", verb, int(r.resource_ID));
            ext_object_send_error_response(h, r, 0x85);
            return -1;
        }
        if (*obj == nullptr) {
            SRV_LOG("%s", no_object);
            ext_object_send_error_response(h, r, 0x84);
            return -7;
        }
        return 0;
    }

    // ---- read -------------------------------------------------------------

    static int32_t ext_object_read(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        uint32_t app = 0;
        Obj *obj = nullptr;
        if (const int32_t rc = admit(h, r, 'R', "Read", "object id not found.", &app, &obj); rc != 0) return rc;
        const lwm2m_uri_t u = uri_of(r);
        lwm2m_data_t *v = nullptr;
        uint32_t n = 0;
        // uri_values has already freed its list when it fails, so leaving here leaks nothing.
        if (const int32_t rc = uri_values(app, obj, u, &v, &n); rc != 0) return list_failed(h, r, rc);
        uint16_t format = 0;
        uint8_t *out = nullptr;
        uint32_t len = 0;
        int32_t rc = encode_answer(h, r, u, v, n, &format, &out, &len);
        // Only a request whose encoding succeeded is answered here; encode_answer has sent the
        // error otherwise. The payload must outlive the send and is freed after it.
        if (rc == 0) rc = respond(h, r, 1, 0x45, format, out, len);
        lwm2m_free(out);
        ext_values_free(v, n);
        return rc;
    }

    // ---- write ------------------------------------------------------------

    // 0, -1 (no such resource), -2 (bad value), -7, -8 (not writable).
    static int32_t ext_object_write_values(uint32_t app, Obj *obj, uint16_t instance, const lwm2m_data_t *v, uint32_t n,
                                uint16_t ri, int mode) {
        Inst *inst = instance_of(obj, instance);
        if (inst == nullptr) return -7;
        // A first pass checks all resources before the second changes any of them, so a single
        // read-only or unknown resource in the list refuses the write with the instance untouched.
        for (uint32_t i = 0; i < n; ++i) {
            const ResSpec *s = spec(app, v[i].id);
            if (s == nullptr) return -1;
            if (strcmp(s->ops, "R/W") != 0) return -8;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const ResSpec *s = spec(app, v[i].id);
            if (s->type == ResType::Multiple) {
                const uint8_t rc = D::write_multiple(app, instance, &v[i], ri, mode);
                // Translates the store's code into the handler's results: 0x84 gives -7, 0xA0
                // gives -2 and the rest -1. The mode is only passed through; it matters to the
                // multiple resource alone.
                if (rc != 0x44) return rc == 0x84 ? -7 : rc == 0xA0 ? -2 : -1;
                continue;
            }
            Res *res = ext_list_find(inst->resource_info, v[i].id);
            if (res == nullptr) return -7;
            if (s->type == ResType::Float) {
                double d = 0;
                // The value is decoded into a local first, so a payload that cannot be read as a
                // number leaves the stored value as it was.
                if (ext_data_decode_float(&v[i], &d) != 1) return -2;
                res->value.value.real = d;
            } else if (s->type == ResType::Boolean) {
                uint8_t b = 0;
                if (ext_data_decode_bool(&v[i], &b) != 1) return -2;
                res->value.value.boolean = b;
            } else {
                // Of the writable types in the tables only integer is left here: strings are
                // read-only, and opaque resources are executable.
                int64_t x = 0;
                if (ext_data_decode_int(&v[i], &x) != 1) return -2;
                res->value.value.integer = x;
            }
        }
        return 0;
    }

    // mode is 3 for a replace and 2 for a partial update, as handle() passes it. The checks run
    // from the outside in: access right, level, instance, payload; the values are touched only
    // after that.
    static int32_t ext_object_write(zvapi_Net_LWM2M_App_Handle_t h, const Req &r, int mode) {
        uint32_t app = 0;
        Obj *obj = nullptr;
        if (const int32_t rc = admit(h, r, 'W', "Write", "Object id not found.", &app, &obj); rc != 0) return rc;
        if ((r.obj_mask & 2) == 0) {
            SRV_LOG("Object level write not allowed.");
            ext_object_send_error_response(h, r, 0x85);
            return -8;
        }
        if (instance_of(obj, r.instance_ID) == nullptr) {
            SRV_LOG("Instance id not found.");
            ext_object_send_error_response(h, r, 0x84);
            return -7;
        }
        zvapi_Net_LWM2M_Uri_t a = api_uri(uri_of(r));
        lwm2m_data_t *v = nullptr;
        uint16_t n = 0;
        // The tests run from left to right, so the decoder is not called for an empty payload. A
        // decoder that succeeds without giving any value counts as a failure too.
        if (r.payload == nullptr || r.payload_len == 0 ||
            C().decode_data(h, &a, r.payload, r.payload_len, r.content_type, &v, &n) != ZVAPI_OK || n == 0 ||
            v == nullptr) {
            // Releases whatever the decoder may have left behind; n and v are still 0 and null
            // when it was not called.
            lwm2m_data_free(n, v);
            SRV_LOG("Error in payload decoding.");
            ext_object_send_error_response(h, r, 0x86);
            return -11;
        }
        int32_t rc;
        // A payload may wrap the values in one instance record. Its children are then the values
        // to write, and the instance id of the URI is used, not the one in the payload.
        if (n == 1 && v[0].type == LWM2M_TYPE_OBJECT_INSTANCE) {
            SRV_LOG("count:%d, type:%d", int(v[0].value.children.count), int(v[0].type));
            rc = ext_object_write_values(app, obj, r.instance_ID, v[0].value.children.array, v[0].value.children.count,
                              kWholeResource, mode);
        } else {
            // A resource instance id applies only when the mask says that the request has one;
            // otherwise a multiple resource is written as a whole.
            rc = ext_object_write_values(app, obj, r.instance_ID, v, n, (r.obj_mask & 8) != 0 ? r.resource_instance_ID : kWholeResource,
                              mode);
        }
        // The values were copied into the model or the store, so the decoded list can go before
        // the answer is sent.
        lwm2m_data_free(n, v);
        // Turns the write's result into the answer: 0 gives 0x44, -8 gives 0x85, -7 gives 0x84, -2
        // gives 0xA0 and -1 gives 0x80.
        switch (rc) {
        case 0: return respond(h, r, 1, 0x44);
        case -8: SRV_LOG("Write not allowed on readable resources"); ext_object_send_error_response(h, r, 0x85); break;
        case -7: SRV_LOG("Not valid request"); ext_object_send_error_response(h, r, 0x84); break;
        case -2: SRV_LOG("Error in proccesing request"); ext_object_send_error_response(h, r, 0xA0); break;
        case -1: SRV_LOG("Resource not present"); ext_object_send_error_response(h, r, 0x80); break;
        default: break;
        }
        return rc;
    }

    // ---- execute ----------------------------------------------------------

    static int32_t ext_object_execute_action(uint32_t app, Obj *obj, uint16_t instance) {
        // The action does not need the resource id, because each table has a single executable
        // row: 6 in the generic object and 2 in the presence object.
        Inst *inst = instance_of(obj, instance);
        if (inst == nullptr) return -7;
        if (app == 0) {
            Res *r2 = ext_list_find(inst->resource_info, uint16_t(2));
            Res *r3 = ext_list_find(inst->resource_info, uint16_t(3));
            Res *r4 = ext_list_find(inst->resource_info, uint16_t(4));
            Res *r5 = ext_list_find(inst->resource_info, uint16_t(5));
            // All four records must be there before the first is changed, so the action is either
            // done in full or not at all.
            if (r2 == nullptr || r3 == nullptr || r4 == nullptr || r5 == nullptr) return -2;
            // Resources 2 and 3 take over the values of the writable 4 and 5. Watchers are not
            // told here; the next notification step notices the difference from their last_value.
            r2->value.value.real = r4->value.value.real;
            r3->value.value.real = r5->value.value.real;
            return 0;
        }
        Res *r1 = ext_list_find(inst->resource_info, D::res_id(1, 1));
        if (r1 == nullptr) return -2;
        // Sets the presence object's integer resource 1 back to zero.
        r1->value.value.integer = 0;
        return 0;
    }

    static int32_t ext_object_execute(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        uint32_t app = 0;
        Obj *obj = nullptr;
        if (const int32_t rc = admit(h, r, 'E', "Execute", "Object id not found.", &app, &obj); rc != 0) return rc;
        // admit checks the access right only when a resource is named, so requests that stop at
        // object or instance level get through it and are refused here and below.
        if ((r.obj_mask & 2) == 0) {
            SRV_LOG("Execute on object level not allowed.");
            ext_object_send_error_response(h, r, 0x85);
            return -2;
        }
        Inst *inst = instance_of(obj, r.instance_ID);
        if (inst == nullptr) {
            SRV_LOG("Instance id not found.");
            ext_object_send_error_response(h, r, 0x84);
            return -7;
        }
        if ((r.obj_mask & 4) == 0) {
            SRV_LOG("Execute on instance level not allowed.");
            ext_object_send_error_response(h, r, 0x85);
            return -2;
        }
        // A resource id unknown to the table passes admit, which leaves it to this lookup.
        if (ext_list_find(inst->resource_info, r.resource_ID) == nullptr) {
            SRV_LOG("Resource id not found.");
            ext_object_send_error_response(h, r, 0x84);
            return -7;
        }
        // Any failure of the action is answered with 0xA0 and returned as -7, whatever the
        // action's own code was.
        if (ext_object_execute_action(app, obj, r.instance_ID) != 0) {
            SRV_LOG("Execute Operation unsuccessful.");
            ext_object_send_error_response(h, r, 0xA0);
            return -7;
        }
        return respond(h, r, 1, 0x44);
    }

    // ---- create, delete, delete all ---------------------------------------

    static int32_t ext_object_create(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        Obj *obj = object_of(app, r.object_ID);
        if (obj == nullptr) {
            SRV_LOG("Object not found.");
            return -7;
        }
        AppState<G> &a = D::st.app[app];
        // Kept so that a refusal by the client can put the numbering back and the next create gets
        // the same id again.
        const uint16_t last_before = a.last_instance_id;
        // A temporary object record for the call to the client. It is separate from the
        // application's own object, whose list does not yet contain the new instance.
        Obj request{};
        Inst *inst = D::create_instance_of(app, &request);
        if (inst == nullptr) {
            SRV_LOG("Cannot create object instance");
            return -3;
        }
        const uint16_t id = uint16_t(inst->instance_ID);
        // The client learns the instance first: only an instance it took is
        // kept and announced.
        Res placeholder{};
        Inst described{};
        // A stand-alone description of the instance on the stack. It is used instead of inst so
        // that the call does not see the model's own records.
        described.instance_ID = inst->instance_ID;
        described.no_resources = inst->no_resources;
        described.resource_info = &placeholder;
        request.instance_info = &described;
        const zvapi_Status_t rc = G::create_call(h, &request);
        // The client refused: the values, the record, the instance count and the last id are all
        // put back. The instance was not yet linked into the object, so no list has to be mended.
        if (rc != ZVAPI_OK) {
            D::drop_values(app, id);
            D::ext_free_instance(inst);
            --obj->no_instances;
            a.last_instance_id = last_before;
            SRV_LOG("Object instance not created.Error is %d\n", int(rc));
            ext_object_send_error_response(h, r, 0xA0);
            return rc;
        }
        SRV_LOG("Object instance created successfully.\n");
        // From here on other handlers can find the instance. The slot flag must be set together
        // with the list entry, because ext_object_delete_all and the reset handling go by both.
        obj->instance_info = ext_list_add(obj->instance_info, inst);
        a.instance_used[D::slot_of(id)] = 1;
        // Announces the new instance with the create request's token. Mask 3 marks the object and
        // instance ids as valid. The result of this send is not returned; the create has already
        // succeeded.
        Msg m{};
        m.msg_type = 3;
        m.obj_mask = 3;
        m.object_ID = obj->object_ID;
        m.instance_ID = a.last_instance_id;
        m.status_code = 0x41;
        fill_token(m, r.token, r.token_len);
        C().send(h, &m);
        return rc;
    }

    // Asks the client to delete an instance, then removes it with its
    // observations: the client's result.
    static zvapi_Status_t delete_instance(zvapi_Net_LWM2M_App_Handle_t h, uint32_t app, Obj *obj, uint16_t id) {
        typename G::IdEntry entry{};
        entry.id_set = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
        entry.object_ID = obj->object_ID;
        entry.instance_ID = static_cast<decltype(entry.instance_ID)>(id);
        typename G::IdReq request{};
        request.no_object_info = 1;
        request.id_info = &entry;
        // The client is asked before anything changes here, so after a refusal the instance, its
        // values and its observations are still complete.
        const zvapi_Status_t rc = G::delete_call(h, &request);
        if (rc != ZVAPI_OK) return rc;
        lwm2m_uri_t u{};
        u.flag = 3;
        u.objectId = obj->object_ID;
        u.instanceId = id;
        // The observations go before the instance does, so that no watcher is left on a URI whose
        // instance is gone.
        observe_delete_ext_handle_req(app, u);
        D::remove_instance(app, obj, id);
        return ZVAPI_OK;
    }

    // 0, -1 (no object), or the first refusal of the client (the instances
    // it refused stay).
    static int32_t ext_object_delete_all(zvapi_Net_LWM2M_App_Handle_t h) {
        // Uses the quiet lookup: a handle without an application gives -1 here without a log line.
        const uint32_t app = app_of_handle(h);
        Obj *obj = app < kApps ? object_of(app, D::object_id(app)) : nullptr;
        if (obj == nullptr) return -1;
        AppState<G> &a = D::st.app[app];
        int32_t result = 0;
        // Walks the slots and not the instance list, because delete_instance removes entries from
        // that list on the way. A slot counts only if it is marked used and its instance is really
        // there.
        for (uint32_t slot = 0; slot < EXT_OBJ_MAX_INSTANCES; ++slot) {
            const uint16_t id = D::instance_id_of_slot(slot);
            if (a.instance_used[slot] == 0 || instance_of(obj, id) == nullptr) continue;
            const zvapi_Status_t rc = delete_instance(h, app, obj, id);
            // The first refusal is remembered, but the loop goes on, so one stubborn instance does
            // not keep the others from being deleted.
            if (rc != ZVAPI_OK && result == 0) result = rc;
        }
        SRV_LOG("LWM2M_LOG: Deleted all instances.\n");
        return result;
    }

    static int32_t ext_object_delete(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        if ((r.obj_mask & 1) == 0) {
            SRV_LOG("Instance id not deleted");
            ext_object_send_error_response(h, r, 0x80);
            return -1;
        }
        // A delete that names only the object removes all its instances. The object itself stays.
        if ((r.obj_mask & 2) == 0) {
            if (object_of(app, r.object_ID) == nullptr) {
                SRV_LOG("Instance id not deleted");
                ext_object_send_error_response(h, r, 0x80);
                return -1;
            }
            const int32_t rc = ext_object_delete_all(h);
            if (rc == 0) {
                // 0x42 is the success code, sent by the same helper as the errors, so a request
                // without a token gets no answer.
                ext_object_send_error_response(h, r, 0x42);
                return 0;
            }
            SRV_LOG("Instance id not deleted");
            ext_object_send_error_response(h, r, 0xA0);
            return -1;
        }
        // The resource bit is tested before any lookup, so this request is refused whether or not
        // the instance exists.
        if ((r.obj_mask & 4) != 0) {
            SRV_LOG("Deletion on resource level not allowed \n ");
            ext_object_send_error_response(h, r, 0x85);
            return -1;
        }
        Obj *obj = object_of(app, r.object_ID);
        if (obj == nullptr) {
            SRV_LOG("Object id %d not found", int(r.object_ID));
            ext_object_send_error_response(h, r, 0x84);
            return -7;
        }
        if (instance_of(obj, r.instance_ID) == nullptr) {
            SRV_LOG("Instance id %d not valid", int(r.instance_ID));
            SRV_LOG("Instance id not deleted");
            ext_object_send_error_response(h, r, 0x80);
            return -1;
        }
        const zvapi_Status_t rc = delete_instance(h, app, obj, r.instance_ID);
        // The client's own result is returned, while the server sees just two outcomes: 0x42 or
        // 0xA0.
        ext_object_send_error_response(h, r, rc == ZVAPI_OK ? 0x42 : 0xA0);
        return rc;
    }

    // ---- discover ---------------------------------------------------------

    // Every resource of the instance (count 0) or the preset ones: 0, -1, -3, -7.
    static int32_t ext_object_discover_resources(uint32_t app, Obj *obj, uint16_t instance, uint32_t *count,
                                      lwm2m_data_t **values) {
        // Discover lists what exists, not what it contains: the entries carry ids, and only the
        // multiple resource gets a type and a count. Executable resources are listed too, unlike
        // in a read.
        if (instance_of(obj, instance) == nullptr) return -7;
        const ResSpec *table = app == 0 ? kGenericRes : kPresenceRes;
        const uint32_t rows = app == 0 ? 10 : 7;
        // The caller passes 0 for all resources, 10 for the generic object and 7 for the presence
        // object, or a list with its ids already set.
        if (*count == 0) {
            *values = static_cast<lwm2m_data_t *>(lwm2m_calloc(rows, sizeof(lwm2m_data_t)));
            if (*values == nullptr) return -3;
            for (uint32_t i = 0; i < rows; ++i) (*values)[i].id = D::res_id(app, table[i].n);
            *count = rows;
        }
        AppState<G> &a = D::st.app[app];
        for (uint32_t i = 0; i < *count; ++i) {
            lwm2m_data_t &d = (*values)[i];
            // The list is not freed here; it stays with the caller, who passes it to discover_free
            // after success and failure alike.
            if (spec(app, d.id) == nullptr) return -1;
            if (d.id == multiple_id(app)) {
                d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
                // A missing entry in the value store counts as zero values and is not an error.
                d.value.children.count = app == 0 ? (ext_list_find(a.res_inst_values.generic, instance) != nullptr
                                                         ? ext_list_length(ext_list_find(a.res_inst_values.generic, instance)->values)
                                                         : 0)
                                                  : (ext_list_find(a.res_inst_values.presence, instance) != nullptr
                                                         ? ext_list_length(ext_list_find(a.res_inst_values.presence, instance)->values)
                                                         : 0);
                // The count is given without an array, so this list must be released by
                // discover_free and not by ext_values_free.
                d.value.children.array = nullptr;
            }
        }
        return 0;
    }
    // Discover lists carry counts without children.
    static void discover_free(lwm2m_data_t *v, uint32_t n) {
        if (v == nullptr) return;
        for (uint32_t i = 0; i < n; ++i) {
            // Only instance records have a real child array to descend into. Wiping each record
            // afterwards removes counts that have no array behind them.
            if (v[i].type == LWM2M_TYPE_OBJECT_INSTANCE) discover_free(v[i].value.children.array, v[i].value.children.count);
            v[i] = lwm2m_data_t{};
        }
        lwm2m_free(v);
    }

    // Looser than ext_object_find_observed: it compares object, instance and resource but not the
    // resource instance. The newest matching entry is returned, whether or not its watchers are
    // active.
    static ext_observed_entry *observe_find_by_uri(uint32_t app, const lwm2m_uri_t &u) {
        for (ext_observed_entry *o = sv[app].observations; o != nullptr; o = o->next) {
            if (o->uri.objectId != u.objectId) continue;
            // The levels must agree as well as the ids, so an observation of an instance does not
            // match a question about its object.
            const bool oi = o->uri.flag & 2, ui = u.flag & 2;
            if (oi != ui || (oi && o->uri.instanceId != u.instanceId)) continue;
            const bool orr = o->uri.flag & 4, ur = u.flag & 4;
            if (orr != ur || (orr && o->uri.resourceId != u.resourceId)) continue;
            SRV_LOG("Found one with %s observers.", o->watchers == nullptr ? " no" : "");
            return o;
        }
        SRV_LOG("Found nothing");
        return nullptr;
    }
    static const lwm2m_attributes_t *ext_object_find_server_attributes(uint32_t app, const Req &r, const lwm2m_uri_t &u) {
        ext_observed_entry *o = observe_find_by_uri(app, u);
        const lwm2m_attributes_t *found = nullptr;
        // Inactive watchers count as well, since a server may write attributes without ever
        // observing the URI.
        for (ext_watcher *w = o != nullptr ? o->watchers : nullptr; w != nullptr; w = w->next)
            if (same_server(w->token, w->token_len, r.token, r.token_len)) found = w->attributes;
        return found;
    }

    static int32_t ext_obj_discover_serialize(zvapi_Net_LWM2M_App_Handle_t h, uint32_t app, const Req &r,
                                      const lwm2m_uri_t &u, lwm2m_data_t *v, uint32_t n, uint8_t **out,
                                      uint32_t *len) {
        SRV_LOG("ext_obj_discover_serialize/size: %d,flag[%d][/%d/%d/%d]", int(n), int(u.flag), int(u.objectId),
                int(u.instanceId), int(u.resourceId));
        // The requesting server's attributes: object, instance, then each resource.
        zvapi_Net_LWM2M_Attributes_t chain[12]{};
        // At most 12 links are needed: one for the object, one for the instance and up to 10 for
        // the resources, as many as the longer table has.
        uint32_t links = 0;
        // Adds the server's attributes at one level to the chain and ties the previous link to it.
        // Levels without attributes are skipped, so the links stay contiguous from chain[0].
        auto collect = [&](uint32_t flags, uint16_t res) {
            lwm2m_uri_t k{};
            k.flag = flags;
            k.objectId = u.objectId;
            k.instanceId = u.instanceId;
            k.resourceId = res;
            const lwm2m_attributes_t *at = ext_object_find_server_attributes(app, r, k);
            if (at == nullptr || links == 12) return;
            zvapi_Net_LWM2M_Attributes_t &c = chain[links];
            c.flag = uint8_t(flags);
            c.object_ID = u.objectId;
            c.instance_ID = (flags & 2) != 0 ? u.instanceId : 0;
            c.resource_ID = res;
            c.set_attr_mask = at->set_bits;
            c.clr_attr_mask = at->clear_bits;
            c.minPeriod = at->min_period;
            c.maxPeriod = at->max_period;
            c.greaterThan = at->greater_than;
            c.lessThan = at->less_than;
            c.step = at->step;
            if (links > 0) chain[links - 1].next = &c;
            ++links;
        };
        collect(1, 0);
        // For a request on the object only the object's own attributes are gathered, even though
        // the list then names its instances.
        if ((u.flag & 2) != 0) {
            collect(3, 0);
            for (uint32_t i = 0; i < n && i < 10; ++i) collect(7, v[i].id);
        }
        zvapi_Net_LWM2M_Uri_t a = api_uri(u);
        if (C().encode_data(h, &a, n > 0 ? v : nullptr, uint16_t(n), links > 0 ? chain : nullptr, kFormatLink, out,
                            len) != ZVAPI_OK)
            return -1;
        // The payload length doubles as the result, so the caller treats zero bytes as a failure
        // in the same way as -1.
        return int32_t(*len);
    }

    static int32_t ext_object_discover(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        Obj *obj = nullptr;
        if (const int32_t rc = find_object(h, app, r, &obj); rc != 0) return rc;
        const lwm2m_uri_t u = uri_of(r);
        lwm2m_data_t *v = nullptr;
        uint32_t n = 0;
        int32_t rc = 0;
        if ((u.flag & 2) != 0) {
            Inst *inst = instance_of(obj, u.instanceId);
            if (inst == nullptr) {
                SRV_LOG("Instance id not found.");
                ext_object_send_error_response(h, r, 0x84);
                return -7;
            }
            if ((u.flag & 4) != 0) {
                // The multiple resource has no record in resource_info and is accepted by its id.
                if (ext_list_find(inst->resource_info, u.resourceId) == nullptr && u.resourceId != multiple_id(app)) {
                    SRV_LOG("Resource id not found.");
                    ext_object_send_error_response(h, r, 0x84);
                    return -7;
                }
                // One zeroed entry with the id preset; a count of 1 tells
                // ext_object_discover_resources to describe this resource and not to build the
                // full list.
                v = static_cast<lwm2m_data_t *>(lwm2m_calloc(1, sizeof(lwm2m_data_t)));
                if (v == nullptr) rc = -3;
                else {
                    v->id = u.resourceId;
                    n = 1;
                }
            }
            if (rc == 0) rc = ext_object_discover_resources(app, obj, u.instanceId, &n, &v);
        } else if (obj->instance_info == nullptr) {
            // An empty object is still answered: with n 0 the encoder gets no values and describes
            // the object alone.
            SRV_LOG("Instance list is empty.");
        } else {
            n = ext_list_length(obj->instance_info);
            v = static_cast<lwm2m_data_t *>(lwm2m_calloc(n, sizeof(lwm2m_data_t)));
            uint32_t k = 0;
            // The loop is skipped when the allocation failed; rc is set to -3 after it.
            for (Inst *i = v != nullptr ? obj->instance_info : nullptr; i != nullptr && rc == 0; i = i->next, ++k) {
                v[k].type = LWM2M_TYPE_OBJECT_INSTANCE;
                v[k].id = uint16_t(i->instance_ID);
                uint32_t cn = 0;
                lwm2m_data_t *children = nullptr;
                rc = ext_object_discover_resources(app, obj, v[k].id, &cn, &children);
                // Attached even when the call failed, so that discover_free at the end also
                // releases the partial list.
                v[k].value.children.array = children;
                v[k].value.children.count = cn;
            }
            if (v == nullptr) rc = -3;
        }
        uint8_t *out = nullptr;
        uint32_t len = 0;
        if (rc == 0 && ext_obj_discover_serialize(h, app, r, u, v, n, &out, &len) <= 0) rc = -3;
        if (rc != 0) {
            // Failures from building or encoding the list all end here with the same answer, 0xA0,
            // and the same result, -3.
            ext_object_send_error_response(h, r, 0xA0);
            rc = -3;
        } else {
            rc = respond(h, r, 1, 0x45, kFormatLink, out, len);
        }
        lwm2m_free(out);
        // n may be set while v is null after a failed allocation; discover_free checks the pointer
        // first.
        discover_free(v, n);
        return rc;
    }

    // ---- observations -----------------------------------------------------

    static bool same_key(const lwm2m_uri_t &a, const lwm2m_uri_t &b) {
        // With equal flags both URIs name the same levels. Only ids at those levels are compared
        // below, because the others may hold leftover values from the request.
        if (a.objectId != b.objectId || a.flag != b.flag) return false;
        if ((a.flag & 2) != 0 && a.instanceId != b.instanceId) return false;
        if ((a.flag & 4) != 0 && a.resourceId != b.resourceId) return false;
        if ((a.flag & 8) != 0 && a.resourceInstanceId != b.resourceInstanceId) return false;
        return true;
    }
    // Exact search, including the resource instance, so an observation of one resource instance is
    // kept apart from one of the whole resource.
    static ext_observed_entry *ext_object_find_observed(uint32_t app, const lwm2m_uri_t &u) {
        for (ext_observed_entry *o = sv[app].observations; o != nullptr; o = o->next)
            if (same_key(o->uri, u)) return o;
        return nullptr;
    }
    // Accepts a null entry, so the result of ext_object_find_observed can be passed in unchecked.
    // The server is matched, not the full token.
    static ext_watcher *lwm2m_find_observe_info(ext_observed_entry *o, const uint8_t *token, uint8_t len) {
        for (ext_watcher *w = o != nullptr ? o->watchers : nullptr; w != nullptr; w = w->next)
            if (same_server(w->token, w->token_len, token, len)) return w;
        return nullptr;
    }

    static void define_timer(uint32_t a) {
        if (sv[a].timer_defined) return;
        // Each application has its own callback, because the function itself is what tells which
        // application's timer ran out.
        C().timer_define(&sv[a].notify_timer, &timer_group_of(), a == 0 ? timer_cb0 : timer_cb1);
        sv[a].timer_defined = true;
    }
    static void ext_object_define_notify_timers() {
        // Only applications without observations need it; one that has observations got its timer
        // when the first was made.
        for (uint32_t a = 0; a < kApps; ++a)
            if (sv[a].observations == nullptr) define_timer(a);
    }
    static void ext_object_stop_notify_timer(uint32_t app) {
        if (!sv[app].timer_defined) return;
        C().timer_stop(&sv[app].notify_timer);
        // Clearing the flag makes the next define_timer define the timer afresh.
        sv[app].timer_defined = false;
    }
    static timer_group &timer_group_of() {
        // A single group, created on first use and shared by the timers of both applications of
        // this generation.
        static timer_group group{};
        return group;
    }

    // The server's watcher on the URI, created (inactive) when absent.
    static ext_watcher *lwm2m_get_observe_info(uint32_t app, const lwm2m_uri_t &u, const uint8_t *token, uint8_t len) {
        // Used by both observe and write-attributes, so a server can set attributes first and
        // observe later, or the reverse, and ends up with one watcher. The timer is only defined
        // here; an observe arms it.
        if (sv[app].observations == nullptr) ext_object_define_notify_timers();
        ext_observed_entry *o = ext_object_find_observed(app, u);
        bool created = false;
        if (o == nullptr) {
            o = static_cast<ext_observed_entry *>(calloc(1, sizeof *o));
            if (o == nullptr) return nullptr;
            // The URI is stored with its flags as the key for same_key.
            o->uri = u;
            o->next = sv[app].observations;
            sv[app].observations = o;
            created = true;
        }
        if (ext_watcher *w = lwm2m_find_observe_info(o, token, len); w != nullptr) return w;
        auto *w = static_cast<ext_watcher *>(calloc(1, sizeof(ext_watcher)));
        if (w == nullptr) {
            // Takes back only an entry made in this call. An older entry has other watchers and
            // must stay.
            if (created) lwm2m_unlink_observed(app, o), free(o);
            return nullptr;
        }
        w->token_len = len <= ZVAPI_LWM2M_TOKEN_MAX ? len : ZVAPI_LWM2M_TOKEN_MAX;
        memcpy(w->token, token, w->token_len);
        w->next = o->watchers;
        // The new watcher starts inactive and without attributes, since calloc cleared it. It
        // receives no notifications until ext_object_observe activates it.
        o->watchers = w;
        return w;
    }

    static void lwm2m_unlink_observed(uint32_t app, ext_observed_entry *o) {
        // Walks the address of each link and not the entries, so the first entry needs no special
        // case. The entry is only taken out; freeing it is left to the caller.
        for (ext_observed_entry **at = &sv[app].observations; *at != nullptr; at = &(*at)->next) {
            if (*at == o) {
                *at = o->next;
                o->next = nullptr;
                return;
            }
        }
    }
    static void drop_pending_of(uint32_t app, const ext_watcher *w) {
        // at moves on only when nothing was removed; after a removal *at already is the next
        // record and has to be examined too.
        for (ext_pending_notify **at = &sv[app].pending_notify; *at != nullptr;) {
            if ((*at)->watcher == w) {
                ext_pending_notify *gone = *at;
                *at = gone->next;
                free_pending(gone);
            } else {
                at = &(*at)->next;
            }
        }
    }
    static void free_pending(ext_pending_notify *p) {
        // The payload of a held message is a malloc copy and goes with free(), unlike the
        // encoder's output, which needs lwm2m_free().
        if (p->message != nullptr) free(p->message->payload);
        free(p->message);
        free(p);
    }
    // A watcher goes with its attributes and the notifications held for it.
    static void free_watcher(uint32_t app, ext_watcher *w) {
        // Must come before the free below: a held notification points at this watcher.
        drop_pending_of(app, w);
        free(w->attributes);
        free(w);
    }
    static void free_observed(uint32_t app, ext_observed_entry *o) {
        // The entry must already be out of the observations list, because it is freed at the end.
        // Each watcher is unlinked before it is freed, so its next link is read in time.
        while (o->watchers != nullptr) {
            ext_watcher *w = o->watchers;
            o->watchers = w->next;
            free_watcher(app, w);
        }
        free(o);
    }
    static void log_removed(const ext_observed_entry *o) {
        SRV_LOG("LWM2M_LOG: Removing the Observe request  from the watcher list ,\n");
        SRV_LOG("LWM2M_LOG: object id %d\n", int(o->uri.objectId));
        if (o->uri.flag & 2) SRV_LOG("LWM2M_LOG: instance id %d\n", int(o->uri.instanceId));
        if (o->uri.flag & 4) SRV_LOG("LWM2M_LOG: resource id %d\n", int(o->uri.resourceId));
        if (o->uri.flag & 8) SRV_LOG("LWM2M_LOG: resource instance id %d\n", int(o->uri.resourceInstanceId));
    }
    static void remove_watcher(uint32_t app, ext_observed_entry *o, ext_watcher *w) {
        // lwm2m_unlink_observe_info: the watcher leaves its observation
        for (ext_watcher **at = &o->watchers; *at != nullptr; at = &(*at)->next) {
            if (*at == w) {
                *at = w->next;
                break;
            }
        }
        free_watcher(app, w);
        // Frees the entry together with its last watcher. The caller must not use o or w after
        // this call, nor continue a loop over them.
        if (o->watchers == nullptr) {
            log_removed(o);
            lwm2m_unlink_observed(app, o);
            free(o);
        }
    }

    // Removes the observations below an object or instance.
    static void observe_delete_ext_handle_req(uint32_t app, const lwm2m_uri_t &u) {
        for (ext_observed_entry **at = &sv[app].observations; *at != nullptr;) {
            ext_observed_entry *o = *at;
            // Without an instance id in u all observations of the object go, whatever their level.
            // The link is moved past the entry before the entry is freed.
            if (o->uri.objectId == u.objectId && ((u.flag & 2) == 0 || o->uri.instanceId == u.instanceId)) {
                *at = o->next;
                SRV_LOG("LWM2M_LOG: Removed observedP  %p from list\n", static_cast<void *>(o));
                free_observed(app, o);
            } else {
                at = &o->next;
            }
        }
    }
    // Everything observed or held for an application goes (the client
    // dropped it, or the demo is reset).
    static void clear_app(uint32_t app) {
        // The timer is stopped before the lists go, and its definition is forgotten, so a later
        // observation starts from the beginning.
        ext_object_stop_notify_timer(app);
        while (sv[app].observations != nullptr) {
            ext_observed_entry *o = sv[app].observations;
            sv[app].observations = o->next;
            free_observed(app, o);
        }
        // free_observed has already dropped the notifications held for the watchers it freed; this
        // loop empties whatever is left.
        while (sv[app].pending_notify != nullptr) {
            ext_pending_notify *p = sv[app].pending_notify;
            sv[app].pending_notify = p->next;
            free_pending(p);
        }
    }

    // Notes the value just reported as the one to compare with. The notification step then starts
    // from what the server knows and not from zero. Values that are neither integer nor float are
    // not stored and count as success.
    static bool stored_value(const lwm2m_data_t &v, ext_watcher *w) {
        if (v.type == LWM2M_TYPE_INTEGER) return ext_data_decode_int(&v, &w->last_value.integer) == 1;
        if (v.type == LWM2M_TYPE_FLOAT) return ext_data_decode_float(&v, &w->last_value.real) == 1;
        return true;
    }

    static int32_t ext_object_observe(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        Obj *obj = nullptr;
        if (const int32_t rc = find_object(h, app, r, &obj); rc != 0) return rc;
        const lwm2m_uri_t u = uri_of(r);
        lwm2m_data_t *v = nullptr;
        uint32_t n = 0;
        // An observe is answered like a read, so what cannot be read cannot be observed, and the
        // server gets the same error codes.
        if (const int32_t rc = uri_values(app, obj, u, &v, &n); rc != 0) return list_failed(h, r, rc);
        uint16_t format = 0;
        uint8_t *out = nullptr;
        uint32_t len = 0;
        int32_t rc = encode_answer(h, r, u, v, n, &format, &out, &len);
        ext_watcher *w = nullptr;
        // observe_ext_handle_req: the watcher is registered here
        if (rc == 0) {
            // The watcher is made only after the value was encoded, so a request refused for its
            // format leaves no observation behind.
            w = lwm2m_get_observe_info(app, u, r.token, r.token_len);
            if (w == nullptr) {
                SRV_LOG("Observe info is NULL\n");
                ext_object_send_error_response(h, r, 0x84);
                rc = -11;
            }
        }
        if (rc == 0) {
            // Needed even though lwm2m_get_observe_info defines timers: that happens only when the
            // list was empty, and define_timer does nothing if the timer is already there.
            define_timer(app);
            C().timer_arm(&sv[app].notify_timer);
            w->active = 1;
            w->last_time = C().now();
            // An existing watcher was found by the last two token bytes alone. A repeated observe
            // may bring a different token, and later notifications must carry the new one.
            memset(w->token, 0, sizeof w->token);
            w->token_len = r.token_len <= ZVAPI_LWM2M_TOKEN_MAX ? r.token_len : ZVAPI_LWM2M_TOKEN_MAX;
            memcpy(w->token, r.token, w->token_len);
            w->format = format;
            // Only a single value at resource level can be compared later; objects and instances
            // have no last value.
            if ((u.flag & 4) != 0 && n == 1) stored_value(v[0], w);
            Msg m{};
            m.msg_type = 2;
            fill_ids(m, r);
            m.status_code = 0x45;
            fill_token(m, r.token, r.token_len);
            m.content_format = format;
            m.observe_seq = 0;
            m.payload = out;
            m.payload_len = len;
            // The watcher stays registered whatever the send returns; the result only becomes the
            // handler's own.
            rc = C().send(h, &m);
        }
        lwm2m_free(out);
        ext_values_free(v, n);
        return rc;
    }

    static int32_t ext_object_cancel_observe(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        // observe_cancel_ext_handle_req: the cancel's work is the rest
        if ((r.obj_mask & 1) != 0) {
            // The cancel must name the URI with exactly the levels of the observe and come from
            // the same server; otherwise nothing is removed and -1 is returned.
            ext_observed_entry *o = ext_object_find_observed(app, uri_of(r));
            ext_watcher *w = lwm2m_find_observe_info(o, r.token, r.token_len);
            if (w == nullptr) return -1;
            remove_watcher(app, o, w);
            // The server still gets the current value: a cancel by URI is answered like a read of
            // the same URI, with the request's token.
            return ext_object_read(h, r);
        }
        for (ext_observed_entry *o = sv[app].observations; o != nullptr; o = o->next) {
            for (ext_watcher *w = o->watchers; w != nullptr; w = w->next) {
                // Without a URI the cancel refers to a notification by its message id, which is
                // compared in 16 bits.
                if (w->last_msg_id == uint16_t(r.msg_id)) {
                    // remove_watcher may free o as well as w, so the function returns at once and
                    // does not continue either loop.
                    remove_watcher(app, o, w);
                    return 0;
                }
            }
        }
        return -1;
    }

    // lwm2m_result codes of the checks of write-attributes:
    // object_check_readable, and object_check_numeric when numeric.
    static uint8_t check_value(uint32_t app, const lwm2m_uri_t &u, bool numeric) {
        Obj *obj = object_of(app, u.objectId);
        // Thresholds and steps make sense only for a resource, so a numeric check at object or
        // instance level fails before anything is looked up.
        if (numeric && (u.flag & 4) == 0) return 0x85;
        if (obj == nullptr) return 0x84;
        if ((u.flag & 2) == 0) return 0x45;
        Inst *inst = instance_of(obj, u.instanceId);
        if (inst == nullptr) return 0x84;
        if ((u.flag & 4) == 0) return 0x45;
        // Tries the resource by reading it into a temporary value: whatever fill_value can deliver
        // is readable, and the type it leaves shows whether it is a number.
        lwm2m_data_t v{};
        v.id = u.resourceId;
        const uint8_t rc = fill_value(app, inst, &v, kWholeResource);
        // The type is saved before clear_value releases the value, because it is still needed
        // below.
        const uint8_t type = v.type;
        clear_value(v);
        if (rc != 0x45) return rc == 0x84 ? 0x84 : rc == 0xA0 ? 0xA0 : 0x80;
        if (!numeric) return 0x45;
        return type == LWM2M_TYPE_INTEGER || type == LWM2M_TYPE_FLOAT ? 0x45 : 0x85;
    }

    static uint8_t ext_object_set_observe_param(uint32_t app, const Req &r) {
        const lwm2m_attributes_t *in = r.attributes;
        if (in == nullptr) {
            SRV_LOG("fun [%s] file [%s]  Passed  Argument is NULL\n",
                    kWide ? "ext_object_set_observe_param_v2" : "ext_object_set_observe_param", __FILE__);
            return 0x80;
        }
        const lwm2m_uri_t u = uri_of(r);
        // A resource id without an instance id names nothing and is refused.
        if ((u.flag & 4) != 0 && (u.flag & 2) == 0) return 0x80;
        if (const uint8_t rc = check_value(app, u, false); rc != 0x45) return rc;
        constexpr uint8_t kThresholds = LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP;
        // Minimum and maximum periods suit any readable URI; only greater-than, less-than and step
        // need a numeric resource.
        if ((in->set_bits & kThresholds) != 0)
            if (const uint8_t rc = check_value(app, u, true); rc != 0x45) return rc;
        ext_watcher *w = lwm2m_get_observe_info(app, u, r.token, r.token_len);
        if (w == nullptr) return 0xA0;
        const uint8_t current = w->attributes != nullptr ? w->attributes->set_bits : 0;
        // The attributes that would be in force after this request: those already set and those
        // being set, without those being cleared.
        const uint8_t combined = uint8_t((current | in->set_bits) & ~in->clear_bits);
        // The three limits depend on each other only when all of them are in force, so the check
        // is skipped otherwise.
        if ((combined & kThresholds) == kThresholds) {
            // Takes the request's value where it sets the attribute and the stored one where it
            // does not, so the check sees the limits as they would be after the change.
            auto pick = [&](uint8_t bit, double mine, double theirs) {
                return float((in->set_bits & bit) != 0 ? theirs : mine);
            };
            const lwm2m_attributes_t zero{};
            const lwm2m_attributes_t &old = w->attributes != nullptr ? *w->attributes : zero;
            const float gt = pick(LWM2M_ATTR_FLAG_GREATER_THAN, old.greater_than, in->greater_than);
            const float lt = pick(LWM2M_ATTR_FLAG_LESS_THAN, old.less_than, in->less_than);
            const float stp = pick(LWM2M_ATTR_FLAG_STEP, old.step, in->step);
            // With less-than 10 and step 5, a greater-than of 20 is refused, since 20 is not above
            // 10 + 2 * 5, while 21 is accepted. Written as a negated comparison, it also refuses
            // limits that are not numbers.
            if (!(gt > lt + 2.0f * stp)) return 0x80;
        }
        if (w->attributes != nullptr) {
            lwm2m_attributes_t &a = *w->attributes;
            // Only attributes named by the request change; the rest keep their earlier values.
            // Cleared ones are set to 0 below in addition to losing their bit.
            a.set_bits = uint8_t((a.set_bits & ~in->clear_bits) | in->set_bits);
            if (in->set_bits & LWM2M_ATTR_FLAG_MIN_PERIOD) a.min_period = in->min_period;
            if (in->set_bits & LWM2M_ATTR_FLAG_MAX_PERIOD) a.max_period = in->max_period;
            if (in->set_bits & LWM2M_ATTR_FLAG_LESS_THAN) a.less_than = in->less_than;
            if (in->set_bits & LWM2M_ATTR_FLAG_GREATER_THAN) a.greater_than = in->greater_than;
            if (in->set_bits & LWM2M_ATTR_FLAG_STEP) a.step = in->step;
            if (in->clear_bits & LWM2M_ATTR_FLAG_MIN_PERIOD) a.min_period = 0;
            if (in->clear_bits & LWM2M_ATTR_FLAG_MAX_PERIOD) a.max_period = 0;
            if (in->clear_bits & LWM2M_ATTR_FLAG_LESS_THAN) a.less_than = 0;
            if (in->clear_bits & LWM2M_ATTR_FLAG_GREATER_THAN) a.greater_than = 0;
            if (in->clear_bits & LWM2M_ATTR_FLAG_STEP) a.step = 0;
        } else if (in->set_bits != 0) {
            w->attributes = static_cast<lwm2m_attributes_t *>(calloc(1, sizeof(lwm2m_attributes_t)));
            if (w->attributes == nullptr) return 0xA0;
            *w->attributes = *in;
        }
        return 0x44;
    }

    static int32_t ext_object_write_attr(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        const uint8_t code = ext_object_set_observe_param(app, r);
        // Success and failure are answered through the same helper, so without a token the server
        // learns of neither.
        ext_object_send_error_response(h, r, code);
        return code == 0x44 ? 0 : -1;
    }

    // The watcher whose attributes a resource or instance watcher follows.
    static ext_watcher *ext_findInheritedWatcher(uint32_t app, const lwm2m_uri_t &u, const uint8_t *token, uint8_t len,
                                  uint8_t flag) {
        // Inheritance goes from the resource to its instance and then to the object, for the same
        // server. The result may lack the asked attribute or have no attributes at all, because
        // only the instance level is tested for the flag; the caller must check both before using
        // a value.
        lwm2m_uri_t object_level{};
        object_level.flag = 1;
        object_level.objectId = u.objectId;
        if ((u.flag & 4) != 0) {
            lwm2m_uri_t instance_level = object_level;
            instance_level.flag = 3;
            instance_level.instanceId = u.instanceId;
            ext_observed_entry *io = ext_object_find_observed(app, instance_level);
            if (io == nullptr) return lwm2m_find_observe_info(ext_object_find_observed(app, object_level), token, len);
            ext_watcher *iw = lwm2m_find_observe_info(io, token, len);
            if (iw == nullptr) return nullptr;
            // The nearer level wins: an instance that sets the attribute hides the object's value.
            if (iw->attributes != nullptr && (iw->attributes->set_bits & flag) != 0) return iw;
            ext_observed_entry *oo = ext_object_find_observed(app, object_level);
            if (oo == nullptr) {
                SRV_LOG("Observed list not found for URI \n");
                return nullptr;
            }
            return lwm2m_find_observe_info(oo, token, len);
        }
        if ((u.flag & 2) != 0) return lwm2m_find_observe_info(ext_object_find_observed(app, object_level), token, len);
        // A watcher on the object itself has nothing above it to inherit from.
        return nullptr;
    }

    // ---- the notification step --------------------------------------------

    static void ext_object_notify_timer_cb(uint32_t app) {
        // The timer callback does no work on the model itself. It queues a command, so that the
        // step runs in the application's task and not in the timer's context.
        auto *p = static_cast<typename G::Params *>(calloc(1, sizeof(typename G::Params)));
        if (p == nullptr) {
            SRV_LOG("Cannot assign memory for extensible object parameter");
            return;
        }
        p->app_id = static_cast<decltype(p->app_id)>(app);
        p->subcode = static_cast<decltype(p->subcode)>(G::kSubNotify);
        SRV_LOG("Switching from Timer to application callback context");
        multi_app_command *cmd = multi_app_get_cmd_buffer();
        if (cmd == nullptr) {
            SRV_LOG("Cannot obtain command buffer");
            free(p);
            return;
        }
        cmd->cmd_id = G::kCmdId;
        cmd->payload = p;
        cmd->app_id = app;
        // Nothing is queued for an inactive application. The command and its parameters have not
        // been handed over yet, so both are freed here.
        if (D::st.app[app].app_active == 0) {
            zvcli_printf(D::st.cli_group, "Application %d not registerd ", int(app + 1));
            free(p);
            free(cmd);
            return;
        }
        SRV_LOG("Enqueue the command into the command queue. ");
        C().enqueue(app, cmd);
    }
    static void timer_cb0(timer_cb_data_type) { ext_object_notify_timer_cb(0); }
    static void timer_cb1(timer_cb_data_type) { ext_object_notify_timer_cb(1); }

    // A resource's value, or (ext_object_encode_uri_values) the values of
    // an object or instance, encoded for a notification.
    static bool encode_notification(zvapi_Net_LWM2M_App_Handle_t h, uint32_t app, const ext_observed_entry *o,
                                    const ext_watcher *w, lwm2m_data_t *value, uint8_t **out, uint32_t *len) {
        // For a resource the step has already read the value and shares it among the watchers;
        // only the format differs from one watcher to the next.
        if ((o->uri.flag & 4) != 0) {
            if (value == nullptr) return false;
            const bool plain = single_plain(o->uri, value, 1);
            // The format was fixed at the observe, but the value may have changed its shape since,
            // so it is checked again.
            if ((w->format == kFormatText || w->format == kFormatOpaque) && !plain) return false;
            return encode(o->uri, value, 1, w->format, out, len) == ZVAPI_OK ||
                   (w->format == kFormatText && empty_string(value, 1));
        }
        (void)h;
        Obj *obj = object_of(app, o->uri.objectId);
        if (obj == nullptr) {
            SRV_LOG("object id not found.");
            return false;
        }
        lwm2m_data_t *v = nullptr;
        uint32_t n = 0;
        // For an object or instance the values are gathered afresh for each watcher and released
        // before returning. uri_values has freed its list if it fails.
        if (uri_values(app, obj, o->uri, &v, &n) != 0) return false;
        bool ok = !((w->format == kFormatText || w->format == kFormatOpaque) && !single_plain(o->uri, v, n)) &&
                  encode(o->uri, v, n, w->format, out, len) == ZVAPI_OK;
        ext_values_free(v, n);
        return ok;
    }

    static void ext_observer_add_notify_to_pending_list(uint32_t app, ext_watcher *w, const ext_observed_entry *o, uint8_t *payload, uint32_t len) {
        SRV_LOG("Entering ext_observer_add_notify_to_pending_list");
        auto *m = static_cast<Msg *>(calloc(1, sizeof(Msg)));
        auto *p = static_cast<ext_pending_notify *>(calloc(1, sizeof(ext_pending_notify)));
        uint8_t *copy = len > 0 ? static_cast<uint8_t *>(malloc(len)) : nullptr;
        // All three allocations are tested together. free() accepts null, so whichever succeeded
        // are released and the notification is dropped.
        if (m == nullptr || p == nullptr || (len > 0 && copy == nullptr)) {
            SRV_LOG("Memory allocation failure.\n");
            free(m);
            free(p);
            free(copy);
            return;
        }
        // A copy is needed because the caller frees the encoded payload right after this call,
        // while the message may wait through the client's whole sleep.
        if (len > 0) memcpy(copy, payload, len);
        m->msg_type = 2;
        m->obj_mask = uint8_t(o->uri.flag & 0x0F);
        m->object_ID = o->uri.objectId;
        m->instance_ID = o->uri.instanceId;
        m->resource_ID = o->uri.resourceId;
        m->resource_instance_ID = o->uri.resourceInstanceId;
        m->status_code = 0x45;
        // The token and the sequence number stored here are provisional: send_pending replaces
        // both with the watcher's current ones.
        fill_token(*m, w->token, w->token_len);
        m->content_format = w->format;
        m->observe_seq = w->counter;
        m->payload = copy;
        m->payload_len = len;
        p->watcher = w;
        p->message = m;
        // Appended at the end, so the notifications go out in the order in which they arose.
        ext_pending_notify **at = &sv[app].pending_notify;
        while (*at != nullptr) at = &(*at)->next;
        *at = p;
    }

    static int32_t send_pending(zvapi_Net_LWM2M_App_Handle_t h, uint32_t app, uint32_t now) {
        int32_t result = 0;
        while (sv[app].pending_notify != nullptr) {
            ext_pending_notify *p = sv[app].pending_notify;
            SRV_LOG("LWM2M_LOG: Sending pending notify \n");
            // Taken off the list before it is sent and freed below, so each held notification is
            // sent once, whatever the send returns.
            sv[app].pending_notify = p->next;
            ext_watcher *w = p->watcher;
            if (p->message != nullptr && w != nullptr) {
                w->last_time = now;
                // A shallow copy: the payload still belongs to the held message and is freed with
                // it after the send.
                Msg m = *p->message;
                m.observe_seq = w->counter;
                // The server may have observed again with another token while the client slept;
                // the watcher has the one now valid.
                fill_token(m, w->token, w->token_len);
                result = C().send(h, &m);
                w->last_msg_id = m.msg_id;
                w->changed = 0;
            }
            free_pending(p);
        }
        // The result of the last send, or 0 if nothing was held.
        return result;
    }

    // One pass over an application's observations. It first sends what was held, if the client is
    // awake; then it reads each observed resource once, decides for each active watcher whether a
    // change or an expired period calls for a notification, and sends it or holds it. now must
    // come from the same clock as the watchers' last_time.
    static void ext_object_notify_timer_handler(uint32_t app, uint32_t now) {
        if (app >= kApps) return;
        const zvapi_Net_LWM2M_App_Handle_t h = D::st.app[app].app_handle;
        if (h == 0) return;
        ModelLock lock(D::lock_of(app));
        // With nothing left to watch the timer is stopped; the next observe defines and arms it
        // again.
        if (sv[app].observations == nullptr) {
            ext_object_stop_notify_timer(app);
            return;
        }
        int32_t result = 0;
        // Held notifications go before new ones, so the server receives them in order.
        if (client_sleeping == 0) result = send_pending(h, app, now);
        for (ext_observed_entry *o = sv[app].observations; o != nullptr; o = o->next) {
            lwm2m_data_t *value = nullptr;
            bool store = false;
            union {
                int64_t integer;
                double real;
            } now_value{};
            uint8_t kind = 0;
            // Only a resource has a single value to compare. For an object or instance value stays
            // null and store false, so in this function such watchers are notified by the maximum
            // period.
            if ((o->uri.flag & 4) != 0) {
                Obj *obj = object_of(app, o->uri.objectId);
                if (obj == nullptr) break;
                value = static_cast<lwm2m_data_t *>(lwm2m_calloc(1, sizeof(lwm2m_data_t)));
                if (value == nullptr) break;
                value->id = o->uri.resourceId;
                // A count of 1 with the id preset makes the call fill this one entry and not
                // allocate a list of its own.
                uint32_t one = 1;
                const uint16_t ri = (o->uri.flag & 8) != 0 ? o->uri.resourceInstanceId : kWholeResource;
                // An unreadable resource skips just this observation; its watchers stay and are
                // tried again at the next step.
                if (ext_object_get_instance_values(app, obj, o->uri.instanceId, &one, &value, ri) != 0) {
                    ext_values_free(value, 1);
                    continue;
                }
                kind = value->type;
                if (kind == LWM2M_TYPE_INTEGER) {
                    if (ext_data_decode_int(value, &now_value.integer) != 1) {
                        ext_values_free(value, 1);
                        continue;
                    }
                    // store means that now_value holds a number that can be compared with
                    // last_value. It stays false for strings, booleans and lists.
                    store = true;
                } else if (kind == LWM2M_TYPE_FLOAT) {
                    if (ext_data_decode_float(value, &now_value.real) != 1) {
                        ext_values_free(value, 1);
                        continue;
                    }
                    store = true;
                }
            }
            uint32_t pmin = 0, pmax = 0;
            for (ext_watcher *w = o->watchers; w != nullptr; w = w->next) {
                // Asks for the server's default periods by its short id. They serve only when
                // neither the watcher nor a level above it sets its own.
                C().default_attr(h, server_id_of(w->token, w->token_len), &pmin, &pmax);
                if (w->active == 0) continue;
                // Compares the member that fits the type. Floats are compared exactly, so the
                // smallest difference counts as a change; steps and thresholds do the filtering.
                auto differs = [&]() {
                    return kind == LWM2M_TYPE_INTEGER ? now_value.integer != w->last_value.integer
                                                      : now_value.real != w->last_value.real;
                };
                if (store) {
                    SRV_LOG("store value is true\n");
                    const bool changed = differs();
                    SRV_LOG(kind == LWM2M_TYPE_INTEGER ? (changed ? "Integer value changed\n" : "Integer value did not change\n")
                                                       : (changed ? "Float value changed\n" : "Float value did not change\n"));
                    // Only ever set here, not cleared when the value returns to its old state: a
                    // change waiting for the minimum period stays due.
                    if (changed) w->changed = 1;
                }
                const lwm2m_attributes_t *at = w->attributes;
                // Looks for a period in three places: the watcher's own attributes, then those
                // inherited from the instance or object, then the server's default. A watcher with
                // its own maximum but no minimum can thus combine its own value with an inherited
                // one.
                auto period = [&](uint8_t flag, uint32_t fallback) {
                    if (at != nullptr && (at->set_bits & flag) != 0)
                        return flag == LWM2M_ATTR_FLAG_MAX_PERIOD ? at->max_period : at->min_period;
                    const ext_watcher *iw = ext_findInheritedWatcher(app, o->uri, w->token, w->token_len, flag);
                    if (iw != nullptr && iw->attributes != nullptr && (iw->attributes->set_bits & flag) != 0)
                        return flag == LWM2M_ATTR_FLAG_MAX_PERIOD ? iw->attributes->max_period
                                                                  : iw->attributes->min_period;
                    return fallback;
                };
                const uint32_t wmax = period(LWM2M_ATTR_FLAG_MAX_PERIOD, pmax);
                const uint32_t wmin = period(LWM2M_ATTR_FLAG_MIN_PERIOD, pmin);
                bool notify = false;
                // A minimum above the maximum rules out notifications on change; only the maximum
                // period below then applies.
                if (wmin <= wmax && w->changed == 1) {
                    constexpr uint8_t kThresholds =
                        LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP;
                    bool decided = false;
                    // A watcher without attributes of its own reports any change, subject to the
                    // minimum period.
                    if (at == nullptr || at->set_bits == 0) {
                        SRV_LOG("Notify with no conditions");
                        decided = true;
                    } else if ((at->set_bits & kThresholds) != 0 && store) {
                        const double nv = kind == LWM2M_TYPE_INTEGER ? double(now_value.integer) : now_value.real;
                        const double lv =
                            kind == LWM2M_TYPE_INTEGER ? double(w->last_value.integer) : w->last_value.real;
                        // The threshold must lie strictly between the last reported value and the
                        // new one, in either direction. With a threshold of 10, going from 12 to 9
                        // crosses it; going from 12 to 10 does not, but a later 9 does, as
                        // last_value is still 12.
                        auto crossed = [&](double t) { return (nv < t && lv > t) || (nv > t && lv < t); };
                        if (at->set_bits & LWM2M_ATTR_FLAG_LESS_THAN) {
                            SRV_LOG("Checking lower threshold");
                            if (crossed(at->less_than)) {
                                SRV_LOG("Notify on lower threshold crossing");
                                decided = true;
                            }
                        }
                        if (at->set_bits & LWM2M_ATTR_FLAG_GREATER_THAN) {
                            SRV_LOG("Checking upper threshold");
                            if (crossed(at->greater_than)) {
                                SRV_LOG("Notify on upper threshold crossing");
                                decided = true;
                            }
                        }
                        if (at->set_bits & LWM2M_ATTR_FLAG_STEP) {
                            SRV_LOG("Checking step");
                            // Integers are subtracted before the conversion to double, so the
                            // difference of two large neighbouring values is not lost to rounding.
                            const double diff = kind == LWM2M_TYPE_INTEGER
                                                    ? fabs(double(now_value.integer - w->last_value.integer))
                                                    : fabs(nv - lv);
                            // The step itself is enough: with last value 20 and step 5, 25 is
                            // reported and 24 is not.
                            if (diff >= at->step) {
                                SRV_LOG("Notify on step condition");
                                decided = true;
                            }
                        }
                    }
                    // When the watcher sets only periods, a change needs no further condition.
                    // With a threshold or step set, the change has to satisfy one of those above.
                    if (!decided && at != nullptr &&
                        (at->set_bits & (LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD)) != 0 &&
                        (at->set_bits & kThresholds) == 0)
                        decided = true;
                    // The change is held back until the minimum period is over: with last_time 100
                    // and a minimum of 10 it goes out from 110 on. changed stays set meanwhile.
                    if (decided && w->last_time + wmin <= now) {
                        SRV_LOG("Notify on minimal period");
                        notify = true;
                    }
                }
                // Remembers why the notification is sent, before the maximum period can set notify
                // as well.
                const bool on_change = notify;
                // Applies without any change: once the maximum period has passed since last_time,
                // the current value is reported anyway.
                if (!notify && w->last_time + wmax <= now) {
                    SRV_LOG("Notify on maximal period");
                    notify = true;
                }
                if (!notify) continue;
                uint8_t *out = nullptr;
                uint32_t len = 0;
                if (!encode_notification(h, app, o, w, value, &out, &len)) {
                    // Treated as if it had been reported: the periods start again, so the same
                    // failure is not repeated at each step.
                    w->changed = 0;
                    w->last_time = now;
                    lwm2m_free(out);
                    break;  // the watchers after it wait for the next step
                }
                // Raised before the message is built, so that both the sent and the held form
                // carry the new number.
                ++w->counter;
                if (client_sleeping != 0) {
                    // The value counts as reported as soon as it is held. Otherwise the next steps
                    // would measure against the older value during the whole sleep.
                    if (store && differs()) {
                        if (kind == LWM2M_TYPE_INTEGER) w->last_value.integer = now_value.integer;
                        else w->last_value.real = now_value.real;
                    }
                    SRV_LOG("Adding notifications into pending list for sleep state\n");
                    ext_observer_add_notify_to_pending_list(app, w, o, out, len);
                    // Asks for the client to be woken for this server; the held message goes out
                    // in a later step, once an indication has cleared client_sleeping.
                    C().wakeup(h, w->token, w->token_len);
                    w->last_time = now;
                } else {
                    Msg m{};
                    m.msg_type = 2;
                    m.obj_mask = uint8_t(o->uri.flag & 0x0F);
                    m.object_ID = o->uri.objectId;
                    m.instance_ID = o->uri.instanceId;
                    m.resource_ID = o->uri.resourceId;
                    m.resource_instance_ID = o->uri.resourceInstanceId;
                    m.status_code = 0x45;
                    fill_token(m, w->token, w->token_len);
                    m.content_format = w->format;
                    m.observe_seq = w->counter;
                    m.payload = out;
                    m.payload_len = len;
                    w->last_time = now;
                    C().send(h, &m);
                    // The send goes through a pointer to m, so the message id is read from m
                    // afterwards. A later cancel without a URI depends on it.
                    w->last_msg_id = m.msg_id;
                    w->changed = 0;
                    // In this branch the comparison value moves only with a notification caused by
                    // a change; one caused by the maximum period leaves it where it was.
                    if (on_change && store) {
                        if (kind == LWM2M_TYPE_INTEGER) w->last_value.integer = now_value.integer;
                        else w->last_value.real = now_value.real;
                    }
                }
                // Free in both cases: the message was either sent already or holds its own copy of
                // the payload.
                lwm2m_free(out);
            }
            // The value is shared by the watchers of this observation and is released after the
            // last of them, also when the loop was left early.
            ext_values_free(value, value != nullptr ? 1 : 0);
        }
        SRV_LOG("result is %d", int(result));
    }

    // ---- client indications -------------------------------------------------

    static int32_t ext_object_handle_client_ind(zvapi_Net_LWM2M_App_Handle_t h, const Req &r) {
        const uint32_t app = app_for(h);
        if (app == kApps) return -2;
        const uint8_t ev = r.event;
        // Only the flag changes here. Held notifications are not sent from this handler but at the
        // start of the next notification step.
        if (ev == ZVAPI_LWM2M_SLEEP_E) client_sleeping = 1;
        if (ev == ZVAPI_LWM2M_WAKEUP_E || ev == ZVAPI_LWM2M_REGISTRATION_COMPLETED_E) client_sleeping = 0;
        // A factory reset is handled in both generations, a client reset only in the wide one.
        if (ev == ZVAPI_LWM2M_FACTORY_RESET_E || (kWide && ev == ZVAPI_LWM2M_CLIENT_RESET_E)) {
            // The client dropped the application: it starts clean when it
            // registers again.
            clear_app(app);
            AppState<G> &a = D::st.app[app];
            // Once the handle is zero, app_of_handle no longer finds the application, so requests
            // that still carry the old handle are refused.
            a.app_handle = 0;
            if (Obj *obj = object_of(app, D::object_id(app)); obj != nullptr) {
                for (uint32_t slot = 0; slot < EXT_OBJ_MAX_INSTANCES; ++slot) {
                    const uint16_t id = D::instance_id_of_slot(slot);
                    if (a.instance_used[slot] != 0 && instance_of(obj, id) != nullptr) D::remove_instance(app, obj, id);
                    // Cleared for each slot, also where no instance was found, so that the slots
                    // are all free for the next registration.
                    a.instance_used[slot] = 0;
                }
            }
            SRV_LOG("LWM2M_LOG: Extensible object application de-registered successfully.\n");
        }
        // Event 0 is reported as an error and not remembered as the last indication.
        if (ev == 0) return -1;
        last_client_ind = ev;
        return 0;
    }

    // ---- intake and dispatch ----------------------------------------------

    static void free_request(Req *r) {
        // Releases the copy with its payload and attributes. It must only be given requests made
        // by copy_request, never the interface's own.
        if (r == nullptr) return;
        free(r->payload);
        free(r->attributes);
        free(r);
    }

    // A copy of the request for the application's task; null without memory.
    static ext_request_handover *copy_request(zvapi_Net_LWM2M_App_Handle_t h, const Req *request, void *user) {
        auto *ho = static_cast<ext_request_handover *>(calloc(1, sizeof(ext_request_handover)));
        auto *copy = static_cast<Req *>(calloc(1, sizeof(Req)));
        if (ho == nullptr || copy == nullptr) {
            free(ho);
            free(copy);
            return nullptr;
        }
        *copy = *request;
        // The struct copy took over the original's pointers. They are cleared at once, because
        // free_request on a later failure would otherwise free the caller's memory.
        copy->payload = nullptr;
        copy->attributes = nullptr;
        // Cut here once, so the handlers can use token_len on the copy without reading past the
        // token array.
        if (copy->token_len > ZVAPI_LWM2M_TOKEN_MAX) copy->token_len = ZVAPI_LWM2M_TOKEN_MAX;
        bool ok = true;
        if (request->attributes != nullptr) {
            copy->attributes = static_cast<lwm2m_attributes_t *>(calloc(1, sizeof(lwm2m_attributes_t)));
            if (copy->attributes != nullptr) *copy->attributes = *request->attributes;
            else ok = false;
        }
        if (ok && request->payload != nullptr && request->payload_len != 0) {
            copy->payload = static_cast<uint8_t *>(calloc(1, request->payload_len));
            if (copy->payload != nullptr) memcpy(copy->payload, request->payload, request->payload_len);
            else ok = false;
        } else {
            // Also reached when the pointer is null but a length was given; the copy then has
            // length 0, so the two always agree.
            copy->payload_len = 0;
        }
        if (!ok) {
            free_request(copy);
            free(ho);
            return nullptr;
        }
        ho->handle = h;
        ho->request = copy;
        ho->user_value = user;
        return ho;
    }

    // Runs in the interface's callback, so it only copies and queues. It returns 0 when the
    // request was queued, -1 for a null request or an application that is not active, -3 without
    // memory and -7 without a command buffer. The outcome of the request itself is not known here.
    static int32_t request_cb(zvapi_Net_LWM2M_App_Handle_t h, Req *request, void *user) {
        if (request == nullptr) return -1;
        const uint32_t app = app_of_handle(h);
        ext_request_handover *ho = copy_request(h, request, user);
        if (ho == nullptr) {
            SRV_LOG("Cannot assign memory for buffer");
            return -3;
        }
        SRV_LOG("Switching from ZVCLI to application callback context");
        multi_app_command *cmd = multi_app_get_cmd_buffer();
        if (cmd == nullptr) {
            SRV_LOG("Cannot obtain command buffer");
            free_request(ho->request);
            free(ho);
            return -7;
        }
        cmd->cmd_id = kRequestCmd;
        cmd->payload = ho;
        // Tested before the array is indexed, as app may be kApps. Nothing has been queued yet, so
        // the copy, the record and the command are all freed here.
        if (app == kApps || D::st.app[app].app_active == 0) {
            zvcli_printf(D::st.cli_group, "Application not registerd ");
            free_request(ho->request);
            free(ho);
            free(cmd);
            return -1;
        }
        cmd->app_id = app;
        SRV_LOG("Enqueue the command into the command queue. ");
        // From here on the command and the copy belong to the queue and must not be touched.
        C().enqueue(app, cmd);
        return 0;
    }

    // The handler of one request in the application's task (the model lock
    // held); the request's copies are released, the hand-over record is the
    // harness's.
    static int32_t handle(ext_request_handover *ho) {
        if (ho == nullptr || ho->request == nullptr) return -1;
        const Req &r = *ho->request;
        const zvapi_Net_LWM2M_App_Handle_t h = ho->handle;
        const uint32_t app = app_of_handle(h);
        int32_t rc = -1;
        {
            // The lock array has no entry for kApps, so a request with an unknown handle takes the
            // lock of application 0; the handlers then turn it away. The inner block releases the
            // lock before the request is freed.
            ModelLock lock(D::lock_of(app < kApps ? app : 0));
            switch (r.msg_type) {
            case ZVAPI_LWM2M_READ_REQ: rc = ext_object_read(h, r); break;
            // Replace and partial update share one handler; the mode, 3 or 2, is what tells them
            // apart.
            case ZVAPI_LWM2M_WRITE_REPLACE_REQ: rc = ext_object_write(h, r, 3); break;
            case ZVAPI_LWM2M_WRITE_PARTIAL_UPDATE_REQ: rc = ext_object_write(h, r, 2); break;
            case ZVAPI_LWM2M_WRITE_ATTR_REQ: rc = ext_object_write_attr(h, r); break;
            case ZVAPI_LWM2M_DISCOVER_REQ: rc = ext_object_discover(h, r); break;
            case ZVAPI_LWM2M_EXECUTE_REQ: rc = ext_object_execute(h, r); break;
            case ZVAPI_LWM2M_DELETE_REQ: rc = ext_object_delete(h, r); break;
            case ZVAPI_LWM2M_OBSERVE_REQ: rc = ext_object_observe(h, r); break;
            case ZVAPI_LWM2M_CANCEL_OBSERVE_REQ: rc = ext_object_cancel_observe(h, r); break;
            case ZVAPI_LWM2M_INTERNAL_CLIENT_IND: rc = ext_object_handle_client_ind(h, r); break;
            case ZVAPI_LWM2M_CREATE_REQ: rc = ext_object_create(h, r); break;
            case ZVAPI_LWM2M_DELETE_ALL_REQ: rc = ext_object_delete_all(h); break;
            // An unknown message type is not answered and gives -1.
            default: break;
            }
        }
        free_request(ho->request);
        // The record outlives this call. With the pointer cleared, a second handle() on it returns
        // -1 and does not use freed memory.
        ho->request = nullptr;
        return rc;
    }

    static int32_t work(void *payload, uint32_t) {
        const int32_t rc = handle(static_cast<ext_request_handover *>(payload));
        // The result is only logged: the server has had its answer from the handler, and the task
        // is told that there is nothing to report.
        SRV_LOG("Operation result is %d ", int(rc));
        return MULTI_APP_NO_REPORT;
    }

    // ---- what the test fixture reads --------------------------------------

    static void reset() {
        for (uint32_t a = 0; a < kApps; ++a) {
            // Cleared first, so that clear_app does not call timer_stop.
            sv[a].timer_defined = false;  // the fixture's timers are its own
            clear_app(a);
            sv[a] = ServerApp{};
        }
        client_sleeping = 0;
        last_client_ind = 0;
    }
    static ServerView view() {
        ServerView v;
        // Takes the same path as request_cb but without the queue, so the result of the handler
        // comes back directly. It frees the record itself, as the task would after work().
        v.deliver = [](zvapi_Net_LWM2M_App_Handle_t h, const Req *r) {
            ext_request_handover *ho = copy_request(h, r, nullptr);
            if (ho == nullptr) return int32_t(-3);
            const int32_t rc = handle(ho);
            free(ho);
            return rc;
        };
        v.request_cb = request_cb;
        v.work = work;
        v.step = ext_object_notify_timer_handler;
        v.census = census;
        v.sleeping = [] { return client_sleeping; };
        return v;
    }
    // "observations/watchers/pending" counts of an application.
    static std::string census(uint32_t app) {
        uint32_t obs = 0, watchers = 0, pending = 0;
        // Checks two invariants while counting: each observation has at least one watcher, and
        // each held notification points to a watcher that is still in a list.
        bool ok = true;
        for (ext_observed_entry *o = sv[app].observations; o != nullptr; o = o->next, ++obs) {
            ok = ok && o->watchers != nullptr;
            for (ext_watcher *w = o->watchers; w != nullptr; w = w->next) ++watchers;
        }
        for (ext_pending_notify *p = sv[app].pending_notify; p != nullptr; p = p->next, ++pending) {
            bool known = false;
            for (ext_observed_entry *o = sv[app].observations; o != nullptr; o = o->next)
                for (ext_watcher *w = o->watchers; w != nullptr; w = w->next) known = known || w == p->watcher;
            ok = ok && known;
        }
        // Two observations with three watchers and one held notification give "2/3/1"; " broken"
        // is added when one of the checks failed.
        return std::to_string(obs) + "/" + std::to_string(watchers) + "/" + std::to_string(pending) +
               (ok ? "" : " broken");
    }

#undef SRV_LOG
};

}  // namespace ext_object
