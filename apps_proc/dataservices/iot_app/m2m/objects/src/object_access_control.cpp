// object_access_control: the Access Control object: instances read, written, created and deleted
// by servers and bootstrap, each kept as its fixed record in its file, and
// the context's cache of them that the engine's checks read.
#include <array>
#include <cstring>

#include "efs.h"
#include "lwm2m_acl_object.h"
#include "lwm2m_client.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"

namespace {

// The four resource ids of an instance. prv_discover uses kOwner as the upper limit, so it has to
// stay the highest of them.
constexpr uint16_t kObjectId = 0, kInstanceId = 1, kAcl = 2, kOwner = 3;
// An instance_id with this value is passed over when acl_refresh_context_cache looks for its first
// instance.
constexpr uint16_t kWholeObject = 0xFFFF;
// The limit set_entry puts on rights that arrive in a write, although the entry and the record
// both have 16 bits for them.
constexpr int64_t kMaxRights = 255;

using Record = std::array<uint8_t, LWM2M_ACL_OBJ_RECORD>;

// Stores the low byte first whatever the processor's own order, so 0x1234 becomes 0x34, 0x12.
// get16 must stay its exact reverse, or existing files read back wrong.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

lwm2m_context_t *context() { return lwm2m_client_app()->context; }

// Wider than the internal flag from lwm2m_obj_server_call, as it also takes in
// STATE_BOOTSTRAP_REQUIRED. prv_write uses the flag for its check and this result for the writer.
bool bootstrapping() {
    const lwm2m_context_t *c = context();
    return c != nullptr && (c->state == STATE_BOOTSTRAP_REQUIRED || c->state == STATE_BOOTSTRAPPING);
}

// The owner may be 65535 (none) only until the client registers.
bool before_registration() {
    // No context yet counts as not registered, so owner 65535 is still accepted then.
    const lwm2m_context_t *c = context();
    return c == nullptr || c->state == STATE_INITIAL || c->state == STATE_BOOTSTRAP_REQUIRED ||
           c->state == STATE_BOOTSTRAPPING;
}

// The cast relies on an instance starting with the same link and id fields as a plain list node.
// The same holds for the entries, whose short_server_id serves as the list id.
lwm2m_acl_instance_t *find(lwm2m_object_t *o, uint16_t id) {
    return reinterpret_cast<lwm2m_acl_instance_t *>(LWM2M_LIST_FIND(o->instanceList, id));
}

void free_entries(lwm2m_acl_entry_t *e) { LWM2M_LIST_FREE(e); }

// Frees the entries along with the instance. It does not unlink anything, so the instance must
// already be out of the object's list and out of the context's cache.
void free_instance(lwm2m_acl_instance_t *i) {
    free_entries(i->entries);
    lwm2m_free(i);
}

// A copy of an entry list; false without memory (nothing left made).
bool copy_entries(const lwm2m_acl_entry_t *from, lwm2m_acl_entry_t **to) {
    *to = nullptr;
    for (const lwm2m_acl_entry_t *e = from; e != nullptr; e = e->next) {
        auto *n = static_cast<lwm2m_acl_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_entry_t)));
        if (n == nullptr) {
            free_entries(*to);
            *to = nullptr;
            return false;
        }
        n->short_server_id = e->short_server_id;
        n->rights = e->rights;
        *to = reinterpret_cast<lwm2m_acl_entry_t *>(LWM2M_LIST_ADD(*to, n));
    }
    return true;
}

// Sets or adds the server's entry: 68, 128 a bad value or a fifth entry
// (the record holds four), 160 without memory.
uint8_t set_entry(lwm2m_acl_entry_t **list, uint16_t short_server_id, const lwm2m_data_t &value) {
    int64_t rights = 0;
    // The value is judged before the list is touched, so a refused one adds no entry. 0 and 255
    // pass, 256 does not.
    if (lwm2m_data_decode_int(&value, &rights) != 1 || rights < 0 || rights > kMaxRights)
        return LWM2M_OBJ_BAD_REQUEST;
    auto *e = reinterpret_cast<lwm2m_acl_entry_t *>(LWM2M_LIST_FIND(*list, short_server_id));
    if (e == nullptr) {
        // Reached only for a server without an entry, so a full list still takes new rights for a
        // server it holds.
        if (LWM2M_LIST_COUNT(*list) >= LWM2M_ACL_OBJ_ENTRIES) {
            LWM2M_LOG_ERROR("no room for a fifth ACL entry (server %d)", int(short_server_id));
            return LWM2M_OBJ_BAD_REQUEST;
        }
        e = static_cast<lwm2m_acl_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_entry_t)));
        if (e == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
        // Set before the node is added, because the list is ordered by this id.
        e->short_server_id = short_server_id;
        *list = reinterpret_cast<lwm2m_acl_entry_t *>(LWM2M_LIST_ADD(*list, e));
    }
    e->rights = uint16_t(rights);
    return LWM2M_OBJ_CHANGED;
}

