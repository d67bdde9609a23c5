// The UART's interrupts: the controller's line through the interrupt
// controller, the receive pin's through the GPIO interrupts, each with its
// deferred handler on an interrupt worker.
#include "uart_tal.h"

#include <initializer_list>

#include "dsr.h"
#include "gpioint.h"
#include "intc.h"
#include "tal_props.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace {

// Connects a UART's interrupt sources to handlers and moves the longer work to a worker. A
// registered source calls the trampoline, which runs the handler; the handler signals, which marks
// the entry pending and queues its dsr, and the worker then runs the deferred handler. Pending,
// running and the disable count together decide whether a worker may start, and so they are tested
// and changed as one step under the interrupt lock. Callers name an entry by its irq and gpio
// pair, which is looked up again on each call.
constexpr int kEntries = 2;
constexpr uint8_t kDsrPriority = 2;

struct entry {
    tal_interrupt_ctx *owner;
    uint32_t irq, gpio;
    tal_isr handler, deferred;
    void *ctx;
    dsr_obj *dsr;
    uint32_t saved;              // interrupt posture while the entry lock is held
    uint32_t state;              // TAL_INTERRUPT_PENDING | TAL_INTERRUPT_RUNNING
    // Nesting count of disables; while it is nonzero no worker starts the deferred handler.
    uint32_t disabled;
    uint8_t in_handler;
    // Set while the source is hooked. The irq and gpio stay in place after it drops to 0, so the
    // entry can still be found.
    uint8_t registered;
};

// A pair of zeros matches nothing, which keeps an empty slot from being taken for a real
// interrupt.
bool matches(const entry &e, const tal_interrupt_id &id) {
    return e.irq == id.irq && e.gpio == id.gpio && (id.irq != 0 || id.gpio != 0);
}

uint32_t intc_trigger(uint32_t t) {
    switch (t) {
    case TAL_TRIGGER_HIGH: return INTC_TRIGGER_HIGH;
    case TAL_TRIGGER_LOW: return INTC_TRIGGER_LOW;
    case TAL_TRIGGER_RISING: return INTC_TRIGGER_RISING;
    case TAL_TRIGGER_FALLING: return INTC_TRIGGER_FALLING;
    default: return 1;
    }
}

// The value is compared and passed on unconverted, so the TAL triggers must have the same numbers
// as the GPIOINT ones. Anything unrecognized becomes high level.
uint32_t gpio_trigger(uint32_t t) {
    return t == GPIOINT_TRIGGER_LOW || t == GPIOINT_TRIGGER_RISING || t == GPIOINT_TRIGGER_FALLING
               ? t
               : GPIOINT_TRIGGER_HIGH;
}

void trampoline(void *ctx) {
    auto *e = static_cast<entry *>(ctx);
    e->in_handler = 1;
    if (e->handler != nullptr) e->handler(e->ctx);
    e->in_handler = 0;
}

// The interrupt worker: runs the deferred handler while signals keep
// coming, unless the interrupt is held, when the signal waits for the
// enable. Several workers may be given the entry; only one runs its handler
// at a time, and a signal that comes meanwhile is taken by that one.
void deferred_routine(dsr_obj *, void *ctx, void *) {
    auto *e = static_cast<entry *>(ctx);
    for (;;) {
        {
            zvrt::IntLock lock;
            // A second worker that finds the entry running leaves without clearing pending. The
            // first worker sees that bit when it comes round again, so the signal is not lost.
            if ((e->state & TAL_INTERRUPT_PENDING) == 0 || (e->state & TAL_INTERRUPT_RUNNING) != 0)
                return;
            if (e->disabled != 0) return;   // pending stays: the last enable runs it
            e->state = (e->state & ~TAL_INTERRUPT_PENDING) | TAL_INTERRUPT_RUNNING;
        }
        if (e->deferred != nullptr) e->deferred(e->ctx);
        // This lock lasts to the end of the loop body and is released before the next round takes
        // its own.
        zvrt::IntLock lock;
        e->state &= ~TAL_INTERRUPT_RUNNING;
    }
}

// The state changes on another thread: read it as the memory holds it.
uint32_t state_of(const entry &e) { return __atomic_load_n(&e.state, __ATOMIC_ACQUIRE); }

// Sleeps between looks, so it belongs on a thread and not in an interrupt handler.
void wait_not_running(const entry &e) {
    while (state_of(e) & TAL_INTERRUPT_RUNNING) uart_os_sleep(1);
}

}  // namespace

struct tal_interrupt_ctx {
    dal_device_handle intc;
    dal_device_handle gpioint;
    uint32_t sel_base, sel_val;
    entry entries[kEntries];
};

namespace {

// Hooked entries win; an unhooked one with the same pair is the fallback, so a source that was
// deregistered gets its old slot back when it is registered again.
entry *find(tal_interrupt_handle h, const tal_interrupt_id *id) {
    if (h == nullptr || id == nullptr) return nullptr;
    for (entry &e : h->entries)
        if (e.registered && matches(e, *id)) return &e;
    for (entry &e : h->entries)
        if (matches(e, *id)) return &e;
    return nullptr;
}

// The entry counts as unhooked even when the controller reports failure; a second call then does
// nothing and returns true.
bool unhook(tal_interrupt_handle h, entry &e) {
    if (!e.registered) return true;
    const dal_result r = e.irq != 0 ? intc_unregister_isr(h->intc, e.irq)
                                    : gpioint_deregister_isr(h->gpioint, e.gpio, trampoline);
    e.registered = 0;
    return r == DAL_SUCCESS;
}

}  // namespace

