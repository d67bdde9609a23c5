// The Server object (1) and its persistence.
#include <cstring>
#include <initializer_list>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_client.h"
#include "lwm2m_connection.h"
#include "lwm2m_log.h"
#include "lwm2m_server_object.h"
#include "lwm2m_utils.h"

namespace {

// One pending record is shared by all servers. The write and execute paths set bits in it, and
// lwm2m_server_pending hands out its address, so a caller of that function works on this very
// object and not on a copy.
lwm2m_server_pending_t g_pending;
// Marks the objects this module made; the calls on an object by id refuse
// any other.
const int kServerObjectTag = 1;

// The address of the tag is compared, not its value, so userData that points to some other int
// holding 1 is still refused. A null object is refused too, which lets callers pass one straight
// in.
bool ours(const lwm2m_object_t *o) { return o != nullptr && o->userData == &kServerObjectTag; }

bool carrier_mode() { return lwm2m_client_app()->cfg_info.carrier_type == 1; }

lwm2m_context_t *context() { return lwm2m_client_app()->context; }

lwm2m_server_t *find_in(lwm2m_server_t *list, uint16_t ssid) {
    return reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(list, ssid));
}

// The engine's record of the server: the server list, and for reads also
// the bootstrap-server list.
lwm2m_server_t *engine_server(uint16_t ssid, bool with_bootstrap) {
    lwm2m_context_t *c = context();
    if (c == nullptr) return nullptr;
    lwm2m_server_t *s = find_in(c->server_list, ssid);
    // The bootstrap list is tried only when the server list has no match, so a regular server wins
    // if both hold the id. Writes and execute pass false and so never change a record found only
    // in the bootstrap list.
    if (s == nullptr && with_bootstrap) s = find_in(c->bootstrap_server_list, ssid);
    return s;
}

// A missing record counts as not 1.0. Code that must know the server is newer, such as the default
// id lists of read and discover, therefore tests the pointer as well.
bool is_v10(const lwm2m_server_t *s) { return s != nullptr && s->version == 1.0f; }

bool client_ready() {
    const lwm2m_context_t *c = context();
    return c != nullptr && c->state == STATE_READY;
}

// Bits are ORed in while short_server_id is overwritten, so the latest call names the server. Bits
// of 0 add no work but still record the id. Before the engine reaches STATE_READY nothing is
// recorded, so values written earlier raise no pending work through here.
void pend(uint16_t ssid, uint8_t bits) {
    if (!client_ready()) return;
    g_pending.bits |= bits;
    g_pending.short_server_id = ssid;
}

server_instance_t *find_instance(lwm2m_object_t *o, uint16_t iid) {
    if (!ours(o)) return nullptr;
    return reinterpret_cast<server_instance_t *>(LWM2M_LIST_FIND(o->instanceList, iid));
}

// The list is keyed by instance id, so a search by short server id has to walk it, and the first
// match wins. For a foreign or null object the walk starts at null and the result is null.
server_instance_t *by_ssid(lwm2m_object_t *o, uint16_t ssid) {
    for (auto *i = reinterpret_cast<server_instance_t *>(ours(o) ? o->instanceList : nullptr); i != nullptr;
         i = i->next)
        if (i->shortServerId == ssid) return i;
    return nullptr;
}

int custom_count(const server_instance_t *i) { return i->custom.count; }

// Only whether arg is null matters; the value behind it is not read here. Non-null opens 0, 4, 8
// and the unknown ids, so a create can carry its short server id. The custom resource ignores arg
// and follows carrier mode alone. Passing here is not yet acceptance, since write_one judges each
// value again.
lwm2m_obj_access classify(uint16_t id, const void *arg) {
    const bool permissive = arg != nullptr;
    switch (id) {
    case 0: case 4: case 8: return permissive ? LWM2M_OBJ_WRITABLE : LWM2M_OBJ_READ_ONLY;
    case 1: case 2: case 3: case 5: case 6: case 7: case 10: case 21: case 22: return LWM2M_OBJ_WRITABLE;
    case LWM2M_OBJ_CUSTOM_RESOURCE:
        return carrier_mode() ? LWM2M_OBJ_WRITABLE : LWM2M_OBJ_READ_ONLY;
    default: return permissive ? LWM2M_OBJ_WRITABLE : LWM2M_OBJ_UNKNOWN;
    }
}

// The writable check: creates and the bootstrap server's writes pass the
// server-owned resources and unknown ids.
uint8_t prv_server_create_write_check(int count, const lwm2m_data_t *data, bool flag) {
    static const int kPermissive = 1;
    return lwm2m_obj_create_write_check(count, data, 0, classify, flag ? &kPermissive : nullptr);
}

