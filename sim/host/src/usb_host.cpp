// The simulated USB host: transactions on the controller model's bus side,
// the transfer rules of a host controller, enumeration, suspend and resume,
// and the capture of every transfer.
#include "sim_usb_host.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "sim_kernel.h"

namespace sim_usb_host {

namespace {

using sim_usb::Handshake;
using sim_usb::Speed;

// Plays the USB host against a controller model: it sends tokens through port_, retries the NAKed
// ones, and builds control, bulk and interrupt transfers and the enumeration from them. A transfer
// is recorded at submission, runs its tokens with a settle after them, and is recorded again with
// its final status. The port reports pull-up, wake-up and armed endpoints through the listener
// methods, whose state mu_ guards. Address, speed and endpoint table are used without that lock,
// so transfers and bus control belong on one thread. Enumeration has to come first for transfers
// to use the device's own address and packet sizes.
constexpr uint64_t kUs = Host::kCountsPerUs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kResumeSignallingUs = 20000;   // the host drives resume this long
constexpr uint64_t kResetRecoveryUs = 10000;
constexpr uint64_t kAttachDebounceUs = 100000;     // a connection is stable this long before its reset
constexpr uint64_t kSetAddressRecoveryUs = 2000;
constexpr uint32_t kFastRetries = 64;               // then one retry a millisecond

constexpr uint8_t kGetDescriptor = 6, kSetAddress = 5, kSetConfiguration = 9;
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescEndpoint = 5;

// Callers deal with Ack and Nak before they come here; whatever is left and is not a stall counts
// as a device that is gone.
Status failure(Handshake hs) { return hs == Handshake::Stall ? Status::Stall : Status::NoDevice; }

// A time-out is recorded as a cancelled transfer, since it is the host that gives up on it.
int32_t usbmon_status(Status s) {
    switch (s) {
    case Status::Ok: return 0;
    case Status::Stall: return kUsbmonStall;
    case Status::Timeout: return kUsbmonCancelled;
    case Status::NoDevice: return kUsbmonNoDevice;
    }
    return kUsbmonNoDevice;
}

// A string descriptor holds its length, its type and then UTF-16 units, low byte first; only the
// low bytes are kept. The bytes 6, 3, 'A', 0, 'B', 0 give "AB". The loop ends at the shorter of
// the stated length and the data received, and an empty vector gives an empty string.
std::string ascii_of(const std::vector<uint8_t> &d) {
    std::string s;
    for (size_t i = 2; i + 1 < d.size() && i < d[0]; i += 2) s.push_back(char(d[i]));
    return s;
}

}  // namespace

Clock kernel_clock() {
    return Clock{[] { return sim_clock_now(); }, [](uint64_t counts) { sim_clock_consume(counts); },
                 [] { sim_kernel_preempt_point(); }};
}

// The pull-up is read at the start, so that a device already attached does not count as a new
// connection when it is reported on again.
Host::Host(sim_usb::Port &port, Clock clock) : port_(port), clock_(std::move(clock)) {
    pullup_ = port_.pullup();
    port_.set_listener(this);
}

// The port must stop calling this object before its members go away.
Host::~Host() { port_.set_listener(nullptr); }

bool Host::capture_to(const std::string &path) { return capture_.open(path); }

void Host::capture_close() { capture_.close(); }

// A NAKed token is tried again a microframe later (after a run of them, a
// millisecond later); false once the transfer has waited its time-out.
bool Host::nak_wait(NakWait &n, uint64_t timeout_us) {
    // The limit applies to the time spent waiting, summed over the transfer. At high speed the
    // first 64 retries in a row come 125 us apart, 8 ms together, and from the 65th on they are 1
    // ms apart. A timeout of 0 allows one token and no retry.
    if (n.waited >= timeout_us * kUs) return false;
    n.waited += wait_armed(++n.retries > kFastRetries ? kMs : microframe(), n.seen);
    // A suspended device may have asked for a wake-up while it NAKs or before it can answer at
    // all. The time the resume takes is not added to n.waited.
    answer_remote_wakeup();
    return true;
}

uint64_t Host::armed() const {
    std::lock_guard<std::mutex> g(mu_);
    return armed_;
}

// Waits up to counts and returns the time to charge against the time-out. On a sleeping clock it
// returns early when an endpoint was armed since seen was taken, and it updates seen for the next
// call.
uint64_t Host::wait_armed(uint64_t counts, uint64_t &seen) {
    if (!clock_.sleeps) {
        clock_.wait(counts);
        seen = armed();
        return counts;
    }
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(mu_);
    // The predicate compares with the caller's older value, so an endpoint armed between the token
    // and this wait ends it at once instead of being missed. The division rounds down, hence the
    // extra microsecond: 125 us of counts sleep for up to 126.
    const bool woken = armed_cv_.wait_for(g, std::chrono::microseconds(counts / kUs + 1), [&] { return armed_ != seen; });
    seen = armed_;
    if (!woken) return counts;
    // Woken early: the time that passed, and at least a count, so that a
    // device that keeps arming other endpoints still meets the time-out.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return std::max<uint64_t>(uint64_t(us.count()) * kUs, 1);
}

// Lets the simulated side act on what the port was just told, before the host looks at the result
// or sends more. A clock without the function skips this.
void Host::settle() {
    if (clock_.settle) clock_.settle();
}

// Below high speed the retry step is a whole frame of 1 ms.
uint64_t Host::microframe() const { return speed_ == Speed::High ? 125 * kUs : 1000 * kUs; }

void Host::stamp(const std::string &what) {
    std::lock_guard<std::mutex> g(mu_);
    stamps_.push_back({what, clock_.now()});
}

std::vector<Host::Stamp> Host::stamps() const {
    std::lock_guard<std::mutex> g(mu_);
    return stamps_;
}

// Searches from the newest stamp back; 0 means that there is none of that name.
uint64_t Host::last_stamp(const std::string &what) const {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = stamps_.rbegin(); it != stamps_.rend(); ++it)
        if (it->what == what) return it->at;
    return 0;
}

