// The power-saving-mode interface: the client library's calls with their
// results mapped, and the module calls, which check every module address
// before the client sees it and keep each module client's callback.
#include "zvapi_psm.h"

#include <string.h>

#include "msg.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

// Serves power-save requests that come two ways: straight through the extern C calls, or by
// request id through zvapi_PSM_Handler. The handler's dispatch picks a helper that copies the
// module's records into kernel variables, has the library validate the client, and then calls the
// same extern C functions. Registration is the exception: it calls the library directly with
// module_status as the callback and files the module's trampoline in g_clients. Statuses come back
// through module_status, which finds the module by client id. g_clients is shared between requests
// and statuses, so g_lock is held around its accesses.
MSG_SSID_REGISTER(MSG_SSID_PSM);

namespace {

// The same value psm_err_to_zvapi gives for library error 1, so a caller cannot tell the two apart
// by number.
constexpr int32_t kBadMemory = -180001;
// Sizes the stack array in optimal_interval; a larger count from a module is refused before
// anything is copied into that array.
constexpr uint32_t kMaxIntervals = 32;

// A module's client: where its statuses go and how its callback is reached.
struct ModuleClient {
    // Null marks a free slot, and module_status tests this field before it touches the others.
    zvrt_callback_trampoline trampoline;
    // The buffer's address as the module knows it. It is what the callback receives, while the
    // kernel writes through msg.
    uint32_t msg_va;
    psm_status_msg *msg;   // the kernel's view of the module's buffer
};
// Indexed by client id, so an id must be checked against PSM_MAX_CLIENTS before use. Static
// storage starts it zeroed, with every slot free.
ModuleClient g_clients[PSM_MAX_CLIENTS];
zvrt::LazyMutex g_lock;

// Address 0 is refused before the range lookup, so a missing pointer counts as bad memory.
bool in_module(uint32_t va, uint32_t len) { return va != 0 && zvrt_user_range_host(va, len) != nullptr; }
// True only if the whole object was copied. On false the caller must not use out, which may never
// have been written.
template <typename T> bool copy_in(T *out, uint32_t va) {
    return in_module(va, sizeof *out) && zvrt_copy_from_user(out, sizeof *out, va, sizeof *out) == 0;
}
// Copies n consecutive elements, one by default; the range check covers all of them before the
// copy starts.
template <typename T> bool copy_out(uint32_t va, const T *src, uint32_t n = 1) {
    return in_module(va, sizeof *src * n) && zvrt_copy_to_user(va, sizeof *src * n, src, sizeof *src * n) == 0;
}

// The client library's callback for every module client (on its callback
// task): the status into the module's buffer, then the module's callback in
// the module's thread. A module that stopped has no callback object left.
void module_status(psm_status_msg *m) {
    // The id becomes an array index below, so one outside 0 to PSM_MAX_CLIENTS - 1 is dropped
    // here.
    if (m == nullptr || m->client_id < 0 || m->client_id >= PSM_MAX_CLIENTS) return;
    ModuleClient c;
    {
        // The lock covers only the copy of the slot. The module's callback is then started without
        // it, because unregister takes the same lock.
        zvrt::MutexGuard held(g_lock.get());
        c = g_clients[m->client_id];
    }
    // This has to precede the write through c.msg: a free slot has a null msg as well as a null
    // trampoline.
    if (c.trampoline == nullptr || zvrt_callback_pending(c.trampoline) < 0) return;
    *c.msg = *m;
    // The module is given its own address for the buffer, already filled, and also the id, status
    // and reason as plain words.
    c.trampoline(c.msg_va, uint32_t(m->client_id), m->status, m->reason, 0, 0, 0, 0);
}

// Checks the callback and both addresses before the library hears of the client, so a refused
// request leaves no registration in the library. The new id is then read back from the module's
// memory, because it selects the slot in g_clients.
int32_t module_register(uint32_t id_va, uint32_t cb, uint32_t msg_va, uint32_t user_data) {
    zvrt_callback_trampoline t = nullptr;
    // With cb 0 no callback object is configured and t stays null. Success needs both a result of
    // 0 and a trampoline.
    const bool object = cb != 0 && zvrt_zvapi_callback_configure(ZVAPI_PSM_CALLBACK_KIND, user_data, 0, 0, cb, &t,
                                                                 0) == 0 && t != nullptr;
    // The range covers a whole psm_status_msg, because module_status later assigns a complete
    // record through this pointer.
    void *msg_host = msg_va != 0 ? zvrt_user_range_host(msg_va, sizeof(psm_status_msg)) : nullptr;
    if (!object || msg_va == 0 || zvrt_addr_is_mapped(id_va) || zvrt_addr_is_mapped(msg_va) || msg_host == nullptr ||
        !in_module(id_va, sizeof(int32_t))) {
        MSG_LOG(MSG_LVL_ERROR, "zvapi_psm.c:zvapi_PSM_Handler: Invalid memory passed in Zvapi call.");
        return kBadMemory;
    }
    // Every module client registers the same module_status; only the client id in a status tells
    // which module it belongs to.
    const int32_t rc = psm_err_to_zvapi(psm_client_register_with_msg(
        reinterpret_cast<int32_t *>(uintptr_t(id_va)), module_status, reinterpret_cast<psm_status_msg *>(uintptr_t(msg_va))));
    int32_t client = -1;
    // The id comes from module memory, so it is checked again before it indexes the table.
    if (rc == 0 && zvrt_copy_from_user(&client, sizeof client, id_va, sizeof client) == 0 && client >= 0 &&
        client < PSM_MAX_CLIENTS) {
        zvrt::MutexGuard held(g_lock.get());
        g_clients[client] = ModuleClient{t, msg_va, static_cast<psm_status_msg *>(msg_host)};
    }
    return rc;
}

// Works on kernel copies throughout. The output address is checked first, then the client, then
// the group header and its intervals; results go back to the module only after the library
// succeeds.
int32_t optimal_interval(int32_t client, uint32_t group_va, uint32_t out_va) {
    if (zvrt_addr_is_mapped(out_va) || !in_module(out_va, sizeof(psm_interval))) {
        MSG_LOG(MSG_LVL_ERROR, "zvapi_psm.c:zvapi_PSM_Handler: Invalid memory passed for optimal interval.");
        return kBadMemory;
    }
    const int32_t valid = psm_err_to_zvapi(psm_client_validate_module(client));
    if (valid != 0) return valid;
    // The group as a module lays it out: a 32-bit count, then the 32-bit module address of the
    // array. The library's psm_interval_group holds a kernel pointer instead, so the two are
    // converted by hand.
    struct {
        uint32_t count;
        uint32_t intervals;
    } mgroup;
    psm_interval intervals[kMaxIntervals];
    // The limit must be tested before the byte count is computed and used: 32 intervals fill the
    // local array, 33 would run past it.
    if (!copy_in(&mgroup, group_va) || mgroup.count > kMaxIntervals) return kBadMemory;
    const uint32_t bytes = mgroup.count * uint32_t(sizeof(psm_interval));
    if (bytes != 0 && (!in_module(mgroup.intervals, bytes) ||
                       zvrt_copy_from_user(intervals, bytes, mgroup.intervals, bytes) != 0))
        return kBadMemory;
    psm_interval_group group{mgroup.count, intervals};
    psm_interval out{};
    const int32_t rc = zvapi_PSM_Client_Get_Optimal_Interval(client, &group, &out);
    // The array goes back as well as the result, since the library is handed a writable group. On
    // an error from the library the module's memory is left as it was.
    if (rc == 0 && (!copy_out(mgroup.intervals, intervals, mgroup.count) || !copy_out(out_va, &out))) return kBadMemory;
    return rc;
}

// Copies the record once and passes fn the kernel copy, so a later change by the module has no
// effect on the call. The copy comes before the client check, so a bad address is reported even
// for an invalid client.
template <typename Record>
int32_t with_record(int32_t client, uint32_t va, int32_t (*fn)(int32_t, const Record *)) {
    Record r;
    if (!copy_in(&r, va)) return kBadMemory;
    const int32_t valid = psm_err_to_zvapi(psm_client_validate_module(client));
    return valid != 0 ? valid : fn(client, &r);
}

int32_t validated(int32_t client, int32_t (*fn)(int32_t)) {
    const int32_t valid = psm_err_to_zvapi(psm_client_validate_module(client));
    return valid != 0 ? valid : fn(client);
}

// Clears the slot only after the library has let the client go; if it refuses, the slot stays and
// statuses still reach the module. The null trampoline left behind is what stops module_status.
int32_t unregister(int32_t client) {
    const int32_t rc = zvapi_PSM_Client_Unregister(client);
    if (rc == 0 && client >= 0 && client < PSM_MAX_CLIENTS) {
        zvrt::MutexGuard held(g_lock.get());
        g_clients[client] = ModuleClient{};
    }
    return rc;
}

// The meaning of w0 depends on the request: for registration it is the address that receives the
// client id, for the others it is the id itself.
int32_t dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1) {
    const auto client = int32_t(w0);
    // The subtraction is unsigned, so an id below the first wraps to a large number and takes the
    // default, which answers 0 like any unknown request.
    switch (id - ZVAPI_PSM_FIRST_ID) {
    case 1: return module_register(w0, w1, a0, a1);
    case 2: return validated(client, unregister);
    case 3: return with_record<psm_info>(client, w1, zvapi_PSM_Client_Enter_Power_Save);
    case 4: return validated(client, zvapi_PSM_Client_Enter_Backoff);
    case 5: return validated(client, zvapi_PSM_Client_Cancel_Power_Save);
    case 6: return validated(client, zvapi_PSM_Client_Load_Modem);
    case 7: return validated(client, zvapi_PSM_Client_Hc_Ack);
    case 8: return optimal_interval(client, w1, a0);
    case 9: return with_record<psm_range_info>(client, w1, zvapi_PSM_Client_Enter_Psm_With_Range);
    default: return 0;
    }
}

}  // namespace

