// The firmware-update, location and device stub applications: the
// firmware package pushed to /5/0/0 or its URI, the update result the user
// gives, the location radius and device strings.
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_stub_apps.h"
#include "lwm2m_stub_gen.h"

using namespace lwm2m_stub;

namespace {

// Plays the applications behind three LWM2M objects: firmware update, location and device. The
// firmware part registers, rebuilds its flags from the State resource and observes three
// resources; its callback then stores pushed package pieces or notes a URI or an update request.
// The user afterwards supplies the outcome, which is turned into Result and State values according
// to those flags. Location and device only register and set single values, with the device part
// kept once per generation. Each application has its own handle, where zero means not started.
constexpr uint16_t kFirmware = 5;
constexpr uint16_t kPackage = 0, kPackageUri = 1, kUpdate = 2, kState = 3, kResult = 5, kPkgName = 6,
                   kPkgVersion = 7, kProtocol = 8, kDelivery = 9;
constexpr const char *kFota = "fota_app.c";
constexpr const char *kLocation = "location_stub_app.c";
constexpr const char *kDevice = "device_stub_app.c";
using G = Gen1;

// What the firmware application remembers between callbacks and user commands. The downloaded and
// update flags mirror the State resource; the two allowed flags follow the delivery method.
struct Fota {
    Handle fota_app_handle = 0;
    // Both allowed flags start at zero, so pushes and URIs are refused until
    // fota_set_delivery_method has been called.
    uint8_t fota_push_allowed = 0;
    uint8_t fota_pull_allowed = 0;
    uint8_t downloaded = 0;
    uint8_t update = 0;
    // A descriptor of -1 means no file is open; package_write opens it on demand and keeps it open
    // between pieces.
    PackageFile package{"/datatx/fota_zvapi_file", -1};  // fd: fota_package_fd
};
Fota g_fota;
Handle location_app_handle = 0;
Handle device_app_handle = 0;
// Separate from the first handle, so both generations of the device application can be registered
// at once.
Handle device_app_handle_v2 = 0;

// Sets one integer on instance 0 of the firmware object. A failure is only logged, with the
// caller's text, so callers carry on regardless.
void set_int(uint16_t resource, int64_t value, const char *failed) {
    if (set_one<G>(g_fota.fota_app_handle, kFirmware, 0, resource_int(resource, value)) == ZVAPI_ERROR) GLOG(kFota, "%s", failed);
}

void fota_print_values(const G::Obj *answer, bool delivery) {
    if (answer == nullptr || answer->instance_info == nullptr) return;
    for (const Resource *r = answer->instance_info->resource_info; r != nullptr; r = r->next) {
        switch (r->resource_ID) {
            case kState: GLOG(kFota, "LWM2M_LOG:FOTA_STATE->%d\n", int(int_of(*r))); break;
            case kResult: GLOG(kFota, "LWM2M_LOG:FOTA_UPDATE_RESULT->%d\n", int(int_of(*r))); break;
            case kPkgName:
            case kPkgVersion: {
                const uint32_t n = r->value.value.buffer.length;
                if (r->value.value.buffer.data == nullptr || n == 0) {
                    GLOG(kFota, "LWM2M_LOG:failed to get FOTA Package Name\n");
                    break;
                }
                // The length is passed as the precision because the buffer is not assumed to end
                // in a NUL.
                GLOG(kFota, r->resource_ID == kPkgName ? "LWM2M_LOG:FOTA_PKG_NAME->%.*s\n" : "LWM2M_LOG:FOTA_PKG_VERSION->%.*s\n",
                     int(n), reinterpret_cast<const char *>(r->value.value.buffer.data));
                break;
            }
            case kDelivery:
                // Printed at start-up only: fota_init asks for it, the callback does not.
                if (delivery) GLOG(kFota, "LWM2M_LOG:FOTA_DELIVERY_METHOD->%d\n", int(int_of(*r)));
                break;
            default: break;
        }
    }
}

int read_and_print(uint16_t instance, bool delivery) {
    G::Obj *answer = nullptr;
    const int rc = get_values<G>(g_fota.fota_app_handle, kFirmware, instance, nullptr, &answer);
    if (rc != ZVAPI_OK || answer == nullptr) {
        GLOG(kFota, "Lwm2m_dataP NULL\n");
        // The answer is released on this path too, since a failed call and a missing answer share
        // it.
        G::release(answer);
        return -1;
    }
    fota_print_values(answer, delivery);
    G::release(answer);
    return 0;
}

// The flags from the State the client keeps.
void flags_from_state() {
    G::Obj *answer = nullptr;
    const uint16_t state = kState;
    if (get_values<G>(g_fota.fota_app_handle, kFirmware, 0, &state, &answer) != ZVAPI_OK || answer == nullptr) {
        GLOG(kFota, "Lwm2m_dataP NULL\n");
        G::release(answer);
        return;
    }
    const Resource *r = first_resource(answer);
    if (r != nullptr && r->resource_ID == kState) {
        const int64_t v = int_of(*r);
        GLOG(kFota, "LWM2M_LOG:FOTA_STATE->%d\n", int(v));
        // State 0 clears both flags, 1 and 2 mean downloaded but not updating, and 3 sets both.
        // Any other value is logged and leaves the flags as they were.
        if (v == 0) g_fota.downloaded = 0, g_fota.update = 0;
        else if (v == 1 || v == 2) g_fota.downloaded = 1, g_fota.update = 0;
        else if (v == 3) g_fota.downloaded = 1, g_fota.update = 1;
        else GLOG(kFota, "LWM2M_LOG:unexpected FOTA_STATE\n");
        GLOG(kFota, "LWM2M_LOG:FOTA_STATE->gdownloaded[%d],gupdate[%d]\n", g_fota.downloaded, g_fota.update);
    }
    G::release(answer);
}

// The parameter G hides the file-wide alias, so the same body serves Gen2 callers. Returns -1 when
// not started, -2 for a null or empty text, -3 when memory runs out, otherwise the client's own
// result.
template <class G>
int set_text(Handle h, uint16_t object, uint16_t resource, const char *text, int32_t length, const char *file,
             const char *not_started) {
    if (h == 0) {
        GLOG(file, "%s", not_started);
        return -1;
    }
    if (text == nullptr || length <= 0) {
        GLOG(file, "LWM2M_LOG: Not valid resource value passed.\n");
        return -2;
    }
    const int rc = set_one<G>(h, object, 0, resource_text(resource, text, uint32_t(length)));
    if (rc == kNoMemory) return -3;
    if (rc == ZVAPI_ERROR) GLOG(file, "Failed to set resource\n");
    return rc;
}

// Stores one piece of a pushed package. A zero lets the callback go on to print the object;
// anything else becomes the callback's result at once.
int32_t package_pushed(const Resource &r) {
    if (g_fota.fota_push_allowed == 0) return -1;
    g_fota.downloaded = 1;
    switch (package_write(g_fota.package, r)) {
        case PackageWrite::Written: return 0;
        case PackageWrite::OpenFailed: GLOG(kFota, " FILE OPENED FAILED \n"); return -1;
        case PackageWrite::Short: break;
    }
    GLOG(kFota, "FOTA : Download file write failed\n");
    // After a short write the server is shown State 0 with Result 3, so the failed download is
    // visible to it.
    set_int(kState, 0, "LWM2M_LOG : zvapi set got failed \n");
    set_int(kResult, 3, "LWM2M_LOG : zvapi set got failed \n");
    return -1;
}

}  // namespace