// The callback is copied under the lock and called after it is released, so that it may call
// methods that take mu_ themselves, such as pullup().
void Host::pullup_changed(bool on) {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Only a change from off to on is a connection; a repeated report of on leaves the count
        // alone.
        if (on && !pullup_) ++connections_;
        pullup_ = on;
        fn = in_ready_;
    }
    if (fn) fn();   // a host thread that sleeps on a quiet bus looks again
}

uint32_t Host::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

// This only notes the request and wakes the host. The answer takes 20 ms of waiting and a resume,
// which answer_remote_wakeup does on the thread that drives the bus.
void Host::remote_wakeup() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(mu_);
        wakeup_pending_ = true;
        stamps_.push_back({"remote_wakeup", clock_.now()});
        fn = in_ready_;
    }
    if (fn) fn();
}

void Host::set_in_ready(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    in_ready_ = std::move(fn);
}

void Host::in_ready() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(mu_);
        fn = in_ready_;
        // Changed under the lock, so that a thread in wait_armed either sees the new count in its
        // predicate or is already asleep when the notification comes.
        ++armed_;
    }
    armed_cv_.notify_all();
    if (fn) fn();
}

// Both directions share one counter. A waiter can therefore be woken by an endpoint that is not
// its own; it just sends its token again.
void Host::out_ready() { in_ready(); }

bool Host::pullup() const {
    std::lock_guard<std::mutex> g(mu_);
    return pullup_;
}

void Host::plug() {
    stamp("plug");
    port_.set_cable(true);
    settle();
}

void Host::unplug() {
    stamp("unplug");
    port_.set_cable(false);
    settle();
    address_ = 0;
    std::lock_guard<std::mutex> g(mu_);
    suspended_ = false;
}

// The pull-up is tested before the time, so a timeout of 0 still succeeds when the device is
// already attached.
bool Host::wait_pullup(uint64_t timeout_us) {
    for (uint64_t waited = 0; !pullup(); waited += 1000) {
        if (waited >= timeout_us) return false;
        clock_.wait(kMs);
    }
    return true;
}

