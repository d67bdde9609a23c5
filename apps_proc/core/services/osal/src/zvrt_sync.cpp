// Mutexes, signals, condition variables and the kernel semaphore create.
#include <cstring>

#include "err.h"
#include "osal_internal.h"

using namespace zvrt;

namespace {

// Builds the layer's blocking primitives on kernel mutexes, event flag groups and semaphores. Each
// public call checks its arguments and context, converts a count-based time-out into a kernel wait
// option, and maps the kernel's code to a result; some calls hand the kernel's code back
// unchanged. Waiting from an interrupt handler, or blocking with interrupts masked, is stopped as
// a fatal error in the mutex lock and signal wait calls. A condition variable is a semaphore kept
// at zero, posted just when threads are seen waiting, and it works together with a mutex the
// caller already holds.
constexpr char kMutexFile[] = "zvrt_pimutex";
constexpr char kSignalFile[] = "zvrt_signal";
// The call sites the crash tools know, by line.
constexpr uint16_t kLineMutexNull = 81;
constexpr uint16_t kLineMutexBusyInterruptsOff = 92;
constexpr uint16_t kLineMutexInInterrupt = 98;
constexpr uint16_t kLineMutexTimedBusyInterruptsOff = 128;
constexpr uint16_t kLineMutexTimedInInterrupt = 134;
constexpr uint16_t kLineSignalInterruptsOff = 91;
constexpr uint16_t kLineSignalInInterrupt = 96;
constexpr uint16_t kLineSignalTimedInterruptsOff = 123;
// The same number also marks a mutex site; the file string passed with it tells the two apart, so
// each line must go with its own file name.
constexpr uint16_t kLineSignalTimedInInterrupt = 128;

// Mutex and signal time-outs: only low word all ones with a zero high word
// waits for ever.
constexpr bool forever_exact(xo_ticks t) { return t == ZVRT_WAIT_FOREVER; }
// Condition time-outs: a low word of all ones waits for ever.
constexpr bool forever_low(xo_ticks t) { return static_cast<uint32_t>(t) == 0xFFFFFFFFu; }

uint32_t event_option(uint32_t options) {
    // WAIT_ALL asks for every bit in the mask, otherwise one of them is enough.
    uint32_t opt = (options & ZVRT_SIGNAL_ATTR_WAIT_ALL) ? TX_AND : TX_OR;
    // Turns TX_OR into TX_OR_CLEAR and TX_AND into TX_AND_CLEAR. The kernel then tests and clears
    // in one step, so two waiters cannot both consume the same bits.
    if (options & ZVRT_SIGNAL_ATTR_CLEAR_MASK) opt |= 1u;  // the _CLEAR forms
    return opt;
}

zvrt_result mutex_lock_timed(zvrt_mutex *mutex, xo_ticks timeout, bool deferrable) {
    if (!mutex) return ZVRT_EINVALID;
    if (zvrt_in_interrupt_context())
        ERR_FATAL_AT(kMutexFile, kLineMutexTimedInInterrupt, err_ptr_word(mutex), static_cast<uint32_t>(timeout), 0);
    uint32_t r;
    // Waiting would let other threads run inside the caller's masked stretch, so there is a single
    // attempt. A busy mutex is fatal here whatever the time-out, even one the caller expected to
    // expire.
    if (zvrt_interrupts_disabled()) {
        r = tx_mutex_get(&mutex->kmutex, TX_NO_WAIT);
        if (r != TX_SUCCESS) ERR_FATAL_AT(kMutexFile, kLineMutexTimedBusyInterruptsOff, err_ptr_word(mutex), r, 0);
        return ZVRT_EOK;
    }
    r = tx_mutex_get(&mutex->kmutex,
                     wait_option(xo_to_ticks(timeout), forever_exact(timeout), deferrable));
    if (r == TX_SUCCESS) return ZVRT_EOK;
    // Not available after the wait means the time ran out. A time-out that rounds to zero ticks
    // reports a busy mutex the same way.
    return r == TX_NOT_AVAILABLE ? ZVRT_ETIMEDOUT : ZVRT_EKERNEL;
}

zvrt_result signal_wait_timed(zvrt_signal *signal, uint32_t mask, uint32_t options,
                              uint32_t *bits_out, xo_ticks timeout, bool deferrable) {
    // Null is an ordinary error and is tested before the fatal context checks, so a null signal
    // returns ZVRT_EINVALID even from a handler.
    if (!signal) return ZVRT_EINVALID;
    if (zvrt_in_interrupt_context()) ERR_FATAL_AT(kSignalFile, kLineSignalTimedInInterrupt, err_ptr_word(signal), mask, options);
    if (zvrt_interrupts_disabled()) ERR_FATAL_AT(kSignalFile, kLineSignalTimedInterruptsOff, err_ptr_word(signal), mask, options);
    uint32_t actual = 0;
    uint32_t r = tx_event_flags_get(&signal->group, mask, event_option(options), &actual,
                                    wait_option(xo_to_ticks(timeout), forever_exact(timeout),
                                                deferrable));
    if (r == TX_SUCCESS) {
        // bits_out is optional and is written on success alone; after a time-out it keeps its old
        // content.
        if (bits_out) *bits_out = actual;
        return ZVRT_EOK;
    }
    return r == TX_NO_EVENTS ? ZVRT_ETIMEDOUT : ZVRT_EKERNEL;
}

uint32_t waiting_threads(zvrt_cond *cond, uint32_t *count) {
    // Fetches just the number of threads suspended on the semaphore. It is a snapshot and may be
    // out of date once the call returns.
    return tx_semaphore_info_get(&cond->sem, nullptr, nullptr, nullptr, count);
}

// The caller at priority 0 for a short critical stretch; restores on exit.
class TopPriority {
public:
    explicit TopPriority(TX_THREAD *self) : self_(self) {
        // The kernel stores the former priority in old_, the value restore puts back. If the
        // change fails, ok_ stays false and the guard does nothing on exit.
        ok_ = tx_thread_priority_change(self_, 0, &old_) == TX_SUCCESS;
    }
    ~TopPriority() { restore(); }
    void restore() {
        if (!ok_) return;
        uint32_t ignored;
        tx_thread_priority_change(self_, old_, &ignored);
        // Makes a second call harmless, so restoring early does not make the destructor change the
        // priority again.
        ok_ = false;
    }
    TopPriority(const TopPriority &) = delete;
    TopPriority &operator=(const TopPriority &) = delete;

private:
    TX_THREAD *self_;
    uint32_t old_ = 0;
    bool ok_;
};

zvrt_result cond_wait(zvrt_cond *cond, zvrt_mutex *mutex, uint32_t wait) {
    // The flag is compared with exactly 1, the value zvrt_cond_init stores, so a destroyed
    // condition is refused.
    if (!cond || !mutex || cond->initialised != 1) return ZVRT_EINVALID;
    TX_THREAD *self = tx_thread_identify();
    if (!self) return ZVRT_EKERNEL;
    uint32_t r;
    {
        // Releasing the mutex and starting to wait must not be split by
        // another thread, or a signal in between would be lost.
        TopPriority top(self);
        // Gives up one level of ownership, as kernel mutexes nest. The caller should hold the
        // mutex exactly once; a deeper hold would keep the signalling thread out during the wait.
        zvrt_mutex_unlock(mutex);
        // The time-out covers this semaphore wait. The raised priority ends with the block, so the
        // caller competes for the mutex at its own priority.
        r = tx_semaphore_get(&cond->sem, wait);
    }
    if (r != TX_SUCCESS) return ZVRT_EKERNEL;
    // Moves the highest-priority remaining waiter to the front of the semaphore's queue.
    tx_semaphore_prioritize(&cond->sem);
    // Another thread may take the mutex between the wake-up and this lock, so callers must test
    // their condition again after returning. This wait has no limit, so a timed wait may return
    // later than its time-out.
    zvrt_mutex_lock(mutex);
    return ZVRT_EOK;
}

}  // namespace

