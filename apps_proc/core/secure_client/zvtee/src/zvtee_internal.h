// Private parts of secure object invocation shared by its files.
#pragma once

#include <cstdint>

#include "msg.h"
#include "zvtee_invoke.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace zvtee {

constexpr uint32_t kRootHandle = 1;
constexpr uint32_t kInvokeCall = 0x32000600u;
constexpr uint32_t kInvokeParamInfo = 0x224u;
constexpr uint32_t kResponseSize = 4096;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kEntrySize = 8;

// An object held by the secure world.
struct Remote {
    uint32_t handle;
    uint32_t refs;
};
int32_t remote_invoke(void *context, uint32_t op, zvtee_arg *args, uint32_t counts);
bool is_remote(const zvtee_object &o);

// One invocation of the secure world's object `handle`: objects in args
// are registry handles; output objects are registered for owner.
int32_t setup_execute_scm_msg(uint32_t handle, uint32_t op, zvtee_arg *args, uint32_t counts,
                              uint32_t owner);

// The registry's life: deinit answers true when its last user went.
int32_t registry_init();
bool registry_deinit();
// The crypto votes' clock handle and bus client go when no vote is held.
void votes_release();

}  // namespace zvtee
