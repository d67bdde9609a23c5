// The client side of bootstrap: the hold-off, the Bootstrap-Request and
// its retries, the bootstrap server's Discover, Write, Delete and
// Delete-All, and Bootstrap-Finish. Replies to the request are filed by the
// CoAP task and applied by the client thread (lwm2m_replies.h); commands
// change the objects and server records under the client mutex.
#include <cstring>
#include <string>

#include "lwm2m_app.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_client_lock.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_psm.h"
#include "lwm2m_replies.h"
#include "lwm2m_utils.h"

// Moves the status field of each bootstrap server record through its life. bootstrap_start resets
// it; repeated calls of bootstrap_step then take it through hold-off, request, retry and failure,
// and lower the caller's timeout to the nearest deadline. A 2.04 reply or an accepted command
// brings it to STATE_BS_PENDING, where bootstrap_handleCommand and bootstrap_handleDeleteAll edit
// the objects and stamp bs_activity, which pushes back the silence deadline.
// bootstrap_handleFinish works only from that state, and only when a server account exists.
// Deadlines are absolute times compared with now; a zero nextCycle or bs_activity means that none
// is set.
extern "C" uint32_t lwm2m_last_activity_time;

namespace {

// CoAP codes packed in one byte, the class in the top three bits and the detail in the low five:
// 68 is 2 * 32 + 4, so 2.04, and 143 is 4 * 32 + 15, so 4.15. The same values serve as results of
// the object callbacks.
constexpr uint8_t kCreated = 65, kDeleted = 66, kChanged = 68, kContent = 69;
constexpr uint8_t kBadRequest = 128, kForbidden = 131, kNotFound = 132, kNotAllowed = 133, kNotAcceptable = 134,
                  kUnsupportedFormat = 143, kInternal = 160;
// Without REG_RETRY_TIMEOUT the bootstrap server is asked again after 5 s,
// each wait twice the last, up to 5 minutes, and every 5 minutes after
// that for as long as it stays away.
constexpr uint32_t kFirstRetryS = 5, kRetryCapS = 300;
// CoAP method codes, which share the number space of the response codes with class 0.
constexpr uint8_t kGet = 1, kPost = 2, kPut = 3, kDelete = 4;
// Counts the terminating zero as well: with "ep=" taking three characters, an endpoint name may
// have at most 196.
constexpr size_t kQueryMax = 200;

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

// Only ever lowers the value, so after all servers are visited the caller holds the shortest wait
// among them and its own starting value.
void lower_timeout(uint32_t *timeout, uint32_t wait) {
    if (timeout != nullptr && wait < *timeout) *timeout = wait;
}

void persist_status(lwm2m_server_t *s) {
    if (cfg().per_regstatus_feat) lwm2m_carrier_update_regstatus(s);
}

void psm_op(lwm2m_context_t *c, lwm2m_server_t *s, int operation) {
    if (cfg().enable_psm) lwm2m_psm_operation(c, s->shortID, nullptr, 0, 0, 1, operation);
}

// Seconds that a confirmable exchange may stay open. Without a session, or when the stack gives no
// value, it is 247, the EXCHANGE_LIFETIME that CoAP's default parameters yield.
uint32_t exchange_lifetime(lwm2m_server_t *s) {
    uint32_t seconds = 0;
    if (s->sessionH == 0 || zvapi_Coap_Get_Exchange_Lifetime(s->sessionH, &seconds) != COAP_STATUS_OK) return 247;
    return seconds;
}

// Ends the current series of attempts. Clearing retryTimeout makes the next series start from its
// first wait again, and nextCycle tells bootstrap_step when that series may begin.
void fail(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now) {
    s->status = STATE_BS_FAILED;
    s->retryTimeout = 0;
    s->retryStart = 0;
    s->nextCycle = now + cfg().wait_time_to_trigger_next_reg_cycle;
    psm_op(c, s, 2);
}

// The configured series of retries, which ends at REG_RETRY_MAXTIMEOUT.
bool configured_retries() { return cfg().reg_retry_timeout != 0; }

// Only sets the wait; the request itself goes out from bootstrap_step once retryStart +
// retryTimeout is reached. The previous wait is kept in retryTimeout, where 0 means that no retry
// has been made in this series.
void trigger_bs_retry(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now) {
    if (!configured_retries()) {
        s->status = STATE_BS_RETRYING;
        s->retryStart = now;
        // The waits run 5, 10, 20, 40, 80, 160, 300, 300: since 160 is at least half the cap, the
        // next step goes straight to the cap instead of 320. This branch never gives up.
        s->retryTimeout = s->retryTimeout == 0 ? kFirstRetryS
                          : s->retryTimeout >= kRetryCapS / 2 ? kRetryCapS
                                                              : s->retryTimeout * 2;
        LWM2M_LOG_INFO(" BOOTSTRAP retry in %d s", int(s->retryTimeout));
    } else if (s->retryTimeout < cfg().reg_retry_maxtimeout) {
        s->status = STATE_BS_RETRYING;
        s->retryStart = now;
        // The limit is tested against the previous wait, not the new one. With a timeout of 10, an
        // exponent of 2 and a maximum of 60 the waits are 10, 20, 40 and 80, and the call after
        // that fails the server.
        s->retryTimeout = s->retryTimeout != 0 ? s->retryTimeout * cfg().reg_retry_exponent : cfg().reg_retry_timeout;
        LWM2M_LOG_INFO(" BOOTSTRAP retry timeout gRegRetrytimeoutExponent %d ", int(s->retryTimeout));
    } else {
        LWM2M_LOG_INFO(" BootStrap Connection retry count exceded, state changing to STATE_BS_FAILED");
        fail(c, s, now);
    }
    persist_status(s);
    psm_op(c, s, 2);
}

// Sends the request and leaves the server in STATE_BS_INITIATED. A missing or overlong endpoint
// name fails the whole cycle, while a connection or send error only schedules a retry.
void request_bootstrap(lwm2m_context_t *c, lwm2m_server_t *s, uint32_t now) {
    if (c->bootstrap_endpoint_name == nullptr) {
        LWM2M_LOG_ERROR(" Bootstrap EP name is NULL");
        fail(c, s, now);
        return;
    }
    const std::string query = std::string("ep=") + c->bootstrap_endpoint_name;
    if (query.size() + 1 > kQueryMax) {
        fail(c, s, now);
        return;
    }
    // An existing connection is reused; callers that want a new one release the session first.
    if (s->connection == nullptr) {
        LWM2M_LOG_INFO(" Creating the new session with server for bootstrap server ");
        s->connection = lwm2m_connect_server(s, c);
    }
    if (s->connection == nullptr || s->sessionH == 0) {
        LWM2M_LOG_ERROR(" Connecting bootstrap server failed");
        trigger_bs_retry(c, s, now);
        return;
    }
    zvapi_Coap_Packet_t *m = nullptr;
    if (zvapi_Coap_Init_Message(s->sessionH, &m, COAP_TYPE_CON, kPost) != COAP_STATUS_OK || m == nullptr) {
        LWM2M_LOG_ERROR("zvapi_Coap_Init_Message Error");
        // The status stays as it was, so a server in hold-off or with a retry due comes back here
        // on the next bootstrap_step.
        return;
    }
    if (zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_PATH, "bs", 2) != COAP_STATUS_OK ||
        zvapi_Coap_Set_Header(s->sessionH, m, ZVAPI_COAP_URI_QUERY, query.c_str(), uint32_t(query.size())) !=
            COAP_STATUS_OK) {
        LWM2M_LOG_ERROR("zvapi_Coap_Set_Header failed Error");
        zvapi_Coap_Free_Message(s->sessionH, m);
        return;
    }
    lwm2m_last_activity_time = now;
    lwm2m_client_app()->sleeping = 0;
    if (lwm2m_send_request(c, s->sessionH, m) != COAP_STATUS_OK) {
        // An unsent message still belongs to this function. The handle is copied before the
        // session is released because the message is freed against it afterwards; if that call
        // reports an error, the message is freed directly.
        const zvapi_Coap_Session_Hdl_t session = s->sessionH;
        lwm2m_release_server_session(s);
        if (zvapi_Coap_Free_Message(session, m) != COAP_STATUS_OK) coap_message_free(m, nullptr);
        LWM2M_LOG_ERROR("Sending Bootstrap request got failed");
        trigger_bs_retry(c, s, now);
        return;
    }
    // Set only after the send succeeded. retryStart now holds the time of sending, from which
    // bootstrap_step counts the exchange lifetime.
    s->status = STATE_BS_INITIATED;
    s->retryStart = now;
    persist_status(s);
}

