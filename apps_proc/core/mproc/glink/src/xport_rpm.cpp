// The transport to the power processor: 8-byte command words and whole
// packets through two one-way FIFOs in its message RAM, with an interrupt
// each way. Intentless: a packet is handed to the client in place, read
// through a provider over the receive FIFO.
#include "xport_rpm.h"

#include <cstring>
#include <initializer_list>

#include "err.h"
#include "glink_internal.h"
#include "hw_io.h"
#include "shm_access.h"
#include "xport_rpm_internal.h"

namespace xport_rpm {

namespace {

constexpr uint8_t kDsrPriority = 2;
// A received name longer than 31 characters is cut to fit, yet the FIFO still advances by the full
// padded length the command gave.
constexpr uint32_t kNameBuffer = 32;
constexpr glink_err kInvalid = -11;

// Null until start-up has registered the transport and created its deferred routine; set just
// before the receive interrupt is registered.
ctx *g_ctx;

// Rounds up to the FIFO's 8-byte step: 13 gives 16, while 16 and 0 stay as they are.
uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }
uint32_t ld(const uint32_t *p) { return shm_load32(p); }
void st(uint32_t *p, uint32_t v) { shm_store32(p, v); }
// Valid only because xport is the first member of ctx, so both have the same address.
ctx *ctx_of(glink_transport_if *xp) { return reinterpret_cast<ctx *>(xp); }
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- sending (the transmit mutex is held) ------------------------------------

// Copies n bytes into the transmit FIFO at *at, wrapping; data null writes
// zeros.
void fifo_put(ctx *c, uint32_t *at, const void *data, uint32_t n) {
    const auto *src = static_cast<const uint8_t *>(data);
    // At most two rounds for what send lets through: with a 1024-byte FIFO, 16 bytes at offset
    // 1016 go as 8 at the end and 8 at the start.
    while (n != 0) {
        const uint32_t room = c->tx_fifo_size - *at;
        const uint32_t chunk = n < room ? n : room;
        if (src != nullptr) {
            std::memcpy(c->tx_fifo + *at, src, chunk);
            src += chunk;
        } else {
            std::memset(c->tx_fifo + *at, 0, chunk);
        }
        *at = (*at + chunk) % c->tx_fifo_size;
        n -= chunk;
    }
}

// One command: its word(s), then the data (from a buffer or a packet's
// provider), the last partial word zero-filled. Written whole or not at all.
glink_err send(ctx *c, const void *head, uint32_t head_len, const void *data, uint32_t data_len,
               glink_tx_pkt *pkt = nullptr) {
    glink_os::lock held(&c->tx_mu);
    // Between an ssr and the next receive run, commands are dropped but reported as sent; rx_work
    // clears the flag before it brings the link up.
    if (c->reset) return GLINK_OK;
    const uint32_t write = ld(&c->tx_hdr->write_index);
    const uint32_t read = ld(&c->tx_hdr->read_index);
    // Both indices live in message RAM and are read afresh for each command. The write index must
    // be a multiple of 8, the read index only of 4.
    if (write >= c->tx_fifo_size || (write & 7u) != 0 || read >= c->tx_fifo_size || (read & 3u) != 0) {
        glink::log_error("Invalid TX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", write, read,
                         word(c));
        return kInvalid;
    }
    const uint32_t total = head_len + data_len;
    // Unsigned wrap-around is intended. With a size of 1024, write 1000 and read 16 give 40 free
    // bytes; equal indices mean empty, so the whole size is free.
    const uint32_t free = read - write + (write >= read ? c->tx_fifo_size : 0);
    // Eight bytes always stay unused, or a full FIFO would end with equal indices and look empty.
    // A 13-byte name behind an 8-byte word totals 21, padded to 24, so it needs 32 free. The
    // 64-bit sum keeps the added 8 from wrapping.
    if (uint64_t(free) < uint64_t(pad8(total)) + 8) return GLINK_E_NO_MEMORY;
    uint32_t at = write;
    fifo_put(c, &at, head, head_len);
    if (pkt != nullptr) {
        glink_buffer_provider_fn provider = pkt->vprovider != nullptr ? pkt->vprovider : pkt->pprovider;
        // The provider may hand the packet out in pieces; each is cut to what is left. A null or
        // empty piece would leave the loop without progress, so it is fatal. The write index has
        // not moved at that point.
        for (uint32_t done = 0; done < data_len;) {
            size_t piece = 0;
            const void *p = provider(pkt->iovec, done, &piece);
            if (p == nullptr || piece == 0) ERR_FATAL(done, data_len, 0);
            const uint32_t chunk = piece < data_len - done ? uint32_t(piece) : data_len - done;
            fifo_put(c, &at, p, chunk);
            done += chunk;
        }
    } else {
        fifo_put(c, &at, data, data_len);
    }
    // Only the last 4-byte word is filled. A total of 17 gets zeros up to 20, and the index then
    // steps over the remaining bytes up to 24 without writing them.
    fifo_put(c, &at, nullptr, ((total + 3u) & ~3u) - total);   // the last word's fill
    // The data must be visible before the index that announces it; otherwise the remote could read
    // bytes that have not arrived.
    glink_os::barrier();
    st(&c->tx_hdr->write_index, (write + pad8(total)) % c->tx_fifo_size);
    glink_os::irq_send(c->cfg->ipc_target, c->cfg->ipc_irq);
    return GLINK_OK;
}

// The parameter travels as two halfwords, low half first: 0x00010002 is sent as 2, then 1, and
// rx_work joins them the same way.
glink_err send_word(ctx *c, uint16_t cmd, uint32_t ch, uint32_t param) {
    const uint16_t w[4] = {cmd, static_cast<uint16_t>(ch), static_cast<uint16_t>(param),
                           static_cast<uint16_t>(param >> 16)};
    return send(c, w, sizeof w, nullptr, 0);
}

// ---- receiving (the receive mutex is held) ------------------------------------

void fifo_get(const ctx *c, uint32_t at, void *dst, uint32_t n) {
    // Only a copy of the offset moves here. The bytes stay occupied until rx_work stores a new
    // read index, so a command can be read in several steps.
    auto *out = static_cast<uint8_t *>(dst);
    while (n != 0) {
        const uint32_t room = c->rx_fifo_size - at;
        const uint32_t chunk = n < room ? n : room;
        std::memcpy(out, c->rx_fifo + at, chunk);
        out += chunk;
        at = (at + chunk) % c->rx_fifo_size;
        n -= chunk;
    }
}

// The received packet in place: the address at offset and the contiguous
// bytes up to the FIFO's end or the packet's.
void *rx_provider(void *iovec, size_t offset, size_t *size) {
    // The iovec is the transport's ctx itself, whose pkt_offset and pkt_size rx_work sets before
    // each delivery. The next packet overwrites them, so the provider describes only the packet
    // being delivered.
    const ctx *c = static_cast<const ctx *>(iovec);
    if (offset >= c->pkt_size) {
        *size = 0;
        return nullptr;
    }
    // A packet that wraps comes in two pieces. With a 1024-byte FIFO, 20 bytes at offset 1016 give
    // 8 bytes for offset 0, then 12 from the FIFO's start for offset 8.
    const uint32_t at = uint32_t((c->pkt_offset + offset) % c->rx_fifo_size);
    const uint32_t to_end = c->rx_fifo_size - at;
    const size_t left = c->pkt_size - offset;
    *size = left < to_end ? left : to_end;
    return c->rx_fifo + at;
}

// ---- the operation table -------------------------------------------------------

uint32_t negotiate_features(glink_transport_if *, const glink_core_version *, uint32_t) { return 0; }

// One version, 1, with no features; negotiation answers 0 whatever the remote offers.
constexpr glink_core_version kVersions[] = {{1, 0, negotiate_features}};

glink_err op_version(glink_transport_if *xp, uint32_t version, uint32_t features) {
    return send_word(ctx_of(xp), kCmdVersion, version, features);
}

glink_err op_version_ack(glink_transport_if *xp, uint32_t version, uint32_t features) {
    return send_word(ctx_of(xp), kCmdVersionAck, version, features);
}

// The agreed version and features are not stored, since nothing in this transport depends on them.
// The result tells the core that signals work and that packets need no receive intents.
uint32_t op_set_version(glink_transport_if *, uint32_t, uint32_t) {
    return GLINK_CAPAB_SIG_SUPPORT | GLINK_CAPAB_INTENTLESS;
}

// The length counts the terminator and goes in the third halfword. A 12-character name is sent as
// length 13 and takes 24 bytes of FIFO with its command word.
glink_err op_open(glink_transport_if *xp, uint32_t lcid, const char *name, uint32_t) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(name)) + 1;
    const uint16_t w[4] = {kCmdOpen, static_cast<uint16_t>(lcid), static_cast<uint16_t>(len), 0};
    return send(ctx_of(xp), w, sizeof w, name, len);
}

