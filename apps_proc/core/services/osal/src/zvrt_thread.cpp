// Threads, the live and ended lists, sleeping, thread-local keys and CPU time.
#include <cstring>

#include "memheap.h"
#include "osal_internal.h"
#include "sim_cpu.h"

namespace zvrt {

// Runs the life of a thread from allocation to reaping, and adds joins, sleeping, per-thread
// values and CPU time on top of the kernel's threads. A created thread is put on the live list
// before it starts; when it ends it moves to the ended list, and a later reap deletes it and frees
// its memory, since a thread cannot free the stack it runs on. The lists are changed under the
// interrupt lock, the key table under its own mutex. The list and key set-up calls must come
// before the services that use them, and the switch hook gathers the run times.
OsalState g_osal;

namespace {

// zvrt_thread_attr_set_priority accepts a full 16-bit value; this limit is applied in
// zvrt_thread_create.
constexpr uint32_t kMaxPriority = 255;
constexpr char kIdleName[] = "Idle";
// Compared by content with the thread's kernel name, so it must match the name that thread was
// created with.
constexpr char kTimerThreadName[] = "System Timer Thread";

// List helpers; callers hold the interrupt lock.
ThreadNode *list_find(const ThreadList &list, const TX_THREAD *thread) {
    // Compares addresses and never reads through the pointer searched for, so a handle whose block
    // is already freed can be looked up.
    for (ThreadNode *n = list.head; n; n = n->next)
        if (&n->thread->tcb == thread) return n;
    return nullptr;
}

void list_append(ThreadList &list, ThreadNode *node) {
    node->next = nullptr;
    // An empty list has both ends null; the first node then becomes head and tail.
    if (list.tail) list.tail->next = node;
    else list.head = node;
    list.tail = node;
}

ThreadNode *list_take(ThreadList &list, const TX_THREAD *thread) {
    ThreadNode *prev = nullptr;
    for (ThreadNode *n = list.head; n; prev = n, n = n->next) {
        if (&n->thread->tcb != thread) continue;
        if (prev) prev->next = n->next;
        else list.head = n->next;
        // Taking the last node moves the tail back. For a lone node prev is null, so head and tail
        // both end up null, the state list_append expects of an empty list.
        if (list.tail == n) list.tail = prev;
        n->next = nullptr;
        return n;
    }
    return nullptr;
}

// Every thread starts here so that returning from its entry ends it cleanly.
void thread_wrapper(uint32_t) {
    // The cast holds because the kernel's block sits at offset 0 of the record, which the
    // static_assert in osal_internal.h enforces.
    auto *cb = reinterpret_cast<zvrt_thread_cb *>(tx_thread_identify());
    cb->entry(cb->arg);
    zvrt_thread_exit();
}

// Join callback: the joiner may itself have ended meanwhile, and then its
// block may already be gone.
void join_wake(zvrt_thread_cb *joined, int) {
    IntLock lock;
    TX_THREAD *joiner = joined->joiner;
    // The lock spans the search and the resume, so the joiner cannot leave the live list in
    // between.
    if (joiner && list_find(g_osal.live, joiner)) tx_thread_resume(joiner);
}

void free_thread(zvrt_thread_cb *cb, void *stack, ThreadNode *node) {
    // The caller must have taken the node off its list and deleted the kernel thread, if one was
    // created, before coming here.
    sys_free(node);
    sys_free(stack);
    sys_free(cb);
}

TX_THREAD *find_idle() {
    // The lock keeps the kernel's list of created threads still during the walk. It ends on
    // return, so the result relies on the idle thread staying in existence.
    IntLock lock;
    for (TX_THREAD *t = tx_thread_created_first(); t; t = t->created_next)
        if (t->name && std::strcmp(t->name, kIdleName) == 0) return t;
    return nullptr;
}

bool key_valid(int key) { return key >= 0 && key < ZVRT_TLS_KEYS; }

// Holds the key mutex for the life of the guard.
class KeyLock {
public:
    // Unlike MutexGuard this keeps the result, so a failed lock can be reported to the caller and
    // is not followed by an unlock.
    KeyLock() : ok_(zvrt_mutex_lock(&g_osal.key_mutex) == 0) {}
    ~KeyLock() {
        if (ok_) zvrt_mutex_unlock(&g_osal.key_mutex);
    }
    KeyLock(const KeyLock &) = delete;
    KeyLock &operator=(const KeyLock &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

}  // namespace
}  // namespace zvrt

using namespace zvrt;

extern "C" {

// ---- start-up and reaping ------------------------------------------------

void zvrt_thread_lists_init(void) {
    {
        IntLock lock;
        // Forgets the nodes without freeing them, so this belongs at start-up, before any thread
        // is created through the layer.
        g_osal.live = {};
        g_osal.ended = {};
        g_osal.last_switched = nullptr;
    }
    // Installed after the reset, so the hook's first call starts from an empty last_switched.
    tx_thread_switch_hook_set(zvrt_thread_switch_account);
}

void zvrt_tls_init(void) {
    g_osal.key_bitmap = 0;
    for (auto &d : g_osal.destructors) d = nullptr;
    // The key calls lock this mutex, so this must run before the first of them.
    zvrt_mutex_init(&g_osal.key_mutex);
}

void zvrt_thread_reap(void) {
    for (;;) {
        ThreadNode *node;
        {
            // Taken afresh for each thread, so interrupts are open again while the memory is
            // freed.
            IntLock lock;
            node = g_osal.ended.head;
            if (!node) return;
            // A thread still on its way out stays listed for the next round.
            if (tx_thread_delete(&node->thread->tcb) != TX_SUCCESS) return;
            // Unlinked only after the kernel accepted the deletion; from here no list refers to
            // the node and this call owns it.
            list_take(g_osal.ended, &node->thread->tcb);
        }
        zvrt_thread_cb *cb = node->thread;
        // The stack address is read from the record while the arguments are formed, before
        // free_thread releases that record.
        free_thread(cb, cb->tcb.stack_start, node);
    }
}

// ---- attributes ------------------------------------------------------------

void zvrt_thread_attr_init(zvrt_thread_attr *attr) {
    if (!attr) return;
    std::memset(attr->name, 0, sizeof attr->name);
    attr->priority = ZVRT_THREAD_DEFAULT_PRIORITY;
    attr->stack_size = 0;
    attr->stack_address = nullptr;
}

void zvrt_thread_attr_set_name(zvrt_thread_attr *attr, const char *name) {
    if (!attr || !name) return;
    // Copies at most ZVRT_THREAD_NAME_LEN - 1 characters. strncpy adds no terminator to a longer
    // name, hence the next line.
    std::strncpy(attr->name, name, ZVRT_THREAD_NAME_LEN - 1);
    attr->name[ZVRT_THREAD_NAME_LEN - 1] = '\0';
}

void zvrt_thread_attr_set_priority(zvrt_thread_attr *attr, uint16_t priority) {
    if (attr) attr->priority = priority;
}

void zvrt_thread_attr_set_stack_size(zvrt_thread_attr *attr, uint32_t size) {
    if (attr) attr->stack_size = size;
}

// ---- create, exit, join ----------------------------------------------------

zvrt_result zvrt_thread_create(zvrt_thread *out_handle, zvrt_thread_attr *attr,
                               zvrt_thread_entry entry, void *arg) {
    // Every check comes before the first allocation.
    if (!out_handle || !attr || attr->priority > kMaxPriority) return ZVRT_EINVALID;

    // The record, the stack and the list node are allocated up front, so ending a thread later
    // needs no memory and cannot fail for lack of it.
    auto *cb = static_cast<zvrt_thread_cb *>(sys_malloc(sizeof(zvrt_thread_cb)));
    if (!cb) return ZVRT_ENOMEM;
    void *stack = sys_malloc(attr->stack_size);
    if (!stack) {
        sys_free(cb);
        return ZVRT_ENOMEM;
    }
    // Tells the caller where the stack lies. The layer still owns it and frees it when the thread
    // is reaped.
    attr->stack_address = stack;
    auto *node = static_cast<ThreadNode *>(sys_malloc(sizeof(ThreadNode)));
    if (!node) {
        free_thread(cb, stack, nullptr);
        return ZVRT_ENOMEM;
    }

    // Zeroes the joiner, the callback, the sixteen slots and the CPU time.
    std::memset(cb, 0, sizeof *cb);
    cb->entry = entry;
    cb->arg = arg;
    // The kernel is given a pointer to this copy, so the name lives as long as the thread,
    // whatever becomes of the attributes.
    std::memcpy(cb->name, attr->name, ZVRT_THREAD_NAME_LEN);
    cb->name[ZVRT_THREAD_NAME_LEN - 1] = '\0';
    node->thread = cb;
    node->next = nullptr;

    // Created without starting, so the thread cannot run and exit before it is on the live list.
    // Giving the priority twice sets the preemption threshold equal to it, which leaves normal
    // preemption.
    if (tx_thread_create(&cb->tcb, cb->name, thread_wrapper, 0, stack, attr->stack_size,
                         attr->priority, attr->priority, TX_NO_TIME_SLICE,
                         TX_DONT_START) != TX_SUCCESS) {
        free_thread(cb, stack, node);
        return ZVRT_EKERNEL;
    }
    {
        IntLock lock;
        list_append(g_osal.live, node);
    }
    *out_handle = cb;
    // The new thread may preempt the caller right here, so the list entry and the handle had to be
    // in place already.
    if (tx_thread_resume(&cb->tcb) != TX_SUCCESS) {
        zvrt_thread_remove(cb);
        return ZVRT_EKERNEL;
    }
    return ZVRT_EOK;
}

void zvrt_thread_exit(void) {
    TX_THREAD *self = tx_thread_identify();
    if (!self) return;
    // A thread that is not on the live list, such as one made directly with the kernel, is just
    // terminated. For a listed one, zvrt_thread_remove ends the caller and does not return.
    if (!zvrt_thread_remove(reinterpret_cast<zvrt_thread>(self))) tx_thread_terminate(self);
}

zvrt_thread zvrt_thread_remove(zvrt_thread thread) {
    if (!thread) return nullptr;
    // Nothing may preempt us between waking the joiner and ending the
    // thread: a joiner running first could see the thread reaped too early.
    TX_THREAD *self = tx_thread_identify();
    uint32_t threshold = 0;
    // Threshold 0 keeps other threads from preempting the caller while interrupts stay open.
    // Without a current thread, or if the change fails, held is false and nothing is put back.
    bool held = self && tx_thread_preemption_change(self, 0, &threshold) == TX_SUCCESS;
    bool found;
    {
        IntLock lock;
        // Taking the node decides who ends the thread: a second call for the same handle finds
        // nothing, skips the callback and the termination, and returns null.
        ThreadNode *node = list_take(g_osal.live, &thread->tcb);
        found = node != nullptr;
        if (found) list_append(g_osal.ended, node);
    }
    if (found) {
        // Must come before the termination, which does not return when a thread ends itself, or
        // the joiner would never wake. The callback is run outside the interrupt lock taken above.
        if (thread->join_cb) thread->join_cb(thread, 1);
        tx_thread_terminate(&thread->tcb);   // does not return when ending ourselves
    }
    // Reached when the thread ended was another one or was not found; the caller gets its former
    // threshold back.
    if (held) tx_thread_preemption_change(self, threshold, &threshold);
    return found ? thread : nullptr;
}

zvrt_result zvrt_thread_join(zvrt_thread thread, int *status_out) {
    int local;
    // Lets the caller pass null without a test at each use.
    int *status = status_out ? status_out : &local;
    *status = 0;
    // Checking, recording and suspending under one lock: the thread cannot
    // end between our check and our suspension and so lose the wake-up.
    IntLock lock;
    // The order matters: joiner is read only once the live list has confirmed that the record
    // still exists. One joiner is allowed per thread, so a second gets ZVRT_ENOTFOUND, as does a
    // join on a thread that has already ended.
    if (!thread || !list_find(g_osal.live, &thread->tcb) || thread->joiner)
        return ZVRT_ENOTFOUND;
    TX_THREAD *self = tx_thread_identify();
    thread->joiner = self;
    thread->join_cb = join_wake;
    // Returns once join_wake has resumed the caller, and the guard restores the interrupt posture
    // after that. The thread's record is not touched again, as it may have been reaped by then.
    return static_cast<zvrt_result>(tx_thread_suspend(self));
}

// ---- queries and control -------------------------------------------------

zvrt_thread zvrt_thread_get_id(void) { return reinterpret_cast<zvrt_thread>(tx_thread_identify()); }

int32_t zvrt_thread_get_priority(zvrt_thread thread) {
    if (!thread) return ZVRT_EINVALID;
    uint32_t priority = 0;
    if (tx_thread_info_get(&thread->tcb, nullptr, nullptr, nullptr, &priority, nullptr, nullptr,
                           nullptr) != TX_SUCCESS)
        return ZVRT_EFAILED;
    return static_cast<int32_t>(priority);
}

zvrt_result zvrt_thread_set_priority(zvrt_thread thread, uint16_t priority) {
    if (!thread) return ZVRT_EINVALID;
    uint32_t old;
    // The kernel insists on a place for the former priority, which is not needed here.
    return tx_thread_priority_change(&thread->tcb, priority, &old) == TX_SUCCESS ? ZVRT_EOK
                                                                                 : ZVRT_EKERNEL;
}

int32_t zvrt_thread_get_name(char *buffer, uint8_t size) {
    if (!buffer) return ZVRT_EINVALID;
    TX_THREAD *self = tx_thread_identify();
    const char *name = nullptr;
    // A size of 0 must be caught before size - 1u below, which would wrap to a huge limit.
    if (!self || size == 0 ||
        tx_thread_info_get(self, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
            TX_SUCCESS)
        return 0;
    if (!name) name = "";
    // Leaves room for the terminator: "worker" with a size of 4 is stored as "wor" and returns 3.
    size_t n = strnlen(name, size - 1u);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}

zvrt_result zvrt_thread_suspend(zvrt_thread thread) {
    if (!thread) return ZVRT_EINVALID;
    return tx_thread_suspend(&thread->tcb) == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL;
}

zvrt_result zvrt_thread_resume(zvrt_thread thread) {
    if (!thread) return ZVRT_EINVALID;
    // A thread waiting in zvrt_thread_join is suspended in the same way, so resuming it from here
    // ends its join before the target has finished.
    return tx_thread_resume(&thread->tcb) == TX_SUCCESS ? ZVRT_EOK : ZVRT_EKERNEL;
}

// Gives way to ready threads of the same priority; the caller stays ready.
void zvrt_thread_yield(void) { tx_thread_relinquish(); }

// ---- sleeping --------------------------------------------------------------

uint32_t zvrt_thread_sleep_ticks(uint32_t ticks) {
    TX_THREAD *self = tx_thread_identify();
    // Sleeping needs a thread that can be suspended, so handlers and start-up are refused. The
    // timer thread is refused too, since sleeps are ended by the timers it serves.
    if (tx_thread_system_state() != 0 || !self ||
        (self->name && std::strcmp(self->name, kTimerThreadName) == 0))
        return TX_CALLER_ERROR;
    // Signed, the words 0x80000000 to 0xFFFFFFFE lie below -1 and count as carrying the deferrable
    // flag. All ones is exactly -1 and goes to the kernel unaltered.
    bool deferrable = static_cast<int32_t>(ticks) < -1;
    if (deferrable) ticks &= ~TX_WAIT_DEFERRABLE;
    // Tested after the flag is removed, so a deferrable sleep of zero ticks also returns at once.
    if (ticks == 0) return TX_SUCCESS;
    return tx_thread_sleep(deferrable ? ticks | TX_WAIT_DEFERRABLE : ticks);
}

zvrt_result zvrt_sleep(xo_ticks counts) {
    uint32_t ticks = xo_to_ticks(counts);
    // Makes the sleep deferrable, so zvrt_next_thread_timeout leaves it out. 480,000 counts are 2
    // ticks and a half, rounded up to 3; fewer than 96,000 give 0 and do not sleep.
    return static_cast<zvrt_result>(zvrt_thread_sleep_ticks(ticks ? ticks | TX_WAIT_DEFERRABLE : 0));
}

zvrt_result zvrt_sleep_basic(xo_ticks counts) {
    return static_cast<zvrt_result>(zvrt_thread_sleep_ticks(xo_to_ticks(counts)));
}

uint32_t zvrt_next_thread_timeout(void) {
    IntLock lock;
    uint32_t now = tx_time_get();
    uint32_t best = 0xFFFFFFFFu;
    for (TX_THREAD *t = tx_thread_created_first(); t; t = t->created_next) {
        // A deferrable time-out must not bring the next wake-up forward, so it is passed over.
        if (!t->timeout.active || t->timeout.deferrable) continue;
        // Unsigned subtraction stays right when the tick counter wraps: expiry 5 with now at
        // 0xFFFFFFFE gives 7 ticks.
        uint32_t left = static_cast<uint32_t>(t->timeout.expiry_tick) - now;
        if (left < best) best = left;
    }
    // All ones means that no thread has a time-out that counts.
    return best;
}

// ---- thread-local keys -----------------------------------------------------

zvrt_result zvrt_tls_create_key(int *key_out, zvrt_tls_destructor destructor) {
    if (!key_out) return ZVRT_EINVALID;
    KeyLock lock;
    if (!lock.ok()) return ZVRT_EKERNEL;
    uint32_t free_bits = ~g_osal.key_bitmap;
    // Picks the lowest free key: with bits 0, 1 and 3 taken, the lowest set bit of the complement
    // is 2. The count of trailing zeros is undefined for 0, so a full map is given 32, which the
    // next test turns away.
    int key = free_bits ? __builtin_ctz(free_bits) : 32;
    if (key >= ZVRT_TLS_KEYS) return ZVRT_ENOKEY;
    g_osal.key_bitmap |= 1u << key;
    g_osal.destructors[key] = destructor;
    *key_out = key;
    return ZVRT_EOK;
}

zvrt_result zvrt_tls_set_specific(int key, const void *value) {
    if (!key_valid(key)) return ZVRT_EINVALID;
    TX_THREAD *self = tx_thread_identify();
    if (!self) return ZVRT_EKERNEL;
    // Each thread writes to its own slot alone, so the key mutex is not needed.
    self->ext_slots[key] = reinterpret_cast<uintptr_t>(value);
    return ZVRT_EOK;
}

void *zvrt_tls_get_specific(int key) {
    // Errors come back as the result code cast to a pointer, so a null result means an empty slot
    // and not a failure.
    if (!key_valid(key)) return reinterpret_cast<void *>(static_cast<intptr_t>(ZVRT_EINVALID));
    TX_THREAD *self = tx_thread_identify();
    if (!self) return reinterpret_cast<void *>(static_cast<intptr_t>(ZVRT_EKERNEL));
    return reinterpret_cast<void *>(self->ext_slots[key]);
}

zvrt_result zvrt_tls_delete_key(int key) {
    if (!key_valid(key)) return ZVRT_EINVALID;
    KeyLock lock;
    if (!lock.ok()) return ZVRT_EKERNEL;
    // Tested under the lock, so of two threads deleting the same key one succeeds and the other
    // gets ZVRT_EKEYNOTALLOC.
    if (!(g_osal.key_bitmap & (1u << key))) return ZVRT_EKEYNOTALLOC;
    g_osal.key_bitmap &= ~(1u << key);
    g_osal.destructors[key] = nullptr;
    return ZVRT_EOK;
}

// ---- CPU time ----------------------------------------------------------------

zvrt_result zvrt_thread_cputime_reset(zvrt_thread thread) {
    if (!thread) return ZVRT_EINVALID;
    // Keeps a thread switch from updating the run time between the two writes.
    IntLock lock;
    thread->tcb.ext_acct_start = sim_cpu_counter_read();
    thread->tcb.ext_cputime = 0;
    return ZVRT_EOK;
}

int64_t zvrt_thread_cputime_get(zvrt_thread thread) {
    if (!thread) return ZVRT_EINVALID;
    // The switch hook adds a stretch when the thread is switched out, so the stretch now running
    // is not yet included.
    return static_cast<int64_t>(thread->tcb.ext_cputime);
}

int64_t zvrt_thread_elapsed_get(zvrt_thread thread) {
    if (!thread) return ZVRT_EINVALID;
    // Time on the counter since the last reset, whether the thread ran or not; set against the CPU
    // time it gives the thread's share.
    return static_cast<int64_t>(sim_cpu_counter_read() - thread->tcb.ext_acct_start);
}

zvrt_result zvrt_idle_time_reset(void) {
    // The cast is sound for any kernel thread because the call touches nothing beyond the kernel's
    // block at offset 0. If no idle thread is found, the null leads to ZVRT_EINVALID.
    return zvrt_thread_cputime_reset(reinterpret_cast<zvrt_thread>(find_idle()));
}

int64_t zvrt_idle_time_get(void) {
    return zvrt_thread_cputime_get(reinterpret_cast<zvrt_thread>(find_idle()));
}

int64_t zvrt_idle_elapsed_get(void) {
    return zvrt_thread_elapsed_get(reinterpret_cast<zvrt_thread>(find_idle()));
}

// Runs inside the scheduler: no kernel services here.
void zvrt_thread_switch_account(TX_THREAD *next) {
    TX_THREAD *prev = g_osal.last_switched;
    // Going back to the same thread is no switch, so its stretch continues from the original
    // switch_in.
    if (next == prev) return;
    uint64_t now = sim_cpu_counter_read();
    if (next) next->ext_switch_in = now;
    // Charges the outgoing thread: in at 1,000 and out at 1,600 adds 600. A zero switch_in means
    // the hook never saw it start, so there is nothing to measure from.
    if (prev && prev->ext_switch_in) prev->ext_cputime += now - prev->ext_switch_in;
    g_osal.last_switched = next;
}

}  // extern "C"
