// Secure calls: the convention probe, register-based calls with their busy
// retry, the buffer-based call, and the wrappers built on them.
#include <cstring>

#include "blv_reset.h"
#include "dog.h"
#include "err.h"
#include "hw_io.h"
#include "kernel_boot.h"
#include "scm.h"
#include "scm_internal.h"
#include "sim_cpu.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

namespace scm {

// Shared by the calls below and all zeros at start: convention unknown, mutex not ready, no
// regions made. A null region handle later tells scm_init and the buffer calls that a region is
// absent.
ScmState g_scm;

namespace {

// Secure calls can be switched off as a whole (every call then answers 0).
constexpr bool kSecureCallsOn = true;

constexpr uint32_t kFastBit = 0x80000000u;
constexpr uint32_t kWideBit = 0x40000000u;
constexpr uint32_t kIsAvailable32 = 0x82000601u;
constexpr uint32_t kIoRead = 0x02000501u;
constexpr uint32_t kIoWrite = 0x02000502u;
constexpr uint32_t kBootCall9 = 0x02000109u;
constexpr uint32_t kBootCall11 = 0x02000111u;
constexpr uint32_t kLegacyIoRead = 0x01401221u;
constexpr uint32_t kLegacyIoWrite = 0x01402222u;
constexpr uint32_t kLegacyBufferCall = 1u;
constexpr uint32_t kDloadRegister = 0x0193D100u;
constexpr uint32_t kDloadMagic = 0x10u;

constexpr int32_t kInterrupted = 1;
constexpr int32_t kBusy = -12;
constexpr uint32_t kBusyAttempts = 68;
constexpr xo_ticks kBusyDelay = 30ull * 19200;   // 30 ms of the system timer
constexpr uint32_t kExtraRegionSize = 4096;
constexpr uint32_t kCommandBufferSize = 200;
constexpr uint32_t kBoot9RegionSize = 40;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kResponseHeaderSize = 12;

bool region_create(uint32_t size, PhysRegion &out) { return zvrt_phys_region_create(size, &out) == ZVRT_EOK; }

void region_delete(PhysRegion &r) { zvrt_phys_region_delete(&r); }

void clean(uint32_t pa, uint32_t size) {
    zvrt_mem_cache_clean(pa, size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
}

// Makes the mutex on first use, so a locked call also works before scm_init. The second check,
// with interrupts off, keeps two first users from initialising it twice, and the release store
// publishes the flag only after the mutex is ready.
void ensure_mutex() {
    if (__atomic_load_n(&g_scm.mutex_ready, __ATOMIC_ACQUIRE)) return;
    zvrt::IntLock lock;
    if (!g_scm.mutex_ready) {
        zvrt_mutex_init(&g_scm.mutex);
        __atomic_store_n(&g_scm.mutex_ready, true, __ATOMIC_RELEASE);
    }
}

// Turns a raw register-call status into an SCM_E* result: -2 becomes -16, -3 becomes -18, -5
// becomes -15 and -12 becomes -55. Negative values without a case, such as -7, pass through.
int32_t map_status(int32_t status) {
    switch (status) {
    case 0: return SCM_EOK;
    case -2: return SCM_EBADARG;
    case -3: return SCM_EINVALID;
    case -5: return SCM_ENOMEM;
    case kBusy:
    case SCM_EBUSY: return SCM_EBUSY;
    default: return status < 0 ? status : SCM_EOK;
    }
}

// The 64-bit entry answers without calling: this system never runs with
// 64-bit registers.
uint64_t probe64() { return 0; }

// Asks the secure world about the query's own id, passed as the one argument. The answer in
// regs[1] counts only with status 0; a failure reads as not available and leads to the buffer
// convention.
uint64_t probe32() {
    uint32_t regs[6] = {kIsAvailable32, 1, kIsAvailable32, 0, 0, 0};
    sim_cpu_smc(regs);
    return int32_t(regs[0]) == 0 ? regs[1] : 0;
}

// Common path of scm_call2 and scm_call2_atomic. Without the register convention it returns -4
// before looking at args. When fast is false the mutex must already exist, which scm_call2
// ensures. Arguments are cut to 32 bits on their way out.
int register_call(uint32_t call_id, scm_call_args *args, bool fast) {
    if (!kSecureCallsOn) return SCM_EOK;
    if (!scm_armv8_is_available()) return SCM_EUNAVAILABLE;
    if (args == nullptr) return SCM_EBADARG;
    uint32_t id = call_id | (g_scm.convention == SCM_CONVENTION_ARMV8_64 ? kWideBit : 0);
    if (fast) id |= kFastBit;
    // Counts of 0 to 4 fit in registers. Above 10 the args array would be overrun, so such a count
    // ends in -15, like a region that cannot be made.
    const uint32_t count = args->param_info & 0xFu;
    PhysRegion extra;
    if (count > 4) {
        // Arguments 3 and on travel in a region of their own, 32-bit each.
        if (count > 10 || !region_create(kExtraRegionSize, extra)) return SCM_ENOMEM;
        // With seven arguments, numbers 3 to 6 land at byte offsets 0, 4, 8 and 12; the first
        // three stay in registers.
        for (uint32_t n = 3; n < count; ++n) {
            const uint32_t v = uint32_t(args->args[n]);
            std::memcpy(extra.host + 4 * (n - 3), &v, 4);
        }
        // The secure world gets the region by its physical address, so the words must leave the
        // data cache before the call.
        clean(extra.phys, kExtraRegionSize);
        args->extra_region = extra.region;
        args->x5 = extra.phys;
    } else {
        args->extra_region = nullptr;
        args->x5 = uint32_t(args->args[3]);
    }
    uint32_t regs[6] = {};
    for (uint32_t attempt = 1;; ++attempt) {
        if (!fast) zvrt_mutex_lock(&g_scm.mutex);
        args->results[0] = args->results[1] = args->results[2] = 0;
        // The answer overwrites regs, so each repeat loads all six again.
        do {
            regs[0] = id;
            regs[1] = args->param_info;
            regs[2] = uint32_t(args->args[0]);
            regs[3] = uint32_t(args->args[1]);
            regs[4] = uint32_t(args->args[2]);
            regs[5] = args->x5;
            sim_cpu_smc(regs);
        } while (int32_t(regs[0]) == kInterrupted);
        // Released before the wait, so other threads can make their secure calls during the 30 ms.
        if (!fast) zvrt_mutex_unlock(&g_scm.mutex);
        // Tested before the sleep: 68 attempts have 67 waits, about 2 s, and then the caller gets
        // -55. Only the raw -12 is retried; a raw -55 returns at once.
        if (fast || int32_t(regs[0]) != kBusy || attempt >= kBusyAttempts) break;
        zvrt_sleep_basic(kBusyDelay);
    }
    // Deleted only after the last attempt, as retries pass the same physical address in x5. The
    // handle is null when no region was made.
    if (extra.region != nullptr) region_delete(extra);
    args->extra_region = nullptr;
    args->results[0] = regs[1];
    args->results[1] = regs[2];
    args->results[2] = regs[3];
    return map_status(int32_t(regs[0]));
}

int32_t buffer_result(int32_t r) {
    switch (r) {
    case 0: case -2: case -3: case -4: case -5: case -15: case -16: case -17: case -18:
        return r;
    default:
        return -1;
    }
}

// Lays out one command in a region and issues it, repeating while the
// secure world answers a positive status; the response bytes are copied
// out on success.
int32_t issue_buffer(PhysRegion &r, uint32_t cmd_id, const void *request, uint32_t request_len,
                     void *response, uint32_t response_len) {
    // With 4 request bytes and no response, total is 32, the request sits at 16 and the response
    // header at 20. The sum is 32 bits wide and counts on small lengths, which scm_call checks
    // beforehand.
    const uint32_t total = kHeaderSize + kResponseHeaderSize + request_len + response_len;
    if (total > r.size) return SCM_ENOMEM;
    std::memset(r.host, 0, r.size);
    const uint32_t resp_off = kHeaderSize + request_len;
    const uint32_t head[4] = {total, kHeaderSize, resp_off, cmd_id};
    std::memcpy(r.host, head, sizeof head);
    if (request_len > 0 && request != nullptr) std::memcpy(r.host + kHeaderSize, request, request_len);
    const uint32_t rh[3] = {response_len + kResponseHeaderSize, kResponseHeaderSize, 0};
    std::memcpy(r.host + resp_off, rh, sizeof rh);
    clean(r.phys, r.size);
    int32_t status;
    do {
        uint32_t regs[6] = {kLegacyBufferCall, 0, r.phys, 0, 0, 0};
        sim_cpu_smc(regs);
        status = int32_t(regs[0]);
    } while (status > 0);
    // Drops cached lines so that the copy below reads what the secure world wrote to memory.
    zvrt_mem_cache_clean(r.phys, r.size, ZVRT_CACHE_OP_INVALIDATE, ZVRT_CACHE_DATA);
    if (status == 0 && response != nullptr && response_len > 0)
        std::memcpy(response, r.host + resp_off + kResponseHeaderSize, response_len);
    return buffer_result(status);
}

uint32_t legacy_single(uint32_t id, uint32_t a, uint32_t b, uint32_t *out) {
    uint32_t regs[6] = {id, a, b, 0, 0, 0};
    sim_cpu_smc(regs);
    if (out != nullptr) *out = regs[1];
    return regs[0];
}

int io_write(uint32_t address, uint32_t value, bool fast) {
    if (scm_armv8_is_available()) {
        scm_call_args a{};
        a.param_info = 2;
        a.args[0] = address;
        a.args[1] = value;
        return fast ? scm_call2_atomic(kIoWrite, &a) : scm_call2(kIoWrite, &a);
    }
    if (!fast) {
        ensure_mutex();
        zvrt_mutex_lock(&g_scm.mutex);
    }
    const int r = buffer_result(int32_t(legacy_single(kLegacyIoWrite, address, value, nullptr)));
    if (!fast) zvrt_mutex_unlock(&g_scm.mutex);
    return r;
}

// A failed read gives 0, the same value as a register that holds 0.
uint32_t io_read(uint32_t address, bool fast) {
    if (scm_armv8_is_available()) {
        scm_call_args a{};
        a.param_info = 1;
        a.args[0] = address;
        const int r = fast ? scm_call2_atomic(kIoRead, &a) : scm_call2(kIoRead, &a);
        return r == 0 ? uint32_t(a.results[0]) : 0;
    }
    if (!fast) {
        ensure_mutex();
        zvrt_mutex_lock(&g_scm.mutex);
    }
    uint32_t v = 0;
    const int32_t r = int32_t(legacy_single(kLegacyIoRead, address, 0, &v));
    if (!fast) zvrt_mutex_unlock(&g_scm.mutex);
    return r == 0 ? v : 0;
}

void magic_write(uint32_t value, bool fast) {
    const int r = io_write(kDloadRegister, value, fast);
    if (r != 0) ERR_FATAL(r, value, 0);
}

// The bytes matter only in the buffer convention; the register form sends the fixed pair 1, 0 and
// skips the lock. The unlocked buffer form leaves it to its caller to keep others off the shared
// boot9 region.
int boot_call_9(const uint8_t bytes[8], bool locked) {
    if (scm_armv8_is_available()) {
        scm_call_args a{};
        a.param_info = 2;
        a.args[0] = 1;
        a.args[1] = 0;
        return scm_call2_atomic(kBootCall9, &a);
    }
    if (g_scm.boot9.region == nullptr) return SCM_ENOMEM;
    if (locked) {
        ensure_mutex();
        zvrt_mutex_lock(&g_scm.mutex);
    }
    uint32_t response = 0;
    // Service 1, command 9: 1 << 10 | 9 is 0x409. Headers of 16 and 12 bytes, 8 of request and 4
    // of response fill the 40-byte region exactly; the response is dropped.
    const int32_t r = issue_buffer(g_scm.boot9, 1u << 10 | 9u, bytes, 8, &response, 4);
    if (locked) zvrt_mutex_unlock(&g_scm.mutex);
    return r;
}

}  // namespace

}  // namespace scm

using namespace scm;

extern "C" {

// May run again: regions already made are kept, so a retry after -15 creates only what is lacking.
int scm_init(void) {
    ensure_mutex();
    blv_reset_dload_pref_use(scm_dload_mode_set);
    if (scm_armv8_is_available()) return 0;
    zvrt::MutexGuard guard(&g_scm.mutex);
    if (g_scm.command.region == nullptr && !region_create(kCommandBufferSize, g_scm.command))
        return SCM_ENOMEM;
    if (g_scm.boot9.region == nullptr && !region_create(kBoot9RegionSize, g_scm.boot9))
        return SCM_ENOMEM;
    return 0;
}

// Probes with interrupts off and stores the answer. The probes call sim_cpu_smc directly, because
// scm_call2_atomic would come back here while the state is still unknown.
int scm_armv8_is_available(void) {
    uint8_t c = __atomic_load_n(&g_scm.convention, __ATOMIC_ACQUIRE);
    if (c == SCM_CONVENTION_UNKNOWN) {
        // One probe for the whole system, also when two threads ask first.
        zvrt::IntLock lock;
        c = g_scm.convention;
        if (c == SCM_CONVENTION_UNKNOWN) {
            if (probe64() != 0) c = SCM_CONVENTION_ARMV8_64;
            else if (probe32() != 0) c = SCM_CONVENTION_ARMV8_32;
            else c = SCM_CONVENTION_BUFFER;
            __atomic_store_n(&g_scm.convention, c, __ATOMIC_RELEASE);
        }
    }
    return c == SCM_CONVENTION_ARMV8_32 || c == SCM_CONVENTION_ARMV8_64 ? 1 : 0;
}

uint8_t scm_convention_get(void) { return __atomic_load_n(&g_scm.convention, __ATOMIC_ACQUIRE); }

int scm_call2(uint32_t call_id, scm_call_args *args) {
    ensure_mutex();
    return register_call(call_id, args, false);
}

int scm_call2_atomic(uint32_t call_id, scm_call_args *args) { return register_call(call_id, args, true); }

int scm_call(uint32_t service, uint32_t command, const void *request, uint32_t request_len,
             void *response, uint32_t response_len) {
    if (!kSecureCallsOn) return 0;
    if (scm_armv8_is_available()) return -2;
    ensure_mutex();
    zvrt::MutexGuard guard(&g_scm.mutex);
    if (g_scm.command.region == nullptr) return SCM_ENOMEM;
    // Summed in 64 bits so that huge lengths cannot wrap past the check. At most 171 bytes of
    // request and response together pass: 28 + 171 is 199.
    if (uint64_t(kHeaderSize) + kResponseHeaderSize + request_len + response_len >= kCommandBufferSize)
        return SCM_ENOMEM;
    return issue_buffer(g_scm.command, service << 10 | command, request, request_len, response,
                        response_len);
}

int scm_io_write(uint32_t address, uint32_t value) { return io_write(address, value, false); }
int scm_io_write_atomic(uint32_t address, uint32_t value) { return io_write(address, value, true); }
uint32_t scm_io_read(uint32_t address) { return io_read(address, false); }
uint32_t scm_io_read_atomic(uint32_t address) { return io_read(address, true); }

int scm_boot_call_9(const uint8_t bytes[8]) { return boot_call_9(bytes, false); }
int scm_boot_call_9_locked(const uint8_t bytes[8]) { return boot_call_9(bytes, true); }

// Six arguments, so the last three travel in an extra region: two words of ones and the value, at
// offsets 0, 4 and 8.
int scm_boot_call_11(uint32_t argument, uint32_t value) {
    scm_call_args a{};
    a.param_info = 6;
    a.args[0] = argument;
    for (uint32_t n = 1; n <= 4; ++n) a.args[n] = 0xFFFFFFFFu;
    a.args[5] = value;
    return scm_call2_atomic(kBootCall11, &a);
}

void dloadwritemagic(void) { magic_write(kDloadMagic, false); }
void dload_write_magic_atomic(void) { magic_write(kDloadMagic, true); }
void dload_clear_magic_yielding(void) { magic_write(0, false); }
void dload_clear_magic(void) { magic_write(0, true); }

void dload_enter_and_reset(void) {
    // The yielding write comes first because it may wait for the mutex or sleep, which needs
    // interrupts on.
    magic_write(kDloadMagic, false);
    pmic_wdog_disarm();
    blv_zv_reset_config_set(BLV_RESET_WARM);
    zvrt_intlock_save();
    dog_force_bite();
}

void dload_enter_and_reset_atomic(void) {
    magic_write(kDloadMagic, true);
    zvrt_intlock_save();
    dog_force_bite();
}

// The value 0 goes out for any mode, even 7, which then leaves the stored preference alone. Mode 2
// follows with the value 1.
void scm_dload_mode_set(uint32_t mode) {
    uint32_t value = 0;
    scm_call(254, 3, &value, sizeof value, nullptr, 0);
    if (mode > 2) return;
    g_scm.dload_mode = mode;
    if (mode == 2) {
        value = 1;
        scm_call(254, 3, &value, sizeof value, nullptr, 0);
    }
}

uint32_t scm_dload_mode_get(void) { return g_scm.dload_mode; }

void scm_dload_mode_clear(void) {
    g_scm.dload_mode = 0;
    dload_clear_magic_yielding();
}

}  // extern "C"

namespace scm {
namespace {

constexpr uint32_t kIdleNotify = 0x02000102u;

int set_boot_address(uint32_t flags, uint32_t entry) { return scm_boot_call_11(flags, entry); }

// Three arguments fit in registers, so no region is allocated, and the fast form takes no mutex.
int idle_notify(uint32_t flag) {
    scm_call_args a{};
    a.param_info = 3;
    a.args[0] = 1;
    a.args[1] = flag;
    a.args[2] = 0;
    return scm_call2_atomic(kIdleNotify, &a);
}

constexpr zvrt_secure_calls kStartupCalls = {scm_armv8_is_available, set_boot_address, idle_notify};

}  // namespace
}  // namespace scm

extern "C" void scm_startup_calls_give(void) { zvrt_secure_calls_register(&scm::kStartupCalls); }
