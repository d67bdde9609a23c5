/*
 * For tests of the key-manager client on a fresh chip: forget the
 * key-manager object of the previous chip's secure world.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void ssl_km_testing_forget(void);

#ifdef __cplusplus
}
#endif
