// The clock driver's power resources and the CPU clock: "/clk/cpu" (the
// CPU's level, with the CPU rail's corner following it) and
// "/clk/cpu.test", the crystal oscillator's "/xo/cxo" (whether the power
// processor may stop it while this processor sleeps), the clocks the power
// processor keeps, and the processor's sleep and restore.
#include <cstring>

#include "clock_internal.h"
#include "err.h"
#include "kernel_boot.h"
#include "kvp.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "rcecb.h"
#include "rpm.h"
#include "sleep.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace clock_drv {

namespace {

// "/clk/cpu" queries.
constexpr uint32_t kQueryLevelKhz = 4096, kQueryLevelCount = 4128, kQueryCornerKhz = 4129, kQueryLowestKhz = 4161,
                   kQueryCorner = 4162, kQueryExtraCorner = 4163;
constexpr uint32_t kMaxLevels = 32;
// CPU flags: a test frequency forced; the CPU fixed at its highest level.
constexpr uint32_t kFlagTest = 0x8, kFlagFixed = 0x10;
// Processor sleep flags: switch to the sleep level; collapse without
// retention; passed on to the kernel.
constexpr uint32_t kSleepSwitch = 0x1, kSleepNoRetention = 0x2, kSleepDeep = 0x10;
constexpr uint32_t kKernelWfi = 0, kKernelCollapseRet = 1, kKernelCollapseNoRet = 2;

constexpr uint32_t code4(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t kKeyEnable = code4("Enab");
constexpr uint32_t kXoResourceType = code4("clk0");
constexpr uint32_t kCpuPllSource = 12;

struct Cpu {
    const ClockImageBSPConfig *bsp;
    const ClockCPUChipConfig *chip;
    Domain *dom;
    uint32_t clock_id;
    uint32_t level;
    int32_t saved;            // the level processor sleep left, -1 none
    uint32_t flags;
    uint8_t corner;           // what the CPU rail was told
    bool up;
    npa_client_handle rail;   // "CPU" on the CPU rail
    npa_client_handle impulse;
    npa_resource *resource;   // "/clk/cpu"
};

struct Xo {
    kvp_t *kvp[2];            // "Enab" = 0, "Enab" = 1
    npa_client_handle lpr;    // "/clock" on "/sleep/lpr"
    npa_resource *resource;
    npa_resource_state state;
};

Cpu g_cpu{};
Xo g_xo{};

const ClockFreqConfig &level_row(uint32_t level) { return g_cpu.bsp->levels[level]; }
uint32_t level_khz(uint32_t level) { return level_row(level).freq / 1000; }

// The first level from the lowest whose rate is at least hz; the highest
// when none is.
uint32_t level_for(uint64_t hz) {
    for (uint32_t l = g_cpu.chip->min_level; l <= g_cpu.chip->max_level; ++l)
        if (level_row(l).freq >= hz) return l;
    return g_cpu.chip->max_level;
}

// A ceiling is met from below: the highest level whose rate is at most hz;
// the lowest when every level is faster.
uint32_t level_at_most(uint64_t hz) {
    for (uint32_t l = g_cpu.chip->max_level; l > g_cpu.chip->min_level; --l)
        if (level_row(l).freq <= hz) return l;
    return g_cpu.chip->min_level;
}

void rail_vote(uint8_t corner) {
    if (g_cpu.rail == nullptr) ERR_FATAL(corner, 0, 0);
    if (corner < g_cpu.corner) npa_set_request_attribute(g_cpu.rail, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_scalar_request(g_cpu.rail, corner);
    g_cpu.corner = corner;
}

// Under the driver lock. A move for processor sleep leaves the rail alone.
dal_result switch_level(uint32_t level, bool sleep_move) {
    const ClockFreqConfig *row = &level_row(level);
    if (g_cpu.dom->cur == row) {
        g_cpu.level = level;
        return DAL_SUCCESS;
    }
    const uint8_t corner = row->corner;
    if (!sleep_move && corner > g_cpu.corner) rail_vote(corner);
    if (domain_switch(*g_cpu.dom, row, false) != DAL_SUCCESS) return CLOCK_ERROR_FAILED;
    if (!sleep_move && corner < g_cpu.corner) rail_vote(corner);
    g_cpu.level = level;
    return DAL_SUCCESS;
}

void switch_or_die(uint32_t level) {
    zvrt::MutexGuard lock(&g.mu);
    if (switch_level(level, false) != DAL_SUCCESS) ERR_FATAL(level, 0, 0);
}

uint64_t hz_of(npa_resource_state khz) { return khz == NPA_MAX_STATE ? ~uint64_t(0) : uint64_t(khz) * 1000; }

// CPU start-up, when "/clk/cpu" is created: the boot level with its corner,
// the CPU clock enabled, then the run level.
void cpu_start() {
    g_cpu.rail = npa_create_sync_client(g_cpu.bsp->rail, "CPU", NPA_CLIENT_SUPPRESSIBLE);
    if (g_cpu.rail == nullptr) ERR_FATAL(0, 0, 0);
    {
        zvrt::MutexGuard lock(&g.mu);
        uint32_t id = 0;
        Clock *clock = nullptr;
        for (uint32_t i = 0; i < g.n_clocks && clock == nullptr; ++i)
            if (std::strcmp(g.clocks[i].def->name, g_cpu.bsp->cpu_clock) == 0) {
                clock = &g.clocks[i];
                id = i + 1;
            }
        if (clock == nullptr) ERR_FATAL(0, 0, 1);
        g_cpu.dom = clock->dom;
        g_cpu.clock_id = id;
        const uint32_t boot = g_cpu.bsp->boot_level;
        rail_vote(level_row(boot).corner);
        if (switch_level(boot, false) != DAL_SUCCESS) ERR_FATAL(boot, 0, 2);
    }
    {
        zvrt::MutexGuard lock(&g.mu);
        if (enable_locked(g.clocks[g_cpu.clock_id - 1]) != DAL_SUCCESS) ERR_FATAL(0, 0, 3);
    }
    switch_or_die(g_cpu.bsp->run_level);
    g_cpu.up = true;
}

npa_resource_state cpu_request(npa_resource *r, npa_client *c, npa_resource_state khz) {
    if (c->type == NPA_CLIENT_RESERVED1) {
        g_cpu.resource = r;
        cpu_start();
        return level_khz(g_cpu.level);
    }
    if (g_cpu.dom == nullptr) return level_khz(g_cpu.level);
    if ((g_cpu.flags & kFlagTest) == 0) {
        const bool fixed = (g_cpu.flags & ~kFlagTest) != 0;
        uint32_t level = level_for(fixed ? ~uint64_t(0) : hz_of(khz));
        // A limit-max below the top level is a ceiling, which a fixed CPU
        // obeys too: the request (already clipped to it) must not round up
        // past it.
        if (r->active_max < level_khz(g_cpu.chip->max_level)) {
            const uint32_t under = level_at_most(hz_of(r->active_max));
            if (level > under) level = under;
        }
        switch_or_die(level);
    }
    return level_khz(g_cpu.level);
}

npa_resource_state test_request(npa_client *c, npa_resource_state khz) {
    if (c->type == NPA_CLIENT_RESERVED1) return khz;
    if (g_cpu.dom == nullptr) return 0;
    if (khz != 0) {
        g_cpu.flags |= kFlagTest;
        switch_or_die(level_for(hz_of(khz)));
        if (g_cpu.resource != nullptr) npa_assign_resource_state(g_cpu.resource, level_khz(g_cpu.level));
        return level_khz(g_cpu.level);
    }
    g_cpu.flags &= ~kFlagTest;
    if (g_cpu.impulse != nullptr) npa_issue_impulse_request(g_cpu.impulse);
    return 0;
}

npa_resource_state cpu_driver(npa_resource *r, npa_client *c, npa_resource_state khz) {
    return r->index == 0 ? cpu_request(r, c, khz) : test_request(c, khz);
}

npa_query_status cpu_query(npa_resource *, unsigned int id, npa_query_type *out) {
    if (g_cpu.chip == nullptr) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    const uint32_t lo = g_cpu.chip->min_level, hi = g_cpu.chip->max_level;
    auto value = [out](uint32_t v) {
        out->type = NPA_QUERY_TYPE_VALUE;
        out->data.value = v;
        return NPA_QUERY_SUCCESS;
    };
    if (id >= kQueryLevelKhz && id < kQueryLevelKhz + kMaxLevels) {
        const uint32_t n = id - kQueryLevelKhz;
        return lo + n <= hi ? value(level_khz(lo + n)) : NPA_QUERY_UNSUPPORTED_QUERY_ID;
    }
    if (id == kQueryLevelCount) return value(hi - lo + 1);
    if (id >= kQueryCornerKhz && id <= kQueryCornerKhz + 9) {
        const uint32_t c = id - kQueryCornerKhz;
        for (uint32_t l = hi + 1; l-- > lo;)
            if (level_row(l).corner <= c) return value(level_khz(l));
        return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    }
    if (id == kQueryLowestKhz) return value(level_khz(lo));
    if (id == kQueryCorner) return value(level_row(g_cpu.level).corner);
    if (id == kQueryExtraCorner) return value(g_cpu.bsp->extra_corner);
    return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

npa_resource_definition g_cpu_res[] = {
    {"/clk/cpu", "KHz", 0, &npa_max_plugin, NPA_RESOURCE_IMPULSE_UNCONDITIONAL, nullptr, cpu_query, nullptr, nullptr},
    {"/clk/cpu.test", "KHz", 0, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_dependency g_cpu_deps[] = {{nullptr, NPA_NO_CLIENT, nullptr}};
npa_node_definition g_cpu_node = {"/node/clk/cpu", cpu_driver, 0, nullptr, 1, g_cpu_deps, 2, g_cpu_res};

// The CPU's self-test: each level requested, its state read back and the
// CPU clock measured against it.
void cpu_bist() {
    const uint32_t size = g_cpu.bsp->bist_log_size != 0 ? g_cpu.bsp->bist_log_size : 65536;
    ulog_handle log = ulog_core_find("Clock NPA BIST Log");
    if (log == nullptr) {
        if (ulog_core_log_create(&log, "Clock NPA BIST Log", size, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) != ULOG_SUCCESS ||
            log == nullptr)
            return;
        ulog_core_set_header(log, "Content-Type: text/tagged-log-1.0;");
    }
    npa_client_handle bist = npa_create_sync_client("/clk/cpu", "CPU_BIST", NPA_CLIENT_SUPPRESSIBLE);
    dal_device_handle h = nullptr;
    if (bist == nullptr || dal_device_attach(DAL_DEVICE_ID_CLOCK, &h) != DAL_SUCCESS) return;
    npa_query_type q{};
    npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
    const npa_resource_state remembered = q.data.state;
    const uint32_t flags = g_cpu.flags;
    g_cpu.flags = 0;
    for (uint32_t l = g_cpu.chip->min_level; l <= g_cpu.chip->max_level; ++l) {
        ulog_realtime_printf(log, 1, "Testing ZV6 clock for frequency: %d Hz", int(level_row(l).freq));
        npa_issue_scalar_request(bist, level_khz(l));
        npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
        const int state_hz = int(q.data.state * 1000);
        ulog_realtime_printf(log, 1, "CPU resource state frequency   : %d Hz", state_hz);
        uint32_t hz = 0;
        if (Clock_CalcClockFrequency(h, g_cpu.clock_id, &hz) != DAL_SUCCESS)
            ulog_realtime_printf(log, 0, "Clock_CalcClockFrequency failed for CPU clock");
        else if (int(hz) != state_hz)
            ulog_realtime_printf(log, 1, "CPU calculated frequency       : %d Hz", int(hz));
        else
            ulog_realtime_printf(log, 0, "CPU clock set frequency: SUCCESS");
    }
    g_cpu.flags = flags;
    npa_issue_scalar_request(bist, remembered);
    dal_device_detach(h);
}

void cpu_impulse_client(void *, unsigned int, void *, unsigned int) {
    g_cpu.impulse = npa_create_sync_client("/clk/cpu", "/clk/cpu/impulse", NPA_CLIENT_IMPULSE);
    if (g_cpu.bsp->bist != 0) cpu_bist();
}

// ---- the crystal oscillator ----

// Only once the "/sleep/lpr" client exists: on, the oscillator runs through
// sleep ("cxo.shutdown" not allowed); off, the power processor may stop it.
void xo_apply(npa_resource_state state) {
    if (g_xo.lpr == nullptr) return;
    rpm_post_request(RPM_SLEEP_SET, kXoResourceType, 0, g_xo.kvp[state != 0 ? 1 : 0]);
    if (state != 0) npa_complete_request(g_xo.lpr);
    else npa_issue_scalar_request(g_xo.lpr, 1);
}

npa_resource_state xo_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
    if (c->type == NPA_CLIENT_RESERVED1) g_xo.resource = r;
    g_xo.state = state;
    xo_apply(state);
    return state;
}

npa_resource_definition g_xo_res = {"/xo/cxo", "on/off", 1, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_xo_node = {"/node/xo/cxo", xo_driver, 0, nullptr, 0, nullptr, 1, &g_xo_res};

void xo_lpr_ready(void *, unsigned int, void *, unsigned int) {
    g_xo.lpr = npa_create_sync_client("/sleep/lpr", "/clock", NPA_CLIENT_REQUIRED);
    if (g_xo.lpr == nullptr) return;
    sleep_lpr_register("cxo", g_xo.lpr);
    if (g_xo.resource == nullptr) return;
    npa_resource_lock(g_xo.resource);
    xo_apply(g_xo.state);
    npa_resource_unlock(g_xo.resource);
}

// ---- the power processor's clocks ----

struct RemoteClock {
    npa_rpm_remote_name name;
    npa_remote_resource_definition def;
};
// The NAND controller's clock has a resource type of this system's own.
RemoteClock g_remote[] = {
    {{{'c', 'l', 'k', '0'}, 1}, {"/clk/zvdss", nullptr, "/protocol/rpm/rpm", &npa_max_plugin, npa_remote_driver, "STATE", NPA_MAX_STATE, 0, nullptr, nullptr}},
    {{{'c', 'l', 'k', 'n'}, 0}, {"/clk/zvpic", nullptr, "/protocol/rpm/rpm", &npa_max_plugin, npa_remote_driver, "KHz", NPA_MAX_STATE, 0, nullptr, nullptr}},
    {{{'c', 'l', 'k', '2'}, 0}, {"/clk/ddrbus", nullptr, "/protocol/rpm/rpm", &npa_max_plugin, npa_remote_driver, "KHz", NPA_MAX_STATE, 0, nullptr, nullptr}},
    {{{'c', 'l', 'k', '1'}, 0}, {"/clk/pcnoc", nullptr, "/protocol/rpm/rpm", &npa_max_plugin, npa_remote_driver, "KHz", NPA_MAX_STATE, 0, nullptr, nullptr}},
    {{{'c', 'l', 'k', '0'}, 2}, {"/clk/dcvs.ena", nullptr, "/protocol/rpm/rpm", &npa_max_plugin, npa_remote_driver, "Enable", NPA_MAX_STATE, 0, nullptr, nullptr}},
};

// At the end of start-up the power processor may scale its clocks.
void dcvs_enable() {
    npa_client_handle c = npa_create_sync_client("/clk/dcvs.ena", "/clock", NPA_CLIENT_REQUIRED);
    if (c == nullptr) ERR_FATAL(0, 0, 0);
    npa_issue_scalar_request(c, 1);
}

// Defined in this graph already (a test's chip may rebuild the graph, and
// the driver with it).
bool defined(const char *name) {
    const npa_resource *r = npa_find_resource(name);
    return r != nullptr && r->node != nullptr;
}

}  // namespace

void npa_setup(const ClockImageBSPConfig *image, bool remote) {
    // The processor's PLL starts from its own configuration.
    if (Source *pll = source_by_id(kCpuPllSource)) {
        zvrt::MutexGuard lock(&g.mu);
        if (pll->dflt != nullptr && pll->count + pll->susp == 0) source_set_config(*pll, pll->dflt);
    }
    if (!defined("/xo/cxo")) {
        // Made with the graph (a test's new chip has a new heap).
        for (uint32_t v = 0; v < 2; ++v) {
            g_xo.kvp[v] = kvp_create(12);
            if (g_xo.kvp[v] == nullptr) ERR_FATAL(v, 0, 0);
            kvp_put(g_xo.kvp[v], kKeyEnable, 4, &v);
        }
        g_xo.lpr = nullptr;
        g_xo.resource = nullptr;
        npa_define_node(&g_xo_node, nullptr, nullptr, nullptr);
        npa_resource_available_cb("/sleep/lpr", xo_lpr_ready, nullptr);
        for (RemoteClock &r : g_remote) {
            if (!remote) break;
            r.def.remote_resource_name = NPA_RPM_REMOTE_NAME(r.name);
            npa_remote_define_resource_cb(&r.def, 0, nullptr, nullptr);
        }
        if (rcecb_is_registered_by_name("initgroups", dcvs_enable) == 0) rcecb_register_by_name("initgroups", dcvs_enable);
    }
    if (image == nullptr) return;
    if (defined("/clk/cpu") && g_cpu.bsp == image) {
        // The driver was built again on this graph: the CPU's domain with it.
        zvrt::MutexGuard lock(&g.mu);
        if (g_cpu.clock_id >= 1 && g_cpu.clock_id <= g.n_clocks) g_cpu.dom = g.clocks[g_cpu.clock_id - 1].dom;
        return;
    }
    g_cpu = Cpu{};
    g_cpu.bsp = image;
    g_cpu.saved = -1;
    for (uint32_t i = 0; i < image->chip_count && g_cpu.chip == nullptr; ++i)
        if (applies(image->chips[i].chip)) g_cpu.chip = &image->chips[i];
    if (g_cpu.chip == nullptr || g_cpu.chip->max_level < g_cpu.chip->min_level ||
        g_cpu.chip->max_level - g_cpu.chip->min_level >= kMaxLevels)
        ERR_FATAL(image->chip_count, 0, 0);
    if (image->npa_plan != 1) g_cpu.flags |= kFlagFixed;
    const npa_resource_state top = level_khz(g_cpu.chip->max_level);
    g_cpu_res[0].max = g_cpu_res[1].max = top;
    g_cpu_deps[0].name = image->rail;
    const npa_resource_state initial[2] = {top, top};
    npa_define_node(&g_cpu_node, initial, cpu_impulse_client, nullptr);
}

void npa_forget() { g_cpu.dom = nullptr; }

dal_result processor_sleep(uint32_t mode, uint32_t flags) {
    if ((flags & kSleepSwitch) != 0) {
        if (!g_cpu.up || g_cpu.dom == nullptr) return CLOCK_ERROR_FAILED;
        zvrt::MutexGuard lock(&g.mu);
        const uint32_t was = g_cpu.level;
        if (switch_level(g_cpu.chip->sleep_level, true) != DAL_SUCCESS) return CLOCK_ERROR_FAILED;
        g_cpu.saved = int32_t(was);
    } else {
        g_cpu.saved = -1;
    }
    const uint32_t state = mode == 0 ? kKernelWfi
                           : (flags & kSleepNoRetention) != 0 ? kKernelCollapseNoRet
                                                              : kKernelCollapseRet;
    return zvrt_power_collapse(state, flags & kSleepDeep) == 0 ? DAL_SUCCESS : CLOCK_ERROR_FAILED;
}

dal_result processor_restore() {
    if (g_cpu.saved < 0) return DAL_SUCCESS;
    if (g_cpu.dom == nullptr) return CLOCK_ERROR_FAILED;
    zvrt::MutexGuard lock(&g.mu);
    const dal_result r = switch_level(uint32_t(g_cpu.saved), true);
    g_cpu.saved = -1;
    return r == DAL_SUCCESS ? DAL_SUCCESS : CLOCK_ERROR_FAILED;
}

dal_result cpu_frequency(uint32_t arg) {
    if (!g_cpu.up || g_cpu.dom == nullptr) return CLOCK_ERROR_FAILED;
    if (arg != 1) {
        if (g_cpu.impulse != nullptr) npa_issue_impulse_request(g_cpu.impulse);
        return DAL_SUCCESS;
    }
    uint32_t best = g_cpu.level;
    {
        zvrt::MutexGuard lock(&g.mu);
        const uint8_t corner = level_row(g_cpu.level).corner;
        for (uint32_t l = g_cpu.chip->min_level; l <= g_cpu.chip->max_level; ++l)
            if (level_row(l).corner <= corner) best = l;
        if (switch_level(best, false) != DAL_SUCCESS) return CLOCK_ERROR_FAILED;
    }
    if (g_cpu.resource != nullptr) npa_assign_resource_state(g_cpu.resource, level_khz(best));
    return DAL_SUCCESS;
}

}  // namespace clock_drv

extern "C" void clk_regime(void) {
    dal_device_handle h = nullptr;
    dal_device_attach(DAL_DEVICE_ID_CLOCK, &h);
    clock_drv::npa_setup(clock_drv::g.image, true);
}
