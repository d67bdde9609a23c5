// F3 messages of the timer services.
//
// TEMPORARY: until the diagnostic message service is wired in, the texts
// go to one hook (tests read them there); timer_f3 is the only place that
// changes when it is.
#pragma once

#include <stdint.h>

namespace timer_impl {

constexpr uint32_t kF3Low = 0x01, kF3Med = 0x02, kF3High = 0x04, kF3Error = 0x08;

void timer_f3(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

using timer_f3_hook = void (*)(uint32_t level, const char *text);
void timer_f3_hook_set(timer_f3_hook hook);

}  // namespace timer_impl
