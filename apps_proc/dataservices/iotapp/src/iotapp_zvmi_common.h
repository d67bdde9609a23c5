// One counted client of a modem service, shared by the helper clients.
#pragma once

#include <stdint.h>

#include "zvmi_client.h"
#include "zvrt_guard.h"

namespace iotapp {

constexpr uint32_t kSyncTimeoutMs = 10000;

struct ClientSlot {
    const char *name;
    zvrt::LazyMutex mu;
    zvmi_client_type handle;
    uint32_t opens;
    zvmi_client_os_params os_params;
};

// Opens the client on the first call (any instance, waiting up to 10 s);
// 0 or -1.
using ClientOpener = zvmi_client_error (*)(const zvmi_idl_service_object *svc, uint32_t instance,
                                           zvmi_client_ind_cb ind_cb, void *ind_data,
                                           zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                           zvmi_client_type *out);
int client_open(ClientSlot &c, const zvmi_idl_service_object *svc, zvmi_client_ind_cb ind_cb, const char *func,
                ClientOpener opener = zvmi_client_init_instance);
// Releases it when this balances the first open; logs released_text then.
void client_release(ClientSlot &c, const char *released_text);
// A synchronous request: 0 when sent, answered and successful; -1
// otherwise (logged with func).
int send_sync(ClientSlot &c, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
              const char *func);
// A heap copy of a NUL-terminated text of at most max characters.
char *text_copy(const char *s, uint32_t max);

// Notifications of the indications, where their owners want them (nothing
// when unset), and the radio in service as the data system reports it
// (1 LTE, 2 GSM, 3 WCDMA).
void post_info(uint8_t id, const char *text);
void notice_service(int available);
void set_radio(int radio);

// Tests: each client forgotten with the chip it ran on.
void forget_dms();
void forget_dsd();
void forget_uim();
void forget_nas();
void forget_wds();
}  // namespace iotapp
void iotapp_log_forget();
namespace iotapp {

}  // namespace iotapp
