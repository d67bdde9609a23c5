// The device-management service: what the power-saving-mode daemon asks of
// the modem, and the modem's PSM reports on demand.
#include <stdlib.h>

#include <sstream>

#include "modem_dms.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

// Answers device-management requests and keeps the state behind them, with one mutex, mu_, over
// all of it. The constructor fills a table of message handlers and gives it to a Service, which
// calls them as requests arrive. Clients that ask for reports are kept in registered_, and
// send_status and send_enabled address their indications to that set. The console commands go
// through the same public methods, so both sides work on one state. mu_ is not recursive, so no
// code may hold it while calling a method that locks it.
DmsService::DmsService(modem_router::RouterFar &router) {
    ServiceDef def;
    def.name = "dms";
    def.service_id = ZVMI_DMS_SERVICE_ID;
    def.idl_version = ZVMI_DMS_IDL_MAJOR;
    def.instance = ZVMI_DMS_INSTANCE;
    def.messages = {
        {ZVMI_DMS_SET_EVENT_REPORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t status = 0, cfg = 0;
             const Tlv *a = req.tlv(ZVMI_DMS_TLV_REPORT_PSM_STATUS), *b = req.tlv(ZVMI_DMS_TLV_REPORT_PSM_CFG);
             // An absent field is allowed and stays 0, but one that is present and unreadable
             // refuses the whole request before anything changes.
             if ((a != nullptr && !get_u8(a, &status)) || (b != nullptr && !get_u8(b, &cfg))) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // One set serves both kinds of report, so status 1 with cfg 0 still registers the
                 // client for both. Only a request that carries a field, with neither equal to 1,
                 // removes the client; one with no field leaves the registration as it was.
                 if (status == 1 || cfg == 1) registered_.insert(req.client);
                 else if (a != nullptr || b != nullptr) registered_.erase(req.client);
             }
             reply.ok();
         }},
        {ZVMI_DMS_GET_PSM_CONFIG_REQ,
         [this](Service &, const Request &, Reply reply) {
             const PsmConfig c = config();
             Tlvs t;
             t.u8(ZVMI_DMS_TLV_PSM_ENABLED, c.enabled ? 1 : 0)
                 .u32(ZVMI_DMS_TLV_PSM_THRESHOLD, c.threshold)
                 .u32(ZVMI_DMS_TLV_PSM_OOS_DURATION, c.oos_duration)
                 .u32(ZVMI_DMS_TLV_PSM_RANDOM_WINDOW, c.randomization_window);
             // The adjustment is signed but travels as 32 unsigned bits, so -1 goes out as
             // 4294967295. The field is left out when no adjustment is set.
             if (c.bootup_adjustment) t.u32(ZVMI_DMS_TLV_PSM_BOOTUP_ADJUST, uint32_t(*c.bootup_adjustment));
             // A time requested through SET_ACTIVE_TIME takes precedence over the configured
             // active timer. After such a request, changing the configured timer no longer alters
             // this field.
             t.u32(ZVMI_DMS_TLV_PSM_ACTIVE_TIMER, active_time().value_or(c.active_timer))
                 .u32(ZVMI_DMS_TLV_PSM_PERIODIC_TIMER, c.periodic_timer);
             reply.ok(t);
         }},
        {ZVMI_DMS_PSM_READY_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t status = 0, duration = 0;
             const Tlv *d = req.tlv(ZVMI_DMS_TLV_READY_DURATION);
             // Status 1 must carry a duration, while status 0 may omit it. Any other status is
             // malformed.
             if (!get_u32(req.tlv(ZVMI_DMS_TLV_READY_STATUS), &status) || status > 1 ||
                 (d != nullptr && !get_u32(d, &duration)) || (status == 1 && d == nullptr)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             bool enter;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // -1 records that no duration was sent, which keeps it apart from a duration of
                 // 0. The 64-bit field holds every 32-bit duration beside that mark.
                 ready_.push_back({status, d != nullptr ? int64_t(duration) : -1});
                 // The decision is taken under the lock but acted on after it, because send_status
                 // locks mu_ itself.
                 enter = status == 1 && auto_enter_;
             }
             reply.ok();
             // This follows the reply, so the answer is sent before the indication. It goes to
             // every registered client, not just the one that asked, with the requested duration
             // as the updated time and no reason.
             if (enter) send_status(ZVMI_DMS_PSM_ENTERED, {}, duration);
         }},
        {ZVMI_DMS_SET_ACTIVE_TIME_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t t = 0, periodic = 0;
             uint8_t enabled = 0;
             const Tlv *e = req.tlv(ZVMI_DMS_TLV_SET_PSM_ENABLED), *p = req.tlv(ZVMI_DMS_TLV_SET_PERIODIC_TIMER);
             // All three fields are checked before any is stored, so a malformed request changes
             // nothing and is not counted.
             if (!get_u32(req.tlv(ZVMI_DMS_TLV_ACTIVE_TIME), &t) || (e != nullptr && !get_u8(e, &enabled)) ||
                 (p != nullptr && !get_u32(p, &periodic))) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 active_time_ = t;
                 ++active_time_requests_;
                 // The optional fields overwrite the configuration only when they were sent. Any
                 // nonzero byte enables the mode.
                 if (e != nullptr) cfg_.enabled = enabled != 0;
                 if (p != nullptr) cfg_.periodic_timer = periodic;
             }
             reply.ok();
         }},
        {ZVMI_DMS_GET_CAPABILITY_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t asked = 0;
             const Tlv *c = req.tlv(ZVMI_DMS_TLV_CAPABILITY);
             if (c != nullptr && !get_u32(c, &asked)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             Tlvs t;
             // A request for another capability still succeeds, but its reply carries no value.
             if (asked == ZVMI_DMS_CAPABILITY_PSM_VERSION) {
                 std::lock_guard<std::mutex> g(mu_);
                 t.u32(ZVMI_DMS_TLV_CAPABILITY, capability_);
             }
             reply.ok(t);
         }},
    };
    // These handlers work under the same mutex as the rest. They have to join the table before the
    // Service is built from it.
    for (Message &m : dms_identity_messages(mu_, identity_)) def.messages.push_back(std::move(m));
    def.messages.push_back({ZVMI_DMS_SET_OPERATING_MODE_REQ, [this](Service &, const Request &req, Reply reply) {
                                uint8_t mode = 0;
                                const Tlv *t = req.tlv(ZVMI_DMS_TLV_OPERATING_MODE);
                                // Only modes 0 and 1 are accepted, and a refused mode leaves both
                                // the stored mode and the counter alone.
                                if (t == nullptr || !get_u8(t, &mode) || mode > 1) return reply.fail(kErrMalformed);
                                {
                                    std::lock_guard<std::mutex> g(mu_);
                                    operating_mode_ = mode;
                                    // Counts accepted requests, including one that sets the mode
                                    // already in force.
                                    ++operating_mode_sets_;
                                }
                                reply.ok();
                            }});
    // Without this, a client that has gone would stay in registered_ and still be addressed and
    // counted by later indications.
    def.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        registered_.erase(client);
    };
    // This comes last because the Service opens its port and publishes itself while it is
    // constructed, so the table must be complete by then.
    svc_ = std::make_unique<Service>(router, def);
}

