// The secure world's random bytes through one shared 512-byte buffer that
// the secure world writes, serialised by a mutex made on first use.
#include <cstring>

#include "hw_io.h"
#include "msg.h"
#include "scm.h"
#include "ssl_tzcrypto_services.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr uint32_t kRandomCall = 0x02000A01u;
constexpr uint32_t kRandomService = 10;
constexpr uint32_t kRandomCommand = 0x2801;

struct PrngState {
    bool mutex_ready;
    zvrt_mutex mutex;
    zvrt_phys_region shared;   // SSL_TZ_PRNG_MAX bytes the secure world writes
};
PrngState g_prng;

// The first caller initialises the mutex with interrupts locked and checks the flag again there,
// since another thread may have got in between. The flag is stored last with release order, so a
// caller that reads it as true through the acquire load also sees a finished mutex.
void ensure_mutex() {
    if (__atomic_load_n(&g_prng.mutex_ready, __ATOMIC_ACQUIRE)) return;
    zvrt::IntLock lock;
    if (!g_prng.mutex_ready) {
        zvrt_mutex_init(&g_prng.mutex);
        __atomic_store_n(&g_prng.mutex_ready, true, __ATOMIC_RELEASE);
    }
}

// The shared buffer, in physical memory the secure world reaches; made once.
bool shared_buffer() {
    return g_prng.shared.host != nullptr || zvrt_phys_region_create(SSL_TZ_PRNG_MAX, &g_prng.shared) == ZVRT_EOK;
}

}  // namespace

extern "C" int ssl_tz_get_prng_data(uint32_t length, uint8_t *output) {
    if (length == 0 || length > SSL_TZ_PRNG_MAX || output == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_TZ: Invalid ptr for encryption ");
        return -1;
    }
    ensure_mutex();
    zvrt::MutexGuard guard(&g_prng.mutex);
    MSG_LOG(MSG_LVL_LOW, "SSL_TZ: PRNG Data Get START");
    if (!shared_buffer()) {
        MSG_LOG(MSG_LVL_ERROR, "SSL TZ GetPRNG failure, ret=%d", -1);
        return -1;
    }
    int ret = 0;
    // Dirty cache lines are written out before the call, so that none can be evicted later over
    // the bytes the secure world has put there.
    if (zvrt_mem_cache_clean(g_prng.shared.phys, length, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA) != ZVRT_EOK) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_TZ: zvrt_mem_cache_clean cache flush failed!, at key_material");
        ret = -1;
    }
    if (ret == 0) {
        if (scm_armv8_is_available()) {
            MSG_LOG(MSG_LVL_LOW, "SSL_TZ: Using ZVSEEv4");
            scm_call_args args{};
            args.param_info = 2;
            args.args[0] = g_prng.shared.phys;
            args.args[1] = length;
            ret = scm_call2(kRandomCall, &args);
        } else {
            MSG_LOG(MSG_LVL_LOW, "SSL_TZ: Using ZVSEEv2.5");
            // The older convention sends four words, with the last two zero.
            const uint32_t request[4] = {g_prng.shared.phys, length, 0, 0};
            ret = scm_call(kRandomService, kRandomCommand, request, sizeof request, nullptr, 0);
        }
        if (ret != 0) MSG_LOG(MSG_LVL_ERROR, "SSL TZ scm_call failed to getPRNG Data: rc = %d", ret);
    }
    // Done after a failed call as well. Without it the copy below could read stale cache lines
    // instead of what the secure world wrote; an earlier error code is kept.
    if (zvrt_mem_cache_clean(g_prng.shared.phys, length, ZVRT_CACHE_OP_INVALIDATE, ZVRT_CACHE_DATA) !=
        ZVRT_EOK) {
        MSG_LOG(MSG_LVL_ERROR, "zvrt_mem_cache_clean cache invalidate failed!, at output_buffer ");
        if (ret == 0) ret = -1;
    }
    if (ret == 0) {
        MSG_LOG(MSG_LVL_LOW, "SSL_TZ: Get PRNG data successful");
        // The caller's buffer is touched only on success.
        std::memcpy(output, g_prng.shared.host, length);
    } else {
        MSG_LOG(MSG_LVL_ERROR, "SSL TZ GetPRNG failure, ret=%d", ret);
        // The log has the detailed code; the caller gets -1 for each kind of failure.
        ret = -1;
    }
    // The whole buffer is cleared on success and on failure, still under the mutex, so no request
    // finds the bytes of an earlier one.
    std::memset(g_prng.shared.host, 0, SSL_TZ_PRNG_MAX);
    return ret;
}
