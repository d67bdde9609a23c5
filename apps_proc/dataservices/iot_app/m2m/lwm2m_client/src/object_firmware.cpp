// object_firmware: the Firmware Update object (5): takes the package, pushed block by
// block, or its URI, and the Update command from servers and hands them to
// the applications registered for object 5; shows the state and result
// they set, and after Update waits for the upgrade's outcome.
#include <array>
#include <cstring>

#include "blv_fota_app.h"
#include "blv_print.h"
#include "lwm2m_app_notice.h"
#include "lwm2m_client_app.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"
#include "zvrt.h"

namespace {

// Holds one firmware state record and guards its way through idle, downloading, downloaded and
// updating. A server's package, URI or Update is checked against the current state, then forward
// asks the application, and a refused request goes no further. An accepted Update starts a thread
// that polls fota_upgrade_result and either signals a reboot or sees that the failure is recorded.
// The application's values arrive through set value. The record is reached through the object's
// objData and through g_state, so creation and release must keep the two in step: store works from
// g_state, load from the object.
constexpr uint16_t kPackage = 0, kUri = 1, kUpdate = 2, kState = 3, kNone = 4, kResult = 5, kName = 6,
                   kVersion = 7, kProtocols = 8, kDelivery = 9;
// The numeric order matters: the write checks use >= kUpdating, and set value accepts the range
// from kIdle to kUpdating.
constexpr uint8_t kIdle = 0, kDownloading = 1, kDownloaded = 2, kUpdating = 3;
constexpr size_t kText = 128;
// The callers of add_protocol pass only 0 to 3, and duplicates are not added, so four slots are
// enough. Allowing a further protocol number means raising this limit too.
constexpr size_t kMaxProtocols = 4;   // protocols 0..3, each at most once

// The protocol number is the value, and resource_instance is the id under which a read addresses
// it. They need not match: when protocol 0 is removed from a list of one and protocol 3 is added,
// 3 gets id 0.
struct Protocol {
    uint16_t resource_instance;
    uint16_t protocol;
};

// The record is allocated zeroed, so its texts start empty and its numbers at 0. Entries of
// protocols from protocol_count onwards are stale and must not be read.
struct FirmwareState {
    uint16_t instance_id;
    char uri[kText];
    uint8_t state;
    uint8_t result;
    char name[kText];
    char version[kText];
    uint8_t protocol_count;
    Protocol protocols[kMaxProtocols];
    uint8_t delivery;
};

// The latest state record: set value and the store reach it here.
FirmwareState *g_state = nullptr;

// Null stands for an object without an instance as well as for a null object; the operations treat
// both as having no firmware state.
FirmwareState *state_of(lwm2m_object_t *o) { return o != nullptr ? static_cast<FirmwareState *>(o->objData) : nullptr; }

// Protocol list: adding one present does nothing; a new entry takes the
// lowest resource-instance id not in use, so ids stay unique after
// removals.
bool prv_change_protocol_support(FirmwareState &s, uint16_t protocol, bool add);

bool add_protocol(FirmwareState &s, uint16_t protocol) { return prv_change_protocol_support(s, protocol, true); }
void remove_protocol(FirmwareState &s, uint16_t protocol) { prv_change_protocol_support(s, protocol, false); }

bool protocol_add(FirmwareState &s, uint16_t protocol) {
    for (uint8_t i = 0; i < s.protocol_count; i++)
        if (s.protocols[i].protocol == protocol) return true;
    if (s.protocol_count >= kMaxProtocols) return false;
    uint16_t id = 0;
    // With ids 0 and 2 in use, the first pass finds 0 taken and moves to 1, and the second finds 1
    // free and stops. The step expression sees the new value of taken, so the id is not moved on
    // after the pass that found it free.
    for (bool taken = true; taken; id += taken ? 1 : 0) {
        taken = false;
        for (uint8_t i = 0; i < s.protocol_count; i++) taken = taken || s.protocols[i].resource_instance == id;
    }
    LWM2M_LOG_INFO("FOTA adding resource instance %d protocol %d", int(id), int(protocol));
    s.protocols[s.protocol_count++] = Protocol{id, protocol};
    return true;
}

void protocol_remove(FirmwareState &s, uint16_t protocol) {
    for (uint8_t i = 0; i < s.protocol_count; i++) {
        if (s.protocols[i].protocol != protocol) continue;
        LWM2M_LOG_INFO("FOTA removing instance %d value %d", int(s.protocols[i].resource_instance), int(protocol));
        // The entries behind the removed one close the gap and keep their resource-instance ids.
        // Removing index 1 of 4 moves two entries; removing the last one moves zero bytes.
        std::memmove(&s.protocols[i], &s.protocols[i + 1], (s.protocol_count - i - 1) * sizeof(Protocol));
        s.protocol_count--;
        return;
    }
}

// Adds (once) or removes a protocol of the Firmware Update Protocol
// Support list.
bool prv_change_protocol_support(FirmwareState &s, uint16_t protocol, bool add) {
    if (add) return protocol_add(s, protocol);
    protocol_remove(s, protocol);
    return true;
}

lwm2m_obj_access classify(uint16_t id, const void *) {
    if (id == kPackage || id == kUri) return LWM2M_OBJ_WRITABLE;
    // Id 4 lies inside the range but is not a resource of this object, so it is tested by name
    // next to the upper bound.
    if (id == kNone || id > kDelivery) return LWM2M_OBJ_UNKNOWN;
    return LWM2M_OBJ_READ_ONLY;
}

uint8_t prv_firmware_create_write_check(int count, const lwm2m_data_t *data, int internal) {
    return lwm2m_obj_create_write_check(count, data, internal, classify, nullptr);
}

// The last (or only) block of a package: the request carries no more
// marker. Every transfer's blocks are judged by their own request, so a
// second transfer is not finished by the first one's last block.
bool last_chunk() { return lwm2m_request_call()->block1_more == 0; }

// Hands the server's request to the firmware-update application: false
// when the application refused it (the request then changes nothing and
// the server is answered 4.05). With no application observing the
// resource the object goes on alone; an Update then ends in a failure
// result from the waiting thread.
bool forward(uint16_t resource, const lwm2m_data_t *value, bool block) {
    return lwm2m_app_notice::ask(5, 0, lwm2m_app_notice::Notice{resource, value, block}) !=
           lwm2m_app_notice::Answer::kRefused;
}

uint8_t write_package(FirmwareState &s, const lwm2m_data_t &d) {
    if (s.state >= kUpdating) return LWM2M_OBJ_NOT_ALLOWED;
    // The buffer member is looked at only for string and opaque records; a record of another type
    // counts as empty.
    const bool empty = d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE ? true : d.value.buffer.length == 0;
    // A downloaded package must be cleared before another is pushed: in state 2 only an empty
    // write passes, and in states 0 and 1 only one with data.
    if (!empty && s.state == kDownloaded) return LWM2M_OBJ_NOT_ALLOWED;
    if (empty && s.state != kDownloaded) return LWM2M_OBJ_INTERNAL_ERROR;
    // An empty write reaches the application as a record with the resource id and type but no
    // data.
    lwm2m_data_t none{};
    none.id = kPackage;
    none.type = d.type;
    if (!forward(kPackage, empty ? &none : &d, true)) return LWM2M_OBJ_NOT_ALLOWED;
    // The state is kept in the object's file at each change, as the
    // application's own state changes are, so a restart finds it.
    const uint8_t before = s.state;
    // The state moves only after the application has had its say, so a refused block leaves it
    // unchanged. A push of three blocks gives states 1, 1 and 2.
    s.state = last_chunk() ? kDownloaded : kDownloading;
    // Saving only on a change keeps a long transfer from writing the file at each block: a push
    // that starts in state 0 saves on entering 1 and on entering 2.
    if (s.state != before) store_firmware_persistent_info();
    return s.state == kDownloaded ? LWM2M_OBJ_CHANGED : 0;   // 0: the transfer goes on, 2.31
}

uint8_t write_uri(FirmwareState &s, const lwm2m_data_t &d) {
    // A URI is refused during a running download or update. Of the remaining states, 0 takes a URI
    // with text and 2 takes an empty one.
    if (s.state == kDownloading || s.state >= kUpdating) return LWM2M_OBJ_NOT_ALLOWED;
    const bool text = d.type == LWM2M_TYPE_STRING || d.type == LWM2M_TYPE_OPAQUE;
    const bool empty = !text || d.value.buffer.length == 0;
    if (!empty && s.state == kDownloaded) return LWM2M_OBJ_NOT_ALLOWED;
    if (empty && s.state != kDownloaded) return LWM2M_OBJ_INTERNAL_ERROR;
    // The text is first collected in a local buffer, so neither a URI that is too long nor a
    // refusal by the application disturbs the one in the record. For an empty write the buffer
    // stays zeroed and clears the stored URI.
    char uri[kText] = {};
    // A URI that does not fit the record is refused rather than cut.
    if (!empty && !lwm2m_app_notice::text_of(d, uri, sizeof uri)) return LWM2M_OBJ_BAD_REQUEST;
    lwm2m_data_t none{};
    none.id = kUri;
    none.type = LWM2M_TYPE_STRING;
    if (!forward(kUri, empty ? &none : &d, false)) return LWM2M_OBJ_NOT_ALLOWED;
    // The state is left as it is here. A download from the URI is run by the application, which
    // reports its progress through set value.
    std::memcpy(s.uri, uri, sizeof uri);
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_firmware_write_resources(FirmwareState &s, int count, const lwm2m_data_t *data) {
    LWM2M_LOG_INFO("Fota object state %d", int(s.state));
    uint8_t rc = LWM2M_OBJ_CHANGED;
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        if (d.id == kPackage) rc = write_package(s, d);
        else if (d.id == kUri) rc = write_uri(s, d);
        else rc = count == 1 ? LWM2M_OBJ_NOT_FOUND : LWM2M_OBJ_CHANGED;
        // This also stops on the 0 that write_package returns for an unfinished transfer, so the
        // caller gets to see it. A resource that can't be written here fails a write of one record
        // but is passed over among several, as with the state and result records of a create.
        if (rc != LWM2M_OBJ_CHANGED) break;
    }
    return rc;
}

// riid matters for the protocol list alone. for_value marks a call from get value, which does not
// hand out that list.
uint8_t read_one(const FirmwareState &s, lwm2m_data_t &d, uint16_t riid, bool for_value) {
    switch (d.id) {
    case kUri: lwm2m_data_encode_string(s.uri, &d); break;
    case kState: lwm2m_data_encode_int(s.state, &d); break;
    case kResult: lwm2m_data_encode_int(s.result, &d); break;
    case kName: lwm2m_data_encode_string(s.name, &d); break;
    case kVersion: lwm2m_data_encode_string(s.version, &d); break;
    case kDelivery: lwm2m_data_encode_int(s.delivery, &d); break;
    case kPackage:
    case kUpdate: return LWM2M_OBJ_NOT_ALLOWED;
    case kProtocols: {
        if (for_value) return LWM2M_OBJ_NOT_ALLOWED;
        // A request for one resource instance gets the bare integer; without one, the whole list
        // is returned as children. With protocol 2 under id 1, a read of instance 1 gives 2.
        if (riid != LWM2M_OBJ_ALL_INSTANCES) {
            for (uint8_t i = 0; i < s.protocol_count; i++) {
                if (s.protocols[i].resource_instance != riid) continue;
                LWM2M_LOG_INFO("fota read request with valid resource instance received");
                lwm2m_data_encode_int(s.protocols[i].protocol, &d);
                return LWM2M_OBJ_CONTENT;
            }
            LWM2M_LOG_INFO("fota read failed for support protocol valid resource instance sendin not found");
            return LWM2M_OBJ_NOT_FOUND;
        }
        lwm2m_data_t *children = s.protocol_count > 0 ? lwm2m_data_new(s.protocol_count) : nullptr;
        if (s.protocol_count > 0 && children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
        for (uint8_t i = 0; i < s.protocol_count; i++) {
            children[i].id = s.protocols[i].resource_instance;
            lwm2m_data_encode_int(s.protocols[i].protocol, &children[i]);
        }
        // The children array is handed over to the record and is not freed here.
        lwm2m_data_encode_instances(children, s.protocol_count, &d);
        break;
    }
    default:
        if (for_value) LWM2M_LOG_INFO("In default case of prv set for read on resource %d", int(d.id));
        return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_firmware_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    FirmwareState *s = state_of(o);
    if (iid != 0 || s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // A count of 0 means that the request names no resources, so the list is built here. The
    // protocol list is left out while it is empty, which gives six ids where there would be seven.
    if (*count == 0) {
        uint16_t ids[] = {kUri, kState, kResult, kName, kVersion, kProtocols, kDelivery};
        std::array<uint16_t, 7> list{};
        size_t n = 0;
        for (uint16_t id : ids)
            if (id != kProtocols || s->protocol_count > 0) list[n++] = id;
        const uint8_t rc = lwm2m_obj_read_list(count, data, list.data(), n);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    const uint16_t riid = lwm2m_request_call()->resource_instance_id;
    for (int k = 0; k < *count; k++) {
        const uint8_t rc = read_one(*s, (*data)[k], riid, false);
        // The first resource that can't be read ends the whole request with its code.
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_firmware_discover(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const FirmwareState *s = state_of(o);
    if (iid != 0 || s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (*count == 0) {
        // Discovery lists the package and Update resources too, although a read of them is
        // refused.
        static constexpr uint16_t kAll[] = {kPackage, kUri, kUpdate, kState, kResult, kName, kVersion, kProtocols, kDelivery};
        const uint8_t rc = lwm2m_obj_read_list(count, data, kAll, sizeof kAll / sizeof kAll[0]);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    for (int k = 0; k < *count; k++) {
        lwm2m_data_t &d = (*data)[k];
        if (d.id == kNone || d.id > kDelivery) return LWM2M_OBJ_NOT_FOUND;
        if (d.id != kProtocols) continue;
        d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
        // The number of protocols is reported as the size of the resource; the values themselves
        // are not read for a discovery.
        d.value.children.count = s->protocol_count;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_firmware_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (data == nullptr || o == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    FirmwareState *s = state_of(o);
    if (iid != 0 || s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Read-only and unknown resources are sorted out before any record is applied, so such a write
    // has not changed the state or reached the application.
    const uint8_t check = prv_firmware_create_write_check(count, data, lwm2m_obj_server_call().internal);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("Write operation failed due to write on non-writable resource. ");
        return check;
    }
    return prv_firmware_write_resources(*s, count, data);
}

void print_times(int n, const char *line) {
    // The line is printed through a fixed format, so a percent sign in it is not taken as a
    // conversion.
    for (int i = 0; i < n; i++) blv_printf("%s", line);
}

void waiting_thread(void *) {
    // The first look at the result comes after 6000 ticks, so even a quick outcome is noticed only
    // then. After that the thread looks again each 100 ticks for as long as the upgrade reports
    // running.
    zvrt_thread_sleep_ticks(60000 / 10);
    int32_t result = fota_upgrade_result;
    while (result == FOTA_UPGRADE_RUNNING) {
        zvrt_thread_sleep_ticks(1000 / 10);
        result = fota_upgrade_result;
    }
    if (result == FOTA_UPGRADE_SUCCESS) {
        print_times(4, "LWM2M_LOG:Upgrade success , rebooting device..........................................................\r\n");
        // The reboot is requested from the client by a signal and is not carried out in this
        // thread.
        lwm2m_client_signal(LWM2M_CLIENT_SIG_REBOOT);
        return;
    }
    if (result == FOTA_UPGRADE_FAILURE)
        print_times(4, "LWM2M_LOG:Upgrade failed , update /5/0/5 to 8: Firmware update failed..........................................................\r\n");
    else
        print_times(4, "LWM2M_LOG:Upgrade failed due to up2date , update /5/0/5 to 8: Firmware update failed..........................................................\r\n");
    handle_update_state_input_v2(8);
    // No application took the update (none registered yet, or it never saw
    // the download): the object records the failure itself, so the server
    // does not wait on a result that never comes, and the package it still
    // holds is downloaded again (an update runs only from state 2).
    const FirmwareState *s = g_state;
    // Result 8 in the record means that the failure has already been noted, so neither value is
    // written again.
    if (s == nullptr || s->result == 8) return;
    if (lwm2m_update_value_by_uri("/5/0/5", "8") != LWM2M_OBJ_CHANGED) LWM2M_LOG_ERROR("update result not recorded");
    // g_state is read afresh because the update call above lies between. A state that never
    // reached 3 needs no correction, since execute itself does not set it.
    if (g_state != nullptr && g_state->state == kUpdating && lwm2m_update_value_by_uri("/5/0/3", "2") != LWM2M_OBJ_CHANGED)
        LWM2M_LOG_ERROR("update state not recorded");
}

uint8_t prv_firmware_execute(uint16_t iid, uint16_t rid, uint8_t *, int, lwm2m_object_t *o) {
    if (o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const FirmwareState *s = state_of(o);
    // Ids that are not resources answer NOT_FOUND. The next line gives NOT_ALLOWED for the other
    // resources, and for Update while no package is ready.
    if (iid != 0 || s == nullptr || rid > kDelivery || rid == kNone) return LWM2M_OBJ_NOT_FOUND;
    if (rid != kUpdate || s->state != kDownloaded) return LWM2M_OBJ_NOT_ALLOWED;
    LWM2M_LOG_INFO("\n\t FIRMWARE UPDATE\r\n\n");
    // The application is asked before the thread starts, so a refused Update leaves no thread
    // waiting for a result.
    if (!forward(kUpdate, nullptr, false)) return LWM2M_OBJ_NOT_ALLOWED;
    print_times(5, "LWM2M_LOG:Firmware Upgrading , checking /5/0/3 is (3)..........................................................\n");
    lwm2m_update_success_reboot_thread_start();
    return LWM2M_OBJ_CHANGED;
}

// Only the current record clears g_state. After a newer one has taken its place, freeing the older
// must leave the pointer alone.
void release(void *state) {
    if (state == g_state) g_state = nullptr;
    lwm2m_free(state);
}

uint8_t prv_firmware_delete(uint16_t iid, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return lwm2m_obj_single_delete(o, iid, &call, LWM2M_FIRMWARE_MARKER_FILE, release);
}

// g_state already points to the new record on return, before the caller has linked it, so a caller
// that gives up must set the pointer back or clear it.
FirmwareState *new_state() {
    auto *s = static_cast<FirmwareState *>(lwm2m_calloc(1, sizeof(FirmwareState)));
    if (s != nullptr) g_state = s;
    return s;
}

uint8_t prv_firmware_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    // The object holds one instance, with id 0, so a second create is refused while a record
    // exists.
    if (o != nullptr && o->objData != nullptr) {
        LWM2M_LOG_INFO("Firmware object instance exist");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    static constexpr uint16_t kMandatory[] = {kState, kResult, kDelivery, kPackage, kUri};
    const int internal = lwm2m_obj_server_call().internal;
    // The 5 is the length of kMandatory and has to change with it.
    const uint8_t check =
        lwm2m_obj_single_create_check(o, count, data, internal, kMandatory, 5, classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) return check;
    if (iid != 0) return LWM2M_OBJ_BAD_REQUEST;
    // The old pointer is kept because new_state replaces it. The new record must already be in
    // g_state while the resources are written, since write_package saves through it.
    FirmwareState *previous = g_state;
    FirmwareState *s = new_state();
    if (s == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // Linking is tried only after the resources were accepted, so the failure path can free a
    // record that no list refers to.
    if ((count > 0 && prv_firmware_write_resources(*s, count, data) != LWM2M_OBJ_CHANGED) ||
        lwm2m_obj_single_link(o) != 0) {
        g_state = previous;
        lwm2m_free(s);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    o->objData = s;
    // While the marker file exists, get_object_firmware builds the object without an instance.
    // Removing it lets the created instance come back at the next start.
    lwm2m_obj_marker_remove(LWM2M_FIRMWARE_MARKER_FILE);
    return LWM2M_OBJ_CREATED;
}

// Set value: one record whose id names the resource. 1 taken, 0 refused.
uint8_t prv_firmware_setvalue(uint16_t, lwm2m_data_t *d, lwm2m_object_t *o) {
    FirmwareState *s = state_of(o);
    if (d == nullptr || s == nullptr) {
        LWM2M_LOG_ERROR("LWM2m_LOG : passed arguments are NULL");
        return 0;
    }
    int64_t v = 0;
    // The integer is decoded once for the number cases below; each adds its own range check and
    // leaves the old value when that fails.
    const bool integer = d->type != LWM2M_TYPE_MULTIPLE_RESOURCE && lwm2m_data_decode_int(d, &v) == 1;
    bool ok = false;
    switch (d->id) {
    case kUri: ok = lwm2m_app_notice::text_of(*d, s->uri, kText); break;
    case kName: ok = d->type == LWM2M_TYPE_STRING && lwm2m_app_notice::text_of(*d, s->name, kText); break;
    case kVersion: ok = d->type == LWM2M_TYPE_STRING && lwm2m_app_notice::text_of(*d, s->version, kText); break;
    case kState: ok = integer && v >= kIdle && v <= kUpdating; if (ok) s->state = uint8_t(v); break;
    case kResult: ok = integer && v >= 0 && v <= 9; if (ok) s->result = uint8_t(v); break;
    case kDelivery: ok = integer && v >= 0 && v <= 2; if (ok) s->delivery = uint8_t(v); break;
    case kProtocols:
        if (d->type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
            // The list is replaced as a whole, and the copy puts it back if one entry is bad.
            // Incoming instance ids are not used: values 1, 1, 3 become protocol 1 under id 0 and
            // protocol 3 under id 1.
            const FirmwareState old = *s;
            ok = d->value.children.count > 0;
            s->protocol_count = 0;
            for (uint32_t i = 0; ok && i < d->value.children.count; i++) {
                int64_t p = 0;
                ok = lwm2m_data_decode_int(&d->value.children.array[i], &p) == 1 && p >= 0 && p <= 3 &&
                     add_protocol(*s, uint16_t(p));
            }
            if (!ok) *s = old;
        } else if (integer && v >= 0 && v <= 15) {
            // A plain integer is a bit mask with one bit for each protocol: 5 is binary 0101, so 0
            // and 2 are added and 1 and 3 removed. Protocols that stay keep their ids.
            for (uint16_t p = 0; p < 4; p++) {
                if (v & (1 << p)) add_protocol(*s, p);
                else remove_protocol(*s, p);
            }
            ok = true;
        }
        break;
    default: break;
    }
    if (!ok) return 0;
    // A change of the protocol list is stored like the others but is not announced.
    if (d->id != kProtocols) lwm2m_app_notice::changed(5, 0, d->id);
    store_firmware_persistent_info();
    return 1;
}

uint8_t prv_firmware_getvalue(uint16_t iid, lwm2m_data_t *d, lwm2m_object_t *o) {
    const FirmwareState *s = state_of(o);
    if (d == nullptr || s == nullptr || iid != 0) {
        LWM2M_LOG_ERROR("PASSED ARGUMENTS ARE NULL ");
        return LWM2M_OBJ_NOT_FOUND;
    }
    return read_one(*s, *d, LWM2M_OBJ_ALL_INSTANCES, true);
}

void reset_state(FirmwareState &s) {
    std::memset(s.uri, 0, kText);
    std::memset(s.name, 0, kText);
    std::memset(s.version, 0, kText);
    s.state = kIdle;
    s.result = 0;
    // Delivery goes back to 2 and not to 0, the same value that take_record uses for a missing or
    // out-of-range delivery byte.
    s.delivery = 2;
    for (uint16_t p = 0; p < 4; p++) remove_protocol(s, p);
}

int take_record(void *arg, uint32_t tag, const uint8_t *value, uint8_t length) {
    FirmwareState &s = *static_cast<FirmwareState *>(arg);
    auto text = [&](char *out) {
        std::memset(out, 0, kText);
        // A stored text of 200 bytes is cut to 127, and the clearing before it leaves the
        // terminator in the last byte.
        std::memcpy(out, value, length < kText ? length : kText - 1);
    };
    switch (tag) {
    case kUri: text(s.uri); LWM2M_LOG_INFO(" uri=%s", s.uri); return 0;
    case kName: text(s.name); LWM2M_LOG_INFO(" package_name=%s", s.name); return 0;
    case kVersion: text(s.version); LWM2M_LOG_INFO(" package_version=%s", s.version); return 0;
    // Values from the file are checked like those from set value, but a bad one falls back to a
    // default and does not fail the load.
    case kState: s.state = length > 0 && value[0] <= kUpdating ? value[0] : kIdle; LWM2M_LOG_INFO(" state=%d", int(s.state)); return 0;
    case kResult: s.result = length > 0 && value[0] <= 9 ? value[0] : 0; LWM2M_LOG_INFO(" result=%d", int(s.result)); return 0;
    case kDelivery: s.delivery = length > 0 && value[0] <= 2 ? value[0] : 2; LWM2M_LOG_INFO(" delivery_method=%d", int(s.delivery)); return 0;
    case kProtocols:
        // Protocols are stored as four bytes each, low byte first. An incomplete group at the end
        // is ignored, so 10 bytes give two protocols, and numbers above 3 are skipped.
        for (size_t at = 0; at + 4 <= length; at += 4) {
            const uint32_t p = uint32_t(value[at]) | uint32_t(value[at + 1]) << 8 | uint32_t(value[at + 2]) << 16 |
                               uint32_t(value[at + 3]) << 24;
            LWM2M_LOG_INFO(" update_protocol=%d", int(p));
            if (p <= 3) add_protocol(s, uint16_t(p));
        }
        return 0;
    default: LWM2M_LOG_INFO(" unexpected resourceid=%d", int(tag)); return 1;
    }
}

}  // namespace

extern "C" {

int lwm2m_update_success_reboot_thread_start(void) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "LWM2M_OBJECT_FIRMWARE");
    zvrt_thread_attr_set_priority(&attr, 150);
    zvrt_thread_attr_set_stack_size(&attr, 2048);
    zvrt_thread thread = nullptr;
    // The handle stays local, so nothing here can join or stop the thread later.
    if (zvrt_thread_create(&thread, &attr, waiting_thread, nullptr) != ZVRT_EOK) {
        LWM2M_LOG_ERROR("lwm2m_location_thread_start: Thread  creation failed");
        return -1;
    }
    return 0;
}

int store_firmware_persistent_info(void) {
    const FirmwareState *s = g_state;
    if (s == nullptr) return -1;
    // This buffer is the counterpart of the decoding in take_record: protocol 2 is written as 02
    // 00 00 00.
    uint8_t protocols[4 * kMaxProtocols];
    for (uint8_t i = 0; i < s->protocol_count; i++)
        for (int b = 0; b < 4; b++) protocols[4 * i + b] = uint8_t(uint32_t(s->protocols[i].protocol) >> (8 * b));
    const lwm2m_obj_tagged_t records[] = {
        {kName, s->name, strnlen(s->name, kText)},
        {kUri, s->uri, strnlen(s->uri, kText)},
        {kVersion, s->version, strnlen(s->version, kText)},
        {kState, &s->state, 1},
        {kResult, &s->result, 1},
        {kDelivery, &s->delivery, 1},
        {kProtocols, protocols, size_t(4) * s->protocol_count},
    };
    // An empty protocol list is left out by passing one record fewer, which works only while
    // kProtocols is the last entry of the array.
    const size_t n = s->protocol_count > 0 ? 7 : 6;
    if (lwm2m_obj_tagged_store(LWM2M_FIRMWARE_STATE_FILE, records, n) != 0) {
        LWM2M_LOG_ERROR("save firmware-object persistence file failed");
        return -1;
    }
    LWM2M_LOG_INFO("save firmware-object persistence file success");
    return 0;
}

int load_firmware_persistent_info(lwm2m_object_t *object) {
    FirmwareState *s = state_of(object);
    if (s == nullptr) return -1;
    LWM2M_LOG_INFO("LWM2M_LOG: load_firmware_persistent_info:");
    const int rc = lwm2m_obj_tagged_load(LWM2M_FIRMWARE_STATE_FILE, take_record, s);
    if (rc == 1) LWM2M_LOG_ERROR("failed to open device-object persistence file");
    // A load that breaks off may have filled some fields already, so the record is put back to its
    // defaults. A result of 1, the file not opened, leaves the record as it was.
    if (rc < 0) reset_state(*s);
    return rc;
}

lwm2m_object_t *get_object_firmware(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = 5;
    o->read_op = prv_firmware_read;
    o->write_op = prv_firmware_write;
    o->execute_op = prv_firmware_execute;
    o->create_op = prv_firmware_create;
    o->delete_op = prv_firmware_delete;
    o->discover_op = prv_firmware_discover;
    o->set_value_op = prv_firmware_setvalue;
    o->get_value_op = prv_firmware_getvalue;
    // An object returned here has no state record, so its operations find no instance until a
    // create succeeds.
    if (lwm2m_obj_marker_exists(LWM2M_FIRMWARE_MARKER_FILE)) return o;
    FirmwareState *s = new_state();
    if (s == nullptr || lwm2m_obj_single_link(o) != 0) {
        release(s);
        lwm2m_free(o);
        return nullptr;
    }
    o->objData = s;
    // objData must be set first, because the loader finds the record through the object.
    load_firmware_persistent_info(o);
    return o;
}

void free_object_firmware(lwm2m_object_t *object) {
    if (object == nullptr) return;
    lwm2m_obj_call_t call{LWM2M_OBJ_ALL_INSTANCES, 0, 0, 0};
    if (object->instanceList != nullptr)
        lwm2m_obj_single_delete(object, 0, &call, LWM2M_FIRMWARE_MARKER_FILE, release);
}

// The change handler of the client's value updates: state 0..3 and update
// result 0..8; 68, 128 a bad value, 133 another resource.
uint8_t firmware_change(lwm2m_data_t *data, lwm2m_object_t *object) {
    // Only the first record is looked at. The value is changed in memory; storing and announcing
    // are not done here.
    FirmwareState *s = state_of(object);
    if (s == nullptr || data == nullptr) return LWM2M_OBJ_NOT_FOUND;
    int64_t v = 0;
    const bool integer = lwm2m_data_decode_int(&data[0], &v) == 1;
    if (data[0].id == kState) {
        if (!integer || v < 0 || v > 3) return LWM2M_OBJ_BAD_REQUEST;
        s->state = uint8_t(v);
        return LWM2M_OBJ_CHANGED;
    }
    if (data[0].id == kResult) {
        if (!integer || v < 0 || v > 8) return LWM2M_OBJ_BAD_REQUEST;
        s->result = uint8_t(v);
        return LWM2M_OBJ_CHANGED;
    }
    return LWM2M_OBJ_NOT_ALLOWED;
}

uint8_t lwm2m_firmware_obj_update(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data) {
    // The count check guards the access to data[0] in firmware_change.
    if (count < 1 || instance_id != 0) return LWM2M_OBJ_NOT_FOUND;
    return firmware_change(data, object);
}

}  // extern "C"
