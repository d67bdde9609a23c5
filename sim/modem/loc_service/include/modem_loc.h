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
 *
 * Terrestrial positioning: the serving cells (answer of 85) and the
 * observed base stations (answer of 94) are set by tests and modem.ctl; a
 * service request (event 84) with a client-information record goes to the
 * clients registered for it on demand; the result record of request 86 is
 * decoded and kept for modem.ctl to show.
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
#include <tuple>
#include <utility>
#include <vector>

#include "gpx_track.h"
#include "modem_services.h"
#include "zvmi_service_ids.h"

class SimControlSocket;

namespace modem_loc {

using modem_router::Address;

// A satellite of the sky the service reports.
struct SkySatellite {
    uint32_t system;
    uint16_t id;
    uint8_t glonass_k;   // frequency number, GLONASS only
    bool used;
};
// Eight GPS and six GLONASS satellites, nine of them in the fix.
const std::vector<SkySatellite> &default_sky();
// gps GPS (ids from 1) and glonass GLONASS (ids from 65) satellites, the
// first `used` of them in the fix.
std::vector<SkySatellite> synthetic_sky(uint32_t gps, uint32_t glonass, uint32_t used);

// A cell as the terrestrial-positioning lists carry it.
struct WpnCell {
    uint32_t air = 0, id1 = 0, id2 = 0, id3 = 0, id4 = 0;
};
// A base station the modem observed, with where it was seen.
struct WpnObserved {
    WpnCell cell;
    uint32_t flags = 0;   // validity bits of the fields below
    uint16_t week = 0;
    uint32_t ms = 0;
    double latitude = 0, longitude = 0;
    float hor_unc = 0, altitude = 0, alt_unc = 0;
};
// The result record of request 86, as decoded here.
struct WpnResult {
    uint32_t status = 0;
    uint32_t cells_in_record = 0;   // as the record says (may exceed 10)
    struct Cell {
        WpnCell cell;
        double latitude = 0, longitude = 0;
        float hor_unc = 0;
        uint32_t source = 0;
    };
    std::vector<Cell> cells;        // at most 10
    bool min_time_valid = false;
    uint16_t min_time_s = 0;
    uint32_t regions = 0;
};
// The 1,080-byte record's fields, read from its layout; false when the
// size is not the record's.
bool decode_wpn_result(const uint8_t *record, size_t n, WpnResult *out);

// A circular geofence the service watches for a client.
struct Geofence {
    Address client{};
    uint32_t id = 0;
    uint32_t transaction = 0;
    uint32_t breach_mask = 0;   // 1 enter, 2 exit
    uint32_t seconds = 0;       // responsiveness
    double latitude = 0, longitude = 0, radius = 0;
    bool inside = false;        // where the last point watched was
};

// The breach event's fields of a crossing at a track point (the tests'
// and the service's one encoding).
modem_svc::Tlvs breach_tlvs(uint32_t geofence_id, uint32_t type, const gpx_track::Point &p, uint64_t now_ms);
// Metres between two points on the sphere.
double distance_m(double lat1, double lon1, double lat2, double lon2);

// A position the service answers with (best available position, the
// network's fix); a field not valid is left out of the answer.
struct FixAnswer {
    uint32_t status = 0;
    bool has_latitude = false, has_longitude = false, has_accuracy = false, has_time = false;
    double latitude = 0, longitude = 0;
    float accuracy = 0;
    uint64_t time_ms = 0;
};
// The answer's record (80 bytes, the layout of zvmi_loc_ids.h) within an
// answer of n bytes.
std::vector<uint8_t> fix_answer_record(const FixAnswer &fix, size_t n);
// The record part of a response indication of request id that no answer
// was made for (zeros; empty for an answer that is only its status).
modem_svc::Tlvs default_answer_tlvs(uint16_t id);

struct Session {
    bool running = false;
    Address client{};
    uint8_t id = 0;
    bool single = false;
    uint32_t interval_ms = 1000;
    size_t next_point = 0;   // the track point the next report gives
    uint32_t reports = 0;    // position reports sent in this session
    uint32_t timeout_ms = 0; // of a single fix; 0 none
    uint32_t accuracy = 0;   // the level asked for; 0 none given
    uint32_t min_interval_ms = 0, report_interval_ms = 0;   // as given; 0 none
    std::chrono::steady_clock::time_point started{};
    // When the session gave the track's first point: the track's times
    // count from there (unset: from the next report).
    std::chrono::steady_clock::time_point track_zero{};
    bool track_zero_set = false;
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
    // Sessions find no position: reports of status 2, and for a single fix
    // status 8 at its time-out (which ends it).
    void set_no_fix(bool on);
    // Each report is preceded by an in-progress one (status 1).
    void set_intermediate(bool on);
    // The sky of the reports (synthetic_sky).
    void set_sky(std::vector<SkySatellite> sky);
    // A position report of this session status to the session's client,
    // now; false when no session runs.
    bool report_status(uint32_t status);
    // The modem restarts: the service goes (every client's mask and the
    // session with it), and comes back.
    void withdraw();
    void publish();

