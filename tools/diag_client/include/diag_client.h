// The host client of the module's diagnostic service: requests written on
// the command line, framed with the decoder's framing, their responses
// found in the stream and shown by their layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace diag_client {

using Bytes = std::vector<uint8_t>;

// One request from its words: hex bytes ("4b", "0x4b"), little-endian
// fields "u8:N", "u16:N", "u32:N" (N decimal or 0x hex), and "s:TEXT" (the
// text and a NUL). false with a reason for a word that is none of these.
bool parse_request(const std::string &text, Bytes *out, std::string *error);

// The non-HDLC frame {0x7E, 1, 16-bit length, payload, 0x7E}.
Bytes nonhdlc_frame(const Bytes &payload);

// Whether a packet from the module answers the request: the same command
// (and subsystem and subsystem command for 75 and 128), or an error
// response (19, 20, 21, 71) that echoes the request's first bytes.
bool answers(const Bytes &request, const Bytes &packet);
// A version-2 response (command 128) announcing more responses to come
// (bit 15 of its response count).
bool more_to_come(const Bytes &packet);
// The delayed-response id of a version-2 packet.
uint16_t delayed_id(const Bytes &packet);

// The response as text: the errors by name, known layouts field by field,
// anything else as hex.
std::string describe(const Bytes &request, const Bytes &packet);
std::string hex(const uint8_t *data, size_t n);

}  // namespace diag_client
