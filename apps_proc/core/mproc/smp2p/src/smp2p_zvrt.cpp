// SMP2P's platform side: start-up, interrupts, waiting, the event log and
// the small list.
#include "smp2p_internal.h"

#include <atomic>
#include <new>

#include "devcfg.h"
#include "err.h"
#include "intc.h"
#include "ipcint.h"
#include "memheap.h"
#include "sim_cpu.h"
#include "timetick.h"
#include "zvrt_guard.h"

namespace smp2p {

// Holds the component's one shared state and ties it to the platform. An interrupt only queues
// deferred work, which runs the table handling for its host, and that in turn signals contexts. A
// signal marks the context's event and raises a bit, while a wait sleeps on one signal for all its
// contexts and takes one event. The start-up call must come before the others, as it resets the
// state, prepares locks and lists, and only then turns interrupts on.
state g;

namespace {

constexpr const char *kFile = "smp2p_zvrt.c";

struct wiring {
    uint32_t ipc_target, ipc_interrupt, vector;
};
// A row of kNone gives a host no vector to register and makes send_interrupt return without
// ringing.
constexpr wiring kWiring[SMP2P_MAX_HOSTS] = {
    {0, kNone, kNone}, {2, 2, 59},         {6, 2, 190},       {0, kNone, kNone},
    {9, 2, 175},       {0, kNone, kNone}, {0, kNone, kNone},
};

// The context argument is the host number itself cast to a pointer, not an address. The work is
// deferred because handling it takes the host's mutex.
void isr(void *ctx) {
    const uint32_t host = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    dsr_enqueue(g.hosts[host].dsr, ctx);
}

void deferred(dsr_obj *, void *, void *payload) {
    handle_interrupt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload)));
}

void setup_interrupts() {
    dal_prop_handle props{};
    dal_prop_value enabled{};
    if (dal_sys_get_property_handle_str("/core/mproc/smp2p", &props) != 0 ||
        dal_sys_get_property_value(&props, "smp2p_intr_enabled", 0, &enabled) != 0 ||
        enabled.val.bytes == nullptr)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    if (dal_device_attach(DAL_DEVICE_ID_IPC_INT, &g.ipc) != DAL_SUCCESS ||
        dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    for (uint32_t host = 0; host < SMP2P_MAX_HOSTS; ++host) {
        host_state &h = g.hosts[host];
        // A host past the end of the property's byte list is left unwired.
        h.wired = host < enabled.length && enabled.val.bytes[host] != 0;
        h.ipc_target = kWiring[host].ipc_target;
        h.ipc_interrupt = kWiring[host].ipc_interrupt;
        h.vector = kWiring[host].vector;
        if (!h.wired || h.vector == kNone) continue;
        // The deferred object must exist before the handler is registered, since the handler
        // queues it.
        if (dsr_create(&h.dsr, deferred, nullptr, 2, DSR_KIND_ISR) != 1)
            ERR_FATAL_IN(kFile, host, 0, 0);
        if (intc_register_isr(g.intc, h.vector, isr, reinterpret_cast<void *>(uintptr_t{host}),
                              INTC_FLAGS(0, INTC_TRIGGER_RISING)) != DAL_SUCCESS)
            ERR_FATAL_IN(kFile, host, h.vector, 0);
    }
}

}  // namespace

void reset() {
    // Handles are detached before the state is rebuilt, because the rebuild sets them to null. On
    // a first call they are null already and are skipped.
    for (dal_device_handle *d : {&g.timer, &g.ipc, &g.intc})
        if (*d != nullptr) dal_device_detach(*d);
    g.~state();
    // Every field returns to zero, which makes each host kClosed and g.up false.
    new (&g) state{};
}

// The processor's data memory barrier: it also orders the shared memory.
void barrier() { sim_cpu_barrier(SIM_BARRIER_DMB); }

void send_interrupt(uint32_t host) {
    const host_state &h = g.hosts[host];
    if (!h.wired || h.ipc_interrupt == kNone) return;
    ipcint_trigger(g.ipc, h.ipc_target, h.ipc_interrupt);
}

