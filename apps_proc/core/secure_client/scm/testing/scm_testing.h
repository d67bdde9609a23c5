/*
 * For tests of the secure-call client and its callers: forget the probed
 * convention (the next call probes again) and the download-mode preference.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void scm_testing_forget(void);

#ifdef __cplusplus
}
#endif
