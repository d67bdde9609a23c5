// The location service's terrestrial-positioning side: the lists it answers
// (serving cells, observed base stations), the service request it sends,
// and the result record it is given, read from the record's layout.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "modem_loc.h"
#include "zvmi_service_ids.h"

namespace modem_loc {

using modem_svc::Tlvs;

namespace {

// Offsets of the result record (1,080 bytes, little-endian).
constexpr size_t kResultCells = 8;       // 10 cells of 72 bytes
// Ten cells of 72 bytes from byte 8 end at 8 + 720 = 728, which is where the status begins.
constexpr size_t kCellSize = 72;
constexpr size_t kCellId = 4;            // five u32
constexpr size_t kCellLatitude = 24;     // f64
constexpr size_t kCellLongitude = 32;    // f64
constexpr size_t kCellHorUnc = 40;       // f32
constexpr size_t kResultStatus = 728;
constexpr size_t kSourceKinds = 736;     // 10 x u32
constexpr size_t kMinTime = 784;         // {u8 valid, u8, u16 seconds}
constexpr size_t kRegionsValid = 808;
constexpr size_t kRegionCount = 809;
constexpr uint32_t kMaxCells = 10;

// Copies the bytes out, since a field in a byte buffer need not be aligned for T. No bounds are
// checked here; decode_wpn_result checks the record's whole length first.
template <typename T>
T at(const uint8_t *p, size_t offset) {
    T v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

// Appends 20 bytes, the five identifiers in this order, in the host's byte order. Both list
// answers use it, so a change here alters the two of them.
void put_cell(std::vector<uint8_t> &out, const WpnCell &c) {
    for (uint32_t v : {c.air, c.id1, c.id2, c.id3, c.id4}) {
        const auto *b = reinterpret_cast<const uint8_t *>(&v);
        out.insert(out.end(), b, b + 4);
    }
}

// The width sent is the width of the field's own type, so changing a type in WpnObserved changes
// the layout a client receives.
template <typename T>
void put(std::vector<uint8_t> &out, T v) {
    const auto *b = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

}  // namespace

// Takes a record of exactly the expected length and returns false for a null or any other length,
// leaving *out untouched. The result is built in a local and copied at the end, so out must point
// to a WpnResult when the record is good.
bool decode_wpn_result(const uint8_t *record, size_t n, WpnResult *out) {
    if (record == nullptr || n != ZVMI_LOC_WPN_RESULT_LEN) return false;
    WpnResult r;
    r.cells_in_record = at<uint32_t>(record, 0);
    r.status = at<uint32_t>(record, kResultStatus);
    // A count beyond the record's room is shown as given, and only the
    // cells the record holds are read.
    for (uint32_t i = 0; i < std::min(r.cells_in_record, kMaxCells); ++i) {
        // Cell i begins at 8 + 72 * i: the last one, i = 9, at 656.
        const uint8_t *c = record + kResultCells + i * kCellSize;
        WpnResult::Cell cell;
        cell.cell = {at<uint32_t>(c, kCellId), at<uint32_t>(c, kCellId + 4), at<uint32_t>(c, kCellId + 8),
                     at<uint32_t>(c, kCellId + 12), at<uint32_t>(c, kCellId + 16)};
        cell.latitude = at<double>(c, kCellLatitude);
        cell.longitude = at<double>(c, kCellLongitude);
        cell.hor_unc = at<float>(c, kCellHorUnc);
        // The source kinds are not in the cells but in an array of their own, matched by index:
        // that of cell 2 is at 736 + 8 = 744.
        cell.source = at<uint32_t>(record, kSourceKinds + 4 * i);
        r.cells.push_back(cell);
    }
    r.min_time_valid = record[kMinTime] != 0;
    r.min_time_s = at<uint16_t>(record, kMinTime + 2);
    // The count is used only when its valid byte is set; otherwise it reads as 0 regions.
    r.regions = record[kRegionsValid] ? record[kRegionCount] : 0;
    *out = r;
    return true;
}

// Replaces the whole list. A list that is too long is cut to its first entries, which also bounds
// the count that wpn_list_tlvs_locked sends in a single byte.
void LocService::set_wpn_cells(std::vector<WpnCell> cells) {
    if (cells.size() > ZVMI_LOC_WPN_SERVING_MAX) cells.resize(ZVMI_LOC_WPN_SERVING_MAX);
    std::lock_guard<std::mutex> g(mu_);
    wpn_cells_ = std::move(cells);
}

void LocService::set_wpn_observed(std::vector<WpnObserved> observed) {
    if (observed.size() > ZVMI_LOC_WPN_OBSERVED_MAX) observed.resize(ZVMI_LOC_WPN_OBSERVED_MAX);
    std::lock_guard<std::mutex> g(mu_);
    wpn_observed_ = std::move(observed);
}

// Sends the request to the clients whose mask asks for it and returns how many there were, 0 when
// nobody registered.
size_t LocService::wpn_service_request(const std::string &sw_version) {
    // The client-information record: versions 1.0, the text from byte 4
    // (at most 255 characters, zero-terminated).
    std::vector<uint8_t> info(ZVMI_LOC_WPN_CLIENT_INFO_LEN, 0);
    info[1] = 1;
    // 255 characters fill bytes 4 to 258 at most, so byte 259 keeps the zero of the fill and ends
    // the text.
    memcpy(info.data() + 4, sw_version.data(), std::min<size_t>(sw_version.size(), 255));
    const Tlvs tlvs = Tlvs().add(ZVMI_LOC_TLV_WPN_CLIENT_INFO, info.data(), info.size());
    std::vector<Address> to;
    {
        // The addresses are copied under the lock and the indications sent after it is released,
        // so mu_ is not held during the calls into the service.
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &[client, mask] : masks_)
            if (mask & ZVMI_LOC_MASK_WPN_SERVICE_REQUEST) to.push_back(client);
    }
    for (const Address &client : to) svc_->indicate(client, ZVMI_LOC_WPN_SERVICE_REQUEST_IND, tlvs);
    return to.size();
}

// Returns whether a result has come. A null out just asks that, and *out is left as it was when
// there is none.
bool LocService::wpn_result(WpnResult *out) {
    std::lock_guard<std::mutex> g(mu_);
    if (wpn_result_valid_ && out) *out = wpn_result_;
    return wpn_result_valid_;
}

// Takes no lock itself, though it reads lists that the setters replace under mu_, so the caller
// must hold it. An id that is neither of the two list requests gives an empty set of TLVs.
Tlvs LocService::wpn_list_tlvs_locked(uint16_t id) {
    std::vector<uint8_t> list;
    if (id == ZVMI_LOC_WPN_SUMMARY_REQ) {
        list.push_back(uint8_t(wpn_cells_.size()));
        for (const WpnCell &c : wpn_cells_) put_cell(list, c);
        return Tlvs().add(ZVMI_LOC_TLV_WPN_SERVING, list.data(), list.size());
    }
    if (id == ZVMI_LOC_WPN_LIST_REQ) {
        list.push_back(uint8_t(wpn_observed_.size()));
        for (const WpnObserved &o : wpn_observed_) {
            // The fields are packed without padding: flags, 20 bytes of cell, week, ms, then the
            // position. With 4 bytes of flags, 2 of week and 4 of ms, the latitude is 30 bytes
            // into the entry.
            put(list, o.flags);
            put_cell(list, o.cell);
            put(list, o.week);
            put(list, o.ms);
            put(list, o.latitude);
            put(list, o.longitude);
            put(list, o.hor_unc);
            put(list, o.altitude);
            put(list, o.alt_unc);
        }
        return Tlvs().add(ZVMI_LOC_TLV_WPN_OBSERVED, list.data(), list.size());
    }
    return Tlvs();
}

// Needs mu_ held by the caller, as wpn_list_tlvs_locked does.
std::string LocService::describe_wpn_locked() {
    std::string out;
    char line[200];
    snprintf(line, sizeof line, "wpn cells %zu, observed %zu\n", wpn_cells_.size(), wpn_observed_.size());
    out += line;
    if (!wpn_result_valid_) return out + "wpn result none\n";
    const WpnResult &r = wpn_result_;
    // The count printed is the one the record claims, while the loop below goes by the cells
    // decoded: a claim of 4000 is followed by ten cell lines.
    snprintf(line, sizeof line, "wpn result status %u, %u cells, min time %s%u s, %u regions\n", r.status,
             r.cells_in_record, r.min_time_valid ? "" : "(not valid) ", unsigned(r.min_time_s), r.regions);
    out += line;
    for (size_t i = 0; i < r.cells.size(); ++i) {
        const WpnResult::Cell &c = r.cells[i];
        snprintf(line, sizeof line, "wpn cell %zu: %u,%u,%u,%u,%u lat %.6f lon %.6f unc %.0f m source %u\n", i,
                 c.cell.air, c.cell.id1, c.cell.id2, c.cell.id3, c.cell.id4, c.latitude, c.longitude,
                 double(c.hor_unc), c.source);
        out += line;
    }
    return out;
}

}  // namespace modem_loc
