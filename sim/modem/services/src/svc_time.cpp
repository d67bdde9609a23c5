// The time service: what the image's time of day asks of the modem.
#include "modem_services.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

// Keeps a 64-bit offset per time base as clients set them, keeps the set of clients that want
// indications, and answers a fixed leap-second count. The handlers and the accessors share both
// tables under mu_. Setting an offset by request sends no indication; indicate() does that, with
// the values its caller passes.
TimeService::TimeService(modem_router::RouterFar &router) {
    ServiceDef def;
    def.name = "time";
    def.service_id = ZVMI_TIME_SERVICE_ID;
    def.idl_version = ZVMI_TIME_IDL_MAJOR;
    def.instance = ZVMI_TIME_INSTANCE;
    def.messages = {
        {ZVMI_TIME_SET_OFFSET_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t base = 0;
             uint64_t offset = 0;
             if (!get_u8(req.tlv(ZVMI_TIME_TLV_BASE), &base) || !get_u64(req.tlv(ZVMI_TIME_TLV_OFFSET), &offset)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 offsets_[base] = offset;
             }
             reply.ok();
         }},
        {ZVMI_TIME_REGISTER_IND_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t on = 0;
             if (!get_u32(req.tlv(ZVMI_TIME_TLV_REGISTER), &on)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Only 1 registers; any other value unregisters. Registering twice leaves one
                 // entry.
                 if (on == 1) registered_.insert(req.client);
                 else registered_.erase(req.client);
             }
             reply.ok();
         }},
        {ZVMI_TIME_GET_LEAP_SECONDS_REQ,
         [](Service &, const Request &, Reply reply) { reply.ok(Tlvs().u8(ZVMI_TIME_TLV_LEAP_SECONDS, kLeapSeconds)); }},
    };
    def.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        registered_.erase(client);
    };
    svc_ = std::make_unique<Service>(router, def);
}

uint64_t TimeService::offset(uint8_t base) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = offsets_.find(base);
    // A base that was not set reads as 0, just like one set to 0; offsets() tells them apart,
    // since it lists only those set.
    return it != offsets_.end() ? it->second : 0;
}

std::map<uint8_t, int64_t> TimeService::offsets() {
    std::lock_guard<std::mutex> g(mu_);
    std::map<uint8_t, int64_t> out;
    // The cast reads the unsigned value as signed: 0xFFFFFFFFFFFFFC18 becomes -1000.
    for (const auto &[base, ms] : offsets_) out[base] = int64_t(ms);
    return out;
}

int64_t TimeService::time_of_day_offset() {
    std::lock_guard<std::mutex> g(mu_);
    // Looks the map up directly because offset() would lock mu_ a second time.
    auto own = [this](uint8_t base) {
        auto it = offsets_.find(base);
        return it != offsets_.end() ? int64_t(it->second) : 0;
    };
    // Base 2 counts only while base 1 is unset or zero: 1000, 0 and 50 give 1050, but 1000, 20 and
    // 50 give 1020.
    return own(0) + (own(1) != 0 ? own(1) : own(2));
}

size_t TimeService::registered() {
    std::lock_guard<std::mutex> g(mu_);
    return registered_.size();
}

size_t TimeService::indicate(uint8_t base, uint64_t ms, uint16_t msg) {
    std::vector<Address> to;
    {
        // Copying the addresses lets the sends below run without the lock.
        std::lock_guard<std::mutex> g(mu_);
        to.assign(registered_.begin(), registered_.end());
    }
    for (const Address &c : to)
        svc_->indicate(c, msg, Tlvs().u8(ZVMI_TIME_TLV_BASE, base).u64(ZVMI_TIME_TLV_OFFSET, ms));
    return to.size();
}

}  // namespace modem_svc
