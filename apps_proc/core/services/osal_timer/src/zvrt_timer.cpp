// OS timers over kernel application timers.
//
// The kernel hands an expiry routine only a 32-bit word, which cannot carry
// a host pointer, so every live timer gets a serial number and the routine
// finds its timer by that number. The same registry tells a live timer from
// any other block in zvrt_timer_delete, and lets an expiry or a deferred
// call that races a delete find nothing instead of freed memory.
#include "zvrt_timer.h"

#include <cstring>

#include "dsr.h"
#include "err.h"
#include "memheap.h"
#include "osal_timer_internal.h"
#include "zvrt_guard.h"

struct zvrt_timer_obj {
    TX_TIMER ktimer;         // name "zvrt_timer"
    uint64_t duration;       // kernel ticks
    uint64_t reload;
    uint32_t type;
    uint32_t notify_kind;
    void *notify_target;
    uintptr_t notify_value;
    dsr_obj *dsr;            // function notification only
    uint32_t serial;
    zvrt_timer_obj *next;    // registry link
};

namespace osal_timer {

osal_timer_state g_ot;

namespace {

// The call sites the crash tools know.
constexpr char kFile[] = "zvrt_timer";
constexpr uint16_t kLineNoTimerForRoutine = 122;
constexpr uint16_t kLineNoSerial = 139;
constexpr uint16_t kLineBadNotifyKind = 158;

constexpr char kKernelTimerName[] = "zvrt_timer";
constexpr uint32_t kDsrPriority = 2;

// Registry walks are short and run with interrupts masked, so that the
// kernel's timer thread, workers and callers see one consistent list.
using zvrt::IntLock;

zvrt_timer_obj *find_serial(uint32_t serial) {
    for (zvrt_timer_obj *t = g_ot.live; t; t = t->next)
        if (t->serial == serial) return t;
    return nullptr;
}

bool is_live(const zvrt_timer_obj *timer) {
    for (zvrt_timer_obj *t = g_ot.live; t; t = t->next)
        if (t == timer) return true;
    return false;
}

// Called with the registry locked.
uint32_t new_serial() {
    for (;;) {
        uint32_t s = ++g_ot.next_serial;
        if (s != 0 && !find_serial(s)) return s;
    }
}

void unlink(zvrt_timer_obj *timer) {
    for (zvrt_timer_obj **pp = &g_ot.live; *pp; pp = &(*pp)->next) {
        if (*pp == timer) {
            *pp = timer->next;
            return;
        }
    }
}

uint64_t counts_to_ticks(xo_ticks counts) {
    const uint32_t low = static_cast<uint32_t>(counts);
    return low / ZVRT_XO_PER_TICK + (low % ZVRT_XO_PER_TICK >= ZVRT_XO_PER_TICK / 2 ? 1 : 0);
}

// The deferred routine's worker: the function notification runs here,
// never in the kernel's timer thread.
void dsr_call(dsr_obj *, void *ctx, void *) {
    if (ctx == nullptr) ERR_FATAL_AT(kFile, kLineNoTimerForRoutine, 0, 0, 0);
    zvrt_timer_cb fn = nullptr;
    void *arg = nullptr;
    {
        IntLock lock;
        auto *t = static_cast<zvrt_timer_obj *>(ctx);
        if (!is_live(t)) return;  // deleted after the expiry was queued
        fn = reinterpret_cast<zvrt_timer_cb>(t->notify_target);
        arg = reinterpret_cast<void *>(t->notify_value);
    }
    fn(arg);
}

// Runs in the kernel's timer thread.
void expire(uint32_t serial) {
    if (serial == 0) ERR_FATAL_AT(kFile, kLineNoSerial, 0, 0, 0);
    uint32_t bad_kind = 0;
    {
        IntLock lock;
        zvrt_timer_obj *t = find_serial(serial);
        if (t == nullptr) return;  // deleted while its expiry waited
        switch (t->notify_kind) {
        case ZVRT_TIMER_NOTIFY_CALLBACK: dsr_enqueue(t->dsr, nullptr); return;
        case ZVRT_TIMER_NOTIFY_SIGNAL:
            zvrt_signal_set(static_cast<zvrt_signal *>(t->notify_target),
                            static_cast<uint32_t>(t->notify_value));
            return;
        default: bad_kind = t->notify_kind; break;
        }
    }
    ERR_FATAL_AT(kFile, kLineBadNotifyKind, serial, bad_kind, 0);
}

zvrt_result kernel(uint32_t rc) { return rc == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL; }

}  // namespace
}  // namespace osal_timer

using namespace osal_timer;

