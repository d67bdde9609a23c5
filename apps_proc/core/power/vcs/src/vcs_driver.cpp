// The voltage-rail driver (device "VCS"): the rails of "VCSBSPConfig" as
// power resources. A rail's request is its votes' maximum, raised to the
// floor and to the next corner its list has; the required and suppressible
// aggregates go on to the rail's dependency (the power processor's rail, as
// levels), before the rail is programmed when the corner rises and after it
// when it falls.
#include "vcs.h"

#include <cstring>
#include <new>

#include "chipinfo.h"
#include "devcfg.h"
#include "err.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_rpm.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "vcs_internal.h"

namespace vcs_drv {

// Turns the board table into resource-framework nodes once, then does its work inside the
// framework's callbacks: rail_driver sends requests on a rail's main resource to rail_request and
// those on its floor to floor_request. All state sits in g and its arrays; the nodes, resource
// definitions and callbacks hold pointers into them, so the arrays must stay in place once
// define_rail has run. init reads the chip before it picks configurations, and links CPUs to rails
// before it defines nodes, because the creation callback walks both. Later, vcs_cpr re-evaluates
// the rails from zero and vcs_thermal drops the start-up floor votes.
Driver g;

namespace {

constexpr uint32_t kLogSize = 4096;
constexpr const char *kLogName = "VCS Log";
constexpr const char *kHeader = "Content-Type: text/tagged-log-1.0;";
constexpr uint32_t kMaxEntries = 9;
constexpr uint32_t kPlatformStub = 15;   // the platform that stubs the rails out
constexpr uint32_t kEventPreChange = 16, kEventPostChange = 32;

struct Corner {
    const char *name;
    const char *log_name;   // the log's table has no name for corner 3
    uint32_t level;
};
constexpr Corner kCorners[VCS_CORNER_COUNT] = {
    {"OFF", "OFF", 0},
    {"RETENTION", "RETENTION", 16},
    {"RETENTION_PLUS", "RETENTION_PLUS", 32},
    {"LOW_MIN", nullptr, 48},
    {"LOW_MINUS", "LOW_MINUS", 64},
    {"LOW", "LOW", 128},
    {"LOW_PLUS", "LOW_PLUS", 192},
    {"NOMINAL", "NOMINAL", 256},
    {"NOMINAL_PLUS", "NOMINAL_PLUS", 320},
    {"TURBO", "TURBO", 384},
};

// Kept outside Driver so that forget leaves it set for the next init. While it is not null, init
// doesn't read the device configuration at all, the stub setting included.
const VCSBSPConfig *g_test_bsp;

// A broken board table or a corner outside 0..9: the text in the log, the
// rail's name to the fatal-error service.
[[noreturn]] void fatal(const char *text, const char *rail) {
    if (ulog_handle l = log()) ulog_realtime_printf(l, 1, "%s", text);
    ERR_FATAL(err_ptr_word(rail), 0, 0);
}

const char *log_name(uint32_t corner) {
    const char *n = corner < VCS_CORNER_COUNT ? kCorners[corner].log_name : nullptr;
    return n != nullptr ? n : "";
}

bool applies(const ClockChipApplicability &a) {
    return clock_chip_applies(&a, g.chip_family, g.chip_id, g.chip_version) != 0;
}

// The lowest listed corner at or above c (c > 0: not below the floor);
// fatal past the maximum.
uint32_t listed_corner(const Rail &r, uint32_t c) {
    // Zero skips both the floor and the list, so a rail without votes goes to 0 even when its list
    // has no entry for 0.
    if (c == 0) return 0;
    if (c < r.floor) c = r.floor;
    if (c >= VCS_CORNER_COUNT) fatal("Rail corner above the highest.", r.def->name);
    // With corners 2, 5, 7 and 9 listed, c = 3 passes the unlisted 3 and 4 and stops at 5. The
    // maximum is checked before the next index read, which keeps c inside the array.
    while (r.index[c] < 0) {
        if (++c > r.max) fatal("No rail corner up to the maximum.", r.def->name);
    }
    return c;
}

// ---- the dependency ----

// A vote on the dependency: limited to the maximum corner, raised to the
// floor and the list, as a level when the power processor takes it.
void vote_dependency(Rail &r, int k, uint32_t vote, bool force) {
    // k selects the aggregate as well as the client: 0 is required, 1 is suppressible, in the
    // order define_rail fills deps. Floor and list apply to each on its own, so a required vote of
    // 3 may become 5 while a suppressible 0 stays 0.
    npa_client_handle c = r.node.dependencies[k].handle;
    if (c == nullptr) return;
    uint32_t corner = listed_corner(r, vote < r.max ? vote : r.max);
    // dep_corner starts at 0, so a first vote of 0 is not sent unless forced. An impulse forces
    // the request out again even when the corner is the one already told.
    if (corner == r.dep_corner[k] && !force) return;
    // Corner 7 goes out as level 256 to a dependency with an rpm_type, and as plain 7 to any
    // other.
    const uint32_t value = r.def->dependency.rpm_type != nullptr ? kCorners[corner].level : corner;
    // Only a falling vote goes without waiting: nothing that follows relies on the lower corner
    // being reached, whereas a rise must be in place before the rail is programmed.
    if (corner < r.dep_corner[k]) npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
    r.dep_corner[k] = corner;
    npa_issue_scalar_request(c, value);
}

void pass_votes(Rail &r, npa_resource *res, bool impulse) {
    vote_dependency(r, 0, res->internal_state.aggregate[0], impulse);
    vote_dependency(r, 1, res->internal_state.aggregate[1], impulse);
}

// This board's rails are set by the power processor through the
// dependency: programming one only takes its voltage.
void program(Rail &r, uint32_t corner) {
    // A corner without an entry, such as 0 on most lists, gives 0 here; rail_request then leaves
    // the voltage out of its log line.
    r.uv = r.index[corner] >= 0 ? r.cfg->corners[r.index[corner]].uv : 0;
}

npa_resource_state rail_request(Rail &r, npa_resource *res, npa_client *c, npa_resource_state req) {
    // A request from this client type only records the resource, which vcs_cpr needs later, and
    // answers with the start corner. No vote reaches the dependency.
    if (c->type == NPA_CLIENT_RESERVED1) {
        r.handle = res;
        return r.corner;
    }
    // kHoldKeep is masked out, so that flag alone does not hold the rail; kHoldMax, set for rails
    // without scaling, does.
    const bool held = (r.hold_flags & ~kHoldKeep) != 0;
    uint32_t t = held ? r.max : req;
    // A held rail passes through the list too, so its maximum corner must itself be listed or this
    // is fatal.
    t = listed_corner(r, t);
    const uint32_t old = r.corner;
    const bool impulse = c->type == NPA_CLIENT_IMPULSE;
    // Both events get the same pair, old corner then new. r.corner changes between them, so a
    // corner query made during the first still gives the old value and one made during the second
    // gives the new.
    uint32_t change[2] = {old, t};
    if (t > old) {
        npa_dispatch_custom_events(res, kEventPreChange, change);
        pass_votes(r, res, impulse);
        program(r, t);
        r.corner = uint8_t(t);
        npa_dispatch_custom_events(res, kEventPostChange, change);
    } else if (t < old) {
        npa_dispatch_custom_events(res, kEventPreChange, change);
        program(r, t);
        r.corner = uint8_t(t);
        pass_votes(r, res, impulse);
        npa_dispatch_custom_events(res, kEventPostChange, change);
    } else {
        // The corner can stay while an aggregate moves: with a required vote of 5 in place, a new
        // suppressible 5 leaves the rail alone but must still reach the dependency. An impulse
        // also takes the voltage again.
        if (impulse) program(r, t);
        pass_votes(r, res, impulse);
    }
    if (t != old) {
        if (ulog_handle l = log()) {
            if (r.uv != 0)
                ulog_realtime_printf(l, 4, "Rail[%s] Corner[%s -> %s] Voltage[%lu]", r.def->name, log_name(old),
                                     log_name(t), r.uv);
            else
                ulog_realtime_printf(l, 3, "Rail[%s] Corner[%s -> %s]", r.def->name, log_name(old), log_name(t));
        }
    }
    return t;
}

npa_resource_state floor_request(Rail &r, npa_client *c, npa_resource_state req) {
    if (c->type == NPA_CLIENT_RESERVED1) return r.cfg_floor;
    // Keeps r.floor within the maximum, from which listed_corner starts its search for low votes.
    if (req > r.max) fatal("Active floor above the rail's maximum corner.", r.def->name);
    // The configured floor is the lower limit, so when the last floor vote goes and req is 0, the
    // rail returns to cfg_floor.
    r.floor = uint8_t(req > r.cfg_floor ? req : r.cfg_floor);
    // The impulse runs rail_request again on the votes already there: with a vote of 2 and a new
    // floor of 7, the rail moves from 2 to 7 without a new vote. Before rail_created has made the
    // client, the floor is only stored.
    if (r.impulse != nullptr) npa_issue_impulse_request(r.impulse);
    return r.floor;
}

npa_resource_state rail_driver(npa_resource *res, npa_client *c, npa_resource_state req) {
    Rail &r = *static_cast<Rail *>(res->node->data);
    // Both resources of a node share this driver, so the address of the definition tells them
    // apart: res[0] is the rail, res[1] its floor.
    return res->definition == &r.res[0] ? rail_request(r, res, c, req) : floor_request(r, c, req);
}

npa_query_status rail_query(npa_resource *res, unsigned int id, npa_query_type *out) {
    const Rail &r = *static_cast<const Rail *>(res->node->data);
    const uint32_t n = r.cfg->corner_count;
    auto value = [out](uint32_t v) {
        out->type = NPA_QUERY_TYPE_VALUE;
        out->data.value = v;
        return NPA_QUERY_SUCCESS;
    };
    if (id == VCS_QUERY_CORNER_COUNT) return value(n);
    if (id == VCS_QUERY_VOLTAGE) return value(r.uv);
    if (id == VCS_QUERY_CORNER) return value(r.corner);
    // An entry's id is the base plus its index. With four entries, base + 3 is the last one
    // answered and base + 4 falls through to unsupported.
    if (id >= VCS_QUERY_ENTRY_CORNER && id < VCS_QUERY_ENTRY_CORNER + n)
        return value(r.cfg->corners[id - VCS_QUERY_ENTRY_CORNER].corner);
    if (id >= VCS_QUERY_ENTRY_VOLTAGE && id < VCS_QUERY_ENTRY_VOLTAGE + n)
        return value(r.cfg->corners[id - VCS_QUERY_ENTRY_VOLTAGE].uv);
    if (id >= VCS_QUERY_ENTRY_VALUE2 && id < VCS_QUERY_ENTRY_VALUE2 + n)
        return value(r.cfg->corners[id - VCS_QUERY_ENTRY_VALUE2].value2);
    return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

// ---- the rail's nodes ----

void rail_created(void *ctx, unsigned int, void *, unsigned int) {
    Rail &r = *static_cast<Rail *>(ctx);
    for (uint32_t i = 0; i < g.n_cpus; ++i) {
        Cpu &cpu = g.cpus[i];
        if (cpu.rail == &r) cpu.client = npa_create_sync_client(r.def->name, cpu.def->name, NPA_CLIENT_SUPPRESSIBLE);
    }
    // Must come before the thermal vote below: that vote lands in floor_request, which
    // re-evaluates the rail only when this client exists.
    r.impulse = npa_create_sync_client(r.def->name, r.def->name, NPA_CLIENT_IMPULSE);
    // The thermal corner is a vote on the rail's own floor, so it needs the floor resource; it
    // lasts until vcs_thermal completes it.
    if (r.thermal != 0 && r.has_floor) {
        r.thermal_client = npa_create_sync_client(r.def->own.name, "VCS Thermal Init", NPA_CLIENT_REQUIRED);
        if (r.thermal_client != nullptr) npa_issue_scalar_request(r.thermal_client, r.thermal);
    }
}

void define_rail(Rail &r) {
    const VCSRailDef &d = *r.def;
    // rail_request has to run even when the maximum is unchanged, since one of the two aggregates
    // may have moved and an impulse repeats the current state.
    r.res[0] = npa_resource_definition{d.name, "VReg Corner", VCS_CORNER_COUNT - 1, &npa_max_plugin,
                                       NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_IMPULSE_UNCONDITIONAL,
                                       &r, rail_query, nullptr, nullptr};
    uint32_t resources = 1;
    r.has_floor = d.own.name != nullptr && d.own.rpm_type == nullptr;
    if (r.has_floor) {
        r.res[1] = npa_resource_definition{d.own.name, "VReg Corner", VCS_CORNER_COUNT - 1, &npa_max_plugin, 0,
                                           &r, nullptr, nullptr, nullptr};
        resources = 2;
    }
    // The dependency over the power processor, when it is one.
    if (d.dependency.rpm_type != nullptr) {
        std::memcpy(r.remote_name.type, d.dependency.rpm_type, 4);
        r.remote_name.id = d.dependency.rpm_id;
        r.remote = npa_remote_resource_definition{d.dependency.name, NPA_RPM_REMOTE_NAME(r.remote_name),
                                                  "/protocol/rpm/rpm", &npa_max_plugin, npa_remote_driver,
                                                  d.dependency.units, 0xFFFFFFFFu, 0, nullptr, nullptr};
        // The remote resource is defined before the node that names it as a dependency.
        npa_remote_define_resource_cb(&r.remote, 0, nullptr, nullptr);
    }
    // Two clients on one resource keep required and suppressible votes apart. Their order must
    // match the aggregate indexes that pass_votes uses.
    r.deps[0] = npa_node_dependency{d.dependency.name, NPA_CLIENT_REQUIRED, nullptr};
    r.deps[1] = npa_node_dependency{d.dependency.name, NPA_CLIENT_SUPPRESSIBLE, nullptr};
    r.node = npa_node_definition{d.node, rail_driver, 0, &r, 2, r.deps, resources, r.res};
    const npa_resource_state initial[2] = {r.corner, r.cfg_floor};
    npa_define_node(&r.node, initial, rail_created, &r);
}

// ---- initialisation ----

template <typename T>
const T *bsp_struct(dal_prop_handle *h, const char *name) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(h, name, 0, &v) != DAL_SUCCESS || v.kind != DAL_PROP_TYPE_STRUCT_PTR)
        return nullptr;
    return static_cast<const T *>(v.val.structure);
}

void read_chip() {
    dal_device_handle h = nullptr;
    // On failure the identifiers keep their zeros, and the configurations are matched against
    // those.
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS || h == nullptr) return;
    chipinfo_get_chip_family(h, &g.chip_family);
    chipinfo_get_chip_id(h, &g.chip_id);
    chipinfo_get_chip_version(h, &g.chip_version);
}

