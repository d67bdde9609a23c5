// The modem's diagnostic service behind its router: control messages,
// masks, periodic traffic and its command table.
#include "diag_far.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <sstream>

namespace modem_diag {

namespace {

using modem_router::Address;
using Bytes = std::vector<uint8_t>;

// Control messages, as the image and the modem number them.
constexpr uint32_t kCtlRegTable = 1;
constexpr uint32_t kCtlMode = 3;
constexpr uint32_t kCtlFeatures = 8;
constexpr uint32_t kCtlLogMask = 9;
constexpr uint32_t kCtlEventMask = 10;
constexpr uint32_t kCtlMsgMask = 11;
constexpr uint32_t kCtlLogMaskPreset = 14;
constexpr uint32_t kCtlEventMaskPreset = 15;
constexpr uint32_t kCtlMsgMaskPreset = 16;
constexpr uint32_t kCtlLastEventId = 22;
constexpr uint32_t kCtlLogItems = 23;
constexpr uint32_t kCtlRanges = 24;
constexpr uint32_t kModeRecord = 36;

// The first byte of a mask packet has to be this value, or control_record() leaves the masks as
// they are.
constexpr uint8_t kStream = 1;
// Status byte of a mask packet: everything off, everything on, or decided by the list or bitmap
// that follows.
constexpr uint8_t kAllOff = 1, kAllOn = 2, kList = 3;

constexpr uint8_t kCmdExtMsg = 121;
constexpr uint8_t kCmdLog = 16;
constexpr uint8_t kCmdEventReport = 96;
constexpr uint8_t kSubsysCmd = 75;
constexpr uint8_t kBadParm = 20;

void put16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}
uint32_t get16(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The length word counts the body alone, so a record takes 8 bytes more than it says.
Bytes control(uint32_t id, const Bytes &body) {
    Bytes b;
    put32(b, id);
    put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The monotonic clock does not jump when the system time is set, so differences from start_ms_
// never go backwards.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Bit 0 is the lowest bit of byte 0. A bit beyond the bitmap reads as clear, so a short bitmap
// means "off".
bool lsb_bit(const uint8_t *bits, uint32_t bytes, uint32_t i) {
    return i / 8 < bytes && (bits[i / 8] >> (i % 8)) & 1;
}

}  // namespace

Bytes realtime_mode_message() {
    Bytes body;
    for (uint32_t w : {1u, 1u, 1u, 0u, 0u, 0u, 0u, 0u, 0u}) put32(body, w);
    return control(kCtlMode, body);
}

DiagFar::DiagFar(modem_router::RouterFar &router, const Options &options)
    : router_(router), opt_(options), start_ms_(now_ms()) {
    modem_router::PortHandlers ctl;
    ctl.on_rx = [this](const Address &from, const uint8_t *d, size_t n) { on_control(from, d, n); };
    ctl_port_ = router_.open_port(ctl);
    modem_router::PortHandlers data;
    data.on_rx = [](const Address &, const uint8_t *, size_t) {};
    data_port_ = router_.open_port(data);
    modem_router::PortHandlers cmd;
    cmd.on_rx = [this](const Address &from, const uint8_t *d, size_t n) { on_command(from, d, n); };
    cmd_port_ = router_.open_port(cmd);
    // Registered once the port has its handler, so a client that finds the service gets its
    // requests answered.
    router_.register_server(cmd_port_, {kService, kInstanceCommand});
    if (opt_.period_ms != 0) {
        router_.set_servers_listener([this] {
            {
                // Set under mu_ so that the change cannot fall between the thread's check of the
                // flag and its going to sleep.
                std::lock_guard<std::mutex> g(mu_);
                servers_changed_ = true;
            }
            cv_.notify_all();
        });
        thread_ = std::thread([this] { run(); });
    }
}

// The join happens without mu_, which run() needs to see stop_ and leave. A later call finds the
// thread no longer joinable and does nothing more. It must not be called from the periodic thread,
// which cannot join itself.
void DiagFar::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        router_.set_servers_listener(nullptr);
    }
}

DiagFar::~DiagFar() {
    // The thread sends through these ports, so it has to end before they close.
    stop();
    router_.close_port(cmd_port_);
    router_.close_port(data_port_);
    router_.close_port(ctl_port_);
}

