// The module-pool calls of user modules (66332..66333): a module registers
// the module address of its memory description under a client handle and
// an application type, and reads it back. The address is checked to lie in
// the module's memory; kernel pools never reach a module.
#include "net_utils.h"
#include "net_zvapi.h"
#include "zvapi_module_mem.h"

namespace {

constexpr uint32_t kDescription = 4;   // the module's byte-pool address

int32_t register_pool(uint32_t handle, uint32_t app_type, uint32_t pool_va, uint32_t value) {
    if (app_type > NET_SHM_APP_MAX) return -2;
    if (!zvapi_mod::in_module(pool_va, kDescription)) return -1;
    const net_shm_region record = {handle, nullptr, uint8_t(app_type), value, pool_va};
    return net_shm_region_add(net_shm_list_get(), &record);
}

int32_t get_pool(uint32_t handle, uint8_t app_type, uint32_t out_va) {
    if (!zvapi_mod::in_module(out_va, 4)) return -1;
    const net_shm_region *r = net_shm_region_find(handle, app_type);
    if (r == nullptr || r->module_pool == 0) return -1;
    return zvapi_mod::write(out_va, r->module_pool) ? 0 : -1;
}

}  // namespace

extern "C" int32_t zvapi_modpool_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                                          uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                          uint32_t) {
    switch (id) {
    case 66332: return register_pool(word0, word1, a0, a1);
    case 66333: return get_pool(word0, uint8_t(word1), a0);
    default: return -1;
    }
}
