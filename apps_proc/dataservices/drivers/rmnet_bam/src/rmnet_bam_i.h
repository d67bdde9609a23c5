// What the data interfaces' files share, and the reset tests use.
#pragma once

namespace rmnet_bam_impl {

// Forgets the channel, the backlog (its packets freed), the counters and
// the sequence numbers: a test's fresh stack.
void reset();

}  // namespace rmnet_bam_impl
