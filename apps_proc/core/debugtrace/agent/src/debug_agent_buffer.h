// The built-in instruction buffer: an 8,192-byte text area of the image.
#pragma once

namespace debug_agent {
constexpr unsigned kBuiltInBufferSize = 8192;
extern const char kBuiltInBuffer[kBuiltInBufferSize];
}  // namespace debug_agent
