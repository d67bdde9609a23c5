/*
 * Makes scratch directories under /tmp named after their owner's pid; each new one is preceded by
 * a sweep that deletes same-prefix directories whose owner no longer runs.
 */
#include "zv_temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char *kTop = "/tmp";

// The owner's id in "<prefix>_<pid>_<six characters>"; 0 for another name.
pid_t owner_of(const char *name, const std::string &prefix) {
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0 || name[prefix.size()] != '_') return 0;
    const char *digits = name + prefix.size() + 1;
    char *end = nullptr;
    errno = 0;
    const long pid = strtol(digits, &end, 10);
    // With prefix "t", "t_123_abcdef" gives 123, while "t_123_abc" gives 0 because its tail is not
    // six characters long.
    if (end == digits || *end != '_' || strlen(end + 1) != 6 || errno != 0 || pid <= 0) return 0;
    return pid_t(pid);
}

// Signal 0 only probes: EPERM means the process exists under another user, so ESRCH alone counts
// as gone.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

void remove_orphans(const std::string &prefix) {
    std::vector<std::string> orphans;
    if (DIR *d = opendir(kTop)) {
        while (const dirent *e = readdir(d)) {
            const pid_t owner = owner_of(e->d_name, prefix);
            if (owner != 0 && gone(owner)) orphans.push_back(std::string(kTop) + "/" + e->d_name);
        }
        closedir(d);
    }
    for (const std::string &o : orphans) zv_remove_tree(o);
}

}  // namespace

void zv_remove_tree(const std::string &path) {
    // FTW_DEPTH visits contents before their directory, which is then empty when removed; FTW_PHYS
    // keeps the walk from following symlinks.
    nftw(path.c_str(),
         [](const char *p, const struct stat *, int, struct FTW *) {
             remove(p);   // the rest still goes
             return 0;
         },
         16, FTW_DEPTH | FTW_PHYS);
}

std::string zv_make_temp_dir(const std::string &prefix) {
    remove_orphans(prefix);
    std::string tmpl = std::string(kTop) + "/" + prefix + "_" + std::to_string(getpid()) + "_XXXXXX";
    // mkdtemp writes the final name over the X's in place.
    if (mkdtemp(tmpl.data()) == nullptr) return "";
    return tmpl;
}
