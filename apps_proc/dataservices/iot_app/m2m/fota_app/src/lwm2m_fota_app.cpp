// The LwM2M firmware-update application: object 5 instance 0 through the
// LwM2M application interface, turned into firmware-update sessions.
//
// A pushed package is stored in FOTA_PUSH_FILE, but no session installs a
// single pushed file: the object therefore advertises pull only, and an
// Update after a push reports "firmware update failed" instead of success.
// While push is allowed, the file stays open until the transfer's last
// block, so a package of many blocks is stored whole.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "blv_fota_app.h"
#include "blv_fota_packages.h"
#include "blv_fota_session.h"
#include "blv_print.h"
#include "efs.h"
#include "zvapi_lwm2m.h"

namespace {

// Connects server requests on object 5 instance 0 with the download session. fota_init_v2
// registers, restores its flags from the state kept in the object, publishes the descriptive
// resources and then observes resources 0 to 2. From then on app_callback_v2 dispatches each
// notice by resource and answers through its status word. The exported handle_* functions carry
// reports the other way, into the object through set_resource. Both directions share the record g:
// a zero handle means not started, and the downloaded and updated flags decide which URIs and
// results are taken.
constexpr uint16_t kObject = 5, kPackage = 0, kUri = 1, kUpdate = 2, kState = 3, kResult = 5, kName = 6,
                   kVersion = 7, kProtocols = 8, kDelivery = 9;
constexpr int kIdle = 0, kDownloading = 1, kDownloaded = 2, kUpdating = 3;
constexpr int kResultInitial = 0, kResultSuccess = 1, kResultWriteFailed = 3, kResultFailed = 8;
// Longest URI taken, without its terminator; on_uri adds one byte for that.
constexpr size_t kValueMax = 511;
// The software line's package name, ten characters.
constexpr char kPackageName[] = "BLV_APPFW1";
constexpr char kPackageVersion[] = "67";

// downloaded is set as soon as a URI or a first block is accepted, so it means a download is under
// way or finished, not that it is complete. updated is set only by an Update that follows a
// download. A push_fd of -1 means no file is open.
struct App {
    zvapi_Net_LWM2M_App_Handle_t handle = 0;
    bool push_allowed = false;
    bool pull_allowed = false;
    bool downloaded = false;
    bool updated = false;
    bool pushed = false;   // the download is a pushed package
    int push_fd = -1;
};
App g;

// The arguments are evaluated only while the log level is on, so they must have no side effects.
// An uptime of 12345 ms prints as [12.345].
#define FOTA_LOG(fmt, ...)                                                                                      \
    do {                                                                                                       \
        if (blv_debug_level_get(BLV_LOG_OMADM)) {                                                              \
            const uint32_t ms_ = get_uptime_msecs();                                                           \
            blv_printf("[%u.%03u][%s] [LWM2M APPS INFO] (%s/%03d): " fmt "\r\n", unsigned(ms_ / 1000),          \
                       unsigned(ms_ % 1000), "omadm", __func__, __LINE__, ##__VA_ARGS__);                      \
        }                                                                                                      \
    } while (0)

// One resource of /5/0 set through the interface: ZVAPI_OK or its error.
zvapi_Status_t set_resource(const zvapi_Net_LWM2M_Resource_Info_t &value) {
    zvapi_Net_LWM2M_Resource_Info_t r = value;
    // The copy is cut from any list it was part of, because the instance below announces exactly
    // one resource.
    r.next = nullptr;
    // The value carries its own id, which has to match the resource id; callers fill in only
    // resource_ID.
    r.value.id = r.resource_ID;
    zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 1, &r};
    zvapi_Net_LWM2M_Object_Info_v2_t obj{nullptr, kObject, 1, &inst};
    return zvapi_Net_LWM2M_Set_v2(g.handle, &obj);
}

zvapi_Status_t set_int(uint16_t rid, int64_t v) {
    zvapi_Net_LWM2M_Resource_Info_t r{};
    r.resource_ID = rid;
    r.type = LWM2M_TYPE_INTEGER;
    lwm2m_data_encode_int(v, &r.value);
    return set_resource(r);
}

// The value points straight at the caller's text, which must stay valid during the call. The
// length is explicit, so no terminator is needed.
zvapi_Status_t set_text(uint16_t rid, const char *text, size_t length) {
    zvapi_Net_LWM2M_Resource_Info_t r{};
    r.resource_ID = rid;
    r.type = LWM2M_TYPE_STRING;
    r.value.type = LWM2M_TYPE_STRING;
    r.value.value.buffer.length = length;
    r.value.value.buffer.data = reinterpret_cast<uint8_t *>(const_cast<char *>(text));
    return set_resource(r);
}

void set_state_result(int state, int result) {
    // The state goes first, and if it fails the result is not written at all.
    if (set_int(kState, state) != ZVAPI_OK || set_int(kResult, result) != ZVAPI_OK)
        FOTA_LOG("LWM2M_LOG : zvapi set got failed ");
}

// The object read back through the interface; null when it fails. Freed
// by the caller with zvapi_Net_LWM2M_Free_Object_Info_v2.
zvapi_Net_LWM2M_Object_Info_v2_t *read_object() {
    // The resource flag is left out, so the request names the whole instance and the last zero
    // does not select resource 0.
    zvapi_Net_LWM2M_Id_Info_v2_t id{nullptr, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, kObject, 0, 0};
    zvapi_Net_LWM2M_Obj_Info_v2_t req{1, &id};
    zvapi_Net_LWM2M_Object_Info_v2_t *info = nullptr;
    if (zvapi_Net_LWM2M_Get_v2(g.handle, &req, &info) != ZVAPI_OK) return nullptr;
    return info;
}

// Looks only in the first instance. A null info is accepted, so callers can pass on a failed
// read_object without checking it.
const zvapi_Net_LWM2M_Resource_Info_t *find(const zvapi_Net_LWM2M_Object_Info_v2_t *info, uint16_t rid) {
    if (info == nullptr || info->instance_info == nullptr) return nullptr;
    for (const auto *r = info->instance_info->resource_info; r != nullptr; r = r->next)
        if (r->resource_ID == rid) return r;
    return nullptr;
}

// When the resource is absent v keeps the caller's value; fota_init_v2 relies on this for its idle
// default.
bool int_of(const zvapi_Net_LWM2M_Object_Info_v2_t *info, uint16_t rid, int64_t &v) {
    const auto *r = find(info, rid);
    return r != nullptr && lwm2m_data_decode_int(&r->value, &v) == 1;
}

// dump_firmware_get_info_v2: the firmware object's values as the client gave them.
void dump(const zvapi_Net_LWM2M_Object_Info_v2_t *info) {
    int64_t v = 0;
    if (int_of(info, kState, v)) FOTA_LOG("LWM2M_LOG:FOTA_STATE->%d", int(v));
    if (int_of(info, kResult, v)) FOTA_LOG("LWM2M_LOG:FOTA_UPDATE_RESULT->%d", int(v));
    for (uint16_t rid : {kName, kVersion}) {
        const auto *r = find(info, rid);
        if (r == nullptr || (r->value.type != LWM2M_TYPE_STRING && r->value.type != LWM2M_TYPE_OPAQUE)) {
            FOTA_LOG("LWM2M_LOG:failed to get FOTA Package Name");
            continue;
        }
        // The text is printed by its counted length, since the buffer need not end in a null byte.
        FOTA_LOG("LWM2M_LOG:FOTA_PKG_%s->%.*s", rid == kName ? "NAME" : "VERSION", int(r->value.value.buffer.length),
                 reinterpret_cast<const char *>(r->value.value.buffer.data));
    }
    if (int_of(info, kDelivery, v)) FOTA_LOG("LWM2M_LOG:FOTA_DELIVERY_METHOD->%d", int(v));
}

void read_and_dump() {
    zvapi_Net_LWM2M_Object_Info_v2_t *info = read_object();
    dump(info);
    zvapi_Net_LWM2M_Free_Object_Info_v2(info);
}

// May be called with no file open. The descriptor always ends at -1, which makes the next block
// open the file again.
void close_push_file() {
    if (g.push_fd >= 0) efs_close(g.push_fd);
    g.push_fd = -1;
}

// A block of a pushed package (or the whole package). 0 taken, -1 refused.
int32_t on_package(const zvapi_Net_LWM2M_Resource_Info_t &r) {
    if (!g.push_allowed) {
        FOTA_LOG("LWM2M_LOG: not allow push");
        return -1;
    }
    // Only text and opaque values have a buffer length. A value of another type counts as length 0
    // and is handled like an empty package, which resets the object to idle.
    const bool buffer = r.value.type == LWM2M_TYPE_OPAQUE || r.value.type == LWM2M_TYPE_STRING;
    const uint32_t length = buffer ? uint32_t(r.value.value.buffer.length) : 0;
    if (length == 0) {
        FOTA_LOG("FOTA : Null package recieved");
        close_push_file();
        g.downloaded = g.pushed = false;
        set_state_result(kIdle, kResultInitial);
        return 0;
    }
    // The flags are set before the file is touched, so both failure paths below have to take them
    // back.
    g.downloaded = g.pushed = true;
    // The first block starts the file afresh; later blocks append to it.
    if (g.push_fd < 0 || r.block.num == 0) {
        // An earlier transfer that stopped before its last block still holds its descriptor, so it
        // is closed before the file is opened again.
        close_push_file();
        efs_mkdir("/datatx", 0755);
        g.push_fd = efs_open(FOTA_PUSH_FILE, EFS_O_CREAT | EFS_O_RDWR | EFS_O_TRUNC, 0644);
        if (g.push_fd < 0) {
            FOTA_LOG("FILE OPENED FAILED");
            g.downloaded = g.pushed = false;
            set_state_result(kIdle, kResultWriteFailed);
            return -1;
        }
    }
    // The open descriptor keeps its position between calls, so blocks of 16, 16 and 4 bytes give a
    // file of 36 bytes. A short write counts as a failure just like an error.
    const int32_t written = efs_write(g.push_fd, r.value.value.buffer.data, length);
    if (written != int32_t(length)) {
        FOTA_LOG("FOTA : Download file write failed");
        close_push_file();
        g.downloaded = g.pushed = false;
        set_state_result(kIdle, kResultWriteFailed);
        return -1;
    }
    // A package sent in one piece has num 0 and more 0, so it is opened, written and closed within
    // a single call.
    if (r.block.more == 0) close_push_file();
    return 0;
}

int32_t on_uri(const zvapi_Net_LWM2M_Resource_Info_t &r) {
    if (!g.pull_allowed) {
        FOTA_LOG("LWM2M_LOG: not allow pull");
        return -1;
    }
    const bool buffer = r.value.type == LWM2M_TYPE_OPAQUE || r.value.type == LWM2M_TYPE_STRING;
    const size_t length = buffer ? r.value.value.buffer.length : 0;
    if (length == 0) {
        FOTA_LOG("FOTA : Null URI recieved");
        g.downloaded = g.pushed = false;
        set_state_result(kIdle, kResultInitial);
        return 0;
    }
    // A further URI is answered as accepted but ignored while a download is held. An empty URI
    // clears the flag and so makes room for a new one.
    if (g.downloaded) return 0;
    // With 511 bytes the zero-filled buffer of 512 still ends in a null byte; 512 bytes are
    // refused. The second test keeps the URI within the session's own limit.
    if (length > kValueMax || length >= BLV_FOTA_URL_MAX) return -1;
    char uri[kValueMax + 1] = {};
    std::memcpy(uri, r.value.value.buffer.data, length);
    g.downloaded = true;
    g.pushed = false;
    FOTA_LOG("LWM2M_LOG : package uri is received ");
    FOTA_LOG("LWM2M_LOG : ENTER the update result ");
    at_SetfotaURL(uri);
    // The URL and the wait word are both in place before the trigger, so the session finds them
    // when it starts. The word stays 1 until on_update clears it.
    blv_fota_wait_update = 1;
    at_swmcSessionTrigger();
    return 0;
}

// An Update without a download is not refused: the object still moves to Updating, but updated
// stays clear. Because downloaded is clear as well, handle_update_state_input_v2 then turns away
// any result.
int32_t on_update() {
    if (g.downloaded && !g.updated) {
        FOTA_LOG("LWM2M_INFO : enter the updated result ");
        g.updated = true;
    } else {
        FOTA_LOG("LWM2M_LOG : exec on /5/0/2 ");
    }
    if (g.pushed) {
        // Nothing installs a lone pushed file: the update fails at once.
        g.downloaded = g.updated = g.pushed = false;
        set_state_result(kIdle, kResultFailed);
        return 0;
    }
    // Clearing the word releases the session that has been waiting since on_uri set it.
    blv_fota_wait_update = 0;
    set_state_result(kUpdating, kResultInitial);
    return 0;
}

// The status starts as a refusal and becomes 0 only when the handler took the request and the
// object could be read back. Without a status word there is no way to answer, so nothing is done.
void app_callback_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    if (status == nullptr) return;
    *status = -1;
    // The test for a zero handle turns away notices that arrive after deregistration, when a zero
    // argument would otherwise match.
    if (handle != g.handle || g.handle == 0 || info == nullptr || info->instance_info == nullptr ||
        info->instance_info->resource_info == nullptr) {
        FOTA_LOG("LWM2M_LOG : passed arguments are NULL");
        return;
    }
    // Only the first resource of the first instance is handled, so each notice is treated as one
    // operation.
    const zvapi_Net_LWM2M_Resource_Info_t &r = *info->instance_info->resource_info;
    FOTA_LOG("object %d instance %d resource %d downloaded %d updated %d", int(info->object_ID),
             int(info->instance_info->instance_ID), int(r.resource_ID), int(g.downloaded), int(g.updated));
    int32_t rc = 0;
    switch (r.resource_ID) {
    case kPackage: rc = on_package(r); break;
    case kUri: rc = on_uri(r); break;
    case kUpdate: rc = on_update(); break;
    default: break;
    }
    if (rc != 0) return;
    zvapi_Net_LWM2M_Object_Info_v2_t *now = read_object();
    if (now == nullptr) return;
    dump(now);
    zvapi_Net_LWM2M_Free_Object_Info_v2(now);
    *status = 0;
}

}  // namespace

