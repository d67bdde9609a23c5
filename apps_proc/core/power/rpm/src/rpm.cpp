// The power-processor client: per resource and set the requested and last
// sent value of every key, numbered messages on "rpm_requests", at most two
// active-set messages ahead of their acknowledgements, retirement in order.
#include <string.h>

#include "../testing/rpm_testing.h"
#include "err.h"
#include "glink.h"
#include "kvp.h"
#include "memheap.h"
#include "msg.h"
#include "npa.h"
#include "npa_rpm.h"
#include "rpm.h"
#include "rpm_client_ops.h"
#include "rpm_internal.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt.h"
#include "zvrt_guard.h"

using namespace rpm;

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kSets = 3;
constexpr uint32_t kFreeMessages = 50;
constexpr uint32_t kSendBuffer = 256;
constexpr uint32_t kHeader = 16;
constexpr uint32_t kMaxReceived = 64;
constexpr uint32_t kMaxActiveInFlight = 2;
constexpr uint32_t kMaxInFlight = 24;
constexpr uint32_t kLogSize = 4096;
constexpr uint32_t kScratch = 128;
constexpr uint8_t kTypeRequest = 0, kTypeAck = 3, kTypeError = 4;
constexpr uint32_t kUpBit = 0x1;
// How long start-up waits for the channel: the power processor answers in
// milliseconds; past this the votes autocomplete until it connects.
constexpr xo_ticks kUpWait = 19200ull * 5000;
constexpr uint32_t kServiceReq = RPM_RESOURCE_TYPE('r', 'e', 'q', 0);
constexpr uint32_t kKeyMsgId = RPM_RESOURCE_TYPE('m', 's', 'g', '#');
constexpr uint32_t kKeyErr = RPM_RESOURCE_TYPE('e', 'r', 'r', 0);

const char *const kSetNames[kSets] = {"active", "sleep", "next active"};
const char *const kErrorTexts[] = {"none", "invalid message", "malformed command", "invalid header",
                                   "resource does not exist"};
const char *const kErrorLines[] = {
    "rpm_wire_error (msg_id: 0x%08x) (error: none)",
    "rpm_wire_error (msg_id: 0x%08x) (error: invalid message)",
    "rpm_wire_error (msg_id: 0x%08x) (error: malformed command)",
    "rpm_wire_error (msg_id: 0x%08x) (error: invalid header)",
    "rpm_wire_error (msg_id: 0x%08x) (error: resource does not exist)",
};

// A value can be absent while its storage stays: clearing one sets valid to false and length to 0,
// and the buffer remains for the next bytes_assign.
struct Value {
    Bytes bytes;
    bool valid;
};

// The sent copies are the baseline that decides whether a request needs a message. A dirty flag is
// kept per set because one key may match what was sent in one set and differ in another.
struct Key {
    uint32_t key;
    Value sent[2];        // 0: active and next-active (one copy), 1: sleep
    Value requested[kSets];
    bool dirty[kSets];
};

// Messages hold pointers to their Resource, so the table stores pointers and may grow without
// moving one. Keys are stored by value, so a Key pointer is good only until get_key next inserts
// into the same resource. A resource's dirty flag for a set means that at least one of its keys is
// dirty there.
struct Resource {
    uint32_t type;
    uint32_t id;
    uint32_t key_count;
    Key *keys;            // sorted by key
    bool dirty[kSets];
};

// A record sits on one queue at a time, linked through next. It carries no values, only the
// resource and set; send_message reads the values when the message goes out. The event is non-null
// only once client_barrier has started to wait on the record.
struct Message {
    uint32_t msg_id;
    uint32_t set;
    uint32_t type;
    uint32_t id;
    Resource *resource;
    void *event;
    Message *next;
};

struct Queue {
    Message *head;
    Message *tail;
    uint32_t count;
};

struct Service {
    uint32_t code;
    rpm_service_cb handler;
    void *context;
    Service *next;
};

// The mutex guards the queues, the resource table and the shared buffers, and functions that find
// it held leave it held. The service list is linked under an interrupt lock instead, and the state
// callback sets up without the mutex. Each dirty counter holds the number of resources dirty in
// that set.
struct Client {
    bool initialised;
    volatile bool up;
    bool override_unsupported;   // a build without a power processor
    zvrt_mutex mu;
    zvrt_signal started;
    ulog_handle log;
    uint32_t next_msg_id;
    Queue out_of_order, in_flight, held, free;
    Resource **resources;        // sorted by type, then id
    uint32_t resource_count;
    Service *services;
    glink_handle channel;
    glink_link_id link;
    uint32_t dirty[kSets];
    uint8_t send[kSendBuffer];
    Bytes scratch;
    Bytes batch;
    kvp_t *rx_packet;            // a version-0 packet and its service's stream, adopted
    kvp_t *rx_inner;
    bool batching;
    uint32_t waiters;
    uint32_t last_sent;
    // What tests read.
    uint32_t acks, errors, last_answered;
};
Client g;

// The parameter pack supplies the argument count, and every argument is narrowed to 32 bits, so
// the upper half of a wider value is lost. Without a log, as after rpm_testing_init_detached, the
// call does nothing.
template <typename... A>
void log(const char *fmt, A... args) {
    if (g.log != nullptr) ulog_realtime_printf(g.log, sizeof...(A), fmt, uint32_t(uintptr_t(args))...);
}

