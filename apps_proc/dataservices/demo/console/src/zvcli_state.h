// The interpreter's one state record, shared by its files and its test
// fixture.
#pragma once

#include <stdint.h>

#include <atomic>

#include "zvcli.h"
#include "zvcli_tree.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace zvcli {

// What a new command thread copies before its creator goes on.
struct CommandContext {
    int32_t number;
    const zvcli_command_row *row;
    uint32_t count;
    zvcli_parameter *params;
};

struct CliState {
    zvcli_group_node root;
    zvcli_group_node *current;  // null: the root
    // The group the running line's command was found in ("LWM2M Help" typed
    // at the root runs the LWM2M group's Help); null: the current group.
    zvcli_group_node *line_group;
    char line[ZVCLI_LINE_MAX + 1];
    uint32_t line_length;
    char history[ZVCLI_LINE_MAX + 1];
    uint32_t history_length;
    zvcli_parameter words[ZVCLI_WORDS_MAX];
    uint32_t threads;
    CommandContext context;
    int (*abort_slot)(void);
    // The creator of a command thread holds the lock until the thread has
    // copied the context, line and words, then waits here for its word.
    bool handoff_ready;
    zvrt_signal handoff;
    zvrt::LazyMutex lock;
    // Node allocations refused (tests of callers that must survive it).
    bool refuse_nodes;
    zvrt::LazyMutex output_lock;
    zvcli_output_fn observer;
    void *observer_user;
    // Where commands of user modules' groups go (the console applications'
    // registry installs it).
    std::atomic<zvcli_module_path_fn> module_path;
};

extern CliState g_cli;

inline zvcli_group_node *current_group() { return g_cli.current != nullptr ? g_cli.current : &g_cli.root; }

// Built-in rows of a group: the root has two, any other group three.
extern const Builtins kBuiltins;
inline uint32_t builtin_count(const zvcli_group_node *g) { return kBuiltins.count(g); }
inline const zvcli_command_row *builtin_row(const zvcli_group_node *g, uint32_t index) { return kBuiltins.row(g, index); }

// Printing (zvcli_print.cpp).
void emit(const char *text, uint32_t length);
void zvcli_list_group(const zvcli_group_node *g);
void zvcli_prompt();
// "Command "w1 w2 ..." not found." over the first count words.
void print_not_found(const zvcli_parameter *words, uint32_t count);

// Frees every node and forgets the state but the locks (tests).
void forget_all();

}  // namespace zvcli
