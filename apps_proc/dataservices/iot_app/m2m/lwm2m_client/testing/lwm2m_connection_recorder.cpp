// Engine tests: the connection and data-call calls go to the client's
// test record (what was asked, the answers the test set) instead of
// making calls and connections. Linked into every program that links the
// client's test record.
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_connection.h"
#include "lwm2m_core.h"

namespace {

lwm2m_client_pending_test::Record &rec() { return lwm2m_client_pending_test::record(); }

void *connect(lwm2m_server_t *server, lwm2m_context_t *context) {
    if (server == nullptr) return nullptr;
    rec().connected.push_back(server->shortID);
    if (rec().connect) return rec().connect(server, context);
    return rec().connect_fails ? nullptr : static_cast<void *>(server);
}

int start(lwm2m_context_t *, int kind, int short_server_id, int flag) {
    rec().started.push_back({kind, short_server_id, flag});
    return rec().start_result;
}

int stop(lwm2m_context_t *, int kind, int short_server_id, int flag) {
    rec().stopped.push_back({kind, short_server_id, flag});
    return 0;
}

int security_store(security_instance_t *, uint16_t short_server_id) {
    rec().security_stores.push_back(short_server_id);
    return rec().security_store_result;
}

constexpr lwm2m_connection_stand_in kRecorder{connect, start, stop, security_store};

struct Install {
    Install() { lwm2m_connection_stand_in_hook = &kRecorder; }
} g_install;

}  // namespace
