// Decoder of a trace capture (FORMAT.md beside this tool): packets of
// 32-bit words, grouped per stimulus port into events, events with
// arguments, framed messages, raw bytes and triggers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace trace_decode {

struct Record {
    enum class Kind { Event, EventArgs, Message, Bytes, Trigger, Flag };
    Kind kind = Kind::Bytes;
    uint32_t port = 0;
    bool stamped = false;
    uint64_t stamp = 0;                // 19.2 MHz counts
    uint32_t event = 0;                // Event, EventArgs
    std::vector<uint32_t> args;        // EventArgs
    uint32_t entity = 0, protocol = 0; // Message
    bool has_context = false;
    uint32_t context = 0;
    std::vector<uint8_t> data;         // Message payload, Bytes
    uint32_t value = 0;                // Trigger, Flag
};

// The records in the order they completed. Bytes that do not form whole
// words, a packet cut short, or a message still open at the end are told in
// *error (the records before them are kept).
std::vector<Record> decode(const std::vector<uint32_t> &words, std::string *error);
// A capture file's bytes as little-endian words; false when the length is
// not a multiple of 4.
bool words_of(const std::vector<uint8_t> &bytes, std::vector<uint32_t> *words);
// One line: time ("-" when unstamped), port, and what the record holds.
std::string format(const Record &r);

}  // namespace trace_decode
