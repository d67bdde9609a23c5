// The live console: line editor, AT mode, the shell's group tree, lookup
// and execution, its thread.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blv_atc.h"
#include "blv_ipc.h"
#include "blv_loop.h"
#include "blv_mp_tool.h"
#include "blv_print.h"
#include "blv_reset_calls.h"
#include "blv_shell_state.h"
#include "blv_uart.h"

namespace blv_shell {

// One console, one state. The tree, mode and typed line are changed under the lock; paused and
// outside_busy work without it, and the kept bytes belong to the console's thread alone.
ShellState g_shell;

namespace {

constexpr uint32_t kHandoffBit = 1u;
// In ThreadX the lower number is the more urgent: command threads at 150 outrank the shell at 152.
constexpr uint32_t kShellThreadPriority = 152;
constexpr uint32_t kShellThreadStack = 16384;
constexpr uint32_t kCommandThreadPriority = 150;
constexpr uint32_t kCommandThreadStack = 8192;
constexpr uint32_t kStartDelayTicks = 10;
constexpr uint32_t kPausedPollTicks = 1000;
constexpr uint32_t kInlineReadMs = 10;
constexpr uint32_t kAtAnswerSize = 1024;
constexpr const char *kHelpUsage = "[Command (optional)]";
constexpr const char *kHelpText = "Display Command list or usage for a command";
constexpr const char *kExitText = "Go back to at_enigne.";
constexpr const char *kBanner =
    "-------------------------------------------------------------------\r\n"
    "  AT command shell (enter \"blv\" or \"exit\" to launch Belvra shell)\r\n"
    "-------------------------------------------------------------------\r\n";

// Group nodes and the stacks and control blocks of command threads all come from here. At 8192
// bytes a stack, 61440 bytes hold seven stacks at the very most.
alignas(16) uint8_t g_pool_memory[BLV_SHELL_POOL_SIZE];
alignas(16) uint8_t g_thread_stack[kShellThreadStack];

int32_t cmd_help(uint32_t count, zvcli_parameter *params);
int32_t cmd_exit(uint32_t count, zvcli_parameter *params);
int32_t blv_mp_tool_command(uint32_t count, zvcli_parameter *params);
int32_t cmd_reboot(uint32_t count, zvcli_parameter *params);
int32_t cmd_up(uint32_t count, zvcli_parameter *params);
int32_t cmd_root(uint32_t count, zvcli_parameter *params);

// A row's place is its list number, counted from 1, so a new row shifts the numbers behind it. The
// root has no rows of its own, so its subgroups start at 5.
const zvcli_command_row kRootBuiltins[] = {
    {cmd_help, 0, "Help", kHelpUsage, kHelpText, nullptr},
    {cmd_exit, 0, "Exit", "", kExitText, nullptr},
    {blv_mp_tool_command, 0, "mp_tool", "", "mp_tool", nullptr},
    {cmd_reboot, 0, "Reboot", "", "Reboot device", nullptr},
};
// Five rows here, so a group's own rows start at number 6.
const zvcli_command_row kGroupBuiltins[] = {
    {cmd_help, 0, "Help", kHelpUsage, kHelpText, nullptr},
    {cmd_up, 0, "Up", "", "Exit command group (move to parent group)", nullptr},
    {cmd_root, 0, "Root", "", "Move to top-level group list", nullptr},
    {cmd_exit, 0, "Exit", "", kExitText, nullptr},
    {cmd_reboot, 0, "Reboot", "", "Reboot device", nullptr},
};

using zvcli::Entry;
using zvcli::Found;
using zvcli::in_tree;
using zvcli::same_name;

const zvcli::Builtins kBuiltins = {kRootBuiltins, uint32_t(sizeof kRootBuiltins / sizeof kRootBuiltins[0]),
                                   kGroupBuiltins, uint32_t(sizeof kGroupBuiltins / sizeof kGroupBuiltins[0])};

// ThreadX lets the owning thread take the mutex again and counts the levels, so every successful
// lock() needs its own unlock(). False before init_state has made the mutex.
bool lock() { return g_shell.lock_ready && tx_mutex_get(&g_shell.lock, TX_WAIT_FOREVER) == TX_SUCCESS; }
void unlock() { tx_mutex_put(&g_shell.lock); }

// A null current group stands for the root. Code that sets it keeps to null, and code that reads
// it comes through here, so that comparisons with the root's address hold.
Node *current_group() { return g_shell.current != nullptr ? g_shell.current : &g_shell.root; }

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    blv_vprintf(format, ap);
    va_end(ap);
}

// Raw bytes to the terminal (echo and erasing), as typed.
void echo(const char *bytes, uint32_t length) {
    if (length > 0) blv_uart_tx(bytes, length);
}

uint32_t builtin_count(const Node *g) { return kBuiltins.count(g); }
const zvcli_command_row *builtin_row(const Node *g, uint32_t index) { return kBuiltins.row(g, index); }

// The root node carries no group, and a group may have no rows table; both count as zero rows.
uint32_t row_count(const Node *g) {
    return g->group != nullptr && g->group->rows != nullptr ? g->group->row_count : 0;
}

// Only text is folded to lower case, so prefix must be given in lower case. A text shorter than
// the prefix fails at its terminator.
bool starts_with(const char *text, const char *prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        char a = *text;
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (a != *prefix) return false;
    }
    return true;
}

