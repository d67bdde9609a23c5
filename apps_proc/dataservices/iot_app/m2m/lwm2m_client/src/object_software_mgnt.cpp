// The Software Management object (9): one instance per software package.
// It checks each server request against the package's update state and
// hands the work to the application that owns the package; the application
// reports progress back through set value. Instances persist as 1,284-byte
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

// Runs the update cycle of software packages. Server writes and executes are admitted by the
// instance's state and passed to the application as notices, and set value moves the state on when
// the application reports back. State 0 accepts a URI or the first package block, 1 further
// blocks, 2 follows the last block, 3 permits install or uninstall, and 4 uninstall or activation.
// Creates, writes and set values store the instance as a fixed-size record, and loading turns
// records back into instances. One URI download flag is shared by all instances.
constexpr uint16_t kObject = 9;
constexpr uint16_t kName = 0, kVersion = 1, kPackage = 2, kUri = 3, kInstall = 4, kUninstall = 6, kState = 7,
                   kResult = 9, kActivate = 10, kDeactivate = 11, kActivation = 12, kUser = 14, kPassword = 15,
                   kReason = 16;
constexpr size_t kText = 255;   // 254 characters and the terminator
constexpr size_t kRecord = LWM2M_SOFTWARE_MGNT_RECORD;

// The list helpers are instantiated on this type, and pack and unpack translate it to and from the
// stored record. The uri is not part of that record and lives only in memory.
struct SwInstance {
    SwInstance *next;
    uint16_t id;
    char name[kText];
    char version[kText];
    char uri[kText];
    int8_t state;
    int16_t result;
    uint8_t activation;
    char user[kText];
    char password[kText];
    char reason[kText];
};

// Set while a package is fetched from a server's URI: a pushed package is
// refused until the application sets update state 0 or 3.
uint8_t g_uri_download = 0;

SwInstance *find(lwm2m_object_t *o, uint16_t id) { return lwm2m_fixed_records::find<SwInstance>(o, id); }

// Fixed layout: id at 0, name at 2, version at 257, state at 512, result at 514, activation at
// 516, user at 517, password at 772, reason at 1027 and the in-use flag at 1282. Clearing the
// buffer first gives the unused bytes, such as 513, a defined value. Any change here must be
// mirrored in unpack, and it makes records already stored unreadable.
void pack(const SwInstance &i, bool in_use, uint8_t *r) {
    std::memset(r, 0, kRecord);
    r[0] = uint8_t(i.id);
    r[1] = uint8_t(i.id >> 8);
    std::memcpy(r + 2, i.name, kText);
    std::memcpy(r + 257, i.version, kText);
    r[512] = uint8_t(i.state);
    // Low byte first, whatever the processor's byte order: 300 is stored as 44 and 1.
    r[514] = uint8_t(uint16_t(i.result));
    r[515] = uint8_t(uint16_t(i.result) >> 8);
    r[516] = i.activation;
    std::memcpy(r + 517, i.user, kText);
    std::memcpy(r + 772, i.password, kText);
    std::memcpy(r + 1027, i.reason, kText);
    // take_record accepts only the value 1 as a live instance.
    r[1282] = in_use ? 1 : 0;
}

void copy_text(char *out, const uint8_t *in) {
    std::memcpy(out, in, kText);
    out[kText - 1] = '\0';   // a record without its terminator is cut, never overrun
}

// Reads the offsets written by pack. The in-use flag is not looked at here; take_record tests it.
void unpack(const uint8_t *r, SwInstance &i) {
    i.id = lwm2m_fixed_records::id_of(r);
    copy_text(i.name, r + 2);
    copy_text(i.version, r + 257);
    i.state = int8_t(r[512]);
    // Joined as unsigned and then converted, so a negative result survives the round trip.
    i.result = int16_t(uint16_t(r[514] | r[515] << 8));
    // Any non-zero byte becomes 1.
    i.activation = r[516] != 0;
    copy_text(i.user, r + 517);
    copy_text(i.password, r + 772);
    copy_text(i.reason, r + 1027);
}

