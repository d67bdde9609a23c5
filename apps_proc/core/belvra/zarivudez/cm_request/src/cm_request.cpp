// The command channel's clients and the requests sent over them.
#include "cm_request.h"

#include <string.h>

#include "blv_print.h"
#include "dms_v01.h"
#include "nas_v01.h"
#include "uim_v01.h"
#include "wds_v01.h"
#include "zvmi_dms_ids.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kSyncTimeoutMs = 3000;

struct Channel {
    const char *name;
    const zvmi_idl_service_object *(*svc)();
    zvmi_client_type client;
};

Channel g_channels[] = {
    {"CM_ZVMI_DMS", [] { return DMS_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_NAS", [] { return NAS_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_UIM", [] { return UIM_V01_SERVICE_OBJECT(); }, 0},
    {"CM_ZVMI_WDS", [] { return WDS_V01_SERVICE_OBJECT(); }, 0},
};
Channel &g_dms = g_channels[0];

// The channel's clients are opened and closed by whoever sets it up; the
// requests read the handle under the same lock.
zvrt::LazyMutex g_lock;

zvmi_client_type client_of(const Channel &c) {
    zvrt::MutexGuard held(g_lock.get());
    return c.client;
}

}  // namespace

extern "C" {

int zv_init_service(const zvmi_idl_service_object *svc, zvmi_client_type *client) {
    if (svc == nullptr || client == nullptr) {
        blv_printf("Service object is NULL\n\r");
        return -2;
    }
    // The notifier's own signal, one reply bit, no timer: it is only held
    // while the instance is looked up.
    zvmi_client_os_params os{};
    os.reply_mask = 1;
    zvmi_client_type notifier = 0;
    zvmi_client_error e = zvmi_client_notifier_init(svc, &os, &notifier);
    if (e != ZVMI_NO_ERR) {
        blv_printf("zvmi_client_notifier_init failed: err[%d]\n\r", int(e));
        return int(e);
    }
    zvmi_service_info info{};
    e = zvmi_client_get_service_instance(svc, ZVMI_ANY_INSTANCE, &info);
    if (e != ZVMI_NO_ERR) {
        blv_printf("zvmi_client_get_any_service failed: err[%d]\n\r", int(e));
    } else {
        zvmi_client_os_params client_os{};
        e = zvmi_client_init(&info, svc, nullptr, nullptr, &client_os, client);
        if (e != ZVMI_NO_ERR) blv_printf("zvmi_client_init failed: err[%d]\n\r", int(e));
    }
    zvmi_client_release(notifier);
    return int(e);
}

int zvy5m_setup_command_channel(void) {
    for (Channel &c : g_channels) {
        zvmi_client_type h = 0;
        if (zv_init_service(c.svc(), &h) != 0) {
            blv_printf("zv_init_service failed: svc[%s]\n\r", c.name);
            zvy5m_release_command_channel();
            return -1;
        }
        zvrt::MutexGuard held(g_lock.get());
        c.client = h;
    }
    return 0;
}

int zvy5m_release_command_channel(void) {
    for (Channel &c : g_channels) {
        zvmi_client_type h = 0;
        {
            zvrt::MutexGuard held(g_lock.get());
            h = c.client;
            c.client = 0;
        }
        if (h != 0) zvmi_client_release(h);
    }
    return 0;
}

int zvz7k_request_get_sw_version(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    const zvmi_client_type h = client_of(g_dms);
    if (h == 0) return 0;
    dms_empty_msg_v01 req{};
    dms_get_sw_version_resp_msg_v01 resp{};
    const zvmi_client_error e =
        zvmi_client_send_msg_sync(h, ZVMI_DMS_GET_SW_VERSION_REQ, &req, sizeof req, &resp, sizeof resp, kSyncTimeoutMs);
    if (e != ZVMI_NO_ERR || resp.resp.result != ZVMI_RESULT_SUCCESS) return 0;
    const size_t n = strnlen(resp.sw_version, sizeof resp.sw_version);
    const size_t k = n < size - 1 ? n : size - 1;
    memcpy(buffer, resp.sw_version, k);
    buffer[k] = '\0';
    return 2;
}

}  // extern "C"
