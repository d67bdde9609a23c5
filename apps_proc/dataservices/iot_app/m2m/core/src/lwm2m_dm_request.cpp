// Device-management requests of a registered server: the method, the
// options and the URI decide the operation on the client's objects (or the
// request to the application owning an extensible object), and the answer
// gets its code, format and payload; a CoAP Reset ends its observation.
#include <cstdio>
#include <cstring>

#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_link.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_pktq.h"
#include "lwm2m_registration.h"
#include "lwm2m_server_object.h"
#include "lwm2m_utils.h"

namespace {

// Answers the device-management requests of a server. dm_handleRequest serves the client's own
// objects: it checks the server's registration, marks the server active for the duration of the
// call, and passes the request to get, post, put or a delete, which return the response code and
// fill in the format and payload. dm_handleRequest_ExObj sorts requests by the same rules but
// turns them into a numbered notification for the application that owns the object. A result of 0
// means that the answer comes later. handle_reset ends the observation behind a rejected message.
constexpr uint8_t kNotRegistered = 1;
// CoAP packs the class into the upper three bits and the detail into the lower five, which is how
// the log lines below take a code apart: 0x45 is 2.05, 0x84 is 4.04 and 0x8F is 4.15.
// kNotRegistered is no such code.
constexpr uint8_t kCreated = 0x41, kChanged = 0x44, kContent = 0x45;
constexpr uint8_t kBadRequest = 0x80, kUnauthorized = 0x81, kNotFound = 0x84, kNotAcceptable = 0x86,
                  kUnsupportedFormat = 0x8F, kInternal = 0xA0;
constexpr uint8_t kGet = 1, kPost = 2, kPut = 3, kDelete = 4;
constexpr uint16_t kOptObserve = 6, kOptContentFormat = 12, kOptUriQuery = 15;
constexpr uint16_t kNoFormat = 0xFFFE;
constexpr uint16_t kConnectivityObject = 11;

bool has(const lwm2m_uri_t &u, uint32_t bit) { return (u.flag & bit) != 0; }

// A CoAP content format as the engine's media type; JSON is taken as TLV
// is, every other number is unknown.
uint16_t media_type(uint16_t format) {
    return format == LWM2M_CONTENT_JSON ? uint16_t(LWM2M_CONTENT_JSON) : utils_convertMediaType(format);
}

// The request's Content-Format; kNoFormat when absent or unknown.
uint16_t content_format(const zvapi_Coap_Packet_t &m) {
    return coap_option_present(&m, kOptContentFormat) ? media_type(m.content_format) : kNoFormat;
}

// Tells only whether the option was sent. content_format gives kNoFormat for an absent and for an
// unknown format alike, while a POST has to tell the two apart.
bool has_content_format(const zvapi_Coap_Packet_t &m) { return coap_option_present(&m, kOptContentFormat) != 0; }

// The format a read is answered in: the Accept, else the Content-Format;
// with neither, text for one value and JSON for more.
uint16_t read_format(const zvapi_Coap_Packet_t &m) {
    // Only the first Accept value counts. The text default becomes JSON in lwm2m_data_serialize
    // when there is more than one simple value.
    if (m.accept_count > 0) return media_type(m.accept[0]);
    return has_content_format(m) ? content_format(m) : uint16_t(LWM2M_CONTENT_TEXT);
}

bool single_value(int count, const lwm2m_data_t *values, const lwm2m_uri_t &uri) {
    return count == 1 && values != nullptr && has(uri, LWM2M_URI_HAS_RESOURCE) &&
           values[0].type != LWM2M_TYPE_MULTIPLE_RESOURCE && values[0].type != LWM2M_TYPE_OBJECT &&
           values[0].type != LWM2M_TYPE_OBJECT_INSTANCE;
}

// The context's active server for one request.
class ActiveServer {
public:
    // Names the requesting server to the code that runs during the request. The destructor clears
    // the id on every return path. Both read or write through the pointers, so neither may be
    // null.
    ActiveServer(lwm2m_context_t *c, lwm2m_server_t *s) : c_(c) { c_->active_server_id = s->shortID; }
    ~ActiveServer() { c_->active_server_id = 0; }

private:
    lwm2m_context_t *c_;
};

void set_payload(zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *response, lwm2m_server_t *server,
                 uint16_t format, const uint8_t *buffer, size_t length) {
    (void)request;
    // The Content-Format is set even for an empty value, so the server can tell its type, and only
    // the payload is left out at length 0.
    zvapi_Coap_Set_Header(server->sessionH, response, ZVAPI_COAP_CONTENT_FORMAT, &format, sizeof format);
    if (length > 0) zvapi_Coap_Set_Payload(server->sessionH, response, buffer, uint32_t(length));
}

bool asks_plain(const zvapi_Coap_Packet_t &m) {
    return m.accept_count > 0 && (m.accept[0] == LWM2M_CONTENT_TEXT || m.accept[0] == LWM2M_CONTENT_OPAQUE);
}

bool location_enabled() { return lwm2m_client_app()->cfg_info.enable_location != 0; }

// A read or an Observe registration of the location object waits for a
// fix; the server gets an empty acknowledgement now and the answer later.
uint8_t queue_location(lwm2m_uri_t *uri, lwm2m_server_t *server, zvapi_Coap_Packet_t *request, bool observe,
                       uint16_t format) {
    // The token, the format and the short id are stored with the request, because the later answer
    // has to find its server and match the original token after this request is gone.
    if (lwm2m_location_pending_add(uri, observe ? 1 : 0, request->token, request->token_len, format,
                                   asks_plain(*request) ? 1 : 0, server->shortID) != 0) {
        if (observe)
            LWM2M_LOG_ERROR(" Couldn't allocate memory to queue obs request");
        else
            LWM2M_LOG_ERROR(" Couldn't allocate memory to queue read request\n ");
        return kInternal;
    }
    if (observe)
        LWM2M_LOG_INFO(" result = LWM2M_NO_ERROR");
    else
        LWM2M_LOG_INFO("result = LWM2M_NO_ERROR");
    return 0;
}

// Serves three kinds of GET in this order: Observe, discovery when link format is the one accepted
// type, and a plain read. The first two return from their own blocks.
uint8_t get(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_server_t *server, zvapi_Coap_Packet_t *request,
            zvapi_Coap_Packet_t *response) {
    const bool accept = request->accept_count > 0;
    const bool location = uri->objectId == LWM2M_LOCATION_OBJECT_ID;
    if (coap_option_present(request, kOptObserve)) {
        if (location && !location_enabled()) return kNotFound;
        int count = 0;
        lwm2m_data_t *values = nullptr;
        // The values are read before the observation is set up, so a server that may not read the
        // target, or asks for a missing one, gets that error and no watcher.
        int rc = object_readData(c, uri, &count, &values, server);
        if (rc == kContent) {
            LWM2M_LOG_INFO(" Observation for %d", int(uri->objectId));
            rc = observe_handleRequest(c, uri, server, count, values, request, response);
            LWM2M_LOG_INFO(" Response %u.%02u recieved for observation on", unsigned(rc) >> 5, unsigned(rc) & 31u);
        }
        uint8_t *buffer = nullptr;
        if (rc == kContent) {
            const uint16_t f = read_format(*request);
            if (f == kNoFormat) {
                rc = kNotAcceptable;
            } else {
                lwm2m_media_type mt = lwm2m_media_type(f);
                const int n = lwm2m_data_serialize(uri, count, values, &mt, &buffer);
                if (n <= 0) {
                    // The serializer leaves the format at opaque when the value is not opaque,
                    // which is the server's choice of format and not an internal failure.
                    rc = mt == LWM2M_CONTENT_OPAQUE ? kNotAcceptable : kInternal;
                } else if (location && request->observe == 0) {
                    // Answered with the next fix, the Observe option and
                    // the watcher's counter; a registration that cannot
                    // wait is not kept either.
                    LWM2M_LOG_INFO(" Location observe request \n Queuing observe request");
                    rc = queue_location(uri, server, request, true, f);
                    // When the request could not be queued, the observation just made is taken
                    // back by its session and URI, since no message id is known for it.
                    if (rc != 0) observe_cancel(c, 0xFFFF, server->sessionH, uri);
                    else if (lwm2m_client_app()->cfg_info.per_regstatus_feat) sync_observations_to_persistence(c);
                } else if (accept && asks_plain(*request) && !single_value(count, values, *uri)) {
                    rc = kNotAcceptable;
                } else {
                    set_payload(request, response, server, uint16_t(mt), buffer, size_t(n));
                    if (lwm2m_client_app()->cfg_info.per_regstatus_feat) sync_observations_to_persistence(c);
                }
            }
        }
        // All outcomes end here. The buffer and the values may still be null, which both release
        // calls accept.
        lwm2m_free(buffer);
        lwm2m_data_free(count, values);
        return uint8_t(rc);
    }
    if (request->accept_count == 1 && request->accept[0] == LWM2M_CONTENT_LINK) {
        LWM2M_LOG_INFO(" Discover for %d", int(uri->objectId));
        uint8_t *buffer = nullptr;
        size_t length = 0;
        const int rc = object_discover(c, uri, &buffer, &length, server);
        LWM2M_LOG_INFO(" Response %u.%02u recieved for discover on", unsigned(rc) >> 5, unsigned(rc) & 31u);
        if (rc == kContent) set_payload(request, response, server, LWM2M_CONTENT_LINK, buffer, length);
        lwm2m_free(buffer);
        return uint8_t(rc);
    }
    uint16_t format = read_format(*request);
    if (format == kNoFormat) return kNotAcceptable;
    if (location) {
        if (!location_enabled()) return kNotFound;
        // Permission is checked before queuing, because the server would otherwise get an
        // acknowledgement for a read it may not make.
        if (checkAuthForRead(c, uri) == kUnauthorized) return kUnauthorized;
        LWM2M_LOG_INFO("Queuing read request\n ");
        return queue_location(uri, server, request, false, format);
    }
    uint8_t *buffer = nullptr;
    size_t length = 0;
    int count = 0;
    lwm2m_data_t *values = nullptr;
    // The format is passed by address, so the one that goes into the response is the one
    // object_read leaves there.
    int rc = object_read(c, uri, &format, &buffer, &length, &values, &count, server);
    if (rc == kContent && values == nullptr) LWM2M_LOG_ERROR("Object_read failed ");
    // A server that asked for text or opaque in its Accept is not given another format instead.
    // Without an Accept option the switch to a richer format is allowed.
    if (rc == kContent && accept &&
        (request->accept[0] == LWM2M_CONTENT_TEXT || request->accept[0] == LWM2M_CONTENT_OPAQUE) &&
        !single_value(count, values, *uri))
        rc = kNotAcceptable;
    if (rc == kContent) set_payload(request, response, server, format, buffer, length);
    lwm2m_free(buffer);
    lwm2m_data_free(count, values);
    return uint8_t(rc);
}

// The record of the server a request changed takes the Server object's
// values and the work the change asks of registration (an Update).
void refresh_server_record(lwm2m_context_t *c) {
    // A pending short id of 0 means that no server record needs refreshing.
    const uint16_t changed = lwm2m_server_pending()->short_server_id;
    if (changed != 0) object_UpdateServerList(c, changed);
}

// A write of the request's payload in its Content-Format; a changed value
// is reported to its observers. The last (or only) block of a firmware or
// software package is told to its object through the call's Block1
// bookkeeping.
uint8_t write(lwm2m_context_t *c, lwm2m_uri_t *uri, zvapi_Coap_Packet_t *request, uint8_t kind) {
    const uint16_t format = content_format(*request);
    if (format == kNoFormat) return kUnsupportedFormat;
    // Handed over before the write so that the object's write code finds the block position when
    // it runs.
    lwm2m_request_call_block1(request->block1_num, request->block1_more, request->block1_size,
                              request->block1_offset);
    const int rc = object_write(c, uri, format, request->payload, request->payload_len, kind);
    // The connectivity object may finish a write with 0 instead of 2.04, and its observers are
    // told in that case too.
    if (rc == kChanged || (rc == 0 && uri->objectId == kConnectivityObject)) lwm2m_resource_value_changed(c, uri);
    refresh_server_record(c);
    return uint8_t(rc);
}

// The path and the Content-Format decide what a POST does. With a format, /3/0 is a partial update
// and /3 a create, while /3/0/4 is an execute. Without a format every path is an execute.
uint8_t post(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_server_t *server, zvapi_Coap_Packet_t *request,
             zvapi_Coap_Packet_t *response) {
    const bool cf = has_content_format(*request);
    if (has(*uri, LWM2M_URI_HAS_INSTANCE) || !cf) {
        if (has(*uri, LWM2M_URI_HAS_RESOURCE) || !cf) {
            LWM2M_LOG_INFO(" Execute operation on %d", int(uri->objectId));
            const int rc = object_execute(c, uri, request->payload, request->payload_len);
            LWM2M_LOG_INFO(" Response %u.%2u recieved for execute on", unsigned(rc) >> 5, unsigned(rc) & 31u);
            refresh_server_record(c);
            return uint8_t(rc);
        }
        return write(c, uri, request, LWM2M_WRITE_PARTIAL_UPDATE);
    }
    const uint16_t format = content_format(*request);
    if (format == kNoFormat) return kUnsupportedFormat;
    const int rc = object_create(c, uri, format, request->payload, request->payload_len);
    // A result of 0 from the connectivity object counts as created, as it does for a write. Any
    // other code goes back unchanged and the steps below are skipped.
    if (rc != kCreated && !(rc == 0 && uri->objectId == kConnectivityObject)) return uint8_t(rc);
    // The longest path, "/65535/65535", takes 12 characters and the terminator. It is built after
    // the create, from the instance id that uri holds by then.
    char location[16];
    const int n = std::snprintf(location, sizeof location, "/%d/%d", int(uri->objectId), int(uri->instanceId));
    if (n <= 0 || size_t(n) >= sizeof location ||
        zvapi_Coap_Set_Header(server->sessionH, response, ZVAPI_COAP_LOCATION_PATH, location, uint32_t(n)) !=
            COAP_STATUS_OK)
        return kInternal;
    // With a single server there is no one to separate rights from, so no access-control instance
    // is made. The access-control object itself is left out as well.
    if (lwm2m_server_count(c) > 1 && uri->objectId != LWM2M_ACL_OBJECT_ID) {
        // The creator owns what it made: an access-control instance with
        // full rights for it.
        auto *acl = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_ACL_OBJECT_ID));
        if (acl != nullptr) {
            uint16_t id = 0;
            // Finds the lowest free id, counting on a list in ascending order: with 0, 1 and 3
            // taken the walk stops at 3 and id is 2.
            for (const lwm2m_list_t *i = acl->instanceList; i != nullptr && i->id == id; i = i->next) id++;
            if (acl_create_obj_inst_with_access_right(acl, id, uri->objectId, uri->instanceId, server->shortID, 1,
                                                      LWM2M_ACL_READ | LWM2M_ACL_WRITE | LWM2M_ACL_EXECUTE |
                                                          LWM2M_ACL_DELETE) == nullptr)
                LWM2M_LOG_ERROR("Access control instance for /%d/%d not made", int(uri->objectId),
                                int(uri->instanceId));
            acl_refresh_context_cache(c, acl);
        }
    }
    // The set of instances has changed, so the registration is updated. The create keeps its own
    // result whatever the update returns.
    lwm2m_update_registration(c, 0, 1);
    return uint8_t(rc);
}

