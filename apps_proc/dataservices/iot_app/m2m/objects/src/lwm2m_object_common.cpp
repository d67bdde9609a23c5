// The shared steps of the client's standard objects.
#include "lwm2m_object_common.h"

#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"

extern "C" {

// Object modules call this once per served request and pass the result to their own read, write
// and delete steps. persistent is set to 1 here without a condition, so a delete made with this
// record goes on to create its marker in lwm2m_obj_single_delete.
lwm2m_obj_call_t lwm2m_obj_server_call(void) {
    // The request being served names the resource instance and the kind
    // of write; outside a request they are the whole resource and none.
    const lwm2m_request_call_t *request = lwm2m_request_call();
    lwm2m_obj_call_t call{};
    call.resource_instance_id = request->resource_instance_id;
    call.method = request->method;
    call.persistent = 1;
    const lwm2m_context_t *c = lwm2m_client_app()->context;
    // Only STATE_BOOTSTRAPPING counts as internal. Before the client has a context the flag is 0,
    // so the write checks apply in full.
    call.internal = c != nullptr && c->state == STATE_BOOTSTRAPPING;
    return call;
}

// Refuses a write only when it consists of one record that is not writable. A lone read-only id
// gives NOT_ALLOWED and a lone unknown id NOT_FOUND, while three records with a read-only one
// among them give CHANGED. An empty write passes too, even with null data.
uint8_t lwm2m_obj_create_write_check(int count, const lwm2m_data_t *data, int internal,
                                     lwm2m_obj_classify classify, const void *arg) {
    if (internal) return LWM2M_OBJ_CHANGED;
    if (count > 0 && (data == nullptr || classify == nullptr)) return LWM2M_OBJ_INTERNAL_ERROR;
    // A record among several that may not be written is left to the
    // resource writer, which skips it: a whole instance written back with
    // its read-only values still changes what may be changed.
    for (int i = 0; i < count && count == 1; i++) {
        const lwm2m_obj_access a = classify(data[i].id, arg);
        if (a == LWM2M_OBJ_WRITABLE) continue;
        LWM2M_LOG_ERROR("LWM2M_LOG: failed for resource id %d", int(data[i].id));
        return a == LWM2M_OBJ_READ_ONLY ? LWM2M_OBJ_NOT_ALLOWED : LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CHANGED;
}

// The writer's counterpart to the check above: 0 is no status but tells the caller to skip this
// record and go on, as other records came with it. A lone record gets the code to return.
uint8_t lwm2m_obj_refuse_alone(int count, lwm2m_obj_access access) {
    if (count > 1) return 0;
    return access == LWM2M_OBJ_READ_ONLY ? LWM2M_OBJ_NOT_ALLOWED : LWM2M_OBJ_NOT_FOUND;
}

// Only the file's presence carries meaning, nothing is read from it. A null path or any failure to
// open counts as no marker.
int lwm2m_obj_marker_exists(const char *path) {
    if (path == nullptr) return 0;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return 0;
    efs_close(fd);
    return 1;
}

// The open has no exclusive flag, so creating a marker that is already there succeeds as well. A
// null path takes the same error route as a failed open.
int lwm2m_obj_marker_create(const char *path) {
    const int fd = path == nullptr ? -1 : efs_open(path, EFS_O_CREAT, 0744);
    if (fd < 0) {
        LWM2M_LOG_ERROR("Failed to open single_instance_obj_pr");
        return -1;
    }
    efs_close(fd);
    return 0;
}

void lwm2m_obj_marker_remove(const char *path) {
    if (path != nullptr) efs_unlink(path);
}

// Replaces the whole file, since the open truncates it: records missing from the list are gone
// afterwards. A count of 0 leaves an empty file, which lwm2m_obj_tagged_load reads as success with
// no records, not as a missing file.
int lwm2m_obj_tagged_store(const char *path, const lwm2m_obj_tagged_t *records, size_t count) {
    if (path == nullptr || (count > 0 && records == nullptr)) return -1;
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open %s", path);
        return -1;
    }
    static const uint8_t kNone = 0;
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
        // A record without a value is still written, with length 0, so its tag is kept. kNone only
        // gives the writer a valid address to point at.
        const auto *v = records[i].value != nullptr ? static_cast<const uint8_t *>(records[i].value) : &kNone;
        const uint8_t length = records[i].value != nullptr ? uint8_t(records[i].length) : 0;
        ok = write_Tlv_to_file(fd, records[i].tag, length, v) == 1;
    }
    efs_close(fd);
    // The old content was lost at the open, so a half-written file is removed. The next load then
    // reports 1, no file, and does not meet a broken record.
    if (!ok) {
        efs_unlink(path);
        return -1;
    }
    return 0;
}

