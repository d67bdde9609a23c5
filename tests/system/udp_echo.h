// A datagram from a socket of the image's stack to socat echoing on the
// host's loopback (slirp's gateway 10.0.2.2 is the host's 127.0.0.1), and
// the image's answer to "udp", for the whole-chip tests of data calls.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chip_runner.h"

namespace system_test {

// True once a socket of the kernel's table ("/proc/net/udp", "/proc/net/tcp")
// is bound to 127.0.0.1:port (listed as "0100007F:PPPP", the port in hex),
// polled for up to bound_ms. A fixed pause was not enough on a loaded
// machine: the datagram reached a closed port and the image waited for an
// answer that never came.
inline bool bound_on_loopback(const char *table_path, int port, int bound_ms) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    for (int waited = 0; waited < bound_ms; waited += 20) {
        if (FILE *table = std::fopen(table_path, "r")) {
            char line[256];
            bool found = false;
            char local[64];
            while (!found && std::fgets(line, sizeof line, table))
                found = std::sscanf(line, "%*s %63s", local) == 1 && std::string(local) == want;
            std::fclose(table);
            if (found) return true;
        }
        usleep(20000);
    }
    return false;
}

inline bool udp_bound_on_loopback(int port, int bound_ms) { return bound_on_loopback("/proc/net/udp", port, bound_ms); }

// The port socat listens on; the answer "apps.ctl udp" gave.
inline std::string udp_echo_round_trip(ChipRunner &chip, const std::string &port, const std::string &text) {
    const pid_t echo = fork();
    if (echo == 0) {
        execlp("socat", "socat", ("UDP4-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr").c_str(), "PIPE",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    if (echo < 0) return "fork failed";
    if (!udp_bound_on_loopback(std::atoi(port.c_str()), 10000)) {
        kill(echo, SIGTERM);
        waitpid(echo, nullptr, 0);
        return "socat did not bind 127.0.0.1:" + port;
    }
    const std::string answer = chip.control("udp 10.0.2.2 " + port + " " + text + "\n");
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    return answer;
}

}  // namespace system_test
