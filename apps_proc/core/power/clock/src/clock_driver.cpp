// The clock driver (device 0x2000145): the clock tree of the board tables
// over the clock controller. Every element counts references: a source runs
// while a domain on it runs, a domain while a clock in it is enabled. Each
// running domain and source votes the digital rail's corner its
// configuration needs; the highest vote of each kind (normal and
// suspendable) goes to "/vdd/cx".
#include "clock_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "busywait.h"
#include "chipinfo.h"
#include "clock_hal.h"
#include "clock_testing.h"
#include "devcfg.h"
#include "err.h"
#include "npa.h"
#include "npa_resource.h"
#include "ulog_core.h"
#include "ulog_front.h"
#include "zvrt_guard.h"

namespace clock_drv {

// Keeps the clock tree in g: init builds it from the board tables and takes over the rates the
// hardware already runs at, and forget clears it so that init can run again. Enables pass from a
// domain to its source and on to the parent source, while a switch starts the new source before
// the mux leaves the old one. Corner changes of sources and domains meet in vote, which counts
// them per corner, and issue sends the highest to the rail. Counts, votes and configuration
// pointers depend on each other, so they must change together under g.mu.
Driver g;

namespace {

// A clock or domain update comes within 150 us.
constexpr uint32_t kPolls = 150;
// Used when the board gives no log defaults or a size of 0.
constexpr uint32_t kLogSize = 4096;
// Highest index used in a row of g.votes. Corner 0 means no vote and is not counted.
constexpr uint32_t kMaxCorner = 9;
constexpr const char *kHeader = "Content-Type: text/tagged-log-1.0;";
constexpr const char *kLogName = "Clock Log";

// Lives outside g, so the clearing in forget leaves it set for the next init.
const ClockBSP *g_test_bsp;

// A match value is a unit base plus a kind of match. The tests run from the largest base down, so
// this and kind_of rely on MHz lying above kHz.
uint64_t scale_of(uint32_t match) {
    return match >= CLOCK_FREQUENCY_MHZ ? 1000000u : match >= CLOCK_FREQUENCY_KHZ ? 1000u : 1u;
}

uint32_t kind_of(uint32_t match) {
    return match >= CLOCK_FREQUENCY_MHZ ? match - CLOCK_FREQUENCY_MHZ
           : match >= CLOCK_FREQUENCY_KHZ ? match - CLOCK_FREQUENCY_KHZ
                                          : match;
}

// n is how many values the log takes; with 1, v is passed along but not printed.
void log_line(uint32_t n, const char *fmt, const char *name, uint32_t v = 0) {
    if (ulog_handle l = clock_log()) ulog_realtime_printf(l, n, fmt, name, v);
}

// A broken board table: its text in the log, then the fatal-error service.
[[noreturn]] void fatal(const char *text, uint32_t v = 0) {
    if (ulog_handle l = clock_log()) ulog_realtime_printf(l, 0, text);
    ERR_FATAL(v, 0, 0);
}

// ---- voltage votes ----

// A client is ours while its resource still lists it. A graph rebuilt
// since (a test's new chip) lost it, even where the new graph's resource
// and the freed client's memory have the old addresses again.
bool client_live(const npa_resource *r, npa_client_handle c) {
    if (r == nullptr || c == nullptr) return false;
    for (const npa_client *x = r->clients; x != nullptr; x = x->next)
        if (x == c) return true;
    return false;
}

// Drops both clients together as soon as one is stale, so the two tables are not split between an
// old and a new graph. It creates nothing; until cx_ready runs again, issue finds a null client
// and only records its result.
npa_client_handle cx_client(bool suspendable) {
    if (g.cx[0] != nullptr) {
        const npa_resource *r = npa_find_resource("/vdd/cx");
        if (r != g.cx_resource || !client_live(r, g.cx[0]) || !client_live(r, g.cx[1])) g.cx[0] = g.cx[1] = nullptr;
    }
    return g.cx[suspendable ? 1 : 0];
}

uint8_t table_result(const uint32_t *counts) {
    for (uint32_t c = kMaxCorner; c > 0; --c)
        if (counts[c] != 0) return uint8_t(c);
    return 0;
}

// g.result is the corner wanted and g.issued the one last sent. They part while no client exists
// or sending is deferred, and as an unchanged result returns early, a later catch-up has to use
// force.
void issue(uint32_t table, bool force) {
    const uint8_t r = table_result(g.votes[table]);
    if (r == g.result[table] && !force) return;
    const uint8_t old = g.issued[table];
    g.result[table] = r;
    npa_client_handle c = cx_client(table == 1);
    if (c == nullptr || g.deferred) return;
    // Only a drop is sent fire-and-forget. A raise goes out as a normal request, because what
    // follows it may need the higher corner.
    if (r < old) npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_scalar_request(c, r);
    g.issued[table] = r;
}

void cx_ready(void *, unsigned int, void *, unsigned int) {
    zvrt::MutexGuard lock(&g.mu);
    // Ignores a call that comes before init has finished or after forget, and a repeated one while
    // clients exist.
    if (!g.ready || g.cx[0] != nullptr) return;
    g.cx_resource = npa_find_resource("/vdd/cx");
    g.cx[0] = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_REQUIRED);
    g.cx[1] = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_SUPPRESSIBLE);
    // Votes made before the resource appeared are already in g.result, so an unforced call would
    // see no change and send nothing. A result of 0 needs no request.
    issue(0, g.result[0] != 0);
    issue(1, g.result[1] != 0);
}

}  // namespace

