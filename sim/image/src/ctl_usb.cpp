// The simulated USB host of the image: one host thread that owns the host,
// enumerates the device whenever it presents itself on a plugged cable, and
// runs the control commands in turn.
#include "ctl_usb.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "ctl_kernel.h"
#include "ctl_ulog.h"
#include "hsu_log.h"
#include "sim_chip.h"
#include "sim_pty.h"
#include "sim_serial_endpoint.h"
#include "usb_functions.h"
#include "sim_kernel.h"
#include "sim_usb_host.h"
#include "sim_usb_net.h"

namespace {

using namespace std::chrono_literals;

struct Interface {
    uint8_t number, alternate, cls, subclass, protocol;
    std::vector<std::string> endpoints;
    std::vector<std::pair<uint8_t, uint8_t>> eps;   // address, type
};

// A function of the enumerated device as the host's driver sees it.
struct Function {
    std::string label;
    uint8_t iface = 0;
    uint8_t bulk_in = 0, bulk_out = 0, intr_in = 0;
    uint16_t serial_state = 0;
    bool modem = false;
    bool std_ecm = false;   // CDC ECM: its data interface follows it
    bool rmnet = false;     // the vendor-specific network function (one interface)
    // The IN requests kept queued on the bulk and interrupt endpoints.
    sim_usb_host::Host::PendingIn in, intr;
};

// The host end of a serial function: the pty the launcher holds for the
// run (so a program that keeps it open stays connected across unplugs and
// chip restarts), or, without one, a pty of this image's own. Its link
// tty/usb-<label> is made when the function first appears. DTR follows
// whether a program has the pty open.
struct Port {
    std::string label;
    SimSerialEndpoint *ep = nullptr;
    std::unique_ptr<SimSerialEndpoint> own;
    SimPtyEnds own_ends;
    // What a program wrote and the function has not taken yet (host thread
    // only): a function whose reads lag NAKs, and the bytes wait for it as
    // they would in a PC's driver.
    std::deque<uint8_t> out;
    // Bytes read from the pty that the function has not taken yet (the
    // reader adds, the host thread takes away): past kReadHigh the pty is
    // not read until they fall below kReadLow.
    std::atomic<size_t> waiting{0};
    // What the function sent that the pty had no room for yet (host thread
    // only): no new bulk IN request goes out until it is gone.
    std::vector<uint8_t> to_pty;
};
constexpr size_t kReadHigh = 64 * 1024, kReadLow = 16 * 1024;

// The host thread's wake-up: a post from another thread (a command, bytes
// for a function, the device's readiness) or a datagram on the network
// sockets ends its wait. An eventfd rather than a condition variable, so
// that one poll waits for both: a quiet bus sleeps until something comes.
class HostWake {
public:
    HostWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    void notify_all() {
        const uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) < 0) {
            // Only a counter at its limit refuses: it is posted already.
        }
    }
    // Unless done(), waits with the lock released until a post, a readable
    // socket of fds (-1: none) or timeout_ms (-1: no time-out).
    template <class Done>
    void wait(std::unique_lock<std::mutex> &lock, int timeout_ms, const int (&fds)[2], Done done) {
        if (done()) return;
        lock.unlock();
        pollfd p[3] = {{fd_, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 3, timeout_ms) > 0 && (p[0].revents & POLLIN)) {
            uint64_t posted;
            if (::read(fd_, &posted, sizeof posted) < 0) {
                // Drained by nobody else: nothing to do.
            }
        }
        lock.lock();
    }

private:
    int fd_;
};

struct UsbHost {
    std::string dir;
    std::unique_ptr<sim_usb_host::Host> host;
    std::thread thread;
    std::mutex mu;
    HostWake cv;
    std::deque<std::function<void()>> work;
    bool stop = false;
    // The device started an IN transfer, or a full pty got room, since the
    // host thread last looked: its serial functions' queued requests are
    // polled again at once rather than at the next 10 ms round (a PC's
    // controller polls every microframe).
    bool in_ready = false;
    // Host thread only.
    bool cable = true;
    sim_usb::Speed speed = sim_usb::Speed::High;
    bool enumerated = false;
    uint32_t attempts = 0;   // of the present presentation
    uint32_t connection = 0; // the device's pull-up cycles seen
    bool suspended = false;
    // Autosuspend, as a PC's USB stack does it: the bus is suspended once
    // it has carried no transfer for autosuspend_ms (0: never), with the
    // device's remote wake-up armed when its configuration offers it.
    // Host-side data resumes it first; so does the device's remote wake-up.
    // A suspend by hand ("usb suspend") arms no wake-up: it lasts until
    // "usb resume" or host-side data.
    uint32_t autosuspend_ms = 2000;
    bool hand_suspended = false;
    bool wake_armed = false;
    uint64_t seen_transfers = 0;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
    uint32_t autosuspends = 0, remote_wakeups = 0, host_resumes = 0;
    sim_usb_host::Enumeration last;
    std::vector<Function> functions;
    std::vector<std::unique_ptr<Port>> ports;
    uint16_t line_state[2] = {0, 0};   // modem, modem2: DTR bit 0, RTS bit 1
    std::unique_ptr<sim_usb_host::NetLink> net;   // usb-net.sock and usb-net.pcap
    std::string net_function;                     // the function it is attached to
    // The vendor-specific network function's control channel: usb-net-ctl.sock,
    // one packet per datagram each way; the function's DTR (bit 0).
    int ctl_sock = -1;
    std::vector<uint8_t> ctl_peer;                // the last sender's address
    uint16_t net_lines = 0;
    uint32_t ctl_to_device = 0, ctl_to_host = 0, ctl_dropped = 0;
    uint32_t net_to_device = 0, net_to_host = 0, net_dropped = 0;   // usb-net.sock's datagrams
    // The diagnostic function's traffic: what it sends also goes to the
    // tap while diag_tap_on; requests wait in diag_out until the function
    // takes them.
    std::function<void(const uint8_t *, size_t)> diag_tap;
    bool diag_tap_on = false;
    std::deque<std::pair<std::vector<uint8_t>, std::function<void()>>> diag_out;
    // The last set-up request given (the masks of the text tap): a diagnostic
    // tool sends it again when the device comes back, since the firmware
    // forgets a host that left.
    std::vector<uint8_t> diag_setup;
    // For "usb counters": enumerations, those that needed more than one
    // attempt, and bytes a serial function's pty could not keep.
    uint32_t enumerations = 0, first_attempt_failures = 0;
    std::atomic<uint64_t> dropped{0};
};
UsbHost g;

