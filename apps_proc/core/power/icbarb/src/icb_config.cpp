// The bus configuration driver: the interconnect's tables, the local
// masters' quality of service, and the remote nodes' votes to the power
// processor.
#include <string.h>

#include <optional>

#include "busywait.h"
#include "clock_driver.h"
#include "devcfg.h"
#include "hw_io.h"
#include "hwio.h"
#include "icb_config.h"
#include "icb_internal.h"
#include "kvp.h"
#include "memheap.h"
#include "npa.h"
#include "rpm.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace icb {

namespace {

// Turns the arbiter's per-node bandwidth sums into hardware settings: remote nodes become votes to
// the power processor, local masters become quality-of-service registers on memory and network
// buses. Initialisation loads and checks the tables, maps the register blocks and then waits for
// the bus clock resources; until their callback sets the state to 2, updates return without
// effect. All functions share one Config: its mutex covers the programming of local registers, and
// its last message id links the posted votes to the barrier that waits for them. Restoring
// withdraws the votes and programs local masters for zero traffic with the bus clocks held on.
constexpr const char kDevice[] = "/core/buses/icb/arb";
constexpr uint32_t kMas = RPM_RESOURCE_TYPE('b', 'm', 'a', 's');
constexpr uint32_t kSlv = RPM_RESOURCE_TYPE('b', 's', 'l', 'v');
constexpr uint32_t kLat = RPM_RESOURCE_TYPE('b', 'l', 'a', 't');
constexpr uint32_t kKeyBw = RPM_RESOURCE_TYPE('b', 'w', 0, 0);
constexpr uint32_t kKeyLatency = RPM_RESOURCE_TYPE('l', 't', 'n', 's');
// These limits size the fixed arrays of Config. icb_config_init rejects tables that exceed them,
// which lets the later loops index without checks of their own.
constexpr uint32_t kMaxBuses = 8;
constexpr uint32_t kMaxMasters = 32;
constexpr uint32_t kMaxBusClocks = 4;   // per bus, of each kind
// Results of tcsr_switch: 3 when the driver is not ready or the master has no control word, 4 when
// the status bit did not follow in time.
constexpr uint32_t kUnknown = 3;
constexpr uint32_t kNotConfirmed = 4;

const Tables *g_test_tables;

// The tables are copied shallowly, so the lists they point to must outlive this state.
// icb_config_init resets the whole structure, which leaves null every client, policy and
// programmed entry it does not fill.
struct Config {
    int state;                  // 0 not started, 1 in progress, 2 complete
    Tables t;
    zvrt_mutex mu;
    kvp_t *kvp;
    // Id of the latest post that returned a nonzero one; icb_barrier consumes it.
    uint32_t last_msg;
    npa_client_handle bus_clients[kMaxBuses];
    // The policy in force: the table's own until icb_set_master_policy replaces it. Only the
    // pointer is kept, so a caller's policy must stay valid while it is in force.
    const icb_master_policy *policy[kMaxMasters];
    // Compared by address, not by contents. Null makes the next update write the registers again.
    const void *programmed[kMaxMasters];   // the setting kept until the policy changes
    icb_mc_regs mc[kMaxBuses];
    dal_device_handle clock_dev;   // attached when a bus has clocks or domains of its own
    ClockIdType clock_ids[kMaxBuses][kMaxBusClocks];
    ClockPowerDomainIdType domain_ids[kMaxBuses][kMaxBusClocks];
};
Config g;

// Division rounded up, so that shares never add up to less than the whole: 100 over 3 ports gives
// 34 each. A zero divisor gives 0, and a + b - 1 must fit in 64 bits.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

bool number(const dal_prop_handle *h, const char *name, uint32_t &out) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(const_cast<dal_prop_handle *>(h), name, 0, &v) != DAL_SUCCESS) return false;
    out = v.val.number;
    return true;
}

// Null stands both for a missing property and for one that is not a structure pointer; load_tables
// decides which lists may be null.
const void *structure(const dal_prop_handle *h, const char *name) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(const_cast<dal_prop_handle *>(h), name, 0, &v) != DAL_SUCCESS ||
        v.kind != DAL_PROP_TYPE_STRUCT_PTR)
        return nullptr;
    return v.val.structure;
}

