// The applications' object instances: creation and deletion with their
// ownership, the application object file and the re-bootstrap request,
// standard values read and set through the client, and the object
// information trees handed to applications.
#include <algorithm>
#include <type_traits>
#include <cstring>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"

// Checks application requests on object instances, runs them under AppLock and tracks which
// application owns which instance. Objects accepted by standard_object are created, read, set and
// deleted through the client; other objects are only recorded here and made known through
// registration updates. The calls without a _v2 suffix rebuild their argument in the
// second-generation form, call the _v2 function and free the copy. A create claims ownership first
// and gives the claim back if the creation fails. A file of 4-byte records keeps created
// object/instance pairs, and later creates consult it to decide what an application may claim.
#define APP_LOG(fmt, ...) LWM2M_LOG_INFO("ZVAPI_LWM2M_LOG : " fmt __VA_OPT__(, ) __VA_ARGS__)

using namespace lwm2m_app;

namespace {

constexpr uint16_t kDeviceObject = 3;
constexpr uint16_t kObjectLinks = 22;
// Both 16-bit halves are 0xFFFF, the LwM2M null link (object 65535, instance 65535). It stands in
// when an application has no link of its own to report.
constexpr uint32_t kNullLink = 0xFFFFFFFFu;

// The entry points call this once their first parameter checks have passed, so a call rejected by
// those checks leaves the PSM vote as it was.
void cancel_psm_vote() {
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_cancel_vote_for_psm(lwm2m_client_app()->context);
}

// Objects an application may not create or delete instances of.
bool refused_object(uint16_t id) { return id <= 4 || id == 6 || id == 7; }

// Writes the request at most once while rebootstrap_stored stays set. After a failed write the
// flag remains false, so the next refused creation tries again. The four bytes are little-endian
// and lwm2m_app_rebootstrap_load reads them back as 1.
void store_rebootstrap_request() {
    if (state().rebootstrap_stored) return;
    const uint8_t one[4] = {1, 0, 0, 0};
    if (efs_put(LWM2M_APP_REBOOTSTRAP_FILE, one, 4, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_WRONLY, 0644) == 0) {
        APP_LOG("Successfully stored the application re-bootstrap information");
        state().rebootstrap_stored = true;
    } else {
        APP_LOG("Failed to persist the application re-bootstrap information");
    }
}

// ---- object information trees ---------------------------------------------

void lwm2m_free_resource_info_list(zvapi_Net_LWM2M_Resource_Info_t *r) {
    // The next pointer is saved before the node is freed. The value is cleared first because it
    // may own a buffer or child records that freeing the node alone would not release.
    while (r != nullptr) {
        zvapi_Net_LWM2M_Resource_Info_t *next = r->next;
        lwm2m_data_clear(&r->value);
        lwm2m_free(r);
        r = next;
    }
}

// A deep copy of a value record's contents into out (out->type set): true,
// or false when memory ran out (nothing left allocated).
bool copy_value(const lwm2m_data_t &in, lwm2m_data_t *out) {
    *out = in;
    // The assignment above copied pointers as well as numbers, so types that refer to heap memory
    // need their own copy here. Types reaching the default case are left as the plain assignment
    // made them.
    switch (in.type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
        // Dropping the source's pointer before allocating matters on failure: a later clear of out
        // must not free the buffer that still belongs to in. A zero-length buffer simply keeps the
        // null pointer.
        out->value.buffer.data = nullptr;
        if (in.value.buffer.length > 0) {
            out->value.buffer.data = static_cast<uint8_t *>(lwm2m_malloc(in.value.buffer.length));
            if (out->value.buffer.data == nullptr) return false;
            std::memcpy(out->value.buffer.data, in.value.buffer.data, in.value.buffer.length);
        }
        return true;
    case LWM2M_TYPE_MULTIPLE_RESOURCE:
    case LWM2M_TYPE_OBJECT_INSTANCE:
    case LWM2M_TYPE_OBJECT: {
        out->value.children.array = nullptr;
        const uint32_t n = in.value.children.count;
        // An empty set of children is valid and keeps a null array, so a null pointer here does
        // not mean that memory ran out.
        if (n == 0) return true;
        lwm2m_data_t *a = lwm2m_data_new(int(n));
        if (a == nullptr) return false;
        for (uint32_t i = 0; i < n; ++i)
            if (!copy_value(in.value.children.array[i], &a[i])) {
                // Frees the children copied so far together with the array. The child that failed
                // holds a null pointer instead of the source's, so the source keeps its data.
                lwm2m_data_free(int(n), a);
                return false;
            }
        // The array is attached only once every child has been copied, so a failure never leaves
        // out pointing at freed records.
        out->value.children.array = a;
        return true;
    }
    default:
        return true;
    }
}

// Copies at most count nodes and stops earlier if the list ends. Null is a valid result, meaning
// no resources, so running out of memory is reported as the pointer value -1 instead. Callers must
// test the result with failed() before using or freeing it.
zvapi_Net_LWM2M_Resource_Info_t *copy_resources(const zvapi_Net_LWM2M_Resource_Info_t *in, uint16_t count) {
    zvapi_Net_LWM2M_Resource_Info_t *head = nullptr, **tail = &head;
    for (uint16_t n = 0; in != nullptr && n < count; in = in->next, ++n) {
        auto *r = static_cast<zvapi_Net_LWM2M_Resource_Info_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Resource_Info_t)));
        if (r == nullptr) {
            lwm2m_free_resource_info_list(head);
            return reinterpret_cast<zvapi_Net_LWM2M_Resource_Info_t *>(-1);
        }
        r->resource_ID = in->resource_ID;
        r->type = in->type;
        r->block = in->block;
        // The node's own type and id override those inside the value record. copy_value chooses
        // between deep and plain copying by the type, so the override has to come before the call.
        lwm2m_data_t v = in->value;
        v.type = in->type;
        v.id = in->resource_ID;
        if (!copy_value(v, &r->value)) {
            lwm2m_free(r);
            lwm2m_free_resource_info_list(head);
            return reinterpret_cast<zvapi_Net_LWM2M_Resource_Info_t *>(-1);
        }
        *tail = r;
        // tail points at the link to fill next, first head and then the last node's next, so the
        // order is kept and an empty list needs no special case.
        tail = &r->next;
    }
    return head;
}

