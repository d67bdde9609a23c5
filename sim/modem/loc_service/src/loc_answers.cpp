// The location service's batch buffer, its position answers (best
// available position, the network's fix), assistance data taken in parts,
// and the events that ask for the network time and for assistance servers.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "modem_loc.h"
#include "zvmi_service_ids.h"

namespace modem_loc {

using modem_svc::Tlvs;

namespace {

// Copies v in host byte order with no bounds check, so the caller must size r to at least at +
// sizeof v first. The number of bytes written is that of T, which is why callers cast values to
// uint32_t, uint64_t or float before passing them.
template <typename T>
void put_at(std::vector<uint8_t> &r, size_t at, T v) {
    memcpy(r.data() + at, &v, sizeof v);
}

// A field that does not fit in the record reads as zero instead of past its end: a uint32_t at 4
// needs at least 8 bytes. Short requests therefore act like requests with zero fields.
template <typename T>
T get_at(const std::vector<uint8_t> &r, size_t at) {
    T v{};
    if (at + sizeof v <= r.size()) memcpy(&v, r.data() + at, sizeof v);
    return v;
}

// The status, then the rest of the answer's record from its byte 4.
Tlvs answer_tlvs(const std::vector<uint8_t> &record) {
    // The record must hold at least its 4 status bytes, because size() - 4 is unsigned and would
    // wrap. Offsets used while building a record count the status, so a field at 8 ends up at 4 in
    // the answer TLV.
    return Tlvs()
        .u32(ZVMI_LOC_TLV_STATUS, get_at<uint32_t>(record, 0))
        .add(ZVMI_LOC_TLV_ANSWER, record.data() + 4, record.size() - 4);
}

// Wall-clock time since the epoch, used as a timestamp in records; it can jump when the system
// clock is set.
uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// Answers that carry a record, and its size.
size_t answer_len(uint16_t id) {
    // Lengths include the 4 status bytes that are cut off before sending, so 12 means 8 bytes of
    // answer. Zero marks a request without a record.
    switch (id) {
    case ZVMI_LOC_BEST_AVAILABLE_POS_REQ: return ZVMI_LOC_BEST_POSITION_IND_LEN;
    case ZVMI_LOC_WWAN_FIX_REQ: return ZVMI_LOC_WWAN_FIX_IND_LEN;
    case ZVMI_LOC_GET_BATCH_SIZE_REQ: return 12;
    case ZVMI_LOC_READ_BATCH_REQ: return ZVMI_LOC_BATCH_READ_IND_LEN;
    case ZVMI_LOC_INJECT_ASSIST_DATA_REQ: return 24;
    case ZVMI_LOC_START_DISTANCE_REQ:
    case ZVMI_LOC_STOP_DISTANCE_REQ: return 8;
    case ZVMI_LOC_BACKOFF_TIME_REQ: return ZVMI_LOC_BACKOFF_IND_LEN;
    case ZVMI_LOC_QUERY_SERVERS_REQ: return ZVMI_LOC_SERVER_QUERY_IND_LEN;
    case ZVMI_LOC_SUPPORTED_FEATURES_REQ: return ZVMI_LOC_FEATURES_IND_LEN;
    case ZVMI_LOC_QUERY_ASSIST_INFO_REQ: return ZVMI_LOC_VORN_INFO_IND_LEN;
    case ZVMI_LOC_ENERGY_CONSUMED_REQ: return ZVMI_LOC_ENERGY_IND_LEN;
    default: return 0;
    }
}

}  // namespace

// The record is never shorter than ZVMI_LOC_FIX_LEN, so the offsets below fit even for a small n;
// a larger n leaves zeros at the tail. A field that is absent keeps both its flag and its value at
// zero.
std::vector<uint8_t> fix_answer_record(const FixAnswer &f, size_t n) {
    std::vector<uint8_t> r(std::max<size_t>(n, ZVMI_LOC_FIX_LEN), 0);
    put_at(r, 0, f.status);
    if (f.has_latitude) {
        // The flag sits ahead of its value, at a distance that differs by field: 8 bytes for
        // latitude and longitude, 4 for accuracy, 6 for time.
        r[ZVMI_LOC_FIX_LAT_AT - 8] = 1;
        put_at(r, ZVMI_LOC_FIX_LAT_AT, f.latitude);
    }
    if (f.has_longitude) {
        r[ZVMI_LOC_FIX_LON_AT - 8] = 1;
        put_at(r, ZVMI_LOC_FIX_LON_AT, f.longitude);
    }
    if (f.has_accuracy) {
        r[ZVMI_LOC_FIX_UNC_AT - 4] = 1;
        put_at(r, ZVMI_LOC_FIX_UNC_AT, f.accuracy);
    }
    if (f.has_time) {
        r[ZVMI_LOC_FIX_TIME_AT - 6] = 1;
        put_at(r, ZVMI_LOC_FIX_TIME_AT, f.time_ms);
    }
    return r;
}

// An all-zero answer with no status TLV, unlike answer_tlvs. The temporary vector lives until the
// return expression ends, so its pointer is still valid while add runs.
Tlvs default_answer_tlvs(uint16_t id) {
    const size_t n = answer_len(id);
    if (n == 0) return Tlvs();
    return Tlvs().add(ZVMI_LOC_TLV_ANSWER, std::vector<uint8_t>(n - 4, 0).data(), n - 4);
}

// Builds the answers that come straight from stored state, and falls back to the zero record for
// other ids. It reads guarded members without locking, so the caller must hold mu_.
Tlvs LocService::answer_record_locked(uint16_t id) {
    std::vector<uint8_t> r(answer_len(id), 0);
    switch (id) {
    case ZVMI_LOC_QUERY_SERVERS_REQ:
        put_at(r, ZVMI_LOC_SERVER_QUERY_COUNT_AT, uint32_t(vorn_servers_.size()));
        // Each name goes into a fixed-width slot and is cut one byte short of it, so the
        // zero-filled record always leaves a terminator.
        for (size_t i = 0; i < vorn_servers_.size() && i < ZVMI_LOC_SERVERS_MAX; i++)
            memcpy(r.data() + ZVMI_LOC_SERVER_QUERY_COUNT_AT + 4 + i * ZVMI_LOC_SERVER_NAME_LEN,
                   vorn_servers_[i].data(), std::min<size_t>(vorn_servers_[i].size(), ZVMI_LOC_SERVER_NAME_LEN - 1));
        break;
    case ZVMI_LOC_SUPPORTED_FEATURES_REQ:
        r[4] = 1;
        memcpy(r.data() + ZVMI_LOC_FEATURES_AT, features_.data(), ZVMI_LOC_FEATURES_LEN);
        break;
    case ZVMI_LOC_QUERY_ASSIST_INFO_REQ: {
        const VornInfo &v = vorn_info_;
        // The valid word goes out exactly as it was set; nothing here derives it from the fields
        // that follow.
        put_at(r, ZVMI_LOC_VORN_INFO_VALID_AT, v.valid);
        put_at(r, ZVMI_LOC_VORN_INFO_RELATIVE_AT, v.relative_s);
        put_at(r, ZVMI_LOC_VORN_INFO_ABSOLUTE_AT, v.absolute_h);
        r[ZVMI_LOC_VORN_INFO_INDICATOR_AT] = v.indicator;
        put_at(r, ZVMI_LOC_VORN_INFO_PREFERRED_AT, v.preferred_h);
        // Both lists have the same slot layout, so one loop fills them at their two offsets.
        const std::pair<const std::vector<std::string> *, size_t> lists[] = {
            {&v.servers, ZVMI_LOC_VORN_INFO_SERVERS_AT}, {&v.time_servers, ZVMI_LOC_VORN_INFO_TIME_SERVERS_AT}};
        for (const auto &[names, at] : lists)
            for (size_t i = 0; i < names->size() && i < ZVMI_LOC_SERVERS_MAX; i++)
                memcpy(r.data() + at + i * ZVMI_LOC_SERVER_NAME_LEN, (*names)[i].data(),
                       std::min<size_t>((*names)[i].size(), ZVMI_LOC_SERVER_NAME_LEN - 1));
        break;
    }
    case ZVMI_LOC_ENERGY_CONSUMED_REQ:
        // A negative energy means there is no value, and flag and value stay zero. An energy of 0
        // is sent as a real value.
        if (energy_ >= 0) {
            r[4] = 1;
            put_at(r, ZVMI_LOC_ENERGY_AT, uint64_t(energy_));
        }
        break;
    default: return default_answer_tlvs(id);
    }
    return Tlvs().add(ZVMI_LOC_TLV_ANSWER, r.data() + 4, r.size() - 4);
}

void LocService::set_features(const std::vector<uint32_t> &features) {
    std::lock_guard<std::mutex> g(mu_);
    // The new list replaces the old one instead of adding to it. Feature n is bit n % 8 of byte n
    // / 8, so 10 sets 0x04 in byte 1; numbers beyond the table are dropped.
    std::fill(features_.begin(), features_.end(), 0);
    for (uint32_t n : features)
        if (n < ZVMI_LOC_FEATURES_LEN * 8) features_[n / 8] |= uint8_t(1u << (n % 8));
}

void LocService::set_vorn_info(const VornInfo &info) {
    std::lock_guard<std::mutex> g(mu_);
    vorn_info_ = info;
}

void LocService::set_energy(int64_t energy) {
    std::lock_guard<std::mutex> g(mu_);
    energy_ = energy;
}

// Status 0 removes the entry, so the map holds nothing but the requests that have a nonzero status
// set.
void LocService::set_answer_status(uint16_t id, uint32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    if (status == 0) answer_status_.erase(id);
    else answer_status_[id] = status;
}

// Carries out a request with mu_ held by the caller and leaves the indication in answers_ under
// the client and id. Cases that break share the store at the end; cases that return have stored
// their own answer, scheduled it, or have none.
void LocService::apply_batch_locked(uint16_t id, const Address &client, const std::vector<uint8_t> &req) {
    std::vector<uint8_t> r(answer_len(id), 0);
    switch (id) {
    case ZVMI_LOC_BEST_AVAILABLE_POS_REQ:
        r = fix_answer_record(best_position_, r.size());
        break;
    case ZVMI_LOC_WWAN_FIX_REQ:
        // Answered later, and only when the network has an answer: with no
        // delay right after the response, else from the job thread.
        if (wwan_set_) {
            // The answer is built now and copied into the job, so a later set_wwan_fix or
            // clear_wwan_fix does not change one that is already waiting.
            const Tlvs answer = answer_tlvs(fix_answer_record(wwan_fix_, ZVMI_LOC_WWAN_FIX_IND_LEN));
            if (wwan_delay_ms_ == 0) answers_[{client, id}] = answer;   // right after the response
            else after(wwan_delay_ms_, [this, client, id, answer] { svc_->indicate(client, id, answer); });
        }
        return;
    case ZVMI_LOC_GET_BATCH_SIZE_REQ: {
        // A request too short to hold the size reads as 0 and grants nothing, which in turn keeps
        // batching from starting.
        batch_granted_ = std::min(get_at<uint32_t>(req, 4), kBatchCapacity);
        r[4] = 1;
        put_at(r, ZVMI_LOC_BATCH_SIZE_AT, batch_granted_);
        break;
    }
    case ZVMI_LOC_START_BATCHING_REQ: {
        // Batching needs a granted size first; without one the start is answered with status 1 and
        // no tick is scheduled.
        batching_ = batch_granted_ != 0;
        // Byte 0 tells whether an interval was given at byte 4. A missing or zero interval becomes
        // 1000 ms, so ticks never run with no delay between them.
        const uint32_t interval = req[0] ? get_at<uint32_t>(req, 4) : 0;
        batch_interval_ms_ = interval != 0 ? interval : 1000;
        // Each start takes a new number and its ticks carry it. Without this, a stop and a quick
        // restart would leave the old tick alive beside the new one, and points would be added
        // twice as often.
        const uint64_t generation = ++batch_generation_;
        if (batching_) after(batch_interval_ms_, [this, generation] { batch_tick(generation); });
        answers_[{client, id}] = Tlvs().u32(ZVMI_LOC_TLV_STATUS, batching_ ? 0 : 1);
        return;
    }
    case ZVMI_LOC_STOP_BATCHING_REQ:
        // Stopping keeps the buffered points and the granted size, so they can still be read and
        // batching can start again.
        batching_ = false;
        ++batch_generation_;
        return;
    case ZVMI_LOC_RELEASE_BATCH_REQ:
        batching_ = false;
        ++batch_generation_;
        // Release also gives up the granted size, so a client must ask for a size again before it
        // can start.
        batch_.clear();
        batch_granted_ = 0;
        batch_full_sent_ = false;
        return;
    case ZVMI_LOC_READ_BATCH_REQ: {
        // Logged before the cap below, so batch_reads shows what clients asked for and not what
        // they got.
        batch_reads_.push_back(get_at<uint32_t>(req, 0));
        // Asking for more than is buffered is no error: a request for 10 with 3 points held
        // returns at most 3, and an empty buffer returns a count of 0.
        const size_t n = std::min<size_t>({get_at<uint32_t>(req, 0), ZVMI_LOC_BATCH_READ_MAX, batch_.size()});
        r[4] = 1;
        put_at(r, ZVMI_LOC_BATCH_COUNT_AT, uint32_t(n));
        for (size_t i = 0; i < n; i++) {
            const BatchEntry &e = batch_[i];
            const size_t at = ZVMI_LOC_BATCH_ENTRIES_AT + i * ZVMI_LOC_BATCH_ENTRY_LEN;
            uint32_t valid = ZVMI_LOC_BATCH_HAS_LATITUDE | ZVMI_LOC_BATCH_HAS_LONGITUDE | ZVMI_LOC_BATCH_HAS_HOR_UNC |
                             ZVMI_LOC_BATCH_HAS_SPEED | ZVMI_LOC_BATCH_HAS_HEADING | ZVMI_LOC_BATCH_HAS_TIME;
            // The altitude value is written below in either case, so only this bit tells a reader
            // whether it means anything.
            if (e.point.has_ele) valid |= ZVMI_LOC_BATCH_HAS_ALTITUDE;
            put_at(r, at, valid);
            put_at(r, at + 8, e.point.lat);
            put_at(r, at + 16, e.point.lon);
            // A fixed uncertainty, equal to kHorUnc in the position reports.
            put_at(r, at + 24, 5.0f);
            put_at(r, at + 28, float(e.point.speed));
            put_at(r, at + 32, float(e.point.ele));
            put_at(r, at + 36, float(e.point.bearing));
            put_at(r, at + 40, e.time_ms);
        }
        // The oldest entries leave from the front, so the next read carries on where this one
        // ended.
        batch_.erase(batch_.begin(), batch_.begin() + long(n));
        // Room in the buffer arms the full event again; a read that takes nothing from a full
        // buffer does not.
        if (batch_.size() < batch_granted_) batch_full_sent_ = false;
        break;
    }
    case ZVMI_LOC_INJECT_ASSIST_DATA_REQ: {
        // Held as 16 bits because put_at writes the width of its argument, and the part number in
        // the answer takes 2 bytes.
        const uint16_t part = uint16_t(get_at<uint32_t>(req, 8));
        const uint32_t len = std::min<uint32_t>(get_at<uint32_t>(req, 12), ZVMI_LOC_ASSIST_PART_MAX);
        // Part 1 starts the collected bytes afresh, but assist_parts_ is not cleared and goes on
        // listing the parts of earlier transfers.
        if (part == 1) assist_bytes_.clear();
        assist_parts_.push_back(part);
        assist_total_ = get_at<uint32_t>(req, 0);
        assist_bytes_.insert(assist_bytes_.end(), req.begin() + ZVMI_LOC_ASSIST_DATA_AT,
                             req.begin() + ZVMI_LOC_ASSIST_DATA_AT + len);
        // The part chosen with set_assist_no_echo is still stored; its answer just goes out with
        // the flag and part number left at zero.
        if (part != assist_no_echo_) {
            r[4] = 1;
            put_at(r, ZVMI_LOC_ASSIST_PART_ANSWER_AT, part);
        }
        break;
    }
    case ZVMI_LOC_START_DISTANCE_REQ:
        put_at(r, ZVMI_LOC_DISTANCE_ID_ANSWER_AT, get_at<uint32_t>(req, 0));
        break;
    case ZVMI_LOC_STOP_DISTANCE_REQ:
        // A stop carries the id in a single byte, where a start is read as a whole word. An empty
        // request answers with id 0.
        put_at(r, ZVMI_LOC_DISTANCE_ID_ANSWER_AT, uint32_t(req.empty() ? 0 : req[0]));
        break;
    case ZVMI_LOC_BACKOFF_TIME_REQ:
        // Negative values mean "not known" and leave the flag, 4 bytes ahead of the value, at
        // zero. A value of 0 is reported as real.
        if (backoff_s_ >= 0) {
            r[ZVMI_LOC_BACKOFF_AT - 4] = 1;
            put_at(r, ZVMI_LOC_BACKOFF_AT, uint32_t(backoff_s_));
        }
        if (nearest_m_ >= 0) {
            r[ZVMI_LOC_NEAREST_GEOFENCE_AT - 4] = 1;
            put_at(r, ZVMI_LOC_NEAREST_GEOFENCE_AT, uint32_t(nearest_m_));
        }
        break;
    default: return;
    }
    // Only ids with a length in answer_len may get here, since answer_tlvs takes 4 off the
    // record's size.
    answers_[{client, id}] = answer_tlvs(r);
}

// Adds up to the given number of track points and returns how many went in, which is fewer once
// the granted size is reached, and none with an empty track. The caller holds mu_ and must send
// what is put in out after releasing it.
size_t LocService::fill_batch_locked(size_t points, Indications *out) {
    size_t n = 0;
    while (n < points && batch_.size() < batch_granted_ && !track_.empty()) {
        // The index is clamped in case the track is now shorter, and it stops at the last point: a
        // track of 3 gives points 0, 1, 2, 2, 2.
        batch_.push_back({track_[std::min(batch_point_, track_.size() - 1)], now_ms()});
        if (batch_point_ + 1 < track_.size()) ++batch_point_;
        ++n;
    }
    // The full event goes out once per filling. The flag holds it back on later calls until a read
    // makes room or the batch is released.
    if (batch_granted_ != 0 && batch_.size() >= batch_granted_ && !batch_full_sent_) {
        batch_full_sent_ = true;
        const Tlvs full = Tlvs().u32(ZVMI_LOC_TLV_EVENT_WORD, uint32_t(batch_.size()));
        for (const auto &[client, mask] : masks_)
            if (mask & ZVMI_LOC_MASK_BATCH_FULL) out->emplace_back(client, ZVMI_LOC_BATCH_FULL_IND, full);
    }
    return n;
}

// Does not look at batching_, so points can be added while batching is stopped, as long as a size
// is granted.
size_t LocService::fill_batch(size_t points) {
    Indications out;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        n = fill_batch_locked(points, &out);
    }
    for (const auto &[client, msg, tlvs] : out) svc_->indicate(client, msg, tlvs);
    return n;
}

