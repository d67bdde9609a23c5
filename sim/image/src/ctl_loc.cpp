// apps.ctl "loc": one location client of the image, made through the
// application interface on the kernel worker at the first command that
// needs it, as an application inside the image would make it.
//   loc fix [power P] [accuracy A] [timeout MS]  one single shot; waits for it
//   loc track MS     tracking every MS ms; the NMEA sentences go to tty/nmea
//   loc stop         ends the tracking session
//   loc geofence LAT LON RADIUS   one geofence: its id; breaches come later
//   loc deinit       releases the client
//   loc wpn          makes the terrestrial-positioning adapter when the
//                    location API has not (a test's convenience: the API
//                    makes it for its first client that asks for positions)
//   loc assist       starts the assistance-data client as the location API
//                    does (initVorn), for a test before any client
//   loc              the client, its session, counts and events
// The callbacks run on the location tasks and only record what they got.
#include "ctl_loc.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "ctl_kernel.h"
#include "ctl_words.h"
#include "location_control_api.h"
#include "nmea_out.h"
#include "vorn_client.h"
#include "vorn_client_impl.h"
#include "wpn_client.h"
#include "zvapi_location.h"

namespace {

// The engine answers a single shot without a fix at the first 5 s tick
// after its time-out; the wait allows for that and a loaded machine.
constexpr uint32_t kSystemTimeoutMs = 60000;
constexpr uint32_t kFixMarginMs = 20000;
constexpr int kCallMs = 20000;
constexpr size_t kEventsKept = 32;

struct ClientState {
    std::mutex mu;
    std::condition_variable cv;
    zvapi_Loc_Client_Id client = 0;
    uint32_t tracking = 0;             // its session, 0 none
    uint64_t shots = 0;                // single-shot answers
    zvapi_Location_t shot{};
    uint32_t shotError = 0;
    uint64_t tracked = 0;
    zvapi_Location_t last{};
    std::vector<std::string> events;   // geofence answers and breaches, newest last
};

ClientState g;

// The user buffer the interface asks every client for; an in-image client's
// reports come straight to its callbacks, geofence ids land here.
alignas(4) uint8_t g_buffer[1024];

void note(std::string line) {
    // Called with g.mu held.
    if (g.events.size() == kEventsKept) g.events.erase(g.events.begin());
    g.events.push_back(std::move(line));
}

void onCapabilities(uint32_t) {}

void onResponse(uint32_t, uint32_t) {}

void onCollective(size_t count, uint32_t *errs, uint32_t *ids) {
    std::lock_guard<std::mutex> held(g.mu);
    for (size_t i = 0; i < count; ++i)
        note("geofence " + std::to_string(ids[i]) + " answer " + std::to_string(errs[i]));
}

void onSingleShot(zvapi_Location_t location, uint32_t err) {
    std::lock_guard<std::mutex> held(g.mu);
    g.shot = location;
    g.shotError = err;
    g.shots++;
    g.cv.notify_all();
}

void onTracking(zvapi_Location_t location) {
    std::lock_guard<std::mutex> held(g.mu);
    g.last = location;
    g.tracked++;
}

void onBreach(zvapi_Geofence_Breach_Notification_t b) {
    static const char *const kTypes[] = {"enter", "exit", "dwell-in", "dwell-out"};
    const char *type = b.type < 4 ? kTypes[b.type] : "unknown";
    std::lock_guard<std::mutex> held(g.mu);
    for (uint32_t i = 0; i < b.count && b.ids != nullptr; ++i) {
        const std::string line = "breach " + std::to_string(b.ids[i]) + " " + type;
        printf("apps_image: %s\n", line.c_str());
        note(line);
    }
}

void onNmea(zvapi_Gnss_Nmea_t n) {
    {
        std::lock_guard<std::mutex> held(g.mu);
        if (g.tracking == 0) return;
    }
    if (n.nmea == nullptr) return;
    // A sentence on a serial line ends with CR LF; the reports may carry
    // the bare sentence, or a terminating NUL.
    std::string line(n.nmea, n.length);
    while (!line.empty() && (line.back() == '\0' || line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return;
    line += "\r\n";
    nmea_out_write(line.data(), line.size());
}

const zvapi_Loc_Callbacks_t kCallbacks = {
    sizeof(zvapi_Loc_Callbacks_t), onCapabilities, onResponse, onCollective, onTracking, nullptr,
    onBreach, onSingleShot, nullptr, nullptr, onNmea, nullptr};

// On the kernel worker: the client, made with its buffer when there is
// none. 0 or the interface's result.
int ensureClient() {
    {
        std::lock_guard<std::mutex> held(g.mu);
        if (g.client != 0) return 0;
    }
    zvapi_Loc_Client_Id id = 0;
    int rc = zvapi_Loc_Init(&id, &kCallbacks);
    if (rc != 0) return rc;
    rc = zvapi_Loc_Set_User_Buffer(id, g_buffer, sizeof g_buffer);
    if (rc != 0) {
        zvapi_Loc_Deinit(id);
        return rc;
    }
    std::lock_guard<std::mutex> held(g.mu);
    g.client = id;
    return 0;
}

zvapi_Loc_Client_Id client() {
    std::lock_guard<std::mutex> held(g.mu);
    return g.client;
}

// Runs call on the kernel worker: its result, or -1 when the firmware did
// not answer in time.
int inKernel(std::function<int()> call) {
    auto rc = std::make_shared<int>(-1);
    if (!ctl_run_in_kernel([rc, call] { *rc = call(); }, kCallMs)) return -1;
    return *rc;
}

bool failed(int rc, std::string &out) {
    out = rc < 0 ? std::string("the firmware did not answer") : std::to_string(rc);
    return false;
}

// The reply of a call: its text when it succeeded.
bool answered(int rc, const std::string &text, std::string &out) {
    if (rc != 0) return failed(rc, out);
    out = text + "\n";
    return true;
}

bool number(const std::string &w, uint64_t max, uint64_t *out) {
    if (w.empty() || w.size() > 10 || w.find_first_not_of("0123456789") != std::string::npos) return false;
    const uint64_t v = strtoull(w.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = v;
    return true;
}

bool real(const std::string &w, double lo, double hi, double *out) {
    char *end = nullptr;
    const double v = strtod(w.c_str(), &end);
    if (w.empty() || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

std::string describe(const zvapi_Location_t &l) {
    char line[200];
    snprintf(line, sizeof line, "%.7f %.7f alt %.1f acc %.1f time %" PRIu64 " flags %u", l.latitude, l.longitude,
             l.altitude, double(l.accuracy), l.timestamp, unsigned(l.flags));
    return line;
}

bool fix(const std::vector<std::string> &w, std::string &out) {
    zvapi_Single_Shot_Request_t request{};
    request.size = sizeof request;
    for (size_t i = 1; i < w.size(); i += 2) {
        uint64_t v = 0;
        const bool pair = i + 1 < w.size();
        if (pair && w[i] == "power" && number(w[i + 1], 255, &v)) request.powerLevel = uint8_t(v);
        else if (pair && w[i] == "accuracy" && number(w[i + 1], 255, &v)) request.accuracyLevel = uint8_t(v);
        else if (pair && w[i] == "timeout" && number(w[i + 1], 0xFFFFFFFFu, &v)) request.timeout = uint32_t(v);
        else {
            out = "usage: loc fix [power P] [accuracy A] [timeout MS]\n";
            return false;
        }
    }
    uint64_t before;
    {
        std::lock_guard<std::mutex> held(g.mu);
        before = g.shots;
    }
    const int rc = inKernel([request] {
        if (int r = ensureClient()) return r;
        uint32_t session = 0;
        return zvapi_Loc_Get_Single_Shot_V2(client(), &request, &session);
    });
    if (rc != 0) return failed(rc, out);
    const uint64_t bound = uint64_t(request.timeout != 0 ? request.timeout : kSystemTimeoutMs) + kFixMarginMs;
    std::unique_lock<std::mutex> held(g.mu);
    if (!g.cv.wait_for(held, std::chrono::milliseconds(bound), [before] { return g.shots != before; })) {
        out = "no answer within " + std::to_string(bound) + " ms\n";
        return false;
    }
    if (g.shotError != 0) return failed(int(g.shotError), out);
    out = "fix " + describe(g.shot) + "\n";
    return true;
}

bool track(const std::vector<std::string> &w, std::string &out) {
    uint64_t ms = 0;
    if (w.size() != 2 || !number(w[1], 86400000, &ms) || ms == 0) {
        out = "usage: loc track MS (1..86400000)\n";
        return false;
    }
    {
        std::lock_guard<std::mutex> held(g.mu);
        if (g.tracking != 0) {
            out = "tracking session " + std::to_string(g.tracking) + " runs: loc stop first\n";
            return false;
        }
    }
    auto session = std::make_shared<uint32_t>(0);
    const int rc = inKernel([ms, session] {
        if (int r = ensureClient()) return r;
        zvapi_Loc_Options_t options{};
        options.size = sizeof options;
        options.minInterval = uint32_t(ms);
        uint32_t id = 0;
        const int r = zvapi_Loc_Start_Tracking(client(), &options, &id);
        if (r == 0) {
            // Before the first report: its sentences go out.
            std::lock_guard<std::mutex> held(g.mu);
            g.tracking = *session = id;
        }
        return r;
    });
    return answered(rc, "tracking session " + std::to_string(*session), out);
}

bool stop(std::string &out) {
    uint32_t session;
    {
        std::lock_guard<std::mutex> held(g.mu);
        session = g.tracking;
        g.tracking = 0;   // no sentence goes out from here on
    }
    if (session == 0) {
        out = "no tracking session\n";
        return false;
    }
    const int rc = inKernel([session] { return zvapi_Loc_Stop_Tracking(client(), session); });
    return answered(rc, "stopped session " + std::to_string(session), out);
}

bool geofence(const std::vector<std::string> &w, std::string &out) {
    zvapi_Geofence_Info_t info{};
    info.size = sizeof info;
    if (w.size() != 4 || !real(w[1], -90, 90, &info.latitude) || !real(w[2], -180, 180, &info.longitude) ||
        !real(w[3], 0.001, 1e7, &info.radius)) {
        out = "usage: loc geofence LAT LON RADIUS (degrees, metres)\n";
        return false;
    }
    auto id = std::make_shared<uint32_t>(0);
    const int rc = inKernel([info, id] {
        if (int r = ensureClient()) return r;
        zvapi_Geofence_Option_t option{};
        option.size = sizeof option;
        option.breachTypeMask = 0x3;   // enter and exit
        option.responsiveness = 1000;
        uint32_t *ids = nullptr;
        const int r = zvapi_Loc_Add_Geofences(client(), 1, &option, &info, &ids);
        if (r == 0 && ids != nullptr) *id = ids[0];
        return r;
    });
    return answered(rc, "geofence " + std::to_string(*id), out);
}

// The terrestrial-positioning adapter, made once and kept for the chip's life.
std::atomic<vemo_wpnwwan::WpnWwanVemoAdapter *> g_wpn{nullptr};

bool wpn(std::string &out) {
    auto made = std::make_shared<bool>(false);
    const int rc = inKernel([made] {
        if (g_wpn.load() != nullptr || locationTerrestrialAdapterMade()) return 0;
        auto *adapter = new (std::nothrow) vemo_wpnwwan::WpnWwanVemoAdapter(nullptr);
        if (adapter == nullptr) return 1;
        adapter->InitCommand();
        g_wpn = adapter;
        *made = true;
        return 0;
    });
    return answered(rc, *made ? "wpn adapter made" : "wpn adapter exists", out);
}

// The assistance-data client, started as the location API starts it.
bool assist(std::string &out) {
    const bool existed = vemo_vorn::vornClient() != nullptr;
    const int rc = inKernel([] {
        vemo_vorn::vornClientInstall();
        vemo_vorn::initVorn();
        return vemo_vorn::vornClient() != nullptr ? 0 : 1;
    });
    return answered(rc, existed ? "assistance client exists" : "assistance client made", out);
}

bool deinit(std::string &out) {
    zvapi_Loc_Client_Id id;
    {
        std::lock_guard<std::mutex> held(g.mu);
        id = g.client;
        g.client = 0;
        g.tracking = 0;
    }
    if (id == 0) {
        out = "no client\n";
        return false;
    }
    const int rc = inKernel([id] { return zvapi_Loc_Deinit(id); });
    return answered(rc, "client " + std::to_string(id) + " released", out);
}

std::string report() {
    const NmeaOutCounts n = nmea_out_counts();
    // The location interface's lock is the kernel's: asked on the kernel
    // worker, never from this host thread.
    const bool terrestrial = inKernel([] { return locationTerrestrialAdapterMade() ? 1 : 0; }) == 1;
    std::lock_guard<std::mutex> held(g.mu);
    std::string out = g.client != 0 ? "client " + std::to_string(g.client) + "\n" : "client none\n";
    out += g.tracking != 0 ? "tracking session " + std::to_string(g.tracking) + "\n" : "tracking none\n";
    out += g_wpn.load() != nullptr || terrestrial ? "wpn adapter on\n" : "wpn adapter none\n";
    out += vemo_vorn::vornClient() != nullptr ? "assistance client on\n" : "assistance client none\n";
    out += "fixes " + std::to_string(g.shots) + ", tracked " + std::to_string(g.tracked) + "\n";
    if (g.tracked != 0) out += "last " + describe(g.last) + "\n";
    char line[120];
    snprintf(line, sizeof line, "nmea sentences %" PRIu64 ", bytes %" PRIu64 ", dropped %" PRIu64 "\n", n.sentences,
             n.bytes, n.dropped);
    out += line;
    for (const std::string &e : g.events) out += e + "\n";
    return out;
}

}  // namespace

void add_loc_commands(SimControlSocket &ctl) {
    ctl.add("loc",
            "loc | loc fix [power P] [accuracy A] [timeout MS] | loc track MS | loc stop | "
            "loc geofence LAT LON RADIUS | loc deinit | loc wpn | loc assist: an in-image location client (tracking's NMEA on "
            "tty/nmea); the terrestrial-positioning adapter; the assistance-data client",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = ctl_words(args);
                if (w.empty()) {
                    out = report();
                    return true;
                }
                if (w[0] == "fix") return fix(w, out);
                if (w[0] == "track") return track(w, out);
                if (w[0] == "stop" && w.size() == 1) return stop(out);
                if (w[0] == "geofence") return geofence(w, out);
                if (w[0] == "deinit" && w.size() == 1) return deinit(out);
                if (w[0] == "wpn" && w.size() == 1) return wpn(out);
                if (w[0] == "assist" && w.size() == 1) return assist(out);
                out = "usage: loc | loc fix [power P] [accuracy A] [timeout MS] | loc track MS | loc stop | "
                      "loc geofence LAT LON RADIUS | loc deinit | loc wpn | loc assist\n";
                return false;
            });
}
