// Kernel objects that modules make through the kernel's own requests:
// message queues and event-flag groups, kept in the manager's table and
// known to the module only by tokens. A module reaches only the objects it
// made; its buffers are copied through the ownership checks; its objects go
// when it stops.
#include <cstring>

#include "modmgr_internal.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace modmgr {

namespace {

// Gives modules queues and event-flag groups out of one fixed table of 64 slots.
// module_object_request passes a request to create or remove, or looks up the caller's token,
// checking kind, owner and generation, before it uses the kernel object. One mutex guards the
// table and the count in use, but it is not held while a send, receive or flag wait blocks.
// objects_init has to run before the other calls, since they take the mutex it creates.
constexpr uint32_t kObjects = 64;
// Also sizes the message buffer in module_object_request. With the depth limit below, one queue
// takes at most 16 words * 4 bytes * 64 messages = 4096 bytes of the pool.
constexpr uint32_t kMaxMessageWords = 16;
constexpr uint32_t kMaxDepth = 64;
constexpr uint32_t kTokenTag = 0x0B000000u;

enum class Kind : uint8_t { None, Queue, Flags };

// A slot is free exactly when kind is None. The control blocks live in the slot itself, so their
// addresses stay fixed while the kernel uses them; only a queue also has an area, taken from the
// manager's pool.
struct Object {
    Kind kind;
    uint8_t generation;
    txm_module_instance *owner;
    uint32_t message_words;
    void *area;
    TX_QUEUE queue;
    TX_EVENT_FLAGS_GROUP flags;
};

Object g_objects[kObjects];
uint32_t g_in_use;
TX_MUTEX g_mutex;   // the table

// Tag in the top byte, generation in bits 8 to 15, slot in the low byte: slot 5 at generation 2
// gives 0x0B000205.
uint32_t token_of(uint32_t slot) { return kTokenTag | g_objects[slot].generation << 8 | slot; }

// The caller's object of that kind named by token, or null (under g_mutex).
Object *find(txm_module_instance *m, uint32_t token, Kind kind) {
    if ((token & 0xFF000000u) != kTokenTag) return nullptr;
    const uint32_t slot = token & 0xFFu;
    if (slot >= kObjects) return nullptr;
    Object &o = g_objects[slot];
    // Comparing the whole token rejects an old generation and also stray bits 16 to 23, which the
    // slot mask ignores: 0x0B010205 selects slot 5 but differs from 0x0B000205.
    if (o.kind != kind || o.owner != m || token_of(slot) != token) return nullptr;
    return &o;
}

// Takes no lock itself: the caller holds g_mutex and passes a slot in use, as the count is lowered
// whatever the kind.
void release(Object &o) {
    if (o.kind == Kind::Queue) {
        // The queue goes before its area, because the kernel keeps messages in that memory for as
        // long as the queue exists.
        tx_queue_delete(&o.queue);
        if (o.area) tx_byte_release(o.area);
    } else if (o.kind == Kind::Flags) {
        tx_event_flags_delete(&o.flags);
    }
    o.kind = Kind::None;
    o.owner = nullptr;
    o.area = nullptr;
    // Changes the token the slot will give next, so the one just released does not match when the
    // slot is reused.
    ++o.generation;
    --g_in_use;
}

struct Lock {
    Lock() { tx_mutex_get(&g_mutex, TX_WAIT_FOREVER); }
    ~Lock() { tx_mutex_put(&g_mutex); }
};

int32_t create(txm_module_instance *m, Kind kind, uint32_t token_out, uint32_t words, uint32_t depth) {
    if (kind == Kind::Queue && (words == 0 || words > kMaxMessageWords || depth == 0 || depth > kMaxDepth))
        return TX_SIZE_ERROR;
    // Writing a zero first refuses a bad address before anything is made, so no object is left
    // whose token the module never got.
    uint32_t probe = 0;
    if (zvrt_copy_to_user(token_out, 4, &probe, 4) != 0) return ZVRT_EMODADDR;
    Lock l;
    uint32_t slot = kObjects;
    for (uint32_t i = 0; i < kObjects && slot == kObjects; ++i)
        if (g_objects[i].kind == Kind::None) slot = i;
    if (slot == kObjects) return TX_NO_MEMORY;
    Object &o = g_objects[slot];
    if (kind == Kind::Queue) {
        void *area = nullptr;
        // No waiting here, since the table's mutex is held and a wait would hold up the other
        // modules' requests.
        if (tx_byte_allocate(&g_mm.pool, &area, words * 4 * depth, TX_NO_WAIT) != TX_SUCCESS) return TX_NO_MEMORY;
        std::memset(static_cast<void *>(&o.queue), 0, sizeof o.queue);
        if (tx_queue_create(&o.queue, "module queue", words, area, words * 4 * depth) != TX_SUCCESS) {
            tx_byte_release(area);
            return TX_QUEUE_ERROR;
        }
        o.area = area;
        o.message_words = words;
    } else {
        std::memset(static_cast<void *>(&o.flags), 0, sizeof o.flags);
        if (tx_event_flags_create(&o.flags, "module event flags") != TX_SUCCESS) return TX_GROUP_ERROR;
    }
    // Set only once the kernel object exists, so the error returns above leave the slot free and
    // the count unchanged.
    o.kind = kind;
    o.owner = m;
    ++g_in_use;
    const uint32_t token = token_of(slot);
    zvrt_copy_to_user(token_out, 4, &token, 4);
    return TX_SUCCESS;
}

int32_t remove(txm_module_instance *m, uint32_t token, Kind kind) {
    Lock l;
    Object *o = find(m, token, kind);
    if (o == nullptr) return kind == Kind::Queue ? TX_QUEUE_ERROR : TX_GROUP_ERROR;
    release(*o);
    return TX_SUCCESS;
}

// The kernel object behind the caller's token, looked up under the
// table's mutex; the wait itself runs without it (a module stopping or
// deleting it wakes the waiter with TX_DELETED).
TX_QUEUE *queue_of(txm_module_instance *m, uint32_t token, uint32_t *words) {
    Lock l;
    Object *o = find(m, token, Kind::Queue);
    if (o == nullptr) return nullptr;
    *words = o->message_words;
    return &o->queue;
}

TX_EVENT_FLAGS_GROUP *flags_of(txm_module_instance *m, uint32_t token) {
    Lock l;
    Object *o = find(m, token, Kind::Flags);
    return o == nullptr ? nullptr : &o->flags;
}

}  // namespace