glink_err op_close(glink_transport_if *xp, uint32_t lcid) { return send_word(ctx_of(xp), kCmdClose, lcid, 0); }

// The priority is not sent; the receiving side likewise reports the fixed kPriority for both opens
// and acknowledgements.
glink_err op_open_ack(glink_transport_if *xp, uint32_t rcid, uint32_t) {
    return send_word(ctx_of(xp), kCmdOpenAck, rcid, 0);
}

glink_err op_close_ack(glink_transport_if *xp, uint32_t rcid) {
    return send_word(ctx_of(xp), kCmdCloseAck, rcid, 0);
}

glink_err op_tx(glink_transport_if *xp, uint32_t lcid, glink_tx_pkt *pkt) {
    const uint32_t size = pkt->size;
    pkt->size_remaining = 0;   // whole or not at all: an error goes back to the sender
    // A 16-byte header, twice the usual command: the command in the low half of the first word,
    // the channel in the high half, and the size at byte 8. Channel 5 gives 0x00050009.
    const uint32_t head[4] = {kCmdTxData | lcid << 16, 0, size, 0};
    return send(ctx_of(xp), head, sizeof head, nullptr, size, pkt);
}

glink_err op_set_sigs(glink_transport_if *xp, uint32_t lcid, uint32_t sigs) {
    return send_word(ctx_of(xp), kCmdSignals, lcid, sigs);
}