// 0 accepted, 1 refused; a server in hold-off or with its request out is
// taken as having accepted.
int check_server_status(lwm2m_server_t *s) {
    if (s == nullptr) return kInternal;
    switch (s->status) {
    // A server may start sending commands before the hold-off ends or before its reply has been
    // applied. Moving to pending here also makes bootstrap_apply_reply ignore that reply if it is
    // valid but late, as it goes on only in STATE_BS_INITIATED.
    case STATE_BS_HOLD_OFF:
    case STATE_BS_INITIATED:
        s->status = STATE_BS_PENDING;
        return 0;
    case STATE_DEREGISTERED:
    case STATE_BS_PENDING:
        return 0;
    // Covers the retrying, failed and finished states: commands are refused there until a new
    // request is out. The 1 is not a CoAP code, so callers can tell it from a result of the
    // command itself.
    default:
        return 1;
    }
}

lwm2m_object_t *find_object(lwm2m_context_t *c, uint16_t id) {
    return reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, id));
}

bool has_instance(lwm2m_object_t *o, uint16_t id) { return LWM2M_LIST_FIND(o->instanceList, id) != nullptr; }

// The short server id a Security instance holds; -1 when it does not read.
int64_t security_short_id(lwm2m_object_t *security, uint16_t instance) {
    if (security->read_op == nullptr) return -1;
    int count = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    if (d == nullptr) return -1;
    // Resource 10 of the Security object is the Short Server ID. One record with its id preset
    // asks the read for that resource alone.
    d[0].id = 10;
    int64_t id = -1;
    if (security->read_op(instance, &count, &d, security) != kContent || lwm2m_data_decode_int(&d[0], &id) != 1)
        id = -1;
    // The read gets both the count and the array by address, so the values it left there are the
    // ones to free.
    lwm2m_data_free(count, d);
    return id;
}

