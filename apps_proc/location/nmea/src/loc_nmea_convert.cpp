// The device application's converters: the modem's own position and
// satellite reports to NMEA text.
#include <math.h>
#include <string.h>

#include <memory>
#include <new>

#include "blv_print.h"
#include "fw_env.h"
#include "loc_eng_reports.h"
#include "loc_nmea.h"
#include "loc_nmea_internal.h"

namespace {

// GPS, Galileo and GLONASS.
constexpr uint32_t kConverterMask = LOC_NMEA_MASK_GPS | LOC_NMEA_MASK_GALILEO | LOC_NMEA_MASK_GLONASS;

// Both converters end here. An empty list gives -1 and leaves *out untouched.
int deliver(const std::vector<std::string> &sentences, std::string *out) {
    if (sentences.empty()) return -1;
    *out = loc_nmea_join(sentences);
    if (fw_getenv_int("nmea_debug", 0) == 1) blv_printf("%.*s", int(out->size()), out->c_str());
    return 0;
}

}  // namespace

int loc_nmea_from_position(const loc_position_report_ind_msg &report, std::string *out) {
    if (out == nullptr) return -1;
    if (report.sessionStatus != 0 && report.sessionStatus != 1) return -1;
    LocPositionRecord location;
    PositionExtraRecord extended;
    int32_t status = 0;
    bool utcValid = false;
    std::vector<std::string> sentences;
    if (!convertPositionReport(report, &location, &extended, &status, &utcValid)) {
        // No usable position: the sentences of "no fix".
        memset(&location, 0, sizeof location);
        memset(&extended, 0, sizeof extended);
        // With generateFull false the records are not read; the fixed sentences depend on the mask
        // alone.
        loc_nmea_generate_pos(location, extended, false, sentences, kConverterMask);
        return deliver(sentences, out);
    }
    // After this only bit 0x1 can still pick a letter from the solution mask, so the GNS letter is
    // D or N there; P, R and F need higher bits.
    if (extended.flags & POSITION_EXTRA_HAS_NAV_SOLUTION_MASK) extended.navSolutionMask &= 0xF;
    // loc_nmea_generate_pos compares tech_mask with exactly 8, so higher bits would change the
    // outcome: 0x108 becomes 8 and can give mode E rather than A.
    if (extended.flags & POSITION_EXTRA_HAS_POS_TECH_MASK) extended.tech_mask &= 0xFF;
    // Both coordinates have to be zero to count as no position; a point on the equator with a
    // nonzero longitude still gets the full sentences.
    const bool full = status == LOC_REPORT_STATUS_SUCCESS && !(location.latitude == 0 && location.longitude == 0);
    loc_nmea_generate_pos(location, extended, full, sentences, kConverterMask);
    return deliver(sentences, out);
}

int loc_nmea_from_sv_report(const loc_sv_info_ind_msg &report, std::string *out) {
    if (out == nullptr) return -1;
    if (!report.svList_valid || report.svList_len == 0) {
        LOC_NMEA_LOG("Empty SV info reported");
        return -1;
    }
    std::unique_ptr<LocGnssSvStatus> svs(new (std::nothrow) LocGnssSvStatus);
    if (!svs) {
        LOC_NMEA_LOG("Memory allocation failed for SV info");
        return -1;
    }
    if (!convertSvInfo(report, svs.get())) return -1;   // more than LOC_GNSS_MAX_SVS
    for (uint32_t i = 0; i < svs->num_svs; i++) {
        LocGnssSvInfo &sv = svs->gnss_sv_list[i];
        // loc_nmea_generate_sv leaves a field empty unless its flag is set, so the three are set
        // for every satellite, replacing whatever flags the conversion left.
        sv.flags = LOC_GNSS_SV_FLAGS_HAS_ELEVATION | LOC_GNSS_SV_FLAGS_HAS_AZIMUTH | LOC_GNSS_SV_FLAGS_HAS_CN0;
        if (sv.usedInFix) sv.flags |= LOC_GNSS_SV_FLAGS_USED_IN_FIX;
    }
    std::vector<std::string> sentences;
    loc_nmea_generate_sv(*svs, kConverterMask, sentences);
    return deliver(sentences, out);
}