ulog_handle clock_log() { return ulog_core_find(kLogName); }

// For sending after a deferral: force is needed because g.result already holds the corners worked
// out meanwhile.
void reissue_votes() {
    issue(0, true);
    issue(1, true);
}

// Moves one element's vote and stores it in v, which must be the same record each time or the
// counts drift. Going from corner 3 normal to 5 suspendable lowers votes[0][3] and raises
// votes[1][5].
void vote(Vote &v, Vote now) {
    if (v.corner == now.corner && v.suspendable == now.suspendable) return;
    // The corners index g.votes, so they are checked before a count is touched.
    if (v.corner > kMaxCorner || now.corner > kMaxCorner) ERR_FATAL(v.corner, now.corner, 0);
    if (v.corner != 0) --g.votes[v.suspendable ? 1 : 0][v.corner];
    if (now.corner != 0) ++g.votes[now.suspendable ? 1 : 0][now.corner];
    v = now;
    // Both tables are looked at, since a change of kind takes the vote out of one and puts it in
    // the other.
    issue(0, false);
    issue(1, false);
}

// ---- chip applicability and frequency search ----

bool applies(const ClockChipApplicability &a) {
    return clock_chip_applies(&a, g.chip_family, g.chip_id, g.chip_version) != 0;
}

const ClockFreqConfig *find_config(const ClockFreqConfig *rows, uint32_t freq, uint32_t match) {
    // The product is 64-bit because a rate in MHz can pass 32 bits in Hz: 5000 MHz is 5000000000.
    // The lambda tells search which rows run from an external source.
    return search(rows, uint64_t(freq) * scale_of(match), kind_of(match), [](const ClockFreqConfig &r) {
        return r.mux.source >= CLOCK_SOURCE_EXTERNAL_FIRST && r.mux.source <= CLOCK_SOURCE_EXTERNAL_LAST;
    });
}

// ---- sources ----

Source *source_by_id(uint32_t id) {
    // 0xFF marks an id without a source. Id 0 ends the board table and is never mapped, so a
    // parent of 0 gives null here.
    if (id >= CLOCK_SOURCE_IDS || g.source_map[id] == 0xFF) return nullptr;
    return &g.sources[g.source_map[id]];
}

// A source without a table has a fixed rate; one with a table but no known configuration counts as
// 0 Hz.
uint32_t source_hz(const Source &s) {
    if (s.def->configs == nullptr) return s.def->fixed_hz;
    return s.cur != nullptr ? s.cur->freq : 0;
}

