// Module callbacks: 128 slots, 124 trampolines, the request messages to a
// module's callback thread and "Module Manager Callback Response Thread".
#include <array>
#include <cstring>
#include <utility>

#include "modmgr_internal.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace modmgr {
namespace {

// Lets kernel code call a function inside a loaded module through an ordinary function pointer. A
// registration ties a slot to the trampoline of the same index; calling that trampoline stores
// eight arguments in the slot and sends a request to the module's callback queue. The answer comes
// back through callbacks_respond to the response thread, which runs an optional completion and
// sends the slot's next stored call. Registration, release and response handling hold the
// manager's mutex; the interrupt lock guards the slots as well, because trampolines take no mutex.
// callbacks_init must run first.
constexpr uint32_t kCompletions = 16;
constexpr uint32_t kCompletionBase = 0xC0C00000u;
constexpr uint32_t kResponseStack = 1024;
// Calls of one object that the module has not answered yet, each with its
// own eight arguments, answered in the order made.
constexpr uint32_t kCallsQueued = ZVRT_CALLBACK_CALLS_QUEUED;

struct Slot {
    uint32_t index;
    // Drawn from a counter at registration and sent in word 5 of a request, so that a late answer
    // to an earlier use of the slot can be told apart and dropped.
    uint32_t sequence;
    uint32_t in_use;
    // Set once the request for the oldest call is in the module's queue, cleared by its answer;
    // the retry sweep passes over such slots.
    uint32_t queued;
    txm_module_instance *owner;
    uint32_t pending;   // calls made and not yet answered, at most kCallsQueued
    uint32_t module_function;
    uint32_t callback_id;
    uint32_t object;
    uint32_t kind;
    // A free slot is chained through next alone; a used one sits in a ring and needs both links.
    Slot *next, *prev;
    uint32_t aux_function;
    uint32_t completion;
    uint32_t unsent;    // a request found the module's queue full
    uint32_t first;     // the oldest unanswered call in calls
    uint32_t calls[kCallsQueued][8];
};

struct CallbackState {
    Slot slots[ZVRT_CALLBACK_SLOTS];
    Slot *free_head;
    Slot *used;          // circular
    uint32_t used_count;
    uint32_t high_water;
    uint32_t sequence;
    uint32_t failures;
    uint32_t refused;    // calls made while the object's queue was full
    zvrt_callback_completion completions[kCompletions];
    TX_QUEUE response_queue;   // "Module Manager Callback Response Queue"
    uint32_t response_area[TXM_CALLBACK_MESSAGE_WORDS * 8];
    TX_THREAD response_thread;
    uint8_t response_stack[kResponseStack];
};
CallbackState g_cb;

bool id_ok(uint32_t id) { return (id >= 32 && id <= 1999) || (id >= 10000 && id <= 11999); }

// Inserts before the head, which is the tail of the ring. The caller holds the interrupt lock, as
// the links are briefly inconsistent.
void used_add(Slot *s) {
    if (!g_cb.used) {
        s->next = s->prev = s;
        g_cb.used = s;
    } else {
        s->prev = g_cb.used->prev;
        s->next = g_cb.used;
        g_cb.used->prev->next = s;
        g_cb.used->prev = s;
    }
    if (++g_cb.used_count > g_cb.high_water) g_cb.high_water = g_cb.used_count;
}

void used_remove(Slot *s) {
    if (s->next == s) g_cb.used = nullptr;
    else {
        s->prev->next = s->next;
        s->next->prev = s->prev;
        if (g_cb.used == s) g_cb.used = s->next;
    }
    s->next = s->prev = nullptr;
    --g_cb.used_count;
}

// Visits the used slots. The next link and the count are read before f runs, so f may release the
// slot it is given; releasing a different one could break the walk.
template <typename F>
void each_used(F f) {
    Slot *s = g_cb.used;
    if (!s) return;
    for (uint32_t n = g_cb.used_count; n; --n) {
        Slot *next = s->next;
        f(s);
        s = next;
    }
}

// The queue exists for just part of an instance's life, so state and queue_created are both tested
// before a send.
bool owner_started(const txm_module_instance *m) {
    return m && m->id == TXM_MODULE_ID && m->state == TXM_MODULE_STARTED && m->queue_created;
}

// Under the interrupt lock: sends the request of the slot's oldest
// unanswered call, without waiting.
void send_request(Slot *s) {
    // With no running owner the call stays stored and is marked unsent, so that the sweep in
    // response_main can try it later.
    if (!owner_started(s->owner) || s->pending == 0) {
        s->unsent = s->pending != 0;
        return;
    }
    const uint32_t *a = s->calls[s->first];
    // Words 0 and 5 identify the slot and its use when the answer returns. The first two arguments
    // travel in words 2 and 3, the other six in words 10 to 15.
    const uint32_t msg[TXM_CALLBACK_MESSAGE_WORDS] = {
        ZVRT_CALLBACK_SLOT_TOKEN(s->index), s->module_function, a[0], a[1], s->callback_id,
        s->sequence, 0, 0, s->aux_function, s->completion,
        a[2], a[3], a[4], a[5], a[6], a[7]};
    // Compared again after the send: if the slot was released and taken anew meanwhile, queued
    // must not be set on the new registration.
    const uint32_t seq = s->sequence;
    if (tx_queue_send(&s->owner->callback_queue, msg, TX_NO_WAIT) == TX_SUCCESS) {
        if (s->in_use && s->sequence == seq) s->queued = 1;
        s->unsent = 0;
    } else {
        s->unsent = 1;
    }
}

void trampoline_run(uint32_t n, const uint32_t (&a)[8]) {
    const uint32_t saved = zvrt_intlock_save();
    Slot *s = &g_cb.slots[n];
    txm_module_instance *m = s->owner;
    // A call through a pointer kept after release ends here without effect. code_end is the last
    // byte of the code area, hence the inclusive comparison.
    if (s->in_use && m && m->id == TXM_MODULE_ID && s->module_function >= m->code_start &&
        s->module_function <= m->code_end) {
        if (s->pending == kCallsQueued) {
            // The module is that far behind: this call is refused rather
            // than written over one it has not seen yet.
            ++g_cb.refused;
        } else {
            ++m->callbacks_requested;
            // The stored calls form a ring. With room for 4, first at 3 and pending at 2, the new
            // call goes to (3 + 2) % 4 = 1.
            std::memcpy(s->calls[(s->first + s->pending) % kCallsQueued], a, sizeof s->calls[0]);
            // Just the first stored call is sent at once. Later ones wait until response_main has
            // seen the answer before them, which keeps at most one request per slot in flight and
            // the order intact.
            if (s->pending++ == 0) send_request(s);
        }
    }
    zvrt_intlock_restore(saved);
}

// A plain function pointer carries no context, so the slot number is compiled in: one
// instantiation per slot that can be handed out.
template <uint32_t N>
void trampoline(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                uint32_t a7, uint32_t a8) {
    const uint32_t a[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    trampoline_run(N, a);
}

template <size_t... I>
constexpr std::array<zvrt_callback_trampoline, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
    return {trampoline<uint32_t(I)>...};
}
constexpr auto kTrampolines = make_trampolines(std::make_index_sequence<ZVRT_CALLBACK_TRAMPOLINES>{});

int32_t trampoline_index(zvrt_callback_trampoline t) {
    for (uint32_t i = 0; i < ZVRT_CALLBACK_TRAMPOLINES; ++i)
        if (kTrampolines[i] == t) return int32_t(i);
    return -1;
}

// Valid tokens run from the base plus 1 to the base plus 16: 0xC0C00003 gives entry 2. Zero and
// other values give null, meaning no completion to run.
zvrt_callback_completion completion_of(uint32_t token) {
    const uint32_t i = token - kCompletionBase - 1;
    if (token <= kCompletionBase || i >= kCompletions) return nullptr;
    return g_cb.completions[i];
}

// Under the manager's mutex.
void release_locked(Slot *s) {
    const uint32_t saved = zvrt_intlock_save();
    // A second release of the same slot does nothing; without this test it would be put on the
    // free list twice. Unanswered calls are dropped, and their late answers fail the in_use or
    // sequence test in response_main.
    if (s->in_use) {
        s->in_use = 0;
        used_remove(s);
        s->owner = nullptr;
        s->pending = 0;
        s->first = 0;
        s->queued = 0;
        s->unsent = 0;
        s->next = g_cb.free_head;
        g_cb.free_head = s;
    }
    zvrt_intlock_restore(saved);
}

void response_main(uint32_t) {
    for (;;) {
        uint32_t r[TXM_CALLBACK_MESSAGE_WORDS] = {};
        if (tx_queue_receive(&g_cb.response_queue, r, TX_WAIT_FOREVER) != TX_SUCCESS) continue;
        tx_mutex_get(&g_mm.mutex, TX_WAIT_FOREVER);
        // The slot word counts only when it names one of the slots.
        const uint32_t index = (r[0] >> 4) & 0xFFFFFu;
        // The token holds the index in bits 4 to 23 under the fixed top byte 0xCB, with the low
        // four bits zero: 0xCB000030 names slot 3.
        const bool named = (r[0] & 0xFF00000Fu) == 0xCB000000u && index < ZVRT_CALLBACK_SLOTS;
        if (!named) {
            ++g_cb.failures;
        } else {
            Slot *s = &g_cb.slots[index];
            zvrt_callback_completion done = nullptr;
            txm_module_instance *owner = nullptr;
            uint32_t saved = zvrt_intlock_save();
            // An answer counts when the slot is still in the use that sent the request and its
            // module still runs; otherwise it is dropped without counting a failure.
            if (s->in_use && s->sequence == r[5] && owner_started(s->owner)) {
                owner = s->owner;
                ++owner->callbacks_completed;
                s->queued = 0;
                done = completion_of(s->completion);
                if (s->pending) {
                    --s->pending;
                    // The answered call leaves the ring before the next is sent, since
                    // send_request takes its arguments from first.
                    s->first = (s->first + 1) % kCallsQueued;
                }
                if (s->pending) send_request(s);
            }
            zvrt_intlock_restore(saved);
            // Runs with interrupts restored but the manager's mutex held, on this thread's 1 KB
            // stack, so a completion must be short and must not wait for another thread that needs
            // the mutex.
            if (done) done(r[2]);
            // The module has taken a message, so its queue may have room again. Slots whose
            // request was left unsent are tried here; nothing else retries them.
            if (owner && owner->callbacks_requested != owner->callbacks_completed) {
                saved = zvrt_intlock_save();
                each_used([](Slot *u) {
                    if (u->pending && u->in_use && !u->queued && u->unsent) send_request(u);
                });
                zvrt_intlock_restore(saved);
            }
        }
        tx_mutex_put(&g_mm.mutex);
    }
}

}  // namespace