// Recognises the -1 marker of copy_resources; a null pointer is not a failure.
bool failed(const void *p) { return p == reinterpret_cast<const void *>(-1); }

// Frees an object information tree of either generation, from the resources upwards. It follows
// next pointers and ignores the stored counts, so altered counts do no harm. Null is accepted and
// does nothing. Objects chained through info->next are freed too, although copy_tree copies just
// the one object it is given.
template <typename Object>
void free_tree(Object *info) {
    while (info != nullptr) {
        auto *inst = info->instance_info;
        while (inst != nullptr) {  // lwm2m_free_instance_info
            auto *next = inst->next;
            lwm2m_free_resource_info_list(inst->resource_info);
            lwm2m_free(inst);
            inst = next;
        }
        Object *next = info->next;
        lwm2m_free(info);
        info = next;
    }
}

// A deep copy of an object information tree into the other (or the same)
// generation: ids and counts widened, or cut to 8 bits; null when memory
// ran out (nothing left allocated).
template <typename Out, typename In>
Out *copy_tree(const In *in) {
    using Instance = std::remove_pointer_t<decltype(Out::instance_info)>;
    using Id = decltype(Instance::instance_ID);
    if (in == nullptr) return nullptr;
    auto *o = static_cast<Out *>(lwm2m_calloc(1, sizeof(Out)));
    if (o == nullptr) return nullptr;
    o->object_ID = in->object_ID;
    Instance **tail = &o->instance_info;
    unsigned n = 0;
    // The walk is bounded by both the stated count and the end of the list. With no_instances 3
    // but a single node, one instance is copied and the copy's count becomes 1.
    for (const auto *i = in->instance_info; i != nullptr && n < in->no_instances; i = i->next, ++n) {
        auto *c = static_cast<Instance *>(lwm2m_calloc(1, sizeof(Instance)));
        zvapi_Net_LWM2M_Resource_Info_t *r = c ? copy_resources(i->resource_info, i->no_resources) : nullptr;
        // The unlinked instance is freed separately because free_tree can reach only the instances
        // already attached to o.
        if (c == nullptr || failed(r)) {
            lwm2m_free(c);
            free_tree(o);
            return nullptr;
        }
        // The cast takes the width of the target's instance_ID. In an 8-bit field, 300 would
        // become 44.
        c->instance_ID = Id(i->instance_ID);
        c->resource_info = r;
        // The count is taken from the nodes really copied and not from the source's field, so
        // count and list agree in the copy.
        for (auto *x = r; x != nullptr; x = x->next) ++c->no_resources;
        *tail = c;
        tail = &c->next;
        ++o->no_instances;
    }
    return o;
}

// ---- ownership checks and creation -----------------------------------------

