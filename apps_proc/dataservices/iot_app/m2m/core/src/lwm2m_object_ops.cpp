// Operations on the client's objects as servers and bootstrap ask them:
// the object and instance found, the access-control lists of object 2
// applied while several servers are configured, the object's operation
// called and its values decoded from or encoded into the asked format.
#include <cstring>

#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_utils.h"

namespace {

// Response codes pack a class in the upper three bits and a detail in the lower five: 0x42 is
// 2.02, because 0x42 >> 5 is 2 and 0x42 & 31 is 2, and 0x84 is 4.04 in the same way. The object
// operations answer with the same codes, so their results are passed on and compared without
// conversion.
constexpr uint8_t kDeleted = 0x42, kChanged = 0x44, kContent = 0x45;
constexpr uint8_t kBadRequest = 0x80, kUnauthorized = 0x81, kNotFound = 0x84, kNotAllowed = 0x85,
                  kNotAcceptable = 0x86, kInternal = 0xA0;
// 65535 is kept out of use as an instance id: object_create and object_createInstance refuse it.
// As the owner of an access-control instance the same value marks a rule for the object as a
// whole, which get_acc_cl_object looks for.
constexpr uint16_t kNoInstance = 0xFFFF;
constexpr uint16_t kAllInstances = 255;
constexpr uint16_t kLocationAclFree = 10255;   // readable by every server, as object 2 is

lwm2m_request_call_t g_call{kAllInstances, 0, 0, 0, 0, 0, nullptr};

// The call record while one operation runs; back to its rest after.
class CallScope {
public:
    // The Block1 fields are left as they are, so whoever needs them fills them in separately. The
    // destructor restores the rest values and not the earlier ones, so after a nested scope ends
    // the outer operation's record is cleared as well.
    CallScope(uint16_t resource_instance, uint8_t method, lwm2m_server_t *server) {
        g_call.resource_instance_id = resource_instance;
        g_call.method = method;
        g_call.server = server;
    }
    ~CallScope() { g_call = lwm2m_request_call_t{kAllInstances, 0, 0, 0, 0, 0, nullptr}; }
};

bool has(const lwm2m_uri_t &u, uint32_t bit) { return (u.flag & bit) != 0; }

uint16_t resource_instance(const lwm2m_uri_t &u) {
    return has(u, LWM2M_URI_HAS_RES_INSTANCE) ? u.resourceInstanceId : kAllInstances;
}

lwm2m_object_t *find_object(lwm2m_context_t *c, uint16_t id) {
    return reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, id));
}

bool has_instance(const lwm2m_object_t *o, uint16_t id) { return LWM2M_LIST_FIND(o->instanceList, id) != nullptr; }

lwm2m_server_t *active_server(lwm2m_context_t *c) {
    if (c->active_server_id == 0) return nullptr;
    return reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c->server_list, c->active_server_id));
}

// Access control applies while several servers are configured and a
// request's server is being served.
bool acl_applies(lwm2m_context_t *c) { return lwm2m_server_count(c) > 1 && c->active_server_id != 0; }

// The bootstrap account's own writes of Security and Server instances.
bool exempt(lwm2m_context_t *c, uint16_t object_id) {
    // Both parts are needed: the served account is the one whose Security instance id is 0, and
    // the object is Security or Server. The same account writing another object goes through the
    // ordinary checks.
    const lwm2m_server_t *s = active_server(c);
    return s != nullptr && s->secObjInstID == 0 &&
           (object_id == LWM2M_SECURITY_OBJECT_ID || object_id == LWM2M_SERVER_OBJECT_ID);
}

// The rule for one governed instance: true when the active server may.
bool acl_allows(lwm2m_context_t *c, lwm2m_acl_instance_t *inst, uint16_t bit) {
    if (inst == nullptr) {
        LWM2M_LOG_INFO("ACL instance for this object instance is not found, hence allowing operation with full "
                       "permission");
        return true;
    }
    const lwm2m_acl_entry_t *e = get_acc_cl_resourceinst(c, inst);
    const bool owner = inst->owner == c->active_server_id;
    // Without an entry for the server and without a default one, the owner alone has access, and
    // has it in full.
    if (e == nullptr) return owner;
    if ((e->rights & bit) != 0) return true;
    // Ownership still counts when the default entry was used, but an entry for the server itself
    // is final. With owner 1 and server 1 asking to write, a default entry that grants read leads
    // to true, while an entry for server 1 that grants read leads to false.
    return e->short_server_id == 0 && owner;
}

bool instance_allows(lwm2m_context_t *c, uint16_t object_id, uint16_t instance_id, uint16_t bit) {
    lwm2m_uri_t u{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, object_id, instance_id, 0, 0};
    return acl_allows(c, get_acc_cl_objectinst(c, &u), bit);
}

