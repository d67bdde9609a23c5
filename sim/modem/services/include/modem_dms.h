/*
 * The modem's device-management service (0x02), its power-saving-mode
 * part: indication registration (0x03), the PSM configuration (0x60, set
 * by hand), the capability query (0x6A), the active time (0x66) and the
 * image's readiness (0x61). A ready request with status 1 is answered and
 * followed by the PSM status indication "entered" (0x62, status 0) with
 * the requested duration as the updated time, as a modem that enters PSM
 * at once. Statuses, rejections and configuration changes are sent on
 * demand (modem.ctl psm ...). The identity queries are answered from the
 * modem's identity (modem_device.h).
 */
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "modem_device.h"
#include "modem_services.h"

namespace modem_svc {

class DmsService {
public:
    struct PsmConfig {
        bool enabled = true;
        uint32_t threshold = 300;
        uint32_t oos_duration = 600;
        uint32_t randomization_window = 60;
        std::optional<int32_t> bootup_adjustment;   // none by default
        // Told by 0x67 when PSM is enabled; the active timer is the one last
        // set by 0x66 when there is one.
        uint32_t active_timer = 60;
        uint32_t periodic_timer = 3600;
    };

    explicit DmsService(modem_router::RouterFar &router);
    Service &service() { return *svc_; }

    PsmConfig config();
    void set_config(const PsmConfig &cfg);
    // The capability version answered to 0x6A (1 by default).
    void set_capability(uint32_t version);
    // Clients registered for the PSM status and configuration reports.
    size_t registered();
    // The active time last set (0x66) and the ready requests so far
    // {status, duration or -1}.
    std::optional<uint32_t> active_time();
    uint32_t active_time_requests();
    struct Ready {
        uint32_t status;
        int64_t duration;
    };
    std::vector<Ready> ready_requests();
    // Whether a ready request with status 1 is followed by "entered" (on).
    void set_auto_enter(bool on);

    // 0x62 to every registered client; how many got it.
    size_t send_status(uint32_t status, std::optional<uint32_t> reason = {},
                       std::optional<uint32_t> updated = {}, std::optional<uint32_t> modem_only = {});
    // PSM enabled or disabled: the configuration changes and 0x67 goes out,
    // with the active and periodic update timers when enabled.
    size_t send_enabled(bool on);

    Identity identity();
    void set_identity(const Identity &identity);

    // The radio's operating mode as last set (0x2E): 0 online, 1 low
    // power; how many sets came.
    uint8_t operating_mode();
    uint32_t operating_mode_sets();

private:
    uint8_t operating_mode_ = 0;
    uint32_t operating_mode_sets_ = 0;
    std::mutex mu_;
    PsmConfig cfg_;
    uint32_t capability_ = 1;
    std::set<Address> registered_;
    std::optional<uint32_t> active_time_;
    uint32_t active_time_requests_ = 0;
    std::vector<Ready> ready_;
    bool auto_enter_ = true;
    Identity identity_ = device_defaults().identity;
    std::unique_ptr<Service> svc_;
};

// Adds "psm ..." to a control socket.
void add_dms_commands(SimControlSocket &ctl, DmsService &dms);

}  // namespace modem_svc