// Both mutexes are held so that no send or receive uses the indices while they go back to zero,
// which makes both FIFOs empty. The reset flag then drops sends until the next rx_work.
void op_ssr(glink_transport_if *xp) {
    ctx *c = ctx_of(xp);
    glink_os::lock tx_held(&c->tx_mu);
    glink_os::lock rx_held(&c->rx_mu);
    for (fifo_hdr *h : {c->tx_hdr, c->rx_hdr}) {
        st(&h->read_index, 0);
        st(&h->write_index, 0);
    }
    c->reset = 1;
}

// Runs the receive routine in the caller's context. While the interrupt is masked, rx_work stops
// after one delivered packet.
glink_err op_poll(glink_transport_if *xp) { return rx_work(ctx_of(xp)); }

glink_err op_mask_rx_irq(glink_transport_if *xp, bool mask) {
    ctx *c = ctx_of(xp);
    // A repeated request changes nothing, so the interrupt is enabled and disabled strictly in
    // turn.
    if (uint8_t(mask) == c->masked) return GLINK_OK;
    if (mask)
        glink_os::irq_disable(c->cfg->rx_irq);
    else
        glink_os::irq_enable(c->cfg->rx_irq);
    c->masked = uint8_t(mask);
    return GLINK_OK;
}

// The interrupt only queues the deferred routine, because the receive work takes mutexes and calls
// into the core.
void isr(void *arg) { dsr_enqueue(static_cast<ctx *>(arg)->dsr, arg); }

void deferred(dsr_obj *, void *, void *payload) { (void)rx_work(static_cast<ctx *>(payload)); }

// A table entry: non-empty, its header and data below the table and clear
// of every entry before it, word-aligned with a size the 8-byte indices
// can wrap in.
bool valid_entry(const uint32_t *toc, uint32_t i, uint32_t toc_offset) {
    const uint32_t *e = toc + kTocWordEntries + kTocEntryWords * i;
    // The sum is made in 64 bits so that a huge offset or size cannot wrap below the limit. With
    // the table at 0x2F00, an entry at 0x2E00 may hold 0xF8 bytes, since its 8-byte header counts
    // too.
    const uint64_t off = ld(&e[1]), size = ld(&e[2]);
    if (size == 0 || (size & 7u) != 0 || (off & 3u) != 0 || off + sizeof(fifo_hdr) + size > toc_offset)
        return false;
    // Two ranges overlap when each starts before the other ends; entries that merely touch are
    // accepted.
    for (uint32_t j = 0; j < i; ++j) {
        const uint32_t *p = toc + kTocWordEntries + kTocEntryWords * j;
        const uint64_t p_off = ld(&p[1]), p_end = p_off + sizeof(fifo_hdr) + ld(&p[2]);
        if (off < p_end && p_off < off + sizeof(fifo_hdr) + size) return false;
    }
    return true;
}

}  // namespace

ctx *instance() { return g_ctx; }

