// The firmware environment for tests that start a fresh kernel.
#pragma once

// Forgets the block and the lock (made again by the next fw_env_init).
void fw_env_testing_forget();

#include "fw_env.h"

// Operations over two copies in memory (all 0xFF after fw_env_testing_ram_clear),
// without a lock or prints, for fw_env_core_init.
const fw_env_ops *fw_env_testing_ram_ops();
void fw_env_testing_ram_clear();