extern "C" {

void fota_init_v2(void) {
    if (g.handle != 0) {
        blv_printf("FOTA : FOTA APP ALREADY STARTED \n\n\r");
        return;
    }
    zvapi_Net_LWM2M_App_Handle_t h = 0;
    if (zvapi_Net_LWM2M_Register_App(&h) != ZVAPI_OK || h == 0) {
        blv_printf("FOTA : FOTA APP registration failed\n\r");
        return;
    }
    // The record is reset only after registration has succeeded. The new handle must follow at
    // once, because every read and set below goes through g.handle.
    g = App{};
    g.handle = h;
    blv_printf("FOTA APP STARTED\n\r");
    zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 0, nullptr};
    zvapi_Net_LWM2M_Object_Info_v2_t obj{nullptr, kObject, 1, &inst};
    zvapi_Net_LWM2M_Create_Object_Instance_v2(g.handle, &obj);

    zvapi_Net_LWM2M_Object_Info_v2_t *info = read_object();
    int64_t state = kIdle;
    // If the read fails, state is still kIdle and the application starts with nothing downloaded.
    if (info == nullptr || !int_of(info, kState, state)) FOTA_LOG("Lwm2m_dataP NULL");
    zvapi_Net_LWM2M_Free_Object_Info_v2(info);
    switch (state) {
    case kIdle: break;
    case kDownloading:
        // Upon power up the download resumes.
        g.downloaded = true;
        at_swmcSessionTrigger();
        break;
    case kDownloaded: g.downloaded = true; break;
    case kUpdating:
        // An Updating state at start is taken as an update that went through. Both flags must be
        // set first, since handle_update_state_input_v2 accepts success only with them; it then
        // writes result 1 and state 0 and clears them again.
        g.downloaded = g.updated = true;
        FOTA_LOG("update Result update to 1(Firmware updated successfully)");
        handle_update_state_input_v2(kResultSuccess);
        break;
    default: FOTA_LOG("LWM2M_LOG:unexpected FOTA_STATE"); break;
    }

    // The sizes leave out the terminator, so 10 and 2 bytes are sent.
    if (set_text(kName, kPackageName, sizeof kPackageName - 1) != ZVAPI_OK ||
        set_text(kVersion, kPackageVersion, sizeof kPackageVersion - 1) != ZVAPI_OK)
        FOTA_LOG("LWM2M_LOG : zvapi set got failed ");
    // Bits 2 and 3 are set, so the protocol list holds the values 2 and 3.
    handle_fw_set_protocol_support_v2(0x0c);
    // Method 0 allows pull and forbids push. It is set before the observation starts, because a
    // fresh record allows neither and would refuse every URI.
    handle_fw_set_delivery_method_v2(0);

    zvapi_Net_LWM2M_Id_Info_v2_t ids[3] = {};
    for (uint16_t i = 0; i < 3; i++) {
        // Links the three entries into a list, 0 to 1 to 2 to null, for the package, URI and
        // update resources.
        ids[i] = {i < 2 ? &ids[i + 1] : nullptr,
                  ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E, kObject, 0,
                  uint16_t(kPackage + i)};
    }
    zvapi_Net_LWM2M_Obj_Info_v2_t observe{3, ids};
    if (zvapi_Net_LWM2M_Observe_v2(g.handle, app_callback_v2, &observe) != ZVAPI_OK)
        FOTA_LOG("LWM2M_LOG : set observe failed");
    read_and_dump();
}

