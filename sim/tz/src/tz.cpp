// The secure world's monitor: decodes each call from its registers and the
// memory they point at, answers it and keeps the call log.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>

#include "hw_io.h"
#include "sim_cpu.h"
#include "sim_cpu_secure.h"
#include "sim_tz.h"
#include "tz_internal.h"

namespace sim_tz {

namespace {

// Call ids without the fast (bit 31) and 64-bit (bit 30) bits.
constexpr uint32_t kFastBit = 0x80000000u;
// Masked off together with kFastBit to get the base id, so 0x82000A01 and 0xC2000A01 both reduce
// to 0x02000A01. The bit still matters after that: register_call answers a call that carries it as
// unknown.
constexpr uint32_t kWideBit = 0x40000000u;
constexpr uint32_t kIdleNotify = 0x02000102u;
constexpr uint32_t kBootCall9 = 0x02000109u;
constexpr uint32_t kSetBootAddress = 0x02000111u;
constexpr uint32_t kIoRead = 0x02000501u;
constexpr uint32_t kIoWrite = 0x02000502u;
constexpr uint32_t kIsAvailable = 0x02000601u;
constexpr uint32_t kRandom = 0x02000A01u;
constexpr uint32_t kInvoke = 0x32000600u;
constexpr uint32_t kAuthFirst = 0x02000201u;   // module image authentication,
constexpr uint32_t kAuthLast = 0x02000206u;    // peripheral id in argument 0
constexpr uint32_t kFirmwareSignature = 0x02000210u;   // a firmware image's signature
// Single legacy calls (r0 as issued).
constexpr uint32_t kPsciCpuSuspend = 0x84000001u;
constexpr uint32_t kLegacyBuffer = 1u;
constexpr uint32_t kLegacyIdleNotify = 0x402000u;
constexpr uint32_t kLegacyWarmNotify = 0x4001000u;
constexpr uint32_t kLegacyIoRead = 0x01401221u;
constexpr uint32_t kLegacyIoWrite = 0x01402222u;
// Buffer-based commands: service << 10 | command.
constexpr uint32_t kCmdSetBoot = 1u << 10 | 1u;
constexpr uint32_t kCmdBoot9 = 1u << 10 | 9u;
constexpr uint32_t kCmdFatalNotice = 254u << 10 | 2u;
constexpr uint32_t kCmdDloadMode = 254u << 10 | 3u;
// Service 10 shifted by 10 is 0x2800, whose bits 0x2801 already contains, so the value stays
// 0x2801 and the log splits it into service 10, command 1.
constexpr uint32_t kCmdRandom = 10u << 10 | 0x2801u;
constexpr uint32_t kCmdSeecom = kSeecomService << 10 | kSeecomCommand;
constexpr uint32_t kCmdVersion = kVersionService << 10 | kVersionCommand;

constexpr int32_t kBusy = -12;
// Read as a signed status this is -1, the same value secure_read and secure_write give for a
// register they refuse.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
constexpr size_t kLogSize = 4096;
// The largest random request and command buffer taken.
constexpr uint32_t kMaxRandom = 4096;
constexpr uint32_t kMaxCommandBuffer = 4096;

// The mutex is not recursive, so code that holds it must let go before reaching anything that
// locks it again, such as settings().
struct State {
    std::mutex mu;
    Settings settings;
    // Read without the lock: the watchdog's bite reads it from inside a bus
    // write, while secure calls hold the lock and reach memory through the
    // bus (the other order).
    std::atomic<uint32_t> dload{0};
    uint32_t probes = 0;
    uint32_t warm_entry = 0;
    uint32_t dload_mode = 0;
    std::deque<Call> log;
};

State &st() {
    static State *s = new State;   // never destroyed: calls may come late
    return *s;
}

// The caller holds the lock and has already set the status, because the record is moved away here.
// Once 4096 calls are stored, the oldest makes room for the next.
void keep(State &s, Call &&c) {
    if (s.log.size() == kLogSize) s.log.pop_front();
    s.log.push_back(std::move(c));
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop. On
// failure the front part of the buffer may already be filled.
bool host_random(uint8_t *out, uint32_t len) {
    while (len > 0) {
        const ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        len -= uint32_t(n);
    }
    return true;
}

// Random bytes into [pa, pa + len) of physical memory.
int32_t random_into(uint32_t pa, uint32_t len, bool failing) {
    // A length of 4096 is still taken, while 0 and 4097 both get -3 before any address is
    // translated.
    if (len == 0 || len > kMaxRandom) return -3;
    uint8_t *p = phys(pa, len);
    if (p == nullptr) return -3;
    // The failing setting is tested first, so a forced failure leaves the target memory untouched.
    if (failing || !host_random(p, len)) return -1;
    return 0;
}

// The one secure register this side may reach.
int32_t secure_write(State &s, uint32_t address, uint32_t value) {
    if (address != kDloadRegister) return -1;
    s.dload = value;
    return 0;
}

// A refused address leaves *value as it was, so callers set it to 0 beforehand.
int32_t secure_read(State &s, uint32_t address, uint32_t *value) {
    if (address != kDloadRegister) return -1;
    *value = s.dload;
    return 0;
}

// The core waits for an interrupt on the secure world's side.
void idle() { sim_cpu_wait_for_interrupt(); }

// Expects an id without the fast and 64-bit bits. It both gates register_call and answers the
// is-available query, so the two agree. An id added here also needs a case in register_call, or it
// ends up in authenticate.
bool known_register_call(uint32_t base) {
    switch (base) {
    case kIdleNotify: case kBootCall9: case kSetBootAddress: case kIoRead: case kIoWrite:
    case kIsAvailable: case kRandom: case kInvoke: case kFirmwareSignature:
        return true;
    default:
        return (base >= kAuthFirst && base <= kAuthLast) || seecom_is_call(base);
    }
}

// Checks run in a fixed order: unknown call, extra arguments, busy, refused, then the call itself.
// A call stopped early has no later effect; an unknown one, for example, does not use up a busy
// answer.
void register_call(uint32_t regs[6]) {
    State &s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    const uint32_t id = regs[0];
    const uint32_t base = id & ~(kFastBit | kWideBit);
    const bool fast = (id & kFastBit) != 0;
    Call c;
    c.id = id;
    c.param_info = regs[1];
    c.arg_count = regs[1] & 0xFu;
    // All four registers are copied whatever the argument count says, so entries beyond arg_count
    // may hold leftovers from the caller.
    for (uint32_t n = 0; n < 4; ++n) c.args[n] = regs[2 + n];
    uint32_t results[3] = {0, 0, 0};
    int32_t status = 0;
    // Has to run before keep() moves the record away. It reads results at the moment it is called,
    // so an early exit returns zeros in r1 to r3.
    auto answer = [&](int32_t st_) {
        c.status = st_;
        regs[0] = uint32_t(st_);
        regs[1] = results[0];
        regs[2] = results[1];
        regs[3] = results[2];
    };
    if (s.settings.convention == Convention::buffer_only || (id & kWideBit) != 0 ||
        !known_register_call(base)) {
        // Probes are counted even when the answer is unknown, so a test can see the firmware
        // asking while the buffer-only convention is set.
        if (base == kIsAvailable) ++s.probes;
        answer(int32_t(kUnknown));
        keep(s, std::move(c));
        return;
    }
    if (c.arg_count > 4) {
        // Ten is the limit: three arguments in registers plus seven in memory, which is also the
        // size of Call::args.
        if (c.arg_count > 10) {
            answer(-3);
            keep(s, std::move(c));
            return;
        }
        c.extra_region = regs[5];
        // With six arguments, for example, 4 * (6 - 3) = 12 bytes are read at r5 and fill args[3]
        // to args[5]. args[3] held the region's address until then, which is why extra_region
        // saves it first.
        const uint8_t *extra = phys(regs[5], 4 * (c.arg_count - 3));
        if (extra == nullptr) {
            answer(-3);
            keep(s, std::move(c));
            return;
        }
        for (uint32_t n = 3; n < c.arg_count; ++n) std::memcpy(&c.args[n], extra + 4 * (n - 3), 4);
    }
    // Fast calls are never told to retry. Each yielding call that gets this far uses up one busy
    // answer, so a setting of 2 makes two such calls fail and lets the third through.
    if (!fast && s.settings.busy_answers > 0) {
        --s.settings.busy_answers;
        answer(kBusy);
        keep(s, std::move(c));
        return;
    }
    // The comparison uses the base id, so a setting of 0x02000A01 also catches 0x82000A01. Zero
    // means that no call is refused.
    if (s.settings.refused_call != 0 && base == s.settings.refused_call) {
        answer(s.settings.refused_status);
        keep(s, std::move(c));
        return;
    }
    switch (base) {
    case kIsAvailable: {
        ++s.probes;
        const uint32_t asked = c.args[0] & ~(kFastBit | kWideBit);
        // The status stays 0 either way and the verdict goes into r1. Asking about 0x82000A01
        // gives 1, while 0xC2000A01 gives 0 because the 64-bit form is not served.
        results[0] = (c.args[0] & kWideBit) == 0 && known_register_call(asked) ? 1 : 0;
        break;
    }
    case kIoRead:
        status = secure_read(s, c.args[0], &results[0]);
        break;
    case kIoWrite:
        status = secure_write(s, c.args[0], c.args[1]);
        break;
    case kRandom:
        status = random_into(c.args[0], c.args[1], s.settings.failing_generator);
        break;
    case kFirmwareSignature:
        status = check_firmware_signature(c.args[0], c.args[1], c.args[2], &results[0]);
        break;
    case kBootCall9:
        break;
    case kSetBootAddress:
        // Argument 5 can only arrive through the extra region, so with fewer than six arguments
        // this stores 0.
        s.warm_entry = c.args[5];
        break;
    case kIdleNotify: {
        // The answer and the log entry are finished before the wait, and the lock is released, so
        // other cores can still make secure calls while this one sleeps.
        answer(0);
        keep(s, std::move(c));
        lock.unlock();
        idle();
        return;
    }
    case kInvoke: {
        // The invocation runs without the monitor's lock: it reads files and
        // may take long.
        keep(s, Call(c));
        // The log already holds a copy of the call with status 0, whatever the invocation returns.
        // c itself was not moved, since its arguments are needed below.
        lock.unlock();
        uint32_t out[3];
        invoke(c.args[0], c.args[1], c.args[2], c.args[3], out);
        regs[0] = 0;
        regs[1] = out[0];
        regs[2] = out[1];
        regs[3] = out[2];
        return;
    }
    default:
        if (seecom_is_call(base)) {
            // The secure environment keeps its own lock (and reads the
            // settings).
            lock.unlock();
            status = seecom_register_call(base, c.args, c.arg_count, results);
            // The lock is needed again for the log entry. Other calls may have been logged in the
            // meantime, so these calls appear in the order they finish, not the order they began.
            lock.lock();
            break;
        }
        // Only ids from kAuthFirst to kAuthLast reach this point, because known_register_call
        // turned the others away. Unlike the secure environment's calls, it runs with the
        // monitor's lock held.
        status = authenticate(base, c.args, c.arg_count);
        break;
    }
    answer(status);
    keep(s, std::move(c));
}

// The legacy command buffer: {total length, request offset, response-header
// offset, command id}, the request, then the response header {response
// length + 12, offset of the response from the header, complete flag}.
int32_t buffer_call(uint32_t pa) {
    State &s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    Call c;
    c.id = kLegacyBuffer;
    c.buffer_based = true;
    c.args[0] = pa;
    // Each return goes through here, so failed calls are logged too. The record is moved out, so
    // nothing may use c afterwards.
    auto done = [&](int32_t status) {
        c.status = status;
        keep(s, std::move(c));
        return status;
    };
    const uint8_t *head = phys(pa, 16);
    if (head == nullptr) return done(-3);
    uint32_t w[4];
    std::memcpy(w, head, sizeof w);
    const uint32_t total = w[0], req_off = w[1], resp_off = w[2], cmd = w[3];
    // The smallest buffer is 28 bytes: 16 for the header and 12 for the response header. With an
    // 8-byte request and a 4-byte response, the request sits at 16, the response header at 24, the
    // response at 36, and the total is 40.
    if (total < 28 || total > kMaxCommandBuffer || req_off < 16 || req_off > resp_off ||
        resp_off + 12 > total)
        return done(-3);
    // The first translation covered only the 16 header bytes; the whole length has to be checked
    // once it is known.
    uint8_t *buf = phys(pa, total);
    if (buf == nullptr) return done(-3);
    uint32_t rh[3];
    std::memcpy(rh, buf + resp_off, sizeof rh);
    // The length word includes the 12-byte header, so 16 means 4 bytes of response. A value below
    // 12 would wrap in the subtraction, so it becomes 0 here and is rejected on the next line.
    const uint32_t resp_len = rh[0] >= 12 ? rh[0] - 12 : 0;
    if (rh[0] < 12 || rh[1] != 12 || resp_off + 12 + uint64_t(resp_len) > total) return done(-3);
    c.service = cmd >> 10;
    c.command = cmd & 0x3FFu;
    // The request is everything up to the response header, padding included. The handlers work on
    // this copy, not on the caller's memory.
    c.request.assign(buf + req_off, buf + resp_off);
    // Here the setting is compared with the whole command word, service bits included, so 0x2801
    // refuses the random-number command.
    if (s.settings.refused_call != 0 && cmd == s.settings.refused_call)
        return done(s.settings.refused_status);
    // Words beyond the request read as 0: an 8-byte request has word(0) and word(1), and word(2)
    // gives 0. Commands for which that would be wrong check the size themselves.
    auto word = [&](uint32_t n) {
        uint32_t v = 0;
        if (4 * (n + 1) <= c.request.size()) std::memcpy(&v, c.request.data() + 4 * n, 4);
        return v;
    };
    int32_t status = 0;
    uint32_t answer[3] = {};
    uint32_t answer_len = 0;
    switch (cmd) {
    case kCmdSeecom:
    case kCmdVersion: {
        // Released because the secure environment takes its own lock and reads the settings, which
        // would lock this mutex a second time.
        lock.unlock();
        if (cmd == kCmdSeecom) {
            status = seecom_buffer_call(c.request.data(), uint32_t(c.request.size()), answer);
            answer_len = 12;
        } else if (c.request.size() < 4 || word(0) != 10) {
            status = -3;
        } else {
            answer[0] = seecom_version();
            answer_len = 4;
        }
        lock.lock();
        if (status == 0 && answer_len > 0) {
            // An answer is never cut short: 12 bytes for a response area of 8 give -3, and nothing
            // is copied.
            if (resp_len < answer_len) status = -3;
            else std::memcpy(buf + resp_off + 12, answer, answer_len);
        }
        break;
    }
    case kCmdSetBoot:
        s.warm_entry = word(1);
        break;
    case kCmdBoot9:
    case kCmdFatalNotice:
        break;
    case kCmdDloadMode:
        if (c.request.size() < 4) status = -3;
        else s.dload_mode = word(0);
        break;
    case kCmdRandom:
        status = c.request.size() < 8 ? -3 : random_into(word(0), word(1), s.settings.failing_generator);
        break;
    default:
        status = -1;
        break;
    }
    // The complete flag is written last and only on success, after any response bytes are in
    // place. A failed command leaves the flag as the caller set it.
    if (status == 0) {
        const uint32_t complete = 1;
        std::memcpy(buf + resp_off + 8, &complete, 4);
    }
    return done(status);
}

void legacy_call(uint32_t regs[6]) {
    State &s = st();
    const uint32_t id = regs[0];
    int32_t status = 0;
    bool wait = false;
    {
        std::lock_guard<std::mutex> g(s.mu);
        Call c;
        c.id = id;
        c.buffer_based = true;
        // Logged before the switch, so a register read keeps its address in the log although r1 is
        // overwritten with the value.
        for (uint32_t n = 0; n < 5; ++n) c.args[n] = regs[1 + n];
        switch (id) {
        case kLegacyIdleNotify:
            wait = true;
            break;
        case kLegacyWarmNotify:
            break;
        case kLegacyIoWrite:
            status = secure_write(s, regs[1], regs[2]);
            break;
        case kLegacyIoRead: {
            uint32_t v = 0;
            status = secure_read(s, regs[1], &v);
            regs[1] = v;
            break;
        }
        case kPsciCpuSuspend:
            s.warm_entry = regs[2];
            wait = true;
            break;
        default:
            status = int32_t(kUnknown);
            break;
        }
        c.status = status;
        keep(s, std::move(c));
    }
    regs[0] = uint32_t(status);
    // Waiting happens after the block above has released the lock; otherwise one sleeping core
    // would stall the secure calls of the others.
    if (wait) idle();
}

}  // namespace

uint8_t *phys(uint32_t pa, uint32_t len) {
    // The sum is made in 64 bits so it cannot wrap: 16 bytes at 0xFFFFFFF0 end exactly at 4 GiB
    // and pass, 17 do not. An empty range gives null, so callers must handle zero lengths
    // themselves.
    if (len == 0 || uint64_t(pa) + len > 0x100000000ull) return nullptr;
    auto *first = static_cast<uint8_t *>(sim_phys_to_virt(pa));
    auto *last = static_cast<uint8_t *>(sim_phys_to_virt(pa + len - 1));
    // Callers use the result as one flat buffer, so the last byte must lie exactly len - 1 behind
    // the first in host memory.
    if (first == nullptr || last != first + (len - 1)) return nullptr;
    return first;
}

// Fills host memory, not physical memory, and has no upper length limit, unlike random_into.
bool random_bytes(uint8_t *out, uint32_t len) {
    if (st().settings.failing_generator) return false;
    return host_random(out, len);
}

int start(const char *run_dir) {
    State &s = st();
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.settings = Settings();
        s.dload = 0;
        s.probes = 0;
        s.warm_entry = 0;
        s.dload_mode = 0;
        s.log.clear();
    }
    objects_reset();
    seecom_reset();
    sim_cpu_set_secure_world(smc);
    return storage_start(run_dir);
}

void smc(uint32_t regs[6]) {
    const uint32_t id = regs[0];
    if (id == kLegacyBuffer) {
        int32_t r = buffer_call(regs[2]);
        regs[0] = uint32_t(r);
        return;
    }
    // The mask ignores the top two bits, so 0x82000601 and 0x32000600 go to register_call.
    // 0x01401221 and 0x84000001 match neither pattern and are handled as single legacy calls.
    if ((id & 0x3F000000u) == 0x02000000u || (id & 0x3F000000u) == 0x32000000u) {
        register_call(regs);
        return;
    }
    legacy_call(regs);
}

uint32_t dload_register() { return st().dload.load(); }

Settings settings() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    return s.settings;
}

