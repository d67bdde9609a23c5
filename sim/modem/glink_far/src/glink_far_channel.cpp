// The far side's channels: opening and closing this side, intents, packets
// and signals.
#include <string.h>

#include <algorithm>
#include <utility>

#include "glink_far_internal.h"

namespace modem_glink {

namespace {

// Goes in the upper 16 bits of an open's parameter when feature bit 0x2 was agreed.
constexpr uint32_t kPriority = 100;

void st32(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

}  // namespace

// A closed record still holds its last id, so local is checked as well. A channel whose open is
// pending is found, since its local side is already opening.
GlinkFar::Channel *GlinkFar::by_id(int ch) {
    for (auto &c : channels_)
        if (c->local != Side::closed && c->id == ch && ch > 0) return c.get();
    return nullptr;
}

// A closed image side has rcid set to 0, so remote_open must be tested too or an id of 0 could
// match it.
GlinkFar::Channel *GlinkFar::by_rcid(uint32_t rcid) {
    for (auto &c : channels_)
        if (c->remote_open && c->rcid == rcid) return c.get();
    return nullptr;
}

// Looks at this side only: a record that just the image has opened does not count, which lets
// open() take it over.
GlinkFar::Channel *GlinkFar::by_name(const std::string &name) {
    for (auto &c : channels_)
        if (c->name == name && c->local != Side::closed) return c.get();
    return nullptr;
}

// The vector holds pointers, so references to a record stay valid while others are added or
// erased.
GlinkFar::Channel &GlinkFar::new_record(const std::string &name) {
    channels_.push_back(std::make_unique<Channel>());
    channels_.back()->name = name;
    return *channels_.back();
}

int GlinkFar::find(const std::string &name) {
    Call call(*this);
    Channel *c = by_name(name);
    return c != nullptr ? c->id : -1;
}

void GlinkFar::set_open_listener(std::function<void(const std::string &)> listener) {
    Call call(*this);
    open_listener_ = std::move(listener);
}

int GlinkFar::open(const std::string &name, const ChannelHandlers &handlers, const ChannelOptions &options) {
    Call call(*this);
    // 31 characters and the terminator make 32 bytes on the wire. A name open on this side, or
    // still closing, is refused.
    if (name.empty() || name.size() > 31 || by_name(name) != nullptr) return -1;
    Channel *c = nullptr;
    // Prefers a record the image has already opened, so the channel connects as soon as this
    // side's open is acknowledged.
    for (auto &p : channels_)
        if (p->name == name && (c == nullptr || p->remote_open)) c = p.get();
    if (c == nullptr) c = &new_record(name);
    c->handlers = handlers;
    // Must be set before open_local(), which takes the first intents from the options.
    c->options = options;
    open_local(*c);
    return c->id;
}

// Sends this side's open (once the link is up) and its first intents. The
// open this side makes again after the image closed keeps the channel's id:
// the one its user holds stays valid.
void GlinkFar::open_local(Channel &c, bool keep_id) {
    // A pending open comes back here already in opening, so it keeps its id and the intents
    // gathered since.
    if (c.local == Side::closed) {
        if (!keep_id || c.id <= 0) {
            c.id = next_id_;
            // Ids travel in 16 bits, so 0xFFFF is followed by 1; 0 is skipped because by_id()
            // rejects it.
            next_id_ = next_id_ >= 0xFFFF ? 1 : next_id_ + 1;
        }
        c.local = Side::opening;
        c.deferred_intents = c.options.intents;
    }
    if (!link_) {
        c.open_pending = true;
        return;
    }
    // Cleared before the intents below are queued, or queue_intent_locked() would defer them
    // again.
    c.open_pending = false;
    const uint32_t len = uint32_t(c.name.size()) + 1;
    // For the name "abc" the length is 4, and with the priority the parameter becomes 0x640004.
    // The open is queued ahead of its intents, so the image knows the channel when they arrive.
    send_cmd(kOpen, uint16_t(c.id), (features_ & 0x2) ? (len | kPriority << 16) : len, c.name.c_str(), len);
    for (uint32_t size : std::exchange(c.deferred_intents, {})) queue_intent_locked(c, size);
}

std::vector<std::pair<uint32_t, uint32_t>> GlinkFar::image_intents(int ch) {
    Call call(*this);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (Channel *c = by_id(ch))
        for (const ImageIntent &i : c->image_intents) out.emplace_back(i.iid, i.size);
    return out;
}

// Takes the link back to the state before attaching. Packets in out stay queued and go out once
// the channel connects again; those already in flight are dropped without a call to on_tx_done.
void GlinkFar::go_down() {
    Call call(*this);
    held_ = true;
    link_ = false;
    version_ = features_ = 0;
    out_.clear();
    // The handlers are copied and called last, because their records may be erased below and they
    // should find the reset complete.
    std::vector<std::function<void(bool)>> lost;
    for (auto &c : channels_) {
        Channel &ch = *c;
        if (ch.connected && ch.handlers.on_state) lost.push_back(ch.handlers.on_state);
        ch.connected = false;
        ch.remote_open = false;
        ch.rcid = 0;
        ch.reopen = false;
        ch.image_intents.clear();
        ch.in_flight.clear();
        ch.my_intents.clear();
        ch.done_waiting.clear();
        ch.refused_ask = 0;
        ch.rx.clear();
        ch.rx_active = false;
        ch.intent_requested = false;
        ch.remote_sigs = 0;
        if (ch.local == Side::opening || ch.local == Side::open) {
            // Opened again, with the same id, once the link is back.
            ch.local = Side::opening;
            ch.open_pending = true;
            ch.deferred_intents = ch.options.intents;
        } else {
            // A channel that was closing counts as closed: the acknowledgement it waited for will
            // not come over the old link.
            ch.local = Side::closed;
            ch.open_pending = false;
        }
    }
    if (desc_ != nullptr) {
        st32(desc_ + 0, 0);   // the image's FIFO: read from its start again
        st32(desc_ + 3, 0);   // this side's: nothing written
    }
    rx_read_ = tx_write_ = 0;
    // try_attach() takes null as not attached, but held_ keeps it from running before start().
    tx_fifo_ = nullptr;       // found again (the item stays) by start()
    // Also drops records that only the image had opened; its next open makes new ones.
    std::erase_if(channels_, [](const std::unique_ptr<Channel> &p) { return p->local == Side::closed; });
    for (const auto &on_state : lost) on_state(false);
}

// open_local() adds no record and calls no handler, so channels_ does not change during the loop.
void GlinkFar::link_came_up() {
    for (auto &c : channels_)
        if (c->open_pending) open_local(*c);
}

int GlinkFar::close(int ch) {
    Call call(*this);
    Channel *c = by_id(ch);
    if (c == nullptr || c->local == Side::closing) return -1;
    // Packets still waiting are counted as undelivered; those already sent into an intent are left
    // alone.
    for (const Out &pkt : c->out) c->undelivered += pkt.data.size();
    c->out.clear();
    c->reopen = false;
    const bool was = c->connected;
    c->connected = false;
    // The image has not been told of this open, so there is nothing to close on the link and no
    // acknowledgement to wait for. The record may be gone after forget_if_idle().
    if (c->open_pending) {
        c->open_pending = false;
        c->local = Side::closed;
        forget_if_idle(*c);
        return 0;
    }
    // The id stays in use until the close is acknowledged, so undelivered() can still be read.
    // on_state is not called for a close made from this side.
    c->local = Side::closing;
    send_cmd(kClose, uint16_t(c->id), 0);
    (void)was;
    return 0;
}

// Copies the bytes and accepts them before the channel is connected; pump() then leaves them in
// out. The id comes back through on_tx_done or on_tx_refused, and 0 means that nothing was queued.
uint64_t GlinkFar::send(int ch, const void *data, size_t size) {
    Call call(*this);
    Channel *c = by_id(ch);
    if (c == nullptr || c->local == Side::closing) return 0;
    const auto *bytes = static_cast<const uint8_t *>(data);
    Out pkt{next_packet_++, std::vector<uint8_t>(bytes, bytes + size)};
    const uint64_t id = pkt.id;
    c->out.push_back(std::move(pkt));
    pump(*c);
    return id;
}

int GlinkFar::queue_intent(int ch, uint32_t size) {
    Call call(*this);
    Channel *c = by_id(ch);
    if (c == nullptr || c->local == Side::closing || size == 0) return -1;
    queue_intent_locked(*c, size);
    return 0;
}

// Intent ids are drawn from one counter for all channels. The entry holds the size first and then
// the id, the same layout handle() reads from the image.
void GlinkFar::queue_intent_locked(Channel &c, uint32_t size) {
    if (c.open_pending) {
        c.deferred_intents.push_back(size);
        return;
    }
    const uint32_t iid = next_iid_++;
    c.my_intents[iid] = size;
    const uint32_t entry[2] = {size, iid};
    send_cmd(kRxIntents, uint16_t(c.id), 1, entry, sizeof entry);
}

// Refused until the image has acknowledged the open, so signals set while still opening are not
// kept for later.
int GlinkFar::set_signals(int ch, uint32_t sigs) {
    Call call(*this);
    Channel *c = by_id(ch);
    if (c == nullptr || c->local != Side::open) return -1;
    c->local_sigs = sigs;
    send_cmd(kSignals, uint16_t(c->id), sigs);
    return 0;
}

uint32_t GlinkFar::remote_signals(int ch) {
    Call call(*this);
    Channel *c = by_id(ch);
    return c != nullptr ? c->remote_sigs : 0;
}

uint64_t GlinkFar::undelivered(int ch) {
    Call call(*this);
    Channel *c = by_id(ch);
    return c != nullptr ? c->undelivered : 0;
}

// Counts packets that have no intent yet; one that pump() has sent is not included, even if its
// commands still wait in out_.
size_t GlinkFar::waiting_bytes(int ch) {
    Call call(*this);
    Channel *c = by_id(ch);
    size_t n = 0;
    if (c != nullptr)
        for (const Out &pkt : c->out) n += pkt.data.size();
    return n;
}

bool GlinkFar::connected(int ch) {
    Call call(*this);
    Channel *c = by_id(ch);
    return c != nullptr && c->connected;
}

// Called both when the image opens and when it acknowledges this side's open, in whichever order
// they come; the second one connects the channel.
void GlinkFar::set_connected(Channel &c) {
    if (c.connected || c.local != Side::open || !c.remote_open) return;
    // Set before the handler, so a send() from on_state(true) goes out at once. The pump() after
    // it sends what was queued earlier.
    c.connected = true;
    if (c.handlers.on_state) c.handlers.on_state(true);
    pump(c);
}

// Sends queued packets into the image's intents, in order; asks for an
// intent when none fits the next one.
void GlinkFar::pump(Channel &c) {
    while (c.connected && !c.out.empty()) {
        Out &pkt = c.out.front();
        const uint32_t size = uint32_t(pkt.data.size());
        const auto fits = [size](const ImageIntent &in) { return in.size >= size; };
        // Takes the first intent that is large enough, not the closest: with 512, 4096 and 2048
        // waiting, a packet of 1000 uses 4096.
        auto fit = std::find_if(c.image_intents.begin(), c.image_intents.end(), fits);
        if (fit == c.image_intents.end()) {
            // One request at a time; the packet stays first in out until an intent comes or
            // refusals use up its tries.
            if (!c.intent_requested) {
                c.intent_requested = true;
                send_cmd(kRxIntentReq, uint16_t(c.id), size);
            }
            return;
        }
        const ImageIntent in = *fit;
        c.image_intents.erase(fit);
        c.refusals = 0;
        // Recorded with the intent's size, which is needed when the image hands the intent back
        // for reuse.
        c.in_flight[in.iid] = InFlight{pkt.id, in.size};
        uint32_t done = 0;
        // The body runs at least once, so an empty packet still sends one kData with both sizes 0.
        // With a limit of 1000, a packet of 2500 goes as {1000, 1500}, {1000, 500} and {500, 0};
        // the second number tells the receiver how much is still to come.
        do {
            const uint32_t frag = std::min(kMaxFragment, size - done);
            const uint32_t sizes[2] = {frag, size - done - frag};
            std::vector<uint8_t> body(8 + frag);
            memcpy(body.data(), sizes, 8);
            if (frag != 0) memcpy(body.data() + 8, pkt.data.data() + done, frag);
            send_cmd(done == 0 ? kData : kDataCont, uint16_t(c.id), in.iid, body.data(), body.size());
            done += frag;
        } while (done < size);
        // Ends the life of pkt, so from here on only size and fits, which hold copies, may be
        // used.
        c.out.pop_front();
        // Asked ahead for one the size of this packet, unless one that
        // fits it waits already (smaller ones the image queued do not).
        if (c.options.ask_ahead && c.out.empty() && !c.intent_requested &&
            std::none_of(c.image_intents.begin(), c.image_intents.end(), fits)) {
            c.intent_requested = true;
            send_cmd(kRxIntentReq, uint16_t(c.id), size);
        }
    }
}

// Erasing destroys c, so callers must be done with it. A record stays as long as either side has
// it open or a reopen is due.
void GlinkFar::forget_if_idle(Channel &c) {
    if (c.local != Side::closed || c.remote_open || c.reopen) return;
    std::erase_if(channels_, [&c](const std::unique_ptr<Channel> &p) { return p.get() == &c; });
}

std::string GlinkFar::describe() {
    Call call(*this);
    std::string out;
    char line[128];
    if (link_)
        snprintf(line, sizeof line, "link up version %u features %u\n", version_, features_);
    else
        snprintf(line, sizeof line, "link down\n");
    out += line;
    // Lists records that only the image has opened too, which by_id() does not find.
    for (auto &c : channels_) {
        snprintf(line, sizeof line, "channel \"%s\" local %s remote %s\n", c->name.c_str(),
                 side_name(c->local), c->remote_open ? "open" : "closed");
        out += line;
    }
    return out;
}

}  // namespace modem_glink
