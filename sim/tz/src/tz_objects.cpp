// Objects of the secure world, invoked by handle, and the authentication of
// module images.
#include <cstring>
#include <mutex>

#include "tz_internal.h"

namespace sim_tz {

namespace {

constexpr uint32_t kAuthPeripheral = 25;
constexpr uint32_t kAuthMetadata = 0x02000201u;
constexpr uint32_t kAuthSegment = 0x02000202u;
constexpr uint32_t kAuthCheck = 0x02000205u;
constexpr uint32_t kAuthDone = 0x02000206u;

struct Auth {
    std::mutex mu;
    bool metadata = false;
    bool segment = false;
    bool checked = false;
};

Auth &auth() {
    static Auth *a = new Auth;
    return *a;
}

}  // namespace

int32_t invoke(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *callback) {
    *callback = 0;
    return -1;
}

// A module image is taken in four steps: its metadata (an ELF header at the
// given address), its loaded segment, the check, the end. Out of order, or
// for another peripheral, the step is refused and the sequence starts over.
int32_t authenticate(uint32_t call, const uint32_t *args, uint32_t count) {
    Auth &a = auth();
    std::lock_guard<std::mutex> g(a.mu);
    auto restart = [&] {
        a.metadata = a.segment = a.checked = false;
        return -3;
    };
    if (count < 1 || args[0] != kAuthPeripheral) return restart();
    switch (call) {
    case kAuthMetadata: {
        const uint8_t *m = count >= 2 ? phys(args[1], 52) : nullptr;
        if (m == nullptr || std::memcmp(m, "\x7f" "ELF", 4) != 0) return restart();
        a.metadata = true;
        a.segment = a.checked = false;
        return 0;
    }
    case kAuthSegment:
        if (!a.metadata || count < 3 || args[2] == 0 || (args[2] & 0xFFFu) != 0 ||
            phys(args[1], args[2]) == nullptr)
            return restart();
        a.segment = true;
        return 0;
    case kAuthCheck:
        if (!a.metadata || !a.segment) return restart();
        a.checked = true;
        return 0;
    case kAuthDone:
        if (!a.checked) return restart();
        a.metadata = a.segment = a.checked = false;
        return 0;
    default:
        return -1;
    }
}

std::vector<std::string> loaded_apps() { return {}; }

}  // namespace sim_tz
