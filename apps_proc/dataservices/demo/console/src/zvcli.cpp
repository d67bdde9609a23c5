// The interpreter: group tree, line editor, word lookup and execution.
#include <stdlib.h>
#include <string.h>

#include "zvcli_state.h"

namespace zvcli {

// Turns typed bytes into commands run from a tree of groups, with the line, history, current group
// and thread count in one state object guarded by one lock. Input collects a line; a carriage
// return splits it into words, and each word picks a subgroup or a row from the group reached so
// far. A line of group names alone moves the current group, while a row runs its handler. Inline
// handlers run with the lock released, so they may call back into the interpreter; threaded ones
// first copy the line while the creator waits holding the lock.
CliState g_cli;

namespace {

constexpr uint32_t kHandoffBit = 1u;
constexpr uint16_t kCommandThreadPriority = 150;
// This stack also carries the thread's copy of the line and its parameter array, besides whatever
// the handler needs.
constexpr uint32_t kCommandThreadStack = 8096;
constexpr const char *kHelpUsage = "[Command (optional)]";
constexpr const char *kHelpText = "Display Command list or usage for a command";

// The two rows here fix the first root subgroup at list number 3, a value top_level_group
// subtracts as a literal; another row would need that changed too.
const zvcli_command_row kRootBuiltins[] = {
    {zvcli_cmd_help, 0, "Help", kHelpUsage, kHelpText, nullptr},
    {zvcli_cmd_exit, 0, "Exit", "", "Exits the application.", nullptr},
};
// Three rows put a group's own first row at number 4, the bound zvcli_execute tests before it
// offers a command to the module path.
const zvcli_command_row kGroupBuiltins[] = {
    {zvcli_cmd_help, 0, "Help", kHelpUsage, kHelpText, nullptr},
    {zvcli_cmd_up, 0, "Up", "", "Exit command group (move to parent group)", nullptr},
    {zvcli_cmd_root, 0, "Root", "", "Move to top-level group list", nullptr},
};

bool lock() { return zvrt_mutex_lock(g_cli.lock.get()) == 0; }
void unlock() { zvrt_mutex_unlock(g_cli.lock.get()); }

// Creates the handoff signal on first need. A failed attempt leaves the flag false, so the next
// threaded command tries again.
bool handoff_ready() {
    if (!g_cli.handoff_ready) g_cli.handoff_ready = zvrt_signal_init_default(&g_cli.handoff) == 0;
    return g_cli.handoff_ready;
}

// Runs with the lock held by its creator until it has its own copies.
void zvcli_command_thread(void *) {
    const CommandContext context = g_cli.context;
    char line[sizeof g_cli.line];
    memcpy(line, g_cli.line, sizeof line);
    zvcli_parameter params[ZVCLI_WORDS_MAX - 1] = {};
    // A line has at most 21 words and the row's name takes one, so 20 parameters are the most that
    // can follow.
    const uint32_t count = context.count <= ZVCLI_WORDS_MAX - 1 ? context.count : ZVCLI_WORDS_MAX - 1;
    for (uint32_t i = 0; i < count; ++i) {
        params[i] = context.params[i];
        // The words point into the interpreter's line: point them at ours.
        const ptrdiff_t at = context.params[i].text - g_cli.line;
        // A word at offset 5 of the shared line becomes offset 5 of the local copy, so it stays
        // readable when the next line is typed.
        if (at >= 0 && at < ptrdiff_t(sizeof line)) params[i].text = line + at;
    }
    // The creator goes on from here and may reuse the line, words and context; the code below uses
    // the local copies only.
    zvrt_signal_set(&g_cli.handoff, kHandoffBit);

    const int32_t result = context.row->handler != nullptr ? context.row->handler(count, params) : 1;
    if (!lock()) return;
    if (result == 2) {
        zvcli_print_usage(context.number, context.row);
        // The input thread printed its prompt when it had started this command, so usage text
        // printed later needs a fresh one.
        zvcli_prompt();
    }
    // Frees the place counted against ZVCLI_THREADS_MAX; the lock keeps this in step with the
    // check in zvcli_execute.
    --g_cli.threads;
    unlock();
}

// Entered and left with the lock held. top is the top-level group of the
// line, for commands of a user module's group.
void zvcli_execute(int32_t number, const zvcli_command_row *row, uint32_t count, zvcli_parameter *params,
                   zvcli_group_node *top) {
    if (row->run_in_thread != 0) {
        if (g_cli.threads >= ZVCLI_THREADS_MAX) {
            zvcli_printf(nullptr, "Max threads reached.\n");
            return;
        }
        if (!handoff_ready()) {
            zvcli_printf(nullptr, "Failed to create thread for command (%d).\n", -1);
            return;
        }
        // Counted before creation and taken back if creation fails. The context is a single shared
        // slot, which is enough because the lock is held until the new thread has copied it.
        ++g_cli.threads;
        g_cli.context = CommandContext{number, row, count, params};
        // A bit left set from before would end the wait below before the new thread has made its
        // copies.
        zvrt_signal_clear(&g_cli.handoff, kHandoffBit);
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "Command Thread");
        zvrt_thread_attr_set_priority(&attr, kCommandThreadPriority);
        zvrt_thread_attr_set_stack_size(&attr, kCommandThreadStack);
        zvrt_thread thread = nullptr;
        const zvrt_result r = zvrt_thread_create(&thread, &attr, zvcli_command_thread, nullptr);
        if (r != 0) {
            --g_cli.threads;
            zvcli_printf(nullptr, "Failed to create thread for command (%d).\n", int(r));
            return;
        }
        // The host kernel does not pre-empt on priority alone: wait until
        // the thread has copied what it needs before the line is reused.
        zvrt_signal_wait(&g_cli.handoff, kHandoffBit, ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        zvcli_printf(nullptr, "Seperate thread created for command (%d).\n", 0);
        return;
    }
    // Set for each inline command, even to null, so an abort cannot reach the handler of an
    // earlier one. Threaded commands return above and leave the slot as it was.
    g_cli.abort_slot = row->abort_handler;
    // Help, Up and Root take the lock themselves, and zvcli_abort needs it to reach the slot while
    // a handler is still running.
    unlock();
    // Read once into a local, so a change to null from another thread cannot fall between the test
    // and the call.
    const zvcli_module_path_fn module_path = g_cli.module_path.load();
    bool forwarded = false;
    int32_t result = 0;
    if (module_path != nullptr && number >= 4 && top != &g_cli.root)
        forwarded = module_path(top, number, row, count, count > 0 ? params : nullptr) != 0;
    if (!forwarded) result = row->handler != nullptr ? row->handler(count, count > 0 ? params : nullptr) : 1;
    if (!lock()) {
        zvcli_printf(nullptr, "Failed to re-take the mutex!\n");
        return;
    }
    if (result == 2) zvcli_print_usage(number, row);
}

// The top-level group of a line walked from the current group: at the
// root, the root's subgroup the first word names by its list number (the
// root itself when there is none); elsewhere the current group.
zvcli_group_node *top_level_group(const zvcli_parameter &first) {
    // Relies on the lookup having written the list number into the first word, even when it was
    // typed as a name. At the root, value 4 gives position 1, the second subgroup; Help has value
    // 1, starts at -2 and never reaches 0, so the root is returned.
    zvcli_group_node *g = current_group();
    if (g != &g_cli.root || g->first_child == nullptr) return g;
    int32_t position = first.value - 3;
    for (zvcli_group_node *c = g->first_child; c != nullptr; c = c->next_sibling, --position)
        if (position == 0) return c;
    return g;
}

// A lone "-" stays a plain word here, in line with zvcli_parse_integer, which wants a digit after
// the sign.
uint32_t split_line() { return split_words(g_cli.line, g_cli.words, ZVCLI_WORDS_MAX, false); }

Entry zvcli_find_entry(zvcli_group_node *g, zvcli_parameter *word) { return zvcli::find_entry(kBuiltins, g, word); }

// Walks the words from the current group without moving it. "Sub Help" runs Help for Sub and
// leaves the current group alone; "Sub" by itself makes Sub current. An unknown word stops the
// walk with nothing changed, and an empty line does nothing.
void zvcli_run_line() {
    const uint32_t n = split_line();
    zvcli_group_node *g = current_group();
    for (uint32_t i = 0; i < n; ++i) {
        const Entry e = zvcli_find_entry(g, &g_cli.words[i]);
        if (e.kind == Found::nothing) {
            print_not_found(g_cli.words, i + 1);
            return;
        }
        if (e.kind == Found::group) {
            g = e.group;
            continue;
        }
        const uint32_t count = n - i - 1;
        // Tells Help which group the line had reached, since the current group does not follow the
        // walk.
        g_cli.line_group = g;
        zvcli_execute(e.number, e.row, count, count > 0 ? &g_cli.words[i + 1] : nullptr,
                      top_level_group(g_cli.words[0]));
        g_cli.line_group = nullptr;
        return;
    }
    if (n > 0) g_cli.current = g;
}

// Frees children before their parent. The caller must already have taken the node out of its
// sibling list. If the current group lies inside, it climbs one parent with each freed node and
// ends at the parent of the removed subtree; moved reports that this happened.
void free_subtree(zvcli_group_node *node, bool &moved) {
    while (node->first_child != nullptr) {
        zvcli_group_node *c = node->first_child;
        node->first_child = c->next_sibling;
        free_subtree(c, moved);
    }
    if (g_cli.current == node) {
        g_cli.current = node->parent;
        moved = true;
    }
    free(node);
}

}  // namespace

const Builtins kBuiltins = {kRootBuiltins, uint32_t(sizeof kRootBuiltins / sizeof kRootBuiltins[0]), kGroupBuiltins,
                            uint32_t(sizeof kGroupBuiltins / sizeof kGroupBuiltins[0])};

// Unlike zvcli_init, this also frees every registered group and destroys the handoff signal, which
// handoff_ready then creates anew when next needed.
void forget_all() {
    zvrt::MutexGuard held(g_cli.lock.get());
    bool moved = false;
    while (g_cli.root.first_child != nullptr) {
        zvcli_group_node *c = g_cli.root.first_child;
        g_cli.root.first_child = c->next_sibling;
        free_subtree(c, moved);
    }
    g_cli.current = nullptr;
    g_cli.line_group = nullptr;
    memset(g_cli.line, 0, sizeof g_cli.line);
    memset(g_cli.history, 0, sizeof g_cli.history);
    g_cli.line_length = g_cli.history_length = 0;
    g_cli.threads = 0;
    g_cli.abort_slot = nullptr;
    g_cli.refuse_nodes = false;
    if (g_cli.handoff_ready) zvrt_signal_destroy(&g_cli.handoff);
    g_cli.handoff_ready = false;
}

}  // namespace zvcli

