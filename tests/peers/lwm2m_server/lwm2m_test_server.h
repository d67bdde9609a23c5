// The LwM2M test server (server.js) as a child process of a test, its JSON
// event lines read as they come, its commands written to its standard
// input.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace lwm2m_test_server {

using nlohmann::json;

// The test server as a child process, its JSON lines read as they come.
class NodeServer {
public:
    // On a port of the system's choice (its "listening" event names it), or
    // on the port given; with bootstrap, a bootstrap server too.
    bool start(const char *script, int port = 0, bool bootstrap = false) {
        const std::string port_text = std::to_string(port);
        int p[2], q[2];
        if (pipe(p) != 0 || pipe(q) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(q[0], 0);
            close(p[0]);
            close(q[1]);
            if (bootstrap)
                execlp("node", "node", script, "--port", port_text.c_str(), "--bootstrap", static_cast<char *>(nullptr));
            else
                execlp("node", "node", script, "--port", port_text.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        close(q[0]);
        out_ = p[0];
        in_ = q[1];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        return pid_ > 0;
    }
    ~NodeServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
    }
    // A command line on the server's standard input.
    void command(const json &c) {
        const std::string line = c.dump() + "\n";
        EXPECT_EQ(write(in_, line.data(), line.size()), ssize_t(line.size()));
    }
    // The events printed since the last call.
    std::vector<json> events() {
        char b[4096];
        ssize_t n;
        while ((n = read(out_, b, sizeof b)) > 0) buf_.append(b, size_t(n));
        std::vector<json> out;
        size_t nl;
        while ((nl = buf_.find('\n')) != std::string::npos) {
            out.push_back(json::parse(buf_.substr(0, nl), nullptr, false));
            all_.push_back(buf_.substr(0, nl));
            buf_.erase(0, nl + 1);
        }
        return out;
    }
    // The first event named ev within bound_ms (polled), or null; the
    // events before it are dropped.
    json wait_event(const std::string &ev, int bound_ms) {
        for (int waited = 0; waited <= bound_ms; waited += 20) {
            for (const json &e : events())
                if (e.is_object() && e.value("event", "") == ev) return e;
            usleep(20 * 1000);
        }
        return json();
    }
    std::string log() const {
        std::string s;
        for (const std::string &l : all_) s += l + "\n";
        return s;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
    std::vector<std::string> all_;
};

}  // namespace lwm2m_test_server
