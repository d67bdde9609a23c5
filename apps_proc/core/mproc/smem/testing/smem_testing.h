// What the shared-memory fixture needs of the component's insides.
#pragma once

namespace smem_test {

// Forgets the shared-memory state of an earlier test's chip: the next
// initialisation starts afresh.
void reset_state();

// Lets shared memory go on the chip it runs on, for a fresh start on the
// same chip (a fuzz target's next input): its virtual range goes back to
// the memory map (the block's pages stay mapped, as the same block maps to
// them again), its devices are let go and its state forgotten.
void release();

}  // namespace smem_test