// Succeeds after 100 ms without a new connection. The count is compared and not only the level,
// because a pull-up that drops and returns between two looks would seem unchanged. A device that
// reconnects 40 ms in starts over and needs about 140 ms, and a timeout of 50 ms can never
// succeed.
bool Host::debounce_attach(uint64_t timeout_us) {
    uint32_t connection = connections();
    uint64_t stable = 0;
    for (uint64_t waited = 0; stable < kAttachDebounceUs; waited += 1000) {
        if (waited >= timeout_us) return false;
        clock_.wait(kMs);
        if (!pullup()) return false;   // gone: a detach, not a connection
        const uint32_t now = connections();
        stable = now == connection ? stable + 1000 : 0;
        connection = now;
    }
    return true;
}

void Host::reset(Speed speed) {
    stamp("reset");
    {
        std::lock_guard<std::mutex> g(mu_);
        suspended_ = false;   // a reset ends a suspend
    }
    port_.bus_reset(speed);
    settle();
    // The speed is read back from the port, since the one asked for need not be the one in effect;
    // packet sizes and retry steps depend on it.
    speed_ = port_.speed();
    address_ = 0;
    // A provisional size for endpoint 0, until enumerate reads the device's own from its
    // descriptor.
    mps0_ = 64;
    clock_.wait(kResetRecoveryUs * kUs);
}

void Host::suspend() {
    stamp("suspend");
    {
        std::lock_guard<std::mutex> g(mu_);
        suspended_ = true;
    }
    port_.suspend();
    settle();
}

void Host::resume() {
    port_.resume();
    settle();
    {
        std::lock_guard<std::mutex> g(mu_);
        suspended_ = false;
        wakeup_pending_ = false;   // the bus runs: a wake-up asked for meanwhile is answered
    }
    stamp("resume");
}

bool Host::suspended() const {
    std::lock_guard<std::mutex> g(mu_);
    return suspended_;
}

// The request is tested and cleared under one lock, so that it is answered once, and the lock is
// released before the long wait. With answering turned off the request stays pending.
bool Host::answer_remote_wakeup() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!wakeup_pending_ || !answer_wakeups_) return false;
        wakeup_pending_ = false;
    }
    clock_.wait(kResumeSignallingUs * kUs);
    resume();
    return true;
}

// Idles in steps of at most 1 ms, so that a wake-up request is answered soon after it comes and
// not at the end. The call after the loop catches one that arrived during the last step.
void Host::idle_us(uint64_t us) {
    const uint64_t end = clock_.now() + us * kUs;
    while (clock_.now() < end) {
        answer_remote_wakeup();
        const uint64_t left = end - clock_.now();
        clock_.wait(std::min<uint64_t>(left, kMs));
    }
    answer_remote_wakeup();
}

// The key includes the direction bit, so 0x81 and 0x01 are different endpoints. One that the
// configuration did not name gets the largest bulk packet of the speed.
uint16_t Host::mps_of(uint8_t ep) const {
    auto it = endpoints_.find(ep);
    if (it != endpoints_.end()) return it->second.mps;
    return speed_ == Speed::High ? 512 : 64;
}

// ---- transfers ------------------------------------------------------------------

void Host::submit_in(PendingIn &p, uint8_t ep, uint8_t type, uint32_t length) {
    // The request keeps the device address of this moment, and its later tokens go there even if
    // address_ changes meanwhile. The interval is filled in for interrupt endpoints only.
    p.urb = {capture_.next_id(), type, uint8_t(ep | 0x80u), address_, nullptr,
             type == USBMON_INTERRUPT && endpoints_.count(ep | 0x80u) ? endpoints_.at(ep | 0x80u).interval : 0};
    p.ep = ep;
    p.length = length;
    p.t = Transfer{};
    p.active = true;
    capture_.submit(p.urb, clock_.now(), length, {});
}

// Every request ends here, whatever its outcome, so that its submit record gets a completion. Data
// received before a failure is kept.
void Host::finish_in(PendingIn &p, Status status) {
    p.t.status = status;
    if (!p.t.packets.empty()) ++transfers_;
    // The last packet may carry more than was asked for: with a length of 200 and four packets of
    // 64 bytes, 256 arrive and 200 are kept.
    if (p.t.data.size() > p.length) p.t.data.resize(p.length);
    capture_.complete(p.urb, clock_.now(), usbmon_status(status), uint32_t(p.t.data.size()), p.t.data);
    p.active = false;
}

