// Test support of the USB logs: the logging service as a fresh process has
// it. A fresh chip has a fresh heap, so ULog starts afresh too.
#pragma once

namespace hsu_log_test {
void reset();
}