void log_path(const char *what, const lwm2m_uri_t *uri) {
    uint8_t text[LWM2M_LINK_MAX_URI + 1] = {};
    uint8_t depth = 0;
    const int n = uri_toString(uri, text, sizeof text - 1, &depth);
    LWM2M_LOG_INFO("%s %s", what, n > 0 ? reinterpret_cast<char *>(text) : "/");
}

void log_response(const char *what, int rc, const lwm2m_uri_t *uri) {
    LWM2M_LOG_INFO(" Sending Response %u.%2u for %s on", unsigned(rc) >> 5, unsigned(rc) & 31u, what);
    log_path("", uri);
}

// One instance read through the object's operation with the request's
// resource instance.
uint8_t read_instance(lwm2m_object_t *o, uint16_t iid, int *count, lwm2m_data_t **values, uint16_t riid,
                      lwm2m_server_t *server) {
    CallScope call(riid, 0, server);
    return o->read_op(iid, count, values, o);
}

// The lowest instance id the object does not use; 65535 when none is free.
uint16_t lowest_free(const lwm2m_object_t *o) {
    // Relies on the instance list being sorted by id: with instances 0, 1 and 3 the walk stops at
    // 3 while id is 2, and 2 is returned. An empty list gives 0.
    uint16_t id = 0;
    for (const lwm2m_list_t *i = o->instanceList; i != nullptr && i->id == id; i = i->next) id++;
    return id;
}

// Values of a payload; 0 and no records when it decodes to nothing.
int parse(const lwm2m_uri_t *uri, uint16_t format, const uint8_t *payload, size_t length, lwm2m_data_t **out) {
    *out = nullptr;
    if (payload == nullptr || length == 0) return 0;
    return lwm2m_data_parse(uri, payload, length, lwm2m_media_type(format), out);
}

// Observations below the URI go, and the applications hear of it.
void after_delete(lwm2m_context_t *c, uint16_t object_id, uint16_t instance_id) {
    // The URI stops at the instance level, so observe_delete drops observations of the instance
    // and of its resources but leaves one on the object as a whole, which may still have other
    // instances.
    lwm2m_uri_t u{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, object_id, instance_id, 0, 0};
    observe_delete(c, &u);
    LWM2M_LOG_INFO("Delete on %d / %d", int(object_id), int(instance_id));
}

// A server's delete of a standard object's instance is told to the
// application that owns instances of the object (none: nothing).
void tell_owner_of_delete(uint16_t object_id, uint16_t instance_id) {
    if (!lwm2m_app::state().initialised || !lwm2m_app::standard_object(object_id)) return;
    zvapi_Net_LWM2M_Server_Request_t r{};
    r.msg_type = ZVAPI_LWM2M_DELETE_REQ;
    r.obj_mask = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
    r.object_ID = object_id;
    r.instance_ID = instance_id;
    lwm2m_client_application_notification(&r);
}

uint8_t delete_acl_instance(lwm2m_context_t *c, lwm2m_acl_instance_t *acl) {
    lwm2m_object_t *o = find_object(c, LWM2M_ACL_OBJECT_ID);
    if (o == nullptr || o->delete_op == nullptr || acl == nullptr) return kNotFound;
    // The id is copied first because acl may no longer exist once the delete operation has run.
    const uint16_t id = acl->id;
    CallScope call(kAllInstances, 0, nullptr);
    const uint8_t rc = o->delete_op(id, o);
    if (rc == kDeleted) after_delete(c, LWM2M_ACL_OBJECT_ID, id);
    return rc;
}

// Checks two pointers at a time; a caller with a single pointer passes it twice, as
// object_createInstance does. A true result has already been logged, so the caller just returns
// its error code.
bool null_args(const void *a, const void *b) {
    if (a != nullptr && b != nullptr) return false;
    LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", "object operation", __FILE__);
    return true;
}

}  // namespace