// Deletes one instance, or every one, of an object in bootstrap mode.
uint8_t delete_instances(lwm2m_object_t *o, int instance) {
    if (o->delete_op == nullptr) return kNotAllowed;
    // A negative instance stands for all of them; callers pass -1 for that.
    if (instance >= 0) {
        if (!has_instance(o, uint16_t(instance))) return kNotFound;
        return o->delete_op(uint16_t(instance), o);
    }
    // Takes the head each time, so delete_op must unlink the instance whenever it returns
    // kDeleted, or the loop would not end. A failure stops it, and instances already deleted stay
    // deleted.
    while (o->instanceList != nullptr) {
        const uint8_t rc = o->delete_op(o->instanceList->id, o);
        if (rc != kDeleted) return rc;
    }
    return kDeleted;
}

// Marks for deletion every server record but the bootstrap server's own.
void tag_all_but(lwm2m_context_t *c, lwm2m_server_t *keep) {
    for (lwm2m_server_t *s = c->bootstrap_server_list; s != nullptr; s = s->next)
        if (s != keep) s->delete_pending = 1;
    for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next) s->delete_pending = 1;
}

// Looks through both lists, since a short id may belong to a bootstrap server record or to an
// ordinary one.
void tag_short_id(lwm2m_context_t *c, int64_t short_id) {
    for (lwm2m_server_t *list : {c->bootstrap_server_list, c->server_list})
        for (lwm2m_server_t *s = list; s != nullptr; s = s->next)
            if (s->shortID == short_id) s->delete_pending = 1;
}

// Every Security instance but the bootstrap server's own.
uint8_t delete_security(lwm2m_context_t *c, lwm2m_server_t *bs) {
    lwm2m_object_t *security = find_object(c, LWM2M_SECURITY_OBJECT_ID);
    if (security == nullptr) return kNotFound;
    if (security->delete_op == nullptr) return kNotAllowed;
    for (lwm2m_list_t *i = security->instanceList; i != nullptr;) {
        // Read before the delete, which may free the node.
        lwm2m_list_t *next = i->next;
        // The bootstrap server's own account has to survive, as the bootstrap in progress runs on
        // it.
        if (i->id != bs->secObjInstID) {
            const uint8_t rc = security->delete_op(i->id, security);
            if (rc != kDeleted) return rc;
        }
        i = next;
    }
    // Reached only when every delete succeeded; after an error no record is marked. The callers
    // run prv_refreshServerList once this returns.
    tag_all_but(c, bs);
    return kDeleted;
}

