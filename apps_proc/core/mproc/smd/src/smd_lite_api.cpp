// Lite ports: the client reads and writes the FIFOs itself, under the
// port's receive and transmit locks, and hears of events through one
// callback run in the port's SMD context.
#include <string.h>

#include "err.h"
#include "sim_cpu.h"
#include "smd_internal.h"
#include "smem.h"
#include "smsm.h"
#include "zvrt_guard.h"

namespace smd {

namespace {

// Moves data between the caller's buffers and the shared FIFOs in the caller's own thread, on
// local head and tail indexes that are published only after the copy. smd_lite_open fills in the
// port's record and hooks, then posts a command, and lite_open_in_task starts the state change in
// the port's context. From there the hooks turn state, signal and data changes into client events.
// A packet port keeps its parsing progress, the header bytes taken and the bytes still to skip,
// between reads, and peeking and reading both go by it. Calls that take a handle check it with
// live first.
constexpr const char *kFile = "smd_lite_api.c";

void dmb() { sim_cpu_barrier(SIM_BARRIER_DMB); }

// The client's callback runs with the event mutex held, so two events of one port cannot overlap.
// A port opened without a callback drops its events.
void event(smd_port_info *p, smd_lite_event_type ev) {
    if (p->lite.cb == nullptr) return;
    zvrt::MutexGuard lock(&p->lite.event_mutex);
    p->lite.cb(p->lite.cb_data, ev);
}

// The head comes from shared memory and the tail is this side's own copy. Both must lie below
// fifo_size before they are used as offsets, since a larger value would lead the copies outside
// the FIFO, so a bad index is fatal.
uint32_t readable(const smd_port_info *p) {
    const uint32_t head = get(p, true, kHead);
    if (head >= p->fifo_size || p->tail >= p->fifo_size) ERR_FATAL_IN("smd.c", p->cid, head, p->tail);
    return fifo_readable(head, p->tail, p->fifo_size);
}

uint32_t writable(const smd_port_info *p) {
    const uint32_t tail = get(p, false, kTail);
    if (tail >= p->fifo_size || p->head >= p->fifo_size) ERR_FATAL_IN("smd.c", p->cid, tail, p->head);
    return fifo_writable(p->head, tail, p->fifo_size);
}

// Takes n bytes at the local tail, in two pieces when they wrap; a null dst drops them. With
// fifo_size 8192, tail 8190 and n 5, two bytes come from the end, three from the start, and the
// tail becomes 3. The caller must keep n within readable(), and the remote sees the freed room
// only after publish_tail.
void copy_out(smd_port_info *p, uint8_t *dst, uint32_t n) {
    const uint32_t first = n < p->fifo_size - p->tail ? n : p->fifo_size - p->tail;
    if (dst != nullptr) {
        p->copy_out(dst, p->rx_fifo + p->tail, first);
        if (n > first) p->copy_out(dst + first, p->rx_fifo, n - first);
    }
    p->tail = (p->tail + n) % p->fifo_size;
}

// Only the local head moves here. The caller publishes it after a barrier, so n must already fit
// the room found by writable().
void copy_in(smd_port_info *p, const uint8_t *src, uint32_t n) {
    const uint32_t first = n < p->fifo_size - p->head ? n : p->fifo_size - p->head;
    p->copy_in(p->tx_fifo + p->head, src, first);
    if (n > first) p->copy_in(p->tx_fifo, src + first, n - first);
    p->head = (p->head + n) % p->fifo_size;
}

void publish_tail(smd_port_info *p) {
    // The bytes must be fully copied out before the remote sees the new tail, because it may
    // overwrite them from then on.
    dmb();
    put(p, true, kTail, p->tail);
    // A remote writer that has set kBlockRead is not waiting for room, so the interrupt is spared.
    if (get(p, true, kBlockRead) == 0) notify_remote(p, kTailChanged);
    else dmb();
}

// The next packet's length when its header can be seen (consumed or still
// in the FIFO past the bytes to skip), else -1.
int64_t peek_length(const smd_port_info *p) {
    const lite_fields &l = p->lite;
    if (l.header_have == kHeader) {
        uint32_t len;
        memcpy(&len, l.header, 4);
        return len;
    }
    uint32_t n = readable(p);
    // The rest of an oversized packet still fills all that is readable, so no new header can be
    // seen yet.
    if (l.skip >= n) return -1;
    n -= l.skip;
    if (n < kHeader - l.header_have) return -1;
    uint8_t h[kHeader];
    // Joins the header bytes already consumed with those still in the FIFO. With 6 bytes in
    // l.header, bytes 6 onward are read past the skipped ones, and the tail stays where it is.
    memcpy(h, l.header, l.header_have);
    uint32_t at = (p->tail + l.skip) % p->fifo_size;
    for (uint32_t i = l.header_have; i < kHeader; ++i) {
        h[i] = p->rx_fifo[at];
        at = (at + 1) % p->fifo_size;
    }
    uint32_t len;
    memcpy(&len, h, 4);
    return len;
}

// ---- hooks --------------------------------------------------------------------------

void reset_hook(smd_port_info *p) {
    // Clears the parsing progress together with the indexes; a header half taken from the old
    // stream would otherwise be joined to bytes of the new one. Only the two shared indexes this
    // side owns are written, its transmit head and its receive tail.
    lite_fields &l = p->lite;
    l.header_have = 0;
    l.skip = 0;
    l.counted = 0;
    l.notify_write = 0;
    memset(l.header, 0, kHeader);
    p->head = p->tail = 0;
    put(p, false, kHead, 0);
    put(p, true, kTail, 0);
    dmb();
}

void read_hook(smd_port_info *p) {
    const uint32_t n = readable(p);
    if (p->lite.stream) {
        if (n != 0) event(p, SMD_EVENT_READ);
        return;
    }
    const int64_t len = peek_length(p);
    if (len < 0) {
        // Some bytes wait but give no whole header. The client is still told, so that its read can
        // take or skip them and free room for the remote.
        if (n != 0) event(p, SMD_EVENT_PARTIAL_READ);
        return;
    }
    const uint32_t header_left = kHeader - p->lite.header_have;
    // Body bytes present are those beyond the skip and the missing header part. With 150 readable,
    // 30 to skip and 20 header bytes missing, 100 remain.
    const uint32_t body = n > p->lite.skip + header_left ? n - p->lite.skip - header_left : 0;
    // A body longer than fifo_size - 4 can never lie in the FIFO whole, so waiting for
    // completeness would never end.
    const bool complete = body >= len || uint64_t(len) > p->fifo_size - 4;
    event(p, complete ? SMD_EVENT_READ : SMD_EVENT_PARTIAL_READ);
}

void write_hook(smd_port_info *p) {
    if (!p->lite.notify_write) return;
    // The request is good for one event. It is cleared before the callback, so a write made inside
    // the callback can set it again.
    p->lite.notify_write = 0;
    event(p, SMD_EVENT_WRITE);
}

void dtr_hook(smd_port_info *p, uint32_t) { event(p, SMD_EVENT_DTR); }
void opened_hook(smd_port_info *p) { event(p, SMD_EVENT_OPEN); }
void remote_closed_hook(smd_port_info *p) { event(p, SMD_EVENT_REMOTE_CLOSE); }
void cts_event(void *data) { event(static_cast<smd_port_info *>(data), SMD_EVENT_CTS); }
void cd_event(void *data) { event(static_cast<smd_port_info *>(data), SMD_EVENT_CD); }
void ri_event(void *data) { event(static_cast<smd_port_info *>(data), SMD_EVENT_RI); }

// The close completed: the port's locks go, the client is told last.
void closed(void *data) {
    auto *p = static_cast<smd_port_info *>(data);
    const smd_lite_notify_cb_type cb = p->lite.cb;
    void *cb_data = p->lite.cb_data;
    zvrt_mutex_destroy(&p->lite.rx_mutex);
    zvrt_mutex_destroy(&p->lite.tx_mutex);
    zvrt_mutex_destroy(&p->lite.event_mutex);
    // Called directly and not through event(), whose mutex has just been destroyed.
    if (cb != nullptr) cb(cb_data, SMD_EVENT_CLOSE);
}

// The port handle of a live lite port, or null.
smd_port_info *live(smd_lite_port_handle handle) {
    // Searches the context table for a port at this address. A memcpy port can match too, so the
    // read hook decides: it equals this file's read_hook only on lite ports.
    auto *h = reinterpret_cast<smd_port_info *>(handle);
    if (h == nullptr) return nullptr;
    // Only a live lite port's record is touched: the handle is compared
    // with the contexts before it is read.
    for (uint32_t host = 0; host < kHosts; ++host)
        for (uint32_t i = 0; i < kIndices; ++i)
            if (g.contexts_of[host][i] != nullptr && &g.contexts_of[host][i]->port == h)
                return h->hooks.read == read_hook ? h : nullptr;
    return nullptr;
}

}  // namespace

// The process function is set after the open event; run_command skips a channel that has none.
void lite_open_in_task(channel *c, bool loopback) {
    dispatch(&c->port, kEvOpen);
    c->process = process_channel;
    if (loopback) smsm_state_set(SMSM_APPS_STATE, SMSM_LOOPBACK_REQUEST);
}

}  // namespace smd

