// The modem's location service: requests, registrations, sessions.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "modem_loc.h"
#include "zvmi_service_ids.h"

namespace modem_loc {

using modem_svc::Reply;
using modem_svc::Request;
using modem_svc::Tlvs;

namespace {

// Each request's record: its size (0: none), and whether its answer comes
// as an indication of its id.
struct RequestKind {
    uint16_t id;
    // An exact size, which well_formed compares with the length of the record TLV. With 0 the
    // request is accepted without a look at its record.
    uint16_t record;
    // When false, the plain response is the whole answer and handle sends no indication after it.
    bool indicated;
};

// The constructor registers one handler for each row, and handle looks the row up again to check
// the request, so a new request needs a row here before apply_locked can see it.
constexpr RequestKind kRequests[] = {
    {32, 4, false},   {33, 16, false},  {34, 72, false},  {35, 1, false},   {41, 0, true},    {42, 0, true},
    {43, 0, true},    {44, 0, true},    {45, 16, true},   {46, 568, true},  {47, 1, true},    {48, 0, true},
    {49, 0, true},    {50, 8, true},    {51, 4, true},    {54, 72, true},   {55, 8, true},    {56, 4, true},
    {57, 24, true},   {60, 16, true},   {61, 40, true},   {63, 16, true},   {64, 20, true},   {65, 12, true},
    {66, 4, true},    {67, 8, true},    {68, 4, true},    {69, 40, true},   {70, 516, true},  {71, 28, true},
    {74, 1, true},    {76, 4, true},    {77, 36, true},   {78, 1044, true}, {79, 8, true},    {80, 1, true},
    {81, 4, true},    {85, 4, true},    {86, 1080, true}, {89, 4, false},   {94, 4, true},    {97, 4, true},
    {98, 0, true},
};

// A linear search over the short table. An id without a row gives null, which handle turns into
// the malformed error.
const RequestKind *kind_of(uint16_t id) {
    for (const RequestKind &k : kRequests)
        if (k.id == id) return &k;
    return nullptr;
}

// Wall-clock time, for the stamps put into reports and sentences. Waiting and pacing use Clock
// instead.
uint64_t now_unix_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The request's fields that the service reads: a record request's TLV
// must hold its whole record.
bool well_formed(const RequestKind &k, const Request &req) {
    switch (k.id) {
    case ZVMI_LOC_REG_EVENTS_REQ: {
        // The value is decoded only to learn whether the TLV is there and readable. apply_locked
        // decodes it again and can then ignore the result of the getter.
        uint64_t mask = 0;
        return modem_svc::get_u64(req.tlv(ZVMI_LOC_TLV_EVENT_MASK), &mask);
    }
    case ZVMI_LOC_START_REQ:
    case ZVMI_LOC_STOP_REQ: {
        uint8_t id = 0;
        return modem_svc::get_u8(req.tlv(ZVMI_LOC_TLV_SESSION_ID), &id);
    }
    default:
        if (k.record == 0) return true;
        const modem_svc::Tlv *t = req.tlv(ZVMI_LOC_TLV_RECORD);
        // The size must match exactly, neither shorter nor longer. The fixed offsets read later
        // from records, in the geofence and aiding code for example, depend on this check and have
        // none of their own.
        return t != nullptr && t->value.size() == k.record;
    }
}

}  // namespace

// Builds the service definition first, with a handler for each row of kRequests, then starts the
// worker for timed jobs and creates the service that delivers requests to handle. The handlers and
// the worker hold this, so the object must stay at its address while they live.
LocService::LocService(modem_router::RouterFar &router) {
    modem_svc::ServiceDef def;
    def.name = "location";
    def.service_id = ZVMI_LOC_SERVICE_ID;
    def.idl_version = ZVMI_LOC_IDL_MAJOR;
    def.instance = ZVMI_LOC_INSTANCE;
    for (const RequestKind &k : kRequests) {
        // Copied so that each handler captures its own id by value; the loop variable is gone by
        // the time a request arrives.
        const uint16_t id = k.id;
        def.messages.push_back(
            {id, [this, id](modem_svc::Service &, const Request &req, Reply reply) { handle(id, req, reply); }});
    }
    // A client that disappears takes its event mask, its running session and its geofences with
    // it. Without this, ticks would go on producing indications for an address nobody answers at.
    def.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        masks_.erase(client);
        // The session is left alone when another client owns it. Stopping also raises generation_,
        // so a tick already queued does nothing.
        if (session_.running && session_.client == client) stop_session_locked();
        for (auto it = geofences_.begin(); it != geofences_.end();)
            it = it->second.client == client ? geofences_.erase(it) : std::next(it);
    };
    worker_ = std::thread([this] { run_jobs(); });
    svc_ = std::make_unique<modem_svc::Service>(router, def);
}

