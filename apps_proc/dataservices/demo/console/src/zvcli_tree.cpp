// The group tree and the word rules shared by both consoles.
#include <stdio.h>
#include <string.h>

#include "zvcli_tree.h"

namespace zvcli {

namespace {

// Numbers a group's entries in one sequence, built-in rows first, then the group's own rows, then
// its child groups, and finds them by that number or by name. split_words cuts a typed line into
// words, find_entry resolves one word against one group, and help_walk repeats that, going down a
// level for each group it meets. Built-in rows and printing are passed in through Builtins and
// HelpPrinters. No lock is taken here, so the tree must not change during a call.
uint32_t row_count(const zvcli_group_node *g) {
    return g->group != nullptr && g->group->rows != nullptr ? g->group->row_count : 0;
}

// Numbers start at 1, and n is what remains after each section is subtracted. With three
// built-ins, 4 leaves n = 0 and gives the group's first own row; a number past the last child runs
// out of the loop as nothing.
Entry entry_at(const Builtins &builtins, zvcli_group_node *g, int32_t number) {
    Entry e{Found::nothing, nullptr, nullptr, number};
    if (number < 1) return e;
    uint32_t n = uint32_t(number) - 1;
    if (n < builtins.count(g)) return Entry{Found::row, builtins.row(g, n), nullptr, number};
    n -= builtins.count(g);
    if (n < row_count(g)) return Entry{Found::row, &g->group->rows[n], nullptr, number};
    n -= row_count(g);
    for (zvcli_group_node *c = g->first_child; c != nullptr; c = c->next_sibling, --n)
        if (n == 0) return Entry{Found::group, nullptr, c, number};
    return e;
}

}  // namespace

bool same_name(const char *word, const char *name) {
    if (word == nullptr || name == nullptr) return false;
    for (;; ++word, ++name) {
        char a = *word, b = *name;
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
        if (a == '\0') return true;
    }
}

// A word that parsed as an integer is tried as a number and never as a name, so an entry named "7"
// cannot be reached by its name. A name match stores the entry's number in word->value but leaves
// value_valid at 0.
Entry find_entry(const Builtins &builtins, zvcli_group_node *g, zvcli_parameter *word) {
    if (word->value_valid != 0) return entry_at(builtins, g, word->value);
    int32_t number = 1;
    for (uint32_t i = 0; i < builtins.count(g); ++i, ++number)
        if (same_name(word->text, builtins.row(g, i)->name)) {
            word->value = number;
            return Entry{Found::row, builtins.row(g, i), nullptr, number};
        }
    for (uint32_t i = 0; i < row_count(g); ++i, ++number)
        if (same_name(word->text, g->group->rows[i].name)) {
            word->value = number;
            return Entry{Found::row, &g->group->rows[i], nullptr, number};
        }
    for (zvcli_group_node *c = g->first_child; c != nullptr; c = c->next_sibling, ++number)
        if (same_name(word->text, c->group->name)) {
            word->value = number;
            return Entry{Found::group, nullptr, c, number};
        }
    return Entry{Found::nothing, nullptr, nullptr, 0};
}

// wanted is compared and never dereferenced; from itself does not count as inside.
bool in_tree(const zvcli_group_node *from, const zvcli_group_node *wanted) {
    for (const zvcli_group_node *c = from->first_child; c != nullptr; c = c->next_sibling)
        if (c == wanted || in_tree(c, wanted)) return true;
    return false;
}

void path_of(const zvcli_group_node *g, char separator, char *out, size_t size) {
    const zvcli_group_node *chain[64];
    size_t depth = 0;
    for (const zvcli_group_node *n = g; n != nullptr && n->group != nullptr && depth < 64; n = n->parent)
        chain[depth++] = n;
    size_t used = 0;
    out[0] = '\0';
    while (depth > 0 && used + 1 < size) {
        const zvcli_group_node *n = chain[--depth];
        const char sep[2] = {separator, '\0'};
        const int w = snprintf(out + used, size - used, "%s%s", used > 0 ? sep : "",
                               n->group->name != nullptr ? n->group->name : "");
        // w is the length the text needed, so a name that does not fit ends the path, cut but
        // terminated.
        if (w < 0 || used + size_t(w) >= size) break;
        used += size_t(w);
    }
}

int32_t help_walk(const Builtins &builtins, zvcli_group_node *g, uint32_t count, zvcli_parameter *params,
                  const HelpPrinters &print) {
    if (count == 0 || params == nullptr) {
        print.list_group(g);
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Entry e = find_entry(builtins, g, &params[i]);
        if (e.kind == Found::nothing) {
            print.not_found(params, i + 1);
            return 2;
        }
        if (e.kind == Found::group) {
            g = e.group;
            if (i + 1 == count) print.list_group(g);
            continue;
        }
        if (i + 1 == count) {
            print.usage(e.number, e.row);
            return 0;
        }
        // A row ends the walk, so a word after it is an error and is printed too; i + 2 cannot
        // pass count, as i + 1 is below it here.
        print.not_found(params, i + 2);
        return 2;
    }
    return 0;
}

// Cuts the line in place: the words point into it, so it must outlive them. Text after the max-th
// word is left out.
uint32_t split_words(char *line, zvcli_parameter *words, uint32_t max, bool lone_minus_zero) {
    uint32_t n = 0;
    char *p = line;
    while (*p != '\0' && n < max) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        zvcli_parameter &w = words[n++];
        w.text = p;
        while (*p != '\0' && *p != ' ') ++p;
        if (*p == ' ') *p++ = '\0';
        if (lone_minus_zero && strcmp(w.text, "-") == 0) {
            w.value = 0;
            w.value_valid = 1;
        } else {
            w.value_valid = zvcli_parse_integer(w.text, &w.value);
        }
    }
    return n;
}

}  // namespace zvcli
