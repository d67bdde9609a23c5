// The simulated host's knowledge of the module's functions by product id.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The label of each interface in order ("diag", "trace", "modem", "net",
// ...); an unknown product's interfaces are "if0", "if1", ...
std::vector<std::string> usb_function_labels(uint16_t product_id, size_t interfaces);
// Serial and modem functions (and an unknown product's interfaces with bulk
// endpoints) get a pty "usb-<label>".
bool usb_function_is_serial(const std::string &label);