// Replaces the whole set, so changing one field means reading settings() first. busy_answers
// counts down in the stored copy, and writing back an older copy restores the earlier count.
void set_settings(const Settings &n) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    s.settings = n;
}

std::vector<Call> calls() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    return std::vector<Call>(s.log.begin(), s.log.end());
}

void clear_calls() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    s.log.clear();
    s.probes = 0;
}

uint32_t probes() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    return s.probes;
}

std::string describe() {
    State &s = st();
    std::string out;
    {
        // Held only for the monitor's own fields and released before the listener and application
        // queries below.
        std::lock_guard<std::mutex> g(s.mu);
        char line[96];
        out += s.settings.convention == Convention::register_based
                   ? "convention register-based (32-bit)\n"
                   : "convention buffer-based only\n";
        snprintf(line, sizeof line, "download-mode register 0x%08x%s\n", s.dload.load(),
                 s.dload.load() == kDloadMagic ? " (download mode requested)" : "");
        out += line;
        snprintf(line, sizeof line, "version 0x%08x\n", s.settings.version);
        out += line;
    }
    out += common_library_loaded() ? "common library: loaded\n" : "common library: not loaded\n";
    out += "listeners:";
    const std::vector<ListenerInfo> ls = listeners();
    if (ls.empty()) out += " none";
    for (const ListenerInfo &l : ls) {
        // Small ids read best in decimal, the large ones (0x7000) in hex.
        char item[48];
        if (l.id < 0x1000) snprintf(item, sizeof item, " %u (%u bytes)", l.id, l.size);
        else snprintf(item, sizeof item, " 0x%x (%u bytes)", l.id, l.size);
        out += item;
    }
    out += "\n";
    out += "applications:";
    const std::vector<std::string> apps = loaded_apps();
    if (apps.empty()) out += " none";
    for (const std::string &a : apps) out += " " + a;
    out += "\n";
    return out;
}

}  // namespace sim_tz
