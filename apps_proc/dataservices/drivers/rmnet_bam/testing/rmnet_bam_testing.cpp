// The reset of the data interfaces' state between tests.
#include "rmnet_bam_testing.h"

#include "rmnet_bam_i.h"

extern "C" void rmnet_bam_testing_reset(void) { rmnet_bam_impl::reset(); }