// The first operation of the platform-information device: the platform.
struct PlatformOps {
    // Must stay the first member, because the operation is found by its position right after the
    // base interface.
    dal_interface base;
    dal_result (*get_platform)(dal_device_handle h, uint32_t *type);
};

bool stub_platform() {
    dal_device_handle h = nullptr;
    uint32_t type = 0;
    // Any failure counts as "not a stub", so init goes on to build real rails.
    if (dal_device_attach(DAL_DEVICE_ID_PLATFORM_INFO, &h) != DAL_SUCCESS || h == nullptr) return false;
    const auto *i = dal_local_iface<PlatformOps>(h);
    return i != nullptr && i->get_platform(h, &type) == DAL_SUCCESS && type == kPlatformStub;
}

void build_rail(Rail &r, const VCSRailDef &d) {
    r.def = &d;
    // The first matching configuration wins, so the table's order matters when several apply to
    // one chip.
    for (uint32_t i = 0; i < d.config_count && r.cfg == nullptr; ++i)
        if (applies(d.configs[i].chip)) r.cfg = &d.configs[i];
    if (r.cfg == nullptr) fatal("No rail configuration for this chip.", d.name);
    const VCSRailConfig &c = *r.cfg;
    if (c.thermal_corner >= VCS_CORNER_COUNT) fatal("Rail thermal corner above the highest.", d.name);
    if (c.corner_count > kMaxEntries) fatal("Rail corner list too long.", d.name);
    if (c.max_corner >= VCS_CORNER_COUNT || c.init_corner >= VCS_CORNER_COUNT || c.min_corner > c.max_corner)
        fatal("Rail corners out of range.", d.name);
    // Filling every byte with 0xFF gives -1 only because the elements are one byte wide.
    std::memset(r.index, -1, sizeof r.index);
    for (uint32_t i = 0; i < c.corner_count; ++i) {
        if (c.corners[i].corner >= VCS_CORNER_COUNT) fatal("Rail corner list holds a corner above the highest.", d.name);
        // If a corner is listed twice, the later entry replaces the earlier one.
        r.index[c.corners[i].corner] = int8_t(i);
    }
    r.corner = c.init_corner;
    r.floor = r.cfg_floor = c.min_corner;
    r.max = c.max_corner;
    r.thermal = c.thermal_corner;
    // vcs_cpr clears kStartCpr only: a rail with CPR goes from 0x10 to 0 and is re-evaluated, one
    // without goes from 0x14 to 0x4 and is skipped.
    r.start_flags = kStartCpr | (d.cpr == 0 ? kStartNoCpr : 0);
    r.hold_flags = d.scaling == 0 ? kHoldMax : 0;
    program(r, r.corner);
}