int master_index(uint32_t id) {
    for (uint32_t i = 0; i < g.t.master_count; ++i)
        if (g.t.masters[i].id == id) return int(i);
    return -1;
}

// A post that returns 0 leaves the previous id in place, so a barrier still waits for the last
// message that had one.
void post(rpm_set_type set, uint32_t type, uint32_t id, kvp_t *kvp) {
    const uint32_t msg = rpm_post_request(set, type, id, kvp);
    if (msg != 0) g.last_msg = msg;
}

// A null key-value list takes the vote back, where a list holding zero would still be a vote.
void withdraw(uint32_t type, uint32_t id) {
    post(RPM_SLEEP_SET, type, id, nullptr);
    post(RPM_ACTIVE_SET, type, id, nullptr);
}

// Active (or next-active) the total; sleep what required clients ask, or no
// sleep vote when that is the total; the required-and-suppressible sum to
// the set after them, which the client keeps to itself.
void post_three(uint32_t type, uint32_t id, uint32_t key, uint32_t length, uint64_t total,
                uint64_t required_suppressible, uint64_t required, int next_wake) {
    const auto vote = [&](rpm_set_type set, uint64_t value) {
        // With total 100, required 100 and required-suppressible 40, the active set gets 100, the
        // sleep vote is withdrawn and the third set gets 40. Were required 60, sleep would get a
        // vote of 60. The active sets are exempt, since their value is the total itself.
        if (set != RPM_ACTIVE_SET && set != RPM_NEXT_ACTIVE_SET && value == total) {
            post(set, type, id, nullptr);
            return;
        }
        // Least significant byte first whatever the length, so a 4-byte latency key can send just
        // the first four bytes: 0x1234 becomes 34 12 00 00. The shared list is cleared first, or
        // the pair of the previous vote would go out too.
        uint8_t bytes[8];
        for (uint32_t b = 0; b < sizeof bytes; ++b) bytes[b] = uint8_t(value >> (8 * b));
        kvp_clear(g.kvp);
        kvp_put(g.kvp, key, length, bytes);   // the low bytes of a 4-byte key
        post(set, type, id, g.kvp);
    };
    vote(next_wake ? RPM_NEXT_ACTIVE_SET : RPM_ACTIVE_SET, total);
    vote(RPM_SLEEP_SET, required);
    vote(static_cast<rpm_set_type>(RPM_NEXT_ACTIVE_SET + 1), required_suppressible);
}

void post_bandwidth(uint32_t type, uint32_t id, uint64_t total, uint64_t required_suppressible, uint64_t required,
                    int next_wake) {
    post_three(type, id, kKeyBw, sizeof total, total, required_suppressible, required, next_wake);
}

// Decides both what icb_config_init maps and what may be programmed; the two must agree, or
// registers would be touched that were never mapped.
bool local_registers(const icb_bus_def &b) { return !b.remote && b.kind != ICB_BUS_NO_REGISTERS && b.size != 0; }

