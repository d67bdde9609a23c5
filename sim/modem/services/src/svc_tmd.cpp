// The modem's thermal mitigation device service: the device list and the
// levels the application processor sets.
#include <sstream>

#include "modem_tmd.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// Answers a list of devices and records the mitigation level set for each device name. The list in
// devices_ and the levels in levels_ are independent, both under mu_: setting a level does not
// consult the list, and replacing the list keeps the levels. describe() joins the two for the tmd
// control command, which can also replace one service's list and withdraw or publish both
// services.
const char *const kDefaultDevices[] = {"pa", "cx_vdd_limit", "cpuv_restriction_cold", "modem", "modem_current"};
// Serves both as the maximum told for each listed device and as the limit for a set request, so
// the two agree.
constexpr uint8_t kMaxLevel = 3;
// Limits for names typed on the control socket. A name's length travels in one byte, which 40
// fits, and a full list takes at most 4 + 40 * (1 + 40 + 1) = 1684 bytes.
constexpr size_t kCtlNames = 40, kCtlNameLen = 40;

}  // namespace

// Objects of this class share the service id and version and differ by instance; the name only
// goes into the service's label and describe(). Each starts with the default devices and no
// levels.
TmdService::TmdService(modem_router::RouterFar &router, uint32_t instance, const std::string &name)
    : name_(name), devices_(std::begin(kDefaultDevices), std::end(kDefaultDevices)) {
    ServiceDef def;
    def.name = "tmd_" + name;
    def.service_id = ZVMI_TMD_SERVICE_ID;
    def.idl_version = ZVMI_TMD_IDL_MAJOR;
    def.instance = instance;
    def.messages = {
        {ZVMI_TMD_GET_DEVICE_LIST_REQ,
         [this](Service &, const Request &, Reply reply) {
             std::vector<uint8_t> list;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 const uint32_t n = uint32_t(devices_.size());
                 // A 32-bit count, low byte first, then for each device a length byte, the name
                 // and the maximum level: "pa" becomes 2, 'p', 'a', 3.
                 for (int i = 0; i < 4; ++i) list.push_back(uint8_t(n >> (8 * i)));
                 for (const std::string &d : devices_) {
                     list.push_back(uint8_t(d.size()));
                     list.insert(list.end(), d.begin(), d.end());
                     list.push_back(kMaxLevel);
                 }
             }
             reply.ok(Tlvs().add(ZVMI_TMD_TLV_DEVICE_LIST, list.data(), list.size()));
         }},
        {ZVMI_TMD_SET_LEVEL_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_TMD_TLV_DEVICE_LEVEL);
             // The value is a length byte, the name and one level byte, hence the length plus 2:
             // "pa" at level 1 is 2, 'p', 'a', 1. The empty check must come before value[0] is
             // read.
             if (t == nullptr || t->value.empty() || t->value[0] == 0 || t->value[0] > ZVMI_TMD_ID_MAX ||
                 t->value.size() != size_t(t->value[0]) + 2) {
                 reply.fail(kErrMalformed);
                 return;
             }
             const std::string id(t->value.begin() + 1, t->value.begin() + 1 + t->value[0]);
             const uint8_t level = t->value.back();
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // A level that is too high fails before the map is written, so the earlier level
                 // stays.
                 if (level > kMaxLevel) {
                     reply.fail(kErrMalformed);
                     return;
                 }
                 // A name outside devices_ is recorded too, and describe() then marks it as not
                 // listed.
                 levels_[id] = level;
             }
             reply.ok();
         }},
    };
    svc_ = std::make_unique<Service>(router, def);
}

// Changes what the next list request answers. Levels already set stay, even for names that drop
// out.
void TmdService::set_devices(const std::vector<std::string> &devices) {
    std::lock_guard<std::mutex> g(mu_);
    devices_ = devices;
}

std::vector<std::string> TmdService::devices() {
    std::lock_guard<std::mutex> g(mu_);
    return devices_;
}

int TmdService::level(const std::string &device) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = levels_.find(device);
    // -1 means that no level was set for this name, which is not the same as level 0.
    return it == levels_.end() ? -1 : it->second;
}

std::string TmdService::describe() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = "tmd " + name_ + " instance " + std::to_string(svc_->def().instance) +
                      (svc_->published() ? "" : " (withdrawn)") + "\n";
    // Reads levels_ under the lock taken at the top of describe(). A dash stands for a device
    // without a level.
    auto line = [&](const std::string &d, bool listed) {
        const auto it = levels_.find(d);
        out += "  " + d + " level " + (it == levels_.end() ? std::string("-") : std::to_string(it->second)) +
               (listed ? "" : " (not listed)") + "\n";
    };
    for (const std::string &d : devices_) line(d, true);
    // The second pass picks up levels whose names the first one did not print, such as those left
    // over after the list was replaced.
    for (const auto &[d, level] : levels_) {
        bool listed = false;
        for (const std::string &l : devices_) listed = listed || l == d;
        if (!listed) line(d, false);
    }
    return out;
}

void add_tmd_commands(SimControlSocket &ctl, TmdService &modem, TmdService &adsp) {
    ctl.add("tmd",
            "tmd | tmd list NAME... | tmd withdraw|publish: the thermal mitigation devices of \"MODEM\" and "
            "\"ADSP\" with the levels set, the list \"MODEM\" answers, the service taken away or back",
            [&modem, &adsp](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string what;
                in >> what;
                if (what.empty()) {
                    out += modem.describe() + adsp.describe();
                    return true;
                }
                if (what == "list") {
                    std::vector<std::string> names;
                    // The list is handed over only after the loop, so a name of 41 characters or a
                    // 41st name leaves the old list in place. No names at all sets an empty list.
                    for (std::string n; in >> n;) {
                        if (n.size() > kCtlNameLen || names.size() == kCtlNames) {
                            out += "usage: tmd list NAME... (at most 40 names of at most 40 characters)\n";
                            return false;
                        }
                        names.push_back(n);
                    }
                    modem.set_devices(names);
                    out += modem.describe();
                    return true;
                }
                std::string extra;
                // Any further word makes this a usage error, so "tmd withdraw x" withdraws
                // nothing.
                if (!(in >> extra) && (what == "withdraw" || what == "publish")) {
                    for (TmdService *s : {&modem, &adsp}) {
                        if (what == "withdraw") s->service().withdraw();
                        else s->service().publish();
                    }
                    out += modem.describe() + adsp.describe();
                    return true;
                }
                out += "usage: tmd | tmd list NAME... | tmd withdraw|publish\n";
                return false;
            });
}

}  // namespace modem_svc