// Accepts the root or an object path, and only when the first Accept option asks for link format;
// otherwise the answer is 4.00.
uint8_t discover(lwm2m_context_t *c, const lwm2m_uri_t *uri, zvapi_Coap_Session_Hdl_t session,
                 zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response) {
    if (uri->flag & LWM2M_URI_HAS_INSTANCE) return kBadRequest;
    if (request->accept_count < 1 || request->accept[0] != LWM2M_CONTENT_LINK) return kBadRequest;
    uint8_t *payload = nullptr;
    size_t length = 0;
    // 0xFFFF is passed when the path names no object.
    const uint16_t object = (uri->flag & LWM2M_URI_HAS_OBJECT) ? uri->objectId : 0xFFFF;
    const int rc = object_bs_discover(c, object, &payload, &length);
    LWM2M_LOG_INFO(" Response %u.%02u recieved for discover", unsigned(rc) >> 5, unsigned(rc) & 31u);
    if (rc == kContent) {
        const uint16_t format = LWM2M_CONTENT_LINK;
        zvapi_Coap_Set_Header(session, response, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format);
        zvapi_Coap_Set_Payload(session, response, payload, uint32_t(length));
    }
    lwm2m_free(payload);
    return uint8_t(rc);
}

// Bootstrap Write also creates: an instance that exists goes to write_op and one that does not
// goes to create_op. On an instance path the payload holds that instance's values, on an object
// path a list of instances. An object without the needed callback gives 4.05.
uint8_t write(lwm2m_context_t *c, const lwm2m_uri_t *uri, zvapi_Coap_Packet_t *request) {
    const uint16_t format = utils_convertMediaType(request->content_format);
    if (format == 0xFFFE) return kUnsupportedFormat;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (request->payload == nullptr || request->payload_len == 0) return kBadRequest;
    lwm2m_data_t *records = nullptr;
    const int count = lwm2m_data_parse(uri, request->payload, request->payload_len, lwm2m_media_type(format), &records);
    if (count <= 0) return kInternal;
    uint8_t rc = kChanged;
    if (uri->flag & LWM2M_URI_HAS_INSTANCE) {
        // On an instance path the resources may come wrapped in their
        // Object Instance element: that instance's, and no other.
        int n = count;
        lwm2m_data_t *values = records;
        const bool wrapped = !(uri->flag & LWM2M_URI_HAS_RESOURCE) && count == 1 &&
                             records[0].type == LWM2M_TYPE_OBJECT_INSTANCE;
        // For a write to /1/0, a single instance element with id 0 is opened and its children
        // become the values; an element with id 3 on the same path is answered 4.00.
        if (wrapped) {
            n = int(records[0].value.children.count);
            values = records[0].value.children.array;
        }
        if (wrapped && records[0].id != uri->instanceId) {
            rc = kBadRequest;
        } else if (has_instance(o, uri->instanceId)) {
            rc = o->write_op != nullptr ? o->write_op(uri->instanceId, n, values, o) : kNotAllowed;
        } else if (uri->flag & LWM2M_URI_HAS_RESOURCE) {
            // A single resource is not enough to create its instance, so a missing one is 4.04
            // here.
            rc = kNotFound;
        } else {
            rc = o->create_op != nullptr ? o->create_op(uri->instanceId, n, values, o) : kNotAllowed;
        }
    } else {
        // Stops at the first record that fails. Instances handled before it keep their new values,
        // as nothing is rolled back.
        for (int i = 0; i < count && rc == kChanged; i++) {
            if (records[i].type != LWM2M_TYPE_OBJECT_INSTANCE) {
                rc = kBadRequest;
            } else if (has_instance(o, records[i].id)) {
                rc = o->write_op != nullptr ? o->write_op(records[i].id, int(records[i].value.children.count),
                                                          records[i].value.children.array, o)
                                            : kNotAllowed;
            } else {
                rc = o->create_op != nullptr ? o->create_op(records[i].id, int(records[i].value.children.count),
                                                            records[i].value.children.array, o)
                                             : kNotAllowed;
            }
            // The loop goes on only while rc is kChanged, so without this the first created
            // instance would end it and the rest of the payload would be dropped.
            if (rc == kCreated) rc = kChanged;
        }
    }
    lwm2m_data_free(count, records);
    return rc == kCreated ? kChanged : rc;
}

