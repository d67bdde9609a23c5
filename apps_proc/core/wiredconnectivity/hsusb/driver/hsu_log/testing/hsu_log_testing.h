// Test support of the USB logs: the logging service as a fresh process has
// it, and the lines a log holds. A fresh chip has a fresh heap, so ULog
// starts afresh too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hsu_log_test {
void reset();
// Lines written to a USB log since the last call (without time stamps and
// the writer's name).
std::vector<std::string> log_lines(uint32_t kind);
}  // namespace hsu_log_test
