// The device-capability stub applications of both generations: up to 20
// instances of object 15, their observations and the NotifyEn the server
// writes.
#include "lwm2m_stub_apps.h"
#include "lwm2m_stub_gen.h"

using namespace lwm2m_stub;

namespace {

// Runs a demo application that registers with the LWM2M client, owns up to 20 instances of one
// object and answers writes and executes on them. The logic is written once as templates over G,
// and the extern "C" functions at the end bind it to Gen1 or Gen2. Starting stores the handle that
// the other operations check or pass on, then creates a first instance. Observing an instance
// makes the client call back into notice, which sets a written value on the object again. Stopping
// deletes the instances before the handle is given up.
constexpr uint16_t kObject = 15;
constexpr int kSlots = 20;
constexpr uint16_t kNotifyEn = 7;
constexpr const char *kFile = "devicecap_app.c";
constexpr uint16_t kAll[] = {0, 1, 2, 3, 4, 5, 6, 7};

struct DevCap {
    // Zero means not started; create, observe, cancel, remove_instance and set_notify refuse to
    // work until start has filled it.
    Handle devcap_app_handle = 0;
    int devcap_last_instance = 0;
    // Indexed by slot, and the slot number is also the instance ID sent to the client, so slot 3
    // is instance 3.
    uint8_t devcap_created[kSlots] = {};
    // Kept apart from the created flags because remove_instance frees the slot first and still has
    // to know whether an observation is left to cancel.
    uint8_t devcap_observed[kSlots] = {};
};

// Each G gets its own static DevCap, so the two generations hold separate handles and slots and
// can run side by side.
template <class G>
DevCap &state() {
    static DevCap s;
    return s;
}

// Declared ahead because observe passes both callbacks by name, and a template needs such names
// declared before its own definition.
int32_t notice_v1(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info);
void notice_v2(Handle handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status);

// The range test comes first and short-circuits, so a slot of 20 or more never indexes the array.
template <class G>
bool valid_slot(unsigned slot) {
    return slot < kSlots && state<G>().devcap_created[slot] != 0;
}

// Takes the lowest free slot: with 0 and 2 in use the new instance is 1. Returns -2 when not
// started, -1 when all slots are taken or memory runs out, otherwise 0.
template <class G>
int create() {
    DevCap &s = state<G>();
    if (s.devcap_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : Create is not allowed as application is not started  \n");
        return -2;
    }
    int slot = 0;
    while (slot < kSlots && s.devcap_created[slot] != 0) ++slot;
    if (slot == kSlots) {
        GLOG(kFile, "LWM2M_LOG : Max intsances limit reached. \n");
        return -1;
    }
    s.devcap_last_instance = slot;
    static const char kProperty[] = "0;1;10", kDescription[] = "Sensor group";
    // The text lengths leave out the terminating NUL: "0;1;10" is 6 bytes and "Sensor group" is
    // 12. Change them together with the strings.
    Resource *const r[] = {resource_text(0, kProperty, 6), resource_int(1, 0), resource_text(2, kDescription, 12),
                           resource_bool(3, true), resource_bool(4, true), resource_bool(5, true),
                           resource_bool(6, false), resource_bool(7, true)};
    GLOG(kFile, "LWM2M_LOG : INVOKING THE OBJECT CREATE INSTANCE  \n");
    const int rc = create_instance<G>(s.devcap_app_handle, kObject, uint16_t(slot), r, 8);
    if (rc == kNoMemory) {
        GLOG(kFile, "LWM2M_LOG : MALLOC FAILURE \n");
        return -1;
    }
    // A client error is logged and still returns 0. The slot stays unmarked, so the next create
    // tries the same number again.
    if (rc == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : create object instance got failed \n");
    else s.devcap_created[slot] = 1;
    return 0;
}

// Asks for notifications on all eight resources of one created instance. The observed flag is set
// only when the client accepts, and cancel relies on that flag.
template <class G>
int observe(unsigned slot) {
    DevCap &s = state<G>();
    if (s.devcap_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : Application is not started  \n");
        return -1;
    }
    if (!valid_slot<G>(slot)) {
        GLOG(kFile, "LWM2M_LOG : Instance is not created or instance id is not valid.\n");
        return -1;
    }
    IdRequest<G, 8> req(kObject, uint16_t(slot), kAll, 8);
    int rc;
    // The choice has to be made at compile time: the request and callback types differ by
    // generation, and the branch not taken is never instantiated.
    if constexpr (G::kV2) rc = zvapi_Net_LWM2M_Observe_v2(s.devcap_app_handle, notice_v2, &req.request);
    else rc = zvapi_Net_LWM2M_Observe(s.devcap_app_handle, notice_v1, &req.request);
    if (rc == ZVAPI_ERROR) GLOG(kFile, "[DEV_CAP] : zvapi observe failed \n ");
    else s.devcap_observed[slot] = 1;
    return rc;
}

template <class G>
int cancel(unsigned slot) {
    DevCap &s = state<G>();
    if (s.devcap_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : Application is not started  \n");
        return -1;
    }
    // An instance must be both created and observed here. A failed cancel leaves the flag set, so
    // the call can be repeated.
    if (slot >= kSlots || s.devcap_created[slot] == 0 || s.devcap_observed[slot] == 0) {
        GLOG(kFile, "LWM2M_LOG : Observe is not present.on instance id\n");
        return -1;
    }
    IdRequest<G, 8> req(kObject, uint16_t(slot), kAll, 8);
    const int rc = G::cancel(s.devcap_app_handle, &req.request);
    if (rc == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : cancel observe failed \n");
    else s.devcap_observed[slot] = 0;
    return rc;
}

// Deletes the instance first and then drops its observation. Only a failed delete gives -1 once
// the checks are passed; a failed cancel is logged and the result is still 0, because the instance
// is gone.
template <class G>
int remove_instance(unsigned slot) {
    DevCap &s = state<G>();
    if (s.devcap_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : Delete is not allowed as application is not started  \n");
        return -1;
    }
    if (!valid_slot<G>(slot)) {
        GLOG(kFile, "LWM2M_LOG: Instance id is not valid or instance is not created.\n");
        return -1;
    }
    IdRequest<G, 1> req(kObject, uint16_t(slot), nullptr, 1);
    if (G::remove(s.devcap_app_handle, &req.request) == ZVAPI_ERROR) {
        GLOG(kFile, "LWM2M_LOG : DELETE INSTANCE GOT FAILED \n");
        return -1;
    }
    s.devcap_created[slot] = 0;
    if (s.devcap_observed[slot] == 0) {
        GLOG(kFile, "LWM2M_LOG : Observe is not present.on instance id\n");
        return 0;
    }
    // The slot is free already: the cancel goes by the observed flag.
    IdRequest<G, 8> all(kObject, uint16_t(slot), kAll, 8);
    if (G::cancel(s.devcap_app_handle, &all.request) == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : cancel observe failed \n");
    else s.devcap_observed[slot] = 0;
    return 0;
}

// The return values differ from the neighbouring methods: 0 means refused or out of memory, 1
// means the set was handed to the client, even if the client then reported an error.
template <class G>
int set_notify(unsigned slot, uint8_t value) {
    DevCap &s = state<G>();
    if (s.devcap_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : Application is not started  \n");
        return 0;
    }
    if (!valid_slot<G>(slot)) {
        GLOG(kFile, "LWM2M_LOG: Instance id is not valid or instance is not created.\n");
        return 0;
    }
    const int rc = set_one<G>(s.devcap_app_handle, kObject, uint16_t(slot), resource_bool(kNotifyEn, value != 0));
    if (rc == kNoMemory) {
        GLOG(kFile, "LWM2M_LOG : memory allocation failed \n ");
        return 0;
    }
    if (rc == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : zvapi set got failed \n");
    return 1;
}

// Reads the resources one entry names and prints the answer. The two texts come from the caller so
// that each entry point can word its own messages.
template <class G>
int get(typename G::Id *entry, const char *null_text, const char *failed) {
    if (entry == nullptr) {
        GLOG(kFile, "%s", null_text);
        return -1;
    }
    // Works on a copy so that cutting the link leaves the caller's list intact; only the first
    // entry of a longer list is asked for.
    typename G::Id e = *entry;
    e.next = nullptr;
    typename G::Req req{};
    req.no_object_info = 1;
    req.id_info = &e;
    typename G::Obj *answer = nullptr;
    const int rc = G::get(state<G>().devcap_app_handle, &req, &answer);
    if (rc == ZVAPI_ERROR) {
        GLOG(kFile, "%s", failed);
    } else {
        print_answer<G>(answer);
    }
    // Reached after a failed get as well, so release may be handed the null that answer started
    // with.
    G::release(answer);
    return rc;
}

template <class G>
void start() {
    DevCap &s = state<G>();
    if (s.devcap_app_handle != 0) {
        GLOG(kFile, "Device capability app is started already \n");
        return;
    }
    // A failed registration puts the handle back to zero, so that the app counts as not started
    // and start can be called again.
    if (zvapi_Net_LWM2M_Register_App(&s.devcap_app_handle) != ZVAPI_OK) {
        s.devcap_app_handle = 0;
        return;
    }
    GLOG(kFile, "DEVCAP APP STARTED\n ");
    GLOG(kFile, "LWM2M_LOG : INVOKING CREATE INSTANCE API \n");
    // This has to follow the registration because create checks the handle. If it fails the app
    // stays registered, and an instance can still be created later.
    if (create<G>() != 0) GLOG(kFile, "LWM2M_LOG : [DEVICE CAPABILITY]CREATING OBJECT INSTANCE GOT FAILED \n");
}

template <class G>
void stop() {
    DevCap &s = state<G>();
    if (s.devcap_app_handle == 0) {
        GLOG(kFile, "Handler is not valid\n");
        return;
    }
    // The instances go before the handle because remove_instance needs it. When one delete fails
    // the handle is kept, and a second stop skips the slots already freed and goes on from there.
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        if (s.devcap_created[slot] == 0) continue;
        if (remove_instance<G>(slot) != 0) {
            GLOG(kFile, "LWM2M_LOG : device capability instance is not deleted.\n");
            return;
        }
    }
    if (zvapi_Net_LWM2M_DeRegister_App(s.devcap_app_handle) == ZVAPI_ERROR)
        GLOG(kFile, "LWM2M_LOG : device capability handler is not valid \n");
    s.devcap_app_handle = 0;
}

// What the server's write or execute on an observed resource does: 0
// handled, -1 refused.
template <class G>
int32_t notice(Handle handle, const typename G::Obj *info) {
    if (handle == 0 || info == nullptr) {
        GLOG(kFile, "Input param is NULL\n");
        return -1;
    }
    DevCap &s = state<G>();
    // The callback acts only for this generation's own handle; notifications meant for another
    // application are refused.
    if (handle != s.devcap_app_handle) {
        GLOG(kFile, "Not a device cap handler\n");
        return -1;
    }
    const Resource *r = first_resource(info);
    if (r == nullptr) {
        GLOG(kFile, "Instance info or resource info data is not recieved\n");
        return -1;
    }
    // Only dereferenced after first_resource has found a resource. Just the first instance and its
    // first resource are acted on.
    const auto &inst = *info->instance_info;
    const Tag d = Tag::Debug;
    G::log(kFile, d, __func__, __LINE__, "App callback is invoked DATA is --> :\n");
    G::log(kFile, d, __func__, __LINE__, "LWM2M_LOG: object_ID ----> %d\n", int(info->object_ID));
    G::log(kFile, d, __func__, __LINE__, "LWM2M_LOG: no of instances %d\n ", int(info->no_instances));
    G::log(kFile, d, __func__, __LINE__, "LWM2M_LOG:  instance id ----> %d \n", int(inst.instance_ID));
    G::log(kFile, d, __func__, __LINE__, "LWM2M_LOG: no of resources %d\n", int(inst.no_resources));
    G::log(kFile, d, __func__, __LINE__, "LWM2M_LOG: resouces id -----> %d \n", int(r->resource_ID));
    log_value<G>(kFile, d, *r, true);
    switch (r->resource_ID) {
        case kNotifyEn: {
            GLOG(kFile, "LWM2M_LOG : Notify En got \n ");
            GLOG(kFile, "LWM2M_LOG :ENTER THE UPDATED result \n");
            // The written value is reduced to a boolean and set on the instance it came for, so a
            // 5 is stored as true.
            const int rc = set_one<G>(s.devcap_app_handle, kObject, inst.instance_ID, resource_bool(kNotifyEn, int_of(*r) != 0));
            if (rc == kNoMemory) {
                GLOG(kFile, "LWM2M_LOG : memory allocation failed \n ");
                return -1;
            }
            if (rc == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : zvapi set got failed \n");
            return 0;
        }
        case 5: GLOG(kFile, "Enable the device\n"); return 0;
        case 6: GLOG(kFile, "Disable the device\n"); return 0;
        // Unexpected resources are logged and still count as handled, so the result is 0 and not
        // -1.
        default: GLOG(kFile, "Application callback invoked for invalid resource\n"); return 0;
    }
}

int32_t notice_v1(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info) { return notice<Gen1>(handle, info); }

// This generation's callback returns nothing, so the result goes out through status, which may be
// null.
void notice_v2(Handle handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    const int32_t rc = notice<Gen2>(handle, info);
    if (status != nullptr) *status = rc;
}

}  // namespace

namespace lwm2m_stub {

// Clears the flags and handles of both generations without telling the client; nothing is deleted
// or deregistered here.
void forget_devcap_state() {
    state<Gen1>() = DevCap{};
    state<Gen2>() = DevCap{};
}

}  // namespace lwm2m_stub

extern "C" {

int32_t devicecap_app_callback(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info) { return notice_v1(handle, info); }
void devicecap_app_callback_v2(Handle handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    notice_v2(handle, info, status);
}

void devicecap_init(void) { start<Gen1>(); }
int devicecap_handle_create_instance(void) { return create<Gen1>(); }
// The slot is eight bits wide in this generation, so a larger number is cut down before the range
// check: 256 arrives as 0, while the v2 function receives 256 and refuses it.
int devicecap_handle_delete_instance(uint8_t slot) { return remove_instance<Gen1>(slot); }
int devicecap_handle_observe(uint8_t slot) { return observe<Gen1>(slot); }
int devicecap_handle_cancel_observe(uint8_t slot) { return cancel<Gen1>(slot); }
int set_notify_en_value(uint8_t slot, uint8_t value) { return set_notify<Gen1>(slot, value); }
void devicecap_app_deregister(void) { stop<Gen1>(); }
int device_cap_get(zvapi_Net_LWM2M_Id_Info_t *entry) {
    return get<Gen1>(entry, "Null parameter passed.", "LWM2M_LOG : Get failed for device capabilities!\n");
}

void devicecap_init_v2(void) { start<Gen2>(); }
int devicecap_handle_create_instance_v2(void) { return create<Gen2>(); }
int devicecap_handle_delete_instance_v2(uint16_t slot) { return remove_instance<Gen2>(slot); }
int devicecap_handle_observe_v2(uint16_t slot) { return observe<Gen2>(slot); }
int devicecap_handle_cancel_observe_v2(uint16_t slot) { return cancel<Gen2>(slot); }
int set_notify_en_value_v2(uint16_t slot, uint8_t value) { return set_notify<Gen2>(slot, value); }
void devicecap_app_deregister_v2(void) { stop<Gen2>(); }
int device_cap_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry) {
    return get<Gen2>(entry, "Null parameter passed.", "LWM2M_LOG : Get failed for device capabilities!\n");
}

}  // extern "C"