// blv_shell_lookup
Entry find_entry(Node *g, zvcli_parameter *word) { return zvcli::find_entry(kBuiltins, g, word); }

void path_of(const Node *g, char *out, size_t size) { zvcli::path_of(g, '/', out, size); }

// The number runs on through built-ins, rows and subgroups. A group with three rows and two
// subgroups shows 1 to 5, 6 to 8, and 9 to 10. The lookup by number has to count in the same
// order.
void list_group(const Node *g) {
    say("\n\r");
    if (g->group != nullptr) {
        char path[BLV_SHELL_LINE_MAX + 1];
        path_of(g, path, sizeof path);
        say("Command List (%s):\n\r", path);
    } else {
        say("Command List:\n\r");
    }
    say("  Commands:\n\r");
    int32_t number = 1;
    for (uint32_t i = 0; i < builtin_count(g); ++i) say("    %2d. %s\n\r", int(number++), builtin_row(g, i)->name);
    if (row_count(g) > 0) {
        say("\n\r");
        for (uint32_t i = 0; i < row_count(g); ++i) say("    %2d. %s\n\r", int(number++), g->group->rows[i].name);
    }
    if (g->first_child != nullptr) {
        say("\n\r");
        say("  Subgroups:\n\r");
        for (const Node *c = g->first_child; c != nullptr; c = c->next_sibling)
            say("    %2d. %s\n\r", int(number++), c->group->name);
    }
    say("\n\r");
}

void print_usage(int32_t number, const zvcli_command_row *row) {
    say("\n\r");
    say("%d: %s %s\n\r", int(number), row->name != nullptr ? row->name : "", row->usage != nullptr ? row->usage : "");
    say("    %s\n\r", row->description != nullptr ? row->description : "");
    say("\n\r");
}

// "Command "w1 w2 ..." not found." over the first count words.
void print_not_found(const zvcli_parameter *words, uint32_t count) {
    char text[BLV_SHELL_LINE_MAX + 32];
    // Needs at least one word. snprintf returns the length it wanted, not what it wrote, so used
    // may pass the buffer's size; the loop condition then stops before the subtraction can wrap.
    size_t used = size_t(snprintf(text, sizeof text, "Command \"%s", words[0].text));
    for (uint32_t i = 1; i < count && used < sizeof text; ++i)
        used += size_t(snprintf(text + used, sizeof text - used, " %s", words[i].text));
    say("%s\" not found.\n\r", text);
}

void prompt_locked() {
    if (g_shell.mode == kShellMode) {
        const Node *g = current_group();
        if (g->group != nullptr) {
            char path[BLV_SHELL_LINE_MAX + 1];
            path_of(g, path, sizeof path);
            say("BLV_Shell/%s> ", path);
        } else {
            say("BLV_Shell> ");
        }
    }
    // Printed in both modes: after a message has broken into the terminal, the half-typed line
    // appears again. In AT mode there is nothing before it.
    echo(g_shell.line, g_shell.line_length);
}

// Children go before their parent, so node->parent is still valid when the current group has to
// move up. If it lies two levels down it climbs step by step and ends at the parent of the removed
// top node. The caller has already unlinked that top node.
void free_subtree(Node *node, bool &moved) {
    while (node->first_child != nullptr) {
        Node *c = node->first_child;
        node->first_child = c->next_sibling;
        free_subtree(c, moved);
    }
    if (g_shell.current == node) {
        g_shell.current = node->parent;
        moved = true;
    }
    tx_byte_release(node);
}

