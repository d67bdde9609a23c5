// The kernel-call page, the shared request stacks and the kernel's own
// module requests.
#include <cstring>

#include "modmgr_internal.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace modmgr {

// Carries a module thread's call into the kernel and back. txm_kernel_call_page sends ids below
// 0x10000 to txm_module_kernel_request and the rest to the registered dispatcher, with svc_enter
// and svc_leave around either to claim and give back a shared stack slot where one is needed. A
// mutex guards the slots' owners and a semaphore counts the free ones, so the two must change in
// step. Until zvrt_module_request_stacks_init has succeeded, no slots are claimed.
tx_module_kernel_call_fn g_dispatcher;

namespace {

constexpr uint32_t kServiceBase = 0x10000;
constexpr uint32_t kUnbound = 29;
constexpr int kOwnStack = -1;

// Supervisor call 1: the request runs on the calling thread's own kernel
// stack (kernel requests, the module timer's blocking call) or on a shared
// one, waiting while all ten are busy (zvrt_module_request_stack_get).
int svc_enter(uint32_t id) {
    if (id < kServiceBase || id == kOwnStackTimerId || !g_mm.stacks_ready) return kOwnStack;
    // Waited for before the mutex is taken: a thread waiting here with the mutex held would keep
    // svc_leave from freeing a slot.
    tx_semaphore_get(&g_mm.stack_free, TX_WAIT_FOREVER);
    tx_mutex_get(&g_mm.stack_mutex, TX_WAIT_FOREVER);
    int slot = kOwnStack;
    for (uint32_t i = 0; i < kRequestStacks && slot == kOwnStack; ++i) {
        if (g_mm.stacks[i].owner == nullptr) {
            g_mm.stacks[i].owner = tx_thread_identify();
            slot = int(i);
        }
    }
    tx_mutex_put(&g_mm.stack_mutex);
    return slot;
}

// Supervisor call 2: back to the module; a shared stack is released.
void svc_leave(int slot) {
    if (slot == kOwnStack) return;
    tx_mutex_get(&g_mm.stack_mutex, TX_WAIT_FOREVER);
    // The owner is already null if release_stacks_of cleared the slot meanwhile. That call has put
    // the semaphore, and a second put would count one free stack too many.
    const bool held = g_mm.stacks[slot].owner != nullptr;
    g_mm.stacks[slot].owner = nullptr;
    tx_mutex_put(&g_mm.stack_mutex);
    if (held) tx_semaphore_put(&g_mm.stack_free);
}

}  // namespace

// Frees the slots still held by the module's threads, for calls that will not come back through
// svc_leave. The semaphore is put once for each slot cleared, after the mutex is dropped, so that
// woken threads can take it at once.
void release_stacks_of(txm_module_instance *m) {
    if (!g_mm.stacks_ready) return;
    tx_mutex_get(&g_mm.stack_mutex, TX_WAIT_FOREVER);
    uint32_t freed = 0;
    for (RequestStack &s : g_mm.stacks) {
        if (s.owner && tx_module_of_thread(s.owner) == &m->kernel_view) {
            s.owner = nullptr;
            ++freed;
        }
    }
    tx_mutex_put(&g_mm.stack_mutex);
    while (freed--) tx_semaphore_put(&g_mm.stack_free);
}

}  // namespace modmgr

using namespace modmgr;

