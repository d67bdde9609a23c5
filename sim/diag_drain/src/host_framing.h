// What the host port does with the ring's output: the non-HDLC frames
// {0x7E, 1, 16-bit length, payload, 0x7E} that the ring writes are framed
// again by the HDLC encoder (which follows the port's framing: HDLC, the
// length-only form, or the non-HDLC form itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace diag_drain_internal {

// Frames the whole frames of stream from offset `from` into out; returns
// the offset after the last whole frame (a partial one waits).
size_t frame_for_host(const std::vector<uint8_t> &stream, size_t from, std::vector<uint8_t> *out);

}  // namespace diag_drain_internal
