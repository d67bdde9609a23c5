// The modem's identity, SIM card and cell: the defaults, the SIM and
// network-access services, and device management's identity answers.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <sstream>

#include "modem_data.h"
#include "modem_device.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

const DeviceDefaults &device_defaults() {
    // Built once, on the first call, which C++ guarantees even with several threads. Callers share
    // the one constant object and copy what they want to change.
    static const DeviceDefaults d = [] {
        DeviceDefaults v;
        Identity &i = v.identity;
        i.manufacturer = "ZV Modules";
        i.model = "ZV-M1-HOST";
        i.hw_rev = "10001";
        i.fw_rev = "ZV.MPSS.2.1-00042";
        i.msisdn = "+33612345678";
        i.imei = "357391080123458";
        i.sw_version = "ZV.MPSS.2.1";
        i.sw_version_ext = "ZV.MPSS.2.1-00042-HOST-1";
        i.modem_build = "MPSS.ZV.2.1-00042";
        i.power_status = 1;
        i.battery_level = 2;
        i.priority = 0;
        i.loaded = 1;
        v.iccid = "89012601234567890123";
        v.imsi = "208130123456789";
        CellState &c = v.cell;
        // The codes are kept as digit characters rather than numbers, so a two-digit network code
        // stays distinct from a three-digit one.
        c.mcc = plmn_digits("208");
        c.mnc = plmn_digits("01");
        c.cell_id = 0x01A2B3C;
        c.area_code = 0x2A1B;
        c.rssi = -65;
        c.rsrq = -10;
        c.rsrp = -95;
        c.snr = 120;
        // Counted in quarters of an hour, so 4 is one hour ahead of universal time.
        c.time_zone = 4;
        c.pci = 301;
        c.earfcn = 6300;
        c.rrc_state = 0;
        c.emm_state = 1;
        c.timing_advance = 12;
        // This and the receive powers are in tenths of dBm: 230 is 23.0 dBm and -950 is -95.0 dBm,
        // which agrees with the rsrp of -95 above.
        c.tx_power = 230;
        c.rx_power[0] = -950;
        c.rx_tuned[0] = true;
        // Chain 1 gets a level but is not marked as tuned here. The TX/RX query reports a chain
        // only when its rx_tuned flag is set.
        c.rx_power[1] = -970;
        return v;
    }();
    return d;
}

