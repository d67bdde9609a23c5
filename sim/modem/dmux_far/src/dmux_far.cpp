// The modem's side of the BAM multiplexer.
#include "dmux_far.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

using namespace sim_dmux;

namespace modem_dmux {

// Plays the modem's end of the multiplexer on one thread that sleeps until wake() and then runs
// pass(). A pass sends waiting downlink frames, takes the uplink ring through handle() and
// route(), offers channels, then rings the image and gives packets to the sink. Shared state sits
// under mu_; pass_mu_ is taken before it and also covers the sink calls. Senders on other threads
// go through push_locked(), which queues in waiting_ what the ring has no room for. Power
// acknowledgements run apart from this thread, from on_apps_smsm().
const char *state_name(State s) {
    switch (s) {
    case State::kClosed: return "closed";
    case State::kOpening: return "opening";
    case State::kOpen: return "open";
    case State::kClosing: return "closing";
    }
    return "?";
}

namespace {

// Bounds waiting_ when the image stops taking downlink frames; beyond it push_locked() drops the
// new frame and counts it.
constexpr size_t kMaxWaiting = 4096;

// Fields are little-endian, so the magic 0x33FC goes out as FC 33. len counts the bytes after
// these 8, which is what handle() checks on the way in.
void header(uint8_t *h, uint8_t opts, uint8_t cmd, uint8_t ch, uint16_t len) {
    h[0] = uint8_t(kMagic & 0xFF);
    h[1] = uint8_t(kMagic >> 8);
    h[2] = opts;
    h[3] = cmd;
    h[4] = 0;
    h[5] = ch;
    h[6] = uint8_t(len & 0xFF);
    h[7] = uint8_t(len >> 8);
}

}  // namespace

DmuxFar::DmuxFar(modem_mproc::ModemMproc &mproc, uint8_t *window, Hooks hooks)
    : mproc_(mproc), w_(window), hooks_(std::move(hooks)) {
    // Only marks the channels; the OPENs go out from pass() once the image's receive buffers are
    // in.
    ch_[0].wanted = true;
    ch_[8].wanted = true;
}

DmuxFar::~DmuxFar() { stop(); }

void DmuxFar::start() {
    // The first argument is the bits to clear, the second the bits to set.
    mproc_.smsm_modify(0, kPowerControl);
    {
        std::lock_guard<std::mutex> g(wake_mu_);
        // A second start() must not assign over a running thread, which would end the process.
        if (!stop_) return;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    // A first pass: whatever the image wrote while no one read.
    wake();
}

void DmuxFar::stop() {
    {
        // stop_ changes under wake_mu_ so that the thread cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> g(wake_mu_);
        stop_ = true;
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Wakes the caller held the clock for and no pass took.
    uint32_t held;
    {
        std::lock_guard<std::mutex> g(wake_mu_);
        held = held_wakes_;
        held_wakes_ = 0;
    }
    // After the join no pass can give these back as well, so each hold is released once.
    for (; held > 0; --held)
        if (hooks_.release) hooks_.release();
}

void DmuxFar::wake(bool held) {
    {
        std::lock_guard<std::mutex> g(wake_mu_);
        // Wakes that arrive before the thread gets up share one pass. Held ones are counted apart
        // because each owes its own release.
        ++wakes_;
        if (held) ++held_wakes_;
    }
    wake_cv_.notify_all();
}

void DmuxFar::run() {
    pthread_setname_np(pthread_self(), "dmux_far");
    for (;;) {
        uint32_t held;
        {
            std::unique_lock<std::mutex> g(wake_mu_);
            wake_cv_.wait(g, [&] { return stop_ || wakes_ != 0; });
            // Stopping wins over pending wakes; held_wakes_ is left as it stands for stop() to
            // give back.
            if (stop_) return;
            wakes_ = 0;
            held = held_wakes_;
            held_wakes_ = 0;
        }
        // Taken before the callers' holds are given back below, so the clock stays held from their
        // wake to the end of the pass.
        if (hooks_.hold) hooks_.hold();
        for (bool again = true; again;) {
            pass();
            // Asleep from here: the image rings for its next uplink frame.
            // One it wrote before it could see that is taken now.
            std::lock_guard<std::mutex> g(mu_);
            raise_flag(&w_.ctrl[kCtrlUpIdle]);
            // A paused ring must not count as work: pass() takes nothing from it and the loop
            // would spin. pause_reading(false) wakes the thread again.
            again = !paused_ && w_.up.used() != 0;
        }
        // One release for this thread's own hold, then one for each held wake: three held wakes
        // make four releases.
        if (hooks_.release) {
            hooks_.release();
            for (; held > 0; --held) hooks_.release();
        }
    }
}

bool DmuxFar::push_locked(const uint8_t *a, uint32_t na, const uint8_t *b, uint32_t nb) {
    // A new frame may enter the ring directly only when none waits, or it would overtake older
    // ones. True means sent or queued; a queued frame goes out in a later pass().
    if (waiting_.empty() && w_.down.push(a, na, b, nb)) return true;
    if (waiting_.size() >= kMaxWaiting) {
        ++dropped_;
        return false;
    }
    std::vector<uint8_t> f(a, a + na);
    if (nb) f.insert(f.end(), b, b + nb);
    waiting_.push_back(std::move(f));
    wait_for_room_locked();
    return true;
}

// Frames wait: the image's link rings once it has taken one off the
// downlink ring. Room it made before it could see that is found here.
void DmuxFar::wait_for_room_locked() {
    raise_flag(&w_.ctrl[kCtrlDownWaiting]);
    // Needs a frame in waiting_, which both callers ensure. The wake leads to another pass, which
    // does the push.
    if (w_.down.fits(uint32_t(waiting_.front().size()))) wake();
}

bool DmuxFar::push_cmd_locked(uint8_t ch, uint8_t cmd, uint8_t opts) {
    uint8_t h[8];
    header(h, opts, cmd, ch, 0);
    if (!push_locked(h, 8)) return false;
    // When the command went straight into the ring, this is the head just behind it; once the
    // image's tail gets there, the command has been taken.
    ch_[ch].mark = w_.down.head() + 12 * uint32_t(waiting_.size());
    return true;
}

// The modem's side of a channel is open once the image has taken its OPEN
// off the ring, closed once it has taken the CLOSE.
void DmuxFar::refresh_locked() {
    const uint32_t tail = w_.down.tail();
    for (Channel &c : ch_) {
        // While frames wait, a command may not be in the ring yet, so no state moves.
        if (!waiting_.empty()) break;
        // The signed difference survives the wrap of the 32-bit indices: tail 0xFFFFFFFC against
        // mark 8 gives -12, not taken yet, although the tail is the larger number.
        if (int32_t(tail - c.mark) < 0) continue;
        if (c.modem == State::kOpening) c.modem = State::kOpen;
        if (c.modem == State::kClosing) c.modem = State::kClosed;
    }
}

// pass_mu_ makes this wait for a pass under way, sink calls included. For the same reason a sink
// must not call it: the mutex is not recursive.
void DmuxFar::drain() { pass(); }

void DmuxFar::pass() {
    std::lock_guard<std::mutex> serial(pass_mu_);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    bool rang = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint32_t generation = load(&w_.ctrl[kCtrlGeneration]);
        if (generation != generation_) {
            // The image started again: its channels are all closed. A modem
            // side that started again finds what its predecessor offered to
            // this same image: those channels stay offered (the image takes
            // a second OPEN for an open channel as fatal).
            const bool same_image = generation_ == 0 && load(&w_.ctrl[kCtrlOfferedGeneration]) == generation;
            // Bit i stands for channel i: 0x101 makes channels 0 and 8 start as open here, so the
            // offer loop below passes them by.
            const uint32_t offered = same_image ? load(&w_.ctrl[kCtrlOffered]) : 0;
            generation_ = generation;
            // Frames queued for the image's earlier run mean nothing to the new one; they go
            // without being counted as dropped.
            waiting_.clear();
            for (uint32_t i = 0; i < kChannels; ++i) {
                Channel &c = ch_[i];
                c.modem = (offered & (1u << i)) ? State::kOpen : State::kClosed;
                c.apps = State::kClosed;
                // A mark from the earlier run could lie ahead of the tail and hold up
                // refresh_locked().
                c.mark = w_.down.tail();
                c.apps_size = 0;
            }
            store(&w_.ctrl[kCtrlOffered], offered);
            // Written after the bits it vouches for, since a later modem side trusts them only
            // when the generation matches.
            store(&w_.ctrl[kCtrlOfferedGeneration], generation);
        }
        while (!waiting_.empty()) {
            const std::vector<uint8_t> &f = waiting_.front();
            if (!w_.down.push(f.data(), uint32_t(f.size()))) {
                wait_for_room_locked();
                break;
            }
            // f refers to this element, so it can go only after the push has copied it.
            waiting_.erase(waiting_.begin());
            rang = true;
        }
        std::vector<uint8_t> frame;
        bool took = false;
        uint32_t len = 0;
        while (!paused_ && w_.up.next(&len)) {
            if (!w_.up.pop(&frame)) {
                ++bad_;
                continue;
            }
            took = true;
            const uint32_t before = w_.down.head();
            handle(frame);
            if (w_.down.head() != before) rang = true;
            // Data after the frame's decoding, outside the lock below.
            if (frame.size() >= 12 && frame[0] == (kMagic & 0xFF) && frame[1] == (kMagic >> 8) &&
                frame[3] == kCmdData && frame[5] < kChannels)
                route(frame[5], frame.data() + 8, uint32_t(frame.size() - 8), &out);
        }
        // Room in the uplink ring for a pipe that waits for it.
        if (took && take_flag(&w_.ctrl[kCtrlUpStalled])) rang = true;
        // This comes after the uplink frames, so a channel whose CLOSE was just handled can be
        // offered again in the same pass. A channel still closing waits until refresh_locked() has
        // seen its CLOSE taken.
        if (load(&w_.ctrl[kCtrlRxReady]) != 0) {
            for (uint8_t c = 0; c < kChannels; ++c) {
                Channel &ch = ch_[c];
                if (!ch.wanted || ch.closed_by_modem || ch.modem != State::kClosed) continue;
                // By the rule in handle(), 0x42 states a receive size of 4096: bit 0x2 says a size
                // is given, and the top two bits are 1, so 2048 << 1.
                if (push_cmd_locked(c, open_cmd_, open_size_ ? 0x42 : 0)) {
                    ch.modem = State::kOpening;
                    // Kept in the shared window so that a modem side that starts again does not
                    // send a second OPEN.
                    store(&w_.ctrl[kCtrlOffered], load(&w_.ctrl[kCtrlOffered]) | (1u << c));
                    rang = true;
                }
            }
        }
        refresh_locked();
    }
    // One ring covers the whole pass, and it comes after mu_ is free so that the hook may call
    // methods that lock it.
    if (rang && hooks_.ring_image) hooks_.ring_image();
    // The sink is copied and then called without mu_, so it can answer with send_packet(). Without
    // a sink the packets are discarded, though route() has already counted them.
    Sink sink;
    {
        std::lock_guard<std::mutex> g(mu_);
        sink = sink_;
    }
    for (auto &p : out)
        if (sink) sink(p.first, p.second.data(), uint32_t(p.second.size()));
}

void DmuxFar::handle(const std::vector<uint8_t> &f) {
    // The size is tested first because the other tests index into the frame. Called with mu_ held.
    const bool ok = f.size() >= 8 && (f[0] | f[1] << 8) == kMagic && f[5] < kChannels;
    if (!ok) {
        ++bad_;
        return;
    }
    Frame fr;
    fr.cmd_opts = f[2];
    fr.cmd = f[3];
    fr.ch = f[5];
    fr.len = uint16_t(f[6] | f[7] << 8);
    Channel &c = ch_[fr.ch];
    switch (fr.cmd) {
    case kCmdData:
        // The length field must match exactly: a 56-byte frame has to say 48. DATA without a
        // payload is bad too.
        if (fr.len != f.size() - 8 || fr.len == 0) {
            ++bad_;
            return;
        }
        break;
    case kCmdOpen:
    case kCmdOpenKeepPower:
        if (f.size() != 8 || fr.len != 0) {
            ++bad_;
            return;
        }
        c.apps = State::kOpen;
        // The top two bits pick 2048, 4096, 8192 or 16384. Without bit 0x2 the size is 0, and
        // send_packet() then refuses every packet for the channel.
        c.apps_size = (fr.cmd_opts & 0x2) ? uint16_t(2048u << (fr.cmd_opts >> 6)) : 0;
        break;
    case kCmdClose:
        if (f.size() != 8 || fr.len != 0) {
            ++bad_;
            return;
        }
        c.apps = State::kClosed;
        c.apps_size = 0;
        // The image forgets the channel once its CLOSE is out: the modem's
        // side goes with it, and a channel it serves is offered again.
        c.modem = State::kClosed;
        // Were the bit left set, a modem side that starts again would take the channel as open and
        // not offer it.
        store(&w_.ctrl[kCtrlOffered], load(&w_.ctrl[kCtrlOffered]) & ~(1u << fr.ch));
        break;
    default: ++bad_; return;
    }
    // Only frames that passed the checks above are recorded.
    if (!record_) return;
    fr.payload.assign(f.begin() + 8, f.end());
    frames_.push_back(std::move(fr));
}

void DmuxFar::route(uint8_t ch, const uint8_t *payload, uint32_t size,
                    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> *out) {
    if ((ch != 0 && ch != 8) || size < 4) {
        ++dropped_;
        return;
    }
    const uint8_t pad = payload[0] & 0x3F;
    const uint8_t mux = payload[1];
    // Big-endian, unlike the frame header, and it includes the padding.
    const uint32_t len = uint32_t(payload[2]) << 8 | payload[3];
    // The last test keeps len - pad from wrapping below zero. Bytes beyond len are allowed and
    // ignored.
    if (mux < 1 || mux > kContexts || len > size - 4 || pad > len) {
        ++dropped_;
        return;
    }
    ++routed_[mux - 1];
    channel_of_[mux - 1] = ch;
    // With 48 payload bytes, pad 3, mux id 2 and length 44, context 1 gets 41 bytes. They are
    // copied because the frame buffer is reused for the next frame.
    out->emplace_back(mux - 1, std::vector<uint8_t>(payload + 4, payload + 4 + (len - pad)));
}

uint8_t DmuxFar::channel_of(uint32_t context) {
    std::lock_guard<std::mutex> g(mu_);
    return context < kContexts ? channel_of_[context] : 0;
}

void DmuxFar::set_sink(Sink sink) {
    std::lock_guard<std::mutex> g(mu_);
    sink_ = std::move(sink);
}

void DmuxFar::ring() {
    if (hooks_.ring_image) hooks_.ring_image();
}

bool DmuxFar::send_packet(uint32_t context, const uint8_t *packet, uint32_t len, uint8_t channel, bool ring_now) {
    if (context >= kContexts || channel >= kChannels) return false;
    // The outer remainder turns 4 into 0 for lengths that are already multiples. A 41-byte packet
    // gets pad 3, a mux length of 44, a body of 48 and a frame of 56 bytes.
    const uint32_t pad = (4 - len % 4) % 4;
    const uint32_t body = 4 + len + pad;
    // The zero fill supplies the padding bytes.
    std::vector<uint8_t> f(8 + body, 0);
    header(f.data(), 0, kCmdData, channel, uint16_t(body));
    f[8] = uint8_t(pad);
    f[9] = uint8_t(context + 1);
    f[10] = uint8_t((len + pad) >> 8);
    f[11] = uint8_t(len + pad);
    memcpy(f.data() + 12, packet, len);
    {
        std::lock_guard<std::mutex> g(mu_);
        const Channel &c = ch_[channel];
        // The whole frame, header included, must fit the size the image stated in its OPEN. That
        // is at most 16384, so the lengths of a frame that passes fit their 16-bit fields.
        if (c.apps != State::kOpen || f.size() > c.apps_size || !push_locked(f.data(), uint32_t(f.size()))) {
            ++dropped_;
            return false;
        }
    }
    if (ring_now) ring();
    return true;
}

bool DmuxFar::send_data(uint8_t ch, const std::vector<uint8_t> &payload, int32_t len_field) {
    std::vector<uint8_t> f(8);
    // A negative len_field means the true size; any other value goes out as given, so a test can
    // state a length that does not match.
    header(f.data(), 0, kCmdData, ch, uint16_t(len_field < 0 ? payload.size() : uint32_t(len_field)));
    f.insert(f.end(), payload.begin(), payload.end());
    return send_raw(f);
}

bool DmuxFar::send_raw(const std::vector<uint8_t> &frame) {
    {
        // Neither the content nor the channel's state is checked here; false means the waiting
        // queue is full.
        std::lock_guard<std::mutex> g(mu_);
        if (!push_locked(frame.data(), uint32_t(frame.size()))) return false;
    }
    if (hooks_.ring_image) hooks_.ring_image();
    return true;
}

// ---- power ----------------------------------------------------------------

void DmuxFar::toggle_ack() {
    // An acknowledgement is a change of the bit, not a value, so two in a row bring it back to
    // where it was. Call without mu_, which is taken below.
    const bool set = (mproc_.smsm_entry(1) & kPowerAck) == 0;
    mproc_.smsm_modify(set ? 0 : kPowerAck, set ? kPowerAck : 0);
    std::lock_guard<std::mutex> g(mu_);
    ++acks_;
}

void DmuxFar::on_apps_smsm(uint32_t old_state, uint32_t new_state) {
    // Other bits of the entry may change freely: 0x2 to 0x12 differs only in 0x10 and gets no
    // acknowledgement.
    if (((old_state ^ new_state) & kPowerControl) == 0) return;
    uint32_t delay;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (hold_ack_) {
            // Changes are counted, not just noted, because the image is owed one toggle for each.
            ++held_acks_;
            return;
        }
        delay = ack_delay_ms_;
    }
    if (delay == 0) {
        toggle_ack();
        return;
    }
    // The wait gets its own thread so that whoever delivered the change is not held up.
    std::thread([this, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        toggle_ack();
    }).detach();
}

void DmuxFar::hold_ack(bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    // Passing false sends nothing: acknowledgements already held stay counted until release_ack().
    hold_ack_ = hold;
}

void DmuxFar::release_ack() {
    uint32_t n;
    {
        std::lock_guard<std::mutex> g(mu_);
        n = held_acks_;
        held_acks_ = 0;
        hold_ack_ = false;
    }
    // Runs without mu_ because toggle_ack() locks it. Three held changes give three toggles and
    // leave the bit flipped.
    for (; n > 0; --n) toggle_ack();
}

void DmuxFar::set_ack_delay_ms(uint32_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    ack_delay_ms_ = ms;
}

void DmuxFar::set_power(bool on) { mproc_.smsm_modify(on ? 0 : kPowerControl, on ? kPowerControl : 0); }

void DmuxFar::set_open_cmd(uint8_t cmd) {
    std::lock_guard<std::mutex> g(mu_);
    // Any value other than 4 falls back to the plain OPEN.
    open_cmd_ = cmd == kCmdOpenKeepPower ? kCmdOpenKeepPower : kCmdOpen;
}

void DmuxFar::set_open_size(bool states_size) {
    std::lock_guard<std::mutex> g(mu_);
    open_size_ = states_size;
}

bool DmuxFar::open_channel(uint8_t ch) {
    if (ch >= kChannels) return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        Channel &c = ch_[ch];
        // Only the wish is recorded; a pass sends the OPEN if the modem's side is closed. True
        // therefore does not mean that the channel is open yet.
        c.wanted = true;
        c.closed_by_modem = false;
    }
    wake();
    return true;
}

