// Environment blocks are whatever the flash holds: for any two 2,048-byte
// copies the core starts without a fault, never chooses a copy whose CRC
// is wrong, reads and writes only inside its blocks, and a set that fits
// reads back.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fw_env.h"

namespace {

uint8_t g_copy[2][FW_ENV_SIZE];
bool g_valid[2];

uint32_t ram_read(int idx, void *out, uint32_t size) {
    if ((idx != 0 && idx != 1) || size != FW_ENV_SIZE) abort();
    std::memcpy(out, g_copy[idx], size);
    return size;
}

uint32_t ram_write(int idx, const void *in, uint32_t size) {
    if ((idx != 0 && idx != 1) || size != FW_ENV_SIZE) abort();
    std::memcpy(g_copy[idx], in, size);
    return size;
}

int quiet(const char *, ...) { return 0; }
int no_lock(void *) { return 0; }

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

const fw_env_ops kOps = {FW_ENV_SIZE, "factory=1\0", 11, malloc, free, nullptr, no_lock, no_lock, no_lock,
                         ram_read, ram_write, fw_env_crc32, quiet};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::memset(g_copy, 0xFF, sizeof g_copy);
    std::memcpy(g_copy, data, size < sizeof g_copy ? size : sizeof g_copy);
    for (int i = 0; i < 2; ++i)
        g_valid[i] = le32(g_copy[i]) == fw_env_crc32(g_copy[i] + FW_ENV_HEADER, FW_ENV_SIZE - FW_ENV_HEADER);
    if (fw_env_core_init(&kOps) != 0) abort();
    const int chosen = fw_env_current_index();
    if (g_valid[0] || g_valid[1]) {
        if (!g_valid[chosen]) abort();   // a corrupt copy is never chosen
    } else if (chosen != 0) {
        abort();
    }
    char value[64];
    fw_getenv("factory", value, sizeof value);
    fw_getenv_int("fota_cookie", 0);
    fw_printenv();
    if (fw_setenv("fuzz", "1") == 0) {
        if (std::strcmp(fw_getenv("fuzz", value, sizeof value), "1") != 0) abort();
        if (fw_setenv("fuzz", nullptr) != 0) abort();
        if (fw_getenv("fuzz", value, sizeof value)[0] != '\0') abort();
    }
    fw_env_core_deinit();
    return 0;
}
