// Private records of the service registry.
#pragma once

#include "zvapi_dispatch.h"
#include "zvrt.h"
#include "msg.h"

// The subsystem id of the component's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace zvapi {

struct BuiltinRow {
    uint32_t first_id;   // 0 ends the table
    uint32_t count;
    zvapi_handler handler;
};

// The rows bound by zvapi_dispatch_init, in binding order.
extern const BuiltinRow kBuiltinRows[];

// The kernel's own callback test service.
constexpr uint32_t kCallbackTestFirst = 66781;
constexpr uint32_t kCallbackTestCount = 10;
int32_t callback_test_service(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1,
                              uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                              uint32_t a7, uint32_t a8, uint32_t a9);

struct DispatchState {
    zvrt_mutex mutex;
    zvapi_handler table[ZVAPI_DISPATCH_SLOTS];
    uint32_t builtin_failures;   // bit n: built-in row n could not be bound
};
extern DispatchState g_dispatch;

}  // namespace zvapi
