// The secure environment's commands in both conventions of secure calls,
// the version query, the crypto clock and the memory the secure world
// reads.
#include <cstring>

#include "hw_io.h"
#include "scm.h"
#include "zvseecom_internal.h"
#include "zvtee_invoke.h"

namespace zvseecom {

namespace {

// Argument kinds of the parameter-info word: 2 bits per argument from bit 4.
constexpr uint32_t kValue = 0, kReadOnly = 1, kReadWrite = 2;
// The count sits in the low 4 bits, where send_command checks it. For example, info(3, kValue,
// kValue, kReadOnly) is 3 | 1 << 8 = 0x103, and info(2, kReadWrite, kValue) is 2 | 2 << 4 = 0x22.
constexpr uint32_t info(uint32_t count, uint32_t k0 = 0, uint32_t k1 = 0, uint32_t k2 = 0, uint32_t k3 = 0) {
    return count | k0 << 4 | k1 << 6 | k2 << 8 | k3 << 10;
}

struct Form {
    uint32_t command;
    uint32_t call;
    uint32_t older_call;   // registration and continue: the older form
    uint32_t param_info;
};
// A command without a row here is refused by send_command. Where older_call is 0 there is no
// second form, and only kRegister and kContinue ever read that field.
constexpr Form kForms[] = {
    {kLoad, 0x32000101u, 0, info(3, kValue, kValue, kReadOnly)},
    {kShutdown, 0x32000102u, 0, info(1)},
    {kLookup, 0x32000103u, 0, info(2, kReadWrite, kValue)},
    {kRegister, 0x32000206u, 0x32000201u, info(3, kValue, kReadWrite, kValue)},
    {kDeregister, 0x32000202u, 0, info(1)},
    {kResponse, 0x32000203u, 0, info(2)},
    {kLoadService, 0x32000107u, 0, info(3, kValue, kValue, kReadOnly)},
    {kUnloadService, 0x32000108u, 0, info(0)},
    {kRegionNotice, 0x32000105u, 0, info(2)},
    {kLogBuffer, 0x32000106u, 0, info(2, kReadWrite, kValue)},
    {kContinue, 0x32000207u, 0x32000204u, info(1)},
    {kResponseWithList, 0x32000205u, 0, info(4, kValue, kValue, kReadOnly, kValue)},
};

constexpr uint32_t kVersionCall = 0x02000603u;
constexpr uint32_t kVersionFeature = 10;
constexpr uint32_t kBufferService = 252, kBufferCommand = 1;
constexpr uint32_t kVersionService = 6, kVersionCommand = 3;
constexpr uint32_t kMaxArgs = 4;

const Form *form_of(uint32_t cmd) {
    for (const Form &f : kForms)
        if (f.command == cmd) return &f;
    return nullptr;
}

// Serves all commands of the register-based convention, not just registration. The caller has
// already bounded count by kMaxArgs, unused arguments stay zero, and resp is written only when the
// call itself succeeded.
int32_t register_call(uint32_t call, const Form &f, const uint32_t *args, uint32_t count, Resp *resp) {
    scm_call_args a{};
    a.param_info = f.param_info;
    for (uint32_t i = 0; i < count; ++i) a.args[i] = args[i];
    const int r = scm_call2(call, &a);
    if (r != 0) return r;
    *resp = Resp{uint32_t(a.results[0]), uint32_t(a.results[1]), uint32_t(a.results[2])};
    return 0;
}

}  // namespace

// A return of 0 only says that the call went through. The secure world's own verdict is in
// resp->result, so a caller has to check both. On failure resp stays zeroed.
int32_t send_command(uint32_t cmd, const uint32_t *args, uint32_t count, Resp *resp, const char *name) {
    const Form *f = form_of(cmd);
    // The count must equal the one packed into the row's parameter word; this check also keeps the
    // argument loops within their arrays.
    if (f == nullptr || count > kMaxArgs || (f->param_info & 0xFu) != count) return ZVSEECOM_EINVALID;
    *resp = Resp{};
    if (scm_armv8_is_available()) {
        if (cmd == kRegister) {
            // The newer form first; a secure world that refuses it takes the
            // older one from then on.
            if (__atomic_load_n(&g_drv.newer_listener_form, __ATOMIC_ACQUIRE)) {
                if (register_call(f->call, *f, args, count, resp) == 0) return 0;
                const int32_t r = register_call(f->older_call, *f, args, count, resp);
                // The switch is made only when the older form worked. If both fail the flag stays
                // set, and the next registration tries the newer form again.
                if (r == 0) __atomic_store_n(&g_drv.newer_listener_form, false, __ATOMIC_RELEASE);
                return r;
            }
            return register_call(f->older_call, *f, args, count, resp);
        }
        // Continue follows the form that registration settled on, so the flag is read afresh for
        // each command.
        if (cmd == kContinue && !__atomic_load_n(&g_drv.newer_listener_form, __ATOMIC_ACQUIRE))
            return register_call(f->older_call, *f, args, count, resp);
        return register_call(f->call, *f, args, count, resp);
    }
    // The buffer-based form: {command, arguments} (and command 1's name) as
    // one service command; the answer is 12 bytes.
    uint8_t req[4 * (1 + kMaxArgs) + ZVSEECOM_APP_NAME_LEN] = {};
    // With three arguments the length is 4 * 4 = 16 bytes. A name then starts at offset 16 and
    // adds its full fixed field, whatever its real length.
    uint32_t len = 4 * (1 + count);
    std::memcpy(req, &cmd, 4);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(req + 4 * (1 + i), &args[i], 4);
    if (name != nullptr) {
        // The request was zeroed, so a shorter name is padded with zeros, and a full-length one
        // goes without a terminator.
        std::memcpy(req + len, name, strnlen(name, ZVSEECOM_APP_NAME_LEN));
        len += ZVSEECOM_APP_NAME_LEN;
    }
    uint32_t answer[3] = {};
    const int r = scm_call(kBufferService, kBufferCommand, req, len, answer, sizeof answer);
    if (r != 0) return r;
    *resp = Resp{answer[0], answer[1], answer[2]};
    return 0;
}

// The caller's version is written only on success, in either convention.
int32_t query_version(uint32_t *version) {
    if (scm_armv8_is_available()) {
        scm_call_args a{};
        a.param_info = 1;
        a.args[0] = kVersionFeature;
        const int r = scm_call2(kVersionCall, &a);
        if (r != 0) return r;
        *version = uint32_t(a.results[0]);
        return 0;
    }
    const uint32_t feature = kVersionFeature;
    uint32_t v = 0;
    const int r = scm_call(kVersionService, kVersionCommand, &feature, sizeof feature, &v, sizeof v);
    if (r != 0) return r;
    *version = v;
    return 0;
}

// Each successful call needs one clock_off; after a failure there is no vote to take back.
int32_t clock_on() { return zvtee_crypto_vote_on(1) == 0 ? 0 : ZVSEECOM_ECLOCK; }

void clock_off() { zvtee_crypto_vote_off(); }

bool region_create(uint32_t size, Region &out) { return zvrt_phys_region_create(size, &out) == ZVRT_EOK; }

void region_delete(Region &r) { zvrt_phys_region_delete(&r); }

// Writes the CPU's cached data out to memory, so that the secure world, given the physical
// address, finds what was just stored there.
void cache_clean(uint32_t phys, uint32_t size) {
    zvrt_mem_cache_clean(phys, size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
}

// Drops cached lines so that the next read comes from memory. Data written by the CPU but not yet
// cleaned may be lost with them.
void cache_invalidate(uint32_t phys, uint32_t size) {
    zvrt_mem_cache_clean(phys, size, ZVRT_CACHE_OP_INVALIDATE, ZVRT_CACHE_DATA);
}

}  // namespace zvseecom
