// The live console's one state record, shared by its files and its test
// fixture.
#pragma once

#include <stdint.h>

#include <atomic>

#include "blv_shell.h"
#include "zv_rtos.h"
#include "zvcli_tree.h"

namespace blv_shell {

using Node = zvcli::zvcli_group_node;

// What a new command thread copies before its creator goes on.
struct CommandContext {
    int32_t number;
    const zvcli_command_row *row;
    uint32_t count;
    zvcli_parameter *params;
    const char *line;  // the line the words point into
};

// A command thread's control block and stack, both from the pool. An ended
// thread's pair serves the next command thread: the device application's
// thread list keeps the control block's address, so it is never handed
// back to the pool.
struct CommandSlot {
    TX_THREAD *tcb;
    void *stack;
    bool busy;
};

constexpr uint32_t kWordsMax = ZVCLI_WORDS_MAX;
constexpr uint32_t kThreadsMax = ZVCLI_THREADS_MAX;
constexpr uint32_t kKeptMax = 256;

enum Mode : uint32_t { kAtMode = 0, kShellMode = 1 };

struct ShellState {
    uint32_t mode;
    Node root;
    Node *current;  // null: the root
    // The group the running line's row was found in ("LWM2M Help" typed at
    // the root runs the LWM2M group's Help); null: the current group.
    Node *line_group;
    char line[BLV_SHELL_LINE_MAX + 2];
    uint32_t line_length;
    char history[BLV_SHELL_LINE_MAX + 2];
    uint32_t history_length;
    zvcli_parameter words[kWordsMax];
    uint32_t threads;
    CommandContext context;
    int (*abort_slot)(void);
    TX_MUTEX lock;
    bool lock_ready;
    uint32_t escape;  // bytes of an escape sequence seen: 0, 1 or 2
    std::atomic<bool> paused;
    TX_BYTE_POOL pool;
    bool pool_ready;
    TX_EVENT_FLAGS_GROUP handoff;
    bool handoff_ready;
    CommandSlot slots[kThreadsMax];
    void (*groups_hook)(void);
    TX_THREAD thread;
    // Bytes typed while an inline row waited, for the line editor after it.
    char kept[kKeptMax];
    uint32_t kept_length;
    // A line run from outside the console (blv_shell_run_line), one at a
    // time, beside the line being typed.
    std::atomic<bool> outside_busy;
    char outside_line[BLV_SHELL_LINE_MAX + 2];
    zvcli_parameter outside_words[kWordsMax];
    // Tests: the manufacturing tool's argument vector finds no memory.
    bool tool_vector_fails;
};

extern ShellState g_shell;

// Creates the lock and the hand-off flags and clears the console's state
// (registered groups stay); false when the kernel refuses them.
bool init_state();
// Creates the pool over the console's static memory.
bool init_pool();
// Forgets every object and every group (tests start a fresh kernel).
void forget_all();

}  // namespace blv_shell
