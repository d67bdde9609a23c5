/*
 * ULog support for test programs that rebuild the chip between tests: the
 * logs live in the system heap, which a new chip replaces, so the old list
 * must be forgotten before the next test creates logs again.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every log and group (without freeing: their memory is gone). */
void ulog_testing_forget_all(void);

#ifdef __cplusplus
}
#endif
