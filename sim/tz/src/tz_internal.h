// Private parts of the secure world shared by its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_tz_image.h"

namespace sim_tz {

// Host address of [pa, pa + len) when it lies wholly inside one memory
// region; null otherwise.
uint8_t *phys(uint32_t pa, uint32_t len);
// Random bytes from the host (false when the generator is set to fail).
bool random_bytes(uint8_t *out, uint32_t len);

// Storage in <run_dir>/secure: 0, or -1 (printed).
int storage_start(const char *run_dir);

// One object invocation: the request and response regions. Answers
// {callback kind (0 none, 1 a listener's request, 2 a busy listener), the
// invocation's result, the listener}.
void invoke(uint32_t req_pa, uint32_t req_size, uint32_t resp_pa, uint32_t resp_size, uint32_t out[3]);
// Module image authentication calls (0x02000201 to 0x02000206).
int32_t authenticate(uint32_t call, const uint32_t *args, uint32_t count);
// Forgets every object and loaded application (a new start of the chip).
void objects_reset();
// Checks an image's signature against the key trusted for images: 0, or
// the loader's refusal.
int32_t verify_image(const uint8_t *signed_part, uint32_t len, const uint8_t *sig, uint32_t sig_len);
// A firmware image's signature (at sig_pa, sig_len bytes) over its SHA-256
// digest (at digest_pa) against the key trusted for images: 0 with the
// verdict (0 verified, 1 not, 2 no trusted key), -3 for memory outside the
// regions or a length out of range.
int32_t check_firmware_signature(uint32_t digest_pa, uint32_t sig_pa, uint32_t sig_len, uint32_t *verdict);
// Takes an image (header, body, signature) whose signature the trusted key
// checks: 0 with its name, kind and body; otherwise the loader's refusal.
int32_t take_image(const uint8_t *p, uint32_t len, std::string &name, ImageKind &kind, const uint8_t **body,
                   uint32_t *body_len);

// ---- the secure environment (tz_seecom.cpp) --------------------------------

// The register-based calls of the secure environment (ids without the fast
// and 64-bit bits) and the buffer-based form's service and command.
bool seecom_is_call(uint32_t id);
constexpr uint32_t kSeecomService = 252, kSeecomCommand = 1;
constexpr uint32_t kVersionService = 6, kVersionCommand = 3;
// A register-based call: its status, {result, type, data} in out.
int32_t seecom_register_call(uint32_t id, const uint32_t *args, uint32_t count, uint32_t out[3]);
// The buffer-based form: the request's words {command, arguments}.
int32_t seecom_buffer_call(const uint8_t *request, uint32_t len, uint32_t out[3]);
uint32_t seecom_version();
// Records an application the loader took (an application already loaded
// keeps its record): its id.
uint32_t apps_add(const std::string &name, ImageKind kind, const uint8_t *body, uint32_t body_len);
bool apps_is_test(const std::string &name);
// Operation 0 of a test application's object: steps (empty: the image's),
// where the answer goes (the response region, the request's header and
// table to copy into it, the output buffer's entry, offset and room).
// false when the steps do not hold together; otherwise out = the answer
// (a callback, or the end with the invocation's result).
struct Reply {
    uint32_t resp_pa = 0, resp_size = 0;
    std::vector<uint8_t> table;
    uint32_t out_entry = 0, out_offset = 0, out_room = 0;
};
bool test_app_invoke(const std::string &app, const uint8_t *steps, uint32_t steps_len, Reply reply,
                     uint32_t out[3]);
// Forgets applications, listeners, sessions and the log ring.
void seecom_reset();
}  // namespace sim_tz
