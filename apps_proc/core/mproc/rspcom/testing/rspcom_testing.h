// Test helpers of the framing: a fresh core for each test's kernel.
#pragma once

namespace rspcom_testing {

// Frees the core, its transport and client (the logs stay registered).
void reset();

}  // namespace rspcom_testing