namespace {

bool is_pll(const Source &s) { return s.def->hw == CLOCK_SOURCE_HW_PLL || s.def->hw == CLOCK_SOURCE_HW_PLL_VOTE; }
bool controlled(const Source &s) { return (s.flags & CLOCK_SOURCE_NOT_CONTROLLED) == 0; }

void source_vote_update(Source &s) {
    const bool running = s.count + s.susp != 0;
    const uint8_t corner = running && s.cur != nullptr ? s.cur->corner : 0;
    // The vote is suspendable only while no normal user is left, so one normal reference is enough
    // to make it a normal vote.
    vote(s.vote, Vote{corner, running && s.count == 0});
}

void source_client(Source &s, uint32_t on) {
    if (s.def->resource == nullptr) return;
    npa_resource *r = npa_find_resource(s.def->resource);
    // A client from an earlier NPA graph is dropped before use; the request below would otherwise
    // go to a handle the graph no longer lists.
    if (s.client != nullptr && (r != s.client_resource || !client_live(r, s.client))) s.client = nullptr;
    if (s.client == nullptr && npa_resource_exists(s.def->resource) == 0) {
        s.client = npa_create_sync_client(s.def->resource, "/clock", NPA_CLIENT_REQUIRED);
        s.client_resource = r;
    }
    if (s.client != nullptr) npa_issue_scalar_request(s.client, on);
}

void source_on(Source &s, bool suspendable) {
    // The resource is asked for 1 only on behalf of a normal user; suspendable ones leave the
    // request at 0.
    source_client(s, suspendable ? 0 : 1);
    if (controlled(s) && is_pll(s)) {
        // The PLL is programmed here only if neither init_sources nor source_set_config has
        // settled its setting. The first enable then falls back to the chip's default row.
        if ((s.flags & CLOCK_SOURCE_CONFIGURED) == 0) {
            if (s.cur == nullptr) s.cur = s.dflt;
            if (s.cur != nullptr) clock_hal::pll_configure(s.def->pll, s.cur->l, s.cur->alpha);
            s.flags |= CLOCK_SOURCE_CONFIGURED;
        }
        const bool ok = s.def->hw == CLOCK_SOURCE_HW_PLL_VOTE ? clock_hal::pll_vote(s.def->pll)
                                                                : clock_hal::pll_enable(s.def->pll);
        // A PLL that does not come up is only logged. The caller still counts the reference, so a
        // later disable stays balanced.
        if (!ok) log_line(1, "WARNING:Unable to turn ON source: %s.", s.def->name);
    }
    if ((s.flags & CLOCK_FLAG_LOG_STATE) != 0 || (g.global_flags & CLOCK_GLOBAL_LOG_SOURCES) != 0)
        log_line(1, "%s (Enabled: 1)", s.def->name);
}

void source_off(Source &s) {
    // Leaves PLL and resource request as they are while the caller's counts still fall, so a later
    // first enable passes through source_on again.
    if ((s.flags & CLOCK_SOURCE_NEVER_DISABLE) != 0 || (g.global_flags & CLOCK_GLOBAL_NEVER_DISABLE_SOURCES) != 0)
        return;
    source_client(s, 0);
    if (controlled(s) && is_pll(s)) {
        if (s.def->hw == CLOCK_SOURCE_HW_PLL_VOTE)
            clock_hal::pll_unvote(s.def->pll);
        else
            clock_hal::pll_disable(s.def->pll);
    }
    if ((s.flags & CLOCK_FLAG_LOG_STATE) != 0 || (g.global_flags & CLOCK_GLOBAL_LOG_SOURCES) != 0)
        log_line(1, "%s (Enabled: 0)", s.def->name);
}

}  // namespace

void source_enable(Source &s, bool suspendable) {
    if (s.count + s.susp == 0) {
        // The parent is started first because this source is fed from it.
        if (s.parent != nullptr) source_enable(*s.parent, suspendable);
        source_on(s, suspendable);
    } else if (!suspendable && s.count == 0) {
        // The source already runs for suspendable users, so the first normal one only raises the
        // resource request from 0 to 1.
        source_client(s, 1);
    }
    ++(suspendable ? s.susp : s.count);
    source_vote_update(s);
}

