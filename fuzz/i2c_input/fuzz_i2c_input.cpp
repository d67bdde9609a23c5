// What comes back in the serial engine's input FIFO is the engine's and the
// slaves' doing: whatever the words (tags, counts, data) and whatever the
// sequence (transfers, directions, lengths, descriptors), the input parser
// stores only inside the read transfers' descriptors, never more bytes than
// they hold, and the output sequencer ends with every tag generated.
//
// Input: byte 0 the number of transfers (1..4); per transfer 4 bytes
// (direction and context, length low and high, descriptor split); the rest
// the input FIFO's words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "i2c_seq.h"

namespace {

constexpr uint32_t kMaxLength = 600;
constexpr uint8_t kGuard = 0xEE;
constexpr uint32_t kPad = 16;

struct Client {
    std::vector<uint8_t> memory;     // descriptors' bytes with guards between
    std::vector<I2cBufDesc> descs;
    std::vector<std::pair<size_t, size_t>> spans;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t count = 1 + data[0] % 4;
    size_t at = 1;
    if (size < at + 4 * count) return 0;
    std::vector<Client> clients(count);
    std::vector<I2cTransfer> transfers(count);
    for (uint32_t i = 0; i < count; ++i, at += 4) {
        const uint8_t mode = data[at];
        const uint32_t length = (data[at + 1] | (uint32_t(data[at + 2]) << 8)) % (kMaxLength + 1);
        const uint32_t split = length == 0 ? 0 : data[at + 3] % (length + 1);
        Client &c = clients[i];
        // Two descriptors covering the length (the first may be short of
        // it, the list ended by an empty one), guarded on every side.
        const uint32_t parts[2] = {split, length - split};
        c.memory.assign(3 * kPad + length, kGuard);
        size_t off = kPad;
        for (uint32_t p = 0; p < 2; ++p) {
            if (parts[p] == 0) continue;
            c.spans.push_back({off, parts[p]});
            off += parts[p] + kPad;
        }
        for (const auto &s : c.spans) c.descs.push_back(I2cBufDesc{c.memory.data() + s.first, uint32_t(s.second)});
        c.descs.push_back(I2cBufDesc{nullptr, 0});
        transfers[i] = I2cTransfer{c.descs.data(), length, 0x50, uint8_t(mode & 1), uint8_t((mode >> 1) & 3)};
    }
    const I2cSequence seq{transfers.data(), count};
    i2c_seq::OutSeq out;
    i2c_seq::out_init(out, &seq, (data[0] & 0x80) != 0);
    uint8_t b;
    uint32_t produced = 0;
    while (i2c_seq::out_next(out, &b)) {
        if (++produced > 8 * kMaxLength) abort();
    }
    if (out.state != i2c_seq::kOutTagsDone) abort();
    i2c_seq::InSeq in;
    i2c_seq::in_init(in, &seq);
    for (; at + 4 <= size; at += 4) {
        uint32_t word;
        memcpy(&word, data + at, 4);
        for (uint32_t k = 0; k < 4; ++k) i2c_seq::in_byte(in, uint8_t(word >> (8 * k)));
    }
    uint32_t capacity = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Client &c = clients[i];
        if (transfers[i].eTranDirection == I2C_READ_TRANSFER) capacity += transfers[i].uTrSize;
        // The guards are untouched; a write transfer's bytes too.
        size_t pos = 0;
        for (const auto &s : c.spans) {
            for (; pos < s.first; ++pos)
                if (c.memory[pos] != kGuard) abort();
            pos = s.first + s.second;
            if (transfers[i].eTranDirection == I2C_WRITE_TRANSFER)
                for (size_t k = s.first; k < pos; ++k)
                    if (c.memory[k] != kGuard) abort();
        }
        for (; pos < c.memory.size(); ++pos)
            if (c.memory[pos] != kGuard) abort();
    }
    if (in.stored > capacity) abort();
    if (in.state != i2c_seq::kInNone && in.state != i2c_seq::kInReading && in.state != i2c_seq::kInDone) abort();
    return 0;
}
