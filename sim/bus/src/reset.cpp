// The chip's reset line: the first reset (or power-off) prints its reason,
// keeps it in the run directory and ends the image with the status the
// launcher restarts on (or stops on).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "hw_io.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"

namespace {

struct ResetLine {
    std::mutex mu;
    std::string dir;
    std::atomic<void (*)(void)> hook{nullptr};
};

ResetLine &line() {
    static ResetLine *l = new ResetLine;  // never destroyed: a model may reset during exit
    return *l;
}

}  // namespace

void sim_chip_set_reset_dir(const char *dir) {
    ResetLine &l = line();
    std::lock_guard<std::mutex> g(l.mu);
    l.dir = dir ? dir : "";
}

void sim_chip_set_reset_hook(void (*hook)(void)) { line().hook = hook; }

namespace {

constexpr int kHaltWaitMs = 2000;

// The chip stops: the first stop wins, a second one (a bite racing PS_HOLD)
// waits here until the process ends.
[[noreturn]] void stop_chip(const std::string &message, const char *reason, int status) {
    static std::mutex once;
    once.lock();
    // The processor stops first: what the hook reads (the message ring, the
    // RAM trace) is then as the firmware left it, not being written. A
    // thread that reaches no preemption point in time is left running.
    sim_cpu_halt(kHaltWaitMs);
    ResetLine &l = line();
    if (auto hook = l.hook.exchange(nullptr)) hook();
    fflush(stdout);
    fprintf(stderr, "%s\n", message.c_str());
    fflush(stderr);
    std::string dir;
    {
        std::lock_guard<std::mutex> g(l.mu);
        dir = l.dir;
    }
    if (!dir.empty()) {
        // A new file renamed into place: readers never see half a reason, and
        // the launcher tells a fresh reason from the last run's by its inode.
        std::string path = dir + "/reset_reason", tmp = path + ".new";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string text = std::string(reason) + "\n";
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
            perror("chip: reset reason");
            unlink(tmp.c_str());
        }
    }
    _exit(status);
}

}  // namespace

extern "C" [[noreturn]] void sim_chip_reset(const char *reason) {
    const char *why = reason ? reason : "unknown";
    stop_chip(std::string("chip reset: ") + why, why, SIM_EXIT_RESET);
}

[[noreturn]] void sim_chip_power_off() { stop_chip("chip power off", "power off", SIM_EXIT_POWER_OFF); }

[[noreturn]] void sim_chip_download_mode() {
    stop_chip("chip reset: download mode", "download mode", SIM_EXIT_DOWNLOAD);
}
