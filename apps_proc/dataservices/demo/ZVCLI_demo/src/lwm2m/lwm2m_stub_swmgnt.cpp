// The software-management stub applications of both generations: instance
// /9/0, the package the server pushes or names, and the update state and
// result through install, activation and the user's inputs.
#include "lwm2m_stub_apps.h"
#include "lwm2m_stub_gen.h"

#include "efs.h"

using namespace lwm2m_stub;

namespace {

// Runs a simulated software-management application on object 9, once per interface generation.
// start() registers, creates instance 0 and observes its resources; pushes and executes from the
// server then arrive in notice(), which moves three progress flags and sets Update State and
// Update Result. The console reports outcomes through update_state_input(), which uses the same
// flags to decide which values it accepts. Both paths share the per-generation record from
// state(), whose handle is 0 while the application is not started.
constexpr uint16_t kObject = 9;
constexpr uint16_t kPkgName = 0, kPkgVersion = 1, kPackage = 2, kPackageUri = 3, kInstall = 4, kUninstall = 6,
                   kUpdateState = 7, kUpdateResult = 9, kActivate = 10, kDeactivate = 11, kActivation = 12;
constexpr const char *kFile = "software_mgnt_app.c";
// What start() observes: the package, URI and executes of /9/0, and its
// Update State.
constexpr uint16_t kObserved[] = {kPackage, kPackageUri, kInstall, kUninstall, kActivate, kDeactivate, kUpdateState};
constexpr const char *kSetFailed = "LWM2M_LOG : zvapi set got failed \n";

// The flags rise in the order downloaded, installed, activated, and notice() checks the earlier
// ones before raising the next. An fd of -1 means the package file is not open.
struct SwMgnt {
    Handle swmgnt_app_handle = 0;
    uint8_t swmgnt_downloaded = 0;
    uint8_t swmgnt_installed = 0;
    uint8_t swmgnt_activated = 0;
    PackageFile package{"/datatx/sw_mgnt_stub.bin", -1};  // fd: swmgnt_package_fd
};

// Each generation instantiates its own static record, so Gen1 and Gen2 can run side by side with
// separate handles, flags and package files.
template <class G>
SwMgnt &state() {
    static SwMgnt s;
    return s;
}

// Declared ahead because start() passes them as callbacks before notice() is defined.
int32_t notice_v1(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info);
void notice_v2(Handle handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status);

// /9/0/resource := value; false when memory ran out.
template <class G>
bool set_int(uint16_t resource, int64_t value, const char *failed) {
    const int rc = set_one<G>(state<G>().swmgnt_app_handle, kObject, 0, resource_int(resource, value));
    if (rc == ZVAPI_ERROR) GLOG(kFile, "%s", failed);
    // Only lack of memory gives false. A set the interface refuses is logged and still gives true,
    // so a chain of sets joined by && goes on after a refusal but stops when memory runs out.
    return rc != kNoMemory;
}

template <class G>
bool set_bool(uint16_t resource, bool value, const char *failed) {
    const int rc = set_one<G>(state<G>().swmgnt_app_handle, kObject, 0, resource_bool(resource, value));
    if (rc == ZVAPI_ERROR) GLOG(kFile, "%s", failed);
    return rc != kNoMemory;
}

template <class G>
int create() {
    SwMgnt &s = state<G>();
    if (s.swmgnt_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : create is not allowed as application is not started  \n");
        return -1;
    }
    static const char kName[] = "stub_package", kVersion[] = "1.0";
    // The text lengths, 12 and 3, leave out the terminators and must follow any change of the
    // strings. A null among the five is caught by create_instance(), which releases the rest.
    Resource *const r[] = {resource_int(kUpdateResult, 0), resource_int(kUpdateState, 0),
                           resource_bool(kActivation, false), resource_text(kPkgName, kName, 12),
                           resource_text(kPkgVersion, kVersion, 3)};
    GLOG(kFile, "LWM2M_LOG : INVOKING THE OBJECT CREATE INSTANCE  \n");
    const int rc = create_instance<G>(s.swmgnt_app_handle, kObject, 0, r, 5);
    if (rc == kNoMemory) {
        GLOG(kFile, "LWM2M_LOG : MALLOC FAILURE \n");
        return -1;
    }
    // A refused create is logged but still answers 0, so start() goes on to observe; only a
    // missing handle or lack of memory gives -1.
    if (rc == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : create object instance got failed \n");
    return 0;
}

template <class G>
void start() {
    SwMgnt &s = state<G>();
    // A nonzero handle marks a running application; registering again would overwrite it.
    if (s.swmgnt_app_handle != 0) {
        GLOG(kFile, "LWM2M_LOG : SOFTWARE MANAGEMENT  APP ALREADY STARTED \n");
        return;
    }
    if (zvapi_Net_LWM2M_Register_App(&s.swmgnt_app_handle) != ZVAPI_OK) {
        // Back to 0 whatever the failed call left there, so that a later start() is not turned
        // away as already started.
        s.swmgnt_app_handle = 0;
        return;
    }
    GLOG(kFile, "SOFTWARE MANAGEMENT APP STARTED \n");
    GLOG(kFile, "LWM2M_LOG : INVOKING CREATE INSTANCE API \n");
    if (create<G>() != 0) {
        GLOG(kFile, "LWM2M_LOG : [SOFTWARE MNGT]CRATING  OBJECT INSTANCE GOT FAILED \n");
        return;
    }
    // The 7 must match the length of kObserved, both as the template argument and as the count.
    IdRequest<G, 7> req(kObject, 0, kObserved, 7);
    int rc;
    if constexpr (G::kV2) rc = zvapi_Net_LWM2M_Observe_v2(s.swmgnt_app_handle, notice_v2, &req.request);
    else rc = zvapi_Net_LWM2M_Observe(s.swmgnt_app_handle, notice_v1, &req.request);
    if (rc == ZVAPI_ERROR) GLOG(kFile, "[SWMGNT] : zvapi observe failed \n ");
}

template <class G>
int remove_instance(uint16_t instance) {
    SwMgnt &s = state<G>();
    if (s.swmgnt_app_handle == 0) {
        GLOG(kFile, "LWM2M_LOG : create is not allowed as application is not started  \n");
        return -1;
    }
    // With no resource list the request carries only object and instance ids, so it names the
    // whole instance.
    IdRequest<G, 1> req(kObject, instance, nullptr, 1);
    // A failed delete returns before the cancel below, leaving the observations in place. A failed
    // cancel is only logged and the answer is still 0.
    if (G::remove(s.swmgnt_app_handle, &req.request) == ZVAPI_ERROR) {
        GLOG(kFile, "LWM2M_LOG : DELETE INSTANCE GOT FAILED \n");
        return -1;
    }
    // The observations start() made: the instance's, and State of /9/0.
    IdRequest<G, 7> all(kObject, instance, kObserved, 7);
    // Entry 6 is kUpdateState because it comes last in kObserved; reordering that list would
    // redirect the wrong entry to instance 0.
    all.entries[6].instance_ID = 0;
    if (G::cancel(s.swmgnt_app_handle, &all.request) == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : cancel observe failed \n");
    return 0;
}

// Applies a console input according to the flags. A full run, with the server's requests between
// the inputs: after a download, 10 sets State 2 and 11 sets State 3; the install request raises
// the installed flag; 12 sets Result 2 and State 4; the activate request raises the activated
// flag; then 1 sets Activation true and 0 sets it false.
template <class G>
void update_state_input(int value) {
    SwMgnt &s = state<G>();
    if (s.swmgnt_downloaded == 0) {
        GLOG(kFile, "LWM2M_LOG : setting value is not allowed \n");
        return;
    }
    constexpr const char *kFailed = "LWM2M_LOG : set value got failed \n";
    bool memory = true;
    const bool installed = s.swmgnt_installed != 0, activated = s.swmgnt_activated != 0;
    if (installed && activated && (value == 1 || value == 0)) {
        GLOG(kFile, "LWM2M_LOG : OPTION SELECTED is : %d\n", value);
        memory = set_bool<G>(kActivation, value == 1, kFailed);
        if (memory && value == 1) GLOG(kFile, "LWM2M_LOG : STATE IS SET  TO ACTIVATED  \n");
        if (memory && value == 0) {
            // Dropped only after the set had its memory. The installed flag stays, so a new
            // activate request is accepted.
            s.swmgnt_activated = 0;
            GLOG(kFile, "LWM2M_LOG : STATE IS REVERTED  TO DELIVERED  \n");
        }
    } else if (!installed && !activated) {
        // Here 10 and 11 are steps, not results: they store Result 0 with State 2 or 3. Other
        // values are taken as the result itself with State 0; 51, say, gives Result 51 and State
        // 0.
        const int64_t result = value == 10 || value == 11 ? 0 : value;
        const int64_t next = value == 10 ? 2 : value == 11 ? 3 : 0;
        memory = set_int<G>(kUpdateResult, result, kFailed) && set_int<G>(kUpdateState, next, kFailed);
        // Such a result ends the delivery: further inputs are refused until a new package or URI
        // arrives.
        if (memory && value != 10 && value != 11) s.swmgnt_downloaded = 0;
    } else if (installed && !activated && value == 12) {
        memory = set_int<G>(kUpdateResult, 2, kFailed) && set_int<G>(kUpdateState, 4, kFailed);
    } else if (installed && !activated && (value == 57 || value == 58)) {
        GLOG(kFile, "LWM2M_LOG : OPTION SELECTED is : %d\n", value);
        memory = set_int<G>(kUpdateResult, value, kFailed) && set_int<G>(kUpdateState, 3, kFailed);
        if (memory) {
            // The downloaded flag stays up, so an install request can be accepted again without a
            // new download.
            s.swmgnt_installed = 0;
            GLOG(kFile, "LWM2M_LOG : STATE IS REVERED BACK TO DELIVERED \n");
        }
    } else {
        GLOG(kFile, "LWM2M_LOG : please enter valid updated result based on valid opertaion on firmware  \n");
    }
    if (!memory) GLOG(kFile, "LWM2M_LOG :  MALLOC  FAILURE \n");
}

template <class G>
int get(typename G::Id *entry) {
    if (entry == nullptr) {
        GLOG(kFile, "Null parameter passed. ");
        return -1;
    }
    typename G::Id e = *entry;
    // The copy is cut loose from any chain, so exactly one entry is asked for, matching
    // no_object_info, and the caller's entry stays unchanged.
    e.next = nullptr;
    typename G::Req req{};
    req.no_object_info = 1;
    req.id_info = &e;
    // Starts as null because it is released below even when the get failed.
    typename G::Obj *answer = nullptr;
    const int rc = G::get(state<G>().swmgnt_app_handle, &req, &answer);
    if (rc == ZVAPI_ERROR) GLOG(kFile, "LWM2M_LOG : Get failed for software management!\n");
    else print_answer<G>(answer);
    G::release(answer);
    return rc;
}

template <class G>
void stop() {
    SwMgnt &s = state<G>();
    if (s.swmgnt_app_handle == 0) {
        GLOG(kFile, "Handler is not valid\n");
        return;
    }
    if (zvapi_Net_LWM2M_DeRegister_App(s.swmgnt_app_handle) != ZVAPI_OK) GLOG(kFile, "LWM2M_LOG : sw mgnt handler is not valid \n");
    // Cleared even when deregistration fails, so start() can register anew. The progress flags and
    // the package file are not reset here; forget() does that.
    s.swmgnt_app_handle = 0;
}

// The pushed piece into the package file: 0, or -1 when it was refused.
template <class G>
int32_t package_pushed(const Resource &r) {
    SwMgnt &s = state<G>();
    // Raised before the write, so the first piece of a package already opens update_state_input().
    s.swmgnt_downloaded = 1;
    switch (package_write(s.package, r)) {
        case PackageWrite::Written: return 0;
        case PackageWrite::OpenFailed: GLOG(kFile, " FILE OPENED FAILED \n"); return -1;
        // A short write goes on to the lines below, which set State 0 and Result 50; a failed open
        // returns without touching either resource.
        case PackageWrite::Short: break;
    }
    GLOG(kFile, "LWM2M_LOG : Software management Download file write failed\n");
    GLOG(kFile, "LWM2M_LOG: SOFTWARE MANAGEMENT Download complete\n");
    set_int<G>(kUpdateState, 0, kSetFailed);
    GLOG(kFile, "LWM2M_LOG: SOFTWARE MANAGEMENT Download complete\n");
    set_int<G>(kUpdateResult, 50, kSetFailed);
    return -1;
}

// Sets of the rows, each announced as the stub always has.
template <class G>
bool row_int(uint16_t resource, int64_t value, const char *failed = kSetFailed) {
    GLOG(kFile, "LWM2M_LOG: SOFTWARE MANAGEMENT Download complete\n");
    return set_int<G>(resource, value, failed);
}

// Handles one notification for both generations. Only the first resource of the first instance is
// looked at. The answer is 0, or -1 for bad arguments, a refused package piece or lack of memory.
template <class G>
int32_t notice(Handle handle, const typename G::Obj *info) {
    GLOG(kFile, "LWM2M_LOG : App call back invoked \n");
    SwMgnt &s = state<G>();
    const Resource *r = first_resource(info);
    // The test for 0 is needed besides the comparison, since a stopped application's own handle is
    // 0 and would match. A non-null r also proves that info and its instance are there for the
    // reads below.
    if (handle == 0 || handle != s.swmgnt_app_handle || r == nullptr) {
        GLOG(kFile, "LWM2M_LOG : passed arguments are NULL\n");
        return -1;
    }
    const uint16_t instance = info->instance_info->instance_ID;
    GLOG(kFile, "LWM2M_LOG: object_ID ----> %d\n", int(info->object_ID));
    GLOG(kFile, "LWM2M_LOG: instance id ----> %d \n", int(instance));
    GLOG(kFile, "LWM2M_LOG: resouces id -----> %d \n", int(r->resource_ID));
    log_value<G>(kFile, Tag::Info, *r, false);
    bool memory = true;
    switch (r->resource_ID) {
        case kPackage:
            // A refused piece returns at once and skips the read-back at the end.
            if (const int32_t rc = package_pushed<G>(*r); rc != 0) return rc;
            break;
        case kPackageUri:
            s.swmgnt_downloaded = 1;
            GLOG(kFile, "LWM2M_LOG : Package URI got \n ");
            GLOG(kFile, "LWM2M_LOG :ENTER THE UPDATED result \n");
            // If memory runs out on the first set, the second is not tried and memory ends up
            // false.
            memory = row_int<G>(kUpdateState, 1) && row_int<G>(kUpdateResult, 1);
            break;
        case kInstall:
            // Only the flag moves here; State and Result wait for the console input. A repeated
            // request, or one without a download, changes nothing.
            if (s.swmgnt_downloaded != 0 && s.swmgnt_installed == 0) {
                s.swmgnt_installed = 1;
                GLOG(kFile, "LWM2M_LOG :  GOT INSTALL REQUEST FOR SOFTWARE MGNT is \n");
                GLOG(kFile, "ENTER the updated result \n");
            }
            break;
        case kUninstall:
            GLOG(kFile, "LWM2M_LOG :  GOT UNINSTALL REQUEST FOR SOFTWARE MGNT is \n");
            // Cleared before the sets, so the flags are down even if memory then runs out.
            s.swmgnt_downloaded = s.swmgnt_installed = s.swmgnt_activated = 0;
            memory = row_int<G>(kUpdateState, 0) && row_int<G>(kUpdateResult, 0) && row_int<G>(kActivation, 0);
            break;
        case kUpdateState:
            // Only State 2 is acted on. The 3 written here would match nothing if it came back as
            // a notification, so this cannot loop.
            if (int_of(*r) == 2) memory = row_int<G>(kUpdateState, 3) && row_int<G>(kUpdateResult, 0);
            break;
        case kActivate:
            // Accepted only after download and install, and once until the flag drops again.
            if (s.swmgnt_downloaded != 0 && s.swmgnt_installed != 0 && s.swmgnt_activated == 0) {
                s.swmgnt_activated = 1;
                GLOG(kFile, "LWM2M_LOG : GOT ACTIVATE REQUEST FOR SOFTWARE MGNT \n");
                GLOG(kFile, "LWM2M_LOG : Enter the upated the result \n");
            }
            break;
        case kDeactivate:
            GLOG(kFile, "LWM2M_LOG : GOT DEACTIVATE REQUEST FOR SOFTWARE MGNT\n");
            memory = row_int<G>(kActivation, 0, "LWM2M_LOG : set value got failed \n");
            break;
        default: break;
    }
    if (!memory) {
        GLOG(kFile, "LWM2M_LOG : memory allocation failed \n ");
        return -1;
    }
    GLOG(kFile, "LWM2M_LOG : INVOKING THE GET ZVAPI \n");
    typename G::Obj *answer = nullptr;
    // A named variable because get_values() takes the resource id by pointer, with null standing
    // for the whole instance.
    const uint16_t state_id = kUpdateState;
    // Reads Update State back from the notified instance, for the log only; a failed get does not
    // change the answer.
    if (get_values<G>(s.swmgnt_app_handle, kObject, instance, &state_id, &answer) == ZVAPI_ERROR)
        GLOG(kFile, "LWM2M_LOG : zvapi get got failed \n");
    if (const Resource *v = first_resource(answer); v != nullptr)
        GLOG(kFile, "LWM2M_LOG : VALUE GOT IS %d\n", int(int_of(*v)));
    G::release(answer);
    return 0;
}

int32_t notice_v1(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info) { return notice<Gen1>(handle, info); }

void notice_v2(Handle handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    const int32_t rc = notice<Gen2>(handle, info);
    // This callback returns nothing, so the result goes out through status, which may be null.
    if (status != nullptr) *status = rc;
}

template <class G>
void forget() {
    // Closed before the record is replaced, since the assignment resets fd to -1 and the open
    // descriptor would be lost. 0 counts as a valid descriptor.
    if (state<G>().package.fd >= 0) efs_close(state<G>().package.fd);
    state<G>() = SwMgnt{};
}

}  // namespace

namespace lwm2m_stub {

void forget_swmgnt_state() {
    forget<Gen1>();
    forget<Gen2>();
}

}  // namespace lwm2m_stub

extern "C" {

// C entry to the same handler that start() registers; the handle must be the one start() stored,
// or notice() answers -1.
int32_t software_mgnt_app_callback(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info) { return notice_v1(handle, info); }
void software_mgnt_app_callback_v2(Handle handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    notice_v2(handle, info, status);
}

// The first-generation names bind Gen1 and so reach only its state; an instance id here is limited
// to 8 bits.
void software_mngt_init(void) { start<Gen1>(); }
int sw_mgnt_handle_create_instance(void) { return create<Gen1>(); }
void sw_mgnt_handle_update_state_input(int value) { update_state_input<Gen1>(value); }
int sw_mgnt_handle_delete_instance(uint8_t instance) { return remove_instance<Gen1>(instance); }
int software_mngt_get(zvapi_Net_LWM2M_Id_Info_t *entry) { return get<Gen1>(entry); }
void software_mngt_app_deregister(void) { stop<Gen1>(); }

// The same calls bound to Gen2, with 16-bit instance ids and separate state.
void software_mngt_init_v2(void) { start<Gen2>(); }
int sw_mgnt_handle_create_instance_v2(void) { return create<Gen2>(); }
void sw_mgnt_handle_update_state_input_v2(int value) { update_state_input<Gen2>(value); }
int sw_mgnt_handle_delete_instance_v2(uint16_t instance) { return remove_instance<Gen2>(instance); }
int software_mngt_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry) { return get<Gen2>(entry); }
void software_mngt_app_deregister_v2(void) { stop<Gen2>(); }

}  // extern "C"
