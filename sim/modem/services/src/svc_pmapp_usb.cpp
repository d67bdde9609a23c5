// The modem's PMIC-application USB service: the USB supply's state as the
// application processor tells it.
#include "modem_pmapp_usb.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

// Takes in one kind of request, in which a client reports the supply's state, and keeps the latest
// report in state_ under mu_. The handler overwrites presence and level with each well-formed
// report and counts it. state() copies the three fields out under the same lock, and describe()
// formats such a copy for the pmic-usb control command.
PmappUsbService::PmappUsbService(modem_router::RouterFar &router) {
    ServiceDef def;
    def.name = "pmapp_usb";
    def.service_id = ZVMI_PMAPP_USB_SERVICE_ID;
    def.idl_version = ZVMI_PMAPP_USB_IDL_MAJOR;
    def.instance = ZVMI_PMAPP_USB_INSTANCE;
    def.messages = {
        {ZVMI_PMAPP_USB_VBUS_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_PMAPP_USB_TLV_VBUS);
             uint8_t vbus = 0;
             // A missing TLV is a valid report, taken as no supply. One that is there must decode
             // to 0 or 1; a 2 fails before state_ or its count is touched.
             if (t != nullptr && (!get_u8(t, &vbus) || vbus > 1)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 ++state_.reports;
                 state_.present = t != nullptr;
                 state_.vbus = t != nullptr ? vbus : 0;
             }
             reply.ok();
         }},
    };
    svc_ = std::make_unique<Service>(router, def);
}

PmappUsbService::State PmappUsbService::state() {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
}

std::string PmappUsbService::describe() {
    const State s = state();
    if (s.reports == 0) return "pmic-usb none\n";
    return "pmic-usb presence " + std::to_string(s.present ? 1 : 0) + " vbus " + std::to_string(s.vbus) +
           " reports " + std::to_string(s.reports) + "\n";
}

void add_pmapp_usb_commands(SimControlSocket &ctl, PmappUsbService &usb) {
    // The handler holds usb by reference, so the service has to outlive the registered command.
    ctl.add("pmic-usb", "pmic-usb: the USB supply's state the application processor last told (message 0x27)",
            SimControlSocket::PlainCommand([&usb](std::string &out) {
                out += usb.describe();
                return true;
            }));
}

}  // namespace modem_svc