// Time as a PC on a real cable has it: the chip's counter, and waiting by
// sleeping (cut short when the device arms an endpoint).
sim_usb_host::Clock wall_clock() {
    return sim_usb_host::Clock{
        [] { return sim_clock_now(); },
        [](uint64_t counts) { std::this_thread::sleep_for(std::chrono::microseconds(counts / 19 + 1)); },
        [] {}, true};
}

void save_cable() {
    std::ofstream f(g.dir + "/" USB_CABLE_FILE, std::ios::trunc);
    f << (g.cable ? "1" : "0") << "\n";
}

bool load_cable() {
    std::ifstream f(g.dir + "/" USB_CABLE_FILE);
    std::string s;
    return !(f >> s) || s != "0";
}

// The autosuspend delay outlives chip restarts as the cable does (a PC's
// setting): "off" or the milliseconds.
void save_autosuspend() {
    std::ofstream f(g.dir + "/" USB_AUTOSUSPEND_FILE, std::ios::trunc);
    if (g.autosuspend_ms == 0) f << "off\n";
    else f << g.autosuspend_ms << "\n";
}

// The delay a "usb autosuspend" argument or the file names: "off" is 0;
// false for anything but off or 1 .. kMaxAutosuspendMs.
constexpr uint32_t kMaxAutosuspendMs = 3600000;
bool parse_autosuspend(const std::string &text, uint32_t *ms) {
    if (text == "off") {
        *ms = 0;
        return true;
    }
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(text);
    if (v == 0 || v > kMaxAutosuspendMs) return false;
    *ms = uint32_t(v);
    return true;
}

void load_autosuspend() {
    std::ifstream f(g.dir + "/" USB_AUTOSUSPEND_FILE);
    std::string s;
    uint32_t ms = 0;
    if (f >> s && parse_autosuspend(s, &ms)) g.autosuspend_ms = ms;
}

std::vector<Interface> interfaces(const std::vector<uint8_t> &config) {
    std::vector<Interface> out;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2;) {
        const uint8_t len = config[at], type = config[at + 1];
        if (at + len > config.size()) break;
        if (type == 4 && len >= 9) {
            out.push_back({config[at + 2], config[at + 3], config[at + 5], config[at + 6], config[at + 7], {}, {}});
        } else if (type == 5 && len >= 7 && !out.empty()) {
            static const char *kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
            char ep[64];
            snprintf(ep, sizeof ep, "0x%02x %s %u", config[at + 2], kTypes[config[at + 3] & 3],
                     unsigned(config[at + 4] | config[at + 5] << 8));
            out.back().endpoints.push_back(ep);
            out.back().eps.push_back({config[at + 2], uint8_t(config[at + 3] & 3)});
        }
        at += len;
    }
    return out;
}

void to_device(void *ctx, const uint8_t *data, size_t n);
void line_changed(void *ctx, bool dtr);

// The serial functions are served again at once rather than at the next
// 10 ms round: the device armed an IN transfer, or a pty that was full has
// room again for what its function sent.
void serve_again() {
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.in_ready = true;
    }
    g.cv.notify_all();
}
void pty_has_room(void *) { serve_again(); }
void send_to_functions();

Port *port_of(const std::string &label) {
    for (auto &p : g.ports)
        if (p->label == label) return p.get();
    auto p = std::make_unique<Port>();
    p->label = label;
    const std::string name = "usb-" + label;
    p->ep = SimSerialEndpoint::find(name.c_str());
    if (p->ep == nullptr) {
        if (sim_pty_make(g.dir.c_str(), name.c_str(), &p->own_ends) != 0) return nullptr;
        p->own = std::make_unique<SimSerialEndpoint>();
        if (p->own->join(name.c_str(), p->own_ends.master) != 0) {
            sim_pty_unmake(&p->own_ends);
            return nullptr;
        }
        p->ep = p->own.get();
    } else if (sim_pty_link(g.dir.c_str(), name.c_str(), p->ep->device(), nullptr) != 0) {
        return nullptr;
    }
    p->ep->set_receiver(to_device, line_changed, p.get());
    p->ep->set_room_notice(pty_has_room, nullptr);
    printf("apps_image: serial port tty/%s -> %s\n", name.c_str(), p->ep->device().c_str());
    g.ports.push_back(std::move(p));
    return g.ports.back().get();
}

// The functions of the configuration: every interface but the data
// interfaces of two-interface functions, whose endpoints count for the
// function before them.
// The IN requests still queued are given up: the device went or came anew.
void cancel_requests() {
    for (Function &f : g.functions) {
        g.host->cancel_in(f.in);
        g.host->cancel_in(f.intr);
    }
}

