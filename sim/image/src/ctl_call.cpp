// apps.ctl "call": brings data calls up and down through the data-call
// interface on the image's kernel worker, as an application would. Each
// event a call's handle receives is kept as "call N event E" and printed
// at the head of the next "call" answer (and on the image's stderr).
#include "ctl_call.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_kernel.h"
#include "zvapi_dss.h"

namespace {

// Keeps a small table of data calls and drives them through the data-call interface. Commands
// check their words on the socket's thread, then hand a job to the kernel worker and wait for its
// text. Events come back through on_event, which updates the same table, lists the event and wakes
// a waiting "call up". A row is reserved before its handle exists, receives the handle on the
// worker, and is free again once the release succeeds or when no handle could be had.
constexpr int kKernelBoundMs = 15000;
constexpr size_t kMaxCalls = 8;
constexpr size_t kMaxEventLines = 64;
// "call up" waits this long for the call's first event, so that a command
// typed next finds the call up.
constexpr int kFirstEventMs = 10000;

// A used row whose handle is still 0 is reserved but not yet open; row_of refuses it, and the list
// shows it without asking the interface about it.
struct CallRow {
    bool used = false;
    zvapi_DSS_Hndl_t handle = 0;
    std::string apn;
    std::string state;   // "starting", "up", "down", "stopping"
};

// Shared by the control socket's thread and the manager's command thread
// (which calls on_event with the manager's locks held: only this lock is
// taken there, never a firmware one).
struct Calls {
    // Guards the rows and the events. It is released before each call into the data-call
    // interface: on_event takes it while the manager's locks are held, so calling in with it held
    // would take the locks in the opposite order and could deadlock.
    std::mutex mu;
    std::condition_variable cv;   // an event came
    CallRow rows[kMaxCalls];
    std::vector<std::string> events;
};
Calls g_calls;

void on_event(uint32_t handle, void *user_data, int event, dss_evt_payload *payload) {
    // The pointer is not an address but the row number, as call_up passed it.
    const auto n = static_cast<size_t>(reinterpret_cast<uintptr_t>(user_data));
    char line[48];
    snprintf(line, sizeof line, "call %zu event %d\n", n, event);
    fputs(line, stderr);
    std::lock_guard<std::mutex> held(g_calls.mu);
    // An event for a handle the row does not hold, such as a late one after the row was released
    // or reused, is still listed but must not change another call's state.
    if (n < kMaxCalls && g_calls.rows[n].handle == handle) {
        CallRow &r = g_calls.rows[n];
        if (event == ZVAPI_DSS_EVT_NET_IS_CONN_E || event == ZVAPI_DSS_EVT_NET_RECONFIGURED_E ||
            event == ZVAPI_DSS_EVT_NET_NEWADDR_E)
            r.state = "up";
        else if (event == ZVAPI_DSS_EVT_NET_NO_NET_E)
            r.state = "down";
    }
    // Once 64 events wait untaken, further ones are left out of the list; they still reach stderr
    // and still change the state.
    if (g_calls.events.size() < kMaxEventLines) g_calls.events.push_back(line);
    g_calls.cv.notify_all();
    // Non-IP data passes to us: nothing keeps it.
    if (payload != nullptr && payload->buffer != nullptr) dss_netctrl_free(payload->buffer, __LINE__);
}

std::string take_events() {
    // Reading and clearing under one lock means no event can slip in between and be lost.
    std::lock_guard<std::mutex> held(g_calls.mu);
    std::string out;
    for (const std::string &e : g_calls.events) out += e;
    g_calls.events.clear();
    return out;
}

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

std::string v4(const uint8_t *b) {
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t;
}

std::string v6(const uint8_t *b) {
    char t[48];
    // All eight groups are printed, without "::" shortening; bytes 0x20 0x01 give "2001". The
    // longest text is 39 characters.
    snprintf(t, sizeof t, "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
             b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15]);
    return t;
}

int prefix_of_mask(uint32_t mask_network_order) {
    const auto *b = reinterpret_cast<const uint8_t *>(&mask_network_order);
    int n = 0;
    for (int i = 0; i < 4; ++i)
        for (int bit = 7; bit >= 0; --bit) n += (b[i] >> bit) & 1;
    return n;
}

