/*
 * NMEA 0183 sentences (version 4.11 talker, system and signal ids) from the
 * location services' records: GSV from a satellite report, GSA, VTG, RMC,
 * GGA and GNS from a position. Every sentence is built in a 200-byte
 * buffer and finished with its checksum and "\r\n"; a sentence that does
 * not fit is dropped ("NMEA Error in string formatting"). The sentences are
 * appended to the caller's list; loc_nmea_join makes one text of them.
 *
 * The two converters turn the modem's own position and satellite reports
 * into sentences for the device application's NMEA output.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "loc_eng_records.h"
#include "loc_service_msgs.h"

// Constellation mask bits.
enum : uint32_t {
    LOC_NMEA_MASK_GPS = 0x1,
    LOC_NMEA_MASK_GALILEO = 0x2,
    LOC_NMEA_MASK_GLONASS = 0x4,
    LOC_NMEA_MASK_QZSS = 0x8,
    LOC_NMEA_MASK_BEIDOU = 0x10,
    LOC_NMEA_MASK_ALL = 0x1F,
};

// Flags of a satellite entry (LocGnssSvInfo.flags).
enum : uint8_t {
    LOC_GNSS_SV_FLAGS_USED_IN_FIX = 0x4,
    LOC_GNSS_SV_FLAGS_HAS_ELEVATION = 0x20,
    LOC_GNSS_SV_FLAGS_HAS_AZIMUTH = 0x40,
    LOC_GNSS_SV_FLAGS_HAS_CN0 = 0x80,
};

// Second flag word of the extended record (PositionExtraRecord.flags2).
enum : uint32_t {
    POSITION_EXTRA_HAS_DIFF_AGE = 0x4,
    POSITION_EXTRA_HAS_REF_STATION_ID = 0x8,
};

constexpr size_t LOC_NMEA_MAX_LENGTH = 200;

// Appends "*XX\r\n" (exclusive-or of every character after the leading
// "$") to the sentence in buf; its length, or -1 when it does not fit in
// size bytes.
int loc_nmea_put_checksum(char *buf, size_t size);

// GSV sentences for the constellations of the mask (GPS, GLONASS, Galileo,
// QZSS, BeiDou in this order). A report of more than LOC_GNSS_MAX_SVS
// satellites is dropped.
void loc_nmea_generate_sv(const LocGnssSvStatus &svs, uint32_t constellationMask, std::vector<std::string> &out);

// GSA, VTG, RMC, GGA and GNS of a position; without generateFull the fixed
// sentences of "no position".
void loc_nmea_generate_pos(const LocPositionRecord &location, const PositionExtraRecord &extended, bool generateFull,
                           std::vector<std::string> &out, uint32_t constellationMask);

std::string loc_nmea_join(const std::vector<std::string> &sentences);

// The modem's position report (sessions final or in progress) and its
// satellite list as NMEA text, for GPS, Galileo and GLONASS; the text is
// printed on the debug output when the environment variable "nmea_debug"
// is 1. 0 with the text in *out; -1 when the report gives no sentences.
int loc_nmea_from_position(const loc_position_report_ind_msg &report, std::string *out);
int loc_nmea_from_sv_report(const loc_sv_info_ind_msg &report, std::string *out);
