#include "sim_serial_endpoint.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include <vector>

namespace {

std::mutex g_registry_mu;
std::map<std::string, SimSerialEndpoint *> g_registry;

constexpr uint32_t kWatchMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// One inotify instance serves every endpoint of the process (the host
// allows few per user, and several chips may run side by side). Each
// reader polls it; whoever reads it applies the events to their endpoints
// under the lock, so that a reader that waited for the lock finds the
// events before it were applied.
struct Watches {
    std::mutex mu;
    int fd = -1;
    int users = 0;
    std::map<int, SimSerialEndpoint *> by_wd;
};
Watches g_watches;

// Host programs that have each of the devices open now (the launcher,
// which holds them for the run, and this process left out): opens seen
// before this boot's watches began. One walk over every process's open
// files counts them for all the devices at once.
void count_opens(std::map<std::string, int> *devices) {
    const pid_t self = getpid(), launcher = getppid();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return;
    while (struct dirent *p = readdir(proc)) {
        const pid_t pid = pid_t(atoi(p->d_name));
        if (pid <= 0 || pid == self || pid == launcher) continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR *d = opendir(fds.c_str());
        if (d == nullptr) continue;
        while (struct dirent *f = readdir(d)) {
            char target[PATH_MAX] = {};
            const std::string link = fds + "/" + f->d_name;
            const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            if (len <= 0) continue;
            auto it = devices->find(target);
            if (it != devices->end()) ++it->second;
        }
        closedir(d);
    }
    closedir(proc);
}

}  // namespace

int SimSerialEndpoint::watch(const char *name, int master_fd) {
    char dev[64] = {};
    if (ptsname_r(master_fd, dev, sizeof dev) != 0) {
        const int e = errno;
        fprintf(stderr, "serial endpoint %s: fd %d is no pty master: %s\n", name, master_fd, strerror(e));
        return -e;
    }
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> watches(g_watches.mu);
    if (g_watches.fd < 0) g_watches.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wd = g_watches.fd < 0 ? -1 : inotify_add_watch(g_watches.fd, dev, kWatchMask);
    if (stop < 0 || wake < 0 || wd < 0) {
        const int e = errno;
        fprintf(stderr, "serial endpoint %s: cannot watch %s: %s\n", name, dev, strerror(e));
        for (int fd : {stop, wake})
            if (fd >= 0) ::close(fd);
        if (g_watches.users == 0 && g_watches.fd >= 0) {
            ::close(g_watches.fd);
            g_watches.fd = -1;
        }
        return -e;
    }
    ++g_watches.users;
    g_watches.by_wd[wd] = this;
    std::lock_guard<std::mutex> held(mu_);
    name_ = name;
    device_ = dev;
    master_ = master_fd;
    wd_ = wd;
    stop_fd_ = stop;
    wake_fd_ = wake;
    return 0;
}

// Reads what the instance holds and applies it (g_watches.mu held): each
// endpoint's line changes wait for its own reader, which is woken.
void SimSerialEndpoint::apply_watch_events() {
    alignas(struct inotify_event) char ev[4096];
    ssize_t n;
    while ((n = read(g_watches.fd, ev, sizeof ev)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(ev + at);
            at += ssize_t(sizeof(struct inotify_event)) + e->len;
            auto it = g_watches.by_wd.find(e->wd);
            if (it == g_watches.by_wd.end()) continue;   // a watch removed meanwhile
            SimSerialEndpoint &ep = *it->second;
            std::lock_guard<std::mutex> held(ep.mu_);
            const bool before = ep.override_ >= 0 ? ep.override_ == 1 : ep.opens_ > 0;
            if (e->mask & IN_OPEN) ++ep.opens_;
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && ep.opens_ > 0) --ep.opens_;
            const bool after = ep.override_ >= 0 ? ep.override_ == 1 : ep.opens_ > 0;
            if (before == after) continue;
            ep.lines_.push_back(after);
            const uint64_t one = 1;
            if (::write(ep.wake_fd_, &one, sizeof one) < 0) perror("serial endpoint wake");
        }
    }
}

// The line changes seen for this endpoint, in order, on its reader.
void SimSerialEndpoint::deliver_lines() {
    std::vector<bool> lines;
    LineChange cb;
    void *ctx;
    {
        std::lock_guard<std::mutex> held(mu_);
        lines.swap(lines_);
        cb = line_change_;
        ctx = ctx_;
    }
    if (cb)
        for (bool line : lines) cb(ctx, line);
}

void SimSerialEndpoint::start(int opens) {
    {
        std::lock_guard<std::mutex> held(mu_);
        opens_ = opens;
    }
    {
        std::lock_guard<std::mutex> held(g_registry_mu);
        g_registry[name_] = this;
    }
    thread_ = std::thread([this] { reader(); });
}

int SimSerialEndpoint::join(const char *name, int master_fd) {
    const Join one = {this, name, master_fd};
    return join_all(&one, 1);
}

int SimSerialEndpoint::join_all(const Join *joins, size_t count) {
    // Every watch is set before the opens are counted: an open after the
    // count is one the watch sees.
    for (size_t n = 0; n < count; ++n) {
        const int rc = joins[n].endpoint->watch(joins[n].name, joins[n].master_fd);
        if (rc == 0) continue;
        for (size_t k = 0; k < n; ++k) joins[k].endpoint->close();
        return rc;
    }
    if (count == 0) return 0;
    std::map<std::string, int> opens;
    for (size_t n = 0; n < count; ++n) opens[joins[n].endpoint->device()] = 0;
    count_opens(&opens);
    for (size_t n = 0; n < count; ++n) joins[n].endpoint->start(opens[joins[n].endpoint->device()]);
    return 0;
}

