// apps.ctl "i2c", "spi" and "spmi": transfers through the buses'
// application interfaces, and the SPMI bus's records.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim_control.h"

void add_bus_commands(SimControlSocket &ctl);

namespace ctl_buses {

// "N ADDR [write HEX...] [read COUNT]": false with a usage text in error.
struct I2cRequest {
    uint32_t instance = 0, address = 0, read = 0;
    bool has_write = false, has_read = false;
    std::vector<uint8_t> write;
};
bool parse_i2c(const std::string &args, I2cRequest *out, std::string *error);

// "N MODE HEX...".
struct SpiRequest {
    uint32_t instance = 0, mode = 0;
    std::vector<uint8_t> bytes;
};
bool parse_spi(const std::string &args, SpiRequest *out, std::string *error);

// A result code's name: "" for 0, else " (NAME)" to follow the number.
std::string i2c_result_name(int32_t result);
std::string spi_result_name(int32_t result);

// "41 42 43".
std::string hex(const std::vector<uint8_t> &bytes);

}  // namespace ctl_buses
