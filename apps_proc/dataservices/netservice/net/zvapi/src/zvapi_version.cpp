// The interface version table and its module call.
#include "zvapi_version.h"

#include "zvapi_dispatch.h"
#include "zvapi_module_mem.h"

namespace {

constexpr zvapi_version kVersions[ZVAPI_VERSION_CATEGORIES] = {
    {1, 14, 0, "1.14.0"}, {1, 2, 0, "1.2.0"}, {1, 3, 0, "1.3.0"}, {1, 2, 0, "1.2.0"}, {1, 2, 0, "1.2.0"},
};

}  // namespace

extern "C" int32_t ver_get_kernel_version(uint32_t category, zvapi_version *out) {
    if (category >= ZVAPI_VERSION_CATEGORIES || out == nullptr) return -1;
    *out = kVersions[category];
    return 0;
}

extern "C" int32_t zvapi_version_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (id != ZVAPI_VERSION_FIRST_ID) return -1;
    zvapi_version v{};
    // the record lands in the module's memory only when all of it is the module's
    if (!zvapi_mod::in_module(word1, sizeof v)) return -1;
    if (ver_get_kernel_version(uint8_t(word0), &v) != 0) return -1;
    return zvapi_mod::write(word1, v) ? 0 : -1;
}

extern "C" void register_zvapi_version_handler_txm(void) {
    if (zvapi_dispatch_register(ZVAPI_VERSION_FIRST_ID, ZVAPI_VERSION_ID_COUNT, zvapi_version_handler) != 0)
        MSG_LOG(MSG_LVL_ERROR, "version handler not bound");
}