extern "C" {

// Hands out the live record, not a copy: its values hold while an object operation is running, and
// afterwards the pointer shows the rest values.
const lwm2m_request_call_t *lwm2m_request_call(void) { return &g_call; }

// To be called before object_write, which takes these four values over and puts them into the
// record for the write operation. They serve a single write, since object_write clears the record
// once it is past its argument check.
void lwm2m_request_call_block1(uint32_t num, uint8_t more, uint16_t size, uint32_t offset) {
    g_call.block1_num = num;
    g_call.block1_more = more;
    g_call.block1_size = size;
    g_call.block1_offset = offset;
}

// Finds the access-control instance that governs one object instance. Null covers both a URI
// without an instance and an instance no rule was made for; acl_allows reads null as permission,
// so a caller must make sure beforehand that the URI names an instance.
lwm2m_acl_instance_t *get_acc_cl_objectinst(lwm2m_context_t *c, const lwm2m_uri_t *uri) {
    if (c == nullptr || uri == nullptr || !has(*uri, LWM2M_URI_HAS_INSTANCE)) return nullptr;
    for (lwm2m_acl_instance_t *i = c->acl_first_instance; i != nullptr; i = i->next)
        if (i->object_id == uri->objectId && i->instance_id == uri->instanceId) return i;
    return nullptr;
}

// Finds the rule for the object as a whole, used for Create, where no instance exists yet to carry
// a rule. It is recognised by the owner value 65535.
lwm2m_acl_instance_t *get_acc_cl_object(lwm2m_context_t *c, const lwm2m_uri_t *uri) {
    if (c == nullptr || uri == nullptr) return nullptr;
    for (lwm2m_acl_instance_t *i = c->acl_instance_list; i != nullptr; i = i->next)
        if (i->object_id == uri->objectId && i->owner == kNoInstance) return i;
    return nullptr;
}

lwm2m_acl_entry_t *get_acc_cl_resourceinst(lwm2m_context_t *c, lwm2m_acl_instance_t *inst) {
    if (c == nullptr || inst == nullptr) return nullptr;
    for (lwm2m_acl_entry_t *e = inst->entries; e != nullptr; e = e->next)
        if (e->short_server_id == c->active_server_id) return e;
    // The default entry, short id 0, is looked for in first place alone, so the list has to be
    // kept with the lowest id in front. An empty list gives null.
    return inst->entries != nullptr && inst->entries->short_server_id == 0 ? inst->entries : nullptr;
}

// Decides whether the active server may read a URI and answers with a code: 2.04 means allowed,
// not that anything was changed, and 4.01 means refused. Null arguments give 4.00.
int checkAuthForRead(lwm2m_context_t *c, const lwm2m_uri_t *uri) {
    if (null_args(c, uri)) return kBadRequest;
    if (!acl_applies(c) || uri->objectId == LWM2M_ACL_OBJECT_ID || uri->objectId == kLocationAclFree) return kChanged;
    if (has(*uri, LWM2M_URI_HAS_INSTANCE))
        return instance_allows(c, uri->objectId, uri->instanceId, LWM2M_ACL_READ) ? kChanged : kUnauthorized;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kChanged;
    // One unreadable instance refuses the whole object. object_readData is milder: with instances
    // 0 and 1 and read access to 0 alone, this loop answers 4.01 while object_readData returns
    // instance 0.
    for (const lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next)
        if (!instance_allows(c, uri->objectId, i->id, LWM2M_ACL_READ)) return kUnauthorized;
    return kChanged;
}

// Checks an operation, given by its number, against the access rules. The return convention
// differs from checkAuthForRead: 0 is permission, and other values are response codes.
int validate_ex_object_permissions(lwm2m_context_t *c, const lwm2m_uri_t *uri, int type) {
    if (null_args(c, uri)) return kBadRequest;
    uint16_t bit = 0;
    switch (type) {
    case 1: case 8: case 9: bit = LWM2M_ACL_READ; break;
    case 2: case 3: bit = LWM2M_ACL_WRITE; break;
    case 6: bit = LWM2M_ACL_EXECUTE; break;
    case 7: bit = LWM2M_ACL_DELETE; break;
    case 12: bit = LWM2M_ACL_CREATE; break;
    default: return kBadRequest;
    }
    if (lwm2m_server_count(c) <= 1) return 0;
    if (type == 12) {
        lwm2m_acl_instance_t *obj = get_acc_cl_object(c, uri);
        if (obj == nullptr) return 0;
        const lwm2m_acl_entry_t *e = get_acc_cl_resourceinst(c, obj);
        // Create needs an entry for the server itself. Neither the default entry nor ownership
        // helps: with a default entry that grants create and none for server 2, server 2 gets
        // 4.01.
        return e != nullptr && e->short_server_id != 0 && (e->rights & bit) != 0 ? 0 : kUnauthorized;
    }
    lwm2m_acl_instance_t *inst = get_acc_cl_objectinst(c, uri);
    if (inst == nullptr) {
        LWM2M_LOG_INFO("Object instance[%d] ACL not found, allowing operation with full permission",
                       int(uri->instanceId));
        return 0;
    }
    return acl_allows(c, inst, bit) ? 0 : kUnauthorized;
}

// Reads a resource, an instance or an object into records. On 2.05 the caller owns *values and
// frees it with lwm2m_data_free; on other codes it is left null with a count of 0, so there is
// nothing to free.
int object_readData(lwm2m_context_t *c, lwm2m_uri_t *uri, int *count, lwm2m_data_t **values,
                    lwm2m_server_t *server) {
    if (null_args(c, uri) || null_args(count, values)) return kBadRequest;
    *count = 0;
    *values = nullptr;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->read_op == nullptr) return kNotAllowed;
    if (o->instanceList == nullptr) return kNotFound;
    if (has(*uri, LWM2M_URI_HAS_INSTANCE)) {
        if (!has_instance(o, uri->instanceId)) return kNotFound;
        if (acl_applies(c) && uri->objectId != LWM2M_ACL_OBJECT_ID && uri->objectId != kLocationAclFree &&
            !instance_allows(c, uri->objectId, uri->instanceId, LWM2M_ACL_READ))
            return kUnauthorized;
        // A count of 1 with the id filled in asks the operation for that resource; a count of 0
        // and a null array ask it for the instance's resources, and it allocates the records.
        if (has(*uri, LWM2M_URI_HAS_RESOURCE)) {
            *values = lwm2m_data_new(1);
            if (*values == nullptr) return kInternal;
            (*values)[0].id = uri->resourceId;
            *count = 1;
        }
        const uint8_t rc = read_instance(o, uri->instanceId, count, values, resource_instance(*uri), server);
        if (rc != kContent) {
            lwm2m_data_free(*count, *values);
            *count = 0;
            *values = nullptr;
        }
        return rc;
    }
    // The whole object: the instances this server may read, in list order.
    const bool check = acl_applies(c) && uri->objectId != LWM2M_ACL_OBJECT_ID && uri->objectId != kLocationAclFree;
    // The readable instances are counted first so that the array has exactly one slot for each;
    // the second pass applies the same test and therefore stays within it.
    int readable = 0;
    for (const lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next)
        if (!check || instance_allows(c, uri->objectId, i->id, LWM2M_ACL_READ)) readable++;
    if (readable == 0) return kUnauthorized;
    lwm2m_data_t *array = lwm2m_data_new(readable);
    if (array == nullptr) return kInternal;
    int n = 0;
    uint8_t rc = kContent;
    for (const lwm2m_list_t *i = o->instanceList; i != nullptr && rc == kContent; i = i->next) {
        if (check && !instance_allows(c, uri->objectId, i->id, LWM2M_ACL_READ)) continue;
        lwm2m_data_t &d = array[n++];
        d.type = LWM2M_TYPE_OBJECT_INSTANCE;
        d.id = i->id;
        int children = 0;
        lwm2m_data_t *records = nullptr;
        rc = read_instance(o, i->id, &children, &records, kAllInstances, server);
        // Records are attached on success alone. After a failure they are freed right below, and
        // the empty children keep the later release of the array from freeing them again.
        d.value.children.count = rc == kContent ? uint32_t(children) : 0;
        d.value.children.array = rc == kContent ? records : nullptr;
        if (rc != kContent) lwm2m_data_free(children, records);
    }
    if (rc != kContent) {
        lwm2m_data_free(readable, array);
        return rc;
    }
    *count = readable;
    *values = array;
    return kContent;
}