// Under the mutex.
void program_local(uint32_t i, const icb_master_policy *p, uint64_t need, uint64_t average) {
    const icb_master_def &m = g.t.masters[i];
    if (p == nullptr || m.port_count == 0 || m.ports == nullptr || m.bus >= g.t.bus_count) return;
    const icb_bus_def &b = g.t.buses[m.bus];
    if (!local_registers(b)) return;
    if (b.kind == ICB_BUS_MEMORY) {
        const icb_mc_regs *mc = &g.mc[m.bus];
        // The comparison is strict: a need equal to switch_need stays on the first setting. The
        // reference must point into the policy itself, because its address is what the programmed
        // entry remembers.
        const icb_mc_setting &s = p->settings == 2 && need > p->switch_need ? p->mc[1] : p->mc[0];
        if (g.programmed[i] == &s) return;
        for (uint32_t k = 0; k < m.port_count; ++k) {
            const uint32_t port = m.ports[k];
            // Mode 2 sets just the keeper; the port's priority and levels are left untouched.
            if (s.mode == 2) {
                icb_mc_keeper_enable_by_mode(mc, port, 2);
                continue;
            }
            // A bandwidth-following port with no traffic has nothing to derive a limit from, so
            // the port and its keeper go to mode 0. The programmed entry ends up null, so the next
            // nonzero average programs the full setting.
            if (s.mode == 1 && !s.fixed && average == 0) {
                icb_mc_master_mode(mc, port, 0, 0, 0, nullptr);
                icb_mc_keeper_enable_by_mode(mc, port, 0);
                continue;
            }
            icb_mc_master_mode(mc, port, s.mode, s.priority, s.level, s.levels);
            if (s.mode == 1 || s.mode == 3) {
                // The bandwidth is split evenly over the ports, and the thresholds are percentages
                // of one port's share. An average of 1000 over 3 ports gives 334 each, and a 50
                // percent threshold then gives 167.
                const uint64_t per_port = ceil_div(s.fixed ? s.bandwidth : average, m.port_count);
                uint64_t th[3];
                for (int t = 0; t < 3; ++t) th[t] = ceil_div(per_port * s.thresholds_pct[t], 100);
                icb_mc_keeper_program(b.base, b.size, b.qos_clock_khz, port, 0, per_port, s.period_ns, th);
            }
            icb_mc_keeper_enable_by_mode(mc, port, s.mode);
        }
        // Bandwidth-following settings are programmed at every update.
        g.programmed[i] = s.fixed || s.mode == 0 || s.mode == 2 ? &s : nullptr;
        return;
    }
    if (b.kind == ICB_BUS_NETWORK) {
        icb_noc_regs noc{};
        const icb_noc_setting &s = p->noc;
        // When the block cannot be initialised the programmed entry is not set, so the next update
        // tries again.
        if (g.programmed[i] == &s || icb_noc_init(&noc, &b) != 0) return;
        const uint64_t bw = s.fixed ? s.bandwidth : average;
        // Worked on as a copy: the override below may change the mode, and the policy must keep
        // its own for the next update.
        icb_noc_setting now = s;
        if (const icb_noc_override *o = m.override_block; o != nullptr && o->index >= 1 && o->index <= 7) {
            uint64_t mbps = 0xFFFF;
            if (s.mode == 1) {
                // The share is rounded up, then cut to whole millions: 300,000,000 over 2 ports
                // gives 150. It is capped at 0xFFFF because the field has 16 bits.
                mbps = ceil_div(bw, o->port_count != 0 ? o->port_count : 1) / 1000000;
                if (mbps > 0xFFFF) mbps = 0xFFFF;
                now.mode = 0;   // the block limits; the ports run unlimited
            }
            // Two indices share a word, the even one in the upper half: index 1 is at offset 36,
            // low half; index 2 at 32, high half; index 3 at 32, low half; index 7 at 24, low
            // half. Each port's registers are 512 bytes apart, so index 2 of port 3 is at 32 +
            // 1536 = 1568.
            const uint32_t reg = (3 - o->index / 2) * 4 + 24;
            const uint32_t shift = o->index % 2 == 0 ? 16 : 0;
            for (uint32_t k = 0; k < o->port_count && o->ports != nullptr; ++k) {
                const uint32_t at = reg + o->ports[k] * 512;
                if (at > b.size - 4) continue;
                // Only this index's half is replaced; the other half belongs to the neighbouring
                // index and must survive.
                const uint32_t word = in_dword(b.base + at) & ~(0xFFFFu << shift);
                out_dword(b.base + at, word | uint32_t(mbps) << shift);
            }
        }
        for (uint32_t k = 0; k < m.port_count; ++k)
            icb_noc_port_program(noc.base, noc.size, noc.offset, noc.stride, noc.qos_clock_khz, m.ports[k], &now,
                                 ceil_div(bw, m.port_count));
        // Settings that follow the average are written at every update; the others are remembered
        // and skipped until the policy changes.
        g.programmed[i] = !s.fixed && (s.mode == 1 || s.mode == 3) ? nullptr : &s;
    }
}