// Returns 0 when the file was read to its end, 1 when it cannot be opened, and -1 for bad
// arguments or a broken file, which is also removed. Records ahead of the break have already gone
// to take by then, so a caller that gets -1 must expect partly filled state.
int lwm2m_obj_tagged_load(const char *path, lwm2m_obj_tagged_take take, void *arg) {
    if (path == nullptr || take == nullptr) return -1;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return 1;
    int rc = 0;
    for (;;) {
        uint32_t tag = 0;
        uint8_t length = 0;
        uint8_t *value = nullptr;
        const int r = read_Tlv_from_file(fd, &tag, &length, &value);
        if (r == 0) break;
        if (r < 0) {
            LWM2M_LOG_ERROR("%s is broken, removed", path);
            rc = -1;
            break;
        }
        // A refusal by take is only logged, so an unknown tag does not stop the records after it.
        // The value is freed straight after the call, so take must copy whatever it wants to keep.
        if (take(arg, tag, value, length) != 0) LWM2M_LOG_INFO("unexpected tag %u in %s skipped", unsigned(tag), path);
        lwm2m_free(value);
    }
    efs_close(fd);
    if (rc != 0) efs_unlink(path);
    return rc;
}

// A count of 0 means the whole instance is read: an array is made with one entry for each id. Any
// other count means the caller already chose the resources, and its array is left as it is. When
// memory runs out, count and data stay unchanged.
uint8_t lwm2m_obj_read_list(int *count, lwm2m_data_t **data, const uint16_t *ids, size_t n) {
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (*count != 0) return *data != nullptr ? LWM2M_OBJ_CONTENT : LWM2M_OBJ_INTERNAL_ERROR;
    lwm2m_data_t *d = lwm2m_data_new(int(n));
    if (d == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    for (size_t i = 0; i < n; i++) d[i].id = ids[i];
    *data = d;
    *count = int(n);
    return LWM2M_OBJ_CONTENT;
}

// For objects whose one instance is a bare list node with its state in objData. The node is
// unlinked first, so an unknown id returns before any state is released. A failed marker gives
// INTERNAL_ERROR although the instance is gone by then.
uint8_t lwm2m_obj_single_delete(lwm2m_object_t *object, uint16_t instance_id, const lwm2m_obj_call_t *call,
                                const char *marker, void (*release)(void *state)) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    lwm2m_list_t *gone = nullptr;
    object->instanceList = LWM2M_LIST_REMOVE(object->instanceList, instance_id, &gone);
    if (gone == nullptr) return LWM2M_OBJ_NOT_FOUND;
    lwm2m_free(gone);
    if (release != nullptr && object->objData != nullptr) release(object->objData);
    object->objData = nullptr;
    if (call != nullptr && call->persistent && lwm2m_obj_marker_create(marker) != 0) return LWM2M_OBJ_INTERNAL_ERROR;
    return LWM2M_OBJ_DELETED;
}

// Guards the one-instance rule: if the list holds anything, the create is refused, for internal
// callers too. Internal callers skip the mandatory ids; for others each id in mandatory must
// appear among the records.
uint8_t lwm2m_obj_single_create_check(lwm2m_object_t *object, int count, const lwm2m_data_t *data, int internal,
                                      const uint16_t *mandatory, size_t n_mandatory, lwm2m_obj_classify classify,
                                      const void *arg) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    if (object->instanceList != nullptr) {
        LWM2M_LOG_ERROR("object %u instance exists", unsigned(object->objID));
        return LWM2M_OBJ_BAD_REQUEST;
    }
    if (internal) return LWM2M_OBJ_CHANGED;
    for (size_t m = 0; m < n_mandatory; m++) {
        bool found = false;
        for (int i = 0; i < count && !found; i++) found = data != nullptr && data[i].id == mandatory[m];
        if (!found) {
            LWM2M_LOG_ERROR("LWM2M_LOG: failed for mandatory resource id %d ", int(mandatory[m]));
            return LWM2M_OBJ_BAD_REQUEST;
        }
    }
    // Passing 1 for internal makes the check return CHANGED before it calls classify, so a create
    // may carry read-only ids.
    return lwm2m_obj_create_write_check(count, data, 1, classify, arg);
}

// The zeroed node has id 0, which makes that the id of the single instance. The state in objData
// is the caller's to set.
int lwm2m_obj_single_link(lwm2m_object_t *object) {
    if (object == nullptr) return -1;
    auto *i = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
    if (i == nullptr) return -1;
    object->instanceList = LWM2M_LIST_ADD(object->instanceList, i);
    return 0;
}

// Keeps the entries sorted by id, each id once. With ids 1 and 5 stored, setting 3 stops at slot
// 1, moves 5 to slot 2 and leaves a count of 3.
int lwm2m_obj_custom_set(lwm2m_obj_custom_t *c, uint16_t id, uint16_t value) {
    if (c == nullptr) return -1;
    int at = 0;
    while (at < c->count && c->entry[at].id < id) at++;
    if (at < c->count && c->entry[at].id == id) {
        c->entry[at].value = value;
        return 0;
    }
    // Tested only after the search for the id, so a full table still takes a new value for an id
    // it holds.
    if (c->count >= LWM2M_OBJ_CUSTOM_SLOTS) return -1;
    // Runs from the end downwards, as going upwards would copy the first moved entry over all
    // those after it.
    for (int k = c->count; k > at; k--) c->entry[k] = c->entry[k - 1];
    c->entry[at].id = id;
    c->entry[at].value = value;
    c->count++;
    return 0;
}

