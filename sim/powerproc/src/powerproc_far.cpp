// The power processor's side of the message RAM: its FIFOs, the G-Link
// command words it speaks and the requests on "rpm_requests".
#include "powerproc_far.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "shm_access.h"
#include "sim_cpu_power_lines.h"
#include "sim_system_counter.h"

namespace powerproc_far {

namespace {

// Bounds the request history: the 101st request pushes out the oldest.
constexpr size_t kKeptRequests = 100;
using glink_wire::kMaxName;
// Bytes ahead of the key-value pairs: length (2), type (1), version (1), message id (4), resource
// type (4), data length (2), then set and resource id (2).
constexpr uint32_t kRequestHeader = 16;

using glink_wire::pad8;

// Built byte by byte, so p needs no alignment. The cast keeps a top byte of 0x80 or more from
// being shifted into the sign bit of an int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void put32(std::vector<uint8_t> &v, uint32_t w) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(w >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint16_t w) {
    v.push_back(uint8_t(w));
    v.push_back(uint8_t(w >> 8));
}

// Four characters of a little-endian code, up to the first zero; hex when
// they are not printable.
std::string code_text(uint32_t code) {
    std::string s;
    // The lowest byte is the first character: 0x00716572 reads 72 65 71 and gives "req".
    for (int i = 0; i < 4; ++i) {
        const char c = char(code >> (8 * i));
        if (c == '\0') break;
        if (c < 0x21 || c > 0x7E) {
            char b[16];
            snprintf(b, sizeof b, "0x%08x", code);
            return b;
        }
        s += c;
    }
    return s.empty() ? "0x00000000" : s;
}

const char *side_name(Side s) {
    switch (s) {
    case Side::closed: return "closed";
    case Side::opening: return "opening";
    case Side::open: return "open";
    case Side::closing: return "closing";
    }
    return "?";
}

// The FIFO headers: read index at +0, write index at +4, data at +8.
constexpr uint32_t kRxHeader = kToPowerOffset;      // the image writes it
constexpr uint32_t kTxHeader = kFromPowerOffset;    // this side writes it

}  // namespace

std::string Request::text() const {
    // Built by appending: GCC 12 at -O3 takes a text inserted in front of a
    // temporary string for an overlapping copy.
    std::string s = "request ";
    s += std::to_string(msg_id);
    s += " set ";
    s += std::to_string(set);
    s += ' ';
    s += code_text(type);
    s += ' ';
    s += std::to_string(id);
    for (const Pair &p : pairs) {
        s += ' ';
        s += code_text(p.key);
        s += '=';
        // Two hex digits and the terminating zero. The bytes print in the order they arrived, so a
        // 32-bit 1 shows as 01000000.
        char b[4];
        for (uint8_t byte : p.value) {
            snprintf(b, sizeof b, "%02x", byte);
            s += b;
        }
    }
    return s;
}

// Serialises a call; the outermost one rings the image when asked to,
// after the lock is gone.
struct PowerProc::Call {
    // The mutex is recursive because public methods call one another. depth_ counts the nested
    // calls and is touched only with the mutex held.
    explicit Call(PowerProc &p) : p_(p), g_(p.mu_) { ++p_.depth_; }
    ~Call() {
        // Decided while the lock is still held. Inner calls leave ring_ set for the outermost one,
        // so one call rings at most once however many commands it wrote. raise_ then runs without
        // the mutex, and whatever it triggers can enter this object from another thread.
        const bool ring = --p_.depth_ == 0 && p_.ring_;
        if (ring) p_.ring_ = false;
        g_.unlock();
        if (ring && p_.raise_ != nullptr) p_.raise_(p_.raise_ctx_, kLineToImage);
    }
    PowerProc &p_;
    std::unique_lock<std::recursive_mutex> g_;
};

PowerProc::PowerProc(uint8_t *msgram, Raise raise, void *raise_ctx)
    : ram_(msgram), raise_(raise), raise_ctx_(raise_ctx) {}

uint32_t PowerProc::ld(uint32_t offset) const { return shm_load32(ram_ + offset); }
void PowerProc::st(uint32_t offset, uint32_t value) { shm_store32(ram_ + offset, value); }

// Zeroes both FIFOs with their indices, which makes them empty, and then writes the table that
// tells the image where they are. The first memset spans everything from kToPowerOffset up to the
// table, so the table must stay behind the FIFOs.
void PowerProc::lay_out() {
    Call c(*this);
    memset(ram_ + kToPowerOffset, 0, kTocOffset - kToPowerOffset);
    memset(ram_ + kTocOffset, 0, kLayout[4].size);
    const uint32_t toc[] = {kTocMagic,     2,
                            kIdToPower,    kToPowerOffset,   kFifoSize,
                            kIdFromPower,  kFromPowerOffset, kFifoSize};
    // Starts at 1: word 0, the magic, has to wait until the rest is written.
    for (size_t i = 1; i < sizeof toc / sizeof toc[0]; ++i) st(kTocOffset + 4 * uint32_t(i), toc[i]);
    shm_barrier();
    st(kTocOffset, toc[0]);   // the magic last: the table is whole once it shows
}

// Entry point for the lines raised towards this side; a line that matches none of the cases is
// ignored. The wake-up time comes as two lines, the high part first, because the low one completes
// the value and starts cpu_woke.
void PowerProc::on_line(uint32_t line) {
    // The chip's power controller: the CPU's collapse and its wake-up.
    if (line == sim_cpu_power::kLineDown || line == sim_cpu_power::kLineDownHandoff) {
        cpu_collapsed(line == sim_cpu_power::kLineDownHandoff);
        return;
    }
    if (sim_cpu_power::is_up_high(line)) {
        Call c(*this);
        // Kept until the low part arrives. A high payload of 1 followed by a low payload of 5
        // gives (1 << 30) | 5 = 1073741829.
        wake_high_ = uint64_t(line & sim_cpu_power::kPayload) << 30;
        return;
    }
    if (sim_cpu_power::is_up_low(line)) {
        uint64_t now;
        {
            Call c(*this);
            now = wake_high_ | (line & sim_cpu_power::kPayload);
        }
        cpu_woke(now);
        return;
    }
    if (line == kLineWakeupConfig) {
        Call c(*this);
        // The wake-up inputs are copied only on this line, so a change to the registers has no
        // effect here until the image raises it.
        read_wake_config();
        return;
    }
    if (line != kLineFromImage) return;
    Call c(*this);
    service();
}

