// For tests of the debug agent: its run mutex forgotten (a fresh chip) and
// every message it formats, with its level (1 error .. 4 detail), before the
// level filter that decides what goes out as F3 messages.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct DebugAgentMessage {
    uint32_t level;
    std::string text;
};

void debug_agent_testing_reset(void);
// Messages since the last reset or take, oldest first; taking clears them.
std::vector<DebugAgentMessage> debug_agent_testing_take(void);