void source_disable(Source &s, bool suspendable) {
    uint32_t &n = suspendable ? s.susp : s.count;
    // A disable without a matching enable is ignored, which keeps the unsigned count from
    // wrapping.
    if (n == 0) return;
    --n;
    if (s.count + s.susp == 0) {
        source_off(s);
        if (s.parent != nullptr) source_disable(*s.parent, suspendable);
    } else if (!suspendable && s.count == 0) {
        source_client(s, 0);
    }
    // Comes after the source is off, so the rail is not lowered under a source still running.
    source_vote_update(s);
}

dal_result source_set_config(Source &s, const ClockSourceFreqConfig *cfg) {
    if (cfg == nullptr) return CLOCK_ERROR_UNSUPPORTED;
    if (s.cur == cfg) return DAL_SUCCESS;
    if (!is_pll(s) || !controlled(s)) return CLOCK_ERROR_UNSUPPORTED;
    const bool running = s.count + s.susp != 0;
    // A running PLL may change only if it can slew and its present setting is known. Otherwise the
    // call fails before registers or votes change.
    if (running && ((s.flags & CLOCK_SOURCE_SLEWABLE) == 0 || (s.flags & CLOCK_SOURCE_CONFIGURED) == 0))
        return DAL_ERROR;
    const uint8_t old = s.cur != nullptr ? s.cur->corner : 0;
    // Going up, the corner is raised before the new rate is written; going down,
    // source_vote_update lowers it afterwards. From corner 3 to 5 the vote is 5 before the write,
    // from 5 to 3 it stays 5 until after it.
    if (running && cfg->corner > old) vote(s.vote, Vote{cfg->corner, s.count == 0});
    clock_hal::pll_configure(s.def->pll, cfg->l, cfg->alpha);
    s.cur = cfg;
    s.flags |= CLOCK_SOURCE_CONFIGURED;
    source_vote_update(s);
    return DAL_SUCCESS;
}

// ---- domains ----

namespace {

void domain_vote_update(Domain &d) {
    // The flag keeps a domain out of the rail vote altogether; domain_switch tests it too before
    // voting ahead.
    if ((d.flags & CLOCK_DOMAIN_NO_VOLTAGE) != 0) return;
    const bool running = d.count + d.susp != 0;
    const uint8_t corner = running && d.cur != nullptr ? d.cur->corner : 0;
    vote(d.vote, Vote{corner, running && d.count == 0});
}

// The flag belongs to the domain's current configuration: set means it came from the heap and is
// owned here, clear means it is a board table row that must not be deleted.
void free_config(const ClockFreqConfig *cfg, uint32_t &flags) {
    if ((flags & CLOCK_DOMAIN_ALLOCATED) == 0) return;
    delete cfg;
    flags &= ~CLOCK_DOMAIN_ALLOCATED;
}

}  // namespace

void domain_enable(Domain &d, bool suspendable) {
    // A domain holds at most one source reference for each kind, however many clocks use it. Three
    // normal enables and one suspendable give the source one of each.
    if ((suspendable ? d.susp : d.count) == 0 && d.src != nullptr) source_enable(*d.src, suspendable);
    ++(suspendable ? d.susp : d.count);
    domain_vote_update(d);
}

void domain_disable(Domain &d, bool suspendable) {
    uint32_t &n = suspendable ? d.susp : d.count;
    if (n == 0) return;
    if (n == 1) {
        // Before the last user leaves, a started mux update must finish while its source still
        // runs. The loop allows about 150 us, and an update still pending after that is fatal.
        if ((d.flags & CLOCK_DOMAIN_WAIT_UPDATE) != 0 && d.count + d.susp == 1) {
            uint32_t i = 0;
            while (clock_hal::domain_update_pending(d.def->hw) && i++ < kPolls) busywait_us(1);
            if (clock_hal::domain_update_pending(d.def->hw))
                fatal("Clock domain configuration update still pending.", d.def->hw);
        }
        // Gives back the one reference domain_enable took for this kind.
        if (d.src != nullptr) source_disable(*d.src, suspendable);
    }
    --n;
    domain_vote_update(d);
}