// One token; true when it ended the request (finish_in done).
bool Host::in_token(PendingIn &p, bool *nak) {
    const uint16_t mps = mps_of(uint8_t(p.ep | 0x80u));
    std::vector<uint8_t> buf(mps);
    const sim_usb::InResult r = port_.in(p.urb.devnum, uint8_t(p.ep & 0x0Fu), buf.data(), mps);
    settle();
    *nak = r.hs == Handshake::Nak;
    if (r.hs == Handshake::Ack) {
        p.t.data.insert(p.t.data.end(), buf.begin(), buf.begin() + r.length);
        p.t.packets.push_back(r.length);
        // A short packet ends the transfer, and so does reaching the length. For 128 bytes in
        // packets of 64 the second packet ends it, without a token for an empty one.
        if (r.length < mps || p.t.data.size() >= p.length) {
            finish_in(p, Status::Ok);
            return true;
        }
        return false;
    }
    // The request stays active after a NAK; the caller decides when to try again.
    if (r.hs == Handshake::Nak) return false;
    finish_in(p, failure(r.hs));
    return true;
}

// Sends tokens until the request ends or the given number of NAKs came in a row; a data packet
// starts that count again. A false return for an active request leaves it open, to be continued by
// another call or ended with cancel_in.
bool Host::poll_in(PendingIn &p, uint32_t naks) {
    if (!p.active) return false;
    // Taken before the first token, so that an endpoint armed right after its NAK still cuts the
    // wait short.
    uint64_t seen = armed();
    for (uint32_t in_a_row = 0; in_a_row < naks;) {
        bool nak = false;
        if (in_token(p, &nak)) return true;
        in_a_row = nak ? in_a_row + 1 : 0;
        if (nak && in_a_row < naks) wait_armed(microframe(), seen);
    }
    return false;
}

void Host::cancel_in(PendingIn &p) {
    if (p.active) finish_in(p, pullup() ? Status::Timeout : Status::NoDevice);
}

Transfer Host::in_transfer(uint8_t ep, uint8_t type, uint32_t length, uint64_t timeout_us) {
    PendingIn p;
    submit_in(p, ep, type, length);
    NakWait nak(*this);
    for (;;) {
        bool naked = false;
        if (in_token(p, &naked)) break;
        if (!naked) {
            // Data brings back the fast retries, but the time already waited stays counted: the
            // time-out covers the NAKs of the whole transfer.
            nak.retries = 0;
            continue;
        }
        if (!nak_wait(nak, timeout_us)) {
            finish_in(p, Status::Timeout);
            break;
        }
    }
    return p.t;
}

Transfer Host::out_transfer(uint8_t ep, uint8_t type, std::span<const uint8_t> data, bool zero_packet,
                            uint64_t timeout_us, uint32_t unplug_after) {
    // Kept in a local because unplug sets address_ to 0, while the transfer still belongs to the
    // old address.
    const uint8_t address = address_;
    const Capture::Urb urb = {capture_.next_id(), type, uint8_t(ep & 0x0Fu), address, nullptr, 0};
    capture_.submit(urb, clock_.now(), uint32_t(data.size()), data);
    Transfer t;
    const uint16_t mps = mps_of(uint8_t(ep & 0x0Fu));
    size_t sent = 0;
    // An empty transfer is one zero-length packet in any case. With zero_packet and packets of 64,
    // 128 bytes go out as 64, 64, 0, while 100 bytes go out as 64, 36, where the short packet
    // already marks the end.
    bool zlp_due = data.empty() || (zero_packet && data.size() % mps == 0);
    NakWait nak(*this);
    t.status = Status::Ok;
    while (sent < data.size() || zlp_due) {
        // Counts acknowledged packets, not tokens; 0 turns the cut off.
        if (unplug_after != 0 && t.packets.size() == unplug_after) {
            unplug();
            t.status = Status::NoDevice;
            break;
        }
        const uint32_t n = uint32_t(std::min<size_t>(mps, data.size() - sent));
        const Handshake hs = port_.out(address, uint8_t(ep & 0x0Fu), data.data() + sent, n);
        settle();
        if (hs == Handshake::Ack) {
            // Moves on only after an ACK, so a NAKed packet is sent again with the same bytes.
            sent += n;
            t.packets.push_back(n);
            nak.retries = 0;
            if (n == 0) zlp_due = false;
            if (sent == data.size() && n != 0 && !(zero_packet && n == mps)) zlp_due = false;
            continue;
        }
        if (hs != Handshake::Nak) {
            t.status = failure(hs);
            break;
        }
        if (!nak_wait(nak, timeout_us)) {
            t.status = Status::Timeout;
            break;
        }
    }
    t.data.assign(data.begin(), data.begin() + sent);
    if (!t.packets.empty()) ++transfers_;
    capture_.complete(urb, clock_.now(), usbmon_status(t.status), uint32_t(sent), {});
    return t;
}

