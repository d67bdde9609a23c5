// TEMPORARY stand-in for the F3 message service (msg_sprintf) until the
// diagnostic message service lands: keeps the last formatted text so the
// truncation reports can be seen. Replace the calls with msg_sprintf and a
// message descriptor then.
#pragma once

#include <stdint.h>

namespace utils_tmp {

void msg_sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *msg_last_text();
uint32_t msg_count();

}  // namespace utils_tmp