// Takes ownership of cfg when allocated is true: it is deleted on each failing return and
// otherwise kept until the next switch or forget. cfg must not be null.
dal_result domain_switch(Domain &d, const ClockFreqConfig *cfg, bool allocated) {
    Source *src = source_by_id(cfg->mux.source);
    if (src == nullptr) {
        if (allocated) delete cfg;
        return CLOCK_ERROR_UNSUPPORTED;
    }
    if (cfg->source_config != nullptr) {
        // Set before the source is enabled below, so that a stopped PLL starts at the new rate. On
        // failure the domain is left as it was.
        const dal_result r = source_set_config(*src, cfg->source_config);
        if (r != DAL_SUCCESS) {
            if (allocated) delete cfg;
            return r;
        }
    }
    Source *old_src = d.src;
    const bool moves = src != old_src;
    if (moves) {
        // The new source gets one reference per kind in use and runs before the mux turns to it.
        // An idle domain takes none; domain_enable does so later.
        if (d.count != 0) source_enable(*src, false);
        if (d.susp != 0) source_enable(*src, true);
    }
    const bool running = d.count + d.susp != 0;
    const bool votes = running && (d.flags & CLOCK_DOMAIN_NO_VOLTAGE) == 0;
    // A higher corner is voted before the faster setting is written; a lower one waits for
    // domain_vote_update after the write.
    if (votes && cfg->corner > d.vote.corner) vote(d.vote, Vote{cfg->corner, d.count == 0});
    clock_hal::domain_configure(d.def->hw, src->def->select, cfg->mux.div2, cfg->mux.m, cfg->mux.n, cfg->mux.d2);
    const ClockFreqConfig *prev = d.cur;
    d.cur = cfg;
    d.src = src;
    if (votes) domain_vote_update(d);
    if (moves && old_src != nullptr) {
        // Released only after the mux has been told to move, with the same kinds that were taken
        // on the new source.
        if (d.count != 0) source_disable(*old_src, false);
        if (d.susp != 0) source_disable(*old_src, true);
    }
    // The flag still describes prev at this point, so prev is freed, and the flag cleared, before
    // it is set for cfg.
    free_config(prev, d.flags);
    if (allocated) d.flags |= CLOCK_DOMAIN_ALLOCATED;
    return DAL_SUCCESS;
}

// The rate a domain runs at by its hardware setting; false when its source
// is unknown.
bool domain_hw_hz(const Domain &d, uint32_t *hz) {
    uint32_t sel = 0, div2 = 0, m = 0, n = 0;
    clock_hal::domain_read(d.def->hw, &sel, &div2, &m, &n);
    const Source *src = nullptr;
    for (uint32_t i = 0; i < g.n_sources; ++i)
        if (g.sources[i].def->select == sel) src = &g.sources[i];
    if (src == nullptr) return false;
    uint64_t f = source_hz(*src);
    // div2 is twice the divider, and values up to 2 leave the rate alone. A 600 MHz source with
    // div2 3 gives 400 MHz, and m 1 with n 2 then makes it 200 MHz.
    if (div2 > 2) f = f * 2 / div2;
    if (m > 1) f *= m;
    if (n > 1) f /= n;
    *hz = uint32_t(f);
    return true;
}

// ---- initialisation ----

namespace {

// Gives null for a property that is missing or not a structure pointer. The structure's own type
// is not checked, so T has to agree with the name asked for.
template <typename T>
const T *bsp_struct(dal_prop_handle *h, const char *name) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(h, name, 0, &v) != DAL_SUCCESS || v.kind != DAL_PROP_TYPE_STRUCT_PTR)
        return nullptr;
    return static_cast<const T *>(v.val.structure);
}