// Deletes one instance or all instances of an object. The Security object takes its own path
// because its instances are tied to server records, which must be marked along with them.
uint8_t remove(lwm2m_context_t *c, const lwm2m_uri_t *uri, lwm2m_server_t *bs) {
    if (uri->flag & LWM2M_URI_HAS_RESOURCE) return kBadRequest;
    uint8_t rc;
    if (uri->objectId == LWM2M_SECURITY_OBJECT_ID) {
        lwm2m_object_t *security = find_object(c, LWM2M_SECURITY_OBJECT_ID);
        if (!(uri->flag & LWM2M_URI_HAS_INSTANCE)) {
            rc = delete_security(c, bs);
        } else if (uri->instanceId == bs->secObjInstID) {
            // Deleting the bootstrap server's own Security instance by name is refused with 4.05,
            // while deleting the whole object just skips it.
            rc = kNotAllowed;
        } else if (security == nullptr || !has_instance(security, uri->instanceId)) {
            rc = kNotFound;
        } else {
            // Has to be read before the delete, since the instance that holds it is gone
            // afterwards and the matching server records could no longer be found.
            const int64_t short_id = security_short_id(security, uri->instanceId);
            rc = delete_instances(security, uri->instanceId);
            if (rc == kDeleted) tag_short_id(c, short_id);
        }
    } else if (lwm2m_is_standard_object(uri->objectId)) {
        lwm2m_object_t *o = find_object(c, uri->objectId);
        rc = o == nullptr ? kNotFound
                          : delete_instances(o, (uri->flag & LWM2M_URI_HAS_INSTANCE) ? int(uri->instanceId) : -1);
    } else {
        // The applications' objects are theirs to delete; none is reachable
        // from here yet.
        rc = kInternal;
    }
    // Runs after a failure too, because some instances may have been deleted before the error.
    prv_refreshServerList(c);
    return rc;
}

}  // namespace

extern "C" {

// Puts every bootstrap server back at the start and drops its session. The next bootstrap_step
// then begins the hold-off.
void bootstrap_start(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_LOG_ERROR(" Passed  Argument is NULL");
        return;
    }
    lwm2m_under_client_mutex([&] {
        for (lwm2m_server_t *s = context->bootstrap_server_list; s != nullptr; s = s->next) {
            s->status = STATE_DEREGISTERED;
            if (s->connection != nullptr) {
                LWM2M_LOG_INFO(" Bootstrap server consists already session  ");
                lwm2m_release_server_session(s);
            }
        }
    });
}

