#include "sim_control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr size_t kMaxLine = 4096;
// Replies a client has not read yet, at most: one that asks for more than
// it reads is dropped instead of growing without bound.
constexpr size_t kMaxUnread = 1u << 20;
// Bytes read from a client at a time.
constexpr size_t kReadPerTurn = 1024;
// How long a stop waits for clients' commands to end.
constexpr int kStopWaitMs = 2000;

// Sends what the socket takes now; erases it from out. False when the
// client is gone.
bool send_some(int fd, std::string &out) {
    while (!out.empty()) {
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        out.erase(0, size_t(n));
    }
    return true;
}
}  // namespace

void SimControlSocket::add(const std::string &name, const std::string &help, Command command) {
    commands_.push_back(Entry{name, help, std::move(command)});
}

void SimControlSocket::add(const std::string &name, const std::string &help, PlainCommand command) {
    add(name, help, [name, command = std::move(command)](const std::string &args, std::string &out) {
        if (!args.empty()) {
            out += "usage: " + name + " (no arguments)\n";
            return false;
        }
        return command(out);
    });
}

std::string SimControlSocket::execute(const std::string &raw) { return run_line(commands_, raw); }

std::string SimControlSocket::run_line(const std::vector<Entry> &commands, const std::string &raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    line.erase(0, start);
    size_t space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string args = space == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', space));

    if (name == "help") {
        std::string out = "help - list the commands\n";
        for (const Entry &e : commands) out += e.name + " - " + e.help + "\n";
        return out + "ok\n";
    }
    for (const Entry &e : commands) {
        if (e.name != name) continue;
        std::string out;
        if (e.command(args, out)) return out + "ok\n";
        if (!out.empty() && out.back() == '\n') out.pop_back();
        size_t cut = out.rfind('\n');
        std::string reason = cut == std::string::npos ? out : out.substr(cut + 1);
        out.erase(cut == std::string::npos ? 0 : cut + 1);
        return out + "error: " + (reason.empty() ? "failed" : reason) + "\n";
    }
    return "error: unknown command \"" + name + "\"\n";
}

int SimControlSocket::open(const std::string &path) {
    close();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "control: socket path too long: %s\n", path.c_str());
        return -ENAMETOOLONG;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return -errno;
    unlink(path.c_str());  // a socket left by an earlier run
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0) {
        int e = errno;
        fprintf(stderr, "control: cannot listen at %s: %s\n", path.c_str(), strerror(e));
        ::close(listen_fd_);
        listen_fd_ = -1;
        return -e;
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        int e = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        unlink(path.c_str());
        return -e;
    }
    path_ = path;
    thread_ = std::thread(&SimControlSocket::serve, this);
    return 0;
}

void SimControlSocket::close() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) perror("control: stop");
        thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

// What the sessions share with the socket, kept alive by the last of them:
// the commands and the stop event (a duplicate of the socket's).
struct SimControlSocket::Served {
    std::vector<Entry> commands;
    int stop_fd = -1;
    ~Served() {
        if (stop_fd >= 0) ::close(stop_fd);
    }
};

// Accepts clients; each is served by a thread of its own, so that a command
// that takes long (or never ends) holds up only the client that sent it.
void SimControlSocket::serve() {
    auto served = std::make_shared<Served>();
    served->commands = commands_;
    served->stop_fd = fcntl(stop_fd_, F_DUPFD_CLOEXEC, 0);
    struct Session {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Session> sessions;
    auto reap = [&sessions] {
        std::erase_if(sessions, [](Session &s) {
            if (!s.done->load()) return false;
            s.thread.join();
            return true;
        });
    };
    for (;;) {
        pollfd p[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        // Ended sessions are reaped once a second while any is left; an
        // idle socket sleeps until a client comes.
        const int n = poll(p, 2, sessions.empty() ? -1 : 1000);
        reap();
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        if (p[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            auto done = std::make_shared<std::atomic<bool>>(false);
            sessions.push_back(Session{std::thread(serve_client, served, fd, done), done});
        }
    }
    // The stop is seen by every session (the event stays readable). One
    // still in a command after a while is left to end by itself: it keeps
    // what it uses.
    for (int waited = 0; !sessions.empty() && waited < kStopWaitMs; waited += 10) {
        reap();
        if (!sessions.empty()) usleep(10 * 1000);
    }
    for (Session &s : sessions) s.thread.detach();
}

void SimControlSocket::serve_client(std::shared_ptr<const Served> served, int fd,
                                    std::shared_ptr<std::atomic<bool>> done) {
    std::string pending;   // the start of a line not ended yet
    std::string out;       // replies not sent yet
    bool closing = false;  // reads no more; gone once out is sent
    for (;;) {
        pollfd p[2] = {{served->stop_fd, POLLIN, 0},
                       {fd, short((closing ? 0 : POLLIN) | (out.empty() ? 0 : POLLOUT)), 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        if (p[1].revents & (POLLERR | POLLNVAL)) break;
        if (!closing && (p[1].revents & (POLLIN | POLLHUP))) {
            char buf[kReadPerTurn];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) pending.append(buf, size_t(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) closing = true;
            size_t nl;
            while (out.size() <= kMaxUnread && (nl = pending.find('\n')) != std::string::npos) {
                out += run_line(served->commands, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            if (pending.size() > kMaxLine) {
                out += "error: line too long\n";
                pending.clear();
                closing = true;
            }
        }
        if (out.size() > kMaxUnread) {
            fprintf(stderr, "control: client dropped: %zu bytes of replies unread\n", out.size());
            break;
        }
        if (!send_some(fd, out)) break;
        if (closing && out.empty()) break;
    }
    ::close(fd);
    done->store(true);
}
