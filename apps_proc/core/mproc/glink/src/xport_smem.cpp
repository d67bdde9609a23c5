// The shared-memory transport to the modem: 8-byte command words and packet
// data through two one-way FIFOs in shared memory (items 479 and 480, their
// indices in item 478), with an inter-processor interrupt each way.
#include "xport_smem.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "err.h"
#include "glink_internal.h"
#include "shm_access.h"
#include "smem.h"
#include "smsm.h"
#include "xport_smem_internal.h"

namespace xport_smem {

namespace {

// A command leaves at least 16 bytes free, which is kNotifySlack, so a read-notify still fits
// after it. With 24 bytes free, a plain word takes 8 and leaves 16.
constexpr uint32_t kCmdSlack = 24;       // a command needs its padded data plus this
// A fragment's header takes 16 of these bytes. With 96 free, a fragment is cut to 64, uses 80 with
// its header and leaves 16 for a read-notify.
constexpr uint32_t kDataSlack = 32;      // a data fragment leaves this much free
constexpr uint32_t kNotifySlack = 16;    // a read-notify and one word to spare
constexpr uint8_t kDsrPriority = 2;

// Stays null when start-up found no shared memory, which makes watching the remote a no-op.
ctx *g_ctx;

uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }
uint32_t ld(const uint32_t *p) { return shm_load32(p); }
void st(uint32_t *p, uint32_t v) { shm_store32(p, v); }
ctx *ctx_of(glink_transport_if *xp) { return reinterpret_cast<ctx *>(xp); }
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- the transmit FIFO (the transmit mutex is held) ---------------------------

// Free bytes, 0 when the remote's read index is not inside the FIFO.
uint32_t tx_free(ctx *c) {
    // The write position is this side's own copy, tx_write; only the read index comes from shared
    // memory. An index outside the FIFO counts as no room, so callers hold back instead of writing
    // over unread data.
    const uint32_t read = ld(&c->tx_desc->read_index);
    if (read >= c->tx_fifo_size) {
        glink::log_error("Invalid TX read_ind=0x%X index, ctx_ptr=0x%p.", read, word(c));
        return 0;
    }
    // Equal indices mean empty: the result is then the full size. With a size of 1024, tx_write
    // 1000 and read 16 give 40.
    return read - c->tx_write + (c->tx_write >= read ? c->tx_fifo_size : 0);
}

void fifo_write(ctx *c, const void *data, uint32_t n) {
    const auto *src = static_cast<const uint8_t *>(data);
    // Writes at tx_write and moves it, splitting at the FIFO's end; null data writes zeros. The
    // remote sees none of it until publish_index, and the caller must have checked the room.
    while (n != 0) {
        const uint32_t chunk = n < c->tx_fifo_size - c->tx_write ? n : c->tx_fifo_size - c->tx_write;
        if (src != nullptr) {
            std::memcpy(c->tx_fifo + c->tx_write, src, chunk);
            src += chunk;
        } else {
            std::memset(c->tx_fifo + c->tx_write, 0, chunk);
        }
        c->tx_write = (c->tx_write + chunk) % c->tx_fifo_size;
        n -= chunk;
    }
}

// The data is zero-filled to a multiple of 8 so that the next command starts aligned: 13 bytes
// take 8 + 13 + 3 = 24.
void write_cmd(ctx *c, const cmd_word &w, const void *data, uint32_t len) {
    fifo_write(c, &w, sizeof w);
    if (len == 0) return;
    fifo_write(c, data, len);
    fifo_write(c, nullptr, pad8(len) - len);
}

// The barrier makes the bytes visible before the index. The index also covers fragments op_tx has
// written but not announced, so the flag is cleared and op_tx_pass_end has nothing left to do for
// them.
void publish_index(ctx *c) {
    glink_os::barrier();
    st(&c->tx_desc->write_index, c->tx_write);
    c->tx_unpublished = false;
}

void publish(ctx *c) {
    publish_index(c);
    glink_os::irq_send(c->cfg->ipc_target, c->cfg->ipc_irq);
}

// Asks the remote to interrupt back once it has read, when there is room.
bool write_read_notify(ctx *c) {
    // Only writes the word; the caller has to publish it. The limit of 16 for an 8-byte word keeps
    // the FIFO from becoming completely full, which would look empty.
    if (tx_free(c) < kNotifySlack) return false;
    write_cmd(c, cmd_word{kCmdReadNotify, 0, 0}, nullptr, 0);
    return true;
}

// Takes pending_mu inside tx_mu, the order the other users of the list follow too.
bool pending_empty(ctx *c) {
    glink_os::lock held(&c->pending_mu);
    return smp2p_list_count(&c->pending) == 0;
}

// Sends at once, or queues a copy when room is short or other commands already wait. Both return
// GLINK_OK, so the caller cannot tell them apart; rx_work later writes the queued ones through
// flush_pending.
glink_err send_cmd(ctx *c, const cmd_word &w, const void *data = nullptr, uint32_t len = 0) {
    glink_os::lock held(&c->tx_mu);
    // The queue must be empty even when there is room, or this command would overtake earlier
    // ones.
    if (pending_empty(c) && tx_free(c) >= pad8(len) + kCmdSlack) {
        write_cmd(c, w, data, len);
        glink::log_xport(&c->xport, "send cmd", w.id);
        publish(c);
        return GLINK_OK;
    }
    // Deferred behind a read-notify, in order.
    void *copy = nullptr;
    // The caller's data may be gone by the time the queue is flushed: op_local_intent passes an
    // entry on its own stack.
    if (len != 0) {
        copy = glink_os::calloc(len);
        if (copy == nullptr) return GLINK_E_NO_MEMORY;
        std::memcpy(copy, data, len);
    }
    // Records are recycled through free_records, and the heap is used only when that list is
    // empty.
    pending_cmd *rec = nullptr;
    {
        glink_os::lock free_held(&c->free_mu);
        rec = static_cast<pending_cmd *>(smp2p_list_first(&c->free_records));
        if (rec != nullptr) smp2p_list_remove(&c->free_records, rec);
    }
    if (rec == nullptr) rec = static_cast<pending_cmd *>(glink_os::calloc(sizeof(pending_cmd)));
    if (rec == nullptr) {
        glink::log_xport(&c->xport, "add cmd failed", w.id);
        glink_os::free(copy);
        return GLINK_E_NO_MEMORY;
    }
    rec->word = w;
    rec->len = len;
    rec->data = copy;
    {
        glink_os::lock pending_held(&c->pending_mu);
        smp2p_list_append(&c->pending, rec);
    }
    // The remote answers a read-notify with an interrupt once it has read that far, and the
    // receive work this starts flushes the queue.
    if (write_read_notify(c)) publish(c);
    return GLINK_OK;
}

// Writes the commands that waited, in order, while each fits. The transmit
// mutex is held. True when it wrote any.
bool flush_pending(ctx *c) {
    bool wrote = false;
    for (;;) {
        pending_cmd *rec = nullptr;
        {
            glink_os::lock held(&c->pending_mu);
            rec = static_cast<pending_cmd *>(smp2p_list_first(&c->pending));
            // The head is removed only when it fits. A shorter command behind it is not tried,
            // which keeps the order.
            if (rec == nullptr || tx_free(c) < pad8(rec->len) + kCmdSlack) break;
            smp2p_list_remove(&c->pending, rec);
        }
        write_cmd(c, rec->word, rec->data, rec->len);
        wrote = true;
        glink_os::free(rec->data);
        // The record goes back for reuse without a pointer to freed data.
        rec->data = nullptr;
        glink_os::lock free_held(&c->free_mu);
        smp2p_list_append(&c->free_records, rec);
    }
    return wrote;
}

// ---- the receive FIFO (the receive mutex is held) -------------------------------

uint32_t rx_avail(const ctx *c, uint32_t write) {
    // Here equal indices mean nothing to read. With a size of 1024, rx_read 1000 and write 16 give
    // 40.
    return write >= c->rx_read ? write - c->rx_read : c->rx_fifo_size - c->rx_read + write;
}

// A null destination skips the bytes. Only the local rx_read moves; the remote sees the progress
// when rx_work or a read-notify stores the shared index.
void fifo_read(ctx *c, void *dst, uint32_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    while (n != 0) {
        const uint32_t chunk = n < c->rx_fifo_size - c->rx_read ? n : c->rx_fifo_size - c->rx_read;
        if (out != nullptr) {
            std::memcpy(out, c->rx_fifo + c->rx_read, chunk);
            out += chunk;
        }
        c->rx_read = (c->rx_read + chunk) % c->rx_fifo_size;
        n -= chunk;
    }
}

void fifo_skip(ctx *c, uint32_t n) { fifo_read(c, nullptr, n); }

// Copies n bytes of the FIFO into an intent's buffer at offset.
void read_into(ctx *c, glink_rx_intent *in, uint32_t offset, uint32_t n) {
    // Worked out before the loop counts n down to zero.
    const uint32_t padding = pad8(n) - n;
    while (n != 0) {
        size_t piece = 0;
        // The intent's buffer may come in pieces, and the FIFO may wrap inside each of them;
        // fifo_read handles the wrap. A missing piece is fatal because the size was checked
        // against the intent beforehand.
        void *dst = in->vprovider(in->iovec, offset, &piece);
        if (dst == nullptr || piece == 0) ERR_FATAL(offset, n, in->iid);
        const uint32_t chunk = n < piece ? n : static_cast<uint32_t>(piece);
        fifo_read(c, dst, chunk);
        offset += chunk;
        n -= chunk;
    }
    fifo_skip(c, padding);
}

// Looks the remote's FIFO up; on finding it the link comes up.
void find_rx_fifo(ctx *c) {
    // Does nothing once the FIFO is found or while the remote is down. Otherwise each receive run
    // tries again, since the remote allocates the FIFO in its own time.
    if (c->rx_fifo != nullptr || !c->remote_started) return;
    smem_request req = {static_cast<uint16_t>(c->cfg->remote_host),
                        static_cast<uint16_t>(c->cfg->remote_host > kLocalHost ? kFifoHighHost : kFifoLowHost),
                        0, nullptr, SMEM_FLAG_DEFAULT};
    // This side starts writing at 0, so a nonzero read index does not match an empty FIFO yet; the
    // lookup is repeated on a later run.
    if (smem_get_addr_ex(&req) != SMEM_OK || req.addr == nullptr || req.size == 0 ||
        ld(&c->tx_desc->read_index) != 0)
        return;
    c->rx_fifo = static_cast<uint8_t *>(req.addr);
    // The size is cut to a multiple of 8 so that padded commands wrap exactly at the end.
    c->rx_fifo_size = req.size & ~7u;
    c->rx_cached = (req.flags & SMEM_FLAG_CACHED) != 0;
    // The core is called with the receive mutex held and may send from there, which is why the
    // receive mutex comes before the transmit mutex.
    c->xport.glink_core_if_ptr->link_up(&c->xport);
}

// With the feature agreed, the upper half holds the priority: 0x0064000D means priority 100 and a
// name length of 13.
uint32_t rx_priority(const ctx *c, uint32_t param) {
    return (c->features & kFeaturePriority) ? param >> 16 : kDefaultPriority;
}

// On stop, rx_read is put back to the start of the command and the receive loop ends.
enum class step { next, stop };

step rx_data(ctx *c, const cmd_word &w, uint32_t write) {
    const glink_core_if *core = c->xport.glink_core_if_ptr;
    if (rx_avail(c, write) < 8) return step::stop;
    // The fragment's own size, then the bytes of the packet still to come after it. The space left
    // is measured again once these 8 bytes are read.
    uint32_t sizes[2];
    fifo_read(c, sizes, sizeof sizes);
    const uint32_t frag = sizes[0], left = sizes[1], avail = rx_avail(c, write);
    const bool first = w.id == kCmdTxData || w.id == kCmdTracerPkt;
    glink_rx_intent *in = core->rx_get_pkt_ctx(&c->xport, w.param1, w.param2);
    // A fragment without an intent is dropped, but its padded bytes must still be skipped so that
    // the next command is found.
    if (in == nullptr) {
        if (pad8(frag) > avail) ERR_FATAL(frag, avail, w.param2);
        glink::log_error("Dropping RX packet as intent was not queued or channel might be closed.");
        glink::log_xport(&c->xport, "Dropping RX packet as intent was not queued or channel might be closed.",
                         w.param2);
        fifo_skip(c, pad8(frag));
        return step::next;
    }
    if (first) {
        // The first fragment fixes the packet's size, summed in 64 bits so that it cannot wrap. A
        // 100-byte packet sent as 64 and 36 sets pkt_sz to 100 and used to 64; the second may then
        // bring at most 36.
        const uint64_t size = uint64_t(frag) + left;
        if (size > in->intent_size || frag > in->intent_size || pad8(frag) > avail)
            ERR_FATAL(frag, left, in->intent_size);
        in->pkt_sz = static_cast<uint32_t>(size);
        in->used = 0;
    } else if (frag > in->pkt_sz - in->used || pad8(frag) > avail) {
        ERR_FATAL(frag, in->pkt_sz - in->used, avail);
    }
    read_into(c, in, in->used, frag);
    in->used += frag;
    // The intent goes back to the core after each fragment, marked complete only when nothing is
    // left to come.
    core->rx_put_pkt_ctx(&c->xport, w.param1, in, left == 0);
    return step::next;
}

// One command at the read index; the read index is past it afterwards
// (back on it when it stops processing).
step rx_command(ctx *c, uint32_t write) {
    const glink_core_if *core = c->xport.glink_core_if_ptr;
    glink_transport_if *xp = &c->xport;
    // Kept so that a command that cannot be processed leaves the read position where it was.
    const uint32_t start = c->rx_read;
    cmd_word w;
    fifo_read(c, &w, sizeof w);
    glink::log_xport(xp, "Cmd Rx", w.id);
    switch (w.id) {
    case kCmdVersion:
        core->rx_cmd_version(xp, w.param1, w.param2);
        break;
    case kCmdVersionAck:
        core->rx_cmd_version_ack(xp, w.param1, w.param2);
        break;
    case kCmdOpen: {
        // The upper half may carry the priority, so only the lower half is the length.
        const uint32_t len = w.param2 & 0xFFFFu;
        if (len > glink::kNameLen || pad8(len) > rx_avail(c, write)) {
            c->rx_read = start;
            glink::log_error("Invalid channel name length.");
            glink::log_xport(xp, "Invalid channel name length.", len);
            return step::stop;
        }
        // The extra 8 bytes leave room for the padding, which is read along with the name. The
        // length includes the terminator, so the last counted byte is overwritten with zero.
        char name[glink::kNameLen + 8] = {};
        fifo_read(c, name, pad8(len));
        if (len != 0) name[len - 1] = '\0';
        core->rx_cmd_ch_remote_open(xp, w.param1, name, rx_priority(c, w.param2));
        break;
    }
    case kCmdClose:
        core->rx_cmd_ch_remote_close(xp, w.param1);
        break;
    case kCmdOpenAck:
        core->rx_cmd_ch_open_ack(xp, w.param1, rx_priority(c, w.param2));
        break;
    case kCmdCloseAck:
        core->rx_cmd_ch_close_ack(xp, w.param1);
        break;
    case kCmdRxIntents: {
        // The product is 64-bit: the entry count comes from the remote, and a large one must not
        // wrap to a small size.
        if (uint64_t(w.param2) * sizeof(intent_entry) > rx_avail(c, write)) {
            c->rx_read = start;
            glink::log_error("Invalid RX packet");
            glink::log_xport(xp, "Invalid RX packet", w.id);
            return step::stop;
        }
        for (uint32_t i = 0; i < w.param2; ++i) {
            intent_entry e;
            fifo_read(c, &e, sizeof e);
            core->rx_cmd_remote_rx_intent_put(xp, w.param1, e.iid, e.size);
        }
        break;
    }
    case kCmdRxDone:
    case kCmdRxDoneReuse:
        core->rx_cmd_tx_done(xp, w.param1, w.param2, w.id == kCmdRxDoneReuse);
        break;
    case kCmdRxIntentReq:
        core->rx_cmd_remote_rx_intent_req(xp, w.param1, w.param2);
        break;
    case kCmdRxIntentReqAck:
        core->rx_cmd_rx_intent_req_ack(xp, w.param1, (w.param2 & 0xFFu) != 0);
        break;
    case kCmdTxData:
    case kCmdTxDataCont:
    case kCmdTracerPkt:
    case kCmdTracerPktCont:
        // Too few bytes for the two sizes: back to the start of the command, so the index stored
        // afterwards does not pass it.
        if (rx_data(c, w, write) == step::stop) {
            c->rx_read = start;
            glink::log_error("Invalid RX packet");
            return step::stop;
        }
        break;
    case kCmdReadNotify:
        // The remote is waiting for room, so the index is stored at once instead of at the end of
        // the run, and it gets an interrupt. By then rx_read is already past the notify word
        // itself.
        glink_os::barrier();
        st(&c->rx_desc->read_index, c->rx_read);
        glink_os::irq_send(c->cfg->ipc_target, c->cfg->ipc_irq);
        break;
    case kCmdSignals:
        core->rx_cmd_remote_sigs(xp, w.param1, w.param2);
        break;
    default:
        break;
    }
    return step::next;
}

// ---- buffers of local intents --------------------------------------------------

// The buffer list of an intent: one piece, the data right behind it.
struct piece {
    piece *first;
    piece *current;
    piece *next;
    void *addr;
    uint32_t offset;
    uint32_t len;
};

void *piece_provider(void *iovec, size_t offset, size_t *size) {
    // Walks from the first piece, taking off each length passed. With two 64-byte pieces, offset
    // 70 falls 6 bytes into the second and leaves 58; past the end the result is null with size 0.
    for (auto *p = static_cast<piece *>(iovec)->first; p != nullptr; p = p->next) {
        if (offset < p->len) {
            *size = p->len - offset;
            return static_cast<uint8_t *>(p->addr) + p->offset + offset;
        }
        offset -= p->len;
    }
    *size = 0;
    return nullptr;
}

// ---- the operation table ----------------------------------------------------------

uint32_t negotiate_features(glink_transport_if *, const glink_core_version *entry, uint32_t features) {
    return features & entry->features;
}

constexpr glink_core_version kVersions[] = {{kVersion, kFeatures, negotiate_features}};

glink_err op_version(glink_transport_if *xp, uint32_t version, uint32_t features) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdVersion, static_cast<uint16_t>(version), features});
}

