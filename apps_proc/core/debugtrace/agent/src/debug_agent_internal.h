// The debug agent's context, reader and parser, shared by its files.
#pragma once

#include <stdint.h>

#include "debug_agent.h"

namespace debug_agent {

constexpr uint32_t kLevels = 4;
constexpr uint32_t kTextMax = 8191;
constexpr uint32_t kNameMax = 256;
constexpr uint32_t kLineMax = 128;
constexpr uint32_t kTokensMax = 12;
constexpr uint32_t kTokenMax = 79;
constexpr uint32_t kSsidMax = 10;
constexpr uint32_t kSsidAll = 255;

// Message levels: 1 error, 2 result, 3 information, 4 detail.
enum : uint32_t { kLogError = 1, kLogResult = 2, kLogInfo = 3, kLogDetail = 4 };

struct Level {
    uint32_t state;                       // 0 free, 1 reading, 2 paused under a nested source
    bool tag_valid[kSsidMax + 1];
    char text[kTextMax + 1];
    uint32_t text_len;
    char name[kNameMax + 1];
    uint32_t pos;
    char line[kLineMax + 1];
    uint32_t line_count;
    char last_end;
};

struct Context {
    uint8_t major, minor, patch;
    uint32_t log_level;
    uint32_t flags;
    bool chip_valid;
    uint32_t depth;
    Level levels[kLevels];
};

struct Parse {
    char tokens[kTokensMax][kTokenMax + 1];
    uint32_t count;
    uint32_t next;
    uint32_t bad;                         // index of the token a result 3 or 4 names
};

extern Context g_ctx;

void log(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Opens a source as the next level (or the first): 0 or a source result.
uint32_t debug_agent_open(uint32_t source);
// Runs one instruction of the parse (its first token onwards).
uint32_t execute(Parse &p);

// Every message, before the level filter (tests).
extern void (*g_log_hook)(uint32_t level, const char *text);
// The run mutex is made once per chip.
extern bool g_run_mutex_made;

}  // namespace debug_agent