void learn_functions() {
    cancel_requests();
    g.functions.clear();
    const auto ifs = interfaces(g.last.config);
    std::vector<const Interface *> heads;
    for (const Interface &i : ifs)
        if (i.alternate == 0 && i.cls != 0x0A) heads.push_back(&i);
    const uint16_t pid = g.last.device.size() >= 12 ? uint16_t(g.last.device[10] | g.last.device[11] << 8) : 0;
    const std::vector<std::string> labels = usb_function_labels(pid, heads.size());
    for (size_t k = 0; k < heads.size(); ++k) {
        Function f;
        f.label = labels[k];
        f.iface = heads[k]->number;
        f.modem = f.label == "modem" || f.label == "modem2";
        f.std_ecm = heads[k]->cls == 0x02 && heads[k]->subclass == 0x06;
        f.rmnet = f.label == "net" && heads[k]->cls == 0xFF;
        for (const Interface &i : ifs) {
            const bool mine = i.number == f.iface || (i.cls == 0x0A && i.number == f.iface + 1);
            if (!mine) continue;
            for (auto [addr, type] : i.eps) {
                if (type == 3 && (addr & 0x80)) f.intr_in = addr;
                if (type == 2 && (addr & 0x80) && f.bulk_in == 0) f.bulk_in = addr;
                if (type == 2 && !(addr & 0x80) && f.bulk_out == 0) f.bulk_out = addr;
            }
        }
        if (usb_function_is_serial(f.label) && (f.bulk_in != 0 || f.bulk_out != 0)) port_of(f.label);
        g.functions.push_back(f);
    }
}

Function *rmnet_function() {
    for (Function &f : g.functions)
        if (f.rmnet) return &f;
    return nullptr;
}

// The network socket follows the first standard-ECM function (its data
// interface goes to alternate 1, where its bulk pipes are), or without one
// the vendor-specific function, whose one interface holds its pipes.
void attach_network() {
    if (!g.net) return;
    for (const Function &f : g.functions) {
        if (!f.std_ecm || f.bulk_in == 0 || f.bulk_out == 0) continue;
        const sim_usb_host::Setup alt1{0x01, 11, 1, uint16_t(f.iface + 1), 0};
        if (g.host->control(alt1).status != sim_usb_host::Status::Ok) {
            fprintf(stderr, "apps_image: SET_INTERFACE of %s's data interface stalled\n", f.label.c_str());
            return;
        }
        g.net->attach(f.bulk_in, f.bulk_out, sim_usb_host::NetLink::kLinkEthernet);
        g.net_function = f.label;
        return;
    }
    const Function *f = rmnet_function();
    if (f == nullptr || f->bulk_in == 0 || f->bulk_out == 0) return;
    g.net->attach(f->bulk_in, f->bulk_out, sim_usb_host::NetLink::kLinkMuxedIp);
    g.net_function = f->label;
}

void detach_network() {
    if (g.net) g.net->detach();
    g.net_function.clear();
}

const Function *function_of(const std::string &label) {
    for (const Function &f : g.functions)
        if (f.label == label) return &f;
    return nullptr;
}

// ---- the vendor-specific network function's control channel ----------------------------

constexpr size_t kCtlMax = 8192;   // the longest control message either side carries

bool ctl_socket_at(const std::string &path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return false;
    g.ctl_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (g.ctl_sock < 0) return false;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(g.ctl_sock, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(g.ctl_sock);
        g.ctl_sock = -1;
        return false;
    }
    return true;
}

void ctl_socket_close() {
    if (g.ctl_sock < 0) return;
    close(g.ctl_sock);
    unlink((g.dir + "/" USB_NET_CTL_SOCKET).c_str());
    g.ctl_sock = -1;
}

// Datagrams go out as encapsulated commands; each RESPONSE_AVAILABLE the
// function notifies is fetched and goes to the socket's last sender. What
// comes while the function is absent or refuses it is dropped and counted.
void pump_control() {
    if (g.ctl_sock < 0) return;
    Function *f = g.cable && g.enumerated && g.last.ok && !g.suspended ? rmnet_function() : nullptr;
    std::vector<uint8_t> buf(kCtlMax + 1);
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(g.ctl_sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) break;
        g.ctl_peer.assign(reinterpret_cast<const uint8_t *>(&from), reinterpret_cast<const uint8_t *>(&from) + len);
        const sim_usb_host::Setup cmd{0x21, 0x00, 0, uint16_t(f != nullptr ? f->iface : 0), uint16_t(n)};
        if (f == nullptr || n == 0 || size_t(n) > kCtlMax ||
            g.host->control(cmd, std::span<const uint8_t>(buf.data(), size_t(n))).status != sim_usb_host::Status::Ok) {
            ++g.ctl_dropped;
            continue;
        }
        ++g.ctl_to_device;
    }
    if (f == nullptr || f->intr_in == 0) return;
    for (int round = 0; round < 16; ++round) {
        if (!f->intr.active) g.host->submit_in(f->intr, f->intr_in, sim_usb_host::USBMON_INTERRUPT, 16);
        if (!g.host->poll_in(f->intr, 1)) return;
        const sim_usb_host::Transfer &note = f->intr.t;
        // RESPONSE_AVAILABLE: a response waits.
        if (note.status != sim_usb_host::Status::Ok || note.data.size() < 8 || note.data[1] != 0x01) continue;
        const sim_usb_host::Setup get{0xA1, 0x01, 0, f->iface, uint16_t(kCtlMax)};
        const sim_usb_host::Transfer r = g.host->control(get);
        if (r.status != sim_usb_host::Status::Ok || r.data.empty()) continue;
        if (g.ctl_peer.empty() || sendto(g.ctl_sock, r.data.data(), r.data.size(), 0,
                                         reinterpret_cast<const sockaddr *>(g.ctl_peer.data()),
                                         socklen_t(g.ctl_peer.size())) < 0)
            ++g.ctl_dropped;
        else
            ++g.ctl_to_host;
    }
}