// Copies n bytes from position at, wrapping at the end of the FIFO. It moves no index; the caller
// advances rx_read_ and checks beforehand that n bytes are there.
void PowerProc::read_fifo(uint32_t at, void *dst, uint32_t n) const {
    auto *out = static_cast<uint8_t *>(dst);
    const uint8_t *data = ram_ + kRxHeader + 8;
    for (uint32_t i = 0; i < n; ++i) out[i] = data[(at + i) % kFifoSize];
}

// Handles what the image has written up to the write index seen at the start. The first flush is
// there because the image may have made room in the other FIFO; the last one sends what is still
// waiting. While reading is off or after a halt, the image's FIFO simply fills up.
void PowerProc::service() {
    if (!reading_ || halted_) return;
    flush();
    const uint32_t write = ld(kRxHeader + 4);
    uint32_t read = ld(kRxHeader);
    // Both indices come from shared memory and are checked before they are used as offsets.
    // Commands take multiples of 8 bytes, so another alignment can't be a command boundary. The
    // read index is left as it was.
    if (write >= kFifoSize || (write & 7u) != 0 || read >= kFifoSize || (read & 7u) != 0) {
        ++errors_;
        return;
    }
    shm_barrier();   // the bytes behind the index
    rx_read_ = read;
    while (rx_read_ != write && !halted_) handle_command(write);
    shm_barrier();
    // Published once, after the last copy: from here on the image may overwrite those bytes, so
    // the barrier must keep the reads ahead of this store.
    st(kRxHeader, rx_read_);
    flush();
}

// Takes one command from rx_read_, acts on it, records it and steps over it. Where the length
// can't be relied on, used becomes avail: the start of the next command is unknown, so the rest up
// to write is dropped.
void PowerProc::handle_command(uint32_t write) {
    // Adding kFifoSize first covers a wrapped write index: with read 8 bytes before the end and
    // write at 16, 24 bytes are waiting.
    const uint32_t avail = (write + kFifoSize - rx_read_) % kFifoSize;
    uint8_t w[8];
    if (avail < 8) {
        ++errors_;
        rx_read_ = write;
        return;
    }
    read_fifo(rx_read_, w, 8);
    const glink_wire::Word word = glink_wire::decode(w);
    Received r{word.cmd, word.ch, word.param};
    uint32_t used = 8;
    switch (r.cmd) {
    case kVersionCmd: {
        // The image (re)started its side: answer with the one version here
        // and no features, then open this side of the request channel.
        const glink_wire::Step step = glink_wire::on_version(word, 0);
        send_cmd(step.answer.cmd, step.answer.ch, step.answer.param);
        // The answer is queued before the open that link_came_up sends, and out_ keeps that order.
        if (step.up) link_came_up();
        break;
    }
    case kVersionAck:
        break;
    case kOpen: {
        const uint32_t len = r.param & 0xFFFFu;
        // The length counts the terminating zero. A 12-character name has len 13, which fills 16
        // bytes, so the command takes 24 with its first word.
        if (len == 0 || len > kMaxName || 8 + pad8(len) > avail) {
            ++errors_;
            used = avail;
            break;
        }
        char name[kMaxName + 1] = {};
        read_fifo((rx_read_ + 8) % kFifoSize, name, len);
        // Terminates the name even if the image sent no zero at its end.
        name[len - 1] = '\0';
        r.name = name;
        used = 8 + pad8(len);
        // The request channel normally exists already, made by link_came_up, and must keep its
        // local side. Another name gets an entry and an acknowledgement, but this side doesn't
        // open it in return.
        Channel *c = by_name(r.name);
        if (c == nullptr) {
            channels_.push_back(Channel{r.name});
            c = &channels_.back();
        }
        // rcid is the id the image chose and lcid the one chosen here. Incoming commands about the
        // image's side are looked up by rcid, acknowledgements by lcid.
        c->rcid = r.ch;
        c->remote = Side::open;
        send_cmd(kOpenAck, r.ch, 0);
        break;
    }
    case kClose: {
        Channel *c = by_rcid(r.ch);
        if (c != nullptr) {
            c->remote = Side::closed;
            // Zero means "no id", so by_rcid no longer finds this channel for later data or
            // signals.
            c->rcid = 0;
            c->remote_sigs = 0;
        } else {
            ++errors_;
        }
        // Acknowledged even for an unknown id, though that also counts as an error.
        send_cmd(kCloseAck, r.ch, 0);
        // The image's next open must find this side opening anew: close it
        // and open it again once the close is acknowledged.
        if (c != nullptr && c->local == Side::open) {
            c->local = Side::closing;
            send_cmd(kClose, uint16_t(c->lcid), 0);
        }
        break;
    }
    case kOpenAck:
        // An acknowledgement counts only while an open is pending; a second one for the same id is
        // a protocol error.
        if (Channel *c = by_lcid(r.ch); c != nullptr && c->local == Side::opening)
            c->local = Side::open;
        else
            ++errors_;
        break;
    case kCloseAck:
        if (Channel *c = by_lcid(r.ch); c != nullptr && c->local == Side::closing) {
            c->local = Side::closed;
            c->lcid = 0;
            // Only the request channel comes back by itself, under a new id from open_local. Other
            // channels stay closed on this side.
            if (c->name == kRequestChannel) open_local(*c);
        } else {
            ++errors_;
        }
        break;
    case kSignals:
        if (Channel *c = by_rcid(r.ch))
            c->remote_sigs = r.param;
        else
            ++errors_;
        break;
    case kData: {
        uint8_t sizes[8];
        // A data command has 16 bytes ahead of its payload: the command word, the size of this
        // piece and the size still to come.
        if (avail < 16) {
            ++errors_;
            used = avail;
            break;
        }
        read_fifo((rx_read_ + 8) % kFifoSize, sizes, 8);
        r.size = le32(sizes);
        // A piece with more to follow is refused, so a transmission must come whole in one
        // command. The 64-bit sum keeps a size near 4 GiB from wrapping past the check, and the
        // check precedes the allocation. A size of 20 needs 16 + 24 = 40 bytes.
        if (r.size == 0 || le32(sizes + 4) != 0 || uint64_t(16) + pad8(r.size) > avail) {
            ++errors_;
            used = avail;
            break;
        }
        std::vector<uint8_t> pkt(r.size);
        read_fifo((rx_read_ + 16) % kFifoSize, pkt.data(), r.size);
        used = 16 + pad8(r.size);
        Channel *c = by_rcid(r.ch);
        // Requests are served only once the image has acknowledged this side's open. Otherwise the
        // packet counts as an error, but its size is known, so the commands behind it are still
        // read.
        if (c != nullptr && c->name == kRequestChannel && c->local == Side::open)
            handle_packet(pkt);
        else
            ++errors_;
        r.data = std::move(pkt);
        break;
    }
    default:
        // Nothing after an unknown command can be trusted.
        ++errors_;
        used = avail;
        break;
    }
    // Recorded whether or not it was accepted, until take_received collects it.
    received_.push_back(r);
    rx_read_ = (rx_read_ + used) % kFifoSize;
}

