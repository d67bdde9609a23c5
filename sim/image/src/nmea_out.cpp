// A host thread writes the queued sentences to the pty, waiting for room
// when the reader is slow, so that the kernel thread delivering them never
// blocks in a host call. The queue holds whole sentences up to a bound.
#include "nmea_out.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t kQueueBytes = 64 * 1024;

struct Out {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    size_t queued = 0;
    int fd = -1;
    NmeaOutCounts counts;
};

Out g_out;

// Writes all of one sentence, waiting for room; false when the line is gone.
bool write_all(int fd, const std::string &s) {
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n > 0) {
            at += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 1000);
    }
    return true;
}

// What the far side writes (a reader's probes) is read and thrown away, so
// that it never fills the line.
void discard_input(int fd) {
    char junk[256];
    while (::read(fd, junk, sizeof junk) > 0) {
    }
}

void writer() {
    for (;;) {
        std::string s;
        int fd;
        {
            std::unique_lock<std::mutex> held(g_out.mu);
            g_out.cv.wait_for(held, std::chrono::milliseconds(500), [] { return !g_out.queue.empty(); });
            fd = g_out.fd;
            if (g_out.queue.empty()) {
                held.unlock();
                discard_input(fd);
                continue;
            }
            s = std::move(g_out.queue.front());
            g_out.queue.pop_front();
            g_out.queued -= s.size();
        }
        discard_input(fd);
        const bool ok = write_all(fd, s);
        std::lock_guard<std::mutex> held(g_out.mu);
        if (ok) {
            g_out.counts.sentences++;
            g_out.counts.bytes += s.size();
        } else {
            g_out.counts.dropped++;
        }
    }
}

}  // namespace

void nmea_out_start(int master_fd) {
    fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> held(g_out.mu);
        g_out.fd = master_fd;
    }
    std::thread(writer).detach();
}

void nmea_out_write(const char *text, size_t length) {
    std::lock_guard<std::mutex> held(g_out.mu);
    if (g_out.fd < 0 || text == nullptr || length == 0 || g_out.queued + length > kQueueBytes) {
        g_out.counts.dropped++;
        return;
    }
    g_out.queue.emplace_back(text, length);
    g_out.queued += length;
    g_out.cv.notify_one();
}

NmeaOutCounts nmea_out_counts() {
    std::lock_guard<std::mutex> held(g_out.mu);
    return g_out.counts;
}
