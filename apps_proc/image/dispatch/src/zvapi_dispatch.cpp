// Service registry: binding number ranges to handlers and serving requests.
#include "zvapi_dispatch.h"

#include <atomic>
#include <cstring>

#include "msg.h"
#include "txm_module.h"
#include "zvapi_dispatch_internal.h"
#include "zvrt_mem.h"
#include "zvrt_guard.h"

namespace zvapi {

DispatchState g_dispatch;

namespace {

bool range_ok(uint32_t first_id, uint32_t count, zvapi_handler handler) {
    return handler && first_id >= ZVAPI_DISPATCH_FIRST_ID && count <= ZVAPI_DISPATCH_SLOTS &&
           uint64_t{first_id} + count <= ZVAPI_DISPATCH_END_ID;
}

// Binds in order up to the first id already bound; true when all were.
bool bind(uint32_t first_id, uint32_t count, zvapi_handler handler) {
    zvrt::MutexGuard g(&g_dispatch.mutex);
    for (uint32_t i = 0; i < count; ++i) {
        zvapi_handler &slot = g_dispatch.table[first_id + i - ZVAPI_DISPATCH_FIRST_ID];
        if (slot) return false;
        slot = handler;
    }
    return true;
}

}  // namespace
}  // namespace zvapi

using namespace zvapi;

extern "C" {

void zvapi_dispatch_init(void) {
    // Nothing can be registered before this runs (once per boot), so the
    // state starts from nothing, mutex included.
    std::memset(static_cast<void *>(&g_dispatch), 0, sizeof g_dispatch);
    zvrt_mutex_init(&g_dispatch.mutex);
    for (uint32_t n = 0; kBuiltinRows[n].first_id != 0; ++n) {
        const BuiltinRow &r = kBuiltinRows[n];
        if (zvapi_dispatch_register_builtin(r.first_id, r.count, r.handler) != 0)
            g_dispatch.builtin_failures |= 1u << n;
    }
    zvapi_dispatch_register_builtin(kCallbackTestFirst, kCallbackTestCount, callback_test_service);
    txm_module_dispatcher_set(module_service_dispatch);
}

int32_t zvapi_dispatch_register(uint32_t first_id, uint32_t count, zvapi_handler handler) {
    if (!range_ok(first_id, count, handler)) return -1;
    const bool all = bind(first_id, count, handler);
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "ZVAPI registered \nStart ID - %d \nEnd ID - %d \n",
                int(first_id), int(first_id + count));
    return all ? 0 : -1;
}

int32_t zvapi_dispatch_register_entry(uint32_t first_id, uint32_t count, zvapi_handler handler) {
    return zvapi_dispatch_register(first_id, count, handler);
}

int32_t zvapi_dispatch_register_builtin(uint32_t first_id, uint32_t count, zvapi_handler handler) {
    if (!range_ok(first_id, count, handler)) return -1;
    return bind(first_id, count, handler) ? 0 : -1;
}

int32_t zvapi_dispatch_call(uint32_t index, uint32_t word0, uint32_t word1, const uint32_t *block) {
    if (index >= ZVAPI_DISPATCH_SLOTS || !block) return -1;
    // Slots only ever go from empty to bound, so the read needs no lock.
    const zvapi_handler h = g_dispatch.table[index];
    if (!h) return ZVAPI_DISPATCH_UNBOUND;
    uint32_t a[ZVAPI_ARG_WORDS] = {};
    if (block != ZVAPI_NO_ARG_BLOCK) std::memcpy(a, block, sizeof a);
    return h(index + ZVAPI_DISPATCH_FIRST_ID, word0, word1, a[0], a[1], a[2], a[3], a[4], a[5],
             a[6], a[7], a[8], a[9]);
}

// The device application's function-id dispatcher, given at its start.
static std::atomic<zvapi_fid_handler> g_fid_handler{nullptr};

void zvapi_dispatch_set_fid_handler(zvapi_fid_handler handler) { g_fid_handler.store(handler); }

int32_t module_service_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2) {
    if (id < ZVAPI_DISPATCH_FIRST_ID) return ZVAPI_DISPATCH_UNBOUND;
    const uint32_t index = id - ZVAPI_DISPATCH_FIRST_ID;
    if (index >= 0x10000u && index <= 0x1FFFFu) {
        const zvapi_fid_handler fid = g_fid_handler.load();
        return fid != nullptr ? fid(id, word0, word1, word2) : ZVAPI_DISPATCH_UNBOUND;
    }
    return zvapi_dispatch_module_call(index, word0, word1, word2);
}

int32_t zvapi_dispatch_module_call(uint32_t index, uint32_t word0, uint32_t word1, uint32_t block_word) {
    if (index >= ZVAPI_DISPATCH_SLOTS || block_word == 0) return -1;
    if (block_word == ZVAPI_NO_ARG_BLOCK_WORD)
        return zvapi_dispatch_call(index, word0, word1, ZVAPI_NO_ARG_BLOCK);
    // The block is the module's memory: only what the memory map lets the
    // caller read is taken, and only whole.
    uint32_t a[ZVAPI_ARG_WORDS] = {};
    if (zvrt_copy_from_user(a, sizeof a, block_word, sizeof a) != ZVRT_EOK) return ZVRT_EMODADDR;
    return zvapi_dispatch_call(index, word0, word1, a);
}

}  // extern "C"