void DiagFar::run() {
    std::unique_lock<std::mutex> g(mu_);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        // The image's servers are looked for when they change (the router
        // tells); the traffic goes once a period once it is greeted.
        const auto now = std::chrono::steady_clock::now();
        const bool due = now >= next;
        // Counted from now and not from the missed deadline, so a late round is not followed by a
        // burst of catch-up rounds. With a period of 1000, a round due at 5000 that starts at 5300
        // puts the next one at 6300.
        if (due) next = now + std::chrono::milliseconds(opt_.period_ms);
        const bool changed = servers_changed_;
        // Cleared before the look, so a change that arrives during it sets the flag again and the
        // wait below returns at once.
        servers_changed_ = false;
        const bool need_greeting = !greeted_;
        // tick() and look_for_image() lock mu_ themselves, and the mutex is not recursive.
        g.unlock();
        if (due || need_greeting) tick();
        else if (changed) look_for_image();
        g.lock();
        const auto ready = [this] { return stop_ || servers_changed_; };
        if (greeted_) cv_.wait_until(g, next, ready);
        else cv_.wait(g, ready);
    }
}

void DiagFar::set_time_of_day(std::function<int64_t()> offset_ms) {
    std::lock_guard<std::mutex> g(mu_);
    time_of_day_ = std::move(offset_ms);
}

uint64_t DiagFar::timestamp() {
    // 1.25 ms units above bit 16.
    int64_t ms = int64_t(now_ms() - start_ms_);
    std::function<int64_t()> tod;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Copied out so that the callback runs without mu_ held and may itself call methods that
        // lock it.
        tod = time_of_day_;
    }
    if (tod) ms += tod();
    // Multiplying before dividing keeps the precision: 1000 ms gives 800 units, stored as 800 <<
    // 16. A time before the epoch is stamped 0.
    return (uint64_t(ms < 0 ? 0 : ms) * 4 / 5) << 16;
}

// Takes the first server of the instance that is not on the modem's own node; *out is left alone
// when there is none.
bool DiagFar::find_server(uint32_t instance, Address *out) {
    for (const modem_router::Server &s : router_.lookup({kService, instance})) {
        if (s.addr.node == modem_router::kNode) continue;   // its own
        *out = s.addr;
        return true;
    }
    return false;
}

// Packs six records back to back and sends them as one message of 127 bytes: 10 + 28 + 44 + 10 +
// 15 + 20.
void DiagFar::greet(const Address &ctl) {
    Bytes all;
    auto add = [&](const Bytes &m) { all.insert(all.end(), m.begin(), m.end()); };
    add(control(kCtlFeatures, {kFeatures0, 0}));
    // Its table: {version 1, command 255, subsystem, count 1, processor
    // id 2, {first, last, 0}}.
    Bytes table;
    put32(table, 1);
    put16(table, 255);
    put16(table, kCmdSubsys);
    put16(table, 1);
    put16(table, 2);
    put16(table, kCmdPing);
    put16(table, kCmdEcho);
    put32(table, 0);
    add(control(kCtlRegTable, table));
    add(realtime_mode_message());
    Bytes last;
    put16(last, kLastEventId);
    add(control(kCtlLastEventId, last));
    // Highest log items: {version 1, count, {equipment, 32-bit item}}.
    Bytes items = {1, 1, 1};
    // Appended byte by byte, so the item follows the three single bytes without padding and the
    // body is 7 bytes long. The highest item has to stay at or above that of kLogCode, 192.
    put32(items, 3210);
    add(control(kCtlLogItems, items));
    // Its message range: {version 1, count 1, first, last}.
    Bytes ranges;
    put32(ranges, 1);
    put32(ranges, 1);
    put16(ranges, kMsgSsid);
    put16(ranges, kMsgSsid + 7);
    add(control(kCtlRanges, ranges));
    router_.send(ctl_port_, ctl, all.data(), all.size());
}

