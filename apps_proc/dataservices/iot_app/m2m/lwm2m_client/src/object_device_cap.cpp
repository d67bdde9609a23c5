// The Device Capability Management object (15): one instance per
// capability, created and set by the application that owns it; a server
// may only write NotifyEn and execute opEnable and opDisable, which the
// application hears of as observe notices. Instances persist as 390-byte
// records.
#include <cstring>
#include <initializer_list>

#include "lwm2m_app_notice.h"
#include "lwm2m_fixed_records.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_list.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"

namespace {

// Keeps a list of capability instances and answers the client's operations on it through the
// callbacks that get_object_device_cap puts into the object. A server's write or execute sets a
// flag in the instance and then sends the application a notice; the application's own values come
// in through create and set value. Read and get value share prv_set_value for the encoding. Write,
// create and set value save through one store function, and the loader rebuilds the list from the
// saved records, so pack, unpack and take_record must agree on the byte layout.
constexpr uint16_t kObject = 15;
constexpr uint16_t kProperty = 0, kGroup = 1, kDescription = 2, kAttached = 3, kEnabled = 4, kOpEnable = 5,
                   kOpDisable = 6, kNotifyEn = 7;
// The offsets in pack and unpack are literals worked out from these sizes: 2 + 128 gives 130 for
// the group, and 131 + 255 gives 386 for the first flag. A changed size needs new offsets and a
// new record length.
constexpr size_t kPropertyText = 128, kDescriptionText = 255;
constexpr size_t kRecord = LWM2M_DEVICE_CAP_RECORD;

// LWM2M_LIST_ADD handles an instance as a generic list node, so next and id have to stay the first
// two members, in this order.
struct CapInstance {
    CapInstance *next;
    uint16_t id;
    char property[kPropertyText];
    uint8_t group;
    char description[kDescriptionText];
    uint8_t attached;
    uint8_t enabled;
    uint8_t notify_enabled;
};

CapInstance *find(lwm2m_object_t *o, uint16_t id) { return lwm2m_fixed_records::find<CapInstance>(o, id); }

// The id goes in low byte first, so id 0x0102 is stored as 02 01. Both texts are copied at full
// field width, which keeps the later offsets fixed whatever the text length.
void pack(const CapInstance &i, bool in_use, uint8_t *r) {
    std::memset(r, 0, kRecord);
    r[0] = uint8_t(i.id);
    r[1] = uint8_t(i.id >> 8);
    std::memcpy(r + 2, i.property, kPropertyText);
    r[130] = i.group;
    std::memcpy(r + 131, i.description, kDescriptionText);
    r[386] = i.attached;
    r[387] = i.enabled;
    r[388] = i.notify_enabled;
    // take_record compares this byte with 1 to tell a live instance from a record that is no
    // longer in use.
    r[389] = in_use ? 1 : 0;
}

void unpack(const uint8_t *r, CapInstance &i) {
    i.id = lwm2m_fixed_records::id_of(r);
    std::memcpy(i.property, r + 2, kPropertyText);
    i.property[kPropertyText - 1] = '\0';   // a record without its terminator is cut, never overrun
    i.group = r[130];
    std::memcpy(i.description, r + 131, kDescriptionText);
    i.description[kDescriptionText - 1] = '\0';
    // Stored flags are brought to 0 or 1, so a byte of 7 becomes 1. prv_change_device_status
    // compares enabled directly with 0 or 1 and would otherwise take an enabled device for a
    // changed one.
    i.attached = r[386] != 0;
    i.enabled = r[387] != 0;
    i.notify_enabled = r[388] != 0;
}

// Besides the direct calls, this function is passed to the remove and drop_all helpers as their
// store callback, so its signature is bound to what they expect.
int store_device_cap_manangement_persistent_info(const CapInstance *i, bool in_use) {
    if (i == nullptr) {
        LWM2M_LOG_ERROR(" device_cap_manangement_persistent_info :  null args passed");
        return -1;
    }
    uint8_t r[kRecord];
    pack(*i, in_use, r);
    const int rc = lwm2m_fixed_records::store(LWM2M_DEVICE_CAP_FILE, r, kRecord);
    if (rc == -1)
        LWM2M_LOG_ERROR(" device_cap_manangement_persistent_info : failed to open apn conn persistence file");
    if (rc == -2)
        LWM2M_LOG_ERROR(" device_cap_manangement_persistent_info : failed to store persistent value of apn conn instance");
    // The two failure codes differ only for the log; callers see 0 or -1.
    return rc == 0 ? 0 : -1;
}

// Ids 0 to 6 are known but closed to servers, 7 is writable, and 8 upwards is unknown. The range
// test depends on kOpDisable being the id just below kNotifyEn.
lwm2m_obj_access classify(uint16_t id, const void *) {
    if (id == kNotifyEn) return LWM2M_OBJ_WRITABLE;
    return id <= kOpDisable ? LWM2M_OBJ_READ_ONLY : LWM2M_OBJ_UNKNOWN;
}

uint8_t prv_devicecap_create_write_check(int count, const lwm2m_data_t *data, int internal) {
    // Internal callers skip the resource check, so code after this call can't assume that the ids
    // have been looked at.
    if (internal) return LWM2M_OBJ_CHANGED;
    // Every record is checked: a server may write nothing but NotifyEn.
    for (int k = 0; k < count; k++) {
        const lwm2m_obj_access a = classify(data[k].id, nullptr);
        if (a == LWM2M_OBJ_WRITABLE) continue;
        LWM2M_LOG_ERROR("LWM2M_LOG: failed for resource id %d", int(data[k].id));
        // The first record that is not writable decides the answer: ids 7, 3 give NOT_ALLOWED
        // because of the 3, while 9, 3 give NOT_FOUND because of the 9.
        return a == LWM2M_OBJ_READ_ONLY ? LWM2M_OBJ_NOT_ALLOWED : LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CHANGED;
}

// The record lives in this stack frame, so the pointer carried in the notice is good only until
// the function returns.
bool notify_bool(const CapInstance &i, uint16_t resource, bool value) {
    lwm2m_data_t d{};
    d.id = resource;
    lwm2m_data_encode_bool(value, &d);
    return lwm2m_app_notice::notify(kObject, i.id, lwm2m_app_notice::Notice{resource, &d, false});
}

uint8_t prv_set_value(const CapInstance &i, lwm2m_data_t &d) {
    LWM2M_LOG_INFO("Device Cap READ ON  Resource ID %d ", int(d.id));
    switch (d.id) {
    case kProperty: lwm2m_data_encode_string(i.property, &d); return LWM2M_OBJ_CONTENT;
    case kDescription: lwm2m_data_encode_string(i.description, &d); return LWM2M_OBJ_CONTENT;
    case kGroup: lwm2m_data_encode_int(int8_t(i.group), &d); return LWM2M_OBJ_CONTENT;
    case kAttached: lwm2m_data_encode_bool(i.attached, &d); return LWM2M_OBJ_CONTENT;
    case kEnabled: lwm2m_data_encode_bool(i.enabled, &d); return LWM2M_OBJ_CONTENT;
    case kNotifyEn:
        LWM2M_LOG_INFO("Device_cap Notify_EN value : %d", int(i.notify_enabled));
        lwm2m_data_encode_bool(i.notify_enabled, &d);
        return LWM2M_OBJ_CONTENT;
    // The two operations exist but hold no value, so they answer NOT_ALLOWED, unlike an unknown
    // id, which answers NOT_FOUND.
    case kOpEnable:
    case kOpDisable: return LWM2M_OBJ_NOT_ALLOWED;
    default: return LWM2M_OBJ_NOT_FOUND;
    }
}

uint8_t prv_devicecap_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const CapInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // This is the list for a read that names no resources. It leaves out the two operations, whose
    // NOT_ALLOWED from prv_set_value has no place in a read of the whole instance.
    static constexpr uint16_t kList[] = {kProperty, kGroup, kDescription, kAttached, kEnabled, kNotifyEn};
    return lwm2m_fixed_records::read_values(count, data, kList, sizeof kList / sizeof kList[0],
                                            [i](lwm2m_data_t &d) { return prv_set_value(*i, d); });
}

uint8_t prv_devicecap_discover(uint16_t, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // Unlike the read list, discovery includes the operations 5 and 6, since it reports which
    // resources exist and not their values.
    static constexpr uint16_t kList[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint8_t rc = lwm2m_obj_read_list(count, data, kList, sizeof kList / sizeof kList[0]);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    for (int k = 0; k < *count; k++)
        if ((*data)[k].id > kNotifyEn) return LWM2M_OBJ_NOT_FOUND;
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_devicecap_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const uint8_t check = prv_devicecap_create_write_check(count, data, lwm2m_obj_server_call().internal);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Write operation failed due to write on non-writable resource. ");
        return check;
    }
    CapInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_CHANGED;
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        // An internal call has passed the check above with any id, so ids 0 to 6 are turned away
        // here; the application changes those through set value.
        if (d.id <= kOpDisable) return LWM2M_OBJ_NOT_ALLOWED;
        uint8_t b = 0;
        if (lwm2m_data_decode_bool(&d, &b) != 1) {
            LWM2M_LOG_ERROR("Failed to decode boolean value fror devcap");
            return LWM2M_OBJ_BAD_REQUEST;
        }
        LWM2M_LOG_INFO("Value Notifying to Application  %d", int(b));
        i->notify_enabled = b;
        if (!notify_bool(*i, kNotifyEn, b != 0)) return LWM2M_OBJ_INTERNAL_ERROR;
    }
    // The instance is saved once, after the last record has been applied and announced.
    store_device_cap_manangement_persistent_info(i, true);
    return LWM2M_OBJ_CHANGED;
}

