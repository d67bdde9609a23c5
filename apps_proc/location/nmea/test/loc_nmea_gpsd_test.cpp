// Every sentence set read back by gpsd: the sentences of a fix go into one
// end of a pty pair (socat makes it), gpsd reads the other end and gpspipe
// prints its reports, whose TPV and SKY are compared with the fix. gpsd
// drops a sentence with a bad checksum, so the comparison checks those too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "loc_nmea.h"
#include "loc_nmea_fixes.h"

using namespace loc_nmea_testing;

namespace {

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

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

uint16_t freePort() {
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
bool value(const std::string &line, const std::string &key, std::string *v) {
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

double number(const std::string &line, const std::string &key) {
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

struct Case {
    const char *name;
    Fix fix;
    bool full;
    uint32_t mask;
    std::initializer_list<Group> sky;
};

}  // namespace

TEST(LocNmeaGpsd, EverySentenceSetIsReadBackByGpsd) {
    if (access("/usr/sbin/gpsd", X_OK) != 0 && system("command -v gpsd > /dev/null") != 0)
        FAIL() << "gpsd is not installed (scripts/setup installs it)";
    const Case cases[] = {
        {"gps-only, 14 used", fixAt(48.1, 11.5, lowBits(14)), true, LOC_NMEA_MASK_GPS,
         {{LOC_GNSS_CONSTELLATION_GPS, 9, 9}}},
        {"gps and glonass used", fixAt(-33.5, 151.2, lowBits(6), lowBits(4)), true,
         LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GLONASS,
         {{LOC_GNSS_CONSTELLATION_GPS, 6, 6}, {LOC_GNSS_CONSTELLATION_GLONASS, 4, 4}}},
        {"no usable position", fixAt(0, 0, 0), false, LOC_NMEA_MASK_GPS, {{LOC_GNSS_CONSTELLATION_GPS, 3, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sentences;
        loc_nmea_generate_pos(c.fix.location, c.fix.extended, c.full, sentences, c.mask);
        auto svs = std::make_unique<LocGnssSvStatus>();
        skyOf(c.sky, svs.get());
        loc_nmea_generate_sv(*svs, c.mask, sentences);
        GpsdPeer gpsd(loc_nmea_join(sentences));

        std::string tpv, sky;
        uint32_t wantSats = 0;
        for (const Group &g : c.sky) wantSats += g.count;
        auto satellites = [](const std::string &s) {
            uint32_t n = 0;
            for (size_t at = s.find("\"PRN\":"); at != std::string::npos; at = s.find("\"PRN\":", at + 1)) n++;
            return n;
        };
        if (c.full) {
            gpsd.watch(80, &tpv, &sky, [&](const std::string &t, const std::string &s, int) {
                return t.find("\"altMSL\"") != std::string::npos && t.find("\"geoidSep\"") != std::string::npos &&
                       satellites(s) == wantSats;
            });
            ASSERT_FALSE(tpv.empty());
            EXPECT_EQ(number(tpv, "mode"), 3) << tpv;
            EXPECT_NEAR(number(tpv, "lat"), c.fix.location.latitude, 1e-7) << tpv;
            EXPECT_NEAR(number(tpv, "lon"), c.fix.location.longitude, 1e-7) << tpv;
            EXPECT_NEAR(number(tpv, "speed"), 10.0, 0.05) << tpv;
            EXPECT_NEAR(number(tpv, "track"), 45.0, 1e-6) << tpv;
            EXPECT_NEAR(number(tpv, "altMSL"), 100.0, 1e-6) << tpv;
            EXPECT_NEAR(number(tpv, "geoidSep"), 20.0, 1e-6) << tpv;
            std::string time;
            EXPECT_TRUE(value(tpv, "time", &time));
            EXPECT_EQ(time, "2026-03-15T12:35:19.250Z");
            EXPECT_EQ(satellites(sky), wantSats) << sky;
            for (const Group &g : c.sky)
                for (uint32_t i = 0; i < g.count; i++)
                    EXPECT_NE(sky.find("\"PRN\":" + std::to_string(firstId(g.constellation) + int(i)) + ","),
                              std::string::npos)
                        << sky;
        } else {
            gpsd.watch(40, &tpv, &sky, [](const std::string &, const std::string &, int tpvs) { return tpvs >= 4; });
            ASSERT_FALSE(tpv.empty()) << "gpsd gave no report";
            EXPECT_LE(number(tpv, "mode"), 1) << tpv;
            EXPECT_EQ(tpv.find("\"lat\""), std::string::npos) << tpv;
        }
    }
}