void stub_out() {
    if (ulog_handle l = log())
        ulog_realtime_printf(l, 0, "DALLOG Device VCS: VCS_GLOBAL_FLAG_STUB_API set - stubbing out on emulator.");
    // The aliases keep the rail names resolvable for clients although no rail node is defined.
    for (const char *name : {"/vdd/cx", "/vdd/cx/active_floor", "/vdd/mx", "/vdd/mx/active_floor", "/vdd/cpu"})
        npa_alias_resource("/dev/null", name, nullptr, nullptr);
}

}  // namespace

ulog_handle log() { return ulog_core_find(kLogName); }

Rail *rail_by_id(uint32_t id) {
    for (uint32_t i = 0; i < g.n_rails; ++i)
        if (g.rails[i].def->id == id) return &g.rails[i];
    return nullptr;
}

dal_result init() {
    if (g.ready) return DAL_SUCCESS;
    ulog_handle l = log();
    if (l == nullptr && ulog_core_log_create(&l, kLogName, kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS &&
        l != nullptr)
        ulog_core_set_header(l, kHeader);
    const VCSBSPConfig *bsp = g_test_bsp;
    uint32_t stub = 0;
    if (bsp == nullptr) {
        dal_prop_handle h{};
        if (dal_sys_get_property_handle_str(VCS_DEVICE_NAME, &h) == DAL_SUCCESS) {
            bsp = bsp_struct<VCSBSPConfig>(&h, "VCSBSPConfig");
            dal_prop_value v{};
            if (dal_sys_get_property_value(&h, "VCSStubConfig", 0, &v) == DAL_SUCCESS && v.kind == DAL_PROP_TYPE_NUMBER)
                stub = v.val.number;
        }
    }
    // Set before any rail is built, so a nested or later call returns at once instead of building
    // the arrays again.
    g.ready = true;
    if (stub == 1 && stub_platform()) {
        g.stub = true;
        stub_out();
        return DAL_SUCCESS;
    }
    // Checked only after the stub path, which needs no board table.
    if (bsp == nullptr) fatal("VCSBSPConfig is missing.", VCS_DEVICE_NAME);
    if (bsp->rail_count == 0) fatal("VCSBSPConfig holds no rails.", VCS_DEVICE_NAME);
    read_chip();
    // The parentheses zero each rail: build_rail's search relies on a null cfg, and the later
    // checks on null handles and clients.
    g.rails = new Rail[bsp->rail_count]();
    g.n_rails = bsp->rail_count;
    for (uint32_t i = 0; i < g.n_rails; ++i) build_rail(g.rails[i], bsp->rails[i]);
    g.cpus = new Cpu[bsp->cpu_count]();
    g.n_cpus = bsp->cpu_count;
    dal_result rc = DAL_SUCCESS;
    for (uint32_t i = 0; i < g.n_cpus; ++i) {
        g.cpus[i].def = &bsp->cpus[i];
        g.cpus[i].rail = rail_by_id(bsp->cpus[i].rail);
        // An unknown rail does not stop start-up: the CPU stays without a client, the rails are
        // still defined, and the caller gets the error.
        if (g.cpus[i].rail == nullptr) rc = VCS_ERROR_FAILED;
    }
    for (uint32_t i = 0; i < g.n_rails; ++i) define_rail(g.rails[i]);
    return rc;
}

void forget() {
    // Nodes in the resource graph point into these arrays, so the graph has to be forgotten as
    // well before it is used again.
    delete[] g.rails;
    delete[] g.cpus;
    g = Driver{};
}

void use_test_bsp(const VCSBSPConfig *bsp) { g_test_bsp = bsp; }

}  // namespace vcs_drv

