// Response packets: allocation from the response heap (delayed responses
// from the general heap), the guard and trailer that catch a handler
// writing past its packet, the queues of committed responses and their
// sending as one HDLC frame each.
#include <cstddef>
#include <cstring>

#include "diag_internal.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "zvrt_guard.h"

namespace diag_internal {
namespace {

// Hands out response packets, takes them back through a commit and sends them to the host or to a
// callback. A handler sees just the payload; the header in front of it holds the queue link, the
// length, the heap it came from and a guard that tells an open response from a committed one.
// Commit checks guard and trailer, queues the response and signals the task, where send_queue
// writes, unlinks and frees it. The immediate and the delayed queue share one part-sent record, so
// a response cut short holds up both. rsp_state_init has to run first.
constexpr uint32_t kGuard = 0xDEADD00Du;
constexpr uint32_t kCommitted = 0x21522FF2u;
constexpr uint8_t kTrailer0 = 0xDE;
constexpr uint8_t kTrailer1 = 0xAD;
// Header, payload and trailer of a response stay within 8,192 bytes.
static_assert(DIAGPKT_MAX_RSP + 2 + 28 <= 8192);

// Kept in the header so that rsp_free returns the block to the heap it came from; one queue may
// hold both kinds.
enum class From : uint8_t { kRspHeap, kGeneralHeap };

struct Rsp {
    q_link link;
    diagpkt_rsp_func_type cb;
    void *cb_data;
    uint32_t guard;
    // Current payload length. The trailer sits right behind it, so a change of length must move
    // the trailer too, as diagpkt_shorten does.
    uint32_t length;
    uint32_t alloc_length;
    From from;
    // The alignment lets packet structures with 32-bit fields be laid over the payload, and makes
    // its offset in Rsp a multiple of 8.
    alignas(8) uint8_t payload[1];
};

struct RspState {
    bool ready;
    q_head queue;
    q_head delayed;
    uint16_t next_id;
    uint16_t wrap_mode;
    uint32_t wrap_count;
    uint16_t current_id;      // delayed id of the request being dispatched
    diagpkt_stats_type stats;
    // One timer per queue, because each timer is defined with the one signal it raises.
    osal_timer_t rsp_isr_timer, delayed_isr_timer;
    // A response the transmit items ran out on, part-way: the rest of it
    // goes first when items come back, so that no other frame cuts into it
    // and none of it is written twice.
    Rsp *partial;
    // The part-sent response may belong to either queue, and finish_partial needs the right one to
    // unlink it.
    q_head *partial_queue;
    diagbuf_piece partial_piece;
};
RspState g_rsp;

Rsp *header_of(const void *payload) {
    // Works just for the pointer an allocator here returned; a pointer further into the packet
    // would give a false header.
    return reinterpret_cast<Rsp *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(payload)) -
                                   offsetof(Rsp, payload));
}

void rsp_free(Rsp *r) {
    if (r->from == From::kRspHeap) diag_rsp_free(r);
    else sys_free(r);
}

Rsp *rsp_new(From from, uint8_t code, uint32_t length) {
    // Room for header, payload and the 2 trailer bytes, rounded up to 4. A length of 5 takes 7
    // bytes behind the header, rounded to 8; a length of 7 takes 9, rounded to 12.
    const uint32_t size = (uint32_t(offsetof(Rsp, payload)) + length + 2 + 3) & ~3u;
    void *mem = from == From::kRspHeap ? diag_rsp_alloc(size) : sys_malloc(size);
    if (mem == nullptr) return nullptr;
    Rsp *r = static_cast<Rsp *>(mem);
    r->cb = nullptr;
    r->cb_data = nullptr;
    r->guard = kGuard;
    r->length = length;
    r->alloc_length = length;
    r->from = from;
    r->payload[0] = code;
    // The code above is written at payload[0], so length must be at least 1 or the trailer would
    // overwrite it; the callers refuse 0.
    r->payload[length] = kTrailer0;
    r->payload[length + 1] = kTrailer1;
    q_link_init(r, &r->link);
    return r;
}

void check_trailer(const Rsp *r) {
    if (r->payload[r->length] != kTrailer0 || r->payload[r->length + 1] != kTrailer1)
        ERR_FATAL_IN("diagpkt.c", r->payload[0], r->length, 0);
}

void signal_or_later(osal_timer_t &isr_timer, uint32_t sig) {
    // In an interrupt the task is told through a one-shot timer.
    if (osal_in_interrupt()) osal_set_timer(&isr_timer, 1);
    else osal_set_sigs(&g.tcb, sig);
}

