// apps.ctl "gnss": the customer module's GNSS calls on the kernel worker, as
// the module would make them, and its message loop's NMEA batches.
//   gnss start MODE MS   at_GpsStart: its result
//   gnss stop            at_closeGps
//   gnss last            at_GpsGetLastLocationData: LAT LON UNC TIME_MS, or -1
//   gnss load            at_GpsLoadLocationData ("/gps_location"): the same,
//                        or its negative result
//   gnss listen          the message loop's handler keeps the NMEA batches
//                        (at_msgHandleCallBackStart; a later registration,
//                        a module's or a console test's, takes it over)
//   gnss nmea            the kept batches, oldest first: "batch MS BYTES"
//                        (the loop's uptime when handled), then the text
//   gnss                 the batch road's counters and batches kept
#include "ctl_gnss.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blv_gnss.h"
#include "blv_loop.h"
#include "ctl_kernel.h"
#include "ctl_words.h"
#include "blv_print.h"

namespace {

constexpr int kCallMs = 20000;
constexpr size_t kBatchesKept = 256;

struct Batch {
    uint32_t at_ms;
    std::string text;
};

struct Kept {
    std::mutex mu;
    std::deque<Batch> batches;
    uint64_t taken = 0;
};
Kept g;

// The message loop's handler: runs on the loop thread.
void on_message(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_GPS_NMEA_EVENT_MSG || payload == nullptr || length < 2) return;
    const auto *p = static_cast<const uint8_t *>(payload);
    uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    if (n > length - 2) n = length - 2;
    Batch b{uint32_t(get_uptime_msecs()), std::string(reinterpret_cast<const char *>(p + 2), n)};
    std::lock_guard<std::mutex> held(g.mu);
    if (g.batches.size() == kBatchesKept) g.batches.pop_front();
    g.batches.push_back(std::move(b));
    ++g.taken;
}

bool in_kernel(std::function<void()> call, std::string &out) {
    if (ctl_run_in_kernel(std::move(call), kCallMs)) return true;
    out = "the firmware did not answer\n";
    return false;
}

bool number(const std::string &text, uint32_t max, uint32_t *out) {
    if (text.empty() || text.size() > 10) return false;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || text[0] == '-' || v > max) return false;
    *out = uint32_t(v);
    return true;
}

bool start(const std::vector<std::string> &w, std::string &out) {
    uint32_t mode = 0, ms = 0;
    if (w.size() != 3 || !number(w[1], 0xFF, &mode) || !number(w[2], 0xFFFFFFFFu, &ms)) {
        out = "usage: gnss start MODE MS\n";
        return false;
    }
    auto rc = std::make_shared<int>(-1);
    if (!in_kernel([rc, mode, ms] { *rc = at_GpsStart(uint8_t(mode), ms); }, out)) return false;
    out = std::to_string(*rc) + "\n";
    return true;
}

bool position(int (*call)(blv_gps_location *), std::string &out) {
    auto loc = std::make_shared<blv_gps_location>();
    auto rc = std::make_shared<int>(-1);
    if (!in_kernel([rc, loc, call] { *rc = call(loc.get()); }, out)) return false;
    if (*rc != 0) {
        out = std::to_string(*rc) + "\n";
        return true;
    }
    char line[128];
    snprintf(line, sizeof line, "%.7f %.7f %.1f %llu\n", loc->latitude, loc->longitude, double(loc->hor_unc_circular),
             (unsigned long long)loc->timestamp_utc_ms);
    out = line;
    return true;
}

std::string nmea() {
    std::lock_guard<std::mutex> held(g.mu);
    std::string out;
    for (const Batch &b : g.batches) {
        out += "batch " + std::to_string(b.at_ms) + " " + std::to_string(b.text.size()) + "\n";
        // One sentence a line, without its carriage return.
        for (char c : b.text)
            if (c != '\r') out += c;
        if (!b.text.empty() && b.text.back() != '\n') out += '\n';
    }
    return out;
}

bool counters(std::string &out) {
    auto s = std::make_shared<blv_gnss_nmea_stats>();
    if (!in_kernel([s] { blv_gnss_nmea_stats_get(s.get()); }, out)) return false;
    std::lock_guard<std::mutex> held(g.mu);
    out = "posted " + std::to_string(s->posted) + " held " + std::to_string(s->held) + " dropped " +
          std::to_string(s->dropped) + " taken " + std::to_string(g.taken) + " kept " +
          std::to_string(g.batches.size()) + "\n";
    return true;
}

}  // namespace

void add_gnss_commands(SimControlSocket &ctl) {
    static const char kUsage[] = "usage: gnss | gnss start MODE MS | gnss stop | gnss last | gnss load | gnss listen | gnss nmea\n";
    ctl.add("gnss",
            "gnss | gnss start MODE MS | gnss stop | gnss last | gnss load | gnss listen | gnss nmea: the customer module's GNSS "
            "calls (at_GpsStart, at_closeGps, at_GpsGetLastLocationData, at_GpsLoadLocationData) and the NMEA batches of its message loop, "
            "kept once listen registered the loop's handler",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = ctl_words(args);
                if (w.empty()) return counters(out);
                if (w[0] == "start") return start(w, out);
                if (w.size() == 1 && w[0] == "stop") {
                    if (!in_kernel([] { at_closeGps(); }, out)) return false;
                    out = "0\n";
                    return true;
                }
                if (w.size() == 1 && w[0] == "last") return position(at_GpsGetLastLocationData, out);
                if (w.size() == 1 && w[0] == "load") return position(at_GpsLoadLocationData, out);
                if (w.size() == 1 && w[0] == "listen") {
                    if (!in_kernel([] { at_msgHandleCallBackStart(on_message); }, out)) return false;
                    out = "listening\n";
                    return true;
                }
                if (w.size() == 1 && w[0] == "nmea") {
                    out = nmea();
                    return true;
                }
                out = kUsage;
                return false;
            });
}