using namespace zvcli;

// The value is zeroed first, so each failing return leaves 0 behind. A sign is taken only before
// decimal digits: "-0x10" fails at the "x".
extern "C" uint32_t zvcli_parse_integer(const char *word, int32_t *value) {
    *value = 0;
    if (word == nullptr || *word == '\0') return 0;
    uint32_t base = 10;
    bool negative = false;
    const char *p = word;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (*p == '-') {
        negative = true;
        if (*++p == '\0') return 0;
    }
    // Decimal values stay within 31 bits, hexadecimal within 32; a step past
    // that is no integer (not a wrapped value).
    const uint32_t limit = base == 16 ? 0xFFFFFFFFu : 0x7FFFFFFFu;
    uint32_t v = 0;
    for (; *p != '\0'; ++p) {
        uint32_t digit;
        if (*p >= '0' && *p <= '9')
            digit = uint32_t(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = uint32_t(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = uint32_t(*p - 'A' + 10);
        else
            return 0;
        // Tests before multiplying, so v cannot wrap. For decimal 2147483647 the last step
        // compares 214748364 with (2147483647 - 7) / 10 = 214748364 and passes; a final 8 lowers
        // the bound to 214748363 and is refused, with or without a minus sign.
        if (v > (limit - digit) / base) return 0;
        v = v * base + digit;
    }
    *value = negative ? -int32_t(v) : int32_t(v);
    return 1;
}

extern "C" int32_t zvcli_init(void) {
    zvrt::MutexGuard held(g_cli.lock.get());
    g_cli.current = nullptr;
    memset(g_cli.line, 0, sizeof g_cli.line);
    memset(g_cli.history, 0, sizeof g_cli.history);
    g_cli.line_length = g_cli.history_length = 0;
    memset(g_cli.words, 0, sizeof g_cli.words);
    g_cli.abort_slot = nullptr;
    handoff_ready();
    return 1;
}

// Keeps the pointer to the group, not a copy. The node goes to the end of its parent's children,
// so the list numbers of earlier subgroups stay the same.
extern "C" zvcli_group_handle zvcli_group_add(zvcli_group_handle parent, const zvcli_command_group *group) {
    if (group == nullptr) return nullptr;
    if (!lock()) return nullptr;
    auto *up = static_cast<zvcli_group_node *>(parent);
    if (up == nullptr) up = &g_cli.root;
    zvcli_group_node *node = nullptr;
    if ((up == &g_cli.root || in_tree(&g_cli.root, up)) && !g_cli.refuse_nodes)
        node = static_cast<zvcli_group_node *>(calloc(1, sizeof(zvcli_group_node)));
    if (node != nullptr) {
        node->group = group;
        node->parent = up;
        zvcli_group_node **end = &up->first_child;
        while (*end != nullptr) end = &(*end)->next_sibling;
        *end = node;
    }
    unlock();
    return node;
}

extern "C" void zvcli_group_remove(zvcli_group_handle handle) {
    if (handle == nullptr || !lock()) return;
    auto *node = static_cast<zvcli_group_node *>(handle);
    // Only a registered node is touched: a stale handle is left alone.
    if (node != &g_cli.root && in_tree(&g_cli.root, node)) {
        // zvcli_unlink_group: the node leaves its parent's child list
        for (zvcli_group_node **p = &node->parent->first_child; *p != nullptr; p = &(*p)->next_sibling)
            if (*p == node) {
                *p = node->next_sibling;
                break;
            }
        bool moved = false;
        free_subtree(node, moved);
        // The root is stored as null in current, but free_subtree leaves the root's address there
        // when a top-level group goes.
        if (g_cli.current == &g_cli.root) g_cli.current = nullptr;
        if (moved) zvcli_prompt();
    }
    unlock();
}

// Edits the line byte by byte under the lock. Control bytes without a branch here are ignored,
// line feed among them, so "\r\n" runs a line once. Printable characters beyond ZVCLI_LINE_MAX are
// dropped and not echoed.
extern "C" int32_t zvcli_input(uint32_t length, const char *bytes) {
    if (bytes == nullptr) return 0;
    if (!lock()) return -1;
    // Characters appended in a row are echoed in one write, before anything
    // else is printed.
    uint32_t echo_from = g_cli.line_length;
    auto flush_echo = [&echo_from] {
        if (g_cli.line_length > echo_from) emit(&g_cli.line[echo_from], g_cli.line_length - echo_from);
    };
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c <= 126) {
            if (g_cli.line_length < ZVCLI_LINE_MAX) g_cli.line[g_cli.line_length++] = char(c);
            continue;
        }
        flush_echo();
        if (c == '\r') {
            emit("\r\n", 2);
            // Saved before the run, because splitting cuts the line up in place. An empty line
            // replaces the history too.
            memcpy(g_cli.history, g_cli.line, sizeof g_cli.history);
            g_cli.history_length = g_cli.line_length;
            zvcli_run_line();
            // Characters are appended without a terminator, so the unused part must be zero;
            // otherwise "ab" typed after "help" would be read as "ablp".
            memset(g_cli.line, 0, sizeof g_cli.line);
            g_cli.line_length = 0;
            zvcli_prompt();
        } else if (c == 8 || c == 127) {
            if (g_cli.line_length > 0) {
                emit("\b \b", 3);
                g_cli.line[--g_cli.line_length] = '\0';
            }
        } else if (c == 3) {
            // Ctrl-C: the typed line is discarded.
            emit("\r\n", 2);
            memset(g_cli.line, 0, sizeof g_cli.line);
            g_cli.line_length = 0;
            zvcli_prompt();
        } else if (c == 27 && i + 2 < length && bytes[i + 1] == '[' && bytes[i + 2] == 'A') {
            for (uint32_t k = 0; k < g_cli.line_length; ++k) emit("\b \b", 3);
            memcpy(g_cli.line, g_cli.history, sizeof g_cli.line);
            g_cli.line_length = g_cli.history_length;
            emit(g_cli.line, g_cli.line_length);
            // The recalled line has just been printed; moving the mark keeps the final flush from
            // echoing it again.
            echo_from = g_cli.line_length;
            break;  // what follows the sequence in this input is dropped
        }
        echo_from = g_cli.line_length;
    }
    flush_echo();
    unlock();
    return 0;
}

