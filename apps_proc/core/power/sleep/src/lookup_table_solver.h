// The "Lookup Table" solver: from the time to sleep and the latency clients
// tolerate, the first synthesized mode of the table's row that fits.
#pragma once

#include <stdint.h>

#include "sleep_lpr.h"

namespace sleep_fw {

struct SolverInput {
    uint32_t latency_budget;
    uint64_t hard_duration;
    uint64_t soft_duration;
    uint32_t cycle;
    const FreqRecord *freq;
};

struct SolverOutput {
    SynthMode *mode;    // null: none chosen
    uint32_t count;     // 0 or 1
    uint32_t backoff;
    uint32_t enter;
    uint32_t exit;
};

constexpr uint32_t kLutRows = 3;
struct LutRowStats {
    uint32_t count;
    uint64_t total;
    uint64_t max;
    uint64_t min;
};

// The row for a duration: the first whose threshold is below it; -1 when
// the duration is not above the last row's threshold.
int sleep_lut_find_row(uint64_t duration);
uint64_t lut_row_duration(uint32_t row);
LutRowStats lut_row_stats(uint32_t row);
void lut_reset();

void lookup_table_solver(const SolverInput &in, SolverOutput &out);

// sleep_solver: a solver the cycle runs: its name, its set-up and tear-down (either may be
// null) and its choice.
struct Solver {
    const char *name;
    void (*init)();
    void (*deinit)();
    void (*solve)(const SolverInput &in, SolverOutput &out);
};
// The table above as a solver.
extern const Solver kLookupTableSolver;
// The previous solver's de-init runs, then the new one's init; null sets
// "Default", which chooses nothing. A solver without a name is fatal.
void sleep_solver_set(const Solver *solver);
// The current solver's choice.
void sleep_solver_run(const SolverInput &in, SolverOutput &out);
const char *sleep_solver_name();

}  // namespace sleep_fw
