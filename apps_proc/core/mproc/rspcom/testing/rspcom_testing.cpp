/*
 * Gives tests the core's own reset through the testing header.
 */
#include "rspcom_testing.h"

#include "rspcom_internal.h"

namespace rspcom_testing {

void reset() { rspcom::reset(); }

}  // namespace rspcom_testing
