/*
 * The manufacturing-test tree under the console's "mp_tool" command: nodes
 * of rows {handler, name, help text}, walked by the leading words of a
 * line; the remaining words are checked against the row's help text before
 * its handler runs. Every row prints "key=value" lines for the production
 * line's host.
 *
 *   mp_tool_register_groups();                // once, at console start
 *   char *words[] = {"adc", "read", "3"};
 *   mp_tool_dispatch(3, words);               // "value=..." "raw=..."
 *
 * Help-text patterns: the leading run of lower-case letters, digits, blanks
 * and underscores (the path) is skipped; the rest is split at blanks into
 * tokens. "[X]" is optional, "X(a,b)" takes one of the listed texts,
 * "X(1~9)" decimal digits in that range, any other token any text; a
 * pattern with "..." takes up to 64 words.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Words after the row's path: 0 pass, 1 fail (the tree ignores it). */
typedef int (*blv_mp_tool_handler)(int argc, char **argv);

typedef struct blv_mp_tool_row {
    blv_mp_tool_handler handler;
    const char *name;
    const char *help;  /* the full path and the argument pattern */
} blv_mp_tool_row;

typedef struct blv_mp_tool_node_record {
    const char *name;
    uint32_t row_count;
    const blv_mp_tool_row *rows;
} blv_mp_tool_node_record;

typedef struct blv_mp_tool_node blv_mp_tool_node;

#define BLV_MP_TOOL_TOKENS_MAX 64

/* Appends a node under parent (null: the root), after the ones there:
 * the node, or null (no record, no name, or no memory). */
blv_mp_tool_node *blv_list_append_node(blv_mp_tool_node *parent, const blv_mp_tool_node_record *record);
/* Walks the tree by the words, checks the rest against the row's pattern
 * and runs it; prints the row's usage ("usage:") or every row below the
 * last node named ("Usage:") instead. Always 0. */
int mp_tool_dispatch(int argc, char **argv);
/* Whether the words fit the row's pattern (1) or not (0). */
int blv_mp_tool_args_fit(const char *help, int argc, char **argv);
/* Adds the manufacturing-test nodes under the root (once): 0, or -1. */
int mp_tool_register_groups(void);

#ifdef __cplusplus
}
#endif
