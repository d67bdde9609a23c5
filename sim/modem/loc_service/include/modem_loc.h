/*
 * The modem's location service (0x50, IDL 2, instance 0) on the service
 * harness, written from its message table (zvmi_loc_ids.h): every request
 * of the table is answered with the result TLV, and a request that has a
 * response indication is followed by that indication {status 0}. A client
 * registers its event mask with request 33; only events whose bit is in it
 * are sent. A session (34 start, 35 stop) plays the loaded GPX track from
 * its first point: at each interval a position report (36), a satellite
 * list of a synthetic GPS and GLONASS constellation (99) and NMEA
 * sentences (96: GGA, RMC and the proprietary "$PTRV1" of 32 fields), until
 * the track's last point, which it then keeps reporting. The first report
 * comes after the time to first fix (at least one interval).
 *
 * Knobs for tests and modem.ctl ("loc"): the time to first fix, an error
 * answered to a request, a delay of the response indications or their
 * loss, and the service's withdrawal and return (a modem restart).
 */
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpx_track.h"
#include "modem_services.h"

class SimControlSocket;

namespace modem_loc {

using modem_router::Address;

struct Session {
    bool running = false;
    Address client{};
    uint8_t id = 0;
    bool single = false;
    uint32_t interval_ms = 1000;
    size_t next_point = 0;   // the track point the next report gives
    uint32_t reports = 0;    // position reports sent in this session
};

class LocService {
public:
    explicit LocService(modem_router::RouterFar &router);
    ~LocService();
    LocService(const LocService &) = delete;
    LocService &operator=(const LocService &) = delete;

    modem_svc::Service &service() { return *svc_; }

    // The track a session plays (replacing the one before; a running
    // session starts again from its first point).
    bool load_track(const std::string &path, std::string *why);
    void set_track(std::vector<gpx_track::Point> points);
    size_t track_points();
    void set_ttff(uint32_t seconds);
    // Every request reqId is answered with this error (0: answered again).
    void set_error(uint16_t reqId, uint16_t error);
    // Response indications go this many ms after the response; or never.
    void set_ind_delay(uint32_t ms);
    void set_ind_drop(bool on);
    // The modem restarts: the service goes (every client's mask and the
    // session with it), and comes back.
    void withdraw();
    void publish();

    uint64_t mask(const Address &client);
    Session session();
    // A response indication {status} to a client, now (tests).
    void indicate_status(const Address &client, uint16_t id, uint32_t status);
    // What one step of the running session sends, now, whatever its
    // interval (tests); false when no session runs.
    bool step();
    // The state as modem.ctl prints it.
    std::string describe();

private:
    using Clock = std::chrono::steady_clock;
    void handle(uint16_t id, const modem_svc::Request &req, modem_svc::Reply reply);
    // What a well-formed request changes; under mu_.
    void apply_locked(uint16_t id, const modem_svc::Request &req);
    void after(uint32_t ms, std::function<void()> job);
    void run_jobs();
    void tick(uint64_t generation);
    // One report set of the session, taken under mu_ and sent after it (a
    // client in this process may ask again from inside its indication).
    struct Reports {
        Address client{};
        std::vector<std::pair<uint16_t, modem_svc::Tlvs>> messages;
    };
    Reports report_locked();
    void send(const Reports &reports);
    void stop_session_locked();

    std::mutex mu_;
    std::vector<gpx_track::Point> track_;
    std::map<Address, uint64_t> masks_;
    Session session_;
    uint64_t generation_ = 0;   // of the session: a tick of an older one does nothing
    uint32_t ttff_s_ = 0;
    uint32_t ind_delay_ms_ = 0;
    bool ind_drop_ = false;
    std::map<uint16_t, uint16_t> errors_;

    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    std::condition_variable jobs_cv_;
    bool closing_ = false;
    std::thread worker_;
    std::unique_ptr<modem_svc::Service> svc_;
};

// The reports of one track point, as the service encodes them (tests and
// the fuzz corpus).
modem_svc::Tlvs position_tlvs(const gpx_track::Point &p, uint8_t session_id, uint64_t now_ms);
modem_svc::Tlvs sv_list_tlvs(size_t point_index);
// GGA, RMC and $PTRV1, each with its checksum.
std::vector<std::string> nmea_sentences(const gpx_track::Point &p, uint64_t now_ms);

// Adds "loc", "loc track FILE", "loc ttff S", "loc error REQ CODE", "loc
// ind-delay MS", "loc ind-drop on|off" and "loc withdraw|publish".
void add_commands(SimControlSocket &ctl, LocService &svc);

}  // namespace modem_loc
