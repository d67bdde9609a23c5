// The debug agent's tests: instruction files on the file system, runs of
// source 3, and the agent's messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug_agent.h"
#include "debug_agent_testing.h"
#include "efs.h"

namespace agent_test {

struct AgentRun {
    uint32_t result = 0;     // reader | parser << 8
    uint32_t position = 0;   // line | depth << 12
    std::vector<DebugAgentMessage> messages;
    bool said(const std::string &text) const {
        for (const auto &m : messages)
            if (m.text == text) return true;
        return false;
    }
    bool said_prefix(const std::string &text) const {
        for (const auto &m : messages)
            if (m.text.rfind(text, 0) == 0) return true;
        return false;
    }
};

inline void put_file(const char *path, const std::string &text) {
    efs_mkdir("/debugagent", 0755);
    ASSERT_EQ(efs_write_file(path, text.data(), uint32_t(text.size())), 0) << path;
}

// The text as "/debugagent/agent_cfg1.txt", run as source 3.
inline AgentRun run_text(const std::string &text, uint32_t source = DEBUG_AGENT_SOURCE_CFG1) {
    put_file(DEBUG_AGENT_CFG1_FILE, text);
    debug_agent_testing_take();
    AgentRun r;
    debug_agent_position where = {};
    r.result = debug_agent_run(source, &where);
    r.position = where.position;
    r.messages = debug_agent_testing_take();
    return r;
}

}  // namespace agent_test
