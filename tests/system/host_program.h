// A program on the host beside the chip (a peer server, a capture), stopped
// with SIGTERM however the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "parent_tie.h"

namespace system_test {

struct HostProgram {
    pid_t pid;
    explicit HostProgram(const std::vector<std::string> &args) : pid(start(args)) {}
    static pid_t start(const std::vector<std::string> &args) {
        const pid_t parent = getpid();
        const bool tie = parent_tie_possible();
        const pid_t pid = fork();
        if (pid == 0) {
            if (tie) tie_to_parent(parent);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    ~HostProgram() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    HostProgram(const HostProgram &) = delete;
    HostProgram &operator=(const HostProgram &) = delete;
};

}  // namespace system_test
