// The daemon's state as tests see it.
#include "atfwd_testing.h"

#include "atfwd_internal.h"

// Lets tests read the daemon's shared state through plain C calls and start it afresh, clearing
// the AT handler's tables, which are kept apart, in the same step.
extern "C" void at_handler_testing_reset(void);

extern "C" {

void atfwd_testing_reset(void) {
    atfwd::g = atfwd::State{};
    at_handler_testing_reset();
}

int atfwd_testing_last_ind_error(void) { return atfwd::g.last_ind_error; }
int atfwd_testing_extended(void) { return atfwd::g.extended_params ? 1 : 0; }
unsigned atfwd_testing_timeout_s(void) { return atfwd::g.timeout_s; }
unsigned atfwd_testing_names(void) { return atfwd::g.names_count; }

}  // extern "C"