// The master's TCSR control word, or 0 when it has none inside the block.
uint32_t tcsr_control(uint32_t master) {
    const int i = master_index(master);
    const icb_tcsr_info *t = g.t.tcsr;
    if (i < 0 || t == nullptr || !g.t.masters[i].has_tcsr) return 0;
    // Computed in 64 bits so that the product cannot wrap past the size check. Both the control
    // word and the status word 4 bytes after it must fit: stride 16 and index 2 give offset 32 and
    // need a size of at least 40.
    const uint64_t off = uint64_t(g.t.masters[i].tcsr_index) * t->stride;
    if (off + 8 > t->size) return 0;
    return t->base + uint32_t(off);
}

// Writes the control bit and waits for the status to follow.
uint32_t tcsr_switch(uint32_t master, bool on, int lock) {
    if (g.state != 2) return kUnknown;
    const uint32_t control = tcsr_control(master);
    if (control == 0) return kUnknown;
    // The optional keeps the mutex until the function returns, across the write and all the
    // polling. With lock zero it is not taken, and keeping others out is up to the caller.
    std::optional<zvrt::MutexGuard> held;
    if (lock) held.emplace(&g.mu);
    out_dword(control, on ? 1u : 0u);
    bool confirmed = false;
    // The status is read once more than it is waited for: with polls 3 there are at most four
    // reads and three waits, so the last wait is followed by a read.
    for (uint32_t n = 0; n <= g.t.tcsr->polls && !confirmed; ++n) {
        confirmed = ((in_dword(control + 4) & 1u) != 0) == on;
        if (!confirmed && n < g.t.tcsr->polls) busywait_us(g.t.tcsr->poll_wait_us);
    }
    // An enable that was not confirmed is taken back, so a failed call does not leave the request
    // standing. A failed disable has already written 0.
    if (!confirmed && on) out_dword(control, 0);
    return confirmed ? 0 : kNotConfirmed;
}

// A null list counts as empty whatever its count says, so the loops over clocks and domains never
// follow a null pointer.
uint32_t local_clocks(const icb_bus_def &b) { return b.local_clocks != nullptr ? b.local_clock_count : 0; }
uint32_t local_domains(const icb_bus_def &b) { return b.domains != nullptr ? b.domain_count : 0; }

// The buses' own clocks and power domains by name; false when one is
// unknown to the clock driver.
bool find_bus_clocks() {
    bool any = false;
    for (uint32_t i = 0; i < g.t.bus_count; ++i)
        any = any || local_clocks(g.t.buses[i]) != 0 || local_domains(g.t.buses[i]) != 0;
    // With no clocks or domains to control the clock device stays unattached, and its null handle
    // turns switch_bus_clocks into a no-op.
    if (!any) return true;
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &g.clock_dev) != DAL_SUCCESS) return false;
    for (uint32_t i = 0; i < g.t.bus_count; ++i) {
        const icb_bus_def &b = g.t.buses[i];
        for (uint32_t k = 0; k < local_clocks(b); ++k)
            if (Clock_GetClockId(g.clock_dev, b.local_clocks[k].name, &g.clock_ids[i][k]) != DAL_SUCCESS) return false;
        for (uint32_t k = 0; k < local_domains(b); ++k)
            if (Clock_GetPowerDomainId(g.clock_dev, b.domains[k], &g.domain_ids[i][k]) != DAL_SUCCESS) return false;
    }
    return true;
}

// Power domains first, then the clocks (each configured first); off in
// the reverse order.
void switch_bus_clocks(bool on) {
    if (g.clock_dev == nullptr) return;
    for (uint32_t i = 0; i < g.t.bus_count; ++i) {
        const icb_bus_def &b = g.t.buses[i];
        if (on) {
            for (uint32_t k = 0; k < local_domains(b); ++k) Clock_EnablePowerDomain(g.clock_dev, g.domain_ids[i][k]);
            for (uint32_t k = 0; k < local_clocks(b); ++k) {
                // A configuration of 0 means none is given: the clock is enabled as it stands.
                if (b.local_clocks[k].config != 0)
                    Clock_ConfigClock(g.clock_dev, g.clock_ids[i][k], b.local_clocks[k].config);
                Clock_EnableClock(g.clock_dev, g.clock_ids[i][k]);
            }
        } else {
            for (uint32_t k = 0; k < local_clocks(b); ++k) Clock_DisableClock(g.clock_dev, g.clock_ids[i][k]);
            for (uint32_t k = 0; k < local_domains(b); ++k) Clock_DisablePowerDomain(g.clock_dev, g.domain_ids[i][k]);
        }
    }
}

