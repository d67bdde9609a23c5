// PENDING: the server connections (a server's data call, its CoAP
// connection and the hand-over of its credentials to the secure store) are
// not built yet; these record what the engine asks and answer as tests set
// through lwm2m_client_pending_testing.h. The server-connection code
// replaces this file.
#include "lwm2m_client.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"

namespace {
lwm2m_client_pending_test::Record &rec() { return lwm2m_client_pending_test::record(); }
}  // namespace

extern "C" {

void *lwm2m_connect_server(lwm2m_server_t *server, lwm2m_context_t *context) {
    if (server == nullptr) return nullptr;
    rec().connected.push_back(server->shortID);
    if (rec().connect) return rec().connect(server, context);
    return rec().connect_fails ? nullptr : static_cast<void *>(server);
}

int lwm2m_datacall_start(lwm2m_context_t *, int kind, int short_server_id, int flag) {
    rec().started.push_back({kind, short_server_id, flag});
    return rec().start_result;
}

int lwm2m_datacall_stop(lwm2m_context_t *, int kind, int short_server_id, int flag) {
    rec().stopped.push_back({kind, short_server_id, flag});
    return 0;
}

int lwm2m_ssl_security_store(security_instance_t *, uint16_t short_server_id) {
    rec().security_stores.push_back(short_server_id);
    return rec().security_store_result;
}

}  // extern "C"