extern "C" {

void tal_interrupt_close(tal_interrupt_handle h) {
    if (h == nullptr) return;
    for (entry &e : h->entries) {
        // The source is unhooked before its dsr is destroyed, because the handler it calls may
        // queue that dsr.
        unhook(h, e);
        if (e.dsr != nullptr) dsr_destroy(e.dsr);
    }
    for (dal_device_handle d : {h->intc, h->gpioint}) {
        if (d == nullptr) continue;
        dal_device_close(d);
        dal_device_detach(d);
    }
    uart_os_free(h);
}

int32_t tal_interrupt_open(dal_device_id device, tal_interrupt_handle *out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto *h = static_cast<tal_interrupt_ctx *>(uart_os_malloc(sizeof(tal_interrupt_ctx)));
    if (h == nullptr) return -1;
    *h = tal_interrupt_ctx{};
    bool ok = dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &h->intc) == DAL_SUCCESS &&
              dal_device_attach(DAL_DEVICE_ID_GPIOINT, &h->gpioint) == DAL_SUCCESS;
    if (!ok) {
        h->intc = h->gpioint = nullptr;   // not attached: nothing to undo
    } else {
        dal_device_open(h->intc, 0);
        dal_device_open(h->gpioint, 0);
    }
    for (entry &e : h->entries) {
        e.owner = h;
        // After a failure the remaining entries create nothing and keep a null dsr, which closing
        // skips.
        ok = ok && dsr_create(&e.dsr, deferred_routine, &e, kDsrPriority, DSR_KIND_ISR) == 1;
    }
    h->sel_base = tal::number(device, "UartIntSelBase");
    h->sel_val = tal::number(device, "UartIntSelVal");
    // The interrupt selection comes as a pair or not at all.
    if (!ok || (h->sel_base == 0) != (h->sel_val == 0)) {
        tal_interrupt_close(h);
        return -1;
    }
    *out = h;
    return 0;
}

int32_t tal_interrupt_register(tal_interrupt_handle h, const tal_interrupt_id *id, uint32_t trigger,
                               tal_isr handler, tal_isr deferred, void *ctx) {
    // Exactly one of the two must be nonzero: irq 5 with gpio 0 passes, while 0 with 0 and 5 with
    // 7 are refused.
    if (h == nullptr || id == nullptr || (id->irq != 0) == (id->gpio != 0)) return -1;
    entry *e = find(h, id);
    if (e == nullptr) {
        for (entry &f : h->entries) {
            if (!f.registered) {
                e = &f;
                break;
            }
        }
    }
    if (e == nullptr || e->registered) return -1;
    {
        // The entry is filled in before the source is hooked, since the interrupt may arrive as
        // soon as it is and the trampoline reads these fields.
        zvrt::IntLock lock;
        e->irq = id->irq;
        e->gpio = id->gpio;
        e->handler = handler;
        e->deferred = deferred;
        e->ctx = ctx;
    }
    const dal_result r =
        id->irq != 0 ? intc_register_isr(h->intc, id->irq, trampoline, e, INTC_FLAGS(0, intc_trigger(trigger)))
                     : gpioint_register_isr(h->gpioint, id->gpio, gpio_trigger(trigger), trampoline, e);
    if (r != DAL_SUCCESS) return -1;
    e->registered = 1;
    return 0;
}

int32_t tal_interrupt_deregister(tal_interrupt_handle h, const tal_interrupt_id *id) {
    entry *e = find(h, id);
    if (e == nullptr || !e->registered) return -1;
    return unhook(h, *e) ? 0 : -1;
}

void tal_interrupt_signal(tal_interrupt_handle h, const tal_interrupt_id *id) {
    entry *e = find(h, id);
    if (e == nullptr) return;
    if (zvrt_in_interrupt_context()) {
        e->state |= TAL_INTERRUPT_PENDING;
    } else {
        zvrt::IntLock lock;
        e->state |= TAL_INTERRUPT_PENDING;
    }
    // Queued even while the interrupt is disabled; the worker then returns at once and leaves
    // pending set for the last enable.
    dsr_enqueue(e->dsr, nullptr);
}

uint32_t tal_interrupt_disable(tal_interrupt_handle h, const tal_interrupt_id *id) {
    entry *e = find(h, id);
    if (e == nullptr) return 0;
    {
        zvrt::IntLock lock;
        // Raised before the wait, so that no new run can begin once the current one has ended.
        // Called from the deferred handler, the wait would be for itself and would not end.
        ++e->disabled;
    }
    wait_not_running(*e);
    return state_of(*e);
}

void tal_interrupt_enable(tal_interrupt_handle h, const tal_interrupt_id *id) {
    entry *e = find(h, id);
    if (e == nullptr) return;
    bool last;
    {
        zvrt::IntLock lock;
        // An enable without a matching disable leaves the count at 0 instead of wrapping round.
        if (e->disabled != 0) --e->disabled;
        last = e->disabled == 0;
    }
    if (!last) return;
    wait_not_running(*e);
    // The worker that met the disable has already gone, so a signal kept from that time needs the
    // dsr queued afresh.
    if (state_of(*e) & TAL_INTERRUPT_PENDING) dsr_enqueue(e->dsr, nullptr);
}

void tal_interrupt_lock(tal_interrupt_handle h, const tal_interrupt_id *id) {
    entry *e = find(h, id);
    if (e == nullptr) return;
    // The posture is stored only once interrupts are locked, because the field is shared by all
    // users of the entry. Locking the same entry twice would overwrite the first posture, so this
    // lock does not nest.
    const uint32_t saved = zvrt_intlock_save();
    e->saved = saved;
}

void tal_interrupt_unlock(tal_interrupt_handle h, const tal_interrupt_id *id) {
    entry *e = find(h, id);
    if (e != nullptr) zvrt_intlock_restore(e->saved);
}

}  // extern "C"