zvapi_Status_t create_standard(App &app, const zvapi_Net_LWM2M_Object_Info_v2_t &info,
                               const zvapi_Net_LWM2M_Instance_Info_v2_t &inst) {
    const uint16_t oid = info.object_ID, iid = inst.instance_ID;
    // lwm2m_object_info_to_data: the instance's resources as value records.
    std::vector<lwm2m_data_t> values;
    // Each record is copied deeply, so the caller keeps its own tree. Every early return in this
    // loop must clear the records gathered so far, since the vector frees only the structures and
    // not the buffers they point to.
    for (const auto *r = inst.resource_info; r != nullptr && values.size() < inst.no_resources; r = r->next) {
        if (r->type < LWM2M_TYPE_STRING || r->type > LWM2M_TYPE_OBJECT_LINK) {
            APP_LOG("Unsupported object resource type");
            for (auto &v : values) lwm2m_data_clear(&v);
            return ZVAPI_ERR_NOT_SUPPORTED;
        }
        lwm2m_data_t v = r->value;
        // As in copy_resources, the type and id of the list node win over those in the value, and
        // the type must be set before copy_value reads it.
        v.type = r->type;
        v.id = r->resource_ID;
        lwm2m_data_t c{};
        if (!copy_value(v, &c)) {
            APP_LOG("Resource allocation failure for object resources");
            for (auto &x : values) lwm2m_data_clear(&x);
            return ZVAPI_ERR_NO_MEMORY;
        }
        values.push_back(c);
    }
    // The client takes the records as one array, which it frees with them.
    lwm2m_data_t *array = values.empty() ? nullptr : lwm2m_data_new(int(values.size()));
    if (!values.empty() && array == nullptr) {
        for (auto &x : values) lwm2m_data_clear(&x);
        return ZVAPI_ERR_NO_MEMORY;
    }
    // A plain assignment hands each record's buffers to the array. From here on the vector's
    // entries must not be cleared, or the same memory would be freed twice.
    for (size_t i = 0; i < values.size(); ++i) array[i] = values[i];
    const int rc = lwm2m_create_object_instance(array, int(values.size()), oid, iid);
    if (array != nullptr) lwm2m_data_free(int(values.size()), array);
    if (rc == 0) {
        if (lwm2m_app_objects_append(oid, iid, false) != 0) {
            APP_LOG("Storing object[%d/%d] to persistence failed with error[%d] for handle[0x%x]", int(oid), int(iid),
                    -1, unsigned(app.handle));
            return ZVAPI_ERROR;
        }
        APP_LOG(" Created object[%d/%d] for handle[0x%x] successfully", int(oid), int(iid), unsigned(app.handle));
        return ZVAPI_OK;
    }
    // The client already has the instance. The file is loaded here just to see whether it can be
    // read: a read failure turns the answer into ZVAPI_ERROR, which makes the caller drop its
    // claim without looking for the pair.
    if (rc == ZVAPI_ERR_EXISTS) {
        std::vector<OwnedObject> stored;
        const int lr = lwm2m_app_objects_load(stored);
        if (lr != 0) {
            APP_LOG("Loading objects from persistence failed with error[%d] for handle[0x%x]", lr,
                    unsigned(app.handle));
            return ZVAPI_ERROR;
        }
        return ZVAPI_ERR_EXISTS;
    }
    APP_LOG("Creating object instance of object[%d/%d] for handle[0x%x] failed[%d]", int(oid), int(iid),
            unsigned(app.handle), rc);
    return ZVAPI_ERROR;
}

// Looks for the object id alone, so any stored instance of the object is enough. A file that fails
// to load counts as not listing the object.
bool listed_in_file(uint16_t oid) {
    std::vector<OwnedObject> stored;
    if (lwm2m_app_objects_load(stored) != 0) return false;
    return std::any_of(stored.begin(), stored.end(), [&](const OwnedObject &o) { return o.object_id == oid; });
}

// Decides by client state whether an object not handled by standard_object may be added. Before
// bootstrap it is recorded in the file; once bootstrap has started, or without a bootstrap server,
// it is announced by a registration update; otherwise it is refused and a re-bootstrap is
// requested. The caller has already claimed ownership and undoes the claim on any result but
// ZVAPI_OK.
zvapi_Status_t create_extensible(App &app, uint16_t oid, uint16_t iid) {
    lwm2m_client_app_t *client = lwm2m_client_app();
    const uint8_t st = client->state;
    const bool bs = client->bootstrap_started != 0, nobs = state().no_bs_server;
    if ((st == STATE_INITIAL || st == STATE_BOOTSTRAP_REQUIRED) && !bs && !nobs) {
        // The first object recorded with app_persistence at 0 starts a fresh file, and later ones
        // are appended. Creating 19/0 and then 10250/0 leaves two records, 8 bytes, and nothing
        // from before. A failed unlink is only logged, because the append below truncates the file
        // for the first record anyway.
        const bool first = client->app_persistence == 0;
        if (first) {
            client->app_persistence = 1;
            if (efs_unlink(LWM2M_APP_OBJ_FILE) != 0)
                APP_LOG("Removing the object persistence file failed[0x%x]", unsigned(-1));
        }
        if (lwm2m_app_objects_append(oid, iid, first) != 0) return ZVAPI_ERROR;
        APP_LOG(" Created object[%d/%d] for handle[0x%x] successfully", int(oid), int(iid), unsigned(app.handle));
        return ZVAPI_OK;
    }
    // Bootstrap must have started or no bootstrap server be in use. A client still in
    // STATE_BOOTSTRAPPING is accepted, while STATE_BOOTSTRAP_REQUIRED with bootstrap started falls
    // through to the refusal at the end.
    if ((st == STATE_INITIAL || st == STATE_BOOTSTRAPPING || st == STATE_REGISTER_REQUIRED || st == STATE_READY) &&
        (bs || nobs)) {
        // With a bootstrap server, only objects recorded in the file are accepted now. Others are
        // refused, and the stored request asks for a new bootstrap. Without a bootstrap server the
        // file is not consulted.
        if (bs && !nobs && !listed_in_file(oid)) {
            APP_LOG("Object[%d] to be created for handle[0x%x] not allowed(not persisted) ", int(oid),
                    unsigned(app.handle));
            store_rebootstrap_request();
            return ZVAPI_ERR_NOT_AWAKE;
        }
        // No update is sent while startup_mode is 1 and the client is still in STATE_INITIAL, or
        // while there is no context. The creation still succeeds in those cases.
        if (!(client->cfg_info.startup_mode == 1 && st == STATE_INITIAL) && client->context != nullptr) {
            const int rc = lwm2m_update_registration(client->context, 0, 1);
            if (rc != 0) {
                APP_LOG("Registration update for object[%d/%d] failed[%d] for handle[0x%x]", int(oid), int(iid), rc,
                        unsigned(app.handle));
                return ZVAPI_ERROR;
            }
        }
        APP_LOG(" Created object[%d/%d] for handle[0x%x] successfully", int(oid), int(iid), unsigned(app.handle));
        return ZVAPI_OK;
    }
    APP_LOG("Object[%d/%d] creation is not allowed for handle[0x%x] in state[%d]", int(oid), int(iid),
            unsigned(app.handle), int(st));
    store_rebootstrap_request();
    return ZVAPI_ERR_NOT_AWAKE;
}