extern "C" {

// ---- attributes ----------------------------------------------------------------

zvrt_result zvrt_timer_attr_init(zvrt_timer_attr *attr) {
    if (!attr) return ZVRT_EINVALID;
    std::memset(attr, 0, sizeof *attr);
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_set_duration(zvrt_timer_attr *attr, xo_ticks counts) {
    if (!attr) return ZVRT_EINVALID;
    attr->duration = counts_to_ticks(counts);
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_set_expiry(zvrt_timer_attr *attr, xo_ticks counts) {
    if (!attr) return ZVRT_EINVALID;
    attr->reload = counts_to_ticks(counts);
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_set_type(zvrt_timer_attr *attr, uint32_t type) {
    if (!attr) return ZVRT_EINVALID;
    attr->type = type;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_set_callback(zvrt_timer_attr *attr, zvrt_timer_cb function,
                                         void *argument) {
    if (!attr) return ZVRT_EINVALID;
    attr->notify_kind = ZVRT_TIMER_NOTIFY_CALLBACK;
    attr->notify_target = reinterpret_cast<void *>(function);
    attr->notify_value = reinterpret_cast<uintptr_t>(argument);
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_set_signal(zvrt_timer_attr *attr, zvrt_signal *signal, uint32_t mask) {
    if (!attr) return ZVRT_EINVALID;
    attr->notify_kind = ZVRT_TIMER_NOTIFY_SIGNAL;
    attr->notify_target = signal;
    attr->notify_value = mask;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_get_duration(const zvrt_timer_attr *attr, xo_ticks *counts_out) {
    if (!attr || !counts_out) return ZVRT_EINVALID;
    *counts_out = attr->duration * ZVRT_XO_PER_TICK;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_get_expiry(const zvrt_timer_attr *attr, xo_ticks *counts_out) {
    if (!attr || !counts_out) return ZVRT_EINVALID;
    *counts_out = attr->reload * ZVRT_XO_PER_TICK;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_get_remaining(const zvrt_timer_attr *attr, xo_ticks *counts_out) {
    if (!attr || !counts_out) return ZVRT_EINVALID;
    *counts_out = attr->remaining * ZVRT_XO_PER_TICK;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_attr_get_type(const zvrt_timer_attr *attr, uint32_t *type_out) {
    if (!attr || !type_out) return ZVRT_EINVALID;
    *type_out = attr->type;
    return ZVRT_EOK;
}

// ---- timers --------------------------------------------------------------------

zvrt_result zvrt_timer_create(zvrt_timer *out_timer, const zvrt_timer_attr *attr) {
    if (!out_timer || !attr) return ZVRT_EINVALID;
    if ((attr->type & ZVRT_TIMER_ONESHOT) && attr->reload != 0) return ZVRT_EINVALID;
    // A timer whose expiry could not be delivered would stop the system when
    // it fires; refuse it here instead.
    if ((attr->notify_kind != ZVRT_TIMER_NOTIFY_CALLBACK &&
         attr->notify_kind != ZVRT_TIMER_NOTIFY_SIGNAL) ||
        attr->notify_target == nullptr)
        return ZVRT_EINVALID;
    auto *t = static_cast<zvrt_timer_obj *>(sys_malloc(sizeof(zvrt_timer_obj)));
    if (!t) return ZVRT_ENOMEM;
    std::memset(t, 0, sizeof *t);
    t->duration = attr->duration;
    t->reload = attr->reload;
    t->type = attr->type;
    t->notify_kind = attr->notify_kind;
    t->notify_target = attr->notify_target;
    t->notify_value = attr->notify_value;
    if (t->notify_kind == ZVRT_TIMER_NOTIFY_CALLBACK &&
        dsr_create(&t->dsr, dsr_call, t, kDsrPriority, DSR_KIND_ISR) != 1) {
        sys_free(t);
        return ZVRT_EKERNEL;
    }
    {
        IntLock lock;
        t->serial = new_serial();
        t->next = g_ot.live;
        g_ot.live = t;
    }
    // Durations are whole ticks below 2^32 (they come from the low word).
    const uint32_t rc = tx_timer_create(
        &t->ktimer, kKernelTimerName, expire, t->serial, static_cast<uint32_t>(t->duration),
        static_cast<uint32_t>(t->reload),
        (t->type & ZVRT_TIMER_NO_AUTO_START) ? TX_NO_ACTIVATE : TX_AUTO_ACTIVATE);
    if (rc != TX_SUCCESS) {
        {
            IntLock lock;
            unlink(t);
        }
        if (t->dsr) dsr_destroy(t->dsr);
        sys_free(t);
        return ZVRT_EKERNEL;
    }
    *out_timer = t;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_start(zvrt_timer timer) {
    if (!timer) return ZVRT_EINVALID;
    return kernel(tx_timer_activate(&timer->ktimer));
}

zvrt_result zvrt_timer_stop(zvrt_timer timer) {
    if (!timer) return ZVRT_EINVALID;
    return kernel(tx_timer_deactivate(&timer->ktimer));
}

zvrt_result zvrt_timer_restart(zvrt_timer timer, xo_ticks counts) {
    if (!timer) return ZVRT_EINVALID;
    const uint64_t ticks = counts_to_ticks(counts);
    if (tx_timer_deactivate(&timer->ktimer) != TX_SUCCESS ||
        tx_timer_change(&timer->ktimer, static_cast<uint32_t>(ticks), 0) != TX_SUCCESS ||
        tx_timer_activate(&timer->ktimer) != TX_SUCCESS)
        return ZVRT_EKERNEL;
    timer->duration = ticks;
    timer->reload = 0;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_get_attr(zvrt_timer timer, zvrt_timer_attr *attr_out) {
    if (!timer || !attr_out) return ZVRT_EINVALID;
    uint32_t remaining = 0;
    if (tx_timer_info_get(&timer->ktimer, nullptr, nullptr, &remaining, nullptr) != TX_SUCCESS)
        return ZVRT_EKERNEL;
    attr_out->duration = timer->duration;
    attr_out->reload = timer->reload;
    attr_out->remaining = remaining;
    attr_out->type = timer->type;
    attr_out->notify_kind = timer->notify_kind;
    attr_out->notify_target = timer->notify_target;
    attr_out->notify_value = timer->notify_value;
    return ZVRT_EOK;
}

zvrt_result zvrt_timer_delete(zvrt_timer timer) {
    if (!timer) return ZVRT_EINVALID;
    {
        IntLock lock;
        if (!is_live(timer) || timer->ktimer.id != TX_TIMER_ID) return ZVRT_EINVALID;
        unlink(timer);
    }
    const uint32_t rc = tx_timer_delete(&timer->ktimer);
    if (timer->dsr) dsr_destroy(timer->dsr);
    sys_free(timer);
    return kernel(rc);
}

void zvrt_timer_testing_forget_all(void) { osal_timer::g_ot = osal_timer::osal_timer_state{}; }

}  // extern "C"
