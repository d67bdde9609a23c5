// PENDING: the device tests' manufacturing tool. None of its tests exist
// yet: a run is recorded and fails. The device tests replace this file.
#include <string>

#include "mp_tool.h"
#include "mp_tool_testing.h"
#include "zvrt_guard.h"

namespace {

struct ToolState {
    zvrt::LazyMutex lock;
    std::string runs;
};
ToolState g_tool;

}  // namespace

extern "C" int mp_tool_run(int argc, char **argv) {
    zvrt::MutexGuard held(g_tool.lock.get());
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        if (i > 0) g_tool.runs += ' ';
        if (argv[i] != nullptr) g_tool.runs += argv[i];
    }
    g_tool.runs += '\n';
    return 1;
}

const std::string &mp_tool_pending_runs() { return g_tool.runs; }

void mp_tool_pending_reset() {
    zvrt::MutexGuard held(g_tool.lock.get());
    g_tool.runs.clear();
}