// Packs two digits in a byte with the earlier one in the low nibble: "8901" becomes 98 10. An odd
// count is filled with F in the last high nibble, so "890" becomes 98 F0. The input must be
// decimal digits, as nothing here checks it.
std::vector<uint8_t> iccid_file(const std::string &digits) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t lo = uint8_t(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

// The first digit shares its byte with the parity mark, and the rest are packed in swapped pairs
// as in iccid_file. The default "208130123456789" has 15 digits, so it starts with 2 over 9 and
// gives 08 29 80 31 10 32 54 76 98.
std::vector<uint8_t> imsi_file(const std::string &digits) {
    // The first byte's low nibble says odd (9) or even (1) digit count.
    std::vector<uint8_t> out{0, uint8_t((digits.empty() ? 0xF : digits[0] - '0') << 4 | (digits.size() % 2 ? 9 : 1))};
    for (size_t i = 1; i < digits.size(); i += 2) {
        const uint8_t lo = uint8_t(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    // Filled in last, since the length counts the bytes after itself: 8 for a 15-digit number. No
    // digits at all give 01 F1.
    out[0] = uint8_t(out.size() - 1);
    return out;
}

// Stores the characters themselves, padded with 0xFF: "208" becomes 32 30 38 in hex and "01"
// becomes 30 31 FF. Characters past the third are ignored.
std::array<uint8_t, 3> plmn_digits(const std::string &digits) {
    std::array<uint8_t, 3> out{0xFF, 0xFF, 0xFF};
    for (size_t i = 0; i < 3 && i < digits.size(); ++i) out[i] = uint8_t(digits[i]);
    return out;
}

// ---- SIM ------------------------------------------------------------------------

namespace {

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The path bytes each file is found under, and the session it is read in.
struct FilePlace {
    // A read must match all three fields of one entry. The path holds its 16-bit file ids low byte
    // first, so 00 3F is the master file 3F00.
    uint16_t id;
    std::vector<uint8_t> path;
    uint8_t session;
};
// This table decides what can be read. Content stored through set_file under an id without an
// entry here is kept, but the read request answers that there is no such file.
const FilePlace kPlaces[] = {
    {ZVMI_UIM_FILE_ICCID, {0x00, 0x3F}, ZVMI_UIM_SESSION_CARD_SLOT_1},
    // The card's own files are reached from the provisioning session too.
    {ZVMI_UIM_FILE_ICCID, {0x00, 0x3F}, ZVMI_UIM_SESSION_PRIMARY_GW},
    {ZVMI_UIM_FILE_IMSI, {0x00, 0x3F, 0xFF, 0x7F}, ZVMI_UIM_SESSION_PRIMARY_GW},
};

}  // namespace

UimService::UimService(modem_router::RouterFar &router) {
    const DeviceDefaults &d = device_defaults();
    // The digit strings are turned into card bytes once, here. From then on files_ is what counts,
    // and set_file replaces the bytes as they are.
    files_[ZVMI_UIM_FILE_ICCID] = iccid_file(d.iccid);
    files_[ZVMI_UIM_FILE_IMSI] = imsi_file(d.imsi);
    apps_ = {App{ZVMI_UIM_APP_USIM, ZVMI_UIM_APP_STATE_READY, 0}};
    ServiceDef def;
    def.name = "uim";
    def.service_id = ZVMI_UIM_SERVICE_ID;
    def.idl_version = ZVMI_UIM_IDL_MAJOR;
    def.instance = ZVMI_UIM_INSTANCE;
    def.messages = {
        {ZVMI_UIM_READ_TRANSPARENT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *s = req.tlv(ZVMI_UIM_TLV_SESSION), *f = req.tlv(ZVMI_UIM_TLV_FILE),
                       *r = req.tlv(ZVMI_UIM_TLV_READ);
             // Checks each length before the bytes are used. The session's second byte and the
             // file's third count what follows them, and the read TLV is a u16 offset with a u16
             // length.
             if (s == nullptr || f == nullptr || r == nullptr || s->value.size() < 2 ||
                 s->value.size() != 2u + s->value[1] || f->value.size() < 3 ||
                 f->value.size() != 3u + f->value[2] || r->value.size() != 4)
                 return reply.fail(kErrMalformed);
             const uint16_t id = le16(f->value.data());
             const std::vector<uint8_t> path(f->value.begin() + 3, f->value.end());
             const auto place = std::find_if(std::begin(kPlaces), std::end(kPlaces), [&](const FilePlace &p) {
                 return p.id == id && p.path == path && p.session == s->value[0];
             });
             std::vector<uint8_t> content;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 const auto it = files_.find(id);
                 // A wrong path or session and a file without content get the same answer. The
                 // content is copied out so that the slicing below works without the lock.
                 if (place == std::end(kPlaces) || it == files_.end()) return reply.fail(kErrNoSuchFile);
                 content = it->second;
             }
             const uint16_t offset = le16(r->value.data()), length = le16(r->value.data() + 2);
             // An offset equal to the size is allowed and yields empty content; only one past the
             // end is refused, which also keeps the erase within range.
             if (offset > content.size()) return reply.fail(kErrInvalidArg);
             content.erase(content.begin(), content.begin() + offset);
             // Length 0 means up to the end, and a length beyond the end is cut to what is there.
             // With the 10-byte default ICCID, offset 8 and length 5 give 2 bytes.
             if (length != 0 && length < content.size()) content.resize(length);
             std::vector<uint8_t> v{uint8_t(content.size()), uint8_t(content.size() >> 8)};
             v.insert(v.end(), content.begin(), content.end());
             // 90 00 is the card's status word for success.
             const uint8_t sw[2] = {0x90, 0x00};
             reply.ok(Tlvs().add(ZVMI_UIM_TLV_CARD_RESULT, sw, 2).add(ZVMI_UIM_TLV_CONTENT, v.data(), v.size()));
         }},
        {ZVMI_UIM_POWER_DOWN_REQ, [this](Service &, const Request &req, Reply reply) { power(req, reply, false); }},
        {ZVMI_UIM_POWER_UP_REQ, [this](Service &, const Request &req, Reply reply) { power(req, reply, true); }},
        {ZVMI_UIM_GET_CARD_STATUS_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t ext = 0;
             const Tlv *t = req.tlv(ZVMI_UIM_TLV_CARD_STATUS_EXT);
             // The TLV may be absent, but when present it must hold a byte. Its value does not
             // change the answer.
             if (t != nullptr && !get_u8(t, &ext)) return reply.fail(kErrMalformed);
             // A card powered down answers nothing of its applications.
             if (!powered()) return reply.ok();
             const std::vector<App> list = apps();
             // Two lists run in parallel, each with its own count: type and state in the first,
             // the PIN1 state in the second at the same index.
             std::vector<uint8_t> v{uint8_t(list.size())}, pin1{uint8_t(list.size())};
             for (const App &a : list) {
                 v.push_back(a.type);
                 v.push_back(a.state);
                 pin1.push_back(a.pin1);
             }
             reply.ok(Tlvs()
                          .add(ZVMI_UIM_TLV_CARD_APPS, v.data(), v.size())
                          .add(ZVMI_UIM_TLV_CARD_PIN1, pin1.data(), pin1.size()));
         }},
    };
    svc_ = std::make_unique<Service>(router, def);
}

// Shared by the two power requests. The hot-swap TLV belongs to power-up alone, so a power-down
// that carries it is malformed. State changes only after all the checks, so a refused request is
// not counted in power_requests_.
void UimService::power(const Request &req, Reply &reply, bool up) {
    uint8_t slot = 0, flag = 0;
    const Tlv *hot_swap = req.tlv(ZVMI_UIM_TLV_IGNORE_HOT_SWAP);
    if (!get_u8(req.tlv(ZVMI_UIM_TLV_SLOT), &slot) || (hot_swap != nullptr && (!up || !get_u8(hot_swap, &flag))))
        return reply.fail(kErrMalformed);
    if (slot != ZVMI_UIM_SLOT_1) return reply.fail(kErrInvalidArg);
    {
        std::lock_guard<std::mutex> g(mu_);
        powered_ = up;
        ++power_requests_;
        // -1 records that the last power-up came without the TLV, which keeps it apart from a flag
        // of 0. A power-down leaves the previous value in place.
        if (up) hot_swap_flag_ = hot_swap != nullptr ? flag : -1;
    }
    reply.ok();
}

