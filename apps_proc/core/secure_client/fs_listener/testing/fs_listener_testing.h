/*
 * For tests, fuzzing and benchmarks of the file-system listeners: a request
 * handled as a listener thread handles it, without the secure world, and
 * the listeners' state forgotten for a new chip.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_LISTENER_TESTING_FILE_AREA 8040u
#define FS_LISTENER_TESTING_STORAGE_AREA 0x3000u

/* One request of the file listener (file != 0) or the storage listener into
 * resp (its area's size, zeroed by the caller); the response's length, and
 * *end for the file listener's command 541. req holds the area's size. */
uint32_t fs_listener_testing_request(int file, const uint8_t *req, uint8_t *resp, int *end);
/* The descriptors and iterators the secure world holds open. */
uint32_t fs_listener_testing_open_count(void);
void fs_listener_testing_forget(void);
/* Closes what the secure world holds open and starts the tokens' generations
 * again, on the same chip. */
void fs_listener_testing_reset(void);

#ifdef __cplusplus
}

namespace fs_listener_test {

// On a running chip with the file system up: the secure-call client, the
// common library signed into /firmware/image, the secure environment
// started as start-up starts it ("zvseecom_init"); true when both listeners
// are registered.
bool secure_environment_up();
// Ends it: the listeners stopped, the handle registry and the driver's
// state gone.
void secure_environment_down();

}  // namespace fs_listener_test
#endif