void DmuxFar::pause_reading(bool paused) {
    {
        std::lock_guard<std::mutex> g(mu_);
        paused_ = paused;
    }
    // Frames that piled up during the pause may bring no further ring, so the thread is sent to
    // look.
    if (!paused) wake();
}

bool DmuxFar::close_channel(uint8_t ch) {
    if (ch >= kChannels) return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        Channel &c = ch_[ch];
        // Set even when the call then returns false, so pass() stops offering the channel until
        // open_channel() clears it.
        c.closed_by_modem = true;
        if (c.modem != State::kOpen && c.modem != State::kOpening) return false;
        if (!push_cmd_locked(ch, kCmdClose, 0)) return false;
        c.modem = State::kClosing;
        // The image is losing this channel, so a modem side that starts again must not count it as
        // open.
        store(&w_.ctrl[kCtrlOffered], load(&w_.ctrl[kCtrlOffered]) & ~(1u << ch));
    }
    if (hooks_.ring_image) hooks_.ring_image();
    return true;
}

// ---- what happened ----------------------------------------------------------

std::vector<Frame> DmuxFar::frames() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Frame> v;
    v.swap(frames_);
    return v;
}
void DmuxFar::record_frames(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    record_ = on;
}
State DmuxFar::modem_state(uint8_t ch) {
    std::lock_guard<std::mutex> g(mu_);
    // Nothing reports here that the image took a command off the ring, so the state is brought up
    // to date when asked for.
    refresh_locked();
    return ch < kChannels ? ch_[ch].modem : State::kClosed;
}
State DmuxFar::apps_state(uint8_t ch) {
    std::lock_guard<std::mutex> g(mu_);
    return ch < kChannels ? ch_[ch].apps : State::kClosed;
}
uint16_t DmuxFar::apps_size(uint8_t ch) {
    std::lock_guard<std::mutex> g(mu_);
    return ch < kChannels ? ch_[ch].apps_size : 0;
}
uint32_t DmuxFar::bad_frames() {
    std::lock_guard<std::mutex> g(mu_);
    return bad_;
}
uint32_t DmuxFar::routed(uint32_t context) {
    std::lock_guard<std::mutex> g(mu_);
    return context < kContexts ? routed_[context] : 0;
}
uint32_t DmuxFar::dropped() {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}
uint32_t DmuxFar::acks_sent() {
    std::lock_guard<std::mutex> g(mu_);
    return acks_;
}

std::string DmuxFar::describe_power() {
    const uint32_t apps = mproc_.smsm_entry(0), modem = mproc_.smsm_entry(1);
    char line[96];
    snprintf(line, sizeof line, "power apps %u ack %u modem %u\n", (apps & kPowerControl) ? 1u : 0u,
             (modem & kPowerAck) ? 1u : 0u, (modem & kPowerControl) ? 1u : 0u);
    return line;
}

std::string DmuxFar::describe_channels() {
    std::lock_guard<std::mutex> g(mu_);
    refresh_locked();
    std::string out;
    for (uint32_t c = 0; c < kChannels; ++c) {
        // Skips channels that are closed on both sides and not offered.
        if (ch_[c].modem == State::kClosed && ch_[c].apps == State::kClosed && !ch_[c].wanted) continue;
        char line[96];
        snprintf(line, sizeof line, "channel %u modem %s apps %s\n", c, state_name(ch_[c].modem),
                 state_name(ch_[c].apps));
        out += line;
    }
    return out;
}

}  // namespace modem_dmux