// Runs with AppLock held by the entry point, which has also checked that there is exactly one
// instance. It looks for an existing owner, claims the pair, creates it by the route for its kind
// of object, and undoes the claim if that fails.
zvapi_Status_t lwm2m_app_create_instance(App &app, const zvapi_Net_LWM2M_Object_Info_v2_t &info) {
    const uint16_t oid = info.object_ID;
    const zvapi_Net_LWM2M_Instance_Info_v2_t &inst = *info.instance_info;
    const uint16_t iid = inst.instance_ID;
    for (App *other : state().apps) {
        auto o = std::find_if(other->object_list.begin(), other->object_list.end(),
                              [&](const OwnedObject &x) { return x.object_id == oid; });
        if (o == other->object_list.end()) continue;
        // An object outside standard_object belongs to one application as a whole: if one handle
        // owns 10250/0, another cannot create 10250/1. Standard objects may be spread over several
        // applications.
        if (other != &app && !standard_object(oid)) {
            APP_LOG("Object[%d] is already created internally by another handle[0x%x] ", int(oid),
                    unsigned(other->handle));
            return ZVAPI_ERR_NOT_SUPPORTED;
        }
        if (std::find(o->instances.begin(), o->instances.end(), iid) != o->instances.end()) return ZVAPI_ERR_EXISTS;
        break;
    }
    // Must be read before add_owned, which would make it true in any case. Its inverse tells
    // remove_owned whether this call brought the object into the application's list.
    const bool had_object = std::any_of(app.object_list.begin(), app.object_list.end(),
                                        [&](const OwnedObject &x) { return x.object_id == oid; });
    if (add_owned(app, oid, iid) != 0) return ZVAPI_ERR_NO_MEMORY;
    zvapi_Status_t rc = standard_object(oid) ? create_standard(app, info, inst) : create_extensible(app, oid, iid);
    // The client can hold an instance that the ownership lists did not show. If the file lists the
    // pair, the claim made above stays, yet the caller still gets ZVAPI_ERR_EXISTS. If not, the
    // claim is withdrawn.
    if (rc == ZVAPI_ERR_EXISTS && standard_object(oid)) {
        // Restored after a restart: the caller owns it when the file lists it.
        std::vector<OwnedObject> stored;
        // The result can be ignored because a failed load leaves the list empty, so the pair is
        // treated as not listed.
        lwm2m_app_objects_load(stored);
        bool listed = false;
        for (const auto &s : stored)
            if (s.object_id == oid && std::find(s.instances.begin(), s.instances.end(), iid) != s.instances.end())
                listed = true;
        if (!listed) remove_owned(app, oid, iid, !had_object);
        return rc;
    }
    if (rc != ZVAPI_OK) remove_owned(app, oid, iid, !had_object);
    return rc;
}

// ---- first generation ------------------------------------------------------

zvapi_Net_LWM2M_Object_Info_v2_t *lwm2m_object_info_to_v2(const zvapi_Net_LWM2M_Object_Info_t *in);