// The handle is cleared even if the interface reports an error, so the application counts as
// stopped either way. The other flags stay until the next fota_init_v2 resets the record.
void fota_app_deregister_v2(void) {
    if (g.handle == 0) {
        blv_printf("Handler is not valid\n\r");
        return;
    }
    if (zvapi_Net_LWM2M_DeRegister_App(g.handle) != ZVAPI_OK) blv_printf("LWM2M_LOG : fota handler is not valid\n\r");
    close_push_file();
    g.handle = 0;
}

// 0 is pull only, 1 is push only and 2 is both; other values are ignored. The local permissions
// change before the resource is written and keep their new values if that write fails.
void handle_fw_set_delivery_method_v2(int method) {
    if (g.handle == 0 || method < 0 || method > 2) return;
    g.pull_allowed = method != 1;
    g.push_allowed = method != 0;
    if (set_int(kDelivery, method) != ZVAPI_OK) FOTA_LOG("FOTA : zvapi_Net_LWM2M_Set failed");
}

// Turns a bit mask into a multiple resource with one child per set bit among the lowest four. For
// 0x0c, child 0 holds 2 and child 1 holds 3. With none of these bits set, the resource is left as
// it was.
void handle_fw_set_protocol_support_v2(uint16_t bits) {
    if (g.handle == 0) return;
    lwm2m_data_t children[4] = {};
    uint32_t n = 0;
    for (uint16_t p = 0; p < 4; p++) {
        if ((bits & (1u << p)) == 0) continue;
        children[n].id = uint16_t(n);
        lwm2m_data_encode_int(p, &children[n]);
        n++;
    }
    if (n == 0) return;
    zvapi_Net_LWM2M_Resource_Info_t r{};
    r.resource_ID = kProtocols;
    r.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    r.value.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    r.value.value.children.count = n;
    r.value.value.children.array = children;
    if (set_resource(r) != ZVAPI_OK) FOTA_LOG("FOTA : zvapi_Net_LWM2M_Set failed");
}