// ---- suspend, resume and autosuspend ---------------------------------------------------

bool bus_up() { return g.cable && g.enumerated && g.last.ok; }

// A datagram waits on the control channel's socket.
bool ctl_datagram_waiting() {
    uint8_t byte;
    return g.ctl_sock >= 0 && recv(g.ctl_sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Data of the host's side for the device: bytes a program wrote to a
// function's pty, requests for the diagnostic function, datagrams on the
// network and control sockets.
bool host_data_waiting() {
    for (const auto &p : g.ports)
        if (!p->out.empty() && function_of(p->label) != nullptr) return true;
    if (!g.diag_out.empty() && function_of("diag") != nullptr) return true;
    return (g.net && g.net->datagram_waiting()) || ctl_datagram_waiting();
}

// What keeps the host from suspending an idle bus: a function's bytes its
// pty has not taken yet (the host's driver is still busy with them), and a
// network link in use, as a PC's network driver holds its device awake
// while its interface is up: the vendor-specific function's control
// channel bound (DTR), or a program on either network socket.
bool host_holds_bus() {
    for (const auto &p : g.ports)
        if (!p->to_pty.empty()) return true;
    return (g.net_lines & 1u) != 0 || !g.ctl_peer.empty() || (g.net && g.net->has_peer() && !g.net_function.empty());
}

// The bus is running (again): the resume recovery a host gives the device
// before the next transfer, the remote wake-up disarmed as a PC does after
// a suspend it armed it for, and the idle time counted afresh.
void bus_resumed() {
    g.suspended = false;
    g.hand_suspended = false;
    std::this_thread::sleep_for(10ms);
    if (g.wake_armed) {
        g.wake_armed = false;
        const sim_usb_host::Setup clear{0x00, 1, 1, 0, 0};   // CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP)
        if (g.host->control(clear).status != sim_usb_host::Status::Ok)
            fprintf(stderr, "apps_image: CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP) failed\n");
    }
    g.seen_transfers = g.host->transfers();
    g.idle_since = std::chrono::steady_clock::now();
}

void resume_bus() {
    g.host->resume();
    bus_resumed();
}

// Suspends the bus. On its own (not by hand) the host first arms the
// device's remote wake-up when the configuration offers it (bmAttributes
// bit 5), so that the device can ask for the bus when it has data to send.
void suspend_bus(bool by_hand) {
    g.wake_armed = false;
    if (!by_hand && g.last.config.size() > 7 && (g.last.config[7] & 0x20u)) {
        const sim_usb_host::Setup arm{0x00, 3, 1, 0, 0};   // SET_FEATURE(DEVICE_REMOTE_WAKEUP)
        g.wake_armed = g.host->control(arm).status == sim_usb_host::Status::Ok;
    }
    g.host->suspend();
    g.suspended = true;
    g.hand_suspended = by_hand;
}

// Before the host sends the device anything: a suspended bus is resumed.
void wake_for_host_data() {
    if (!g.suspended || !bus_up()) return;
    ++g.host_resumes;
    resume_bus();
}

// The host's own power management, once a round: host-side data resumes a
// suspended bus (pump() then delivers it); a remote wake-up the device
// signalled is answered; a bus that carried no transfer for the delay is
// suspended.
void manage_power() {
    if (!bus_up()) return;
    if (g.suspended) {
        if (host_data_waiting()) {
            wake_for_host_data();
        } else if (g.host->answer_remote_wakeup()) {
            ++g.remote_wakeups;
            bus_resumed();
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const uint64_t transfers = g.host->transfers();
    if (transfers != g.seen_transfers || host_data_waiting() || host_holds_bus()) {
        g.seen_transfers = transfers;
        g.idle_since = now;
        return;
    }
    if (g.autosuspend_ms == 0 || now - g.idle_since < std::chrono::milliseconds(g.autosuspend_ms)) return;
    ++g.autosuspends;
    suspend_bus(false);
}

// A modem function's control lines: SET_CONTROL_LINE_STATE with DTR (bit 0)
// and RTS (bit 1).
bool send_line_state(const Function &f, uint16_t state) {
    wake_for_host_data();
    const sim_usb_host::Setup s{0x21, 0x22, state, f.iface, 0};
    return g.host->control(s).status == sim_usb_host::Status::Ok;
}

// A program that opens a modem function's pty raises DTR and RTS; the last
// close drops them (on the host thread, in turn with the rest).
void line_changed(void *ctx, bool dtr) {
    const std::string label = static_cast<Port *>(ctx)->label;
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.work.push_back([label, dtr] {
            const Function *f = function_of(label);
            if (f == nullptr || !f->modem) return;
            uint16_t &lines = g.line_state[label == "modem2" ? 1 : 0];
            lines = dtr ? 3 : 0;
            if (g.enumerated && g.last.ok) send_line_state(*f, lines);
        });
    }
    g.cv.notify_all();
}

// A new configuration: the modem functions whose ptys a program holds get
// DTR and RTS as at that program's open (as a host's driver does for a
// port that is open when its device comes back).
void raise_held_lines() {
    for (const Function &f : g.functions) {
        if (!f.modem) continue;
        Port *p = port_of(f.label);
        uint16_t &lines = g.line_state[f.label == "modem2" ? 1 : 0];
        lines = p != nullptr && p->ep->dtr() ? 3 : 0;
        if (lines != 0) send_line_state(f, lines);
    }
}

// Requests for the diagnostic function go out once it takes them (the
// firmware reads only once its diagnostic service has the port open);
// one not taken is tried again on the next round.
void send_diag_requests() {
    const Function *f = function_of("diag");
    if (f == nullptr || f->bulk_out == 0) return;
    while (!g.diag_out.empty()) {
        const auto &[request, taken] = g.diag_out.front();
        if (!request.empty() &&
            g.host->bulk_out(f->bulk_out, request, false, 50000).status != sim_usb_host::Status::Ok)
            return;
        if (taken) taken();
        g.diag_out.pop_front();
    }
}

// Into the pty what it takes; false when some is left for later. A pty no
// program holds open is a line nobody listens on: what it cannot take goes
// nowhere (as on a UART line without flow control), so that a function
// nobody reads does not back up into the device.
bool drain_to_pty(Port &p) {
    if (p.to_pty.empty()) return true;
    const long n = p.ep->write(p.to_pty.data(), p.to_pty.size());
    if (n < 0) {
        // The pty is gone: nothing can keep the bytes.
        g.dropped += p.to_pty.size();
        p.to_pty.clear();
        return true;
    }
    p.to_pty.erase(p.to_pty.begin(), p.to_pty.begin() + n);
    if (!p.ep->dtr()) p.to_pty.clear();
    return p.to_pty.empty();
}

// A serial function's bulk IN, as a PC's ACM driver reads it: a request
// stays queued while the device NAKs, and none goes out while the pty is
// full (the device's data waits in the device, whose flow control holds
// its source).
// Requests of one packet, as a PC's ACM driver reads: a longer one would
// hold what came until a short packet ends it. One NAK ends the look: the
// device arming the endpoint (or the pty getting room) brings the host
// thread back at once, so waiting here for another try would only hold up
// the other functions.
void from_function(Function &f) {
    Port *p = port_of(f.label);
    const auto ep = g.last.endpoints.find(f.bulk_in);
    const uint32_t length = ep != g.last.endpoints.end() && ep->second.mps != 0 ? ep->second.mps : 512;
    for (int round = 0; round < 64; ++round) {
        if (p != nullptr && !drain_to_pty(*p)) return;
        if (!f.in.active) g.host->submit_in(f.in, f.bulk_in, sim_usb_host::USBMON_BULK, length);
        if (!g.host->poll_in(f.in, 1)) return;
        const sim_usb_host::Transfer &in = f.in.t;
        if (in.status != sim_usb_host::Status::Ok || in.data.empty()) return;
        if (p != nullptr) p->to_pty.insert(p->to_pty.end(), in.data.begin(), in.data.end());
        if (f.label == "diag" && g.diag_tap_on && g.diag_tap) g.diag_tap(in.data.data(), in.data.size());
    }
    if (p != nullptr) drain_to_pty(*p);
}

// What a serial function sends goes to its pty (and the diagnostic
// function's to the text tap); SERIAL_STATE notifications of modem
// functions are kept for "usb".
void pump() {
    manage_power();
    if (g.net && !g.suspended) {
        // One NAK ends the look at the network function's IN, as for the
        // serial functions: the device arming it brings the thread back at
        // once. A second look a microframe later held every round (and the
        // serial functions' bytes behind it) for that long.
        const sim_usb_host::NetLink::Moved m = g.net->pump(16, 1);
        g.net_to_device += m.to_device;
        g.net_to_host += m.to_socket;
        g.net_dropped += m.dropped;
    }
    pump_control();
    if (!g.cable || !g.enumerated || !g.last.ok || g.suspended) return;
    send_diag_requests();
    send_to_functions();
    for (Function &f : g.functions) {
        if (f.bulk_in != 0 && usb_function_is_serial(f.label)) from_function(f);
        if (f.intr_in != 0 && f.modem) {
            if (!f.intr.active) g.host->submit_in(f.intr, f.intr_in, sim_usb_host::USBMON_INTERRUPT, 16);
            if (g.host->poll_in(f.intr, 1)) {
                const sim_usb_host::Transfer &n = f.intr.t;
                if (n.status == sim_usb_host::Status::Ok && n.data.size() >= 10 && n.data[1] == 0x20)
                    f.serial_state = uint16_t(n.data[8] | n.data[9] << 8);
            }
        }
    }
}

// A program wrote to a function's pty: on to the function's bulk OUT, on
// the host thread; nothing goes while the function is absent. The pty is
// not read while much waits (see Port), so this bound is never met by a
// writer that the pty holds off; what would pass it is dropped and counted.
constexpr size_t kMaxWaiting = 1 << 20;

// Bytes the function took (or that went with it): the pty is read again
// once few wait.
void taken_from(Port &port, size_t n) {
    // Only the reader adds: what was there is still there.
    const size_t had = port.waiting.load();
    if (had - std::min(n, had) < kReadLow) port.ep->set_reading(true);
    port.waiting -= std::min(n, had);
}

void to_device(void *ctx, const uint8_t *data, size_t n) {
    auto *port = static_cast<Port *>(ctx);
    std::vector<uint8_t> bytes(data, data + n);
    if ((port->waiting += n) > kReadHigh) port->ep->set_reading(false);
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.work.push_back([port, bytes] {
            const Function *f = function_of(port->label);
            if (f == nullptr || f->bulk_out == 0 || !g.enumerated || !g.last.ok) {
                taken_from(*port, bytes.size());
                return;
            }
            const size_t room = kMaxWaiting - std::min(kMaxWaiting, port->out.size());
            const size_t keep = std::min(room, bytes.size());
            port->out.insert(port->out.end(), bytes.begin(), bytes.begin() + keep);
            if (keep < bytes.size()) {
                g.dropped += bytes.size() - keep;
                taken_from(*port, bytes.size() - keep);
            }
        });
    }
    g.cv.notify_all();
}

// The bytes programs wrote, to the functions' bulk OUT endpoints: what a
// function NAKs past the time-out waits for the next round; nothing goes
// (or waits) while the function is absent.
void send_to_functions() {
    constexpr size_t kChunk = 16384;
    for (auto &p : g.ports) {
        if (p->out.empty()) continue;
        const Function *f = function_of(p->label);
        if (f == nullptr || f->bulk_out == 0 || !g.enumerated || !g.last.ok) {
            taken_from(*p, p->out.size());
            p->out.clear();
            continue;
        }
        // A short time-out: a device that NAKs holds the bytes here (and the
        // pty unread) while the host goes on serving the IN side.
        const std::vector<uint8_t> chunk(p->out.begin(), p->out.begin() + std::min(kChunk, p->out.size()));
        const auto t = g.host->bulk_out(f->bulk_out, chunk, false, 20000);
        size_t taken = chunk.size();
        if (t.status != sim_usb_host::Status::Ok) {
            taken = 0;
            for (uint32_t n : t.packets) taken += n;
        }
        taken = std::min(taken, p->out.size());
        p->out.erase(p->out.begin(), p->out.begin() + taken);
        taken_from(*p, taken);
    }
}

// The host's own work between commands: a device that presents itself on a
// plugged cable is enumerated (a failed enumeration is tried again a few
// times, as a PC does); one that goes away is forgotten.
void poll() {
    constexpr uint32_t kAttempts = 3;
    if (!g.cable) return;
    // A pull-up that went off and on again since the last look is a new
    // connection, as a hub reports it: enumerated afresh, with new attempts.
    const uint32_t connection = g.host->connections();
    if (!g.host->pullup() || connection != g.connection) {
        g.connection = connection;
        g.enumerated = false;
        g.attempts = 0;
        // A new connection is reset before anything else: not suspended.
        g.suspended = g.hand_suspended = g.wake_armed = false;
        cancel_requests();
        detach_network();
        if (!g.host->pullup()) return;
    }
    if ((g.enumerated && g.last.ok) || g.suspended || g.attempts >= kAttempts) return;
    if (g.attempts != 0) std::this_thread::sleep_for(200ms);
    // A PC's hub lets a new connection settle before it resets the port: a
    // device still handling the last detach drops its pull-up meanwhile.
    if (!g.host->debounce_attach(1500000)) return;
    if (g.host->connections() != g.connection) return;   // a new one: the next poll starts afresh
    ++g.attempts;
    detach_network();
    g.last = g.host->enumerate(g.speed);
    g.enumerated = true;
    if (g.attempts == 1) {
        ++g.enumerations;
        if (!g.last.ok) ++g.first_attempt_failures;
    }
    if (g.last.ok) {
        learn_functions();
        attach_network();
        raise_held_lines();
        if (!g.diag_setup.empty()) g.diag_out.emplace_back(g.diag_setup, nullptr);
    }
    if (!g.last.ok)
        fprintf(stderr, "apps_image: USB enumeration failed at %s (attempt %u of %u)\n", g.last.failed.c_str(),
                g.attempts, kAttempts);
}

void run() {
    {
        std::lock_guard<std::mutex> l(g.mu);   // on_host looks at it from the control socket
        g.host.reset(new sim_usb_host::Host(sim_chip_usb_port(), wall_clock()));
    }
    g.host->set_in_ready(serve_again);
    if (!g.host->capture_to(g.dir + "/" USB_CAPTURE_FILE))
        fprintf(stderr, "apps_image: cannot write %s/%s\n", g.dir.c_str(), USB_CAPTURE_FILE);
    g.net = std::make_unique<sim_usb_host::NetLink>(*g.host);
    if (!g.net->capture_to(g.dir + "/" USB_NET_CAPTURE_FILE))
        fprintf(stderr, "apps_image: cannot write %s/%s\n", g.dir.c_str(), USB_NET_CAPTURE_FILE);
    if (!g.net->socket_at(g.dir + "/" USB_NET_SOCKET))
        fprintf(stderr, "apps_image: cannot bind %s/%s\n", g.dir.c_str(), USB_NET_SOCKET);
    if (!ctl_socket_at(g.dir + "/" USB_NET_CTL_SOCKET))
        fprintf(stderr, "apps_image: cannot bind %s/%s\n", g.dir.c_str(), USB_NET_CTL_SOCKET);
    if (g.cable) g.host->plug();
    std::unique_lock<std::mutex> lock(g.mu);
    while (!g.stop) {
        while (!g.work.empty()) {
            auto w = std::move(g.work.front());
            g.work.pop_front();
            lock.unlock();
            w();
            lock.lock();
        }
        g.in_ready = false;
        lock.unlock();
        poll();
        pump();
        lock.lock();
        // The rounds poll a running bus's requests and count its idle time;
        // a bus that is suspended, or no device on it, waits for an event:
        // a command, host-side data, the device's remote wake-up or pull-up.
        const bool quiet = !g.cable || !g.host->pullup() || (g.suspended && bus_up());
        // The sockets only while a round takes their datagrams (a suspended
        // bus resumes for them).
        const bool sockets = !g.suspended || bus_up();
        const int fds[2] = {sockets && g.net ? g.net->socket_fd() : -1, sockets ? g.ctl_sock : -1};
        g.cv.wait(lock, quiet ? -1 : 10, fds, [] { return g.stop || g.in_ready || !g.work.empty(); });
    }
    lock.unlock();
    g.net.reset();
    ctl_socket_close();
    g.host->capture_close();
}

// Runs f on the host thread and waits for it, at most 30 s: a host thread
// stuck in a transfer must not hold the control socket for ever. The
// command's state is shared with the host thread, which may still run it
// after the answer went.
bool on_host(const std::function<bool(std::string &)> &f, std::string &out) {
    constexpr auto kBound = 30s;
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false, ok = false;
        std::string text;
    };
    auto call = std::make_shared<Call>();
    {
        std::lock_guard<std::mutex> l(g.mu);
        if (!g.host && !g.thread.joinable()) {
            out += "no USB host\n";
            return false;
        }
        g.work.push_back([call, f] {
            std::string text;
            const bool r = f(text);
            std::lock_guard<std::mutex> d(call->mu);
            call->text = std::move(text);
            call->ok = r;
            call->done = true;
            call->cv.notify_all();
        });
    }
    g.cv.notify_all();
    std::unique_lock<std::mutex> d(call->mu);
    if (!call->cv.wait_for(d, kBound, [&] { return call->done; })) {
        out += "the USB host did not answer within 30 s\n";
        return false;
    }
    out += call->text;
    return call->ok;
}

// "autosuspend 2000 ms" or "autosuspend off", and whether it has the bus
// suspended now.
std::string autosuspend_line() {
    std::string out = g.autosuspend_ms == 0 ? "autosuspend off" : "autosuspend " + std::to_string(g.autosuspend_ms) + " ms";
    if (g.suspended && !g.hand_suspended) out += " (bus suspended)";
    return out + "\n";
}

bool status(std::string &out) {
    char line[160];
    const bool present = g.cable && g.host->pullup() && g.last.ok && g.enumerated;
    snprintf(line, sizeof line, "cable %s\n", g.cable ? "plugged" : "unplugged");
    out += line;
    if (!present) {
        out += g.cable ? "device not enumerated\n" : "no device\n";
        if (g.cable) out += autosuspend_line();
        return true;
    }
    const std::vector<uint8_t> &d = g.last.device;
    const std::vector<uint8_t> &c = g.last.config;
    snprintf(line, sizeof line, "speed %s\naddress %u\nconfiguration %u%s\n",
             g.speed == sim_usb::Speed::High ? "high" : "full", g.host->address(), c.size() > 5 ? c[5] : 0,
             g.hand_suspended ? " (suspended)" : "");
    out += line;
    if (d.size() >= 18) {
        snprintf(line, sizeof line, "vendor 0x%04x product 0x%04x class 0x%02x\n", d[8] | d[9] << 8,
                 d[10] | d[11] << 8, d[4]);
        out += line;
    }
    for (const auto &[index, text] : g.last.strings) {
        snprintf(line, sizeof line, "string %u \"%s\"\n", index, text.c_str());
        out += line;
    }
    const auto ifs = interfaces(c);
    if (ifs.empty()) out += "interfaces none\n";
    for (const Interface &i : ifs) {
        snprintf(line, sizeof line, "interface %u alt %u class 0x%02x/0x%02x/0x%02x", i.number, i.alternate, i.cls,
                 i.subclass, i.protocol);
        out += line;
        for (const std::string &e : i.endpoints) out += ", " + e;
        out += "\n";
    }
    for (const Function &f : g.functions) {
        snprintf(line, sizeof line, "function %s interface %u", f.label.c_str(), f.iface);
        out += line;
        if (usb_function_is_serial(f.label) && (f.bulk_in || f.bulk_out)) out += " tty/usb-" + f.label;
        if (f.label == g.net_function) out += " " USB_NET_SOCKET;
        if (f.rmnet && &f == rmnet_function()) {
            snprintf(line, sizeof line, " " USB_NET_CTL_SOCKET " dtr %u", g.net_lines & 1u);
            out += line;
        }
        if (f.modem) {
            const uint16_t lines = g.line_state[f.label == "modem2" ? 1 : 0];
            snprintf(line, sizeof line, " dtr %u rts %u serial_state 0x%04x", lines & 1u, (lines >> 1) & 1u,
                     f.serial_state);
            out += line;
        }
        out += "\n";
    }
    out += autosuspend_line();
    return true;
}

bool counters(std::string &out) {
    char line[160];
    snprintf(line, sizeof line, "enumerations %u first-attempt failures %u dropped %llu\n", g.enumerations,
             g.first_attempt_failures, (unsigned long long)g.dropped.load());
    out += line;
    snprintf(line, sizeof line, "net control to-device %u to-host %u lost %u\n", g.ctl_to_device, g.ctl_to_host,
             g.ctl_dropped);
    out += line;
    snprintf(line, sizeof line, "net data to-device %u to-host %u lost %u\n", g.net_to_device, g.net_to_host,
             g.net_dropped);
    out += line;
    snprintf(line, sizeof line, "autosuspends %u remote wake-ups %u host resumes %u\n", g.autosuspends,
             g.remote_wakeups, g.host_resumes);
    out += line;
    return true;
}

bool plug(const std::string &args, std::string &out) {
    sim_usb::Speed speed = sim_usb::Speed::High;
    if (args == "full") speed = sim_usb::Speed::Full;
    else if (!args.empty() && args != "high") {
        out += "usage: usb plug [full|high]\n";
        return false;
    }
    return on_host([speed](std::string &) {
        g.speed = speed;
        if (!g.cable) {
            g.cable = true;
            save_cable();
            g.enumerated = false;
            g.attempts = 0;
            g.suspended = g.hand_suspended = g.wake_armed = false;
            g.host->plug();
        }
        return true;
    }, out);
}

bool unplug(std::string &out) {
    return on_host([](std::string &) {
        if (g.cable) {
            g.cable = false;
            save_cable();
            cancel_requests();
            detach_network();
            g.host->unplug();
            g.enumerated = false;
            g.suspended = g.hand_suspended = g.wake_armed = false;
            g.last = sim_usb_host::Enumeration{};
        }
        return true;
    }, out);
}

bool suspend_resume(bool suspend, std::string &out) {
    return on_host([suspend](std::string &text) {
        if (!g.cable || !g.enumerated) {
            text += "no device on the bus\n";
            return false;
        }
        // A suspend by hand arms no remote wake-up: one the host armed for
        // its own suspend is disarmed on the way.
        if (suspend && g.hand_suspended) return true;
        if (g.suspended) resume_bus();
        if (suspend) suspend_bus(true);
        return true;
    }, out);
}

// "usb dtr|rts LABEL 0|1": the modem function's control line, set by hand;
// "usb dtr net 0|1" the first network function's DTR.
// "usb autosuspend MS|off": the idle time after which the host suspends the
// bus; alone it shows it.
bool autosuspend_command(const std::string &args, std::string &out) {
    uint32_t ms = 0;
    if (!args.empty() && !parse_autosuspend(args, &ms)) {
        out += "usage: usb autosuspend MS|off (MS 1 .. " + std::to_string(kMaxAutosuspendMs) + ")\n";
        return false;
    }
    return on_host([set = !args.empty(), ms](std::string &text) {
        if (set) {
            g.autosuspend_ms = ms;
            save_autosuspend();
            g.idle_since = std::chrono::steady_clock::now();
        }
        text += autosuspend_line();
        return true;
    }, out);
}

bool control_line(uint16_t bit, const std::string &args, std::string &out) {
    std::istringstream in(args);
    std::string label;
    int value = -1;
    in >> label >> value;
    const bool net = label == "net" && bit == 1;
    if ((label != "modem" && label != "modem2" && !net) || (value != 0 && value != 1)) {
        out += "usage: usb dtr|rts modem|modem2 0|1\n";
        return false;
    }
    return on_host([=](std::string &text) {
        const Function *f = net ? rmnet_function() : function_of(label);
        if (f == nullptr || !g.enumerated) {
            text += "no " + label + " function\n";
            return false;
        }
        uint16_t &lines = net ? g.net_lines : g.line_state[label == "modem2" ? 1 : 0];
        lines = value ? uint16_t(lines | bit) : uint16_t(lines & ~bit);
        if (!send_line_state(*f, lines)) text += "SET_CONTROL_LINE_STATE stalled\n";
        return true;
    }, out);
}

}  // namespace

