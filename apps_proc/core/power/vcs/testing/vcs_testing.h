/*
 * The rail driver for tests: a board table of the test's own (null: the
 * device configuration's), with the driver forgotten so that the next
 * attach builds the rails again on a fresh graph.
 */
#pragma once

#include "vcs_bsp.h"

#ifdef __cplusplus
extern "C" {
#endif

void vcs_testing_use_bsp(const VCSBSPConfig *bsp);

#ifdef __cplusplus
}
#endif