extern "C" {

// Errors 1 to 7 become -180001 to -180007, so 3 gives -180003; any other value, 0 included, gives
// 0.
int32_t psm_err_to_zvapi(psm_err err) { return err >= 1 && err <= 7 ? -180000 - err : 0; }

// This and the calls below pass pointers on without checking them as module addresses; for module
// requests that is done by the helpers above.
int32_t zvapi_PSM_Client_Register(int32_t *client_id, psm_client_cb_type cb, psm_status_msg *msg) {
    return psm_err_to_zvapi(psm_client_register_with_msg(client_id, cb, msg));
}
int32_t zvapi_PSM_Client_Unregister(int32_t client_id) { return psm_err_to_zvapi(psm_client_unregister(client_id)); }
int32_t zvapi_PSM_Client_Enter_Power_Save(int32_t client_id, const psm_info *info) {
    return psm_err_to_zvapi(psm_client_enter_power_save(client_id, info));
}
int32_t zvapi_PSM_Client_Enter_Backoff(int32_t client_id) {
    return psm_err_to_zvapi(psm_client_enter_backoff(client_id));
}
int32_t zvapi_PSM_Client_Cancel_Power_Save(int32_t client_id) {
    return psm_err_to_zvapi(psm_cancel_power_save(client_id));
}
int32_t zvapi_PSM_Client_Load_Modem(int32_t client_id) { return psm_err_to_zvapi(psm_client_load_modem(client_id)); }
int32_t zvapi_PSM_Client_Hc_Ack(int32_t client_id) {
    return psm_err_to_zvapi(psm_client_health_check_ack(client_id));
}
int32_t zvapi_PSM_Client_Get_Optimal_Interval(int32_t client_id, psm_interval_group *group, psm_interval *out) {
    return psm_err_to_zvapi(psm_client_optimal_interval(client_id, group, out, 1));
}
int32_t zvapi_PSM_Client_Enter_Psm_With_Range(int32_t client_id, const psm_range_info *range) {
    return psm_err_to_zvapi(psm_client_enter_psm_with_range(client_id, range));
}

// Only the id and the first four words are used; the eight unnamed words fill out the handler's
// fixed signature.
int32_t zvapi_PSM_Handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t, uint32_t,
                          uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    MSG_LOG(MSG_LVL_LOW, "zvapi_psm.c:zvapi_PSM_Handler: function entry");
    const int32_t rc = dispatch(id, word0, word1, a0, a1);
    MSG_LOG(MSG_LVL_LOW, "zvapi_psm.c:Exit with return value %d", rc);
    return rc;
}

}  // extern "C"
