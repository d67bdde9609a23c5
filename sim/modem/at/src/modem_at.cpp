// The modem's end of the serial channels: which names it serves, opening
// them when the image does, its signal bits, and one AT processor per AT
// channel.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "glink_far.h"
#include "modem_at.h"
#include "sim_control.h"

namespace modem_at {

namespace {

constexpr uint32_t kTerminalReady = 0x80000000u, kReadyToReceive = 0x40000000u;
constexpr uint32_t kDataChannels = 40;
// From this backlog on a channel the modem holds the image off. A real
// modem buffers generously: holding the image off keeps the image's own
// send buffers, and an image whose pool is then empty has none left for
// the intents that would take the backlog (the loopback under a slow image,
// sanitizers or a loaded host): so only a large backlog holds it off.
constexpr size_t kHoldOffAt = 4 * 1024 * 1024;
// What the modem keeps for an image that holds it off; beyond it, bytes are
// dropped and counted. The hold-off keeps below it: only an image that
// sends without intents could reach it.
constexpr size_t kHeldMax = 16 * 1024 * 1024;

// "DATA" and 1..40, nothing else.
bool data_channel(const std::string &name) {
    if (name.size() < 5 || name.size() > 6 || name.compare(0, 4, "DATA") != 0) return false;
    uint32_t n = 0;
    for (size_t i = 4; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        n = n * 10 + uint32_t(name[i] - '0');
    }
    return name[4] != '0' && n >= 1 && n <= kDataChannels;
}

const char *const kOtherChannels[] = {"DIAG", "DIAG_2", "BT", "CONTROL", "MCPY_RVD", "GPSNMEA"};

// What the modem sends goes in packets of at most this size, so that the
// image needs no more than a few buffers for one receive intent.
constexpr size_t kPacketMax = 2048;

void send_split(modem_glink::GlinkFar &far, int id, const std::string &bytes, size_t max = 0) {
    const size_t step = max == 0 ? kPacketMax : std::min(max, kPacketMax);
    for (size_t at = 0; at < bytes.size(); at += step)
        far.send(id, bytes.data() + at, std::min(step, bytes.size() - at));
}

}  // namespace

bool is_at_channel(const std::string &name) { return name == "DS" || data_channel(name); }

bool is_serial_channel(const std::string &name) {
    if (name == "DIAG_CNTL_2") return true;
    std::string base = name;
    const std::string twin = "_CNTL";
    if (base.size() > twin.size() && base.compare(base.size() - twin.size(), twin.size(), twin) == 0) {
        base.resize(base.size() - twin.size());
        if (base == "DIAG_2") return false;   // its twin is "DIAG_CNTL_2"
    }
    if (is_at_channel(base)) return true;
    for (const char *n : kOtherChannels)
        if (base == n) return true;
    return false;
}

struct AtModem::Channel {
    std::string name;
    int id = -1;
    uint32_t sigs = kTerminalReady | kReadyToReceive;
    std::unique_ptr<AtProcessor> at;   // AT channels only
    // The image's bit 30 once it raised it: while it is down again, what the
    // modem says waits in held.
    bool image_flow = false;
    std::string held;
    uint64_t dropped = 0;
    bool loopback = false;   // what the image sends comes back unchanged
};

// Called from the far side's handlers (its lock held), so that the image's
// signals cannot change between the look and the send.
void AtModem::out(Channel &c, const std::string &bytes) {
    if (silent_.load()) return;
    int id;
    {
        std::lock_guard<std::mutex> g(mu_);
        id = c.id;
    }
    const bool stopped = (far_.remote_signals(id) & kReadyToReceive) == 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (c.image_flow && stopped) {
            const size_t room = kHeldMax - c.held.size();
            c.held.append(bytes, 0, std::min(room, bytes.size()));
            c.dropped += bytes.size() - std::min(room, bytes.size());
            return;
        }
    }
    send_split(far_, id, bytes, packet_max_.load());
}

void AtModem::image_signals(Channel &c, uint32_t old_sigs, uint32_t new_sigs) {
    if ((old_sigs & kReadyToReceive) || !(new_sigs & kReadyToReceive)) return;
    std::string go;
    int id;
    {
        std::lock_guard<std::mutex> g(mu_);
        c.image_flow = true;
        go.swap(c.held);
        id = c.id;
    }
    send_split(far_, id, go);
    resume(c);
}

