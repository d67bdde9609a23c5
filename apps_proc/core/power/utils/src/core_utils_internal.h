// State shared by the core utilities.
#pragma once

#include "core_mutex.h"
#include "msg.h"
#include "zvrt.h"

// The subsystem id of the utilities' F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace core_utils {

struct State {
    // Off at start; switched only while nothing else runs.
    bool lockless;
    // The shared kind-1 object, handed to every caller that asks for it.
    CoreMutex stub;
    // Shared by every object queue: worker bookkeeping, and the run lock
    // that lets one handler run at a time. Made with the first queue.
    bool queue_locks_ready;
    zvrt_mutex queue_list_lock;
    zvrt_mutex queue_run_lock;
};

State &state();

}  // namespace core_utils