// The object and instance ids are read-only to a lone write from a server. They are set by
// bootstrap or by a create, which get past this check through its internal argument.
lwm2m_obj_access classify(uint16_t id, const void *) {
    if (id == kObjectId || id == kInstanceId) return LWM2M_OBJ_READ_ONLY;
    return id == kAcl || id == kOwner ? LWM2M_OBJ_WRITABLE : LWM2M_OBJ_UNKNOWN;
}

// The shared check with this object's classify. The log names the first record, or -1 when there
// is none.
uint8_t prv_ac_create_write_check(int count, const lwm2m_data_t *data, int internal) {
    const uint8_t rc = lwm2m_obj_create_write_check(count, data, internal, classify, nullptr);
    if (rc != LWM2M_OBJ_CHANGED) LWM2M_LOG_ERROR("failed for resource id %d", count > 0 ? int(data[0].id) : -1);
    return rc;
}

// The callers pass -1, which lies outside each range they test, so a value that cannot be decoded
// is refused by the same test as one out of range.
int64_t integer_or(const lwm2m_data_t &d, int64_t otherwise) {
    int64_t v = 0;
    return lwm2m_data_decode_int(&d, &v) == 1 ? v : otherwise;
}

// Writes the records into the instance, all or nothing: the instance
// changes (and is stored) only when every record was taken.
uint8_t prv_write_resources(lwm2m_acl_instance_t *inst, int count, const lwm2m_data_t *data, bool bs,
                            uint16_t resource_instance, uint8_t method) {
    // Only the three numbers of this copy are used. Its entries pointer still refers to the live
    // list, which is why the changes go to the separate copy made below.
    lwm2m_acl_instance_t next = *inst;
    lwm2m_acl_entry_t *entries = nullptr;
    if (!copy_entries(inst->entries, &entries)) return LWM2M_OBJ_INTERNAL_ERROR;
    uint8_t rc = LWM2M_OBJ_CHANGED;
    for (int k = 0; k < count && rc == LWM2M_OBJ_CHANGED; k++) {
        const lwm2m_data_t &d = data[k];
        switch (d.id) {
        case kObjectId: {
            const int64_t v = integer_or(d, -1);
            // bs decides who may set the two ids: prv_create passes true, prv_write passes what
            // bootstrapping() says. The range leaves out 0, the Security object, and 65535.
            if (!bs) rc = LWM2M_OBJ_NOT_ALLOWED;
            else if (v < 1 || v > 65534) rc = LWM2M_OBJ_BAD_REQUEST;
            else next.object_id = uint16_t(v);
            break;
        }
        case kInstanceId: {
            const int64_t v = integer_or(d, -1);
            if (!bs) rc = LWM2M_OBJ_NOT_ALLOWED;
            else if (v < 0 || v > 65535) rc = LWM2M_OBJ_BAD_REQUEST;
            else next.instance_id = uint16_t(v);
            break;
        }
        case kAcl:
            // With a resource instance id the record is the rights of that one server, and the
            // other entries stay.
            if (resource_instance != LWM2M_OBJ_ALL_INSTANCES) {
                rc = set_entry(&entries, resource_instance, d);
            } else if (d.type != LWM2M_TYPE_MULTIPLE_RESOURCE) {
                rc = LWM2M_OBJ_BAD_REQUEST;
            } else {
                // A replace starts from an empty list, any other method adds to the copy. With
                // entries for servers 1 and 2, writing only 2 leaves just 2 after a replace, but
                // both after another kind of write.
                if (method == LWM2M_WRITE_REPLACE) {
                    free_entries(entries);
                    entries = nullptr;
                }
                // The child's id is the short server id and its value the rights. The first
                // refused child ends both loops, and the copy is thrown away below.
                for (uint32_t i = 0; i < d.value.children.count && rc == LWM2M_OBJ_CHANGED; i++)
                    rc = set_entry(&entries, d.value.children.array[i].id, d.value.children.array[i]);
            }
            break;
        case kOwner: {
            const int64_t v = integer_or(d, -1);
            // 0 to 65534 is accepted at any time, 65535 only before registration. The -1 of an
            // undecodable value fails both tests and ends as BAD_REQUEST.
            if (v >= 0 && v <= 65534) next.owner = uint16_t(v);
            else if (v == 65535 && before_registration()) next.owner = uint16_t(v);
            else rc = LWM2M_OBJ_BAD_REQUEST;
            break;
        }
        default:
            // An unknown id is an error only when it came alone; among others it is skipped.
            if (count == 1) rc = LWM2M_OBJ_NOT_FOUND;
            break;
        }
    }
    // The live instance has not been changed yet, so dropping the copied entries is all the
    // undoing needed.
    if (rc != LWM2M_OBJ_CHANGED) {
        free_entries(entries);
        return rc;
    }
    // All records were taken, and the instance changes only from here on. The old entries are
    // freed before the pointer to the new list replaces them, so the instance owns one list at a
    // time.
    free_entries(inst->entries);
    inst->object_id = next.object_id;
    inst->instance_id = next.instance_id;
    inst->owner = next.owner;
    inst->entries = entries;
    store_ac_persistent_info(inst, 1);
    return LWM2M_OBJ_CHANGED;
}

