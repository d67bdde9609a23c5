// A test module's program that calls every function id of the device
// application's module interface once, with fixed arguments in its own
// memory, and writes each id with its result to FID_WALK_FILE: one line
// "ID RESULT" per id, then "end". It runs in the built-in test module's
// image (my_module_layout.h) under the name it is registered with.
#pragma once

#include <cstdint>

#include "sim_module_rt.h"

#define FID_WALK_FILE "/fid_walk.txt"

// The program under name (kept, not copied), for the module runtime.
const sim_module_program *fid_walk_program(const char *name);
// The ids the program calls, in the order it calls them.
uint32_t fid_walk_ids(const uint16_t **ids);