// The data chain in progress goes out first, so that output keeps its order.
void flush_data_chain() {
    // Checked field by field because a port may be absent or may not offer these calls.
    if (g.port == nullptr || g.port->tx_last_item == nullptr || g.port->tx_send == nullptr) return;
    const diagbuf_tx_item *last = g.port->tx_last_item(0);
    if (last != nullptr && last->used != 0) g.port->tx_send(0);
}

// Writes one response of q: false when the transmit items ran out (it
// stays queued, its rest for the signal that items are back).
bool send_one(Rsp *r, q_head &q) {
    // A response with a callback never reaches the port. The payload is valid just during the
    // call, since send_queue frees it right after.
    if (r->cb != nullptr) {
        r->cb(r->payload, r->length, r->cb_data);
        return true;
    }
    if (g.port == nullptr) return true;   // no host port: nobody to answer
    flush_data_chain();
    // The piece's end is its last byte, not one past it. Length 0 would put the end before the
    // start, but commit_to frees such responses and they never get here.
    diagbuf_piece p = {r->payload, r->payload + r->length - 1, DIAGBUF_PIECE_START, 1, 1, 1};
    if (diagbuf_write_piece(&p, 1) == 0) return true;
    g_rsp.partial = r;
    g_rsp.partial_queue = &q;
    // Saved after the write, so that it holds the position the write stopped at.
    g_rsp.partial_piece = p;
    return false;
}

// The rest of a response cut short: true once it is out (and freed).
bool finish_partial() {
    Rsp *r = g_rsp.partial;
    if (r == nullptr) return true;
    // With the port gone the rest has nowhere to go, so the response is dropped like a finished
    // one and the queues can move again.
    if (g.port != nullptr && diagbuf_write_piece(&g_rsp.partial_piece, 1) != 0) return false;
    g_rsp.partial = nullptr;
    q_delete(g_rsp.partial_queue, &r->link);
    rsp_free(r);
    return true;
}

// Queues a response once (a second commit does nothing); one shortened to
// nothing is freed. A broken guard or trailer is fatal.
void commit_to(void *packet, q_head &q, osal_timer_t &isr_timer, uint32_t sig) {
    if (packet == nullptr) return;
    Rsp *r = header_of(packet);
    if (r->guard == kCommitted) return;
    if (r->guard != kGuard) ERR_FATAL_IN("diagpkt.c", r->guard, sig, 0);
    check_trailer(r);
    // Marked before it is queued: from here diagpkt_free leaves it alone, as the queue owns it.
    r->guard = kCommitted;
    if (r->length == 0) {
        rsp_free(r);
        return;
    }
    // The header is not touched after this, because the sending side frees it.
    q_put(&q, &r->link);
    signal_or_later(isr_timer, sig);
}

void send_queue(q_head &q) {
    if (!finish_partial()) return;
    // q_check only looks at the head. The response is unlinked after it went out, so one cut short
    // is still queued when finish_partial takes it up.
    while (Rsp *r = static_cast<Rsp *>(q_check(&q))) {
        if (!send_one(r, q)) return;
        q_delete(&q, &r->link);
        rsp_free(r);
    }
}

}  // namespace

void rsp_state_init() {
    q_init(&g_rsp.queue);
    q_init(&g_rsp.delayed);
    g_rsp.ready = true;
    // Ids start at 1, as 0 in a packet means that no delayed response follows.
    g_rsp.next_id = 1;
    g_rsp.wrap_mode = 0;
    g_rsp.wrap_count = 0;
    g_rsp.current_id = 0;
    g_rsp.stats = {};
    g_rsp.partial = nullptr;
    osal_def_timer(&g_rsp.rsp_isr_timer, &g.tcb, DIAG_RSP_SIG);
    osal_def_timer(&g_rsp.delayed_isr_timer, &g.tcb, DIAG_DELAYED_RSP_SIG);
}

void rsp_queues_clear(bool general_heap_gone) {
    // Before rsp_state_init the queue heads are not set up and must not be walked.
    if (!g_rsp.ready) return;
    // It points at a queued response that is about to be freed.
    g_rsp.partial = nullptr;
    // If the general heap is already gone, its responses are just taken off the queue; freeing
    // them would touch a heap that no longer exists.
    for (q_head *q : {&g_rsp.queue, &g_rsp.delayed})
        while (Rsp *r = static_cast<Rsp *>(q_get(q)))
            if (r->from == From::kRspHeap || !general_heap_gone) rsp_free(r);
}

void set_current_delayed_id(uint16_t id) { g_rsp.current_id = id; }
uint16_t current_delayed_id() { return g_rsp.current_id; }

// For a response that should not use the response heap. Commit and free work on it as usual, as
// the header names its heap.
void *rsp_alloc_general(uint8_t code, uint32_t length) {
    if (length == 0 || length > DIAGPKT_MAX_RSP) return nullptr;
    Rsp *r = rsp_new(From::kGeneralHeap, code, length);
    return r != nullptr ? r->payload : nullptr;
}