    // Terrestrial positioning: the lists of answers 85 and 94 (cut to 12
    // and 10); event 84 with a client-information record naming sw_version
    // to every client registered for it (how many got it); the last result
    // record of request 86 (false when none came).
    void set_wpn_cells(std::vector<WpnCell> cells);
    void set_wpn_observed(std::vector<WpnObserved> observed);
    size_t wpn_service_request(const std::string &sw_version);
    bool wpn_result(WpnResult *out);

    // Assistance data: the servers event 38 names when none are given to
    // server_request (cut to 3 in the event, its count the number given);
    // event 38 with them to every client registered for it (how many got
    // it). What the engine was given: the parts of request 78 (a new total
    // starts again) with the md5 of their bytes, the time of 45 and the
    // device id of 79, as modem.ctl shows them.
    void set_vorn_servers(std::vector<std::string> servers);
    bool has_vorn_servers();
    size_t vorn_server_request();
    struct AssistState {
        uint32_t parts = 0, total_parts = 0, total_length = 0;
        std::vector<uint8_t> data;
        std::string md5;            // of data, once every part came
        bool time_valid = false;
        uint64_t time_ms = 0;
        uint32_t uncertainty_ms = 0;
        bool pcid_valid = false;
        uint64_t pcid = 0;
    };
    AssistState assist();

    // Terrestrial positioning as switched by request 47 after its guard
    // bytes: 1 on, 0 off, -1 never switched.
    int wwan_positioning();
    // The aiding data the last request 77 deleted, as modem.ctl shows it
    // ("all", or its masks); empty when none came.
    std::string aiding_deleted();

    // Geofences (requests 54 and 55) are watched along the track, one
    // point every interval (1,000 ms; 0: only by fence_step), whether a
    // session runs or not; a crossing sends event 53 to the owner when its
    // mask asks for it (0x200) and the geofence for that kind of breach.
    std::vector<Geofence> geofences();
    void set_fence_interval(uint32_t ms);
    // The next track point watched now; false without geofences or track.
    bool fence_step();

    // The best available position (answer of 56): none set answers status
    // 0 without a position.
    void set_best_position(const FixAnswer &fix);
    // The network's fix: each request 66 is answered by response
    // indication 66, right after the request's response (delay_ms 0) or
    // delay_ms later; none set (the default), it is never answered.
    void set_wwan_fix(const FixAnswer &fix, uint32_t delay_ms = 0);
    void clear_wwan_fix();

    // Batching: request 60 grants the size asked for up to the capacity;
    // while a session (61 .. 64) runs, a track point goes into the buffer
    // every interval until it holds the granted size, which sends event 62
    // (mask 0x400) once; 63 takes at most five of the oldest, 65 empties the
    // buffer and forgets the size.
    static constexpr uint32_t kBatchCapacity = 100;
    // Track points put into the buffer now, whether a session runs or not
    // (how many went in; none beyond the granted size).
    size_t fill_batch(size_t points);
    size_t batch_buffered();
    // The number each read (63) asked for, in order.
    std::vector<uint32_t> batch_reads();
    uint32_t batch_size_granted();
    bool batching();

    // Assistance data (78): the part numbers taken so far, the total
    // length the last part named and the bytes of every part in order;
    // part `no_echo` (0: none) is answered without its number.
    std::vector<uint16_t> assist_parts();
    std::vector<uint8_t> assist_bytes();
    uint32_t assist_total();
    void set_assist_no_echo(uint16_t part);

    // The back-off time (s) and the distance to the nearest geofence (m)
    // answered to request 97; a negative one is left out (the default).
    void set_backoff(int64_t seconds, int64_t nearest_m);

