// Private interface between the dispatcher and the response packets.
#pragma once

#include <cstdint>

#include "diagpkt.h"

namespace diag_internal {

void rsp_state_init();
// The callback of the request being dispatched goes to the first response
// its handler allocates.
void diagpkt_pending_first_alloc(void *payload);
bool rsp_take_callback(void *payload, diagpkt_rsp_func_type cb, void *cb_data);
// The table of the request being dispatched may delay its responses.
bool current_delayed_table();
void set_current_delayed_id(uint16_t id);

}  // namespace diag_internal