LocService::~LocService() {
    {
        // The flag is set under the lock so that the worker cannot miss it between testing
        // closing_ and starting to wait.
        std::lock_guard<std::mutex> g(mu_);
        closing_ = true;
    }
    jobs_cv_.notify_all();
    // The worker is joined before the service is released, since its jobs send through svc_. Jobs
    // still in the queue are dropped, not run.
    worker_.join();
    svc_.reset();
}

// Handles one request in three steps: choose the error or apply the request under the lock, send
// the response, then send or schedule the indication. The response goes out before an immediate
// indication, so a client sees them in that order. A delayed one is queued under the lock but sent
// by the worker.
void LocService::handle(uint16_t id, const Request &req, Reply reply) {
    const RequestKind *k = kind_of(id);
    uint16_t error = 0;
    bool indicate_now = false;
    const Address client = req.client;
    {
        // The answers go out after the lock: a client in this process may
        // send its next request from inside them.
        std::lock_guard<std::mutex> g(mu_);
        // An error set for the id wins over the check of the request's form. In either case the
        // request is not applied: it is not counted, its record is not kept and no indication
        // follows.
        if (auto e = errors_.find(id); e != errors_.end()) error = e->second;
        else if (k == nullptr || !well_formed(*k, req)) error = ZVMI_LOC_ERR_MALFORMED;
        if (error == 0) {
            apply_locked(id, req);
            // The network's fix is answered when it comes (or never).
            if (id == ZVMI_LOC_WWAN_FIX_REQ) {
                // Indicated at once only if an answer is already stored for this client and id.
                // The indication delay is not applied to this request.
                indicate_now = !ind_drop_ && answers_.count({client, id}) != 0;
            } else if (k->indicated && !ind_drop_) {
                // With a delay the answer is put together when the job runs, not now, so a status
                // set in the meantime still takes effect. With indications dropped, the request is
                // applied and answered, but nothing is queued.
                if (ind_delay_ms_ == 0) indicate_now = true;
                else after(ind_delay_ms_, [this, client, id] { indicate_answer(client, id); });
            }
        }
    }
    if (error != 0) return reply.fail(error);
    reply.ok();
    if (indicate_now) indicate_answer(client, id);
}

