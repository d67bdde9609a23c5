// The location service's interface tables, in the descriptor bytes the
// message framework's engine reads.
#include <array>

#include "loc_service_msgs.h"
#include "zvmi_service_ids.h"

namespace {

// Types of this table.
// 0 dilutions of precision: three floats at 0, 4, 8.
const uint8_t kDop[] = {0x02, 0x00, 0x02, 0x04, 0x02, 0x08, 0x20};
// 2 terrestrial-positioning cell: five u32 at 0 .. 16.
const uint8_t kWpnCell[] = {0x02, 0x00, 0x02, 0x04, 0x02, 0x08, 0x02, 0x0C, 0x02, 0x10, 0x20};
// 3 observed base station: u32 flags at 0, the cell's five u32 at 4 .. 20,
// u16 week at 24, u32 ms at 28, f64 latitude and longitude at 32 and 40,
// f32 uncertainty, altitude and its uncertainty at 48, 52, 56.
const uint8_t kWpnObservation[] = {0x02, 0x00, 0x02, 0x04, 0x02, 0x08, 0x02, 0x0C, 0x02, 0x10, 0x02, 0x14, 0x01,
                                   0x18, 0x02, 0x1C, 0x03, 0x20, 0x03, 0x28, 0x02, 0x30, 0x02, 0x34, 0x02, 0x38, 0x20};
// 1 satellite: u32 valid mask at 0, u32 system at 4, u16 id at 8, u8 health
// at 10, u8 GLONASS frequency number at 11, u32 status at 12, u32 flags at
// 16, floats elevation, azimuth, carrier-to-noise at 20, 24, 28, u64 signal
// type at 32, u8 used in fix at 40.
const uint8_t kSv[] = {0x02, 0x00, 0x02, 0x04, 0x01, 0x08, 0x00, 0x0A, 0x00, 0x0B, 0x02, 0x0C, 0x02,
                       0x10, 0x02, 0x14, 0x02, 0x18, 0x02, 0x1C, 0x03, 0x20, 0x00, 0x28, 0x20};

const zvmi_idl_type_table_entry kTypes[] = {
    {sizeof(loc_dop), kDop},
    {sizeof(loc_sv_info), kSv},
    {sizeof(loc_wpn_cell), kWpnCell},
    {sizeof(loc_wpn_observed_entry), kWpnObservation},
};

// The result aggregate, TLV 0x02: every response.
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
// 0x01 u32 at 0: the status of a response indication, the first word of
// an event whose fields are not listed.
const uint8_t kFirstWord[] = {0x81, 0x02, 0x00};
// 0x01 {the record's n bytes} at 0: a request whose fields are not listed.
template <uint16_t N>
constexpr uint8_t kRecord[] = {0x81, 0x60, 0x00, uint8_t(N & 0xFF), uint8_t(N >> 8)};
// 0x01 u32 at 0, 0x02 {the rest of the n-byte record} at 4: an answer
// that carries more than its status.
template <uint16_t N>
constexpr uint8_t kStatusAnswer[] = {0x01, 0x02, 0x00, 0x82, 0x60, 0x04, uint8_t((N - 4) & 0xFF), uint8_t((N - 4) >> 8)};

// 33: 0x01 u64 at 0; optional 0x10 u32 at 12, valid at 8.
const uint8_t kRegEvents[] = {0x01, 0x03, 0x00, 0xC4, 0x10, 0x02, 0x0C};
// 34: 0x01 u8 at 0; optional u32 0x10 at 4 (valid at 1), 0x11 .. 0x16 at
// 12 .. 52 (each valid 4 bytes before).
const uint8_t kStart[] = {0x01, 0x00, 0x00, 0x43, 0x10, 0x02, 0x04, 0x44, 0x11, 0x02, 0x0C,
                          0x44, 0x12, 0x02, 0x14, 0x44, 0x13, 0x02, 0x1C, 0x44, 0x14, 0x02,
                          0x24, 0x44, 0x15, 0x02, 0x2C, 0xC4, 0x16, 0x02, 0x34};
// 35: 0x01 u8 at 0.
const uint8_t kStop[] = {0x81, 0x00, 0x00};
// 36: the offsets of loc_position_report_ind_msg.
const uint8_t kPosition[] = {
    0x01, 0x02, 0x00,                     // 0x01 u32 session status at 0
    0x02, 0x00, 0x04,                     // 0x02 u8 session id at 4
    0x43, 0x10, 0x03, 0x08,               // latitude at 8
    0x48, 0x11, 0x03, 0x18,               // longitude at 24
    0x44, 0x12, 0x02, 0x24,               // circular uncertainty at 36
    0x41, 0x13, 0x00, 0x29,               // confidence at 41
    0x42, 0x14, 0x02, 0x2C,               // semi-minor at 44
    0x44, 0x15, 0x02, 0x34,               // semi-major at 52
    0x44, 0x16, 0x02, 0x3C,               // speed at 60
    0x44, 0x17, 0x02, 0x44,               // altitude at 68
    0x44, 0x18, 0x02, 0x4C,               // altitude above mean sea level at 76
    0x44, 0x19, 0x02, 0x54,               // vertical uncertainty at 84
    0x44, 0x1A, 0x02, 0x5C,               // speed uncertainty at 92
    0x44, 0x1B, 0x02, 0x64,               // heading at 100
    0x44, 0x1C, 0x02, 0x6C,               // heading uncertainty at 108
    0x48, 0x1D, 0x03, 0x78,               // UTC timestamp at 120
    0x48, 0x1E, 0x51, 0x88, 0x50, 0x04,   // {u8 count, u16 ids} at 136, count at 132
    0x44, 0x1F, 0x82, 0x2C, 0x01,         // technology mask at 300
    0x44, 0x20, 0x82, 0x34, 0x01,         // navigation solution mask at 308
    0x44, 0x21, 0x87, 0x3C, 0x01, 0x00, 0x00,   // dilutions (type 0) at 316
    0x44, 0x22, 0x82, 0x4C, 0x01,         // magnetic deviation at 332
    0x44, 0x23, 0x82, 0x54, 0x01,         // horizontal reliability at 340
    0x44, 0x24, 0x82, 0x5C, 0x01,         // vertical reliability at 348
    0x44, 0x25, 0x82, 0x64, 0x01,         // ellipse azimuth at 356
    0xC8, 0x26, 0xD1, 0x70, 0x01, 0xB0, 0x04,   // {u8 count, u16 ids} at 368, count at 364
};
// 53: 0x01 u32 at 0, 0x02 u32 at 4; optional 0x10 u64 at 16, 0x11 f64 at
// 32, 0x12 f64 at 48 (each valid 8 before); 0x13 .. 0x17 f32 at 60, 68, 76,
// 84, 92 (each valid 4 before).
const uint8_t kBreach[] = {0x01, 0x02, 0x00, 0x02, 0x02, 0x04, 0x48, 0x10, 0x03, 0x10, 0x48, 0x11,
                           0x03, 0x20, 0x48, 0x12, 0x03, 0x30, 0x44, 0x13, 0x02, 0x3C, 0x44, 0x14,
                           0x02, 0x44, 0x44, 0x15, 0x02, 0x4C, 0x44, 0x16, 0x02, 0x54, 0xC4, 0x17,
                           0x02, 0x5C};
// 54's indication: 0x01 u32 at 0; optional 0x10 u32 at 8, 0x11 u32 at 16
// (each valid 4 before).
const uint8_t kGeofenceAdded[] = {0x01, 0x02, 0x00, 0x44, 0x10, 0x02, 0x08, 0xC4, 0x11, 0x02, 0x10};
// 84: 0x01 {624 bytes} at 0.
const uint8_t kWpnRequest[] = {0x81, 0x60, 0x00, 0x70, 0x02};
// 85's indication: 0x01 u32 at 0; optional 0x10 {u8 count, cells (type 2)}
// at 12, count at 8, valid at 4.
const uint8_t kWpnSummary[] = {0x01, 0x02, 0x00, 0xC8, 0x10, 0x57, 0x0C, 0x0C, 0x04, 0x02, 0x00};
// 94's indication: 0x01 u32 at 0; optional 0x10 {u8 count, observations
// (type 3)} at 16, count at 8, valid at 4.
const uint8_t kWpnList[] = {0x01, 0x02, 0x00, 0xCC, 0x10, 0x57, 0x10, 0x0A, 0x08, 0x03, 0x00};
// 96: 0x01 characters at 0 (at most 200); optional 0x10 characters at 202
// (at most 4,095), valid at 201.
const uint8_t kNmea[] = {0x01, 0x56, 0x00, 0xC8, 0xC1, 0x10, 0xF6, 0xCA, 0x00, 0xFF, 0x0F};
// 99: optional 0x10 u8 at 1 (valid at 0); optional 0x11 {u8 count,
// satellites (type 1)} at 8, count at 4, valid at 2.
const uint8_t kSvInfo[] = {0x41, 0x10, 0x00, 0x01, 0xC6, 0x11, 0x57, 0x08, 0x50, 0x04, 0x01, 0x00};

struct Row {
    uint16_t id;
    uint32_t c_size;
    const uint8_t *tlvs;   // null: no TLVs
    uint16_t max_len;
};

// A record request (or an event as it lies) of n bytes.
#define RECORD(id, n) {id, n, kRecord<n>, 3 + n}
// A response indication or unlisted event of n bytes.
#define WORD(id, n) {id, n, kFirstWord, 7}
#define EMPTY(id) {id, 1, nullptr, 0}
// A response indication of n bytes: its status and the rest as it lies.
#define ANSWER(id, n) {id, n, kStatusAnswer<n>, n + 6}

constexpr Row kRequestRows[] = {
    RECORD(ZVMI_LOC_REQ_32, 4),
    {ZVMI_LOC_REG_EVENTS_REQ, sizeof(loc_reg_events_req_msg), kRegEvents, 18},
    {ZVMI_LOC_START_REQ, sizeof(loc_start_req_msg), kStart, 53},
    {ZVMI_LOC_STOP_REQ, sizeof(loc_stop_req_msg), kStop, 4},
    EMPTY(ZVMI_LOC_REQ_41),
    EMPTY(ZVMI_LOC_REQ_42),
    EMPTY(ZVMI_LOC_QUERY_SERVERS_REQ),
    EMPTY(ZVMI_LOC_REQ_44),
    RECORD(ZVMI_LOC_INJECT_TIME_REQ, 16),
    RECORD(ZVMI_LOC_INJECT_POSITION_REQ, 568),
    RECORD(ZVMI_LOC_SET_WWAN_POSITIONING_REQ, 1),
    EMPTY(ZVMI_LOC_REQ_48),
    EMPTY(ZVMI_LOC_REQ_49),
    RECORD(ZVMI_LOC_REQ_50, 8),
    RECORD(ZVMI_LOC_REQ_51, 4),
    RECORD(ZVMI_LOC_ADD_GEOFENCE_REQ, 72),
    RECORD(ZVMI_LOC_DELETE_GEOFENCE_REQ, 8),
    RECORD(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, 4),
    RECORD(ZVMI_LOC_REQ_57, 24),
    RECORD(ZVMI_LOC_GET_BATCH_SIZE_REQ, 16),
    RECORD(ZVMI_LOC_START_BATCHING_REQ, 40),
    RECORD(ZVMI_LOC_READ_BATCH_REQ, 16),
    RECORD(ZVMI_LOC_STOP_BATCHING_REQ, 20),
    RECORD(ZVMI_LOC_RELEASE_BATCH_REQ, 12),
    RECORD(ZVMI_LOC_WWAN_FIX_REQ, 4),
    RECORD(ZVMI_LOC_REQ_67, 8),
    RECORD(ZVMI_LOC_SET_ASSIST_CONFIG_REQ, 4),
    RECORD(ZVMI_LOC_REQ_69, 40),
    RECORD(ZVMI_LOC_REQ_70, 516),
    RECORD(ZVMI_LOC_START_DISTANCE_REQ, 28),
    RECORD(ZVMI_LOC_STOP_DISTANCE_REQ, 1),
    RECORD(ZVMI_LOC_REQ_76, 4),
    RECORD(ZVMI_LOC_DELETE_AIDING_REQ, 36),
    RECORD(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, 1044),
    RECORD(ZVMI_LOC_INJECT_PCID_REQ, 8),
    RECORD(ZVMI_LOC_SUPPORTED_FEATURES_REQ, 1),
    RECORD(ZVMI_LOC_QUERY_ASSIST_INFO_REQ, 4),
    RECORD(ZVMI_LOC_WPN_SUMMARY_REQ, 4),
    RECORD(ZVMI_LOC_INJECT_ASSIST_TDATA_REQ, 1080),
    RECORD(ZVMI_LOC_REQ_89, 4),
    RECORD(ZVMI_LOC_WPN_LIST_REQ, 4),
    RECORD(ZVMI_LOC_BACKOFF_TIME_REQ, 4),
    EMPTY(ZVMI_LOC_ENERGY_CONSUMED_REQ),
};

// Events and response indications in one list by id; 62 is both, with one
// size.
constexpr Row kIndicationRows[] = {
    {ZVMI_LOC_POSITION_REPORT_IND, sizeof(loc_position_report_ind_msg), kPosition, 695},
    WORD(ZVMI_LOC_TIME_REQUEST_IND, 780),
    RECORD(ZVMI_LOC_SERVER_REQUEST_IND, ZVMI_LOC_SERVER_REQUEST_LEN),
    WORD(ZVMI_LOC_EVENT_39_IND, 4),
    WORD(ZVMI_LOC_EVENT_40_IND, 8),
    WORD(ZVMI_LOC_REQ_41, 524),
    WORD(ZVMI_LOC_REQ_42, 64),
    ANSWER(ZVMI_LOC_QUERY_SERVERS_REQ, ZVMI_LOC_SERVER_QUERY_IND_LEN),
    WORD(ZVMI_LOC_REQ_44, 24),
    WORD(ZVMI_LOC_INJECT_TIME_REQ, 4),
    WORD(ZVMI_LOC_INJECT_POSITION_REQ, 4),
    WORD(ZVMI_LOC_SET_WWAN_POSITIONING_REQ, 4),
    WORD(ZVMI_LOC_REQ_48, 8),
    WORD(ZVMI_LOC_REQ_49, 16),
    WORD(ZVMI_LOC_REQ_50, 12),
    WORD(ZVMI_LOC_REQ_51, 12),
    WORD(ZVMI_LOC_EVENT_52_IND, 4),
    {ZVMI_LOC_GEOFENCE_BREACH_IND, sizeof(loc_geofence_breach_ind_msg), kBreach, 82},
    {ZVMI_LOC_ADD_GEOFENCE_REQ, sizeof(loc_geofence_ind_msg), kGeofenceAdded, 21},
    WORD(ZVMI_LOC_DELETE_GEOFENCE_REQ, sizeof(loc_geofence_ind_msg)),
    ANSWER(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, ZVMI_LOC_BEST_POSITION_IND_LEN),
    WORD(ZVMI_LOC_REQ_57, 4),
    ANSWER(ZVMI_LOC_GET_BATCH_SIZE_REQ, 12),
    WORD(ZVMI_LOC_START_BATCHING_REQ, 12),
    WORD(ZVMI_LOC_BATCH_FULL_IND, 28),
    ANSWER(ZVMI_LOC_READ_BATCH_REQ, ZVMI_LOC_BATCH_READ_IND_LEN),
    WORD(ZVMI_LOC_STOP_BATCHING_REQ, 16),
    WORD(ZVMI_LOC_RELEASE_BATCH_REQ, 8),
    ANSWER(ZVMI_LOC_WWAN_FIX_REQ, ZVMI_LOC_WWAN_FIX_IND_LEN),
    WORD(ZVMI_LOC_REQ_67, 4),
    WORD(ZVMI_LOC_SET_ASSIST_CONFIG_REQ, 4),
    WORD(ZVMI_LOC_REQ_69, 4),
    WORD(ZVMI_LOC_REQ_70, 4),
    ANSWER(ZVMI_LOC_START_DISTANCE_REQ, 8),
    RECORD(ZVMI_LOC_POSITION_ESTIMATE_IND, ZVMI_LOC_POSITION_ESTIMATE_LEN),
    ANSWER(ZVMI_LOC_STOP_DISTANCE_REQ, 8),
    WORD(ZVMI_LOC_EVENT_75_IND, 4),
    WORD(ZVMI_LOC_REQ_76, 20),
    WORD(ZVMI_LOC_DELETE_AIDING_REQ, 4),
    ANSWER(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, 24),
    WORD(ZVMI_LOC_INJECT_PCID_REQ, 4),
    ANSWER(ZVMI_LOC_SUPPORTED_FEATURES_REQ, ZVMI_LOC_FEATURES_IND_LEN),
    ANSWER(ZVMI_LOC_QUERY_ASSIST_INFO_REQ, ZVMI_LOC_VORN_INFO_IND_LEN),
    {ZVMI_LOC_WPN_SERVICE_REQUEST_IND, sizeof(loc_wpn_service_request_ind_msg), kWpnRequest, 627},
    {ZVMI_LOC_WPN_SUMMARY_REQ, sizeof(loc_wpn_summary_ind_msg), kWpnSummary, 251},
    WORD(ZVMI_LOC_INJECT_ASSIST_TDATA_REQ, 268),
    {ZVMI_LOC_WPN_LIST_REQ, sizeof(loc_wpn_list_ind_msg), kWpnList, 591},
    {ZVMI_LOC_NMEA_IND, sizeof(loc_nmea_ind_msg), kNmea, ZVMI_LOC_MAX_MSG_LEN},
    ANSWER(ZVMI_LOC_BACKOFF_TIME_REQ, ZVMI_LOC_BACKOFF_IND_LEN),
    ANSWER(ZVMI_LOC_ENERGY_CONSUMED_REQ, ZVMI_LOC_ENERGY_IND_LEN),
    {ZVMI_LOC_SV_INFO_IND, sizeof(loc_sv_info_ind_msg), kSvInfo, 3288},
};

#undef RECORD
#undef WORD
#undef EMPTY
#undef ANSWER

constexpr size_t kRequests = std::size(kRequestRows);
constexpr size_t kIndications = std::size(kIndicationRows);

constexpr bool sorted(const Row *rows, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if (rows[i - 1].id >= rows[i].id) return false;
    return true;
}
static_assert(sorted(kRequestRows, kRequests) && sorted(kIndicationRows, kIndications),
              "message tables are searched by id");

// Message entry 0 is the response; the requests follow, then the
// indications.
constexpr auto kMessageEntries = [] {
    std::array<zvmi_idl_message_table_entry, 1 + kRequests + kIndications> m{};
    m[0] = {sizeof(loc_generic_resp_msg), kResult};
    for (size_t i = 0; i < kRequests; ++i) m[1 + i] = {kRequestRows[i].c_size, kRequestRows[i].tlvs};
    for (size_t i = 0; i < kIndications; ++i)
        m[1 + kRequests + i] = {kIndicationRows[i].c_size, kIndicationRows[i].tlvs};
    return m;
}();

constexpr auto kRequestTable = [] {
    std::array<zvmi_idl_service_message_table_entry, kRequests> t{};
    for (size_t i = 0; i < kRequests; ++i)
        t[i] = {kRequestRows[i].id, uint16_t(1 + i), kRequestRows[i].max_len};
    return t;
}();

constexpr auto kResponseTable = [] {
    std::array<zvmi_idl_service_message_table_entry, kRequests> t{};
    for (size_t i = 0; i < kRequests; ++i) t[i] = {kRequestRows[i].id, 0, 7};
    return t;
}();

constexpr auto kIndicationTable = [] {
    std::array<zvmi_idl_service_message_table_entry, kIndications> t{};
    for (size_t i = 0; i < kIndications; ++i)
        t[i] = {kIndicationRows[i].id, uint16_t(1 + kRequests + i), kIndicationRows[i].max_len};
    return t;
}();

extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {uint16_t(std::size(kTypes)), uint16_t(kMessageEntries.size()), 1,
                                           kTypes, kMessageEntries.data(), kRefs, nullptr};

const zvmi_idl_service_object kService = {
    ZVMI_LOC_LIBRARY_VERSION,
    ZVMI_LOC_IDL_MAJOR,
    ZVMI_LOC_SERVICE_ID,
    ZVMI_LOC_MAX_MSG_LEN,
    {uint16_t(kRequests), uint16_t(kRequests), uint16_t(kIndications)},
    {kRequestTable.data(), kResponseTable.data(), kIndicationTable.data()},
    &kTable,
    ZVMI_LOC_IDL_MINOR,
    nullptr,
};

}  // namespace

extern "C" const zvmi_idl_service_object *loc_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
    if (major != ZVMI_LOC_IDL_MAJOR || minor != ZVMI_LOC_IDL_MINOR || library != ZVMI_LOC_LIBRARY_VERSION)
        return nullptr;
    return &kService;
}