void prv_change_device_status(CapInstance &i, uint8_t enable) {
    // Both sides are 0 or 1 here, so equality means the device is already in the requested status
    // and the flag is left alone.
    if (i.enabled == enable) {
        LWM2M_LOG_INFO("%s", enable ? "Device already enabled" : "Device already disabled");
        return;
    }
    LWM2M_LOG_INFO("%s", enable ? "Enabling device " : "Disabling device ");
    i.enabled = enable;
}

uint8_t prv_devicecap_execute(uint16_t iid, uint16_t rid, uint8_t *, int, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_BAD_REQUEST;
    CapInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Known resources that can't be executed, 0 to 4 and 7, answer NOT_ALLOWED; ids from 8 answer
    // NOT_FOUND.
    if (rid != kOpEnable && rid != kOpDisable)
        return rid <= kNotifyEn ? LWM2M_OBJ_NOT_ALLOWED : LWM2M_OBJ_NOT_FOUND;
    const uint8_t enable = rid == kOpEnable ? 1 : 0;
    prv_change_device_status(*i, enable);
    LWM2M_LOG_INFO("%s", enable ? "OP ENABLE" : "OP DISABLE");
    // The notice is sent even if the status was already as requested. It names the executed
    // operation and not kEnabled: opEnable carries true, opDisable false.
    if (!notify_bool(*i, rid, enable != 0)) {
        LWM2M_LOG_ERROR("Memory allocation failed ");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    return LWM2M_OBJ_CHANGED;
}

// Texts longer than their fields are refused (4.00), never cut or overrun.
uint8_t prv_devicecap_write_resources(CapInstance &i, int count, const lwm2m_data_t *data) {
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        LWM2M_LOG_INFO("IN devicecap dataArray -----> %p", static_cast<const void *>(&d));
        int64_t v = 0;
        uint8_t b = 0;
        bool ok = true;
        switch (d.id) {
        case kProperty: ok = lwm2m_app_notice::text_of(d, i.property, kPropertyText); break;
        case kDescription: ok = lwm2m_app_notice::text_of(d, i.description, kDescriptionText); break;
        case kGroup: ok = lwm2m_data_decode_int(&d, &v) == 1; i.group = uint8_t(v); break;
        case kAttached: ok = lwm2m_data_decode_bool(&d, &b) == 1; i.attached = b; break;
        case kEnabled: ok = lwm2m_data_decode_bool(&d, &b) == 1; i.enabled = b; break;
        case kNotifyEn: ok = lwm2m_data_decode_bool(&d, &b) == 1; i.notify_enabled = b; break;
        // Ids without a stored value, such as the operations 5 and 6, are passed over and do not
        // fail the creation.
        default: break;
        }
        // Records before the failing one have already changed the instance. The caller, create,
        // has not linked it yet and frees it, so a half-filled instance does not reach the list.
        if (!ok) return LWM2M_OBJ_BAD_REQUEST;
    }
    store_device_cap_manangement_persistent_info(&i, true);
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_devicecap_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (o == nullptr || (count > 0 && data == nullptr)) return LWM2M_OBJ_INTERNAL_ERROR;
    if (find(o, iid) != nullptr) return LWM2M_OBJ_BAD_REQUEST;
    const bool local = lwm2m_obj_server_call().internal;
    // The application may create an instance with few or no values and set them later; a server
    // has to supply property, group and enabled.
    if (!local && !lwm2m_fixed_records::has_mandatory(count, data, {kProperty, kGroup, kEnabled}))
        return LWM2M_OBJ_BAD_REQUEST;
    // Zeroed memory gives fields that are not supplied a defined value: empty texts, group 0 and
    // flags 0.
    auto *i = static_cast<CapInstance *>(lwm2m_calloc(1, sizeof(CapInstance)));
    if (i == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    i->id = iid;
    if (prv_devicecap_write_resources(*i, count, data) != LWM2M_OBJ_CHANGED) {
        lwm2m_free(i);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // Linking comes last, so the error paths above can free the instance without having to unlink
    // it.
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    return LWM2M_OBJ_CREATED;
}

uint8_t prv_devicecap_delete(uint16_t iid, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    return lwm2m_fixed_records::remove<CapInstance>(o, iid, store_device_cap_manangement_persistent_info);
}

// Set value: one record whose id names the resource. 1 taken, 0 refused.
uint8_t prv_devicecap_setvalue(uint16_t iid, lwm2m_data_t *d, lwm2m_object_t *o) {
    LWM2M_LOG_INFO("DEVICE CAP SET CALL BACK GOT HIT ");
    CapInstance *i = find(o, iid);
    if (d == nullptr || i == nullptr) return 0;
    int64_t v = 0;
    uint8_t b = 0;
    bool ok = false;
    switch (d->id) {
    case kProperty: ok = lwm2m_app_notice::text_of(*d, i->property, kPropertyText); break;
    case kDescription: ok = lwm2m_app_notice::text_of(*d, i->description, kDescriptionText); break;
    case kGroup:
        ok = lwm2m_data_decode_int(d, &v) == 1 && v >= 0 && v <= 15;
        // The group is assigned only after the range check, so a refused value such as 16 leaves
        // the old group in place. The flags below follow the same pattern.
        if (ok) i->group = uint8_t(v);
        break;
    case kAttached: ok = lwm2m_data_decode_bool(d, &b) == 1; if (ok) i->attached = b; break;
    case kEnabled: ok = lwm2m_data_decode_bool(d, &b) == 1; if (ok) i->enabled = b; break;
    case kNotifyEn:
        ok = lwm2m_data_decode_bool(d, &b) == 1;
        if (ok) {
            LWM2M_LOG_INFO(" Device Cap Notify_en value setting to :%d", int(b));
            i->notify_enabled = b;
        } else {
            LWM2M_LOG_ERROR("Device Cap Notify decoded failed in Set Call");
        }
        break;
    default: LWM2M_LOG_INFO("Device Capability in default case set call back "); break;
    }
    // A refused value, or an id with no case above, ends here before a change is announced or a
    // record stored.
    if (!ok) return 0;
    lwm2m_app_notice::changed(kObject, iid, d->id);
    store_device_cap_manangement_persistent_info(i, true);
    return 1;
}

uint8_t prv_devicecap_getvalue(uint16_t iid, lwm2m_data_t *d, lwm2m_object_t *o) {
    const CapInstance *i = find(o, iid);
    if (d == nullptr || i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    return prv_set_value(*i, *d);
}

// Shared by the free function and by a load that fails part way.
void drop_instances(lwm2m_object_t *o) { lwm2m_fixed_records::drop_all<CapInstance>(o, store_device_cap_manangement_persistent_info); }

// arg is the object that the loader passed through lwm2m_fixed_records::load; unpack fills the
// instance from the record's bytes.
bool take_record(void *arg, const uint8_t *r) {
    return lwm2m_fixed_records::take<CapInstance>(static_cast<lwm2m_object_t *>(arg), r, r[389] == 1, unpack);
}

}  // namespace

extern "C" {

// The observation engine's question: the NotifyEn flag of the instance.
uint8_t prv_devicecap_getValue(uint16_t iid, lwm2m_object_t *o, uint8_t *notify_enabled) {
    if (o == nullptr || notify_enabled == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const CapInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    *notify_enabled = i->notify_enabled;
    // Success is CHANGED here, not the CONTENT that prv_devicecap_getvalue returns. The two names
    // differ only in the case of one letter.
    return LWM2M_OBJ_CHANGED;
}

// The object starts with an empty instance list. Saved instances appear only after the load
// function has been called on it.
lwm2m_object_t *get_object_device_cap(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = kObject;
    o->read_op = prv_devicecap_read;
    o->write_op = prv_devicecap_write;
    o->execute_op = prv_devicecap_execute;
    o->create_op = prv_devicecap_create;
    o->delete_op = prv_devicecap_delete;
    o->discover_op = prv_devicecap_discover;
    o->set_value_op = prv_devicecap_setvalue;
    o->get_value_op = prv_devicecap_getvalue;
    // The function is stored as an untyped pointer, so whoever takes it out of userData must cast
    // it back to exactly this signature.
    o->userData = reinterpret_cast<void *>(prv_devicecap_getValue);
    return o;
}

void free_object_devicecap(lwm2m_object_t *object) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return;
    }
    drop_instances(object);
}

int load_device_cap_manangement_persistent_info(lwm2m_object_t *object) {
    if (object == nullptr) return -1;
    const int rc = lwm2m_fixed_records::load(LWM2M_DEVICE_CAP_FILE, kRecord, take_record, object);
    // With -1 the file could not be opened and there is nothing to undo. Another failure may come
    // after some records were taken, so the instances are dropped and a partial list is not kept.
    if (rc == -1) {
        LWM2M_LOG_ERROR(" device_cap_manangement_persistent_info : failed to open apn conn persistent storage");
        return -1;
    }
    if (rc != 0) {
        drop_instances(object);
        return -1;
    }
    return 0;
}

int lwm2m_device_cap_obj_load(lwm2m_object_t *object) { return load_device_cap_manangement_persistent_info(object); }

}  // extern "C"
