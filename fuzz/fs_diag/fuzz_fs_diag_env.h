// The fuzz target's stand-ins for what the file store in RAM lacks.
#pragma once

// Forgets the stand-ins' state; locked: the security lock is on.
void fuzz_fs_diag_env_reset(int locked);
