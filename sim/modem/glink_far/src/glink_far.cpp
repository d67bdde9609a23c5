// The modem's G-Link side: the FIFOs, the link and the commands it reads.
#include "glink_far_internal.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "modem_smem.h"
#include "shm_access.h"

namespace modem_glink {

namespace {

// Item 478 as words: the image transmits through words 0/1, the modem
// through words 2/3 (each {read index, write index}).
constexpr int kImageRead = 0, kImageWrite = 1, kModemRead = 2, kModemWrite = 3;
// Equal indices mean an empty FIFO to the reader, so a full one must never bring the write index
// up to the read index; the spare word prevents that.
constexpr uint32_t kSlack = 16;   // room a write leaves: a read-notify and a spare word
constexpr uint32_t kIntentAsks = 3;   // refused intent requests before a packet is given up

using glink_wire::pad8;
// Acquire loads and release stores keep FIFO accesses from moving across the index words, which
// the image reads and writes at the same time.
uint32_t ld(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void st(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
void fence() { shm_barrier(); }


}  // namespace

// There is no default case, so a compiler can warn when a new Side is not named here.
const char *side_name(Side s) {
    switch (s) {
    case Side::closed: return "closed";
    case Side::opening: return "opening";
    case Side::open: return "open";
    case Side::closing: return "closing";
    }
    return "?";
}

// Handlers run with the lock held and may call public methods again; depth_ counts that nesting
// and changes only under mu_.
GlinkFar::Call::Call(GlinkFar &f) : far(f) {
    far.mu_.lock();
    ++far.depth_;
}

GlinkFar::Call::~Call() {
    // ring_ is read and cleared while the lock is still held. A nested call leaves it set for the
    // outermost one, so a batch of writes rings the image once.
    const bool ring = --far.depth_ == 0 && std::exchange(far.ring_, false);
    far.mu_.unlock();
    // Raised after the unlock, so the callback does not run under this call's hold on the lock.
    if (ring && far.raise_ != nullptr) far.raise_(far.raise_ctx_, kLineToImage);
}

// Nothing is attached here: the first service() does that, and with options.hold set not before
// start().
GlinkFar::GlinkFar(modem_mproc::ModemMproc &smem, Raise raise, void *raise_ctx, const Options &options)
    : smem_(smem), raise_(raise), raise_ctx_(raise_ctx), opt_(options), held_(options.hold) {}

GlinkFar::~GlinkFar() = default;

void GlinkFar::on_line(uint32_t line) {
    if (line != kLineFromImage) return;
    Call call(*this);
    service();
}

// Clearing held_ lets try_attach() run, both at first and after go_down() has set it again.
void GlinkFar::start() {
    Call call(*this);
    held_ = false;
    service();
}

bool GlinkFar::link_up() {
    Call call(*this);
    return link_;
}

uint32_t GlinkFar::version() {
    Call call(*this);
    return version_;
}

uint32_t GlinkFar::features() {
    Call call(*this);
    return features_;
}

// While reading is off, service() still attaches and writes, but the image's commands stay in its
// FIFO. Turning it on handles what has piled up at once, without waiting for a ring.
void GlinkFar::set_reading(bool on) {
    Call call(*this);
    reading_ = on;
    if (on) service();
}

std::vector<Received> GlinkFar::take_received() {
    Call call(*this);
    return std::exchange(received_, {});
}

uint32_t GlinkFar::protocol_errors() {
    Call call(*this);
    return errors_;
}

uint32_t GlinkFar::refused_packets() {
    Call call(*this);
    return refused_;
}

uint32_t GlinkFar::write_index() {
    Call call(*this);
    return tx_write_;
}

// Goes straight into the FIFO, ahead of commands still waiting in out_ and without asking
// tx_free(); the caller must know that the bytes fit.
void GlinkFar::write_raw(const void *bytes, size_t n) {
    Call call(*this);
    if (tx_fifo_ == nullptr) return;
    fifo_write(bytes, n);
    publish();
}

// Changes the shared word but not tx_write_, so the next publish() puts this side's own index
// back.
void GlinkFar::publish_write_index(uint32_t index) {
    Call call(*this);
    if (desc_ == nullptr) return;
    fence();
    st(desc_ + kModemWrite, index);
    ring_ = true;
}

// ---- the FIFOs ------------------------------------------------------------------

void GlinkFar::try_attach() {
    // A set tx_fifo_ is the mark of being attached. No member changes until both of the image's
    // items are found and this side's is allocated, so an early return leaves nothing half done
    // and the next service() tries again.
    if (tx_fifo_ != nullptr || held_) return;
    uint32_t desc_size = 0, fifo_size = 0;
    auto *desc = static_cast<uint32_t *>(smem_.find_partition(kDescriptorItem, &desc_size));
    auto *fifo = static_cast<uint8_t *>(smem_.find_partition(kImageFifoItem, &fifo_size));
    if (desc == nullptr || desc_size < 16 || fifo == nullptr || fifo_size < 8) return;
    auto *mine = static_cast<uint8_t *>(smem_.alloc_partition(kModemFifoItem, opt_.fifo_size));
    if (mine == nullptr) return;
    desc_ = desc;
    rx_fifo_ = fifo;
    // Sizes are rounded down to whole 8-byte words, so 4100 becomes 4096 and a command word never
    // straddles the end of the FIFO.
    rx_size_ = fifo_size & ~7u;
    tx_fifo_ = mine;
    tx_size_ = opt_.fifo_size & ~7u;
    // Reading resumes where the shared index stands, while this side's own FIFO starts empty at 0.
    rx_read_ = ld(desc_ + kImageRead);
    tx_write_ = 0;
    st(desc_ + kModemWrite, 0);
    // Opens wait for link_, so the version command goes ahead of them.
    send_cmd(kVersionCmd, uint16_t(kVersion), opt_.features);
}

// Free bytes as the image's read index shows them. With size 1024, write 1000 and read 200 the
// result is 200 - 1000 + 1024 = 224; the unsigned subtraction wraps and the addition brings it
// back. Equal indices give the whole size.
uint32_t GlinkFar::tx_free() {
    const uint32_t read = ld(desc_ + kModemRead);
    // An index outside the FIFO counts as no room, so flush() holds its commands back.
    if (read >= tx_size_) return 0;
    return read - tx_write_ + (tx_write_ >= read ? tx_size_ : 0);
}

// Copies up to the end of the FIFO and goes on from its start: with size 1024 and write 1016, 24
// bytes go as 8 and then 16, leaving tx_write_ at 16. The image sees none of it until publish().
void GlinkFar::fifo_write(const void *data, size_t n) {
    const auto *src = static_cast<const uint8_t *>(data);
    while (n != 0) {
        const size_t chunk = n < tx_size_ - tx_write_ ? n : tx_size_ - tx_write_;
        memcpy(tx_fifo_ + tx_write_, src, chunk);
        src += chunk;
        tx_write_ = uint32_t((tx_write_ + chunk) % tx_size_);
        n -= chunk;
    }
}

// The barrier comes between the bytes and the index, or the image could see the new index before
// the data it covers.
void GlinkFar::publish() {
    fence();
    st(desc_ + kModemWrite, tx_write_);
    ring_ = true;
}

// Writes the queued commands in order while each fits; a read-notify asks
// the image to ring once it has made room.
void GlinkFar::flush() {
    if (tx_fifo_ == nullptr) return;
    bool wrote = false;
    // Stops at the first command that does not fit, even if a later one would, because the image
    // must see them in the order they were queued.
    while (!out_.empty() && tx_free() >= out_.front().size() + kSlack) {
        fifo_write(out_.front().data(), out_.front().size());
        out_.pop_front();
        wrote = true;
    }
    // With 16 bytes free the notify takes 8 and leaves 8, so the indices still differ. The image's
    // ring then leads through service() back here.
    if (!out_.empty() && tx_free() >= kSlack) {
        const uint8_t notify[8] = {kReadNotify, 0, 0, 0, 0, 0, 0, 0};
        fifo_write(notify, sizeof notify);
        wrote = true;
    }
    if (wrote) publish();
}

// Without a FIFO or without room the command stays in out_ and a later service() writes it, so
// callers need not check for either.
void GlinkFar::send_cmd(uint16_t cmd, uint16_t ch, uint32_t param, const void *data, size_t len) {
    out_.push_back(glink_wire::encode(cmd, ch, param, data, len));
    flush();
}

// Unread bytes up to the given write index: with size 1024, read 1000 and write 16 that is 1024 -
// 1000 + 16 = 40. Equal indices give 0.
uint32_t GlinkFar::avail(uint32_t write) const {
    return write >= rx_read_ ? write - rx_read_ : rx_size_ - rx_read_ + write;
}

// A null dst skips the bytes. The amount is not checked here, so callers compare it with avail()
// first.
void GlinkFar::read_bytes(void *dst, uint32_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    while (n != 0) {
        const uint32_t chunk = n < rx_size_ - rx_read_ ? n : rx_size_ - rx_read_;
        if (out != nullptr) {
            memcpy(out, rx_fifo_ + rx_read_, chunk);
            out += chunk;
        }
        rx_read_ = (rx_read_ + chunk) % rx_size_;
        n -= chunk;
    }
}

void GlinkFar::service() {
    try_attach();
    if (tx_fifo_ == nullptr) return;
    if (reading_) {
        // The write index is loaded once, so the loop has a fixed end; commands published
        // meanwhile are left to the next service().
        const uint32_t write = ld(desc_ + kImageWrite);
        // The loop ends when the two indices are equal, so an index off the 8-byte grid or past
        // the end might never be met. Such a value is counted and nothing is read.
        if (write < rx_size_ && (write & 7u) == 0 && rx_read_ < rx_size_) {
            fence();
            while (rx_read_ != write)
                if (!handle(write)) break;
            st(desc_ + kImageRead, rx_read_);
        } else {
            ++errors_;
        }
    }
    // Runs even when nothing was read: the ring may mean that the image has made room for commands
    // in out_.
    flush();
}

// ---- commands ---------------------------------------------------------------------

// One command at the read index; false when the rest cannot be read.
bool GlinkFar::handle(uint32_t write) {
    uint8_t w[glink_wire::kWordSize];
    read_bytes(w, sizeof w);
    const glink_wire::Word word = glink_wire::decode(w);
    const uint16_t cmd = word.cmd, ch = word.ch;
    const uint32_t param = word.param;
    Received r{cmd, ch, param};
    switch (cmd) {
    case kVersionCmd:
    case kVersionAck: {
        const glink_wire::Step step = cmd == kVersionCmd ? glink_wire::on_version(word, opt_.features)
                                                         : glink_wire::on_version_ack(word, opt_.features);
        // The reply is queued before negotiated() runs, so it precedes the opens that the new link
        // sends.
        if (step.reply) send_cmd(step.answer.cmd, step.answer.ch, step.answer.param);
        if (step.up) negotiated(ch, step.agreed);
        break;
    }
    case kOpen: {
        // The length is in the low 16 bits and counts the terminator, so "abc" arrives as 4.
        const uint32_t len = param & 0xFFFFu;
        if (len == 0 || len > glink_wire::kMaxName || pad8(len) > avail(write)) {
            ++errors_;
            received_.push_back(r);
            return false;
        }
        char name[40] = {};
        read_bytes(name, pad8(len));
        // Ends the string inside the buffer even if the image sent no terminator.
        name[len - 1] = '\0';
        r.name = name;
        received_.push_back(r);
        Channel *c = nullptr;
        // A record the image already has open is passed over, so a second open by the same name
        // gets a record of its own.
        for (auto &p : channels_)
            if (p->name == name && !p->remote_open) c = p.get();
        if (c == nullptr) c = &new_record(name);
        c->rcid = ch;
        c->remote_open = true;
        send_cmd(kOpenAck, ch, (features_ & 0x2) ? 100u << 16 : 0);
        // The listener may call open(), which finds this same record by name because remote_open
        // is already set. That flag also keeps forget_if_idle() from erasing c meanwhile.
        if (c->local == Side::closed && open_listener_) open_listener_(name);
        set_connected(*c);
        return true;
    }
    case kClose: {
        received_.push_back(r);
        // Acknowledged even when no channel has this id.
        send_cmd(kCloseAck, ch, 0);
        Channel *c = by_rcid(ch);
        if (c == nullptr) return true;
        c->remote_open = false;
        c->rcid = 0;
        c->image_intents.clear();
        c->done_waiting.clear();
        c->refused_ask = 0;
        const bool was = c->connected;
        c->connected = false;
        if (was && c->handlers.on_state) c->handlers.on_state(false);
        // A handler that called close() from on_state(false) has left local at closing, so its
        // channel is not reopened. Otherwise this side closes too, and the close acknowledgement
        // starts the new open.
        if (c->options.reopen && c->local == Side::open) {
            c->reopen = true;
            c->local = Side::closing;
            send_cmd(kClose, uint16_t(c->id), 0);
        }
        // May erase the record, so c must not be used after it.
        forget_if_idle(*c);
        return true;
    }
    case kOpenAck:
    case kCloseAck: {
        received_.push_back(r);
        // Acknowledgements carry the id this side chose, hence by_id(); the image's other commands
        // carry its own id and go through by_rcid().
        Channel *c = by_id(ch);
        if (c == nullptr) return true;
        // An acknowledgement that does not suit the current state is recorded and otherwise
        // ignored.
        if (cmd == kOpenAck && c->local == Side::opening) {
            c->local = Side::open;
            set_connected(*c);
        } else if (cmd == kCloseAck && c->local == Side::closing) {
            c->local = Side::closed;
            c->my_intents.clear();
            c->done_waiting.clear();
            c->refused_ask = 0;
            // open_local() moves local to opening, which makes forget_if_idle() keep the record;
            // without a reopen the record goes once the image's side is closed as well.
            if (std::exchange(c->reopen, false)) open_local(*c, true);
            forget_if_idle(*c);
        }
        return true;
    }
    case kRxIntents: {
        // Multiplied in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass
        // the check.
        if (uint64_t(param) * 8 > avail(write)) {
            ++errors_;
            received_.push_back(r);
            return false;
        }
        Channel *c = by_rcid(ch);
        // The entries are read even without a channel, so the read index ends on the next command.
        for (uint32_t i = 0; i < param; ++i) {
            uint32_t e[2];
            read_bytes(e, 8);
            if (i == 0) r.size = e[0];
            if (c != nullptr) c->image_intents.push_back({e[1], e[0]});
        }
        received_.push_back(r);
        if (c != nullptr) {
            // New intents end the outstanding request. If none of them fits the first packet,
            // pump() asks again.
            c->intent_requested = false;
            pump(*c);
        }
        return true;
    }
    case kRxDone:
    case kRxDoneReuse: {
        received_.push_back(r);
        Channel *c = by_rcid(ch);
        if (c == nullptr) return true;
        auto it = c->in_flight.find(param);
        if (it == c->in_flight.end()) {
            ++errors_;
            return true;
        }
        const InFlight done = it->second;
        c->in_flight.erase(it);
        // A reused intent goes back with its full size, not the size of the packet it carried; a
        // plain rx done uses it up.
        if (cmd == kRxDoneReuse) c->image_intents.push_back({param, done.intent_size});
        if (c->handlers.on_tx_done) c->handlers.on_tx_done(done.packet);
        pump(*c);
        return true;
    }
    case kRxIntentReq: {
        received_.push_back(r);
        Channel *c = by_rcid(ch);
        IntentAnswer a = IntentAnswer::refuse;
        // Only the largest size is kept: refusals of 1000 and then 4000 leave 4000 for
        // resume_receiving().
        if (c != nullptr && c->local == Side::open && !may_receive(*c)) {
            // Held off: asked again once this side takes more.
            c->refused_ask = std::max(c->refused_ask, param);
        } else if (c != nullptr && c->local == Side::open) {
            a = c->handlers.on_intent_request ? c->handlers.on_intent_request(param)
                                              : c->options.intent_requests;
        }
        // The intent is queued ahead of the acknowledgement, so the image has it by the time it
        // reads the grant.
        if (a == IntentAnswer::grant_and_queue) queue_intent_locked(*c, param);
        send_cmd(kRxIntentReqAck, c != nullptr ? uint16_t(c->id) : 0, a != IntentAnswer::refuse);
        return true;
    }
    case kRxIntentReqAck: {
        received_.push_back(r);
        Channel *c = by_rcid(ch);
        // A grant changes nothing here: intent_requested stays set until the intent itself
        // arrives, which stops pump() from asking twice.
        if (c == nullptr || (param & 0xFFu) != 0 || !c->intent_requested) return true;
        // Refused: asked again a few times (the image may have been short
        // for a moment), then the packet is given up and counted.
        c->intent_requested = false;
        // The first and second refusals lead to a new request through pump(), the third drops the
        // packet. A refused ask-ahead finds out empty and counts against no packet.
        if (!c->out.empty() && ++c->refusals >= kIntentAsks) {
            const uint64_t id = c->out.front().id;
            c->undelivered += c->out.front().data.size();
            c->out.pop_front();
            c->refusals = 0;
            ++refused_;
            if (c->handlers.on_tx_refused) c->handlers.on_tx_refused(id);
        }
        pump(*c);
        return true;
    }
    case kData:
    case kDataCont:
    case kTracer:
    case kTracerCont:
        if (avail(write) < 8) {
            ++errors_;
            received_.push_back(r);
            return false;
        }
        // handle_data() records the command itself, once it has read the sizes.
        handle_data(w, write);
        return true;
    case kReadNotify:
        received_.push_back(r);
        st(desc_ + kImageRead, rx_read_);
        // The image asked to be woken when there is room, so it is rung even if this side has
        // nothing to send.
        ring_ = true;
        return true;
    case kSignals: {
        received_.push_back(r);
        Channel *c = by_rcid(ch);
        if (c == nullptr) return true;
        const uint32_t old = c->remote_sigs;
        // Stored before the handler runs, so remote_signals() called from it returns the new
        // value.
        c->remote_sigs = param;
        if (c->handlers.on_sigs) c->handlers.on_sigs(old, param);
        return true;
    }
    default:
        received_.push_back(r);
        return true;
    }
    received_.push_back(r);
    return true;
}

// Only the first agreement counts until go_down(). link_ and features_ must be set before
// link_came_up(), because open_local() reads both.
void GlinkFar::negotiated(uint32_t version, uint32_t features) {
    if (link_) return;
    link_ = true;
    version_ = version;
    features_ = features;
    link_came_up();
}

void GlinkFar::handle_data(const uint8_t *w, uint32_t write) {
    const glink_wire::Word word = glink_wire::decode(w);
    const uint16_t cmd = word.cmd, ch = word.ch;
    const uint32_t iid = word.param;
    uint32_t sizes[2];
    read_bytes(sizes, 8);
    Received r{cmd, ch, iid, sizes[0], sizes[1]};
    received_.push_back(r);
    const uint32_t frag = sizes[0], left = sizes[1];
    if (pad8(frag) > avail(write)) {
        // Cannot be: the image never publishes a fragment before its bytes.
        ++errors_;
        read_bytes(nullptr, avail(write));
        return;
    }
    Channel *c = by_rcid(ch);
    const bool first = cmd == kData || cmd == kTracer;
    // A first fragment needs an intent this side announced; a continuation must also belong to the
    // packet in progress. Otherwise the bytes are skipped, so that the next command is read from
    // the right place.
    if (c == nullptr || !c->my_intents.count(iid) || (!first && (!c->rx_active || c->rx_iid != iid))) {
        ++errors_;
        read_bytes(nullptr, pad8(frag));
        return;
    }
    if (first) {
        // A new first fragment discards what an unfinished packet left behind.
        c->rx.clear();
        c->rx_active = true;
        c->rx_iid = iid;
    }
    const size_t at = c->rx.size();
    // Fragments are appended: after one of 100 bytes, one of 50 lands at offset 100 and rx grows
    // to 150.
    c->rx.resize(at + frag);
    read_bytes(c->rx.data() + at, frag);
    read_bytes(nullptr, pad8(frag) - frag);
    if (c->rx.size() > c->my_intents[iid]) ++errors_;   // larger than the intent
    if (left != 0) return;
    c->rx_active = false;
    // Moved out so that the channel is ready for another packet before on_rx runs. The handler's
    // pointer is good only until it returns.
    std::vector<uint8_t> packet = std::move(c->rx);
    c->rx.clear();
    // The packet is delivered either way; holding back the rx done only keeps the image from
    // getting its intent back.
    if (may_receive(*c))
        rx_done_locked(*c, iid);
    else
        c->done_waiting.push_back(iid);   // the image waits for its intent
    if (c->handlers.on_rx) c->handlers.on_rx(packet.data(), packet.size());
}

// With reuse the intent stays in my_intents, so later data under the same id is accepted; without
// it the id is spent.
void GlinkFar::rx_done_locked(Channel &c, uint32_t iid) {
    if (c.options.reuse) {
        send_cmd(kRxDoneReuse, uint16_t(c.id), iid);
    } else {
        c.my_intents.erase(iid);
        send_cmd(kRxDone, uint16_t(c.id), iid);
    }
}

bool GlinkFar::may_receive(Channel &c) { return !c.handlers.may_receive || c.handlers.may_receive(); }

int GlinkFar::resume_receiving(int ch) {
    Call call(*this);
    Channel *c = by_id(ch);
    if (c == nullptr || c->local != Side::open || !may_receive(*c)) return -1;
    // The list is emptied before the rx dones are sent, so each id is answered once.
    const std::vector<uint32_t> waiting = std::exchange(c->done_waiting, {});
    for (uint32_t iid : waiting) rx_done_locked(*c, iid);
    // An image with no intent left in flight gets a new one; one whose rx
    // dones went now asks again if none of them fits.
    if (c->refused_ask != 0 && waiting.empty()) queue_intent_locked(*c, c->refused_ask);
    c->refused_ask = 0;
    return 0;
}

}  // namespace modem_glink
