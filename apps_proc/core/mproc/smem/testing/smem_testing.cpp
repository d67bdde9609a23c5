#include "smem_testing.h"

#include "smem_internal.h"

void smem_test::reset_state() { smem::reset(); }