DmsService::PsmConfig DmsService::config() {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_;
}

// Replaces the whole configuration and tells no client. To change one field, start from a copy
// taken with config(), as set_key does.
void DmsService::set_config(const PsmConfig &cfg) {
    std::lock_guard<std::mutex> g(mu_);
    cfg_ = cfg;
}

Identity DmsService::identity() {
    std::lock_guard<std::mutex> g(mu_);
    return identity_;
}

void DmsService::set_identity(const Identity &identity) {
    std::lock_guard<std::mutex> g(mu_);
    identity_ = identity;
}

void DmsService::set_capability(uint32_t version) {
    std::lock_guard<std::mutex> g(mu_);
    capability_ = version;
}

size_t DmsService::registered() {
    std::lock_guard<std::mutex> g(mu_);
    return registered_.size();
}

// Holds the time from the latest accepted SET_ACTIVE_TIME request, kept apart from the configured
// active timer.
std::optional<uint32_t> DmsService::active_time() {
    std::lock_guard<std::mutex> g(mu_);
    return active_time_;
}

uint32_t DmsService::active_time_requests() {
    std::lock_guard<std::mutex> g(mu_);
    return active_time_requests_;
}

// Returns a copy of the requests in order of arrival, so the caller can read it without the lock.
std::vector<DmsService::Ready> DmsService::ready_requests() {
    std::lock_guard<std::mutex> g(mu_);
    return ready_;
}

