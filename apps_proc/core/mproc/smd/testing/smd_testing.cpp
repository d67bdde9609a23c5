/*
 * Gives tests a narrow view of SMD's internals: the queries read the global counters or look a
 * channel up by its id, and answer 0, -1 or false when there is nothing to read.
 */
#include "smd_testing.h"

#include "smd_internal.h"

namespace smd_test {

void reset() { smd::reset(); }
uint32_t wakes(uint32_t context) { return context < smd::kContexts ? smd::g.wakes[context] : 0; }
uint32_t routine_runs() { return smd::g.routine_runs; }

int32_t local_state(smd_port_id_type cid) {
    smd::channel *c = smd::channel_find(cid);
    // A channel can have a context and still no remote_byte; its state is not read then.
    return c != nullptr && c->port.remote_byte != nullptr ? int32_t(smd::get(&c->port, false, smd::kState)) : -1;
}

int32_t waiting_for_remote(smd_port_id_type cid) {
    smd::channel *c = smd::channel_find(cid);
    return c != nullptr ? c->port.wait_remote_close : -1;
}

uint32_t fifo_size(smd_port_id_type cid) {
    smd::channel *c = smd::channel_find(cid);
    return c != nullptr ? c->port.fifo_size : 0;
}

bool has_context(smd_port_id_type cid) { return smd::channel_find(cid) != nullptr; }

}  // namespace smd_test
