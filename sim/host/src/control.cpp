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

int send_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}
}  // namespace

void SimControlSocket::add(const std::string &name, const std::string &help, Command command) {
    commands_.push_back(Entry{name, help, std::move(command)});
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
        std::string pending;
    };
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> p = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Client &c : clients) p.push_back({c.fd, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        if (p[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back(Client{fd, ""});
        }
        for (size_t i = 2; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            Client &c = clients[i - 2];
            char buf[1024];
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            bool drop = n <= 0 && !(n < 0 && errno == EINTR);
            if (n > 0) c.pending.append(buf, size_t(n));
            size_t nl;
            while (!drop && (nl = c.pending.find('\n')) != std::string::npos) {
                std::string reply = execute(c.pending.substr(0, nl));
                c.pending.erase(0, nl + 1);
                if (send_all(c.fd, reply) != 0) drop = true;
            }
            if (!drop && c.pending.size() > kMaxLine) {
                send_all(c.fd, "error: line too long\n");
                drop = true;
            }
            if (drop) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
    }
    for (Client &c : clients) ::close(c.fd);
}
