// The cell network connectivity object (10): the SMS centre, a radio-off
// period, the power-saving timers, the eDRX parameters and the active APN
// profiles, mostly read from and written to the modem at the request. One
// instance; its values and its deletion persist in one record.
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "efs.h"
#include "iotapp_dss_util.h"
#include "iotapp_zvmi.h"
#include "lwm2m_app_notice.h"
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_server_object.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_conn_objects_internal.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"
#include "timer.h"
#include "zvapi_dss.h"

namespace {

constexpr uint16_t kObjectId = 10;
constexpr const char *kStateFile = "/datatx/lwm2m/cell_nw_conn_obj_pr";
// The resources a read or discover without a list covers. Ids 7 and 10 are absent, so discover
// answers not found when asked for either.
constexpr uint16_t kReadList[] = {0, 1, 3, 4, 5, 6, 8, 9, 11};
constexpr size_t kSmscMax = 21;
constexpr uint32_t kPsmMin = 600, kPsmMax = 85708800, kActiveMin = 2, kActiveMax = 1860;
// The link value for "no instance": the default vendor link, and the one entry of the activated
// profile list.
constexpr uint32_t kNoLink = 0xFFFFFFFFu;
// The first signal is raised when a radio-off period is written, the second when the timer armed
// for that period runs out.
constexpr uint32_t kRadioOffSignal = 0x2u, kRadioBackSignal = 0x40000000u;

// The next and instanceId members come first because the LWM2M_LIST macros treat the instance as a
// generic list node. The modem-backed fields hold the value last read, written or reported, and a
// read refreshes them. The timer is embedded, so it must be undefined before the instance is
// freed.
struct cell_nw_instance_t {
    cell_nw_instance_t *next;
    uint16_t instanceId;
    char smsc[kSmscMax + 1];
    uint32_t radio_off_minutes;
    uint32_t vendor_link;
    uint32_t psm_timer, active_timer;
    uint32_t splmn_rate_control;
    uint8_t edrx_wb, edrx_nb;
    timer_client timer;
    bool timer_defined;
};

cell_nw_instance_t *instance_of(lwm2m_object_t *o, uint16_t id) {
    return o == nullptr ? nullptr : reinterpret_cast<cell_nw_instance_t *>(LWM2M_LIST_FIND(o->instanceList, id));
}

// Runs as the timer's callback and only raises a signal, leaving the work to whoever handles it.
void radio_back(timer_cb_data_type) { lwm2m_client_signal(kRadioBackSignal); }

// Fields other than the link start at zero from the zeroed allocation; zero would be a link to
// object 0, instance 0, so this one needs a value of its own.
void prv_cell_nw_conn_default_values(cell_nw_instance_t *i) {
    i->vendor_link = kNoLink;
}

// Low byte first whatever the processor's order: 600 is stored as 88, 2, 0, 0, and get_u32
// reverses it.
void put_u32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++) p[k] = uint8_t(v >> (8 * k));
}
uint32_t get_u32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Tells the shared create/write check what a server may write. Ids 7 and 10 count as writable, yet
// no case applies them: written alone they give not found, among other values they are passed
// over.
lwm2m_obj_access classify(uint16_t id, const void *) {
    switch (id) {
        case 0: case 1: case 2: case 4: case 5: case 7: case 8: case 9: case 10: return LWM2M_OBJ_WRITABLE;
        case 3: case 6: case 11: return LWM2M_OBJ_READ_ONLY;
        default: return LWM2M_OBJ_UNKNOWN;
    }
}

cell_nw_instance_t *new_instance(lwm2m_object_t *o) {
    auto *i = static_cast<cell_nw_instance_t *>(lwm2m_calloc(1, sizeof(cell_nw_instance_t)));
    if (i == nullptr) return nullptr;
    // The allocation is zeroed, so the instance id is 0 until create sets another, and no timer is
    // marked as defined.
    prv_cell_nw_conn_default_values(i);
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    o->objData = i;
    return i;
}