// Starts the link afresh for an image that has just sent its version. The channels are dropped
// with their ids, while the resource votes in sets_, the request history and replies already held
// or delayed stay.
void PowerProc::link_came_up() {
    link_ = true;
    version_ = kVersion;
    features_ = 0;
    wakeup_acks_.clear();   // a restarted image waits for none of them
    channels_.clear();
    channels_.push_back(Channel{kRequestChannel});
    open_local(channels_.back());
}

// Sends the name with its terminating zero, whose length goes in the parameter. The id is new for
// each open, so a late acknowledgement of an earlier open matches nothing. The side stays
// "opening", and send_packet refuses to send, until the acknowledgement arrives.
void PowerProc::open_local(Channel &c) {
    c.lcid = next_lcid_++;
    c.local = Side::opening;
    send_cmd(kOpen, uint16_t(c.lcid), uint32_t(c.name.size() + 1), c.name.c_str(), c.name.size() + 1);
}

bool PowerProc::known_type(uint32_t type) {
    // The resource types the power processor keeps votes for: clocks,
    // regulators, the bus nodes and the miscellaneous requests.
    static const char *const kKnown[] = {"clk0", "clk1", "clk2", "clka", "ldoa", "smpa", "vsa", "misc",
                                         "bmas", "bslv", "blat", "rlcp", "rlcx", "rlmx", "clkn"};
    for (const char *k : kKnown) {
        uint32_t code = 0;
        // Packs the characters as they lie in memory, the first one lowest. The three letters of
        // "vsa" leave the top byte zero: 0x00617376.
        for (int i = 0; i < 4 && k[i] != '\0'; ++i) code |= uint32_t(uint8_t(k[i])) << (8 * i);
        if (code == type) return true;
    }
    return false;
}

void PowerProc::handle_packet(const std::vector<uint8_t> &pkt) {
    const uint8_t *p = pkt.data();
    const uint32_t size = uint32_t(pkt.size());
    const uint32_t malformed = kErrorMalformed;
    // A transmission holds one request, or several (the next-active batch):
    // each is 4 + its own length.
    for (uint32_t at = 0; at < size && !halted_;) {
        const uint32_t left = size - at;
        // The length field doesn't count its own first four bytes. A request with 12 bytes of
        // pairs carries 24 there and takes 4 + 24 = 28, the 16-byte header plus 12.
        const uint32_t len = left >= 4 ? 4u + le16(p + at) : left;
        if (left < kRequestHeader || len > left || len < kRequestHeader) {
            // The message id is returned if enough bytes arrived to hold it, otherwise 0. The rest
            // of the batch is dropped, as its next start is unknown; requests ahead of it have
            // already been carried out.
            answer(kTypeError, left >= 8 ? le32(p + at + 4) : 0, &malformed);
            return;
        }
        handle_request(p + at, len);
        at += len;
    }
}