extern "C" void zvcli_show_list_and_prompt(void) {
    if (!lock()) return;
    zvcli_list_group(current_group());
    zvcli_prompt();
    unlock();
}

extern "C" void zvcli_module_path_set(zvcli_module_path_fn fn) { g_cli.module_path.store(fn); }

// Empties the slot under the lock and calls the handler after releasing it, so the handler may use
// the interpreter and a second abort does nothing.
extern "C" void zvcli_abort(void) {
    int (*handler)(void) = nullptr;
    if (!lock()) return;
    handler = g_cli.abort_slot;
    g_cli.abort_slot = nullptr;
    unlock();
    if (handler != nullptr) handler();
}

// Starts at the group the typed line had reached, or at the current group outside a line. When a
// word names nothing, the result 2 makes the caller print Help's own usage.
extern "C" int32_t zvcli_cmd_help(uint32_t count, zvcli_parameter *params) {
    if (!lock()) return 1;
    static const HelpPrinters kPrint = {zvcli_list_group, zvcli_print_usage, print_not_found};
    zvcli_group_node *g = g_cli.line_group != nullptr ? g_cli.line_group : current_group();
    const int32_t result = help_walk(kBuiltins, g, count, params, kPrint);
    unlock();
    return result;
}

extern "C" int32_t zvcli_cmd_exit(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    // zvcli_demo_exit: the demo has nothing to end, the exit only says so.
    zvcli_printf(nullptr, "Resetting...\n");
    zvcli_printf(nullptr, "Not Implemented.\n");
    unlock();
    return 0;
}

// Works from the current group, not from groups named earlier in the line: "Sub Up" typed at the
// root changes nothing.
extern "C" int32_t zvcli_cmd_up(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    zvcli_group_node *g = current_group();
    if (g != &g_cli.root) {
        g_cli.current = g->parent == &g_cli.root ? nullptr : g->parent;
        zvcli_list_group(current_group());
    }
    unlock();
    return 0;
}

// Lists the root only after an actual move, so at the root it prints nothing.
extern "C" int32_t zvcli_cmd_root(uint32_t, zvcli_parameter *) {
    if (!lock()) return 0;
    if (current_group() != &g_cli.root) {
        g_cli.current = nullptr;
        zvcli_list_group(&g_cli.root);
    }
    unlock();
    return 0;
}