// Also handed to the delete and drop helpers as their store callback, so its signature has to fit
// them; in_use is what tells a live record from a released one.
int store_software_mgnt_persistent_info(const SwInstance *i, bool in_use) {
    constexpr const char *kPrefix = "soft_mgnt_debug : store_software_mgnt_persistent_info : ";
    if (i == nullptr) {
        LWM2M_LOG_ERROR("%snull args passed : NULL == targetP", kPrefix);
        return -1;
    }
    auto *r = static_cast<uint8_t *>(lwm2m_malloc(kRecord));
    if (r == nullptr) {
        LWM2M_LOG_ERROR("%sinfo == NULL", kPrefix);
        return -1;
    }
    pack(*i, in_use, r);
    const int rc = lwm2m_fixed_records::store(LWM2M_SOFTWARE_MGNT_FILE, r, kRecord);
    lwm2m_free(r);
    if (rc == -1) LWM2M_LOG_ERROR("%sfailed to open software management persistence file", kPrefix);
    if (rc == -2) LWM2M_LOG_ERROR("%sfailed to store persistent value of software management instance", kPrefix);
    // The helper's separate failure codes matter only for the log; callers see 0 or -1.
    return rc == 0 ? 0 : -1;
}

// The second parameter is unused and is there to match the callback that
// lwm2m_obj_create_write_check takes. Executable resources are classed as read only, so a plain
// write to them is refused.
lwm2m_obj_access classify(uint16_t id, const void *) {
    switch (id) {
    case kPackage: case kUri: case 8: case 13: case kUser: case kPassword: return LWM2M_OBJ_WRITABLE;
    case kName: case kVersion: case kInstall: case kUninstall: case kState: case kResult: case kActivate:
    case kDeactivate: case kActivation: case kReason: return LWM2M_OBJ_READ_ONLY;
    default: return LWM2M_OBJ_UNKNOWN;
    }
}

uint8_t prv_softwaremgnt_create_write_check(int count, const lwm2m_data_t *data, int internal) {
    return lwm2m_obj_create_write_check(count, data, internal, classify, nullptr);
}

// Returns false when the notice could not be handed over. The value is null for executes, and
// block is set only for package data.
bool notify(const SwInstance &i, uint16_t resource, const lwm2m_data_t *value, bool block = false) {
    return lwm2m_app_notice::notify(kObject, i.id, lwm2m_app_notice::Notice{resource, value, block});
}

uint8_t write_package(SwInstance &i, const lwm2m_data_t &d) {
    // State 1 has to be accepted beside 0 because each later block of the same transfer comes
    // through here again. The flag is not tied to an instance, so a URI fetch for one package also
    // holds back a push for another.
    if ((i.state != 0 && i.state != 1) || g_uri_download) {
        LWM2M_LOG_ERROR("Wrong state [%d]", int(i.state));
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // The block is handed over before the state moves, so a failure here leaves state and result
    // as they were.
    if (!notify(i, kPackage, &d, true)) {
        LWM2M_LOG_ERROR("memory allocation failed ");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    // Set again for every block, including the last, which then goes straight on to state 2.
    i.state = 1;
    i.result = 1;
    // A block that is not the last: the request handler asks for the next.
    if (lwm2m_request_call()->block1_more) return 0;
    LWM2M_LOG_INFO("last chunk received for package");
    // From here another package write is refused until set value brings the state back to 0 or 1.
    i.state = 2;
    i.result = 0;
    // The application hears of the completed transfer through a second notice carrying state 2,
    // sent after the one with the last block.
    lwm2m_data_t two{};
    two.id = kState;
    lwm2m_data_encode_int(2, &two);
    if (!notify(i, kState, &two)) return LWM2M_OBJ_INTERNAL_ERROR;
    return LWM2M_OBJ_CHANGED;
}

// Returns the changed code, 0 when more package blocks are expected, or an error. The count is
// passed along so that the default case can tell a lone write from one of several.
uint8_t write_value(SwInstance &i, const lwm2m_data_t &d, int count) {
    switch (d.id) {
    case kPackage: return write_package(i, d);
    case kUri: {
        if (i.state != 0) {
            LWM2M_LOG_ERROR("Wrong state [%d]", int(i.state));
            return LWM2M_OBJ_BAD_REQUEST;
        }
        // Decoded into a local buffer first, so text that does not fit or a failed notice leaves
        // the stored URI alone.
        char uri[kText];
        if (!lwm2m_app_notice::text_of(d, uri, sizeof uri)) return LWM2M_OBJ_BAD_REQUEST;
        if (!notify(i, kUri, &d)) {
            LWM2M_LOG_ERROR("memory allocation failed ");
            return LWM2M_OBJ_INTERNAL_ERROR;
        }
        std::memcpy(i.uri, uri, sizeof uri);
        // Set only after the application has accepted the URI.
        g_uri_download = 1;
        return LWM2M_OBJ_CHANGED;
    }
    // User and password go straight into the instance, in any state and without a notice.
    case kUser: return lwm2m_app_notice::text_of(d, i.user, kText) ? LWM2M_OBJ_CHANGED : LWM2M_OBJ_BAD_REQUEST;
    case kPassword:
        return lwm2m_app_notice::text_of(d, i.password, kText) ? LWM2M_OBJ_CHANGED : LWM2M_OBJ_BAD_REQUEST;
    default: {
        // Ids 8 and 13 pass the earlier check as writable but have no case above, so they are
        // treated as unknown here. A 0 from lwm2m_obj_refuse_alone lets the rest of the write
        // continue.
        const lwm2m_obj_access a = classify(d.id, nullptr) == LWM2M_OBJ_READ_ONLY ? LWM2M_OBJ_READ_ONLY
                                                                                   : LWM2M_OBJ_UNKNOWN;
        const uint8_t rc = lwm2m_obj_refuse_alone(count, a);
        return rc == 0 ? LWM2M_OBJ_CHANGED : rc;
    }
    }
}

uint8_t prv_softwaremgnt_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    SwInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Covers the whole request before any value is applied, so a refusal here changes nothing.
    // Success is reported as the changed code, not as 0.
    const uint8_t check = prv_softwaremgnt_create_write_check(count, data, lwm2m_obj_server_call().internal);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Write operation failed due to write on non-writable resource. ");
        return check;
    }
    uint8_t rc = LWM2M_OBJ_CHANGED;
    // Stops at the first error. Values applied before it stay in memory, but the instance is not
    // stored by this call. With several records, the last one's code is returned.
    for (int k = 0; k < count; k++) {
        rc = write_value(*i, data[k], count);
        if (rc != LWM2M_OBJ_CHANGED && rc != 0) break;
    }
    // A 0 is stored as well, so the record shows state 1 while a package is still arriving.
    if (rc == LWM2M_OBJ_CHANGED || rc == 0) store_software_mgnt_persistent_info(i, true);
    return rc;
}

