// The register layers of the two bus kinds: the memory controller's
// bandwidth keepers, the network bus's port blocks.
#include <initializer_list>

#include "hw_io.h"
#include "icb_config.h"

namespace {

constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kScalingFrom = 0x30020001;
constexpr uint32_t kKeeperStride = 0x4000;

// Rounds up, so a small nonzero demand does not vanish: ceil_div(1, 1000) is 1. A zero divisor
// gives 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// Writes only inside the bus's registers.
void put(uint32_t base, uint32_t size, uint32_t offset, uint32_t value) {
    // The size is tested before size - 4 is formed, which would wrap for sizes below 4 and let
    // nearly every offset through. With size 0x100 the last offset taken is 0xFC; a write beyond
    // it is dropped silently.
    if (size < 4 || offset > size - 4) return;
    out_dword(base + offset, value);
}

uint32_t get(uint32_t base, uint32_t size, uint32_t offset) {
    if (size < 4 || offset > size - 4) return 0;
    return in_dword(base + offset);
}

uint32_t keeper_block(uint32_t port, uint32_t keeper) {
    // Keeper 0 sits apart from keepers 1 to 3, which lie 0x100 apart: on port 1, keeper 0 is at
    // 0xC300 and keeper 2 at 0xC900.
    return keeper == 0 ? 0x8300 + port * kKeeperStride : 0x8700 + keeper * 0x100 + port * kKeeperStride;
}

constexpr uint32_t kConfig = 0x1020, kConfig2 = 0x1030;
// Segment blocks are laid out per master: master 1, segment 2 starts at 0x2200 + 0x80 + 0x20 =
// 0x22A0.
constexpr uint32_t kSegments = 0x2200, kSegmentMasterStride = 0x80, kSegmentStride = 0x10;
constexpr uint32_t kRedirects = 0x2A00, kRedirectStride = 0x40, kRedirectMasters = 4;
constexpr uint32_t kMasterGating = 0x8200;
constexpr uint32_t kLevels = 0x8340;
constexpr uint32_t kSlaveStride = 0x8000;
constexpr uint32_t kSlaveInfo = 0x48000, kSlaveGating = 0x48200;
constexpr uint32_t kSlaveArbCap = 0x49020, kSlaveArbEnable = 0x49200, kSlaveArbSetting = 0x49210;
constexpr uint32_t kRedirectsFrom = 0x20000000, kKeepersFrom = 0x20010001, kSegmentFieldsFrom = 0x21000000;

// The counts are the ones icb_mc_init read from the hardware, so a zeroed mc refuses every index.
bool master_ok(const icb_mc_regs *mc, uint32_t m) { return mc != nullptr && m < mc->counts[0]; }
bool slave_ok(const icb_mc_regs *mc, uint32_t s) { return mc != nullptr && s < mc->counts[1]; }

void mc_put(const icb_mc_regs *mc, uint32_t offset, uint32_t value) { put(mc->base, mc->size, offset, value); }
uint32_t mc_get(const icb_mc_regs *mc, uint32_t offset) { return get(mc->base, mc->size, offset); }

uint32_t group_control(const icb_mc_group &g) {
    // The mode is split, its low bit going to bit 1 and its high bit to bit 10: enabled, mode 3,
    // base 0x80000000 gives 0x80000403. group_from has to stay the inverse of this.
    return (g.enable ? 1u : 0u) | (g.mode & 1u) << 1 | (g.mode & 2u) << 9 | (g.match_base & 0xFFF00000u);
}

void group_from(icb_mc_group &g, uint32_t control, uint32_t mask) {
    g.enable = control & 1u;
    g.mode = (control >> 1 & 1u) | (control >> 9 & 2u);
    g.match_base = control & 0xFFF00000u;
    g.mask = mask;
}

bool has_arbitration(const icb_mc_regs *mc, uint32_t s) {
    // slave_ok runs first, so no register is read for a slave the bus does not have. The low byte
    // must be exactly 1.
    return slave_ok(mc, s) && (mc_get(mc, kSlaveArbCap + s * kSlaveStride) & 0xFFu) == 1;
}

// A network port's block.
constexpr uint32_t kPriorities = 8, kMode = 12, kBandwidth = 16, kSaturation = 20, kModeSelect = 24;
// The mode comes last so that icb_noc_restore puts bandwidth and saturation back before a limiting
// mode can come on. The order is also the layout of the saved buffer, shared by save and restore.
constexpr uint32_t kSavedRegisters[] = {kPriorities, kBandwidth, kSaturation, kMode};
// Has to equal the number of entries in kSavedRegisters: the buffer size checks count with it,
// while the loops move one word per entry.
constexpr uint32_t kSaved = 4;

bool block_ok(const icb_noc_regs *noc, uint32_t port) {
    if (noc == nullptr || noc->size < kModeSelect + 4) return false;
    // Summed in 64 bits so that a large port cannot wrap round to a low offset. get_port and
    // put_port repeat the sum in 32 bits and rely on this check having passed.
    const uint64_t block = noc->offset + uint64_t(port) * noc->stride;
    return block <= noc->size - (kModeSelect + 4);
}
uint32_t get_port(const icb_noc_regs *noc, uint32_t port, uint32_t reg) {
    return get(noc->base, noc->size, noc->offset + port * noc->stride + reg);
}
void put_port(const icb_noc_regs *noc, uint32_t port, uint32_t reg, uint32_t value) {
    put(noc->base, noc->size, noc->offset + port * noc->stride + reg, value);
}
bool mode_allowed(uint32_t config, uint32_t mode) {
    // Apart from the special values 1, which refuses every mode, and 15, config is a set of mode
    // bits: 0xA admits modes 1 and 3 and refuses 0 and 2.
    return mode <= 3 && config != 1 && (config == 15 || (config & (1u << mode)) != 0);
}
// 0xA selects modes 1 and 3, the two that icb_noc_set_bandwidth treats as limiting. A config of 4
// has no limit.
bool has_limit(uint32_t config) { return config == 15 || (config != 1 && (config & 0xAu) != 0); }

uint32_t gating(int first, int second) { return (first ? 1u : 0u) | (second ? 2u : 0u); }

}  // namespace

