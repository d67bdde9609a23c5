// Board controller model, written from the frame layout.
#include "board_mcu.h"

#include <cstring>

#include "crc_run.h"
#include "sim_tlmm.h"

namespace {

// Offsets into a frame; byte 0 lies before the magic and outside the checksum, which covers bytes
// 1 to 164. The payload area is 165 - 7 = 158 bytes.
constexpr size_t kMagic = 1, kLength = 3, kCommand = 5, kPayload = 7, kCrc = 165;
constexpr size_t kKept = 16;
constexpr uint16_t kOwnCommand = 255;
constexpr uint16_t kNullData = 20;

// Register 0xFFFF with two zero bytes appended: the plain run from 0x1D0F.
uint16_t crc16(const uint8_t *p, size_t n) { return crc16_run(0x1D0F, p, n); }

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

void keep(std::deque<BoardMcu::Frame> &q, const BoardMcu::Frame &f) {
    q.push_back(f);
    if (q.size() > kKept) q.pop_front();
}

bool payload_is(const uint8_t *p, size_t n, std::initializer_list<uint8_t> want) {
    return n == want.size() && std::memcmp(p, want.begin(), n) == 0;
}

}  // namespace

// Drops the frames, counters and fault but keeps the voltages set by volt().
void BoardMcu::reset() {
    {
        std::lock_guard<std::mutex> g(mu_);
        in_at_ = out_at_ = 0;
        out_.clear();
        sent_.clear();
        got_.clear();
        fault_ = SIM_BOARD_MCU_FAULT_NONE;
        rejected_ = 0;
        received_ = 0;
    }
    update_line();
}

void BoardMcu::start(bool read) {
    std::lock_guard<std::mutex> g(mu_);
    // Only rewinds, so a frame that was read in part is sent again from its first byte. In the
    // other direction, a partly written frame is abandoned.
    if (read) out_at_ = 0;
    else in_at_ = 0;
}

void BoardMcu::write(uint8_t b) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Once a frame is full, further bytes are ignored until start() rewinds the position.
        if (in_at_ >= in_.size()) return;
        in_[in_at_++] = b;
        if (in_at_ < in_.size()) return;
        received_locked();
    }
    update_line();
}

uint8_t BoardMcu::read() {
    bool done = false;
    uint8_t b = 0xFF;
    {
        std::lock_guard<std::mutex> g(mu_);
        // out_at_ stays at the frame length after the last byte, so the next queued frame is not
        // begun before a new start(); until then reads give 0xFF.
        if (out_.empty() || out_at_ >= SIM_BOARD_MCU_FRAME) return b;
        b = out_.front()[out_at_++];
        // A frame leaves the queue only when its last byte has been read, and only then can the
        // line change.
        if (out_at_ == SIM_BOARD_MCU_FRAME) {
            keep(sent_, out_.front());
            out_.pop_front();
            done = true;
        }
    }
    if (done) update_line();
    return b;
}

void BoardMcu::received_locked() {
    // Kept and counted before the checks, so frames() and received() include rejected frames.
    keep(got_, in_);
    ++received_;
    const uint16_t length = le16(&in_[kLength]);
    // The length field counts the two command bytes as well as the payload, hence 2 to 160 for
    // payloads of 0 to 158 bytes.
    if (crc16(&in_[kMagic], kCrc - kMagic) != le16(&in_[kCrc]) || in_[kMagic] != 'M' || in_[kMagic + 1] != 'O' ||
        length < 2 || length > 160) {
        ++rejected_;
        return;
    }
    const uint16_t command = le16(&in_[kCommand]);
    // A frame without data is echoed with its command and no payload.
    if (command == kNullData && length == 2) {
        queue_locked(kNullData, {});
        return;
    }
    if (command != kOwnCommand || fault_ == SIM_BOARD_MCU_FAULT_OWN_SILENT) return;
    const uint8_t *p = &in_[kPayload];
    const size_t n = length - 2u;
    if (payload_is(p, n, {0x24, 0x03, 0x4B, 0x2C, 0x01, 0x87})) {
        queue_locked(kOwnCommand, {0x24, 0x03, 0x6B, 0x10, 0x0E, 0x76});
    } else if (payload_is(p, n, {0x24, 0x03, 0x42, 0x10, 0x0E, 0x9F})) {
        queue_locked(kOwnCommand, {0x24, 0x03, 0x62, 0x10, 0x0E, 0x7F});
    } else if (payload_is(p, n, {0x24, 0x02, 0x41, 0x1B, 0xA3})) {
        // Voltages go out low byte first: 12000 is 0x2EE0 and is sent as E0 2E. A second frame is
        // queued behind this one, so the request leaves two frames to read.
        queue_locked(kOwnCommand, {0x24, 0x0A, 0x61, 0x1B, uint8_t(supply_), uint8_t(supply_ >> 8), uint8_t(battery_),
                                   uint8_t(battery_ >> 8), 0, 0});
        queue_locked(kOwnCommand, {0x24, 0x02, 0x62, 0x1B, 0x00});
    }
}