// Fills one record from the instance. Its id, set by lwm2m_obj_read_list or by the caller, picks
// the resource, and resource_instance matters only for the entries.
uint8_t prv_set_tlv(const lwm2m_acl_instance_t &inst, lwm2m_data_t &d, uint16_t resource_instance) {
    switch (d.id) {
    case kObjectId:
        lwm2m_data_encode_int(inst.object_id, &d);
        return LWM2M_OBJ_CONTENT;
    case kInstanceId:
        lwm2m_data_encode_int(inst.instance_id, &d);
        return LWM2M_OBJ_CONTENT;
    case kOwner:
        lwm2m_data_encode_int(inst.owner, &d);
        return LWM2M_OBJ_CONTENT;
    case kAcl: {
        if (resource_instance != LWM2M_OBJ_ALL_INSTANCES) {
            auto *e = reinterpret_cast<const lwm2m_acl_entry_t *>(
                LWM2M_LIST_FIND(const_cast<lwm2m_acl_entry_t *>(inst.entries), resource_instance));
            // Asking for one server's rights when it has no entry is NOT_FOUND, while reading the
            // whole list when it is empty succeeds.
            if (e == nullptr) return LWM2M_OBJ_NOT_FOUND;
            lwm2m_data_encode_int(e->rights, &d);
            return LWM2M_OBJ_CONTENT;
        }
        const int n = LWM2M_LIST_COUNT(inst.entries);
        // An empty list needs no array: children stays null and is encoded with a count of 0. The
        // test after it can therefore tell that case from a failed allocation.
        lwm2m_data_t *children = n > 0 ? lwm2m_data_new(n) : nullptr;
        if (n > 0 && children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
        int k = 0;
        for (const lwm2m_acl_entry_t *e = inst.entries; e != nullptr; e = e->next, k++) {
            children[k].id = e->short_server_id;
            lwm2m_data_encode_int(e->rights, &children[k]);
        }
        lwm2m_data_encode_instances(children, size_t(n), &d);
        return LWM2M_OBJ_CONTENT;
    }
    default:
        return LWM2M_OBJ_NOT_FOUND;
    }
}

// The first resource that cannot be given ends the read with its code. When the caller asked for
// the whole instance, the four ids come from the list below.
uint8_t prv_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    const lwm2m_acl_instance_t *inst = find(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    static const uint16_t kRead[] = {kObjectId, kInstanceId, kAcl, kOwner};
    const uint8_t rc = lwm2m_obj_read_list(count, data, kRead, sizeof kRead / sizeof kRead[0]);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    const uint16_t riid = lwm2m_obj_server_call().resource_instance_id;
    for (int k = 0; k < *count; k++) {
        const uint8_t r = prv_set_tlv(*inst, (*data)[k], riid);
        if (r != LWM2M_OBJ_CONTENT) return r;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (data == nullptr || o == nullptr || count <= 0) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    // Comes before the search for the instance, so a lone write to id 0 or 1 is refused as
    // NOT_ALLOWED even if the instance does not exist. During bootstrapping the check lets it
    // through.
    const uint8_t check = prv_ac_create_write_check(count, data, call.internal);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("Write operation failed due to write on non-writable resource. ");
        return check;
    }
    lwm2m_acl_instance_t *inst = find(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    return prv_write_resources(inst, count, data, bootstrapping(), call.resource_instance_id, call.method);
}

uint8_t prv_delete(uint16_t iid, lwm2m_object_t *o) {
    if (o == nullptr) {
        LWM2M_LOG_ERROR("args are null");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    lwm2m_list_t *gone = nullptr;
    o->instanceList = LWM2M_LIST_REMOVE(o->instanceList, iid, &gone);
    auto *inst = reinterpret_cast<lwm2m_acl_instance_t *>(gone);
    if (inst == nullptr) {
        LWM2M_LOG_ERROR("null args passed");
        return LWM2M_OBJ_NOT_FOUND;
    }
    // Always recorded as deleted, whoever asks: the slot must not come
    // back at the next start.
    store_ac_persistent_info(inst, 0);
    // The cache points into the object's list, so it has to be rebuilt after the unlinking and
    // before the instance is freed. The record above was made from the same instance and needs it
    // alive too.
    acl_refresh_context_cache(context(), o);
    free_instance(inst);
    return LWM2M_OBJ_DELETED;
}

// The instance is linked in first and then filled by the normal writer, so a failure can be undone
// by prv_delete. Ids already in use are refused before anything is made.
uint8_t prv_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (o == nullptr || (count > 0 && data == nullptr)) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    if (find(o, iid) != nullptr) return LWM2M_OBJ_BAD_REQUEST;
    if (!lwm2m_obj_server_call().internal) {
        // A server must give the object id, instance id and owner; the ACL entries may be left
        // out. Bootstrap is not held to this, and what it omits stays 0.
        for (const uint16_t m : {kObjectId, kInstanceId, kOwner}) {
            bool found = false;
            for (int k = 0; k < count && !found; k++) found = data[k].id == m;
            if (!found) {
                LWM2M_LOG_ERROR("failed for mandatory resource id %d ", int(m));
                return LWM2M_OBJ_BAD_REQUEST;
            }
        }
    }
    // Passing 1 skips the check for read-only ids, because a create has to set resources 0 and 1,
    // which a later write from a server may not.
    if (prv_ac_create_write_check(count, data, 1) != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Creating instance failed ");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    auto *inst = static_cast<lwm2m_acl_instance_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_instance_t)));
    if (inst == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    inst->id = iid;
    // The id is set before this, since it decides the place in the list. From here on the object
    // owns the instance.
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, inst);
    // True lets the writer take the object and instance ids from any creator. The whole-resource
    // id and the replace method make the given ACL the complete list.
    uint8_t rc = prv_write_resources(inst, count, data, true, LWM2M_OBJ_ALL_INSTANCES, LWM2M_WRITE_REPLACE);
    if (rc != LWM2M_OBJ_CHANGED) {
        // Unlinks, stores the slot as deleted and frees, so inst must not be used after this call.
        // Whatever the cause was, the creator gets BAD_REQUEST.
        prv_delete(iid, o);
        rc = LWM2M_OBJ_BAD_REQUEST;
    } else {
        rc = LWM2M_OBJ_CREATED;
    }
    acl_refresh_context_cache(context(), o);
    return rc;
}

uint8_t prv_discover(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    if (count == nullptr || data == nullptr || o == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const lwm2m_acl_instance_t *inst = find(o, iid);
    if (inst == nullptr) return LWM2M_OBJ_NOT_FOUND;
    static const uint16_t kAll[] = {kObjectId, kInstanceId, kAcl, kOwner};
    const uint8_t rc = lwm2m_obj_read_list(count, data, kAll, sizeof kAll / sizeof kAll[0]);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    for (int k = 0; k < *count; k++) {
        lwm2m_data_t &d = (*data)[k];
        // The ids may come from the caller, and those above 3 do not exist here.
        if (d.id > kOwner) return LWM2M_OBJ_NOT_FOUND;
        if (d.id == kAcl) {
            // Only the type and the number of entries are filled in, as discovery needs no values.
            // The array of children is not set here.
            d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
            d.value.children.count = LWM2M_LIST_COUNT(inst->entries);
        }
    }
    return LWM2M_OBJ_CONTENT;
}

// Bytes 0 to 7 hold id, object id, instance id and owner, byte 8 the live flag. Entry slots of six
// bytes follow from byte 10, so slot 2 starts at 10 + 6 * 2 = 22. Changing an offset here means
// changing from_record and the live test in load_ac_persistent_info as well.
Record to_record(const lwm2m_acl_instance_t &i, uint8_t live) {
    Record r{};
    put16(&r[0], i.id);
    put16(&r[2], i.object_id);
    put16(&r[4], i.instance_id);
    put16(&r[6], i.owner);
    r[8] = live;
    int k = 0;
    for (const lwm2m_acl_entry_t *e = i.entries; e != nullptr && k < LWM2M_ACL_OBJ_ENTRIES; e = e->next, k++) {
        uint8_t *slot = &r[10 + 6 * k];
        // Marks the slot as used. Slots beyond the last entry keep the zeros from the start, and
        // from_record skips them.
        slot[0] = 1;
        put16(slot + 2, e->short_server_id);
        put16(slot + 4, e->rights);
    }
    return r;
}

// An instance from a live record; null without memory.
lwm2m_acl_instance_t *from_record(const Record &r) {
    auto *i = static_cast<lwm2m_acl_instance_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_instance_t)));
    if (i == nullptr) return nullptr;
    i->id = get16(&r[0]);
    i->object_id = get16(&r[2]);
    i->instance_id = get16(&r[4]);
    i->owner = get16(&r[6]);
    for (int k = 0; k < LWM2M_ACL_OBJ_ENTRIES; k++) {
        const uint8_t *slot = &r[10 + 6 * k];
        // A free slot is skipped and does not end the list, so entries after a gap are still
        // found.
        if (slot[0] != 1) continue;
        const uint16_t ssid = get16(slot + 2);
        if (LWM2M_LIST_FIND(i->entries, ssid) != nullptr) continue;   // a repeated server keeps its first slot
        auto *e = static_cast<lwm2m_acl_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_entry_t)));
        if (e == nullptr) {
            // Frees the entries read so far along with the instance, so the caller gets a whole
            // instance or null.
            free_instance(i);
            return nullptr;
        }
        e->short_server_id = ssid;
        e->rights = get16(slot + 4);
        i->entries = reinterpret_cast<lwm2m_acl_entry_t *>(LWM2M_LIST_ADD(i->entries, e));
    }
    return i;
}

}  // namespace

