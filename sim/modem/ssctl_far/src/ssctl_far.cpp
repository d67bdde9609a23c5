// The modem's subsystem control and its restart-related state bits.
#include "ssctl_far.h"

#include <string.h>

#include "shm_access.h"
#include "zvmi_service_ids.h"

namespace modem_ssctl {

namespace {

using modem_svc::Reply;
using modem_svc::Request;
using modem_svc::Service;
using modem_svc::Tlvs;

// Answers subsystem-control requests and publishes the modem's state as bits that are added and
// not taken back. The four message ids share one handler, command, which records the request,
// replies, indicates and, except for an event, raises the shut-down bit. Crashes, restart wishes
// and the acknowledgement of the image's fatal error reach the entry through the same set_bits.
// The lock mu_ guards the recorded state and is released before any call out, while
// before_shutdown_mu_ stays held during the work it guards.
constexpr char kOwnEntry[] = "slave-kernel";
constexpr char kImageEntry[] = "master-kernel";
constexpr uint32_t kImageFatal = 1;

// The version sits in the low byte and the instance above it: version 2 and instance 16 give
// 0x1002.
constexpr modem_router::Name kImageService = {ZVMI_SSCTL_SERVICE_ID,
                                              ZVMI_SSCTL_IDL_MAJOR | ZVMI_SSCTL_INSTANCE_APPS << 8};

// Request 0x23: a name of 1 to 15 characters behind its count, and the
// event.
bool valid_event(const Request &req) {
    const modem_svc::Tlv *name = req.tlv(ZVMI_SSCTL_TLV_SUBSYS_NAME);
    uint32_t event = 0;
    // The count must match the bytes that follow: a count of 5 needs a value of 6 bytes. The
    // emptiness test comes first because the count is read from byte 0.
    return name != nullptr && !name->value.empty() && name->value[0] <= ZVMI_SSCTL_SUBSYS_NAME_MAX &&
           name->value.size() == size_t(name->value[0]) + 1 && modem_svc::get_u32(req.tlv(ZVMI_SSCTL_TLV_EVENT), &event);
}

}  // namespace

Ssctl::Ssctl(modem_router::RouterFar &router, modem_mproc::ModemMproc &mproc, Raise raise, void *raise_ctx)
    : mproc_(mproc), raise_(raise), raise_ctx_(raise_ctx), client_(router, kImageService) {
    modem_svc::ServiceDef def;
    def.name = "ssctl";
    def.service_id = ZVMI_SSCTL_SERVICE_ID;
    def.idl_version = ZVMI_SSCTL_IDL_MAJOR;
    def.instance = ZVMI_SSCTL_INSTANCE_OF_PEER(ZVMI_SSCTL_PEER_MODEM);
    for (uint16_t msg : {ZVMI_SSCTL_RESTART, ZVMI_SSCTL_SHUTDOWN, ZVMI_SSCTL_SUBSYS_EVENT, ZVMI_SSCTL_HIBERNATE})
        def.messages.push_back(
            {msg, [this, msg](Service &, const Request &req, Reply reply) { command(msg, req, reply); }});
    svc_ = std::make_unique<Service>(router, def);
}

// Members go in reverse order of declaration, so the service is destroyed before the locks and
// callbacks its handlers use.
Ssctl::~Ssctl() = default;

void Ssctl::command(uint16_t msg, const Request &req, Reply reply) {
    bool silent;
    std::function<void(uint16_t)> observer;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the check below, so a malformed event shows up in commands() too.
        commands_.push_back(msg);
        silent = silent_;
        // Copied so that it runs without the lock and may itself call state() or commands().
        observer = observer_;
    }
    if (msg == ZVMI_SSCTL_SUBSYS_EVENT && !valid_event(req)) {
        reply.fail(modem_svc::kErrMalformed);
        return;
    }
    reply.ok();
    if (observer) observer(msg);
    if (silent) return;
    if (msg != ZVMI_SSCTL_SUBSYS_EVENT) {
        // The work ends before the indication and the shut-down bit go out, so whoever sees either
        // can rely on it being done. It must not call set_before_shutdown, which takes this same
        // lock.
        std::lock_guard<std::mutex> g(before_shutdown_mu_);
        if (before_shutdown_) before_shutdown_();
    }
    svc_->indicate(req.client, msg, Tlvs());
    if (msg != ZVMI_SSCTL_SUBSYS_EVENT) set_bits(kBitShutDown);
}

// The entry changes under the shared-memory side's lock alone: that side
// calls in here (on_apps_smp2p) holding it, so this lock is never held
// while taking it. Bits are only ever added, in one step each.
void Ssctl::set_bits(uint32_t set) {
    {
        std::lock_guard<std::mutex> g(mu_);
        state_ |= set;
    }
    mproc_.smp2p_modify(kOwnEntry, 0, set);
}

void Ssctl::on_apps_smp2p(const char *name, uint32_t old_value, uint32_t new_value) {
    // Only the change from clear to set counts: 0 to 1 is acknowledged, 1 to 3 is not.
    if (strcmp(name, kImageEntry) == 0 && (new_value & kImageFatal) && !(old_value & kImageFatal))
        set_bits(kBitAckFatal);
}

void Ssctl::crash(const std::string &text) {
    auto *item = static_cast<char *>(mproc_.alloc_legacy(kReasonItem, kReasonItemSize));
    if (item != nullptr) {
        memset(item, 0, kReasonItemSize);
        // At most 199 of the 200 bytes are filled, so the zeroed last byte always ends the text.
        // Without an item the error bit is still raised.
        memcpy(item, text.data(), text.size() < kReasonItemSize - 1 ? text.size() : kReasonItemSize - 1);
        shm_barrier();   // the reason is whole before the bit says it is there
    }
    set_bits(kBitError);
}

void Ssctl::wdog() { raise_(raise_ctx_, kWdogLine); }
void Ssctl::ask_restart() { set_bits(kBitWantsRestart); }
void Ssctl::ask_poweroff() { set_bits(kBitWantsPowerOff); }

void Ssctl::set_before_shutdown(std::function<void()> work) {
    std::lock_guard<std::mutex> g(before_shutdown_mu_);
    before_shutdown_ = std::move(work);
}

void Ssctl::set_observer(std::function<void(uint16_t)> observer) {
    std::lock_guard<std::mutex> g(mu_);
    observer_ = std::move(observer);
}

void Ssctl::set_silent(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    // A request that has already read the flag carries on with the old value.
    silent_ = on;
}

uint32_t Ssctl::state() {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
}

std::vector<uint16_t> Ssctl::commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

std::optional<modem_svc::Client::Message> Ssctl::request(uint16_t msg, const Tlvs &tlvs, int ms) {
    const uint16_t txn = client_.send(msg, tlvs);
    // Without a service there is nothing to wait for, so this returns at once instead of using up
    // ms.
    if (txn == 0) return std::nullopt;
    return client_.wait_response(txn, ms);
}

uint16_t Ssctl::send(uint16_t msg, const Tlvs &tlvs) { return client_.send(msg, tlvs); }

std::optional<modem_svc::Client::Message> Ssctl::response(uint16_t txn, int ms) {
    return client_.wait_response(txn, ms);
}

std::optional<modem_svc::Client::Message> Ssctl::wait_indication(uint16_t msg, int ms) {
    return client_.wait_indication(msg, ms);
}

}  // namespace modem_ssctl