Transfer Host::bulk_in(uint8_t ep, uint32_t length, uint64_t timeout_us) {
    return in_transfer(ep, USBMON_BULK, length, timeout_us);
}

// Gathers data from at most the given number of transfers. The between function runs only after a
// transfer that did not end well, which gives the caller a chance to move the device along. The
// result can be shorter than want when the rounds run out, or longer, as the last transfer is kept
// whole.
std::vector<uint8_t> Host::bulk_in_until(uint8_t ep, size_t want, uint32_t length, uint64_t timeout_us,
                                         int rounds, const std::function<void()> &between) {
    std::vector<uint8_t> got;
    for (int i = 0; i < rounds && got.size() < want; ++i) {
        const Transfer t = bulk_in(ep, length, timeout_us);
        if (t.status == Status::Ok) got.insert(got.end(), t.data.begin(), t.data.end());
        else if (between) between();
    }
    return got;
}

Transfer Host::interrupt_in(uint8_t ep, uint32_t length, uint64_t timeout_us) {
    return in_transfer(ep, USBMON_INTERRUPT, length, timeout_us);
}

Transfer Host::bulk_out(uint8_t ep, std::span<const uint8_t> data, bool zero_packet, uint64_t timeout_us) {
    return out_transfer(ep, USBMON_BULK, data, zero_packet, timeout_us, 0);
}

Transfer Host::bulk_out_unplugged_after(uint8_t ep, std::span<const uint8_t> data, uint32_t packets) {
    return out_transfer(ep, USBMON_BULK, data, false, 1000000, packets);
}

// A token of the status stage, retried while NAKed.
Status Host::finish_status(uint64_t timeout_us, Dir dir) {
    // The status stage has a wait budget of its own and does not inherit what the data stage used
    // up.
    NakWait nak(*this);
    uint8_t dummy[64];
    for (;;) {
        Handshake hs;
        if (dir == Dir::In) {
            const sim_usb::InResult r = port_.in(address_, 0, dummy, sizeof dummy);
            hs = r.hs;
        } else {
            hs = port_.out(address_, 0, nullptr, 0);
        }
        settle();
        if (hs == Handshake::Ack) return Status::Ok;
        if (hs != Handshake::Nak) return failure(hs);
        if (!nak_wait(nak, timeout_us)) return Status::Timeout;
    }
}

