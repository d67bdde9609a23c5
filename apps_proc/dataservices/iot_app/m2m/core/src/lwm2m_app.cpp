// The application interface's registry: applications and their handles,
// the delivery of requests, acknowledgements and client events to them,
// and their observations of standard objects.
#include <algorithm>
#include <cstring>
#include <new>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "net_port.h"
#include "zvrt.h"

// Keeps the applications that registered for a handle and carries events between the client and
// their callbacks. Registration draws a handle, through which an application is found again, and
// deregistration gives up its observations and object instances before it is freed. Requests and
// acknowledgements go to the application that owns the object, client events mostly go to all of
// them, and changes of standard objects go to those with a matching observation. The list of
// applications and the flags live in one shared state, which the exported calls that walk or
// change the list use under the client mutex through AppLock. Callbacks run on the calling thread
// and get copies that are freed when they return.
#define APP_LOG(fmt, ...) LWM2M_LOG_INFO("ZVAPI_LWM2M_LOG : " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace lwm2m_app {

namespace {
// The second member is next_id, which starts at 100 here, in interface_open and in tear_down; the
// three have to agree.
State g_state{false, 100, false, false, false, {}};
// 100 ms between callbacks (10 ticks).
constexpr xo_ticks kCallbackGap = xo_ticks(10) * ZVRT_XO_PER_TICK;
}  // namespace

State &state() { return g_state; }

// held_ has to start as false, because retake locks only when the lock is not yet held.
AppLock::AppLock() : mutex_(lwm2m_client_app()->mutex), held_(false) { retake(); }
AppLock::~AppLock() { release(); }
// May be called early to drop the mutex in the middle of a scope. The destructor calls it again,
// and held_ keeps that second call from unlocking twice.
void AppLock::release() {
    if (held_ && mutex_ != nullptr) zvrt_mutex_unlock(mutex_);
    held_ = false;
}
// Without a mutex nothing is locked, yet held_ still becomes true, so release and retake stay
// paired in both cases.
void AppLock::retake() {
    if (!held_ && mutex_ != nullptr) zvrt_mutex_lock(mutex_);
    held_ = true;
}

// Only the first call after start or after tear_down resets the counters; later calls change
// nothing, so each registration can call it. The applications already listed are left alone.
int interface_open() {
    if (!g_state.initialised) {
        g_state.initialised = true;
        g_state.next_id = 100;
        g_state.awake = false;
    }
    return 0;
}

App *find_app(zvapi_Net_LWM2M_App_Handle_t handle) {
    // 0 is the value for "no handle": draw_handle draws from 1 upward, so no application can have
    // it.
    if (handle == 0) return nullptr;
    for (App *a : g_state.apps)
        if (a->handle == handle) return a;
    return nullptr;
}

// Goes by the object id alone and takes the first match in registration order; the instance id
// plays no part in the choice.
App *owner_of(uint16_t object_id) {
    for (App *a : g_state.apps)
        for (const OwnedObject &o : a->object_list)
            if (o.object_id == object_id) return a;
    return nullptr;
}

// The search can end at the first entry for the object, because add_owned keeps one entry per
// object id in an application.
bool owns(const App &app, uint16_t object_id, uint16_t instance_id) {
    for (const OwnedObject &o : app.object_list)
        if (o.object_id == object_id)
            return std::find(o.instances.begin(), o.instances.end(), instance_id) != o.instances.end();
    return false;
}

// Keeps both levels sorted and free of duplicates: objects by id, and instance ids within each
// object. Adding instance 2 to {0, 1, 3} finds the position of 3 and gives {0, 1, 2, 3}; adding 1
// again changes nothing.
int add_owned(App &app, uint16_t object_id, uint16_t instance_id) {
    auto it = std::lower_bound(app.object_list.begin(), app.object_list.end(), object_id,
                               [](const OwnedObject &o, uint16_t id) { return o.object_id < id; });
    if (it == app.object_list.end() || it->object_id != object_id)
        it = app.object_list.insert(it, OwnedObject{object_id, {}});
    auto &v = it->instances;
    auto at = std::lower_bound(v.begin(), v.end(), instance_id);
    if (at == v.end() || *at != instance_id) v.insert(at, instance_id);
    return 0;
}