// One link in a chain of timed jobs: it adds one point and schedules the next tick with the same
// generation.
void LocService::batch_tick(uint64_t generation) {
    Indications out;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A stop, release or new start has happened since this tick was scheduled, so the chain
        // ends here.
        if (generation != batch_generation_ || !batching_) return;
        fill_batch_locked(1, &out);
        // Scheduled even when the batch is full, so that filling resumes by itself after a read.
        after(batch_interval_ms_, [this, generation] { batch_tick(generation); });
    }
    for (const auto &[client, msg, tlvs] : out) svc_->indicate(client, msg, tlvs);
}

size_t LocService::batch_buffered() {
    std::lock_guard<std::mutex> g(mu_);
    return batch_.size();
}

uint32_t LocService::batch_size_granted() {
    std::lock_guard<std::mutex> g(mu_);
    return batch_granted_;
}

std::vector<uint32_t> LocService::batch_reads() {
    std::lock_guard<std::mutex> g(mu_);
    return batch_reads_;
}

bool LocService::batching() {
    std::lock_guard<std::mutex> g(mu_);
    return batching_;
}

void LocService::set_best_position(const FixAnswer &fix) {
    std::lock_guard<std::mutex> g(mu_);
    best_position_ = fix;
}

void LocService::set_wwan_fix(const FixAnswer &fix, uint32_t delay_ms) {
    std::lock_guard<std::mutex> g(mu_);
    wwan_set_ = true;
    wwan_fix_ = fix;
    wwan_delay_ms_ = delay_ms;
}