// Undoes new_instance and also stops a running radio-off timer. It leaves the state file alone, so
// a caller that wants the deletion to persist must store it beforehand.
void free_instance(lwm2m_object_t *o, cell_nw_instance_t *i) {
    if (i == nullptr) return;
    if (i->timer_defined) {
        // The timer lives inside the instance, so it has to be stopped and undefined before the
        // memory goes; otherwise its expiry would work on freed storage.
        timer_clr(&i->timer, T_SEC);
        timer_undef(&i->timer);
    }
    lwm2m_list_t *gone = nullptr;
    o->instanceList = LWM2M_LIST_REMOVE(o->instanceList, i->instanceId, &gone);
    lwm2m_free(i);
    o->objData = nullptr;
}

// Turns power saving on and sets one timer per call. The valid flags mark the members that carry a
// value, so the other timer is left unflagged. Zero means success.
int set_psm(bool periodic, uint32_t value) {
    iotapp_psm_params p{};
    p.psm_enabled_valid = 1;
    p.psm_enabled = 1;
    if (periodic) {
        p.periodic_timer_valid = 1;
        p.periodic_timer = value;
    } else {
        p.active_timer_valid = 1;
        p.active_timer = value;
    }
    return set_psm_params(&p);
}

// Both bounds are inclusive. The value may have been stored in v even when the answer is false, so
// callers use it only on success.
bool decode_range(const lwm2m_data_t &d, int64_t lo, int64_t hi, int64_t *v) {
    return lwm2m_data_decode_int(&d, v) == 1 && *v >= lo && *v <= hi;
}

// The one place where values are taken in, shared by server writes, create and the application's
// set. Values are applied in order and the first refusal returns at once, so those before it stay
// applied. Where the modem owns a value it is set there first, and the instance's copy changes
// only if that succeeds. Storing the record is left to the caller.
uint8_t prv_cell_nw_conn_write_resources(cell_nw_instance_t *i, int count, const lwm2m_data_t *data) {
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        int64_t v = 0;
        switch (d.id) {
            case 0: {
                // Text, or the bytes a TLV write carries it in.
                if ((d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) || d.value.buffer.length < 1 ||
                    d.value.buffer.length > kSmscMax || memchr(d.value.buffer.data, 0, d.value.buffer.length) != nullptr)
                    return LWM2M_OBJ_BAD_REQUEST;
                // The length is 1 to 21 here and no zero byte is inside, so the zeroed 22-byte
                // buffer always ends the text.
                char text[kSmscMax + 1] = {};
                memcpy(text, d.value.buffer.data, d.value.buffer.length);
                if (iotapp_zvmi_wms_set_smsc_address(text) != 0) return LWM2M_OBJ_BAD_REQUEST;
                // The whole buffer is copied, zeros included, so nothing of a longer earlier
                // address remains.
                memcpy(i->smsc, text, sizeof text);
                // The centre's change asks for a registration update, but only once the client is
                // ready; before that there is no such state to update from.
                if (lwm2m_client_app()->context != nullptr && lwm2m_client_app()->context->state == STATE_READY)
                    lwm2m_server_pending()->bits |= LWM2M_SERVER_PENDING_UPDATE;
                break;
            }
            case 1:
                // The upper bound also keeps the later conversion to seconds within 32 bits: 65535
                // minutes are 3932100 seconds.
                if (!decode_range(d, 0, 65535, &v)) return LWM2M_OBJ_BAD_REQUEST;
                i->radio_off_minutes = uint32_t(v);
                // Only the period is kept here. The timer is started separately, by
                // lwm2m_cell_nw_conn_arm_radio_off.
                lwm2m_client_signal(kRadioOffSignal);
                break;
            case 3: {
                // The classifier lists this resource as read-only, but an application's set skips
                // that check and reaches this case.
                uint32_t link = 0;
                if (lwm2m_data_decode_objlink(&d, &link) != 1) return LWM2M_OBJ_BAD_REQUEST;
                i->vendor_link = link;
                break;
            }
            case 4:
            case 5: {
                // Resource 4 is the periodic timer, 600 to 85708800, and 5 the active timer, 2 to
                // 1860. A 5 with value 1 is refused before the modem is asked.
                const bool periodic = d.id == 4;
                if (!decode_range(d, periodic ? kPsmMin : kActiveMin, periodic ? kPsmMax : kActiveMax, &v) ||
                    set_psm(periodic, uint32_t(v)) != 0)
                    return LWM2M_OBJ_BAD_REQUEST;
                (periodic ? i->psm_timer : i->active_timer) = uint32_t(v);
                break;
            }
            case 8:
            case 9: {
                if (d.type != LWM2M_TYPE_OPAQUE || d.value.buffer.length != 1) return LWM2M_OBJ_BAD_REQUEST;
                const uint8_t b = d.value.buffer.data[0];
                // The second argument picks the mode, 1 for resource 8 and 2 for resource 9; the
                // read uses the same mapping.
                if (nas_set_edrx_params(b, d.id == 8 ? 1 : 2) != 0) return LWM2M_OBJ_BAD_REQUEST;
                (d.id == 8 ? i->edrx_wb : i->edrx_nb) = b;
                break;
            }
            case 11:
                // The list is rebuilt from the APN profiles at each read.
                return LWM2M_OBJ_CHANGED;
            default: {
                // A lone unknown id is an error, while one among several is skipped so that the
                // rest still apply.
                if (count == 1) return LWM2M_OBJ_NOT_FOUND;
                break;
            }
        }
    }
    return LWM2M_OBJ_CHANGED;
}