// One line per family that is up (kernel worker).
std::string family_lines(zvapi_DSS_Hndl_t h) {
    std::string out;
    for (uint32_t fam : {4u, 6u}) {
        zvapi_DSS_Addr_Info_t a{};
        if (zvapi_DSS_Get_IP_Addr_per_family(h, &a, fam) != 0) continue;
        uint32_t mtu = 0;
        // This call numbers the families 0 and 1, unlike the address call above, which takes 4 and
        // 6.
        zvapi_DSS_Get_Link_Mtu_per_family(h, fam == 4 ? 0 : 1, &mtu);
        const bool four = fam == 4;
        out += four ? "ipv4 " + v4(a.addr) + "/" + std::to_string(prefix_of_mask(a.mask_or_prefix))
                    : "ipv6 " + v6(a.addr) + "/" + std::to_string(a.mask_or_prefix);
        out += " gw " + (a.gw_valid ? (four ? v4(a.gw) : v6(a.gw)) : std::string("-"));
        out += " dns " + (a.dns1_valid ? (four ? v4(a.dns1) : v6(a.dns1)) : std::string("-"));
        out += " mtu " + std::to_string(mtu) + "\n";
    }
    return out;
}

// The command's own answer first, then the events that came meanwhile.
bool in_kernel(std::function<std::string()> job, std::string &out) {
    // Shared with the job, which may still write its text after the wait has run out.
    auto text = std::make_shared<std::string>();
    if (!ctl_run_in_kernel([text, job] { *text = job(); }, kKernelBoundMs)) {
        out = "the firmware did not answer\n" + take_events();
        return false;
    }
    // Jobs report failure through their text alone, so a job that fails must put "error" in its
    // answer.
    const bool ok = text->find("error") == std::string::npos;
    out = *text + take_events();
    return ok;
}

bool call_up(const std::vector<std::string> &w, std::string &out) {
    if (w.size() < 2 || w.size() > 3 || w[1].size() > 150) {
        out = "usage: call up APN [ipv4|ipv6|dual|nonip]\n";
        return false;
    }
    const std::string fam = w.size() == 3 ? w[2] : "ipv4";
    int32_t family = 0;
    if (fam == "ipv4") family = 4;
    else if (fam == "ipv6") family = 6;
    else if (fam == "dual") family = 10;
    else if (fam == "nonip") family = 2;
    else {
        out = "usage: call up APN [ipv4|ipv6|dual|nonip]\n";
        return false;
    }
    // kMaxCalls stands for "none found"; the loop ends at the first free row.
    size_t n = kMaxCalls;
    {
        std::lock_guard<std::mutex> held(g_calls.mu);
        for (size_t i = 0; i < kMaxCalls && n == kMaxCalls; ++i)
            if (!g_calls.rows[i].used) n = i;
        if (n == kMaxCalls) {
            out = "error: no free call (release one)\n";
            return false;
        }
        // Reserved under the same lock as the search, so the row cannot be handed out twice.
        // "starting" is set before the job runs, so it cannot overwrite a state an event brings.
        g_calls.rows[n] = CallRow{true, 0, w[1], "starting"};
    }
    const std::string apn = w[1];
    // The captures are copies because the job can outlive this function when the wait times out.
    const bool started = in_kernel(
        [n, apn, family]() -> std::string {
            zvapi_DSS_Hndl_t h = 0;
            int rc = zvapi_DSS_Get_Data_Srvc_Hndl(on_event, reinterpret_cast<void *>(uintptr_t(n)), &h);
            if (rc != 0) {
                std::lock_guard<std::mutex> held(g_calls.mu);
                // Without a handle there is nothing to release, so the row is freed at once.
                g_calls.rows[n] = CallRow{};
                return "error: no handle (" + std::to_string(rc) + ")\n";
            }
            {
                std::lock_guard<std::mutex> held(g_calls.mu);
                // The handle must be in the row before the call is started, since on_event changes
                // the state only where the handles match.
                g_calls.rows[n].handle = h;
            }
            zvapi_DSS_Call_Param_Value_t p{apn.c_str(), int32_t(apn.size())};
            rc = zvapi_DSS_Set_Data_Call_Param(h, 2, &p);
            zvapi_DSS_Call_Param_Value_t f{nullptr, family};
            if (rc == 0) rc = zvapi_DSS_Set_Data_Call_Param(h, 8, &f);
            if (rc == 0) rc = zvapi_DSS_Start_Data_Call(h);
            if (rc != 0) {
                std::lock_guard<std::mutex> held(g_calls.mu);
                // The handle was obtained, so the row stays in use: "call release N" needs it to
                // give the handle back.
                g_calls.rows[n].state = "down";
                return "error: call " + std::to_string(n) + " not started (" + std::to_string(rc) + ")\n";
            }
            return "call " + std::to_string(n) + "\n";
        },
        out);
    if (!started) return false;
    // out holds "call N" and any event that came already.
    std::unique_lock<std::mutex> held(g_calls.mu);
    // The wait lets go of the lock, so on_event can get in. The state is tested before sleeping,
    // so an event that came during the job is not missed, and one that leaves the state at
    // "starting" does not end the wait. After the full time the command still succeeds, with the
    // call listed as "starting".
    g_calls.cv.wait_for(held, std::chrono::milliseconds(kFirstEventMs), [n] { return g_calls.rows[n].state != "starting"; });
    // Collected here rather than with take_events, which would lock the mutex this thread already
    // holds.
    for (const std::string &e : g_calls.events) out += e;
    g_calls.events.clear();
    return true;
}