int32_t module_object_request(txm_module_instance *m, uint32_t id, uint32_t w0, uint32_t w1, uint32_t w2) {
    uint32_t msg[kMaxMessageWords] = {};
    uint32_t words = 0;
    switch (id) {
    case TXM_REQ_QUEUE_CREATE:
        return create(m, Kind::Queue, w0, w1, w2);
    case TXM_REQ_QUEUE_DELETE:
        return remove(m, w0, Kind::Queue);
    case TXM_REQ_QUEUE_SEND: {
        TX_QUEUE *q = queue_of(m, w0, &words);
        if (q == nullptr) return TX_QUEUE_ERROR;
        // The length is the one fixed when the queue was created, not one given with the send;
        // create limits it to 16 words, so it fits msg.
        if (zvrt_copy_from_user(msg, words * 4, w1, words * 4) != 0) return ZVRT_EMODADDR;
        return int32_t(tx_queue_send(q, msg, w2));
    }
    case TXM_REQ_QUEUE_RECEIVE: {
        TX_QUEUE *q = queue_of(m, w0, &words);
        if (q == nullptr) return TX_QUEUE_ERROR;
        // Checked before waiting, so that a message is never taken and lost.
        if (zvrt_user_range_host(w1, words * 4) == nullptr) return ZVRT_EMODADDR;
        const uint32_t r = tx_queue_receive(q, msg, w2);
        if (r != TX_SUCCESS) return int32_t(r);
        return zvrt_copy_to_user(w1, words * 4, msg, words * 4);
    }
    case TXM_REQ_EVENT_FLAGS_CREATE:
        return create(m, Kind::Flags, w0, 0, 0);
    case TXM_REQ_EVENT_FLAGS_DELETE:
        return remove(m, w0, Kind::Flags);
    case TXM_REQ_EVENT_FLAGS_SET: {
        TX_EVENT_FLAGS_GROUP *g = flags_of(m, w0);
        if (g == nullptr) return TX_GROUP_ERROR;
        return int32_t(tx_event_flags_set(g, w1, w2));
    }
    case TXM_REQ_EVENT_FLAGS_GET: {
        // w2: the module's record {requested, option, wait, actual (out)}.
        TX_EVENT_FLAGS_GROUP *g = flags_of(m, w0);
        if (g == nullptr) return TX_GROUP_ERROR;
        uint32_t rec[4] = {};
        // Both checks come before the wait, because a get with a clearing option consumes the
        // flags, and they would be lost if the record could not be written.
        if (zvrt_copy_from_user(rec, sizeof rec, w2, sizeof rec) != 0 || zvrt_user_range_host(w2, sizeof rec) == nullptr)
            return ZVRT_EMODADDR;
        uint32_t actual = 0;
        const uint32_t r = tx_event_flags_get(g, rec[0], rec[1], &actual, rec[2]);
        // The record is written back even when the get failed; the kernel's result is returned
        // only if that copy succeeds.
        rec[3] = actual;
        if (zvrt_copy_to_user(w2, sizeof rec, rec, sizeof rec) != 0) return ZVRT_EMODADDR;
        return int32_t(r);
    }
    default:
        return -1;
    }
}

void objects_release_module(txm_module_instance *m) {
    Lock l;
    // The lock is held over the whole sweep, and the owner test leaves other modules' objects
    // alone.
    for (Object &o : g_objects)
        if (o.kind != Kind::None && o.owner == m) release(o);
}

void objects_init() {
    std::memset(static_cast<void *>(&g_mutex), 0, sizeof g_mutex);
    tx_mutex_create(&g_mutex, "Module Object Table Mutex", TX_INHERIT);
    // Generations are not touched here, so tokens go on from whatever count each slot has reached.
    for (Object &o : g_objects) {
        o.kind = Kind::None;
        o.owner = nullptr;
        o.area = nullptr;
    }
    g_in_use = 0;
}

uint32_t objects_in_use() {
    Lock l;
    return g_in_use;
}

}  // namespace modmgr

extern "C" uint32_t txm_module_objects_in_use(void) { return modmgr::objects_in_use(); }