// Encodes a resource of the instance into d; it sets nothing in the instance. Read and get value
// share it, so both refuse write-only and executable resources as not allowed and unknown ids as
// not found.
uint8_t prv_set_value(const SwInstance &i, lwm2m_data_t &d) {
    switch (d.id) {
    case kName: lwm2m_data_encode_string(i.name, &d); return LWM2M_OBJ_CONTENT;
    case kVersion: lwm2m_data_encode_string(i.version, &d); return LWM2M_OBJ_CONTENT;
    case kReason: lwm2m_data_encode_string(i.reason, &d); return LWM2M_OBJ_CONTENT;
    case kState: lwm2m_data_encode_int(i.state, &d); return LWM2M_OBJ_CONTENT;
    case kResult: lwm2m_data_encode_int(i.result, &d); return LWM2M_OBJ_CONTENT;
    case kActivation: lwm2m_data_encode_bool(i.activation, &d); return LWM2M_OBJ_CONTENT;
    case kPackage: case kUri: case kInstall: case kUninstall: case kActivate: case kDeactivate: case kUser:
    case kPassword: return LWM2M_OBJ_NOT_ALLOWED;
    default: return LWM2M_OBJ_NOT_FOUND;
    }
}

uint8_t prv_softwaremgnt_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const SwInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Only readable resources, so a read of the whole instance does not run into a refusal from
    // prv_set_value.
    static constexpr uint16_t kList[] = {kName, kVersion, kState, kResult, kActivation, kReason};
    return lwm2m_fixed_records::read_values(count, data, kList, sizeof kList / sizeof kList[0],
                                            [i](lwm2m_data_t &d) { return prv_set_value(*i, d); });
}

