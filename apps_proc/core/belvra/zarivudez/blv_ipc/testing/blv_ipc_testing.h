// The thread list and named objects for tests.
#pragma once

#include <string>
#include <vector>

// Forgets the lists and objects (their kernel went with the last chip).
void blv_ipc_testing_forget();
// Runs a command of "blv_ipc_debug" with these words, as the shell would
// (a word that is a number also counts as an integer); -1 for no such command.
int blv_ipc_testing_command(const std::string &name, const std::vector<std::string> &words);