bool decode_u32(const lwm2m_data_t &d, uint32_t *out) {
    int64_t v = 0;
    // The range is tested on the 64-bit value before it is narrowed: 4294967295 passes, while -1
    // and 4294967296 fail instead of wrapping. On failure *out keeps what the caller put there.
    if (lwm2m_data_decode_int(&d, &v) != 1 || v < 0 || v > int64_t(UINT32_MAX)) return false;
    *out = uint32_t(v);
    return true;
}

// Nothing is copied: *text points into the buffer of d, is good only as long as that buffer is,
// and need not end in a zero. Callers must go by *length.
bool text_of(const lwm2m_data_t &d, const uint8_t **text, size_t *length) {
    if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return false;
    *text = d.value.buffer.data;
    *length = d.value.buffer.length;
    return true;
}

uint8_t write_lifetime(server_instance_t &inst, const lwm2m_data_t &d) {
    uint32_t v = 0;
    // Zero is refused along with undecodable values. This is settled before the mutex is taken, so
    // the early return has no lock to release.
    if (!decode_u32(d, &v) || v == 0) {
        LWM2M_LOG_ERROR(" Couldn't set Lifetime result - %d", LWM2M_OBJ_BAD_REQUEST);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    lwm2m_client_app_t *app = lwm2m_client_app();
    if (app->mutex != nullptr) zvrt_mutex_lock(app->mutex);
    inst.lifetime = v;
    LWM2M_LOG_INFO(" Lifetime of SSID: %d is %d", int(inst.shortServerId), int(v));
    lwm2m_server_t *s = engine_server(inst.shortServerId, false);
    // The engine's record decides whether there is a change, not the old value in the instance.
    // With no record the lifetime is still stored in the instance, but no Update is made pending
    // and no signal is sent.
    const bool changed = s != nullptr && s->lifetime != v;
    if (changed) {
        s->lifetime = v;
        pend(inst.shortServerId, LWM2M_SERVER_PENDING_LIFETIME | LWM2M_SERVER_PENDING_UPDATE);
    } else {
        pend(inst.shortServerId, 0);
    }
    if (app->mutex != nullptr) zvrt_mutex_unlock(app->mutex);
    // The event and the wakeup go out after the unlock, so neither call runs while this function
    // holds the app mutex. That is why the outcome is carried over in a local.
    if (changed) {
        lwm2m_notify_client_state(LWM2M_CLIENT_EVENT_LIFETIME_UPDATED);
        LWM2M_LOG_INFO("disable signal set for lifetime");
        lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
    } else {
        LWM2M_LOG_INFO(" Lifetime of SSID: %d is %d is same as previous.", int(inst.shortServerId), int(v));
    }
    return LWM2M_OBJ_CHANGED;
}

uint8_t write_binding(server_instance_t &inst, const lwm2m_data_t &d) {
    const uint8_t *t = nullptr;
    size_t n = 0;
    // One to four characters are taken. The upper limit matches the four binding bytes of the
    // stored record and leaves room for the closing zero at binding[4].
    if (!text_of(d, &t, &n) || n < 1 || n > 4) {
        LWM2M_LOG_ERROR(" Invalid binding 400 result-");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    const uint8_t b = utils_stringToBinding(t, n);
    lwm2m_server_t *s = engine_server(inst.shortServerId, false);
    // The version decides which bits are allowed, so these tests need the engine's record. For
    // example, b = 0x09 is refused for a 1.0 server, as 0x09 & 0x18 is 0x08, but passes for a
    // newer one, as 0x09 & 0x04 is 0. Without a record a text of valid length is stored whatever
    // it decodes to.
    if (s != nullptr && (b == 0 || (is_v10(s) && (b & 0x18)) || (!is_v10(s) && (b & 0x04)))) {
        LWM2M_LOG_ERROR(" Couldn't set server binding 400 result ");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // An equal value raises no pending bit, but the text is copied all the same, because the
    // instance keeps the characters as sent and reads return those, not the decoded value.
    if (s != nullptr && s->binding == b) {
        pend(inst.shortServerId, 0);
        LWM2M_LOG_INFO(" Binding mode of SSID[%d] is %d - same as previous value", int(inst.shortServerId), int(b));
        std::memcpy(inst.binding, t, n);
        inst.binding[n] = 0;
        return LWM2M_OBJ_CHANGED;
    }
    if (is_v10(s)) pend(inst.shortServerId, LWM2M_SERVER_PENDING_BINDING | LWM2M_SERVER_PENDING_UPDATE);
    std::memcpy(inst.binding, t, n);
    inst.binding[n] = 0;
    if (s != nullptr) s->binding = b;
    LWM2M_LOG_INFO(" Binding mode for SSID[%d] is configured successfully to [%d]", int(inst.shortServerId), int(b));
    return LWM2M_OBJ_CHANGED;
}

// The profile must be an instance of object 11 that is registered in the engine's object list at
// this moment. Without a context the answer is false, and so is it when the object itself is
// absent.
bool apn_profile_exists(uint16_t instance_id) {
    lwm2m_context_t *c = context();
    if (c == nullptr) return false;
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, 11));
    return o != nullptr && LWM2M_LIST_FIND(o->instanceList, instance_id) != nullptr;
}

uint8_t write_apn_link(server_instance_t &inst, const lwm2m_data_t &d) {
    uint32_t link = 0;
    if (lwm2m_data_decode_objlink(&d, &link) != 1) {
        LWM2M_LOG_ERROR("Decoding APN link for SSID[%d] failed", int(inst.shortServerId));
        return LWM2M_OBJ_BAD_REQUEST;
    }
    lwm2m_server_t *s = engine_server(inst.shortServerId, false);
    if (s != nullptr && link != LWM2M_APN_LINK_NONE) {
        // The upper 16 bits of a link hold the object id and the lower 16 the instance id.
        // 0x000B0002 is object 11, instance 2, and is accepted only if that instance exists;
        // 0x000A0002 names object 10 and is refused.
        if ((link >> 16) != 11) {
            LWM2M_LOG_ERROR(" Invalid object ID - %d 400 result ", int(link >> 16));
            return LWM2M_OBJ_BAD_REQUEST;
        }
        if (!apn_profile_exists(uint16_t(link))) return LWM2M_OBJ_BAD_REQUEST;
    }
    // Zero is turned into LWM2M_APN_LINK_NONE before storing, so the instance and the engine's
    // record both hold the same mark for no link.
    if (link == 0) link = LWM2M_APN_LINK_NONE;
    inst.apnLink = link;
    if (s != nullptr) s->apnLink = int32_t(link);
    LWM2M_LOG_INFO("APN link[0x%x] for SSID[%d] configured successfully", unsigned(link), int(inst.shortServerId));
    return LWM2M_OBJ_CHANGED;
}

uint8_t write_one(server_instance_t &inst, const lwm2m_data_t &d, int count, bool internal, uint16_t riid) {
    // The lookup is repeated for each value and uses the short server id in the working copy. In a
    // create that id starts at 0, so only values that come after resource 0 in the array are
    // matched against the new id.
    lwm2m_server_t *s = engine_server(inst.shortServerId, false);
    // The refusals built on this apply only when the value stands alone in the write. The same
    // resource sent to a 1.0 server's instance among several values goes on to the normal checks.
    const bool v10_alone = is_v10(s) && count == 1;
    uint32_t v = 0;
    switch (d.id) {
    case 0:
        if (!internal) return lwm2m_obj_refuse_alone(count, LWM2M_OBJ_READ_ONLY);
        // The id may be 1 to 65534; 0 and 65535 are refused. Only internal calls get this far,
        // which includes every create, since prv_server_create always writes with internal set.
        if (!decode_u32(d, &v) || v < 1 || v > 65534) {
            LWM2M_LOG_ERROR(" Invalid SSID %d result - %d", int(v), LWM2M_OBJ_BAD_REQUEST);
            return LWM2M_OBJ_BAD_REQUEST;
        }
        inst.shortServerId = uint16_t(v);
        return LWM2M_OBJ_CHANGED;
    case 1: return write_lifetime(inst, d);
    case 2:
    case 3:
        if (!decode_u32(d, &v)) {
            if (d.id == 2) LWM2M_LOG_ERROR(" Couldn't set MIN period %d result - %d", int(v), LWM2M_OBJ_BAD_REQUEST);
            return LWM2M_OBJ_BAD_REQUEST;
        }
        (d.id == 2 ? inst.defaultMinPeriod : inst.defaultMaxPeriod) = v;
        // The period goes to the instance, which is what gets saved, and to the engine's record,
        // so the running engine sees it without a reload. The signal that follows is sent even if
        // the number is the same as before.
        if (s != nullptr) (d.id == 2 ? s->defaultPmin : s->defaultPmax) = v;
        pend(inst.shortServerId, 0);
        lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
        return LWM2M_OBJ_CHANGED;
    case 4:
    case 8: return lwm2m_obj_refuse_alone(count, LWM2M_OBJ_READ_ONLY);
    case 5:
        if (!decode_u32(d, &v)) {
            LWM2M_LOG_ERROR(" Couldn't set server timeout result - %d", LWM2M_OBJ_BAD_REQUEST);
            return LWM2M_OBJ_BAD_REQUEST;
        }
        inst.disableTimeout = v;
        if (s != nullptr) s->disableTimeout = v;
        return LWM2M_OBJ_CHANGED;
    case 6: {
        uint8_t b = 0;
        if (lwm2m_data_decode_bool(&d, &b) != 1) {
            LWM2M_LOG_ERROR(" Couldn't set server storing id 400 result ");
            return LWM2M_OBJ_BAD_REQUEST;
        }
        inst.storing = b;
        if (s != nullptr) s->notificationStoring = b;
        return LWM2M_OBJ_CHANGED;
    }
    case 7: return write_binding(inst, d);
    case 10:
        if (v10_alone) {
            LWM2M_LOG_ERROR("APN link setting not allowed from v1.0 server");
            return LWM2M_OBJ_NOT_FOUND;
        }
        return write_apn_link(inst, d);
    case 21: {
        if (v10_alone) {
            LWM2M_LOG_ERROR("Trigger id setting not allowed from v1.0 server");
            return LWM2M_OBJ_NOT_FOUND;
        }
        uint8_t b = 0;
        if (lwm2m_data_decode_bool(&d, &b) != 1) return LWM2M_OBJ_BAD_REQUEST;
        inst.trigger = b;
        return LWM2M_OBJ_CHANGED;
    }
    case 22: {
        if (v10_alone) {
            LWM2M_LOG_ERROR("Trigger id setting not allowed from v1.0 server");
            return LWM2M_OBJ_NOT_FOUND;
        }
        const uint8_t *t = nullptr;
        size_t n = 0;
        if (!text_of(d, &t, &n) || n != 1) return LWM2M_OBJ_BAD_REQUEST;
        const uint8_t b = utils_stringToBinding(t, 1);
        if (s != nullptr && (b == 0 || b == 0x04)) return LWM2M_OBJ_BAD_REQUEST;
        // The instance keeps the character for reads and for the stored record, while the engine's
        // record gets the decoded value. The two forms must be changed together.
        inst.preferredTransport[0] = char(t[0]);
        inst.preferredTransport[1] = 0;
        if (s != nullptr) s->preferredTransport = b;
        LWM2M_LOG_INFO("Preferred transport for SSID[%d] configured successfully to [%d]", int(inst.shortServerId),
                       int(b));
        return LWM2M_OBJ_CHANGED;
    }
    case LWM2M_OBJ_CUSTOM_RESOURCE:
        if (carrier_mode()) return lwm2m_obj_custom_write(&inst.custom, &d, riid);
        return lwm2m_obj_refuse_alone(count, LWM2M_OBJ_READ_ONLY);
    default: return lwm2m_obj_refuse_alone(count, LWM2M_OBJ_UNKNOWN);
    }
}

// Writes the values into a copy of the instance, which replaces it only
// when every value was taken; the instance is then stored.
uint8_t prv_server_write_resources(server_instance_t *inst, int count, const lwm2m_data_t *data, bool internal, uint16_t riid) {
    server_instance_t work = *inst;
    for (int i = 0; i < count; i++) {
        const uint8_t rc = write_one(work, data[i], count, internal, riid);
        // A result of 0 is not a failure: the loop goes on to the next value. Any other code
        // except LWM2M_OBJ_CHANGED ends the write, and the instance in the list keeps its old
        // contents.
        if (rc != LWM2M_OBJ_CHANGED && rc != 0) return rc;
    }
    // The copy is assigned over the node in place, so the node's address and the list links to it
    // stay valid. The link is taken from the live node so that the assignment cannot cut the list.
    work.next = inst->next;
    *inst = work;
    store_server_persistent_info(inst, 1);
    return LWM2M_OBJ_CHANGED;
}

// The values come from the instance; the engine's record is consulted only for the server's
// version. Resources 4 and 8 can only be executed, so asking for either is refused.
uint8_t prv_get_value(const server_instance_t &inst, lwm2m_data_t *d, uint16_t riid) {
    const lwm2m_server_t *s = engine_server(inst.shortServerId, true);
    const uint8_t rc = LWM2M_OBJ_CONTENT;
    switch (d->id) {
    case 0: lwm2m_data_encode_int(inst.shortServerId, d); break;
    case 1: lwm2m_data_encode_int(inst.lifetime, d); break;
    case 2: lwm2m_data_encode_int(inst.defaultMinPeriod, d); break;
    case 3: lwm2m_data_encode_int(inst.defaultMaxPeriod, d); break;
    case 5: lwm2m_data_encode_int(inst.disableTimeout, d); break;
    case 6: lwm2m_data_encode_bool(inst.storing, d); break;
    case 7: lwm2m_data_encode_string(inst.binding, d); break;
    case 4:
    case 8: return LWM2M_OBJ_NOT_ALLOWED;
    case 10:
    case 21:
    case 22:
        // Refused only when a 1.0 record is known. With no record at all, a read that names one of
        // these ids gets its value.
        if (is_v10(s)) return LWM2M_OBJ_NOT_FOUND;
        if (d->id == 10) lwm2m_data_encode_objlink(inst.apnLink, d);
        else if (d->id == 21) lwm2m_data_encode_bool(inst.trigger, d);
        else lwm2m_data_encode_string(inst.preferredTransport, d);
        break;
    case LWM2M_OBJ_CUSTOM_RESOURCE:
        if (!carrier_mode()) return LWM2M_OBJ_NOT_FOUND;
        return lwm2m_obj_custom_read(&inst.custom, d, riid);
    default: return LWM2M_OBJ_NOT_FOUND;
    }
    return rc;
}

// The low byte goes first whatever the processor's byte order, so the file layout does not depend
// on it. A lifetime of 86400, which is 0x00015180, is stored as 80 51 01 00. get32 must stay the
// exact mirror, as must put16 and get16.
void put32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++) p[k] = uint8_t(v >> (8 * k));
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The offsets are fixed and shared with from_record, so a field can only be moved in both.
// Clearing the record first gives the gaps, such as bytes 4 to 7 and 30 to 31, a defined value in
// the file.
void to_record(const server_instance_t &i, int in_use, uint8_t *r) {
    std::memset(r, 0, LWM2M_SERVER_OBJ_RECORD);
    // Just the four characters are kept, without the closing zero; from_record puts that back at
    // binding[4]. A shorter binding brings its own zero along.
    std::memcpy(r, i.binding, 4);
    put32(r + 8, i.lifetime);
    put32(r + 12, i.defaultMinPeriod);
    put32(r + 16, i.defaultMaxPeriod);
    put32(r + 20, i.disableTimeout);
    put16(r + 24, i.instanceId);
    put16(r + 26, i.shortServerId);
    r[28] = i.storing;
    r[29] = in_use ? 1 : 0;
    put32(r + 32, i.apnLink);
    r[36] = i.trigger;
    r[37] = uint8_t(i.preferredTransport[0]);
    // The custom values start at byte 40 and are written only in carrier mode. Otherwise that part
    // stays zero, and from_record likewise does not look at it.
    if (carrier_mode()) lwm2m_obj_custom_pack(&i.custom, r + 40);
}