// Runs directly from icb_config_init when there are no clock nodes, otherwise once those resources
// are available.
void clocks_ready(void *, unsigned int, void *, unsigned int) {
    if (!find_bus_clocks()) {
        g.state = 0;   // incomplete: "/bus/axicfg/inited" never appears
        return;
    }
    for (uint32_t i = 0; i < g.t.bus_count && i < kMaxBuses; ++i) {
        const char *clock = g.t.buses[i].clock;
        g.bus_clients[i] = clock != nullptr ? npa_create_sync_client(clock, "/icb/axicfg", NPA_CLIENT_REQUIRED) : nullptr;
    }
    // Set before the marker is defined, so that whoever waits for the marker finds the update
    // functions already working.
    g.state = 2;
    npa_define_marker("/bus/axicfg/inited");
}

}  // namespace

// Keeps the pointer only; the tables are copied at the next load_tables and must be valid then.
// Null goes back to the device configuration.
void use_tables(const Tables *tables) { g_test_tables = tables; }

bool load_tables(Tables &out) {
    if (g_test_tables != nullptr) {
        out = *g_test_tables;
        return true;
    }
    dal_prop_handle h{};
    if (dal_sys_get_property_handle_str(kDevice, &h) != DAL_SUCCESS) return false;
    // Filled aside and copied out only when complete, so a failure leaves the caller's tables
    // unchanged.
    Tables t{};
    if (!number(&h, "icb_cfg_bus_count", t.bus_count) || !number(&h, "icb_cfg_master_count", t.master_count) ||
        !number(&h, "icb_cfg_slave_count", t.slave_count) || !number(&h, "icb_cfg_clk_count", t.clock_count))
        return false;
    t.buses = static_cast<const icb_bus_def *>(structure(&h, "icb_cfg_bus_list"));
    t.masters = static_cast<const icb_master_def *>(structure(&h, "icb_cfg_master_list"));
    t.slaves = static_cast<const icb_slave_def *>(structure(&h, "icb_cfg_slave_list"));
    t.clocks = static_cast<const char *const *>(structure(&h, "icb_cfg_clock_node_list"));
    t.routes = static_cast<const icb_route_tree *>(structure(&h, "icb_arb_route_tree"));
    t.tcsr = static_cast<const icb_tcsr_info *>(structure(&h, "icb_cfg_tcsr_info"));
    // A list may be null only when its count is 0. The route tree is required in any case, while
    // the TCSR description is optional.
    if ((t.bus_count != 0 && t.buses == nullptr) || (t.master_count != 0 && t.masters == nullptr) ||
        (t.slave_count != 0 && t.slaves == nullptr) || (t.clock_count != 0 && t.clocks == nullptr) ||
        t.routes == nullptr)
        return false;
    out = t;
    return true;
}

// Binary search, which needs the routes in ascending order of slave, then master. The slave forms
// the upper 32 bits of the key, so slave 2 with master 5 sorts after slave 1 with any master. An
// unsorted tree would make existing routes go unfound.
const icb_route *find_route(const Tables &t, uint32_t master, uint32_t slave) {
    if (t.routes == nullptr) return nullptr;
    const uint64_t key = uint64_t(slave) << 32 | master;
    uint32_t lo = 0, hi = t.routes->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const icb_route &r = t.routes->routes[mid];
        const uint64_t at = uint64_t(r.slave) << 32 | r.master;
        if (at == key) return &r;
        if (at < key) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

}  // namespace icb

using namespace icb;