glink_err op_version_ack(glink_transport_if *xp, uint32_t version, uint32_t features) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdVersionAck, static_cast<uint16_t>(version), features});
}

// The stored features decide whether opens carry a priority and whether tracer packets may be
// sent. Until this call they are zero, so neither applies.
uint32_t op_set_version(glink_transport_if *xp, uint32_t version, uint32_t features) {
    ctx *c = ctx_of(xp);
    c->version = version;
    c->features = features;
    return GLINK_CAPAB_SIG_SUPPORT;
}

glink_err op_open(glink_transport_if *xp, uint32_t lcid, const char *name, uint32_t priority) {
    ctx *c = ctx_of(xp);
    const uint32_t len = static_cast<uint32_t>(std::strlen(name)) + 1;
    // A 12-character name with priority 100 gives 0x0064000D when the feature is agreed and plain
    // 13 otherwise.
    const uint32_t param = (c->features & kFeaturePriority) ? (len | priority << 16) : len;
    return send_cmd(c, cmd_word{kCmdOpen, static_cast<uint16_t>(lcid), param}, name, len);
}

glink_err op_close(glink_transport_if *xp, uint32_t lcid) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdClose, static_cast<uint16_t>(lcid), 0});
}

glink_err op_open_ack(glink_transport_if *xp, uint32_t rcid, uint32_t priority) {
    ctx *c = ctx_of(xp);
    const uint32_t param = (c->features & kFeaturePriority) ? priority << 16 : 0;
    return send_cmd(c, cmd_word{kCmdOpenAck, static_cast<uint16_t>(rcid), param});
}