// Clears only the flag. An answer already scheduled holds its own copy and does not look at it.
void LocService::clear_wwan_fix() {
    std::lock_guard<std::mutex> g(mu_);
    wwan_set_ = false;
}

std::vector<uint16_t> LocService::assist_parts() {
    std::lock_guard<std::mutex> g(mu_);
    return assist_parts_;
}

// Holds the bytes since the last part 1, while assist_parts lists every part received.
std::vector<uint8_t> LocService::assist_bytes() {
    std::lock_guard<std::mutex> g(mu_);
    return assist_bytes_;
}

uint32_t LocService::assist_total() {
    std::lock_guard<std::mutex> g(mu_);
    return assist_total_;
}

void LocService::set_backoff(int64_t seconds, int64_t nearest_m) {
    std::lock_guard<std::mutex> g(mu_);
    backoff_s_ = seconds;
    nearest_m_ = nearest_m;
}

void LocService::set_assist_no_echo(uint16_t part) {
    std::lock_guard<std::mutex> g(mu_);
    assist_no_echo_ = part;
}

// A mask_bit of 0 selects every client in masks_. Addresses are copied under the lock and the
// sends follow after it is released; the result counts clients addressed, not deliveries.
size_t LocService::send_event(uint64_t mask_bit, uint16_t id, const Tlvs &tlvs) {
    std::vector<Address> to;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &[client, mask] : masks_)
            if (mask_bit == 0 || (mask & mask_bit)) to.push_back(client);
    }
    for (const Address &client : to) svc_->indicate(client, id, tlvs);
    return to.size();
}

