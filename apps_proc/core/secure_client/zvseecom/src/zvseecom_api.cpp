// The listener interface over the driver's numbered calls.
#include "zvseecom_internal.h"

using namespace zvseecom;

namespace {

constexpr int32_t kAlready = -2;
constexpr int32_t kFailed = -1;

void close_handle(int32_t h) { zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, h, nullptr, 0); }

}  // namespace

extern "C" {

// The handle is written only on success, once the listener is registered. The steps are open,
// version check, buffer, registration, and a failure at any of them undoes the earlier ones.
int32_t ZVSEECom_register_listener(int32_t *handle, uint32_t listener_id, uint32_t length, uint32_t) {
    if (handle == nullptr) return kFailed;
    int32_t h = -1;
    if (zvseecom_ioctl(ZVSEECOM_IOCTL_OPEN_HANDLE, 0, &h, sizeof h) != 0) return kFailed;
    uint32_t version = 0;
    if (zvseecom_ioctl(ZVSEECOM_IOCTL_GET_VERSION, h, &version, sizeof version) != 0) {
        close_handle(h);
        return kFailed;
    }
    // The size test applies to the SFS listener alone, and only up to kSfsSizeVersion; above that
    // version a different length goes through.
    if (listener_id == ZVSEECOM_SFS_LISTENER && length != kSfsSize && version <= kSfsSizeVersion) {
        MSG_LOG(MSG_LVL_ERROR, "Error: Invalid SFS listener size");
        close_handle(h);
        return kFailed;
    }
    // The driver fills in the address and the buffer handle, and the handle names the buffer in
    // the request below.
    zvseecom_shared_buffer_req buf{nullptr, length, ZVSEECOM_POOL_DEFAULT, -1};
    if (zvseecom_ioctl(ZVSEECOM_IOCTL_ALLOC_BUFFER, h, &buf, sizeof buf) != 0) {
        close_handle(h);
        return kFailed;
    }
    zvseecom_listener_req req{listener_id, buf.handle, length};
    const int32_t r = zvseecom_ioctl(ZVSEECOM_IOCTL_REGISTER_LISTENER, h, &req, sizeof req);
    if (r != 0) {
        // Closing h does not release the buffer, which has its own registry handle, so it is freed
        // separately here.
        zvseecom_ioctl(ZVSEECOM_IOCTL_FREE_BUFFER, buf.handle, nullptr, 0);
        close_handle(h);
        if (r == ZVSEECOM_EREGISTERED) {
            MSG_LOG(MSG_LVL_HIGH, "Warning::lstnr ID %d already registered", listener_id);
            return kAlready;
        }
        return kFailed;
    }
    *handle = h;
    return 0;
}

int32_t ZVSEECom_unregister_listener(int32_t handle) {
    const int32_t r = zvseecom_ioctl(ZVSEECOM_IOCTL_UNREGISTER_LISTENER, handle, nullptr, 0);
    // The client handle is closed even when unregistering failed, so the caller must not use it
    // again whatever comes back.
    close_handle(handle);
    return r;
}

int32_t ZVSEECom_receive_req(int32_t handle, void *buffer, uint32_t length) {
    zvseecom_buffer_req req{buffer, length};
    return zvseecom_ioctl(ZVSEECOM_IOCTL_RECEIVE_REQ, handle, &req, sizeof req);
}

int32_t ZVSEECom_send_resp(int32_t handle, const void *buffer, uint32_t length) {
    zvseecom_buffer_req req{const_cast<void *>(buffer), length};
    return zvseecom_ioctl(ZVSEECOM_IOCTL_SEND_RESP, handle, &req, sizeof req);
}

}  // extern "C"
