// Between the bus core and the SPMI device that sets it up.
#pragma once

#include <stdint.h>

// A line in the "Spmi Log" (left out in an interrupt).
void spmi_log(const char *fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);
// A driver framework started afresh: the core starts from nothing.
void spmi_bus_forget();
