// Private interface between the trace's ring and its configuration.
#pragma once

#include <cstdint>

void f3_trace_set_source(uint8_t source);
// Initialises the ring unless done: false when another caller is doing it.
bool f3_trace_init_once();