extern "C" {

uint32_t zvrt_module_request_stacks_init(void) {
    if (!g_mm.ready) return TX_POOL_ERROR;
    // A repeated call succeeds without allocating again or recreating the mutex and semaphore.
    if (g_mm.stacks_ready) return 0;
    for (RequestStack &s : g_mm.stacks) {
        void *p = nullptr;
        if (tx_byte_allocate(&g_mm.pool, &p, kRequestStackSize, TX_NO_WAIT) != TX_SUCCESS) {
            // All or nothing: if the fourth allocation fails, the three blocks already taken go
            // back to the pool. Clearing the table then removes the stale pointers, so a later
            // call can start afresh.
            for (RequestStack &f : g_mm.stacks)
                if (f.block) tx_byte_release(f.block);
            std::memset(g_mm.stacks, 0, sizeof g_mm.stacks);
            return TX_POOL_ERROR;
        }
        s.block = static_cast<uint8_t *>(p);
        s.owner = nullptr;
    }
    tx_mutex_create(&g_mm.stack_mutex, "Module Request Stack Mutex", TX_INHERIT);
    // The count starts at the number of slots, as none has an owner yet.
    tx_semaphore_create(&g_mm.stack_free, "Module Request Stacks", kRequestStacks);
    // Set last, because the other functions take this flag to mean that the mutex and semaphore
    // exist.
    g_mm.stacks_ready = true;
    return 0;
}

uint32_t zvrt_module_request_stacks_busy(void) {
    if (!g_mm.stacks_ready) return 0;
    uint32_t n = 0;
    tx_mutex_get(&g_mm.stack_mutex, TX_WAIT_FOREVER);
    // Adds one for each slot with an owner; the number may be out of date as soon as the mutex is
    // dropped.
    for (const RequestStack &s : g_mm.stacks) n += s.owner != nullptr;
    tx_mutex_put(&g_mm.stack_mutex);
    return n;
}

// Passing null unbinds the services again: ids from 0x10000 up then return 29.
void txm_module_dispatcher_set(tx_module_kernel_call_fn dispatcher) { g_dispatcher = dispatcher; }

int32_t txm_kernel_call_page(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2) {
    // Only a module thread enters here (the page is mapped into modules).
    if (txm_module_current() == nullptr) return -1;
    const int slot = svc_enter(id);
    int32_t r;
    if (id < kServiceBase) r = txm_module_kernel_request(id, word0, word1, word2);
    else r = g_dispatcher ? g_dispatcher(id, word0, word1, word2) : int32_t(kUnbound);
    // Reached whichever way the request went, since the handlers' errors come back as values in r.
    svc_leave(slot);
    return r;
}

int32_t txm_module_kernel_request(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2) {
    txm_module_instance *m = txm_module_current();
    // The caller is looked up again here because this function can also be called directly, not
    // just through the page.
    if (m == nullptr || id == 0 || id > TXM_REQUEST_LAST) return int32_t(kUnbound);
    switch (id) {
    case TXM_REQ_THREAD_SLEEP:
        return int32_t(tx_thread_sleep(word0));
    case TXM_REQ_THREAD_RELINQUISH:
        tx_thread_relinquish();
        return 0;
    case TXM_REQ_TIME_GET:
        return int32_t(tx_time_get());
    case TXM_REQ_CALLBACK_RECEIVE: {
        // Without this test the thread would wait on a queue that was never created.
        if (!m->queue_created) return TX_QUEUE_ERROR;
        // Checked before waiting, so that a request is never taken and lost.
        uint32_t probe[TXM_CALLBACK_MESSAGE_WORDS] = {};
        if (zvrt_copy_to_user(word0, sizeof probe, probe, sizeof probe) != 0) return ZVRT_EMODADDR;
        uint32_t msg[TXM_CALLBACK_MESSAGE_WORDS] = {};
        const uint32_t r = tx_queue_receive(&m->callback_queue, msg, TX_WAIT_FOREVER);
        if (r != TX_SUCCESS) return int32_t(r);
        return zvrt_copy_to_user(word0, sizeof msg, msg, sizeof msg);
    }
    case TXM_REQ_CALLBACK_RESPOND: {
        uint32_t msg[TXM_CALLBACK_MESSAGE_WORDS] = {};
        if (zvrt_copy_from_user(msg, sizeof msg, word0, sizeof msg) != 0) return ZVRT_EMODADDR;
        return callbacks_respond(msg);
    }
    case TXM_REQ_QUEUE_CREATE:
    case TXM_REQ_QUEUE_DELETE:
    case TXM_REQ_QUEUE_SEND:
    case TXM_REQ_QUEUE_RECEIVE:
    case TXM_REQ_EVENT_FLAGS_CREATE:
    case TXM_REQ_EVENT_FLAGS_DELETE:
    case TXM_REQ_EVENT_FLAGS_SET:
    case TXM_REQ_EVENT_FLAGS_GET:
        return module_object_request(m, id, word0, word1, word2);
    default:
        return int32_t(kUnbound);
    }
}

}  // extern "C"
