#include "smsm_testing.h"

#include "smsm_internal.h"

void smsm_test::reset() { smsm::reset(); }
