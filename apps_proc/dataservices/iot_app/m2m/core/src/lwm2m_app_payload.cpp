// The applications' payloads and settings: encoding and decoding their
// values, the write attributes of link-format answers, wake-up, the
// servers' default periods and lifetimes, and client configuration.
#include <cstring>
#include <vector>

#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_server_object.h"

// The prefix is joined to fmt at compile time, so fmt must be a string literal. __VA_OPT__ adds
// the comma only when arguments follow.
#define APP_LOG(fmt, ...) LWM2M_LOG_INFO("ZVAPI_LWM2M_LOG : " fmt __VA_OPT__(, ) __VA_ARGS__)

using namespace lwm2m_app;

namespace {

// A flat copy of one node of the caller's attribute list. The flags tell which of the instance and
// resource ids count; the object id always does.
struct ExtAttr {
    uint8_t flags;
    uint16_t object_id, instance_id, resource_id;
    lwm2m_attributes_t attr;
};
// Shared by the whole process. Encode_Data fills it for a link-format answer and empties it
// afterwards, holding AppLock throughout, and lwm2m_findByUri_extobj_attr searches it in between.
std::vector<ExtAttr> g_attrs;

// Does nothing unless the configuration enables PSM. The entry points call it before taking
// AppLock and before looking up the handle, so even a call with an unknown handle withdraws the
// vote.
void cancel_psm_vote() {
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_cancel_vote_for_psm(lwm2m_client_app()->context);
}

// Gate for both directions. Decoding narrows it further by refusing the link format, which can
// only be encoded.
bool format_supported(uint16_t f) {
    return f == ZVAPI_LWM2M_FORMAT_TEXT || f == ZVAPI_LWM2M_FORMAT_LINK || f == ZVAPI_LWM2M_FORMAT_OPAQUE ||
           f == ZVAPI_LWM2M_FORMAT_TLV || f == ZVAPI_LWM2M_FORMAT_JSON;
}

// Only the low four flag bits are kept, so 0x1F becomes 0x0F. The ids are copied whether or not
// their flag is set, so readers of the result must look at the flags first.
lwm2m_uri_t to_uri(const zvapi_Net_LWM2M_Uri_t &r) {
    lwm2m_uri_t u{};
    u.flag = r.flag & 0x0F;
    u.objectId = r.object_ID;
    u.instanceId = r.instance_ID;
    u.resourceId = r.resource_ID;
    u.resourceInstanceId = r.resource_instance_ID;
    return u;
}

// Common entry checks of calls with a handle: 0 or the failure.
zvapi_Status_t enter(zvapi_Net_LWM2M_App_Handle_t handle) {
    // Initialisation is tested before the handle, so a zero handle before start-up reports
    // ZVAPI_ERR_NOT_INITIALIZED. Whether a nonzero handle is known is left to find_app, which the
    // callers run under AppLock.
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0) return ZVAPI_ERR_INVALID_PARAM;
    return ZVAPI_OK;
}

// The pointer returned still belongs to the context's server_list. A missing context looks the
// same as an unknown id: null.
lwm2m_server_t *registration_server(uint16_t short_id) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    for (lwm2m_server_t *s = c ? c->server_list : nullptr; s != nullptr; s = s->next)
        if (s->shortID == short_id) return s;
    return nullptr;
}

// An object of the client's context, or null.
lwm2m_object_t *context_object(uint16_t object_id) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    // The list lookup works on generic list nodes, hence the cast back to the object type.
    return c != nullptr ? reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, object_id)) : nullptr;
}

