// What tests see of the client application's stand-in: what the engine
// asked of it, and the answers it gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lwm2m_client.h"

namespace lwm2m_client_pending_test {

struct DataCall {
    int kind;
    int short_server_id;
    int flag;
    bool operator==(const DataCall &) const = default;
};

struct Record {
    std::vector<DataCall> started;
    std::vector<DataCall> stopped;
    int start_result = 0;                                   // answered by lwm2m_datacall_start
    std::vector<uint16_t> connected;                        // short ids given to lwm2m_connect_server
    bool connect_fails = false;
    // Runs in place of the plain answer when set: the connection (null
    // for none), for tests that give the server a real CoAP session.
    std::function<void *(lwm2m_server_t *, lwm2m_context_t *)> connect;
    std::vector<uint16_t> regstatus_updates;                // lwm2m_carrier_update_regstatus
    std::vector<std::pair<uint16_t, uint16_t>> removed_instances;   // lwm2m_remove_object_instance
    uint32_t releases = 0;                                  // lwm2m_client_release_start calls
    uint32_t signals = 0;                                   // bits raised through lwm2m_client_signal
    std::function<void(uint32_t)> on_signal;                // called with the bits as they are raised
    std::vector<uint16_t> security_stores;                  // lwm2m_ssl_security_store
    int security_store_result = 0;
    int purges = 0;                                         // lwm2m_purge_persistence
    int sms_report_result = 0;
    int context_forgotten = 0;
    std::function<void(void *)> on_profile_action;          // runs in place of the action, which is then freed
};

// The record, cleared with reset() together with the client record, whose
// settings go back to their defaults.
Record &record();
void reset();
// The client's "initialised" flag as its first initialisation leaves it.
void set_initialised(bool on);
// The client's object set of the current life (LWM2M_CLIENT_OBJECT_COUNT
// entries), for tests that make and drop a set.
lwm2m_object_t **objects();

}  // namespace lwm2m_client_pending_test