namespace lwm2m_stub {

void forget_fota_state() {
    // The file has to be closed before the assignment below, which resets the descriptor to -1 and
    // would lose the open one.
    if (g_fota.package.fd >= 0) efs_close(g_fota.package.fd);
    g_fota = Fota{};
    location_app_handle = 0;
    device_app_handle = 0;
    device_app_handle_v2 = 0;
}

}  // namespace lwm2m_stub

extern "C" {

// Handles what the server does to the observed resources. It accepts only the handle of the
// running application; the separate zero test keeps a zero handle from matching while the
// application is stopped.
int32_t fota_observe_callback(Handle handle, zvapi_Net_LWM2M_Object_Info_t *info) {
    const Resource *r = first_resource(info);
    if (handle == 0 || handle != g_fota.fota_app_handle || r == nullptr) {
        GLOG(kFota, "LWM2M_LOG : passed arguments are NULL\n");
        return -1;
    }
    const uint16_t instance = info->instance_info->instance_ID;
    GLOG(kFota, "App callback is invoked DATA is --> :\n");
    GLOG(kFota, "LWM2M_LOG: object_ID ----> %d\n", int(info->object_ID));
    GLOG(kFota, "LWM2M_LOG: instance id ----> %d \n", int(instance));
    GLOG(kFota, "LWM2M_LOG: resouces id -----> %d \n", int(r->resource_ID));
    log_value<G>(kFota, Tag::Info, *r, false);
    switch (r->resource_ID) {
        case kPackage:
            if (const int32_t rc = package_pushed(*r); rc != 0) return rc;
            break;
        case kPackageUri:
            // A URI is refused when only push is allowed, that is after delivery method 1.
            if (g_fota.fota_pull_allowed == 0) return -1;
            if (g_fota.downloaded != 0) {
                GLOG(kFota, "LWM2M_LOG : package uri is \n");
                break;
            }
            // Only noted, nothing is fetched here: State moves to 1 and the user reports the
            // outcome through fota_set_update_result.
            g_fota.downloaded = 1;
            GLOG(kFota, "LWM2M_LOG : package uri is received \n");
            GLOG(kFota, "LWM2M_LOG : ENTER the update result \n");
            set_int(kState, 1, "FOTA : zvapi_Net_LWM2M_Set failed \n");
            break;
        case kUpdate:
            // The first request after a download marks the update as running, which decides the
            // results the user may give next. State is set to 3 in either case.
            if (g_fota.downloaded != 0 && g_fota.update == 0) {
                g_fota.update = 1;
                GLOG(kFota, "LWM2M_INFO : enter the updated result \n");
            } else {
                GLOG(kFota, "LWM2M_LOG : exec on /5/0/2 \n");
            }
            set_int(kState, 3, "FOTA : zvapi_Net_LWM2M_Set failed \n");
            break;
        default: break;
    }
    // The object is read back after the change, so a failed read makes the callback return -1 even
    // though the change was made.
    return read_and_print(instance, false);
}

void fota_init(void) {
    if (g_fota.fota_app_handle != 0) {
        GLOG(kFota, "FOTA : FOTA APP ALREADY STARTED \n");
        return;
    }
    if (zvapi_Net_LWM2M_Register_App(&g_fota.fota_app_handle) == ZVAPI_OK) {
        GLOG(kFota, "FOTA APP STARTED \n");
        create_instance<G>(g_fota.fota_app_handle, kFirmware, 0, nullptr, 0);
        // Done before observing, so that the first callback already finds flags that match the
        // client's State.
        flags_from_state();
        static const char kName[] = "KLU.RB.2.0", kVersion[] = "67";
        // Here sizeof counts the terminating NUL, so the name goes out as 11 bytes and the version
        // as 3.
        if (set_one<G>(g_fota.fota_app_handle, kFirmware, 0, resource_text(kPkgName, kName, sizeof kName)) != ZVAPI_OK)
            GLOG(kFota, "FOTA : zvapi_Net_LWM2M_Set failed \n");
        if (set_one<G>(g_fota.fota_app_handle, kFirmware, 0, resource_text(kPkgVersion, kVersion, sizeof kVersion)) != ZVAPI_OK)
            GLOG(kFota, "FOTA : zvapi_Net_LWM2M_Set failed \n");
        const uint16_t observed[] = {kPackage, kPackageUri, kUpdate};
        IdRequest<G, 3> req(kFirmware, 0, observed, 3);
        if (zvapi_Net_LWM2M_Observe(g_fota.fota_app_handle, fota_observe_callback, &req.request) == ZVAPI_ERROR)
            GLOG(kFota, "LWM2M_LOG : set observe failed \n");
    } else {
        g_fota.fota_app_handle = 0;
    }
    read_and_print(0, true);
}

// Turns the user's number into a Result and State pair, provided that a download has been noted
// and the number fits the update flag. A number that doesn't fit changes nothing.
void fota_set_update_result(int value) {
    Fota &f = g_fota;
    if (f.downloaded == 0) {
        GLOG(kFota, "LWM2M_LOG : setting value is not allowed \n");
        return;
    }
    GLOG(kFota, "LWM2M_LOG :  gdownloaded=[%d], gupdate[%d]\n", f.downloaded, f.update);
    int result = 0, state = 0;
    // Accepted both before and during an update; the package is given up and State returns to 0.
    if (value == 9) {
        result = 9, state = 0, f.downloaded = 0;
    } else if (value >= 3 && value <= 7 && f.update == 0) {
        result = value, state = 0, f.downloaded = 0;
    } else if ((value == 2 || value == 8) && f.update != 0) {
        result = value, state = 2, f.update = 0;
    } else if (value == 1 && f.update != 0) {
        result = 1, state = 0, f.downloaded = 0, f.update = 0;
    } else if (value == 10 && f.update == 0) {
        result = 0, state = 2;
    } else {
        GLOG(kFota, "LWM2M_LOG : please enter valid updated result based on valid opertaion on firmware  \n");
        return;
    }
    set_int(kResult, result, "zvapi set failed \n");
    set_int(kState, state, "zvapi set failed \n");
}

// Values outside 0 to 15, or a call before the start, are dropped without a message.
void fota_set_protocol_support(int value) {
    if (value < 0 || value > 15 || g_fota.fota_app_handle == 0) return;
    set_int(kProtocol, value, "FOTA : zvapi_Net_LWM2M_Set failed \n");
}

void fota_set_delivery_method(int value) {
    if (value < 0 || value > 2 || g_fota.fota_app_handle == 0) return;
    // Method 0 allows pull only, 1 push only and 2 both. The flags change before the client is
    // told and stay changed if that set fails.
    g_fota.fota_pull_allowed = value != 1;
    g_fota.fota_push_allowed = value != 0;
    set_int(kDelivery, value, "FOTA : zvapi_Net_LWM2M_Set failed \n");
}

int fota_set_pkg_version(const char *text, int32_t length) {
    return set_text<G>(g_fota.fota_app_handle, kFirmware, kPkgVersion, text, length, kFota,
                    "LWM2M_LOG: Firmware stub application not started.\n");
}

void fota_app_deregister(void) {
    if (g_fota.fota_app_handle == 0) {
        GLOG(kFota, "Handler is not valid\n");
        return;
    }
    if (zvapi_Net_LWM2M_DeRegister_App(g_fota.fota_app_handle) != ZVAPI_OK) GLOG(kFota, "LWM2M_LOG : fota handler is not valid \n");
    // Cleared even when deregistering failed, so fota_init can run again. The allowed flags and an
    // open package file are left untouched.
    g_fota.fota_app_handle = 0;
}

// ---- location -----------------------------------------------------------------

void location_stub_app_init(void) {
    if (location_app_handle != 0) return;
    if (zvapi_Net_LWM2M_Register_App(&location_app_handle) == ZVAPI_OK) GLOG(kLocation, "LWM2M_LOG: Location stub application started \n");
    else location_app_handle = 0;
}

int location_stub_set_radius(double radius) {
    // Written as a negated comparison so that NaN is refused along with negative numbers; zero is
    // accepted.
    if (!(radius >= 0.0)) {
        GLOG(kLocation, "LWM2M_LOG: Enter valid Radius value\n");
        return 0;
    }
    auto *r = resource_int(3, 0);
    if (r != nullptr) {
        // The node is built as an integer and then turned into a float. Both type fields must
        // change together with the value, or a reader would take the number for an integer.
        r->type = r->value.type = LWM2M_TYPE_FLOAT;
        r->value.value.real = radius;
    }
    const int rc = set_one<G>(location_app_handle, 6, 0, r);
    if (rc == kNoMemory) return 0;
    if (rc == ZVAPI_ERROR) GLOG(kLocation, "zvapi set failed \n");
    return rc;
}

// ---- device -------------------------------------------------------------------

void device_stub_app_init(void) {
    if (device_app_handle != 0) return;
    if (zvapi_Net_LWM2M_Register_App(&device_app_handle) == ZVAPI_OK) GLOG(kDevice, "LWM2M_LOG: Device stub application started \n");
    else device_app_handle = 0;
}

// The caller picks the resource ID, which is not checked here; the text checks and error codes are
// those of set_text.
int set_device_resource_value(uint16_t resource, const char *text, int32_t length) {
    return set_text<G>(device_app_handle, 3, resource, text, length, kDevice, "LWM2M_LOG: Device stub application not started.\n");
}

void device_app_deregister(void) {
    if (device_app_handle == 0) {
        GLOG(kDevice, "Handler is not valid\n");
        return;
    }
    if (zvapi_Net_LWM2M_DeRegister_App(device_app_handle) != ZVAPI_OK) GLOG(kDevice, "LWM2M_LOG : device stub handler is not valid \n");
    device_app_handle = 0;
}

void device_stub_app_init_v2(void) {
    if (device_app_handle_v2 != 0) return;
    if (zvapi_Net_LWM2M_Register_App(&device_app_handle_v2) == ZVAPI_OK)
        STUB_LOG("LWM2M_LOG: Device stub application started \n");
    else
        device_app_handle_v2 = 0;
}

int set_device_resource_value_v2(uint16_t resource, const char *text, int32_t length) {
    // Naming Gen2 explicitly matters, as the file-wide G stands for Gen1.
    return set_text<Gen2>(device_app_handle_v2, 3, resource, text, length, kDevice,
                          "LWM2M_LOG: Device stub application not started.\n");
}

void device_app_deregister_v2(void) {
    if (device_app_handle_v2 == 0) {
        STUB_LOG("Handler is not valid\n");
        return;
    }
    if (zvapi_Net_LWM2M_DeRegister_App(device_app_handle_v2) != ZVAPI_OK)
        STUB_LOG("LWM2M_LOG : device stub handler is not valid \n");
    device_app_handle_v2 = 0;
}

}  // extern "C"