// Carries out a request that handle has accepted, with mu_ held by the caller. It sends nothing
// itself: it changes state, stores answers for indicate_answer to pick up, or queues jobs. The
// direct use of the record TLV in the cases below relies on well_formed having found it.
void LocService::apply_locked(uint16_t id, const Request &req) {
    ++counts_[id];
    if (const modem_svc::Tlv *t = req.tlv(ZVMI_LOC_TLV_RECORD); t != nullptr && id > ZVMI_LOC_STOP_REQ)
        records_[id] = t->value;
    if (const modem_svc::Tlv *t = req.tlv(ZVMI_LOC_TLV_RECORD); t != nullptr) apply_assist_locked(id, t->value);
    switch (id) {
    case ZVMI_LOC_REG_EVENTS_REQ: {
        uint64_t mask = 0;
        modem_svc::get_u64(req.tlv(ZVMI_LOC_TLV_EVENT_MASK), &mask);
        // A new registration replaces the client's earlier mask; the bits are not merged.
        masks_[req.client] = mask;
        break;
    }
    case ZVMI_LOC_START_REQ: {
        // Starts from the defaults of Session and overwrites only what the request carries, so an
        // absent optional TLV keeps its default.
        Session s;
        s.running = true;
        s.client = req.client;
        modem_svc::get_u8(req.tlv(ZVMI_LOC_TLV_SESSION_ID), &s.id);
        uint32_t v = 0;
        // Without a recurrence TLV the session is periodic. The getter comes first in the
        // condition so that v is compared only after it was read.
        s.single = modem_svc::get_u32(req.tlv(ZVMI_LOC_TLV_RECURRENCE), &v) && v == ZVMI_LOC_RECURRENCE_SINGLE;
        if (modem_svc::get_u32(req.tlv(ZVMI_LOC_TLV_MIN_INTERVAL), &v)) s.min_interval_ms = v;
        // An interval of 0 keeps the default, since tick would otherwise queue itself again with
        // no pause.
        if (s.min_interval_ms != 0) s.interval_ms = s.min_interval_ms;
        modem_svc::get_u32(req.tlv(ZVMI_LOC_TLV_REPORT_INTERVAL), &s.report_interval_ms);
        modem_svc::get_u32(req.tlv(ZVMI_LOC_TLV_ACCURACY), &s.accuracy);
        if (modem_svc::get_u32(req.tlv(ZVMI_LOC_TLV_TIMEOUT), &v)) s.timeout_ms = v;
        s.started = Clock::now();
        // There is one session for the whole service, so a start replaces whichever session was
        // running, even one of another client.
        session_ = s;
        // Kept for describe after the session ends. stop_session_locked does not touch this copy,
        // so its running flag means that a start has been seen.
        last_start_ = s;
        // Ticks queued for an earlier session carry an older number and return at once, so two
        // chains of ticks never report side by side.
        const uint64_t generation = ++generation_;
        // The first report after the time to first fix, at least one interval.
        const uint32_t first = std::max<uint32_t>(s.interval_ms, ttff_s_ * 1000);
        after(first, [this, generation] { tick(generation); });
        break;
    }
    case ZVMI_LOC_STOP_REQ:
        // Only the client that started the session can stop it. Another client's request is still
        // answered with success and changes nothing.
        if (session_.running && session_.client == req.client) stop_session_locked();
        break;
    case ZVMI_LOC_ADD_GEOFENCE_REQ:
        add_geofence_locked(req.client, req.tlv(ZVMI_LOC_TLV_RECORD)->value);
        break;
    case ZVMI_LOC_DELETE_GEOFENCE_REQ:
        remove_geofence_locked(req.client, req.tlv(ZVMI_LOC_TLV_RECORD)->value);
        break;
    case ZVMI_LOC_SET_WWAN_POSITIONING_REQ: {
        // The switch byte counts only right after the four guard bytes.
        static constexpr uint8_t kGuard[] = {ZVMI_LOC_WWAN_GUARD_0, ZVMI_LOC_WWAN_GUARD_1, ZVMI_LOC_WWAN_GUARD_2,
                                             ZVMI_LOC_WWAN_GUARD_3};
        const uint8_t b = req.tlv(ZVMI_LOC_TLV_RECORD)->value[0];
        // A full guard is consumed by the next byte, whatever it is: 0 or 1 sets the switch, and
        // another value falls to the last branch. Each change of the switch therefore needs the
        // four guard bytes again.
        if (wwan_guard_seen_ == sizeof kGuard && b <= 1) {
            wwan_positioning_ = b;
            wwan_guard_seen_ = 0;
        } else if (wwan_guard_seen_ < sizeof kGuard && b == kGuard[wwan_guard_seen_]) {
            ++wwan_guard_seen_;
        } else {
            // A wrong byte starts the sequence over, but if it equals the first guard byte it
            // already counts as the start of a new one.
            wwan_guard_seen_ = b == kGuard[0] ? 1 : 0;
        }
        break;
    }
    case ZVMI_LOC_BEST_AVAILABLE_POS_REQ:
    case ZVMI_LOC_WWAN_FIX_REQ:
    case ZVMI_LOC_GET_BATCH_SIZE_REQ:
    case ZVMI_LOC_START_BATCHING_REQ:
    case ZVMI_LOC_READ_BATCH_REQ:
    case ZVMI_LOC_STOP_BATCHING_REQ:
    case ZVMI_LOC_RELEASE_BATCH_REQ:
    case ZVMI_LOC_INJECT_ASSIST_DATA_REQ:
    case ZVMI_LOC_START_DISTANCE_REQ:
    case ZVMI_LOC_STOP_DISTANCE_REQ:
    case ZVMI_LOC_BACKOFF_TIME_REQ:
        apply_batch_locked(id, req.client, req.tlv(ZVMI_LOC_TLV_RECORD)->value);
        break;
    case ZVMI_LOC_INJECT_ASSIST_TDATA_REQ: {
        const modem_svc::Tlv *t = req.tlv(ZVMI_LOC_TLV_RECORD);
        // Each injection replaces the validity flag, so a missing or undecodable record also
        // invalidates the result of an earlier one.
        wpn_result_valid_ = t != nullptr && decode_wpn_result(t->value.data(), t->value.size(), &wpn_result_);
        break;
    }
    default: break;
    }
}

// Sends a bare status at once, without looking at the stored answers or at a status set for the
// request. It takes no lock.
void LocService::indicate_status(const Address &client, uint16_t id, uint32_t status) {
    svc_->indicate(client, id, Tlvs().u32(ZVMI_LOC_TLV_STATUS, status));
}