// N of "call down N" / "call release N": a used row.
bool row_of(const std::vector<std::string> &w, size_t *n, zvapi_DSS_Hndl_t *h, std::string &out) {
    char *end = nullptr;
    // With the wrong number of words w[1] is not read, and the out-of-range value stands in for
    // the number.
    const unsigned long v = w.size() == 2 ? strtoul(w[1].c_str(), &end, 10) : kMaxCalls;
    std::lock_guard<std::mutex> held(g_calls.mu);
    // The order matters: the word count is tested before w[1] is used, and the range before the
    // row is read. "-1" wraps to a huge value and fails the range test.
    if (w.size() != 2 || end == w[1].c_str() || *end != '\0' || v >= kMaxCalls || !g_calls.rows[v].used ||
        g_calls.rows[v].handle == 0) {
        out = "usage: call " + w[0] + " N (a call of \"call\")\n";
        return false;
    }
    *n = v;
    *h = g_calls.rows[v].handle;
    return true;
}

bool call_down(const std::vector<std::string> &w, std::string &out) {
    size_t n = 0;
    zvapi_DSS_Hndl_t h = 0;
    if (!row_of(w, &n, &h, out)) return false;
    {
        std::lock_guard<std::mutex> held(g_calls.mu);
        // Set before the job runs, so that a "no net" event arriving during the stop has the last
        // word and leaves "down".
        g_calls.rows[n].state = "stopping";
    }
    return in_kernel(
        [n, h]() -> std::string {
            const int rc = zvapi_DSS_Stop_Data_Call(h);
            return rc == 0 ? "call " + std::to_string(n) + " stopping\n"
                           : "error: call " + std::to_string(n) + " not stopped (" + std::to_string(rc) + ")\n";
        },
        out);
}

bool call_release(const std::vector<std::string> &w, std::string &out) {
    size_t n = 0;
    zvapi_DSS_Hndl_t h = 0;
    if (!row_of(w, &n, &h, out)) return false;
    return in_kernel(
        [n, h]() -> std::string {
            const int rc = zvapi_DSS_Rel_Data_Srvc_Hndl(h);
            if (rc != 0) return "error: call " + std::to_string(n) + " not released (" + std::to_string(rc) + ")\n";
            std::lock_guard<std::mutex> held(g_calls.mu);
            // Cleared only after the interface took the handle back; a refused release keeps the
            // row, so it can be tried again.
            g_calls.rows[n] = CallRow{};
            return "call " + std::to_string(n) + " released\n";
        },
        out);
}

bool call_list(std::string &out) {
    return in_kernel(
        []() -> std::string {
            // The rows as they stand now: an event that came since is
            // already in them.
            std::vector<std::pair<size_t, CallRow>> rows;
            {
                // The rows are copied so that the lock is free again before the names and
                // addresses are asked for.
                std::lock_guard<std::mutex> held(g_calls.mu);
                for (size_t i = 0; i < kMaxCalls; ++i)
                    if (g_calls.rows[i].used) rows.emplace_back(i, g_calls.rows[i]);
            }
            std::string text;
            for (const auto &[n, r] : rows) {
                char iface[32] = "-";
                // The dash is written again on failure, in case the call left something in the
                // buffer.
                if (r.handle == 0 || zvapi_DSS_Get_Device_Name(r.handle, iface, sizeof iface) != 0)
                    snprintf(iface, sizeof iface, "-");
                text += "call " + std::to_string(n) + " " + r.state + " " + r.apn + " " + iface + "\n";
                if (r.handle != 0) text += family_lines(r.handle);
            }
            return text.empty() ? "no calls\n" : text;
        },
        out);
}

}  // namespace

void add_call_commands(SimControlSocket &ctl) {
    ctl.add("call",
            "data calls: \"call up APN [ipv4|ipv6|dual|nonip]\" answers \"call N\"; \"call\" lists each call "
            "(N STATE APN IFACE) with a line per family that is up; \"call down N\" stops it; \"call release N\" "
            "gives its handle back; events come as \"call N event E\" before the next answer",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = words(args);
                if (w.empty()) return call_list(out);
                if (w[0] == "up") return call_up(w, out);
                if (w[0] == "down") return call_down(w, out);
                if (w[0] == "release") return call_release(w, out);
                out = "usage: call [up APN [ipv4|ipv6|dual|nonip] | down N | release N]\n";
                return false;
            });
}