// Parses the whole request before it changes anything, so a malformed pair leaves neither a
// history entry nor a vote. The caller guarantees at least kRequestHeader bytes.
void PowerProc::handle_request(const uint8_t *p, uint32_t size) {
    const uint32_t msg_id = le32(p + 4);
    const uint32_t malformed = kErrorMalformed;
    if (p[2] != kTypeRequest || p[3] != 1) {
        answer(kTypeError, msg_id, &malformed);
        return;
    }
    const uint32_t data_len = le16(p + 12);
    // The two length fields must agree: the outer one counts the message id, the request's own 8
    // bytes and the pairs, which is 12 + data_len.
    if (le16(p) != 12 + data_len || kRequestHeader + data_len > size) {
        answer(kTypeError, msg_id, &malformed);
        return;
    }
    Request req;
    req.msg_id = msg_id;
    req.type = le32(p + 8);
    // One 16-bit field holds both: 0x1005 is set 1, resource id 5.
    req.set = le16(p + 14) >> 12;
    req.id = le16(p + 14) & 0xFFFu;
    for (uint32_t at = kRequestHeader; at < kRequestHeader + data_len;) {
        const uint32_t left = kRequestHeader + data_len - at;
        // The test for 8 bytes comes first so that left - 8 can't wrap. Comparing against the
        // remainder, instead of adding to the length, keeps a huge length from overflowing.
        if (left < 8 || le32(p + at + 4) > left - 8) {
            answer(kTypeError, msg_id, &malformed);
            return;
        }
        const uint32_t len = le32(p + at + 4);
        req.pairs.push_back({le32(p + at), std::vector<uint8_t>(p + at + 8, p + at + 8 + len)});
        // Values are padded to four bytes: a 5-byte value moves on by 8 + 8 = 16. If the last
        // value's padding is cut short, at passes the end and the loop stops.
        at += 8 + ((len + 3u) & ~3u);
    }
    // Recorded ahead of the abort, silent and error cases, so the history also shows requests that
    // got no answer or an error.
    requests_.push_back(req);
    if (requests_.size() > kKeptRequests) requests_.pop_front();
    for (const Request::Pair &pair : req.pairs) {
        if (req.type == kAbortType && req.id == 0 && pair.key == kAbortKey && pair.value.size() == 4 &&
            le32(pair.value.data()) == kAbortValue) {
            halted_ = true;   // no answer, no more reading: until the chip restarts
            return;
        }
    }
    // A silent request changes no vote and doesn't use up a pending error.
    if (silent_) return;
    // -1 means that no error is pending, so 0 is a code like the others and still sends an error.
    // It serves one request, whose values are not kept.
    if (error_ >= 0) {
        const uint32_t code = uint32_t(error_);
        error_ = -1;
        answer(kTypeError, msg_id, &code);
        return;
    }
    if (!known_type(req.type)) {
        const uint32_t code = kErrorNoResource;
        answer(kTypeError, msg_id, &code);
        return;
    }
    // Stored before the acknowledgement goes out, so a vote is in place by the time the image
    // hears of it.
    keep(req);
    // With this mode on, the values count at once but the acknowledgement waits for cpu_woke. Only
    // the id is stored; the reply is built when it is sent, in the format chosen at that time.
    if (flush_acks_at_wakeup_ && (req.set == kSetSleep || req.set == kSetNextActive)) {
        wakeup_acks_.push_back(msg_id);
        return;
    }
    answer(kTypeAck, msg_id, nullptr);
}

void PowerProc::set_flush_acks_at_wakeup(bool on) {
    Call c(*this);
    flush_acks_at_wakeup_ = on;
    // Acknowledgements already waiting go out now, since later requests are answered directly and
    // the image would otherwise wait for the next wake-up.
    if (!on) answer_wakeup_acks();
}

void PowerProc::answer_wakeup_acks() {
    std::vector<uint32_t> ids;
    // Emptied before answering, so each id is answered once, in order of arrival.
    ids.swap(wakeup_acks_);
    for (uint32_t id : ids) answer(kTypeAck, id, nullptr);
}

// Merges a request into the votes of its set. A request without pairs removes the resource from
// that set, and an empty value removes one key: with A=1 and B=2 stored, "A empty, B=3" leaves
// B=3.
void PowerProc::keep(const Request &req) {
    const SetKey at{req.set, req.type, req.id};
    if (req.pairs.empty()) {
        sets_.erase(at);
        return;
    }
    std::map<uint32_t, std::vector<uint8_t>> &keys = sets_[at];
    for (const Request::Pair &pair : req.pairs) {
        if (pair.value.empty()) keys.erase(pair.key);
        else keys[pair.key] = pair.value;
    }
    // No entry is left without keys. cpu_collapsed depends on this: it takes the mere presence of
    // a sleep entry for a vote.
    if (keys.empty()) sets_.erase(at);
}

// Builds one reply and passes it to reply(), which decides when it goes out. code is null for an
// acknowledgement and points to the error number otherwise.
void PowerProc::answer(uint8_t type, uint32_t msg_id, const uint32_t *code) {
    std::vector<uint8_t> m;
    if (version0_) {
        // The "req" service: {"req", length, {"msg#", 4, id} [{"err", n, text}]}.
        std::vector<uint8_t> inner;
        put32(inner, 0x2367736D);   // "msg#"
        put32(inner, 4);
        put32(inner, msg_id);
        if (type == kTypeError) {
            static const char *const kTexts[] = {"none", "invalid message", "malformed command",
                                                 "invalid header", "resource does not exist"};
            const char *text = code != nullptr && *code < 5 ? kTexts[*code] : "error";
            // At most 20 characters are sent: "resource does not exist" has 23 and loses its last
            // three.
            const uint32_t n = uint32_t(strlen(text)) < 20 ? uint32_t(strlen(text)) : 20;
            put32(inner, 0x00727265);   // "err"
            put32(inner, n);
            inner.insert(inner.end(), text, text + n);
            // The padding isn't in n but does count in the outer length, which is taken
            // afterwards. "invalid message" is 15 characters, so inner is 12 + 8 + 16 = 36 bytes.
            inner.resize((inner.size() + 3) & ~size_t(3), 0);
        }
        put32(m, 0x00716572);   // "req"
        put32(m, uint32_t(inner.size()));
        m.insert(m.end(), inner.begin(), inner.end());
    } else {
        // Counts what follows the first four bytes: the id alone, or the id and the code. The
        // replies are 8 and 12 bytes long.
        put16(m, code != nullptr ? 8 : 4);
        m.push_back(type);
        m.push_back(1);
        put32(m, msg_id);
        if (code != nullptr) put32(m, *code);
    }
    reply(std::move(m));
}

// Chooses the way out for a finished reply: held, collected for reversal, delayed or sent. Holding
// comes before delaying, so a reply that is let go can still be delayed. The caller holds the
// mutex.
void PowerProc::reply(std::vector<uint8_t> m) {
    if (ack_mode_ == AckMode::hold) {
        held_.push_back(std::move(m));
        return;
    }
    if (ack_mode_ == AckMode::reverse) {
        held_.push_back(std::move(m));
        // Replies left from an earlier hold count too: with two already held and n = 3, the next
        // one completes the group.
        if (held_.size() < reverse_n_) return;
        // Must change before the loop, or reply() would collect the same messages again. Three
        // replies 1, 2, 3 leave as 3, 2, 1, and later ones go out in their usual order.
        ack_mode_ = AckMode::at_once;
        std::vector<std::vector<uint8_t>> group;
        group.swap(held_);
        for (auto it = group.rbegin(); it != group.rend(); ++it) reply(std::move(*it));
        return;
    }
    if (delay_ms_ != 0) {
        delayed_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_), std::move(m));
        // Started by the first delayed reply. The new thread needs the mutex and so begins its
        // work only after the current call has let go of it.
        if (!delay_thread_.joinable()) delay_thread_ = std::thread([this] { delay_loop(); });
        delay_cv_.notify_all();
        return;
    }
    send_packet(m.data(), m.size());
}