bool DiagFar::look_for_image(Address *ctl) {
    Address found;
    // The router is asked before mu_ is taken, so its lookup does not run under this lock.
    const bool there = find_server(kInstanceControl, &found);
    std::lock_guard<std::mutex> g(mu_);
    // The image's service went (or never came), or a new one of a restarted
    // image took its place: it is greeted afresh.
    if (!there || !(found == greeted_addr_)) greeted_ = false;
    if (there && ctl != nullptr) *ctl = found;
    return there;
}

// A round either greets or sends traffic, never both: after a greeting the traffic starts with the
// next call.
void DiagFar::tick() {
    Address ctl;
    if (!look_for_image(&ctl)) return;
    bool greet_now;
    {
        std::lock_guard<std::mutex> g(mu_);
        greet_now = !greeted_;
        // Tested and set under one lock, before anything is sent, so that two concurrent calls do
        // not both greet the same server.
        greeted_ = true;
        greeted_addr_ = ctl;
    }
    if (greet_now) {
        greet(ctl);
        return;
    }
    uint32_t tick, mask;
    bool log_on, event_on;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The round works from this snapshot; a mask that arrives meanwhile counts from the next
        // round.
        mask = msg_mask_;
        log_on = log_on_;
        event_on = event_bit_ && reporting_;
        // Leaving before the increment means tick_ counts the rounds that had something enabled,
        // not the periods that passed.
        if (!(mask & kMsgLevel) && !log_on && !event_on) return;
        tick = ++tick_;
    }
    // One stamp serves the whole round, so its message, log and event can be matched by time as
    // well as by tick.
    const uint64_t ts = timestamp();
    if (mask & kMsgLevel) {
        // 121: header, line, ss, level, the argument, format, file.
        Bytes m = {kCmdExtMsg, 0, 1, 0};
        put64(m, ts);
        put16(m, 42);
        put16(m, kMsgSsid);
        put32(m, kMsgLevel);
        put32(m, tick);
        // sizeof takes the terminating zero along, which separates format from file name. The
        // format goes out unexpanded, with the tick as its raw argument; the packet is 24 + 19 +
        // 13 = 56 bytes.
        m.insert(m.end(), kMsgFormat, kMsgFormat + sizeof kMsgFormat);
        m.insert(m.end(), kMsgFile, kMsgFile + sizeof kMsgFile);
        send_frame(m);
        std::lock_guard<std::mutex> g(mu_);
        ++msgs_;
    }
    if (log_on) {
        // 16: {16, 0, record length, {length, code, time stamp}, tick, ms}.
        Bytes rec;
        // The record's length includes itself: 2 for length, 2 for code and 8 for the stamp make
        // 12, then 8 of payload. The outer length below is the same 20.
        put16(rec, 12 + 8);
        put16(rec, kLogCode);
        put64(rec, ts);
        put32(rec, tick);
        // Time since start without the time-of-day offset; 32 bits of milliseconds wrap after
        // about 49.7 days.
        put32(rec, uint32_t(now_ms() - start_ms_));
        Bytes m = {kCmdLog, 0};
        put16(m, uint32_t(rec.size()));
        m.insert(m.end(), rec.begin(), rec.end());
        send_frame(m);
        std::lock_guard<std::mutex> g(mu_);
        ++logs_;
    }
    if (event_on) {
        // 96: one event, its 4-byte payload behind a length byte (code 3).
        Bytes ev;
        // The payload code sits in the top bits above the id: 1500 is 0x05DC, and with 3 << 13 it
        // becomes 0x65DC.
        put16(ev, kEventId | 3u << 13);
        put64(ev, ts);
        ev.push_back(4);
        put32(ev, tick);
        Bytes m = {kCmdEventReport};
        put16(m, uint32_t(ev.size()));
        m.insert(m.end(), ev.begin(), ev.end());
        send_frame(m);
        std::lock_guard<std::mutex> g(mu_);
        ++events_;
    }
}

// The data server is looked up for each frame, and without one the packet is dropped. Nothing is
// escaped, so a 0x7E may occur inside the packet and the receiver has to go by the length. That
// field is 16 bits wide, which limits a packet to 65535 bytes.
void DiagFar::send_frame(const Bytes &packet) {
    Address data;
    if (!find_server(kInstanceData, &data)) return;
    Bytes f = {0x7E, 1};
    put16(f, uint32_t(packet.size()));
    f.insert(f.end(), packet.begin(), packet.end());
    f.push_back(0x7E);
    router_.send(data_port_, data, f.data(), f.size());
}