glink_err op_close_ack(glink_transport_if *xp, uint32_t rcid) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdCloseAck, static_cast<uint16_t>(rcid), 0});
}

glink_err op_allocate_intent(glink_transport_if *, size_t size, glink_rx_intent *in) {
    // List node and data share one block, so op_deallocate_intent releases both with a single
    // free. The zeroed block leaves next null and offset 0.
    auto *p = static_cast<piece *>(glink_os::calloc(sizeof(piece) + size));
    if (p == nullptr) return GLINK_E_NO_MEMORY;
    p->first = p;
    p->current = p;
    p->addr = p + 1;
    p->len = static_cast<uint32_t>(size);
    in->iovec = p;
    in->vprovider = piece_provider;
    in->pprovider = piece_provider;
    return GLINK_OK;
}

glink_err op_deallocate_intent(glink_transport_if *, glink_rx_intent *in) {
    glink_os::free(in->iovec);
    in->iovec = nullptr;
    return GLINK_OK;
}

glink_err op_local_intent(glink_transport_if *xp, uint32_t lcid, size_t size, uint32_t iid) {
    // The size goes first and the id second, the order in which the receiving side reads an entry.
    const intent_entry e = {static_cast<uint32_t>(size), iid};
    return send_cmd(ctx_of(xp), cmd_word{kCmdRxIntents, static_cast<uint16_t>(lcid), 1}, &e, sizeof e);
}

