// gpsd as a peer of tests: a text of NMEA sentences goes into one end of a
// pty pair (socat makes it) over and over, gpsd reads the other end, and
// gpspipe prints its JSON reports; gpsd drops a sentence with a bad checksum.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace loc_nmea_testing {

// A program started by the test, its standard output readable; stopped
// (SIGTERM, then reaped) when the object goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }
    // One line of its output; false at its end.
    bool line(std::string *l) {
        l->clear();
        char c;
        while (read(out_, &c, 1) == 1) {
            if (c == '\n') return true;
            *l += c;
        }
        return !l->empty();
    }
    // Its exit status, once it has ended.
    int wait() {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline uint16_t freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// A number or string value of a JSON report line.
inline bool value(const std::string &line, const std::string &key, std::string *v) {
    const auto at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return false;
    size_t i = at + key.size() + 3;
    if (i < line.size() && line[i] == '"') {
        const auto end = line.find('"', i + 1);
        *v = line.substr(i + 1, end - i - 1);
        return true;
    }
    const auto end = line.find_first_of(",}]", i);
    *v = line.substr(i, end - i);
    return true;
}

inline double number(const std::string &line, const std::string &key) {
    std::string v;
    return value(line, key, &v) ? strtod(v.c_str(), nullptr) : NAN;
}

// gpsd on a pty fed with one sentence text over and over.
class GpsdPeer {
public:
    explicit GpsdPeer(std::string text) : text_(std::move(text)) {
        char tmpl[] = "/tmp/nmea-gpsd-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        port_ = freePort();
        socat_ = std::make_unique<Child>(std::vector<std::string>{
            "socat", "pty,link=" + dir_ + "/gps,raw,echo=0", "pty,link=" + dir_ + "/feed,raw,echo=0"});
        for (int i = 0; i < 1000 && !(exists(dir_ + "/gps") && exists(dir_ + "/feed")); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gpsd_ = std::make_unique<Child>(std::vector<std::string>{"gpsd", "-N", "-n", "-b", "-S",
                                                                 std::to_string(port_), dir_ + "/gps"});
        writer_ = std::thread([this] { feed(); });
    }
    ~GpsdPeer() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        gpsd_.reset();
        socat_.reset();
        if (!dir_.empty()) {
            unlink((dir_ + "/gps").c_str());
            unlink((dir_ + "/feed").c_str());
            rmdir(dir_.c_str());
        }
    }
    GpsdPeer(const GpsdPeer &) = delete;
    GpsdPeer &operator=(const GpsdPeer &) = delete;

    // gpspipe's reports until `done` accepts the TPV and SKY seen so far or
    // gpspipe ends after n reports.
    template <typename Done>
    void watch(int n, std::string *tpv, std::string *sky, Done done) {
        // gpsd may not listen yet: gpspipe is started again until it
        // reports (a generous bound, not a timing requirement).
        for (int attempt = 0; attempt < 100; attempt++) {
            Child pipe({"gpspipe", "-w", "-n", std::to_string(n), "localhost:" + std::to_string(port_)});
            std::string l;
            int lines = 0, tpvs = 0;
            while (pipe.line(&l)) {
                lines++;
                if (l.find("\"class\":\"TPV\"") != std::string::npos) {
                    *tpv = l;
                    tpvs++;
                }
                if (l.find("\"class\":\"SKY\"") != std::string::npos) *sky = l;
                if (done(*tpv, *sky, tpvs)) return;
            }
            if (lines > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    void feed() {
        int fd = -1;
        for (int i = 0; i < 1000 && fd < 0 && !stop_; i++) {
            fd = open((dir_ + "/feed").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (fd >= 0 && !stop_) {
            if (write(fd, text_.data(), text_.size()) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (fd >= 0) close(fd);
    }

    std::string text_;
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Child> socat_, gpsd_;
    std::thread writer_;
    std::atomic<bool> stop_{false};
};

}  // namespace loc_nmea_testing