// Sends the response indication of a request. An answer stored for this client and id is used once
// and removed; otherwise the answer is status 0 with the lists and the record that belong to the
// id. It takes mu_ itself, so the caller must not hold it, and releases it before sending.
void LocService::indicate_answer(const Address &client, uint16_t id) {
    Tlvs tlvs;
    {
        std::lock_guard<std::mutex> g(mu_);
        const auto forced = answer_status_.find(id);
        auto it = answers_.find({client, id});
        Tlvs answer;
        if (it != answers_.end()) {
            answer = std::move(it->second);
            answers_.erase(it);
        } else {
            answer.u32(ZVMI_LOC_TLV_STATUS, 0);
            answer.append(wpn_list_tlvs_locked(id));
            answer.append(answer_record_locked(id));
        }
        if (forced == answer_status_.end()) {
            tlvs = std::move(answer);
        } else {
            // A status set for the request replaces the one it would have.
            std::vector<modem_svc::Tlv> parts;
            // The finished answer is split into its TLVs again so that the other fields survive
            // while the status is exchanged. For an answer of status 0 and a geofence id with a
            // forced status of 5, the client gets status 5 and the same geofence id.
            modem_svc::parse(answer.bytes().data(), answer.bytes().size(), &parts);
            tlvs.u32(ZVMI_LOC_TLV_STATUS, forced->second);
            for (const modem_svc::Tlv &t : parts)
                if (t.type != ZVMI_LOC_TLV_STATUS) tlvs.add(t.type, t.value.data(), t.value.size());
        }
    }
    svc_->indicate(client, id, tlvs);
}

namespace {

// Copies the bytes because a field in a record need not be aligned. It does not check the range:
// at + 4 must lie within the record.
uint32_t le32_at(const std::vector<uint8_t> &r, size_t at) {
    uint32_t v = 0;
    memcpy(&v, r.data() + at, 4);
    return v;
}

double f64_at(const std::vector<uint8_t> &r, size_t at) {
    double v = 0;
    memcpy(&v, r.data() + at, 8);
    return v;
}

}  // namespace

// Checks and stores a geofence and leaves the answer in answers_, where indicate_answer finds it.
// The transaction number is returned on success and on failure, so the client can match the answer
// to its request.
void LocService::add_geofence_locked(const Address &client, const std::vector<uint8_t> &r) {
    Geofence f;
    f.client = client;
    f.transaction = le32_at(r, ZVMI_LOC_GEOFENCE_TXN_AT);
    f.breach_mask = le32_at(r, ZVMI_LOC_GEOFENCE_BREACH_MASK_AT);
    f.seconds = le32_at(r, ZVMI_LOC_GEOFENCE_SECONDS_AT);
    f.latitude = f64_at(r, ZVMI_LOC_GEOFENCE_LATITUDE_AT);
    f.longitude = f64_at(r, ZVMI_LOC_GEOFENCE_LONGITUDE_AT);
    f.radius = f64_at(r, ZVMI_LOC_GEOFENCE_RADIUS_AT);
    Tlvs answer;
    // Written as a negated whole so that a NaN coordinate or radius, for which each comparison is
    // false, is refused too. A refused geofence uses up no id.
    if (!(f.latitude >= -90 && f.latitude <= 90 && f.longitude >= -180 && f.longitude <= 180 && f.radius > 0)) {
        answer.u32(ZVMI_LOC_TLV_STATUS, 1).u32(ZVMI_LOC_TLV_GEOFENCE_TXN, f.transaction);
    } else {
        f.id = next_geofence_id_++;
        answer.u32(ZVMI_LOC_TLV_STATUS, 0)
            .u32(ZVMI_LOC_TLV_GEOFENCE_TXN, f.transaction)
            .u32(ZVMI_LOC_TLV_GEOFENCE_ID, f.id);
        geofences_[f.id] = f;
        start_fence_watch_locked();
    }
    answers_[{client, ZVMI_LOC_ADD_GEOFENCE_REQ}] = answer;
}

void LocService::remove_geofence_locked(const Address &client, const std::vector<uint8_t> &r) {
    auto it = geofences_.find(le32_at(r, 0));
    // A geofence of another client is treated like an unknown one: it stays, and the answer has
    // status 1.
    const bool known = it != geofences_.end() && it->second.client == client;
    if (known) geofences_.erase(it);
    answers_[{client, ZVMI_LOC_DELETE_GEOFENCE_REQ}] = Tlvs().u32(ZVMI_LOC_TLV_STATUS, known ? 0 : 1);
}

// Starts the periodic check unless one is running, it is switched off with interval 0, or there is
// nothing to watch. The caller holds mu_.
void LocService::start_fence_watch_locked() {
    if (fence_watching_ || fence_interval_ms_ == 0 || geofences_.empty()) return;
    fence_watching_ = true;
    const uint64_t generation = ++fence_generation_;
    after(fence_interval_ms_, [this, generation] { fence_tick(generation); });
}