uint8_t read_activated_profiles(lwm2m_data_t *d, uint16_t riid) {
    // No APN profile holds an address yet: one child naming no instance.
    if (riid != LWM2M_OBJ_ALL_INSTANCES && riid != 0) return LWM2M_OBJ_NOT_FOUND;
    // A request for instance 0 gets the bare link in d itself; a request for all instances gets it
    // wrapped as a child below.
    if (riid == 0) {
        lwm2m_data_encode_objlink(kNoLink, d);
        return LWM2M_OBJ_CONTENT;
    }
    lwm2m_data_t *child = lwm2m_data_new(1);
    if (child == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    child->id = 0;
    lwm2m_data_encode_objlink(kNoLink, child);
    // After this the child array belongs to d and is released with it, so it is not freed here.
    lwm2m_data_encode_instances(child, 1, d);
    return LWM2M_OBJ_CONTENT;
}

// The serving network's rate control as the calls of the server that
// registered first give it: its IPv4 (or non-IP) call, else its IPv6 call.
bool first_registered_rate(uint32_t *rate) {
    const lwm2m_context_t *c = lwm2m_client_app()->context;
    if (c == nullptr) return false;
    // The strict comparison keeps the earlier server in the list when two registration values are
    // equal.
    const lwm2m_server_t *first = nullptr;
    for (const lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next)
        if (s->status == STATE_REGISTERED && (first == nullptr || s->registration < first->registration)) first = s;
    if (first == nullptr) return false;
    // The call configuration is looked up by the server's short id, so a server without an entry
    // yields no rate.
    const auto *r = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(c->carrier_apn_cfg_list, first->shortID));
    if (r == nullptr) return false;
    const uint8_t f = r->ip_family;
    // Family 4 has both handles: it tries the IPv4 one first and falls through to IPv6 when that
    // fails. Families 2 and 11 use only the first, 3 only the second, and any other gives false.
    if ((f == 2 || f == 11 || f == 4) && get_splmn_rate_control_by_apn_info(r->v4_handle, rate) == 0) return true;
    return (f == 3 || f == 4) && get_splmn_rate_control_by_apn_info(r->v6_handle, rate) == 0;
}