bool UimService::powered() {
    std::lock_guard<std::mutex> g(mu_);
    return powered_;
}

uint32_t UimService::power_requests() {
    std::lock_guard<std::mutex> g(mu_);
    return power_requests_;
}

int UimService::last_hot_swap_flag() {
    std::lock_guard<std::mutex> g(mu_);
    return hot_swap_flag_;
}

void UimService::set_file(uint16_t file_id, const std::vector<uint8_t> &content) {
    std::lock_guard<std::mutex> g(mu_);
    files_[file_id] = content;
}

// Returns a copy, so the caller can use it without the lock. An id with nothing stored gives an
// empty vector.
std::vector<uint8_t> UimService::file(uint16_t file_id) {
    std::lock_guard<std::mutex> g(mu_);
    return files_[file_id];
}

std::string UimService::describe() {
    // Takes no lock of its own, because file() and powered() each lock mu_, which cannot be taken
    // twice by one thread.
    std::ostringstream o;
    o << "sim";
    for (const auto &[id, name] : {std::pair<uint16_t, const char *>{ZVMI_UIM_FILE_ICCID, "iccid"},
                                   {ZVMI_UIM_FILE_IMSI, "imsi"}}) {
        o << " " << name;
        // Room for a space, two hex digits and the terminator. With the defaults the line starts
        // "sim iccid 98 10 62".
        char hex[4];
        for (uint8_t b : file(id)) {
            snprintf(hex, sizeof hex, " %02x", b);
            o << hex;
        }
        o << (id == ZVMI_UIM_FILE_ICCID ? ";" : "");
    }
    o << (powered() ? "; powered" : "; powered down") << "\n";
    return o.str();
}

// ---- network access -------------------------------------------------------------

namespace {

// The CIoT preferences of the service-domain requests: packet service
// detached, attached.
constexpr uint32_t kCiotDetach = 4, kCiotAttach = 3;

// The system information of a cell, as the query answers it and the
// indication carries it.
Tlvs sys_tlvs(const CellState &c) {
    Tlvs t;
    // No radio gives an empty set. set_cell relies on this: losing the radio then changes the
    // bytes and counts as a change of system.
    if (c.radio == CellState::Radio::none) return t;
    // The index is added to the GSM TLV types below, so the types for GSM, WCDMA and LTE must be
    // consecutive and in this order, for service and system alike.
    const uint8_t idx = c.radio == CellState::Radio::gsm ? 0 : c.radio == CellState::Radio::wcdma ? 1 : 2;
    const uint8_t srv[2] = {uint8_t(c.in_service ? ZVMI_NAS_SRV_FULL : ZVMI_NAS_SRV_LIMITED),
                            uint8_t(c.in_service ? ZVMI_NAS_DOMAIN_CS_PS : 0)};
    t.add(uint8_t(ZVMI_NAS_TLV_GSM_SRV + idx), srv, 2);
    // Byte 0 is roaming, 1 to 4 the cell id, 5 to 7 the country code, 8 to 10 the network code, 11
    // and 12 the area code. Numbers go low byte first: cell id 0x01A2B3C is sent as 3C 2B 1A 00.
    // These fields are also sent when service is limited.
    uint8_t sys[ZVMI_NAS_SYS_LEN] = {uint8_t(c.roaming ? 1 : 0), uint8_t(c.cell_id), uint8_t(c.cell_id >> 8),
                                     uint8_t(c.cell_id >> 16), uint8_t(c.cell_id >> 24)};
    std::copy(c.mcc.begin(), c.mcc.end(), sys + 5);
    std::copy(c.mnc.begin(), c.mnc.end(), sys + 8);
    sys[11] = uint8_t(c.area_code);
    sys[12] = uint8_t(c.area_code >> 8);
    t.add(uint8_t(ZVMI_NAS_TLV_GSM_SYS + idx), sys, sizeof sys);
    if (c.radio == CellState::Radio::lte) t.u32(ZVMI_NAS_TLV_LTE_CIOT_MODE, c.ciot_mode);
    return t;
}

Tlvs sig_tlvs(const CellState &c) {
    Tlvs t;
    if (c.radio == CellState::Radio::lte) {
        // The LTE record has one byte each for rssi and rsrq, then two each for rsrp and snr, low
        // byte first. Negative values go as two's complement: an rsrp of -95 is A1 FF.
        const uint8_t v[6] = {uint8_t(c.rssi), uint8_t(c.rsrq), uint8_t(c.rsrp), uint8_t(uint16_t(c.rsrp) >> 8),
                              uint8_t(c.snr), uint8_t(uint16_t(c.snr) >> 8)};
        t.add(ZVMI_NAS_TLV_LTE_SIG, v, sizeof v);
    } else if (c.radio == CellState::Radio::gsm) {
        t.u8(ZVMI_NAS_TLV_GSM_SIG, uint8_t(c.rssi));
    } else if (c.radio == CellState::Radio::wcdma) {
        const uint8_t v[3] = {uint8_t(c.rssi), uint8_t(c.snr), uint8_t(uint16_t(c.snr) >> 8)};
        t.add(ZVMI_NAS_TLV_WCDMA_SIG, v, sizeof v);
    }
    return t;
}

// The data system of a cell in service: its radio and, for LTE, the
// sub-mode of its CIoT mode; nothing without service.
Tlvs dsd_system_tlvs(const CellState &c) {
    // An empty result means that no data system is available. set_cell tests for exactly that
    // before it sends an indication.
    Tlvs t;
    if (!c.in_service || c.radio == CellState::Radio::none) return t;
    const uint32_t radio = c.radio == CellState::Radio::lte   ? ZVMI_DSD_RADIO_LTE
                           : c.radio == CellState::Radio::gsm ? ZVMI_DSD_RADIO_GSM
                                                              : ZVMI_DSD_RADIO_WCDMA;
    // Only LTE has a sub-mode here, and a CIoT mode other than NB1 is reported as M1.
    const uint32_t sub = c.radio != CellState::Radio::lte ? 0
                         : c.ciot_mode == ZVMI_NAS_CIOT_NB1 ? ZVMI_DSD_LTE_SUB_NB1
                                                            : ZVMI_DSD_LTE_SUB_M1;
    const uint8_t v[ZVMI_DSD_SYSTEM_LEN] = {uint8_t(radio), uint8_t(radio >> 8), uint8_t(radio >> 16),
                                            uint8_t(radio >> 24), uint8_t(sub), uint8_t(sub >> 8),
                                            uint8_t(sub >> 16), uint8_t(sub >> 24)};
    t.add(ZVMI_DSD_TLV_SYSTEM, v, sizeof v);
    return t;
}

}  // namespace

