// Test support for the secure environment's driver and its users: a fresh
// chip in virtual time with the heap where start-up puts it (the default
// pool keeps its own 512 KB), the secure-call client against the chip's
// secure world, the driver framework (the crypto clocks), the file store in
// RAM holding the common library signed by the key the secure world trusts,
// the F3 messages captured, and the driver started.
//
//   zvseecom_test::on_chip([] {
//       int32_t h;
//       ZVSEECom_register_listener(&h, 10, 8192, 0);
//       ...
//   });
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

#include <functional>

namespace zvseecom_test {

struct Options {
    sim_tz::Convention convention = sim_tz::Convention::register_based;
    uint32_t version = 0x01401000u;
    uint32_t refused_call = 0;     // a call the secure world refuses (with -1)
    bool library = true;           // the common library's image on the file system
    bool start = true;             // the driver started before the body
};

// A signed image of the trusted key.
std::vector<uint8_t> signed_image(const std::string &name, sim_tz::ImageKind kind,
                                  const std::vector<uint8_t> &body);
// A file of the RAM file store (directories made).
void put_file(const std::string &path, const std::vector<uint8_t> &bytes);

void on_chip(const std::function<void()> &body, const Options &options = Options());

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