// Runs the setup, data and status stages on endpoint 0. A non-zero cut_after ends the data stage
// of a read after that many packets and goes on to the status stage, as a host may do that has
// seen enough.
Transfer Host::control_impl(const Setup &s, std::span<const uint8_t> out, uint64_t timeout_us, uint32_t cut_after) {
    // USB sends 16-bit fields low byte first: a wValue of 0x0100 becomes 0x00, 0x01.
    const uint8_t packet[8] = {s.bmRequestType, s.bRequest, uint8_t(s.wValue), uint8_t(s.wValue >> 8),
                               uint8_t(s.wIndex), uint8_t(s.wIndex >> 8), uint8_t(s.wLength), uint8_t(s.wLength >> 8)};
    const bool in = (s.bmRequestType & 0x80u) != 0;
    const Capture::Urb urb = {capture_.next_id(), USBMON_CONTROL, uint8_t(in ? 0x80u : 0u), address_, packet, 0};
    std::vector<uint8_t> out_data(out.begin(), out.end());
    // The data stage must have the length that the setup packet announces, so shorter data is
    // filled up with zeros and longer data is cut.
    out_data.resize(in ? 0 : s.wLength);
    capture_.submit(urb, clock_.now(), s.wLength, out_data);
    Transfer t;
    const Handshake hs = port_.setup(address_, packet);
    settle();
    if (hs == Handshake::Ack) ++transfers_;
    // A SETUP is not retried: a device may not answer it with NAK or STALL, so anything but an ACK
    // means that nobody is there.
    if (hs != Handshake::Ack) {
        t.status = Status::NoDevice;
        capture_.complete(urb, clock_.now(), usbmon_status(t.status), 0, {});
        return t;
    }
    t.status = Status::Ok;
    NakWait nak(*this);
    uint8_t buf[512];
    // Data stage.
    if (in && s.wLength != 0) {
        for (;;) {
            const sim_usb::InResult r = port_.in(address_, 0, buf, mps0_);
            settle();
            if (r.hs == Handshake::Ack) {
                t.data.insert(t.data.end(), buf, buf + r.length);
                t.packets.push_back(r.length);
                nak.retries = 0;
                // A device may send less than asked: an 18-byte descriptor read with wLength 64
                // ends with its one short packet.
                if (r.length < mps0_ || t.data.size() >= s.wLength) break;
                if (cut_after != 0 && t.packets.size() >= cut_after) break;
                continue;
            }
            if (r.hs != Handshake::Nak) {
                t.status = failure(r.hs);
                break;
            }
            if (!nak_wait(nak, timeout_us)) {
                t.status = Status::Timeout;
                break;
            }
        }
        if (t.data.size() > s.wLength) t.data.resize(s.wLength);
    } else if (!in && s.wLength != 0) {
        size_t sent = 0;
        while (t.status == Status::Ok && sent < out_data.size()) {
            const uint32_t n = uint32_t(std::min<size_t>(mps0_, out_data.size() - sent));
            const Handshake h = port_.out(address_, 0, out_data.data() + sent, n);
            settle();
            if (h == Handshake::Ack) {
                sent += n;
                t.packets.push_back(n);
                nak.retries = 0;
                continue;
            }
            if (h != Handshake::Nak) {
                t.status = failure(h);
                break;
            }
            if (!nak_wait(nak, timeout_us)) {
                t.status = Status::Timeout;
                break;
            }
        }
    }
    // Status stage: the other direction of the data, IN when there was none.
    if (t.status == Status::Ok) t.status = finish_status(timeout_us, in && s.wLength != 0 ? Dir::Out : Dir::In);
    // A read reports the bytes that arrived even if it failed; a write reports wLength only when
    // its status stage succeeded too, and 0 otherwise.
    capture_.complete(urb, clock_.now(), usbmon_status(t.status),
                      uint32_t(in ? t.data.size() : (t.status == Status::Ok ? s.wLength : 0)),
                      in ? std::span<const uint8_t>(t.data) : std::span<const uint8_t>());
    return t;
}

Transfer Host::control(const Setup &s, std::span<const uint8_t> out, uint64_t timeout_us) {
    return control_impl(s, out, timeout_us, 0);
}

// Sends the SETUP and then nothing more, which leaves the device inside an unfinished control
// transfer. An acknowledged SETUP is reported as Timeout and recorded as cancelled.
Transfer Host::control_abandoned(const Setup &s) {
    const uint8_t packet[8] = {s.bmRequestType, s.bRequest, uint8_t(s.wValue), uint8_t(s.wValue >> 8),
                               uint8_t(s.wIndex), uint8_t(s.wIndex >> 8), uint8_t(s.wLength), uint8_t(s.wLength >> 8)};
    const bool in = (s.bmRequestType & 0x80u) != 0;
    const Capture::Urb urb = {capture_.next_id(), USBMON_CONTROL, uint8_t(in ? 0x80u : 0u), address_, packet, 0};
    capture_.submit(urb, clock_.now(), s.wLength, {});
    Transfer t;
    t.status = port_.setup(address_, packet) == Handshake::Ack ? Status::Timeout : Status::NoDevice;
    if (t.status == Status::Timeout) ++transfers_;
    settle();
    clock_.wait(microframe());
    capture_.complete(urb, clock_.now(), usbmon_status(t.status), 0, {});
    return t;
}

Transfer Host::control_read_cut(const Setup &s, uint32_t packets) {
    return control_impl(s, {}, kControlTimeoutUs, packets);
}

// ---- enumeration -------------------------------------------------------------------

