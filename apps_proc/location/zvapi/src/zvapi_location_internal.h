// The interface's side for module clients (the module-call dispatcher) and
// for its own tests: a module's callbacks are trampolines that take 32-bit
// words, and its user buffer is a module address range whose host memory
// the interface writes its reports into.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvapi_location.h"
#include "zvrt_callback.h"

namespace zvapi_location_internal {

// The ten callbacks in the order of the callback record.
constexpr uint32_t kCallbackSlots = 10;

struct ModuleCallbacks {
    zvrt_callback_trampoline cb[kCallbackSlots];
};

// zvapi_Loc_Init for a module client (the first three callbacks mandatory).
int initModule(zvapi_Loc_Client_Id *client, const ModuleCallbacks &callbacks);
// zvapi_Loc_Set_User_Buffer for a module client: host is the host memory
// of the whole range [va, va + size) of the module. The start moves up to
// a multiple of 4 and the size shrinks by the same step.
int setModuleBuffer(zvapi_Loc_Client_Id client, uint8_t *host, uint32_t va, uint32_t size);

// zvapi_Loc_Add_Geofences: the copied ids' host address (hostOut) and
// module address (vaOut), either may be null.
int addGeofences(zvapi_Loc_Client_Id client, size_t count, const zvapi_Geofence_Option_t *options,
                 const zvapi_Geofence_Info_t *data, uint32_t **hostOut, uint32_t *vaOut);

// A client's buffer as kept (false for an unknown id).
struct BufferView {
    uint32_t va;
    uint32_t size;
    uint32_t offset;
    bool module;
};
bool bufferOf(zvapi_Loc_Client_Id client, BufferView *out);

// Adapter codes as clients see them.
uint32_t translate(int32_t adapterCode);

}  // namespace zvapi_location_internal