// value may be null when the caller only wants to know whether the id is there. A null table
// counts as empty.
int lwm2m_obj_custom_get(const lwm2m_obj_custom_t *c, uint16_t id, uint16_t *value) {
    for (int k = 0; c != nullptr && k < c->count; k++)
        if (c->entry[k].id == id) {
            if (value != nullptr) *value = c->entry[k].value;
            return 1;
        }
    return 0;
}

namespace {
// Accepts 0 to 65535 and leaves out untouched otherwise, so a larger number is refused and not cut
// to its low 16 bits.
bool decode_u16(const lwm2m_data_t &d, uint16_t *out) {
    int64_t v = 0;
    if (lwm2m_data_decode_int(&d, &v) != 1 || v < 0 || v > 0xFFFF) return false;
    *out = uint16_t(v);
    return true;
}
}  // namespace

// With a resource instance id, one entry is set and the others stay. Without one, the children
// replace the table: if it holds 1 and 2 and only 1 is written, 2 is gone, and an empty list
// clears it.
uint8_t lwm2m_obj_custom_write(lwm2m_obj_custom_t *c, const lwm2m_data_t *d, uint16_t riid) {
    if (c == nullptr || d == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    LWM2M_LOG_INFO("fun [%s]  Passed  Argument is %d", __func__, int(d->id));
    uint16_t v = 0;
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        if (!decode_u16(*d, &v) || lwm2m_obj_custom_set(c, riid, v) != 0) return LWM2M_OBJ_BAD_REQUEST;
        return LWM2M_OBJ_CHANGED;
    }
    if (d->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return LWM2M_OBJ_BAD_REQUEST;
    // The new table is built aside and copied over c at the end, so a bad child or one too many
    // leaves the old entries whole. If an id comes twice, the later value wins.
    lwm2m_obj_custom_t next{};
    for (uint32_t k = 0; k < d->value.children.count; k++) {
        const lwm2m_data_t &e = d->value.children.array[k];
        if (!decode_u16(e, &v) || lwm2m_obj_custom_set(&next, e.id, v) != 0) return LWM2M_OBJ_BAD_REQUEST;
        LWM2M_LOG_INFO("fun [%s]  Passed  Argument value is %d", __func__, int(v));
    }
    *c = next;
    return LWM2M_OBJ_CHANGED;
}

uint8_t lwm2m_obj_custom_read(const lwm2m_obj_custom_t *c, lwm2m_data_t *d, uint16_t riid) {
    if (c == nullptr || d == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        uint16_t v = 0;
        if (!lwm2m_obj_custom_get(c, riid, &v)) return LWM2M_OBJ_NOT_FOUND;
        lwm2m_data_encode_int(v, d);
        return LWM2M_OBJ_CONTENT;
    }
    // An empty table is a successful read that leaves d as the caller set it up.
    if (c->count == 0) return LWM2M_OBJ_CONTENT;
    lwm2m_data_t *children = lwm2m_data_new(c->count);
    if (children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    for (int k = 0; k < c->count; k++) {
        children[k].id = c->entry[k].id;
        lwm2m_data_encode_int(c->entry[k].value, &children[k]);
    }
    lwm2m_data_encode_instances(children, c->count, d);
    return LWM2M_OBJ_CONTENT;
}

// Each slot takes six bytes: a used flag, a zero, then id and value with the low byte first. Id 1
// with value 300 becomes 1, 0, 1, 0, 44, 1. Unused slots are zeroed, so the record has no stale
// bytes.
void lwm2m_obj_custom_pack(const lwm2m_obj_custom_t *c, uint8_t slots[LWM2M_OBJ_CUSTOM_RECORD]) {
    for (int k = 0; k < LWM2M_OBJ_CUSTOM_SLOTS; k++) {
        uint8_t *s = slots + 6 * k;
        const bool used = c != nullptr && k < c->count;
        s[0] = used ? 1 : 0;
        s[1] = 0;
        const uint16_t id = used ? c->entry[k].id : 0, value = used ? c->entry[k].value : 0;
        s[2] = uint8_t(id);
        s[3] = uint8_t(id >> 8);
        s[4] = uint8_t(value);
        s[5] = uint8_t(value >> 8);
    }
}

void lwm2m_obj_custom_unpack(lwm2m_obj_custom_t *c, const uint8_t slots[LWM2M_OBJ_CUSTOM_RECORD]) {
    if (c == nullptr) return;
    *c = {};
    for (int k = 0; k < LWM2M_OBJ_CUSTOM_SLOTS; k++) {
        const uint8_t *s = slots + 6 * k;
        // Pack fills the slots from the front without gaps, so the first unused one ends the
        // table.
        if (s[0] != 1) break;
        const uint16_t id = uint16_t(s[2] | s[3] << 8);
        // A repeated id keeps its first value; without this test the set below would overwrite it
        // with the later one.
        if (lwm2m_obj_custom_get(c, id, nullptr)) continue;
        lwm2m_obj_custom_set(c, id, uint16_t(s[4] | s[5] << 8));
    }
}

}  // extern "C"
