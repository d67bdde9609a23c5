// Every stand-in record of the engine back to its start.
#include "lwm2m_pktq.h"
#include "m2m_core_pending_testing.h"

namespace m2m_core_pending_test {

void reset_engine() {
    client_events().clear();
    app_objects().clear();
    // The last request's copy was on the heap of the chip a previous test made.
    lwm2m_last_dm_request = nullptr;
}

}  // namespace m2m_core_pending_test
