/*
 * Makes pseudo-terminal pairs, publishes each one's device path as a symbolic link under a run
 * directory, and moves bytes through the master end. The free functions build and tear down a pair
 * for callers that serve it themselves. SimPty takes over such a pair and adds a thread that hands
 * incoming bytes to a receiver, while writes go out on the caller's thread. An eventfd ends that
 * thread, which is joined before any descriptor is closed.
 */
#include "sim_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Returns 0 or a negative errno, and fills *out only on success. The name becomes a file name
// under tty/, so an empty one or one with a slash is refused. A null run_dir gives a pair without
// a link.
int sim_pty_make(const char *run_dir, const char *name, SimPtyEnds *out) {
    if (out == nullptr || name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
        fprintf(stderr, "pty: bad name\n");
        return -EINVAL;
    }
    SimPtyEnds e;
    auto fail = [&](int err, const char *what) {
        if (what != nullptr) fprintf(stderr, "pty %s: %s: %s\n", name, what, strerror(err));
        sim_pty_unmake(&e);
        return -err;
    };
    e.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.master < 0 || grantpt(e.master) != 0 || unlockpt(e.master) != 0)
        return fail(errno, "cannot create");
    char path[128];
    if (ptsname_r(e.master, path, sizeof path) != 0) return fail(errno, nullptr);
    e.device = path;
    // Holding the far end open keeps the line alive between programs that
    // open and close it (the master would otherwise read EIO).
    e.slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (e.slave < 0) return fail(errno, "cannot open the far end");
    struct termios t;
    // Raw mode keeps the terminal layer from echoing the master's bytes back to it or translating
    // line ends.
    if (tcgetattr(e.slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(e.slave, TCSANOW, &t);
    }
    // With a non-blocking master, a far side that stops reading cannot stall the writer.
    int flags = fcntl(e.master, F_GETFL);
    fcntl(e.master, F_SETFL, flags | O_NONBLOCK);
    if (run_dir != nullptr) {
        const int r = sim_pty_link(run_dir, name, e.device, &e.link);
        if (r != 0) return fail(-r, nullptr);
    }
    *out = e;
    return 0;
}

int sim_pty_link(const char *run_dir, const char *name, const std::string &device, std::string *link_out) {
    std::string dir = std::string(run_dir) + "/tty";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        fprintf(stderr, "pty %s: cannot create tty/: %s\n", name, strerror(err));
        return -err;
    }
    const std::string link = dir + "/" + name;
    std::string tmp = link + ".new";
    // A leftover temporary name would make symlink() fail with EEXIST.
    unlink(tmp.c_str());
    // Replace the link in one step so a reader never sees it missing.
    if (symlink(device.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        fprintf(stderr, "pty %s: cannot link: %s\n", name, strerror(err));
        return -err;
    }
    if (link_out != nullptr) *link_out = link;
    return 0;
}

void sim_pty_unmake(SimPtyEnds *e) {
    if (e == nullptr) return;
    if (!e->link.empty()) unlink(e->link.c_str());
    for (int *fd : {&e->master, &e->slave}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    e->link.clear();
    e->device.clear();
}

int SimPty::open(const char *run_dir, const char *name, Receiver receiver, void *ctx) {
    close();
    SimPtyEnds e;
    const int r = sim_pty_make(run_dir, name, &e);
    if (r != 0) return r;
    master_ = e.master;
    slave_ = e.slave;
    device_ = e.device;
    link_ = e.link;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // The members already own the pair, so close() releases both ends and the link.
    if (stop_fd_ < 0) {
        int err = errno;
        close();
        return -err;
    }
    // Set before the thread starts, so the reader sees them without a lock.
    receiver_ = receiver;
    ctx_ = ctx;
    thread_ = std::thread(&SimPty::reader, this);
    return 0;
}

// Returns the count taken, which may be less than length, and 0 when the pty is full; the caller
// keeps the rest.
long SimPty::write(const uint8_t *data, size_t length) {
    if (master_ < 0) return -EBADF;
    if (length == 0) return 0;
    ssize_t n = ::write(master_, data, length);
    if (n >= 0) return long(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
}

// Must not be called from the receiver: that runs on the reader thread, which cannot join itself.
void SimPty::close() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) perror("pty: stop");
        thread_.join();
    }
    if (!link_.empty()) unlink(link_.c_str());
    for (int *fd : {&master_, &slave_, &stop_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    link_.clear();
    device_.clear();
    receiver_ = nullptr;
    ctx_ = nullptr;
}

void SimPty::reader() {
    uint8_t buf[4096];
    for (;;) {
        struct pollfd p[2] = {{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is looked at before data, so bytes still waiting in the pty are left unread.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLNVAL)) return;
            continue;
        }
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            if (receiver_ != nullptr) receiver_(ctx_, buf, size_t(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            return;
        }
    }
}