// Reads through object_readData and encodes the result into a buffer the caller takes over. When
// values and count are both given, the decoded records go to the caller too, who must free them
// even if encoding failed; otherwise they are freed here.
int object_read(lwm2m_context_t *c, lwm2m_uri_t *uri, uint16_t *format, uint8_t **buffer, size_t *length,
                lwm2m_data_t **values, int *count, lwm2m_server_t *server) {
    if (null_args(c, uri) || null_args(format, buffer) || length == nullptr) return kBadRequest;
    *buffer = nullptr;
    *length = 0;
    log_path("  Read operation on", uri);
    int n = 0;
    lwm2m_data_t *records = nullptr;
    int rc = object_readData(c, uri, &n, &records, server);
    if (rc == kContent) {
        lwm2m_media_type f = lwm2m_media_type(*format);
        const int size = lwm2m_data_serialize(uri, n, records, &f, buffer);
        *format = uint16_t(f);
        // An encoded size of 0 is accepted in one case: a single string resource of length 0 read
        // as text, which is answered with 2.05 and an empty body. Opaque data that yields nothing
        // is 4.06, and the remaining cases are 4.00.
        if (size > 0) {
            *length = size_t(size);
        } else if (*format == LWM2M_CONTENT_OPAQUE) {
            rc = kNotAcceptable;
        } else if (!(*format == LWM2M_CONTENT_TEXT && n == 1 && records[0].type == LWM2M_TYPE_STRING &&
                     records[0].value.buffer.length == 0)) {
            rc = kBadRequest;
        }
    }
    if (values != nullptr && count != nullptr) {
        *values = records;
        *count = n;
    } else {
        lwm2m_data_free(n, records);
    }
    log_response("read", rc, uri);
    return rc;
}