// Runs with the lock held by its creator until it has its own copies.
void command_thread(uint32_t) {
    // This copies the words and line only as pointers into the creator's buffers, so their
    // contents are copied as well before the creator is let go.
    const CommandContext context = g_shell.context;
    char line[sizeof g_shell.line];
    // Copies the full buffer, not just the text: whatever line execute is given must lie in a
    // buffer at least this large.
    memcpy(line, context.line, sizeof line);
    zvcli_parameter params[kWordsMax - 1] = {};
    const uint32_t count = context.count <= kWordsMax - 1 ? context.count : kWordsMax - 1;
    for (uint32_t i = 0; i < count; ++i) {
        params[i] = context.params[i];
        // The words point into the line they came from: point them at ours.
        const ptrdiff_t at = context.params[i].text - context.line;
        if (at >= 0 && at < ptrdiff_t(sizeof line)) params[i].text = line + at;
    }
    // From here on the creator may overwrite the shared context and the line; only the local
    // copies may be used below.
    tx_event_flags_set(&g_shell.handoff, kHandoffBit, TX_OR);

    // Runs without the lock, so the handler may call the shell's own functions. A row without a
    // handler counts as result 1.
    const int32_t result = context.row->handler != nullptr ? context.row->handler(count, params) : 1;
    if (!lock()) return;
    // Result 2 asks for the usage text. The shell has long shown its prompt by now, so it is
    // printed again.
    if (result == 2) {
        print_usage(context.number, context.row);
        prompt_locked();
    }
    // Only the count of running threads drops here. A thread cannot delete itself, so its slot is
    // taken back later by take_slot.
    --g_shell.threads;
    unlock();
}