// Returns -1 when not started, -2 for a null or empty version, and otherwise the interface's own
// status.
int handle_fw_set_pkg_version_v2(const char *version, uint32_t length) {
    if (g.handle == 0) {
        blv_printf("LWM2M_LOG: Firmware stub application not started.\n\r");
        return -1;
    }
    if (version == nullptr || length == 0) {
        blv_printf("LWM2M_LOG: Not valid resource value passed.\n\r");
        return -2;
    }
    const zvapi_Status_t rc = set_text(kVersion, version, length);
    if (rc != ZVAPI_OK) blv_printf("Failed to set resource\n\r");
    return rc;
}

void handle_fw_set_state_v2(int state) {
    if (g.handle == 0) return;
    // Reporting Downloaded sets the flag even when no URI came through this application. The other
    // states leave the flags alone.
    if (state == kDownloaded) g.downloaded = true;
    if (set_int(kState, state) != ZVAPI_OK) FOTA_LOG("FOTA : zvapi_Net_LWM2M_Set failed");
}

// Takes the outcome of a download or update and derives the next state from it and the two flags.
// A result that does not fit the flags is reported on the console and changes nothing.
void handle_update_state_input_v2(int result) {
    if (!g.downloaded || g.handle == 0) {
        blv_printf("LWM2M_LOG : setting value is not allowed\n\r");
        return;
    }
    if (result < 1 || result > 9) {
        blv_printf("select proper option\n\r");
        return;
    }
    FOTA_LOG("LWM2M_LOG :  gdownloaded=[%d], gupdate[%d]", int(g.downloaded), int(g.updated));
    int state = -1;
    // Result 9 ends the download at any point, while 3 to 7 are taken only before an Update. For
    // example, 5 right after a download gives state 0 and forgets the package.
    if (result == 9 || (result >= 3 && result <= 7 && !g.updated)) {
        state = kIdle;
        g.downloaded = g.pushed = false;
    } else if ((result == 2 || result == 8) && g.updated) {
        // The package is kept, so another Update can be tried: result 8 after an Update gives
        // state 2 with downloaded still set.
        state = kDownloaded;
        g.updated = false;
    } else if (result == kResultSuccess && g.updated) {
        state = kIdle;
        g.downloaded = g.updated = g.pushed = false;
    } else {
        // Reached, for example, by result 1 before an Update or result 5 after one.
        blv_printf("LWM2M_LOG : please enter valid updated result based on valid opertaion on firmware \n\r");
        return;
    }
    // The result is written before the state, the reverse of set_state_result, and a failure there
    // skips the state.
    if (set_int(kResult, result) != ZVAPI_OK || set_int(kState, state) != ZVAPI_OK) blv_printf("zvapi set failed \n\r");
}

}  // extern "C"