// Reports the session's next point, or the last one if the session is past the end, without
// advancing the session. An empty track sends nothing and returns 0.
size_t LocService::position_estimate() {
    std::vector<uint8_t> r(ZVMI_LOC_POSITION_ESTIMATE_LEN, 0);
    {
        // This scope must close before send_event, which locks mu_ itself; a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> g(mu_);
        if (track_.empty()) return 0;
        const gpx_track::Point &p = track_[std::min(session_.next_point, track_.size() - 1)];
        put_at(r, 0, p.lat);
        put_at(r, 8, p.lon);
        put_at(r, 16, now_ms());
        // A flag byte at 24 goes with the float at 28, and both stay zero without an elevation.
        // Speed and bearing follow the same pattern but are always flagged.
        if (p.has_ele) {
            r[24] = 1;
            put_at(r, 28, float(p.ele));
        }
        r[32] = 1;
        put_at(r, 36, float(p.speed));
        r[40] = 1;
        put_at(r, 44, float(p.bearing));
        put_at(r, 48, 30.0f);
        put_at(r, 52, 40.0f);
    }
    // Sent whatever the mask (every registered client).
    return send_event(0, ZVMI_LOC_POSITION_ESTIMATE_IND, Tlvs().add(ZVMI_LOC_TLV_RECORD, r.data(), r.size()));
}