// With drop_empty false the object's entry stays after its last instance is gone, so owner_of
// still finds this application for the object. An id that is not listed is ignored.
void remove_owned(App &app, uint16_t object_id, uint16_t instance_id, bool drop_empty) {
    for (auto it = app.object_list.begin(); it != app.object_list.end(); ++it) {
        if (it->object_id != object_id) continue;
        auto &v = it->instances;
        v.erase(std::remove(v.begin(), v.end(), instance_id), v.end());
        // Erasing invalidates the loop's iterator, which is why the function returns right after
        // it.
        if (drop_empty && v.empty()) app.object_list.erase(it);
        return;
    }
}

// Ids 0 to 7, 9, 10, 11 and 15 count as standard; 8, 12 and 16, for example, do not. The answer
// decides what may be observed, what to_owner passes on, and whether deregistration has to delete
// the instances in the client as well.
bool standard_object(uint16_t id) { return id <= 7 || id == 9 || id == 10 || id == 11 || id == 15; }

namespace {

void free_record(zvapi_Net_LWM2M_Server_Request_t *r) {
    if (r == nullptr) return;
    lwm2m_free(r->payload);
    lwm2m_free(r->attributes);
    lwm2m_free(r);
}

// A heap copy of the record with its payload and attributes; null when
// memory ran out.
zvapi_Net_LWM2M_Server_Request_t *copy_record(const zvapi_Net_LWM2M_Server_Request_t &in) {
    auto *r = static_cast<zvapi_Net_LWM2M_Server_Request_t *>(lwm2m_calloc(1, sizeof in));
    if (r == nullptr) return nullptr;
    *r = in;
    // After the plain struct copy both pointers still refer to the caller's memory. They are
    // cleared first so that free_record, on a failure below, frees only what this copy owns.
    r->payload = nullptr;
    r->attributes = nullptr;
    if (in.payload != nullptr && in.payload_len > 0) {
        r->payload = static_cast<uint8_t *>(lwm2m_malloc(in.payload_len));
        if (r->payload == nullptr) {
            free_record(r);
            return nullptr;
        }
        std::memcpy(r->payload, in.payload, in.payload_len);
    } else {
        // Keeps length and pointer consistent: a record with a length but no payload pointer is
        // delivered with length 0.
        r->payload_len = 0;
    }
    if (in.attributes != nullptr) {
        r->attributes = static_cast<lwm2m_attributes_t *>(lwm2m_malloc(sizeof *in.attributes));
        if (r->attributes == nullptr) {
            free_record(r);
            return nullptr;
        }
        *r->attributes = *in.attributes;
    }
    return r;
}

}  // namespace

// An application without a request callback counts as success and costs no delay. Otherwise the
// result is the callback's own status, or ZVAPI_ERR_NO_MEMORY when the copy could not be made.
int lwm2m_notify_app(App &app, const zvapi_Net_LWM2M_Server_Request_t &record) {
    if (app.request_cb == nullptr) return 0;
    zvapi_Net_LWM2M_Server_Request_t *copy = copy_record(record);
    if (copy == nullptr) return ZVAPI_ERR_NO_MEMORY;
    const int32_t status = app.request_cb(app.handle, copy, app.user_value);
    APP_LOG(" Application callback status[%d] for handle[0x%x]", int(status), unsigned(app.handle));
    // The copy ends here together with its payload and attributes, so a callback that needs the
    // data later has to make its own copy.
    free_record(copy);
    // Spaces out the callbacks. The caller's thread waits here, so a broadcast to five
    // applications with callbacks takes at least five gaps.
    zvrt_sleep_basic(kCallbackGap);
    return status;
}

