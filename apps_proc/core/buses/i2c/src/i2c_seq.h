// The tag stream of a sequence: the output sequencer that produces it and
// the input sequencer that parses what comes back. No register access:
// the engine feeds them and the tests and the fuzz target drive them alone.
#pragma once

#include <stdint.h>

#include "i2c_api.h"

namespace i2c_seq {

constexpr uint8_t kTagStart = 0x81;
constexpr uint8_t kTagStartStop = 0x8A;
constexpr uint8_t kTagWrite = 0x82;
constexpr uint8_t kTagWriteStop = 0x83;
constexpr uint8_t kTagRead = 0x85;
constexpr uint8_t kTagReadLast = 0x86;
constexpr uint8_t kTagReadStop = 0x87;
constexpr uint8_t kTagInputEnd = 0x93;
constexpr uint8_t kTagPad = 0x96;
constexpr uint8_t kHsMasterCode = 0x0F;
constexpr uint32_t kChunk = 254;

enum OutState : uint32_t { kOutFilling = 2, kOutTagsDone = 3, kOutDone = 4, kOutError = 5 };
enum InState : uint32_t { kInNone = 0, kInReading = 3, kInDone = 6, kInAborted = 7 };

// Chunks of a transfer of length bytes, and the next chunk's size with
// left bytes to go.
uint32_t chunks(uint32_t length);
uint32_t write_chunk(uint32_t left);
uint32_t read_chunk(uint32_t left);
// Output and input bytes one transfer needs (tags, counts, data).
uint32_t out_need(const I2cTransfer &t, bool hs);
uint32_t in_need(const I2cTransfer &t);
// The sequence's output and input byte counts (one-byte reads padded).
void totals(const I2cSequence &s, bool hs, uint32_t *out_bytes, uint32_t *in_bytes);

// Reads through a transfer's descriptors: at most the transfer's length,
// and never past a descriptor's end.
struct Cursor {
    uint32_t desc = 0;
    uint32_t offset = 0;
    uint32_t covered = 0;     // bytes of the descriptors before desc
};

struct OutSeq {
    const I2cSequence *seq = nullptr;
    bool hs = false;
    uint32_t state = kOutFilling;
    uint32_t ti = 0;          // current transfer
    uint32_t step = 0;
    uint32_t data_index = 0;  // bytes of the transfer done
    uint32_t chunk_end = 0;
    uint32_t produced = 0;    // output bytes so far
    uint32_t tag_bytes = 0;
    Cursor cur;
};

struct InSeq {
    const I2cSequence *seq = nullptr;
    uint32_t state = kInNone;
    uint32_t ti = 0;
    uint32_t step = 0;
    uint32_t data_index = 0;
    uint32_t chunk_end = 0;
    uint32_t stored = 0;      // data bytes given to the descriptors
    Cursor cur;
};

void out_init(OutSeq &o, const I2cSequence *s, bool hs);
// The next output byte; false when every tag is out (state kOutTagsDone).
bool out_next(OutSeq &o, uint8_t *b);
void in_init(InSeq &in, const I2cSequence *s);
// One input byte; stores data only inside the read transfers' descriptors.
void in_byte(InSeq &in, uint8_t b);

}  // namespace i2c_seq
