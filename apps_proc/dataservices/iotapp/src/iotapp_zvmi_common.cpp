// The counted clients of the helper clients.
#include "iotapp_zvmi_common.h"

#include <stdlib.h>
#include <string.h>

#include "iotapp_log.h"
#include "msg.h"

namespace iotapp {

// Shares one client handle among counted users: client_open makes it for the first, send_sync
// borrows it and client_release frees it after the last. The slot's mutex guards handle and count;
// it is held while opening, so other callers wait, but not during a request or the release itself.
int client_open(ClientSlot &c, const zvmi_idl_service_object *svc, zvmi_client_ind_cb ind_cb, const char *func,
                ClientOpener opener) {
    zvrt::MutexGuard lock(c.mu.get());
    if (c.handle == 0) {
        if (svc == nullptr) {
            IOTAPP_LOG(MSG_LVL_ERROR, "%s(): %s service object not available", func, c.name);
            return -1;
        }
        zvmi_client_type h = 0;
        const zvmi_client_error e =
            opener(svc, ZVMI_ANY_INSTANCE, ind_cb, nullptr, &c.os_params, kSyncTimeoutMs, &h);
        if (e != ZVMI_NO_ERR) {
            IOTAPP_LOG(MSG_LVL_ERROR, "%s(): %s client init failed, err %d", func, c.name, e);
            return -1;
        }
        c.handle = h;
    }
    // Counted only on success, so a failed open must not be balanced by a release.
    ++c.opens;
    return 0;
}

void client_release(ClientSlot &c, const char *released_text) {
    zvmi_client_type h = 0;
    {
        zvrt::MutexGuard lock(c.mu.get());
        // A surplus release stops here; otherwise the unsigned count would wrap.
        if (c.opens == 0) return;
        if (--c.opens != 0) return;
        h = c.handle;
        c.handle = 0;
    }
    if (h != 0 && zvmi_client_release(h) == ZVMI_NO_ERR) IOTAPP_LOG(MSG_LVL_HIGH, "%s", released_text);
}

int send_sync(ClientSlot &c, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
              const char *func) {
    zvmi_client_type h;
    {
        zvrt::MutexGuard lock(c.mu.get());
        h = c.handle;
    }
    if (h == 0) return -1;
    const zvmi_client_error e = zvmi_client_send_msg_sync(h, msg, req, req_len, resp, resp_len, kSyncTimeoutMs);
    if (e != ZVMI_NO_ERR) {
        IOTAPP_LOG(MSG_LVL_ERROR, "\n %s() : zvmi_client_send_msg_sync failed, err %d\n", func, e);
        return -1;
    }
    // Every response structure must begin with its zvmi_response_type, since the result is read
    // from the start of resp.
    const auto *r = static_cast<const zvmi_response_type *>(resp);
    if (r->result != ZVMI_RESULT_SUCCESS) {
        IOTAPP_LOG(MSG_LVL_ERROR, "%s() : the modem refused msg 0x%x, error %d", func, unsigned(msg), int(r->error));
        return -1;
    }
    return 0;
}

char *text_copy(const char *s, uint32_t max) {
    // Reads at most max bytes, so s may lack a NUL there: "abcdef" with max 4 gives "abcd" in five
    // bytes.
    const size_t n = strnlen(s, max);
    char *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

}  // namespace iotapp