// Diverts a response from the port to cb. Refused for a null callback or when one is already set,
// so the first one wins.
bool rsp_take_callback(void *payload, diagpkt_rsp_func_type cb, void *cb_data) {
    Rsp *r = header_of(payload);
    if (r->cb != nullptr || cb == nullptr) return false;
    r->cb = cb;
    r->cb_data = cb_data;
    return true;
}

}  // namespace diag_internal

using namespace diag_internal;

extern "C" {

void *diagpkt_alloc(uint8_t code, uint32_t length) {
    if (length > DIAGPKT_MAX_RSP) {
        ++g_rsp.stats.rsp_refused;
        MSG_LOG(MSG_LVL_HIGH, "diagpkt_alloc: response of %u bytes refused", length);
        return nullptr;
    }
    if (!on_task() || length == 0) return nullptr;
    // Ends because each pass either gets memory, finds nothing queued or empties the queue by
    // sending. Without a port send_one drops the responses, so the queue empties then too.
    for (;;) {
        if (Rsp *r = rsp_new(From::kRspHeap, code, length)) {
            diagpkt_pending_first_alloc(r->payload);
            return r->payload;
        }
        // Full: what waits to be sent frees room; with nothing queued no
        // waiting would help.
        if (q_cnt(&g_rsp.queue) == 0) return nullptr;
        report_dog();
        diagpkt_send_responses();
        if (q_cnt(&g_rsp.queue) != 0 && g.port != nullptr) return nullptr;   // no item free
    }
}

void *diagpkt_subsys_alloc(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length) {
    // Off the task this is fatal, while diagpkt_alloc itself just returns null.
    if (!on_task()) ERR_FATAL_IN("diagpkt.c", subsys_id, subsys_cmd, length);
    if (length < sizeof(diagpkt_subsys_hdr_type)) return nullptr;
    auto *h = static_cast<diagpkt_subsys_hdr_type *>(diagpkt_alloc(DIAGPKT_SUBSYS_CMD, length));
    if (h == nullptr) return nullptr;
    h->subsys_id = subsys_id;
    h->subsys_cmd_code = subsys_cmd;
    return h;
}

void *diagpkt_subsys_alloc_v2(uint8_t subsys_id, uint16_t subsys_cmd, uint32_t length) {
    if (!on_task()) ERR_FATAL_IN("diagpkt.c", subsys_id, subsys_cmd, length);
    if (length < sizeof(diagpkt_subsys_hdr_v2_type)) return nullptr;
    auto *h = static_cast<diagpkt_subsys_hdr_v2_type *>(diagpkt_alloc(DIAGPKT_SUBSYS_CMD_V2, length));
    if (h == nullptr) return nullptr;
    h->subsys_id = subsys_id;
    h->subsys_cmd_code = subsys_cmd;
    h->status = 0;
    h->delayed_rsp_id = current_delayed_table() ? diagpkt_next_delayed_id() : 0;
    h->rsp_cnt = 0;
    // Lets the code that dispatches the request read back which id this response carries.
    g_rsp.current_id = h->delayed_rsp_id;
    return h;
}

// Has no task check, as it takes from the general heap. The id must be that of the first response,
// so that the host can match the two.
void *diagpkt_subsys_alloc_v2_delay(uint8_t subsys_id, uint16_t subsys_cmd,
                                    uint16_t delayed_rsp_id, uint32_t length) {
    if (length > DIAGPKT_MAX_DELAYED_RSP || length < sizeof(diagpkt_subsys_hdr_v2_type)) {
        ++g_rsp.stats.delayed_fail;
        MSG_LOG(MSG_LVL_HIGH, "delayed response of %u bytes refused", length);
        return nullptr;
    }
    Rsp *r = rsp_new(From::kGeneralHeap, DIAGPKT_SUBSYS_CMD_V2, length);
    if (r == nullptr) {
        ++g_rsp.stats.delayed_fail;
        return nullptr;
    }
    ++g_rsp.stats.delayed_alloc;
    auto *h = reinterpret_cast<diagpkt_subsys_hdr_v2_type *>(r->payload);
    h->subsys_id = subsys_id;
    h->subsys_cmd_code = subsys_cmd;
    h->status = 0;
    h->delayed_rsp_id = delayed_rsp_id;
    // The first response starts at 0, a delayed one at 1; a handler sending several sets its own
    // count.
    h->rsp_cnt = 1;
    return h;
}

namespace {
// Gate for the accessors below: null or another command code is fatal, since the fields would lie
// elsewhere.
diagpkt_subsys_hdr_v2_type *v2(const void *packet) {
    if (packet == nullptr || *static_cast<const uint8_t *>(packet) != DIAGPKT_SUBSYS_CMD_V2)
        ERR_FATAL_IN("diagpkt.c", 0, 0, 0);
    return static_cast<diagpkt_subsys_hdr_v2_type *>(const_cast<void *>(packet));
}
}  // namespace

uint32_t diagpkt_subsys_get_status(const void *packet) { return v2(packet)->status; }
void diagpkt_subsys_set_status(void *packet, uint32_t status) { v2(packet)->status = status; }
uint16_t diagpkt_subsys_get_delayed_rsp_id(const void *packet) { return v2(packet)->delayed_rsp_id; }
void diagpkt_subsys_reset_delayed_rsp_id(void *packet) { v2(packet)->delayed_rsp_id = 0; }
void diagpkt_subsys_set_rsp_cnt(void *packet, uint16_t count) { v2(packet)->rsp_cnt = count; }

uint8_t diagpkt_get_cmd_code(const void *packet) {
    return packet ? *static_cast<const uint8_t *>(packet) : 0xFF;
}

void diagpkt_set_cmd_code(void *packet, uint8_t code) {
    if (packet) *static_cast<uint8_t *>(packet) = code;
}

void diagpkt_shorten(void *packet, uint32_t length) {
    if (packet == nullptr) return;
    Rsp *r = header_of(packet);
    if (length >= r->length) return;
    r->length = length;
    // The trailer moves to where check_trailer will look. From 100 to 40 it goes to bytes 40 and
    // 41. At 0 it overwrites the command code, which is harmless because commit then frees the
    // packet.
    r->payload[length] = kTrailer0;
    r->payload[length + 1] = kTrailer1;
}

void diagpkt_commit(void *packet) { commit_to(packet, g_rsp.queue, g_rsp.rsp_isr_timer, DIAG_RSP_SIG); }

void diagpkt_delay_commit(void *packet) {
    commit_to(packet, g_rsp.delayed, g_rsp.delayed_isr_timer, DIAG_DELAYED_RSP_SIG);
}

void diagpkt_free(void *packet) {
    if (packet == nullptr) return;
    Rsp *r = header_of(packet);
    if (r->guard != kGuard) return;   // committed ones belong to the queue
    rsp_free(r);
}

void *diagpkt_err_rsp(uint8_t code, const void *request, uint16_t length) {
    if (request == nullptr && length != 0) {
        MSG_LOG(MSG_LVL_HIGH, "error response %u without its request", code);
        length = 0;
    }
    // The echo is capped: a 3-byte request gives 4 bytes, the code and the echo, and a long one
    // gives 1 + DIAGPKT_ERR_ECHO_MAX.
    const uint32_t echo = length < DIAGPKT_ERR_ECHO_MAX ? length : DIAGPKT_ERR_ECHO_MAX;
    auto *p = static_cast<uint8_t *>(diagpkt_alloc(code, 1 + echo));
    if (p != nullptr && echo != 0) std::memcpy(p + 1, request, echo);
    return p;
}

uint16_t diagpkt_next_delayed_id(void) {
    // Reading and advancing must be one step, or two callers could get the same id.
    zvrt::IntLock lock;
    const uint16_t id = g_rsp.next_id;
    // At 0xFFFF, wrap mode 1 goes on with 1, passing over 0, and counts the wrap; in any other
    // mode each further call returns 0xFFFF again.
    if (g_rsp.next_id != 0xFFFF) {
        ++g_rsp.next_id;
    } else if (g_rsp.wrap_mode == 1) {
        g_rsp.next_id = 1;
        ++g_rsp.wrap_count;
    }
    return id;
}

void diagpkt_set_delayed_wrap_mode(uint16_t mode) { g_rsp.wrap_mode = mode; }
uint16_t diagpkt_delayed_wrap_mode(void) { return g_rsp.wrap_mode; }
uint32_t diagpkt_delayed_wrap_count(void) { return g_rsp.wrap_count; }

void diagpkt_send_responses(void) { send_queue(g_rsp.queue); }

void diagpkt_signal_responses(void) {
    // Before initialisation there are no timers and no task to signal.
    if (!g_rsp.ready || !g.initialised.load(std::memory_order_acquire)) return;
    signal_or_later(g_rsp.rsp_isr_timer, DIAG_RSP_SIG);
    signal_or_later(g_rsp.delayed_isr_timer, DIAG_DELAYED_RSP_SIG);
}

void diagpkt_send_delayed_responses(void) { send_queue(g_rsp.delayed); }

void diagpkt_get_stats(diagpkt_stats_type *out) {
    if (out) *out = g_rsp.stats;
}

void diagpkt_reset_stats(void) { g_rsp.stats = {}; }

}  // extern "C"
