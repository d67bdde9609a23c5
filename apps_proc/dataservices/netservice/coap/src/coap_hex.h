// The lines of the hexadecimal dumps, apart from where they go.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coap_impl {

constexpr size_t kHexPerLine = 21;         // "%02X " each: a 63-character line
constexpr size_t kHexPerOffsetLine = 16;   // after "%07X "

// Calls emit(line, ctx) for each terminated line of the dump.
void hex_lines(const uint8_t *data, size_t n, bool offsets, void (*emit)(const char *line, void *ctx),
               void *ctx);

}  // namespace coap_impl
