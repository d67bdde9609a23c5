// Clients of the image's services.
#include <chrono>
#include <utility>

#include "modem_services.h"

namespace modem_svc {

// The TLV holds two little-endian 16-bit values: 01 00 03 00 gives result 1 and error 3. On false
// neither output is written.
bool Client::Message::result(uint16_t *result, uint16_t *error) const {
    const Tlv *t = tlv(kResultTlv);
    if (t == nullptr || t->value.size() != 4) return false;
    *result = uint16_t(t->value[0] | t->value[1] << 8);
    *error = uint16_t(t->value[2] | t->value[3] << 8);
    return true;
}

Client::Client(modem_router::RouterFar &router, const modem_router::Name &server, bool auto_resume)
    : router_(router), server_(server) {
    modem_router::PortHandlers h;
    h.on_rx = [this](const Address &, const uint8_t *d, size_t n) { on_rx(d, n); };
    modem_router::PortOptions o;
    o.auto_resume = auto_resume;
    port_ = router_.open_port(h, o);
}

// Resumes sending to every address the name resolves to, for a client made without auto_resume.
void Client::resume() {
    for (const modem_router::Server &s : router_.lookup(server_)) router_.resume(port_, s.addr);
}

Client::~Client() { router_.close_port(port_); }

bool Client::server_known() { return !router_.lookup(server_).empty(); }

// Goes to the first server found. False when there is none or when the router does not take the
// message.
bool Client::send_raw(const std::vector<uint8_t> &message) {
    const std::vector<modem_router::Server> servers = router_.lookup(server_);
    if (servers.empty()) return false;
    return router_.send(port_, servers.front().addr, message.data(), message.size()) == 0;
}

uint16_t Client::send(uint16_t msg, const Tlvs &tlvs) {
    Header h;
    h.control = kRequest;
    h.msg = msg;
    {
        std::lock_guard<std::mutex> g(mu_);
        h.txn = next_txn_++;
        // 0 is what send() returns on failure, so the counter goes from 65535 to 1.
        if (next_txn_ == 0) next_txn_ = 1;
    }
    return send_raw(message(h, tlvs)) ? h.txn : 0;
}

void Client::on_rx(const uint8_t *data, size_t size) {
    Message m;
    if (!decode_header(data, size, &m.header)) return;
    m.bytes.assign(data, data + size);
    // Bounded by both the bytes received and the length in the header: a header that says 40 with
    // 12 bytes behind it parses 12.
    const size_t payload = std::min<size_t>(size - kHeaderLen, m.header.length);
    // A message with malformed TLVs is still queued, only without them, so a waiter sees its
    // header.
    if (!parse(data + kHeaderLen, payload, &m.tlvs)) m.tlvs.clear();
    std::function<void(const Message &)> observer;
    {
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back(m);
        observer = observer_;
    }
    cv_.notify_all();
    // Called on a copy and without the lock, so the observer may use take() or replace itself.
    if (observer) observer(m);
}

// Removes and returns the oldest match, including one that came before the call; other messages
// stay queued. match runs with mu_ held, so it must not call back into this client.
std::optional<Client::Message> Client::wait(const std::function<bool(const Message &)> &match, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    std::optional<Message> found;
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (auto it = received_.begin(); it != received_.end(); ++it) {
            if (match(*it)) {
                found = *it;
                received_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Client::Message> Client::wait_response(uint16_t txn, int ms) {
    return wait([txn](const Message &m) { return m.header.control == kResponse && m.header.txn == txn; }, ms);
}

std::optional<Client::Message> Client::wait_indication(uint16_t msg, int ms) {
    return wait([msg](const Message &m) { return m.header.control == kIndication && m.header.msg == msg; }, ms);
}

// Empties the queue, so a later wait() sees only what arrives afterwards.
std::vector<Client::Message> Client::take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(received_, {});
}

void Client::set_observer(std::function<void(const Message &)> observer) {
    std::lock_guard<std::mutex> g(mu_);
    observer_ = std::move(observer);
}

}  // namespace modem_svc