// Applies a server's write to one existing instance: access first, then the object and instance,
// then the payload. kind reaches the object through the call record's method field, not as an
// argument of write_op.
int object_write(lwm2m_context_t *c, lwm2m_uri_t *uri, uint16_t format, const uint8_t *payload, size_t length,
                 uint8_t kind) {
    if (null_args(c, uri)) return kBadRequest;
    log_path("  Write operation on", uri);
    int rc = kChanged;
    if (!exempt(c, uri->objectId)) {
        if (uri->objectId == LWM2M_ACL_OBJECT_ID) {
            // Object 2 is written by bootstrap or by an instance's owner.
            const bool bootstrapping = c->state == STATE_BOOTSTRAP_REQUIRED || c->state == STATE_BOOTSTRAPPING;
            lwm2m_object_t *acl = find_object(c, LWM2M_ACL_OBJECT_ID);
            const auto *inst = acl == nullptr || !has(*uri, LWM2M_URI_HAS_INSTANCE)
                                   ? nullptr
                                   : reinterpret_cast<const lwm2m_acl_instance_t *>(
                                         LWM2M_LIST_FIND(acl->instanceList, uri->instanceId));
            if (inst == nullptr) rc = kNotFound;
            else if (!bootstrapping && inst->owner != c->active_server_id) rc = kUnauthorized;
        } else if (acl_applies(c) && has(*uri, LWM2M_URI_HAS_INSTANCE) &&
                   !instance_allows(c, uri->objectId, uri->instanceId, LWM2M_ACL_WRITE)) {
            rc = kUnauthorized;
        }
    }
    const lwm2m_request_call_t block = g_call;   // the dispatcher's Block1 bookkeeping
    // Cleared before the checks so that Block1 values of a refused write cannot reach the next
    // operation; the saved copy is put back below once the write really goes ahead.
    g_call = lwm2m_request_call_t{kAllInstances, 0, 0, 0, 0, 0, nullptr};
    // From here rc works as a gate: a step runs while it is still 2.04, so the first failure is
    // the one reported, and each outcome reaches the log line at the end.
    lwm2m_object_t *o = rc == kChanged ? find_object(c, uri->objectId) : nullptr;
    if (rc == kChanged && o == nullptr) rc = kNotFound;
    if (rc == kChanged && o->write_op == nullptr) rc = kNotAllowed;
    if (rc == kChanged && !has(*uri, LWM2M_URI_HAS_INSTANCE)) rc = kNotAllowed;
    if (rc == kChanged && !has_instance(o, uri->instanceId)) rc = kNotFound;
    if (rc == kChanged) {
        lwm2m_data_t *records = nullptr;
        const int n = parse(uri, format, payload, length, &records);
        if (n <= 0) {
            rc = kBadRequest;
        } else {
            CallScope call(resource_instance(*uri), kind, active_server(c));
            g_call.block1_more = block.block1_more;
            g_call.block1_num = block.block1_num;
            g_call.block1_size = block.block1_size;
            g_call.block1_offset = block.block1_offset;
            rc = o->write_op(uri->instanceId, n, records, o);
        }
        // The records are released whatever write_op answered, so the operation must copy what it
        // wants to keep.
        lwm2m_data_free(n, records);
    }
    log_response("write", rc, uri);
    return rc;
}

// Runs an executable resource, with the arguments handed to the object undecoded. The access rule
// is checked before the object is looked up, so a server refused by a rule gets 4.01 even if the
// instance is missing.
int object_execute(lwm2m_context_t *c, lwm2m_uri_t *uri, const uint8_t *buffer, size_t length) {
    if (null_args(c, uri)) return kBadRequest;
    if (acl_applies(c) && has(*uri, LWM2M_URI_HAS_INSTANCE) &&
        !instance_allows(c, uri->objectId, uri->instanceId, LWM2M_ACL_EXECUTE))
        return kUnauthorized;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->execute_op == nullptr || !has(*uri, LWM2M_URI_HAS_INSTANCE)) return kNotAllowed;
    if (!has_instance(o, uri->instanceId)) return kNotFound;
    if (!has(*uri, LWM2M_URI_HAS_RESOURCE)) return kNotAllowed;
    CallScope call(kAllInstances, 0, active_server(c));
    return o->execute_op(uri->instanceId, uri->resourceId, const_cast<uint8_t *>(buffer), int(length), o);
}

