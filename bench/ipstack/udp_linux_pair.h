// Seconds for rounds of one size-byte datagram sent and received through
// a Linux UDP socket pair over 127.0.0.1; -1 when the pair fails.
#pragma once

#include <cstdint>

double linux_udp_pair_seconds(uint32_t size, int64_t rounds);
