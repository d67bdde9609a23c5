// The group tree and the word rules shared by the console command
// interpreter and the live console: both keep the same nodes and look
// words up the same way; they differ in their built-in rows, where nodes
// come from and what a lone "-" is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvcli.h"

namespace zvcli {

// A node of a group tree; the root has no descriptor.
struct zvcli_group_node {
    const zvcli_command_group *group;
    zvcli_group_node *parent;
    zvcli_group_node *first_child;
    zvcli_group_node *next_sibling;
};

// The built-in rows that come first in the root and in any other group.
struct Builtins {
    const zvcli_command_row *root;
    uint32_t root_count;
    const zvcli_command_row *group;
    uint32_t group_count;

    uint32_t count(const zvcli_group_node *g) const { return g->group == nullptr ? root_count : group_count; }
    const zvcli_command_row *row(const zvcli_group_node *g, uint32_t i) const {
        return g->group == nullptr ? &root[i] : &group[i];
    }
};

enum class Found { nothing, row, group };

struct Entry {
    Found kind;
    const zvcli_command_row *row;
    zvcli_group_node *group;
    int32_t number;
};

// Whole-word match ignoring the case of ASCII letters.
bool same_name(const char *word, const char *name);
// A word names an entry by list number or by name; a match by name gives
// the word the entry's number.
Entry find_entry(const Builtins &builtins, zvcli_group_node *g, zvcli_parameter *word);
bool in_tree(const zvcli_group_node *from, const zvcli_group_node *wanted);
// The names from the top-level group down, joined by separator.
void path_of(const zvcli_group_node *g, char separator, char *out, size_t size);
// How a console shows what "Help" finds.
struct HelpPrinters {
    void (*list_group)(const zvcli_group_node *g);
    void (*usage)(int32_t number, const zvcli_command_row *row);
    void (*not_found)(const zvcli_parameter *words, uint32_t count);
};
// "Help" over its words from group g: no words list g; words ending on a
// group list it, on a row show its usage; 2 after a word naming nothing
// (a row followed by more words names nothing), else 0.
int32_t help_walk(const Builtins &builtins, zvcli_group_node *g, uint32_t count, zvcli_parameter *params,
                  const HelpPrinters &print);
// Splits the line in place into at most max words; the word count. With
// lone_minus_zero a lone "-" is the integer 0.
uint32_t split_words(char *line, zvcli_parameter *words, uint32_t max, bool lone_minus_zero);

}  // namespace zvcli