// Creates an instance from a payload that is either one instance record with its id or a plain
// list of resources. uri receives the id used, even when the create operation then fails, so the
// caller must look at the code first.
int object_create(lwm2m_context_t *c, lwm2m_uri_t *uri, uint16_t format, const uint8_t *payload, size_t length) {
    if (null_args(c, uri)) return kBadRequest;
    LWM2M_LOG_INFO("Create operation on %d", int(uri->objectId));
    if (payload == nullptr || length == 0) return kBadRequest;
    if (!exempt(c, uri->objectId) && lwm2m_server_count(c) > 1 && uri->objectId != LWM2M_ACL_OBJECT_ID) {
        lwm2m_acl_instance_t *obj = get_acc_cl_object(c, uri);
        if (obj != nullptr) {
            const lwm2m_acl_entry_t *e = get_acc_cl_resourceinst(c, obj);
            if (e == nullptr || e->short_server_id == 0 || (e->rights & LWM2M_ACL_CREATE) == 0) {
                LWM2M_LOG_ERROR("No ACL instance or not support Create");
                return kUnauthorized;
            }
        } else {
            LWM2M_LOG_INFO("Access Control Object Instance on Object is not found, hence allowing operation with "
                           "full permission.");
        }
    }
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->create_op == nullptr) return kNotAllowed;
    lwm2m_data_t *records = nullptr;
    const int n = parse(uri, format, payload, length, &records);
    if (n <= 0) return kBadRequest;
    int rc;
    CallScope call(kAllInstances, 0, active_server(c));
    if (records[0].type == LWM2M_TYPE_OBJECT) {
        rc = kBadRequest;
    } else if (records[0].type == LWM2M_TYPE_OBJECT_INSTANCE) {
        if (n != 1 || records[0].id == kNoInstance || has_instance(o, records[0].id)) {
            rc = kBadRequest;
        } else {
            rc = o->create_op(records[0].id, int(records[0].value.children.count), records[0].value.children.array, o);
            uri->instanceId = records[0].id;
            uri->flag |= LWM2M_URI_HAS_INSTANCE;
        }
    } else {
        const lwm2m_server_t *s = active_server(c);
        // The account with Security instance 0 may choose the id through the URI for these
        // objects, as long as it is free. Otherwise the lowest free id is taken: with 0 and 2 in
        // use, a request for /3 creates 1.
        const bool own_id = s != nullptr && s->secObjInstID == 0 &&
                            (uri->objectId == LWM2M_SECURITY_OBJECT_ID || uri->objectId == LWM2M_SERVER_OBJECT_ID ||
                             uri->objectId == 11) &&
                            has(*uri, LWM2M_URI_HAS_INSTANCE) && !has_instance(o, uri->instanceId);
        const uint16_t id = own_id ? uri->instanceId : lowest_free(o);
        if (id == kNoInstance) {
            rc = kBadRequest;
        } else {
            uri->instanceId = id;
            uri->flag |= LWM2M_URI_HAS_INSTANCE;
            rc = o->create_op(id, n, records, o);
        }
    }
    lwm2m_data_free(n, records);
    return rc;
}

// Deletes one instance or, when the URI stops at the object, its instances one after another.
// Deleting a single instance also removes its observations and, where the active server owned its
// access rule, that rule. An object that is already empty answers 2.02.
int object_delete(lwm2m_context_t *c, lwm2m_uri_t *uri) {
    if (null_args(c, uri)) return kBadRequest;
    log_path("Delete operation on", uri);
    lwm2m_acl_instance_t *remembered = nullptr;
    const bool with_instance = has(*uri, LWM2M_URI_HAS_INSTANCE);
    if (uri->objectId == LWM2M_ACL_OBJECT_ID && with_instance) {
        lwm2m_acl_instance_t *inst = nullptr;
        for (lwm2m_acl_instance_t *i = c->acl_first_instance; i != nullptr && inst == nullptr; i = i->next)
            if (i->id == uri->instanceId) inst = i;
        if (inst == nullptr) return kNotFound;
        if (c->active_server_id != 0 && inst->owner != c->active_server_id) return kUnauthorized;
        if (inst == c->acl_first_instance) c->acl_first_instance = inst->next;
    } else if (!exempt(c, uri->objectId) && uri->objectId != LWM2M_ACL_OBJECT_ID && with_instance) {
        if (acl_applies(c) && !instance_allows(c, uri->objectId, uri->instanceId, LWM2M_ACL_DELETE))
            return kUnauthorized;
        lwm2m_acl_instance_t *acl = get_acc_cl_objectinst(c, uri);
        // The rule is noted before the delete but removed after it, so that a failed delete leaves
        // the instance still governed.
        if (acl != nullptr && acl->owner == c->active_server_id) remembered = acl;
    }
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->delete_op == nullptr) return kNotAllowed;
    CallScope call(kAllInstances, 0, active_server(c));
    if (with_instance) {
        const uint8_t rc = o->delete_op(uri->instanceId, o);
        if (rc == kDeleted) {
            after_delete(c, uri->objectId, uri->instanceId);
            if (remembered != nullptr) delete_acl_instance(c, remembered);
            if (c->active_server_id != 0) tell_owner_of_delete(uri->objectId, uri->instanceId);
        }
        return rc;
    }
    uint8_t rc = kDeleted;
    // Takes the head of the list again after each delete, because the removed node cannot be
    // stepped from. The loop relies on a successful delete_op unlinking the instance; one that
    // reported 2.02 without doing so would keep it running for ever.
    while (rc == kDeleted && o->instanceList != nullptr) {
        const uint16_t id = o->instanceList->id;
        rc = o->delete_op(id, o);
        if (rc == kDeleted) after_delete(c, uri->objectId, id);
    }
    return rc;
}

