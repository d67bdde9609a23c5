// dcvs_npa: "/core/cpu" and "/core/cpu/bus": the MIPS votes aggregated into the state
// the algorithm decides, the CPU clock level and the CPU's bus bandwidth
// that follow it, and the start of the algorithm once "/init/dcvs/startup"
// exists.
#include <algorithm>
#include <iterator>

#include "chipinfo.h"
#include "dal.h"
#include "dcvs.h"
#include "dcvs_internal.h"
#include "err.h"
#include "icbarb.h"
#include "npa_resource.h"
#include "ulog_core.h"
#include "zvrt.h"

namespace dcvs_fw {

namespace {

// Level i answers at kQueryLevelKhz + i, so ids 4096 to 4127 leave room for 32 levels before the
// count's own id.
constexpr uint32_t kQueryLevelCount = 4128;
constexpr uint32_t kQueryLevelKhz = 4096;
// Used when "/clk/cpu" does not report its levels. kBusMbps pairs with it by index, so both arrays
// need the same length and order.
constexpr uint32_t kBuiltInKhz[] = {403200, 499200, 806400};
constexpr uint32_t kBusMbps[] = {672, 1344, 1532};
constexpr uint32_t kBusMax = 3996;
constexpr uint32_t kStartupDelayMs = 1000;
constexpr icbarb_master_slave kCpuToMemory = {1, 512};   // the CPU master to external memory
constexpr char kStartupMarker[] = "/init/dcvs/startup";

CoreCpu g_core;

icbarb_client_handle g_bus_client = nullptr;
bool g_defaults_written = false;   // once a boot

uint32_t default_mips_to_bus(uint32_t mips) { return mips * 4; }

// A chip that cannot be identified counts as not fixed, and the device is detached whether or not
// the id could be read.
bool chip_is_fixed() {
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS || h == nullptr) return false;
    uint32_t id = 0;
    const bool fixed = chipinfo_get_chip_id(h, &id) == DAL_SUCCESS && id == kChipFixed;
    dal_device_detach(h);
    return fixed;
}

// ---- "/core/cpu/bus" ----

npa_resource_state bus_driver(npa_resource *, npa_client *client, npa_resource_state mbps) {
    // A RESERVED1 call passes the state through without a bus request; the arbiter client is made
    // at the first other call and then kept.
    if (client->type == NPA_CLIENT_RESERVED1) return mbps;
    if (g_bus_client == nullptr) g_bus_client = icbarb_create_client("/node/core/cpu/bus", &kCpuToMemory, 1);
    if (g_bus_client == nullptr) ERR_FATAL(mbps, 0, 0);
    icbarb_request request{};
    request.type = ICBARB_REQUEST_TYPE_IB_AB;
    // MB/s to bytes/s, widened before the multiplication because anything above 4294 MB/s would
    // wrap in 32 bits.
    request.value = uint64_t(mbps) * 1000000u;
    icbarb_issue_request(g_bus_client, &request, 1);
    return mbps;
}

npa_node_dependency g_bus_deps[] = {{"/icb/arbiter", NPA_NO_CLIENT, nullptr}};
npa_resource_definition g_bus_res[] = {
    {"/core/cpu/bus", "MB/s", kBusMax, &npa_identity_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_bus_node = {"node/core/cpu/bus", bus_driver, 0, nullptr, 1, g_bus_deps, 1, g_bus_res};

// ---- "/core/cpu" ----

uint32_t clip(uint32_t v) { return std::min(v, g_core.max_mips); }

// Folds one client's change into the shared totals, then picks the state handed to cpu_driver. The
// totals are kept incrementally, so every request must pass through here exactly once for them to
// stay right.
npa_resource_state cpu_update(npa_resource *, npa_client *c) {
    CoreCpu &k = g_core;
    const uint32_t now = NPA_PENDING_REQUEST(c).state, before = NPA_ACTIVE_REQUEST(c).state;
    switch (c->type) {
    case NPA_CLIENT_RESERVED2:
        // The priority is taken once, from the thread behind the first internal request, and
        // stored inverted: 100 becomes 155, which clock_changed turns back into 100. A negative
        // result is treated as 0.
        if (!k.priority_known) {
            k.priority_known = true;
            k.dcvs_priority = 255u - uint32_t(std::max(0, int(zvrt_thread_get_priority(zvrt_thread_get_id()))));
        }
        k.mips_changed = true;
        break;
    case NPA_CLIENT_REQUIRED:
        // Floors add up across clients. Both values are clipped so that exactly what was added
        // comes off again: with a top of 806, a vote of 2000 adds 806, and changing it to 400
        // gives 806 + 400 - 806 = 400.
        k.active_floor = k.active_floor + clip(now) - clip(before);
        break;
    case NPA_CLIENT_ISOCHRONOUS:
        // Counted per client: on when it goes from 0 to a value, off back.
        if (now != 0 && before == 0) ++k.isochronous_count;
        else if (now == 0 && before != 0 && k.isochronous_count > 0) --k.isochronous_count;
        break;
    case NPA_CLIENT_IMPULSE:
        k.impulse = true;
        break;
    default:
        break;
    }
    uint32_t state;
    // Before the start the state is the fixed or top value whatever the votes say, though the
    // totals above are already kept and count from the first evaluation on.
    if (!k.started) {
        state = k.fixed_chip ? kChipFixedMips : k.max_mips;
    } else if (k.enabled && k.algorithm != nullptr) {
        // The same lock covers init, start and enable, so an evaluation cannot run in the middle
        // of them. Callers must not hold it when they issue a request on "/core/cpu".
        core_mutex_lock(k.lock);
        state = k.result = k.algorithm->evaluate();
        core_mutex_unlock(k.lock);
    } else {
        state = k.plan.top_mips();
    }
    // One impulse raises the level for the evaluation it caused, not for good.
    k.impulse = false;
    return state;
}

constexpr npa_resource_plugin kCpuPlugin = {
    cpu_update,
    NPA_CLIENT_REQUIRED | NPA_CLIENT_ISOCHRONOUS | NPA_CLIENT_IMPULSE | NPA_CLIENT_VECTOR | NPA_CLIENT_RESERVED2,
    nullptr, nullptr, nullptr, nullptr};

// Turns the state into a level and votes for its clock and bus rates. The state stays as asked
// while the level rounds up: 500 with the built-in levels selects level 2, so 806400 kHz and 1532
// MB/s.
npa_resource_state cpu_driver(npa_resource *r, npa_client *client, npa_resource_state mips) {
    CoreCpu &k = g_core;
    if (client->type == NPA_CLIENT_RESERVED1) {
        // The RESERVED1 call only records the starting state and level; no vote goes to the clock
        // or the bus.
        k.state = k.fixed_chip ? kChipFixedMips : k.max_mips;
        k.level = k.plan.level_for(k.state);
        return k.state;
    }
    const uint32_t level = k.plan.level_for(mips);
    const Level &row = k.plan.levels[level];
    k.state = mips;
    k.level = level;
    npa_node_definition *node = r->node;
    // The indices follow the order of g_cpu_deps: 0 is the clock, 1 the bus.
    npa_issue_scalar_request(node->dependencies[0].handle, row.khz);
    npa_issue_scalar_request(node->dependencies[1].handle, row.mbps);
    return mips;
}

npa_node_dependency g_cpu_deps[] = {{"/clk/cpu", NPA_CLIENT_REQUIRED, nullptr},
                                    {"/core/cpu/bus", NPA_CLIENT_REQUIRED, nullptr}};
// The driver runs for every evaluation: the level it starts at is the one
// the first evaluations keep (the top), and "/clk/cpu" must get that vote
// too, or a CPU whose algorithm never moves would run at whatever another
// voter left there.
npa_resource_definition g_cpu_res[] = {
    {"/core/cpu", "MIPS", 0, &kCpuPlugin, NPA_RESOURCE_DRIVER_UNCONDITIONAL, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_cpu_node = {"/node/core/cpu", cpu_driver, 0, nullptr, 2, g_cpu_deps, 1, g_cpu_res};

// ---- start ----

void clock_changed(void *, unsigned int, void *, unsigned int) {
    // Runs on changes of "/clk/cpu" and passes them on to the listeners of k.events. The calling
    // thread gets the recorded priority while it notifies and its own back afterwards; if either
    // priority is unknown, it notifies unchanged.
    CoreCpu &k = g_core;
    if (!k.started) return;
    zvrt_thread self = zvrt_thread_get_id();
    const int32_t was = zvrt_thread_get_priority(self);
    const bool raise = self != nullptr && was >= 0 && k.priority_known;
    if (raise) zvrt_thread_set_priority(self, uint16_t(255u - k.dcvs_priority));
    core_event_notification_notify(&k.events, kClockChangeEvent, 0);
    if (raise) zvrt_thread_set_priority(self, uint16_t(was));
}

// Ends the start-up second: the vote that held the top is withdrawn, the algorithm is enabled, and
// a new evaluation lets the level follow the load.
void startup_expired(timer_cb_data_type) {
    CoreCpu &k = g_core;
    if (k.startup_client != nullptr) {
        npa_destroy_client(k.startup_client);
        k.startup_client = nullptr;
    }
    core_mutex_lock(k.lock);
    if (k.algorithm != nullptr && k.algorithm->enable != nullptr) k.algorithm->enable();
    core_mutex_unlock(k.lock);
    // Comes after the unlock because the request leads back into cpu_update, which takes the same
    // lock.
    reevaluate();
}

// Runs once both "/core/cpu" and the start-up marker exist. Chooses and initialises the algorithm,
// starts the monitor and arms the timer that ends the start-up vote.
void dcvs_start(void *, unsigned int, void *, unsigned int) {
    CoreCpu &k = g_core;
    kernel_times().reset();
    // The defaults must be on file before the algorithm name is read below, since on a first start
    // they are what chooses it.
    if (!g_defaults_written) {
        config_write_defaults();
        g_defaults_written = true;
    }
    const uint32_t log_size = config_number("Startup", "LogSize", 16384);
    ulog_handle h = nullptr;
    const ULogResult rc = ulog_core_log_create(&h, "CPUDyn0", log_size, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    // A log that already exists is accepted, and only a newly created one gets the header.
    if (rc != ULOG_SUCCESS && rc != ULOG_ERR_EXISTS) ERR_FATAL(rc, log_size, 0);
    if (rc == ULOG_SUCCESS) ulog_core_set_header(h, "Content-Type: text/tagged-log-1.0; title=CPU Dynamics running history");
    k.log = h;
    char name[7];
    config_text("Startup", "Algorithm", "Disabled", name);
    core_mutex_lock(k.lock);
    k.algorithm = algorithm_by_name(name);
    k.result = k.algorithm->init();
    // start and enable may be null in an algorithm; init and evaluate are called unchecked, so
    // each algorithm must supply them.
    if (k.algorithm->start != nullptr) k.algorithm->start();
    k.enabled = true;
    core_mutex_unlock(k.lock);
    monitor_start();
    timer_def(&k.startup_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(startup_expired), 0);
    timer_set_64(&k.startup_timer, kStartupDelayMs, 0, T_MSEC);
    // Set last: until now cpu_update has not consulted the algorithm.
    k.started = true;
}

void cpu_created(void *, unsigned int, void *, unsigned int) {
    CoreCpu &k = g_core;
    k.mips_client = npa_create_sync_client("/core/cpu", "CPU_Dynamics_Mips_Changed", NPA_CLIENT_RESERVED2);
    k.startup_client = npa_create_sync_client("/core/cpu", "DCVS_Startup_Client", NPA_CLIENT_REQUIRED);
    if (k.mips_client == nullptr || k.startup_client == nullptr) ERR_FATAL(0, 0, 0);
    k.clock_event = npa_create_event_cb("/clk/cpu", "Clock_Change_Event", NPA_TRIGGER_CHANGE_EVENT, clock_changed,
                                        nullptr);
    // Holds the floor at the top until startup_expired destroys the client. A fixed chip gets no
    // such vote.
    if (!k.fixed_chip) npa_issue_scalar_request(k.startup_client, k.max_mips);
    npa_resource_available_cb(kStartupMarker, dcvs_start, nullptr);
}

// The plan and its top must be known before the node is defined, because the resource's maximum,
// the clipping of votes and the driver's level lookup depend on them.
void clock_ready(void *, unsigned int, void *, unsigned int) {
    CoreCpu &k = g_core;
    k.plan = build_plan();
    k.max_mips = k.plan.top_mips();
    g_cpu_res[0].max = k.max_mips;
    k.fixed_chip = chip_is_fixed();
    const npa_resource_state initial = k.fixed_chip ? kChipFixedMips : k.max_mips;
    npa_define_node(&g_cpu_node, &initial, cpu_created, nullptr);
}

}  // namespace

CoreCpu &core() { return g_core; }

// The first level at or above the request, which relies on levels in ascending order. With 403,
// 499 and 806: 400 gives 0, 499 gives 1, 500 gives 2, and 2000, above them all, the top.
uint32_t Plan::level_for(uint32_t mips) const {
    for (uint32_t i = 0; i < levels.size(); ++i)
        if (levels[i].mips >= mips) return i;
    return top_index();
}

// Builds the levels from what "/clk/cpu" reports, or from the built-in table when the count or any
// level cannot be read.
Plan build_plan() {
    Plan plan;
    npa_query_type q{};
    uint32_t count = 0;
    if (npa_query_by_name("/clk/cpu", kQueryLevelCount, &q) == NPA_QUERY_SUCCESS) count = q.data.value;
    std::vector<uint32_t> khz;
    for (uint32_t i = 0; i < count; ++i) {
        if (npa_query_by_name("/clk/cpu", kQueryLevelKhz + i, &q) != NPA_QUERY_SUCCESS) {
            // One failed query drops the levels read so far, so a plan is never a partial list.
            khz.clear();
            break;
        }
        khz.push_back(q.data.value);
    }
    if (khz.empty()) khz.assign(std::begin(kBuiltInKhz), std::end(kBuiltInKhz));
    if (khz.empty()) ERR_FATAL(0, 0, 0);
    for (uint32_t i = 0; i < khz.size(); ++i) {
        const uint32_t mips = khz[i] / 1000;
        // The plan's bus rates where the level is one of its own, else the
        // default conversion.
        uint32_t mbps = default_mips_to_bus(mips);
        // 499200 kHz is in the table and gets 1344 MB/s; a level of 600000 kHz would keep the
        // default of 600 * 4 = 2400.
        for (uint32_t j = 0; j < std::size(kBuiltInKhz); ++j)
            if (kBuiltInKhz[j] == khz[i]) mbps = kBusMbps[j];
        plan.levels.push_back({mips, khz[i], mbps});
    }
    return plan;
}

uint32_t clock_mips() {
    npa_query_type q{};
    if (npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q) != NPA_QUERY_SUCCESS) return kClockUnknown;
    return q.data.state / 1000;
}

// The internal request reaches cpu_update as RESERVED2, which changes no vote but runs the
// algorithm again. Does nothing until cpu_created has made the client.
void reevaluate() {
    if (g_core.mips_client != nullptr) npa_issue_internal_request(g_core.mips_client);
}

void reset_all() {
    CoreCpu &k = g_core;
    // The timer lives inside the state wiped below, so it has to be taken out of the timer
    // services first; state 0 means there is nothing to undefine.
    if (k.startup_timer.state != 0) timer_undef(&k.startup_timer);
    classic_reset();
    monitor_reset();
    timers_reset();
    k = CoreCpu{};   // the lock went with the heap of the kernel that made it
    g_bus_client = nullptr;
    g_defaults_written = false;
    // The handles belong to the old NPA graph and must not carry over into the next definition of
    // the nodes.
    for (npa_node_dependency &d : g_cpu_deps) d.handle = nullptr;
    g_cpu_res[0].handle = nullptr;
    g_bus_res[0].handle = nullptr;
}

}  // namespace dcvs_fw

using namespace dcvs_fw;

// The lock and the event object come first because the callbacks registered below lead to code
// that uses them.
extern "C" void core_cpu(void) {
    CoreCpu &k = core();
    if (k.lock == nullptr) k.lock = core_mutex_create(CORE_MUTEX_KIND_OS, 0);
    if (!k.events_made) {
        core_event_notification_create(&k.events, 2);
        k.events_made = true;
    }
    npa_define_node(&g_bus_node, nullptr, nullptr, nullptr);
    npa_resource_available_cb("/clk/cpu", clock_ready, nullptr);
}

extern "C" void dcvs(void) { npa_define_marker(kStartupMarker); }

// The family's place in the list counted from 1, so 54 gives 3; 0 stands for an unlisted family or
// a failed read.
extern "C" uint32_t dcvs_get_chip_family_index(void) {
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS || h == nullptr) return 0;
    uint32_t family = 0;
    const dal_result r = chipinfo_get_chip_family(h, &family);
    dal_device_detach(h);
    if (r != DAL_SUCCESS) return 0;
    constexpr uint32_t kFamilies[] = {35, 45, 54, 65, 66, 99};
    for (uint32_t i = 0; i < std::size(kFamilies); ++i)
        if (kFamilies[i] == family) return i + 1;
    return 0;
}
