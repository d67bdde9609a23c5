// The power-processor client's records, shared by its files.
#pragma once

#include <stdint.h>

#include "rpm.h"
#include "rpm_bytes.h"

namespace rpm {

// Completion events, made only when somebody waits.
struct EventOps {
    void *(*make)();
    void (*destroy)(void *event);
    void (*set)(void *event);
    void (*wait)(void *event);
};
extern const EventOps kEventOps;
// Forgets the recycled events (a new chip's heap).
void events_forget();

}  // namespace rpm