ClockBSP load_bsp() {
    // A test table replaces the device configuration as a whole; the two are not merged.
    if (g_test_bsp != nullptr) return *g_test_bsp;
    ClockBSP b{};
    dal_prop_handle h{};
    // Without the property handle all tables stay null, and build_sources then stops on the
    // missing sources.
    if (dal_sys_get_property_handle(DAL_DEVICE_ID_CLOCK, &h) != DAL_SUCCESS) return b;
    b.sources = bsp_struct<ClockSourceDef>(&h, "ClockSources");
    b.domains = bsp_struct<ClockDomainDef>(&h, "ClockDomains");
    b.clocks = bsp_struct<ClockBranchDef>(&h, "ClockBranches");
    b.power_domains = bsp_struct<ClockPowerDomainDef>(&h, "ClockPowerDomains");
    b.init_flags = bsp_struct<ClockInitFlag>(&h, "ClockInitFlags");
    b.log_defaults = bsp_struct<ClockLogDefaults>(&h, "ClockLogDefaults");
    b.uart = bsp_struct<ClockUARTConfig>(&h, "UARTClockConfig");
    b.bist = bsp_struct<ClockBISTConfig>(&h, "ClockBIST");
    b.image = bsp_struct<ClockImageBSPConfig>(&h, "ClockImageBSP");
    return b;
}

// Counts rows up to the first null name; a null table counts as 0.
template <typename T>
uint32_t count_named(const T *rows) {
    uint32_t n = 0;
    while (rows != nullptr && rows[n].name != nullptr) ++n;
    return n;
}

void read_chip() {
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS || h == nullptr) return;
    chipinfo_get_chip_family(h, &g.chip_family);
    chipinfo_get_chip_id(h, &g.chip_id);
    chipinfo_get_chip_version(h, &g.chip_version);
}

void build_sources(const ClockSourceDef *defs) {
    uint32_t n = 0;
    while (defs != nullptr && defs[n].id != 0) ++n;
    if (n == 0) fatal("ClockSources is missing or empty.");
    g.sources = new Source[n]();
    g.n_sources = n;
    std::memset(g.source_map, 0xFF, sizeof g.source_map);
    for (uint32_t i = 0; i < n; ++i) {
        if (defs[i].id >= CLOCK_SOURCE_IDS) fatal("ClockSources contains an invalid source id.", defs[i].id);
        g.sources[i].def = &defs[i];
        // The map holds the row index in one byte. If an id occurs twice, the later row is the one
        // found by id.
        g.source_map[defs[i].id] = uint8_t(i);
    }
    // A second pass, because a parent may stand further down the table than its child.
    for (uint32_t i = 0; i < n; ++i) g.sources[i].parent = source_by_id(defs[i].parent);
}

void init_sources() {
    for (uint32_t i = 0; i < g.n_sources; ++i) {
        Source &s = g.sources[i];
        const ClockSourceFreqConfig *cfgs = s.def->configs;
        if (!controlled(s) || cfgs == nullptr || !is_pll(s)) {
            // The registers of such a source are not read; it is taken to run at its first row.
            s.cur = cfgs != nullptr && cfgs[0].freq != 0 ? &cfgs[0] : nullptr;
            continue;
        }
        uint32_t l = 0, alpha = 0;
        clock_hal::pll_read(s.def->pll, &l, &alpha);
        // The setting found in the PLL is matched by both register values, and the row must also
        // apply to this chip.
        for (const ClockSourceFreqConfig *c = cfgs; c->freq != 0; ++c)
            if (c->l == l && c->alpha == alpha && applies(c->chip)) s.cur = c;
        if (s.cur == nullptr)
            log_line(1, "Unable to match source[%s] detected HW state with BSP frequency config.", s.def->name);
        else
            s.flags |= CLOCK_SOURCE_CONFIGURED;
        // The first row that fits the chip becomes the default, which source_on writes when no
        // running setting was recognised.
        for (const ClockSourceFreqConfig *c = cfgs; c->freq != 0 && s.dflt == nullptr; ++c)
            if (applies(c->chip)) s.dflt = c;
        if (s.dflt == nullptr) fatal("Clock source without a default configuration for this chip.", i);
    }
}

