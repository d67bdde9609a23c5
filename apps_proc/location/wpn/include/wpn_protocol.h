/*
 * The terrestrial-positioning protocol: the bit stream both directions use
 * (fields packed most significant bit first, bytes in order), the request
 * the client uploads and the reader of the server's answer, and the records
 * exchanged with the engine: the client information it gives with its
 * request, the serving cells and observed base stations it fills, and the
 * result injected back.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vemo_wpnwwan {

// ---- Records exchanged with the engine -----------------------------------------

// Given by the engine with its request (624 bytes).
struct WpnClientInfo {
    uint8_t reserved0;
    uint8_t swVersionMajor;         // 1
    uint8_t swVersionMinor;         // 2
    uint8_t reserved3;
    char swVersion[541];            // 4, zero-terminated
    uint8_t maxRecordsValid;        // 545
    uint8_t maxRecords;             // 546
    uint8_t reserved547[25];
    uint8_t requestedDataTypesValid;  // 572
    uint8_t requestedDataTypes;       // 573
    uint8_t regionVersionValid;       // 574
    uint8_t regionVersion;            // 575
    uint8_t reserved576[48];
};
static_assert(sizeof(WpnClientInfo) == 624);
static_assert(offsetof(WpnClientInfo, swVersion) == 4);
static_assert(offsetof(WpnClientInfo, maxRecordsValid) == 545);
static_assert(offsetof(WpnClientInfo, requestedDataTypesValid) == 572);
static_assert(offsetof(WpnClientInfo, regionVersion) == 575);

constexpr uint32_t kWpnMaxServingCells = 12;
constexpr uint32_t kWpnMaxObservations = 10;
constexpr uint32_t kWpnMaxResultCells = 10;
constexpr uint32_t kWpnMaxRegions = 20;

struct WpnCellId {
    uint32_t airInterfaceType;
    uint32_t id1, id2, id3;   // network and area
    uint32_t id4;             // the cell
};
static_assert(sizeof(WpnCellId) == 20);

// The serving cells (248 bytes).
struct WpnServingCellList {
    uint32_t count;
    WpnCellId cells[kWpnMaxServingCells];
    uint32_t reserved;
};
static_assert(sizeof(WpnServingCellList) == 248);

// Observation flag bits.
enum : uint32_t {
    WPN_OBS_TIME_WEEK_VALID = 0x1,
    WPN_OBS_TIME_MS_VALID = 0x2,
    WPN_OBS_LATITUDE_VALID = 0x4,
    WPN_OBS_LONGITUDE_VALID = 0x8,
    WPN_OBS_HOR_UNC_VALID = 0x10,
    WPN_OBS_ALTITUDE_VALID = 0x20,
    WPN_OBS_ALT_UNC_VALID = 0x40,
};

// One observed base station with where it was seen (112 bytes).
struct alignas(8) WpnObservation {
    uint32_t flags;
    uint32_t reserved4;
    WpnCellId cell;            // 8
    uint16_t timeWeek;         // 28
    uint16_t reserved30;
    uint32_t timeMs;           // 32
    uint32_t value;            // 36
    int32_t offset;            // 40
    uint32_t reserved44;
    double latitude;           // 48, degrees
    double longitude;          // 56
    float horUnc;              // 64, metres
    float altitude;            // 68
    float altUnc;              // 72
    uint8_t extra[6];          // 76
    uint8_t reserved82[30];
};
static_assert(sizeof(WpnObservation) == 112);
static_assert(offsetof(WpnObservation, latitude) == 48);
static_assert(offsetof(WpnObservation, extra) == 76);

// The observed base stations (1128 bytes).
struct WpnObservationList {
    uint32_t count;
    uint32_t reserved;
    WpnObservation records[kWpnMaxObservations];
};
static_assert(sizeof(WpnObservationList) == 1128);

// Source kinds of result cells.
enum : uint32_t { WPN_SOURCE_SERVER_POSITION = 4, WPN_SOURCE_WWAN = 6 };
// Result cell flag bits.
enum : uint32_t { WPN_CELL_ALTITUDE_VALID = 0x1, WPN_CELL_ALT_UNC_VALID = 0x2 };

struct alignas(8) WpnResultCell {
    uint32_t flags;
    WpnCellId cell;            // 4
    double latitude;           // 24, degrees
    double longitude;          // 32
    float horUnc;              // 40, metres
    float altitude;            // 44, the field as the server sent it
    float altUnc;              // 48
    uint8_t reserved52[20];
};
static_assert(sizeof(WpnResultCell) == 72);

struct WpnOptU16 {
    uint8_t valid;
    uint8_t reserved;
    uint16_t value;
};
struct WpnRegion {
    uint8_t mncValid;
    uint8_t reserved[3];
    uint32_t mcc;
    uint32_t mnc;
};

// Injected into the engine at the end of every session (1080 bytes).
struct WpnResultRecord {
    uint32_t numCells;
    uint32_t reserved4;
    WpnResultCell cells[kWpnMaxResultCells];   // 8
    uint32_t status;                           // 728, WPNWWAN_DOWNLOAD_STATUS
    uint8_t cellListValid;                     // 732
    uint8_t cellListCount;
    uint8_t reserved734[2];
    uint32_t sourceKind[kWpnMaxResultCells];   // 736
    WpnOptU16 clientControls;                  // 776
    WpnOptU16 maxNumUploadCells;               // 780
    WpnOptU16 minTimeBtwRequests;              // 784, seconds
    uint8_t regionVersionValid;                // 788
    uint8_t regionVersion;
    uint8_t reserved790[2];
    WpnOptU16 maxNumDownloadCells;             // 792
    WpnOptU16 maxNumRequestsPerDay;            // 796
    uint8_t posDeltaTimeThresholdValid;        // 800
    uint8_t reserved801[3];
    uint32_t posDeltaTimeThreshold;            // 804
    uint8_t regionsValid;                      // 808
    uint8_t regionCount;
    uint8_t reserved810[2];
    WpnRegion regions[kWpnMaxRegions];         // 812
    uint8_t reserved1052[28];
};
static_assert(sizeof(WpnResultRecord) == 1080);
static_assert(offsetof(WpnResultRecord, status) == 728);
static_assert(offsetof(WpnResultRecord, sourceKind) == 736);
static_assert(offsetof(WpnResultRecord, clientControls) == 776);
static_assert(offsetof(WpnResultRecord, posDeltaTimeThreshold) == 804);
static_assert(offsetof(WpnResultRecord, regions) == 812);

// ---- Bit stream ----------------------------------------------------------------

struct WpnProtocolUtil {
    uint8_t *data = nullptr;
    uint32_t size = 0;        // bytes
    uint32_t byteIndex = 0;
    uint8_t bitOffset = 0;    // 0..7, bits of data[byteIndex] already used
};

// A writer over buffer (zeroed).
void wpnBitsInitWriter(WpnProtocolUtil *s, uint8_t *buffer, uint32_t size);
// A reader over bytes; never written through.
void wpnBitsInitReader(WpnProtocolUtil *s, const uint8_t *bytes, uint32_t size);
// The low n bits of value (n <= 64 - bit offset); false, nothing written,
// when they do not fit.
bool wpnBitsWrite(WpnProtocolUtil *s, uint64_t value, unsigned n);
// The same at a saved position, without moving the stream.
bool wpnBitsWriteAt(WpnProtocolUtil *s, uint32_t byteIndex, uint8_t bitOffset, uint64_t value, unsigned n);
// n <= 64 bits; false, the stream unmoved, when fewer remain.
bool wpnBitsRead(WpnProtocolUtil *s, unsigned n, uint64_t *value);
bool wpnBitsSkip(WpnProtocolUtil *s, uint32_t n);
void wpnBitsAlign(WpnProtocolUtil *s);
uint32_t wpnBitsUsed(const WpnProtocolUtil *s);

// ---- Value encodings -----------------------------------------------------------

uint32_t wpnEncodeLatitude(double degrees);     // 24-bit two's complement
uint32_t wpnEncodeLongitude(double degrees);
double wpnDecodeLatitude(uint32_t v);
double wpnDecodeLongitude(uint32_t v);
uint8_t wpnEncodeUncertainty(uint32_t metres);  // 1..127
float wpnDecodeUncertainty(uint8_t code);
uint16_t wpnEncodeAltitude(double metres);
uint16_t wpnEncodeOffset(int32_t value);

// ---- Messages ------------------------------------------------------------------

constexpr uint32_t kWpnRequestBufferSize = 500;
constexpr uint8_t kWpnTagPositions = 129;
constexpr uint8_t kWpnTagRejection = 130;

struct WpnRequestInputs {
    uint64_t pcid = 0;
    const WpnClientInfo *clientInfo = nullptr;
    const WpnServingCellList *serving = nullptr;
    const WpnObservationList *observed = nullptr;   // null: none
};

// The request into the writer's buffer; false (logged with the field that
// did not fit or was missing) when it cannot be encoded.
bool wpnEncodeRequest(WpnProtocolUtil *w, const WpnRequestInputs &in);

// What a decoded answer asks of the client besides the result record.
struct WpnDecodeOutcome {
    bool rejected = false;
    uint8_t cause = 0;
    uint32_t blacklistSeconds = 0;   // 0: no blacklisting
};

// An answer into result (whose status it leaves alone). True for positions
// (tag 129) or a rejection (tag 130), false for anything else or a
// truncated stream. At most 10 cells and 20 regions are stored, the rest
// read and dropped. serving: the request's serving cells (cell 0 takes the
// first one's identities when the answer carries its position).
bool wpnDecodeResponse(const uint8_t *bytes, uint32_t length, const WpnServingCellList *serving,
                       WpnResultRecord *result, WpnDecodeOutcome *outcome);

// A 32-bit float given by its bit pattern as "[-]int.fff" in buffer; -1
// when it does not fit, else the length.
int wpnFloatBitsToText(uint32_t bits, char *buffer, size_t size);

}  // namespace vemo_wpnwwan