// One resource of an instance of a client object into *out (the caller
// frees it with lwm2m_data_free): true when it was read.
bool read_resource(uint16_t object_id, uint16_t instance_id, uint16_t resource_id, lwm2m_data_t **out) {
    lwm2m_object_t *o = context_object(object_id);
    if (o == nullptr || o->read_op == nullptr) return false;
    // A single record with its id preset asks read_op for just that resource instead of the whole
    // instance.
    lwm2m_data_t *d = lwm2m_data_new(1);
    if (d == nullptr) return false;
    d->id = resource_id;
    int count = 1;
    // The count and the array go in by address because read_op may change both; the failure path
    // therefore frees with the values it left behind. 0x45 is CoAP 2.05 (Content), and a count
    // other than 1 is treated as a failed read.
    if (o->read_op(instance_id, &count, &d, o) != 0x45 || count != 1) {
        lwm2m_data_free(count, d);
        return false;
    }
    *out = d;
    return true;
}

// The server object's instance of a short server id, or -1.
int server_instance(uint16_t short_id) {
    lwm2m_object_t *o = context_object(LWM2M_SERVER_OBJECT_ID);
    for (lwm2m_list_t *i = o ? o->instanceList : nullptr; i != nullptr; i = i->next) {
        lwm2m_data_t *d = nullptr;
        // A short id is an unsigned 16-bit number and can never equal -1, so an instance whose
        // read fails is passed over.
        int64_t v = -1;
        // Resource 0 of the server object is the short server id. The instance id returned below
        // is a different number: instance 0 may well hold short id 123.
        if (read_resource(LWM2M_SERVER_OBJECT_ID, i->id, 0, &d)) {
            lwm2m_data_decode_int(d, &v);
            lwm2m_data_free(1, d);
        }
        if (v == short_id) return i->id;
    }
    return -1;
}

// The short id of the security instance whose server URI begins the URL,
// or -1.
int short_id_for_url(const char *url) {
    lwm2m_object_t *o = context_object(LWM2M_SECURITY_OBJECT_ID);
    for (lwm2m_list_t *i = o ? o->instanceList : nullptr; i != nullptr; i = i->next) {
        // Both start null because a failed first read skips the second, while the frees at the end
        // of the loop body run in either case.
        lwm2m_data_t *uri = nullptr, *id = nullptr;
        int found = -1;
        if (read_resource(LWM2M_SECURITY_OBJECT_ID, i->id, 0, &uri) &&
            read_resource(LWM2M_SECURITY_OBJECT_ID, i->id, 10, &id)) {
            // The stored URI is compared by its recorded length, not as a terminated string. The
            // length test comes before memcmp, so the comparison stays inside the URL: a stored
            // URI of 11 characters against a URL of 9 fails without comparing. An empty URI
            // matches nothing.
            const size_t n = uri->value.buffer.length;
            int64_t v = 0;
            // The id must also belong to an entry of the context's server_list, so a security
            // instance without such a server is skipped and the search goes on.
            if (n > 0 && std::strlen(url) >= n && std::memcmp(url, uri->value.buffer.data, n) == 0 &&
                lwm2m_data_decode_int(id, &v) && registration_server(uint16_t(v)) != nullptr)
                found = int(v);
        }
        lwm2m_data_free(1, uri);
        lwm2m_data_free(1, id);
        // Zero counts as not found, as does -1; callers test for a result above 0. With several
        // matching instances the first in list order wins.
        if (found > 0) return found;
    }
    return -1;
}

// Goes from short id to instance id, then reads resource 1, the lifetime. Returns 0 or -1, not a
// ZVAPI status, so the callers choose their own error code.
int lwm2m_server_object_lifetime(uint16_t short_id, int64_t *value) {
    const int iid = server_instance(short_id);
    lwm2m_data_t *d = nullptr;
    if (iid < 0 || !read_resource(LWM2M_SERVER_OBJECT_ID, uint16_t(iid), 1, &d)) return -1;
    // The decoder returns nonzero for success, the reverse of this function's own convention. The
    // result is kept in ok so that the record can be freed before returning.
    const int ok = lwm2m_data_decode_int(d, value);
    lwm2m_data_free(1, d);
    return ok ? 0 : -1;
}