glink_err op_rx_done(glink_transport_if *xp, uint32_t lcid, uint32_t iid, bool reuse) {
    return send_cmd(ctx_of(xp), cmd_word{reuse ? kCmdRxDoneReuse : kCmdRxDone, static_cast<uint16_t>(lcid), iid});
}

// Writes at most one fragment and lowers size_remaining by it. GLINK_OK with size_remaining
// unchanged means the FIFO was busy; rx_work calls tx_resume when sending may go on.
glink_err op_tx(glink_transport_if *xp, uint32_t lcid, glink_tx_pkt *pkt) {
    ctx *c = ctx_of(xp);
    if (pkt->tracer_pkt && !(c->features & kFeatureTracer)) return GLINK_E_INVALID;
    // What earlier calls have already sent, so each call continues where the last one stopped.
    const size_t offset = pkt->size - pkt->size_remaining;
    size_t len = 0;
    glink_buffer_provider_fn provider = pkt->vprovider != nullptr ? pkt->vprovider : pkt->pprovider;
    const void *data = provider(pkt->iovec, offset, &len);
    // A fragment is the smallest of the provider's contiguous piece, the rest of the packet and
    // max_frag; the free room may cut it further below.
    uint32_t frag = static_cast<uint32_t>(len < pkt->size_remaining ? len : pkt->size_remaining);
    if (frag > c->max_frag) frag = c->max_frag;
    if (data == nullptr || frag == 0) return GLINK_E_INVALID;
    glink_os::lock held(&c->tx_mu);
    if (c->tx_blocked) return GLINK_OK;
    // Queued commands go first: data must not overtake, for instance, an acknowledgement that is
    // still waiting.
    if (!pending_empty(c)) {
        c->tx_blocked = true;
        return GLINK_OK;
    }
    const uint32_t room = tx_free(c);
    if (room <= kDataSlack) {
        // Set before asking for the interrupt, so that the receive work it leads to sees that data
        // waits. Publishing here also announces fragments written earlier in the pass.
        c->tx_blocked = true;
        if (write_read_notify(c)) publish(c);
        return GLINK_OK;
    }
    if (frag > room - kDataSlack) frag = room - kDataSlack;
    // Nothing sent yet marks the first fragment; the remote then takes the packet's whole size
    // from the two sizes in the header.
    const bool first = pkt->size_remaining == pkt->size;
    const uint16_t id = pkt->tracer_pkt ? (first ? kCmdTracerPkt : kCmdTracerPktCont)
                                        : (first ? kCmdTxData : kCmdTxDataCont);
    const data_hdr hdr = {{id, static_cast<uint16_t>(lcid), pkt->iid}, frag, pkt->size_remaining - frag};
    fifo_write(c, &hdr, sizeof hdr);
    fifo_write(c, data, frag);
    fifo_write(c, nullptr, pad8(frag) - frag);
    glink::log_xport(xp, "Tx frag size", frag);
    // Announced at the end of the scheduler's pass (op_tx_pass_end): one
    // index update and one interrupt for every fragment the pass wrote.
    c->tx_unpublished = true;
    pkt->size_remaining -= frag;
    return GLINK_OK;
}

