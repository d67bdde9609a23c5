// Test support for users of the flash-partition interface.
#pragma once

namespace ftl_testing {

// Closes every partition a test left open and forgets the interface's lock,
// inside the chip whose kernel made it, so the next chip starts afresh.
void forget();

}  // namespace ftl_testing