// Sends the delayed replies in the order they were queued; only the front one's time is looked at.
// Each wait releases the mutex, and each return from it checks everything again, so an early
// wake-up does no harm. Replies still queued at shutdown are dropped.
void PowerProc::delay_loop() {
    std::unique_lock<std::recursive_mutex> lock(mu_);
    while (!stopping_) {
        if (delayed_.empty()) {
            delay_cv_.wait(lock);
            continue;
        }
        const auto due = delayed_.front().first;
        if (std::chrono::steady_clock::now() < due) {
            delay_cv_.wait_until(lock, due);
            continue;
        }
        std::vector<uint8_t> m = std::move(delayed_.front().second);
        delayed_.pop_front();
        // send_packet takes the mutex itself and may ring the image when it ends. Holding the lock
        // here would carry it into raise_.
        lock.unlock();
        send_packet(m.data(), m.size());
        lock.lock();
    }
}

PowerProc::~PowerProc() {
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Set under the mutex, so delay_loop can't miss it between testing the flag and starting
        // to wait.
        stopping_ = true;
    }
    delay_cv_.notify_all();
    if (wake_stop_fd_ >= 0) {
        const uint64_t one = 1;
        if (write(wake_stop_fd_, &one, sizeof one) != sizeof one) perror("powerproc: wake-up stop");
    }
    // Joined without the mutex, because both threads may need it to finish. The descriptors are
    // closed only afterwards, as wake_loop polls them to the end.
    if (delay_thread_.joinable()) delay_thread_.join();
    if (wake_thread_.joinable()) wake_thread_.join();
    for (int fd : {wake_timer_fd_, wake_stop_fd_})
        if (fd >= 0) close(fd);
}

PowerProc::Sets PowerProc::sets() {
    Call c(*this);
    return sets_;
}

std::string PowerProc::describe_sets() {
    Call c(*this);
    static const char *const kSetNames[] = {"active", "sleep", "next-active"};
    std::string s;
    for (const auto &[at, keys] : sets_) {
        const auto &[set, type, id] = at;
        s += "resource ";
        s += code_text(type);
        s += ' ';
        s += std::to_string(id);
        s += ' ';
        s += set < 3 ? kSetNames[set] : std::to_string(set);
        for (const auto &[key, value] : keys) {
            s += ' ';
            s += code_text(key);
            s += '=';
            char b[4];
            for (uint8_t byte : value) {
                snprintf(b, sizeof b, "%02x", byte);
                s += b;
            }
        }
        s += '\n';
    }
    return s;
}

void PowerProc::ack_hold() {
    Call c(*this);
    ack_mode_ = AckMode::hold;
}

void PowerProc::ack_release() {
    Call c(*this);
    // Changed first, so that reply() passes the messages on instead of holding them again. They
    // leave in order of arrival, with the delay still applied if one is set.
    ack_mode_ = AckMode::at_once;
    std::vector<std::vector<uint8_t>> group;
    group.swap(held_);
    for (std::vector<uint8_t> &m : group) reply(std::move(m));
}

// Reverses one group of n replies; reply() then returns to sending at once. An n of 0 or 1 has
// nothing to reverse and selects that directly.
void PowerProc::ack_reverse(uint32_t n) {
    Call c(*this);
    ack_mode_ = n > 1 ? AckMode::reverse : AckMode::at_once;
    reverse_n_ = n;
}

// Affects replies made from now on; those already queued keep their time.
void PowerProc::ack_delay(uint32_t ms) {
    Call c(*this);
    delay_ms_ = ms;
}

void PowerProc::ack_version0(bool on) {
    Call c(*this);
    version0_ = on;
}

size_t PowerProc::acks_held() {
    Call c(*this);
    // Counts both places where an acknowledgement waits for an event. Replies merely waiting for
    // their delay are not included.
    return held_.size() + wakeup_acks_.size();
}

