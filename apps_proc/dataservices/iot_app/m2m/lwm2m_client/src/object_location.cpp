// object_location: the Location object (6): the device's last fix as the location handler
// keeps it, read-only for servers; no state file, only the marker of a
// deleted instance.
#include <initializer_list>

#include "lwm2m_fixed_records.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_location.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"

namespace {

// Serves a single location instance, number 0, whose record hangs straight on objData. A read
// first refreshes that record from the location handler and then encodes the requested resources
// from it. Object setup and create both build a filled record, link the instance and only then
// attach the record. The marker at this path decides whether setup starts with an instance: if it
// exists, the object comes up empty until a create succeeds and removes it.
constexpr const char *kMarker = "/datatx/lwm2m/location_obj_delete_pr";
constexpr uint16_t kLatitude = 0, kLongitude = 1, kAltitude = 2, kRadius = 3, kVelocity = 4, kTimestamp = 5,
                   kSpeed = 6;

lwm2m_location_record_t *record_of(lwm2m_object_t *o) {
    return o != nullptr ? static_cast<lwm2m_location_record_t *>(o->objData) : nullptr;
}

// The velocity bytes are computed from r.speed, so the fix has to be fetched first. Bearing and
// speed accuracy are needed only for that step and are not kept in the record.
void refresh(lwm2m_location_record_t &r) {
    float bearing = 0, speed_accuracy = 0;
    get_m2m_gps_data(&r, &bearing, &speed_accuracy);
    lwm2m_location_velocity(bearing, r.speed, speed_accuracy, r.velocity);
}

uint8_t prv_res2tlv(const lwm2m_location_record_t &r, lwm2m_data_t &d) {
    switch (d.id) {
    case kLatitude: lwm2m_data_encode_float(r.latitude, &d); break;
    case kLongitude: lwm2m_data_encode_float(r.longitude, &d); break;
    case kAltitude: lwm2m_data_encode_float(r.altitude, &d); break;
    case kRadius: lwm2m_data_encode_float(r.radius, &d); break;
    case kVelocity: lwm2m_data_encode_opaque(r.velocity, sizeof r.velocity, &d); break;
    // The fraction is dropped: a stored 1999 is sent as 1.
    case kTimestamp: lwm2m_data_encode_int(int64_t(r.timestamp / 1000u), &d); break;
    case kSpeed: lwm2m_data_encode_float(r.speed, &d); break;
    default: return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

// Used by both read and discover. A new resource needs an entry here, a case in prv_res2tlv and,
// if its id is above kSpeed, a wider bound in discover.
constexpr uint16_t kAll[] = {kLatitude, kLongitude, kAltitude, kRadius, kVelocity, kTimestamp, kSpeed};

uint8_t prv_location_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    lwm2m_location_record_t *r = record_of(o);
    if (iid != 0 || r == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // One refresh per request, so the values in an answer come from the same fetch.
    refresh(*r);
    const uint8_t rc = lwm2m_obj_read_list(count, data, kAll, sizeof kAll / sizeof kAll[0]);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    for (int k = 0; k < *count; k++) {
        const uint8_t x = prv_res2tlv(*r, (*data)[k]);
        if (x != LWM2M_OBJ_CONTENT) return x;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_location_discover(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_BAD_REQUEST;
    if (iid != 0) return LWM2M_OBJ_NOT_FOUND;
    const uint8_t rc = lwm2m_obj_read_list(count, data, kAll, sizeof kAll / sizeof kAll[0]);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    // Ids 0 to 6 have no gaps, so one upper bound is enough to spot an unknown id.
    for (int k = 0; k < *count; k++)
        if ((*data)[k].id > kSpeed) return LWM2M_OBJ_NOT_FOUND;
    return LWM2M_OBJ_CONTENT;
}

// Returns null when memory runs out. The caller owns the record until it is attached to objData.
lwm2m_location_record_t *new_record() {
    auto *r = static_cast<lwm2m_location_record_t *>(lwm2m_calloc(1, sizeof(lwm2m_location_record_t)));
    if (r != nullptr) refresh(*r);
    return r;
}

// The request's values are not used: the instance shows the handler's fix
// and is always instance 0.
uint8_t prv_location_create(uint16_t, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (o == nullptr || (count > 0 && data == nullptr)) return LWM2M_OBJ_INTERNAL_ERROR;
    // A non-null objData is what marks the instance as existing.
    if (o->objData != nullptr) {
        LWM2M_LOG_INFO("Location object instance exist");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    if (!lwm2m_fixed_records::has_mandatory(count, data, {kLatitude, kLongitude, kTimestamp}))
        return LWM2M_OBJ_BAD_REQUEST;
    lwm2m_location_record_t *r = new_record();
    if (r == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // The record is attached only after linking works, so a failed create leaves objData null and
    // can be tried again.
    if (lwm2m_obj_single_link(o) != 0) {
        lwm2m_free(r);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    o->objData = r;
    // Removed last, once the create can no longer fail; a marker left behind would make the next
    // setup start without an instance.
    lwm2m_obj_marker_remove(kMarker);
    return LWM2M_OBJ_CREATED;
}

uint8_t prv_location_delete(uint16_t iid, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return lwm2m_obj_single_delete(o, iid, &call, kMarker, lwm2m_free);
}

// Only the radius is taken, read as a double; the next read replaces it
// with the fix's accuracy.
uint8_t prv_location_setvalue(uint16_t, lwm2m_data_t *d, lwm2m_object_t *o) {
    lwm2m_location_record_t *r = record_of(o);
    double v = 0;
    if (d == nullptr || r == nullptr) {
        LWM2M_LOG_ERROR("LWM2m_LOG : passed arguments are NULL");
        return 0;
    }
    if (d->id != kRadius || lwm2m_data_decode_float(d, &v) != 1) return 0;
    r->radius = float(v);
    // The two decimals are printed as a separate integer: 12.5 gives 12 and 50.
    LWM2M_LOG_INFO("radius: %d.%d", int(v), int((v - double(int(v))) * 100));
    return 1;
}

}  // namespace

extern "C" {

lwm2m_object_t *get_object_location(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = 6;
    o->read_op = prv_location_read;
    o->discover_op = prv_location_discover;
    o->create_op = prv_location_create;
    o->delete_op = prv_location_delete;
    o->set_value_op = prv_location_setvalue;
    // The object is still returned, with objData null, so reads answer not found but a server can
    // create the instance again.
    if (lwm2m_obj_marker_exists(kMarker)) return o;
    lwm2m_location_record_t *r = new_record();
    // A null record skips the link call, and either failure releases both allocations.
    if (r == nullptr || lwm2m_obj_single_link(o) != 0) {
        lwm2m_free(r);
        lwm2m_free(o);
        return nullptr;
    }
    o->objData = r;
    return o;
}

void free_object_location(lwm2m_object_t *object) {
    if (object == nullptr || object->instanceList == nullptr) return;
    // Teardown passes its own call record naming all instances, where prv_location_delete passes
    // the current server call.
    lwm2m_obj_call_t call{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 0};
    lwm2m_obj_single_delete(object, 0, &call, kMarker, lwm2m_free);
}

}  // extern "C"