// Wipes the completion table too, so tokens handed out before this call no longer resolve. The
// free list starts in index order, from slot 0 up.
void callbacks_init() {
    std::memset(static_cast<void *>(&g_cb), 0, sizeof g_cb);
    for (uint32_t i = 0; i < ZVRT_CALLBACK_SLOTS; ++i) {
        g_cb.slots[i].index = i;
        g_cb.slots[i].next = i + 1 < ZVRT_CALLBACK_SLOTS ? &g_cb.slots[i + 1] : nullptr;
    }
    g_cb.free_head = &g_cb.slots[0];
    tx_queue_create(&g_cb.response_queue, "Module Manager Callback Response Queue",
                    TXM_CALLBACK_MESSAGE_WORDS, g_cb.response_area, sizeof g_cb.response_area);
    tx_thread_create(&g_cb.response_thread, "Module Manager Callback Response Thread", response_main,
                     0, g_cb.response_stack, kResponseStack, 1, 1, TX_NO_TIME_SLICE, TX_AUTO_START);
}

void callbacks_release_module(txm_module_instance *m) {
    each_used([m](Slot *s) {
        if (s->owner == m) release_locked(s);
    });
}

// Waits while the eight-message queue is full. A caller must not hold the manager's mutex, which
// the response thread needs before it can drain the queue.
int32_t callbacks_respond(const uint32_t *response) {
    return tx_queue_send(&g_cb.response_queue, response, TX_WAIT_FOREVER) == TX_SUCCESS ? 0 : -1;
}

}  // namespace modmgr