void usb_host_start(const std::string &run_dir) {
    g.dir = run_dir;
    g.cable = load_cable();
    load_autosuspend();
    std::lock_guard<std::mutex> l(g.mu);
    g.thread = std::thread(run);
}

void usb_host_set_diag_tap(std::function<void(const uint8_t *, size_t)> tap) {
    std::lock_guard<std::mutex> l(g.mu);
    g.work.push_back([tap = std::move(tap)] { g.diag_tap = tap; });
}

void usb_host_diag_tap_on(bool on) {
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.work.push_back([on] { g.diag_tap_on = on; });
    }
    g.cv.notify_all();
}

void usb_host_send_diag(std::vector<uint8_t> request, std::function<void()> taken) {
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.work.push_back([request = std::move(request), taken = std::move(taken)] {
            if (!request.empty()) g.diag_setup = request;
            g.diag_out.emplace_back(request, taken);
        });
    }
    g.cv.notify_all();
}

void usb_host_stop() {
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.stop = true;
    }
    g.cv.notify_all();
    if (g.thread.joinable()) g.thread.join();
}

// What the stack logged since the last look, by log: the bus layer's
// cable and low-power decisions, the controller's events, the BAM state
// machine and the stack's start.
static std::string stack_log() {
    std::string out;
    for (uint32_t kind : {HSU_LOG_BUS, HSU_LOG_UDC, HSU_LOG_UDC_CTRL, HSU_LOG_BAM, HSU_LOG_ENG}) {
        const ulog_handle log = hsu_log_handle(kind);
        if (log == nullptr) continue;
        out += std::string("== ") + hsu_log_kind_name(kind) + "\n" + ctl_ulog_drain(log);
    }
    return out;
}