// Sends one whole transmission on the request channel. False means that the channel isn't open, or
// the size is zero or above half the FIFO, and nothing was queued. True means queued: the bytes
// may still be waiting for room.
bool PowerProc::send_packet(const void *data, size_t size) {
    Call c(*this);
    Channel *ch = by_name(kRequestChannel);
    if (ch == nullptr || ch->local != Side::open || size == 0 || size > kFifoSize / 2) return false;
    std::vector<uint8_t> extra;
    put32(extra, uint32_t(size));
    put32(extra, 0);
    extra.insert(extra.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    send_cmd(kData, uint16_t(ch->lcid), 0, extra.data(), extra.size());
    return true;
}

// Queues behind the commands already waiting, so order holds even when the FIFO is full. What
// doesn't fit now is tried again at the next flush.
void PowerProc::send_cmd(uint16_t cmd, uint16_t ch, uint32_t param, const void *data, size_t len) {
    out_.push_back(glink_wire::encode(cmd, ch, param, data, len));
    flush();
}

// Writes the waiting commands while they fit, keeping 8 bytes free so that
// a full FIFO is never mistaken for an empty one.
void PowerProc::flush() {
    bool wrote = false;
    while (!out_.empty()) {
        const uint32_t read = ld(kTxHeader);
        const uint32_t write = ld(kTxHeader + 4);
        if (read >= kFifoSize || write >= kFifoSize) {
            ++errors_;
            break;
        }
        // Equal indices mean an empty FIFO and give the full size. With read at 8 and write at 16
        // the unsigned difference wraps to -8, and adding the size gives kFifoSize - 8.
        const uint32_t free = read - write + (write >= read ? kFifoSize : 0);
        const std::vector<uint8_t> &b = out_.front();
        // Stops at the first command that doesn't fit; letting a shorter one pass would change the
        // order.
        if (free < b.size() + 8) break;
        uint8_t *data = ram_ + kTxHeader + 8;
        for (size_t i = 0; i < b.size(); ++i) data[(write + i) % kFifoSize] = b[i];
        // The bytes must be visible before the index that announces them.
        shm_barrier();
        st(kTxHeader + 4, uint32_t((write + b.size()) % kFifoSize));
        out_.pop_front();
        wrote = true;
    }
    // Only notes that the image must be told; the outermost Call rings once the mutex is free.
    if (wrote) ring_ = true;
}

// The pointer leads into channels_ and must not be kept beyond the call, since link_came_up clears
// the list.
PowerProc::Channel *PowerProc::by_name(const std::string &name) {
    for (Channel &c : channels_)
        if (c.name == name) return &c;
    return nullptr;
}
PowerProc::Channel *PowerProc::by_rcid(uint32_t rcid) {
    // A closed side has id 0, so 0 must not match.
    for (Channel &c : channels_)
        if (rcid != 0 && c.rcid == rcid) return &c;
    return nullptr;
}
PowerProc::Channel *PowerProc::by_lcid(uint32_t lcid) {
    for (Channel &c : channels_)
        if (lcid != 0 && c.lcid == lcid) return &c;
    return nullptr;
}

bool PowerProc::link_up() {
    Call c(*this);
    return link_;
}
uint32_t PowerProc::version() {
    Call c(*this);
    return version_;
}
uint32_t PowerProc::features() {
    Call c(*this);
    return features_;
}
bool PowerProc::halted() {
    Call c(*this);
    return halted_;
}
bool PowerProc::connected() {
    Call c(*this);
    const Channel *ch = by_name(kRequestChannel);
    return ch != nullptr && ch->local == Side::open && ch->remote == Side::open;
}

// ---- the wake-up inputs ------------------------------------------------------

void PowerProc::read_wake_config() {
    ++wake_reads_;
    for (uint32_t n = 0; n < kWakeInputs; ++n) {
        // Each register word covers 32 inputs: input 37 is bit 5 of the word at byte 4.
        const uint32_t w = 4 * (n / 32), bit = 1u << (n % 32);
        wake_[n].enabled = (ld(kWakeupOffset + kWakeEnable + w) & bit) != 0;
        // Packs three register bits into one number: detect A is 1, detect B is 2 and polarity is
        // 4, so B with polarity gives 6.
        wake_[n].trigger = uint8_t(((ld(kWakeupOffset + kWakeDetectA + w) & bit) ? 1 : 0) |
                                   ((ld(kWakeupOffset + kWakeDetectB + w) & bit) ? 2 : 0) |
                                   ((ld(kWakeupOffset + kWakePolarity + w) & bit) ? 4 : 0));
    }
}

PowerProc::WakeInput PowerProc::wake_input(uint32_t n) {
    Call c(*this);
    return n < kWakeInputs ? wake_[n] : WakeInput{};
}

uint32_t PowerProc::wake_config_reads() {
    Call c(*this);
    return wake_reads_;
}

// Latches the input in the status register and raises no line itself. Enabled is judged by the
// last copy from read_wake_config, not by the register's present value.
bool PowerProc::fire_wake_input(uint32_t n) {
    Call c(*this);
    if (n >= kWakeInputs || !wake_[n].enabled) return false;
    const uint32_t at = kWakeupOffset + kWakeStatus + 4 * (n / 32);
    // Keeps the other latched inputs of the same word.
    st(at, ld(at) | (1u << (n % 32)));
    return true;
}

uint64_t PowerProc::requested_wakeup() {
    Call c(*this);
    return uint64_t(ld(kWakeupOffset + kWakeTime)) | uint64_t(ld(kWakeupOffset + kWakeTime + 4)) << 32;
}

std::string PowerProc::describe_wakeup() {
    Call c(*this);
    std::string s = "wake-up inputs read " + std::to_string(wake_reads_) + " enabled";
    for (uint32_t n = 0; n < kWakeInputs; ++n) {
        if (wake_[n].enabled) s += " " + std::to_string(n);
    }
    char b[320];
    snprintf(b, sizeof b,
             "\nwake-up time 0x%llx\nsleep entries %u sleep sets applied %u cpu %s\n"
             "wake-ups timer %u rude %u last %s at 0x%llx\nwake-ups delivered %u\n",
             static_cast<unsigned long long>(uint64_t(ld(kWakeupOffset + kWakeTime)) |
                                             uint64_t(ld(kWakeupOffset + kWakeTime + 4)) << 32),
             sleep_entries_, sleep_sets_applied_, cpu_down_ ? "down" : "up", wakeups_[1], wakeups_[0],
             last_reason_ == 1 ? "Timer" : "Rude", static_cast<unsigned long long>(last_wake_), delivered_);
    return s + b;
}

void PowerProc::cpu_collapsed(bool handed_sleep) {
    Call c(*this);
    // A repeated collapse line while the CPU is down is ignored, so one sleep counts once.
    if (cpu_down_) return;
    cpu_down_ = true;
    // Ends the previous delivery's claim on cpu_up; otherwise this sleep's wake-up would be
    // entered against it.
    delivery_open_ = false;
    ++sleep_entries_;
    // A collapse of the CPU alone leaves the resources as they are; only a
    // sleep handed over applies the sleep set.
    sleep_set_in_force_ = false;
    handed_over_ = handed_sleep;
    if (!handed_sleep) return;
    // One vote in the sleep set is enough, and the count rises once per sleep, not once per
    // resource.
    for (const auto &[at, keys] : sets_) {
        if (std::get<0>(at) == kSetSleep) {
            ++sleep_sets_applied_;
            sleep_set_in_force_ = true;
            break;
        }
    }
    arm_wakeup();
}

void PowerProc::set_counter_page(const uint8_t *page) {
    Call c(*this);
    counter_page_ = page;
}

// A sleep handed over ends at the wake-up block's time, in the image's
// counter: the chip publishes where that counter starts on the host's
// monotonic clock, and this side waits on that clock. The CPU runs after
// the chip's bring-up from there (the image backed its time off by as
// much), so the interrupt comes once that has passed too. A time beyond
// any sleep (the image has no timer) arms nothing: only an input wakes it.
void PowerProc::arm_wakeup() {
    constexpr uint64_t kNever = uint64_t(1) << 50;   // about 1.9 years of counts
    // Cleared before the early returns, so that an expiry left from an earlier sleep is ignored by
    // wake_loop.
    wake_armed_ = false;
    if (counter_page_ == nullptr) return;
    const uint64_t origin = sim_counter::origin(counter_page_);
    const uint64_t wanted = uint64_t(ld(kWakeupOffset + kWakeTime)) | uint64_t(ld(kWakeupOffset + kWakeTime + 4)) << 32;
    if (origin == 0 || wanted >= kNever) return;
    // The descriptors and the thread are made at the first timed sleep and used for later ones.
    // The thread starts only after both exist, because it polls them together.
    if (wake_timer_fd_ < 0) {
        wake_timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        wake_stop_fd_ = eventfd(0, EFD_CLOEXEC);
        if (wake_timer_fd_ < 0 || wake_stop_fd_ < 0) {
            perror("powerproc: wake-up timer");
            return;
        }
        wake_thread_ = std::thread([this] { wake_loop(); });
    }
    wake_requested_ = wanted;
    wake_due_ns_ = origin + sim_counter::ns_of_counts(wanted + kBringUpCounts);
    wake_armed_ = true;
    itimerspec at{};
    // For example, 2500000000 ns becomes 2 s and 500000000 ns.
    at.it_value.tv_sec = time_t(wake_due_ns_ / 1000000000u);
    at.it_value.tv_nsec = long(wake_due_ns_ % 1000000000u);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;   // 0 would disarm it
    // The time is absolute, so one that has already passed expires at once and the wake-up is not
    // lost.
    if (timerfd_settime(wake_timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) perror("powerproc: wake-up timer");
}

// Waits for the timer without the mutex, so arming and cpu_woke can go on meanwhile. The stop
// descriptor is looked at first, which lets the destructor end the thread even when the timer has
// expired too.
void PowerProc::wake_loop() {
    std::unique_lock<std::recursive_mutex> lock(mu_, std::defer_lock);
    for (;;) {
        pollfd fds[2] = {{wake_timer_fd_, POLLIN, 0}, {wake_stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            perror("powerproc: wake-up timer");
            return;
        }
        if (fds[1].revents != 0) return;
        uint64_t expiries = 0;
        // The timer doesn't block: if it was set again after poll returned, its expiry count is
        // gone, the read fails and the loop polls again.
        if (read(wake_timer_fd_, &expiries, sizeof expiries) != sizeof expiries) continue;   // armed again meanwhile
        lock.lock();
        // Armed again since, for a later time: the timer holds that time.
        if (!wake_armed_ || !cpu_down_ || sim_counter::host_ns() < wake_due_ns_) {
            lock.unlock();
            continue;
        }
        wake_armed_ = false;
        ++delivered_;
        // The zero is cpu_up, which cpu_woke fills in if the CPU comes back from this sleep.
        deliveries_.push_back(Delivery{wake_requested_, sim_counter::now(counter_page_), 0});
        if (deliveries_.size() > 32) deliveries_.pop_front();
        delivery_open_ = true;
        lock.unlock();
        // Raised after the unlock, so that the chip's response can call back into this object.
        if (raise_ != nullptr) raise_(raise_ctx_, kLineWakeup);
    }
}

uint32_t PowerProc::wakeups_delivered() {
    Call c(*this);
    return delivered_;
}

std::vector<PowerProc::Delivery> PowerProc::deliveries() {
    Call c(*this);
    return std::vector<Delivery>(deliveries_.begin(), deliveries_.end());
}

std::string PowerProc::describe_deliveries() {
    std::string s;
    // deliveries() locks and returns a copy, so the formatting runs without the mutex.
    for (const Delivery &d : deliveries()) {
        char b[160];
        snprintf(b, sizeof b, "wake-up for 0x%llx delivered at 0x%llx (+%lld us) cpu up at 0x%llx\n",
                 static_cast<unsigned long long>(d.requested), static_cast<unsigned long long>(d.delivered),
                 static_cast<long long>((int64_t(d.delivered) - int64_t(d.requested)) * 10 / 192),
                 static_cast<unsigned long long>(d.cpu_up));
        s += b;
    }
    return s;
}

bool PowerProc::cpu_down() {
    Call c(*this);
    return cpu_down_;
}

// Ends a sleep at counter value now: disarms the timer, turns the next-active votes into active
// ones, writes the sleep statistics and then releases the waiting acknowledgements. If the CPU
// wasn't down, only the acknowledgements go out.
uint32_t PowerProc::cpu_woke(uint64_t now) {
    Call c(*this);
    const uint64_t wanted = uint64_t(ld(kWakeupOffset + kWakeTime)) | uint64_t(ld(kWakeupOffset + kWakeTime + 4)) << 32;
    // Judged by time alone: with 1000 requested, waking at 1000 is a timer wake-up and at 999 a
    // rude one.
    const uint32_t reason = now >= wanted ? kWakeTimer : kWakeRude;
    if (!cpu_down_) {
        answer_wakeup_acks();
        return reason;
    }
    cpu_down_ = false;
    if (wake_armed_) {
        // Up already (an interrupt came first): the wake-up armed for it is moot.
        wake_armed_ = false;
        const itimerspec off{};
        timerfd_settime(wake_timer_fd_, 0, &off, nullptr);
    }
    if (delivery_open_ && !deliveries_.empty()) deliveries_.back().cpu_up = now;
    delivery_open_ = false;
    sleep_set_in_force_ = false;
    // The next-active values are what the CPU wakes to.
    for (auto it = sets_.begin(); it != sets_.end();) {
        const auto &[set, type, id] = it->first;
        if (set != kSetNextActive) {
            ++it;
            continue;
        }
        // May insert into sets_ during the walk, so sets_ must stay a container whose iterators
        // survive an insertion.
        std::map<uint32_t, std::vector<uint8_t>> &active = sets_[SetKey{kSetActive, type, id}];
        // Only the keys named are replaced: active A=1, B=2 with next-active B=3 becomes A=1, B=3.
        for (const auto &[key, value] : it->second) active[key] = value;
        it = sets_.erase(it);
    }
    // The wake-ups of the sleeps handed over count: a collapse of the CPU
    // alone ends on the CPU's own timers, at no time this side was given.
    if (handed_over_) {
        ++wakeups_[reason];
        last_reason_ = reason;
        last_wake_ = now;
    }
    // The indication and the bring-up request at the wake-up's start (the
    // wake-up block's time for a timed one), the acknowledgement as the CPU
    // came back.
    const uint64_t began = handed_over_ && reason == kWakeTimer ? wanted : now;
    handed_over_ = false;
    for (const auto &[off, at] : {std::pair{kStatWakeupInd, began}, {kStatBringupReq, began}, {kStatBringupAck, now}}) {
        st(kSleepStatsOffset + off, uint32_t(at));
        st(kSleepStatsOffset + off + 4, uint32_t(at >> 32));
    }
    st(kSleepStatsOffset + kStatReason, reason);
    st(kSleepStatsOffset + kStatSleepTrans, 0);
    st(kSleepStatsOffset + kStatWakeTrans, 0);
    // Last, so that the merged votes and the statistics are in place when the image sees its
    // acknowledgements.
    answer_wakeup_acks();
    return reason;
}

// The value in force for one key, or an empty vector if there is no vote. During a sleep handed
// over, the sleep set comes first and the active set fills the gaps: active A=1, B=2 with sleep
// A=0 gives A=0, B=2.
std::vector<uint8_t> PowerProc::applied(uint32_t type, uint32_t id, uint32_t key) {
    Call c(*this);
    for (uint32_t set : {cpu_down_ && sleep_set_in_force_ ? kSetSleep : kSetActive, kSetActive}) {
        const auto at = sets_.find(SetKey{set, type, id});
        if (at == sets_.end()) continue;
        const auto v = at->second.find(key);
        if (v != at->second.end()) return v->second;
    }
    return {};
}

uint32_t PowerProc::sleep_entries() {
    Call c(*this);
    return sleep_entries_;
}

uint32_t PowerProc::sleep_sets_applied() {
    Call c(*this);
    return sleep_sets_applied_;
}

uint32_t PowerProc::wakeups(uint32_t reason) {
    Call c(*this);
    return reason < 2 ? wakeups_[reason] : 0;
}

std::string PowerProc::describe() {
    // Held across the whole text, so that the channels, requests and votes come from the same
    // moment. describe_sets locks again, which the recursive mutex permits.
    Call c(*this);
    std::string s;
    if (link_) {
        s += "link up version ";
        s += std::to_string(version_);
        s += " features ";
        s += std::to_string(features_);
        s += '\n';
    } else
        s += "link down\n";
    for (const Channel &ch : channels_)
        s += "channel \"" + ch.name + "\" local " + side_name(ch.local) + " remote " + side_name(ch.remote) + "\n";
    for (const Request &r : requests_) s += r.text() + "\n";
    if (halted_) s += "halted\n";
    s += describe_sets();
    return s;
}

std::vector<Request> PowerProc::requests() {
    Call c(*this);
    return std::vector<Request>(requests_.begin(), requests_.end());
}

void PowerProc::answer_error(int code) {
    Call c(*this);
    // Replaces an error still pending; handle_request uses it for the next request it would
    // otherwise answer.
    error_ = code;
}

void PowerProc::set_silent(bool on) {
    Call c(*this);
    silent_ = on;
}

// Puts bytes straight into the FIFO, past out_, the channel state and the check for room. The
// caller answers for their format and for not overrunning what the image hasn't read.
void PowerProc::write_raw(const void *bytes, size_t n) {
    Call c(*this);
    // Brings the index back into range, as publish_write_index may have left one beyond the FIFO.
    const uint32_t write = ld(kTxHeader + 4) % kFifoSize;
    uint8_t *data = ram_ + kTxHeader + 8;
    for (size_t i = 0; i < n; ++i) data[(write + i) % kFifoSize] = static_cast<const uint8_t *>(bytes)[i];
    shm_barrier();
    st(kTxHeader + 4, uint32_t((write + n) % kFifoSize));
    ring_ = true;
}

// Stores the index unchecked. While it is out of range, flush counts an error and writes nothing,
// so queued commands wait until it is valid again.
void PowerProc::publish_write_index(uint32_t index) {
    Call c(*this);
    shm_barrier();
    st(kTxHeader + 4, index);
    ring_ = true;
}

uint32_t PowerProc::write_index() {
    Call c(*this);
    return ld(kTxHeader + 4);
}

void PowerProc::set_reading(bool on) {
    Call c(*this);
    reading_ = on;
    // Catches up on what the image wrote while reading was off, without waiting for its next line.
    if (on) service();
}

std::vector<Received> PowerProc::take_received() {
    Call c(*this);
    std::vector<Received> r;
    // Hands over the records and leaves the list empty, so each command is returned once.
    r.swap(received_);
    return r;
}

uint32_t PowerProc::protocol_errors() {
    Call c(*this);
    return errors_;
}

}  // namespace powerproc_far
