/*
 * The modem's debug-trace control service (0x33, IDL 1, instance 2) on the
 * service harness: the modem's software tracing (on/off, a 256-bit entity
 * bitmap, event states, its 12-character software-event tag), its
 * processor trace (state and configuration text), hardware-event register
 * writes, and the power processor's event and trace settings, which it
 * relays. Written from the message table alone: requests 0x20..0x2F, each
 * answered with the result TLV and, for the gets, the optional answer TLV
 * 0x10.
 *
 * For tests and modem.ctl ("trace-ctl"): the state, the tag, refusing the
 * power processor's requests (answered with a failed result) and silence
 * (nothing answered at all).
 */
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modem_services.h"

class SimControlSocket;

namespace modem_trace {

constexpr uint16_t kErrRefused = 0x5E;   // the relay to the power processor refused

struct State {
    bool tracing = false;
    uint32_t entities[8] = {};           // bit n of word n / 32: entity n
    std::map<uint32_t, bool> events;     // events switched one by one
    bool all_events = false;             // the state of every event not listed
    std::string tag;
    bool etm = false;
    std::string etm_config;
    std::vector<std::pair<uint32_t, uint32_t>> hwe_writes;   // {address, value}
    // The power processor's settings relayed.
    bool rpm_events_set = false;
    uint32_t rpm_destination = 0;
    uint8_t rpm_group = 0;
    uint64_t rpm_mask = 0;
    bool rpm_etm = false;
    uint32_t rpm_requests = 0;           // power-processor requests taken (answered or refused)
    bool refuse_power = false;
    bool silent = false;
};

class TraceCtlService {
public:
    static constexpr const char *kDefaultTag = "MPSS_SWE_T01";
    explicit TraceCtlService(modem_router::RouterFar &router);
    modem_svc::Service &service() { return *svc_; }

    State state();
    bool entity_on(uint32_t entity);
    bool event_on(uint32_t id);
    // At most 12 characters (longer is refused).
    bool set_tag(const std::string &tag);
    // The configuration text answered to 0x2E, as it stands (tests: a far
    // side may answer more than the 128 characters the message allows).
    void set_etm_config(const std::string &text);
    void set_refuse_power(bool on);
    void set_silent(bool on);
    // The state as modem.ctl prints it.
    std::string describe();

private:
    void set_entity(uint32_t entity, bool on);
    std::mutex mu_;
    State st_;
    std::unique_ptr<modem_svc::Service> svc_;
};

// Adds "trace-ctl", "trace-ctl tag <text>", "trace-ctl refuse-power on|off"
// and "trace-ctl silent on|off".
void add_commands(SimControlSocket &ctl, TraceCtlService &svc);

}  // namespace modem_trace
