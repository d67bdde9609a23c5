/*
 * Collects the agent's messages through its log hook into one mutex-guarded list that tests drain;
 * nothing is collected until a reset installs the hook.
 */
#include "debug_agent_testing.h"

#include <mutex>

#include "debug_agent_internal.h"

namespace {
std::mutex g_mu;
std::vector<DebugAgentMessage> g_messages;

void keep(uint32_t level, const char *text) {
    std::lock_guard<std::mutex> g(g_mu);
    g_messages.push_back({level, text});
}
}  // namespace

void debug_agent_testing_reset(void) {
    debug_agent::g_run_mutex_made = false;
    debug_agent::g_log_hook = keep;
    std::lock_guard<std::mutex> g(g_mu);
    g_messages.clear();
}

std::vector<DebugAgentMessage> debug_agent_testing_take(void) {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<DebugAgentMessage> out;
    // Swapping under the lock empties the list without losing a message logged meanwhile.
    out.swap(g_messages);
    return out;
}
