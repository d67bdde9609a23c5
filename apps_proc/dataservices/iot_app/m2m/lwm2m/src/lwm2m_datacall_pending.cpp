// PENDING: the data calls of the servers' APNs (bring-up and take-down per
// APN and family with the data-call manager's retries, their events into
// the client's signal bits) are not built yet: starting answers success
// with no call made, stopping does nothing. The data-call code replaces
// this file. Engine tests give their own answers through the connection's
// stand-in hook.
#include "lwm2m_client.h"
#include "lwm2m_connection.h"

extern "C" {

int lwm2m_datacall_start(lwm2m_context_t *context, int kind, int short_server_id, int flag) {
    const lwm2m_connection_stand_in *h = lwm2m_connection_stand_in_hook;
    if (h != nullptr && h->datacall_start != nullptr) return h->datacall_start(context, kind, short_server_id, flag);
    return 0;
}

int lwm2m_datacall_stop(lwm2m_context_t *context, int kind, int short_server_id, int flag) {
    const lwm2m_connection_stand_in *h = lwm2m_connection_stand_in_hook;
    if (h != nullptr && h->datacall_stop != nullptr) return h->datacall_stop(context, kind, short_server_id, flag);
    return 0;
}

}  // extern "C"
