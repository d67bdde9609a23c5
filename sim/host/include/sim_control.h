/*
 * The control socket: a Unix stream socket through which tests and the
 * person at the keyboard drive the simulation. Line-based: a client sends
 * "<command> [arguments]\n"; the reply is zero or more text lines followed by
 * "ok" or "error: <reason>". Each client is served by a host thread of its
 * own, its lines in order: a command that takes long holds up only its own
 * client, so commands of different clients run at the same time (each
 * command guards what it shares). A client that leaves more than a megabyte
 * of replies unread is dropped. A close waits 2 s for commands still
 * running, then leaves them to end by themselves (so a command must own what
 * it uses past that). "help" lists the commands.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class SimControlSocket {
public:
    /* Appends reply lines to out (each ending in '\n'). Returns true for
     * "ok"; false for an error, whose reason is the last line of out (which
     * the socket turns into "error: <reason>"). */
    using Command = std::function<bool(const std::string &args, std::string &out)>;
    /* A command that takes no arguments: the socket refuses any. */
    using PlainCommand = std::function<bool(std::string &out)>;

    SimControlSocket() = default;
    ~SimControlSocket() { close(); }
    SimControlSocket(const SimControlSocket &) = delete;
    SimControlSocket &operator=(const SimControlSocket &) = delete;

    /* Adds a command; call before open. */
    void add(const std::string &name, const std::string &help, Command command);
    void add(const std::string &name, const std::string &help, PlainCommand command);
    /* Listens at path (a stale socket file there is replaced). 0 or -errno. */
    int open(const std::string &path);
    /* Stops serving, drops clients and removes the socket file. */
    void close();
    const std::string &path() const { return path_; }

    /* Runs one request line as a client's would be; for tests and tools. */
    std::string execute(const std::string &line);

private:
    struct Entry {
        std::string name;
        std::string help;
        Command command;
    };
    struct Served;
    static std::string run_line(const std::vector<Entry> &commands, const std::string &line);
    void serve();
    static void serve_client(std::shared_ptr<const Served> served, int fd, std::shared_ptr<std::atomic<bool>> done);

    std::vector<Entry> commands_;
    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};