// Encodes one resource into d, whose id selects it. Values that live in the modem are fetched at
// each call and copied into the instance, so the next store saves what was last read. Only
// resource 11 looks at riid.
uint8_t prv_set_value(cell_nw_instance_t *i, lwm2m_data_t *d, uint16_t riid) {
    LWM2M_LOG_INFO("cell nw conn READ ON  Resource ID %d ", int(d->id));
    switch (d->id) {
        case 0: {
            char *smsc = iotapp_zvmi_wms_get_smsc_address();
            if (smsc == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
            // The modem's string is cut to 21 characters and ended by hand, since strncpy adds no
            // terminator when it fills the field. The returned string is ours to free.
            strncpy(i->smsc, smsc, kSmscMax);
            i->smsc[kSmscMax] = '\0';
            free(smsc);
            lwm2m_data_encode_string(i->smsc, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 1: lwm2m_data_encode_int(i->radio_off_minutes, d); return LWM2M_OBJ_CONTENT;
        case 3: lwm2m_data_encode_objlink(i->vendor_link, d); return LWM2M_OBJ_CONTENT;
        case 4:
        case 5: {
            iotapp_psm_params *p = get_psm_params();
            if (p == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
            // One query returns both timers, so both copies are refreshed whichever was asked for.
            // cell_nw_change compares later reports against these copies.
            i->psm_timer = p->periodic_timer;
            i->active_timer = p->active_timer;
            free(p);
            lwm2m_data_encode_int(d->id == 4 ? i->psm_timer : i->active_timer, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 6: {
            uint32_t rate = 0;
            // Without a registered server, or when its calls give no rate, the read fails rather
            // than returning an old value.
            if (!first_registered_rate(&rate)) return LWM2M_OBJ_INTERNAL_ERROR;
            i->splmn_rate_control = rate;
            lwm2m_data_encode_int(rate, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 8:
        case 9: {
            uint8_t b = 0;
            if (nas_get_edrx_params(d->id == 8 ? 1 : 2, &b) != 0) return LWM2M_OBJ_INTERNAL_ERROR;
            (d->id == 8 ? i->edrx_wb : i->edrx_nb) = b;
            lwm2m_data_encode_opaque(&b, 1, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 11: return read_activated_profiles(d, riid);
        default: return LWM2M_OBJ_NOT_FOUND;
    }
}

uint8_t prv_cell_nw_conn_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    cell_nw_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Must be settled before the list call, which takes count by pointer and may fill it in. An
    // empty request means the whole instance, hence all resource instances.
    const uint16_t riid = *count == 0 ? uint16_t(LWM2M_OBJ_ALL_INSTANCES) : lwm2m_obj_server_call().resource_instance_id;
    uint8_t rc = lwm2m_obj_read_list(count, data, kReadList, std::size(kReadList));
    // The first resource that fails ends the loop, and its code becomes the answer for the whole
    // read.
    for (int k = 0; k < *count && rc == LWM2M_OBJ_CONTENT; k++) rc = prv_set_value(i, &(*data)[k], riid);
    return rc;
}

uint8_t prv_cell_nw_conn_discover(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    if (instance_of(object, instance_id) == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (*count == 0) return lwm2m_obj_read_list(count, data, kReadList, std::size(kReadList));
    // For a given list the answer is all or nothing: one id outside the read list makes it not
    // found.
    for (int k = 0; k < *count; k++) {
        const uint16_t id = (*data)[k].id;
        bool known = false;
        for (uint16_t r : kReadList) known = known || r == id;
        if (!known) return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_cell_nw_conn_write(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    cell_nw_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // prv_cell_nw_conn_create_write_check: the create/write check is this call with the object's classifier.
    const uint8_t check = lwm2m_obj_create_write_check(count, data, lwm2m_obj_server_call().internal, classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("Write operation failed due to write on Readable resource. ");
        return check;
    }
    const uint8_t rc = prv_cell_nw_conn_write_resources(i, count, data);
    // The record is saved only when the write as a whole was accepted. A failed save is logged
    // there and does not change the answer.
    if (rc == LWM2M_OBJ_CHANGED) store_cell_nw_conn_info_persistent_info(i, 1);
    return rc;
}

uint8_t prv_cell_nw_conn_execute(uint16_t instance_id, uint16_t resource_id, uint8_t *, int, lwm2m_object_t *object) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    if (instance_of(object, instance_id) == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // No resource here can be executed: ids 0 to 11 are not allowed, higher ones not found.
    return resource_id <= 11 ? LWM2M_OBJ_NOT_ALLOWED : LWM2M_OBJ_NOT_FOUND;
}

// Creates the single instance under the id the server chose. It is linked into the object before
// its values are written, so a refused value has to take it out again.
uint8_t prv_cell_nw_conn_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    if (object == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // Any existing instance blocks creation, whatever its id.
    if (object->instanceList != nullptr) {
        LWM2M_LOG_ERROR("Cell N/W Conn object instance exist");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    const uint8_t check = lwm2m_obj_create_write_check(count, data, lwm2m_obj_server_call().internal, classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("Creating instance failed ");
        return check;
    }
    cell_nw_instance_t *i = new_instance(object);
    if (i == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    i->instanceId = instance_id;
    // Whatever the reason for the refusal, the server sees a bad request and the object is left
    // without an instance.
    if (prv_cell_nw_conn_write_resources(i, count, data) != LWM2M_OBJ_CHANGED) {
        free_instance(object, i);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    store_cell_nw_conn_info_persistent_info(i, 1);
    return LWM2M_OBJ_CREATED;
}

// An application's value: written without the server's writable check,
// stored and reported to the resource's observers; 1 when taken, 0 when
// refused.
uint8_t prv_cell_nw_conn_setvalue(uint16_t instance_id, lwm2m_data_t *value, lwm2m_object_t *object) {
    return lwm2m_app_notice::app_set(kObjectId, instance_id, instance_of(object, instance_id), value,
                                     [](cell_nw_instance_t &i, const lwm2m_data_t &v) {
                                         const uint8_t rc = prv_cell_nw_conn_write_resources(&i, 1, &v);
                                         if (rc == LWM2M_OBJ_CHANGED) store_cell_nw_conn_info_persistent_info(&i, 1);
                                         return rc;
                                     });
}

// One resource for an application, every instance of a multiple one.
uint8_t prv_cell_nw_conn_getvalue(uint16_t instance_id, lwm2m_data_t *value, lwm2m_object_t *object) {
    cell_nw_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr || value == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // The caller sets value's id to choose the resource; the answer is encoded into the same
    // structure.
    return prv_set_value(i, value, LWM2M_OBJ_ALL_INSTANCES);
}

uint8_t prv_cell_nw_conn_delete(uint16_t instance_id, lwm2m_object_t *object) {
    cell_nw_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Stored before the instance is freed, because the record is built from its fields. The record
    // marks it as not present, so the deletion outlasts a restart.
    store_cell_nw_conn_info_persistent_info(i, 0);
    free_instance(object, i);
    return LWM2M_OBJ_DELETED;
}

}  // namespace

extern "C" {

// Builds the fixed-size record and overwrites the file from its start. A present of 0 keeps the
// values but marks the instance deleted. The rate control is left out, as it is asked for at each
// read. Returns 0, or -1 when the file cannot be opened or fully written.
int store_cell_nw_conn_info_persistent_info(void *instance, int present) {
    const auto *i = static_cast<const cell_nw_instance_t *>(instance);
    if (i == nullptr) {
        LWM2M_LOG_ERROR("null args passed");
        return -1;
    }
    // Zeroed first, so the text is terminated and the bytes no field uses have a fixed value.
    uint8_t r[LWM2M_CELL_NW_RECORD] = {};
    memcpy(r, i->smsc, strnlen(i->smsc, kSmscMax));
    put_u32(r + 24, i->radio_off_minutes);
    put_u32(r + 28, i->vendor_link);
    put_u32(r + 32, i->psm_timer);
    put_u32(r + 36, i->active_timer);
    // The narrowband byte comes before the wideband one; the decoder relies on this order.
    r[40] = i->edrx_nb;
    r[41] = i->edrx_wb;
    r[42] = present ? 1 : 0;
    const int fd = efs_open(kStateFile, EFS_O_RDWR | EFS_O_CREAT, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open cell nw conn persistence file");
        return -1;
    }
    const bool ok = efs_write(fd, r, sizeof r) == int32_t(sizeof r);
    efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR("failed to store persistent value of cell nw conn instance");
        return -1;
    }
    return 0;
}

// Reverses the layout written by the store. Only an exact record length is accepted, and present
// is true only for a stored 1. A record marked deleted still decodes with 0, so the caller has to
// look at present.
int lwm2m_cell_nw_conn_record_decode(const uint8_t *record, size_t length, lwm2m_cell_nw_values_t *out) {
    if (record == nullptr || out == nullptr || length != LWM2M_CELL_NW_RECORD) return -1;
    *out = {};
    // The text ends within its field, whatever the file holds.
    memcpy(out->smsc, record, kSmscMax);
    out->smsc[kSmscMax] = '\0';
    out->radio_off_minutes = get_u32(record + 24);
    out->vendor_link = get_u32(record + 28);
    out->psm_timer = get_u32(record + 32);
    out->active_timer = get_u32(record + 36);
    out->edrx_nb = record[40];
    out->edrx_wb = record[41];
    out->present = record[42] == 1;
    return 0;
}

// Recreates the instance from the file. It returns -1 and adds nothing when the file is missing or
// of the wrong length, when the record is marked deleted, or when the object already has an
// instance.
int load_cell_nw_conn_persistent_info(lwm2m_object_t *object) {
    if (object == nullptr) return -1;
    const int fd = efs_open(kStateFile, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open cell nw conn persistent storage");
        return -1;
    }
    uint8_t r[LWM2M_CELL_NW_RECORD] = {};
    const int32_t n = efs_read(fd, r, sizeof r);
    efs_close(fd);
    lwm2m_cell_nw_values_t v{};
    // A failed read gives a negative count, which is passed on as length 0 and refused like any
    // short record.
    if (lwm2m_cell_nw_conn_record_decode(r, n > 0 ? size_t(n) : 0, &v) != 0 || !v.present) return -1;
    if (object->instanceList != nullptr) return -1;
    cell_nw_instance_t *i = new_instance(object);
    if (i == nullptr) return -1;
    // Only the instance's copies are filled; nothing is sent to the modem and no timer is started
    // here.
    memcpy(i->smsc, v.smsc, sizeof i->smsc);
    i->radio_off_minutes = v.radio_off_minutes;
    i->vendor_link = v.vendor_link;
    i->psm_timer = v.psm_timer;
    i->active_timer = v.active_timer;
    i->edrx_nb = v.edrx_nb;
    i->edrx_wb = v.edrx_wb;
    return 0;
}

int lwm2m_cell_nw_conn_obj_load(lwm2m_object_t *object) { return load_cell_nw_conn_persistent_info(object); }

// Turns the handle into the data service's own and queries the rate through it. The failure codes
// differ, but all are nonzero, and the caller tests only for 0.
int get_splmn_rate_control_by_apn_info(void *handle, uint32_t *out) {
    if (handle == nullptr || out == nullptr) {
        LWM2M_LOG_ERROR(" Passed  Argument is NULL");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    const zvapi_DSS_Hndl_t h = iot_dss_get_dss_handle(static_cast<iot_dss_ctx *>(handle));
    if (h == 0 || zvapi_DSS_Get_Splmn_Rate_Control(h, out) != 0) {
        LWM2M_LOG_ERROR("Failed to get the SPLMN rate control for hndl[%p]", handle);
        return -1;
    }
    return 0;
}

lwm2m_object_t *get_object_cell_nw_conn(void) {
    register_psm_cfg_change();
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = kObjectId;
    o->read_op = prv_cell_nw_conn_read;
    o->write_op = prv_cell_nw_conn_write;
    o->execute_op = prv_cell_nw_conn_execute;
    o->create_op = prv_cell_nw_conn_create;
    o->delete_op = prv_cell_nw_conn_delete;
    o->discover_op = prv_cell_nw_conn_discover;
    o->set_value_op = prv_cell_nw_conn_setvalue;
    o->get_value_op = prv_cell_nw_conn_getvalue;
    // An existing state file decides whether there is an instance: the object is returned empty
    // and the load adds one, or leaves it empty after a deletion. Without a file, a default
    // instance is made here.
    if (lwm2m_obj_marker_exists(kStateFile)) return o;
    if (new_instance(o) == nullptr) {
        lwm2m_free(o);
        return nullptr;
    }
    return o;
}

// Takes a timer value reported for instance 0 into the instance's copy, without setting the modem
// or writing the file. A value equal to the copy is refused like one out of range, so a changed
// answer means the value really differs; with a copy of 600, another 600 gives a bad request.
uint8_t cell_nw_change(lwm2m_data_t *value, lwm2m_object_t *object) {
    cell_nw_instance_t *i = instance_of(object, 0);
    if (value == nullptr || i == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    int64_t v = 0;
    if (value->id == 4) {
        if (!decode_range(*value, kPsmMin, kPsmMax, &v) || uint32_t(v) == i->psm_timer) return LWM2M_OBJ_BAD_REQUEST;
        LWM2M_LOG_INFO("PSM timer changed");
        i->psm_timer = uint32_t(v);
        return LWM2M_OBJ_CHANGED;
    }
    if (value->id == 5) {
        if (!decode_range(*value, kActiveMin, kActiveMax, &v) || uint32_t(v) == i->active_timer)
            return LWM2M_OBJ_BAD_REQUEST;
        LWM2M_LOG_INFO("Active timer changed");
        i->active_timer = uint32_t(v);
        return LWM2M_OBJ_CHANGED;
    }
    return LWM2M_OBJ_NOT_ALLOWED;
}

uint8_t lwm2m_cell_nw_conn_obj_update(lwm2m_object_t *object, uint16_t, int count, lwm2m_data_t *data) {
    uint8_t rc = LWM2M_OBJ_CHANGED;
    // Stops at the first value that is not taken and returns its code. With null data or a count
    // of zero the answer is changed.
    for (int k = 0; k < count && rc == LWM2M_OBJ_CHANGED && data != nullptr; k++) rc = cell_nw_change(&data[k], object);
    return rc;
}

uint32_t lwm2m_cell_nw_conn_radio_off_minutes(lwm2m_object_t *object) {
    const cell_nw_instance_t *i = instance_of(object, 0);
    return i == nullptr ? 0 : i->radio_off_minutes;
}

// Starts the timer that ends the radio-off period; a period of 0 or a missing instance arms
// nothing.
void lwm2m_cell_nw_conn_arm_radio_off(lwm2m_object_t *object) {
    cell_nw_instance_t *i = instance_of(object, 0);
    if (i == nullptr || i->radio_off_minutes == 0) return;
    // The timer is defined once and then reused, and the flag tells free_instance whether there is
    // one to undefine. If the definition fails, nothing is set and the next call tries again.
    if (!i->timer_defined)
        i->timer_defined =
            timer_def(&i->timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(radio_back), 0) == 0;
    if (i->timer_defined)
        timer_set(&i->timer, i->radio_off_minutes * 60u, 0, T_SEC);
}

// Releases the object and its memory, but writes no deletion, so the stored instance can be loaded
// again.
void free_object_cell_nw_conn(lwm2m_object_t *object) {
    if (object == nullptr) return;
    lwm2m_cell_nw_conn_obj_clean(object);
    lwm2m_free(object);
}

void lwm2m_cell_nw_conn_obj_clean(lwm2m_object_t *object) {
    if (object == nullptr) return;
    // Instance 0 goes through free_instance because its timer must be stopped; the list free after
    // it only releases memory.
    free_instance(object, instance_of(object, 0));
    LWM2M_LIST_FREE(object->instanceList);
    object->instanceList = nullptr;
    object->objData = nullptr;
}

}  // extern "C"
