// The service harness: requests in, answers and indications out.
#include <algorithm>
#include <utility>

#include "modem_services.h"

namespace modem_svc {

// Connects a table of message handlers to a router port. An incoming request is noted with its
// client, held back if its message has a delay, then parsed and passed to the matching handler,
// which answers through a Reply. Answers and indications leave through Service::send, which picks
// a local sink or the router. mu_ guards the client list, the settings and the held requests, and
// is released before handlers, callbacks and sinks run, so they may call back into the Service.
Reply::Reply(Service *svc, const Address &client, const Header &h)
    : svc_(svc), client_(client), header_(h), done_(std::make_shared<bool>(false)) {}

bool Reply::answered() const { return *done_; }

// Starts from the request's header, so the client can match the answer to its request. The result
// field goes ahead of the handler's own fields.
void Reply::answer(uint16_t result, uint16_t error, const Tlvs &tlvs) {
    Header h = header_;
    h.control = kResponse;
    raw(message(h, Tlvs().result(result, error).append(tlvs)));
}

void Reply::ok(const Tlvs &tlvs) { answer(0, 0, tlvs); }
void Reply::fail(uint16_t error, const Tlvs &tlvs) { answer(1, error, tlvs); }

// Every answer passes here. Copies of a Reply share the flag behind done_, so a second answer
// through any copy is dropped.
void Reply::raw(const std::vector<uint8_t> &message) {
    if (std::exchange(*done_, true)) return;   // one answer per request
    svc_->send(client_, message);
}

Service::Service(modem_router::RouterFar &router, ServiceDef def) : router_(router), def_(std::move(def)) {
    modem_router::PortHandlers h;
    h.on_rx = [this](const Address &from, const uint8_t *d, size_t n) { on_request(from, d, n); };
    h.on_client_gone = [this](const Address &client) {
        {
            std::lock_guard<std::mutex> g(mu_);
            clients_.erase(client);
        }
        // Called after mu_ is released, so the callback may use methods that lock it.
        if (def_.on_client_gone) def_.on_client_gone(client);
    };
    port_ = router_.open_port(h);
    publish();
}

// The port is closed first so that no new request arrives during shutdown. closing_ is set under
// mu_, so the delay thread cannot miss it between its check and its wait, and the join keeps the
// members alive until that thread ends.
Service::~Service() {
    router_.close_port(port_);
    {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = true;
    }
    held_cv_.notify_all();
    if (held_thread_.joinable()) held_thread_.join();
}

void Service::fail_message(uint16_t msg, uint16_t error) {
    std::lock_guard<std::mutex> g(mu_);
    if (error == 0) fail_.erase(msg);
    else fail_[msg] = error;
}

// A delay of 0 removes the setting. Requests already held keep their time. The thread starts with
// the first delay and then runs until destruction.
void Service::delay_message(uint16_t msg, uint32_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    if (ms == 0) delay_.erase(msg);
    else delay_[msg] = ms;
    if (!delay_.empty() && !held_thread_.joinable()) held_thread_ = std::thread([this] { run_delayed(); });
}

std::vector<std::string> Service::knobs() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto &[msg, error] : fail_) out.push_back("fail " + std::to_string(msg) + " " + std::to_string(error));
    for (const auto &[msg, ms] : delay_) out.push_back("delay " + std::to_string(msg) + " " + std::to_string(ms));
    return out;
}

// The thread of delayed requests: each is handled when its time comes, in
// the order of their times; those still held at the end go unanswered.
void Service::run_delayed() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!closing_) {
        if (held_.empty()) {
            held_cv_.wait(lk);
            continue;
        }
        const auto due = held_.begin()->first;
        // A wake-up before the due time means that an earlier request may have arrived or the
        // service is closing, so both are checked again.
        if (held_cv_.wait_until(lk, due) != std::cv_status::timeout && std::chrono::steady_clock::now() < due)
            continue;
        // Taking the node out keeps the request's bytes alive while the lock is released for
        // handle(), which locks mu_ itself.
        auto node = held_.extract(held_.begin());
        lk.unlock();
        const std::vector<uint8_t> &request = node.mapped().second;
        handle(node.mapped().first, request.data(), request.size());
        lk.lock();
    }
}