// Asked by the far side (its lock held): whether the channel takes more
// from the image now.
bool AtModem::may_receive(Channel &c) {
    size_t backlog;
    int id;
    {
        std::lock_guard<std::mutex> g(mu_);
        backlog = c.held.size();
        id = c.id;
    }
    if (id >= 0) backlog += far_.waiting_bytes(id);
    if (c.at) backlog += c.at->input_waiting();
    return backlog < kHoldOffAt;
}

// The backlog may have gone: the image goes on if it was held off.
void AtModem::resume(Channel &c) {
    int id;
    {
        std::lock_guard<std::mutex> g(mu_);
        id = c.id;
    }
    if (id >= 0) far_.resume_receiving(id);
}

AtModem::AtModem(modem_glink::GlinkFar &far) : far_(far) {
    far_.set_open_listener([this](const std::string &name) { opened_by_image(name); });
}

// The records go first: a handler that runs after this finds its channel
// gone; set_open_listener waits for one that is running.
AtModem::~AtModem() {
    std::map<std::string, std::shared_ptr<Channel>> gone;
    {
        std::lock_guard<std::mutex> g(mu_);
        gone.swap(channels_);
    }
    gone.clear();
    far_.set_open_listener(nullptr);
}

// Called by the far side, its lock held.
void AtModem::opened_by_image(const std::string &name) {
    if (!is_serial_channel(name)) return;
    auto c = std::make_shared<Channel>();
    c->name = name;
    std::weak_ptr<Channel> weak = c;
    if (is_at_channel(name)) {
        c->at = std::make_unique<AtProcessor>(
            table_,
            [this, weak](const std::string &bytes) {
                if (auto ch = weak.lock()) out(*ch, bytes);
            },
            handle_of(name));
        c->at->set_input_taken([this, weak] {
            if (auto ch = weak.lock()) resume(*ch);
        });
    }
    modem_glink::ChannelHandlers h;
    h.on_state = [this, weak](bool connected) {
        auto ch = weak.lock();
        if (!ch || !connected) return;
        uint32_t sigs;
        std::string go;
        {
            // A new session uses flow control only once the image raises
            // its bit 30 in it; what waited for the last one goes now.
            std::lock_guard<std::mutex> g(mu_);
            sigs = ch->sigs;
            ch->image_flow = false;
            go.swap(ch->held);
        }
        send_split(far_, far_.find(ch->name), go);
        far_.set_signals(far_.find(ch->name), sigs);
        resume(*ch);
    };
    h.may_receive = [this, weak] {
        auto ch = weak.lock();
        return !ch || may_receive(*ch);
    };
    // The image took a packet: what waited for its intents shrank.
    h.on_tx_done = [this, weak](uint64_t) {
        if (auto ch = weak.lock()) resume(*ch);
    };
    h.on_sigs = [this, weak](uint32_t old_sigs, uint32_t new_sigs) {
        if (auto ch = weak.lock()) image_signals(*ch, old_sigs, new_sigs);
    };
    h.on_rx = [this, weak](const uint8_t *data, size_t size) {
        auto ch = weak.lock();
        if (!ch) return;
        bool loop;
        {
            std::lock_guard<std::mutex> g(mu_);
            loop = ch->loopback;
        }
        if (loop)
            out(*ch, std::string(reinterpret_cast<const char *>(data), size));
        else if (ch->at)
            ch->at->feed(data, size);
    };
    {
        std::lock_guard<std::mutex> g(mu_);
        channels_[name] = c;
    }
    // Connected (on_state) may come from inside open: the record is in place.
    // An AT channel's echo and answers go in turn with the host's typing:
    // each finds its intent asked for already.
    modem_glink::ChannelOptions o;
    o.ask_ahead = is_at_channel(name);
    const int id = far_.open(name, h, o);
    std::lock_guard<std::mutex> g(mu_);
    c->id = id;
}

uint32_t AtModem::handle_of(const std::string &channel) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = handles_.find(channel);
    if (it != handles_.end()) return it->second;
    uint32_t h;
    if (channel == "DS") h = 6;
    else if (channel == "DATA1" || channel == "DATA2" || channel == "DATA3" || channel == "DATA4") h = 7 + uint32_t(channel[4] - '1');
    else if (channel == "DATA11") h = 11;
    else h = next_handle_++;
    handles_[channel] = h;
    return h;
}

