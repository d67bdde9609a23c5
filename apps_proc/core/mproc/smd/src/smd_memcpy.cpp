// Memcpy ports: the client's own buffers filled from and emptied into the
// channel's FIFOs by plain copies; and the loopback server on "LOOPBACK".
#include <string.h>

#include "err.h"
#include "smd_internal.h"
#include "sim_cpu.h"
#include "smsm.h"
#include "zvrt_guard.h"

namespace smd {

namespace {

// Pumps bytes between the FIFOs and buffers that the client lends through its source and sink
// callbacks. Client calls mostly post commands or set flags; the hooks then do the copying when
// the channel is processed. write_hook pulls from the source until max_xfer bytes are in flight,
// and read_hook fills the sink's buffers while controls, flow control and buffer supply allow. The
// loopback server is a client of this same interface, and passes its single buffer from sink to
// source and back by a phase variable.
constexpr const char *kFile = "smd_memcpy.c";
constexpr const char *kMainFile = "smd.c";

void dmb_() { sim_cpu_barrier(SIM_BARRIER_DMB); }

// A flushing port still carries data, so it counts as open for the notify calls.
bool open_or_flushing(uint32_t s) { return s == kOpened || s == kFlushing; }

// Copies n bytes out of the receive FIFO at the local tail, wrapping.
void copy_from_fifo(smd_port_info *p, uint8_t *dst, uint32_t n) {
    // The tail stays put; the caller follows with advance_tail, which also serves to drop bytes
    // without copying them.
    const uint32_t first = n < p->fifo_size - p->tail ? n : p->fifo_size - p->tail;
    p->copy_out(dst, p->rx_fifo + p->tail, first);
    if (n > first) p->copy_out(dst + first, p->rx_fifo, n - first);
}

void advance_tail(smd_port_info *p, uint32_t n) {
    p->tail = (p->tail + n) % p->fifo_size;
    // The copy must be finished before the remote sees the tail, since it may then reuse the
    // space.
    dmb_();
    put(p, true, kTail, p->tail);
}

void copy_to_fifo(smd_port_info *p, const uint8_t *src, uint32_t n) {
    // Splits at the end of the FIFO: with fifo_size 8192, head 8000 and n 300, 192 bytes go to the
    // end and 108 to the start, and the head becomes 108. The new head is local until the caller
    // publishes it.
    const uint32_t first = n < p->fifo_size - p->head ? n : p->fifo_size - p->head;
    p->copy_in(p->tx_fifo + p->head, src, first);
    if (n > first) p->copy_in(p->tx_fifo, src + first, n - first);
    p->head = (p->head + n) % p->fifo_size;
}

// The next non-empty buffer of the source, or none.
void next_tx(smd_port_info *p) {
    memcpy_fields &m = p->mem;
    for (;;) {
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        m.source(m.source_data, &buf, &len);
        // A null buffer means the source has nothing more. From here on, a null tx_buf stands for
        // nothing to send.
        if (buf == nullptr) {
            m.tx_buf = nullptr;
            m.tx_left = 0;
            return;
        }
        // An empty buffer is passed over and the source asked again, so a source must in the end
        // give data or null.
        if (len != 0) {
            m.tx_buf = buf;
            m.tx_left = len;
            return;
        }
    }
}

// Hands back the finished buffer by its written count, 0 if none is being returned, and takes the
// next one. A size of 0 counts as no buffer, whatever pointer came with it.
void ask_sink(smd_port_info *p, uint32_t written) {
    memcpy_fields &m = p->mem;
    uint8_t *buf = nullptr;
    uint32_t size = 0;
    m.rx_buf = nullptr;
    m.sink(m.sink_data, written, &buf, &size);
    m.rx_buf = size != 0 ? buf : nullptr;
    m.rx_size = m.rx_buf != nullptr ? size : 0;
    m.rx_room = m.rx_size;
}

uint32_t readable(smd_port_info *p) {
    const uint32_t head = get(p, true, kHead);
    if (head >= p->fifo_size || p->tail >= p->fifo_size) ERR_FATAL_IN(kMainFile, p->cid, head, p->tail);
    return fifo_readable(head, p->tail, p->fifo_size);
}

// The count is raised by smd_memcpy_ioctl and lowered by run_command once the control has been
// carried out, both under g.lock.
uint32_t pending_controls(smd_port_info *p) {
    zvrt::MutexGuard lock(&g.lock);
    return p->pending_ctl;
}

void tail_changed(smd_port_info *p) {
    if (get(p, true, kBlockRead) == 0) notify_remote(p, kTailChanged);
}

// ---- hooks ------------------------------------------------------------------------------

void reset_hook(smd_port_info *p) {
    // The client's buffers are forgotten, not reported back; take_tx and take_rx are the hooks
    // that return counts. Indexes and framing restart together, so no old position is applied to
    // new data.
    memcpy_fields &m = p->mem;
    m.tx_buf = nullptr;
    m.tx_left = 0;
    m.rx_buf = nullptr;
    m.rx_size = m.rx_room = 0;
    p->head = p->tail = 0;
    put(p, false, kHead, 0);
    put(p, true, kTail, 0);
    dmb_();
    memcpy_reset_framing(p);
    if (m.notify != nullptr) m.notify(m.notify_data);
}

void read_hook(smd_port_info *p) {
    memcpy_fields &m = p->mem;
    // With inbound flow control on, a low CTS of our own means this side has stopped input, so the
    // data stays in the FIFO.
    if (p->in_flow_active && get(p, false, kCts) == 0) return;
    // Controls that are queued go ahead of further data. The head-changed flag is raised again so
    // that the waiting bytes are not forgotten.
    if (pending_controls(p) != 0) {
        put(p, true, kHeadChanged, 1);
        return;
    }
    uint32_t n = readable(p);
    bool stopped = false;
    while (n != 0) {
        if (pending_controls(p) != 0) {
            stopped = true;
            break;
        }
        if (m.rx_buf == nullptr) {
            ask_sink(p, 0);
            while (m.rx_buf == nullptr && n != 0) {
                if (p->in_flow_active) {
                    // No buffer: the data waits in the FIFO and holds the remote back.
                    tail_changed(p);
                    return;
                }
                // Without inbound flow control the client says how many of the n waiting bytes to
                // drop. The answer is capped at n, or the tail would pass the head.
                uint32_t drop = m.overflow(m.overflow_data, n);
                if (drop > n) drop = n;
                advance_tail(p, drop);
                n -= drop;
                if (n == 0) break;
                ask_sink(p, 0);
                // No buffer and nothing dropped means no progress, and staying would loop forever.
                if (m.rx_buf == nullptr && drop == 0) {
                    tail_changed(p);
                    return;
                }
            }
            if (m.rx_buf == nullptr) break;
        }
        const uint32_t chunk = n < m.rx_room ? n : m.rx_room;
        // The write offset is what the buffer already holds: rx_size 512 with rx_room 412
        // continues at byte 100.
        copy_from_fifo(p, m.rx_buf + (m.rx_size - m.rx_room), chunk);
        advance_tail(p, chunk);
        m.rx_room -= chunk;
        // With packet_option 0 the buffer goes back after each chunk, even part full; otherwise
        // only when full. A 512-byte buffer that got 100 bytes is returned with written 100 in the
        // first case and kept in the second.
        if (p->packet_option == 0 || m.rx_room == 0) ask_sink(p, m.rx_size - m.rx_room);
        // The remote may have written more during the copy or the callback, so the head is read
        // afresh.
        n = readable(p);
    }
    if (stopped && n != 0) put(p, true, kHeadChanged, 1);
    tail_changed(p);
}

void write_hook(smd_port_info *p) {
    memcpy_fields &m = p->mem;
    // A buffer left over from an earlier pass is finished before the source is asked again.
    if (m.tx_buf == nullptr) next_tx(p);
    const uint32_t state = get(p, false, kState);
    const uint32_t tail = get(p, false, kTail);
    if (tail >= p->fifo_size || p->head >= p->fifo_size) ERR_FATAL_IN(kMainFile, p->cid, tail, p->head);
    if (m.tx_buf == nullptr) {
        // A flush is done only when the source is empty and the remote's tail has met our head,
        // that is, when all sent bytes have been read.
        if (state == kFlushing && tail == p->head) dispatch(p, kEvFlushDone);
        return;
    }
    uint32_t used = fifo_readable(p->head, tail, p->fifo_size);
    // max_xfer bounds the unread bytes in flight. At the limit, the remote is asked to report its
    // reads, which bring this hook back.
    if (used >= p->max_xfer) {
        put(p, false, kBlockRead, 0);
        return;
    }
    bool wrote = false;
    while (used < p->max_xfer && m.tx_buf != nullptr) {
        if (p->out_flow_active) {
            // CTS is read again for every chunk, so the remote can stop a long transfer midway.
            // The value is kept for SMD_IOCTL_GET_CTS.
            p->last_cts = uint8_t(get(p, true, kCts));
            if (p->last_cts == 0) break;
        }
        const uint32_t room = p->max_xfer - used;
        // With max_xfer 4096, 4000 bytes in flight and 300 left, 96 are sent and 204 stay in the
        // buffer.
        const uint32_t n = m.tx_left < room ? m.tx_left : room;
        copy_to_fifo(p, m.tx_buf, n);
        // The data must be in the FIFO before the head that announces it.
        dmb_();
        put(p, false, kHead, p->head);
        wrote = true;
        used += n;
        m.tx_buf += n;
        m.tx_left -= n;
        if (m.tx_left == 0) next_tx(p);
        // Data still waits: this side wants to hear of the remote's reads.
        if (m.tx_buf != nullptr) put(p, false, kBlockRead, 0);
    }
    // While flushing, the remote's reads must still be reported even with nothing left to send,
    // because the last one completes the flush.
    if (state == kFlushing) put(p, false, kBlockRead, 0);
    else if (m.tx_buf == nullptr) put(p, false, kBlockRead, 1);
    // One interrupt covers all buffers copied in this pass.
    if (wrote) notify_remote(p, kHeadChanged);
    else dmb_();
}

void flush_hook(smd_port_info *p) {
    memcpy_fields &m = p->mem;
    if (m.tx_buf == nullptr) next_tx(p);
    // Nothing to send and nothing unread: the callback is run at once and the port never enters
    // the flushing state.
    if (m.tx_buf == nullptr && p->head == get(p, false, kTail)) {
        if (p->flush_cb != nullptr) p->flush_cb(p->flush_data, SMD_FLUSH_DONE, p->cid);
        return;
    }
    dispatch(p, kEvFlush);
    // Writes out what is waiting without delay; write_hook raises kEvFlushDone once everything has
    // been read.
    if (get(p, false, kState) == kFlushing) write_hook(p);
}

void drain_hook(smd_port_info *p) {
    memcpy_fields &m = p->mem;
    // Empties the source and discards what it gives. The loop runs at least once, so a half-sent
    // buffer is replaced too.
    do {
        next_tx(p);
    } while (m.tx_buf != nullptr);
}

// Gives up the current transmit buffer and returns how many of its bytes were not sent.
uint32_t take_tx(smd_port_info *p) {
    const uint32_t left = p->mem.tx_left;
    p->mem.tx_buf = nullptr;
    p->mem.tx_left = 0;
    return left;
}

// Gives up the current receive buffer and returns how much of it was not filled.
uint32_t take_rx(smd_port_info *p) {
    const uint32_t room = p->mem.rx_room;
    p->mem.rx_buf = nullptr;
    p->mem.rx_size = p->mem.rx_room = 0;
    return room;
}

smd_port_info *port_of(smd_port_id_type cid) { return &channel_of(cid)->port; }

// False until memcpy_open_in_task has attached the port to shared memory; before that its flags
// must not be read or set.
bool shared(const smd_port_info *p) { return p->remote_byte != nullptr || p->remote_word != nullptr; }

// ---- the loopback server ----------------------------------------------------------------

enum : uint32_t { kEchoReady = 0, kEchoOut = 1, kWaiting = 2, kBufferOut = 3 };

// One buffer serves both directions, and the phase says who holds it: kWaiting, kBufferOut,
// kEchoReady, kEchoOut, then kWaiting again. Sink and source each act only in their own phases, so
// an echo is never overwritten by the next packet.
struct loopback_server {
    uint8_t buffer[512];
    uint32_t length;
    uint32_t phase;
    smd_port_id_type cid;
};
loopback_server g_loop;

void loop_sink(void *, uint32_t written, uint8_t **buf, uint32_t *size) {
    *buf = nullptr;
    *size = 0;
    if (g_loop.phase == kWaiting) {
        g_loop.phase = kBufferOut;
        *buf = g_loop.buffer;
        *size = sizeof g_loop.buffer;
    } else if (g_loop.phase == kBufferOut && written != 0) {
        // The sink is called again with the received count. No new buffer is given, so later data
        // waits in the FIFO until the echo is out.
        g_loop.length = written;
        g_loop.phase = kEchoReady;
        smd_memcpy_notify_write(g_loop.cid);
    }
}

void loop_source(void *, uint8_t **buf, uint32_t *len) {
    *buf = nullptr;
    *len = 0;
    if (g_loop.phase == kEchoReady) {
        g_loop.phase = kEchoOut;
        *buf = g_loop.buffer;
        *len = g_loop.length;
    } else if (g_loop.phase == kEchoOut) {
        // Being asked again means the echo has been copied to the FIFO. The buffer is free, and
        // read processing is kicked because the sink had refused data meanwhile.
        g_loop.phase = kWaiting;
        smd_memcpy_notify_read(g_loop.cid);
    }
}

// read_hook calls this only with inbound flow control off, and the server keeps it on, so arriving
// here is fatal.
uint32_t loop_overflow(void *, uint32_t readable) {
    ERR_FATAL_IN(kFile, readable, 0, 0);
    return 0;
}

}  // namespace

// The hooks are matched by position. The null entries are events that memcpy ports do not handle.
void memcpy_install(smd_port_info *p) {
    p->hooks = port_hooks{reset_hook, read_hook, write_hook, flush_hook, nullptr, drain_hook,
                          nullptr,    nullptr,   nullptr,    take_tx,    take_rx};
}

// Shared memory is attached here and not in the opening call. Notifications made earlier are kept
// as kicks.
void memcpy_open_in_task(channel *c, bool loopback) {
    smd_port_info *p = &c->port;
    memcpy_install(p);
    smd_channel_alloc_shared(c->cid, p);
    p->last_remote_state = get(p, true, kState);
    clear_local(p);
    dispatch(p, kEvOpen);
    c->process = process_channel;
    if (loopback) smsm_state_set(SMSM_APPS_STATE, SMSM_LOOPBACK_REQUEST);
}

// Each packet the modem sends on "LOOPBACK" goes back unchanged before the
// next is taken.
void loopback_start() {
    // The start command can be posted from several places, so repeats must do nothing.
    if (g.loopback_started) return;
    g.loopback_started = 1;
    g_loop = loopback_server{};
    g_loop.length = sizeof g_loop.buffer;
    g_loop.phase = kWaiting;
    smd_open_param_type o = {SMD_OPEN_FLAG_FIFO_SIZE | SMD_OPEN_FLAG_PRIORITY | SMD_OPEN_FLAG_XFRFLOW,
                             SMD_FIFO_DEFAULT, SMD_PRIORITY_DEFAULT, SMD_PKTXFR_TYPE};
    g_loop.cid = smd_open_memcpy_3("LOOPBACK", SMD_APPS_MODEM, nullptr, loop_source, loop_sink, loop_overflow, &o);
    // Each packet is a unit: a 20-byte header and its data.
    smd_ioctl_param_type param{};
    param.value = SMD_PACKET_MODE_FRAMED;
    smd_memcpy_ioctl(g_loop.cid, SMD_IOCTL_SET_PACKET_MODE, &param);
    smd_memcpy_ioctl(g_loop.cid, SMD_IOCTL_DSR_ASSERT, &param);
    smd_memcpy_ioctl(g_loop.cid, SMD_IOCTL_INBOUND_FLOW_ENABLE, &param);
}

}  // namespace smd

