// Every stand-in record of the engine back to its start.
#include "m2m_core_pending_testing.h"

namespace m2m_core_pending_test {

void reset_engine() {
    client_events().clear();
    app_objects().clear();
}

}  // namespace m2m_core_pending_test
