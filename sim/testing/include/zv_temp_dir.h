// Temporary folders of test processes that do not outlive their owner.
//
// A test process that is killed (a time-out, a crash, a chip reset that
// ends it at once) never removes its folders, and a folder that holds
// flash images is large. The folder's name carries the owner's process id;
// every new folder of the same prefix first removes those whose owner is
// gone.
#pragma once

#include <string>

// Makes /tmp/<prefix>_<pid>_XXXXXX after removing the folders of that
// prefix whose process has ended; empty when it cannot be made.
std::string zv_make_temp_dir(const std::string &prefix);

// Removes a folder and everything in it (best effort).
void zv_remove_tree(const std::string &path);