// The mark and the bit go together under the lock: a waiter handed the lock
// takes both, and never finds a bit raised after it took the mark.
void signal(smp2p_context *ctx) {
    zvrt::MutexGuard lock(&ctx->wait.mutex);
    // A flag and not a count: two signals before a wait give one event.
    ctx->wait.event_pending = 1;
    // The target is the context's own signal, or that of the first context in the list while
    // smp2p_wait_multiple sleeps.
    zvrt_signal_set(ctx->wait.raise, kSignalBit);
}

}  // namespace smp2p

using namespace smp2p;

extern "C" {

void smp2p_init(void) {
    reset();
    for (host_state &h : g.hosts) {
        zvrt_mutex_init(&h.mutex);
        smp2p_list_init(&h.out_open);
        smp2p_list_init(&h.out_pending);
        smp2p_list_init(&h.in_open);
        smp2p_list_init(&h.in_pending);
    }
    dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.timer);
    zvrt_mutex_init(&g.log_mutex);
    // Comes after the mutexes and lists, since a ring may reach handle_interrupt as soon as a
    // handler is registered.
    setup_interrupts();
    g.up = true;
}

// Has no way to return an error, so a failed wait, such as one on a null context, is fatal.
void smp2p_wait(smp2p_context *context) {
    uint32_t index = 0;
    const int32_t rc = smp2p_wait_multiple(&context, 1, &index);
    if (rc != SMP2P_OK) ERR_FATAL_IN(kFile, static_cast<uint32_t>(rc), 0, 0);
}

// Marks every context as waited on, sleeps only if none has an event, then hands back the lowest
// index with an event and consumes that event alone.
int32_t smp2p_wait_multiple(smp2p_context **contexts, uint32_t count, uint32_t *index) {
    if (contexts == nullptr || index == nullptr || count == 0) return SMP2P_EINVAL;
    for (uint32_t i = 0; i < count; ++i)
        if (contexts[i] == nullptr) return SMP2P_EINVAL;
    smp2p_context *first = contexts[0];
    bool pending = false;
    for (uint32_t i = 0; i < count; ++i) {
        smp2p_wait_block &w = contexts[i]->wait;
        zvrt_mutex_lock(&w.mutex);
        // A context allows one waiter at a time, so a second wait on it, or the same context
        // listed twice, is fatal.
        const bool twice = w.waiting != 0;
        w.waiting = 1;
        pending = pending || w.event_pending != 0;
        zvrt_mutex_unlock(&w.mutex);
        if (twice) ERR_FATAL_IN(kFile, i, 0, 0);
    }
    if (!pending) {
        // Every context raises the first one's signal while this waits; a
        // change that came in while they were being pointed is caught by the
        // second look at the pending flags.
        for (uint32_t i = 0; i < count; ++i) {
            smp2p_wait_block &w = contexts[i]->wait;
            zvrt_mutex_lock(&w.mutex);
            w.raise = &first->wait.signal;
            pending = pending || w.event_pending != 0;
            zvrt_mutex_unlock(&w.mutex);
        }
        if (!pending) zvrt_signal_wait(&first->wait.signal, kSignalBit, ZVRT_SIGNAL_ATTR_WAIT_ANY);
    }
    int32_t winner = -1;
    for (uint32_t i = 0; i < count; ++i) {
        smp2p_wait_block &w = contexts[i]->wait;
        zvrt_mutex_lock(&w.mutex);
        w.waiting = 0;
        w.raise = &w.signal;
        // With events on contexts 1 and 2, index 1 is returned and context 2 keeps its event.
        if (w.event_pending && winner < 0) {
            winner = static_cast<int32_t>(i);
            w.event_pending = 0;
        }
        zvrt_mutex_unlock(&w.mutex);
    }
    // signal sets the event along with the bit, so waking up with no event on any context is
    // treated as fatal.
    if (winner < 0) ERR_FATAL_IN(kFile, count, 0, 0);
    // The first signal may have been raised for another context, and the winner's own may date
    // from before the redirection, so both are cleared. An event that came in since the scan can
    // lose its bit here; the loop below raises it again.
    zvrt_signal_clear(&first->wait.signal, kSignalBit);
    zvrt_signal_clear(&contexts[winner]->wait.signal, kSignalBit);
    // Others that were signalled keep their news for the next wait.
    for (uint32_t i = 0; i < count; ++i) {
        smp2p_wait_block &w = contexts[i]->wait;
        zvrt::MutexGuard lock(&w.mutex);
        if (w.event_pending) zvrt_signal_set(&w.signal, kSignalBit);
    }
    *index = static_cast<uint32_t>(winner);
    return SMP2P_OK;
}