// The cell starts from the shared defaults and is replaced as a whole by set_cell. The handlers
// work on copies taken under mu_, so each answer describes one consistent cell.
NasService::NasService(modem_router::RouterFar &router) : cell_(device_defaults().cell) {
    // Both LTE modes, bands 1, 3, 8 and 20, M1 first.
    selection_ = SelectionPrefs{0x10, 3, 0x80085, 0x80085, {8, 9, 4, 5, 3}};
    // eDRX settings are kept for each CIoT mode, and the get and set requests name the mode they
    // mean.
    edrx_[ZVMI_NAS_CIOT_M1] = Edrx{false, 5, 3};
    edrx_[ZVMI_NAS_CIOT_NB1] = Edrx{false, 9, 3};
    ServiceDef def;
    def.name = "nas";
    def.service_id = ZVMI_NAS_SERVICE_ID;
    def.idl_version = ZVMI_NAS_IDL_MAJOR;
    def.instance = ZVMI_NAS_INSTANCE;
    def.messages = {
        {ZVMI_NAS_INDICATION_REGISTER_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t sys = 0, sig = 0;
             const Tlv *a = find(req.tlvs, ZVMI_NAS_TLV_REG_SYS_INFO);
             const Tlv *b = find(req.tlvs, ZVMI_NAS_TLV_REG_SIG_INFO);
             // Both flags are read before either is stored, so a malformed request leaves the
             // registration as it was.
             if ((a != nullptr && !get_u8(a, &sys)) || (b != nullptr && !get_u8(b, &sig))) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Creates the entry on first use. A TLV that is absent leaves its flag alone, so
                 // a client can switch signal reports without touching its system reports.
                 Registration &r = registered_[req.client];
                 if (a != nullptr) r.sys = sys != 0;
                 if (b != nullptr) r.sig = sig != 0;
             }
             reply.ok();
         }},
        {ZVMI_NAS_GET_SYS_INFO_REQ, [this](Service &, const Request &, Reply reply) { reply.ok(sys_tlvs(cell())); }},
        {ZVMI_NAS_GET_SIG_INFO_REQ, [this](Service &, const Request &, Reply reply) { reply.ok(sig_tlvs(cell())); }},
        {ZVMI_NAS_CONFIG_SIG_INFO2_REQ, [](Service &, const Request &, Reply reply) { reply.ok(); }},
        {ZVMI_NAS_GET_SERVING_SYSTEM_REQ,
         [this](Service &, const Request &, Reply reply) {
             const CellState c = cell();
             // Without a radio the modem has no serving system to tell of.
             if (c.radio == CellState::Radio::none) return reply.ok();
             const uint8_t cap = c.radio == CellState::Radio::lte ? 11 : c.radio == CellState::Radio::wcdma ? 5 : 1;
             // A count of one, then the capability of the radio in use: 11 for LTE, 5 for WCDMA, 1
             // for GSM.
             const uint8_t caps[2] = {1, cap};
             // The roaming indicator is inverted on the wire: 0 says roaming and 1 says home. The
             // roaming byte in sys_tlvs has 1 for roaming.
             reply.ok(Tlvs()
                          .u8(ZVMI_NAS_TLV_SRV_STATUS, c.in_service ? 2 : 1)
                          .add(ZVMI_NAS_TLV_DATA_CAPS, caps, sizeof caps)
                          .u8(ZVMI_NAS_TLV_ROAMING_IND, c.roaming ? 0 : 1));
         }},
        {ZVMI_NAS_GET_RF_BAND_INFO_REQ,
         [this](Service &, const Request &, Reply reply) {
             const CellState c = cell();
             if (!c.in_service || c.radio == CellState::Radio::none) return reply.ok();
             const uint8_t radio_if = c.radio == CellState::Radio::lte     ? ZVMI_NAS_RADIO_IF_LTE
                                      : c.radio == CellState::Radio::wcdma ? ZVMI_NAS_RADIO_IF_UMTS
                                                                           : 4;   // GSM
             // The leading 1 is the count of records, and one record of radio, band and channel
             // follows. The channel goes as 16 bits, so 6300 is sent as 9C 18.
             const uint8_t band[6] = {1, radio_if, uint8_t(c.band_code), uint8_t(c.band_code >> 8),
                                      uint8_t(c.earfcn), uint8_t(c.earfcn >> 8)};
             reply.ok(Tlvs().add(ZVMI_NAS_TLV_RF_BAND_INFO, band, sizeof band));
         }},
        {ZVMI_NAS_GET_NETWORK_TIME_REQ,
         [this](Service &, const Request &, Reply reply) {
             const CellState c = cell();
             // Out of service the answer is a success with no TLVs, so a client must be ready for
             // a missing time.
             if (!c.in_service) return reply.ok();
             Tlvs t;
             // The universal time is optional: with no network time set, the zone and daylight
             // saving are still answered.
             if (c.network_utc > 0) {
                 const time_t secs = time_t(c.network_utc);
                 struct tm u {};
                 // gmtime_r fills a local struct, so handlers on other threads cannot overwrite it
                 // as they could the shared result of gmtime.
                 gmtime_r(&secs, &u);
                 // tm_year counts from 1900 and tm_mon from 0, hence the corrections. The year is
                 // sent low byte first: 2024 is E8 07.
                 const uint16_t year = uint16_t(u.tm_year + 1900);
                 // The weekday is turned to start at Monday: Sunday is 0 in tm_wday and becomes 6,
                 // Monday is 1 and becomes 0.
                 const uint8_t v[8] = {uint8_t(year), uint8_t(year >> 8), uint8_t(u.tm_mon + 1), uint8_t(u.tm_mday),
                                       uint8_t(u.tm_hour), uint8_t(u.tm_min), uint8_t(u.tm_sec),
                                       uint8_t((u.tm_wday + 6) % 7)};
                 t.add(ZVMI_NAS_TLV_UNIVERSAL_TIME, v, sizeof v);
             }
             reply.ok(t.u8(ZVMI_NAS_TLV_TIME_ZONE, uint8_t(c.time_zone))
                          .u8(ZVMI_NAS_TLV_DAYLIGHT_SAVING, c.daylight_saving));
         }},
        {ZVMI_NAS_GET_TX_RX_INFO_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t radio_if = 0;
             if (!get_u32(req.tlv(ZVMI_NAS_TLV_TX_RX_RADIO_IF), &radio_if)) return reply.fail(kErrMalformed);
             const CellState c = cell();
             // GSM and no radio both give 0, which the next test refuses whatever the client asked
             // for.
             const uint32_t in_use = c.radio == CellState::Radio::lte     ? ZVMI_NAS_RADIO_IF_LTE
                                     : c.radio == CellState::Radio::wcdma ? ZVMI_NAS_RADIO_IF_UMTS
                                                                          : 0;
             // Only the radio in use has chains to tell of.
             if (radio_if == 0 || radio_if != in_use) return reply.fail(kErrInvalidArg);
             if (!c.in_service) return reply.ok();
             // A flag byte and a signed 32-bit power, low byte first: -950 is sent as 4A FC FF FF.
             const auto power = [](uint8_t flag, int32_t p) {
                 return std::vector<uint8_t>{flag, uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)};
             };
             Tlvs t;
             // A chain that is not tuned is left out of the answer instead of being sent with a
             // false flag. The second chain's TLV type must directly follow the first's.
             for (int i = 0; i < 2; ++i)
                 if (c.rx_tuned[i]) {
                     const std::vector<uint8_t> v = power(1, c.rx_power[i]);
                     t.add(uint8_t(ZVMI_NAS_TLV_RX_CHAIN_0 + i), v.data(), v.size());
                 }
             // Transmit power is valid only while RRC is connected. When idle the TLV is still
             // sent, with flag 0 and power 0.
             const bool traffic = c.rrc_state == 1;
             const std::vector<uint8_t> tx = power(traffic ? 1 : 0, traffic ? c.tx_power : 0);
             reply.ok(t.add(ZVMI_NAS_TLV_TX_POWER, tx.data(), tx.size()));
         }},
        {ZVMI_NAS_RESET_REQ, [](Service &, const Request &, Reply reply) { reply.ok(); }},
        {ZVMI_NAS_GET_CELL_LOC_INFO_REQ,
         [this](Service &, const Request &, Reply reply) {
             const CellState c = cell();
             // With the radio in low-power mode there is no cell to tell of.
             if (!radio_online()) return reply.fail(kErrNoNetwork);
             if (!c.in_service || c.radio != CellState::Radio::lte) return reply.ok();
             const uint8_t serving[4] = {uint8_t(c.earfcn), uint8_t(c.earfcn >> 8), uint8_t(c.pci),
                                         uint8_t(c.pci >> 8)};
             // The serving frequency's measured cells: the serving cell.
             std::vector<uint8_t> intra{1, uint8_t(c.pci), uint8_t(c.pci >> 8)};
             // The order on the wire is rsrq, rsrp, rssi, in tenths. An rsrq of -10 becomes -100
             // and is sent as 9C FF.
             for (const int v : {c.rsrq * 10, c.rsrp * 10, c.rssi * 10}) {
                 intra.push_back(uint8_t(v));
                 intra.push_back(uint8_t(uint16_t(v) >> 8));
             }
             reply.ok(Tlvs()
                          .add(ZVMI_NAS_TLV_LTE_SERVING, serving, 4)
                          .u8(ZVMI_NAS_TLV_RRC_STATE, c.rrc_state)
                          .u8(ZVMI_NAS_TLV_EMM_STATE, c.emm_state)
                          .u32(ZVMI_NAS_TLV_TIMING_ADVANCE, c.timing_advance)
                          .u32(ZVMI_NAS_TLV_LTE_CELL_ID, c.cell_id)
                          .add(ZVMI_NAS_TLV_LTE_INTRA, intra.data(), intra.size()));
         }},
        {ZVMI_NAS_GET_SYS_SEL_PREF_REQ,
         [this](Service &, const Request &, Reply reply) {
             const SelectionPrefs p = selection();
             // A count byte and then 32-bit entries, low byte first. The set request expects the
             // same layout, so an order read here can be sent back unchanged.
             std::vector<uint8_t> order{uint8_t(p.rat_order.size())};
             for (uint32_t r : p.rat_order)
                 for (int i = 0; i < 4; ++i) order.push_back(uint8_t(r >> (8 * i)));
             reply.ok(Tlvs()
                          .u16(ZVMI_NAS_TLV_MODE_PREF, p.mode)
                          .u32(ZVMI_NAS_TLV_CIOT_LTE_PREF, p.ciot_lte)
                          .u32(ZVMI_NAS_TLV_M1_BANDS, p.m1_bands)
                          .u32(ZVMI_NAS_TLV_NB1_BANDS, p.nb1_bands)
                          .add(ZVMI_NAS_TLV_RAT_ORDER, order.data(), order.size()));
         }},
        {ZVMI_NAS_SET_SYS_SEL_PREF_REQ,
         [this](Service &, const Request &req, Reply reply) {
             // The request is applied to a copy: fields without a TLV keep their current value,
             // and a request that fails half-way through has changed nothing.
             SelectionPrefs p = selection();
             const Tlv *mode = req.tlv(ZVMI_NAS_TLV_MODE_PREF), *ciot = req.tlv(ZVMI_NAS_TLV_CIOT_LTE_PREF),
                       *m1 = req.tlv(ZVMI_NAS_TLV_M1_BANDS), *nb1 = req.tlv(ZVMI_NAS_TLV_NB1_BANDS),
                       *order = req.tlv(ZVMI_NAS_TLV_RAT_ORDER);
             if ((mode != nullptr && !get_u16(mode, &p.mode)) || (ciot != nullptr && !get_u32(ciot, &p.ciot_lte)) ||
                 (m1 != nullptr && !get_u32(m1, &p.m1_bands)) || (nb1 != nullptr && !get_u32(nb1, &p.nb1_bands)))
                 return reply.fail(kErrMalformed);
             if (order != nullptr) {
                 const std::vector<uint8_t> &v = order->value;
                 // Five entries need exactly 1 + 4 * 5 = 21 bytes. The order in the request
                 // replaces the stored one as a whole, and a count of 0 clears it.
                 if (v.empty() || v[0] > ZVMI_NAS_RAT_ORDER_MAX || v.size() != 1 + 4 * size_t(v[0]))
                     return reply.fail(kErrMalformed);
                 p.rat_order.clear();
                 for (size_t i = 0; i < v[0]; ++i) {
                     uint32_t r;
                     // memcpy copes with the odd address of the entries, where a cast pointer
                     // could not be read portably. It takes the bytes in host order, which matches
                     // the get request on a little-endian host.
                     memcpy(&r, v.data() + 1 + 4 * i, 4);
                     p.rat_order.push_back(r);
                 }
             }
             std::function<void(bool)> packet_service;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 selection_ = p;
                 // Copied under the lock and called after it, so that the sink may call back into
                 // this service.
                 packet_service = packet_service_;
             }
             reply.ok();
             // The sink runs only when this request carries the CIoT preference, not when an
             // earlier one left 3 or 4 stored, and after the client has its answer. Value 3
             // attaches, 4 detaches, and others are just stored.
             if (ciot != nullptr && packet_service && (p.ciot_lte == kCiotDetach || p.ciot_lte == kCiotAttach))
                 packet_service(p.ciot_lte == kCiotAttach);
         }},
        {ZVMI_NAS_SET_EDRX_REQ,
         [this](Service &, const Request &req, Reply reply) {
             Edrx e;
             uint8_t on = 0;
             uint32_t radio = 0, ciot = 0;
             if (!get_u8(req.tlv(ZVMI_NAS_TLV_EDRX_ON), &on) || !get_u8(req.tlv(ZVMI_NAS_TLV_EDRX_CYCLE), &e.cycle) ||
                 !get_u8(req.tlv(ZVMI_NAS_TLV_EDRX_PTW), &e.ptw) || !get_u32(req.tlv(ZVMI_NAS_TLV_EDRX_RADIO), &radio) ||
                 !get_u32(req.tlv(ZVMI_NAS_TLV_EDRX_CIOT), &ciot))
                 return reply.fail(kErrMalformed);
             // Cycle and window are four-bit codes, so 15 is the largest accepted. The mode must
             // be M1 or NB1, which also keeps other keys out of edrx_.
             if (radio != ZVMI_NAS_EDRX_RADIO_LTE || (ciot != ZVMI_NAS_CIOT_M1 && ciot != ZVMI_NAS_CIOT_NB1) ||
                 e.cycle > 0x0F || e.ptw > 0x0F)
                 return reply.fail(kErrInvalidArg);
             e.on = on != 0;
             std::lock_guard<std::mutex> g(mu_);
             edrx_[ciot] = e;
             reply.ok();
         }},
        {ZVMI_NAS_GET_EDRX_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t radio = 0, ciot = 0;
             if (!get_u32(req.tlv(ZVMI_NAS_TLV_EDRX_RADIO), &radio) || !get_u32(req.tlv(ZVMI_NAS_TLV_EDRX_CIOT), &ciot))
                 return reply.fail(kErrMalformed);
             if (radio != ZVMI_NAS_EDRX_RADIO_LTE || (ciot != ZVMI_NAS_CIOT_M1 && ciot != ZVMI_NAS_CIOT_NB1))
                 return reply.fail(kErrInvalidArg);
             const Edrx e = edrx(ciot);
             reply.ok(Tlvs()
                          .u8(ZVMI_NAS_TLV_EDRX_ON, e.on ? 1 : 0)
                          .u8(ZVMI_NAS_TLV_EDRX_CYCLE, e.cycle)
                          .u8(ZVMI_NAS_TLV_EDRX_PTW, e.ptw));
         }},
    };
    // Without this a client that has gone would stay in registered_ and set_cell would go on
    // sending to it.
    def.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        registered_.erase(client);
    };
    svc_ = std::make_unique<Service>(router, def);

    // The data-system determination service answers from the same cell.
    ServiceDef dsd;
    dsd.name = "dsd";
    dsd.service_id = ZVMI_DSD_SERVICE_ID;
    dsd.idl_version = ZVMI_DSD_IDL_MAJOR;
    dsd.instance = ZVMI_DSD_INSTANCE;
    dsd.messages = {
        {ZVMI_DSD_GET_SYSTEM_STATUS_REQ,
         [this](Service &, const Request &, Reply reply) { reply.ok(dsd_system_tlvs(cell())); }},
        {ZVMI_DSD_INDICATION_REGISTER_REQ,
         [this](Service &, const Request &req, Reply reply) {
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // The request has no flags: asking is registering. The set is separate from
                 // registered_, as these clients use another service, but the same mu_ guards
                 // both.
                 dsd_registered_.insert(req.client);
             }
             reply.ok();
         }},
    };
    dsd.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        dsd_registered_.erase(client);
    };
    dsd_ = std::make_unique<Service>(router, dsd);
}

