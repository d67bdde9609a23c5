// The modem's loopback client: packets out on "LOOPBACK", their echoes
// checked, and the order in which the image takes them.
#include <string.h>

#include "smd_far.h"

namespace modem_smd {

// Sends numbered packets over "LOOPBACK" and checks that each comes back unchanged and in order.
// start() opens the channel, and its handlers do the rest: connecting starts pump(), which keeps
// up to in_flight packets unanswered, and each verified echo lets it send more. on_room() counts
// packets the image has taken, and check_order() compares that with the echoes at the end of a
// service pass. The first failure or the last echo ends the run through finish().
LoopbackCheck::LoopbackCheck(SmdFar &far, const Options &options,
                             std::function<void(const std::string &)> report)
    : far_(far), opt_(options), report_(std::move(report)) {}

bool LoopbackCheck::start() {
    ChannelOptions o;
    o.mode = Mode::sink;
    o.transfer_mode = 2;
    o.reopen = true;
    ChannelHandlers h;
    h.on_state = [this](bool connected) { on_state(connected); };
    h.on_data = [this](const uint8_t *data, size_t size) { on_data(data, size); };
    h.on_room = [this](uint64_t taken) { on_room(taken); };
    h.on_serviced = [this] { check_order(); };
    index_ = far_.open("LOOPBACK", o, h);
    return index_ >= 0;
}

// Sizes 1 .. max_size, spread so that neighbours differ and both ends occur.
std::vector<uint8_t> LoopbackCheck::payload(uint32_t n) const {
    // With max_size 100, packets 0 to 3 have 100, 1, 95 and 92 bytes.
    const uint32_t size = n == 0 ? opt_.max_size : n == 1 ? 1 : 1 + (n * 97u) % opt_.max_size;
    std::vector<uint8_t> p(size);
    // The i >> 8 term keeps blocks of 256 bytes from being identical, so a misplaced block shows
    // up.
    for (uint32_t i = 0; i < size; ++i) p[i] = uint8_t(n * 31u + i * 7u + (i >> 8));
    return p;
}

void LoopbackCheck::on_state(bool connected) {
    if (done_) return;
    if (!connected) {
        if (running_) finish(false, "the image closed \"LOOPBACK\" after " + std::to_string(echoed_) + " echoes");
        return;
    }
    running_ = true;
    pump();
}

void LoopbackCheck::pump() {
    while (running_ && !done_ && sent_ < opt_.packets && sent_ - echoed_ < opt_.in_flight) {
        const std::vector<uint8_t> p = payload(sent_);
        if (!far_.send_packet(index_, p.data(), p.size())) return;
        sizes_.push_back(uint32_t(p.size()));
        written_ += kPacketHeader + p.size();
        // Stream offset just past this packet; on_room() counts a packet as taken only when the
        // image's total reaches it.
        ends_.push_back(written_);
        ++sent_;
    }
}

void LoopbackCheck::on_room(uint64_t taken) {
    while (taken_ < ends_.size() && ends_[taken_] <= taken) ++taken_;
}

// The image's loopback server takes a packet only after it has handed out
// the echo of the one before.
void LoopbackCheck::check_order() {
    // One packet may be ahead of the echoes: after 3 echoes, 4 taken is right and 5 fails.
    if (running_ && !done_ && taken_ > echoed_ + 1)
        finish(false, "packet " + std::to_string(taken_) + " taken before the echo of packet " +
                          std::to_string(echoed_ + 1));
}

void LoopbackCheck::on_data(const uint8_t *data, size_t size) {
    if (done_) return;
    rx_.insert(rx_.end(), data, data + size);
    while (rx_.size() >= kPacketHeader && !done_) {
        uint32_t len;
        memcpy(&len, rx_.data(), 4);
        // The length is checked before the body is awaited, so a wrong one fails at once.
        if (echoed_ >= sent_ || len != sizes_[echoed_]) {
            finish(false, "echo " + std::to_string(echoed_ + 1) + " has length " + std::to_string(len) +
                              ", expected " + std::to_string(echoed_ < sent_ ? sizes_[echoed_] : 0));
            return;
        }
        // Chunks can split a packet anywhere; a partial one stays in rx_ for the next call.
        if (rx_.size() < kPacketHeader + len) break;
        if (payload(echoed_) != std::vector<uint8_t>(rx_.begin() + kPacketHeader, rx_.begin() + kPacketHeader + len)) {
            finish(false, "echo " + std::to_string(echoed_ + 1) + " differs from the packet sent");
            return;
        }
        rx_.erase(rx_.begin(), rx_.begin() + kPacketHeader + len);
        ++echoed_;
    }
    if (echoed_ == opt_.packets) {
        finish(true, "");
        return;
    }
    pump();
}

void LoopbackCheck::finish(bool ok, const std::string &why) {
    // Set before reporting, so later callbacks change nothing and the result is reported once.
    done_ = true;
    passed_ = ok;
    if (!report_) return;
    if (ok)
        report_("loopback: " + std::to_string(opt_.packets) + " packets of 1 to " + std::to_string(opt_.max_size) +
                " bytes sent on \"LOOPBACK\" came back unchanged, none taken before the previous echo");
    else
        report_("loopback: FAILED: " + why);
}

}  // namespace modem_smd