// Active and next-active share slot 0, so a value delivered through either one is the baseline
// that both are compared with.
uint32_t slot(uint32_t set) { return set == RPM_SLEEP_SET ? 1 : 0; }

// ---- queues -------------------------------------------------------------------

void push(Queue &q, Message *m) {
    m->next = nullptr;
    if (q.tail != nullptr) q.tail->next = m;
    else q.head = m;
    q.tail = m;
    ++q.count;
}

Message *pop(Queue &q) {
    Message *m = q.head;
    if (m == nullptr) return nullptr;
    q.head = m->next;
    if (q.head == nullptr) q.tail = nullptr;
    --q.count;
    m->next = nullptr;
    return m;
}

// Removes a record from any position and returns false if it is not on the queue. When the last
// record goes, the tail must fall back to its predecessor, or to null if the queue is now empty,
// because push appends through the tail.
bool unlink(Queue &q, Message *m) {
    Message *prev = nullptr;
    for (Message *at = q.head; at != nullptr; prev = at, at = at->next) {
        if (at != m) continue;
        if (prev != nullptr) prev->next = at->next;
        else q.head = at->next;
        if (q.tail == at) q.tail = prev;
        --q.count;
        at->next = nullptr;
        return true;
    }
    return false;
}

Message *find(const Queue &q, uint32_t msg_id) {
    for (Message *m = q.head; m != nullptr; m = m->next)
        if (m->msg_id == msg_id) return m;
    return nullptr;
}

// Unsigned subtraction keeps the order right when the ids wrap; a larger result means an older
// message. With next_msg_id at 10, id 7 has age 3 and id 9 age 1. With next_msg_id at 2, id
// 0xFFFFFFFE has age 4 and id 1 age 1, so the id from before the wrap still counts as older.
uint32_t age(uint32_t msg_id) { return g.next_msg_id - msg_id; }

// Takes a record from the free list, or from the heap when the list is empty, so the number
// allocated at start-up is not a limit. The record is cleared because a recycled one still holds
// its old fields.
Message *new_message() {
    Message *m = pop(g.free);
    if (m == nullptr) m = static_cast<Message *>(sys_calloc(1, sizeof(Message)));
    if (m == nullptr) ERR_FATAL(0, 0, 0);
    *m = Message{};
    return m;
}

// ---- resources ------------------------------------------------------------------

bool before(const Resource *r, uint32_t type, uint32_t id) { return r->type < type || (r->type == type && r->id < id); }

