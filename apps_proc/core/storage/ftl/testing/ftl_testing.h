// The flash-partition interface for other components' tests.
#pragma once

namespace ftl_testing {

// Closes what a test left open and forgets the lock, before its chip goes.
void forget();

}  // namespace ftl_testing
