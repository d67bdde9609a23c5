// rpm_events: the completion events of the power-processor client: recycled signal
// objects, since waits come and go with every synchronous vote.
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "rpm_internal.h"
#include "zvrt_guard.h"

namespace rpm {

namespace {

// Lends out signal objects for waits that come and go. make takes an event from a free list or
// allocates one, set and wait meet on its one signal bit, and release puts it back for the next
// waiter. make and release change the shared list head under the interrupt lock; allocation
// happens outside it.
constexpr uint32_t kDone = 0x2;

struct Event {
    zvrt_signal signal;
    Event *next;
};
static_assert(sizeof(Event) <= 72 || sizeof(void *) == 8, "an event object is small");

Event *g_free;

void *make() {
    Event *e = nullptr;
    {
        zvrt::IntLock lock;
        e = g_free;
        if (e != nullptr) g_free = e->next;
    }
    if (e == nullptr) {
        e = static_cast<Event *>(sys_calloc(1, sizeof(Event)));
        if (e == nullptr || zvrt_signal_init_default(&e->signal) != 0) ERR_FATAL(0, 0, 0);
    }
    // A recycled event may still carry the bit from a set nobody waited for, which would end the
    // next wait at once.
    zvrt_signal_clear(&e->signal, kDone);
    return e;
}

void release(void *p) {
    auto *e = static_cast<Event *>(p);
    zvrt::IntLock lock;
    e->next = g_free;
    g_free = e;
}

void set(void *p) { zvrt_signal_set(&static_cast<Event *>(p)->signal, kDone); }

void wait(void *p) {
    auto *e = static_cast<Event *>(p);
    zvrt_signal_wait(&e->signal, kDone, 0);
    zvrt_signal_clear(&e->signal, kDone);
}

}  // namespace

const EventOps kEventOps = {make, release, set, wait};

void events_forget() { g_free = nullptr; }

}  // namespace rpm