using namespace smd;

extern "C" {

// Returns null for a bad name, edge or FIFO size. The handle comes back before the posted open has
// run: until the port is open, writes return 0 and the client waits for SMD_EVENT_OPEN.
smd_lite_port_handle smd_lite_open(const char *name, smd_channel_type edge, uint32_t options, uint32_t fifo_size,
                                   smd_lite_notify_cb_type cb, void *data) {
    if (name == nullptr || name[0] == '\0' || edge >= SMD_EDGE_COUNT || remote_host(edge) == kNoHost ||
        !edge_enabled(edge))
        return nullptr;
    if (fifo_size == 0) fifo_size = SMD_FIFO_DEFAULT;
    if (fifo_size < SMD_FIFO_MIN || fifo_size > SMD_FIFO_MAX || fifo_size % 32 != 0) return nullptr;
    // The low two option bits index this table: 0 default, 1 low, 2 high, 3 ISR.
    static constexpr uint32_t kContextOf[4] = {SMD_PRIORITY_DEFAULT, SMD_PRIORITY_LOW, SMD_PRIORITY_HIGH,
                                               SMD_PRIORITY_ISR};
    const bool stream = (options & SMD_LITE_OPTION_STREAM) != 0;
    const smd_port_id_type cid = smd_cid_alloc(name, edge, stream ? SMD_STREAMING_TYPE : SMD_PKTXFR_TYPE);
    channel *c = channel_create(cid, edge, name);
    smd::smd_port_info *p = &c->port;
    p->fifo_size = fifo_size;
    p->tx_flow_mode = p->rx_flow_mode = 4;
    p->out_flow_active = p->in_flow_active = 1;
    if (smd_channel_alloc_shared(cid, p) != 0) ERR_FATAL_IN(kFile, cid, fifo_size, p->fifo_size);
    p->lite.stream = stream ? 1 : 0;
    p->lite.cb = cb;
    p->lite.cb_data = data;
    if (zvrt_mutex_init(&p->lite.rx_mutex) != 0 || zvrt_mutex_init(&p->lite.tx_mutex) != 0 ||
        zvrt_mutex_init(&p->lite.event_mutex) != 0)
        ERR_FATAL_IN(kFile, cid, 0, 0);
    // Filled by position, with null where a lite port has no handler. live() recognises the port
    // by the read hook set here.
    p->hooks = port_hooks{reset_hook, read_hook,          write_hook, nullptr, dtr_hook, nullptr,
                          remote_closed_hook, opened_hook, nullptr,    nullptr, nullptr};
    p->cts_cb = {cts_event, p};
    p->cd_cb = {cd_event, p};
    p->ri_cb = {ri_event, p};
    p->close_cb = closed;
    p->close_data = p;
    p->last_remote_state = get(p, true, kState);
    clear_local(p);
    put(p, false, kDsr, 1);
    put(p, false, kCts, 1);
    put(p, false, kCd, 1);
    bind(c, kContextOf[options & 3]);
    const bool loopback = edge == SMD_APPS_MODEM && strcmp(name, "LOOPBACK") == 0;
    smd_post_cmd(kCmdOpenLite, cid, nullptr, nullptr, loopback ? 1 : 0);
    return reinterpret_cast<smd_lite_port_handle>(p);
}

// Only queues the close, without a flush. The port's mutexes last until closed() runs, and
// SMD_EVENT_CLOSE marks the end.
int32_t smd_lite_close(smd_lite_port_handle port) {
    smd::smd_port_info *p = live(port);
    if (p == nullptr) return -1;
    smd_post_cmd(kCmdClose, p->cid, reinterpret_cast<void *>(closed), p, 0);
    return 0;
}

// Returns the bytes copied, or 0 when no whole packet is there yet. An empty packet is consumed
// and gives 0 as well. A packet longer than size is cut and its rest dropped, so reading with size
// 0 discards it.
int32_t smd_lite_read(smd_lite_port_handle port, uint32_t size, void *buffer) {
    smd::smd_port_info *p = live(port);
    if (p == nullptr || (buffer == nullptr && size != 0)) return -1;
    zvrt::MutexGuard lock(&p->lite.rx_mutex);
    lite_fields &l = p->lite;
    auto *out = static_cast<uint8_t *>(buffer);
    uint32_t n = readable(p);
    if (l.stream) {
        const uint32_t take = n < size ? n : size;
        if (take == 0) return 0;
        copy_out(p, out, take);
        publish_tail(p);
        return int32_t(take);
    }
    bool moved = false;
    // What is left of an oversized packet must go before the next header can be found.
    if (l.skip != 0 && n != 0) {
        const uint32_t s = l.skip < n ? l.skip : n;
        copy_out(p, nullptr, s);
        l.skip -= s;
        n -= s;
        moved = true;
    }
    // Header bytes are consumed as they arrive and header_have carries the progress to the next
    // call. The header thus leaves the FIFO before the body is waited for.
    while (l.skip == 0 && l.header_have < kHeader && n != 0) {
        l.previous[l.header_have] = l.header[l.header_have];
        copy_out(p, &l.header[l.header_have], 1);
        ++l.header_have;
        --n;
        moved = true;
    }
    int32_t result = 0;
    if (l.skip == 0 && l.header_have == kHeader) {
        uint32_t len;
        memcpy(&len, l.header, 4);
        // A packet the FIFO can never hold whole is taken as its first part.
        const uint32_t target = len < p->fifo_size - 4 ? len : p->fifo_size - 4;
        // Nothing of the body is taken until the whole target is present.
        if (n >= target) {
            const uint32_t copy = target < size ? target : size;
            copy_out(p, out, copy);
            copy_out(p, nullptr, target - copy);
            // With fifo_size 8192 and len 10000, target is 8188. A read of 4096 copies 4096, drops
            // 4092 and leaves 1812 for later calls to skip.
            l.skip = len - target;
            l.header_have = 0;
            l.counted = 0;
            memset(l.header, 0, kHeader);
            result = int32_t(copy);
            moved = true;
        }
    }
    // One publication covers skipped, header and body bytes, and it is due even when the result is
    // 0.
    if (moved) publish_tail(p);
    return result;
}

int32_t smd_lite_write(smd_lite_port_handle port, uint32_t size, const void *buffer) {
    smd::smd_port_info *p = live(port);
    if (p == nullptr || (buffer == nullptr && size != 0)) return -1;
    zvrt::MutexGuard lock(&p->lite.tx_mutex);
    // Not open, or the remote's CTS is low: nothing is taken, and the WRITE event is requested for
    // a retry.
    if (get(p, false, kState) != kOpened || get(p, true, kCts) == 0) {
        p->lite.notify_write = 1;
        return 0;
    }
    // Asks to be told of remote reads before the room is measured. In the other order, a read
    // between the two steps could free room without a notification, and the writer would go on
    // waiting.
    put(p, false, kBlockRead, 0);
    dmb();
    const uint32_t room = writable(p);
    const auto *in = static_cast<const uint8_t *>(buffer);
    int32_t result;
    if (!p->lite.stream) {
        if (room < size + kHeader) {
            p->lite.notify_write = 1;
            // Tells a wait from a lost cause when room is short. With fifo_size 8192 and a 20-byte
            // header, size 8168 gives 0 and may fit later, while 8169 gives -1.
            return uint64_t(size) + kHeader > p->fifo_size - 4 ? -1 : 0;
        }
        const uint32_t header[5] = {size, 0, 0, 0, 0};
        copy_in(p, reinterpret_cast<const uint8_t *>(header), kHeader);
        copy_in(p, in, size);
        dmb();
        // The head moves once, after header and body, so the remote never sees a header of this
        // write without its data.
        put(p, false, kHead, p->head);
        put(p, false, kBlockRead, 1);
        result = int32_t(size);
    } else {
        // A stream takes what fits. A short count also requests a WRITE event for the rest.
        const uint32_t n = room < size ? room : size;
        if (n < size) p->lite.notify_write = 1;
        copy_in(p, in, n);
        dmb();
        put(p, false, kHead, p->head);
        result = int32_t(n);
    }
    notify_remote(p, kHeadChanged);
    return result;
}

// On a packet port this is the length from the next header, even if the body has not all arrived,
// so a read may still return 0. It is 0 when no full header is visible.
int32_t smd_lite_read_size(smd_lite_port_handle port) {
    smd::smd_port_info *p = live(port);
    if (p == nullptr) return -1;
    zvrt::MutexGuard lock(&p->lite.rx_mutex);
    if (p->lite.stream) return int32_t(readable(p));
    const int64_t len = peek_length(p);
    return len < 0 ? 0 : int32_t(len);
}

int32_t smd_lite_write_space(smd_lite_port_handle port) {
    smd::smd_port_info *p = live(port);
    if (p == nullptr) return -1;
    const uint32_t room = writable(p);
    if (p->lite.stream) return int32_t(room);
    // The header needs room too: with a 20-byte header, 120 free bytes leave 100 for the body.
    return room > kHeader ? int32_t(room - kHeader) : 0;
}

int32_t smd_lite_exists(const char *name, smd_channel_type edge) {
    if (name == nullptr || edge >= SMD_EDGE_COUNT) return 0;
    const uint32_t host = remote_host(edge);
    if (host >= kHosts) return 0;
    const int32_t index = smd_cid_find(name, edge);
    if (index < 0) return 0;
    // The port counts as existing only if both its control item and its FIFO item are found; each
    // item number is a base plus the port's index.
    smem_request ctl = {uint16_t(host), uint16_t(kControlItemBase + uint32_t(index)), 0, nullptr, SMEM_FLAG_DEFAULT};
    smem_request fifo = {uint16_t(host), uint16_t(kFifoItemBase + uint32_t(index)), 0, nullptr, SMEM_FLAG_DEFAULT};
    return smem_get_addr_ex(&ctl) == SMEM_OK && smem_get_addr_ex(&fifo) == SMEM_OK ? 1 : 0;
}

}  // extern "C"