void NasService::set_packet_service_sink(std::function<void(bool attach)> sink) {
    std::lock_guard<std::mutex> g(mu_);
    packet_service_ = std::move(sink);
}

// The source is asked at each cell location request, so it must stay callable as long as the
// service runs.
void NasService::set_online_source(std::function<bool()> online) {
    std::lock_guard<std::mutex> g(mu_);
    online_ = std::move(online);
}

bool NasService::radio_online() {
    std::function<bool()> online;
    {
        std::lock_guard<std::mutex> g(mu_);
        online = online_;
    }
    // With no source set the radio counts as online. The function is called on a copy with mu_
    // released, so it may take other locks or use this service.
    return !online || online();
}

CellState NasService::cell() {
    std::lock_guard<std::mutex> g(mu_);
    return cell_;
}

void UimService::set_apps(const std::vector<App> &apps) {
    std::lock_guard<std::mutex> g(mu_);
    apps_ = apps;
    // Extra applications are cut off at the end, so the list stays within ZVMI_UIM_APPS_MAX and
    // its size fits the count byte of the card status.
    if (apps_.size() > ZVMI_UIM_APPS_MAX) apps_.resize(ZVMI_UIM_APPS_MAX);
}

std::vector<UimService::App> UimService::apps() {
    std::lock_guard<std::mutex> g(mu_);
    return apps_;
}

