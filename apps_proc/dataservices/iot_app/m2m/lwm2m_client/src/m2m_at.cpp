// The "+M2M" AT commands: a host on the AT port as one LwM2M application.
// Handlers, the request path and the event path run on the AT-forwarding
// task; the application interface's callbacks only copy and post.
#include "m2m_at.h"

#include <string.h>

#include <algorithm>
#include <map>

#include "at_handler.h"
#include "atfwd.h"
#include "lwm2m_client_app.h"
#include "lwm2m_log.h"
#include "m2m_at_internal.h"
#include "memheap.h"
#include "ssl_tzcrypto_services.h"

namespace m2m_at {
namespace {

// Connects AT commands to the LwM2M application interface in both directions. Server requests are
// copied by request_cb, posted to the AT task and reported by report_request as +M2MREQ lines with
// a random id; the host collects data for that id with h_setmsgdata and answers with h_sendmsg.
// Host commands run through the rows of kRows, and nearly everything they need is in g: the
// handle, pending requests, the value set and the answer being built. h_init must register the
// application first, since most handlers refuse while the handle is 0. Values sent in pieces
// accumulate over several commands, and an error drops them.
struct Request {
    uint16_t id = 0;
    uint8_t kind = 0;
    uint8_t token_len = 0;
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX] = {};
    // Set for a read, discover or observe that names a wanted format (content_type other than
    // 0xFFFF). h_sendmsg then encodes collected values in accept_format instead of its default.
    bool accept = false;
    uint16_t accept_format = 0;
    // Keeps the server's LwM2M ids, never the host's mapped ones, because answers go out with it
    // and h_setmsgdata compares against it after mapping the host's URI back.
    Uri uri;
    // Counts notifications sent successfully and doubles as the next observe sequence number, so
    // the first goes out with 0. Zero also means last_mid is not valid yet, which is why the
    // lookups by message id test it.
    uint32_t notifications = 0;
    bool ack_wanted = false;
    int32_t ack_id = 0;
    uint16_t last_mid = 0;
};

// The one answer under construction, bound to req_id while active. The values own buffers, so it
// is emptied through drop_msg rather than by plain assignment.
struct MsgData {
    bool active = false;
    uint16_t req_id = 0;
    // The last data accepted by h_setmsgdata sets this, and it decides whether h_sendmsg encodes
    // links or values.
    uint16_t format = ZVAPI_LWM2M_FORMAT_TLV;
    std::vector<Pending> values;
    std::vector<std::pair<Uri, lwm2m_attributes_t>> links;
    Piecewise last;
};

struct Layer {
    // Zero means not registered.
    zvapi_Net_LWM2M_App_Handle_t handle = 0;
    bool event_on = true, event_text = false, req_on = true, req_text = false;
    std::vector<Pending> write_set;
    Piecewise write_last;
    MsgData msg;
    std::vector<Request> requests;
    std::string idmap_text;
    // Pieces still expected of the id-map line in idmap_text; -1 when no line is in progress.
    int32_t idmap_remaining = -1;
};
// Used without a lock because only code on the AT task touches it. request_cb and change_cb have
// to stay clear of it.
Layer g;

void drop_msg() {
    free_values(g.msg.values);
    g.msg = MsgData{};
}

// Returns to the state before +M2MINIT. Pending requests are forgotten without an answer to the
// server, and the handle is cleared without being deregistered, so h_deinit deregisters first. A
// partly received id-map line is not touched.
void reset_layer() {
    free_values(g.write_set);
    g.write_last = Piecewise{};
    drop_msg();
    g.requests.clear();
    g.event_on = g.req_on = true;
    g.event_text = g.req_text = false;
    g.handle = 0;
}

// ---- parameters ----------------------------------------------------------------

bool int_param(at_cmd_params *p, int i, int32_t *out) {
    return i < p->count && at_handler_str_to_int(p->params[i], out) == 1;
}
bool nonneg_param(at_cmd_params *p, int i, int32_t *out) { return int_param(p, i, out) && *out >= 0; }

// A quoted parameter's text (3..512 characters with its quotes).
bool quoted_param(at_cmd_params *p, int i, std::string *out) {
    if (i >= p->count) return false;
    char *copy = at_handler_strip_quotes(p->params[i]);
    if (copy == nullptr) return false;
    *out = copy;
    // The stripped copy belongs to this function and goes back through at_handler_free once its
    // text is in *out.
    at_handler_free(copy, __LINE__);
    return true;
}

bool uri_param(at_cmd_params *p, int i, Uri *out) {
    std::string t;
    return quoted_param(p, i, &t) && parse_uri(t.c_str(), out);
}

// A value parameter by type: strings, opaque and (optionally) links quoted.
bool value_param(at_cmd_params *p, int i, uint8_t type, lwm2m_data_t *out) {
    if (i >= p->count) return false;
    std::string t;
    if (type == LWM2M_TYPE_STRING || type == LWM2M_TYPE_OPAQUE) {
        if (!quoted_param(p, i, &t)) return false;
    } else {
        // Unquoted values bypass the length limit that quoted_param relies on, so the same 512 is
        // applied here.
        t = p->params[i];
        if (t.size() > 512) return false;
    }
    return parse_value(type, t.c_str(), out);
}

// Gives 0 when the response was sent. A failed send returns kErrApi even though the command's work
// is already done, so an error from a handler does not prove that nothing changed.
int answer(const char *name, const std::string &text = std::string()) {
    return atfwd_send_resp(name, text.empty() ? nullptr : text.c_str(), 1) == 0 ? 0 : kErrApi;
}

void send_urc(const char *name, const std::string &text) {
    if (atfwd_send_urc(name, text.c_str()) != 0) LWM2M_LOG_ERROR("%s not sent", name);
}

// ---- the answer to a server ---------------------------------------------------

// Whether an answer goes confirmable: a confirmable message gets a token of
// the CoAP layer's choosing when it has none, so the answer to a request
// without a token of its own (the record's token is that and the short
// server id) goes non-confirmable with no token, as the server can match it.
uint8_t confirmable_for(const Request &r) { return r.token_len > 2 ? 1 : 0; }

// Sends a status code with no payload to the server, for requests the host will not get to answer.
// A URI without flags is sent with the object flag. A failed send is only logged, as no caller
// could do more.
void err_resp(const Request &r, uint8_t code) {
    zvapi_Net_LWM2M_App_Message_t m{};
    m.msg_type = 1;
    m.obj_mask = r.uri.flags != 0 ? r.uri.flags : ZVAPI_LWM2M_OBJECT_ID_E;
    m.object_ID = r.uri.obj;
    m.instance_ID = r.uri.inst;
    m.resource_ID = r.uri.res;
    m.resource_instance_ID = r.uri.rinst;
    m.status_code = code;
    m.confirmable = confirmable_for(r);
    m.token_len = r.token_len;
    memcpy(m.token, r.token, r.token_len);
    const int rc = zvapi_Net_LWM2M_Send_Message(g.handle, &m);
    LWM2M_LOG_INFO("error answer %d to the server: %d", int(code), rc);
}

// Codes are CoAP's class and detail packed as class * 32 + detail: 128 is 4.00, 132 is 4.04 and
// 160 is 5.00. Errors not named here count as the module's own and give 5.00.
uint8_t code_for(int err) {
    if (err == kErrUnsupported || err == kErrNoAttr || err == kErrApi) return 128;
    if (err == kErrIdRefused) return 132;
    return 160;
}

// Takes the full 32-bit number from the host, so 65537 matches nothing instead of being cut to id
// 1. The pointer goes into g.requests and is invalid after a push_back or erase there.
Request *find_request(int32_t id) {
    for (auto &r : g.requests)
        if (r.id == id) return &r;
    return nullptr;
}

void remove_request(uint16_t id) {
    for (auto it = g.requests.begin(); it != g.requests.end(); ++it) {
        if (it->id == id) {
            g.requests.erase(it);
            return;
        }
    }
}

// A random request id no pending request uses. The draw is bounded: a
// failing or stuck random source must not hold the AT task for ever.
bool draw_id(uint16_t *out) {
    for (int tries = 0; tries < 32; ++tries) {
        uint32_t v = 0;
        // A failing source ends the search at once; only an id already in use leads to another
        // draw. Zero is an acceptable id.
        if (ssl_tz_get_prng_data(sizeof v, reinterpret_cast<uint8_t *>(&v)) != 0) return false;
        const uint16_t id = uint16_t(v & 0xFFFF);
        if (find_request(id) == nullptr) {
            *out = id;
            return true;
        }
    }
    return false;
}

// ---- the request path ----------------------------------------------------------

struct Copied {
    // Copied lives in memory from sys_malloc and is never constructed, so its members must stay
    // plain data. The record's payload and attributes pointers are null here; the contents travel
    // in the event's data and in the attributes member.
    zvapi_Net_LWM2M_Server_Request_t record;
    lwm2m_attributes_t attributes;
    bool has_attributes;
};

// Keeps the four level bits of the mask. The handlers test 1 for the object, 4 for the resource
// and 8 for the resource instance.
Uri record_uri(const zvapi_Net_LWM2M_Server_Request_t &r) {
    Uri u;
    u.flags = uint8_t(r.obj_mask & 0x0F);
    u.obj = r.object_ID;
    u.inst = r.instance_ID;
    u.res = r.resource_ID;
    u.rinst = r.resource_instance_ID;
    return u;
}

// Records one server request and reports it to the host. The record is stored first, the lines are
// built next, and nothing is sent until the whole conversion has succeeded, so the host never sees
// half a report. A failure answers the server with an error and removes the record again. Returns
// 0 or the negative error.
int report_request(const Copied &c, const uint8_t *payload, uint32_t payload_len) {
    const auto &rec = c.record;
    Request r;
    r.kind = rec.msg_type;
    // Limits the length to the size of r.token before the copy below.
    r.token_len = std::min<uint8_t>(rec.token_len, ZVAPI_LWM2M_TOKEN_MAX);
    memcpy(r.token, rec.token, r.token_len);
    r.uri = record_uri(rec);
    const bool get = r.kind == ZVAPI_LWM2M_READ_REQ || r.kind == ZVAPI_LWM2M_DISCOVER_REQ ||
                     r.kind == ZVAPI_LWM2M_OBSERVE_REQ;
    r.accept = get && rec.content_type != 0xFFFF;
    r.accept_format = rec.content_type;
    // Two kinds leave no record, since the host has nothing to answer: delete-all, and a cancel
    // whose token holds no more than the short server id.
    const bool untracked = r.kind == ZVAPI_LWM2M_DELETE_ALL_REQ ||
                           (r.kind == ZVAPI_LWM2M_CANCEL_OBSERVE_REQ && rec.token_len <= 2);
    // With reporting off, the server gets 5.00 at once instead of waiting for a host that was
    // never told.
    if (!g.req_on) {
        LWM2M_LOG_INFO("Ext Req received, M2MREQ URC disabled");
        if (!untracked) err_resp(r, 160);
        return 0;
    }
    if (!draw_id(&r.id)) {
        LWM2M_LOG_ERROR("no request id");
        if (!untracked || r.kind == ZVAPI_LWM2M_CANCEL_OBSERVE_REQ) err_resp(r, 160);
        return kErrNoMemory;
    }
    if (!untracked) g.requests.push_back(r);
    int err = 0;
    std::vector<std::string> lines;
    ReqHeader h{r.kind, r.id, g.req_text};
    // host is a working copy that gets the host's ids; r.uri stays as the server sent it for the
    // answer. In the chain below a failed mapping enters an empty branch, so err reaches the
    // common error exit and the later branches are skipped. Delete-all comes before the mapping
    // because it reports no URI.
    Uri host = r.uri;
    if (r.kind == ZVAPI_LWM2M_DELETE_ALL_REQ) {
        lines.push_back(g.req_text ? "\"" + std::string(request_kind_text(r.kind)) + "\", " + std::to_string(r.id)
                                   : std::to_string(r.kind) + ", " + std::to_string(r.id));
    } else if ((err = idmap_uri(&host, Dir::ToHost)) != 0) {
    } else if (r.kind == ZVAPI_LWM2M_CANCEL_OBSERVE_REQ && untracked) {
        // Without a token the observation is known by its notification's
        // message id.
        Request *o = nullptr;
        // There is no break, so the most recently added observation wins if two share a message
        // id.
        for (auto &q : g.requests)
            if (q.kind == ZVAPI_LWM2M_OBSERVE_REQ && q.notifications > 0 && q.last_mid == rec.msg_id) o = &q;
        if (o == nullptr) {
            err = kErrUnknownId;
        } else {
            // The URI is copied out before remove_request, which makes o invalid. The observation
            // is removed even when the mapping fails, because the server has ended it either way.
            host = o->uri;
            err = idmap_uri(&host, Dir::ToHost);
            remove_request(o->id);
            if (err == 0 && !req_text_uri(h, host, &lines)) err = kErrParam;
        }
    } else if (r.kind == ZVAPI_LWM2M_WRITE_ATTR_REQ) {
        if (!c.has_attributes) err = kErrNoAttr;
        else if (!req_text_attributes(h, host, &c.attributes, &lines)) err = kErrNoAttr;
    } else if ((r.kind == ZVAPI_LWM2M_WRITE_REPLACE_REQ || r.kind == ZVAPI_LWM2M_WRITE_PARTIAL_UPDATE_REQ ||
                r.kind == ZVAPI_LWM2M_EXECUTE_REQ) && payload_len > 0) {
        // Decoding uses the server's own ids from r.uri. The decoded values are mapped to the
        // host's ids afterwards, to match the already mapped host URI. Without a payload these
        // kinds take the last branch and report the URI alone.
        zvapi_Net_LWM2M_Uri_t u{r.uri.flags, r.uri.obj, r.uri.inst, r.uri.res, r.uri.rinst};
        lwm2m_data_t *values = nullptr;
        uint16_t count = 0;
        if (zvapi_Net_LWM2M_Decode_Data(g.handle, &u, const_cast<uint8_t *>(payload), payload_len,
                                        rec.content_type, &values, &count) != ZVAPI_OK ||
            values == nullptr) {
            LWM2M_LOG_ERROR("ZVAPI Decode fail ");
            err = kErrValue;
        } else {
            err = idmap_values(r.uri.obj, values, count, Dir::ToHost);
            if (err == 0 && !req_text_values(h, host, values, count, &lines)) err = kErrKind;
            // Reached after a failed mapping or formatting too, so the decoded values are released
            // in each case.
            lwm2m_data_free(count, values);
        }
    } else {
        if (r.kind == ZVAPI_LWM2M_CANCEL_OBSERVE_REQ) {
            // The observations of that URI end with the cancel.
            for (size_t i = g.requests.size(); i-- > 0;) {
                if (g.requests[i].kind == ZVAPI_LWM2M_OBSERVE_REQ && uri_match(g.requests[i].uri, r.uri, 1))
                    g.requests.erase(g.requests.begin() + long(i));
            }
        }
        if (!req_text_uri(h, host, &lines)) err = kErrParam;
    }
    // For a request that was never stored, remove_request finds nothing. It cannot hit another
    // record, because draw_id gave an id no pending request had.
    if (err != 0) {
        LWM2M_LOG_ERROR("request %d not reported (%d)", int(r.kind), err);
        err_resp(r, code_for(err));
        remove_request(r.id);
        return err;
    }
    for (const auto &l : lines) send_urc("+M2MREQ", l);
    return 0;
}

// Handles acknowledgements of notifications and the client's own events. An acknowledgement is
// reported only if the host gave an ack id with +M2MSENDMSG and the message id is that of the
// latest notification.
void report_event(const Copied &c) {
    const auto &rec = c.record;
    if (rec.msg_type == ZVAPI_LWM2M_ACK_MSG) {
        for (auto &q : g.requests) {
            if (q.kind != ZVAPI_LWM2M_OBSERVE_REQ || !q.ack_wanted || q.notifications == 0 ||
                q.last_mid != uint16_t(rec.msg_id))
                continue;
            // Cleared before the event switch is tested, so the acknowledgement is used up even
            // when events are off, and a repeated one reports nothing.
            q.ack_wanted = false;
            if (!g.event_on) return;
            send_urc("+M2MEVENT", g.event_text ? "\"" + std::string(event_text(17)) + "\", " + std::to_string(q.ack_id) + "\n"
                                               : "17, " + std::to_string(q.ack_id) + "\n");
            return;
        }
        return;
    }
    const uint32_t code = rec.event;
    // The reset also turns events back on in numeric form. A reset event is therefore reported
    // even to a host that had switched events off, and the host has to send +M2MINIT again.
    if (code == ZVAPI_LWM2M_FACTORY_RESET_E || code == ZVAPI_LWM2M_CLIENT_RESET_E) reset_layer();
    if (!g.event_on) return;
    send_urc("+M2MEVENT", g.event_text ? "\"" + std::string(event_text(code)) + "\"\n" : std::to_string(code) + "\n");
}

// Splits by the record's kind. Server requests that were queued before a deinit or reset are
// ignored once the handle is 0, while events still pass. Nothing in the event is freed here.
void dispatch(m2m_at_event *ev) {
    if (ev == nullptr || ev->detail == nullptr) return;
    const auto *c = static_cast<const Copied *>(ev->detail);
    if (c->record.msg_type == ZVAPI_LWM2M_ACK_MSG || c->record.msg_type == ZVAPI_LWM2M_INTERNAL_CLIENT_IND)
        report_event(*c);
    else if (g.handle != 0)
        report_request(*c, static_cast<const uint8_t *>(ev->data), ev->data_len);
}

// The application interface's request callback: copies and posts.
int32_t request_cb(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *request, void *) {
    if (request == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    // Up to four separate blocks make one event. After a successful post they belong to the
    // receiving side; before that, a failure has to release them here.
    auto *ev = static_cast<m2m_at_event *>(sys_malloc(sizeof(m2m_at_event)));
    auto *c = static_cast<Copied *>(sys_malloc(sizeof(Copied)));
    auto *payload = static_cast<m2m_at_event_payload *>(sys_malloc(sizeof(m2m_at_event_payload)));
    uint8_t *data = nullptr;
    if (request->payload != nullptr && request->payload_len > 0) data = static_cast<uint8_t *>(sys_malloc(request->payload_len));
    // data may be null without being a failure when the request carries no payload, so it is
    // tested only together with the payload.
    if (ev == nullptr || c == nullptr || payload == nullptr || (request->payload_len > 0 && request->payload != nullptr && data == nullptr)) {
        sys_free(ev);
        sys_free(c);
        sys_free(payload);
        sys_free(data);
        return ZVAPI_ERR_NO_MEMORY;
    }
    // A flat copy. The two pointers in it would still lead into the caller's request, which may be
    // gone when the AT task reads the record, so they are cleared.
    c->record = *request;
    c->record.payload = nullptr;
    c->record.attributes = nullptr;
    c->has_attributes = request->attributes != nullptr;
    c->attributes = c->has_attributes ? *request->attributes : lwm2m_attributes_t{};
    if (data != nullptr) memcpy(data, request->payload, request->payload_len);
    *ev = m2m_at_event{request->msg_type, request->event, c, data, data != nullptr ? request->payload_len : 0};
    *payload = m2m_at_event_payload{0, ev, 0};
    if (at_handler_post_event(ATFWD_CMD_M2M_EVT, payload) != 0) {
        sys_free(data);
        sys_free(c);
        sys_free(ev);
        sys_free(payload);
        return ZVAPI_ERR_NO_MEMORY;
    }
    return ZVAPI_OK;
}

// The change callback of observed standard objects: formats and posts.
void change_cb(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    // Unlike request_cb this builds the text on the calling task, using nothing from g. *status
    // becomes 0 once the text is posted and stays -1 for an empty text, a failed allocation or a
    // failed post.
    const std::string all = value_lines("+M2MOBJCHANGES", info, 140);
    int32_t rc = -1;
    if (all.size() > 15) {
        auto *p = static_cast<m2m_at_objchange_payload *>(sys_malloc(sizeof(m2m_at_objchange_payload)));
        auto *text = static_cast<char *>(sys_malloc(uint32_t(all.size() - 15 + 1)));
        if (p != nullptr && text != nullptr) {
            // Cuts the first 15 characters, the 14 of "+M2MOBJCHANGES" and the one after them,
            // because m2m_at_report_objchange passes the name separately. The extra byte is the
            // terminator: 40 characters leave 25 and copy 26 bytes. The size test above keeps the
            // subtraction from wrapping.
            memcpy(text, all.c_str() + 15, all.size() - 15 + 1);
            *p = m2m_at_objchange_payload{0, text};
            if (at_handler_post_event(ATFWD_CMD_M2M_OBJCHANGE, p) == 0) {
                rc = 0;
                // The post took both blocks, so the pointers are cleared to keep the frees below
                // from touching them.
                p = nullptr;
                text = nullptr;
            }
        }
        sys_free(p);
        sys_free(text);
    }
    if (status != nullptr) *status = rc;
}

// ---- handlers ------------------------------------------------------------------

int h_ok(const char *name, at_cmd_params *) { return answer(name); }

// The set form accepts only the value 1 and loads the id map first, so a bad map leaves nothing
// registered. The plain form registers without loading it. When already registered, both answer OK
// and change nothing, so a new map needs +M2MDEINIT first.
int h_init(const char *name, at_cmd_params *p, bool set) {
    if (set) {
        int32_t v = 0;
        if (p->count != 1 || !int_param(p, 0, &v) || v != 1) return kErrParam;
    }
    if (g.handle != 0) {
        LWM2M_LOG_INFO("hdl already init");
        return answer(name);
    }
    if (set) {
        const int rc = idmap_load();
        if (rc != 0) return rc;
    }
    zvapi_Net_LWM2M_App_Handle_t h = 0;
    const int rc = zvapi_Net_LWM2M_Register_App_Cb(&h, nullptr, request_cb);
    if (rc != ZVAPI_OK || h == 0) {
        LWM2M_LOG_ERROR("ZVAPI Register App fail, err %d", rc);
        return kErrApi;
    }
    g.handle = h;
    return answer(name);
}
int h_init_set(const char *n, at_cmd_params *p) { return h_init(n, p, true); }
int h_init_exec(const char *n, at_cmd_params *p) { return h_init(n, p, false); }

int h_deinit(const char *name, at_cmd_params *) {
    if (g.handle == 0) {
        LWM2M_LOG_INFO("hdl already deinit");
        return answer(name);
    }
    const int rc = zvapi_Net_LWM2M_DeRegister_App(g.handle);
    // Only logged: the local state is dropped and OK answered in spite of it, so the host can
    // always start afresh.
    if (rc != ZVAPI_OK) LWM2M_LOG_ERROR("ZVAPI DeRegister App fail, err %d", rc);
    reset_layer();
    return answer(name);
}

// Objects whose instances are created from the values pending in g.write_set, and which keep their
// own number instead of going through the id map.
bool standard_owned(int32_t obj) { return obj == 9 || obj == 10 || obj == 11 || obj == 15; }

int h_create_delete(const char *name, at_cmd_params *p, bool create) {
    if (g.handle == 0) return kErrNoHandle;
    int32_t obj = 0;
    if (p->count < 2 || !nonneg_param(p, 0, &obj) || obj > 0xFFFF) return kErrParam;
    if (obj <= 7) return kErrNotAllowed;
    std::vector<uint16_t> ids;
    for (int i = 1; i < p->count; ++i) {
        int32_t v = 0;
        if (!nonneg_param(p, i, &v) || v > 0xFFFF) return kErrParam;
        // A repeated id is taken once, so the ids 1, 2, 1 make two calls and not three.
        if (std::find(ids.begin(), ids.end(), uint16_t(v)) == ids.end()) ids.push_back(uint16_t(v));
    }
    uint16_t lw = uint16_t(obj);
    const bool standard = standard_owned(obj);
    if (standard && create) {
        // Creating one of these takes exactly one instance id, and a pending set that begins with
        // the same object and has no unfinished value.
        if (p->count != 2 || g.write_set.empty() || g.write_set.front().uri.obj != obj || g.write_last.remaining > 0)
            return kErrNoPending;
    } else if (!standard) {
        const int rc = idmap_object(uint16_t(obj), Dir::ToLwm2m, &lw);
        if (rc != 0) return rc;
    }
    std::string text;
    int done = 0;
    for (uint16_t inst : ids) {
        int rc;
        if (create) {
            zvapi_Net_LWM2M_Object_Info_v2_t *tree = nullptr;
            zvapi_Net_LWM2M_Object_Info_v2_t one{};
            zvapi_Net_LWM2M_Instance_Info_v2_t in{};
            if (standard) {
                std::vector<Pending> mine;
                // These copies are not passed to free_values; g.write_set stays the owner and is
                // freed after the loop.
                for (const auto &v : g.write_set)
                    if (v.uri.obj == obj && v.uri.inst == inst) mine.push_back(v);
                tree = build_tree(mine);
            }
            // Without a tree, the request is one empty instance built from the locals above.
            // Objects outside standard_owned get this form too.
            if (tree == nullptr) {
                in.instance_ID = inst;
                one.object_ID = lw;
                one.no_instances = 1;
                one.instance_info = &in;
            }
            rc = zvapi_Net_LWM2M_Create_Object_Instance_v2(g.handle, tree != nullptr ? tree : &one);
            free_tree(tree);
        } else {
            zvapi_Net_LWM2M_Id_Info_v2_t id{nullptr, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, lw, inst, 0};
            zvapi_Net_LWM2M_Obj_Info_v2_t req{1, &id};
            rc = zvapi_Net_LWM2M_Delete_Object_Instance_v2(g.handle, &req);
        }
        if (rc != ZVAPI_OK) {
            LWM2M_LOG_ERROR("ZVAPI %s Object fail, for /%d/%d, err %d", create ? "Create" : "Delete", int(lw),
                            int(inst), rc);
            // One failure does not stop the rest. The answer lists the instances that worked: with
            // 1, 2, 3 and a failure at 2 it reads "1, 3". Only when none worked is the command
            // refused.
            continue;
        }
        text += (done++ == 0 ? " " : ", ") + std::to_string(inst);
    }
    // The set is used up whether or not the creation succeeded, so the host has to send the values
    // again for another try.
    if (standard && create) {
        free_values(g.write_set);
        g.write_last = Piecewise{};
    }
    if (done == 0) return kErrApi;
    return answer(name, std::string(name) + ":" + text + "\r\n");
}
int h_create(const char *n, at_cmd_params *p) { return h_create_delete(n, p, true); }
int h_delete(const char *n, at_cmd_params *p) { return h_create_delete(n, p, false); }

int h_getdefattr(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return kErrNoHandle;
    int32_t ssid = 0;
    if (p->count != 1 || !int_param(p, 0, &ssid) || ssid < 1 || ssid > 65535) return kErrParam;
    uint32_t pmin = 0, pmax = 0;
    const int rc = zvapi_Net_LWM2M_Default_Attribute_Info(g.handle, uint16_t(ssid), &pmin, &pmax);
    if (rc != ZVAPI_OK) return kErrApi;
    return answer(name, "+M2MGETDEFATTR: " + std::to_string(pmin) + ", " + std::to_string(pmax) + "\r\n");
}

int h_setlifetime(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return kErrNoHandle;
    int32_t life = 0;
    std::string url;
    if ((p->count != 1 && p->count != 2) || !nonneg_param(p, 0, &life)) return kErrParam;
    if (p->count == 2 && !quoted_param(p, 1, &url)) return kErrParam;
    // A null URL means the host named no server; the lifetime itself may be 0.
    const int rc = zvapi_Net_LWM2M_Set_ServerLifeTime(g.handle, p->count == 2 ? url.c_str() : nullptr, uint32_t(life));
    if (rc != ZVAPI_OK) return kErrApi;
    return answer(name);
}

int h_getlifetime(const char *name, at_cmd_params *p, bool set) {
    if (g.handle == 0) return kErrNoHandle;
    std::string url;
    if (set && (p->count != 1 || !quoted_param(p, 0, &url))) return kErrParam;
    uint32_t life = 0;
    const int rc = zvapi_Net_LWM2M_Get_ServerLifeTime(g.handle, set ? url.c_str() : nullptr, &life);
    if (rc != ZVAPI_OK) return kErrApi;
    return answer(name, "+M2MGETLIFETIME: " + std::to_string(life) + "\r\n");
}
int h_getlifetime_set(const char *n, at_cmd_params *p) { return h_getlifetime(n, p, true); }
int h_getlifetime_exec(const char *n, at_cmd_params *p) { return h_getlifetime(n, p, false); }

int h_wakeup(const char *name, at_cmd_params *) {
    if (g.handle == 0) return kErrNoHandle;
    if (zvapi_Net_LWM2M_Wakeup(g.handle, nullptr, 0) != ZVAPI_OK) return kErrApi;
    return answer(name);
}

// Serves both +M2MEVENT and +M2MREQ. The parameters are checked before either switch is written,
// so a refused command changes nothing. With one parameter the text setting keeps its value: "1,1"
// followed by "0" and "1" still gives text.
int h_switch(const char *name, at_cmd_params *p, bool *on, bool *text) {
    int32_t a = 0, b = 0;
    if ((p->count != 1 && p->count != 2) || !int_param(p, 0, &a) || (a != 0 && a != 1)) return kErrParam;
    if (p->count == 2 && (!int_param(p, 1, &b) || (b != 0 && b != 1))) return kErrParam;
    *on = a == 1;
    if (p->count == 2) *text = b == 1;
    return answer(name);
}
int h_event_set(const char *n, at_cmd_params *p) { return h_switch(n, p, &g.event_on, &g.event_text); }
int h_req_set(const char *n, at_cmd_params *p) { return h_switch(n, p, &g.req_on, &g.req_text); }
int h_event_read(const char *n, at_cmd_params *) {
    return answer(n, "+M2MEVENT: " + std::to_string(int(g.event_on)) + ", " + std::to_string(int(g.event_text)) + "\r\n");
}
int h_req_read(const char *n, at_cmd_params *) {
    return answer(n, "+M2MREQ: " + std::to_string(int(g.req_on)) + ", " + std::to_string(int(g.req_text)) + "\r\n");
}
int h_event_test(const char *n, at_cmd_params *) { return answer(n, "+M2MEVENT: (0,1), (0,1)\r\n"); }
int h_req_test(const char *n, at_cmd_params *) { return answer(n, "+M2MREQ: (0,1), (0,1)\r\n"); }

int h_get(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return kErrNoHandle;
    Uri u;
    // A resource instance is refused because the query below carries the ids down to the resource
    // only.
    if (p->count != 1 || !uri_param(p, 0, &u) || (u.flags & 8) != 0) return kErrParam;
    zvapi_Net_LWM2M_Id_Info_v2_t id{nullptr, uint8_t(u.flags & 7), u.obj, u.inst, u.res};
    zvapi_Net_LWM2M_Obj_Info_v2_t req{1, &id};
    zvapi_Net_LWM2M_Object_Info_v2_t *info = nullptr;
    const int rc = zvapi_Net_LWM2M_Get_v2(g.handle, &req, &info);
    if (rc != ZVAPI_OK || info == nullptr) {
        zvapi_Net_LWM2M_Free_Object_Info_v2(info);
        return kErrApi;
    }
    const std::string text = value_lines("+M2MGET", info, 100);
    // The text is a separate string by now, so the tree can go before it is tested and sent.
    zvapi_Net_LWM2M_Free_Object_Info_v2(info);
    if (text.empty()) return kErrValue;
    return answer(name, text);
}

// Ends the pending write set and passes rc through. It is also called with 0 as plain cleanup
// after the set has been used.
int set_error(int rc) {
    free_values(g.write_set);
    g.write_last = Piecewise{};
    return rc;
}

// Collects typed values over several commands. The fourth parameter tells how many pieces of the
// current string or opaque value are still to come, the optional fifth whether more follows.
// Pieces outstanding require the fifth to be 1. A refusal drops everything collected so far, not
// just the last value.
int h_set(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return set_error(kErrNoHandle);
    Uri u;
    int32_t type = 0, pieces = 0, more = 0;
    if (p->count != 4 && p->count != 5) return set_error(kErrCount);
    if (!uri_param(p, 0, &u) || (u.flags & 4) == 0 || !int_param(p, 1, &type) || type < 4 || type > 9 ||
        !int_param(p, 3, &pieces) || pieces < 0 || (p->count == 5 && (!int_param(p, 4, &more) || (more != 0 && more != 1))))
        return set_error(kErrParam);
    if (!resource_type_ok(u.obj, u.res, uint8_t(type))) return set_error(kErrNotAllowed);
    if ((type != LWM2M_TYPE_STRING && type != LWM2M_TYPE_OPAQUE && pieces != 0) || (pieces > 0 && more != 1))
        return set_error(kErrParam);
    lwm2m_data_t v{};
    if (!value_param(p, 2, uint8_t(type), &v)) return set_error(kErrValue);
    const int rc = add_value(g.write_set, g.write_last, u, uint8_t(type), v, pieces);
    lwm2m_data_clear(&v);
    if (rc != 0) return set_error(rc);
    // With more at 1 the set stays pending even when the value is complete. That is how values are
    // left for +M2MCREATEOBJ or +M2MSTART, which read the same set; with more at 0 or left out it
    // is applied at once.
    if (pieces > 0 || more == 1) return answer(name);
    const uint16_t first = g.write_set.front().uri.obj;
    // Checked only when applying, since a set meant for another command may hold other objects.
    // The first value's object decides.
    if (first != 3 && !standard_owned(first)) {
        LWM2M_LOG_ERROR("ZVAPI Set not support obj %d", int(first));
        return set_error(kErrUnsupported);
    }
    zvapi_Net_LWM2M_Object_Info_v2_t *tree = build_tree(g.write_set);
    const int sr = tree != nullptr ? zvapi_Net_LWM2M_Set_v2(g.handle, tree) : ZVAPI_ERR_NO_MEMORY;
    free_tree(tree);
    // The tree has been handed over and freed, so the set is dropped before the result is looked
    // at; a failed call does not leave it pending.
    set_error(0);
    if (sr != ZVAPI_OK) {
        LWM2M_LOG_ERROR("ZVAPI Set fail, err %d", sr);
        return kErrApi;
    }
    return answer(name);
}

int h_subscribe(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return kErrNoHandle;
    Uri u;
    int32_t on = 0;
    if (p->count != 2 || !uri_param(p, 0, &u) || (u.flags & 8) != 0 || !int_param(p, 1, &on) || (on != 0 && on != 1))
        return kErrParam;
    if (u.obj != 9 && u.obj != 15) return kErrNotAllowed;
    zvapi_Net_LWM2M_Id_Info_v2_t id{nullptr, uint8_t(u.flags & 7), u.obj, u.inst, u.res};
    zvapi_Net_LWM2M_Obj_Info_v2_t req{1, &id};
    const int rc = on == 1 ? zvapi_Net_LWM2M_Observe_v2(g.handle, change_cb, &req)
                           : zvapi_Net_LWM2M_Cancel_Observe_v2(g.handle, &req);
    if (rc != ZVAPI_OK) return kErrApi;
    return answer(name);
}

// Drops the collected data but not the request, so the host can begin its answer again under the
// same id.
int msg_error(int rc) {
    drop_msg();
    return rc;
}

// Adds one value or one link to the answer for a pending request. Two parameters add a link
// without attributes, type 10 a link with attributes, and types 4 to 9 a value. A refusal discards
// what was collected before it.
int h_setmsgdata(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return msg_error(kErrNoHandle);
    int32_t id = 0, type = 0, pieces = 0;
    Uri u;
    if (p->count != 2 && p->count != 4 && p->count != 5) return msg_error(kErrCount);
    if (!int_param(p, 0, &id) || !uri_param(p, 1, &u)) return msg_error(kErrParam);
    Request *r = find_request(id);
    if (r == nullptr) return msg_error(kErrUnknownId);
    if ((r->kind != ZVAPI_LWM2M_READ_REQ && r->kind != ZVAPI_LWM2M_DISCOVER_REQ && r->kind != ZVAPI_LWM2M_OBSERVE_REQ) ||
        (r->uri.flags & 1) == 0)
        return msg_error(kErrKind);
    // One answer is built at a time: data for a second request is refused, and that refusal drops
    // the first one's data too.
    if (g.msg.active && g.msg.req_id != id) return msg_error(kErrNotContinued);
    // The host's ids become LwM2M ids first, because the request's URI is kept in those and
    // uri_match compares the two.
    int rc = idmap_uri(&u, Dir::ToLwm2m);
    if (rc != 0) return msg_error(rc);
    if (!uri_match(r->uri, u, 0)) return msg_error(kErrOutside);
    if (p->count == 2 && g.msg.last.remaining > 0) return msg_error(kErrNotContinued);
    if (p->count >= 4 && !int_param(p, 2, &type)) return msg_error(kErrParam);
    if (p->count == 5 && (!int_param(p, 4, &pieces) || pieces < 0)) return msg_error(kErrParam);
    if (pieces > 0 && type != LWM2M_TYPE_STRING && type != LWM2M_TYPE_OPAQUE) return msg_error(kErrParam);
    // Set before the remaining checks; the error exits below go through msg_error, which clears it
    // again.
    g.msg.active = true;
    g.msg.req_id = uint16_t(id);
    if (p->count == 2 || type == 10) {
        lwm2m_attributes_t a{};
        if (type == 10) {
            std::string t;
            if (!quoted_param(p, 3, &t) || !parse_attributes(t.c_str(), &a, nullptr, nullptr)) return msg_error(kErrNoAttr);
        }
        // A link may not interrupt a value that still has pieces to come.
        if (g.msg.last.remaining > 0) return msg_error(kErrNotContinued);
        g.msg.format = ZVAPI_LWM2M_FORMAT_LINK;
        g.msg.links.emplace_back(u, a);
        return answer(name);
    }
    if (type < 4 || type > 9) return msg_error(kErrParam);
    lwm2m_data_t v{};
    if ((u.flags & 4) == 0 || !value_param(p, 3, uint8_t(type), &v)) {
        lwm2m_data_clear(&v);
        return msg_error(kErrValue);
    }
    rc = add_value(g.msg.values, g.msg.last, u, uint8_t(type), v, pieces);
    lwm2m_data_clear(&v);
    if (rc != 0) return msg_error(rc);
    g.msg.format = ZVAPI_LWM2M_FORMAT_TLV;
    return answer(name);
}

// The pending values as one record array for the encoder, by resource id
// (the records borrow the pending values' buffers).
std::vector<lwm2m_data_t> flat_values() {
    std::vector<lwm2m_data_t> out;
    for (const auto &p : g.msg.values) {
        lwm2m_data_t d = p.value;
        // The record is a flat copy, so only its id is changed here. Its buffers must not be freed
        // through this array.
        d.id = p.uri.res;
        out.push_back(d);
    }
    return out;
}

// Answers a pending request with a status code and whatever h_setmsgdata collected for it; with
// nothing collected, the code goes alone. An observation stays pending for further notifications,
// and other requests end here after a successful send.
int h_sendmsg(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return msg_error(kErrNoHandle);
    int32_t id = 0, code = 0, ack = -1;
    if (p->count != 2 && p->count != 3) return msg_error(kErrCount);
    if (!int_param(p, 0, &id) || !int_param(p, 1, &code) || (p->count == 3 && !nonneg_param(p, 2, &ack)))
        return msg_error(kErrParam);
    Request *r = find_request(id);
    if (r == nullptr || (r->uri.flags & 1) == 0) return msg_error(kErrUnknownId);
    if (g.msg.active && g.msg.req_id != id) return msg_error(kErrNotContinued);
    if (!coap_code_ok(code)) return msg_error(kErrParam);
    // An acknowledgement id makes sense only for notifications, as those are what report_event
    // matches by message id.
    if (ack >= 0 && r->kind != ZVAPI_LWM2M_OBSERVE_REQ) return msg_error(kErrKind);
    if (g.msg.last.remaining > 0) return msg_error(kErrNotContinued);
    zvapi_Net_LWM2M_App_Message_t m{};
    m.msg_type = r->kind == ZVAPI_LWM2M_OBSERVE_REQ ? 2 : r->kind == ZVAPI_LWM2M_CREATE_REQ ? 3 : 1;
    m.obj_mask = r->uri.flags;
    m.object_ID = r->uri.obj;
    m.instance_ID = r->uri.inst;
    m.resource_ID = r->uri.res;
    m.resource_instance_ID = r->uri.rinst;
    m.status_code = uint8_t(code);
    m.confirmable = confirmable_for(*r);
    m.token_len = r->token_len;
    memcpy(m.token, r->token, r->token_len);
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    if (g.msg.active && (!g.msg.values.empty() || !g.msg.links.empty())) {
        zvapi_Net_LWM2M_Uri_t u{r->uri.flags, r->uri.obj, r->uri.inst, r->uri.res, r->uri.rinst};
        const uint16_t format = r->accept ? r->accept_format : g.msg.format;
        int rc;
        if (g.msg.format == ZVAPI_LWM2M_FORMAT_LINK) {
            // Sized up front so the elements do not move while next pointers to them are being
            // stored.
            std::vector<zvapi_Net_LWM2M_Attributes_t> attrs(g.msg.links.size());
            std::vector<lwm2m_data_t> none;
            for (size_t i = 0; i < attrs.size(); ++i) {
                const auto &[lu, la] = g.msg.links[i];
                attrs[i] = zvapi_Net_LWM2M_Attributes_t{lu.flags, lu.obj, lu.inst, lu.res, la.set_bits, 0,
                                                        la.min_period, la.max_period, la.greater_than,
                                                        la.less_than, la.step, nullptr};
                if (i > 0) attrs[i - 1].next = &attrs[i];
            }
            rc = zvapi_Net_LWM2M_Encode_Data(g.handle, &u, nullptr, 0, attrs.data(), ZVAPI_LWM2M_FORMAT_LINK, &enc,
                                             &enc_len);
        } else {
            std::vector<lwm2m_data_t> flat = flat_values();
            rc = zvapi_Net_LWM2M_Encode_Data(g.handle, &u, flat.data(), uint16_t(flat.size()), nullptr, format, &enc,
                                             &enc_len);
        }
        if (rc != ZVAPI_OK) {
            LWM2M_LOG_ERROR("ZVAPI Encode fail, err %d", rc);
            return msg_error(kErrApi);
        }
        m.content_format = format;
        m.payload = enc;
        m.payload_len = enc_len;
    }
    if (r->kind == ZVAPI_LWM2M_OBSERVE_REQ) m.observe_seq = r->notifications;
    const int rc = zvapi_Net_LWM2M_Send_Message(g.handle, &m);
    // The message only points at the encoded buffer, so it is freed after the send, whatever the
    // result.
    lwm2m_free(enc);
    // Done before the result is tested: a failed send loses the data but keeps the request, and
    // the host may collect and send again. r stays valid, as g.requests is not changed by this.
    drop_msg();
    if (rc != ZVAPI_OK) {
        LWM2M_LOG_ERROR("ZVAPI Send Message fail, err %d", rc);
        return kErrApi;
    }
    if (r->kind == ZVAPI_LWM2M_OBSERVE_REQ) {
        // Counted only after a successful send, so a failed one does not use up a sequence number.
        ++r->notifications;
        // The message id is read back after the send; nothing above sets it. A later notification
        // replaces it, so a late acknowledgement of the earlier one is no longer matched.
        r->last_mid = m.msg_id;
        r->ack_wanted = ack >= 0;
        r->ack_id = ack;
    } else {
        remove_request(uint16_t(id));
    }
    return answer(name);
}

// Puts one id-map line together from pieces and writes it with the last one. It needs no handle,
// so the map can be set up before +M2MINIT=1 loads it. An error throws away the partial line.
int h_idmapcfg(const char *name, at_cmd_params *p) {
    auto fail = [](int rc) {
        g.idmap_text.clear();
        g.idmap_remaining = -1;
        return rc;
    };
    std::string piece;
    int32_t pieces = 0, more = 0;
    if (p->count != 2 && p->count != 3) return fail(kErrCount);
    if (!quoted_param(p, 0, &piece) || !int_param(p, 1, &pieces) || pieces < 0 ||
        (p->count == 3 && (!int_param(p, 2, &more) || (more != 0 && more != 1))))
        return fail(kErrParam);
    // The count must fall by one with each piece: 2, 1, 0. A repeated or lost piece is refused
    // instead of giving a damaged line.
    if (g.idmap_remaining > 0 && pieces != g.idmap_remaining - 1) return fail(kErrNotContinued);
    if (pieces > 0 && more != 1) return fail(kErrParam);
    g.idmap_text += piece;
    if (g.idmap_text.size() > kIdMapLineMax) return fail(kErrParam);
    g.idmap_remaining = pieces;
    if (pieces > 0) return answer(name);
    // The second argument is true when no further line is announced with the final piece.
    const int rc = idmap_write_line(g.idmap_text.c_str(), more == 0);
    // Called for its cleanup alone; the line is finished whether or not writing it worked.
    fail(0);
    if (rc != 0) return rc;
    return answer(name);
}

// The pending write set as the client's bootstrap-information request:
// objects, instances and their resource records (the records borrow the
// tree's values, which outlive the call).
struct BootstrapRequest {
    // Points into the vectors below once the constructor is done, so the struct is used where it
    // is built and not copied.
    lwm2m_client_config_req_t req{3, 0, nullptr};
    std::vector<lwm2m_config_object_t> objects;
    std::vector<std::vector<lwm2m_config_instance_t>> instances;
    std::vector<std::vector<lwm2m_data_t>> resources;
    explicit BootstrapRequest(const zvapi_Net_LWM2M_Object_Info_v2_t *tree) {
        size_t n_inst = 0;
        for (auto *o = tree; o != nullptr; o = o->next)
            for (auto *in = o->instance_info; in != nullptr; in = in->next) ++n_inst;
        resources.reserve(n_inst);
        for (auto *o = tree; o != nullptr; o = o->next) {
            auto &list = instances.emplace_back();
            for (auto *in = o->instance_info; in != nullptr; in = in->next) {
                auto &values = resources.emplace_back();
                for (auto *r = in->resource_info; r != nullptr; r = r->next) {
                    lwm2m_data_t d = r->value;
                    d.id = r->resource_ID;
                    values.push_back(d);
                }
                // data() is taken after the vector is filled, since adding records could move its
                // buffer. Growth of the outer vector moves the inner vectors but leaves their
                // buffers in place.
                list.push_back(lwm2m_config_instance_t{in->instance_ID, uint16_t(values.size()), values.data()});
            }
            objects.push_back(lwm2m_config_object_t{o->object_ID, uint16_t(list.size()), list.data()});
        }
        req.object_count = uint16_t(objects.size());
        req.objects = objects.data();
    }
};

// Passes a pending write set on as configuration first, then starts the client. If the
// configuration fails the client is not started, and the set is dropped in both cases. With
// nothing pending it starts directly.
int h_start(const char *name, at_cmd_params *) {
    if (g.handle == 0) return kErrNoHandle;
    if (!g.write_set.empty()) {
        zvapi_Net_LWM2M_Object_Info_v2_t *tree = build_tree(g.write_set);
        int rc = ZVAPI_ERR_NO_MEMORY;
        if (tree != nullptr) {
            // Lives only inside this block, so it is gone before free_tree releases the values it
            // borrows.
            BootstrapRequest request(tree);
            zvapi_Net_LWM2M_Config_Data_t boot{3, &request.req};
            rc = zvapi_Net_LWM2M_Config_Client(g.handle, &boot);
        }
        free_tree(tree);
        set_error(0);
        if (rc != ZVAPI_OK) {
            LWM2M_LOG_ERROR("ZVAPI Config Client fail, err %d", rc);
            return kErrApi;
        }
    }
    zvapi_Net_LWM2M_Config_Data_t start{4, nullptr};
    if (zvapi_Net_LWM2M_Config_Client(g.handle, &start) != ZVAPI_OK) return kErrApi;
    return answer(name);
}

int h_stop(const char *name, at_cmd_params *p) {
    if (g.handle == 0) return kErrNoHandle;
    int32_t mode = 0;
    if (p->count != 1 || !int_param(p, 0, &mode) || mode < 0 || mode > 2) return kErrParam;
    // The modes follow on from the start request's 4: 0, 1 and 2 become 5, 6 and 7.
    zvapi_Net_LWM2M_Config_Data_t c{5 + mode, nullptr};
    if (zvapi_Net_LWM2M_Config_Client(g.handle, &c) != ZVAPI_OK) return kErrApi;
    return answer(name);
}

// A handler's refusal: the AT task answers ERROR for it. The host's
// command was refused, the module did nothing wrong: not an error line.
template <int (*F)(const char *, at_cmd_params *)>
int guarded(const char *name, at_cmd_params *p) {
    // F is a template argument, so a row of kRows can still hold a plain function pointer and
    // needs no extra context.
    const int rc = F(name, p);
    if (rc < 0) LWM2M_LOG_INFO("%s refused (%d)", name, rc);
    return rc;
}

// After the name come the test, set, plain and read forms; null marks a form the command does not
// offer. h_ok answers the test form where there are no ranges to list.
constexpr at_cmd_entry kRows[] = {
    {"+M2MINIT", h_ok, guarded<h_init_set>, guarded<h_init_exec>, nullptr},
    {"+M2MDEINIT", h_ok, nullptr, guarded<h_deinit>, nullptr},
    {"+M2MCREATEOBJ", h_ok, guarded<h_create>, nullptr, nullptr},
    {"+M2MDELETEOBJ", h_ok, guarded<h_delete>, nullptr, nullptr},
    {"+M2MGETDEFATTR", h_ok, guarded<h_getdefattr>, nullptr, nullptr},
    {"+M2MSETLIFETIME", h_ok, guarded<h_setlifetime>, nullptr, nullptr},
    {"+M2MGETLIFETIME", h_ok, guarded<h_getlifetime_set>, guarded<h_getlifetime_exec>, nullptr},
    {"+M2MWAKEUP", h_ok, nullptr, guarded<h_wakeup>, nullptr},
    {"+M2MEVENT", h_event_test, guarded<h_event_set>, nullptr, h_event_read},
    {"+M2MGET", h_ok, guarded<h_get>, nullptr, nullptr},
    {"+M2MSET", h_ok, guarded<h_set>, nullptr, nullptr},
    {"+M2MSUBSCRIBE", h_ok, guarded<h_subscribe>, nullptr, nullptr},
    {"+M2MSETMSGDATA", h_ok, guarded<h_setmsgdata>, nullptr, nullptr},
    {"+M2MSENDMSG", h_ok, guarded<h_sendmsg>, nullptr, nullptr},
    {"+M2MREQ", h_req_test, guarded<h_req_set>, nullptr, h_req_read},
    {"+M2MIDMAPCFG", h_ok, guarded<h_idmapcfg>, nullptr, nullptr},
    {"+M2MSTART", h_ok, nullptr, guarded<h_start>, nullptr},
    {"+M2MSTOP", h_ok, guarded<h_stop>, nullptr, nullptr},
};
// Adding or removing a command means changing this number as well.
static_assert(std::size(kRows) == 18);

}  // namespace

void reset_for_tests() { reset_layer(); }

}  // namespace m2m_at