// Handles at most one state per server and call, so a server leaving STATE_DEREGISTERED waits at
// least until the next call before its request is sent. The caller is expected to come back within
// the timeout that this lowers.
void bootstrap_step(lwm2m_context_t *context, uint32_t now, uint32_t *timeout) {
    if (context == nullptr || timeout == nullptr) {
        LWM2M_LOG_ERROR("  Passed  Argument for bootstrap_step is NULL");
        return;
    }
    // Applied before the states are looked at, so that a reply already filed counts before its
    // deadline is judged.
    lwm2m_replies_apply(context);
    if (context->bootstrap_server_list == nullptr)
        LWM2M_LOG_INFO("[BOOTSTRAP] In bootstrap_step , bootstrap server list is  NULL");
    lwm2m_under_client_mutex([&] {
        for (lwm2m_server_t *s = context->bootstrap_server_list; s != nullptr; s = s->next) {
            switch (s->status) {
            case STATE_DEREGISTERED: {
                uint32_t hold = s->lifetime;
                // The configured value acts as a floor: with 30 configured, a lifetime of 10 gives
                // a hold-off of 30 and a lifetime of 60 gives 60.
                if (hold < cfg().max_bootstrap_wait_time) hold = cfg().max_bootstrap_wait_time;
                s->hold_off_end = now + hold;
                lower_timeout(timeout, hold);
                s->status = STATE_BS_HOLD_OFF;
                break;
            }
            case STATE_BS_HOLD_OFF:
                if (now < s->hold_off_end) {
                    lower_timeout(timeout, s->hold_off_end - now);
                } else {
                    lwm2m_client_app()->bootstrap_started = 1;
                    lwm2m_notify_client_state(16);
                    request_bootstrap(context, s, now);
                }
                break;
            case STATE_BS_INITIATED: {
                // For a request sent at 1000 with a lifetime of 247, the server is asked again
                // only once now reaches 1247.
                const uint32_t deadline = s->retryStart + exchange_lifetime(s);
                LWM2M_LOG_INFO("STATE BS INITIATED Exchange Lifetime : %d", int(exchange_lifetime(s)));
                if (now < deadline) lower_timeout(timeout, deadline - now);
                else trigger_bs_retry(context, s, now);
                break;
            }
            case STATE_BS_PENDING:
                // Each accepted command moves this deadline on, so only silence for a whole
                // exchange lifetime leads to a new request. While bs_activity is 0 no deadline
                // runs.
                if (s->bs_activity != 0) {
                    const uint32_t deadline = s->bs_activity + exchange_lifetime(s);
                    if (now >= deadline) trigger_bs_retry(context, s, now);
                    else lower_timeout(timeout, deadline - now);
                }
                break;
            case STATE_BS_FAILED:
                if (s->connection != nullptr) lwm2m_release_server_session(s);
                // A new cycle goes straight to the request without another hold-off. With
                // nextCycle at 0 the server stays failed and asks for no wake-up.
                if (s->nextCycle != 0 && now >= s->nextCycle) {
                    s->status = STATE_DEREGISTERED;
                    // Must be cleared before the request: request_bootstrap may fail the server
                    // again and set a new nextCycle, which a later clearing would wipe out.
                    s->nextCycle = 0;
                    request_bootstrap(context, s, now);
                    persist_status(s);
                } else if (s->nextCycle != 0) {
                    lower_timeout(timeout, s->nextCycle - now);
                }
                break;
            case STATE_BS_RETRYING: {
                psm_op(context, s, 1);
                const uint32_t at = s->retryStart + s->retryTimeout;
                if (now < at) {
                    lower_timeout(timeout, at - now);
                } else {
                    // Each retry drops the old session first; request_bootstrap connects anew when
                    // the record has no connection.
                    lwm2m_release_server_session(s);
                    LWM2M_LOG_INFO(" STATE_BS_REG_RETRING :: prv_requestBootstrap  ");
                    request_bootstrap(context, s, now);
                }
                break;
            }
            default:
                break;
            }
        }
    });
}

// Sums up all bootstrap servers in one value. A server still under way wins at once, so one
// finished and one retrying give STATE_BS_PENDING; otherwise one finished server is enough, and an
// empty list counts as failed.
int bootstrap_get_status(lwm2m_context_t *context) {
    if (context == nullptr) return STATE_BS_FAILED;
    lwm2m_replies_apply(context);
    int result = STATE_BS_FAILED;
    for (lwm2m_server_t *s = context->bootstrap_server_list; s != nullptr; s = s->next) {
        LWM2M_LOG_INFO("[BOOTSTRAP] Bootstrap Server id %d status: %d", s->shortID, s->status);
        switch (s->status) {
        case STATE_DEREGISTERED:
        case STATE_BS_HOLD_OFF:
        case STATE_BS_INITIATED:
        case STATE_BS_PENDING:
        case STATE_BS_CONN_RETRYING:
        case STATE_BS_RETRYING:
            return STATE_BS_PENDING;
        case STATE_BS_FINISHED:
            result = STATE_BS_FINISHED;
            break;
        default:
            break;
        }
    }
    return result;
}