// Object-link filtering of an object 3 result for the calling application.
int filter_object_links(const App &app, zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    // Rewrites the first resource 22 found and returns at once. A tree without that resource
    // passes through unchanged and still counts as success.
    for (auto *inst = info->instance_info; inst != nullptr; inst = inst->next)
        for (auto *r = inst->resource_info; r != nullptr; r = r->next) {
            if (r->resource_ID != kObjectLinks) continue;
            std::vector<uint32_t> kept;
            auto consider = [&](const lwm2m_data_t &d) {
                uint32_t link = 0;
                if (d.type == LWM2M_TYPE_OBJECT_LINK) link = d.value.objlink;
                else return;
                // The upper 16 bits of a link hold the object id and the lower 16 the instance id:
                // 0x00130001 is object 19, instance 1. Links to instances the application does not
                // own are left out of the answer.
                if (owns(app, uint16_t(link >> 16), uint16_t(link & 0xFFFF))) {
                    APP_LOG("ZVAPI_LM2M_LOG : Object link[%d->%d] retrieved for handle[0x%x]", int(link >> 16),
                            int(link & 0xFFFF), unsigned(app.handle));
                    kept.push_back(link);
                }
            };
            if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
                for (uint32_t i = 0; i < r->value.value.children.count; ++i)
                    consider(r->value.value.children.array[i]);
            } else {
                consider(r->value);
            }
            // An application owning none of the links gets one null link instead of an empty
            // resource.
            if (kept.empty()) {
                APP_LOG("ZVAPI_LM2M_LOG : No links found encoding NULL link[0xFFFF->0xFFFF] for handle[0x%x]",
                        unsigned(app.handle));
                kept.push_back(kNullLink);
            }
            // The new array is allocated before the old value is cleared, so a failure here leaves
            // the tree whole for the caller to free.
            lwm2m_data_t *a = lwm2m_data_new(int(kept.size()));
            if (a == nullptr) return ZVAPI_ERR_NO_MEMORY;
            for (size_t i = 0; i < kept.size(); ++i) {
                a[i].id = uint16_t(i);
                lwm2m_data_encode_objlink(kept[i], &a[i]);
            }
            lwm2m_data_clear(&r->value);
            // The result is a multiple resource even when one link remains or the original was a
            // single value. Node type and value must change together, because the copy routines
            // trust the node's type.
            r->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
            lwm2m_data_encode_instances(a, kept.size(), &r->value);
            r->value.id = kObjectLinks;
            return 0;
        }
    APP_LOG("Object link resource information not found for handle [0x%x]", unsigned(app.handle));
    return 0;
}

}  // namespace

namespace lwm2m_app {

// Rebuilds the list from records of two little-endian 16-bit numbers, object then instance: the
// bytes 19, 0, 1, 0 mean 19/1. The list is emptied first and filled only if the whole file was
// read, so a caller never sees a partial result. A file that cannot be opened gives an empty list
// and 0, not an error.
int lwm2m_app_objects_load(std::vector<OwnedObject> &list) {
    list.clear();
    const int fd = efs_open(LWM2M_APP_OBJ_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) {
        APP_LOG("Failed to open application object persistence [%s] file", LWM2M_APP_OBJ_FILE);
        return 0;
    }
    // A temporary App lets add_owned group the records by object exactly as it does for live
    // applications.
    App scratch{};
    int rc = 0;
    for (;;) {
        uint8_t rec[4];
        const int32_t n = efs_read(fd, rec, 4);
        // Reading 0 bytes is the normal end. Any other length than 4, including a negative error,
        // means a record is incomplete and ends the load with -1.
        if (n == 0) break;
        if (n != 4) {
            APP_LOG("Failed to read the persisted application object information");
            rc = -1;
            break;
        }
        if (add_owned(scratch, uint16_t(rec[0] | rec[1] << 8), uint16_t(rec[2] | rec[3] << 8)) != 0) {
            rc = ZVAPI_ERR_NO_MEMORY;
            break;
        }
    }
    efs_close(fd);
    // Running out of memory also ends the load, but says nothing about the file, so the file is
    // kept in that case.
    if (rc == -1) efs_unlink(LWM2M_APP_OBJ_FILE);   // a torn file is refused whole
    if (rc == 0) list = std::move(scratch.object_list);
    return rc;
}

// Writes one record in the layout lwm2m_app_objects_load expects, low byte first. With truncate
// set, the new record replaces everything in the file; otherwise it goes at the end. A short write
// is reported as -1.
int lwm2m_app_objects_append(uint16_t object_id, uint16_t instance_id, bool truncate) {
    const uint32_t flags = EFS_O_WRONLY | EFS_O_CREAT | (truncate ? EFS_O_TRUNC : EFS_O_APPEND);
    const int fd = efs_open(LWM2M_APP_OBJ_FILE, flags, 0644);
    if (fd < 0) return -1;
    const uint8_t rec[4] = {uint8_t(object_id), uint8_t(object_id >> 8), uint8_t(instance_id),
                            uint8_t(instance_id >> 8)};
    const bool ok = efs_write(fd, rec, 4) == 4;
    efs_close(fd);
    return ok ? 0 : -1;
}

}  // namespace lwm2m_app

