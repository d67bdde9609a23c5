// The AT-forwarding service: names registered by the image's daemon, the
// commands forwarded to it, and its answers and URCs joined from pieces.
#include <ctype.h>

#include <algorithm>
#include <utility>

#include "modem_atfwd.h"
#include "zvmi_atfwd_ids.h"

namespace modem_svc {

namespace {

// A forwarded command's parameters are the text after "+NAME=" with one NUL
// per parameter and one more: every line the AT processor takes fits the
// extended field whole.
static_assert(modem_at::kCommandBuffer + 2 <= ZVMI_ATFWD_EXT_PARAMS_MAX);

// The cast keeps a character above 0x7F from reaching toupper() as a negative int, for which its
// behaviour is undefined. Names are stored and compared in this form, so "+abc" and "+ABC" are the
// same name.
std::string upper(const std::string &s) {
    std::string out;
    for (char c : s) out += char(toupper(static_cast<unsigned char>(c)));
    return out;
}

// Reads the mandatory TLV's list of names: {u8 count, count x {[u8 abort
// flag,] u8 length, name}}, nothing left over. False when malformed.
bool read_names(const Tlv *t, bool with_abort, std::vector<std::string> *names, bool *too_many) {
    *too_many = false;
    // A worked list with abort flags: 01 00 04 "+ABC" has count 1, flag 0 and length 4; the
    // position goes 1, 2, 3 and ends at 7, the size of the value. An empty value lacks even the
    // count.
    if (t == nullptr || t->value.empty()) return false;
    const std::vector<uint8_t> &v = t->value;
    const size_t count = v[0];
    // Kept apart from the other failures so that the callers can answer kErrTooLong here and
    // kErrMalformed for the rest.
    if (count > ZVMI_ATFWD_MAX_NAMES) {
        *too_many = true;
        return false;
    }
    size_t at = 1;
    for (size_t i = 0; i < count; ++i) {
        if (with_abort) {
            if (at >= v.size()) return false;
            // The abort flag is stepped over; its value is not kept.
            ++at;
        }
        if (at >= v.size()) return false;
        const size_t len = v[at++];
        // The position is at most the size here, so the subtraction cannot wrap. Refusing length 0
        // also means that the address of v[at] below is taken only where a byte exists.
        if (len == 0 || len > ZVMI_ATFWD_NAME_MAX || len > v.size() - at) return false;
        names->emplace_back(reinterpret_cast<const char *>(&v[at]), len);
        at += len;
    }
    // Bytes after the last name make the list malformed. On false, names may already hold the
    // entries read so far, so a caller must not use them.
    return at == v.size();
}

// Little-endian: 78 56 34 12 gives 0x12345678. The caller makes sure that four bytes are there.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// The handlers capture this, so the object has to stay at its address for as long as svc_ may call
// them. The definition is filled in completely before the Service is made from it.
AtfwdService::AtfwdService(modem_router::RouterFar &router) {
    ServiceDef def;
    def.name = "atfwd";
    def.service_id = ZVMI_ATFWD_SERVICE_ID;
    def.idl_version = ZVMI_ATFWD_IDL_MAJOR;
    def.instance = 0;
    def.messages = {
        {ZVMI_ATFWD_REG_AT_CMD_REQ, [this](Service &, const Request &r, Reply reply) { on_register(r, reply); }},
        {ZVMI_ATFWD_DEREG_AT_CMD_REQ, [this](Service &, const Request &r, Reply reply) { on_deregister(r, reply); }},
        {ZVMI_ATFWD_RESP_AT_CMD_REQ, [this](Service &, const Request &r, Reply reply) { on_response(r, reply); }},
        {ZVMI_ATFWD_SEND_AT_URC_REQ, [this](Service &, const Request &r, Reply reply) { on_urc(r, reply); }},
    };
    // A client that goes away loses its names, its half-joined URC and its waiting commands, which
    // end as failed.
    def.on_client_gone = [this](const Address &client) { drop(&client); };
    svc_ = std::make_unique<Service>(router, def);
}

AtfwdService::~AtfwdService() {
    modem_at::AtModem *at;
    {
        std::lock_guard<std::mutex> g(mu_);
        at = at_;
    }
    // Only a forwarder that is still this object is cleared, so one set later by someone else
    // stays. The modem is used here, so it has to outlive this service.
    if (at != nullptr && at->commands().forwarder() == this) at->commands().set_forwarder(nullptr);
}

void AtfwdService::attach(modem_at::AtModem &at) {
    {
        std::lock_guard<std::mutex> g(mu_);
        at_ = &at;
    }
    // Set after mu_ is released, so the command table is not entered with the lock held. at_ is
    // already in place for URCs by then.
    at.commands().set_forwarder(this);
}

// Tells whether a command belongs to the daemon. A kept name wins over its registration, which
// stays in regs_ and counts again once the name is no longer kept; while the service is down
// nothing is claimed.
bool AtfwdService::claims(const std::string &name) {
    const std::string up = upper(name);
    std::lock_guard<std::mutex> g(mu_);
    if (std::find(kept_.begin(), kept_.end(), up) != kept_.end()) return false;
    return up_ && std::any_of(regs_.begin(), regs_.end(), [&](const Reg &r) { return r.name == up; });
}

bool AtfwdService::keep(const std::string &name) {
    const std::string up = upper(name);
    std::lock_guard<std::mutex> g(mu_);
    if (up == "NONE") {
        kept_.clear();
        return true;
    }
    // The shortest name accepted is the sign and one character, such as "+A". "NONE" has no sign,
    // so it cannot clash with a name.
    if (up.size() < 2 || up.size() > ZVMI_ATFWD_NAME_MAX || (up[0] != '+' && up[0] != '$')) return false;
    if (std::find(kept_.begin(), kept_.end(), up) == kept_.end()) kept_.push_back(up);
    return true;
}

// Hands one command to the client that registered the name. True means that the indication was
// issued and the answer comes later through done; false means that nothing was recorded and done
// will not be called.
bool AtfwdService::forward(uint32_t handle, uint32_t op, const std::string &name, const std::string &params,
                           Done done) {
    const std::string up = upper(name);
    Address client;
    Tlvs tlvs;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Reg &r) { return r.name == up; });
        if (!up_ || it == regs_.end() || up.size() > ZVMI_ATFWD_NAME_MAX) return false;
        client = it->client;
        // The limit on the parameters and the TLV that carries them both follow from what this
        // client agreed to when it last registered.
        const bool ext = extended_[client];
        if (params.size() > (ext ? ZVMI_ATFWD_EXT_PARAMS_MAX : ZVMI_ATFWD_PARAMS_MAX)) return false;
        // Fixed part: handle in bytes 0 to 3 and op in 4 to 7, low byte first, then the name's
        // length. Handle 5, op 2 and "+ABC" give 05 00 00 00 02 00 00 00 04 and the name, spelled
        // as the caller passed it.
        std::vector<uint8_t> cmd(9);
        for (int i = 0; i < 4; ++i) {
            cmd[i] = uint8_t(handle >> (8 * i));
            cmd[4 + i] = uint8_t(op >> (8 * i));
        }
        cmd[8] = uint8_t(name.size());
        cmd.insert(cmd.end(), name.begin(), name.end());
        tlvs.add(ZVMI_ATFWD_TLV_MAIN, cmd.data(), cmd.size());
        // Without parameters the TLV is left out altogether instead of being sent with length 0.
        if (!params.empty()) {
            std::vector<uint8_t> p;
            p.push_back(uint8_t(params.size()));
            // The extended form has a two-byte length, low byte first: 300 characters are written
            // as 2C 01.
            if (ext) p.push_back(uint8_t(params.size() >> 8));
            p.insert(p.end(), params.begin(), params.end());
            tlvs.add(ext ? ZVMI_ATFWD_TLV_EXT_PARAMS : ZVMI_ATFWD_TLV_PARAMS, p.data(), p.size());
        }
        // One command per channel at a time: a new one replaces what waited.
        waiting_[handle] = Waiting{client, std::move(done), {}};
        ++forwarded_;
    }
    // Sent without the lock, but after the entry is in waiting_, so an answer that comes at once
    // finds its command.
    svc_->indicate(client, ZVMI_ATFWD_AT_CMD_IND, tlvs);
    return true;
}

