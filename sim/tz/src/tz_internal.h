// Private parts of the secure world shared by its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim_tz {

// Host address of [pa, pa + len) when it lies wholly inside one memory
// region; null otherwise.
uint8_t *phys(uint32_t pa, uint32_t len);
// Random bytes from the host (false when the generator is set to fail).
bool random_bytes(uint8_t *out, uint32_t len);

// Storage in <run_dir>/secure: 0, or -1 (printed).
int storage_start(const char *run_dir);

// One object invocation: the request and response regions. Answers the
// invocation's result; *callback the callback kind this side asks for (0).
int32_t invoke(uint32_t req_pa, uint32_t req_size, uint32_t resp_pa, uint32_t resp_size,
               uint32_t *callback);
// Module image authentication calls (0x02000201 to 0x02000206).
int32_t authenticate(uint32_t call, const uint32_t *args, uint32_t count);
// Forgets every object and loaded application (a new start of the chip).
void objects_reset();
// Checks an image's signature against the key trusted for images: 0, or
// the loader's refusal.
int32_t verify_image(const uint8_t *signed_part, uint32_t len, const uint8_t *sig, uint32_t sig_len);

}  // namespace sim_tz
