// Data-call events to the network manager's clients.
#include "dss_netctrl.h"

#include <string.h>

#include "memheap.h"
#include "msg.h"
#include "net_utils.h"
#include "timer.h"

// Hands one event to one client by a route that depends on whether the client's handle has a
// shared-memory region. Without a region the callback gets the caller's own payload record. With
// one, the record and its data are first copied into the region's byte pool and the kernel buffer
// is freed. Both routes end in call(), which picks the callback.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// A module's thread gets the time to take its event before the next.
constexpr uint32_t kModulePauseMs = 1500;

// The payload decides, not the event number: event 6 without bytes goes to event_cb. That pointer
// is not tested here, so dss_netctrl_notify must have refused a null one.
void call(const dss_netctrl_client &c, int event, dss_evt_payload *payload) {
    if (payload->buffer != nullptr && payload->length != 0 && c.nipd_cb != nullptr)
        c.nipd_cb(c.handle, c.nipd_user_data, event, payload);
    else
        c.event_cb(c.handle, c.user_data, event, payload);
}

}  // namespace

extern "C" {

int dss_netctrl_notify(int event, dss_netctrl_event_info *info) {
    if (event < ZVAPI_DSS_EVT_NET_IS_CONN_E || event > ZVAPI_DSS_EVT_NIPD_DL_DATA_E || info == nullptr ||
        info->client == nullptr)
        return DSS_NETCTRL_INVALID;
    dss_netctrl_client &c = *info->client;
    MSG_LOG(MSG_LVL_MED, "DSS netctrl received event[%d] for link[%d]", event, info->link_id);
    if (c.event_cb == nullptr) return DSS_NETCTRL_NO_CALLBACK;

    net_shm_region *region = net_shm_region_find(c.handle, NET_SHM_APP_DSS);
    if (region == nullptr) {
        MSG_LOG(MSG_LVL_MED, "Notifying client event[%d] on handle[%p] for link[%d]", event, c.handle,
                info->link_id);
        call(c, event, &info->payload);
        return DSS_NETCTRL_OK;
    }

    // A module's client: the payload record and the data go into its pool.
    if (region->pool == nullptr || region->pool->byte_pool == nullptr) return DSS_NETCTRL_NO_POOL;
    void *rec = nullptr;
    // With TX_NO_WAIT a full pool fails at once instead of blocking the delivery.
    if (tx_byte_allocate(region->pool->byte_pool, &rec, sizeof(dss_evt_payload), TX_NO_WAIT) != TX_SUCCESS)
        return DSS_NETCTRL_NO_MEMORY;
    auto *payload = static_cast<dss_evt_payload *>(rec);
    *payload = {};
    // An event without bytes still gets a record, left zeroed, so the callback can read its
    // payload pointer.
    if (info->payload.buffer != nullptr && info->payload.length != 0) {
        void *data = nullptr;
        if (tx_byte_allocate(region->pool->byte_pool, &data, info->payload.length, TX_NO_WAIT) != TX_SUCCESS) {
            // Gives the record back so that a failed delivery leaves nothing in the pool.
            tx_byte_release(rec);
            return DSS_NETCTRL_NO_MEMORY;
        }
        memcpy(data, info->payload.buffer, info->payload.length);
        payload->buffer = data;
        payload->length = info->payload.length;
        // Freed only once the copy exists; until then a failure leaves the buffer with the caller.
        // The null afterwards keeps the caller from freeing it twice.
        sys_free(info->payload.buffer);
        info->payload.buffer = nullptr;
    }
    MSG_LOG(MSG_LVL_MED, "Notifying client event[%d] on handle[%p] for link[%d]", event, c.handle,
            info->link_id);
    call(c, event, payload);
    // This holds up the calling thread, for module clients only.
    timer_sleep(kModulePauseMs, T_MSEC, 0);
    return DSS_NETCTRL_OK;
}

void *dss_netctrl_malloc(size_t size, int line) {
    void *p = sys_malloc(size);
    if (p == nullptr)
        MSG_LOG(MSG_LVL_ERROR, "Line [%d] - Failed to allocate memory", line);
    else
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "Line [%d] - Allocated memory at location[%p] of size[%d]", line, p,
                        int(size));
    return p;
}

void dss_netctrl_free(void *ptr, int line) {
    if (ptr == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Line [%d] - Attempt to free NULL pointer", line);
        return;
    }
    sys_free(ptr);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "Line [%d] - Memory successfully freed at location[%p]", line, ptr);
}

}  // extern "C"