// The whole request is checked before any state changes, so a malformed one registers none of its
// names.
void AtfwdService::on_register(const Request &req, Reply reply) {
    std::vector<std::string> names;
    bool too_many = false;
    if (!read_names(req.tlv(ZVMI_ATFWD_TLV_MAIN), true, &names, &too_many)) {
        reply.fail(too_many ? kErrTooLong : kErrMalformed);
        return;
    }
    // Without the optional TLV the offer stays 0, and the client falls back to plain parameters
    // even if it had agreed to extended ones before.
    uint8_t offer = 0;
    const Tlv *ext = req.tlv(ZVMI_ATFWD_TLV_EXT);
    if (ext != nullptr && !get_u8(ext, &offer)) {
        reply.fail(kErrMalformed);
        return;
    }
    bool agreed;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const std::string &n : names) {
            const std::string up = upper(n);
            auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Reg &r) { return r.name == up; });
            if (it != regs_.end()) it->client = req.client;   // the latest registration serves the name
            else regs_.push_back({up, req.client});
        }
        agreed = offer == 1 && !refuse_extended_;
        extended_[req.client] = agreed;
        // Remembered for claim(), which registers a name on behalf of the client that registered
        // last.
        last_client_ = req.client;
        have_client_ = true;
    }
    Tlvs out;
    // The answer carries the TLV only when the request did.
    if (ext != nullptr) out.u8(ZVMI_ATFWD_TLV_EXT, agreed ? 1 : 0);
    reply.ok(out);
}

