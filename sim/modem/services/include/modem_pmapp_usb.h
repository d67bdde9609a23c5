/*
 * The modem's PMIC-application USB service (0x11): the application
 * processor tells it the USB supply's state with message 0x27 (optional
 * TLV 0x10, u8 VBUS state). The modem keeps the last state told and how
 * many were told; "modem.ctl pmic-usb" shows them.
 */
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "modem_services.h"

namespace modem_svc {

class PmappUsbService {
public:
    explicit PmappUsbService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }

    struct State {
        uint32_t reports = 0;   // messages 0x27 taken
        bool present = false;   // the last one carried the VBUS item
        uint8_t vbus = 0;
    };
    State state();
    // "pmic-usb none" before the first report, else
    // "pmic-usb presence P vbus V reports N".
    std::string describe();

private:
    std::mutex mu_;
    State state_;
    std::unique_ptr<Service> svc_;
};

void add_pmapp_usb_commands(SimControlSocket &ctl, PmappUsbService &usb);

}  // namespace modem_svc
