// The tag stream of a sequence.
#include "i2c_seq.h"

namespace i2c_seq {

namespace {

// Zero-length transfers and partial contexts are both legal here, so callers test the size and the
// context apart from the direction.
bool is_read(const I2cTransfer &t) { return t.eTranDirection == I2C_READ_TRANSFER; }
bool starts(const I2cTransfer &t) { return t.eTranCtxt == I2C_CTX_WHOLE || t.eTranCtxt == I2C_CTX_START; }
bool stops(const I2cTransfer &t) { return t.eTranCtxt == I2C_CTX_WHOLE || t.eTranCtxt == I2C_CTX_STOP; }

// The byte at the cursor, or false past the descriptors or the length.
uint8_t *at(const I2cTransfer &t, Cursor &c) {
    // A null return means there is no place for the byte: out_next then sends a zero and in_byte
    // drops the data, and both still advance the cursor.
    if (t.pI2cBuffDesc == nullptr) return nullptr;
    // Descriptors are consumed in order until they cover the transfer's
    // length; an empty one ends the list (nothing beyond it is read).
    while (c.covered < t.uTrSize) {
        // The transfer carries no descriptor count, so this index is bounded only by the covered
        // bytes reaching the length or by an empty descriptor.
        const I2cBufDesc &d = t.pI2cBuffDesc[c.desc];
        if (d.uBuffSize == 0) return nullptr;
        if (c.offset < d.uBuffSize)
            return d.pBuff != nullptr && c.covered + c.offset < t.uTrSize ? d.pBuff + c.offset : nullptr;
        // The cursor moves on only when the next byte is asked for, so an offset equal to the
        // descriptor's size is a normal resting state between calls.
        c.covered += d.uBuffSize;
        ++c.desc;
        c.offset = 0;
    }
    return nullptr;
}

}  // namespace

// Rounds up: 254 bytes give (254 + 253) / 254 = 1 chunk, 255 give 2, and 0 gives none.
uint32_t chunks(uint32_t length) { return (length + kChunk - 1) / kChunk; }
uint32_t write_chunk(uint32_t left) { return left >= kChunk + 1 ? kChunk : left; }
// With 256 bytes left a full chunk would leave a tail of 2, so this takes 253 and leaves 3. The
// number of chunks stays 2, which keeps chunks() right for out_need and in_need.
uint32_t read_chunk(uint32_t left) {
    if (left == kChunk + 2) return kChunk - 1;
    return left >= kChunk + 1 ? kChunk : left;
}

// Each chunk costs a tag and a count, and the transfer a START and an address: a 300-byte read
// needs 2 * 2 + 2 = 6 bytes, a 300-byte write 306. High speed adds a START and the master code.
uint32_t out_need(const I2cTransfer &t, bool hs) {
    const uint32_t c = chunks(t.uTrSize);
    uint32_t n = is_read(t) ? 2 * c + 2 : t.uTrSize + 2 * c + 2;
    if (hs && starts(t)) n += 2;
    return n;
}

// Each chunk comes back with its tag and count before the data, so a 300-byte read needs 304
// bytes.
uint32_t in_need(const I2cTransfer &t) { return is_read(t) ? t.uTrSize + 2 * chunks(t.uTrSize) : 0; }

void totals(const I2cSequence &s, bool hs, uint32_t *out_bytes, uint32_t *in_bytes) {
    uint32_t out = 0, in = 0;
    for (uint32_t i = 0; i < s.uNumTransfers; ++i) {
        const I2cTransfer &t = s.pTransfer[i];
        // Mirrors the padding in step 0 of out_next and must change with it. After a one-byte
        // write (5 bytes) a one-byte read starts at 8 and ends at 12.
        if (is_read(t) && t.uTrSize == 1) out = (out + 3) & ~3u;
        out += out_need(t, hs);
        in += in_need(t);
    }
    *out_bytes = out;
    *in_bytes = in;
}

// Only the pointer is kept, so the sequence, its transfers and its descriptors must outlive the
// run.
void out_init(OutSeq &o, const I2cSequence *s, bool hs) {
    o = OutSeq{};
    o.seq = s;
    o.hs = hs;
    o.state = s->uNumTransfers != 0 ? kOutFilling : kOutTagsDone;
}

// Steps of one transfer: 0 padding and the high-speed code, 1 START, 2 the
// address, 3 a chunk's tag, 4 its count, 5 write data.
bool out_next(OutSeq &o, uint8_t *b) {
    // A step that yields no byte continues round the loop; one that yields a tag, count, address
    // or pad breaks out to the counters below.
    for (;;) {
        if (o.state != kOutFilling || o.ti >= o.seq->uNumTransfers) {
            if (o.state == kOutFilling) o.state = kOutTagsDone;
            return false;
        }
        const I2cTransfer &t = o.seq->pTransfer[o.ti];
        switch (o.step) {
        case 0:
            // The step stays 0 while pads go out, so with 5 bytes produced three calls return a
            // pad before the transfer begins.
            if (is_read(t) && t.uTrSize == 1 && (o.produced & 3u) != 0) {
                *b = kTagPad;
                break;
            }
            o.step = 10;
            continue;
        case 10:
            o.step = 1;
            // Steps 10 and 11 send a START and the master code first; step 1 then sends the
            // transfer's own START.
            if (o.hs && starts(t)) {
                *b = kTagStart;
                o.step = 11;
                break;
            }
            continue;
        case 11:
            *b = kHsMasterCode;
            o.step = 1;
            break;
        case 1:
            *b = !is_read(t) && t.uTrSize == 0 ? kTagStartStop : kTagStart;
            o.step = 2;
            break;
        case 2:
            *b = uint8_t((t.tranCfg << 1) | (is_read(t) ? 1u : 0u));
            o.step = 3;
            o.data_index = 0;
            o.cur = Cursor{};
            // An empty write is complete after its address. An empty read goes on to step 3, which
            // finds nothing left and moves to the next transfer.
            if (!is_read(t) && t.uTrSize == 0) {
                ++o.ti;
                o.step = 0;
            }
            break;
        case 3: {
            if (o.data_index >= t.uTrSize) {
                ++o.ti;
                o.step = 0;
                continue;
            }
            const uint32_t left = t.uTrSize - o.data_index;
            const uint32_t n = is_read(t) ? read_chunk(left) : write_chunk(left);
            // Only a transfer's last chunk may carry the stop. A read that ends without one has
            // its own tag, while a write keeps the plain write tag.
            const bool last = n == left;
            o.chunk_end = o.data_index + n;
            if (is_read(t))
                *b = !last ? kTagRead : stops(t) ? kTagReadStop : kTagReadLast;
            else
                *b = last && stops(t) ? kTagWriteStop : kTagWrite;
            o.step = 4;
            break;
        }
        case 4:
            *b = uint8_t(o.chunk_end - o.data_index);
            if (is_read(t)) {
                // A read sends no data, so its whole chunk counts as done here and step 3 goes on
                // with the next one.
                o.data_index = o.chunk_end;
                o.step = 3;
            } else {
                o.step = 5;
            }
            break;
        case 5: {
            const uint8_t *p = at(t, o.cur);
            *b = p != nullptr ? *p : 0;
            ++o.cur.offset;
            if (++o.data_index == o.chunk_end) o.step = 3;
            // Data returns here, past the shared counters, so tag_bytes leaves it out while
            // produced includes it.
            ++o.produced;
            return true;
        }
        default: o.state = kOutError; return false;
        }
        ++o.produced;
        ++o.tag_bytes;
        return true;
    }
}

void in_init(InSeq &in, const I2cSequence *s) {
    in = InSeq{};
    in.seq = s;
    // With no read that has data, ti stays past the end and the state stays kInNone, so in_byte
    // ignores its input.
    in.ti = s->uNumTransfers;
    for (uint32_t i = 0; i < s->uNumTransfers; ++i) {
        if (is_read(s->pTransfer[i]) && s->pTransfer[i].uTrSize != 0) {
            in.ti = i;
            in.state = kInReading;
            break;
        }
    }
}

// Steps: 0 a chunk's tag, 1 its count, 2 its data. The chunk sizes are the
// sequence's own; the count byte the engine echoes is not trusted.
void in_byte(InSeq &in, uint8_t b) {
    if (in.state != kInReading) return;
    const I2cTransfer &t = in.seq->pTransfer[in.ti];
    switch (in.step) {
    case 0:
        // The same read_chunk that out_next used splits the length, so the two agree on where the
        // next tag falls.
        in.chunk_end = in.data_index + read_chunk(t.uTrSize - in.data_index);
        in.step = 1;
        return;
    case 1: in.step = 2; return;
    default: {
        uint8_t *p = at(t, in.cur);
        if (p != nullptr) {
            *p = b;
            ++in.stored;
        }
        // Advances even when the byte was dropped, so short descriptors do not shift the position
        // of later tags.
        ++in.cur.offset;
        if (++in.data_index < in.chunk_end) return;
        in.step = 0;
        if (in.data_index < t.uTrSize) return;
        // The next read transfer, or the end of the input.
        uint32_t i = in.ti + 1;
        while (i < in.seq->uNumTransfers &&
               !(is_read(in.seq->pTransfer[i]) && in.seq->pTransfer[i].uTrSize != 0))
            ++i;
        in.ti = i;
        in.data_index = 0;
        in.cur = Cursor{};
        if (i >= in.seq->uNumTransfers) in.state = kInDone;
        return;
    }
    }
}

}  // namespace i2c_seq