void init_domains(const ClockDomainDef *defs) {
    g.n_domains = count_named(defs);
    g.domains = new Domain[g.n_domains]();
    for (uint32_t i = 0; i < g.n_domains; ++i) {
        Domain &d = g.domains[i];
        d.def = &defs[i];
        uint32_t sel = 0, div2 = 0, m = 0, n = 0;
        clock_hal::domain_read(d.def->hw, &sel, &div2, &m, &n);
        for (uint32_t k = 0; k < g.n_sources; ++k)
            if (g.sources[k].def->select == sel) d.src = &g.sources[k];
        uint32_t hz = 0;
        if (d.def->configs != nullptr && domain_hw_hz(d, &hz)) {
            const ClockFreqConfig *c = find_config(d.def->configs, hz, CLOCK_FREQUENCY_EXACT);
            // The row is taken as current only if its rate and its source both agree with the
            // hardware. Otherwise cur stays null until the first switch. No reference is taken for
            // a domain found running.
            if (c != nullptr && source_by_id(c->mux.source) == d.src) d.cur = c;
        }
    }
}

void init_clocks(const ClockBranchDef *defs) {
    g.n_clocks = count_named(defs);
    g.clocks = new Clock[g.n_clocks]();
    for (uint32_t i = 0; i < g.n_clocks; ++i) {
        g.clocks[i].def = &defs[i];
        // Checked before the index is used to form the pointer into g.domains.
        if (defs[i].domain >= g.n_domains) fatal("Clock on an unknown domain.", i);
        g.clocks[i].dom = &g.domains[defs[i].domain];
    }
    for (uint32_t i = 0; i < g.n_domains; ++i) {
        bool any = false;
        for (uint32_t k = 0; k < g.n_clocks; ++k) any = any || g.clocks[k].dom == &g.domains[i];
        ulog_handle l = clock_log();
        if (!any && l != nullptr)
            ulog_realtime_printf(l, 1, "HAL_clk_GetNextClockInDomain returned 0 (ClockDomain Index: %lu).", i);
    }
}

void init_power_domains(const ClockPowerDomainDef *defs) {
    g.n_power = count_named(defs);
    g.power = new PowerDomain[g.n_power]();
    for (uint32_t i = 0; i < g.n_power; ++i) {
        g.power[i].def = &defs[i];
        // Starts from the state the hardware reports, not from an assumed off.
        g.power[i].on = clock_hal::power_on(defs[i].hw);
    }
}

template <typename T>
T *by_name(T *items, uint32_t n, const char *name) {
    for (uint32_t i = 0; i < n; ++i)
        if (std::strcmp(items[i].def->name, name) == 0) return &items[i];
    return nullptr;
}

// Called once per kind, as each array must exist before its names can be looked up. Flags are
// ORed, so several rows for one name add up, and a name not found is skipped.
void apply_init_flags(const ClockInitFlag *rows, uint8_t kind) {
    for (const ClockInitFlag *r = rows; r != nullptr && r->kind != 0; ++r) {
        if (r->kind >= 5) fatal("ClockInitFlags contains invalid node type.", r->kind);
        if (r->kind != kind) continue;
        switch (kind) {
        case CLOCK_NODE_SOURCE:
            if (Source *s = by_name(g.sources, g.n_sources, r->name)) s->flags |= r->flags;
            break;
        case CLOCK_NODE_CLOCK:
            if (Clock *c = by_name(g.clocks, g.n_clocks, r->name)) c->flags |= r->flags;
            break;
        case CLOCK_NODE_DOMAIN:
            if (Domain *d = by_name(g.domains, g.n_domains, r->name)) d->flags |= r->flags;
            break;
        default:
            if (PowerDomain *p = by_name(g.power, g.n_power, r->name)) p->flags |= r->flags;
            break;
        }
    }
}

}  // namespace