int32_t rx_work(ctx *c) {
    glink_transport_if *xp = &c->xport;
    // The flag must be cleared before link_up, since send would silently drop whatever the core
    // sends from there. This happens before the receive mutex is taken.
    if (c->reset) {
        c->reset = 0;
        xp->glink_core_if_ptr->link_up(xp);
    }
    glink_os::lock held(&c->rx_mu);
    // The write index is sampled once; commands that arrive during the loop are left for a later
    // run.
    const uint32_t write = ld(&c->rx_hdr->write_index);
    uint32_t read = ld(&c->rx_hdr->read_index);
    const uint32_t size = c->rx_fifo_size;
    if (write >= size || (write & 7u) != 0 || read >= size || (read & 3u) != 0) {
        glink::log_error("Invalid RX indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", write, read,
                         word(c));
        return kInvalid;
    }
    glink_os::barrier();   // the bytes behind the index
    while (read != write) {
        const glink_core_if *core = xp->glink_core_if_ptr;
        const uint32_t avail = (write + size - read) % size;
        // The write index is a multiple of 8 but the read index may be only a multiple of 4: read
        // 4 and write 8 leave 4 bytes, too few for a command word.
        if (avail < 8) ERR_FATAL(read, write, 0);
        uint16_t w[4];
        fifo_get(c, read, w, sizeof w);
        const uint32_t param = w[2] | uint32_t(w[3]) << 16;
        // The end of the command before wrapping. Commands that carry data add its padded length
        // below.
        uint32_t next = read + 8;
        bool delivered = false;
        switch (w[0]) {
        case kCmdVersion:
            core->rx_cmd_version(xp, w[1], param);
            break;
        case kCmdVersionAck:
            core->rx_cmd_version_ack(xp, w[1], param);
            break;
        case kCmdOpen: {
            const uint32_t padded = pad8(param);
            // The padded name must lie within the bytes already received after the command word;
            // otherwise the read index would run past the write index.
            if (param == 0 || padded >= size || padded > avail - 8) ERR_FATAL(param, avail, size);
            char name[kNameBuffer] = {};
            fifo_get(c, (read + 8) % size, name, param < kNameBuffer ? param : kNameBuffer);
            name[kNameBuffer - 1] = '\0';
            core->rx_cmd_ch_remote_open(xp, w[1], name, kPriority);
            next += padded;
            break;
        }
        case kCmdClose:
            core->rx_cmd_ch_remote_close(xp, w[1]);
            break;
        case kCmdOpenAck:
            core->rx_cmd_ch_open_ack(xp, w[1], kPriority);
            break;
        case kCmdCloseAck:
            core->rx_cmd_ch_close_ack(xp, w[1]);
            break;
        case kCmdSignals:
            core->rx_cmd_remote_sigs(xp, w[1], param);
            break;
        case kCmdTxData: {
            if (avail < 16) ERR_FATAL(read, write, 0);
            uint32_t pkt_size = 0;
            fifo_get(c, (read + 8) % size, &pkt_size, sizeof pkt_size);
            // Padded data and the 16-byte header must all have arrived, since the remote writes a
            // packet whole. A 20-byte packet takes 16 + 24 = 40 bytes.
            if (pkt_size >= size || pad8(pkt_size) > avail - 16) ERR_FATAL(pkt_size, avail, size);
            c->pkt_offset = (read + 16) % size;
            c->pkt_size = pkt_size;
            // The intent is on the stack and its data is still in the FIFO, so both are good only
            // during the rx_put_pkt_ctx call. The final true marks the packet as complete.
            glink_rx_intent in{};
            in.iovec = c;
            in.pkt_sz = pkt_size;
            in.intent_size = pkt_size;
            in.vprovider = rx_provider;
            in.pprovider = rx_provider;
            core->rx_put_pkt_ctx(xp, w[1], &in, true);
            next += 8 + pad8(pkt_size);
            delivered = true;
            break;
        }
        default:
            // An unknown command gives no length to skip by, so the start of the next one cannot
            // be found.
            ERR_FATAL(w[0], read, write);
        }
        if (c->reset) break;   // ssr meanwhile: the indices start over
        // Rounding also brings a read index that began on a 4-byte boundary back to 8: 4 + 8 = 12
        // becomes 16. The index is stored after the handler returns, because that frees the bytes
        // for the remote to overwrite.
        read = pad8(next) % size;
        st(&c->rx_hdr->read_index, read);
        if (delivered && c->masked) break;   // polling takes one packet at a time
    }
    return GLINK_OK;
}

void reset() { g_ctx = nullptr; }

}  // namespace xport_rpm

using namespace xport_rpm;