using namespace vcs_drv;

extern "C" {

const char *vcs_corner_name(uint32_t corner) { return corner < VCS_CORNER_COUNT ? kCorners[corner].name : nullptr; }
// Out of range gives 0, the same as OFF, while vcs_corner_name gives null and so tells the two
// apart.
uint32_t vcs_corner_level(uint32_t corner) { return corner < VCS_CORNER_COUNT ? kCorners[corner].level : 0; }

void vcs_cpr(void) {
    for (uint32_t i = 0; i < g.n_rails; ++i) {
        Rail &r = g.rails[i];
        r.start_flags &= ~kStartCpr;
        if (r.start_flags != 0 || r.handle == nullptr || r.impulse == nullptr) continue;
        // Both the framework's state and r.corner go to 0 so that the votes are applied as a rise.
        // A rail that started at 7 with a vote of 5 goes 0 to 5, dependency first, rather than
        // falling from 7.
        npa_assign_resource_state(r.handle, 0);
        r.corner = 0;
        npa_issue_impulse_request(r.impulse);
    }
}

void vcs_thermal(void) {
    // Dropping the vote runs floor_request, which lowers the floor to the other floor votes or
    // cfg_floor and re-evaluates the rail.
    for (uint32_t i = 0; i < g.n_rails; ++i)
        if (g.rails[i].thermal_client != nullptr) npa_complete_request(g.rails[i].thermal_client);
}

}  // extern "C"
