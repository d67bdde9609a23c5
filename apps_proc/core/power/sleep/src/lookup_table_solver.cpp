// The lookup-table solver: one table of three rows, sorted by decreasing
// duration threshold; each row lists the synthesized modes to try in order.
#include "lookup_table_solver.h"

#include "err.h"
#include "sleep_log.h"
#include "ulog.h"

namespace sleep_fw {

namespace {

// Chooses a synthesized mode in two steps: the shorter of the hard and soft durations selects a
// table row, then the row's modes are tried in order until an enabled one fits. The row search
// keeps its last answer and per-row statistics in g_lut, which is set up on first use. Separately,
// g_solver points at the solver in force; it starts at one that chooses nothing, sleep_solver_set
// swaps it and sleep_solver_run calls through it.
constexpr int kNone = -1;
struct Row {
    uint64_t duration;
    // Filled from the front: the solver stops at the first kNone, so a mode placed after one would
    // not be tried.
    int modes[3];   // indexes into "synth", kNone for an empty slot
};
// Thresholds must fall from row to row, and a duration has to exceed one to match: 170370 takes
// row 1, while 170369 falls to row 2.
constexpr Row kRows[kLutRows] = {
    {177275, {0, 1, 2}},
    {170369, {0, 2, kNone}},
    {65000, {2, kNone, kNone}},
};

struct Lut {
    LutRowStats stats[kLutRows];
    int cached = kNone;
};
Lut g_lut;

void record(int row, uint64_t duration) {
    LutRowStats &s = g_lut.stats[row];
    ++s.count;
    s.total = add_sat(s.total, duration);
    if (duration > s.max) s.max = duration;
    if (duration < s.min) s.min = duration;
}

int scan(uint32_t first, uint32_t last, uint64_t duration) {
    for (uint32_t r = first; r <= last && r < kLutRows; ++r) {
        if (kRows[r].duration < duration) return int(r);
    }
    return kNone;
}

}  // namespace

void lut_reset() {
    g_lut = Lut{};
    // Starts at the largest value so that the first recorded duration becomes the minimum.
    for (LutRowStats &s : g_lut.stats) s.min = ~uint64_t(0);
}

uint64_t lut_row_duration(uint32_t row) { return row < kLutRows ? kRows[row].duration : 0; }

LutRowStats lut_row_stats(uint32_t row) {
    // Min and count are both zero only before the first reset, which sets min to all ones, so this
    // initialises the static state once.
    if (g_lut.stats[0].min == 0 && g_lut.stats[0].count == 0) lut_reset();
    return row < kLutRows ? g_lut.stats[row] : LutRowStats{};
}

int sleep_lut_find_row(uint64_t duration) {
    if (g_lut.stats[0].min == 0 && g_lut.stats[0].count == 0) lut_reset();
    // 65000 itself finds no row and is not counted in the statistics; 65001 gives row 2.
    if (duration <= kRows[kLutRows - 1].duration) return kNone;
    int row = g_lut.cached;
    // The last row found still answers when it is below the duration and
    // the row before it is not.
    const bool cache_holds = row != kNone && kRows[row].duration < duration &&
                             (row == 0 || kRows[row - 1].duration >= duration);
    if (!cache_holds) {
        constexpr uint32_t mid = kLutRows / 2;
        // Testing the middle row halves the search: 100000 is not above 170369, so only row 2 is
        // scanned; 180000 is, so rows 0 and 1 are scanned and row 0 matches.
        row = kRows[mid].duration < duration ? scan(0, mid, duration) : scan(mid + 1, kLutRows - 1, duration);
        // Either scan should end on a match: the first includes mid, just tested, and the second
        // the last row, tested by the early return.
        if (row == kNone) {
            log(kLogWarningError, "Invalid duration (Value: 0x%llx)", ULOG_ARG64(duration));
            ERR_FATAL(uint32_t(duration), uint32_t(duration >> 32), 0);
        }
        g_lut.cached = row;
    }
    record(row, duration);
    return row;
}

void lookup_table_solver(const SolverInput &in, SolverOutput &out) {
    out = SolverOutput{};
    SynthLpr &lpr = synth();
    // Returning before the row search leaves the statistics and the cached row untouched.
    if (lpr.enabled_modes == 0) return;
    const uint64_t duration = in.hard_duration < in.soft_duration ? in.hard_duration : in.soft_duration;
    const int row = sleep_lut_find_row(duration);
    if (row == kNone) {
        log(kLogInfo, "No mode chosen");
        return;
    }
    // The duration logged here is the row's threshold, not the time asked for.
    log(kLogInfo, "Solver table (mLUT: %d) (Duration: %lld)", in.freq != nullptr ? in.freq->lut_index : 0u,
        ULOG_ARG64(kRows[row].duration));
    for (int slot : kRows[row].modes) {
        if (slot == kNone) break;
        SynthMode &m = lpr.modes[slot];
        if (m.disabled) continue;
        const uint32_t enter = synth_enter_latency(m, in.freq, duration);
        const uint32_t exit = synth_exit_latency(m, in.freq, duration);
        const uint32_t both = enter + exit;   // a 32-bit sum, as the table's modes need
        // Both limits must hold: with enter plus exit at 300, a budget of 250 rules the mode out
        // however long the sleep is.
        if (duration >= both && in.latency_budget >= both) {
            out.mode = &m;
            out.count = 1;
            out.enter = enter;
            out.exit = exit;
            out.backoff = synth_backoff_latency(m, in.freq, duration);
            log(kLogInfo, "Mode chosen: (\"%s\")", m.name);
            return;
        }
        log(kLogInfo,
            "Mode skipped (name: \"%s\") (reason: \"Insufficient Time\") (enter latency: 0x%08x) (exit latency: "
            "0x%08x) (latency budget: 0x%08x) (duration: 0x%llx)",
            m.name, enter, exit, in.latency_budget, ULOG_ARG64(duration));
    }
    log(kLogInfo, "No mode chosen");
}

namespace {

void choose_nothing(const SolverInput &, SolverOutput &out) { out = SolverOutput{}; }
constexpr Solver kDefaultSolver = {"Default", nullptr, nullptr, choose_nothing};
const Solver *g_solver = &kDefaultSolver;

}  // namespace

const Solver kLookupTableSolver = {"Lookup Table", nullptr, nullptr, lookup_table_solver};

void sleep_solver_set(const Solver *solver) {
    if (solver == nullptr) solver = &kDefaultSolver;
    // Checked before the old solver is torn down. g_solver changes only after both hooks have run,
    // so code they call still sees the old one; setting the current solver again runs its deinit,
    // then its init.
    if (solver->name == nullptr || solver->solve == nullptr) ERR_FATAL(0, 0, 0);
    if (g_solver->deinit != nullptr) g_solver->deinit();
    if (solver->init != nullptr) solver->init();
    g_solver = solver;
    log(kLogDebug, "Sleep solver set (name: %s)", solver->name);
}

void sleep_solver_run(const SolverInput &in, SolverOutput &out) { g_solver->solve(in, out); }

const char *sleep_solver_name() { return g_solver->name; }

}  // namespace sleep_fw