// Describes an object, instance or resource as links. On 2.05 the caller owns *buffer; on failure
// it is null and *length is 0.
int object_discover(lwm2m_context_t *c, lwm2m_uri_t *uri, uint8_t **buffer, size_t *length, lwm2m_server_t *server) {
    if (null_args(c, uri) || null_args(buffer, length)) return kBadRequest;
    *buffer = nullptr;
    *length = 0;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->discover_op == nullptr) return kNotAllowed;
    if (o->instanceList == nullptr && !has(*uri, LWM2M_URI_HAS_INSTANCE)) {
        const int n = lwm2m_object_discover_serialize(c, uri, buffer);
        if (n <= 0) {
            lwm2m_free(*buffer);
            *buffer = nullptr;
            return kInternal;
        }
        *length = size_t(n);
        return kContent;
    }
    int count = 0;
    lwm2m_data_t *records = nullptr;
    uint8_t rc = kContent;
    CallScope call(kAllInstances, 0, server);
    if (has(*uri, LWM2M_URI_HAS_INSTANCE)) {
        if (!has_instance(o, uri->instanceId)) return kNotFound;
        if (has(*uri, LWM2M_URI_HAS_RESOURCE)) {
            records = lwm2m_data_new(1);
            if (records == nullptr) return kInternal;
            records[0].id = uri->resourceId;
            count = 1;
        }
        rc = o->discover_op(uri->instanceId, &count, &records, o);
    } else {
        count = int(LWM2M_LIST_COUNT(o->instanceList));
        records = lwm2m_data_new(count);
        if (records == nullptr) return kInternal;
        int k = 0;
        for (const lwm2m_list_t *i = o->instanceList; i != nullptr && rc == kContent; i = i->next, k++) {
            records[k].type = LWM2M_TYPE_OBJECT_INSTANCE;
            records[k].id = i->id;
            int n = 0;
            lwm2m_data_t *children = nullptr;
            rc = o->discover_op(i->id, &n, &children, o);
            records[k].value.children.count = rc == kContent ? uint32_t(n) : 0;
            records[k].value.children.array = rc == kContent ? children : nullptr;
            if (rc != kContent) lwm2m_data_free(n, children);
        }
    }
    if (rc == kContent) {
        const int n = lwm2m_discover_serialize(c, uri, count, records, buffer);
        if (n <= 0) {
            lwm2m_free(*buffer);
            *buffer = nullptr;
            rc = kInternal;
        } else {
            *length = size_t(n);
        }
    }
    lwm2m_data_free(count, records);
    return rc;
}

// Finds out whether a resource can be read by actually reading it and throwing the value away. For
// an object or an instance the presence of read_op and of the instance is enough.
int object_checkReadable(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_attributes_t *) {
    if (null_args(c, uri)) return kBadRequest;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->read_op == nullptr) return kNotAllowed;
    if (!has(*uri, LWM2M_URI_HAS_INSTANCE)) return kContent;
    if (!has_instance(o, uri->instanceId)) return kNotFound;
    if (!has(*uri, LWM2M_URI_HAS_RESOURCE)) return kContent;
    int count = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    if (d == nullptr) return kInternal;
    d[0].id = uri->resourceId;
    const uint8_t rc = read_instance(o, uri->instanceId, &count, &d, kAllInstances, nullptr);
    lwm2m_data_free(count, d);
    return rc;
}

// Reads the resource once and looks at its type: a value that is neither integer nor float gives
// 4.05, as does a URI that names no resource.
int object_checkNumeric(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_attributes_t *) {
    if (null_args(c, uri)) return kBadRequest;
    if (!has(*uri, LWM2M_URI_HAS_RESOURCE)) return kNotAllowed;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->read_op == nullptr) return kNotAllowed;
    int count = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    if (d == nullptr) return kInternal;
    d[0].id = uri->resourceId;
    uint8_t rc = read_instance(o, uri->instanceId, &count, &d, kAllInstances, nullptr);
    if (rc == kContent && d[0].type != LWM2M_TYPE_INTEGER && d[0].type != LWM2M_TYPE_FLOAT) rc = kNotAllowed;
    lwm2m_data_free(count, d);
    return rc;
}