void forget() {
    if (g.ready) {
        // Allocated configurations are reached only through the domains, so they go before the
        // array does.
        for (uint32_t i = 0; i < g.n_domains; ++i) free_config(g.domains[i].cur, g.domains[i].flags);
        delete[] g.sources;
        delete[] g.domains;
        delete[] g.clocks;
        delete[] g.power;
    }
    npa_forget();
    // Everything after the lock (held by the caller, so left in place).
    static_assert(offsetof(Driver, ready) > offsetof(Driver, have_mu));
    std::memset(reinterpret_cast<char *>(&g) + offsetof(Driver, ready), 0, sizeof(Driver) - offsetof(Driver, ready));
}

void init() {
    // Set up once; forget leaves the mutex and this mark alone, so a later init does not
    // initialise a lock again.
    if (!g.have_mu) {
        zvrt_mutex_init(&g.mu);
        g.have_mu = true;
    }
    {
        zvrt::MutexGuard lock(&g.mu);
        if (g.ready) return;
        const ClockBSP bsp = load_bsp();
        const uint32_t size = bsp.log_defaults != nullptr && bsp.log_defaults->log_size != 0 ? bsp.log_defaults->log_size
                                                                                              : kLogSize;
        g.global_flags = bsp.log_defaults != nullptr ? bsp.log_defaults->global_flags : 0;
        // Done before the tables are built so that fatal has a log to write to. A log left from an
        // earlier init is reused.
        ulog_handle log = ulog_core_find(kLogName);
        if (log == nullptr && ulog_core_log_create(&log, kLogName, size, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) == ULOG_SUCCESS && log != nullptr)
            ulog_core_set_header(log, kHeader);
        // Checked before anything is built: a bad row stops start-up at once.
        for (const ClockInitFlag *r = bsp.init_flags; r != nullptr && r->kind != 0; ++r)
            if (r->kind >= 5) fatal("ClockInitFlags contains invalid node type.", r->kind);
        g.uart = bsp.uart;
        read_chip();
        build_sources(bsp.sources);
        // Must precede init_sources, which reads the not-controlled flag to decide whether to look
        // at the PLL registers.
        apply_init_flags(bsp.init_flags, CLOCK_NODE_SOURCE);
        init_sources();
        init_domains(bsp.domains);
        init_clocks(bsp.clocks);
        apply_init_flags(bsp.init_flags, CLOCK_NODE_CLOCK);
        apply_init_flags(bsp.init_flags, CLOCK_NODE_DOMAIN);
        init_power_domains(bsp.power_domains);
        apply_init_flags(bsp.init_flags, CLOCK_NODE_POWER_DOMAIN);
        // Set before the callback is registered, because cx_ready does nothing while it is false.
        g.ready = true;
        npa_resource_available_cb("/vdd/cx", cx_ready, nullptr);
        if (bsp.bist != nullptr && bsp.bist->enable != 0) run_bist(bsp.bist->log_size != 0 ? bsp.bist->log_size : 65536);
        g.image = bsp.image;
    }
}

void use_test_bsp(const ClockBSP *bsp) { g_test_bsp = bsp; }

}  // namespace clock_drv

// Each part of the rule left at zero or null matches any chip, so an all-zero rule always applies.
// A list of ids that starts with its end mark matches none.
extern "C" int clock_chip_applies(const ClockChipApplicability *a, uint32_t family, uint32_t id, uint32_t version) {
    if (a->family != 0 && a->family != family) return 0;
    if (a->ids != nullptr) {
        bool found = false;
        for (const uint32_t *p = a->ids; *p != CLOCK_CHIP_ID_END; ++p) found = found || *p == id;
        if (!found) return 0;
    }
    // Major and minor are packed to compare as one number. The lower bound is included and the
    // upper is not: with 1.0 to 2.0, version 1.1 (0x10001) applies and 2.0 (0x20000) does not. An
    // upper bound of 0 leaves the range open.
    const uint32_t lo = uint32_t(a->min_major) << 16 | a->min_minor;
    const uint32_t hi = uint32_t(a->max_major) << 16 | a->max_minor;
    if (lo == 0 && hi == 0) return 1;
    return version >= lo && (hi == 0 || version < hi) ? 1 : 0;
}
