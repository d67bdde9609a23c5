// The secure world's storage.
#pragma once

#include <cstdint>
#include <string>

namespace sim_tz {

// The device key (32 bytes), made on first use: false when it cannot be had.
bool device_key(uint8_t out[32]);
// Where the public key trusted for images is kept (PEM).
std::string image_key_path();
// The storage folder.
std::string storage_dir();

}  // namespace sim_tz
