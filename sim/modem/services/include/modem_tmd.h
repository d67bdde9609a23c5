/*
 * The modem's thermal mitigation device service (0x18), instance 0
 * "MODEM" and instance 1 "ADSP": message 0x20 answers the device list
 * (by default "pa", "cx_vdd_limit", "cpuv_restriction_cold", "modem",
 * "modem_current", each of maximum level 3), message 0x21 records a
 * device's level. "modem.ctl tmd" shows them; "tmd list NAME..." sets
 * the list (of up to 40 names of up to 40 characters, to try the
 * application processor with more than it takes), "tmd withdraw|publish"
 * takes the service away and brings it back.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modem_services.h"

namespace modem_svc {

class TmdService {
public:
    TmdService(modem_router::RouterFar &router, uint32_t instance, const std::string &name);
    Service &service() { return *svc_; }

    void set_devices(const std::vector<std::string> &devices);
    std::vector<std::string> devices();
    // The level last set for a device; -1 when none was.
    int level(const std::string &device);
    // "tmd NAME instance I" then one line per listed or set device:
    // "  DEVICE level L" (level "-" when never set, "(not listed)").
    std::string describe();

private:
    std::string name_;
    std::mutex mu_;
    std::vector<std::string> devices_;
    std::map<std::string, int> levels_;
    std::unique_ptr<Service> svc_;
};

void add_tmd_commands(SimControlSocket &ctl, TmdService &modem, TmdService &adsp);

}  // namespace modem_svc