int lwm2m_notify_all_apps(const zvapi_Net_LWM2M_Server_Request_t &record) {
    int result = 0;
    // A callback may deregister applications: walk a snapshot of handles.
    std::vector<zvapi_Net_LWM2M_App_Handle_t> handles;
    for (App *a : g_state.apps) handles.push_back(a->handle);
    for (auto h : handles) {
        // Looks the handle up anew each time, because an earlier callback may have removed this
        // application and its pointer would then be stale.
        App *a = find_app(h);
        if (a == nullptr || a->request_cb == nullptr) continue;
        const int rc = lwm2m_notify_app(*a, record);
        // Lack of memory ends the walk at once. Other failures do not stop it; the last of them is
        // returned after the remaining applications had their turn.
        if (rc == ZVAPI_ERR_NO_MEMORY) return rc;
        if (rc != 0) result = rc;
    }
    return result;
}

}  // namespace lwm2m_app

using namespace lwm2m_app;

namespace {

void cancel_psm_vote() {
    // The vote is withdrawn only when power saving mode is enabled in the configuration. The API
    // calls do this before they take the client mutex.
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_cancel_vote_for_psm(lwm2m_client_app()->context);
}

// Tears the interface down (factory reset, client reset); the client mutex
// stays, the client thread and the request task still use it.
void tear_down(const zvapi_Net_LWM2M_Server_Request_t &record) {
    // Cleared before the callbacks run, so a callback that tries to deregister or to change its
    // observations gets ZVAPI_ERR_NOT_INITIALIZED and the list stays as it is for the deletion
    // below.
    state().initialised = false;
    // The applications have to hear of the reset while their records still exist; their statuses
    // are ignored, since the reset goes ahead anyway.
    lwm2m_notify_all_apps(record);
    for (App *a : state().apps) delete a;
    state().apps.clear();
    // A file that cannot be removed is only logged, so the rest of the state is reset in any case.
    if (efs_unlink(LWM2M_APP_OBJ_FILE) != 0) APP_LOG("Removing %s failed", LWM2M_APP_OBJ_FILE);
    if (efs_unlink(LWM2M_APP_REBOOTSTRAP_FILE) != 0) APP_LOG("Removing %s failed", LWM2M_APP_REBOOTSTRAP_FILE);
    state().next_id = 100;
    state().no_bs_server = false;
    state().awake = false;
    state().rebootstrap_stored = false;
    lwm2m_client_app()->bootstrap_started = 0;
    lwm2m_client_app()->app_persistence = 0;
}

int broadcast(const zvapi_Net_LWM2M_Server_Request_t &record) {
    const int rc = lwm2m_notify_all_apps(record);
    if (rc != 0) {
        APP_LOG("Notifying all the applications through the callback failed with error[0x%x]", unsigned(rc));
        return rc;
    }
    return 0;
}

int to_owner(const zvapi_Net_LWM2M_Server_Request_t &record) {
    // An owner can be looked up only by object id. Applications can own instances of some standard
    // objects too, but of the requests on those only a Delete is passed on; a Read on object 9,
    // for example, ends here with ZVAPI_ERR_INVALID_PARAM.
    if (!(record.obj_mask & ZVAPI_LWM2M_OBJECT_ID_E) ||
        (standard_object(record.object_ID) && record.msg_type != ZVAPI_LWM2M_DELETE_REQ)) {
        APP_LOG("Invalid input parameters - object ID is not set in obj_mask[0x%x]", unsigned(record.obj_mask));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    App *a = owner_of(record.object_ID);
    if (a == nullptr) {
        APP_LOG("Handle doesn't exist for the object info[%d]", int(record.object_ID));
        return ZVAPI_ERR_NO_ENTRY;
    }
    const int rc = lwm2m_notify_app(*a, record);
    if (rc != 0)
        APP_LOG("Application callback function failed with error[0x%x] for handle[0x%x]", unsigned(rc),
                unsigned(a->handle));
    return rc;
}

// A handle no application has, drawn from the secure world with a bounded
// number of redraws: 0, or -1 when no draw could be had.
int draw_handle(uint32_t *out) {
    // The test for a handle in use walks the application list, so the caller must hold the client
    // mutex from the draw until the new application is listed.
    auto taken = [](uint32_t h, void *) { return find_app(h) != nullptr ? 1 : 0; };
    return net_random_unique(1, 0xFFFFFFFFu, taken, nullptr, out) == 0 ? 0 : -1;
}

// Two observations are the same only when they name the same levels. Object 3 with id_set 1 and
// object 3 instance 0 with id_set 3 are different nodes. An id whose bit is not set is not
// compared, so leftover values in it do no harm.
bool same_node(const ObserveNode &n, const zvapi_Net_LWM2M_Id_Info_v2_t &e) {
    if (n.flags != e.id_set || n.object_id != e.object_ID) return false;
    if ((e.id_set & ZVAPI_LWM2M_INSTANCE_ID_E) && n.instance_id != e.instance_ID) return false;
    if ((e.id_set & ZVAPI_LWM2M_RESOURCE_ID_E) && n.resource_id != e.resource_ID) return false;
    return true;
}

// The first-generation request as second-generation entries.
std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> widen(const zvapi_Net_LWM2M_Obj_Info_t &in) {
    std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> out;
    // Stops at the end of the list or at the stated count, whichever comes first: a count of 5
    // with three linked entries gives three, and a count of 2 gives the first two.
    for (const zvapi_Net_LWM2M_Id_Info_t *e = in.id_info; e != nullptr && out.size() < in.no_object_info; e = e->next)
        out.push_back({nullptr, e->id_set, e->object_ID, e->instance_ID, e->resource_ID});
    return out;
}
std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> entries(const zvapi_Net_LWM2M_Obj_Info_v2_t &in) {
    std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> out;
    for (const zvapi_Net_LWM2M_Id_Info_v2_t *e = in.id_info; e != nullptr && out.size() < in.no_object_info;
         e = e->next)
        out.push_back(*e);
    return out;
}

// Shared by both generations, with the callback passed as an untyped pointer; v2 selects the list
// the nodes go to and so the type the pointer is cast back to on delivery. Entries are handled one
// by one, and those skipped do not change the ZVAPI_OK result.
zvapi_Status_t observe(zvapi_Net_LWM2M_App_Handle_t handle, void *cb, const void *info, uint16_t count,
                       bool has_list, const std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> &list, bool v2) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0 || info == nullptr || cb == nullptr) {
        APP_LOG("Invalid parameters - handle[0x%x], observe_info[[0x%x], observe_cb_fn[0x%x]", unsigned(handle),
                unsigned(uintptr_t(info)), unsigned(uintptr_t(cb)));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    if (count == 0 || !has_list) {
        APP_LOG("Invalid parameters - observe_info[[id_info[0x%x]/no_obj_info[%d]]]", unsigned(has_list),
                int(count));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    cancel_psm_vote();
    AppLock lock;
    App *a = find_app(handle);
    if (a == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    auto &nodes = v2 ? a->observe_list_v2 : a->observe_list;
    for (const auto &e : list) {
        if (!standard_object(e.object_ID)) {
            APP_LOG("Observe request for object[%d] on handle[0x%x] not supported", int(e.object_ID),
                    unsigned(handle));
            continue;
        }
        // A repeated request keeps the node that is already there, including its old callback. To
        // change the callback, the observation has to be cancelled first.
        if (std::any_of(nodes.begin(), nodes.end(), [&](const ObserveNode &n) { return same_node(n, e); }))
            continue;
        // New nodes go to the front. Delivery takes the first match, so where an object node and
        // an instance node both cover a change, the one added last is called.
        nodes.insert(nodes.begin(), ObserveNode{e.object_ID, e.instance_ID, e.resource_ID, e.id_set, cb});
        // Delivery reads only the list this flag points to, so the generation of the last node
        // added decides which of the two lists is used. It is not touched when nothing was added.
        a->observe_v2 = v2 ? 1 : 0;
    }
    return ZVAPI_OK;
}

zvapi_Status_t cancel_observe(zvapi_Net_LWM2M_App_Handle_t handle, const void *info,
                              const std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> &list, bool v2) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    // The list is empty when the count is 0 or the request has no entries, so this one test covers
    // both.
    if (handle == 0 || info == nullptr || list.empty()) return ZVAPI_ERR_INVALID_PARAM;
    cancel_psm_vote();
    AppLock lock;
    App *a = find_app(handle);
    if (a == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    auto &nodes = v2 ? a->observe_list_v2 : a->observe_list;
    for (const auto &e : list) {
        // Needs the same levels and ids as the original request: cancelling object 3 does not
        // remove an observation of 3/0. An entry that is not found is logged and the others are
        // still processed.
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](const ObserveNode &n) { return same_node(n, e); });
        if (it == nodes.end()) {
            APP_LOG("Observe[%d/%d/%d] to be cancelled not found for handle[0x%x]", int(e.object_ID),
                    int(e.instance_ID), int(e.resource_ID), unsigned(handle));
            continue;
        }
        nodes.erase(it);   // lwm2m_unlink_observe, lwm2m_unlink_observe_new
        APP_LOG(" Observe[%d/%d/%d] cancelled successfully for handle[0x%x]", int(e.object_ID), int(e.instance_ID),
                int(e.resource_ID), unsigned(handle));
    }
    return ZVAPI_OK;
}

// An observation covers what lies below it: a node of an object takes the
// changes of all its instances and resources, a node of an instance those of
// its resources. Every id the node names must be in the change and equal.
bool node_matches(const ObserveNode &n, uint8_t flags, uint16_t o, uint16_t i, uint16_t r) {
    // The mask leaves the instance and resource bits that the node names but the change lacks. A
    // node with flags 3 and a change with flags 1 give 3 & ~1 & 6 = 2, so there is no match; a
    // node with flags 1 and a change with flags 7 give 0, and the object node covers the resource
    // change.
    if (n.object_id != o || (n.flags & ~flags & (ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E)) != 0)
        return false;
    if ((n.flags & ZVAPI_LWM2M_INSTANCE_ID_E) && n.instance_id != i) return false;
    if ((n.flags & ZVAPI_LWM2M_RESOURCE_ID_E) && n.resource_id != r) return false;
    return true;
}

}  // namespace

