// A test module's program that calls every function id of the device
// application's module interface once, with fixed arguments in its own
// memory, and writes each id with its result to FID_WALK_FILE: one line
// "ID RESULT" per id, then "end". It runs in the built-in test module's
// image (my_module_layout.h) under the name it is registered with.
#pragma once

#include <cstdint>

#include "sim_module_rt.h"

#define FID_WALK_FILE "/fid_walk.txt"

// The application id of the image made for whole-chip runs
// (fid_walk_module): there the calls that end the run (the resets and the
// power-off, ids 321, 325 and 326) are not made but listed "ID skipped".
#define FID_WALK_APPLICATION_ID 0x57414C4Bu

// The program under name (kept, not copied), for the module runtime.
const sim_module_program *fid_walk_program(const char *name);
// Its start function, called with the module's application id.
uint32_t fid_walk_main(const uint32_t *args, uint32_t count);
// The ids the program calls, in the order it calls them.
uint32_t fid_walk_ids(const uint16_t **ids);