size_t AtModem::unsolicited(const std::string &text) {
    std::vector<std::shared_ptr<Channel>> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &[name, c] : channels_)
            if (c->at) all.push_back(c);
    }
    size_t n = 0;
    for (auto &c : all) {
        int id;
        {
            std::lock_guard<std::mutex> g(mu_);
            id = c->id;
        }
        if (id < 0 || (far_.remote_signals(id) & kTerminalReady) == 0) continue;
        c->at->unsolicited(text);
        ++n;
    }
    return n;
}

bool AtModem::set_ready(const std::string &channel, bool ready) {
    std::shared_ptr<Channel> c;
    uint32_t sigs;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = channels_.find(channel);
        if (it == channels_.end()) return false;
        c = it->second;
        c->sigs = ready ? (c->sigs | kReadyToReceive) : (c->sigs & ~kReadyToReceive);
        sigs = c->sigs;
    }
    return far_.set_signals(c->id, sigs) == 0;
}

bool AtModem::send(const std::string &channel, const std::string &bytes) {
    std::shared_ptr<Channel> c;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = channels_.find(channel);
        if (it == channels_.end()) return false;
        c = it->second;
    }
    return far_.send(c->id, bytes.data(), bytes.size()) != 0;
}

bool AtModem::set_loopback(const std::string &channel, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return false;
    it->second->loopback = on;
    return true;
}

std::string AtModem::describe() {
    std::vector<std::pair<std::string, std::shared_ptr<Channel>>> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        all.assign(channels_.begin(), channels_.end());
    }
    std::string out;
    for (auto &[name, c] : all) {
        uint32_t sigs, id;
        size_t held;
        uint64_t dropped;
        {
            std::lock_guard<std::mutex> g(mu_);
            sigs = c->sigs;
            id = uint32_t(c->id);
            held = c->held.size();
            dropped = c->dropped;
        }
        dropped += far_.undelivered(int(id));
        if (c->at) dropped += c->at->dropped();
        char line[192];
        snprintf(line, sizeof line, "channel \"%s\" image 0x%08x modem 0x%08x held %zu dropped %llu\n",
                 name.c_str(), far_.remote_signals(int(id)), sigs, held, (unsigned long long)dropped);
        out += line;
    }
    return out;
}

std::vector<std::string> AtModem::channels() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto &[name, c] : channels_) out.push_back(name);
    return out;
}

void add_commands(SimControlSocket &ctl, AtModem &at) {
    ctl.add("at", "each serial channel the modem opened: the image's signal bits, the modem's, "
                  "and what the modem holds while the image holds it off; at loopback CHANNEL on|off: "
                  "what the image sends there comes back unchanged instead of reaching the AT processor; "
                  "at delay cops SECONDS: the time the operator search takes (5 s); at silent on|off: "
                  "the modem says nothing on any channel; at split BYTES: its answers go in packets of "
                  "that size (0: whole); at log: the command lines it read",
            [&at](const std::string &args, std::string &out) {
                if (args.empty()) {
                    out += at.describe();
                    return true;
                }
                unsigned long n = 0;
                char state[8] = {};
                if (sscanf(args.c_str(), "delay cops %lu", &n) == 1) {
                    at.commands().set_cops_delay_ms(uint32_t(n * 1000));
                    return true;
                }
                if (sscanf(args.c_str(), "split %lu", &n) == 1) {
                    at.set_packet_max(n);
                    return true;
                }
                if (args == "log") {
                    for (const std::string &l : at.commands().log()) out += l + "\n";
                    return true;
                }
                if (sscanf(args.c_str(), "silent %7s", state) == 1 &&
                    (strcmp(state, "on") == 0 || strcmp(state, "off") == 0)) {
                    at.set_silent(strcmp(state, "on") == 0);
                    return true;
                }
                char name[32] = {};
                if (sscanf(args.c_str(), "loopback %31s %7s", name, state) != 2 ||
                    (strcmp(state, "on") != 0 && strcmp(state, "off") != 0)) {
                    out += "usage: at [loopback CHANNEL on|off | delay cops SECONDS | silent on|off | split BYTES | log]\n";
                    return false;
                }
                if (!at.set_loopback(name, strcmp(state, "on") == 0)) {
                    out += std::string("channel \"") + name + "\" is not open\n";
                    return false;
                }
                return true;
            });
}

}  // namespace modem_at