uint8_t prv_softwaremgnt_discover(uint16_t, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // Unlike the read list, this one includes write-only and executable resources, since discover
    // reports which ids exist and returns no values.
    static constexpr uint16_t kList[] = {0, 1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 14, 15, 16};
    const uint8_t rc = lwm2m_obj_read_list(count, data, kList, sizeof kList / sizeof kList[0]);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    for (int k = 0; k < *count; k++) {
        const uint16_t id = (*data)[k].id;
        // These are the gaps in the list above and everything past its end; a new id has to be
        // taken out of this test too.
        if (id == 5 || id == 8 || id == 13 || id > 16) return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

// Checks the state and forwards the command without changing the instance. State and activation
// move only when the application reports through set value, so until then the same command is
// still admitted.
uint8_t prv_softwaremgnt_execute(uint16_t iid, uint16_t rid, uint8_t *buffer, int length, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    SwInstance *i = find(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    bool allowed = false;
    switch (rid) {
    case kInstall: allowed = i->state == 3; break;
    case kUninstall:
        allowed = i->state == 3 || i->state == 4;
        if (i->state == 4)
            LWM2M_LOG_INFO("%s", buffer != nullptr && length > 0 && buffer[0] == '1' ? "PREPARING FOR UPDATE"
                                                                                       : "SOFTWARE UNINSTALL");
        else if (i->state == 3)
            LWM2M_LOG_INFO("SOFTWARE PACKAGE REMOVED");
        break;
    // Activation needs an installed package that is not yet active, while deactivation looks at
    // the activation flag alone.
    case kActivate: allowed = i->state == 4 && !i->activation; break;
    case kDeactivate: allowed = i->activation != 0; break;
    // Tells an unknown id from one that exists but cannot be executed: 5 gives not found, 0 gives
    // not allowed.
    default: return rid == 5 || rid == 8 || rid == 13 || rid > kReason ? LWM2M_OBJ_NOT_FOUND : LWM2M_OBJ_NOT_ALLOWED;
    }
    if (!allowed) return LWM2M_OBJ_NOT_ALLOWED;
    // A null value marks a bare command; the resource id says which one.
    if (!notify(*i, rid, nullptr)) {
        LWM2M_LOG_ERROR("memory allocation failed ");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    return LWM2M_OBJ_CHANGED;
}

// Fills a new instance during create. It does not consult classify, so resources that servers
// cannot write later, such as name and state, get their first values here. Ids without a case are
// skipped.
uint8_t prv_write_smresources(SwInstance &i, int count, const lwm2m_data_t *data) {
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        LWM2M_LOG_INFO("IN swmgnt dataArray -----> %p", static_cast<const void *>(&d));
        int64_t v = 0;
        uint8_t b = 0;
        bool ok = true;
        switch (d.id) {
        case kName: ok = lwm2m_app_notice::text_of(d, i.name, kText); break;
        case kVersion: ok = lwm2m_app_notice::text_of(d, i.version, kText); break;
        case kState: ok = lwm2m_data_decode_int(&d, &v) == 1; i.state = int8_t(v); break;
        case kResult: ok = lwm2m_data_decode_int(&d, &v) == 1; i.result = int16_t(v); break;
        case kActivation: ok = lwm2m_data_decode_bool(&d, &b) == 1; i.activation = b; break;
        default: break;
        }
        // The field may already have been assigned when this test fails; the caller then discards
        // the whole instance.
        if (!ok) return LWM2M_OBJ_BAD_REQUEST;
    }
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_softwaremgnt_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (o == nullptr || (count > 0 && data == nullptr)) return LWM2M_OBJ_INTERNAL_ERROR;
    if (find(o, iid) != nullptr) return LWM2M_OBJ_BAD_REQUEST;
    // An internal create may leave out any of the five resources and gets zeros or empty text for
    // them; a server has to supply them all.
    const bool local = lwm2m_obj_server_call().internal;
    if (!local && !lwm2m_fixed_records::has_mandatory(count, data, {kName, kVersion, kState, kResult, kActivation}))
        return LWM2M_OBJ_BAD_REQUEST;
    auto *i = static_cast<SwInstance *>(lwm2m_calloc(1, sizeof(SwInstance)));
    if (i == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    i->id = iid;
    if (prv_write_smresources(*i, count, data) != LWM2M_OBJ_CHANGED) {
        lwm2m_free(i);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    store_software_mgnt_persistent_info(i, true);
    // Linked only once its fields are filled, so a create that fails earlier leaves the list as it
    // was.
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    return LWM2M_OBJ_CREATED;
}

uint8_t prv_softwaremgnt_delete(uint16_t iid, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // The store function goes along as a callback so that the helper can update the record as well
    // as the list.
    return lwm2m_fixed_records::remove<SwInstance>(o, iid, store_software_mgnt_persistent_info);
}

// Set value: one record whose id names the resource. 1 taken, 0 refused.
uint8_t prv_softwaremgnt_setvalue(uint16_t iid, lwm2m_data_t *d, lwm2m_object_t *o) {
    LWM2M_LOG_INFO("SOFTWARE MGNT SET CALL BACK GOT HIT ");
    SwInstance *i = find(o, iid);
    if (d == nullptr || i == nullptr) {
        LWM2M_LOG_ERROR("passed arguments are null");
        return 0;
    }
    int64_t v = 0;
    uint8_t b = 0;
    switch (d->id) {
    case kState:
        // Decoded and range-checked before assignment: 4 is taken, while 5 is refused and leaves
        // the old state in place.
        if (lwm2m_data_decode_int(d, &v) != 1 || v < 0 || v > 4) return 0;
        i->state = int8_t(v);
        // Clearing the flag at state 3 does not by itself admit a push to this instance, since
        // write_package also wants state 0 or 1.
        if (v == 0 || v == 3) g_uri_download = 0;
        break;
    case kResult:
        // The limit also keeps the value within the 16-bit field.
        if (lwm2m_data_decode_int(d, &v) != 1 || v < 0 || v > 200) return 0;
        i->result = int16_t(v);
        break;
    case kActivation:
        if (lwm2m_data_decode_bool(d, &b) != 1) return 0;
        i->activation = b;
        LWM2M_LOG_INFO("LWM2M_INFO : ACTIVATION STATE GOT SET %d", int(b));
        break;
    default:
        LWM2M_LOG_INFO("SOFTWARE MNGT IN default case set call back ");
        return 0;
    }
    // Reported after the field is set, so anything that reads the resource in response finds the
    // new value. Refused values have returned before this point.
    lwm2m_app_notice::changed(kObject, iid, d->id);
    store_software_mgnt_persistent_info(i, true);
    return 1;
}

// Returns a response code such as content or not found, unlike set value, which returns 1 or 0.
uint8_t prv_softwaremgnt_getvalue(uint16_t iid, lwm2m_data_t *d, lwm2m_object_t *o) {
    const SwInstance *i = find(o, iid);
    if (d == nullptr || i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    return prv_set_value(*i, *d);
}

// Shared by teardown and by a load that has to be undone.
void drop_instances(lwm2m_object_t *o) { lwm2m_fixed_records::drop_all<SwInstance>(o, store_software_mgnt_persistent_info); }

// Called with each record during a load; arg is the object given to the load function. The flag at
// 1282 is passed on as whether the record is live.
bool take_record(void *arg, const uint8_t *r) {
    return lwm2m_fixed_records::take<SwInstance>(static_cast<lwm2m_object_t *>(arg), r, r[1282] == 1, unpack);
}

}  // namespace

extern "C" {

lwm2m_object_t *get_object_software_mgnt(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = kObject;
    o->read_op = prv_softwaremgnt_read;
    o->write_op = prv_softwaremgnt_write;
    o->execute_op = prv_softwaremgnt_execute;
    o->create_op = prv_softwaremgnt_create;
    o->delete_op = prv_softwaremgnt_delete;
    o->discover_op = prv_softwaremgnt_discover;
    o->set_value_op = prv_softwaremgnt_setvalue;
    o->get_value_op = prv_softwaremgnt_getvalue;
    // The flag is not part of any record, so a newly built object starts with no download pending.
    // Instances are not loaded here; that takes a separate call to the load function.
    g_uri_download = 0;
    return o;
}

void free_object_softwaremgnt(lwm2m_object_t *object) {
    if (object == nullptr) return;
    // Only the instances are dropped; the object structure itself is not released here.
    drop_instances(object);
}

int load_software_mgnt_persistent_info(lwm2m_object_t *object) {
    if (object == nullptr) return -1;
    // -1 means the file could not be opened and returns before any cleanup. On -3 the instances
    // taken so far are dropped, so the object is not left half loaded. Any other code counts as
    // success.
    const int rc = lwm2m_fixed_records::load(LWM2M_SOFTWARE_MGNT_FILE, kRecord, take_record, object);
    if (rc == -1) {
        LWM2M_LOG_ERROR(" soft_mgnt_debug : load_software_mgnt_persistent_info : EFAILURE == fd");
        return -1;
    }
    LWM2M_LOG_INFO(" soft_mgnt_debug : load_software_mgnt_persistent_info : EFAILURE == ret || 0 == ret");
    if (rc == -3) {
        drop_instances(object);
        return -1;
    }
    return 0;
}

int lwm2m_software_mgnt_obj_load(lwm2m_object_t *object) { return load_software_mgnt_persistent_info(object); }

}  // extern "C"