// Returns the first index whose resource does not sort before (type, id), which is also the place
// to insert it. With (5,1), (5,3), (7,0) and a search for (5,2), mid 1 sets hi to 1, mid 0 sets lo
// to 1, and the result is 1. The result equals resource_count when everything sorts before it, so
// callers check the bound first.
uint32_t lower_bound(uint32_t type, uint32_t id) {
    uint32_t lo = 0, hi = g.resource_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (before(g.resources[mid], type, id)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

Resource *find_resource(uint32_t type, uint32_t id) {
    const uint32_t at = lower_bound(type, id);
    if (at < g.resource_count && g.resources[at]->type == type && g.resources[at]->id == id) return g.resources[at];
    return nullptr;
}

// Finds or creates, and never returns null: running out of memory is fatal. Inserting at the index
// from lower_bound keeps the table sorted, which the binary search depends on.
Resource *get_resource(uint32_t type, uint32_t id) {
    const uint32_t at = lower_bound(type, id);
    if (at < g.resource_count && g.resources[at]->type == type && g.resources[at]->id == id) return g.resources[at];
    auto *r = static_cast<Resource *>(sys_calloc(1, sizeof(Resource)));
    auto **grown = static_cast<Resource **>(sys_realloc(g.resources, (g.resource_count + 1) * sizeof(Resource *)));
    if (r == nullptr || grown == nullptr) ERR_FATAL(type, id, 0);
    g.resources = grown;
    memmove(&g.resources[at + 1], &g.resources[at], (g.resource_count - at) * sizeof(Resource *));
    r->type = type;
    r->id = id;
    g.resources[at] = r;
    ++g.resource_count;
    return r;
}

// Finds the key or inserts it in order. The size matters only on creation, when it reserves room
// in all five value buffers. Insertion may move the whole array, so callers must fetch their Key
// again after each call and not keep older pointers.
Key *get_key(Resource *r, uint32_t key, uint32_t size) {
    uint32_t at = 0;
    while (at < r->key_count && r->keys[at].key < key) ++at;
    if (at < r->key_count && r->keys[at].key == key) return &r->keys[at];
    auto *grown = static_cast<Key *>(sys_realloc(r->keys, (r->key_count + 1) * sizeof(Key)));
    if (grown == nullptr) ERR_FATAL(r->type, key, 0);
    r->keys = grown;
    memmove(&r->keys[at + 1], &r->keys[at], (r->key_count - at) * sizeof(Key));
    Key &k = r->keys[at];
    // After the shift this slot still holds a bytewise copy of the key that moved up, buffer
    // descriptors included. It must be reset before the reserves below, or the two keys would
    // share storage.
    k = Key{};
    k.key = key;
    for (Value &v : k.sent) bytes_reserve(v.bytes, size);
    for (Value &v : k.requested) bytes_reserve(v.bytes, size);
    ++r->key_count;
    return &k;
}

// Only a change of the flag touches the set's counter, so repeated calls with the same value count
// a resource once. A counter already at 0 when a flag is cleared means that flags and counters
// disagree, which is fatal.
void set_dirty(Resource *r, uint32_t set, bool dirty) {
    if (r->dirty[set] == dirty) return;
    r->dirty[set] = dirty;
    if (dirty) {
        ++g.dirty[set];
    } else {
        if (g.dirty[set] == 0) ERR_FATAL(set, r->type, r->id);
        --g.dirty[set];
    }
}

void recompute_dirty(Resource *r, uint32_t set) {
    bool any = false;
    for (uint32_t i = 0; i < r->key_count; ++i) any = any || r->keys[i].dirty[set];
    set_dirty(r, set, any);
}

// Merges a request into one set and works out what differs from the sent values. Keys missing from
// the stream keep their earlier request, and a key of length 0 withdraws its own. If 100 was sent
// and 200 is requested, the key turns dirty; requesting 100 again before anything goes out makes
// it clean, and no message is needed.
void update_set(Resource *r, uint32_t set, kvp_t *kvp) {
    // A null stream withdraws every key of the set. Only keys whose value was sent become dirty,
    // since there is nothing to take back for the others.
    if (kvp == nullptr) {
        for (uint32_t i = 0; i < r->key_count; ++i) {
            Key &k = r->keys[i];
            k.requested[set].valid = false;
            k.requested[set].bytes.length = 0;
            k.dirty[set] = k.sent[slot(set)].valid;
        }
        recompute_dirty(r, set);
        return;
    }
    // Rewinding first reads the whole stream wherever the caller left it, and rewinding again at
    // the end leaves it ready for another read.
    kvp_reset(kvp);
    uint32_t key = 0, length = 0;
    const uint8_t *value = nullptr;
    while (kvp_get(kvp, &key, &length, &value) != 0) {
        Key *k = get_key(r, key, length);
        Value &req = k->requested[set];
        const Value &sent = k->sent[slot(set)];
        if (length != 0) {
            const bool fresh = !req.valid && !sent.valid;
            bytes_assign(req.bytes, value, length);
            req.valid = true;
            k->dirty[set] = fresh || !sent.valid || !bytes_equal(sent.bytes, value, length);
        } else {
            req.valid = false;
            req.bytes.length = 0;
            // Withdrawing a key that was never sent needs no message, so it ends up clean.
            k->dirty[set] = sent.valid;
        }
    }
    kvp_reset(kvp);
    recompute_dirty(r, set);
}

// ---- messages ----------------------------------------------------------------------

void send_message(Message *m);
// Declared early because the functions call in a circle: complete sends held messages, and
// send_message may complete its own message at once or churn while too many are in flight.
void churn_locked(uint32_t msg_id);

void retire(Message *m) {
    log("rpm_retire_msg (msg_id: 0x%0.8x)", m->msg_id);
    // With a waiter, the record is on no queue after this, and client_barrier puts it on the free
    // list when it wakes. Freeing it here would let new_message hand it out while the waiter still
    // uses it.
    if (m->event != nullptr) kEventOps.set(m->event);
    else push(g.free, m);
    // A waiter owns its record until it has seen the event.
}

// Takes an answered message out of flight; an id that is not in flight is fatal. Say 5, 6 and 7
// are in flight and 6 is answered first: it is parked on out_of_order because 5 is at the head.
// When 5 is answered, it retires, and then 6 does too, being older than the new head 7. Callers
// must hold the mutex.
void complete(uint32_t msg_id) {
    log("rpm_mq_completed (msg_id: 0x%0.8x)", msg_id);
    Message *m = find(g.in_flight, msg_id);
    if (m == nullptr) ERR_FATAL(msg_id, g.in_flight.count, 0);
    const bool oldest = g.in_flight.head == m;
    unlink(g.in_flight, m);
    if (oldest) {
        retire(m);
        while (g.out_of_order.head != nullptr &&
               (g.in_flight.head == nullptr || age(g.out_of_order.head->msg_id) > age(g.in_flight.head->msg_id)))
            retire(pop(g.out_of_order));
    } else {
        Message *prev = nullptr, *at = g.out_of_order.head;
        // The parked list stays ordered from oldest to newest, since retirement looks only at its
        // head. Adding 7 to a list of 6 and 8 stops at 8 and links 7 between them.
        while (at != nullptr && age(at->msg_id) > age(m->msg_id)) {
            prev = at;
            at = at->next;
        }
        m->next = at;
        if (prev != nullptr) prev->next = m;
        else g.out_of_order.head = m;
        if (at == nullptr) g.out_of_order.tail = m;
        ++g.out_of_order.count;
    }
    while (g.held.head != nullptr && g.in_flight.count < kMaxActiveInFlight) send_message(pop(g.held));
}

// Retries for as long as the channel reports no memory; any other failure is fatal.
void transmit(const void *data, uint32_t size) {
    if (g.channel == nullptr) return;   // up without a channel: a test of the receive path alone
    glink_err rc;
    do {
        rc = glink_tx(g.channel, nullptr, data, size, 0);
    } while (rc == GLINK_E_NO_MEMORY);
    if (rc != GLINK_OK) ERR_FATAL(rc, size, 0);
}

// Appends one key to the payload: key word, length word, data, then zeros up to a multiple of 4.
// The length word holds the unpadded size, so 5 bytes of data store a length of 5 but take 8 + 5 +
// 3 = 16 bytes.
void scratch_put(uint32_t key, uint32_t length, const void *data) {
    uint8_t head[8];
    put_word(head, key);
    put_word(head + 4, length);
    bytes_append(g.scratch, head, 8);
    bytes_append(g.scratch, data, length);
    static const uint8_t zeros[4] = {};
    bytes_append(g.scratch, zeros, ((length + 3u) & ~3u) - length);
}

// Sends what is dirty at this moment, not what was dirty when the message was queued, so a held
// message carries the newest values. The caller holds the mutex. The record may already be retired
// on return, through the autocomplete or redundant path.
void send_message(Message *m) {
    // The message must be in flight before anything else happens, because complete looks for it
    // there and treats a missing id as fatal.
    push(g.in_flight, m);
    Resource *r = m->resource;
    const uint32_t set = m->set;
    if (!g.up || g.override_unsupported) {
        log("rpm_message_autocomplete (rpm_is_up: %s) (override: %s)", g.up ? "yes" : "no",
            g.override_unsupported ? "set" : "clear");
        // The flags are cleared but the sent copies are left alone, because nothing was delivered.
        // A later request for the same values therefore still differs from them and is sent once
        // the channel is up.
        for (uint32_t i = 0; i < r->key_count; ++i) r->keys[i].dirty[set] = false;
        set_dirty(r, set, false);
        complete(m->msg_id);
        return;
    }
    log("rpm_sending_message (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%0.8x)", m->type, m->id, m->msg_id);
    g.scratch.length = 0;
    bool holds = false, written = false;
    for (uint32_t i = 0; i < r->key_count; ++i) {
        Key &k = r->keys[i];
        Value &sent = k.sent[slot(set)];
        const Value &req = k.requested[set];
        // Tells whether the resource keeps any value after this message. The second test covers a
        // key not requested in this set but already sent through the shared slot, as when
        // next-active delivered it and active never asked for it.
        if (req.valid || (!k.dirty[set] && sent.valid)) holds = true;
        if (!k.dirty[set]) continue;
        if (req.valid) {
            log("\trpm_dirty_key (key: 0x%08x) (length: 0x%08x)", k.key, req.bytes.length);
            scratch_put(k.key, req.bytes.length, req.bytes.data);
            bytes_assign(sent.bytes, req.bytes.data, req.bytes.length);
            sent.valid = true;
        } else {
            log("\trpm_invalidated_key (key: 0x%08x)", k.key);
            scratch_put(k.key, 0, nullptr);
            sent.bytes.length = 0;
            sent.valid = false;
        }
        k.dirty[set] = false;
        written = true;
    }
    set_dirty(r, set, false);
    // Nothing remains for the resource, so the list of withdrawn keys is dropped and a header with
    // a data length of 0 is sent in its place.
    if (!holds) {
        log("\trpm_fully_invalidate");
        g.scratch.length = 0;
    } else if (!written) {
        log("\trpm_redundant_message (msg_id: 0x%08x)", m->msg_id);
        // This happens when two posts for one resource were both held: the first to go out takes
        // the newest values of both, and the second finds nothing dirty. The return must follow
        // directly, because complete may send held messages that overwrite the scratch buffer.
        complete(m->msg_id);
        return;
    }
    const uint32_t data_len = g.scratch.length;
    if (kHeader + data_len > kSendBuffer) ERR_FATAL(data_len, kSendBuffer, 0);
    uint8_t header[kHeader];
    // The low half counts the bytes after this first word, and the top byte is the version that
    // dispatch checks on incoming packets. One 4-byte value gives data_len 12, so the count is 24
    // and the word is 0x01000018.
    put_word(header, (12 + data_len) | uint32_t(kTypeRequest) << 16 | 1u << 24);
    put_word(header + 4, m->msg_id);
    put_word(header + 8, m->type);
    // Data length in the low half, then 12 bits of id, then the set in the top 4 bits. With set 1,
    // id 3 and 12 bytes of data the word is 0x1003000C.
    put_word(header + 12, data_len | (set << 12 | (m->id & 0xFFFu)) << 16);
    g.last_sent = m->msg_id;
    // Next-active messages only collect in the batch; client_force_sync transmits them together.
    // The payload has to be copied now, because the next message starts the scratch buffer afresh.
    if (set == RPM_NEXT_ACTIVE_SET) {
        bytes_append(g.batch, header, kHeader);
        bytes_append(g.batch, g.scratch.data, data_len);
        return;
    }
    log("MDA_raw_buffer_size: 0x%08x) (data_len: 0x%08x) (header_size: 0x%08x)", kSendBuffer, data_len, kHeader);
    memcpy(g.send, header, kHeader);
    if (data_len != 0) memcpy(g.send + kHeader, g.scratch.data, data_len);
    while (g.in_flight.count > kMaxInFlight + 1) churn_locked(g.in_flight.head->msg_id);
    transmit(g.send, kHeader + data_len);
}

// Numbers a message and sends or holds it, with the mutex held by the caller. Only active-set
// messages are held, but the limit counts messages of every set: with two of any kind in flight, a
// new active one waits until complete brings the count below 2.
uint32_t queue_message(Resource *r, uint32_t set) {
    Message *m = new_message();
    m->msg_id = g.next_msg_id++;
    // Id 0 is skipped when the counter wraps, because callers get 0 when nothing was queued and
    // the receive path rejects an acknowledgement for it.
    if (m->msg_id == 0) m->msg_id = g.next_msg_id++;
    m->set = set;
    m->type = r->type;
    m->id = r->id;
    m->resource = r;
    if (set != RPM_ACTIVE_SET || g.in_flight.count < kMaxActiveInFlight) {
        send_message(m);
    } else {
        log("rpm_holding_message (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%0.8x)", r->type, r->id, m->msg_id);
        push(g.held, m);
    }
    return m->msg_id;
}

bool queued(uint32_t msg_id) {
    return find(g.out_of_order, msg_id) != nullptr || find(g.in_flight, msg_id) != nullptr ||
           find(g.held, msg_id) != nullptr;
}

// Polls the channel until the message has left all three queues, so an id that is unknown or
// already retired returns at once. It is entered and left with the mutex held but releases it in
// between, so callers must not rely on queue state read before the call.
void churn_locked(uint32_t msg_id) {
    log("rpm_churn_queue (msg_id: 0x%08x)", msg_id);
    bool first = true;
    while (queued(msg_id)) {
        if (first) log("\tchurning (msg_id: 0x%08x)", msg_id);
        first = false;
        // The receive path takes this mutex before it can complete a message, so polling with it
        // held would keep answers out. The loop then searches by id again, since the record may
        // have been recycled meanwhile.
        zvrt_mutex_unlock(&g.mu);
        const glink_err rc = glink_rx_poll(g.channel);
        zvrt_mutex_lock(&g.mu);
        if (rc != GLINK_OK) ERR_FATAL(rc, msg_id, 0);
    }
    log("rpm_churning_complete (msg_id: 0x%08x)", msg_id);
}

// ---- receiving -------------------------------------------------------------------

void invalid_packet() {
    log("rpm_wire_error (error: \"invalid packet\")");
    MSG_LOG(MSG_LVL_ERROR, "rpm_wire_error (error: \"invalid packet\")");
}

// The acknowledgement service: "msg#" names the message, "err" a failure.
void req_service(void *, kvp_t *data) {
    uint32_t key = 0, length = 0, msg_id = 0;
    const uint8_t *value = nullptr;
    bool have_id = false;
    char text[33] = {};
    bool have_err = false;
    while (kvp_get(data, &key, &length, &value) != 0) {
        if (key == kKeyMsgId && length == 4) {
            msg_id = get_word(value);
            have_id = true;
        } else if (key == kKeyErr) {
            // Cuts the text to 32 characters to leave room for the terminator: a 40-byte error
            // gives n = 32 and a zero at text[32].
            const uint32_t n = length < sizeof text - 1 ? length : uint32_t(sizeof text - 1);
            memcpy(text, value, n);
            text[n] = '\0';
            have_err = true;
        }
    }
    if (!have_id || msg_id == 0) {
        invalid_packet();
        return;
    }
    if (have_err) {
        log("rpm_wire_error (msg_id: 0x%08x) (error: \"...\")", msg_id);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "rpm_wire_error (msg_id: 0x%08x) (error: \"%s\")", msg_id, text);
        ++g.errors;
    } else {
        ++g.acks;
    }
    g.last_answered = msg_id;
    complete(msg_id);
}

// Handles one packet under the mutex that receive holds. Version 0 is a key-value stream whose
// first key selects a service; version 1 is a fixed layout of type, message id and, for errors, a
// code. Packets that are too short are logged and dropped, while unknown versions, types and
// services are fatal.
void dispatch(const uint8_t *m, uint32_t size) {
    if (size < 4) {
        invalid_packet();
        return;
    }
    const uint32_t word0 = get_word(m);
    const uint32_t version = word0 >> 24;
    if (version == 0) {
        kvp_t *packet = g.rx_packet;
        kvp_t *inner = g.rx_inner;
        kvp_adopt(packet, size, m);
        uint32_t code = 0, length = 0;
        const uint8_t *value = nullptr;
        if (kvp_get(packet, &code, &length, &value) == 0) {
            invalid_packet();
        } else {
            Service *s = g.services;
            while (s != nullptr && s->code != code) s = s->next;
            if (s == nullptr) ERR_FATAL(code, length, 0);
            kvp_adopt(inner, length, value);
            s->handler(s->context, inner);
        }
        // The packet bytes live in an array on receive's stack, so neither stream may go on
        // referring to them after this call.
        kvp_adopt(inner, 0, nullptr);
        kvp_adopt(packet, 0, nullptr);
        return;
    }
    if (version != 1) {
        log("rpm_msg_ver_unknown 0x%08x)", word0);
        ERR_FATAL(word0, size, 0);
    }
    const uint32_t type = (word0 >> 16) & 0xFFu;
    if (type != kTypeAck && type != kTypeError) ERR_FATAL(word0, size, 1);
    if (size < 8 || (type == kTypeError && size < 12)) {
        invalid_packet();
        return;
    }
    const uint32_t msg_id = get_word(m + 4);
    if (type == kTypeAck) {
        if (msg_id == 0) {
            invalid_packet();
            return;
        }
        ++g.acks;
    } else {
        const uint32_t code = get_word(m + 8);
        // The code indexes both five-entry error tables below, so it has to be checked first.
        if (code > 4) ERR_FATAL(msg_id, code, 2);
        log(kErrorLines[code], msg_id);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "rpm_wire_error (msg_id: 0x%08x) (error: %s)", msg_id, kErrorTexts[code]);
        ++g.errors;
    }
    g.last_answered = msg_id;
    complete(msg_id);
}