extern "C" {

int icb_mc_init(icb_mc_regs *mc, uint32_t base, uint32_t size) {
    // Both configuration registers must fit, which takes 0x1034 bytes. A refusal leaves *mc as it
    // was.
    if (mc == nullptr || size < kConfig2 + 4) return -1;
    *mc = icb_mc_regs{};
    mc->base = base;
    mc->size = size;
    mc->version = get(base, size, kVersion);
    const uint32_t config = get(base, size, kConfig);
    // One byte per count, lowest first: 0x00080402 means 2 masters, 4 slaves and 8 segments.
    for (int i = 0; i < 4; ++i) mc->counts[i] = uint8_t(config >> (8 * i));
    mc->further_count = get(base, size, kConfig2) >> 16;
    return 0;
}

void icb_mc_segment_enable(const icb_mc_regs *mc, uint32_t m, uint32_t seg, int enable) {
    if (!master_ok(mc, m) || seg >= mc->counts[2]) return;
    const uint32_t at = kSegments + m * kSegmentMasterStride + seg * kSegmentStride;
    mc_put(mc, at, (mc_get(mc, at) & ~1u) | (enable ? 1u : 0u));
}

void icb_mc_segment_setup(const icb_mc_regs *mc, uint32_t m, uint32_t seg, const icb_mc_group *g) {
    if (!master_ok(mc, m) || seg >= mc->counts[2] || g == nullptr) return;
    const uint32_t at = kSegments + m * kSegmentMasterStride + seg * kSegmentStride;
    mc_put(mc, at + 4, g->mask);
    if (mc->version >= kSegmentFieldsFrom) {
        mc_put(mc, at + 8, g->field0 & 0xFu);
        mc_put(mc, at + 12, g->field1 & 0xFu);
    }
    // The control word goes last because it holds the enable bit: a segment that was off comes on
    // with its mask and fields in place.
    mc_put(mc, at, group_control(*g));
}

int icb_mc_segment_get(const icb_mc_regs *mc, uint32_t m, uint32_t seg, icb_mc_group *g) {
    if (!master_ok(mc, m) || seg >= mc->counts[2] || g == nullptr) return -1;
    const uint32_t at = kSegments + m * kSegmentMasterStride + seg * kSegmentStride;
    *g = icb_mc_group{};
    group_from(*g, mc_get(mc, at), mc_get(mc, at + 4));
    if (mc->version >= kSegmentFieldsFrom) {
        g->field0 = mc_get(mc, at + 8) & 0xFu;
        g->field1 = mc_get(mc, at + 12) & 0xFu;
    }
    return 0;
}

void icb_mc_redirect_setup(const icb_mc_regs *mc, uint32_t m, const icb_mc_group *g) {
    if (!master_ok(mc, m) || m >= kRedirectMasters || mc->version < kRedirectsFrom || g == nullptr) return;
    const uint32_t at = kRedirects + m * kRedirectStride;
    mc_put(mc, at + 4, g->mask);
    mc_put(mc, at + 8, g->field0 & 0xFu);
    mc_put(mc, at + 12, g->field1 & 0xFu);
    mc_put(mc, at + 0x20, 0xA0001u);
    // The target goes to bits 16 to 19, where icb_mc_redirect_get reads it back: target 5 gives
    // 0x50001.
    mc_put(mc, at + 0x24, (g->target & 0xFu) << 16 | 1u);
    mc_put(mc, at, group_control(*g));
}

int icb_mc_redirect_get(const icb_mc_regs *mc, uint32_t m, icb_mc_group *g) {
    if (!master_ok(mc, m) || m >= kRedirectMasters || mc->version < kRedirectsFrom || g == nullptr) return -1;
    const uint32_t at = kRedirects + m * kRedirectStride;
    *g = icb_mc_group{};
    group_from(*g, mc_get(mc, at), mc_get(mc, at + 4));
    g->field0 = mc_get(mc, at + 8) & 0xFu;
    g->field1 = mc_get(mc, at + 12) & 0xFu;
    g->target = mc_get(mc, at + 0x24) >> 16 & 0xFu;
    return 0;
}

void icb_mc_master_clock_gating(const icb_mc_regs *mc, uint32_t m, int first, int second) {
    if (!master_ok(mc, m)) return;
    const uint32_t at = kMasterGating + m * kKeeperStride;
    mc_put(mc, at, (mc_get(mc, at) & ~3u) | gating(first, second));
}

void icb_mc_slave_clock_gating(const icb_mc_regs *mc, uint32_t s, int first, int second) {
    if (!slave_ok(mc, s) || (mc_get(mc, kSlaveInfo + s * kSlaveStride) >> 8 & 0xFFu) != 1) return;
    const uint32_t at = kSlaveGating + s * kSlaveStride;
    mc_put(mc, at, (mc_get(mc, at) & ~3u) | gating(first, second));
}

void icb_mc_slave_arbitration_set(const icb_mc_regs *mc, uint32_t s, uint32_t setting) {
    if (!has_arbitration(mc, s)) return;
    const uint32_t at = kSlaveArbSetting + s * kSlaveStride;
    mc_put(mc, at, (mc_get(mc, at) & 0xF0000000u) | (setting & 0x0FFFFFFFu));
}

void icb_mc_slave_arbitration_enable(const icb_mc_regs *mc, uint32_t s, int enable) {
    if (!has_arbitration(mc, s)) return;
    const uint32_t at = kSlaveArbEnable + s * kSlaveStride;
    mc_put(mc, at, (mc_get(mc, at) & ~1u) | (enable ? 1u : 0u));
}

uint32_t icb_mc_slave_arbitration_get(const icb_mc_regs *mc, uint32_t s, int *enabled) {
    // Cleared first, so that a slave without arbitration reports 0 in both results.
    if (enabled != nullptr) *enabled = 0;
    if (!has_arbitration(mc, s)) return 0;
    if (enabled != nullptr) *enabled = int(mc_get(mc, kSlaveArbEnable + s * kSlaveStride) & 1u);
    return mc_get(mc, kSlaveArbSetting + s * kSlaveStride) & 0x0FFFFFFFu;
}

void icb_mc_priority_override(const icb_mc_regs *mc, uint32_t m, uint32_t keeper, uint32_t mask, uint32_t value) {
    if (!master_ok(mc, m) || keeper > 3 || mc->version < kKeepersFrom) return;
    const uint32_t at = keeper_block(m, keeper);
    const uint32_t top = (mask & 0xFFu) << 24;
    // The mask picks which bits of the top byte change: mask 0x0F with value 0x35 puts 5 into bits
    // 24 to 27 and keeps bits 28 to 31 and the low 24 bits.
    mc_put(mc, at, (mc_get(mc, at) & ~top) | ((value & 0xFFu) << 24 & top));
}

void icb_mc_keeper_enable_by_mode(const icb_mc_regs *mc, uint32_t m, uint32_t mode) {
    if (!master_ok(mc, m) || mode > 3) return;
    const uint32_t at = keeper_block(m, 0);
    const uint32_t control = mc_get(mc, at);
    // Mode 2 turns keeper 0 off and keeps its other bits. The other modes turn it on and keep the
    // top byte, which icb_mc_priority_override writes.
    mc_put(mc, at, mode == 2 ? control & ~1u : (control & 0xFF000000u) | 1u);
}

void icb_mc_master_mode(const icb_mc_regs *mc, uint32_t m, uint32_t mode, uint32_t priority, uint32_t level,
                        const icb_mc_level levels[4]) {
    if (!master_ok(mc, m) || mode == 2 || mode > 3) return;
    const auto word = [](uint32_t enable, uint32_t lvl, uint32_t prio) {
        return (prio & 3u) | (lvl & 3u) << 8 | (enable ? 1u << 31 : 0u);
    };
    for (uint32_t r = 0; r < 4; ++r) {
        uint32_t value = word(1, level, priority);
        // Without a table the word is 0, so its enable bit is clear.
        if (mode != 0) value = levels != nullptr ? word(levels[r].enable, levels[r].level, levels[r].priority) : 0;
        mc_put(mc, kLevels + r * 4 + m * kKeeperStride, value);
    }
    if (mode == 0) mc_put(mc, keeper_block(m, 0), mc_get(mc, keeper_block(m, 0)) & ~1u);
}


void icb_mc_keeper_program(uint32_t base, uint32_t size, uint32_t qos_khz, uint32_t port, uint32_t keeper,
                           uint64_t ab, uint32_t period_ns, const uint64_t thresholds[3]) {
    // A zero clock has to stop here, because clock_hz is a plain divisor in the threshold loop.
    if (keeper > 3 || qos_khz == 0) return;
    const uint32_t block = keeper_block(port, keeper);
    const uint32_t version = get(base, size, kVersion);
    const uint64_t product = uint64_t(period_ns) * qos_khz;
    // Nanoseconds times kHz over 1,000,000 gives clock ticks: 1000 ns at 100000 kHz is 100 ticks.
    // The result is held to 1023, the most that the 10-bit field takes.
    const uint64_t period = product >= 1024000000ull ? 1023 : product / 1000000;
    if (ab == 0 || period == 0) {
        // The control word is the first offset, so the keeper goes off before its values are
        // cleared. A period shorter than one tick also ends here.
        for (uint32_t off : {0x0u, 0x4u, 0x8u, 0x20u, 0x24u, 0x28u}) put(base, size, block + off, 0);
        return;
    }
    const uint64_t clock_hz = uint64_t(qos_khz) * 1000;
    // The average's share of one period: 800,000,000 per second over 100 ticks of a 100 MHz clock
    // is 800.
    uint64_t count = ceil_div(period * ab, clock_hz);
    bool scaling = false;
    if (count >= 0x8000) {
        if (version < kScalingFrom) {
            count = 0x7FFF;
        } else {
            scaling = true;
            // Scaling divides by 16, so 0x9000 becomes 0x900. From 0x80000 on the quotient would
            // reach 0x8000, hence the clip.
            count = count >= 0x80000 ? 0x7FFF : count / 16;
        }
    }
    uint32_t words[3] = {};
    for (int i = 0; i < 3; ++i) {
        int64_t over = int64_t(thresholds != nullptr ? thresholds[i] : 0) - int64_t(ab);
        if (scaling) over /= 16;
        // The signed distance from the average to the threshold, in the units of count, stored as
        // 16-bit two's complement. With the average of 800 per period, a threshold worth 1000
        // gives 200 and a missing one gives -800, stored as 0xFCE0.
        words[i] = uint32_t(over * int64_t(period) / int64_t(clock_hz)) & 0xFFFFu;
    }
    const uint32_t control = 1u | (scaling ? 0x10u : 0u);
    put(base, size, block + 0x4, uint32_t(period) & 0x3FFu);
    put(base, size, block + 0x8, uint32_t(count) & 0xFFFFu);
    put(base, size, block + 0x20, words[0]);
    put(base, size, block + 0x24, words[1]);
    put(base, size, block + 0x28, words[2]);
    // Written last, so the enable bit meets finished values. The whole word is replaced, which
    // zeroes the top byte that icb_mc_priority_override uses.
    put(base, size, block + 0x0, control);
}

int icb_noc_init(icb_noc_regs *noc, const icb_bus_def *b) {
    static constexpr uint32_t kLayouts[3][2] = {{0x3000, 0x80}, {0x7000, 0x1000}, {0x5000, 0x80}};
    if (noc == nullptr || b == nullptr || b->size == 0) return -1;
    *noc = icb_noc_regs{b->base, b->size, 0, 0, b->qos_clock_khz};
    // An unknown layout falls back to row 0. Layout 3 takes its pair from the bus definition, so
    // it never indexes kLayouts.
    uint32_t layout = b->layout > 3 ? 0 : b->layout;
    if (layout == 3 && b->noc_stride == 0) layout = 0;   // no pair of its own: the first row
    if (layout == 3) {
        noc->offset = b->noc_offset;
        noc->stride = b->noc_stride;
    } else {
        noc->offset = kLayouts[layout][0];
        noc->stride = kLayouts[layout][1];
    }
    return 0;
}

void icb_noc_set_mode(const icb_noc_regs *noc, uint32_t port, uint32_t config, uint32_t mode) {
    if (block_ok(noc, port) && mode_allowed(config, mode)) put_port(noc, port, kMode, mode & 3u);
}

void icb_noc_set_priorities(const icb_noc_regs *noc, uint32_t port, uint32_t p0, uint32_t p1) {
    if (!block_ok(noc, port)) return;
    uint32_t prio = get_port(noc, port, kPriorities);
    prio = (prio & ~0xCu) | (p1 & 3u) << 2;
    // p1 is written before p0, and the second write builds on the first value without reading
    // again: from 0, p0 = 1 and p1 = 2 write 8, then 9.
    put_port(noc, port, kPriorities, prio);
    prio = (prio & ~0x3u) | (p0 & 3u);
    put_port(noc, port, kPriorities, prio);
}

void icb_noc_set_bandwidth(const icb_noc_regs *noc, uint32_t port, uint32_t config, uint64_t bandwidth,
                           uint32_t window_ns) {
    if (!block_ok(noc, port) || !has_limit(config) || noc->qos_clock_khz == 0) return;
    const uint64_t qos = noc->qos_clock_khz;
    // The most that the 16-bit field can express at this clock. Clipping to it first also keeps bw
    // * 256 within 64 bits.
    const uint64_t cap = 0xFFFFull * 2000 * qos / 256;
    const uint64_t bw = bandwidth > cap ? cap : bandwidth;
    // Counts steps of 2000 * qos / 256, rounded up: 800,000,000 at 100000 kHz gives 1024.
    uint64_t field = ceil_div(bw * 256, 2000 * qos);
    if (field > 0xFFFF) field = 0xFFFF;
    // The bandwidth's share of the window, rounded up: the same bandwidth with a 1000 ns window
    // gives 20.
    uint64_t sat = ceil_div(uint64_t(window_ns) * ceil_div(bw, 100000) * qos, 40960000000ull);
    if (sat > 1023) sat = 1023;
    // A limiting mode is off while its registers change.
    const uint32_t mode = config == 15 ? get_port(noc, port, kMode) & 3u : 0;
    const bool limiting = config == 15 && (mode == 1 || mode == 3);
    if (limiting) put_port(noc, port, kMode, 0);
    put_port(noc, port, kBandwidth, uint32_t(field));
    put_port(noc, port, kSaturation, uint32_t(sat));
    if (limiting) put_port(noc, port, kMode, mode);
}

void icb_noc_set_mode_select(const icb_noc_regs *noc, uint32_t port, uint32_t mask, uint32_t value) {
    if (!block_ok(noc, port)) return;
    const uint32_t m = mask & 0xFu;
    put_port(noc, port, kModeSelect, (get_port(noc, port, kModeSelect) & ~m) | (value & m));
}

uint32_t icb_noc_get_mode(const icb_noc_regs *noc, uint32_t port, uint32_t config) {
    if (!block_ok(noc, port)) return 0;
    // Config 15 leaves the mode open, so the register is asked. Any other config answers with its
    // highest mode bit: 0xA gives 3, and 1 gives 0.
    if (config == 15) return get_port(noc, port, kMode) & 3u;
    for (uint32_t mode = 3; mode > 0; --mode)
        if (config & (1u << mode)) return mode;
    return 0;
}

void icb_noc_get_priorities(const icb_noc_regs *noc, uint32_t port, uint32_t *p0, uint32_t *p1) {
    const uint32_t prio = block_ok(noc, port) ? get_port(noc, port, kPriorities) : 0;
    if (p0 != nullptr) *p0 = prio & 3u;
    if (p1 != nullptr) *p1 = prio >> 2 & 3u;
}

uint32_t icb_noc_get_mode_select(const icb_noc_regs *noc, uint32_t port) {
    return block_ok(noc, port) ? get_port(noc, port, kModeSelect) & 0xFu : 0;
}

void icb_noc_get_bandwidth(const icb_noc_regs *noc, uint32_t port, uint64_t *bandwidth, uint64_t *window_ns) {
    uint64_t bw = 0, window = 0;
    if (block_ok(noc, port) && noc->qos_clock_khz != 0) {
        const uint64_t qos = noc->qos_clock_khz;
        bw = uint64_t(get_port(noc, port, kBandwidth) & 0xFFFFu) * 2 * qos * 1000000 / 256000;
        // The window does not come back exactly, since the saturation was rounded up: 20 at
        // 800,000,000 and 100000 kHz reads as 1024 ns, where 1000 was set.
        const uint64_t sat = get_port(noc, port, kSaturation) & 0x3FFu;
        // sat x 4,096,000,000,000,000 / (bw x qos), without overflowing 64 bits.
        if (bw != 0) window = sat * 4096000000000ull / bw * 1000 / qos;
    }
    if (bandwidth != nullptr) *bandwidth = bw;
    if (window_ns != nullptr) *window_ns = window;
}

uint32_t icb_noc_save(const icb_noc_regs *noc, const uint32_t *ports, uint32_t port_count, const uint32_t *extra,
                      uint32_t extra_count, uint32_t *buffer, uint32_t words) {
    const uint64_t need = uint64_t(port_count) * kSaved + extra_count;
    if (noc == nullptr || buffer == nullptr || need > words || (port_count != 0 && ports == nullptr) ||
        (extra_count != 0 && extra == nullptr))
        return 0;
    uint32_t at = 0;
    // A port outside the registers still takes its four words, as zeros, so that the entries after
    // it keep their places.
    for (uint32_t i = 0; i < port_count; ++i)
        for (uint32_t reg : kSavedRegisters) buffer[at++] = block_ok(noc, ports[i]) ? get_port(noc, ports[i], reg) : 0;
    for (uint32_t i = 0; i < extra_count; ++i) buffer[at++] = get(noc->base, noc->size, extra[i]);
    return at;
}

void icb_noc_restore(const icb_noc_regs *noc, const uint32_t *ports, uint32_t port_count, const uint32_t *extra,
                     uint32_t extra_count, const uint32_t *buffer, uint32_t words) {
    const uint64_t need = uint64_t(port_count) * kSaved + extra_count;
    if (noc == nullptr || buffer == nullptr || need > words || (port_count != 0 && ports == nullptr) ||
        (extra_count != 0 && extra == nullptr))
        return;
    uint32_t at = 0;
    for (uint32_t i = 0; i < port_count; ++i)
        for (uint32_t reg : kSavedRegisters) {
            // The word is consumed even when the port is skipped, to stay in step with
            // icb_noc_save. The ports and extras must come in the order used there.
            const uint32_t v = buffer[at++];
            if (block_ok(noc, ports[i])) put_port(noc, ports[i], reg, v);
        }
    for (uint32_t i = 0; i < extra_count; ++i) put(noc->base, noc->size, extra[i], buffer[at++]);
}

void icb_noc_port_program(uint32_t base, uint32_t size, uint32_t offset, uint32_t stride, uint32_t qos_khz,
                          uint32_t port, const icb_noc_setting *s, uint64_t bandwidth) {
    if (s == nullptr) return;
    const icb_noc_regs noc = {base, size, offset, stride, qos_khz};
    icb_noc_set_priorities(&noc, port, s->priority0, s->priority1);
    if (has_limit(s->mode_config)) {
        // A limiting mode is off while its registers change.
        icb_noc_set_mode(&noc, port, s->mode_config, 0);
        icb_noc_set_bandwidth(&noc, port, s->mode_config, bandwidth, s->window_ns);
    }
    // With config 15, icb_noc_set_bandwidth has just read mode 0 and puts nothing back, so the new
    // mode comes on here, after bandwidth and saturation are in place.
    icb_noc_set_mode(&noc, port, s->mode_config, s->mode);
}

}  // extern "C"
