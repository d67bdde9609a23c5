// The firmware environment for tests that start a fresh kernel.
#pragma once

#include "fw_env.h"

// Forgets the block and the lock (made again by the next fw_env_init).
void fw_env_testing_forget();

// Operations over two copies in memory (all 0xFF after fw_env_testing_ram_clear),
// without a lock or prints, for fw_env_core_init.
const fw_env_ops *fw_env_testing_ram_ops();
void fw_env_testing_ram_clear();

// Starts the environment over two copies in RAM, blank (the defaults are
// written): 0, or -1. fw_env_core_deinit ends it.
int fw_env_testing_ram_start();
