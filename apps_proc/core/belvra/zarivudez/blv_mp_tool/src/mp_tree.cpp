// The tree service of the manufacturing-test commands: the nodes, the walk
// by the leading words, the argument patterns and the usage lines.
#include <string.h>

#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "blv_mp_tool.h"
#include "blv_print.h"
#include "mp_tree.h"
#include "zvrt_guard.h"

// Keeps the command tree and runs typed commands against it. blv_list_append_node hangs a caller's
// record under a parent or the root; mp_tool_dispatch follows the leading words down through child
// nodes until one names a row, checks the remaining words with blv_mp_tool_args_fit, and then
// calls the handler or prints usage. The nodes live in g_tree, whose lock is held by append,
// dispatch, lookup and reset, and stays held while a handler runs. Records and rows are not
// copied, so their owner must keep them alive.
struct blv_mp_tool_node {
    // Null just for the root, since append refuses a null record; child_named relies on this and
    // reads the record of a child unchecked.
    const blv_mp_tool_node_record *record = nullptr;
    // Links without ownership: the nodes belong to TreeState::nodes.
    std::vector<blv_mp_tool_node *> children;
};

namespace {

constexpr size_t kListItemMax = 15;

struct TreeState {
    zvrt::LazyMutex lock;
    blv_mp_tool_node root;
    // Holds pointers, not nodes, so that growth of the vector leaves node addresses unchanged;
    // parents and callers keep those addresses.
    std::vector<std::unique_ptr<blv_mp_tool_node>> nodes;
};
TreeState g_tree;

bool path_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_'; }

// A text of decimal digits within [low, high]; an empty text is the
// number 0.
bool digits_within(std::string_view text, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Stopping the sum here prevents overflow on long input: with high 3, the first 9 of
        // "999..." already exceeds it. As number_of limits high to 18 digits, one more digit still
        // fits in 64 bits.
        if (value > high) continue;  // past the bound already; keep checking the digits
        value = value * 10 + uint64_t(c - '0');
    }
    return value >= low && value <= high;
}

bool number_of(std::string_view text, uint64_t *out) {
    if (text.empty() || text.size() > 18) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    *out = v;
    return true;
}

// One token's check of one word: "(a,b)" lists, "(1~9)" ranges, else any.
bool token_accepts(std::string_view token, std::string_view word) {
    if (token.size() < 2 || token.back() != ')') return true;
    const size_t open = token.find('(');
    if (open == std::string_view::npos) return true;
    // The subtraction drops the text up to "(" and the final ")": for "CHANNEL(0~3)" it is 12 - 7
    // - 2 = 3 characters, "0~3".
    const std::string_view inner = token.substr(open + 1, token.size() - open - 2);
    const size_t tilde = inner.find('~');
    uint64_t low = 0, high = 0;
    // If either side of the tilde is not a number, the text is treated as a list instead, where
    // "a~b" is one literal item.
    if (tilde != std::string_view::npos && number_of(inner.substr(0, tilde), &low) &&
        number_of(inner.substr(tilde + 1), &high))
        return digits_within(word, low, high);
    for (size_t at = 0; at <= inner.size();) {
        size_t comma = inner.find(',', at);
        if (comma == std::string_view::npos) comma = inner.size();
        const std::string_view item = inner.substr(at, comma - at);
        if (item.size() <= kListItemMax && item == word) return true;
        at = comma + 1;
    }
    return false;
}

void print_rows_below(const blv_mp_tool_node *node) {
    if (node->record != nullptr)
        for (uint32_t i = 0; i < node->record->row_count; ++i)
            blv_printf("\tmp_tool %s\r\n", node->record->rows[i].help);
    for (const blv_mp_tool_node *child : node->children) print_rows_below(child);
}

// Matches case exactly and returns the first hit, so of two children with the same name the later
// one is unreachable.
const blv_mp_tool_node *child_named(const blv_mp_tool_node *node, const char *word) {
    for (const blv_mp_tool_node *child : node->children)
        if (strcmp(child->record->name, word) == 0) return child;
    return nullptr;
}

const blv_mp_tool_row *row_named(const blv_mp_tool_node *node, const char *word) {
    if (node->record == nullptr || node->record->rows == nullptr) return nullptr;
    for (uint32_t i = 0; i < node->record->row_count; ++i)
        if (node->record->rows[i].name != nullptr && strcmp(node->record->rows[i].name, word) == 0)
            return &node->record->rows[i];
    return nullptr;
}

}  // namespace