// A slot for a new command thread: an ended thread's, or a fresh one from
// the pool; null without memory (what was taken goes back).
CommandSlot *take_slot() {
    CommandSlot *empty = nullptr;
    for (CommandSlot &s : g_shell.slots) {
        // A busy slot is freed once its thread has run to its end and been deleted. Stack and
        // control block stay with the slot for the next command and do not return to the pool.
        if (s.tcb != nullptr && s.busy) {
            uint32_t state = 0;
            tx_thread_info_get(s.tcb, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (state == TX_COMPLETED && tx_thread_delete(s.tcb) == TX_SUCCESS) s.busy = false;
        }
        if (s.tcb != nullptr && !s.busy) return &s;
        // Remembers the first slot that has no memory yet, used only when no slot with memory is
        // free.
        if (s.tcb == nullptr && empty == nullptr) empty = &s;
    }
    if (empty == nullptr) return nullptr;
    void *stack = nullptr, *tcb = nullptr;
    // Success is read from the pointers, which stay null when the pool is short. No waiting, as
    // the shell's lock is held.
    tx_byte_allocate(&g_shell.pool, &stack, kCommandThreadStack, TX_NO_WAIT);
    tx_byte_allocate(&g_shell.pool, &tcb, sizeof(TX_THREAD), TX_NO_WAIT);
    if (stack == nullptr || tcb == nullptr) {
        if (stack != nullptr) tx_byte_release(stack);
        if (tcb != nullptr) tx_byte_release(tcb);
        return nullptr;
    }
    memset(tcb, 0, sizeof(TX_THREAD));
    *empty = CommandSlot{static_cast<TX_THREAD *>(tcb), stack, false};
    // busy stays false until the caller has really created the thread, so after a failed create
    // the slot can be used again.
    return empty;
}

// Entered and left with the lock held.
// The row's result, 0 for a row started in its own thread, or 1 when it
// could not be started.
// blv_shell_execute
int32_t execute(int32_t number, const zvcli_command_row *row, uint32_t count, zvcli_parameter *params,
                const char *line) {
    if (row->run_in_thread != 0) {
        if (g_shell.threads >= kThreadsMax) {
            say("Max threads reached.\n\r");
            return 1;
        }
        CommandSlot *slot = take_slot();
        if (slot == nullptr) {
            say("Memory Allocation failure for command Thread!! \n\r");
            return 1;
        }
        // Counted before the thread exists, because the thread itself counts down at its end; a
        // failed create takes it back.
        ++g_shell.threads;
        g_shell.context = CommandContext{number, row, count, params, line};
        // Clears a leftover bit first, otherwise the wait below could return before the new thread
        // has copied its words.
        tx_event_flags_set(&g_shell.handoff, ~kHandoffBit, TX_AND);
        const uint32_t r = tx_thread_create(slot->tcb, "Command Thread", command_thread, 0, slot->stack,
                                            kCommandThreadStack, kCommandThreadPriority, kCommandThreadPriority,
                                            TX_NO_TIME_SLICE, TX_AUTO_START);
        if (r != TX_SUCCESS) {
            --g_shell.threads;
            say("Failed to create thread for command (%d).\n\r", int(r));
            return 1;
        }
        slot->busy = true;
        blv_thread_list_add(slot->tcb);
        // The host kernel does not pre-empt on priority alone: wait until
        // the thread has copied what it needs before the line is reused.
        uint32_t got = 0;
        tx_event_flags_get(&g_shell.handoff, kHandoffBit, TX_OR_CLEAR, &got, TX_WAIT_FOREVER);
        say("Seperate thread created for command (%d).\n\r", 0);
        return 0;
    }
    // Replaces the previous row's handler even with null, so Ctrl-C cannot reach a command older
    // than the last inline one. It stays set after the row returns.
    g_shell.abort_slot = row->abort_handler;
    // The lock is let go for the handler, which may run for long: other threads can print and
    // register groups, and the handler can take the lock itself.
    unlock();
    const int32_t result = row->handler != nullptr ? row->handler(count, count > 0 ? params : nullptr) : 1;
    if (!lock()) {
        say("Failed to re-take the mutex!\n\r");
        return result;
    }
    if (result == 2) print_usage(number, row);
    // The verdict goes by the current group, not the one the row was found in: a test run from the
    // root by its full path prints none. Number > 3 leaves out Help, Up and Root.
    const Node *g = current_group();
    if (g->group != nullptr && g->group->name != nullptr && number > 3 &&
        (strcmp(g->group->name, "regression") == 0 || strcmp(g->group->name, "unitests") == 0))
        say(result != 0 ? "-----%s FAIL-----\n\r" : "-----%s PASS-----\n\r", row->name != nullptr ? row->name : "");
    return result;
}

void run_at(const char *command) {
    // Either word leads to the shell, and the group that was current when it was left is listed
    // again.
    if (same_name(command, "blv") || same_name(command, "exit")) {
        g_shell.mode = kShellMode;
        list_group(current_group());
    } else if (!starts_with(command, "at")) {
        say("ERROR\r\n");
    } else if (starts_with(command, "at+x")) {
        // The length counts the terminating zero. The command is only queued here, and no answer
        // is printed on this path.
        blv_loop_msg_enqueue(OEM_AT_CMD_MSG, command, uint32_t(strlen(command) + 1));
    } else if (starts_with(command, "at^")) {
        say("at^\r\n");
    } else {
        char answer[kAtAnswerSize] = "";
        atc_request(command, answer, sizeof answer);
        // Ends the text whatever atc_request wrote; printing through "%s" keeps percent signs in
        // the answer from being read as formats.
        answer[sizeof answer - 1] = '\0';
        say("%s", answer);
    }
}

// The n words of a line from group g on: a row runs (its result), a group
// is listed (and becomes the current one when move is set), a word that
// names nothing is reported (-1).
int32_t run_shell(Node *g, zvcli_parameter *words, uint32_t n, const char *line, bool move) {
    // Follows group names until a row turns up; the rest are its parameters. For "net ping 3",
    // with net a group and ping a row, i is 1 and count is 3 - 1 - 1 = 1, so the row gets "3".
    for (uint32_t i = 0; i < n; ++i) {
        const Entry e = find_entry(g, &words[i]);
        if (e.kind == Found::nothing) {
            print_not_found(words, i + 1);
            return -1;
        }
        if (e.kind == Found::group) {
            g = e.group;
            continue;
        }
        const uint32_t count = n - i - 1;
        // Tells cmd_help which group the row was named in. Saved and put back because a handler
        // may run another line through blv_shell_run_line before it returns.
        Node *const outer = g_shell.line_group;
        g_shell.line_group = g;
        const int32_t result = execute(e.number, e.row, count, count > 0 ? &words[i + 1] : nullptr, line);
        g_shell.line_group = outer;
        return result;
    }
    // Reached only when all words were groups. A line that ran a row leaves the current group
    // alone, whatever groups it named on the way.
    if (move) g_shell.current = g == &g_shell.root ? nullptr : g;
    list_group(g);
    return 0;
}

void run_line() {
    // blv_shell_split_params and blv_shell_parse_int: the interpreter's word splitter, numbers included.
    // A lone "-" is the number 0 here, which names nothing.
    const uint32_t n = zvcli::split_words(g_shell.line, g_shell.words, kWordsMax, true);
    // A line of nothing but separators has a length but no words.
    if (n == 0) return;
    if (g_shell.mode == kAtMode)
        run_at(g_shell.words[0].text);
    else
        run_shell(current_group(), g_shell.words, n, g_shell.line, true);
}

void clear_line() {
    // Wipes the whole buffer, because command_thread and cursor_up copy buffers at full size.
    memset(g_shell.line, 0, sizeof g_shell.line);
    g_shell.line_length = 0;
}

// Recalls the one remembered line. With three characters typed it sends three backspaces, three
// blanks and three backspaces, then the old line. Without history the typed text stays.
void cursor_up() {
    if (g_shell.history_length == 0) return;
    for (uint32_t k = 0; k < g_shell.line_length; ++k) echo("\b", 1);
    for (uint32_t k = 0; k < g_shell.line_length; ++k) echo(" ", 1);
    for (uint32_t k = 0; k < g_shell.line_length; ++k) echo("\b", 1);
    memcpy(g_shell.line, g_shell.history, sizeof g_shell.line);
    g_shell.line_length = g_shell.history_length;
    echo(g_shell.line, g_shell.line_length);
}

// One typed byte, with the lock held. Ctrl-C on an empty line gives back
// the abort handler of the row that ran last (to be called without the
// lock): a demo command it queued, still running, is asked to stop.
int (*take_byte(unsigned char c))(void) {
    // escape is 1 after ESC and 2 after ESC and '['. Up is ESC [ A; the other three arrows are
    // swallowed. Any other byte ends the sequence and is handled below as an ordinary one, so ESC
    // followed by x types x.
    if (g_shell.escape == 1) {
        g_shell.escape = 0;
        if (c == '[') {
            g_shell.escape = 2;
            return nullptr;
        }
    } else if (g_shell.escape == 2) {
        g_shell.escape = 0;
        if (c == 'A') {
            cursor_up();
            return nullptr;
        }
        if (c == 'B' || c == 'C' || c == 'D') return nullptr;
    }
    if (c == 27) {
        g_shell.escape = 1;
    } else if (c == 3) {
        int (*abort_handler)(void) = nullptr;
        // With text on the line Ctrl-C only discards that text, and the handler stays for a second
        // Ctrl-C. It is cleared when handed out, so it is called once.
        if (g_shell.line_length == 0) {
            abort_handler = g_shell.abort_slot;
            g_shell.abort_slot = nullptr;
        }
        echo("\r\n", 2);
        clear_line();
        prompt_locked();
        return abort_handler;
    } else if (c == 8 || c == 127) {
        if (g_shell.line_length > 0) {
            // Step back, blank the character, step back again.
            echo("\b \b", 3);
            g_shell.line[--g_shell.line_length] = '\0';
        }
    } else if (c == '\r') {
        // Only the carriage return ends a line. A line feed matches no branch, so CR LF runs the
        // line once.
        echo("\r\n", 2);
        if (g_shell.line_length > 0) {
            // Saved before run_line, because the splitter works in the line buffer itself.
            memcpy(g_shell.history, g_shell.line, g_shell.line_length);
            g_shell.history[g_shell.line_length] = '\0';
            g_shell.history_length = g_shell.line_length;
            // An inline row gives up the lock while it runs, but the line is cleared only
            // afterwards, since its parameters point into it.
            run_line();
            clear_line();
        }
        prompt_locked();
    } else if (c >= 32 && c <= 126 && g_shell.line_length < BLV_SHELL_LINE_MAX) {
        // The limit of 255 is checked first, so the terminator lands at index 255 at most; further
        // characters are dropped without an echo.
        g_shell.line[g_shell.line_length++] = char(c);
        g_shell.line[g_shell.line_length] = '\0';
        echo(reinterpret_cast<const char *>(&c), 1);
    }
    return nullptr;
}

int32_t cmd_help(uint32_t count, zvcli_parameter *params) {
    if (!lock()) return 1;
    static const zvcli::HelpPrinters kPrint = {list_group, print_usage, print_not_found};
    // "net help" explains net, the group Help was named in, even while another group is current.
    Node *g = g_shell.line_group != nullptr ? g_shell.line_group : current_group();
    const int32_t result = zvcli::help_walk(kBuiltins, g, count, params, kPrint);
    unlock();
    return result;
}

int32_t cmd_exit(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    // The current group is kept, so the next "blv" comes back to the same place.
    g_shell.mode = kAtMode;
    say("%s", kBanner);
    unlock();
    return 0;
}

// The manufacturing-test tree (mp_tool_run), run under the shell's mutex:
// the tool's result (the tree's rows tell their outcome in what they
// print), 1 when the argument vector finds no memory.
int32_t blv_mp_tool_command(uint32_t count, zvcli_parameter *params) {
    // One element more than count leaves a null after the last argument. The vector owns no text:
    // its entries point into params, and only the vector is freed.
    char **argv = g_shell.tool_vector_fails ? nullptr
                                            : static_cast<char **>(calloc(size_t(count) + 1, sizeof(char *)));
    if (argv == nullptr) {
        say("Error: out of memory\r\n");
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) argv[i] = params[i].text;
    int32_t result = 1;
    if (lock()) {
        result = mp_tool_dispatch(int(count), argv);
        unlock();
    }
    free(argv);
    return result;
}

int32_t cmd_reboot(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    say("Resetting...\r\n");
    at_reset();
    // Seen only when at_reset comes back.
    say("Fail to reboot.\r\n");
    unlock();
    return 0;
}

int32_t cmd_up(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    Node *g = current_group();
    if (g != &g_shell.root) {
        // Stores null rather than the root's address when the parent is the root. At the root
        // itself, Up prints nothing.
        g_shell.current = g->parent == &g_shell.root ? nullptr : g->parent;
        list_group(current_group());
    }
    unlock();
    return 0;
}

int32_t cmd_root(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    if (current_group() != &g_shell.root) {
        g_shell.current = nullptr;
        list_group(&g_shell.root);
    }
    unlock();
    return 0;
}

}  // namespace