extern "C" {

// Makes the object with an empty instance list. Instances come later from load_ac_persistent_info,
// from acl_create_obj_inst_with_access_right or from a create request.
lwm2m_object_t *get_object_acl(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = LWM2M_ACL_OBJECT_ID;
    o->read_op = prv_read;
    o->write_op = prv_write;
    o->create_op = prv_create;
    o->delete_op = prv_delete;
    o->discover_op = prv_discover;
    return o;
}

// Frees the instances but not the object. The context's cache still points at them afterwards, so
// a caller that goes on using the context has to refresh it.
void clean_acl_ctrl_object(lwm2m_object_t *o) {
    if (o == nullptr) return;
    while (o->instanceList != nullptr) {
        auto *i = reinterpret_cast<lwm2m_acl_instance_t *>(o->instanceList);
        // The head moves on before the instance is freed, because the link to the next one is
        // inside it.
        o->instanceList = o->instanceList->next;
        free_instance(i);
    }
}

// Writes only the slot of this instance, found by its id. A live of 0 keeps the values in the file
// but makes the loader pass over them.
int store_ac_persistent_info(const lwm2m_acl_instance_t *i, uint8_t live) {
    if (i == nullptr) {
        LWM2M_LOG_ERROR("null args passed");
        return -1;
    }
    // Opened without truncation, because the other instances' slots are in the same file and must
    // survive.
    const int fd = efs_open(LWM2M_ACL_OBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open server persistence file");
        return -1;
    }
    const Record r = to_record(*i, live);
    // The id is the slot number: id 3 starts after three records. The loader compares the two, so
    // this rule and its check belong together.
    const int32_t at = int32_t(i->id) * LWM2M_ACL_OBJ_RECORD;
    // Anything but a full record at the right place is a failure, a short write included.
    const bool ok = efs_lseek(fd, at, EFS_SEEK_SET) == at && efs_write(fd, r.data(), r.size()) == int32_t(r.size());
    efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR("failed to store persistent value of server instance %u", unsigned(i->id));
        return -1;
    }
    return 0;
}