NasService::SelectionPrefs NasService::selection() {
    std::lock_guard<std::mutex> g(mu_);
    return selection_;
}

NasService::Edrx NasService::edrx(uint32_t ciot_mode) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = edrx_.find(ciot_mode);
    // A mode without an entry gives a default Edrx, and the lookup adds nothing to the map.
    return it != edrx_.end() ? it->second : Edrx{};
}

// Swaps the cell under the lock together with copies of the client lists, then compares and sends
// without it. Changes are found by comparing the encoded TLVs, so a client hears of a change only
// if it shows in what it would receive.
void NasService::set_cell(const CellState &c) {
    std::vector<std::pair<Address, Registration>> to;
    std::vector<Address> dsd_to;
    CellState was;
    {
        std::lock_guard<std::mutex> g(mu_);
        was = cell_;
        cell_ = c;
        to.assign(registered_.begin(), registered_.end());
        dsd_to.assign(dsd_registered_.begin(), dsd_registered_.end());
    }
    // The data system is told when an available system comes or changes.
    const Tlvs system = dsd_system_tlvs(c);
    // Losing the data system gives empty bytes and is not indicated to these clients. The system
    // information indication below does report the loss of service.
    if (!system.bytes().empty() && system.bytes() != dsd_system_tlvs(was).bytes())
        for (const Address &client : dsd_to) dsd_->indicate(client, ZVMI_DSD_SYSTEM_STATUS_IND, system);
    // The clients that asked hear of what changed: the system (service,
    // radio, cell, roaming, CIoT mode) and the signal apart.
    const bool sys_changed = sys_tlvs(was).bytes() != sys_tlvs(c).bytes();
    // When rsrp goes from -95 to -100 only the signal bytes differ, so clients registered for the
    // system alone hear nothing. A new pci or time zone is in neither set and is not indicated at
    // all.
    const bool sig_changed = sig_tlvs(was).bytes() != sig_tlvs(c).bytes();
    for (const auto &[client, r] : to) {
        if (r.sys && sys_changed) svc_->indicate(client, ZVMI_NAS_SYS_INFO_IND, sys_tlvs(c));
        if (r.sig && sig_changed) svc_->indicate(client, ZVMI_NAS_SIG_INFO_IND, sig_tlvs(c));
    }
}

