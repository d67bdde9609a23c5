// The modem's SMD side: the channel table, the control items and FIFOs of
// its channels, and its end of the open/close handshake.
#include "smd_far.h"

#include <string.h>

#include <utility>

#include "modem_smem.h"
#include "shm_access.h"

namespace modem_smd {

namespace {

// Runs the modem's end of SMD in shared memory, where a channel is a table entry, a control item
// with one record per side, and an item holding two FIFOs. open() claims the entry, attaches the
// items and publishes a state. After that on_line() drives service_channel(), which follows the
// image's state, empties its FIFO and refills this side's. A side keeps its state, signals, change
// flags and head in its own record, but a FIFO's reader writes the tail into the writer's record.
// A Call holds the lock and delays the interrupt until the outermost call ends.
constexpr uint32_t kImageRecord = 0, kModemRecord = kRecordSize;   // edge 0: the image is first
constexpr uint32_t kAllocLock = 3;
constexpr uint32_t kVersionWord = 1;   // the modem's word of a version item
constexpr uint32_t kMinFifo = 1024, kMaxFifo = 131072;

uint32_t ld32(const uint8_t *p) { return shm_load32(p); }
void st32(uint8_t *p, uint32_t v) { shm_store32(p, v); }
// The byte accesses are atomic but relaxed, so they order nothing by themselves; wherever order
// matters the code adds shm_barrier().
uint8_t ld8(const uint8_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void st8(uint8_t *p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

bool image_open_state(uint32_t s) { return s == kOpening || s == kOpened || s == kFlushing; }

}  // namespace

const char *state_name(uint32_t state) {
    static const char *const names[] = {"closed",  "opening", "opened",       "flushing",
                                        "closing", "reset",   "reset-opening"};
    // The value may come straight from shared memory, so anything from 7 up is caught before it
    // can index the array.
    return state < 7 ? names[state] : "invalid";
}

// This side's private view of one channel. It is kept after close() and used again when the same
// index is opened, so received bytes can still be fetched.
struct SmdFar::Channel {
    int index = -1;
    std::string name;
    ChannelOptions opt;
    ChannelHandlers h;
    uint8_t *ctl = nullptr;
    uint8_t *image_fifo = nullptr;    // the image writes, this side reads
    uint8_t *modem_fifo = nullptr;    // this side writes
    // Bytes in one direction, half of the FIFO item; head and tail run from 0 to size - 1.
    uint32_t size = 0;
    bool open = false;                // this side wants the channel open
    // The state this side last published. The handshake decides from this copy and does not read
    // its own word back from shared memory.
    uint32_t local = kClosed;
    // True while the image was last seen opened or flushing and this side is opened; on_state
    // reports each change of it.
    bool connected = false;
    bool reading = true;
    std::vector<uint8_t> out;         // bytes waiting for room
    std::string received;
    uint32_t last_tail = 0;
    // Bytes the image has taken since this side last entered the opened state. Unlike last_tail it
    // does not wrap with the FIFO.
    uint64_t taken = 0;
    uint8_t sigs[4] = {};

    uint8_t *image() { return ctl + kImageRecord; }
    uint8_t *mine() { return ctl + kModemRecord; }
};

// Scope guard of the entry points. Handlers run under the lock and may call back in, as the
// loopback client does with send_packet(), so mu_ must let its owner lock it again; depth_ counts
// the nesting.
struct SmdFar::Call {
    explicit Call(SmdFar &f) : far(f) {
        far.mu_.lock();
        ++far.depth_;
    }
    ~Call() {
        // Only the outermost Call consumes ring_, so several changes made in one call tree cost
        // the image a single interrupt.
        const bool ring = --far.depth_ == 0 && std::exchange(far.ring_, false);
        far.mu_.unlock();
        // The hook runs after the unlock, so whatever it does happens without this guard's hold on
        // mu_.
        if (ring && far.raise_ != nullptr) far.raise_(far.raise_ctx_, kLineToImage);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    SmdFar &far;
};

SmdFar::SmdFar(modem_mproc::ModemMproc &smem, Raise raise, void *raise_ctx)
    : smem_(smem), raise_(raise), raise_ctx_(raise_ctx) {}

SmdFar::~SmdFar() = default;

void SmdFar::boot() {
    Call call(*this);
    if (auto *v = static_cast<uint8_t *>(smem_.alloc_legacy(kVersionItem, 128))) {
        // The version bits are ORed in, which keeps whatever the word already holds.
        st32(v + 4 * kVersionWord, ld32(v + 4 * kVersionWord) | kVersion);
        shm_barrier();
    }
    table();
}

// Finds the table item or allocates it. The result is null when allocation fails or when an
// existing item is too small to hold every entry, so callers must check it.
uint8_t *SmdFar::table() {
    uint32_t size = 0;
    auto *t = static_cast<uint8_t *>(smem_.find_partition(kTableItem, &size));
    if (t == nullptr) t = static_cast<uint8_t *>(smem_.alloc_partition(kTableItem, kTableSize));
    else if (size < kTableSize) return nullptr;
    return t;
}

// Looks up only and never allocates, so asking about an unused index leaves shared memory as it
// was.
uint8_t *SmdFar::control(int index) {
    if (index < 0 || index >= int(kEntries)) return nullptr;
    uint32_t size = 0;
    auto *c = static_cast<uint8_t *>(smem_.find_partition(kControlItemBase + uint32_t(index), &size));
    return c != nullptr && size >= kControlSize ? c : nullptr;
}

SmdFar::Channel *SmdFar::by_index(int index) {
    for (auto &c : channels_)
        if (c->index == index) return c.get();
    return nullptr;
}

void SmdFar::on_line(uint32_t line) {
    if (line != kLineFromImage) return;
    Call call(*this);
    service();
}

void SmdFar::ring() {
    Call call(*this);
    // Only marks the interrupt as due; the guard raises it on the way out.
    ring_ = true;
}

void SmdFar::set_open_listener(std::function<void(const std::string &, int)> listener) {
    Call call(*this);
    open_listener_ = std::move(listener);
}

// ---- the table --------------------------------------------------------------------

bool SmdFar::entry(int index, Entry *out) {
    Call call(*this);
    uint8_t *t = table();
    if (t == nullptr || index < 0 || index >= int(kEntries)) return false;
    const uint8_t *e = t + kEntrySize * uint32_t(index);
    if (ld32(e) == 0) return false;
    // The extra byte keeps the copy terminated even if the shared name fills its whole field.
    char name[kNameSize + 1] = {};
    memcpy(name, e, kNameSize);
    out->name = name;
    out->index = ld32(e + 20);
    out->type = ld32(e + 24);
    out->refs = ld32(e + 28);
    return true;
}

int SmdFar::find(const std::string &name) {
    Call call(*this);
    uint8_t *t = table();
    if (t == nullptr) return -1;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint8_t *e = t + kEntrySize * i;
        // An entry is free while its first word is 0. The low byte of the type word at offset 24
        // is the edge, and entries of other edges are passed over.
        if (ld32(e) == 0 || (ld32(e + 24) & 0xFF) != kEdgeModem) continue;
        if (strncmp(reinterpret_cast<const char *>(e), name.c_str(), kNameSize - 1) == 0) return int(i);
    }
    return -1;
}

std::vector<uint8_t> SmdFar::entry_bytes(int index) {
    Call call(*this);
    uint8_t *t = table();
    if (t == nullptr || index < 0 || index >= int(kEntries)) return {};
    shm_barrier();
    const uint8_t *e = t + kEntrySize * uint32_t(index);
    return std::vector<uint8_t>(e, e + kEntrySize);
}

std::vector<uint8_t> SmdFar::control_bytes(int index) {
    Call call(*this);
    uint8_t *c = control(index);
    if (c == nullptr) return {};
    shm_barrier();
    return std::vector<uint8_t>(c, c + kControlSize);
}

// The entry of name on edge 0 with a reference more, made when absent: "DS"
// takes index 0, others the lowest free index from 1.
int SmdFar::alloc_entry(const std::string &name, uint32_t transfer_mode) {
    uint8_t *t = table();
    if (t == nullptr) return -1;
    // Look-up and creation share one hold of the hardware mutex; otherwise both processors could
    // claim the same free entry or create the same name twice.
    smem_.lock(kAllocLock);
    int found = -1;
    for (uint32_t i = 0; i < kEntries && found < 0; ++i) {
        const uint8_t *e = t + kEntrySize * i;
        if (ld32(e) == 0 || (ld32(e + 24) & 0xFF) != kEdgeModem) continue;
        if (strncmp(reinterpret_cast<const char *>(e), name.c_str(), kNameSize - 1) == 0) found = int(i);
    }
    if (found < 0) {
        const uint32_t first = name == "DS" ? 0 : 1;
        for (uint32_t i = first; i < kEntries && found < 0; ++i) {
            if (ld32(t + kEntrySize * i) == 0) found = int(i);
            // "DS" may only have index 0, so the search stops there and fails if another entry
            // occupies it.
            if (name == "DS") break;
        }
        if (found >= 0) {
            uint8_t *e = t + kEntrySize * uint32_t(found);
            // Zero padding clears the rest of the name field. The copy relies on open() having
            // refused names of kNameSize bytes or more.
            uint8_t bytes[kNameSize] = {};
            memcpy(bytes, name.data(), name.size());
            st32(e + 20, uint32_t(found));
            // The transfer mode sits above the edge byte: on edge 0, mode 2 gives 0x200.
            st32(e + 24, kEdgeModem | transfer_mode << 8);
            st32(e + 28, 0);
            shm_barrier();
            // The name's first word marks the entry used: it goes last.
            memcpy(e + 4, bytes + 4, kNameSize - 4);
            shm_barrier();
            uint32_t first_word;
            memcpy(&first_word, bytes, 4);
            st32(e, first_word);
        }
    }
    if (found >= 0) {
        uint8_t *e = t + kEntrySize * uint32_t(found);
        const uint32_t type = ld32(e + 24);
        const uint32_t mode = (type >> 8) & 0xF;
        // Two different modes that are both set cannot share a channel; the call fails without
        // adding a reference. A mode of 0 on either side is compatible with anything.
        if (transfer_mode != 0 && mode != 0 && mode != transfer_mode) {
            found = -1;
        } else {
            // The first opener that names a mode fixes it for an entry that had none.
            if (transfer_mode != 0 && mode == 0) st32(e + 24, type | transfer_mode << 8);
            st32(e + 28, ld32(e + 28) + 1);
        }
    }
    // Makes the entry's contents visible before the mutex is released to the other processor.
    shm_barrier();
    smem_.unlock(kAllocLock);
    return found;
}

// Finds or allocates the control and FIFO items, and fills in the channel only when both are
// usable. fifo_size counts only when the FIFO item has to be made; an existing item keeps its own
// size.
bool SmdFar::attach_items(Channel &c, uint32_t fifo_size) {
    const uint32_t n = uint32_t(c.index);
    uint32_t size = 0;
    auto *ctl = static_cast<uint8_t *>(smem_.find_partition(kControlItemBase + n, &size));
    if (ctl == nullptr) ctl = static_cast<uint8_t *>(smem_.alloc_partition(kControlItemBase + n, kControlSize));
    else if (size < kControlSize) return false;
    auto *fifo = static_cast<uint8_t *>(smem_.find_partition(kFifoItemBase + n, &size));
    if (fifo == nullptr) {
        if (fifo_size < kMinFifo || fifo_size > kMaxFifo || fifo_size % 32 != 0) return false;
        // One item carries both directions: a fifo_size of 8192 allocates 16384 bytes, with the
        // image's FIFO at 0 and this side's at 8192.
        size = 2 * fifo_size;
        fifo = static_cast<uint8_t *>(smem_.alloc_partition(kFifoItemBase + n, size));
    }
    if (ctl == nullptr || fifo == nullptr || size < 2 * kMinFifo) return false;
    c.ctl = ctl;
    c.size = size / 2;
    c.image_fifo = fifo;
    c.modem_fifo = fifo + c.size;
    return true;
}

// Creates the items through a throwaway channel, so they exist while no state is published and
// nothing is opened on this side.
bool SmdFar::make_items(int index, uint32_t fifo_size) {
    Call call(*this);
    Channel probe;
    probe.index = index;
    return index >= 0 && index < int(kEntries) && attach_items(probe, fifo_size);
}

uint32_t SmdFar::fifo_size(int index) {
    Call call(*this);
    uint32_t size = 0;
    if (index < 0 || index >= int(kEntries)) return 0;
    return smem_.find_partition(kFifoItemBase + uint32_t(index), &size) != nullptr ? size / 2 : 0;
}

// ---- channels -----------------------------------------------------------------------

int SmdFar::open(const std::string &name, const ChannelOptions &options, const ChannelHandlers &handlers) {
    Call call(*this);
    if (name.empty() || name.size() >= kNameSize || options.transfer_mode > 2) return -1;
    const int index = alloc_entry(name, options.transfer_mode);
    if (index < 0) return -1;
    Channel *c = by_index(index);
    if (c != nullptr && c->open) return -1;
    if (c == nullptr) {
        channels_.push_back(std::make_unique<Channel>());
        c = channels_.back().get();
        c->index = index;
    }
    c->name = name;
    c->opt = options;
    c->h = handlers;
    if (!attach_items(*c, options.fifo_size)) return -1;
    c->open = true;
    c->connected = false;
    c->reading = true;
    c->out.clear();
    c->local = kClosed;
    // Marks the image's current opening as already reported, so scan_image_opens() does not
    // announce it if this side closes while the image stays open.
    told_[index] = true;
    // If the image is already opening or open, this side goes directly to opened; otherwise it
    // waits in opening for service_channel() to follow.
    set_local(*c, image_open_state(ld32(c->image() + kState)) ? kOpened : kOpening);
    // An image that is already opened connects here without another interrupt, so on_state(true)
    // can run before open() returns.
    service_channel(*c);
    return index;
}

int SmdFar::close(int index) {
    Call call(*this);
    Channel *c = by_index(index);
    if (c == nullptr || !c->open) return -1;
    // Private flags are cleared before the state is published and on_state is called last, so the
    // handler sees a channel that is fully closed.
    c->open = false;
    c->out.clear();
    const bool was = c->connected;
    c->connected = false;
    set_local(*c, kClosed);
    if (uint8_t *t = table()) {
        smem_.lock(kAllocLock);
        uint8_t *e = t + kEntrySize * uint32_t(index);
        // The count stops at 0 instead of wrapping to a huge value.
        if (ld32(e + 28) != 0) st32(e + 28, ld32(e + 28) - 1);
        shm_barrier();
        smem_.unlock(kAllocLock);
    }
    if (was && c->h.on_state) c->h.on_state(false);
    return 0;
}

// Forces a state word without setting the change flag, resetting indices or interrupting the
// image. For an attached channel the private copy changes too, so the handshake continues from the
// forced state.
void SmdFar::write_state(int index, uint32_t state) {
    Call call(*this);
    Channel *c = by_index(index);
    if (c != nullptr && c->ctl != nullptr) {
        c->local = state;
        st32(c->mine() + kState, state);
    } else if (uint8_t *ctl = control(index)) {
        st32(ctl + kModemRecord + kState, state);
    }
    shm_barrier();
}

// This side's state, its signals while open, and the image told.
void SmdFar::set_local(Channel &c, uint32_t state) {
    if (state == kOpened && c.local != kOpened) {
        // Both of this side's indices start again with the channel.
        st32(c.mine() + kHead, 0);
        st32(c.image() + kTail, 0);
        c.last_tail = 0;
        c.taken = 0;
        c.out.clear();
    }
    c.local = state;
    const uint8_t up = state == kOpened && c.opt.signals ? 1 : 0;
    // Only opened and closed settle DSR and CTS; the states in between leave them as they were.
    if (state == kOpened || state == kClosed) {
        st8(c.mine() + kDsr, up);
        st8(c.mine() + kCts, up);
    }
    if (state == kClosed) {
        st8(c.mine() + kCd, 0);
        st8(c.mine() + kRi, 0);
    }
    st32(c.mine() + kState, state);
    notify_image(c, kStateChanged);
}

// The first barrier makes the change visible before its flag, the second makes the flag visible
// before the interrupt. The caller must hold a Call, since its end is what raises the line.
void SmdFar::notify_image(Channel &c, uint32_t flag) {
    shm_barrier();
    st8(c.mine() + flag, 1);
    shm_barrier();
    ring_ = true;
}

// True means the bytes were queued, not that the image has them; what finds no room waits in out
// for a later service pass.
bool SmdFar::send(int index, const void *data, size_t size) {
    Call call(*this);
    Channel *c = by_index(index);
    if (c == nullptr || !c->open) return false;
    const auto *p = static_cast<const uint8_t *>(data);
    c->out.insert(c->out.end(), p, p + size);
    if (c->connected) write_out(*c);
    return true;
}

bool SmdFar::send_packet(int index, const void *data, size_t size) {
    Call call(*this);
    // The length goes in the first four bytes and the rest of the header stays zero. Header and
    // data are queued under one lock, so no other sender's bytes can land between them.
    uint8_t header[kPacketHeader] = {};
    const uint32_t n = uint32_t(size);
    memcpy(header, &n, 4);
    Channel *c = by_index(index);
    if (c == nullptr || !c->open) return false;
    c->out.insert(c->out.end(), header, header + kPacketHeader);
    const auto *p = static_cast<const uint8_t *>(data);
    c->out.insert(c->out.end(), p, p + size);
    if (c->connected) write_out(*c);
    return true;
}

size_t SmdFar::pending(int index) {
    Call call(*this);
    Channel *c = by_index(index);
    return c != nullptr ? c->out.size() : 0;
}

std::string SmdFar::take_received(int index) {
    Call call(*this);
    Channel *c = by_index(index);
    return c != nullptr ? std::exchange(c->received, {}) : std::string();
}

void SmdFar::set_signals(int index, uint8_t dsr, uint8_t cts, uint8_t cd, uint8_t ri) {
    Call call(*this);
    Channel *c = by_index(index);
    if (c == nullptr || c->ctl == nullptr) return;
    st8(c->mine() + kDsr, dsr);
    st8(c->mine() + kCts, cts);
    st8(c->mine() + kCd, cd);
    st8(c->mine() + kRi, ri);
    notify_image(*c, kStateChanged);
}

// Sets the flag in this side's record. read_image() honours the image's counterpart by not
// signalling the tail changes it makes.
void SmdFar::set_block_read(int index, bool on) {
    Call call(*this);
    Channel *c = by_index(index);
    if (c == nullptr || c->ctl == nullptr) return;
    st8(c->mine() + kBlockRead, on ? 1 : 0);
    shm_barrier();
}

void SmdFar::set_reading(int index, bool on) {
    Call call(*this);
    Channel *c = by_index(index);
    if (c == nullptr) return;
    c->reading = on;
    // Data that arrived while reading was off had its flag cleared by an earlier pass, so it is
    // fetched now instead of waiting for another interrupt.
    if (on) service_channel(*c);
}

uint32_t SmdFar::image_state(int index) {
    Call call(*this);
    uint8_t *c = control(index);
    return c != nullptr ? ld32(c + kImageRecord + kState) : kClosed;
}

uint32_t SmdFar::modem_state(int index) {
    Call call(*this);
    uint8_t *c = control(index);
    return c != nullptr ? ld32(c + kModemRecord + kState) : kClosed;
}

// ---- the image's interrupts ----------------------------------------------------------

void SmdFar::service() {
    for (auto &c : channels_)
        if (c->open) service_channel(*c);
    scan_image_opens();
}

// One pass over a channel: state, signals, space freed by the image, incoming data, then queued
// output. Handlers may close the channel, hence the repeated checks of open and connected.
void SmdFar::service_channel(Channel &c) {
    if (!c.open || c.ctl == nullptr) return;
    shm_barrier();
    uint8_t *img = c.image();
    // The flag is cleared before the state is read; a change that comes later sets it again and is
    // not lost.
    if (ld8(img + kStateChanged) != 0) st8(img + kStateChanged, 0);
    const uint32_t s = ld32(img + kState);
    switch (c.local) {
    case kOpening:
    case kClosing:
        // The image opened (again): this side follows.
        if (image_open_state(s)) set_local(c, kOpened);
        break;
    case kOpened:
    case kFlushing:
        // Requiring connected keeps an image that has not finished opening from being taken for
        // one that closed.
        if (c.connected && (s == kClosed || s == kClosing || s == kReset)) {
            c.connected = false;
            // With reopen this side rests in closing, from which the case above follows the
            // image's next opening; without it the channel ends here.
            set_local(c, c.opt.reopen ? kClosing : kClosed);
            if (!c.opt.reopen) c.open = false;
            if (c.h.on_state) c.h.on_state(false);
            return;
        }
        break;
    default:
        break;
    }
    const bool connected = c.local == kOpened && (s == kOpened || s == kFlushing);
    if (connected != c.connected) {
        c.connected = connected;
        if (c.h.on_state) c.h.on_state(connected);
        if (!c.open) return;
    }
    const uint8_t sigs[4] = {ld8(img + kDsr), ld8(img + kCts), ld8(img + kCd), ld8(img + kRi)};
    if (memcmp(sigs, c.sigs, 4) != 0) {
        memcpy(c.sigs, sigs, 4);
        if (c.h.on_sigs) c.h.on_sigs(sigs[0], sigs[1], sigs[2], sigs[3]);
    }
    if (!c.connected) return;
    // What the image took from this side's FIFO, before its new data is read.
    if (ld8(img + kTailChanged) != 0) st8(img + kTailChanged, 0);
    const uint32_t tail = ld32(c.mine() + kTail);
    if (tail < c.size && tail != c.last_tail) {
        // Adding the size handles the wrap: with size 1024, last_tail 1000 and tail 100, the image
        // took 1124 % 1024 = 124 bytes.
        c.taken += (tail + c.size - c.last_tail) % c.size;
        c.last_tail = tail;
        if (c.h.on_room) c.h.on_room(c.taken);
        if (!c.connected) return;
    }
    if (ld8(img + kHeadChanged) != 0) st8(img + kHeadChanged, 0);
    read_image(c);
    if (c.connected) write_out(c);
    if (c.connected && c.h.on_serviced) c.h.on_serviced();
}

void SmdFar::read_image(Channel &c) {
    if (!c.reading) return;
    uint8_t *img = c.image();
    const uint32_t head = ld32(img + kHead);
    uint32_t tail = ld32(img + kTail);
    // Indices outside the FIFO are ignored, since they would address memory beyond it; equal
    // indices mean it is empty.
    if (head >= c.size || tail >= c.size || head == tail) return;
    shm_barrier();
    std::vector<uint8_t> bytes;
    while (tail != head) {
        // Wrapped data takes two passes: with size 1024, tail 1000 and head 100, it copies 24
        // bytes up to the end, then 100 from the start.
        const uint32_t end = head > tail ? head : c.size;
        bytes.insert(bytes.end(), c.image_fifo + tail, c.image_fifo + end);
        tail = end == c.size ? 0 : end;
    }
    shm_barrier();
    // The tail moves only after the copy, because it allows the image to overwrite those bytes.
    st32(img + kTail, tail);
    if (ld8(img + kBlockRead) == 0) notify_image(c, kTailChanged);
    else shm_barrier();
    if (c.opt.mode == Mode::echo) {
        // Echoed bytes join the output queue, and service_channel() writes them out later in the
        // same pass.
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    } else if (c.h.on_data) {
        c.h.on_data(bytes.data(), bytes.size());
    } else {
        c.received.append(bytes.begin(), bytes.end());
    }
}

void SmdFar::write_out(Channel &c) {
    if (c.out.empty()) return;
    uint8_t *me = c.mine();
    uint32_t head = ld32(me + kHead);
    const uint32_t tail = ld32(me + kTail);
    if (head >= c.size || tail >= c.size) return;
    // Four bytes stay unused so that a full FIFO never looks empty. With size 1024, head 1000 and
    // tail 100, the room is (100 + 2048 - 1000 - 4) % 1024 = 120.
    const uint32_t room = (tail + 2 * c.size - head - 4) % c.size;
    size_t n = c.out.size() < room ? c.out.size() : room;
    if (n == 0) return;
    size_t done = 0;
    while (done < n) {
        const size_t chunk = std::min<size_t>(n - done, c.size - head);
        memcpy(c.modem_fifo + head, c.out.data() + done, chunk);
        done += chunk;
        head = uint32_t((head + chunk) % c.size);
    }
    c.out.erase(c.out.begin(), c.out.begin() + long(n));
    shm_barrier();
    // The new head is stored behind a barrier, so the image cannot see it before the bytes it
    // covers.
    st32(me + kHead, head);
    notify_image(c, kHeadChanged);
}

// Tells the listener of channels the image opens while this side has them closed, once per
// opening.
void SmdFar::scan_image_opens() {
    if (!open_listener_) return;
    uint8_t *t = table();
    if (t == nullptr) return;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint8_t *e = t + kEntrySize * i;
        if (ld32(e) == 0 || (ld32(e + 24) & 0xFF) != kEdgeModem) continue;
        Channel *c = by_index(int(i));
        if (c != nullptr && c->open) continue;
        uint8_t *ctl = control(int(i));
        const uint32_t s = ctl != nullptr ? ld32(ctl + kImageRecord + kState) : kClosed;
        if (!image_open_state(s)) {
            // Leaving the open states re-arms the report for the next opening.
            told_[i] = false;
            continue;
        }
        if (told_[i]) continue;
        told_[i] = true;
        char name[kNameSize + 1] = {};
        memcpy(name, e, kNameSize);
        open_listener_(name, int(i));
    }
}

// Builds one line per modem-edge entry; a channel without a usable control item shows "none" for
// both states.
std::string SmdFar::describe() {
    Call call(*this);
    std::string out;
    uint8_t *t = table();
    if (t == nullptr) return "no channel table\n";
    static const char *const modes[] = {"unset", "stream", "packet"};
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint8_t *e = t + kEntrySize * i;
        if (ld32(e) == 0 || (ld32(e + 24) & 0xFF) != kEdgeModem) continue;
        char name[kNameSize + 1] = {};
        memcpy(name, e, kNameSize);
        const uint32_t mode = (ld32(e + 24) >> 8) & 0xF;
        uint8_t *ctl = control(int(i));
        out += "channel \"" + std::string(name) + "\" index " + std::to_string(i) + " mode " +
               (mode < 3 ? modes[mode] : "invalid") + " modem " +
               (ctl ? state_name(ld32(ctl + kModemRecord + kState)) : "none") + " image " +
               (ctl ? state_name(ld32(ctl + kImageRecord + kState)) : "none") + "\n";
    }
    return out;
}

}  // namespace modem_smd