// The server object's write of resource 1: its CoAP answer.
int lwm2m_server_object_set_lifetime(uint16_t short_id, uint32_t lifetime) {
    // Two kinds of result share the int: ZVAPI_ERR_NO_ENTRY when there is no instance or no
    // write_op, otherwise the CoAP code from write_op. Only 0x44, CoAP 2.04 (Changed), means the
    // lifetime was stored.
    const int iid = server_instance(short_id);
    lwm2m_object_t *o = context_object(LWM2M_SERVER_OBJECT_ID);
    if (iid < 0 || o == nullptr || o->write_op == nullptr) return ZVAPI_ERR_NO_ENTRY;
    lwm2m_data_t d{};
    d.id = 1;
    lwm2m_data_encode_int(lifetime, &d);
    const int answer = o->write_op(uint16_t(iid), 1, &d, o);
    // The registration learns of the new lifetime as after a server's
    // write: the change is filed for this server (not for whichever server
    // sent the last request), so its next Update carries the lifetime.
    if (answer == 0x44) {
        lwm2m_server_pending_t *pending = lwm2m_server_pending();
        pending->short_server_id = short_id;
        // The bits are added with OR, so changes already filed in the pending record are kept.
        // They are set before object_UpdateServerList is called for the same short id.
        pending->bits |= LWM2M_SERVER_PENDING_LIFETIME | LWM2M_SERVER_PENDING_UPDATE;
        object_UpdateServerList(lwm2m_client_app()->context, short_id);
    }
    return answer;
}


