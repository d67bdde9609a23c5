// The engine's converters handed any decoded payload: the first byte picks
// the event or answer (position report, satellites, NMEA, geofence breach,
// server request, batch read, best available position, network fix,
// position estimate, assistance-data status), the rest fills its record
// from its start (zero after the bytes). Counts beyond the records' arrays
// must stay inside them (satellites 79, servers 3, batch entries 5) and
// names end within theirs; every byte of the converted records is read, so
// a stray write or read shows.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "loc_eng_reports.h"

namespace {

template <typename T>
std::unique_ptr<T> record(const uint8_t *data, size_t size) {
    auto r = std::make_unique<T>();
    memset(r.get(), 0, sizeof(T));
    memcpy(r.get(), data, size < sizeof(T) ? size : sizeof(T));
    return r;
}

// Folds every byte so that none goes unread.
uint32_t fold(const void *p, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; i++) h = h * 31 + static_cast<const uint8_t *>(p)[i];
    return h;
}

volatile uint32_t gSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0] % 11;
    data++;
    size--;
    switch (pick) {
    case 0: {
        auto ind = record<loc_position_report_ind_msg>(data, size);
        LocPositionRecord loc;
        PositionExtraRecord ext;
        int32_t status = 0;
        bool utc = false;
        if (convertPositionReport(*ind, &loc, &ext, &status, &utc)) gSink = fold(&loc, sizeof loc) + fold(&ext, sizeof ext);
        break;
    }
    case 1: {
        auto ind = record<loc_sv_info_ind_msg>(data, size);
        auto rep = std::make_unique<LocGnssSvStatus>();
        if (convertSvInfo(*ind, rep.get())) {
            if (rep->num_svs > LOC_GNSS_MAX_SVS) __builtin_trap();
            gSink = fold(rep.get(), sizeof *rep);
        }
        break;
    }
    case 2: {
        auto ind = record<loc_nmea_ind_msg>(data, size);
        size_t n = 0;
        const char *s = nmeaSentenceOf(*ind, &n);
        gSink = fold(s, n);
        break;
    }
    case 3: {
        auto ind = record<loc_geofence_breach_ind_msg>(data, size);
        uint32_t id = 0, type = 0;
        LocPositionRecord loc;
        uint64_t ts = 0;
        convertBreach(*ind, &id, &type, &loc, &ts);
        if (type != 0 && type != 1 && type != 4) __builtin_trap();
        gSink = fold(&loc, sizeof loc) + id + uint32_t(ts);
        break;
    }
    case 4: {
        auto ind = record<loc_server_request_ind_msg>(data, size);
        char names[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN];
        const uint32_t n = serverNamesOf(*ind, names);
        if (n > ZVMI_LOC_SERVERS_MAX) __builtin_trap();
        for (uint32_t i = 0; i < n; i++) gSink = fold(names[i], strlen(names[i]) + 1);
        break;
    }
    case 5: {
        auto ind = record<loc_read_batch_ind_msg>(data, size);
        const uint32_t n = batchEntryCount(*ind);
        if (n > ZVMI_LOC_BATCH_READ_MAX) __builtin_trap();
        for (uint32_t i = 0; i < n; i++) {
            LocPositionRecord loc;
            convertBatchEntry(ind->entries[i], &loc);
            gSink = fold(&loc, sizeof loc);
        }
        break;
    }
    case 6: {
        auto ind = record<loc_best_position_ind_msg>(data, size);
        LocPositionRecord loc;
        const int32_t rc = convertFixAnswer(ind->fix, &loc);
        if (rc != 0 && rc != 12) __builtin_trap();
        if (rc == 12 && (loc.flags != 0 || loc.latitude != 0)) __builtin_trap();
        gSink = fold(&loc, sizeof loc);
        break;
    }
    case 7: {
        auto ind = record<loc_wwan_fix_ind_msg>(data, size);
        LocPositionRecord loc;
        const int32_t rc = convertWwanFix(*ind, &loc);
        if (rc != 0 && rc != 1 && rc != 11) __builtin_trap();
        gSink = fold(&loc, sizeof loc);
        break;
    }
    case 8: {
        auto ind = record<loc_position_estimate_ind_msg>(data, size);
        LocPositionRecord loc;
        convertPositionEstimate(*ind, &loc);
        gSink = fold(&loc, sizeof loc);
        break;
    }
    case 9: {
        auto ind = record<loc_vorn_info_ind_msg>(data, size);
        auto names = std::make_unique<VornInfoNames>();
        VornInfoReport report;
        convertVornInfo(*ind, 0, 1, names.get(), &report);
        for (const char *n : report.vornServers) gSink = fold(n, strlen(n) + 1);
        for (const char *n : report.timeServers) gSink = fold(n, strlen(n) + 1);
        break;
    }
    default: {
        double v = 0;
        memcpy(&v, data, size < sizeof v ? size : sizeof v);
        gSink = uint32_t(breachCoordinate(v, 90) != 0) + breachTypeOf(size);
        break;
    }
    }
    return 0;
}
