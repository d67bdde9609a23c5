/*
 * The debug-trace blocks of the chip (models): the software trace block
 * (STM) and its stimulus ports, four funnels, the trace memory controller
 * (on-chip buffer, router, trace control block, replicator), and register
 * pages for the cross-trigger interfaces, the aggregator, the monitor and
 * the SD pads (the hardware-event registers at 0x0606C000 lie in the trace
 * BAM's range, whose model keeps them). Layout: zvdss_hw.h.
 *
 * A write to an enabled stimulus port while the STM is on becomes a packet
 * (zvdss_hw.h, "the capture stream"); it reaches the memory controller while
 * both hops of the STM's funnel path (funnel 0 port 7, funnel 2 port 0) are
 * on. The controller keeps the newest 32 KB of whole packets in its buffer
 * (circular mode), writes them into the router's ring in memory, or, with
 * the router sending to USB (its mode 3 and the trace control block's
 * route on), hands their bytes to the trace BAM's pipe 0, the producer of a
 * BAM-to-BAM pair whose consumer is on the USB block.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sim_trace {

// What the blocks did, one line each, oldest first ("unlock STM", "STM
// +0xe80 = 0x00100003", "lock STM", "funnel0 locked write +0x000 ignored",
// "cti0 pulse 0x10" ...); taking them clears the log (at most 4,096 kept).
std::vector<std::string> take_log();

// The capture as the sink holds it, oldest word first: the buffer's words
// in circular mode, the router's ring when the buffer feeds the router;
// empty otherwise.
std::vector<uint32_t> capture();

// Debugging allowed by the chip (the authentication status); the chip
// option sim_chip_config.debug_disabled clears it at every build.
void set_debug_enabled(bool on);

// Packets that reached the sink since the chip was built.
uint64_t packets_captured();

}  // namespace sim_trace