// Gathers a packet that may arrive in pieces into one word-aligned array. Twelve bytes in pieces
// of 8 and 4 fill words 0 and 1, then word 2. Each piece must be a multiple of 4 bytes and fit in
// what is left, and a total that falls short of the announced size is fatal.
void receive(const void *iovec, size_t size, glink_buffer_provider_fn vprovider) {
    zvrt::MutexGuard held(&g.mu);
    if (size > kMaxReceived) ERR_FATAL(uint32_t(size), kMaxReceived, 0);
    uint32_t words[kMaxReceived / 4] = {};
    size_t got = 0;
    while (got < size) {
        size_t piece = 0;
        const void *p = vprovider(const_cast<void *>(iovec), got, &piece);
        if (p == nullptr || piece == 0) break;
        if (piece % 4 != 0 || piece > size - got) ERR_FATAL(uint32_t(piece), uint32_t(got), 1);
        for (size_t i = 0; i < piece / 4; ++i) memcpy(&words[(got / 4) + i], static_cast<const uint8_t *>(p) + 4 * i, 4);
        got += piece;
    }
    if (got != size) ERR_FATAL(uint32_t(got), uint32_t(size), 2);
    dispatch(reinterpret_cast<const uint8_t *>(words), uint32_t(size));
}

void on_rx(glink_handle, const void *, const void *, void *iovec, size_t size, glink_buffer_provider_fn vprovider,
           glink_buffer_provider_fn) {
    receive(iovec, size, vprovider);
}

