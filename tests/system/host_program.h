// A program on the host beside the chip (a peer server, a capture), stopped
// with SIGTERM however the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace system_test {

struct HostProgram {
    pid_t pid;
    explicit HostProgram(const std::vector<std::string> &args) : pid(fork()) {
        if (pid == 0) {
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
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
