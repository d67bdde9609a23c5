// The diagnostic service's OS abstraction over the OS layer and the timer
// service.
#include "diag_osal.h"

#include <cstdio>
#include <cstring>

#include "diag_internal.h"
#include "zvrt_guard.h"

namespace {

// Maps the service's sections, threads, signals and timers onto the zvrt and timer calls, and
// turns their results into OSAL codes. The table holds pointers to control blocks owned by the
// callers; through it osal_thread_self finds the block of the running thread. A thread takes a
// slot, gets its signal group and then starts in trampoline, while a thread that already runs is
// adopted instead. Timers signal such a group or call a function, and must be defined before they
// are set. The slots are accessed under an IntLock.
struct ThreadTable {
    osal_tcb_t *slots[OSAL_MAX_THREADS];
    char error[96];
};
ThreadTable g_threads;

// Search and claim happen under one lock, so two tasks cannot take the same slot. A block already
// in the table is not noticed and would take a second slot.
bool take_slot(osal_tcb_t *tcb) {
    zvrt::IntLock lock;
    for (osal_tcb_t *&s : g_threads.slots)
        if (s == nullptr) {
            s = tcb;
            return true;
        }
    return false;
}

// Does not stop at the first match, so a block entered twice leaves no stale pointer behind.
void free_slot(osal_tcb_t *tcb) {
    zvrt::IntLock lock;
    for (osal_tcb_t *&s : g_threads.slots)
        if (s == tcb) s = nullptr;
}

// The native thread receives one argument, so the block carries the real entry and its parameter.
// When the entry returns, the slot stays taken until osal_delete_thread.
void trampoline(void *arg) {
    auto *tcb = static_cast<osal_tcb_t *>(arg);
    tcb->entry(tcb->param);
}

}  // namespace

namespace diag_internal {
// Drops the pointers and leaves the control blocks themselves untouched.
void osal_forget_threads() {
    zvrt::IntLock lock;
    for (osal_tcb_t *&s : g_threads.slots) s = nullptr;
}
}  // namespace diag_internal