extern "C" {

// ---- mutexes -----------------------------------------------------------------

int zvrt_mutex_init(zvrt_mutex *mutex) {
    if (!mutex) return ZVRT_EINVALID;
    // TX_INHERIT lends the owner the priority of a more urgent waiter, so a thread of middling
    // priority cannot hold that waiter up. The result is the kernel's own code, with 0 for
    // success.
    return static_cast<int>(tx_mutex_create(&mutex->kmutex, kMutexFile, TX_INHERIT));
}

int zvrt_pimutex_init(zvrt_mutex *mutex) { return zvrt_mutex_init(mutex); }

int zvrt_mutex_lock(zvrt_mutex *mutex) {
    if (!mutex) ERR_FATAL_AT(kMutexFile, kLineMutexNull, 0, 0, 0);
    // A wait here could never end: no thread runs until the handler returns.
    if (zvrt_in_interrupt_context()) ERR_FATAL_AT(kMutexFile, kLineMutexInInterrupt, err_ptr_word(mutex), 0, 0);
    // With interrupts masked the lock may be taken but not waited for. Blocking would switch to
    // other threads and break the caller's exclusion, so a busy mutex stops the system.
    if (zvrt_interrupts_disabled()) {
        uint32_t r = tx_mutex_get(&mutex->kmutex, TX_NO_WAIT);
        if (r != TX_SUCCESS) ERR_FATAL_AT(kMutexFile, kLineMutexBusyInterruptsOff, err_ptr_word(mutex), r, 0);
        return 0;
    }
    // The kernel's code is passed on, which lets a caller such as KeyLock notice a mutex that was
    // never created.
    return static_cast<int>(tx_mutex_get(&mutex->kmutex, TX_WAIT_FOREVER));
}

zvrt_result zvrt_mutex_lock_timed(zvrt_mutex *mutex, xo_ticks timeout) {
    return mutex_lock_timed(mutex, timeout, true);
}

zvrt_result zvrt_mutex_lock_timed_nodefer(zvrt_mutex *mutex, xo_ticks timeout) {
    return mutex_lock_timed(mutex, timeout, false);
}

zvrt_result zvrt_mutex_try_lock(zvrt_mutex *mutex) {
    if (!mutex) return ZVRT_EINVALID;
    // A busy mutex gives ZVRT_EKERNEL, not ZVRT_ETIMEDOUT, and cannot be told from another kernel
    // failure.
    return tx_mutex_get(&mutex->kmutex, TX_NO_WAIT) == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL;
}

int zvrt_mutex_unlock(zvrt_mutex *mutex) {
    if (!mutex) return ZVRT_EINVALID;
    return static_cast<int>(tx_mutex_put(&mutex->kmutex));
}

void zvrt_mutex_destroy(zvrt_mutex *mutex) {
    if (!mutex) return;
    tx_mutex_delete(&mutex->kmutex);
    // Wipes the kernel's record as well, so the mutex must go through zvrt_mutex_init before it is
    // used again.
    std::memset(mutex, 0, sizeof *mutex);
}

// ---- signals -----------------------------------------------------------------

int zvrt_signal_init(zvrt_signal *signal, const zvrt_signal_attr *) {
    // The attribute argument is ignored, which is why zvrt_signal_init_default can pass null.
    if (!signal) return ZVRT_EINVALID;
    return static_cast<int>(tx_event_flags_create(&signal->group, "zvrt_sig"));
}

int zvrt_signal_init_default(zvrt_signal *signal) { return zvrt_signal_init(signal, nullptr); }

void zvrt_signal_destroy(zvrt_signal *signal) {
    if (signal) tx_event_flags_delete(&signal->group);
}

int zvrt_signal_set(zvrt_signal *signal, uint32_t mask) {
    if (!signal) return ZVRT_EINVALID;
    // ORs the mask into the group: bits already set stay set, and setting a bit twice before a
    // wait leaves one event, not two.
    return static_cast<int>(tx_event_flags_set(&signal->group, mask, TX_OR));
}

int zvrt_signal_clear(zvrt_signal *signal, uint32_t mask) {
    if (!signal) return ZVRT_EINVALID;
    // Clearing is an AND with the complement: with 0b0111 set, a mask of 0b0010 leaves 0b0101.
    return static_cast<int>(tx_event_flags_set(&signal->group, ~mask, TX_AND));
}

uint32_t zvrt_signal_get(zvrt_signal *signal) {
    uint32_t bits = 0;
    // A null signal or a kernel error reads as 0, the same as a signal with no bits set.
    if (!signal ||
        tx_event_flags_info_get(&signal->group, nullptr, &bits, nullptr, nullptr) != TX_SUCCESS)
        return 0;
    return bits;
}

uint32_t zvrt_signal_wait(zvrt_signal *signal, uint32_t mask, uint32_t options) {
    // Zero is the failure result, since this form has no separate status; callers that need the
    // reason can use the timed form.
    if (!signal) return 0;
    // Both context checks come before the kernel call and apply even when the wanted bits are
    // already set, so a misuse shows up at once and not just when the wait would block.
    if (zvrt_in_interrupt_context()) ERR_FATAL_AT(kSignalFile, kLineSignalInInterrupt, err_ptr_word(signal), mask, options);
    if (zvrt_interrupts_disabled()) ERR_FATAL_AT(kSignalFile, kLineSignalInterruptsOff, err_ptr_word(signal), mask, options);
    uint32_t actual = 0;
    if (tx_event_flags_get(&signal->group, mask, event_option(options), &actual,
                           TX_WAIT_FOREVER) != TX_SUCCESS)
        return 0;
    return actual;
}

zvrt_result zvrt_signal_wait_timed(zvrt_signal *signal, uint32_t mask, uint32_t options,
                                   uint32_t *bits_out, xo_ticks timeout) {
    return signal_wait_timed(signal, mask, options, bits_out, timeout, true);
}

zvrt_result zvrt_signal_wait_timed_nodefer(zvrt_signal *signal, uint32_t mask, uint32_t options,
                                           uint32_t *bits_out, xo_ticks timeout) {
    return signal_wait_timed(signal, mask, options, bits_out, timeout, false);
}

// ---- counting semaphore ----------------------------------------------------------

uint32_t zvrt_kernel_semaphore_create(TX_SEMAPHORE *sem, const char *name,
                                      uint32_t initial_count, uint32_t cb_size) {
    if (!sem) return TX_SEMAPHORE_ERROR;
    // Compares the caller's idea of the record's size with the kernel's, so a mismatch is refused
    // before the kernel writes to the record.
    if (cb_size != sizeof(TX_SEMAPHORE)) return TX_SEMAPHORE_ERROR;
    return tx_semaphore_create(sem, name, initial_count);
}

// ---- condition variables -----------------------------------------------------------

zvrt_result zvrt_cond_init(zvrt_cond *cond) {
    // A second init of a live condition is refused. The test reads the flag, so the caller must
    // supply memory where it is not 1 by chance, for instance zeroed.
    if (!cond || cond->initialised == 1) return ZVRT_EINVALID;
    // The count starts at 0 so that the first waiter blocks instead of passing straight through.
    if (tx_semaphore_create(&cond->sem, "csem", 0) != TX_SUCCESS) return ZVRT_EKERNEL;
    cond->initialised = 1;
    return ZVRT_EOK;
}

zvrt_result zvrt_cond_destroy(zvrt_cond *cond) {
    if (!cond || cond->initialised != 1) return ZVRT_EINVALID;
    // Cleared before the semaphore goes, so calls made from then on are refused instead of
    // reaching a deleted semaphore.
    cond->initialised = 0;
    return tx_semaphore_delete(&cond->sem) == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL;
}

zvrt_result zvrt_cond_signal(zvrt_cond *cond) {
    if (!cond || cond->initialised != 1) return ZVRT_EINVALID;
    uint32_t waiting = 0;
    if (waiting_threads(cond, &waiting) != TX_SUCCESS) return ZVRT_EKERNEL;
    if (waiting == 0) return ZVRT_EOK;  // no stored wake-up
    // Puts the most urgent waiter first, so the single put below wakes that one and not the
    // longest waiting.
    if (tx_semaphore_prioritize(&cond->sem) != TX_SUCCESS) return ZVRT_EKERNEL;
    return tx_semaphore_put(&cond->sem) == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL;
}

zvrt_result zvrt_cond_broadcast(zvrt_cond *cond) {
    if (!cond || cond->initialised != 1) return ZVRT_EINVALID;
    uint32_t waiting = 0;
    if (waiting_threads(cond, &waiting) != TX_SUCCESS) return ZVRT_EKERNEL;
    // Differs from zvrt_cond_signal, which returns ZVRT_EOK when nobody waits.
    if (waiting == 0) return ZVRT_EINVALID;
    if (tx_semaphore_prioritize(&cond->sem) != TX_SUCCESS) return ZVRT_EKERNEL;
    // Raising the priority needs a current thread, so a broadcast without one fails before
    // anything is posted.
    TX_THREAD *self = tx_thread_identify();
    if (!self) return ZVRT_EKERNEL;
    // At priority 0 no woken waiter runs before every one has been put.
    TopPriority top(self);
    // One put for each thread counted above. Without the raised priority, a woken thread could run
    // and wait again in the middle of the loop, and take a put meant for another.
    for (uint32_t i = 0; i < waiting; ++i)
        if (tx_semaphore_put(&cond->sem) != TX_SUCCESS) return ZVRT_EKERNEL;
    return ZVRT_EOK;
}

zvrt_result zvrt_cond_wait(zvrt_cond *cond, zvrt_mutex *mutex) {
    return cond_wait(cond, mutex, TX_WAIT_FOREVER);
}

zvrt_result zvrt_cond_wait_timed_flag(zvrt_cond *cond, zvrt_mutex *mutex, xo_ticks timeout,
                                      int deferrable) {
    // Here 0x1FFFFFFFF waits for ever, as its low word is all ones. The same value given to a
    // timed mutex lock fails the exact test and becomes 22,370 ticks (22,369 and a remainder of
    // 119,295 counts, rounded up).
    return cond_wait(cond, mutex,
                     wait_option(xo_to_ticks(timeout), forever_low(timeout), deferrable != 0));
}

zvrt_result zvrt_cond_wait_timed(zvrt_cond *cond, zvrt_mutex *mutex, xo_ticks timeout) {
    return zvrt_cond_wait_timed_flag(cond, mutex, timeout, 0);
}

zvrt_result zvrt_cond_wait_timed_deferrable(zvrt_cond *cond, zvrt_mutex *mutex,
                                            xo_ticks timeout) {
    return zvrt_cond_wait_timed_flag(cond, mutex, timeout, 1);
}

}  // extern "C"