// One delivery may hold several records. Those ahead of a malformed one are already stored and
// applied; the rest of the delivery is dropped and counted as one refusal.
void DiagFar::on_control(const Address &, const uint8_t *d, size_t n) {
    size_t at = 0;
    while (at < n) {
        // The order matters: with fewer than 8 bytes left, n - at - 8 would wrap to a huge value
        // and the length could not be read.
        if (n - at < 8 || get32(d + at + 4) > n - at - 8) {
            std::lock_guard<std::mutex> g(mu_);
            ++refused_;
            return;
        }
        const uint32_t id = get32(d + at), len = get32(d + at + 4);
        {
            // This lock ends before control_record() is called, because that takes mu_ again.
            // Records with ids that nothing handles are kept too.
            std::lock_guard<std::mutex> g(mu_);
            control_.emplace_back(d + at, d + at + 8 + len);
        }
        control_record(id, d + at + 8, len);
        at += 8 + len;
    }
}

void DiagFar::control_record(uint32_t id, const uint8_t *d, uint32_t len) {
    std::lock_guard<std::mutex> g(mu_);
    switch (id) {
    // The comparison starts 8 bytes in, as d points past the record's header. Once set,
    // mode_echoed_ stays set, even if the image is greeted afresh.
    case kCtlMode:
        // The image's answer to its real-time mode is the record itself.
        if (len == kModeRecord && std::memcmp(d, realtime_mode_message().data() + 8, kModeRecord) == 0)
            mode_echoed_ = true;
        break;
    case kCtlMsgMask:
    case kCtlMsgMaskPreset: {
        // {stream, [preset], status, mode, first, last, count, masks}
        const uint32_t head = id == kCtlMsgMask ? 11 : 12;
        if (len < head || d[0] != kStream) break;
        // Offsets count back from the end of the header, so the optional preset byte needs no
        // second set of them: status is byte 1 without it and byte 2 with it.
        const uint8_t status = d[head - 10];
        const uint32_t first = get16(d + head - 8), last = get16(d + head - 6), count = get32(d + head - 4);
        if (len != head + 4 * count || kMsgSsid < first || kMsgSsid > last) break;
        // The list has one 32-bit mask per subsystem id from first on. With first 998 and count 5,
        // id 1000 is entry 2, at head + 8; with count 2 it has no entry and its mask becomes 0.
        if (status == kAllOff) msg_mask_ = 0;
        else if (status == kAllOn && count >= 1) msg_mask_ = get32(d + head);
        else if (status == kList) msg_mask_ = kMsgSsid - first < count ? get32(d + head + 4 * (kMsgSsid - first)) : 0;
        break;
    }
    case kCtlLogMask:
    case kCtlLogMaskPreset: {
        // {stream, [preset], status, equipment, highest, bytes, bitmap}
        const uint32_t head = id == kCtlLogMask ? 11 : 12;
        if (len < head || d[0] != kStream || get32(d + head - 4) != len - head) {
            ++refused_;
            break;
        }
        const uint8_t status = d[head - 10], e = d[head - 9];
        // All-on and all-off apply whatever the equipment byte says. A list counts only for
        // equipment 1, where item 192 is bit 0 of bitmap byte 24; a list for other equipment
        // leaves the log as it was.
        if (status == kAllOff || status == kAllOn) log_on_ = status == kAllOn;
        else if (status == kList && e == (kLogCode >> 12)) log_on_ = lsb_bit(d + head, len - head, kLogCode & 0xFFF);
        break;
    }
    case kCtlEventMask:
    case kCtlEventMaskPreset: {
        // {stream, [preset], status, reporting, 32-bit byte count, mask}
        const uint32_t head = id == kCtlEventMask ? 7 : 8;
        if (len < head || d[0] != kStream) {
            ++refused_;
            break;
        }
        const uint8_t status = d[head - 6];
        // Taken over whatever the status is. Events flow only while this and the event's own bit
        // are both set.
        reporting_ = d[head - 5] != 0;
        const uint32_t bytes = get32(d + head - 4);
        // In a list the bitmap starts at event 0, so event 1500 is bit 4 of byte 187.
        if (status == kAllOff || status == kAllOn) event_bit_ = status == kAllOn;
        else if (status == kList && bytes <= len - head) event_bit_ = lsb_bit(d + head, bytes, kEventId);
        break;
    }
    default:
        break;
    }
}