extern "C" {

int osal_init_crit_sect(osal_crit_sect_t *cs, const char *name) {
    if (cs == nullptr) return OSAL_NULL_PTR;
    *cs = osal_crit_sect_t{};   // made afresh: nobody holds a section being made
    // The pointer is kept, not the text, so the name must outlive the section.
    cs->name = name;
    return zvrt_mutex_init(&cs->mutex) == 0 ? OSAL_SUCCESS : OSAL_FAILURE;
}

int osal_delete_crit_sect(osal_crit_sect_t *cs) {
    if (cs == nullptr) return OSAL_NULL_PTR;
    zvrt_mutex_destroy(&cs->mutex);
    return OSAL_SUCCESS;
}

int osal_enter_crit_sect(osal_crit_sect_t *cs) {
    if (cs == nullptr) return OSAL_NULL_PTR;
    return zvrt_mutex_lock(&cs->mutex) == 0 ? OSAL_SUCCESS : OSAL_FAILURE;
}

int osal_exit_crit_sect(osal_crit_sect_t *cs) {
    if (cs == nullptr) return OSAL_NULL_PTR;
    return zvrt_mutex_unlock(&cs->mutex) == 0 ? OSAL_SUCCESS : OSAL_FAILURE;
}

// For callers that want no result code: a null section is skipped.
void diag_crit_enter(osal_crit_sect_t *cs) {
    if (cs != nullptr) osal_enter_crit_sect(cs);
}

void diag_crit_exit(osal_crit_sect_t *cs) {
    if (cs != nullptr) osal_exit_crit_sect(cs);
}

int osal_create_thread(osal_tcb_t *tcb, const osal_thread_attr_t *attr) {
    if (tcb == nullptr || attr == nullptr || attr->entry == nullptr) return OSAL_NULL_PTR;
    // The slot is claimed before the block is cleared, so at the thread limit the caller's block
    // stays as it was.
    if (!take_slot(tcb)) {
        std::snprintf(g_threads.error, sizeof g_threads.error,
                      " osal_create_thread() failed since we reached maximum thread count \n");
        return OSAL_FAILURE;
    }
    *tcb = osal_tcb_t{};
    tcb->entry = attr->entry;
    tcb->param = attr->param;
    tcb->used = 1;
    // From here on each failure must give the slot back, or the table would fill with threads that
    // never ran.
    if (zvrt_signal_init_default(&tcb->sigs) != 0) {
        free_slot(tcb);
        return OSAL_FAILURE;
    }
    zvrt_thread_attr a;
    zvrt_thread_attr_init(&a);
    zvrt_thread_attr_set_name(&a, attr->name);
    zvrt_thread_attr_set_priority(&a, attr->priority);
    // Asks for 8 bytes less than requested, so 4096 becomes 4088. A size of 8 or less is passed on
    // as it is, since the subtraction would leave nothing.
    zvrt_thread_attr_set_stack_size(&a, attr->stack_size > 8 ? attr->stack_size - 8 : attr->stack_size);
    // The started signal is set before the thread can run and wait for it.
    zvrt_signal_set(&tcb->sigs, OSAL_THREAD_STARTED_SIG);
    // The new thread may run before this call returns, so the entry, parameter and signals have to
    // be ready by now. On failure the signals and the slot are released again.
    if (zvrt_thread_create(&tcb->thread, &a, trampoline, tcb) != ZVRT_EOK) {
        zvrt_signal_destroy(&tcb->sigs);
        free_slot(tcb);
        tcb->used = 0;
        return OSAL_FAILURE;
    }
    return OSAL_SUCCESS;
}

// Ends the bookkeeping, not the native thread: afterwards osal_thread_self no longer finds this
// block.
int osal_delete_thread(osal_tcb_t *tcb) {
    if (tcb == nullptr) return OSAL_NULL_PTR;
    free_slot(tcb);
    tcb->used = 0;
    return OSAL_SUCCESS;
}

// Registers the calling thread, which is already running, so there is no entry to store and,
// unlike in osal_create_thread, no started signal is set.
int osal_adopt_thread(osal_tcb_t *tcb) {
    if (tcb == nullptr) return OSAL_NULL_PTR;
    if (!take_slot(tcb)) return OSAL_FAILURE;
    *tcb = osal_tcb_t{};   // the record of a task that starts afresh
    tcb->thread = zvrt_thread_get_id();
    tcb->used = 1;
    return zvrt_signal_init_default(&tcb->sigs) == 0 ? OSAL_SUCCESS : OSAL_FAILURE;
}

// Returns null for a thread that was neither created nor adopted here.
osal_tcb_t *osal_thread_self(void) {
    const zvrt_thread self = zvrt_thread_get_id();
    zvrt::IntLock lock;
    for (osal_tcb_t *s : g_threads.slots)
        if (s != nullptr && s->thread == self) return s;
    return nullptr;
}

uint32_t osal_thread_count(void) {
    zvrt::IntLock lock;
    uint32_t n = 0;
    for (osal_tcb_t *s : g_threads.slots) n += s != nullptr;
    return n;
}

// Points into the static table. The text is empty until a creation hits the thread limit, and
// later successes do not clear it.
const char *osal_last_error(void) { return g_threads.error; }

int osal_set_sigs(osal_tcb_t *tcb, uint32_t sigs) {
    if (tcb == nullptr) return OSAL_NULL_PTR;
    return zvrt_signal_set(&tcb->sigs, sigs) == 0 ? OSAL_SUCCESS : OSAL_FAILURE;
}

int osal_reset_sigs(osal_tcb_t *tcb, uint32_t sigs) {
    if (tcb == nullptr) return OSAL_NULL_PTR;
    return zvrt_signal_clear(&tcb->sigs, sigs) == 0 ? OSAL_SUCCESS : OSAL_FAILURE;
}

// A zero means either no signals or a null block.
uint32_t osal_get_sigs(osal_tcb_t *tcb) { return tcb ? zvrt_signal_get(&tcb->sigs) : 0; }

// Any one signal of the mask ends the wait. A null block returns 0 at once instead of waiting.
uint32_t osal_wait(osal_tcb_t *tcb, uint32_t mask) {
    if (tcb == nullptr) return 0;
    return zvrt_signal_wait(&tcb->sigs, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

int osal_in_interrupt(void) { return zvrt_in_interrupt_context(); }

int32_t osal_thread_get_pri(void) { return zvrt_thread_get_priority(zvrt_thread_get_id()); }

// Acts on the calling thread; there is no way here to name another one.
int osal_thread_set_pri(uint16_t priority) {
    return zvrt_thread_set_priority(zvrt_thread_get_id(), priority) == ZVRT_EOK ? OSAL_SUCCESS
                                                                                : OSAL_FAILURE;
}

int osal_def_timer(osal_timer_t *timer, osal_tcb_t *tcb, uint32_t sigs) {
    if (timer == nullptr || tcb == nullptr) return OSAL_NULL_PTR;
    // Wipes the client record too, so a timer that is still defined has to go through
    // osal_undef_timer first.
    std::memset(timer, 0, sizeof *timer);
    // The timer gets the address of the block's signal group, so the block must stay in place
    // while the timer is defined.
    timer->error = timer_def(&timer->client, &timer_non_deferrable_group,
                             TIMER_NATIVE_OS_SIGNAL_TYPE, &tcb->sigs, sigs);
    timer->defined = timer->error == TE_SUCCESS;
    return timer->defined ? OSAL_SUCCESS : OSAL_FAILURE;
}

int osal_def_timer_cb(osal_timer_t *timer, osal_timer_cb cb, timer_cb_data_type data) {
    if (timer == nullptr || cb == nullptr) return OSAL_NULL_PTR;
    std::memset(timer, 0, sizeof *timer);
    timer->error = timer_def(&timer->client, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE,
                             reinterpret_cast<void *>(cb), data);
    // This flag is what the later timer calls check before they touch the client.
    timer->defined = timer->error == TE_SUCCESS;
    return timer->defined ? OSAL_SUCCESS : OSAL_FAILURE;
}

int osal_set_timer(osal_timer_t *timer, uint32_t ms) {
    if (timer == nullptr) return OSAL_NULL_PTR;
    if (!timer->defined) return OSAL_FAILURE;
    // A time of 0 stops the timer instead of making it expire at once.
    if (ms == 0) return osal_reset_timer(timer);
    timer->error = timer_set(&timer->client, ms, 0, T_MSEC);
    return timer->error == TE_SUCCESS ? OSAL_SUCCESS : OSAL_FAILURE;
}

int osal_reset_timer(osal_timer_t *timer) {
    if (timer == nullptr) return OSAL_NULL_PTR;
    if (!timer->defined) return OSAL_FAILURE;
    // The definition survives, so the timer can be set again.
    timer_clr(&timer->client, T_MSEC);
    return OSAL_SUCCESS;
}

int osal_undef_timer(osal_timer_t *timer) {
    if (timer == nullptr) return OSAL_NULL_PTR;
    // Undefining twice, or a zeroed timer that was never defined, counts as success.
    if (!timer->defined) return OSAL_SUCCESS;
    timer->error = timer_undef(&timer->client);
    // Cleared even when timer_undef reports an error, so later sets are refused.
    timer->defined = 0;
    return timer->error == TE_SUCCESS ? OSAL_SUCCESS : OSAL_FAILURE;
}

uint32_t osal_get_remaining_time(osal_timer_t *timer) {
    // Zero also stands for a null or undefined timer; osal_timer_is_active tells whether one is
    // running.
    if (timer == nullptr || !timer->defined) return 0;
    return timer_get(&timer->client, T_MSEC);
}

int osal_timer_is_active(osal_timer_t *timer) {
    return timer != nullptr && timer->defined && timer_is_active(&timer->client);
}

}  // extern "C"
