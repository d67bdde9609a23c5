/*
 * Lets a test clear the tool's tree, registration and row state, and look up a row from a path
 * written as one string, which is split at whitespace into the word array row_at takes.
 */
#include "blv_mp_tool_testing.h"

#include <sstream>
#include <string>
#include <vector>

#include "mp_tree.h"

void blv_mp_tool_testing_forget() {
    mp_tool_internal::forget_tree();
    mp_tool_internal::forget_registration();
    mp_tool_internal::forget_rows();
}

const blv_mp_tool_row *blv_mp_tool_testing_row(const char *path) {
    // A null path reads as an empty one: row_at is then asked with a count of 0.
    std::istringstream in(path == nullptr ? "" : path);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<const char *> texts;
    // The pointers are taken once words is complete, since a later push_back could move the
    // strings.
    for (const std::string &w : words) texts.push_back(w.c_str());
    return mp_tool_internal::row_at(int(texts.size()), texts.data());
}