// Repeated calls are harmless: the pool is made once. Registering a group needs it, so it must
// come before the first registration.
bool init_pool() {
    if (g_shell.pool_ready) return true;
    g_shell.pool_ready =
        tx_byte_pool_create(&g_shell.pool, "byte pool 0", g_pool_memory, sizeof g_pool_memory) == TX_SUCCESS;
    return g_shell.pool_ready;
}

// Makes the mutex and event flags if they are not there yet, then sets editor and mode back to the
// start. Registered groups stay. lock() is tested last, so a false return never leaves the mutex
// held.
bool init_state() {
    if (!g_shell.lock_ready) g_shell.lock_ready = tx_mutex_create(&g_shell.lock, "zvcli_mutex", TX_INHERIT) == TX_SUCCESS;
    if (!g_shell.handoff_ready)
        g_shell.handoff_ready = tx_event_flags_create(&g_shell.handoff, "zvcli_handoff") == TX_SUCCESS;
    if (!g_shell.lock_ready || !g_shell.handoff_ready || !lock()) return false;
    g_shell.mode = kAtMode;
    g_shell.current = nullptr;
    clear_line();
    memset(g_shell.history, 0, sizeof g_shell.history);
    g_shell.history_length = 0;
    memset(g_shell.words, 0, sizeof g_shell.words);
    g_shell.abort_slot = nullptr;
    g_shell.escape = 0;
    unlock();
    return true;
}