extern "C" int blv_mp_tool_args_fit(const char *help, int argc, char **argv) {
    if (help == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) return 0;
    std::string_view rest(help);
    size_t skip = 0;
    while (skip < rest.size() && path_char(rest[skip])) ++skip;
    rest.remove_prefix(skip);
    const bool open_ended = rest.find("...") != std::string_view::npos;
    std::string_view tokens[BLV_MP_TOOL_TOKENS_MAX];
    int count = 0, required = 0;
    for (size_t at = 0; at < rest.size() && count < BLV_MP_TOOL_TOKENS_MAX;) {
        size_t end = rest.find(' ', at);
        if (end == std::string_view::npos) end = rest.size();
        if (end > at) {
            std::string_view t = rest.substr(at, end - at);
            // Brackets mark an optional word, which is checked if given but not counted as
            // required. Words meet tokens by position, so optional tokens belong at the end.
            if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
                t = t.substr(1, t.size() - 2);
            } else {
                ++required;
            }
            tokens[count++] = t;
        }
        at = end + 1;
    }
    const int most = open_ended ? BLV_MP_TOOL_TOKENS_MAX : count;
    if (argc < required || argc > most) return 0;
    // In an open-ended pattern, words beyond the listed tokens are not checked here, so the
    // handler has to examine them.
    for (int i = 0; i < argc && i < count; ++i) {
        if (argv[i] == nullptr || !token_accepts(tokens[i], argv[i])) return 0;
    }
    return 1;
}

extern "C" blv_mp_tool_node *blv_list_append_node(blv_mp_tool_node *parent, const blv_mp_tool_node_record *record) {
    if (record == nullptr || record->name == nullptr || (record->row_count > 0 && record->rows == nullptr))
        return nullptr;
    zvrt::MutexGuard held(g_tree.lock.get());
    std::unique_ptr<blv_mp_tool_node> node(new (std::nothrow) blv_mp_tool_node);
    if (node == nullptr) return nullptr;
    node->record = record;
    blv_mp_tool_node *at = parent != nullptr ? parent : &g_tree.root;
    at->children.push_back(node.get());
    g_tree.nodes.push_back(std::move(node));
    return g_tree.nodes.back().get();
}

// Also known as blv_mp_tool_dispatch.
extern "C" int mp_tool_dispatch(int argc, char **argv) {
    // Unusable arguments are treated as no words at all, which prints the whole listing.
    if (argc < 0 || (argc > 0 && argv == nullptr)) argc = 0;
    zvrt::MutexGuard held(g_tree.lock.get());
    const blv_mp_tool_node *node = &g_tree.root;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        // Children are tried before rows, so a child node hides a row of the same name in its
        // parent.
        if (const blv_mp_tool_node *child = child_named(node, argv[i])) {
            node = child;
            continue;
        }
        const blv_mp_tool_row *row = row_named(node, argv[i]);
        if (row == nullptr) break;
        const int rest = argc - i - 1;
        // Handlers read argv[0] without a check of their own and depend on this one. For "adc read
        // 2" the row is found at i = 1, so rest is 3 - 1 - 1 = 1 and the handler's argv starts at
        // "2".
        if (blv_mp_tool_args_fit(row->help, rest, argv + i + 1) == 0) {
            blv_printf("usage:\r\n");
            blv_printf("\tmp_tool %s\r\n", row->help);
        } else if (row->handler != nullptr) {
            row->handler(rest, argv + i + 1);
        }
        return 0;
    }
    // Reached when the words run out or one is unknown; the listing starts at the deepest node
    // matched, so "lte bogus" shows the lte rows.
    blv_printf("Usage:\r\n");
    print_rows_below(node);
    return 0;
}

namespace mp_tool_internal {

// Stricter than the dispatch walk: the words before the last must name nodes and the last a row,
// with nothing left over. A count of 0 gives null.
const blv_mp_tool_row *row_at(int count, const char *const *words) {
    zvrt::MutexGuard held(g_tree.lock.get());
    const blv_mp_tool_node *node = &g_tree.root;
    for (int i = 0; i + 1 < count; ++i) {
        node = child_named(node, words[i]);
        if (node == nullptr) return nullptr;
    }
    return count > 0 ? row_named(node, words[count - 1]) : nullptr;
}

// Invalidates every pointer blv_list_append_node has returned; the records and rows themselves are
// left alone.
void forget_tree() {
    zvrt::MutexGuard held(g_tree.lock.get());
    g_tree.root.children.clear();
    g_tree.nodes.clear();
}

}  // namespace mp_tool_internal