extern "C" {

// Called by lwm2m_notify_client_state with each event before it is delivered, even while the
// interface is not initialised. Null means no hook.
void (*lwm2m_client_event_hook)(uint8_t event) = nullptr;
// Tests see every observe notice the client's objects hand over here.
void (*lwm2m_app_observe_hook)(uint8_t flags, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
                               const zvapi_Net_LWM2M_Object_Info_v2_t *info) = nullptr;

zvapi_Status_t zvapi_Net_LWM2M_Register_App_Cb(zvapi_Net_LWM2M_App_Handle_t *handle, void *user_value,
                                               zvapi_Net_LWM2M_App_CB_t request_cb) {
    // The interface need not be open yet, since the first registration opens it below; it is
    // refused only when the interface is neither open nor ready to be opened.
    if (!state().initialised && !lwm2m_app_interface_ready()) {
        APP_LOG("LWM2M application interface module is not ready for register");
        return ZVAPI_ERR_NOT_INITIALIZED;
    }
    if (handle == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    cancel_psm_vote();
    AppLock lock;
    // Done under the mutex so that two first registrations cannot both reset next_id.
    interface_open();
    // The non-throwing form turns a failed allocation into a status code. App{} also starts with
    // empty lists and cleared fields.
    App *a = new (std::nothrow) App{};
    if (a == nullptr) return ZVAPI_ERR_NO_MEMORY;
    uint32_t h = 0;
    if (draw_handle(&h) != 0) {
        APP_LOG("No handle could be drawn for the application");
        delete a;
        return ZVAPI_ERROR;
    }
    // The running id is used for the log here; applications are looked up by the random handle.
    a->id = state().next_id++;
    a->handle = h;
    a->user_value = user_value;
    a->request_cb = request_cb;
    state().apps.push_back(a);
    *handle = h;
    APP_LOG("Successfully registered the application and allocated handle[0x%x -> 0x%x]", unsigned(a->id),
            unsigned(h));
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Register_App(zvapi_Net_LWM2M_App_Handle_t *handle) {
    // Without a request callback the application gets no requests or client events. It can still
    // observe standard objects, because each observation brings its own callback.
    return zvapi_Net_LWM2M_Register_App_Cb(handle, nullptr, nullptr);
}

zvapi_Status_t zvapi_Net_LWM2M_DeRegister_App(zvapi_Net_LWM2M_App_Handle_t handle) {
    if (!state().initialised) return ZVAPI_ERR_NOT_INITIALIZED;
    if (handle == 0) return ZVAPI_ERR_INVALID_PARAM;
    cancel_psm_vote();
    AppLock lock;
    App *a = find_app(handle);
    if (a == nullptr) {
        APP_LOG("Invalid handle [0x%x] passed by the caller", unsigned(handle));
        return ZVAPI_ERR_NO_ENTRY;
    }
    // The observations go first and are not restored if deleting an instance fails further down.
    a->observe_list.clear();
    a->observe_list_v2.clear();
    while (!a->object_list.empty()) {
        OwnedObject &o = a->object_list.front();
        while (!o.instances.empty()) {
            // Copied by value, because the entry is erased from the list at the end of the pass.
            const uint16_t iid = o.instances.front();
            device_obj_release_object_link(o.object_id, iid);
            if (standard_object(o.object_id)) {
                const int rc = lwm2m_delete_object_instance(o.object_id, iid);
                // An instance that no longer exists counts as deleted. On any other error the
                // application stays registered with this instance still in its list, so a later
                // call can carry on from the same point.
                if (rc != 0 && rc != ZVAPI_ERR_NO_ENTRY) {
                    APP_LOG("Deleting object[%d/%d] failed for handle[0x%x] with status[%d]", int(o.object_id),
                            int(iid), unsigned(handle), rc);
                    return rc;
                }
            }
            o.instances.erase(o.instances.begin());
        }
        a->object_list.erase(a->object_list.begin());
        // Marks an update with the object list as due for every server (short id 0), once for each
        // object given up, so that the servers learn which instances are gone.
        if (lwm2m_client_app()->context != nullptr) lwm2m_update_registration(lwm2m_client_app()->context, 0, 1);
    }
    auto &apps = state().apps;
    // Taken off the list before it is deleted, so the list does not hold a pointer to freed
    // memory.
    apps.erase(std::remove(apps.begin(), apps.end(), a), apps.end());
    delete a;
    return ZVAPI_OK;
}

zvapi_Status_t zvapi_Net_LWM2M_Observe(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Observe_CB_t cb,
                                       zvapi_Net_LWM2M_Obj_Info_t *info) {
    // A null request gives an empty list here and is rejected later by observe, which tests info
    // itself.
    const auto list = info != nullptr ? widen(*info) : std::vector<zvapi_Net_LWM2M_Id_Info_v2_t>{};
    return observe(handle, reinterpret_cast<void *>(cb), info, info ? info->no_object_info : 0,
                   info && info->id_info, list, false);
}

zvapi_Status_t zvapi_Net_LWM2M_Observe_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Observe_CB_v2_t cb,
                                          zvapi_Net_LWM2M_Obj_Info_v2_t *info) {
    const auto list = info != nullptr ? entries(*info) : std::vector<zvapi_Net_LWM2M_Id_Info_v2_t>{};
    return observe(handle, reinterpret_cast<void *>(cb), info, info ? info->no_object_info : 0,
                   info && info->id_info, list, true);
}

zvapi_Status_t zvapi_Net_LWM2M_Cancel_Observe(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Obj_Info_t *info) {
    return cancel_observe(handle, info, info ? widen(*info) : std::vector<zvapi_Net_LWM2M_Id_Info_v2_t>{}, false);
}

zvapi_Status_t zvapi_Net_LWM2M_Cancel_Observe_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                                 zvapi_Net_LWM2M_Obj_Info_v2_t *info) {
    return cancel_observe(handle, info, info ? entries(*info) : std::vector<zvapi_Net_LWM2M_Id_Info_v2_t>{}, true);
}

int lwm2m_notify_app_observe(uint8_t flags, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
                             zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    // Folds "nobody observes this" (-1) and "nobody accepted it" (0) into 0, for callers that only
    // need to know whether a callback reported success.
    return lwm2m_app_observe_answer(flags, object_id, instance_id, resource_id, info) == 1 ? 1 : 0;
}

// Returns -1 when no application observes the change or nothing could be delivered, 0 when at
// least one observes it but none reported success, and 1 when at least one did.
int lwm2m_app_observe_answer(uint8_t flags, uint16_t object_id, uint16_t instance_id, uint16_t resource_id,
                             zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    if (lwm2m_app_observe_hook != nullptr) lwm2m_app_observe_hook(flags, object_id, instance_id, resource_id, info);
    if (!state().initialised || info == nullptr) {
        APP_LOG("Observe notification not delivered (interface not initialised or no information)");
        return -1;
    }
    AppLock lock;
    bool reached = false, accepted = false;
    // Callbacks may deregister applications, so the walk goes over a copy of the handles and looks
    // each one up again.
    std::vector<zvapi_Net_LWM2M_App_Handle_t> handles;
    for (App *a : state().apps) handles.push_back(a->handle);
    for (auto h : handles) {
        App *a = find_app(h);
        if (a == nullptr) continue;
        const auto &nodes = a->observe_v2 ? a->observe_list_v2 : a->observe_list;
        // Takes one node per application, so an application with several observations covering the
        // change is called once.
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](const ObserveNode &n) {
            return node_matches(n, flags, object_id, instance_id, resource_id);
        });
        if (it == nodes.end()) continue;
        // Set before the copy is made, so running out of memory for a matching application gives 0
        // and not -1.
        reached = true;
        if (a->observe_v2) {
            // Each application gets its own copy, so what one callback changes does not show in
            // the values the next one sees.
            zvapi_Net_LWM2M_Object_Info_v2_t *copy = lwm2m_object_info_copy_to_uspace(info);
            if (copy == nullptr) {
                APP_LOG("Copying from kernel space to user space failed[%d] for handle[0x%x]", ZVAPI_ERR_NO_MEMORY,
                        unsigned(h));
                break;
            }
            // Starts as a failure: a callback that returns without setting the status does not
            // count as having accepted the values.
            int32_t status = -1;
            reinterpret_cast<zvapi_Net_LWM2M_Observe_CB_v2_t>(it->cb)(h, copy, &status);
            zvapi_Net_LWM2M_Free_Object_Info_v2(copy);
            if (status == 0) accepted = true;
        } else {
            // First-generation callbacks expect records with 8-bit instance ids and counts, so the
            // values are converted before the call. Here the callback's return value is the
            // status.
            zvapi_Net_LWM2M_Object_Info_t *v1 = lwm2m_object_info_to_v1(info);
            if (v1 == nullptr) {
                APP_LOG("Copying from kernel space to user space failed[%d] for handle[0x%x]", ZVAPI_ERR_NO_MEMORY,
                        unsigned(h));
                break;
            }
            if (reinterpret_cast<zvapi_Net_LWM2M_Observe_CB_t>(it->cb)(h, v1) == 0) accepted = true;
            zvapi_Net_LWM2M_Free_Object_Info(v1);
        }
        zvrt_sleep_basic(kCallbackGap);
    }
    if (!reached) return -1;
    return accepted ? 1 : 0;
}