uint8_t put(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_server_t *server, zvapi_Coap_Packet_t *request) {
    // A query marks the PUT as a change of observation attributes, and its payload is not written.
    if (coap_option_present(request, kOptUriQuery)) {
        lwm2m_attributes_t attributes{};
        if (prv_readAttributes(request->uri_query, &attributes) != 0) return kBadRequest;
        // checkAuthForRead answers 2.04 when reading is allowed, so any other result refuses the
        // attributes. Without an instance in the path there is no check here.
        if (has(*uri, LWM2M_URI_HAS_INSTANCE) && checkAuthForRead(c, uri) != kChanged) return kUnauthorized;
        return uint8_t(observe_setParameters(c, uri, server, &attributes));
    }
    if (!has(*uri, LWM2M_URI_HAS_INSTANCE) || !has_content_format(*request)) return kBadRequest;
    return write(c, uri, request, LWM2M_WRITE_REPLACE);
}

// A server whose update is still pending counts as registered, so its requests are served in the
// meantime.
bool registered(const lwm2m_server_t *s) {
    return s != nullptr && (s->status == STATE_REGISTERED || s->status == STATE_REG_UPDATE_PENDING);
}

}  // namespace

extern "C" {

int dm_handleRequest(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_server_t *server, zvapi_Coap_Packet_t *request,
                     zvapi_Coap_Packet_t *response) {
    if (c == nullptr || uri == nullptr || request == nullptr || response == nullptr) return kBadRequest;
    // The security object is refused before the registration is looked at, so no server gets at it
    // through this path.
    if (uri->objectId == LWM2M_SECURITY_OBJECT_ID) return kUnauthorized;
    if (!registered(server)) return kNotRegistered;
    // Comes after the registration check, which also rules out a null server that the constructor
    // would dereference.
    ActiveServer active(c, server);
    switch (request->code) {
    case kGet:
        return get(c, uri, server, request, response);
    case kPost:
        return post(c, uri, server, request, response);
    case kPut:
        return put(c, uri, server, request);
    case kDelete: {
        // Only a whole object instance can be deleted, so /3 and /3/0/1 are both bad requests.
        if (!has(*uri, LWM2M_URI_HAS_INSTANCE) || has(*uri, LWM2M_URI_HAS_RESOURCE)) return kBadRequest;
        const int rc = object_delete(c, uri);
        // 0x42 is 2.02, deleted. Only a successful delete changes the set of instances that the
        // registration lists.
        if (rc == 0x42) lwm2m_update_registration(c, 0, 1);
        return uint8_t(rc);
    }
    default:
        return kBadRequest;
    }
}

int dm_handleRequest_ExObj(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_server_t *server,
                           zvapi_Coap_Packet_t *request, zvapi_Coap_Packet_t *) {
    if (c == nullptr || uri == nullptr || request == nullptr) return kBadRequest;
    if (!registered(server)) return kNotRegistered;
    int type = 0;
    bool check = true;
    const bool cf = has_content_format(*request);
    // Declared outside the block below because the notification built after it still points to
    // these attributes.
    lwm2m_attributes_t attributes{};
    bool with_attributes = false;
    {
        ActiveServer active(c, server);
        switch (request->code) {
        case kGet:
            if (coap_option_present(request, kOptObserve)) {
                // An Observe value of 0 asks to start an observation and becomes type 8, any other
                // value becomes type 9.
                type = request->observe != 0 ? 9 : 8;
                LWM2M_LOG_INFO(" Observation operation on %d", int(uri->objectId));
            } else if (request->accept_count == 1 && request->accept[0] == LWM2M_CONTENT_LINK) {
                type = 5;
                check = false;
                LWM2M_LOG_INFO(" Discover operation on %d", int(uri->objectId));
            } else {
                type = 1;
                LWM2M_LOG_INFO(" Read operation on %d", int(uri->objectId));
            }
            break;
        case kPost:
            // Splits a POST as post() does: 6 for an execute, 3 for a partial update and 12 for a
            // create.
            if (has(*uri, LWM2M_URI_HAS_INSTANCE) || !cf)
                type = has(*uri, LWM2M_URI_HAS_RESOURCE) || !cf ? 6 : 3;
            else
                type = 12;
            break;
        case kPut:
            if (coap_option_present(request, kOptUriQuery)) {
                if (prv_readAttributes(request->uri_query, &attributes) != 0) return kBadRequest;
                type = 4;
                check = false;
                with_attributes = true;
            } else if (has(*uri, LWM2M_URI_HAS_INSTANCE) && cf) {
                type = 2;
            } else {
                return kBadRequest;
            }
            break;
        case kDelete:
            if (!has(*uri, LWM2M_URI_HAS_INSTANCE) || has(*uri, LWM2M_URI_HAS_RESOURCE)) return kBadRequest;
            type = 7;
            break;
        default:
            return kBadRequest;
        }
        const int rc = check ? validate_ex_object_permissions(c, uri, type) : 0;
        // A missing right is answered without involving the application. After any other error the
        // application is first told that a message failed, and the error is then returned to the
        // server.
        if (rc == kUnauthorized) return rc;
        if (rc != 0) {
            zvapi_Net_LWM2M_Server_Request_t notice{};
            notice.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
            notice.event = ZVAPI_LWM2M_RX_MSG_FAILED_E;
            notice.obj_mask = uint8_t(uri->flag & 0x0F);
            notice.object_ID = uri->objectId;
            lwm2m_client_application_notification(&notice);
            return rc;
        }
        // Writes and executes refresh the changed server's record here, still within the scope of
        // the active server. That scope ends before the request is handed to the application.
        if (type == 2 || type == 3 || type == 6) refresh_server_record(c);
    }
    // The owning application answers later, with the request's token and
    // the server's short id after it.
    zvapi_Net_LWM2M_Server_Request_t r{};
    r.msg_type = uint8_t(type);
    r.obj_mask = uint8_t(uri->flag & 0x0F);
    r.object_ID = uri->objectId;
    r.instance_ID = uri->instanceId;
    r.resource_ID = uri->resourceId;
    r.resource_instance_ID = uri->resourceInstanceId;
    lwm2m_app::set_token(r, request->token, request->token_len, server->shortID);
    r.msg_id = request->msg_id;
    // For a GET this is the first Accept value as the server sent it, not converted to a media
    // type. Otherwise it is the Content-Format, and 0xFFFF stands for none.
    r.content_type = request->code == kGet && request->accept_count > 0 ? request->accept[0]
                                                                         : (cf ? request->content_format : 0xFFFF);
    // The payload stays in the request and the attributes on this stack frame, so these pointers
    // hold only until this function returns.
    r.payload = request->payload;
    r.payload_len = request->payload_len;
    r.attributes = with_attributes ? &attributes : nullptr;
    // Without the interface open no application owns the object.
    const int rc = lwm2m_app::state().initialised ? lwm2m_client_application_notification(&r) : ZVAPI_ERR_NO_ENTRY;
    // 0 means that the application took the request and will answer it. If no application owns the
    // object the server gets "not found", and any other failure becomes an internal error.
    if (rc == 0) return 0;
    LWM2M_LOG_INFO("Request type %d on object %d not taken by an application (%d)", type, int(uri->objectId), rc);
    return rc == ZVAPI_ERR_NO_ENTRY ? kNotFound : kInternal;
}

void handle_reset(lwm2m_context_t *c, zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message) {
    LWM2M_LOG_INFO("COAP:LWM2M_LOG: Handling the RST message in application ");
    if (c == nullptr || message == nullptr) return;
    zvapi_Net_LWM2M_Server_Request_t notice{};
    // A Reset carries the id of the message it rejects. That id lets both the application and
    // observe_cancel find the observation, so no URI is needed.
    notice.msg_type = ZVAPI_LWM2M_CANCEL_OBSERVE_REQ;
    notice.msg_id = message->msg_id;
    lwm2m_client_application_notification(&notice);
    observe_cancel(c, message->msg_id, session, nullptr);
}

}  // extern "C"