// The short server id for a URL (or the only server): 0, or the failure.
zvapi_Status_t lwm2m_app_find_server_by_url(App &app, const char *url, uint16_t *short_id) {
    // A URL, when given, is always resolved through the security object, even with one server, and
    // a mismatch is an error rather than a fallback. A null URL is accepted only when exactly one
    // server exists.
    lwm2m_context_t *c = lwm2m_client_app()->context;
    // No context counts as zero servers. That is what makes the use of c->server_list under
    // servers == 1 valid without another null test.
    const int servers = c != nullptr ? lwm2m_server_count(c) : 0;
    if (servers > 1 && url == nullptr) {
        APP_LOG("URL info is needed to retrieve the server life time, as there are multiple servers\n");
        return ZVAPI_ERR_INVALID_PARAM;
    }
    if (url != nullptr) {
        const int found = short_id_for_url(url);
        if (found > 0) {
            APP_LOG(" Multiple servers are present and URL info[%s] is mapped to short server ID[%d]\n", url, found);
            *short_id = uint16_t(found);
            return ZVAPI_OK;
        }
        APP_LOG("Unable to find server ID mapping for URL info[%s] associated with handle[0x%x]", url,
                unsigned(app.handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    if (servers == 1) {
        *short_id = c->server_list->shortID;
        return ZVAPI_OK;
    }
    APP_LOG("Unable to find server ID mapping associated with handle[0x%x]", unsigned(app.handle));
    return ZVAPI_ERR_NO_ENTRY;
}

}  // namespace

extern "C" {

// Replaces the table rather than adding to it, so a null list leaves it empty. The fields are
// copied one by one, and the table keeps no pointer to the caller's nodes.
bool lwm2m_set_extobj_write_attr(const zvapi_Net_LWM2M_Attributes_t *list) {
    g_attrs.clear();
    for (; list != nullptr; list = list->next) {
        ExtAttr a{};
        a.flags = list->flag;
        a.object_id = list->object_ID;
        a.instance_id = list->instance_ID;
        a.resource_id = list->resource_ID;
        a.attr.set_bits = list->set_attr_mask;
        a.attr.clear_bits = list->clr_attr_mask;
        a.attr.min_period = list->minPeriod;
        a.attr.max_period = list->maxPeriod;
        a.attr.greater_than = list->greaterThan;
        a.attr.less_than = list->lessThan;
        a.attr.step = list->step;
        g_attrs.push_back(a);
        APP_LOG("lwm2m_set_extobj_write_attr:add attr of flag[%d]/obj[%d/%d/%d]", int(a.flags), int(a.object_id),
                int(a.instance_id), int(a.resource_id));
    }
    return true;
}

void lwm2m_clear_extobj_write_attr(void) { g_attrs.clear(); }

// Returns the first entry that matches the URI at exactly the same depth. The pointer leads into
// g_attrs and holds only until the table is next set or cleared.
lwm2m_attributes_t *lwm2m_findByUri_extobj_attr(const lwm2m_uri_t *uri) {
    if (uri == nullptr) return nullptr;
    for (ExtAttr &a : g_attrs) {
        if (a.object_id != uri->objectId) continue;
        const bool ai = a.flags & ZVAPI_LWM2M_INSTANCE_ID_E, ui = uri->flag & LWM2M_URI_HAS_INSTANCE;
        // The instance must be present on both sides and equal, or absent on both. An entry for
        // object 10 alone does not match 10/0, nor the other way round; 10/0 matches 10/0.
        if ((ai || ui) && !(ai && ui && a.instance_id == uri->instanceId)) continue;
        const bool ar = a.flags & ZVAPI_LWM2M_RESOURCE_ID_E, ur = uri->flag & LWM2M_URI_HAS_RESOURCE;
        // The same rule one level down. Resource instance ids take no part in the match.
        if ((ar || ur) && !(ar && ur && a.resource_id == uri->resourceId)) continue;
        return &a.attr;
    }
    return nullptr;
}

// Needs no handle and takes no lock itself. The attribute list is not read here; for link format,
// Encode_Data has already loaded it into g_attrs. On success the buffer passes to the caller, and
// on failure the outputs are left untouched.
zvapi_Status_t zvapi_Net_LWM2M_Encode_App_Payload(zvapi_Net_LWM2M_Uri_t *obj_info, lwm2m_data_t *in_dec_data,
                                                  uint16_t in_dec_data_size, zvapi_Net_LWM2M_Attributes_t *,
                                                  uint16_t format, uint8_t **out_enc_data, uint32_t *out_enc_len) {
    // Null records are accepted together with a size of 0; a null pointer with a nonzero size is
    // refused.
    if (obj_info == nullptr || (in_dec_data == nullptr && in_dec_data_size != 0) || out_enc_data == nullptr ||
        out_enc_len == nullptr) {
        APP_LOG("Invalid parameters - obj_info[0x%x], in_dec_data/size[0x%x/0x%x], out_enc_data/len[0x%x/0x%x]",
                unsigned(uintptr_t(obj_info)), unsigned(uintptr_t(in_dec_data)), unsigned(in_dec_data_size),
                unsigned(uintptr_t(out_enc_data)), unsigned(uintptr_t(out_enc_len)));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    if (!format_supported(format)) {
        APP_LOG("Encoding type[0x%x] not supported currently", unsigned(format));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    const lwm2m_uri_t uri = to_uri(*obj_info);
    // The serialiser takes the format by address, so it gets a local variable instead of the
    // caller's argument.
    lwm2m_media_type f = lwm2m_media_type(format);
    uint8_t *buffer = nullptr;
    const int n = lwm2m_data_serialize(&uri, in_dec_data_size, in_dec_data, &f, &buffer);
    // Zero bytes count as a failure too, and a buffer that may have been allocated by then is
    // released here because the caller never sees it.
    if (n <= 0 || buffer == nullptr) {
        lwm2m_free(buffer);
        APP_LOG(" Encoding extensible object[%d/%d/%d/%d] with encoding type[0x%x] failed", int(uri.objectId),
                int(uri.instanceId), int(uri.resourceId), int(uri.resourceInstanceId), unsigned(format));
        return ZVAPI_ERROR;
    }
    *out_enc_data = buffer;
    *out_enc_len = uint32_t(n);
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Encode_Data(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Uri_t *obj_info,
                                           lwm2m_data_t *in_dec_data, uint16_t in_dec_data_size,
                                           zvapi_Net_LWM2M_Attributes_t *attributes, uint16_t format,
                                           uint8_t **out_enc_data, uint32_t *out_enc_len) {
    if (const zvapi_Status_t rc = enter(handle); rc != ZVAPI_OK) return rc;
    if (obj_info == nullptr || out_enc_data == nullptr || out_enc_len == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    cancel_psm_vote();
    // Held to the end of the call: loading g_attrs, encoding and clearing must run as one step, or
    // another application's attributes could end up in this answer.
    AppLock lock;
    if (find_app(handle) == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    zvapi_Status_t rc;
    if (format == ZVAPI_LWM2M_FORMAT_LINK) {
        if (!lwm2m_set_extobj_write_attr(attributes)) return ZVAPI_ERR_NO_MEMORY;
        // With no records and no instance flag the client describes the object itself from its
        // context. A URI of object 10 alone with size 0 comes here, while 10/0, or object 10 with
        // records, is serialised from what the application passed.
        if (in_dec_data_size == 0 && !(obj_info->flag & ZVAPI_LWM2M_INSTANCE_ID_E)) {
            const lwm2m_uri_t uri = to_uri(*obj_info);
            uint8_t *buffer = nullptr;
            const int n = lwm2m_object_discover_serialize(lwm2m_client_app()->context, &uri, &buffer);
            rc = n > 0 ? ZVAPI_OK : ZVAPI_ERROR;
            if (n > 0) {
                *out_enc_data = buffer;
                *out_enc_len = uint32_t(n);
            } else {
                lwm2m_free(buffer);
            }
        } else {
            rc = zvapi_Net_LWM2M_Encode_App_Payload(obj_info, in_dec_data, in_dec_data_size, attributes, format,
                                                    out_enc_data, out_enc_len);
        }
        // Both branches store their status in rc instead of returning, so the table is emptied
        // after a failure as well and no attributes carry over to the next answer.
        lwm2m_clear_extobj_write_attr();
        return rc;
    }
    return zvapi_Net_LWM2M_Encode_App_Payload(obj_info, in_dec_data, in_dec_data_size, attributes, format,
                                              out_enc_data, out_enc_len);
}

// The inverse of Encode_App_Payload, likewise without handle or lock. The parsed records pass to
// the caller on success, and the outputs are written only then.
zvapi_Status_t zvapi_Net_LWM2M_Decode_App_Payload(zvapi_Net_LWM2M_Uri_t *obj_info, uint8_t *in_enc_data,
                                                  uint32_t in_enc_data_len, uint16_t format,
                                                  lwm2m_data_t **out_dec_data, uint16_t *out_dec_data_size) {
    if (obj_info == nullptr || in_enc_data == nullptr || in_enc_data_len == 0 || out_dec_data == nullptr ||
        out_dec_data_size == nullptr)
        return ZVAPI_ERR_INVALID_PARAM;
    if (format == ZVAPI_LWM2M_FORMAT_LINK || !format_supported(format)) {
        APP_LOG("Decoding type[0x%x] not supported currently", unsigned(format));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    const lwm2m_uri_t uri = to_uri(*obj_info);
    lwm2m_data_t *records = nullptr;
    const int n = lwm2m_data_parse(&uri, in_enc_data, in_enc_data_len, lwm2m_media_type(format), &records);
    // The count is returned in 16 bits, so a larger result is refused: 65536 would otherwise be
    // reported as 0 records.
    if (n <= 0 || records == nullptr || n > 0xFFFF) {
        lwm2m_data_free(n, records);
        APP_LOG(" Decoding extensible object[%d/%d/%d/%d] with decoding type[0x%x] failed", int(uri.objectId),
                int(uri.instanceId), int(uri.resourceId), int(uri.resourceInstanceId), unsigned(format));
        return ZVAPI_ERROR;
    }
    *out_dec_data = records;
    *out_dec_data_size = uint16_t(n);
    return ZVAPI_OK;
}

// Adds the handle check, the PSM vote and the lock around Decode_App_Payload. The pointers and the
// length are checked only in there, after the vote has been withdrawn.
zvapi_Status_t zvapi_Net_LWM2M_Decode_Data(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Uri_t *obj_info,
                                           uint8_t *in_enc_data, uint32_t in_enc_data_len, uint16_t format,
                                           lwm2m_data_t **out_dec_data, uint16_t *out_dec_data_size) {
    if (const zvapi_Status_t rc = enter(handle); rc != ZVAPI_OK) return rc;
    cancel_psm_vote();
    AppLock lock;
    if (find_app(handle) == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    return zvapi_Net_LWM2M_Decode_App_Payload(obj_info, in_enc_data, in_enc_data_len, format, out_dec_data,
                                              out_dec_data_size);
}

zvapi_Status_t zvapi_Net_LWM2M_Wakeup(zvapi_Net_LWM2M_App_Handle_t handle, uint8_t *msg_id, uint8_t msg_id_len) {
    if (const zvapi_Status_t rc = enter(handle); rc != ZVAPI_OK) return rc;
    if (msg_id == nullptr || msg_id_len == 0) return ZVAPI_ERR_INVALID_PARAM;
    cancel_psm_vote();
    AppLock lock;
    if (find_app(handle) == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    // An awake client counts as success, and no registration update is sent.
    if (lwm2m_client_app()->sleeping == 0) {
        APP_LOG("Device state is already active and no need to wake-up");
        return ZVAPI_OK;
    }
    // Short id 0 addresses all servers here, whereas Set_ServerLifeTime names a single one. A
    // missing context becomes -1 and so ends as ZVAPI_ERROR.
    const int rc = lwm2m_client_app()->context != nullptr
                       ? lwm2m_update_registration(lwm2m_client_app()->context, 0, 0)
                       : -1;
    if (rc != 0) {
        APP_LOG("Sending registration update to all the servers failed[0x%x] for handle [0x%x]", unsigned(rc),
                unsigned(handle));
        return ZVAPI_ERROR;
    }
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Default_Attribute_Info(zvapi_Net_LWM2M_App_Handle_t handle, uint16_t short_server_id,
                                                      uint32_t *min_period, uint32_t *max_period) {
    if (const zvapi_Status_t rc = enter(handle); rc != ZVAPI_OK) return rc;
    if (min_period == nullptr || max_period == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    cancel_psm_vote();
    AppLock lock;
    if (find_app(handle) == nullptr) return ZVAPI_ERR_NO_ENTRY;
    // Found and read under the same lock. The periods come from the server's entry in the context,
    // not from the server object's resources.
    lwm2m_server_t *s = registration_server(short_server_id);
    if (s == nullptr) {
        APP_LOG("Server[0x%x] passed is invalid for handle [0x%x]", unsigned(short_server_id), unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    *min_period = s->defaultPmin;
    *max_period = s->defaultPmax;
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Config_Client(zvapi_Net_LWM2M_App_Handle_t handle,
                                             zvapi_Net_LWM2M_Config_Data_t *config) {
    if (const zvapi_Status_t rc = enter(handle); rc != ZVAPI_OK) return rc;
    if (config == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    // Only type 3 carries data; for other types the pointer is ignored and may be null.
    if (config->type == 3 && config->data == nullptr) {
        APP_LOG("LWM2M_LOG: No BootStrap Info provided in ZVAPI!");
        return ZVAPI_ERR_INVALID_PARAM;
    }
    cancel_psm_vote();
    {
        // The lock covers the handle lookup alone and is released at the end of this block, so
        // lwm2m_config_client runs without it.
        AppLock lock;
        if (find_app(handle) == nullptr) return ZVAPI_ERR_NO_ENTRY;
    }
    lwm2m_client_config_req_t request{};
    // For type 3, data must point to a complete lwm2m_client_config_req_t, which is copied whole.
    // The type is set afterwards, so config->type overrides whatever the copied structure held;
    // other types send an otherwise zeroed request.
    if (config->type == 3) request = *static_cast<const lwm2m_client_config_req_t *>(config->data);
    request.type = config->type;
    return lwm2m_config_client(&request);
}

zvapi_Status_t zvapi_Net_LWM2M_Get_ServerLifeTime(zvapi_Net_LWM2M_App_Handle_t handle, const char *url,
                                                  uint32_t *lifetime) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || lifetime == nullptr) {
        APP_LOG("Invalid input parameters - handle[0x%x], life_time[0x%x]\n", unsigned(handle),
                unsigned(uintptr_t(lifetime)));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    cancel_psm_vote();
    AppLock lock;
    App *a = find_app(handle);
    if (a == nullptr) return ZVAPI_ERR_NO_ENTRY;
    // Tested before the server lookup, which would report a missing context as ZVAPI_ERR_NO_ENTRY
    // instead of ZVAPI_ERR_NOT_AWAKE.
    if (lwm2m_client_app()->context == nullptr) {
        APP_LOG("LWM2M_LOG : LwM2M context is NULL.\n");
        return ZVAPI_ERR_NOT_AWAKE;
    }
    uint16_t sid = 0;
    if (const zvapi_Status_t rc = lwm2m_app_find_server_by_url(*a, url, &sid); rc != ZVAPI_OK) return rc;
    // Read into a 64-bit local first, so *lifetime changes only once the whole lookup has
    // succeeded.
    int64_t value = 0;
    if (lwm2m_server_object_lifetime(sid, &value) != 0) {
        APP_LOG("Retrieving lifetime failed for handle[0x%x] with error[%d]", unsigned(handle), ZVAPI_ERR_NO_ENTRY);
        return ZVAPI_ERR_NO_ENTRY;
    }
    *lifetime = uint32_t(value);
    APP_LOG(" Mapped to server ID[%d] with queried lifetime[%d]\n", int(sid), int(*lifetime));
    return ZVAPI_OK;
}

// Resolves the server, compares the stored lifetime with the wanted one, and only on a difference
// writes it and sends a registration update.
zvapi_Status_t zvapi_Net_LWM2M_Set_ServerLifeTime(zvapi_Net_LWM2M_App_Handle_t handle, const char *url,
                                                  uint32_t lifetime) {
    if (const zvapi_Status_t rc = enter(handle); rc != ZVAPI_OK) return rc;
    cancel_psm_vote();
    AppLock lock;
    App *a = find_app(handle);
    if (a == nullptr) return ZVAPI_ERR_NO_ENTRY;
    lwm2m_context_t *c = lwm2m_client_app()->context;
    if (c == nullptr) return ZVAPI_ERR_NOT_AWAKE;
    uint16_t sid = 0;
    if (const zvapi_Status_t rc = lwm2m_app_find_server_by_url(*a, url, &sid); rc != ZVAPI_OK) return rc;
    int64_t current = 0;
    if (lwm2m_server_object_lifetime(sid, &current) != 0) {
        APP_LOG("Setting lifetime failed for handle[0x%x] with error[%d]", unsigned(handle), ZVAPI_ERR_NO_ENTRY);
        return ZVAPI_ERR_NO_ENTRY;
    }
    // With 86400 stored and 86400 requested there is no write and no update to the server. The
    // applications are sent the lifetime event directly instead, and a failure to deliver it is
    // logged without changing the result.
    if (uint32_t(current) == lifetime) {
        zvapi_Net_LWM2M_Server_Request_t r{};
        r.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
        r.event = ZVAPI_LWM2M_LIFETIME_UPDATE_E;
        if (lwm2m_client_application_notification(&r) != 0)
            APP_LOG("LWM2M_LOG: Indicating the applications of the life time update from server failed.\n");
        return ZVAPI_OK;
    }
    const int answer = lwm2m_server_object_set_lifetime(sid, lifetime);
    if (answer != 0x44) {
        APP_LOG("Setting lifetime failed for handle[0x%x] with error[%d]", unsigned(handle), answer);
        return answer;
    }
    // Must follow the write, which files the new lifetime as pending for this server. Only the
    // server with this short id is updated.
    lwm2m_update_registration(c, sid, 0);
    APP_LOG(" Mapped to server ID[%d] and set lifetime[%d]\n", int(sid), int(lifetime));
    return ZVAPI_OK;
}

}  // extern "C"