// Deletes for bootstrap, with no access rules applied. Removing a Security instance also removes
// the Server instance with the same Short Server ID, so that it is not left behind without its
// account.
int object_delete_bootstrap(lwm2m_context_t *c, lwm2m_uri_t *uri) {
    if (null_args(c, uri)) return kBadRequest;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->delete_op == nullptr) return kNotAllowed;
    // Read before the delete, since the Security instance is gone afterwards. It stays 0 when the
    // id cannot be read or the whole object is deleted.
    int64_t short_id = 0;
    uint8_t rc = kDeleted;
    CallScope call(kAllInstances, 0, nullptr);
    if (has(*uri, LWM2M_URI_HAS_INSTANCE)) {
        if (uri->objectId == LWM2M_SECURITY_OBJECT_ID && o->read_op != nullptr) {
            int count = 1;
            lwm2m_data_t *d = lwm2m_data_new(1);
            if (d == nullptr) return kInternal;
            d[0].id = 10;   // Short Server ID
            if (o->read_op(uri->instanceId, &count, &d, o) != kContent || lwm2m_data_decode_int(&d[0], &short_id) != 1)
                short_id = 0;
            lwm2m_data_free(count, d);
        }
        LWM2M_LOG_INFO(" Delete on %d / %d", int(uri->objectId), int(uri->instanceId));
        rc = o->delete_op(uri->instanceId, o);
    } else {
        while (rc == kDeleted && o->instanceList != nullptr) {
            const uint16_t id = o->instanceList->id;
            LWM2M_LOG_INFO(" Delete on %d / %d", int(uri->objectId), int(id));
            rc = o->delete_op(id, o);
        }
    }
    if (uri->objectId != LWM2M_SECURITY_OBJECT_ID || rc != kDeleted) return rc;
    // The Server instance of the deleted account goes with it.
    lwm2m_object_t *server = find_object(c, LWM2M_SERVER_OBJECT_ID);
    if (server == nullptr || server->read_op == nullptr) return rc;
    for (const lwm2m_list_t *i = server->instanceList; i != nullptr; i = i->next) {
        int count = 1;
        lwm2m_data_t *d = lwm2m_data_new(1);
        if (d == nullptr) return kInternal;
        d[0].id = 0;   // Short Server ID
        // -1 marks a Server instance whose id cannot be read. It keeps such an instance from
        // matching when short_id is 0.
        int64_t id = -1;
        if (server->read_op(i->id, &count, &d, server) != kContent || lwm2m_data_decode_int(&d[0], &id) != 1) id = -1;
        lwm2m_data_free(count, d);
        if (id == short_id) {
            // Copied because i belongs to the list that the removal changes; for the same reason
            // the loop ends here instead of stepping on.
            const uint16_t iid = i->id;
            LWM2M_LOG_INFO("Delete on %d / %d", int(LWM2M_SERVER_OBJECT_ID), int(iid));
            lwm2m_remove_object_instance(LWM2M_SERVER_OBJECT_ID, iid);
            break;
        }
    }
    return rc;
}

// Creates an instance from decoded data under the lowest free id; the id inside instance is not
// used. No access rules are applied here, so they are the caller's concern.
int object_createInstance(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_data_t *instance) {
    if (null_args(c, uri) || null_args(instance, instance)) return kBadRequest;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->create_op == nullptr) return kNotAllowed;
    const uint16_t id = lowest_free(o);
    if (id == kNoInstance) return kBadRequest;
    CallScope call(kAllInstances, 0, nullptr);
    return o->create_op(id, int(instance->value.children.count), instance->value.children.array, o);
}

// Writes to the instance named by instance->id, not by the URI, from which the object alone is
// taken. kind travels in the call record as in object_write.
int object_writeInstance(lwm2m_context_t *c, lwm2m_uri_t *uri, lwm2m_data_t *instance, uint8_t kind) {
    if (null_args(c, uri) || null_args(instance, instance)) return kBadRequest;
    lwm2m_object_t *o = find_object(c, uri->objectId);
    if (o == nullptr) return kNotFound;
    if (o->write_op == nullptr) return kNotAllowed;
    CallScope call(kAllInstances, kind, nullptr);
    return o->write_op(instance->id, int(instance->value.children.count), instance->value.children.array, o);
}

int object_isInstanceNew(lwm2m_context_t *c, uint16_t object_id, uint16_t instance_id) {
    if (c == nullptr) return 1;
    const lwm2m_object_t *o = find_object(c, object_id);
    return o == nullptr || !has_instance(o, instance_id) ? 1 : 0;
}

}  // extern "C"