    // The engine's own answers: its supported features (answer of 80, a
    // 100-byte bitmap where feature n is bit n % 8 of byte n / 8; none by
    // default), its assistance-data status (answer of 81; nothing valid by
    // default) and the energy it used (answer of 98; negative: left out, the
    // default).
    void set_features(const std::vector<uint32_t> &features);
    struct VornInfo {
        uint32_t valid = 0;   // 0x1 absolute, 0x2 relative, 0x4 servers, 0x8 time servers, 0x10, 0x20
        uint16_t absolute_h = 0;
        uint64_t relative_s = 0;
        uint8_t indicator = 0;
        uint16_t preferred_h = 0;
        std::vector<std::string> servers, time_servers;   // three at most go out
    };
    void set_vorn_info(const VornInfo &info);
    void set_energy(int64_t energy);
    // Every response indication of request id carries this status (0:
    // success again), its record as it would be otherwise.
    void set_answer_status(uint16_t id, uint32_t status);

    // Event 37 (network time) and event 38 (servers: the count of names, the
    // first three of them in the record) to the clients registered for
    // them; how many got it.
    size_t time_request();
    // Event 72: the engine's estimate at the session's track point (30 and
    // 40 m uncertainty components) to every registered client; none
    // without a track.
    size_t position_estimate();
    size_t server_request(const std::vector<std::string> &servers);

    uint64_t mask(const Address &client);
    // Well-formed requests of this id taken so far, and the record of the
    // last one (empty for a request without a record).
    uint32_t requests(uint16_t id);
    std::vector<uint8_t> last_record(uint16_t id);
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
        bool fixed = false;   // a position went out
        bool ended = false;   // a single fix timed out
    };
    // paced: the track point at the time since the session began (the
    // track's own times); else the session's next point.
    Reports report_locked(bool paced);
    // The last point whose time since the track's first is within the time
    // since start (or since the track was loaded, when later); fallback for
    // a track without times.
    size_t paced_point_locked(std::chrono::steady_clock::time_point start, size_t fallback) const;
    void send(const Reports &reports);
    void stop_session_locked();
    // The response indication of a request: its status, and for 85 and 94
    // their lists.
    void indicate_answer(const Address &client, uint16_t id);
    modem_svc::Tlvs wpn_list_tlvs_locked(uint16_t id);
    std::string describe_wpn_locked();
    void apply_assist_locked(uint16_t id, const std::vector<uint8_t> &record);
    std::string describe_assist_locked();
    std::vector<std::string> vorn_servers_;
    AssistState assist_;

    std::string aiding_deleted_locked();
    // Geofences: one point of the track watched (the breaches to send
    // after the lock); the watch job started when it should run.
    using Indications = std::vector<std::tuple<Address, uint16_t, modem_svc::Tlvs>>;
    Indications fence_point_locked();
    void fence_tick(uint64_t generation);
    void start_fence_watch_locked();
    void add_geofence_locked(const Address &client, const std::vector<uint8_t> &record);
    void remove_geofence_locked(const Address &client, const std::vector<uint8_t> &record);
    std::string describe_geofences_locked();

    // Batching, the answers of 56, 60, 63, 66, 71, 74, 78 and 97, and the
    // events of the batch buffer (the *_locked ones under mu_).
    void apply_batch_locked(uint16_t id, const Address &client, const std::vector<uint8_t> &record);
    size_t fill_batch_locked(size_t points, Indications *out);
    void batch_tick(uint64_t generation);
    size_t send_event(uint64_t mask_bit, uint16_t id, const modem_svc::Tlvs &tlvs);
    std::string describe_batch_locked();