void AtfwdService::on_deregister(const Request &req, Reply reply) {
    std::vector<std::string> names;
    bool too_many = false;
    if (!read_names(req.tlv(ZVMI_ATFWD_TLV_MAIN), false, &names, &too_many)) {
        reply.fail(too_many ? kErrTooLong : kErrMalformed);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const std::string &n : names) {
            const std::string up = upper(n);
            // A name that another client has taken over since is left alone, and the request still
            // succeeds.
            std::erase_if(regs_, [&](const Reg &r) { return r.name == up && r.client == req.client; });
        }
    }
    reply.ok();
}

// Takes one piece of an answer: handle (4 bytes), result, piece, text length (2 bytes), text.
// Pieces gather in the waiting entry until the last one, then the command's callback gets the
// joined text.
void AtfwdService::on_response(const Request &req, Reply reply) {
    const Tlv *t = req.tlv(ZVMI_ATFWD_TLV_MAIN);
    if (t == nullptr || t->value.size() < 8) {
        reply.fail(kErrMalformed);
        return;
    }
    const std::vector<uint8_t> &v = t->value;
    const uint32_t handle = le32(&v[0]);
    const uint8_t result = v[4], piece = v[5];
    const size_t len = size_t(v[6]) | size_t(v[7]) << 8;
    // The length has to match the value exactly: with a text of 5 characters the TLV is 13 bytes,
    // no more and no fewer.
    if (len > ZVMI_ATFWD_RESP_TEXT_MAX || v.size() != 8 + len || result > 1 || piece > ZVMI_ATFWD_PIECE_COMPLETE) {
        reply.fail(kErrMalformed);
        return;
    }
    const std::string text(reinterpret_cast<const char *>(&v[8]), len);
    Done done;
    std::string whole;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the checks below, so take_pieces() also shows pieces that are then
        // refused.
        pieces_.push_back({ZVMI_ATFWD_RESP_AT_CMD_REQ, handle, result, piece, text});
        auto it = waiting_.find(handle);
        // Only the client that was sent the command may answer it. After the last piece the entry
        // is gone, and a further piece is refused here.
        if (it == waiting_.end() || !(it->second.client == req.client)) {
            reply.fail(kErrNothingPending);
            return;
        }
        Waiting &w = it->second;
        if (w.text.size() + text.size() > kJoinedMax) {
            reply.fail(kErrTooLong);
            return;
        }
        // A first or complete piece starts the text afresh. FIRST "AB" followed by LAST "CD" gives
        // "ABCD"; a second FIRST in between would drop the "AB".
        if (piece == ZVMI_ATFWD_PIECE_FIRST || piece == ZVMI_ATFWD_PIECE_COMPLETE) w.text = text;
        else w.text += text;
        // A first piece without text also ends the answer, with an empty text.
        const bool last = piece == ZVMI_ATFWD_PIECE_LAST || piece == ZVMI_ATFWD_PIECE_COMPLETE ||
                          (piece == ZVMI_ATFWD_PIECE_FIRST && text.empty());
        if (last) {
            // The callback is moved out and the entry erased under the lock, so the command is
            // finished once only, and the callback can forward a new command on the same handle
            // without blocking on mu_.
            done = std::move(w.done);
            whole = std::move(w.text);
            waiting_.erase(it);
        }
    }
    reply.ok();
    if (done) done(whole, result == 1);
}

