// A datagram from a socket of the image's stack to socat echoing on the
// host's loopback (slirp's gateway 10.0.2.2 is the host's 127.0.0.1), and
// the image's answer to "udp", for the whole-chip tests of data calls.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"

namespace system_test {

// The port socat listens on; the answer "apps.ctl udp" gave.
inline std::string udp_echo_round_trip(ChipRunner &chip, const std::string &port, const std::string &text) {
    const pid_t echo = fork();
    if (echo == 0) {
        execlp("socat", "socat", ("UDP4-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr").c_str(), "PIPE",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    if (echo < 0) return "fork failed";
    usleep(400000);   // until it listens
    const std::string answer = chip.control("udp 10.0.2.2 " + port + " " + text + "\n");
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    return answer;
}

}  // namespace system_test