void LocService::fence_tick(uint64_t generation) {
    Indications out;
    {
        std::lock_guard<std::mutex> g(mu_);
        // set_fence_interval has started a new watch since this job was queued, so this chain ends
        // here and leaves fence_watching_ to the new one.
        if (generation != fence_generation_) return;
        if (geofences_.empty() || fence_interval_ms_ == 0) {
            // Clearing the flag lets the next geofence that is added start the watch again.
            fence_watching_ = false;
            return;
        }
        // The watch follows the track at its own pace.
        fence_point_ = paced_point_locked(track_loaded_, fence_point_);
        out = fence_point_locked();
        after(fence_interval_ms_, [this, generation] { fence_tick(generation); });
    }
    for (const auto &[client, msg, tlvs] : out) svc_->indicate(client, msg, tlvs);
}

// Checks the next track point by hand, one point per call, without regard to the times in the
// track. It returns false when there is no geofence or no track.
bool LocService::fence_step() {
    Indications out;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (geofences_.empty() || track_.empty()) return false;
        out = fence_point_locked();
    }
    for (const auto &[client, msg, tlvs] : out) svc_->indicate(client, msg, tlvs);
    return true;
}

// Compares one track point with each geofence and returns a breach for those whose side has
// changed, then moves on by one point and stays at the last. The caller sends the result after
// releasing mu_.
LocService::Indications LocService::fence_point_locked() {
    Indications out;
    if (track_.empty()) return out;
    const gpx_track::Point &p = track_[std::min(fence_point_, track_.size() - 1)];
    if (fence_point_ + 1 < track_.size()) ++fence_point_;
    const uint64_t now = now_unix_ms();
    for (auto &[id, f] : geofences_) {
        const bool inside = distance_m(p.lat, p.lon, f.latitude, f.longitude) <= f.radius;
        // Only a crossing counts. Staying on the same side over many points gives no further
        // indication.
        if (inside == f.inside) continue;
        // The side is remembered even if the client is not told, so a client that registers later
        // hears of the next crossing, not of past ones.
        f.inside = inside;
        const uint32_t type = inside ? 1 : 2;   // enter, exit
        auto m = masks_.find(f.client);
        const bool wanted = m != masks_.end() && (m->second & ZVMI_LOC_MASK_GEOFENCE_BREACH) != 0;
        // Two filters apply: the client's event mask must include breaches, and the geofence's own
        // mask must include this direction. A breach mask of 1 reports entering, 2 leaving and 3
        // both.
        if (wanted && (f.breach_mask & type) != 0)
            out.emplace_back(f.client, ZVMI_LOC_GEOFENCE_BREACH_IND, breach_tlvs(id, type, p, now));
    }
    return out;
}

void LocService::set_fence_interval(uint32_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    fence_interval_ms_ = ms;
    // Makes the tick queued with the old interval stale. The flag is then cleared so that a new
    // watch can start at once with the new interval; with 0 none starts.
    ++fence_generation_;
    fence_watching_ = false;
    start_fence_watch_locked();
}

std::vector<Geofence> LocService::geofences() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Geofence> out;
    for (const auto &[id, f] : geofences_) out.push_back(f);
    return out;
}

std::string LocService::describe_geofences_locked() {
    std::string out;
    char line[200];
    for (const auto &[id, f] : geofences_) {
        snprintf(line, sizeof line, "geofence %u: %.6f %.6f radius %.0f m, client %u:%u, %s\n", unsigned(id),
                 f.latitude, f.longitude, f.radius, unsigned(f.client.node), unsigned(f.client.port),
                 f.inside ? "inside" : "outside");
        out += line;
    }
    return out;
}

// Queues a job for the worker. The caller holds mu_, and the notification wakes the worker in case
// the new job is due before the one it waits for.
void LocService::after(uint32_t ms, std::function<void()> job) {
    jobs_.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(job));
    jobs_cv_.notify_all();
}

// The worker's loop. The queue is ordered by due time, so only its first entry needs a look. After
// each wait the loop starts again from the top, because a wake-up may mean closing, an earlier job
// or nothing at all.
void LocService::run_jobs() {
    std::unique_lock<std::mutex> g(mu_);
    while (!closing_) {
        if (jobs_.empty()) {
            jobs_cv_.wait(g);
            continue;
        }
        const auto due = jobs_.begin()->first;
        if (Clock::now() < due) {
            jobs_cv_.wait_until(g, due);
            continue;
        }
        std::function<void()> job = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        // Jobs take mu_ themselves and may send to clients, so they run without the lock. The job
        // was moved out and erased before, as the queue may change meanwhile.
        g.unlock();
        job();
        g.lock();
    }
}