// Every request gets a reply on the port it came from, and refused ones count as answered too.
void DiagFar::on_command(const Address &from, const uint8_t *d, size_t n) {
    Bytes rsp;
    if (n >= 4 && d[0] == kSubsysCmd && d[1] == kCmdSubsys && get16(d + 2) == kCmdPing) {
        rsp.assign(d, d + 4);
        // Held just to read tick_; it is released at the end of this branch, before the send and
        // the second lock below.
        std::lock_guard<std::mutex> g(mu_);
        put32(rsp, tick_);
    } else if (n >= 4 && d[0] == kSubsysCmd && d[1] == kCmdSubsys && get16(d + 2) == kCmdEcho) {
        rsp.assign(d, d + n);
    } else {
        // The refused request's first bytes follow the error code.
        const size_t echoed = n < 16 ? n : 16;
        rsp.resize(1 + echoed);
        rsp[0] = kBadParm;
        // An empty request is answered with the error code alone, and the copy is skipped because
        // d may then be null.
        if (echoed != 0) std::memcpy(rsp.data() + 1, d, echoed);
    }
    router_.send(cmd_port_, from, rsp.data(), rsp.size());
    std::lock_guard<std::mutex> g(mu_);
    ++answered_;
}

bool DiagFar::greeted() {
    std::lock_guard<std::mutex> g(mu_);
    return greeted_;
}
bool DiagFar::mode_echoed() {
    std::lock_guard<std::mutex> g(mu_);
    return mode_echoed_;
}
bool DiagFar::msg_enabled() {
    std::lock_guard<std::mutex> g(mu_);
    // Other level bits in the mask do not matter, since the modem sends at this one level.
    return (msg_mask_ & kMsgLevel) != 0;
}
bool DiagFar::log_enabled() {
    std::lock_guard<std::mutex> g(mu_);
    return log_on_;
}
bool DiagFar::event_enabled() {
    std::lock_guard<std::mutex> g(mu_);
    return event_bit_ && reporting_;
}
uint32_t DiagFar::messages_sent() {
    std::lock_guard<std::mutex> g(mu_);
    return msgs_;
}
uint32_t DiagFar::logs_sent() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_;
}
uint32_t DiagFar::events_sent() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}
uint32_t DiagFar::commands_answered() {
    std::lock_guard<std::mutex> g(mu_);
    return answered_;
}
std::vector<std::vector<uint8_t>> DiagFar::control_received() {
    std::lock_guard<std::mutex> g(mu_);
    // Returned as a copy, so the caller can walk it while on_control() goes on appending.
    return control_;
}
uint32_t DiagFar::control_refused() {
    std::lock_guard<std::mutex> g(mu_);
    return refused_;
}

std::string DiagFar::describe() {
    // The fields are read directly below, since the getters would lock mu_ a second time.
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    o << "greeted " << (greeted_ ? "yes" : "no") << " mode echoed " << (mode_echoed_ ? "yes" : "no") << "\n";
    o << "message mask 0x" << std::hex << msg_mask_ << std::dec << " log " << (log_on_ ? "on" : "off")
      << " event " << (event_bit_ && reporting_ ? "on" : "off") << "\n";
    o << "sent " << msgs_ << " messages " << logs_ << " logs " << events_ << " events, answered " << answered_
      << " commands\n";
    for (const Bytes &m : control_) {
        if (m.size() >= 8 && get32(m.data()) == kCtlMode) {
            o << "mode";
            // Prints the whole record, header included, as 32-bit words: the 44-byte one gives
            // "mode 3 36 1 1 1 0 0 0 0 0 0". One to three odd bytes at the end are left out.
            for (size_t i = 0; i + 4 <= m.size(); i += 4) o << " " << get32(m.data() + i);
            o << "\n";
        }
    }
    return o.str();
}

}  // namespace modem_diag