// Decides what follows the request: 2.04 leads to pending, a 4.00, a 4.03 or no answer to another
// retry, and other answers or a spent retry series to failure.
void bootstrap_apply_reply(lwm2m_context_t *context, lwm2m_server_t *s, const lwm2m_reply_t *r, uint32_t now) {
    if (context == nullptr || s == nullptr || r == nullptr) return;
    // Checked ahead of the status, so a malformed packet fails the server in whatever state it is.
    if (r->answered && !lwm2m_reply_is_valid(r)) {
        LWM2M_LOG_ERROR(" Bootstrap reply:  recevied invalid packet");
        fail(context, s, now);
        persist_status(s);
        return;
    }
    if (s->status != STATE_BS_INITIATED) return;
    const bool refused = r->answered && (r->code == kForbidden || r->code == kBadRequest);
    // Can only be true with a configured retry time; the built-in series has no end.
    const bool retries_spent = configured_retries() && s->retryTimeout >= cfg().reg_retry_maxtimeout;
    if ((r->answered && !refused) || retries_spent) {
        // A reset carries no response code, so it is kept away from the code check and fails the
        // server.
        if (r->answered && r->type != COAP_TYPE_RST) {
            lwm2m_last_activity_time = now;
            if (r->code == kChanged) {
                s->status = STATE_BS_PENDING;
                LWM2M_LOG_INFO("Received ACK/2.04, Bootstrap pending, waiting for DEL/PUT from BS server...");
            } else {
                fail(context, s, now);
            }
        } else {
            LWM2M_LOG_ERROR(" Bootstrap failed ");
            fail(context, s, now);
        }
    } else {
        LWM2M_LOG_INFO("%s", r->answered ? " Received 403 forbidden reponse for Bootstrap request "
                                         : " Received NUll reponse for Bootstrap request ");
        LWM2M_LOG_INFO(" BOOTSTRAP RETRY SET : BootstrapReply");
        trigger_bs_retry(context, s, now);
    }
    persist_status(s);
}

// Cuts short the wait for a reply, which would otherwise last until the exchange lifetime runs out
// in bootstrap_step.
void bootstrap_socket_failed(lwm2m_context_t *context, lwm2m_server_t *server, uint32_t now) {
    if (context == nullptr || server == nullptr) return;
    lwm2m_under_client_mutex([&] {
        // The request cannot be answered over a socket that failed (the
        // server's port unreachable): asked again after the retry wait.
        if (server->status != STATE_BS_INITIATED) return;
        LWM2M_LOG_INFO(" Bootstrap server unreachable");
        trigger_bs_retry(context, server, now);
    });
}

// Returns the CoAP code of the answer, or 1 when the server's state does not allow commands.
// Checks, object changes and status all happen under one hold of the client mutex.
int bootstrap_handleCommand(lwm2m_context_t *context, lwm2m_uri_t *uri, lwm2m_server_t *server,
                            zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response) {
    if (context == nullptr || uri == nullptr || server == nullptr || request == nullptr || response == nullptr) {
        LWM2M_LOG_ERROR("    Passed  Argument  for bootstrap_handleCommand is NULL");
        return kInternal;
    }
    const zvapi_Coap_Session_Hdl_t session = server->sessionH;
    int rc = 0;
    lwm2m_under_client_mutex([&] {
        rc = check_server_status(server);
        if (rc != 0) return;
        const uint32_t now = lwm2m_gettime();
        context->active_bootstrap_server = server;
        // Stamped before the command is carried out, so one that ends in an error still counts as
        // a sign of life.
        server->bs_activity = now;
        persist_status(server);
        switch (request->code) {
        case kGet: rc = discover(context, uri, session, request, response); break;
        case kPut: rc = write(context, uri, request); break;
        case kDelete: rc = remove(context, uri, server); break;
        default: rc = kBadRequest; break;
        }
        // Only a Write or Delete that succeeded puts the client into STATE_BOOTSTRAPPING; a
        // Discover changes nothing. A server accepted in STATE_DEREGISTERED becomes pending here.
        if (rc == kDeleted || rc == kChanged) {
            psm_op(context, server, 2);
            if (server->status != STATE_BS_PENDING) server->status = STATE_BS_PENDING;
            context->state = STATE_BOOTSTRAPPING;
        }
    });
    return rc;
}

