// The NMEA generator and both converters handed arbitrary records: the
// first byte picks the producer (position, satellites, the modem's position
// report, the modem's satellite list) and the generator's flag and
// constellation mask, the rest fills the records from their start (zero
// after the bytes). Every sentence produced must fit its 200-byte buffer and
// carry a valid checksum; a satellite report beyond its capacity gives
// nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "loc_nmea.h"

namespace {

template <typename T>
std::unique_ptr<T> record(const uint8_t *&data, size_t &size) {
    auto r = std::make_unique<T>();
    memset(r.get(), 0, sizeof(T));
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    memcpy(r.get(), data, n);
    data += n;
    size -= n;
    return r;
}

void check(const std::string &s) {
    if (s.size() < 6 || s.size() > LOC_NMEA_MAX_LENGTH - 1 || s[0] != '$' || s.compare(s.size() - 2, 2, "\r\n") != 0)
        abort();
    const size_t star = s.size() - 5;
    if (s[star] != '*') abort();
    uint8_t sum = 0;
    for (size_t i = 1; i < star; i++) {
        if (s[i] == '*' || s[i] == '\r' || s[i] == '\n' || s[i] == '\0') abort();
        sum ^= uint8_t(s[i]);
    }
    char want[3];
    snprintf(want, sizeof want, "%02X", sum);
    if (s.compare(star + 1, 2, want) != 0) abort();
}

// The joined text of a converter, sentence by sentence.
void checkText(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) abort();
        check(text.substr(at, end + 2 - at));
        at = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[0] % 4;
    const bool full = data[0] & 0x80;
    const uint32_t mask = data[1];
    data += 2;
    size -= 2;
    std::vector<std::string> out;
    std::string text;
    switch (pick) {
    case 0: {
        auto loc = record<LocPositionRecord>(data, size);
        auto ext = record<PositionExtraRecord>(data, size);
        loc_nmea_generate_pos(*loc, *ext, full, out, mask);
        break;
    }
    case 1: {
        auto svs = record<LocGnssSvStatus>(data, size);
        loc_nmea_generate_sv(*svs, mask, out);
        if (svs->num_svs > LOC_GNSS_MAX_SVS && !out.empty()) abort();
        break;
    }
    case 2: {
        auto ind = record<loc_position_report_ind_msg>(data, size);
        if (loc_nmea_from_position(*ind, &text) == 0) checkText(text);
        break;
    }
    default: {
        auto ind = record<loc_sv_info_ind_msg>(data, size);
        if (loc_nmea_from_sv_report(*ind, &text) == 0) checkText(text);
        if (ind->svList_len > LOC_GNSS_MAX_SVS && !text.empty()) abort();
        break;
    }
    }
    for (const auto &s : out) check(s);
    return 0;
}