// The interrupt goes after the transmit mutex is released: the remote's
// answer runs the receive work, which takes that mutex.
void op_tx_pass_end(glink_transport_if *xp) {
    ctx *c = ctx_of(xp);
    {
        glink_os::lock held(&c->tx_mu);
        // Nothing is left to announce when the pass wrote no fragment, or when a command sent
        // meanwhile has already published them.
        if (!c->tx_unpublished) return;
        publish_index(c);
    }
    glink_os::irq_send(c->cfg->ipc_target, c->cfg->ipc_irq);
}

glink_err op_intent_req(glink_transport_if *xp, uint32_t lcid, size_t size) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdRxIntentReq, static_cast<uint16_t>(lcid), static_cast<uint32_t>(size)});
}

glink_err op_intent_req_ack(glink_transport_if *xp, uint32_t lcid, bool granted) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdRxIntentReqAck, static_cast<uint16_t>(lcid), granted ? 1u : 0u});
}

glink_err op_set_sigs(glink_transport_if *xp, uint32_t lcid, uint32_t sigs) {
    return send_cmd(ctx_of(xp), cmd_word{kCmdSignals, static_cast<uint16_t>(lcid), sigs});
}

void op_ssr(glink_transport_if *xp) {
    ctx *c = ctx_of(xp);
    {
        glink_os::lock tx_held(&c->tx_mu);
        glink_os::lock free_held(&c->free_mu);
        glink_os::lock pending_held(&c->pending_mu);
        // Commands for the old link are thrown away with their data, while the records are kept
        // for reuse.
        while (auto *rec = static_cast<pending_cmd *>(smp2p_list_first(&c->pending))) {
            smp2p_list_remove(&c->pending, rec);
            glink_os::free(rec->data);
            rec->data = nullptr;
            smp2p_list_append(&c->free_records, rec);
        }
    }
    // The receive path sends while it holds the receive mutex: the same
    // order here.
    glink_os::lock rx_held(&c->rx_mu);
    glink_os::lock tx_held(&c->tx_mu);
    c->tx_blocked = false;
    // Both sides of the link restart from zero, in shared memory and in the local copies. The
    // transmit FIFO is kept; the receive FIFO is forgotten, so rx_work returns early until
    // find_rx_fifo finds it again.
    st(&c->rx_desc->read_index, 0);
    st(&c->tx_desc->write_index, 0);
    c->rx_read = 0;
    c->tx_write = 0;
    c->rx_fifo_size = 0;
    c->rx_fifo = nullptr;
}

