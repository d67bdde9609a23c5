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
// A response for a caller other than the diagnostic task (the response heap
// is the task's only): from the general heap, committed and sent as any
// other. Null for length 0 or above DIAGPKT_MAX_RSP, or without memory.
void *rsp_alloc_general(uint8_t code, uint32_t length);

// ---- tables of user modules (diagpkt_module.cpp) ----------------------------
// Binds the module service numbers and the module-stop hook; forgets every
// module table (a service started afresh).
void module_tables_init();
void module_tables_clear(bool general_heap_gone);
// A request the local tables did not take, offered to the modules' tables.
enum class ModuleDispatch {
    kNotCovered,   // no module table covers it
    kSent,         // in the module's buffer, its callback requested
    kNoHandler,    // covered by an entry without handler: error 19
    kTooLong,      // larger than the module's buffer: error 21
};
ModuleDispatch module_tables_dispatch(const uint8_t *request, uint16_t length, uint16_t table_cmd,
                                      uint16_t subsys, uint16_t code);
// The table of the request being dispatched may delay its responses.
bool current_delayed_table();
void set_current_delayed_id(uint16_t id);

}  // namespace diag_internal