// Builds a whole zero-padded frame and applies the active fault to it. The caller holds mu_ and
// must call update_line() after releasing it.
void BoardMcu::queue_locked(uint16_t command, const std::vector<uint8_t> &payload) {
    if (fault_ == SIM_BOARD_MCU_FAULT_SILENT) return;
    Frame f{};
    const bool mo = fault_ == SIM_BOARD_MCU_FAULT_MAGIC;
    f[kMagic] = mo ? 'M' : 'S';
    f[kMagic + 1] = 'O';
    const size_t n = payload.size() > 158 ? 158 : payload.size();
    f[kLength] = uint8_t(n + 2);
    f[kLength + 1] = 0;
    f[kCommand] = uint8_t(command);
    f[kCommand + 1] = uint8_t(command >> 8);
    if (n > 0) std::memcpy(&f[kPayload], payload.data(), n);   // a frame may carry no payload
    // Computed after the magic is chosen, so a frame with the wrong magic still has a matching
    // checksum and each fault tests one thing.
    const uint16_t crc = crc16(&f[kMagic], kCrc - kMagic);
    f[kCrc] = uint8_t(crc ^ (fault_ == SIM_BOARD_MCU_FAULT_CRC ? 0x01 : 0x00));
    f[kCrc + 1] = uint8_t(crc >> 8);
    out_.push_back(f);
}

// The line is low while a frame waits.
void BoardMcu::update_line() {
    bool waiting;
    {
        std::lock_guard<std::mutex> g(mu_);
        waiting = !out_.empty();
    }
    sim_tlmm_set_input(SIM_BOARD_MCU_GPIO, waiting ? 0 : 1);
}

void BoardMcu::volt(uint32_t supply, uint32_t battery) {
    std::lock_guard<std::mutex> g(mu_);
    supply_ = supply;
    battery_ = battery;
}

bool BoardMcu::send(const uint8_t *bytes, size_t length) {
    if (length < 2 || length > 160) return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The first two bytes are the command, low byte first, and the rest is the payload.
        queue_locked(le16(bytes), std::vector<uint8_t>(bytes + 2, bytes + length));
    }
    update_line();
    return true;
}

void BoardMcu::fault(int f) {
    std::lock_guard<std::mutex> g(mu_);
    fault_ = f;
}

size_t BoardMcu::frames(int direction, uint8_t *out, size_t max) {
    std::lock_guard<std::mutex> g(mu_);
    // Direction 0 gives frames written by the host, other values those it has read completely.
    // Both lists hold the last 16, oldest first, and out needs room for max whole frames.
    const std::deque<Frame> &q = direction == 0 ? got_ : sent_;
    size_t n = 0;
    for (const Frame &f : q) {
        if (n == max) break;
        std::memcpy(out + n * SIM_BOARD_MCU_FRAME, f.data(), SIM_BOARD_MCU_FRAME);
        ++n;
    }
    return n;
}

uint32_t BoardMcu::rejected() {
    std::lock_guard<std::mutex> g(mu_);
    return rejected_;
}

uint32_t BoardMcu::received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

size_t BoardMcu::pending() {
    std::lock_guard<std::mutex> g(mu_);
    // Includes a frame that has been read only in part.
    return out_.size();
}