void isr(void *arg) { dsr_enqueue(static_cast<ctx *>(arg)->dsr, arg); }

// The remote's started bit changed: the receive work acts on it.
void remote_state_changed(uint32_t, uint32_t old_state, uint32_t new_state, void *data) {
    // Only flags are changed here. Taking the link down is left to the deferred receive work,
    // queued after the mutex is released.
    ctx *c = static_cast<ctx *>(data);
    {
        glink_os::lock held(&c->rx_mu);
        c->remote_started = (new_state & SMSM_STARTED) != 0;
        // Down and up again before the work ran still takes the link down.
        if ((old_state & ~new_state & SMSM_STARTED) != 0) c->remote_went_down = true;
    }
    dsr_enqueue(c->dsr, c);
}

void deferred(dsr_obj *, void *, void *payload) { rx_work(static_cast<ctx *>(payload)); }

void *alloc_item(uint32_t host, uint32_t item, uint32_t size) {
    smem_request req = {static_cast<uint16_t>(host), static_cast<uint16_t>(item), size, nullptr,
                        SMEM_FLAG_DEFAULT};
    return smem_alloc_ex(&req) == SMEM_OK ? req.addr : nullptr;
}

// The remote restarted: what it had in the FIFOs is gone, and so are its
// channels. The transport starts over and looks for its FIFO again once the
// remote is back.
void go_down_if_remote_went(ctx *c) {
    bool was_found = false;
    {
        // The flag is taken and cleared under the mutex, so one drop is handled once. A link that
        // never came up has nothing to take down.
        glink_os::lock held(&c->rx_mu);
        if (!c->remote_went_down) return;
        c->remote_went_down = false;
        was_found = c->rx_fifo != nullptr;
    }
    if (!was_found) return;
    // The receive mutex has been released by now, because op_ssr takes it itself. The transport is
    // emptied before the core hears that the link is down.
    op_ssr(&c->xport);
    c->xport.glink_core_if_ptr->link_down(&c->xport);
}

}  // namespace