// One timed report of the session, which queues the next one. The chain ends when the session is
// stopped or replaced, or when a single shot has its fix or its time-out.
void LocService::tick(uint64_t generation) {
    Reports out;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (generation != generation_ || !session_.running) return;
        out = report_locked(true);
        // With neither a fix nor a time-out, as with an empty track, a single shot keeps ticking
        // and can still get its fix from a track loaded later.
        if (session_.single && (out.fixed || out.ended)) stop_session_locked();
        else after(session_.interval_ms, [this, generation] { tick(generation); });
    }
    send(out);
}

// Sends the next report at once, in addition to the timed ones. The point is the next in order,
// whatever its time, and a single-shot session is not ended by it.
bool LocService::step() {
    Reports out;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!session_.running) return false;
        out = report_locked(false);
    }
    send(out);
    return true;
}

// Called without mu_, since a client in this process may send a request from inside an indication
// and handle would take the lock again.
void LocService::send(const Reports &reports) {
    for (const auto &[msg, tlvs] : reports.messages) svc_->indicate(reports.client, msg, tlvs);
}

// Finds the track point reached by now when the track plays at its recorded pace. With points at
// 0, 1000 and 2000 ms and 1500 ms elapsed, the first later point is index 2, so index 1 is
// returned. Past the end it stays at the last point. A track without times at both ends uses the
// fallback, the caller's next point in order.
size_t LocService::paced_point_locked(Clock::time_point start, size_t fallback) const {
    if (track_.empty() || !track_.front().has_time || !track_.back().has_time) return fallback;
    // A track loaded after the session began counts from its loading, so the new track is not
    // entered in the middle.
    const Clock::time_point from = std::max(start, track_loaded_);
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
    const int64_t until = track_.front().unix_ms + std::max<int64_t>(elapsed, 0);
    // Times out of order (a track edited by hand) give some point, never
    // one outside the track.
    const auto after_it = std::upper_bound(track_.begin(), track_.end(), until,
                                           [](int64_t t, const gpx_track::Point &p) { return t < p.unix_ms; });
    const size_t k = size_t(after_it - track_.begin());
    return k == 0 ? 0 : k - 1;
}

// Builds the messages of one report, filtered by the mask of the session's client, and advances
// the session. fixed means a point was played, even if the mask let no message through; ended
// means a single shot ran out of time. The caller holds mu_ and sends afterwards.
LocService::Reports LocService::report_locked(bool paced) {
    Reports out;
    out.client = session_.client;
    const uint64_t mask = masks_.count(session_.client) ? masks_[session_.client] : 0;
    if (no_fix_) {
        // A time-out of 0 means no limit, and a periodic session has none.
        const bool timed_out = session_.single && session_.timeout_ms != 0 &&
                               Clock::now() - session_.started >= std::chrono::milliseconds(session_.timeout_ms);
        // A tracking session goes on searching (in progress, 1); a single
        // shot reports no fix (2) until its time-out (8).
        const uint32_t status = timed_out ? 8 : session_.single ? 2 : 1;
        if (mask & ZVMI_LOC_MASK_POSITION_REPORT)
            out.messages.emplace_back(ZVMI_LOC_POSITION_REPORT_IND, no_fix_tlvs(session_.id, status));
        if (mask & ZVMI_LOC_MASK_SV_INFO)
            out.messages.emplace_back(ZVMI_LOC_SV_INFO_IND, sv_list_tlvs(session_.next_point, sky_));
        // The engine goes on sending its sentences, without a position.
        if (mask & ZVMI_LOC_MASK_NMEA)
            for (const std::string &s : nmea_no_fix_sentences(now_unix_ms()))
                out.messages.emplace_back(ZVMI_LOC_NMEA_IND, Tlvs().str(ZVMI_LOC_TLV_NMEA, s));
        out.ended = timed_out;
        return out;
    }
    if (track_.empty()) return out;
    if (paced) {
        // The track's clock starts with the first timed report that has a point, not with the
        // start request, so the time to first fix does not skip the beginning of the track.
        if (!session_.track_zero_set) {
            session_.track_zero = Clock::now();
            session_.track_zero_set = true;
        }
        session_.next_point = paced_point_locked(session_.track_zero, session_.next_point);
    }
    const size_t index = std::min(session_.next_point, track_.size() - 1);
    const gpx_track::Point &p = track_[index];
    const uint64_t now = now_unix_ms();
    if (mask & ZVMI_LOC_MASK_POSITION_REPORT) {
        // The intermediate report shows the same point with status 1 and comes before the final
        // one with status 0.
        if (intermediate_)
            out.messages.emplace_back(ZVMI_LOC_POSITION_REPORT_IND, position_tlvs(p, session_.id, now, sky_, 1));
        out.messages.emplace_back(ZVMI_LOC_POSITION_REPORT_IND, position_tlvs(p, session_.id, now, sky_, 0));
    }
    out.fixed = true;
    if (mask & ZVMI_LOC_MASK_SV_INFO) out.messages.emplace_back(ZVMI_LOC_SV_INFO_IND, sv_list_tlvs(index, sky_));
    if (mask & ZVMI_LOC_MASK_NMEA) {
        for (const std::string &s : nmea_sentences(p, now, sky_)) {
            Tlvs t;
            if (s.size() <= ZVMI_LOC_NMEA_MAX) {
                t.str(ZVMI_LOC_TLV_NMEA, s);
            } else {
                // Too long for the sentence field: the expanded one carries it.
                t.str(ZVMI_LOC_TLV_NMEA, "").str(ZVMI_LOC_TLV_NMEA_EXPANDED, s);
            }
            out.messages.emplace_back(ZVMI_LOC_NMEA_IND, t);
        }
    }
    ++session_.reports;
    // Stops at the last point, which is then repeated. For a track with times, the next timed
    // report works the index out again.
    if (session_.next_point + 1 < track_.size()) ++session_.next_point;
    return out;
}