modem_router::Name Service::router_name() const {
    // The version fills the low byte and the instance the next: version 1 and instance 2 give
    // 0x0201.
    return {def_.service_id, (def_.idl_version & 0xFF) | (def_.instance & 0xFF) << 8};
}

void Service::publish() {
    router_.register_server(port_, router_name());
    std::lock_guard<std::mutex> g(mu_);
    published_ = true;
}

void Service::withdraw() {
    router_.deregister_server(port_, router_name());
    std::lock_guard<std::mutex> g(mu_);
    published_ = false;
}

bool Service::published() {
    std::lock_guard<std::mutex> g(mu_);
    return published_;
}
void Service::set_auto_resume(bool on) { router_.set_auto_resume(port_, on); }
void Service::resume(const Address &client) { router_.resume(port_, client); }

void Service::set_local(uint32_t node, LocalSink sink) {
    std::lock_guard<std::mutex> g(mu_);
    local_node_ = node;
    local_sink_ = std::move(sink);
}

void Service::local_client_gone(const Address &client) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // An unknown client is ignored, so a repeated call does not run the callback twice.
        if (clients_.erase(client) == 0) return;
    }
    if (def_.on_client_gone) def_.on_client_gone(client);
}

void Service::send(const Address &to, const std::vector<uint8_t> &message) {
    LocalSink sink;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The sink is copied so that it can run without the lock, even if set_local replaces it
        // meanwhile.
        if (local_sink_ && to.node == local_node_) sink = local_sink_;
    }
    if (sink) sink(to, message);
    else router_.send(port_, to, message.data(), message.size());
}

void Service::on_request(const Address &from, const uint8_t *data, size_t size) {
    Header h;
    if (!decode_header(data, size, &h) || h.control != kRequest) return;   // not a request: nothing to answer
    {
        std::lock_guard<std::mutex> g(mu_);
        clients_.insert(from);
        requests_.push_back(h);
        if (auto d = delay_.find(h.msg); d != delay_.end()) {
            // The bytes are copied because the request is handled after this call has returned.
            // Time counts from arrival, and the notification lets the thread notice an earlier due
            // time.
            held_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(d->second),
                          std::make_pair(from, std::vector<uint8_t>(data, data + size)));
            held_cv_.notify_all();
            return;
        }
    }
    handle(from, data, size);
}

void Service::handle(const Address &from, const uint8_t *data, size_t size) {
    Header h;
    if (!decode_header(data, size, &h)) return;
    uint16_t fail = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Looked up when the request is handled, so a failure set while it was held still applies.
        // It is answered before the fields are parsed.
        if (auto f = fail_.find(h.msg); f != fail_.end()) fail = f->second;
    }
    Request req{from, h, {}};
    Reply reply(this, from, h);
    if (fail != 0) {
        reply.fail(fail);
        return;
    }
    // Uses the smaller of the bytes received and the length in the header: with 10 received and 6
    // declared, the last 4 are ignored.
    const size_t payload = std::min<size_t>(size - kHeaderLen, h.length);
    if (!parse(data + kHeaderLen, payload, &req.tlvs)) {
        reply.fail(kErrMalformed);
        return;
    }
    auto it = std::find_if(def_.messages.begin(), def_.messages.end(),
                           [&](const Message &m) { return m.id == h.msg; });
    if (it == def_.messages.end()) {
        reply.fail(kErrUnknownMessage);
        return;
    }
    it->handler(*this, req, reply);
}

void Service::indicate(const Address &client, uint16_t msg, const Tlvs &tlvs) {
    Header h;
    h.control = kIndication;
    h.msg = msg;
    {
        std::lock_guard<std::mutex> g(mu_);
        h.txn = next_ind_txn_++;
        // The counter skips 0 when it wraps. All clients share it, so one client may see gaps.
        if (next_ind_txn_ == 0) next_ind_txn_ = 1;
    }
    send(client, message(h, tlvs));
}

// Reaches each client that has sent a request and has not gone since, whether or not it registered
// for reports.
void Service::broadcast(uint16_t msg, const Tlvs &tlvs) {
    for (const Address &c : clients()) indicate(c, msg, tlvs);
}

std::vector<Address> Service::clients() {
    std::lock_guard<std::mutex> g(mu_);
    return {clients_.begin(), clients_.end()};
}

// Lists requests as they arrived, including those later delayed, failed or refused.
std::vector<Header> Service::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

}  // namespace modem_svc