// Clears the objects but keeps the bootstrap server's own Security instance and the Server
// instance with its short id. The result stays 1 when the session belongs to no bootstrap server.
int bootstrap_handleDeleteAll(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session) {
    if (context == nullptr) return kInternal;
    int rc = 1;
    lwm2m_under_client_mutex([&] {
        lwm2m_server_t *bs = utils_findBootstrapServer(context, session);
        if (bs == nullptr) return;
        rc = check_server_status(bs);
        if (rc != 0) return;
        context->active_bootstrap_server = bs;
        bs->bs_activity = lwm2m_gettime();
        persist_status(bs);
        rc = kDeleted;
        for (lwm2m_object_t *o = context->object_list; o != nullptr; o = o->next) {
            if (o->objID == LWM2M_SECURITY_OBJECT_ID) {
                if (rc == kDeleted) rc = delete_security(context, bs);
            } else if (o->objID == LWM2M_SERVER_OBJECT_ID) {
                for (lwm2m_list_t *i = o->instanceList; i != nullptr && rc == kDeleted;) {
                    lwm2m_list_t *next = i->next;
                    int count = 1;
                    lwm2m_data_t *d = lwm2m_data_new(1);
                    int64_t id = -1;
                    if (d != nullptr && o->read_op != nullptr) {
                        // Resource 0 of the Server object is its Short Server ID. If it cannot be
                        // read, id stays -1 and the instance is not recognised as the bootstrap
                        // server's own.
                        d[0].id = 0;
                        if (o->read_op(i->id, &count, &d, o) == kContent) lwm2m_data_decode_int(&d[0], &id);
                    }
                    lwm2m_data_free(count, d);
                    if (id != bs->shortID) rc = delete_instances(o, i->id);
                    i = next;
                }
            } else {
                // Cleared ahead of the delete, so that the context does not go on pointing at ACL
                // instances that are about to go.
                if (o->objID == LWM2M_ACL_OBJECT_ID) context->acl_instance_list = context->acl_first_instance = nullptr;
                const uint8_t r = delete_instances(o, -1);
                // An object that does not allow deletion is passed over rather than making the
                // whole command fail.
                rc = r == kNotAllowed ? kDeleted : r;
            }
        }
        psm_op(context, bs, 2);
        prv_refreshServerList(context);
    });
    return rc;
}

// Returns 2.04 when the bootstrap is complete, 4.06 when no server account came out of it, and 1
// when the session is unknown or its server is not pending.
int bootstrap_handleFinish(lwm2m_context_t *context, zvapi_Coap_Session_Hdl_t session) {
    if (context == nullptr) return kInternal;
    LWM2M_LOG_INFO(" Bootstrap FINISH");
    int rc = 1;
    lwm2m_under_client_mutex([&] {
        lwm2m_server_t *bs = utils_findBootstrapServer(context, session);
        if (bs == nullptr || bs->status != STATE_BS_PENDING) return;
        if (find_object(context, LWM2M_SECURITY_OBJECT_ID) == nullptr)
            LWM2M_LOG_ERROR("[BOOTSTRAP] Security object in state bs finished  list is NULL");
        bs->bs_activity = lwm2m_gettime();
        psm_op(context, bs, 2);
        // Has to come before the test of server_list below, which is meant to judge the accounts
        // as the bootstrap left them.
        prv_refreshServerList(context);
        // Without a server account that can be used (a Security instance
        // and the Server instance of its short server id) the bootstrap
        // is not done: refused, and the bootstrap server may go on.
        if (context->server_list == nullptr) {
            LWM2M_LOG_ERROR("[BOOTSTRAP] Finish refused: no usable server account");
            rc = kNotAcceptable;
            return;
        }
        bs->isBootstrapped = 1;
        lwm2m_server_t *first = context->bootstrap_server_list;
        // Hands the live session to the first record if that one has none. The fields of the old
        // record are cleared so that only one record holds the session and it is not released
        // twice.
        if (first != nullptr && first != bs && first->sessionH == 0) {
            first->sessionH = bs->sessionH;
            first->connection = bs->connection;
            bs->sessionH = 0;
            bs->connection = nullptr;
        }
        if (first != nullptr) {
            first->status = STATE_BS_FINISHED;
            first->isBootstrapped = 1;
            persist_status(first);
        }
        // Wakes the client so that it can act on the finished state without waiting for its
        // timeout to run out.
        lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
        rc = kChanged;
    });
    return rc;
}

}  // extern "C"