void LocService::set_no_fix(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    no_fix_ = on;
}

void LocService::set_intermediate(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    intermediate_ = on;
}

void LocService::set_sky(std::vector<SkySatellite> sky) {
    std::lock_guard<std::mutex> g(mu_);
    sky_ = std::move(sky);
}

// Sends a position report without a position to the session's client, whatever its mask. The
// session itself, its point and its report count stay as they are.
bool LocService::report_status(uint32_t status) {
    Reports out;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!session_.running) return false;
        out.client = session_.client;
        out.messages.emplace_back(ZVMI_LOC_POSITION_REPORT_IND, no_fix_tlvs(session_.id, status));
    }
    send(out);
    return true;
}

// Raising generation_ is what ends the chain of ticks, since a queued job cannot be taken back.
// The caller holds mu_.
void LocService::stop_session_locked() {
    session_.running = false;
    ++generation_;
}

bool LocService::load_track(const std::string &path, std::string *why) {
    std::vector<gpx_track::Point> points;
    // The file is read without the lock, and on failure the current track stays in use.
    if (!gpx_track::load(path, &points, why)) return false;
    set_track(std::move(points));
    return true;
}

void LocService::set_track(std::vector<gpx_track::Point> points) {
    std::lock_guard<std::mutex> g(mu_);
    track_ = std::move(points);
    // Both the session and the geofence watch start the new track from its
    // first point, now.
    session_.next_point = 0;
    session_.track_zero_set = false;
    fence_point_ = 0;
    track_loaded_ = Clock::now();
}

size_t LocService::track_points() {
    std::lock_guard<std::mutex> g(mu_);
    return track_.size();
}

void LocService::set_ttff(uint32_t seconds) {
    std::lock_guard<std::mutex> g(mu_);
    // Read when a session starts, so a session already running keeps its first report time.
    ttff_s_ = seconds;
}

void LocService::set_error(uint16_t reqId, uint16_t error) {
    std::lock_guard<std::mutex> g(mu_);
    // Error 0 removes the entry, after which the request is handled normally again.
    if (error == 0) errors_.erase(reqId);
    else errors_[reqId] = error;
}

void LocService::set_ind_delay(uint32_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    // Applies to requests handled from now on; an indication already queued keeps its time.
    ind_delay_ms_ = ms;
}

void LocService::set_ind_drop(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    ind_drop_ = on;
}

// Takes the service away and forgets what clients had set up: masks, session, geofences and stored
// answers. The settings made from the control side, such as errors, delay and track, survive for
// the next publish.
void LocService::withdraw() {
    svc_->withdraw();
    std::lock_guard<std::mutex> g(mu_);
    masks_.clear();
    stop_session_locked();
    geofences_.clear();
    answers_.clear();
}

void LocService::publish() { svc_->publish(); }

uint64_t LocService::mask(const Address &client) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = masks_.find(client);
    // 0 stands for a client that has not registered, as well as for one registered with an empty
    // mask.
    return it == masks_.end() ? 0 : it->second;
}