Enumeration Host::enumerate(Speed speed) {
    Enumeration e;
    if (!wait_pullup(1000000)) return e;
    reset(speed);
    // Packet sizes from an earlier configuration must not be applied to whatever is attached now.
    endpoints_.clear();
    // Asks for 64 bytes before the packet size of endpoint 0 is known. A device with packets of 8
    // sends 8 bytes, which ends the read as a short packet, and that is enough: the size is in
    // byte 7.
    Transfer t = control({0x80, kGetDescriptor, kDescDevice << 8, 0, 64});
    // Each step's name is set before its result is checked, so that an early return tells where
    // the enumeration stopped.
    e.failed = "device descriptor (64) at address 0";
    if (t.status != Status::Ok || t.data.size() < 8) return e;
    mps0_ = t.data[7] != 0 ? t.data[7] : 64;
    const uint8_t address = next_address_;
    // Addresses run from 1 to 127 and then start again: 126 is followed by 127, and 127 by 1.
    // Address 0 is left for devices without one.
    next_address_ = uint8_t(next_address_ % 127 + 1);
    e.failed = "SET_ADDRESS";
    if (control({0x00, kSetAddress, address, 0, 0}).status != Status::Ok) return e;
    // Only now, because the device answers the status stage of SET_ADDRESS at its old address.
    address_ = address;
    clock_.wait(kSetAddressRecoveryUs * kUs);
    t = control({0x80, kGetDescriptor, kDescDevice << 8, 0, 18});
    e.failed = "device descriptor at the new address";
    if (t.status != Status::Ok || t.data.size() != 18) return e;
    e.device = t.data;
    t = control({0x80, kGetDescriptor, kDescConfig << 8, 0, 9});
    e.failed = "configuration descriptor";
    if (t.status != Status::Ok || t.data.size() != 9) return e;
    // The first nine bytes hold the total length, low byte first: 0x20, 0x00 means that the second
    // read asks for 32 bytes.
    const uint16_t total = uint16_t(t.data[2] | t.data[3] << 8);
    t = control({0x80, kGetDescriptor, kDescConfig << 8, 0, total});
    if (t.status != Status::Ok || t.data.size() != total) return e;
    e.config = t.data;
    // The endpoints the configuration names.
    std::vector<uint8_t> names = {e.device[14], e.device[15], e.device[16], e.config[6]};
    // Each descriptor starts with its own length, which leads to the next one. A length below 2
    // ends the walk, since a length of 0 would never move on.
    for (size_t at = 0; at + 2 <= e.config.size() && e.config[at] >= 2; at += e.config[at]) {
        const uint8_t *d = &e.config[at];
        if (d[1] == kDescEndpoint && d[0] >= 7) {
            // The low two bits of the attributes are the transfer type, and the low eleven of the
            // size field are the packet size: 0x00, 0x02 gives 512. The bits above, which at high
            // speed count extra transactions, are masked off.
            e.endpoints[d[2]] = {uint8_t(d[3] & 3u), uint16_t((d[4] | d[5] << 8) & 0x7FF), d[6]};
        } else if (d[1] == 4 && d[0] >= 9) {
            // Type 4 is an interface descriptor, whose last byte is the index of its name.
            names.push_back(d[8]);
        }
    }
    endpoints_ = e.endpoints;
    t = control({0x80, kGetDescriptor, kDescString << 8, 0, 255});
    if (t.status != Status::Ok || t.data.size() < 4) return e;
    // String 0 lists the supported languages; the first one is used for the reads below.
    const uint16_t language = uint16_t(t.data[2] | t.data[3] << 8);
    for (uint8_t index : names) {
        // Index 0 means that there is no string, and an index used more than once is read once. A
        // string that cannot be read is left out without failing the enumeration.
        if (index == 0 || e.strings.count(index)) continue;
        t = control({0x80, kGetDescriptor, uint16_t(kDescString << 8 | index), language, 255});
        if (t.status == Status::Ok) e.strings[index] = ascii_of(t.data);
    }
    e.failed = "SET_CONFIGURATION";
    // SET_CONFIGURATION takes the value stored in the descriptor, not the position of the
    // configuration.
    if (control({0x00, kSetConfiguration, e.config[5], 0, 0}).status != Status::Ok) return e;
    e.address = address_;
    e.ok = true;
    e.failed.clear();
    return e;
}

}  // namespace sim_usb_host