// Also known as lwm2m_app_notify.
zvapi_Status_t lwm2m_client_application_notification(zvapi_Net_LWM2M_Server_Request_t *record) {
    if (record == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    // Taken before the test of initialised, because tear_down clears that flag under the same
    // mutex.
    AppLock lock;
    if (!state().initialised) {
        APP_LOG("LWM2M application interface module is not initialized yet");
        return ZVAPI_ERROR;
    }
    APP_LOG(" Application callback notification - msg_type[%d]", int(record->msg_type));
    const uint8_t type = record->msg_type;
    // A cancel without an object id has no owner to look up, so it goes to all applications. With
    // an object id it takes the owner path below.
    if (type == ZVAPI_LWM2M_CANCEL_OBSERVE_REQ && !(record->obj_mask & ZVAPI_LWM2M_OBJECT_ID_E))
        return broadcast(*record);
    // Types 1 to 10 and 12 concern one object and go to its owner. Type 11 is split by event
    // below, and 13, which concerns no single object, is broadcast.
    if ((type >= 1 && type <= 10) || type == ZVAPI_LWM2M_CREATE_REQ) return to_owner(*record);
    if (type == ZVAPI_LWM2M_INTERNAL_CLIENT_IND) {
        const uint8_t ev = record->event;
        APP_LOG(" Application callback notification with internal event[%d]", int(ev));
        switch (ev) {
        case ZVAPI_LWM2M_FACTORY_RESET_E:
        case ZVAPI_LWM2M_CLIENT_RESET_E:
            tear_down(*record);
            // Success is reported whatever the callbacks answered, because the applications are
            // gone by now.
            return ZVAPI_OK;
        case ZVAPI_LWM2M_TX_MSG_FAILED_E:
        case ZVAPI_LWM2M_RX_MSG_FAILED_E:
            // A failed message belongs to one application, so the record has to carry the object
            // id and its mask bit even though it is an event.
            return to_owner(*record);
        case ZVAPI_LWM2M_WAKEUP_E:
            // Only a change of state is announced: a second wake-up without a sleep in between is
            // answered with success and not delivered. Sleep is handled the same way below.
            if (state().awake) return ZVAPI_OK;
            state().awake = true;
            return broadcast(*record);
        case ZVAPI_LWM2M_SLEEP_E:
            if (!state().awake) return ZVAPI_OK;
            state().awake = false;
            return broadcast(*record);
        case ZVAPI_LWM2M_REGISTRATION_COMPLETED_E:
            // A completed registration implies that the client is awake. It is broadcast each
            // time, and a wake-up event that follows directly is then dropped as a repeat.
            state().awake = true;
            return broadcast(*record);
        default:
            // Accepts the remaining values up to 16, including 3 and 15, which have no name in the
            // enumeration; from 17 on the event is refused.
            if (ev <= ZVAPI_LWM2M_EVENT_MAX_E) return broadcast(*record);
            APP_LOG("LWM2M client internal event[0x%x] generated is not supported", unsigned(ev));
            return ZVAPI_ERR_NOT_SUPPORTED;
        }
    }
    if (type == ZVAPI_LWM2M_DELETE_ALL_REQ) return broadcast(*record);
    APP_LOG("LWM2M msg_type[0x%x] is not supported", unsigned(type));
    return ZVAPI_ERR_NOT_SUPPORTED;
}

void lwm2m_notify_client_state(uint8_t event) {
    // Zeroed, so the record has no object id, payload or attributes. This suits the broadcast
    // events; events 9 and 10 are routed by object and need a record that names one, passed to
    // lwm2m_client_application_notification directly.
    zvapi_Net_LWM2M_Server_Request_t r{};
    r.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
    r.event = event;
    if (lwm2m_client_event_hook != nullptr) lwm2m_client_event_hook(event);
    lwm2m_client_application_notification(&r);
}

// Visits the applications in registration order, and within each the objects and instance ids in
// ascending order. The client mutex is held throughout. The id array belongs to the registry, so
// the visitor may use it only during the call and must not add or remove owned instances.
void lwm2m_app_visit_objects(lwm2m_app_object_visit visit, void *arg) {
    if (visit == nullptr) return;
    AppLock lock;
    for (App *a : state().apps)
        for (const OwnedObject &o : a->object_list)
            visit(arg, o.object_id, o.instances.data(), uint16_t(o.instances.size()));
}

void lwm2m_app_set_no_bootstrap_server(int value) { state().no_bs_server = value != 0; }

}  // extern "C"