extern "C" {

// Returns 1 only when the driver is complete. A 0 means either a failure or that the clock
// resources are still awaited, in which case clocks_ready finishes the work later.
int icb_config_init(void) {
    // Once per graph: a rebuilt graph (a test's new chip) starts again.
    if (g.state == 2 && npa_resource_exists("/bus/axicfg/inited") == 0) return 1;
    g = Config{};
    g.state = 1;
    if (!load_tables(g.t) || g.t.bus_count > kMaxBuses || g.t.master_count > kMaxMasters ||
        zvrt_mutex_init(&g.mu) != 0) {
        g.state = 0;
        return 0;
    }
    for (uint32_t i = 0; i < g.t.bus_count; ++i) {
        const icb_bus_def &b = g.t.buses[i];
        if (b.kind > ICB_BUS_NO_REGISTERS || local_clocks(b) > kMaxBusClocks || local_domains(b) > kMaxBusClocks) {
            g.state = 0;
            return 0;
        }
        uint32_t virt = 0;
        if (local_registers(b) && hwio_map_region(b.base, b.size, 1, &virt) != 0) {
            g.state = 0;
            return 0;
        }
        if (local_registers(b) && b.kind == ICB_BUS_MEMORY && icb_mc_init(&g.mc[i], b.base, b.size) != 0) {
            g.state = 0;
            return 0;
        }
    }
    if (g.t.tcsr != nullptr) {
        uint32_t virt = 0;
        // The size must hold at least one pair of control and status words.
        if (g.t.tcsr->size < 8 || hwio_map_region(g.t.tcsr->base, g.t.tcsr->size, 1, &virt) != 0) {
            g.state = 0;
            return 0;
        }
    }
    // Done before clocks_ready can run, so the policies are in place by the time the state allows
    // updates.
    for (uint32_t i = 0; i < g.t.master_count; ++i) g.policy[i] = g.t.masters[i].policy;
    g.kvp = kvp_create(64);
    if (g.kvp == nullptr) {
        g.state = 0;
        return 0;
    }
    if (g.t.clock_count == 0) clocks_ready(nullptr, 0, nullptr, 0);
    else npa_resources_available(g.t.clocks, g.t.clock_count, clocks_ready, nullptr);
    return g.state == 2;
}

// The order matters: the clocks come on before any local register is written and are released
// after the last one, and the barrier at the end waits for the withdrawn votes.
void icb_config_restore(void) {
    if (g.state != 2) return;
    for (npa_client_handle c : g.bus_clients)
        if (c != nullptr) npa_issue_scalar_request(c, 1);
    switch_bus_clocks(true);
    for (uint32_t i = 0; i < g.t.master_count; ++i) {
        const icb_master_def &m = g.t.masters[i];
        if (m.remote_latency) withdraw(kLat, m.id);
        if (m.remote_bw) {
            withdraw(kMas, m.id);
        } else {
            zvrt::MutexGuard held(&g.mu);
            // A need of 0 cannot exceed any switch_need, so a memory-bus master is given its first
            // setting.
            program_local(i, g.policy[i], 0, 0);
        }
    }
    for (uint32_t i = 0; i < g.t.slave_count; ++i) {
        const icb_slave_def &s = g.t.slaves[i];
        if (s.remote) {
            withdraw(kSlv, s.id);
            continue;
        }
        // Arbitration is set only for local slaves on a memory bus with registers, the one kind
        // for which icb_config_init prepared an mc block.
        if (!s.has_arbitration || s.bus >= g.t.bus_count || !local_registers(g.t.buses[s.bus]) ||
            g.t.buses[s.bus].kind != ICB_BUS_MEMORY)
            continue;
        zvrt::MutexGuard held(&g.mu);
        for (uint32_t p = 0; p < s.port_count; ++p)
            icb_mc_slave_arbitration_set(&g.mc[s.bus], s.ports[p], s.arbitration);
    }
    for (npa_client_handle c : g.bus_clients) {
        if (c == nullptr) continue;
        // Nothing here depends on the clock having gone down, so the release need not be waited
        // for.
        npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
        npa_issue_scalar_request(c, 0);
    }
    switch_bus_clocks(false);
    icb_barrier(1);
}

// The pointer leads into the loaded tables; null for an unknown id.
const icb_master_def *icb_config_master(uint32_t id) {
    const int i = master_index(id);
    return i >= 0 ? &g.t.masters[i] : nullptr;
}

const icb_slave_def *icb_config_slave(uint32_t id) {
    for (uint32_t i = 0; i < g.t.slave_count; ++i)
        if (g.t.slaves[i].id == id) return &g.t.slaves[i];
    return nullptr;
}

const icb_bus_def *icb_config_bus(uint32_t index) { return index < g.t.bus_count ? &g.t.buses[index] : nullptr; }
// The counts stay 0 until the driver is complete, so a walk over the nodes finds none before then.
uint32_t icb_config_master_count(void) { return g.state == 2 ? g.t.master_count : 0; }
uint32_t icb_config_slave_count(void) { return g.state == 2 ? g.t.slave_count : 0; }
const icb_master_def *icb_config_master_at(uint32_t i) { return i < g.t.master_count ? &g.t.masters[i] : nullptr; }
const icb_slave_def *icb_config_slave_at(uint32_t i) { return i < g.t.slave_count ? &g.t.slaves[i] : nullptr; }

// A remote master uses the three sums and ignores the need. A local one uses the need and the
// total as its average, and ignores the split by client kind and next_wake.
void icb_master_update(uint32_t master, uint64_t need, uint64_t total, uint64_t required_suppressible,
                       uint64_t required, int next_wake) {
    const int i = master_index(master);
    if (i < 0 || g.state != 2) return;
    const icb_master_def &m = g.t.masters[i];
    if (m.remote_bw) {
        post_bandwidth(kMas, m.id, total, required_suppressible, required, next_wake);
        return;
    }
    zvrt::MutexGuard held(&g.mu);
    program_local(uint32_t(i), g.policy[i], need, total);
}

// Local slaves have nothing that follows bandwidth: their arbitration is set by
// icb_config_restore, so only remote ones are handled.
void icb_slave_update(uint32_t slave, uint64_t total, uint64_t required_suppressible, uint64_t required,
                      int next_wake) {
    const icb_slave_def *s = icb_config_slave(slave);
    if (s == nullptr || g.state != 2 || !s->remote) return;
    post_bandwidth(kSlv, s->id, total, required_suppressible, required, next_wake);
}

int icb_master_has_latency(uint32_t master) {
    const icb_master_def *m = icb_config_master(master);
    return m != nullptr && m->remote_latency ? 1 : 0;
}

void icb_master_latency_update(uint32_t master, uint32_t all, uint32_t vectors, uint32_t required, int next_wake) {
    const icb_master_def *m = icb_config_master(master);
    if (m == nullptr || g.state != 2 || !m->remote_latency) return;
    // The same three-way vote as for bandwidth, with all in the place of the total, but with a
    // 4-byte value.
    post_three(kLat, m->id, kKeyLatency, sizeof all, all, vectors, required, next_wake);
}

uint32_t icb_set_master_policy(uint32_t master, const icb_master_policy *policy, uint64_t need, uint64_t average) {
    const int i = master_index(master);
    if (i < 0 || g.state != 2) return 3;
    const icb_master_def &m = g.t.masters[i];
    if (m.remote_bw || m.bus >= g.t.bus_count || !local_registers(g.t.buses[m.bus])) return 3;
    zvrt::MutexGuard held(&g.mu);
    // Null returns the master to the policy of its table entry.
    g.policy[i] = policy != nullptr ? policy : m.policy;
    // The entry is compared by address, so a policy changed in place would look already
    // programmed. Clearing it forces the write below, which takes effect at once with the need and
    // average passed in.
    g.programmed[i] = nullptr;
    program_local(uint32_t(i), g.policy[i], need, average);
    return 0;
}

uint32_t icb_tcsr_enable(uint32_t master, int lock) { return tcsr_switch(master, true, lock); }
uint32_t icb_tcsr_disable(uint32_t master, int lock) { return tcsr_switch(master, false, lock); }

// Takes the id and forgets it, so a second call without new posts returns at once. With wait zero
// the id is dropped, and no later barrier waits for those messages.
void icb_barrier(int wait) {
    const uint32_t msg = g.last_msg;
    g.last_msg = 0;
    if (wait && msg != 0) rpm_barrier(msg);
}

}  // extern "C"