// Takes one piece of an unsolicited text: piece, length (1 byte), text. The joined text goes to
// the AT modem after the reply and outside the lock.
void AtfwdService::on_urc(const Request &req, Reply reply) {
    const Tlv *t = req.tlv(ZVMI_ATFWD_TLV_MAIN);
    if (t == nullptr || t->value.size() < 2 || t->value[1] > ZVMI_ATFWD_URC_TEXT_MAX ||
        t->value.size() != 2 + size_t(t->value[1]) || t->value[0] > ZVMI_ATFWD_PIECE_COMPLETE) {
        reply.fail(kErrMalformed);
        return;
    }
    const uint8_t piece = t->value[0];
    const std::string text(reinterpret_cast<const char *>(&t->value[2]), t->value[1]);
    std::string whole;
    modem_at::AtModem *at = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        pieces_.push_back({ZVMI_ATFWD_SEND_AT_URC_REQ, 0, 0, piece, text});
        // Gathered per client, so pieces sent by two clients at the same time do not mix.
        std::string &parts = urc_parts_[req.client];
        if (parts.size() + text.size() > kJoinedMax) {
            reply.fail(kErrTooLong);
            return;
        }
        if (piece == ZVMI_ATFWD_PIECE_FIRST || piece == ZVMI_ATFWD_PIECE_COMPLETE) parts = text;
        else parts += text;
        if (piece == ZVMI_ATFWD_PIECE_LAST || piece == ZVMI_ATFWD_PIECE_COMPLETE) {
            // Leaves the buffer empty for this client's next URC.
            whole = std::exchange(parts, {});
            urcs_.push_back(whole);
            at = at_;
        }
    }
    reply.ok();
    // at is set only when a URC is complete and a modem is attached. An empty URC is listed in
    // urcs_ but not passed on.
    if (at != nullptr && !whole.empty()) at->unsolicited(whole);
}

// Forgets one client, or all of them when the pointer is null. Callbacks of waiting commands are
// collected under the lock and run after it, since a callback may come back into this service and
// mu_ is not recursive.
void AtfwdService::drop(const Address *client) {
    std::vector<Done> ended;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto mine = [client](const Address &a) { return client == nullptr || a == *client; };
        std::erase_if(regs_, [&](const Reg &r) { return mine(r.client); });
        // From here claim() fails until a client registers again.
        if (have_client_ && mine(last_client_)) have_client_ = false;
        std::erase_if(extended_, [&](const auto &e) { return mine(e.first); });
        std::erase_if(urc_parts_, [&](const auto &e) { return mine(e.first); });
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (mine(it->second.client)) {
                ended.push_back(std::move(it->second.done));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Done &d : ended)
        if (d) d("", false);
}

void AtfwdService::set_refuse_extended(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_extended_ = on;
}

std::vector<std::string> AtfwdService::names() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const Reg &r : regs_) out.push_back(r.name);
    return out;
}

std::vector<uint32_t> AtfwdService::pending() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> out;
    for (const auto &w : waiting_) out.push_back(w.first);
    return out;
}

std::vector<AtfwdService::Piece> AtfwdService::take_pieces() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(pieces_, {});
}

// Adds the name for the client that registered last. A name already registered keeps its client,
// and the call still succeeds.
bool AtfwdService::claim(const std::string &name) {
    const std::string up = upper(name);
    std::lock_guard<std::mutex> g(mu_);
    if (!up_ || !have_client_ || up.empty() || up.size() > ZVMI_ATFWD_NAME_MAX) return false;
    if (std::none_of(regs_.begin(), regs_.end(), [&](const Reg &r) { return r.name == up; }))
        regs_.push_back({up, last_client_});
    return true;
}

std::vector<std::string> AtfwdService::take_urcs() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(urcs_, {});
}

size_t AtfwdService::indicate_other() {
    const uint8_t blob[] = {1, 0, 0};   // a count of 1 and one byte
    // Goes to the service's clients whether or not they registered a name; the result is the
    // number addressed.
    const std::vector<Address> to = svc_->clients();
    for (const Address &c : to) svc_->indicate(c, ZVMI_ATFWD_OTHER_IND, Tlvs().add(ZVMI_ATFWD_TLV_BLOB, blob, 3));
    return to.size();
}

void AtfwdService::down() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!up_) return;
        // Cleared before drop(), so forward() refuses new commands by the time the waiting ones
        // are ended.
        up_ = false;
    }
    drop(nullptr);
    svc_->withdraw();
}

// Registrations ended in down() do not come back; clients have to register again.
void AtfwdService::up() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (up_) return;
        up_ = true;
    }
    svc_->publish();
}

bool AtfwdService::is_up() {
    std::lock_guard<std::mutex> g(mu_);
    return up_;
}

std::string AtfwdService::describe() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = std::string("service ") + (up_ ? "up" : "down") + "\n";
    out += std::string("extended ") + (refuse_extended_ ? "refused" : "agreed") + "\n";
    out += "forwarded " + std::to_string(forwarded_) + "\n";
    for (const Reg &r : regs_) out += "name " + r.name + "\n";
    for (const std::string &k : kept_) out += "kept " + k + "\n";
    if (waiting_.empty()) out += "pending none\n";
    for (const auto &w : waiting_) out += "pending " + std::to_string(w.first) + "\n";
    return out;
}

}  // namespace modem_svc