    FixAnswer best_position_;
    bool wwan_set_ = false;
    FixAnswer wwan_fix_;
    uint32_t wwan_delay_ms_ = 0;
    struct BatchEntry {
        gpx_track::Point point;
        uint64_t time_ms = 0;
    };
    std::vector<BatchEntry> batch_;
    std::vector<uint32_t> batch_reads_;
    uint32_t batch_granted_ = 0;
    bool batching_ = false;
    uint32_t batch_interval_ms_ = 1000;
    uint64_t batch_generation_ = 0;
    size_t batch_point_ = 0;
    bool batch_full_sent_ = false;
    std::vector<uint16_t> assist_parts_;
    std::vector<uint8_t> assist_bytes_;
    uint32_t assist_total_ = 0;
    uint16_t assist_no_echo_ = 0;
    int64_t backoff_s_ = -1, nearest_m_ = -1;
    std::vector<uint8_t> features_ = std::vector<uint8_t>(ZVMI_LOC_FEATURES_LEN, 0);
    VornInfo vorn_info_;
    int64_t energy_ = -1;
    std::map<uint16_t, uint32_t> answer_status_;
    // The record of an answer that holds more than its status (none: empty).
    modem_svc::Tlvs answer_record_locked(uint16_t id);
    std::mutex mu_;
    std::map<uint32_t, Geofence> geofences_;
    uint32_t next_geofence_id_ = 1;
    size_t fence_point_ = 0;
    std::chrono::steady_clock::time_point track_loaded_{};
    uint32_t fence_interval_ms_ = 1000;
    uint64_t fence_generation_ = 0;
    bool fence_watching_ = false;
    // Answers of requests whose indication carries more than the status,
    // by client and request id.
    std::map<std::pair<Address, uint16_t>, modem_svc::Tlvs> answers_;
    uint32_t wwan_guard_seen_ = 0;   // guard bytes of request 47 in order so far
    int wwan_positioning_ = -1;
    std::vector<WpnCell> wpn_cells_;
    std::vector<WpnObserved> wpn_observed_;
    bool wpn_result_valid_ = false;
    WpnResult wpn_result_;
    std::vector<gpx_track::Point> track_;
    std::map<Address, uint64_t> masks_;
    Session session_;
    Session last_start_;   // the last request 34 as it came (running: one came)
    uint64_t generation_ = 0;   // of the session: a tick of an older one does nothing
    uint32_t ttff_s_ = 0;
    uint32_t ind_delay_ms_ = 0;
    bool ind_drop_ = false;
    bool no_fix_ = false;
    bool intermediate_ = false;
    std::vector<SkySatellite> sky_ = default_sky();
    std::map<uint16_t, uint16_t> errors_;
    std::map<uint16_t, uint32_t> counts_;
    std::map<uint16_t, std::vector<uint8_t>> records_;

    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    std::condition_variable jobs_cv_;
    bool closing_ = false;
    std::thread worker_;
    std::unique_ptr<modem_svc::Service> svc_;
};

// The reports of one track point, as the service encodes them (tests and
// the fuzz corpus); a position report of a session status (0 success, 1 in
// progress), or one without a position (1 still searching, 2 no fix, 3, 8 time-out).
modem_svc::Tlvs position_tlvs(const gpx_track::Point &p, uint8_t session_id, uint64_t now_ms,
                              const std::vector<SkySatellite> &sky = default_sky(), uint32_t status = 0);
modem_svc::Tlvs no_fix_tlvs(uint8_t session_id, uint32_t status);
modem_svc::Tlvs sv_list_tlvs(size_t point_index, const std::vector<SkySatellite> &sky = default_sky());
// GGA, RMC and $PTRV1, each with its checksum.
std::vector<std::string> nmea_sentences(const gpx_track::Point &p, uint64_t now_ms,
                                        const std::vector<SkySatellite> &sky = default_sky());
// GGA and RMC of an engine without a fix: quality 0, status "V".
std::vector<std::string> nmea_no_fix_sentences(uint64_t now_ms);

// Adds "loc", "loc track FILE", "loc ttff S", "loc error REQ CODE", "loc
// ind-delay MS", "loc ind-drop on|off", "loc nofix on|off", "loc
// intermediate on|off", "loc sats GPS_N GLO_N [used N]", "loc status N",
// "loc withdraw|publish", "loc cells CELL...", "loc observed OBS..." and
// "loc ind 84 [SW_VERSION]", "loc servers URL...", "loc ind 37", "loc ind
// 38 [NAME...]", "loc ind 72", "loc zpp LAT LON [ACC] | none", "loc wwan
// LAT LON ACC | fail [STATUS] | off", "loc batch N", "loc answer REQ
// STATUS", "loc features N... | none", "loc energy N | none", "loc backoff
// S|none M|none" and "loc vorn-info ABS_H AGE_S [INDICATOR PREF_H] | none".
void add_commands(SimControlSocket &ctl, LocService &svc);

}  // namespace modem_loc
