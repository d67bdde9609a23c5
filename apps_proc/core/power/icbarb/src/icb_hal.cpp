// The register layers of the two bus kinds: the memory controller's
// bandwidth keepers, the network bus's port blocks.
#include <initializer_list>

#include "hw_io.h"
#include "icb_config.h"

namespace {

constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kScalingFrom = 0x30020001;
constexpr uint32_t kKeeperStride = 0x4000;

uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// Writes only inside the bus's registers.
void put(uint32_t base, uint32_t size, uint32_t offset, uint32_t value) {
    if (size < 4 || offset > size - 4) return;
    out_dword(base + offset, value);
}

uint32_t get(uint32_t base, uint32_t size, uint32_t offset) {
    if (size < 4 || offset > size - 4) return 0;
    return in_dword(base + offset);
}

uint32_t keeper_block(uint32_t port, uint32_t keeper) {
    return keeper == 0 ? 0x8300 + port * kKeeperStride : 0x8700 + keeper * 0x100 + port * kKeeperStride;
}

}  // namespace

extern "C" {

void icb_mc_keeper_program(uint32_t base, uint32_t size, uint32_t qos_khz, uint32_t port, uint32_t keeper,
                           uint64_t ab, uint32_t period_ns, const uint64_t thresholds[3]) {
    if (keeper > 3 || qos_khz == 0) return;
    const uint32_t block = keeper_block(port, keeper);
    const uint32_t version = get(base, size, kVersion);
    const uint64_t product = uint64_t(period_ns) * qos_khz;
    const uint64_t period = product >= 1024000000ull ? 1023 : product / 1000000;
    if (ab == 0 || period == 0) {
        for (uint32_t off : {0x0u, 0x4u, 0x8u, 0x20u, 0x24u, 0x28u}) put(base, size, block + off, 0);
        return;
    }
    const uint64_t clock_hz = uint64_t(qos_khz) * 1000;
    uint64_t count = ceil_div(period * ab, clock_hz);
    bool scaling = false;
    if (count >= 0x8000) {
        if (version < kScalingFrom) {
            count = 0x7FFF;
        } else {
            scaling = true;
            count = count >= 0x80000 ? 0x7FFF : count / 16;
        }
    }
    uint32_t words[3] = {};
    for (int i = 0; i < 3; ++i) {
        int64_t over = int64_t(thresholds != nullptr ? thresholds[i] : 0) - int64_t(ab);
        if (scaling) over /= 16;
        words[i] = uint32_t(over * int64_t(period) / int64_t(clock_hz)) & 0xFFFFu;
    }
    const uint32_t control = 1u | (scaling ? 0x10u : 0u);
    put(base, size, block + 0x4, uint32_t(period) & 0x3FFu);
    put(base, size, block + 0x8, uint32_t(count) & 0xFFFFu);
    put(base, size, block + 0x20, words[0]);
    put(base, size, block + 0x24, words[1]);
    put(base, size, block + 0x28, words[2]);
    put(base, size, block + 0x0, control);
}

void icb_noc_port_program(uint32_t base, uint32_t size, uint32_t offset, uint32_t stride, uint32_t qos_khz,
                          uint32_t port, const icb_noc_setting *s, uint64_t bandwidth) {
    if (s == nullptr) return;
    const uint32_t block = offset + port * stride;
    const uint32_t config = s->mode_config;
    const bool has_limit = config == 15 || (config != 1 && (config & 0xAu) != 0);
    const auto allowed = [&](uint32_t mode) { return config != 1 && (config == 15 || (config & (1u << mode)) != 0); };
    // Priorities: priority 1 into bits 3..2, then priority 0 into bits 1..0.
    uint32_t prio = get(base, size, block + 8);
    prio = (prio & ~0xCu) | (s->priority1 & 3u) << 2;
    prio = (prio & ~0x3u) | (s->priority0 & 3u);
    put(base, size, block + 8, prio);
    if (has_limit && qos_khz != 0) {
        // A limiting mode is off while its registers change.
        if (allowed(0)) put(base, size, block + 12, 0);
        const uint64_t cap = 0xFFFFull * 2000 * qos_khz / 256;
        const uint64_t bw = bandwidth > cap ? cap : bandwidth;
        uint64_t field = ceil_div(bw * 256, 2000ull * qos_khz);
        if (field > 0xFFFF) field = 0xFFFF;
        uint64_t sat = ceil_div(uint64_t(s->window_ns) * ceil_div(bw, 100000) * qos_khz, 40960000000ull);
        if (sat > 1023) sat = 1023;
        put(base, size, block + 16, uint32_t(field));
        put(base, size, block + 20, uint32_t(sat));
    }
    if (allowed(s->mode)) put(base, size, block + 12, s->mode & 3u);
}

}  // extern "C"