void smp2p_log_event(uint32_t event, uint32_t host, uint32_t data1, uint32_t data2, uint32_t flags) {
    uint64_t now = 0;
    // Without a working timer the record is still kept, with time 0.
    if (g.timer == nullptr || timetick_get_count64(g.timer, &now) != DAL_SUCCESS) now = 0;
    // Failed reads pass host 0xFFFF, which is outside the table: the state is logged as 0xFF and
    // the host is cut to 0xFF.
    const uint8_t st = host < SMP2P_MAX_HOSTS ? g.hosts[host].state : 0xFF;
    // The log mutex is used only once start-up has finished, or not at all if the caller asked for
    // no locking.
    const bool lock = (flags & SMP2P_FLAG_NO_LOCK) == 0 && g.up;
    if (lock) zvrt_mutex_lock(&g.log_mutex);
    g.log[g.log_next] = log_record{static_cast<uint32_t>(now), static_cast<uint8_t>(host), st,
                                   static_cast<uint16_t>(event), data1, data2};
    // The index wraps from 15 to 0, so the newest record replaces the oldest.
    g.log_next = (g.log_next + 1) % kLogRecords;
    if (lock) zvrt_mutex_unlock(&g.log_mutex);
}

void smp2p_os_free(void *block) { sys_free(block); }

// ---- list -----------------------------------------------------------------

void smp2p_list_init(smp2p_list *list) { *list = smp2p_list{nullptr, nullptr, 0}; }

// The link is the first pointer-sized word of the element itself. An element must therefore begin
// with that field and can be on only one list at a time.
static void *&next_of(void *element) { return *static_cast<void **>(element); }

void smp2p_list_append(smp2p_list *list, void *element) {
    next_of(element) = nullptr;
    if (list->last != nullptr)
        next_of(list->last) = element;
    else
        list->first = element;
    list->last = element;
    ++list->count;
}

// Puts the element ahead of the first one that before accepts. With a strict less-than, a 5 going
// into 3, 5, 8 lands after the existing 5. If none accepts, it is appended.
void smp2p_list_insert(smp2p_list *list, void *element, int (*before)(void *, void *)) {
    void *prev = nullptr;
    for (void *e = list->first; e != nullptr; prev = e, e = next_of(e)) {
        if (!before(element, e)) continue;
        next_of(element) = e;
        if (prev != nullptr)
            next_of(prev) = element;
        else
            list->first = element;
        // The last pointer needs no change, since the element always goes in front of an existing
        // one.
        ++list->count;
        return;
    }
    smp2p_list_append(list, element);
}

// Searches from the start and returns -1, with the list unchanged, when the element is not on it.
int32_t smp2p_list_remove(smp2p_list *list, void *element) {
    void *prev = nullptr;
    for (void *e = list->first; e != nullptr; prev = e, e = next_of(e)) {
        if (e != element) continue;
        if (prev != nullptr)
            next_of(prev) = next_of(e);
        else
            list->first = next_of(e);
        if (list->last == e) list->last = prev;
        // The link is cleared, so a loop that removes elements must fetch the next one first or
        // stop.
        next_of(e) = nullptr;
        --list->count;
        return 0;
    }
    return -1;
}

void *smp2p_list_first(const smp2p_list *list) { return list->first; }
void *smp2p_list_next(const void *element) { return *static_cast<void *const *>(element); }
uint32_t smp2p_list_count(const smp2p_list *list) { return list->count; }

void smp2p_list_move(smp2p_list *from, smp2p_list *to) {
    // An empty source must stop here, or the destination's last pointer would become null while it
    // still had elements.
    if (from->first == nullptr) return;
    if (to->last != nullptr)
        next_of(to->last) = from->first;
    else
        to->first = from->first;
    to->last = from->last;
    to->count += from->count;
    // The elements now belong to the destination alone: moving 2 onto 3 leaves counts of 0 and 5.
    smp2p_list_init(from);
}

}  // extern "C"