extern "C" {

// Only the list element is allocated; the rows stay in the constant table. If the allocation
// fails, the commands are not registered and nothing is reported.
void m2m_at_table_register(void) {
    auto *t = static_cast<at_cmd_table *>(sys_malloc(sizeof(at_cmd_table)));
    if (t == nullptr) return;
    *t = at_cmd_table{nullptr, uint16_t(std::size(m2m_at::kRows)), m2m_at::kRows};
    // Listed already at an earlier service-up: the element stays ours.
    if (!cmd_list_extend(&t)) sys_free(t);
}

// The daemon hands kinds 10 and 11 here and the others to
// m2m_at_report_event; both go by the record's own kind.
void m2m_at_report_request(int32_t, m2m_at_event *event, int32_t) { m2m_at::dispatch(event); }
void m2m_at_report_event(int32_t, m2m_at_event *event, int32_t) { m2m_at::dispatch(event); }

// Sends the text made by change_cb, which comes without its name because the name is passed on its
// own here. The text is not freed.
void m2m_at_report_objchange(int32_t, char **text) {
    if (text == nullptr || *text == nullptr) return;
    if (atfwd_send_urc("+M2MOBJCHANGES", *text) != 0) LWM2M_LOG_ERROR("+M2MOBJCHANGES not sent");
}

}  // extern "C"