void DmsService::set_auto_enter(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    auto_enter_ = on;
}

// Builds one message, copies the registered addresses under the lock and sends after releasing it,
// so that mu_ is not held during a send. The result is the number of clients addressed, 0 when
// none is registered, and does not prove delivery.
size_t DmsService::send_status(uint32_t status, std::optional<uint32_t> reason, std::optional<uint32_t> updated,
                               std::optional<uint32_t> modem_only) {
    Tlvs t;
    t.u32(ZVMI_DMS_TLV_STATUS, status);
    if (reason) t.u32(ZVMI_DMS_TLV_REASON, *reason);
    if (updated) t.u32(ZVMI_DMS_TLV_UPDATED_TIME, *updated);
    if (modem_only) t.u32(ZVMI_DMS_TLV_MODEM_ONLY_TIME, *modem_only);
    std::vector<Address> to;
    {
        std::lock_guard<std::mutex> g(mu_);
        to.assign(registered_.begin(), registered_.end());
    }
    for (const Address &c : to) svc_->indicate(c, ZVMI_DMS_PSM_STATUS_IND, t);
    return to.size();
}

// Changes the setting and picks the recipients under one lock, so the timers in the message belong
// to the same state as the flag. The setting changes even when no client is registered.
size_t DmsService::send_enabled(bool on) {
    std::vector<Address> to;
    Tlvs t;
    t.u8(ZVMI_DMS_TLV_CFG_ENABLED, on);
    {
        std::lock_guard<std::mutex> g(mu_);
        cfg_.enabled = on;
        to.assign(registered_.begin(), registered_.end());
        // The timers are sent only when the mode is turned on; a disable message carries the flag
        // alone.
        if (on)
            t.u32(ZVMI_DMS_TLV_CFG_ACTIVE_TIMER, active_time_.value_or(cfg_.active_timer))
                .u32(ZVMI_DMS_TLV_CFG_PERIODIC_TIMER, cfg_.periodic_timer);
    }
    for (const Address &c : to) svc_->indicate(c, ZVMI_DMS_PSM_CFG_CHANGE_IND, t);
    return to.size();
}

