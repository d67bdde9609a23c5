/*
 * Gives tests a firmware environment they can restart: the core runs over two copies in RAM,
 * through stub lock and print hooks. Starting blanks both copies before the core's init reads
 * them, so no earlier test's data survives; forgetting deinitialises the core before clearing the
 * flash state.
 */
#include "fw_env_testing.h"

#include <stdlib.h>
#include <string.h>

#include "fw_env.h"
#include "fw_env_state.h"

void fw_env_testing_forget() {
    fw_env_core_deinit();
    fw_env_internal::g_flash = {};
}

namespace {

uint8_t g_copies[2][FW_ENV_SIZE];
uint32_t ram_read(int idx, void *out, uint32_t size) {
    memcpy(out, g_copies[idx], size);
    return size;
}
uint32_t ram_write(int idx, const void *in, uint32_t size) {
    memcpy(g_copies[idx], in, size);
    return size;
}
int no_lock(void *) { return 0; }
int quiet(const char *, ...) { return 0; }
const fw_env_ops kRamOps = {FW_ENV_SIZE, nullptr, 0, malloc, free, nullptr, no_lock, no_lock, no_lock,
                            ram_read, ram_write, fw_env_crc32, quiet};

}  // namespace

const fw_env_ops *fw_env_testing_ram_ops() { return &kRamOps; }
void fw_env_testing_ram_clear() { memset(g_copies, 0xFF, sizeof g_copies); }

int fw_env_testing_ram_start() {
    fw_env_testing_ram_clear();
    return fw_env_core_init(&kRamOps);
}