ctx *instance() { return g_ctx; }

void watch_remote(ctx *c) {
    {
        // A second call returns here, so the callback is registered once.
        glink_os::lock held(&c->rx_mu);
        if (c->watching) return;
        c->watching = true;
    }
    // Registering reads the entry as it stands: a remote down already is
    // acted on like a drop.
    (void)smsm_cb_register(SMSM_MODEM_STATE, SMSM_STARTED, remote_state_changed, c);
    // The old state is given as started on purpose: if the bit is clear now, the call looks like a
    // drop and sets remote_went_down.
    const uint32_t now = smsm_state_get(SMSM_MODEM_STATE);
    remote_state_changed(SMSM_MODEM_STATE, SMSM_STARTED, now, c);
}

// A restart is handled before the FIFO is looked up, so the lookup starts from a cleared state.
// Then come the received commands, the queued ones, and last the blocked data.
void rx_work(ctx *c) {
    go_down_if_remote_went(c);
    {
        glink_os::lock held(&c->rx_mu);
        find_rx_fifo(c);
        if (c->rx_fifo == nullptr) return;
        // Sampled once; later commands are left for another run. The read position checked below
        // is the local copy, not the shared one.
        const uint32_t write = ld(&c->rx_desc->write_index);
        glink::log_xport(&c->xport, "SMEM ISR write ind", write);
        if (write >= c->rx_fifo_size || (write & 7u) != 0 || c->rx_read >= c->rx_fifo_size) {
            glink::log_error("Invalid RX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", write,
                             c->rx_read, word(c));
            return;
        }
        glink_os::barrier();   // the bytes behind the index
        while (c->rx_read != write)
            if (rx_command(c, write) == step::stop) break;
        // One store frees everything read in this run. After a stop, it points at the command that
        // was not processed.
        st(&c->rx_desc->read_index, c->rx_read);
    }
    bool resume = false;
    {
        glink_os::lock held(&c->tx_mu);
        // Queued commands are written before the block on data is lifted, which keeps them ahead
        // of it.
        if (flush_pending(c)) publish(c);
        resume = c->tx_blocked;
        c->tx_blocked = false;
    }
    // Called without the transmit mutex, since op_tx takes it. If there is still no room, op_tx
    // simply sets the block again.
    if (resume) c->xport.glink_core_if_ptr->tx_resume(&c->xport);
}

