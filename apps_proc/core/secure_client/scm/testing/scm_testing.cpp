/*
 * Resets the stored convention and preference; the mutex and regions stay as they are.
 */
#include "scm_testing.h"

#include "scm.h"
#include "scm_internal.h"

extern "C" void scm_testing_forget(void) {
    scm::g_scm.convention = SCM_CONVENTION_UNKNOWN;
    scm::g_scm.dload_mode = 0;
}