void from_record(const uint8_t *r, server_instance_t &i) {
    std::memcpy(i.binding, r, 4);
    i.binding[4] = 0;
    i.lifetime = get32(r + 8);
    i.defaultMinPeriod = get32(r + 12);
    i.defaultMaxPeriod = get32(r + 16);
    i.disableTimeout = get32(r + 20);
    i.instanceId = get16(r + 24);
    i.shortServerId = get16(r + 26);
    i.storing = r[28] != 0;
    i.apnLink = get32(r + 32);
    i.trigger = r[36] != 0;
    i.preferredTransport[0] = char(r[37]);
    if (carrier_mode()) lwm2m_obj_custom_unpack(&i.custom, r + 40);
}

void set_custom(lwm2m_object_t *o, uint16_t ssid, uint16_t riid, uint16_t value) {
    server_instance_t *i = by_ssid(o, ssid);
    // The instance is saved only if the custom value was set, which a result of 0 reports. An
    // unknown short server id changes nothing and creates nothing.
    if (i != nullptr && lwm2m_obj_custom_set(&i->custom, riid, value) == 0) store_server_persistent_info(i, 1);
}

// The plain operations.
uint8_t op_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    // The engine's operation signature has no place for call details, so these wrappers fetch them
    // and pass them on. Code that has its own details calls the prv_server functions directly.
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_server_read(iid, count, data, o, &call);
}
uint8_t op_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_server_write(iid, count, data, o, &call);
}
uint8_t op_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_server_create(iid, count, data, o, &call);
}
uint8_t op_execute(uint16_t iid, uint16_t rid, uint8_t *buffer, int length, lwm2m_object_t *o) {
    return prv_server_execute(iid, rid, buffer, length, o);
}
uint8_t prv_server_discover(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (o == nullptr || count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    server_instance_t *inst = find_instance(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    const lwm2m_server_t *s = engine_server(inst->shortServerId, true);
    const int n_custom = custom_count(inst);
    if (*count == 0) {
        // Room for the nine fixed ids, three for newer servers and the custom one: 9 + 3 + 1 = 13.
        // Unlike the read list this one includes 4 and 8, since discover names resources and does
        // not fetch their values.
        uint16_t ids[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        size_t n = 9;
        if (s != nullptr && !is_v10(s)) {
            ids[n++] = 10;
            ids[n++] = 21;
            ids[n++] = 22;
        }
        if (carrier_mode() && n_custom > 0) ids[n++] = LWM2M_OBJ_CUSTOM_RESOURCE;
        const uint8_t rc = lwm2m_obj_read_list(count, data, ids, n);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    for (int k = 0; k < *count; k++) {
        lwm2m_data_t &d = (*data)[k];
        // This also runs over ids the caller supplied, so each must be checked. One id that does
        // not apply makes the whole discover fail.
        if (d.id <= 8) continue;
        if (d.id == 10 || d.id == 21 || d.id == 22) {
            if (is_v10(s)) return LWM2M_OBJ_NOT_FOUND;
            continue;
        }
        if (d.id != LWM2M_OBJ_CUSTOM_RESOURCE || !carrier_mode()) return LWM2M_OBJ_NOT_FOUND;
        d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
        // Only the number of custom values is reported, not the values themselves.
        d.value.children.count = uint32_t(n_custom);
    }
    return LWM2M_OBJ_CONTENT;
}

}  // namespace

extern "C" {

lwm2m_server_pending_t *lwm2m_server_pending(void) { return &g_pending; }

uint8_t prv_server_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o, const lwm2m_obj_call_t *call) {
    if (o == nullptr || count == nullptr || data == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    server_instance_t *inst = find_instance(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // A count of 0 asks for everything, and the list is then built here. Otherwise the caller has
    // already filled in the ids it wants, and only those are read.
    if (*count == 0) {
        const lwm2m_server_t *s = engine_server(inst->shortServerId, true);
        // Resources 4 and 8 are left out because prv_get_value refuses them, and one refusal ends
        // the whole read. The array fits the fullest case exactly: 7 + 3 + 1 = 11.
        uint16_t ids[11] = {0, 1, 2, 3, 5, 6, 7};
        size_t n = 7;
        if (s != nullptr && !is_v10(s)) {
            ids[n++] = 10;
            ids[n++] = 21;
            ids[n++] = 22;
        }
        if (carrier_mode() && custom_count(inst) > 0) ids[n++] = LWM2M_OBJ_CUSTOM_RESOURCE;
        const uint8_t rc = lwm2m_obj_read_list(count, data, ids, n);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    const uint16_t riid = call != nullptr ? call->resource_instance_id : LWM2M_OBJ_ALL_INSTANCES;
    for (int k = 0; k < *count; k++) {
        const uint8_t rc = prv_get_value(*inst, &(*data)[k], riid);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_server_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o, const lwm2m_obj_call_t *call) {
    if (data == nullptr || o == nullptr) {
        LWM2M_LOG_ERROR("Invalid parameters - dataArray[0x%x], objectP[0x%x]", unsigned(uintptr_t(data)),
                        unsigned(uintptr_t(o)));
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    server_instance_t *inst = find_instance(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // The whole array is checked before the first value is applied. A null call counts as an
    // outside one, so it gets neither the permissive check nor the right to set the short server
    // id.
    const uint8_t rc = prv_server_create_write_check(count, data, call != nullptr && call->internal);
    if (rc != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Write operation failed due to write on non-writable resource. ");
        return rc;
    }
    return prv_server_write_resources(inst, count, data, call != nullptr && call->internal,
                           call != nullptr ? call->resource_instance_id : LWM2M_OBJ_ALL_INSTANCES);
}

uint8_t prv_server_execute(uint16_t iid, uint16_t rid, const uint8_t *argument, int length, lwm2m_object_t *o) {
    if (o == nullptr) {
        LWM2M_LOG_ERROR("Invalid parameters - objectP[0x%x]", 0u);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    server_instance_t *inst = find_instance(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    lwm2m_server_t *s = engine_server(inst->shortServerId, false);
    // Execute acts on a live server, so it needs an entry in the engine's server list. A
    // bootstrap-only record does not count.
    if (s == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (rid > 8) return LWM2M_OBJ_NOT_FOUND;
    if (rid == 4) {
        // The bit is set directly and not through pend, so it is recorded whether or not the
        // engine is in STATE_READY. The other execute paths do the same.
        g_pending.bits |= LWM2M_SERVER_PENDING_DISABLE;
        g_pending.short_server_id = inst->shortServerId;
        return LWM2M_OBJ_CHANGED;
    }
    if (rid != 8) return LWM2M_OBJ_NOT_ALLOWED;
    if (s->status != STATE_REGISTERED) return LWM2M_OBJ_BAD_REQUEST;
    if (length < 0 || (length > 0 && argument == nullptr)) return LWM2M_OBJ_BAD_REQUEST;
    if (!is_v10(s)) {
        // Newer servers may pass one character naming a transport, or nothing. Two or more
        // characters are refused, as is one that decodes to 0. For a 1.0 server the argument is
        // not looked at beyond the length and pointer check above.
        if (length > 1) return LWM2M_OBJ_BAD_REQUEST;
        if (length == 1 && utils_stringToBinding(argument, 1) == 0) return LWM2M_OBJ_BAD_REQUEST;
        if (length == 1) {
            inst->updateWithTransport = 1;
            inst->transport = char(argument[0]);
        }
        // A transport or profile that changed the server's call: the call
        // and the connection are made again, and the Update follows once
        // re-connected.
        if (data_call_conn_profile_change(inst->shortServerId) == 1) {
            lwm2m_context_t *c = context();
            auto *apn = c == nullptr ? nullptr
                                     : reinterpret_cast<carrier_apn_cfg_t *>(
                                           LWM2M_LIST_FIND(c->carrier_apn_cfg_list, inst->shortServerId));
            if (apn != nullptr) apn->update_pending = 1;
            g_pending.bits |= LWM2M_SERVER_PENDING_APN;
            g_pending.short_server_id = inst->shortServerId;
            return LWM2M_OBJ_CHANGED;
        }
    }
    // Reached when no new connection is needed. The transport request is dropped here, and a plain
    // Update is made pending.
    inst->updateWithTransport = 0;
    inst->transport = 0;
    g_pending.bits |= LWM2M_SERVER_PENDING_UPDATE;
    g_pending.short_server_id = inst->shortServerId;
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_server_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o, const lwm2m_obj_call_t *call) {
    if (o == nullptr || (count > 0 && data == nullptr)) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    if (find_instance(o, iid) != nullptr) return LWM2M_OBJ_BAD_REQUEST;
    // An outside create must bring resources 0, 1, 6 and 7, in any order. Internal calls skip this
    // and may create with fewer values, even with none.
    if (call == nullptr || !call->internal) {
        for (const uint16_t m : {0, 1, 6, 7}) {
            bool found = false;
            for (int k = 0; k < count && !found; k++) found = data[k].id == m;
            if (!found) {
                LWM2M_LOG_ERROR("LWM2M_LOG: failed for mandatory resource id %d", int(m));
                return LWM2M_OBJ_BAD_REQUEST;
            }
        }
    }
    const uint8_t check = prv_server_create_write_check(count, data, true);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Creating instance failed ");
        return check;
    }
    auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
    if (inst == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    inst->instanceId = iid;
    // Defaults for resources the create may not bring. They are set before the values are written,
    // so a value that is sent replaces them, and the remaining fields start at zero from the
    // calloc.
    inst->apnLink = LWM2M_APN_LINK_NONE;
    inst->trigger = 1;
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, inst);
    // The new instance is already in the list when its values are written and saved. If one is
    // refused, the instance is taken out again and freed, and since saving comes last, no record
    // has been written for it.
    if (prv_server_write_resources(inst, count, data, true, LWM2M_OBJ_ALL_INSTANCES) == LWM2M_OBJ_CHANGED) return LWM2M_OBJ_CREATED;
    lwm2m_list_t *gone = nullptr;
    o->instanceList = LWM2M_LIST_REMOVE(o->instanceList, iid, &gone);
    lwm2m_free(gone);
    return LWM2M_OBJ_BAD_REQUEST;
}

uint8_t prv_server_delete(uint16_t iid, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    lwm2m_list_t *gone = nullptr;
    o->instanceList = LWM2M_LIST_REMOVE(o->instanceList, iid, &gone);
    if (gone == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // The record is rewritten with its in-use byte at 0, so a later load skips it. This must come
    // before the free, because the record is built from the removed instance.
    store_server_persistent_info(reinterpret_cast<server_instance_t *>(gone), 0);
    lwm2m_free(gone);
    return LWM2M_OBJ_DELETED;
}

// The caller owns the result, which is null if memory runs out. It starts with no instances; they
// come from create or from load_server_persistent_info.
lwm2m_object_t *get_object_server(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = LWM2M_SERVER_OBJECT_ID;
    o->read_op = op_read;
    o->write_op = op_write;
    o->execute_op = op_execute;
    o->create_op = op_create;
    o->delete_op = prv_server_delete;
    o->discover_op = prv_server_discover;
    o->userData = const_cast<int *>(&kServerObjectTag);
    return o;
}

// Frees the instances but not the object, which stays usable with an empty list. The persistence
// file is not touched, so the instances can be loaded again.
void clean_server_object(lwm2m_object_t *o) {
    if (!ours(o)) return;
    LWM2M_LIST_FREE(o->instanceList);
    o->instanceList = nullptr;
}

int store_server_persistent_info(const server_instance_t *i, int in_use) {
    LWM2M_LOG_INFO("In store_server_persistent_info");
    if (i == nullptr) return -1;
    const int fd = efs_open(LWM2M_SERVER_OBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open server persistence file");
        return -1;
    }
    uint8_t r[LWM2M_SERVER_OBJ_RECORD];
    to_record(*i, in_use, r);
    // Each instance has a fixed slot given by its id: instance 2 starts at twice the record size.
    // The file is opened without truncation, so saving one instance leaves the others' slots
    // alone.
    const int32_t at = int32_t(i->instanceId) * LWM2M_SERVER_OBJ_RECORD;
    const bool ok = efs_lseek(fd, at, EFS_SEEK_SET) == at && efs_write(fd, r, sizeof r) == int32_t(sizeof r);
    efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR("failed to store persistent value of server instance %u", unsigned(i->instanceId));
        return -1;
    }
    return 0;
}

int load_server_persistent_info(lwm2m_object_t *o) {
    if (!ours(o)) {
        LWM2M_LOG_ERROR("null args passed");
        return -1;
    }
    const int fd = efs_open(LWM2M_SERVER_OBJ_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open server persistence file");
        return -1;
    }
    // Records gather in a separate list, so a failure part way leaves the object's present
    // instances untouched.
    lwm2m_list_t *loaded = nullptr;
    int rc = 0;
    for (;;) {
        uint8_t r[LWM2M_SERVER_OBJ_RECORD];
        const int32_t n = efs_read(fd, r, sizeof r);
        if (n == 0) break;
        // Only a clean end of file, where the read returns 0, ends the load well. A read error or
        // a cut-off last record refuses the whole file.
        if (n != int32_t(sizeof r)) {
            rc = -1;
            break;
        }
        // Slots that are unused or were released by a delete are passed over.
        if (r[29] != 1) continue;
        auto *i = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        if (i == nullptr) {
            rc = -1;
            break;
        }
        from_record(r, *i);
        LWM2M_LOG_INFO(" Lifetime of SSID: %d is %d", int(i->shortServerId), int(i->lifetime));
        // Instance ids must be unique, since lookups go by id. A repeated one refuses the file
        // instead of picking a winner.
        if (LWM2M_LIST_FIND(loaded, i->instanceId) != nullptr) {
            lwm2m_free(i);
            rc = -1;
            break;
        }
        loaded = LWM2M_LIST_ADD(loaded, i);
    }
    efs_close(fd);
    if (rc != 0) {
        LWM2M_LOG_ERROR("server persistence file refused");
        LWM2M_LIST_FREE(loaded);
        return -1;
    }
    // The swap happens only after the whole file was accepted. Pointers to earlier instances are
    // dead from here on.
    LWM2M_LIST_FREE(o->instanceList);
    o->instanceList = loaded;
    return 0;
}

// The custom resource keeps the registration state at index 0 and the hold-off time at index 1.
// The getter below must use the same index.
void update_isRegistered_for_server(lwm2m_object_t *o, uint16_t ssid, uint16_t value) { set_custom(o, ssid, 0, value); }

void update_hold_off_time_for_server(lwm2m_object_t *o, uint16_t ssid, uint16_t value) { set_custom(o, ssid, 1, value); }

// A result of 0 can mean an unknown server, a value that was never set or a stored 0; the caller
// cannot tell these apart.
uint32_t get_serverobj_hold_off_time(lwm2m_object_t *o, uint16_t ssid) {
    const server_instance_t *i = by_ssid(o, ssid);
    if (i == nullptr) {
        LWM2M_LOG_INFO("No server instance found for short server ID -> %d", int(ssid));
        return 0;
    }
    uint16_t v = 0;
    return lwm2m_obj_custom_get(&i->custom, 1, &v) ? v : 0;
}

}  // extern "C"