// Zeroes the kernel objects without deleting them and drops the tree without freeing its nodes. It
// therefore fits only when no running kernel still has these objects on its lists.
void forget_all() {
    g_shell.root = Node{};
    g_shell.current = nullptr;
    g_shell.line_group = nullptr;
    g_shell.mode = kAtMode;
    memset(g_shell.line, 0, sizeof g_shell.line);
    memset(g_shell.history, 0, sizeof g_shell.history);
    g_shell.line_length = g_shell.history_length = 0;
    memset(g_shell.words, 0, sizeof g_shell.words);
    g_shell.threads = 0;
    g_shell.abort_slot = nullptr;
    g_shell.tool_vector_fails = false;
    g_shell.lock_ready = g_shell.pool_ready = g_shell.handoff_ready = false;
    memset(&g_shell.lock, 0, sizeof g_shell.lock);
    memset(&g_shell.pool, 0, sizeof g_shell.pool);
    memset(&g_shell.handoff, 0, sizeof g_shell.handoff);
    memset(&g_shell.thread, 0, sizeof g_shell.thread);
    g_shell.escape = 0;
    g_shell.kept_length = 0;
    g_shell.paused = false;
    for (CommandSlot &s : g_shell.slots) s = CommandSlot{};
    g_shell.groups_hook = nullptr;
    g_shell.outside_busy = false;
}

}  // namespace blv_shell