void reset() { g_ctx = nullptr; }

}  // namespace xport_smem

using namespace xport_smem;

extern "C" void xport_smem_init(void) {
    const config *cfg = &kModem;
    auto *c = static_cast<ctx *>(glink_os::calloc(sizeof(ctx)));
    if (c == nullptr) ERR_FATAL(0, 0, 0);
    c->cfg = cfg;
    auto *desc = static_cast<fifo_desc *>(alloc_item(cfg->remote_host, kDescriptorItem, kDescriptorSize));
    // Both sides follow the same rule, so one side's transmit descriptor and FIFO are the other's
    // receive ones.
    const bool low = kLocalHost < cfg->remote_host;   // the lower host transmits through descriptor 0
    c->tx_fifo = desc != nullptr ? static_cast<uint8_t *>(alloc_item(cfg->remote_host,
                                                                     low ? kFifoLowHost : kFifoHighHost,
                                                                     cfg->tx_fifo_size))
                                 : nullptr;
    // Without shared memory the transport stays unregistered and start-up goes on.
    if (c->tx_fifo == nullptr) {
        glink::log_error("SMEM transport: no shared memory for its FIFOs");
        glink_os::free(c);
        return;
    }
    c->tx_desc = low ? &desc[0] : &desc[1];
    c->rx_desc = low ? &desc[1] : &desc[0];
    c->tx_fifo_size = cfg->tx_fifo_size;
    c->max_frag = cfg->max_frag;
    // Assumed up so that the link can come up before xport_smem_watch_remote is called.
    c->remote_started = true;   // until its state bits are watched
    // Only the two indices this side writes are cleared; the other two belong to the remote.
    st(&c->rx_desc->read_index, 0);
    st(&c->tx_desc->write_index, 0);
    for (glink_os::mutex *m : {&c->tx_mu, &c->rx_mu, &c->pending_mu, &c->free_mu}) glink_os::mutex_init(m);
    smp2p_list_init(&c->pending);
    smp2p_list_init(&c->free_records);

    glink_transport_if &x = c->xport;
    x.tx_cmd_version = op_version;
    x.tx_cmd_version_ack = op_version_ack;
    x.set_version = op_set_version;
    x.tx_cmd_ch_open = op_open;
    x.tx_cmd_ch_close = op_close;
    x.tx_cmd_ch_remote_open_ack = op_open_ack;
    x.tx_cmd_ch_remote_close_ack = op_close_ack;
    x.allocate_rx_intent = op_allocate_intent;
    x.deallocate_rx_intent = op_deallocate_intent;
    x.tx_cmd_local_rx_intent = op_local_intent;
    x.tx_cmd_local_rx_done = op_rx_done;
    x.tx = op_tx;
    x.tx_cmd_rx_intent_req = op_intent_req;
    x.tx_cmd_remote_rx_intent_req_ack = op_intent_req_ack;
    x.tx_cmd_set_sigs = op_set_sigs;
    x.ssr = op_ssr;
    x.glink_priority = kDefaultPriority;
    // Channel ids go up to 0xFFFF because a command word carries them in 16 bits.
    const glink_core_transport_cfg reg = {"SMEM", cfg->remote_ss, kVersions, 1, 0xFFFF};
    if (glink_core_register_transport(&x, &reg) != GLINK_OK) ERR_FATAL(0, 0, 0);
    // Must follow registration: the context was zeroed, and glink_core_priv is not set here.
    x.glink_core_priv->tx_pass_end = op_tx_pass_end;
    // Created before the interrupt is registered, because isr queues it.
    if (dsr_create(&c->dsr, deferred, nullptr, kDsrPriority, DSR_KIND_ISR) != 1) ERR_FATAL(0, 0, 0);
    g_ctx = c;
    glink_os::irq_register(cfg->rx_irq, isr, c);
    // The remote is interrupted only once this side's descriptor and FIFO are in place.
    glink_os::irq_send(cfg->ipc_target, cfg->ipc_irq);
    // The remote may be up already, so its FIFO is looked for right away. The mutex is needed
    // because the receive work can run from here on.
    glink_os::lock held(&c->rx_mu);
    find_rx_fifo(c);
}

extern "C" void xport_smem_watch_remote(void) {
    if (ctx *c = instance()) watch_remote(c);
}