// All or nothing: the records are collected in a list of their own, and the object's old instances
// are replaced only when the whole file was read. On -1 the object is as it was.
int load_ac_persistent_info(lwm2m_object_t *o) {
    if (o == nullptr || o->objID != LWM2M_ACL_OBJECT_ID) {
        LWM2M_LOG_ERROR("Passed NULL Arguments");
        return -1;
    }
    const int fd = efs_open(LWM2M_ACL_OBJ_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open server persistence file");
        return -1;
    }
    lwm2m_list_t *loaded = nullptr;
    int rc = 0;
    // Counts the deleted slots as well, since the continue below still runs slot++. Otherwise the
    // ids behind a deleted record would no longer match their place.
    for (int32_t slot = 0;; slot++) {
        Record r{};
        const int32_t n = efs_read(fd, r.data(), r.size());
        if (n == 0) break;
        // A negative result and a partial record at the end of the file both land here and refuse
        // the file.
        if (n != int32_t(r.size())) {
            rc = -1;
            break;
        }
        // A record out of its slot, or a second one of an id, is damage.
        if (r[8] != 1) continue;
        if (get16(&r[0]) != slot || LWM2M_LIST_FIND(loaded, get16(&r[0])) != nullptr) {
            rc = -1;
            break;
        }
        lwm2m_acl_instance_t *i = from_record(r);
        if (i == nullptr) {
            rc = -1;
            break;
        }
        loaded = LWM2M_LIST_ADD(loaded, i);
    }
    efs_close(fd);
    if (rc != 0) {
        LWM2M_LOG_ERROR("access control persistence file refused");
        while (loaded != nullptr) {
            auto *i = reinterpret_cast<lwm2m_acl_instance_t *>(loaded);
            loaded = loaded->next;
            free_instance(i);
        }
        return -1;
    }
    clean_acl_ctrl_object(o);
    o->instanceList = loaded;
    return 0;
}