// Returns -11 when the table's magic is absent, and 0 without a transport when the table is empty
// or lacks either FIFO; instance() then stays null. A malformed table is fatal.
extern "C" int32_t xport_rpm_init(void) {
    const config *cfg = &kRpm;
    static_assert(kTocAddr > kMsgRamBase);
    auto *base = static_cast<uint8_t *>(sim_phys_to_virt(kMsgRamBase));
    auto *toc = static_cast<uint32_t *>(sim_phys_to_virt(kTocAddr));
    if (base == nullptr || toc == nullptr) ERR_FATAL(kMsgRamBase, kTocAddr, 0);
    if (ld(&toc[kTocWordMagic]) != kTocMagic) {
        glink::log_error("RPM transport: no table of contents (magic 0x%X)", ld(&toc[kTocWordMagic]));
        return kInvalid;
    }
    const uint32_t n = ld(&toc[kTocWordCount]);
    if (n == 0) return 0;
    if (n > kMaxEntries) ERR_FATAL(n, kMaxEntries, 0);
    const uint32_t toc_offset = kTocAddr - kMsgRamBase;
    glink_os::barrier();   // the entries behind the magic
    uint32_t *tx = nullptr, *rx = nullptr;
    // The search ends once both FIFOs are found, and the first entry with a matching id wins.
    for (uint32_t i = 0; i < n && (tx == nullptr || rx == nullptr); ++i) {
        const uint32_t *e = toc + kTocWordEntries + kTocEntryWords * i;
        if (!valid_entry(toc, i, toc_offset)) {
            glink::log_error("RPM transport: invalid FIFO entry %d (offset 0x%X, size 0x%X)", i, ld(&e[1]),
                             ld(&e[2]));
            ERR_FATAL(i, ld(&e[1]), ld(&e[2]));
        }
        uint32_t *fifo = reinterpret_cast<uint32_t *>(base + ld(&e[1]));
        if (ld(&e[0]) == cfg->tx_fifo_id && tx == nullptr) tx = fifo;
        else if (ld(&e[0]) == cfg->rx_fifo_id && rx == nullptr) rx = fifo;
    }
    if (tx == nullptr || rx == nullptr) return 0;
    // The block is zeroed, so operations not assigned below, such as those for receive intents,
    // stay null.
    auto *c = static_cast<ctx *>(glink_os::calloc(sizeof(ctx)));
    if (c == nullptr) ERR_FATAL(sizeof(ctx), 0, 0);
    c->cfg = cfg;
    c->tx_hdr = reinterpret_cast<fifo_hdr *>(tx);
    c->tx_fifo = reinterpret_cast<uint8_t *>(tx + 2);
    c->rx_hdr = reinterpret_cast<fifo_hdr *>(rx);
    c->rx_fifo = reinterpret_cast<uint8_t *>(rx + 2);
    // Only the header addresses were kept, so the sizes are found by matching each entry's address
    // against them.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t *e = toc + kTocWordEntries + kTocEntryWords * i;
        if (base + ld(&e[1]) == reinterpret_cast<uint8_t *>(tx)) c->tx_fifo_size = ld(&e[2]);
        if (base + ld(&e[1]) == reinterpret_cast<uint8_t *>(rx)) c->rx_fifo_size = ld(&e[2]);
    }
    // Each side resets only the indices it writes itself: the write index when sending and the
    // read index when receiving.
    st(&c->tx_hdr->write_index, 0);
    st(&c->rx_hdr->read_index, 0);
    glink_os::mutex_init(&c->tx_mu);
    glink_os::mutex_init(&c->rx_mu);

    glink_transport_if &x = c->xport;
    x.tx_cmd_version = op_version;
    x.tx_cmd_version_ack = op_version_ack;
    x.set_version = op_set_version;
    x.tx_cmd_ch_open = op_open;
    x.tx_cmd_ch_close = op_close;
    x.tx_cmd_ch_remote_open_ack = op_open_ack;
    x.tx_cmd_ch_remote_close_ack = op_close_ack;
    x.tx = op_tx;
    x.tx_cmd_set_sigs = op_set_sigs;
    x.ssr = op_ssr;
    x.poll = op_poll;
    x.mask_rx_irq = op_mask_rx_irq;
    x.glink_priority = kPriority;
    const glink_core_transport_cfg reg = {"RPM", cfg->remote_ss, kVersions, 1, kMaxCid};
    if (glink_core_register_transport(&x, &reg) != GLINK_OK) ERR_FATAL(0, 0, 0);
    // The deferred routine must exist before the interrupt is registered, because isr queues it at
    // once.
    if (dsr_create(&c->dsr, deferred, nullptr, kDsrPriority, DSR_KIND_ISR) != 1) ERR_FATAL(0, 0, 0);
    g_ctx = c;
    glink_os::irq_register(cfg->rx_irq, isr, c);
    // Comes last, so that an answer to what the core sends on link-up finds the interrupt and the
    // deferred routine ready.
    x.glink_core_if_ptr->link_up(&x);
    return 0;
}