namespace {

constexpr const char *kUsage =
    "usage: psm [ready | reject <reason> | oos | limited | enter | enable | disable | capability <version> | "
    "set enabled|threshold|oos|window|bootup|active|periodic <value>]\n";

// Accepts a decimal number that fills the whole string and lies within lo..hi, so "12x" fails
// because parsing stops at the x. A number too big for long long is clamped by strtoll and then
// fails the range checks used here. *out is written only on success.
bool number(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    const long long v = strtoll(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::string sent(size_t n) { return "sent to " + std::to_string(n) + " client" + (n == 1 ? "" : "s") + "\n"; }

// Changes one field in a copy and stores the copy only once key and value have been accepted, so a
// bad command leaves the configuration untouched.
bool set_key(DmsService &dms, const std::string &key, const std::string &value, std::string &out) {
    DmsService::PsmConfig c = dms.config();
    int64_t v = 0;
    if (key == "bootup" && value == "none") {
        // This check must precede the key branches because it fills v for them. Only bootup may be
        // negative, and enabled takes just 0 or 1.
        c.bootup_adjustment.reset();
    } else if (!number(value, key == "bootup" ? INT32_MIN : 0, key == "enabled" ? 1 : UINT32_MAX, &v)) {
        out += kUsage;
        return false;
    } else if (key == "enabled") {
        c.enabled = v == 1;
    } else if (key == "threshold") {
        c.threshold = uint32_t(v);
    } else if (key == "oos") {
        c.oos_duration = uint32_t(v);
    } else if (key == "window") {
        c.randomization_window = uint32_t(v);
    } else if (key == "bootup") {
        c.bootup_adjustment = int32_t(v);
    } else if (key == "active") {
        c.active_timer = uint32_t(v);
    } else if (key == "periodic") {
        c.periodic_timer = uint32_t(v);
    } else {
        out += kUsage;
        return false;
    }
    dms.set_config(c);
    return true;
}

}  // namespace

// The commands keep a reference to dms, so it must outlive their use by the control socket.
void add_dms_commands(SimControlSocket &ctl, DmsService &dms) {
    ctl.add("app",
            "app: the customer application's priority and loaded state as device management reports them; "
            "app loaded N: report loaded state N (0-255; 1 by default, 2 and 4 while the GNSS engine holds the "
            "radio)",
            [&dms](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::vector<std::string> w;
                for (std::string s; in >> s;) w.push_back(s);
                int64_t v = 0;
                Identity id = dms.identity();
                // The 0-255 range makes the cast to one byte lossless. Only loaded changes; the
                // rest of the identity is written back as read.
                if (w.size() == 2 && w[0] == "loaded" && number(w[1], 0, 255, &v)) {
                    id.loaded = uint8_t(v);
                    dms.set_identity(id);
                } else if (!w.empty()) {
                    out += "usage: app [loaded N]\n";
                    return false;
                }
                out += "app priority " + std::to_string(id.priority) + " loaded " + std::to_string(id.loaded) + "\n";
                return true;
            });
    ctl.add("psm",
            "psm [ready | reject N | oos | limited | enter | enable | disable | capability V | set KEY VALUE]: the "
            "device-management service's power-saving mode",
            [&dms](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::vector<std::string> w;
                for (std::string s; in >> s;) w.push_back(s);
                int64_t v = 0;
                if (w.empty()) {
                    const DmsService::PsmConfig c = dms.config();
                    const auto at = dms.active_time();
                    // The indications figure is the number of registered clients. The active
                    // figure is the time a client requested, or none, and not the configured
                    // active timer.
                    out += "psm enabled " + std::to_string(c.enabled ? 1 : 0) + " threshold " +
                           std::to_string(c.threshold) + " oos " + std::to_string(c.oos_duration) + " window " +
                           std::to_string(c.randomization_window) + " indications " +
                           std::to_string(dms.registered()) + " active " +
                           (at ? std::to_string(*at) : std::string("none")) + " periodic " +
                           std::to_string(c.periodic_timer) + "\n";
                    return true;
                }
                const std::string &cmd = w[0];
                // The comma expression appends the count and then returns true, so the command
                // succeeds even with no client registered.
                if (w.size() == 1 && cmd == "ready") return out += sent(dms.send_status(ZVMI_DMS_PSM_READY)), true;
                if (w.size() == 1 && cmd == "oos") return out += sent(dms.send_status(ZVMI_DMS_PSM_OOS)), true;
                if (w.size() == 1 && cmd == "limited") return out += sent(dms.send_status(ZVMI_DMS_PSM_LIMITED)), true;
                if (w.size() == 1 && cmd == "enter") return out += sent(dms.send_status(ZVMI_DMS_PSM_ENTERED)), true;
                // Unlike the status commands, these also change the stored setting. The command
                // "set enabled" changes it without sending an indication.
                if (w.size() == 1 && (cmd == "enable" || cmd == "disable"))
                    return out += sent(dms.send_enabled(cmd == "enable")), true;
                // The word count is tested first, so w[1] exists when it is read. A bad number
                // matches no later command and ends at the usage text.
                if (w.size() == 2 && cmd == "reject" && number(w[1], 0, UINT32_MAX, &v))
                    return out += sent(dms.send_status(ZVMI_DMS_PSM_REJECTED, uint32_t(v))), true;
                if (w.size() == 2 && cmd == "capability" && number(w[1], 0, UINT32_MAX, &v)) {
                    dms.set_capability(uint32_t(v));
                    return true;
                }
                if (w.size() == 3 && cmd == "set") return set_key(dms, w[1], w[2], out);
                out += kUsage;
                return false;
            });
}

uint8_t DmsService::operating_mode() {
    std::lock_guard<std::mutex> g(mu_);
    return operating_mode_;
}

uint32_t DmsService::operating_mode_sets() {
    std::lock_guard<std::mutex> g(mu_);
    return operating_mode_sets_;
}

}  // namespace modem_svc
