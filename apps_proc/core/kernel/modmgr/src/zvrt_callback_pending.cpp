// PENDING OWNER -- stand-in for the module manager's callback objects, until
// the user-modules issue builds the module manager.
//
// No module is ever started yet, so after the argument checks no object can
// be made: the trampoline is null and the refusal is counted, as the
// manager does for a caller that is not a started module.
#include "zvrt_callback.h"

#include "zvrt_mem.h"

namespace {

uint32_t g_refused;

bool id_ok(uint32_t id) { return (id >= 32 && id <= 1999) || (id >= 10000 && id <= 11999); }

}  // namespace

extern "C" int32_t zvrt_zvapi_callback_configure(uint32_t callback_id, uint32_t, uint32_t,
                                                 uint32_t aux_function, uint32_t module_function,
                                                 zvrt_callback_trampoline *trampoline, uint32_t) {
    if (!id_ok(callback_id) || trampoline == nullptr || module_function == 0)
        return ZVRT_CALLBACK_BAD_ARGUMENT;
    if (!zvrt_is_user_code_address(module_function) ||
        (aux_function != 0 && !zvrt_is_user_code_address(aux_function)))
        return ZVRT_CALLBACK_NOT_MODULE_MEMORY;
    *trampoline = nullptr;
    ++g_refused;
    return 0;
}
