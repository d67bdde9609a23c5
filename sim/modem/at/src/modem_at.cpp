// The modem's end of the serial channels: which names it serves, opening
// them when the image does, its signal bits, and one AT processor per AT
// channel.
#include <string.h>

#include "glink_far.h"
#include "modem_at.h"

namespace modem_at {

namespace {

constexpr uint32_t kTerminalReady = 0x80000000u, kReadyToReceive = 0x40000000u;
constexpr uint32_t kDataChannels = 40;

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
};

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
        c->at = std::make_unique<AtProcessor>(table_, [this, weak](const std::string &bytes) {
            if (auto ch = weak.lock()) far_.send(ch->id, bytes.data(), bytes.size());
        });
    }
    modem_glink::ChannelHandlers h;
    h.on_state = [this, weak](bool connected) {
        auto ch = weak.lock();
        if (!ch || !connected) return;
        uint32_t sigs;
        {
            std::lock_guard<std::mutex> g(mu_);
            sigs = ch->sigs;
        }
        far_.set_signals(far_.find(ch->name), sigs);
    };
    h.on_rx = [weak](const uint8_t *data, size_t size) {
        auto ch = weak.lock();
        if (ch && ch->at) ch->at->feed(data, size);
    };
    {
        std::lock_guard<std::mutex> g(mu_);
        channels_[name] = c;
    }
    // Connected (on_state) may come from inside open: the record is in place.
    const int id = far_.open(name, h);
    std::lock_guard<std::mutex> g(mu_);
    c->id = id;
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

std::vector<std::string> AtModem::channels() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto &[name, c] : channels_) out.push_back(name);
    return out;
}

}  // namespace modem_at