// Used by the client itself, without a request or its checks. Returns null when the id is taken or
// memory runs out. The context's cache is not refreshed here, so a caller that depends on it must
// do that.
lwm2m_acl_instance_t *acl_create_obj_inst_with_access_right(lwm2m_object_t *o, uint16_t iid, uint16_t object_id,
                                                            uint16_t object_instance_id, uint16_t owner,
                                                            uint8_t with_entry, uint16_t rights) {
    if (o == nullptr) {
        LWM2M_LOG_ERROR("Passed NULL Arguments");
        return nullptr;
    }
    if (find(o, iid) != nullptr) return nullptr;
    auto *i = static_cast<lwm2m_acl_instance_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_instance_t)));
    if (i == nullptr) return nullptr;
    i->id = iid;
    i->object_id = object_id;
    i->instance_id = object_instance_id;
    i->owner = owner;
    // The single entry is for the owner, with the rights given. Without it the instance starts
    // with no entries, and rights is not used.
    if (with_entry) {
        auto *e = static_cast<lwm2m_acl_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_entry_t)));
        if (e == nullptr) {
            lwm2m_free(i);
            return nullptr;
        }
        e->short_server_id = owner;
        e->rights = rights;
        i->entries = e;
    }
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    store_ac_persistent_info(i, 1);
    return i;
}

void acl_refresh_context_cache(lwm2m_context_t *c, lwm2m_object_t *o) {
    if (c == nullptr) return;
    // Both pointers are cleared first, so a null or wrong object leaves an empty cache and not one
    // that points at old instances. The cache borrows the object's instances and never owns them,
    // which is why each unlinking needs a refresh.
    c->acl_instance_list = nullptr;
    c->acl_first_instance = nullptr;
    if (o == nullptr || o->objID != LWM2M_ACL_OBJECT_ID) return;
    c->acl_instance_list = reinterpret_cast<lwm2m_acl_instance_t *>(o->instanceList);
    // Picks the first instance whose instance_id is not 65535. If there is none,
    // acl_first_instance stays null.
    for (lwm2m_acl_instance_t *i = c->acl_instance_list; i != nullptr; i = i->next)
        if (i->instance_id != kWholeObject) {
            c->acl_first_instance = i;
            break;
        }
}

// The list head is worked on in a local copy, as removing the first entry changes it. When the
// server had no entry, nothing is written to the file.
void prv_remove_ac_val(lwm2m_acl_instance_t *i, uint16_t short_server_id) {
    if (i == nullptr) return;
    lwm2m_list_t *list = reinterpret_cast<lwm2m_list_t *>(i->entries);
    if (lwm2m_list_delete_id(&list, short_server_id) == 0) return;
    i->entries = reinterpret_cast<lwm2m_acl_entry_t *>(list);
    store_ac_persistent_info(i, 1);
}

// Only the lowest four bits count. 0x15 is masked to 0x05 and gives 2.
int acl_count_access_bits(uint16_t rights) { return __builtin_popcount(rights & 0x0Fu); }

}  // extern "C"
