// The one record a test places, through the list's own calls.
#include "net_utils_testing.h"

namespace {
net_shm_region g_placed;
bool g_have;
}  // namespace

extern "C" void net_utils_testing_set_region(const net_shm_region *region) {
    if (net_shm_list_get() == nullptr) (void)net_utils_init();
    if (g_have) (void)net_shm_region_del(net_shm_list_get(), g_placed.handle, g_placed.app_type);
    g_have = region != nullptr;
    if (region == nullptr) return;
    g_placed = *region;
    (void)net_shm_region_add(net_shm_list_get(), region);
}