size_t LocService::time_request() {
    // The payload is not read by the clients: a zero word.
    return send_event(ZVMI_LOC_MASK_TIME_REQUEST, ZVMI_LOC_TIME_REQUEST_IND, Tlvs().u32(ZVMI_LOC_TLV_EVENT_WORD, 0));
}

// The record is a 4-byte count and then fixed-width name slots, name i starting at 4 + i *
// ZVMI_LOC_SERVER_NAME_LEN. Names are cut to leave a terminating zero.
size_t LocService::server_request(const std::vector<std::string> &servers) {
    std::vector<uint8_t> r(ZVMI_LOC_SERVER_REQUEST_LEN, 0);
    put_at(r, 0, uint32_t(servers.size()));
    for (size_t i = 0; i < servers.size() && i < ZVMI_LOC_SERVERS_MAX; i++)
        memcpy(r.data() + 4 + i * ZVMI_LOC_SERVER_NAME_LEN, servers[i].data(),
               std::min<size_t>(servers[i].size(), ZVMI_LOC_SERVER_NAME_LEN - 1));
    return send_event(ZVMI_LOC_MASK_SERVER_REQUEST, ZVMI_LOC_SERVER_REQUEST_IND,
                      Tlvs().add(ZVMI_LOC_TLV_RECORD, r.data(), r.size()));
}

// The caller holds mu_. The network fix shows as "unanswered" when none is set, and as "fails"
// when its status is nonzero.
std::string LocService::describe_batch_locked() {
    char line[200];
    snprintf(line, sizeof line, "batch %s, size %u, buffered %zu; assist parts %zu of %u bytes; wwan %s\n",
             batching_ ? "on" : "off", unsigned(batch_granted_), batch_.size(), assist_parts_.size(),
             unsigned(assist_total_), !wwan_set_ ? "unanswered" : wwan_fix_.status != 0 ? "fails" : "answers");
    return line;
}

}  // namespace modem_loc