using namespace smd;

extern "C" {

// Bad arguments are fatal here, not returned. The port number comes back before the open has run,
// and the one data pointer is passed to all three callbacks.
smd_port_id_type smd_open_memcpy_3(const char *name, smd_channel_type edge, void *data,
                                   smd_memcpy_tx_cb_type source, smd_memcpy_rx_cb_type sink,
                                   smd_memcpy_overflow_cb_type overflow, const smd_open_param_type *options) {
    if (name == nullptr || name[0] == '\0' || source == nullptr || sink == nullptr || overflow == nullptr)
        ERR_FATAL_IN(kMainFile, edge, 0, 0);
    uint32_t fifo = SMD_FIFO_DEFAULT, priority = SMD_PRIORITY_DEFAULT, mode = SMD_NO_XFRFLOW;
    // An option counts only if its flag is set; the others keep their defaults.
    if (options != nullptr) {
        if (options->flags & SMD_OPEN_FLAG_FIFO_SIZE) fifo = options->fifo_size;
        if (options->flags & SMD_OPEN_FLAG_PRIORITY) priority = options->priority;
        if (options->flags & SMD_OPEN_FLAG_XFRFLOW) mode = options->transfer_mode;
    }
    if (fifo < SMD_FIFO_MIN || fifo > SMD_FIFO_MAX || fifo % 32 != 0 || priority > SMD_PRIORITY_ISR || mode > 2)
        ERR_FATAL_IN(kMainFile, fifo, priority, mode);
    const smd_port_id_type cid = smd_cid_alloc(name, edge, smd_xfrflow_type(mode));
    channel *c = channel_create(cid, edge, name);
    smd::smd_port_info *p = &c->port;
    p->fifo_size = fifo;
    p->tx_flow_mode = p->rx_flow_mode = 4;
    p->out_flow_active = p->in_flow_active = 1;
    p->mem.source = source;
    p->mem.source_data = data;
    p->mem.sink = sink;
    p->mem.sink_data = data;
    p->mem.overflow = overflow;
    p->mem.overflow_data = data;
    bind(c, context_of_priority(priority));
    smd_post_cmd(kCmdOpenMemcpy, cid, nullptr, nullptr, strcmp(name, "LOOPBACK") == 0 ? 1 : 0);
    return cid;
}

smd_port_id_type smd_open_memcpy_2(const char *name, smd_channel_type edge, smd_memcpy_tx_cb_type source,
                                   void *source_data, smd_memcpy_rx_cb_type sink, void *sink_data,
                                   smd_memcpy_overflow_cb_type overflow, void *overflow_data,
                                   uint32_t fifo_size) {
    // The newer call has a single data pointer, so three different ones cannot be carried over.
    if (source_data != sink_data || sink_data != overflow_data) ERR_FATAL_IN(kMainFile, edge, 1, 0);
    smd_open_param_type o = {SMD_OPEN_FLAG_FIFO_SIZE, fifo_size, 0, 0};
    return smd_open_memcpy_3(name, edge, source_data, source, sink, overflow, &o);
}

smd_port_id_type smd_open_memcpy(const char *name, smd_channel_type edge, smd_memcpy_tx_cb_type source,
                                 void *source_data, smd_memcpy_rx_cb_type sink, void *sink_data,
                                 smd_memcpy_overflow_cb_type overflow, void *overflow_data) {
    return smd_open_memcpy_2(name, edge, source, source_data, sink, sink_data, overflow, overflow_data,
                             SMD_FIFO_DEFAULT);
}

// Queues the close. With flush_first, run_command flushes and raises the close event from the
// flush callback, which takes the place of one set earlier.
void smd_memcpy_close(smd_port_id_type port, smd_close_cb_type cb, void *data, bool flush_first) {
    channel_of(port);
    smd_post_cmd(kCmdClose, port, reinterpret_cast<void *>(cb), data, flush_first ? 1 : 0);
}

void smd_memcpy_flush(smd_port_id_type port, smd_flush_cb_type cb, void *data) {
    channel_of(port);
    if (cb == nullptr) ERR_FATAL_IN(kMainFile, port, 0, 0);
    smd_post_cmd(kCmdFlush, port, reinterpret_cast<void *>(cb), data, 0);
}

// The GET codes are answered at once from the port's record, through pointers that must not be
// null. Other codes are queued and take effect later in the port's context.
void smd_memcpy_ioctl(smd_port_id_type port, uint32_t code, smd_ioctl_param_type *param) {
    smd::smd_port_info *p = port_of(port);
    auto flag = [&](uint8_t v) {
        if (param == nullptr || param->on_flag == nullptr) ERR_FATAL_IN(kMainFile, port, code, 0);
        *param->on_flag = v;
    };
    auto value = [&](uint32_t v) {
        if (param == nullptr || param->value_out == nullptr) ERR_FATAL_IN(kMainFile, port, code, 0);
        *param->value_out = v;
    };
    switch (code) {
    case SMD_IOCTL_GET_CD: flag(p->last_cd); return;
    case SMD_IOCTL_GET_RI: flag(p->last_ri); return;
    case SMD_IOCTL_GET_DTR: flag(p->last_dtr); return;
    case SMD_IOCTL_GET_CTS: flag(p->last_cts); return;
    case SMD_IOCTL_GET_FLOW_CTL:
        if (param == nullptr || param->flow_out.tx_flow == nullptr || param->flow_out.rx_flow == nullptr)
            ERR_FATAL_IN(kMainFile, port, code, 0);
        *param->flow_out.tx_flow = p->tx_flow_mode;
        *param->flow_out.rx_flow = p->rx_flow_mode;
        return;
    case SMD_IOCTL_GET_MAX_XFER: value(p->max_xfer); return;
    case SMD_IOCTL_GET_DRAIN_KIND: value(p->drain_kind); return;
    case SMD_IOCTL_GET_FULL_RX_BUFFERS: value(p->packet_option); return;
    default: break;
    }
    {
        // The count goes up before the command is posted, so read_hook already holds back data by
        // the time the command is queued.
        zvrt::MutexGuard lock(&g.lock);
        ++p->pending_ctl;
    }
    smd_post_cmd(kCmdControl, port, nullptr, nullptr, 0, code, param);
}

// Acts as if the remote had written, so read_hook runs and asks the sink again. If the remote is
// not open yet, the wish is kept in rx_kick.
void smd_memcpy_notify_read(smd_port_id_type port) {
    smd::smd_port_info *p = port_of(port);
    if (shared(p) && open_or_flushing(get(p, true, kState))) {
        put(p, true, kHeadChanged, 1);
        smd_signal_channel(port);
    } else {
        p->rx_kick = 1;
    }
}

// The mirror case goes by this side's own state and posts a process command; too early a call is
// kept in tx_kick.
void smd_memcpy_notify_write(smd_port_id_type port) {
    smd::smd_port_info *p = port_of(port);
    if (shared(p) && open_or_flushing(get(p, false, kState))) {
        put(p, true, kTailChanged, 1);
        smd_post_cmd(kCmdProcess, port, nullptr, nullptr, 0);
    } else {
        p->tx_kick = 1;
    }
}

// Counts raw FIFO bytes, packet headers included, and gives 0 before shared memory is attached.
uint32_t smd_memcpy_read_size(smd_port_id_type port) {
    smd::smd_port_info *p = port_of(port);
    if (!shared(p)) return 0;
    return fifo_readable(get(p, true, kHead), p->tail, p->fifo_size);
}

}  // extern "C"