uint32_t LocService::requests(uint16_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = counts_.find(id);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<uint8_t> LocService::last_record(uint16_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(id);
    return it == records_.end() ? std::vector<uint8_t>() : it->second;
}

int LocService::wwan_positioning() {
    std::lock_guard<std::mutex> g(mu_);
    return wwan_positioning_;
}

std::string LocService::aiding_deleted() {
    std::lock_guard<std::mutex> g(mu_);
    return aiding_deleted_locked();
}

// Summarises the last delete-aiding request as text, empty if there was none. The offsets are not
// checked here; they rely on the record size that was checked when the request came in. The caller
// holds mu_.
std::string LocService::aiding_deleted_locked() {
    auto it = records_.find(ZVMI_LOC_DELETE_AIDING_REQ);
    if (it == records_.end()) return "";
    const std::vector<uint8_t> &r = it->second;
    const auto u32 = [&r](size_t at) {
        return uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 | uint32_t(r[at + 3]) << 24;
    };
    if (r[ZVMI_LOC_AIDING_ALL_AT] != 0) return "all";
    // Each mask with its valid flag (the bytes after the delete-all flag).
    char text[128];
    snprintf(text, sizeof text, "gnss 0x%X common 0x%X constellations 0x%X satellites 0x%X",
             r[1] ? unsigned(u32(ZVMI_LOC_AIDING_GNSS_AT)) : 0u, r[2] ? unsigned(u32(ZVMI_LOC_AIDING_COMMON_AT)) : 0u,
             r[3] ? unsigned(u32(ZVMI_LOC_AIDING_CONSTELLATION_AT)) : 0u,
             r[ZVMI_LOC_AIDING_SV_VALID_AT] ? unsigned(u32(ZVMI_LOC_AIDING_SV_AT)) : 0u);
    return text;
}

Session LocService::session() {
    std::lock_guard<std::mutex> g(mu_);
    return session_;
}

// Gives the state as text for the control command, one line per fact. Lines are built in a fixed
// buffer with snprintf, which cuts off a line that is too long instead of overrunning it.
std::string LocService::describe() {
    // The service is asked before mu_ is taken, so the lock is not held across calls into it.
    const bool published = svc_->published();
    const std::vector<Address> clients = svc_->clients();
    std::lock_guard<std::mutex> g(mu_);
    std::string out = std::string("service ") + (published ? "published" : "withdrawn") + "\n";
    char line[160];
    snprintf(line, sizeof line, "clients %zu\n", clients.size());
    out += line;
    for (const auto &[addr, mask] : masks_) {
        snprintf(line, sizeof line, "client %u:%u mask 0x%llX\n", unsigned(addr.node), unsigned(addr.port),
                 (unsigned long long)mask);
        out += line;
    }
    if (session_.running)
        snprintf(line, sizeof line, "session %u %s every %u ms, point %zu, reports %u\n", unsigned(session_.id),
                 session_.single ? "single" : "periodic", session_.interval_ms, session_.next_point,
                 session_.reports);
    else
        snprintf(line, sizeof line, "session none\n");
    out += line;
    if (last_start_.running) {
        snprintf(line, sizeof line, "last start %s, accuracy %u, intervals %u/%u ms, time-out %u ms\n",
                 last_start_.single ? "single" : "periodic", unsigned(last_start_.accuracy),
                 unsigned(last_start_.min_interval_ms), unsigned(last_start_.report_interval_ms),
                 unsigned(last_start_.timeout_ms));
        out += line;
    }
    const auto asked = [this](uint16_t id) {
        const auto it = counts_.find(id);
        return it != counts_.end() ? unsigned(it->second) : 0u;
    };
    snprintf(line, sizeof line, "asked features %u, assistance status %u, energy %u\n",
             asked(ZVMI_LOC_SUPPORTED_FEATURES_REQ), asked(ZVMI_LOC_QUERY_ASSIST_INFO_REQ),
             asked(ZVMI_LOC_ENERGY_CONSUMED_REQ));
    out += line;
    for (const auto &[id, status] : answer_status_) {
        snprintf(line, sizeof line, "answer %u status %u\n", unsigned(id), unsigned(status));
        out += line;
    }
    snprintf(line, sizeof line, "track %zu points\n", track_.size());
    out += line;
    snprintf(line, sizeof line, "ttff %u s, ind-delay %u ms, ind-drop %s\n", ttff_s_, ind_delay_ms_,
             ind_drop_ ? "on" : "off");
    out += line;
    for (const auto &[id, error] : errors_) {
        snprintf(line, sizeof line, "error %u %u\n", unsigned(id), unsigned(error));
        out += line;
    }
    size_t used = 0;
    for (const SkySatellite &s : sky_) used += s.used;
    snprintf(line, sizeof line, "nofix %s, intermediate %s, sats %zu (%zu used)\n", no_fix_ ? "on" : "off",
             intermediate_ ? "on" : "off", sky_.size(), used);
    out += line;
    snprintf(line, sizeof line, "wwan positioning %s\n",
             wwan_positioning_ < 0 ? "unset" : wwan_positioning_ ? "on" : "off");
    out += line;
    out += describe_geofences_locked();
    const std::string aiding = aiding_deleted_locked();
    if (!aiding.empty()) out += "aiding deleted " + aiding + "\n";
    out += describe_wpn_locked();
    out += describe_batch_locked();
    out += describe_assist_locked();
    return out;
}

}  // namespace modem_loc
