// What the shared-memory fixture needs of the component's insides.
#pragma once

namespace smem_test {

// Forgets the shared-memory state of an earlier test's chip: the next
// initialisation starts afresh.
void reset_state();

}  // namespace smem_test