void add_usb_commands(SimControlSocket &ctl) {
    ctl.add("usb",
            "the simulated USB host: \"usb\" (cable, speed, address, configuration, ids, interfaces), "
            "\"usb plug [full]\", \"usb unplug\", \"usb suspend\", \"usb resume\", "
            "\"usb autosuspend [MS|off]\" (the idle time after which the host suspends the bus; 2000 at first), "
            "\"usb counters\" (enumerations, those the first attempt failed, bytes dropped, network control packets, "
            "autosuspends, remote wake-ups and resumes for host data), "
            "\"usb dtr|rts modem|modem2 0|1\", \"usb dtr net 0|1\" (the vendor-specific network function), "
            "\"usb log\" (the device's USB stack logs since the last look)",
            [](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string verb, rest;
                in >> verb;
                std::getline(in >> std::ws, rest);
                if (verb.empty()) return on_host(status, out);
                if (verb == "counters") return on_host(counters, out);
                if (verb == "plug") return plug(rest, out);
                if (verb == "unplug") return unplug(out);
                if (verb == "suspend") return suspend_resume(true, out);
                if (verb == "resume") return suspend_resume(false, out);
                if (verb == "autosuspend") return autosuspend_command(rest, out);
                if (verb == "log") return ctl_report_in_kernel(stack_log, 5000, out);
                if (verb == "dtr" || verb == "rts") return control_line(verb == "dtr" ? 1u : 2u, rest, out);
                out += "unknown usb command: " + verb + "\n";
                return false;
            });
}