using namespace blv_shell;

// The order matters: the groups hook can register only after init_state has made the lock, and it
// runs before the banner so the tree is complete when the first byte is read.
extern "C" void blv_shell_thread(uint32_t) {
    tx_thread_sleep(kStartDelayTicks);
    if (!init_state()) {
        say("ZVCLI initialization failed\r\n");
        return;
    }
    if (g_shell.groups_hook != nullptr) g_shell.groups_hook();
    say("%s", kBanner);
    blv_shell_prompt();
    for (;;) {
        if (g_shell.paused.load()) {
            tx_thread_sleep(kPausedPollTicks);
            continue;
        }
        char byte = 0;
        if (blv_uart_rx(&byte, 1, 0) != 1) continue;
        blv_shell_input(1, &byte);
        // what was typed while an inline row waited, in order
        char kept[kKeptMax];
        // Copied out and emptied before it is fed in: a kept carriage return can start another
        // inline row, which stores new bytes in the same place.
        const uint32_t kept_length = g_shell.kept_length;
        memcpy(kept, g_shell.kept, kept_length);
        g_shell.kept_length = 0;
        blv_shell_input(kept_length, kept);
    }
}

extern "C" int blv_shell_inline_wait(uint32_t ticks) {
    // Only the console's thread may read the port here; a row in its own thread would steal bytes
    // from the line editor.
    if (tx_thread_identify() != &g_shell.thread) {
        tx_thread_sleep(ticks);
        return 0;
    }
    const uint32_t start = tx_time_get();
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 0x20, 32
    // ticks.
    while (tx_time_get() - start < ticks) {
        // a full store leaves the rest in the port's ring
        if (g_shell.paused.load() || g_shell.kept_length == kKeptMax || blv_uart_rx_available() == 0) {
            tx_thread_sleep(1);
            continue;
        }
        char byte = 0;
        if (blv_uart_rx(&byte, 1, kInlineReadMs) != 1) continue;
        if (byte != 3) {
            // Cannot overrun, as the full store was ruled out above in this same turn.
            g_shell.kept[g_shell.kept_length++] = byte;
            continue;
        }
        if (!lock()) return 0;
        // Taken and cleared under the lock, so that blv_shell_abort on another thread cannot call
        // it a second time; called only after the unlock.
        int (*handler)(void) = g_shell.abort_slot;
        g_shell.abort_slot = nullptr;
        unlock();
        echo("^C\r\n", 4);
        if (handler != nullptr) handler();
        return 1;
    }
    return 0;
}

// Returns 0 even when the thread cannot be created; only the printed message tells. The pool comes
// first because the thread's hook registers groups in it.
extern "C" int blv_shell_start(void) {
    init_pool();
    tx_thread_sleep(kStartDelayTicks);
    if (tx_thread_create(&g_shell.thread, "ZVCLI DAM Thread", blv_shell_thread, 0, g_thread_stack,
                         sizeof g_thread_stack, kShellThreadPriority, kShellThreadPriority, TX_NO_TIME_SLICE,
                         TX_AUTO_START) != TX_SUCCESS) {
        say("Failed to start ZVCLI thread.\r\n");
        return 0;
    }
    blv_thread_list_add(&g_shell.thread);
    return 0;
}