void on_tx_done(glink_handle, const void *, const void *, const void *, size_t) {}

// The flag is set before the signal, so whoever wakes in rpm_init already finds the client up.
// Other channel events are ignored.
void on_state(glink_handle, const void *, uint32_t event) {
    if (event != GLINK_CH_CONNECTED) return;
    g.up = true;
    zvrt_signal_set(&g.started, kUpBit);
}

// Opens the channel on the first link-up; the check for an existing handle stops a repeated report
// from opening a second one.
void on_link(const glink_link_info *info, void *) {
    if (info->link_state != GLINK_LINK_UP || g.channel != nullptr) return;
    glink_open_config c = {};
    c.transport = "RPM";
    c.remote_ss = "rpm";
    c.name = "rpm_requests";
    c.notify_rxv = on_rx;
    c.notify_tx_done = on_tx_done;
    c.notify_state = on_state;
    if (glink_open(&c, &g.channel) != GLINK_OK) ERR_FATAL(0, 0, 0);
}

bool ready() { return g.initialised; }

void make_receive_streams() {
    g.rx_packet = kvp_create(0);
    g.rx_inner = kvp_create(0);
    if (g.rx_packet == nullptr || g.rx_inner == nullptr) ERR_FATAL(0, 0, 3);
}

}  // namespace

