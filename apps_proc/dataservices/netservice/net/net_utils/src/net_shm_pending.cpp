// PENDING: the module pool list is not built yet; no module has registered
// its memory, so every client is found on the kernel side, and its start-up
// makes an empty list. Tests may place one record (net_utils_testing.h).
#include "net_utils.h"

namespace {
net_shm_region g_test_region;
bool g_test_region_set = false;
}  // namespace

extern "C" net_shm_region *net_shm_region_find(uint32_t handle, uint8_t app_type) {
    if (g_test_region_set && g_test_region.handle == handle && g_test_region.app_type == app_type)
        return &g_test_region;
    return nullptr;
}

extern "C" int net_utils_init(void) { return 0; }

extern "C" void net_utils_testing_set_region(const net_shm_region *region) {
    g_test_region_set = region != nullptr;
    if (region != nullptr) g_test_region = *region;
}