extern "C" {

// lwm2m_app_load_rebootstrap: the re-bootstrap request's load.
int lwm2m_app_rebootstrap_load(uint32_t *request) {
    if (request == nullptr) return -1;
    *request = 0;
    const int fd = efs_open(LWM2M_APP_REBOOTSTRAP_FILE, EFS_O_RDONLY, 0);
    // No file means no request was stored, so this succeeds with the request at 0. A file shorter
    // than 4 bytes gives -1, again with 0 in *request.
    if (fd < 0) return 0;
    uint8_t b[4];
    const int32_t n = efs_read(fd, b, 4);
    efs_close(fd);
    if (n != 4) return -1;
    *request = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

void zvapi_Net_LWM2M_Free_Object_Info_v2(zvapi_Net_LWM2M_Object_Info_v2_t *info) { free_tree(info); }

void zvapi_Net_LWM2M_Free_Object_Info(zvapi_Net_LWM2M_Object_Info_t *info) { free_tree(info); }

// The copy shares no memory with in and is released with zvapi_Net_LWM2M_Free_Object_Info_v2. Null
// means either that in was null or that memory ran out.
zvapi_Net_LWM2M_Object_Info_v2_t *lwm2m_object_info_copy_to_uspace(const zvapi_Net_LWM2M_Object_Info_v2_t *in) {
    return copy_tree<zvapi_Net_LWM2M_Object_Info_v2_t>(in);
}

// The result is a separate tree, so the source must still be freed by its owner. It is released
// with zvapi_Net_LWM2M_Free_Object_Info.
zvapi_Net_LWM2M_Object_Info_t *lwm2m_object_info_to_v1(const zvapi_Net_LWM2M_Object_Info_v2_t *in) {
    return copy_tree<zvapi_Net_LWM2M_Object_Info_t>(in);
}

}  // extern "C"

namespace {

zvapi_Net_LWM2M_Object_Info_v2_t *lwm2m_object_info_to_v2(const zvapi_Net_LWM2M_Object_Info_t *in) {
    return copy_tree<zvapi_Net_LWM2M_Object_Info_v2_t>(in);
}

// Call this with AppLock held, as the entry points do, and use the returned pointer only while the
// lock is kept. Null means the handle is unknown.
App *checked_app(zvapi_Net_LWM2M_App_Handle_t handle) {
    App *a = find_app(handle);
    if (a == nullptr) APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
    return a;
}

}  // namespace

extern "C" {

zvapi_Status_t zvapi_Net_LWM2M_Create_Object_Instance_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                                         zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    // A missing resource list is an error only for a standard object that claims to have
    // resources. For other objects the resources are not used in the creation, so they are not
    // checked.
    if (handle == 0 || info == nullptr || info->no_instances == 0 || info->instance_info == nullptr ||
        (standard_object(info->object_ID) && info->instance_info->no_resources > 0 &&
         info->instance_info->resource_info == nullptr)) {
        APP_LOG("Invalid parameters - handle [0x%x], lwm2m_data[0x%x]", unsigned(handle), unsigned(uintptr_t(info)));
        return ZVAPI_ERROR;
    }
    if (info->no_instances > 1) {
        APP_LOG("Creating multiple object instances not supported for handle [0x%x]", unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    // Object and instance id 0xFFFF are reserved as the null value, so 65534 is the highest id
    // accepted for either.
    if (info->object_ID == 0xFFFF || info->instance_info->instance_ID > 0xFFFE) {
        APP_LOG("Invalid object/Instance id");
        return ZVAPI_ERROR;
    }
    if (refused_object(info->object_ID)) {
        APP_LOG("Creating object[%d] not supported for handle [0x%x]", int(info->object_ID), unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    cancel_psm_vote();
    AppLock lock;
    App *a = checked_app(handle);
    if (a == nullptr) return ZVAPI_ERR_NO_ENTRY;
    return lwm2m_app_create_instance(*a, *info);
}

zvapi_Status_t zvapi_Net_LWM2M_Create_Object_Instance(zvapi_Net_LWM2M_App_Handle_t handle,
                                                      zvapi_Net_LWM2M_Object_Info_t *info) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || info == nullptr || info->no_instances == 0 || info->instance_info == nullptr) {
        APP_LOG("Invalid parameters - handle [0x%x], lwm2m_data[0x%x]", unsigned(handle), unsigned(uintptr_t(info)));
        return ZVAPI_ERROR;
    }
    zvapi_Net_LWM2M_Object_Info_v2_t *v2 = lwm2m_object_info_to_v2(info);
    if (v2 == nullptr) {
        APP_LOG("Error in instance creation.");
        return ZVAPI_ERR_NO_MEMORY;
    }
    // The copy counts only nodes that exist. If the caller states 2 instances but links one, the
    // copy says 1; putting back the 2 lets the _v2 call refuse it as multiple instances.
    v2->no_instances = info->no_instances;   // the count decides "multiple"
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Create_Object_Instance_v2(handle, v2);
    zvapi_Net_LWM2M_Free_Object_Info_v2(v2);
    return rc;
}

zvapi_Status_t zvapi_Net_LWM2M_Delete_Object_Instance_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                                         zvapi_Net_LWM2M_Obj_Info_v2_t *request) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || request == nullptr || request->no_object_info == 0 || request->id_info == nullptr) {
        APP_LOG("Invalid input parameters - handle [0x%x], lwm2mdata[0x%x]", unsigned(handle),
                unsigned(uintptr_t(request)));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    if (request->no_object_info > 1) {
        APP_LOG("Deleting multiple object instances not supported for handle [0x%x]", unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    cancel_psm_vote();
    AppLock lock;
    App *a = checked_app(handle);
    if (a == nullptr) return ZVAPI_ERR_NO_ENTRY;
    const zvapi_Net_LWM2M_Id_Info_v2_t &e = *request->id_info;
    const uint16_t oid = e.object_ID, iid = e.instance_ID;
    if (refused_object(oid)) {
        APP_LOG("Deleting object instance for object ID[%d] not supported", int(oid));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    // Only the owner may delete. An instance held by another application gives the same
    // ZVAPI_ERR_NO_ENTRY as one that does not exist.
    if (!owns(*a, oid, iid)) {
        APP_LOG("Object[0x%x/0x%x] information to be deleted not associated with handle[0x%x]", unsigned(oid),
                unsigned(iid), unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    device_obj_release_object_link(oid, iid);
    if (standard_object(oid)) {
        const int rc = lwm2m_delete_object_instance(oid, iid);
        // ZVAPI_ERR_NO_ENTRY means the client no longer has the instance, so the deletion goes on
        // and ownership is still removed. Any other error keeps the ownership as it was.
        if (rc != 0 && rc != ZVAPI_ERR_NO_ENTRY) {
            APP_LOG("Failed[%d] to delete object[%d/%d] for handle[0x%x]", rc, int(oid), int(iid), unsigned(handle));
            return rc;
        }
    }
    remove_owned(*a, oid, iid, false);
    lwm2m_client_app_t *client = lwm2m_client_app();
    // Only objects outside standard_object need this update, and only in STATE_READY. Its result
    // is not used: the instance is already gone from the ownership list, so the deletion is
    // reported as successful.
    if (!standard_object(oid) && client->state == STATE_READY && client->context != nullptr)
        lwm2m_update_registration(client->context, 0, 1);
    APP_LOG(" Successfully deleted object instance [%d/%d] for handle[0x%x]", int(oid), int(iid), unsigned(handle));
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Delete_Object_Instance(zvapi_Net_LWM2M_App_Handle_t handle,
                                                      zvapi_Net_LWM2M_Obj_Info_t *request) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (request == nullptr || request->id_info == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    const zvapi_Net_LWM2M_Id_Info_t &e = *request->id_info;
    // The request is rebuilt on the stack with a single entry, which lives only for this call. The
    // caller's no_object_info is passed on unchanged, so a count above 1 is still refused by the
    // _v2 function, as are a count of 0 and a zero handle.
    zvapi_Net_LWM2M_Id_Info_v2_t w{nullptr, e.id_set, e.object_ID, e.instance_ID, e.resource_ID};
    zvapi_Net_LWM2M_Obj_Info_v2_t r{request->no_object_info, &w};
    return zvapi_Net_LWM2M_Delete_Object_Instance_v2(handle, &r);
}

zvapi_Status_t zvapi_Net_LWM2M_Get_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Obj_Info_v2_t *request,
                                      zvapi_Net_LWM2M_Object_Info_v2_t **info) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || request == nullptr || request->id_info == nullptr || request->no_object_info == 0 ||
        info == nullptr)
        return ZVAPI_ERR_INVALID_PARAM;
    if (request->no_object_info > 1) {
        APP_LOG("Querying multiple object instances not supported for handle [0x%x]", unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    cancel_psm_vote();
    AppLock lock;
    App *a = checked_app(handle);
    if (a == nullptr) return ZVAPI_ERR_NO_ENTRY;
    const zvapi_Net_LWM2M_Id_Info_v2_t &e = *request->id_info;
    // Other objects have no values held by the client on this path, so only standard ones can be
    // queried. Ownership is not required for reading.
    if (!standard_object(e.object_ID)) {
        APP_LOG("Querying for object[%d] information not supported for handle[0x%x]", int(e.object_ID),
                unsigned(handle));
        return ZVAPI_ERROR;
    }
    zvapi_Net_LWM2M_Object_Info_v2_t *out = nullptr;
    int rc = lwm2m_get_object_info(&e, &out);
    // A zero result without a tree is treated as a failure too, so ZVAPI_OK always comes with a
    // tree. Freeing out is fine even when it is null.
    if (rc != 0 || out == nullptr) {
        APP_LOG("Retrieving the object instance information failed[%d] for handle[0x%x]", rc, unsigned(handle));
        zvapi_Net_LWM2M_Free_Object_Info_v2(out);
        return rc != 0 ? rc : ZVAPI_ERROR;
    }
    // Object 3 is shared between applications, so its links are cut down to the caller's own
    // before the tree is handed out. *info is written only after this succeeds.
    if (e.object_ID == kDeviceObject) {
        rc = filter_object_links(*a, out);
        if (rc != 0) {
            APP_LOG("Updating the object link information failed[%d] for handle[0x%x]", rc, unsigned(handle));
            zvapi_Net_LWM2M_Free_Object_Info_v2(out);
            return rc;
        }
    }
    *info = out;
    APP_LOG("Retrieving the object instance information successful for handle[0x%x]", unsigned(handle));
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Get(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Obj_Info_t *request,
                                   zvapi_Net_LWM2M_Object_Info_t **info) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (request == nullptr || request->id_info == nullptr || info == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    const zvapi_Net_LWM2M_Id_Info_t &e = *request->id_info;
    zvapi_Net_LWM2M_Id_Info_v2_t w{nullptr, e.id_set, e.object_ID, e.instance_ID, e.resource_ID};
    zvapi_Net_LWM2M_Obj_Info_v2_t r{request->no_object_info, &w};
    zvapi_Net_LWM2M_Object_Info_v2_t *v2 = nullptr;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Get_v2(handle, &r, &v2);
    if (rc != ZVAPI_OK) return rc;
    *info = lwm2m_object_info_to_v1(v2);
    zvapi_Net_LWM2M_Free_Object_Info_v2(v2);
    // The second-generation tree is known to exist here, so a null copy can only mean that memory
    // ran out. *info is then null.
    return *info != nullptr ? ZVAPI_OK : ZVAPI_ERR_NO_MEMORY;
}

zvapi_Status_t zvapi_Net_LWM2M_Set_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || info == nullptr || info->no_instances == 0 || info->instance_info == nullptr ||
        info->instance_info->no_resources == 0 || info->instance_info->resource_info == nullptr) {
        APP_LOG("Invalid parameters - handle [0x%x], lwm2m_data[0x%x]", unsigned(handle), unsigned(uintptr_t(info)));
        return ZVAPI_ERROR;
    }
    // Exactly one resource of one instance can be set per call, which lets the code below use the
    // first node of each list directly.
    if (info->no_instances > 1 || info->instance_info->no_resources > 1) {
        APP_LOG("Setting multiple object instances/resources not supported for handle [0x%x]", unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    if (!standard_object(info->object_ID)) {
        APP_LOG("Setting object[%d] information not supported for handle[0x%x]", int(info->object_ID),
                unsigned(handle));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    cancel_psm_vote();
    AppLock lock;
    App *a = checked_app(handle);
    if (a == nullptr) return ZVAPI_ERR_NO_ENTRY;
    const zvapi_Net_LWM2M_Resource_Info_t &r = *info->instance_info->resource_info;
    // The links of 3/0 may name only instances the calling application owns. All links are checked
    // before anything is set, so one foreign link rejects the whole request and changes nothing.
    if (info->object_ID == kDeviceObject && info->instance_info->instance_ID == 0 && r.resource_ID == kObjectLinks) {
        // A single link is handled as an array of one, so the loop serves both forms.
        const lwm2m_data_t *links = &r.value;
        uint32_t count = 1;
        if (r.type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
            links = r.value.value.children.array;
            count = r.value.value.children.count;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t link = links[i].value.objlink;
            if (!owns(*a, uint16_t(link >> 16), uint16_t(link & 0xFFFF))) {
                APP_LOG("Object link[%d->%d] can't be set using handle[0x%x]", int(link >> 16), int(link & 0xFFFF),
                        unsigned(handle));
                return ZVAPI_ERR_NOT_SUPPORTED;
            }
            APP_LOG(" Object link[%d->%d] can be set using handle[0x%x]", int(link >> 16), int(link & 0xFFFF),
                    unsigned(handle));
        }
    }
    const int rc = lwm2m_set_object_info(info, info->object_ID);
    if (rc != 0) {
        APP_LOG("Setting object information failed[%d] for handle[0x%x]", rc, unsigned(handle));
        return rc;
    }
    APP_LOG("Setting object information successful for handle[0x%x]", unsigned(handle));
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Set(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_t *info) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || info == nullptr || info->instance_info == nullptr) return ZVAPI_ERROR;
    zvapi_Net_LWM2M_Object_Info_v2_t *v2 = lwm2m_object_info_to_v2(info);
    if (v2 == nullptr) {
        APP_LOG("Copying failed[%d] for handle[0x%x]", ZVAPI_ERR_NO_MEMORY, unsigned(handle));
        return ZVAPI_ERR_NO_MEMORY;
    }
    v2->no_instances = info->no_instances;
    v2->instance_info->no_resources = info->instance_info->no_resources;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Set_v2(handle, v2);
    // The copy is freed whatever the outcome. The counts written back above do not matter here,
    // because the release follows the next pointers.
    zvapi_Net_LWM2M_Free_Object_Info_v2(v2);
    return rc;
}

}  // extern "C"