using namespace modmgr;

extern "C" {

// Gives the same function the same token on repeated calls. Entries fill from the front and are
// not removed one by one, so the first empty entry proves the function is absent. Returns 0 for
// null or when all 16 are taken.
uint32_t zvrt_callback_completion_token(zvrt_callback_completion fn) {
    if (fn == nullptr) return 0;
    const uint32_t saved = zvrt_intlock_save();
    uint32_t token = 0;
    for (uint32_t i = 0; i < kCompletions && token == 0; ++i) {
        if (g_cb.completions[i] == fn || g_cb.completions[i] == nullptr) {
            g_cb.completions[i] = fn;
            token = kCompletionBase + i + 1;
        }
    }
    zvrt_intlock_restore(saved);
    return token;
}

// Adds, changes or removes the registration for a callback_id, object and kind. For the ZVCB kind,
// pair brings in the aux function and completion token; on return pair[0] holds the trampoline, or
// 0 if there is none, and that tells the outcome rather than the result value.
uint32_t zvrt_callback_object_set(uint32_t callback_id, uint32_t object, uint32_t kind,
                                  uint32_t module_function, uintptr_t *pair) {
    uint32_t aux = 0, completion = 0;
    if (callback_id > 31 && kind == ZVRT_CALLBACK_KIND_ZVCB) {
        if (pair == nullptr) return kind;
        aux = uint32_t(pair[0]);
        completion = uint32_t(pair[1]);
        kind = 0;
    }
    if (pair) pair[0] = 0;
    txm_module_instance *m = txm_module_current();
    if (!g_mm.ready) return 0;
    tx_mutex_get(&g_mm.mutex, TX_WAIT_FOREVER);
    if (m == nullptr || m->state != TXM_MODULE_STARTED) {
        ++g_cb.failures;
        tx_mutex_put(&g_mm.mutex);
        return 0;
    }
    Slot *found = nullptr;
    each_used([&](Slot *s) {
        if (!found && s->callback_id == callback_id && s->object == object && s->kind == kind) found = s;
    });
    if (found && module_function == 0) {
        release_locked(found);
        found = nullptr;
    } else if (found && found->owner == m) {
        // The owner registering again keeps its slot, trampoline, sequence and stored calls. The
        // lock keeps a trampoline from sending a mix of old and new functions.
        const uint32_t saved = zvrt_intlock_save();
        found->module_function = module_function;
        found->aux_function = aux;
        found->completion = completion;
        zvrt_intlock_restore(saved);
        if (pair) pair[0] = reinterpret_cast<uintptr_t>(kTrampolines[found->index]);
    } else {
        if (found) release_locked(found);
        found = nullptr;
        if (module_function) {
            const uint32_t saved = zvrt_intlock_save();
            // The first free slot that has a trampoline.
            Slot **pp = &g_cb.free_head;
            while (*pp && (*pp)->index >= ZVRT_CALLBACK_TRAMPOLINES) pp = &(*pp)->next;
            // Slots 124 to 127 have no trampoline and are stepped over, staying on the free list.
            // The pointer to the link lets a slot be taken from the middle of the list.
            Slot *s = *pp;
            if (s) {
                *pp = s->next;
                const uint32_t index = s->index;
                // The index is the slot's tie to its trampoline and has to survive the wipe.
                std::memset(static_cast<void *>(s), 0, sizeof *s);
                s->index = index;
                s->sequence = ++g_cb.sequence;
                s->in_use = 1;
                s->owner = m;
                s->module_function = module_function;
                s->callback_id = callback_id;
                s->object = object;
                s->kind = kind;
                s->aux_function = aux;
                s->completion = completion;
                used_add(s);
            } else {
                ++g_cb.failures;
            }
            zvrt_intlock_restore(saved);
            if (s && pair) pair[0] = reinterpret_cast<uintptr_t>(kTrampolines[s->index]);
        }
    }
    tx_mutex_put(&g_mm.mutex);
    return 0;
}

void zvrt_callback_object_release(uint32_t slot) {
    if (slot >= ZVRT_CALLBACK_SLOTS || !g_mm.ready) return;
    tx_mutex_get(&g_mm.mutex, TX_WAIT_FOREVER);
    release_locked(&g_cb.slots[slot]);
    tx_mutex_put(&g_mm.mutex);
}

// Checks the id and that the functions are module code, then registers through
// zvrt_callback_object_set. The trampoline is set to null when no slot could be had.
int32_t zvrt_zvapi_callback_configure(uint32_t callback_id, uint32_t object, uint32_t,
                                      uint32_t aux_function, uint32_t module_function,
                                      zvrt_callback_trampoline *trampoline, uint32_t completion) {
    if (!id_ok(callback_id) || trampoline == nullptr || module_function == 0)
        return ZVRT_CALLBACK_BAD_ARGUMENT;
    if (!zvrt_is_user_code_address(module_function) ||
        (aux_function != 0 && !zvrt_is_user_code_address(aux_function)))
        return ZVRT_CALLBACK_NOT_MODULE_MEMORY;
    uintptr_t pair[2] = {aux_function, completion};
    zvrt_callback_object_set(callback_id, object, ZVRT_CALLBACK_KIND_ZVCB, module_function, pair);
    *trampoline = reinterpret_cast<zvrt_callback_trampoline>(pair[0]);
    return 0;
}

void zvrt_callback_stats_get(zvrt_callback_stats *out) {
    if (out == nullptr) return;
    const uint32_t saved = zvrt_intlock_save();
    *out = {g_cb.used_count, g_cb.high_water, g_cb.failures, g_cb.refused};
    zvrt_intlock_restore(saved);
}

// Trampoline i always serves slot i, so its position in the table finds the slot. Gives -1 for a
// pointer that is no trampoline or whose slot is free, which differs from 0, registered with
// nothing outstanding.
int32_t zvrt_callback_pending(zvrt_callback_trampoline t) {
    const int32_t i = trampoline_index(t);
    if (i < 0) return -1;
    const uint32_t saved = zvrt_intlock_save();
    const int32_t p = g_cb.slots[i].in_use ? int32_t(g_cb.slots[i].pending) : -1;
    zvrt_intlock_restore(saved);
    return p;
}

}  // extern "C"
