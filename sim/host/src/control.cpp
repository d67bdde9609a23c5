#include "sim_control.h"

#include <errno.h>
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
// it reads is dropped instead of holding the others up or growing without
// bound.
constexpr size_t kMaxUnread = 1u << 20;
// Bytes read from one client per turn, so that each client's lines are
// served in turn with the others'.
constexpr size_t kReadPerTurn = 1024;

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

std::string SimControlSocket::execute(const std::string &raw) {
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
        for (const Entry &e : commands_) out += e.name + " - " + e.help + "\n";
        return out + "ok\n";
    }
    for (const Entry &e : commands_) {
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

void SimControlSocket::serve() {
    struct Client {
        int fd;
        std::string pending;   // the start of a line not ended yet
        std::string out;       // replies not sent yet
        bool closing = false;  // reads no more; gone once out is sent
    };
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> p = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Client &c : clients)
            p.push_back({c.fd, short((c.closing ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        if (p[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) clients.push_back(Client{fd, "", ""});
        }
        for (size_t i = 2; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            Client &c = clients[i - 2];
            bool drop = (p[i].revents & (POLLERR | POLLNVAL)) != 0;
            if (!drop && !c.closing && (p[i].revents & (POLLIN | POLLHUP))) {
                char buf[kReadPerTurn];
                ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) c.pending.append(buf, size_t(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) c.closing = true;
                size_t nl;
                while (c.out.size() <= kMaxUnread && (nl = c.pending.find('\n')) != std::string::npos) {
                    c.out += execute(c.pending.substr(0, nl));
                    c.pending.erase(0, nl + 1);
                }
                if (c.pending.size() > kMaxLine) {
                    c.out += "error: line too long\n";
                    c.pending.clear();
                    c.closing = true;
                }
            }
            if (c.out.size() > kMaxUnread) {
                fprintf(stderr, "control: client dropped: %zu bytes of replies unread\n", c.out.size());
                drop = true;
            }
            if (!drop && !send_some(c.fd, c.out)) drop = true;
            if (c.closing && c.out.empty()) drop = true;
            if (drop) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
    }
    for (Client &c : clients) ::close(c.fd);
}