extern "C" int blv_shell_run_line(const char *line, int32_t *result) {
    using namespace blv_shell;
    if (line == nullptr || strlen(line) > BLV_SHELL_LINE_MAX) return -1;
    // The lock alone is not enough, since execute drops it while a row runs. This flag keeps the
    // outside buffers for one line at a time; a row that was started this way and calls in again
    // gets -1.
    if (g_shell.outside_busy.exchange(true)) return -1;
    int rc = -1;
    if (lock()) {
        memset(g_shell.outside_line, 0, sizeof g_shell.outside_line);
        memcpy(g_shell.outside_line, line, strlen(line));
        const uint32_t n = zvcli::split_words(g_shell.outside_line, g_shell.outside_words, kWordsMax, true);
        // Starts at the root and does not move the current group. An empty line succeeds with
        // result 0 and prints nothing.
        const int32_t r = n > 0 ? run_shell(&g_shell.root, g_shell.outside_words, n, g_shell.outside_line, false) : 0;
        if (result != nullptr) *result = r;
        rc = 0;
        unlock();
    }
    g_shell.outside_busy = false;
    return rc;
}

// The node keeps the pointer to group, so the caller's structure must outlive the registration.
// New groups go to the end, which leaves the list numbers of their siblings unchanged.
extern "C" zvcli_group_handle blv_shell_register_group(zvcli_group_handle parent, const zvcli_command_group *group) {
    if (group == nullptr || !g_shell.pool_ready || !lock()) return nullptr;
    Node *up = parent != nullptr ? static_cast<Node *>(parent) : &g_shell.root;
    Node *node = nullptr;
    void *memory = nullptr;
    if ((up == &g_shell.root || in_tree(&g_shell.root, up)) &&
        tx_byte_allocate(&g_shell.pool, &memory, sizeof(Node), TX_NO_WAIT) == TX_SUCCESS) {
        node = static_cast<Node *>(memory);
        *node = Node{group, up, nullptr, nullptr};
        // Walks the address of each link, so the first child and a later sibling are attached in
        // the same way.
        Node **end = &up->first_child;
        while (*end != nullptr) end = &(*end)->next_sibling;
        *end = node;
    }
    unlock();
    return node;
}

extern "C" void blv_shell_unregister_group(zvcli_group_handle handle) {
    if (handle == nullptr || !lock()) return;
    auto *node = static_cast<Node *>(handle);
    // Only a registered node is touched: a stale handle is left alone.
    if (node != &g_shell.root && in_tree(&g_shell.root, node)) {
        // Unlinks the node before anything is freed, so the tree never points at released memory.
        for (Node **p = &node->parent->first_child; *p != nullptr; p = &(*p)->next_sibling)
            if (*p == node) {
                *p = node->next_sibling;
                break;
            }
        bool moved = false;
        free_subtree(node, moved);
        // free_subtree may have climbed to the root's address; null is the form the rest of the
        // code expects. The prompt is repeated only when the current group was removed.
        if (g_shell.current == &g_shell.root) g_shell.current = nullptr;
        if (moved) prompt_locked();
    }
    unlock();
}

extern "C" void blv_shell_show_list_and_prompt(void) {
    if (!lock()) return;
    list_group(current_group());
    prompt_locked();
    unlock();
}

extern "C" void blv_shell_abort(void) {
    if (!lock()) return;
    int (*handler)(void) = g_shell.abort_slot;
    g_shell.abort_slot = nullptr;
    unlock();
    if (handler != nullptr) handler();
}

// Takes the lock anew for each byte, so other threads get a turn within long input, and an abort
// handler runs without it. Null bytes are accepted as nothing to do.
extern "C" int32_t blv_shell_input(uint32_t length, const char *bytes) {
    if (bytes == nullptr) return 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (!lock()) return -1;
        int (*abort_handler)(void) = take_byte(static_cast<unsigned char>(bytes[i]));
        unlock();
        if (abort_handler != nullptr) abort_handler();
    }
    return 0;
}

extern "C" void blv_shell_prompt(void) {
    if (!lock()) return;
    prompt_locked();
    unlock();
}

// Takes no lock: the console thread and the inline wait test the flag before each read.
extern "C" void blv_shell_pause(void) { g_shell.paused = true; }

// Stored without the lock, which does not exist before the thread runs. The thread reads it once,
// so a later call has no effect.
extern "C" void blv_shell_groups_hook_set(void (*hook)(void)) { g_shell.groups_hook = hook; }