namespace {

uint32_t client_post_request(rpm_set_type, uint32_t, uint32_t, kvp_t *);
void client_barrier(uint32_t);
void client_churn_queue(uint32_t);
uint32_t client_force_sync(rpm_set_type);
int client_is_up();
uint32_t client_get_request_size(rpm_set_type, uint32_t, uint32_t);
void client_reserve_key(uint32_t, uint32_t, uint32_t, uint32_t);
void client_register_service(uint32_t, rpm_service_cb, void *);
int client_is_mq_empty();

// The entries are matched to the fields of rpm_client_ops by position, so their order has to
// follow that structure.
const rpm_client_ops kOps = {client_post_request, client_barrier, client_churn_queue, client_force_sync, client_is_up,
                             client_get_request_size, client_reserve_key, client_register_service, client_is_mq_empty};

}  // namespace

extern "C" {

// Later calls return at once. The mutex, signal, streams and acknowledgement service have to be
// ready before the link callback is registered, because from then on the channel can open and
// packets can arrive.
void rpm_init(void) {
    if (g.initialised) return;
    if (zvrt_mutex_init(&g.mu) != 0 || zvrt_signal_init_default(&g.started) != 0) ERR_FATAL(0, 0, 0);
    const ULogResult rc = ulog_core_log_create(&g.log, "RPMMasterLog", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    // A log that already exists under this name is accepted as well.
    if (rc != ULOG_SUCCESS && rc != ULOG_ERR_EXISTS) ERR_FATAL(rc, 0, 0);
    g.next_msg_id = 1;
    for (uint32_t i = 0; i < kFreeMessages; ++i) {
        auto *m = static_cast<Message *>(sys_calloc(1, sizeof(Message)));
        if (m == nullptr) ERR_FATAL(i, 0, 1);
        push(g.free, m);
    }
    bytes_reserve(g.scratch, kScratch);
    make_receive_streams();
    g.initialised = true;
    rpm_client_install(&kOps);
    client_register_service(kServiceReq, req_service, nullptr);
    g.link = glink_link_id{GLINK_LINK_ID_VERSION, nullptr, "rpm", on_link, nullptr};
    if (glink_register_link_state_cb(&g.link, nullptr) != GLINK_OK) ERR_FATAL(0, 0, 2);
    if (g.override_unsupported) {
        log("rpm_glink_not_supported");
    } else {
        uint32_t bits = 0;
        if (zvrt_signal_wait_timed(&g.started, kUpBit, 0, &bits, kUpWait) == 0 && g.channel != nullptr) {
            log("rpm_glink_up");
            MSG_LOG(MSG_LVL_HIGH, "rpm_glink_up");
        } else {
            // Votes autocomplete until the channel connects.
            log("rpm_glink_not_up");
            MSG_LOG(MSG_LVL_ERROR, "rpm: the power processor's channel is not connected");
        }
    }
    npa_rpm_protocol_init();
    npa_define_marker("/init/rpm");
}

}  // extern "C"

namespace {

int client_is_up(void) { return g.up ? 1 : 0; }

// Records the request, and only the active set goes on to queue a message; sleep and next-active
// requests wait for client_force_sync. Returns the message id for a later barrier, or 0 if nothing
// was queued, for instance because the request equals what was last sent.
uint32_t client_post_request(rpm_set_type set_type, uint32_t resource_type, uint32_t id, kvp_t *kvp) {
    const uint32_t set = uint32_t(set_type);
    if (set >= kSets || !ready()) return 0;
    zvrt::MutexGuard held(&g.mu);
    log("rpm_post_request (resource: 0x%08x) (id: 0x%08x) (set: \"%s\")", resource_type, id, kSetNames[set]);
    Resource *r = get_resource(resource_type, id);
    update_set(r, set, kvp);
    if (set != RPM_ACTIVE_SET || !r->dirty[set]) return 0;
    const uint32_t msg_id = queue_message(r, set);
    log("\trpm_posted (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%08x)", resource_type, id, msg_id);
    return msg_id;
}

// Blocks until the message retires; an id of 0, or one that has already retired, returns at once.
// Retirement follows order, so an answered message can still keep its waiter blocked behind an
// earlier one. Unlike client_churn_queue it does not poll, so the answer has to come in through
// the receive callback.
void client_barrier(uint32_t msg_id) {
    if (!ready()) return;
    zvrt::MutexGuard held(&g.mu);
    log("rpm_barrier (msg_id: 0x%08x)", msg_id);
    Message *m = nullptr;
    if (msg_id != 0) {
        m = find(g.out_of_order, msg_id);
        if (m == nullptr) m = find(g.in_flight, msg_id);
        if (m == nullptr) m = find(g.held, msg_id);
    }
    if (m == nullptr) {
        log("rpm_msg_wait_complete (msg_id: 0x%0.8x) (event: 0x0)", msg_id);
    } else {
        // The event must exist before the mutex is released, because retire looks at it to choose
        // between waking a waiter and recycling the record.
        if (m->event == nullptr) m->event = kEventOps.make();
        void *event = m->event;
        log("rpm_msg_wait (msg_id: 0x%0.8x) (event: 0x%08x)", msg_id, event);
        ++g.waiters;
        // Completion runs under this mutex, so waiting with it held would block the very answer
        // being waited for.
        zvrt_mutex_unlock(&g.mu);
        kEventOps.wait(event);
        zvrt_mutex_lock(&g.mu);
        --g.waiters;
        log("rpm_msg_wait_complete (msg_id: 0x%0.8x) (event: 0x%08x)", msg_id, event);
        // Retired: the record waited for this waiter.
        kEventOps.destroy(event);
        m->event = nullptr;
        push(g.free, m);
    }
    log("\trpm_barrier_return (msg_id: 0x%08x)", msg_id);
}

void client_churn_queue(uint32_t msg_id) {
    if (!ready()) return;
    zvrt::MutexGuard held(&g.mu);
    // Without a channel there is nothing to poll.
    if (g.channel == nullptr) return;
    churn_locked(msg_id);
}

// Queues a message for every resource dirty in the set and returns the id of the last one, or 0 if
// none was dirty. That id may already have completed, as it does while the channel is down; a
// barrier on it then returns at once.
uint32_t client_force_sync(rpm_set_type set_type) {
    const uint32_t set = uint32_t(set_type);
    if (set >= kSets || !ready()) return 0;
    zvrt::MutexGuard held(&g.mu);
    log("rpm_force_sync (set: %d) (dirty: %d,%d,%d)", set, g.dirty[0], g.dirty[1], g.dirty[2]);
    // Next-active waits until nothing is in flight before its batch is built. Completing a message
    // can send a held one, so the loop keeps taking the new head until the queue is empty.
    if (set == RPM_NEXT_ACTIVE_SET && g.dirty[set] != 0 && g.up && g.channel != nullptr) {
        while (g.in_flight.head != nullptr) churn_locked(g.in_flight.head->msg_id);
    }
    uint32_t last = 0;
    g.batch.length = 0;
    g.last_sent = 0;
    if (g.dirty[set] != 0) {
        for (uint32_t i = 0; i < g.resource_count; ++i) {
            Resource *r = g.resources[i];
            if (!r->dirty[set]) continue;
            log("\trpm_flushing (resource: 0x%08x) (id: 0x%08x)", r->type, r->id);
            last = queue_message(r, set);
        }
        if (g.dirty[set] != 0) ERR_FATAL(set, g.dirty[set], 0);
    }
    if (set == RPM_NEXT_ACTIVE_SET && g.batch.length != 0) {
        transmit(g.batch.data, g.batch.length);
        bytes_free(g.batch);
    }
    log("rpm_flushed (set: %d) (msg_id: 0x%08x)", set, last);
    return last;
}

// Returns 0 unless the resource is dirty in the set. Otherwise every key counts, clean ones
// included, with its requested length plus 8, and a fixed 28 is added: two 4-byte values give 12 +
// 12 + 28 = 52.
uint32_t client_get_request_size(rpm_set_type set_type, uint32_t resource_type, uint32_t id) {
    const uint32_t set = uint32_t(set_type);
    if (set >= kSets || !ready()) return 0;
    zvrt::MutexGuard held(&g.mu);
    const Resource *r = find_resource(resource_type, id);
    if (r == nullptr || !r->dirty[set]) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < r->key_count; ++i) sum += r->keys[i].requested[set].bytes.length + 8;
    return sum != 0 ? sum + 28 : 0;
}

void client_reserve_key(uint32_t resource_type, uint32_t id, uint32_t key, uint32_t size) {
    if (!ready()) return;
    zvrt::MutexGuard held(&g.mu);
    Key *k = get_key(get_resource(resource_type, id), key, size);
    // get_key reserves room only for a key it creates, so a key that already exists gets the
    // requested size here.
    for (Value &v : k->sent) bytes_reserve(v.bytes, size);
    for (Value &v : k->requested) bytes_reserve(v.bytes, size);
}

// The entry is filled in before it is linked at the head of the list. Dispatch takes the first
// match, so a later registration for the same code replaces an earlier one in effect.
void client_register_service(uint32_t service, rpm_service_cb handler, void *context) {
    if (handler == nullptr) ERR_FATAL(service, 0, 0);
    auto *s = static_cast<Service *>(sys_calloc(1, sizeof(Service)));
    if (s == nullptr) ERR_FATAL(service, 0, 1);
    *s = Service{service, handler, context, nullptr};
    zvrt::IntLock lock;
    s->next = g.services;
    g.services = s;
}

int client_is_mq_empty(void) {
    if (!ready()) return 1;
    zvrt::MutexGuard held(&g.mu);
    // Messages parked on out_of_order need no check: they stay there only while something is in
    // flight, and complete drains them when that queue empties.
    return g.in_flight.count == 0 && g.held.count == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// ---- for tests ------------------------------------------------------------------

void rpm_testing_answers(uint32_t *acks, uint32_t *errors, uint32_t *last_msg_id) {
    if (acks != nullptr) *acks = g.acks;
    if (errors != nullptr) *errors = g.errors;
    if (last_msg_id != nullptr) *last_msg_id = g.last_answered;
}

void rpm_testing_queues(uint32_t *in_flight, uint32_t *held, uint32_t *out_of_order) {
    if (in_flight != nullptr) *in_flight = g.in_flight.count;
    if (held != nullptr) *held = g.held.count;
    if (out_of_order != nullptr) *out_of_order = g.out_of_order.count;
}

// Feeds a packet through the real receive path, cut into pieces; a piece of 0 means the whole
// packet at once. With size 12 and piece 8 the provider returns 8 bytes and then the remaining 4.
// The packet description can live on the stack because receive finishes with it before returning.
void rpm_testing_receive(const uint8_t *data, size_t size, size_t piece) {
    struct Packet {
        const uint8_t *data;
        size_t size, piece;
    } p{data, size, piece == 0 ? size : piece};
    receive(&p, size, [](void *iovec, size_t offset, size_t *out) -> void * {
        const auto *pk = static_cast<const Packet *>(iovec);
        if (offset >= pk->size) {
            *out = 0;
            return nullptr;
        }
        const size_t left = pk->size - offset;
        *out = left < pk->piece ? left : pk->piece;
        return const_cast<uint8_t *>(pk->data + offset);
    });
}

void rpm_testing_set_up(int up) { g.up = up != 0; }

// Sets up the client without a log or a link and marks it up. With no channel, transmit returns
// without sending, so messages stay in flight until a test supplies the answers through
// rpm_testing_receive.
void rpm_testing_init_detached(void) {
    if (g.initialised) return;
    if (zvrt_mutex_init(&g.mu) != 0 || zvrt_signal_init_default(&g.started) != 0) ERR_FATAL(0, 0, 0);
    g.next_msg_id = 1;
    bytes_reserve(g.scratch, kScratch);
    make_receive_streams();
    g.initialised = true;
    g.up = true;
    rpm_client_install(&kOps);
    client_register_service(kServiceReq, req_service, nullptr);
}

void rpm_testing_reset(void) {
    rpm_testing_forget_posts();
    // This also clears the initialised flag, so either init function can run again.
    g = Client{};
    events_forget();
}

}  // extern "C"