void SimSerialEndpoint::close() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) perror("serial endpoint stop");
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> held(g_registry_mu);
        auto it = g_registry.find(name_);
        if (it != g_registry.end() && it->second == this) g_registry.erase(it);
    }
    {
        std::lock_guard<std::mutex> watches(g_watches.mu);
        std::lock_guard<std::mutex> held(mu_);
        if (wd_ >= 0) {
            inotify_rm_watch(g_watches.fd, wd_);
            g_watches.by_wd.erase(wd_);
            wd_ = -1;
            if (--g_watches.users == 0) {
                ::close(g_watches.fd);
                g_watches.fd = -1;
            }
        }
    }
    std::lock_guard<std::mutex> held(mu_);
    for (int *fd : {&stop_fd_, &wake_fd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    lines_.clear();
    master_ = -1;   // the launcher's
}

SimSerialEndpoint *SimSerialEndpoint::find(const char *name) {
    std::lock_guard<std::mutex> held(g_registry_mu);
    auto it = g_registry.find(name);
    return it == g_registry.end() ? nullptr : it->second;
}

void SimSerialEndpoint::set_receiver(Receiver receiver, LineChange line_change, void *ctx) {
    std::lock_guard<std::mutex> held(mu_);
    receiver_ = receiver;
    line_change_ = line_change;
    ctx_ = ctx;
}

long SimSerialEndpoint::write(const uint8_t *data, size_t length) {
    int fd;
    bool notice;
    {
        std::lock_guard<std::mutex> held(mu_);
        fd = master_;
        notice = room_ != nullptr;
    }
    if (fd < 0) return -EBADF;
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno != EAGAIN) return -errno;
    const size_t took = n > 0 ? size_t(n) : 0;
    // The reader watches for room from now on (woken to look again).
    if (took < length && notice && !want_room_.exchange(true)) {
        const uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) perror("serial endpoint wake");
    }
    return long(took);
}

void SimSerialEndpoint::set_room_notice(Room room, void *ctx) {
    std::lock_guard<std::mutex> held(mu_);
    room_ = room;
    room_ctx_ = ctx;
}

std::string SimSerialEndpoint::device() {
    std::lock_guard<std::mutex> held(mu_);
    return device_;
}

bool SimSerialEndpoint::dtr() {
    std::lock_guard<std::mutex> held(mu_);
    return override_ >= 0 ? override_ == 1 : opens_ > 0;
}

void SimSerialEndpoint::set_dtr_override(int mode) {
    LineChange cb;
    void *ctx;
    bool before, after;
    {
        std::lock_guard<std::mutex> held(mu_);
        before = override_ >= 0 ? override_ == 1 : opens_ > 0;
        override_ = mode < 0 ? -1 : (mode ? 1 : 0);
        after = override_ >= 0 ? override_ == 1 : opens_ > 0;
        cb = line_change_;
        ctx = ctx_;
    }
    if (before != after && cb) cb(ctx, after);
}

std::string SimSerialEndpoint::describe() {
    std::lock_guard<std::mutex> held(mu_);
    const bool line = override_ >= 0 ? override_ == 1 : opens_ > 0;
    char text[96];
    snprintf(text, sizeof text, "dtr %d (%s, %d open%s), port %s", line ? 1 : 0, override_ >= 0 ? "forced" : "auto",
             opens_, opens_ == 1 ? "" : "s", receiver_ ? "open" : "closed");
    return text;
}

void SimSerialEndpoint::set_reading(bool on) {
    if (paused_.exchange(!on) == !on || !on) return;
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) perror("serial endpoint wake");
}

void SimSerialEndpoint::reader() {
    uint8_t buf[4096];
    int watch_fd;
    {
        // Open while this endpoint watches (close stops the reader first).
        std::lock_guard<std::mutex> watches(g_watches.mu);
        watch_fd = g_watches.fd;
    }
    for (;;) {
        // While paused the bytes stay in the pty, and its writer blocks
        // once the pty is full, as on a line held off by flow control.
        const bool room = want_room_.load();
        struct pollfd p[4] = {{stop_fd_, POLLIN, 0},
                              {watch_fd, POLLIN, 0},
                              {master_, short((paused_ ? 0 : POLLIN) | (room ? POLLOUT : 0)), 0},
                              {wake_fd_, POLLIN, 0}};
        if (poll(p, 4, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) return;
        if (p[3].revents & POLLIN) {
            uint64_t v;
            if (read(wake_fd_, &v, sizeof v) < 0 && errno != EAGAIN) return;
        }
        // Opens and closes first: the line is up before the bytes written
        // after the open are handed on. Another reader may be applying the
        // events that hold this one's open: the lock waits for it.
        {
            std::lock_guard<std::mutex> watches(g_watches.mu);
            apply_watch_events();
        }
        deliver_lines();
        if (room && (p[2].revents & POLLOUT)) {
            want_room_ = false;
            Room r;
            void *ctx;
            {
                std::lock_guard<std::mutex> held(mu_);
                r = room_;
                ctx = room_ctx_;
            }
            if (r) r(ctx);
        }
        if (p[2].revents & POLLIN) {
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0) {
                Receiver r;
                void *ctx;
                {
                    std::lock_guard<std::mutex> held(mu_);
                    r = receiver_;
                    ctx = ctx_;
                }
                if (r) r(ctx, buf, size_t(got));
            }
        } else if (p[2].revents & (POLLHUP | POLLERR)) {
            // No slave end open (cannot happen while the launcher holds it).
            usleep(10000);
        }
    }
}