// ---- device management's identity -------------------------------------------------

std::vector<Message> dms_identity_messages(std::mutex &mu, Identity &identity) {
    // One text from the identity, as TLV 0x01.
    const auto text = [&mu, &identity](std::string Identity::*field) {
        return [&mu, &identity, field](Service &, const Request &, Reply reply) {
            std::string v;
            {
                std::lock_guard<std::mutex> g(mu);
                v = identity.*field;
            }
            reply.ok(Tlvs().str(ZVMI_DMS_TLV_TEXT, v));
        };
    };
    // Copies the whole identity under the lock, so an answer with several fields cannot mix old
    // and new values, and the lock is not held while replying.
    const auto snapshot = [&mu, &identity] {
        std::lock_guard<std::mutex> g(mu);
        return identity;
    };
    return {
        {ZVMI_DMS_GET_MANUFACTURER_REQ, text(&Identity::manufacturer)},
        {ZVMI_DMS_GET_MODEL_REQ, text(&Identity::model)},
        {ZVMI_DMS_GET_REVISION_REQ, text(&Identity::fw_rev)},
        {ZVMI_DMS_GET_MSISDN_REQ, text(&Identity::msisdn)},
        {ZVMI_DMS_GET_HW_REV_REQ, text(&Identity::hw_rev)},
        {ZVMI_DMS_GET_SERIALS_REQ,
         [snapshot](Service &, const Request &, Reply reply) {
             const Identity i = snapshot();
             Tlvs t;
             // An empty serial is left out instead of being sent as an empty text. The defaults
             // set no esn, so only the imei is answered until one is given.
             if (!i.esn.empty()) t.str(ZVMI_DMS_TLV_ESN, i.esn);
             if (!i.imei.empty()) t.str(ZVMI_DMS_TLV_IMEI, i.imei);
             reply.ok(t);
         }},
        {ZVMI_DMS_GET_POWER_STATE_REQ,
         [snapshot](Service &, const Request &, Reply reply) {
             const Identity i = snapshot();
             const uint8_t v[2] = {i.power_status, i.battery_level};
             reply.ok(Tlvs().add(ZVMI_DMS_TLV_POWER_STATE, v, 2));
         }},
        {ZVMI_DMS_GET_SW_VERSION_REQ,
         [snapshot](Service &, const Request &, Reply reply) {
             const Identity i = snapshot();
             // Two images: the application processor's (type 1) before the
             // modem's build (type 9), so that a client must look for it.
             const std::pair<uint8_t, std::string> images[] = {{1, "ZV.APPS.HOST"},
                                                               {ZVMI_DMS_IMAGE_TYPE_MODEM_BUILD, i.modem_build}};
             // After the count, each image is a type byte, a length byte and the text.
             // "ZV.APPS.HOST" takes 2 + 12 = 14 bytes. The length byte limits a build name to 255
             // characters.
             std::vector<uint8_t> list{uint8_t(std::size(images))};
             for (const auto &[type, s] : images) {
                 list.push_back(type);
                 list.push_back(uint8_t(s.size()));
                 list.insert(list.end(), s.begin(), s.end());
             }
             Tlvs t;
             t.str(ZVMI_DMS_TLV_TEXT, i.sw_version).add(ZVMI_DMS_TLV_IMAGE_LIST, list.data(), list.size());
             if (!i.sw_version_ext.empty()) t.str(ZVMI_DMS_TLV_SW_VERSION_EXT, i.sw_version_ext);
             reply.ok(t);
         }},
        {ZVMI_DMS_SET_APP_PRIORITY_REQ,
         [&mu, &identity](Service &, const Request &req, Reply reply) {
             uint8_t p = 0;
             // Only 0 and 1 are accepted, and any other value gets the same malformed error as a
             // missing TLV. The stored priority is what the next request reads back.
             if (!get_u8(req.tlv(ZVMI_DMS_TLV_APP_PRIORITY), &p) || p > 1) return reply.fail(kErrMalformed);
             {
                 std::lock_guard<std::mutex> g(mu);
                 identity.priority = p;
             }
             reply.ok();
         }},
        {ZVMI_DMS_GET_APP_PRIORITY_REQ,
         [snapshot](Service &, const Request &, Reply reply) {
             const Identity i = snapshot();
             reply.ok(Tlvs().u8(ZVMI_DMS_TLV_PRIORITY, i.priority).u8(ZVMI_DMS_TLV_LOADED, i.loaded));
         }},
    };
}

}  // namespace modem_svc
