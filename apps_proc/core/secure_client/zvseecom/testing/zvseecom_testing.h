// Test support for the secure environment's driver and its users: the
// driver's state, images signed by the key the secure world trusts, loads
// through shared buffers, the secure calls seen. The chip for the driver's
// own tests (with the file store in RAM) is zvseecom_test_chip.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_tz.h"
#include "sim_tz_image.h"
#include "zvseecom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the driver's state (a new chip has none of it). */
void zvseecom_testing_forget(void);
/* The use count of an application the driver recorded; -1 when none. */
int32_t zvseecom_testing_app_refs(uint32_t app_id);
/* Responses with whitelisted buffers supported (command 31) or not (7). */
void zvseecom_testing_set_whitelist(int on);
/* Bytes of "DEFAULT_PHYSPOOL" the driver holds: the log ring, the listeners'
 * shared buffers and their buffer-list tables, rounded to pages. */
uint32_t zvseecom_testing_pool_bytes(void);

#ifdef __cplusplus
}

namespace zvseecom_test {

// A signed image of the trusted key (the key pair made on first use).
std::vector<uint8_t> signed_image(const std::string &name, sim_tz::ImageKind kind,
                                  const std::vector<uint8_t> &body);

// An application client loads the image through a shared buffer: the
// call's result, the id in *app_id. The handle stays open (*handle).
int32_t load(const std::vector<uint8_t> &image, const char *name, int32_t *handle, uint32_t *app_id);

// The F3 message texts since the last call.
std::vector<std::string> f3_texts();

// Secure calls seen since the chip started whose id (fast and 64-bit bits
// aside) is call; for buffer-based calls, those of the secure environment
// whose command is the given one.
size_t calls_of(uint32_t call);
size_t buffer_commands_of(uint32_t command);

}  // namespace zvseecom_test

#endif
